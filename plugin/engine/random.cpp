/* The random source's seeding and the tests' scripted draws; the draw
 * itself is inline in random_source.h. */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "plugin/engine/random_source.h"

RandomSource random_source = { 0x853c49e6748fea9bULL, 0, 0, NULL, 0, 0 };

gint32 random_draw(void) {
  return random_draw_from(&random_source);
}

void random_seed(uint64_t seed) {
  random_source.state = seed;
  random_source.left = 0;
}

void random_seed_for_pass(void) {
  const char *fixed = getenv("TONEJOLT_SEED");
  if (fixed && *fixed) {
    random_seed(strtoull(fixed, NULL, 10));
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  /* Mixed through the generator's own finaliser, so seeds that differ in a
   * few low bits start far apart. */
  uint64_t mix = (uint64_t)now.tv_sec * 1000000000ULL + (uint64_t)now.tv_nsec;
  mix ^= (uint64_t)getpid() << 40;
  random_seed(splitmix64(&mix));
}

void random_script(const gint32 *draws, gint count) {
  random_source.script = draws;
  random_source.script_left = draws ? count : 0;
  random_source.script_taken = 0;
}

gint random_script_taken(void) {
  return random_source.script_taken;
}
