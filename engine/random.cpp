/* The random source: SplitMix64 (Steele, Lea and Flood), whose draws are the
 * top 15 bits of each output, so every value 0 to 32767 is equally likely.
 * The platform's rand ranges to 2^31 - 1 here and does not serve. */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "engine/scatter.h"

static uint64_t random_state = 0x853c49e6748fea9bULL;

static const gint32 *script_draws;
static gint script_left;
static gint script_taken;

static uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

gint32 random_draw(void) {
  if (__builtin_expect(script_left > 0, 0)) {
    script_left--;
    script_taken++;
    return *script_draws++;
  }
  return (gint32)(splitmix64(&random_state) >> 49);
}

void random_seed(uint64_t seed) {
  random_state = seed;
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
  script_draws = draws;
  script_left = draws ? count : 0;
  script_taken = 0;
}

gint random_script_taken(void) {
  return script_taken;
}
