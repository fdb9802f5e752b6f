/* Feeds image_load every input as a file on disk, the way the host reads
 * its input, and checks what a load promises: a loaded image is of a known
 * type and an allowed size and every one of its pixels can be read; a
 * failed load says why on one line and leaves nothing behind. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sanitizer/common_interface_defs.h>
#include <string>

#include "fuzz_files.h"
#include "host/image/image.h"

#include <vips/vips.h>

/* Through the sanitizers' report, which libFuzzer keeps when it closes the
 * harness's stderr. */
static void fail(const char *what, const std::string &detail) {
  std::string message = std::string("image_load broke a promise: ") + what + " (" + detail + ")";
  __sanitizer_report_error_summary(message.c_str());
  abort();
}

static gboolean type_is_known(ImageType type) {
  switch (type) {
  case IMAGE_RGB:
  case IMAGE_RGBA:
  case IMAGE_GRAY:
  case IMAGE_GRAYA:
  case IMAGE_INDEXED:
  case IMAGE_INDEXEDA: return TRUE;
  }
  return FALSE;
}

static void check_loaded(const HostImage &image) {
  std::string size = std::to_string(image.width) + " x " + std::to_string(image.height);
  if (!type_is_known(image.type))
    fail("unknown image type", std::to_string((int)image.type));
  if (image.width < 1 || image.height < 1 || image.width > max_image_side ||
      image.height > max_image_side)
    fail("size outside the host's limits", size);
  if (image.bpp != image_type_bpp(image.type))
    fail("bytes per pixel do not match the type", image_type_name(image.type));
  if (!image.pixels)
    fail("no pixels", size);
  /* Reading every byte lets AddressSanitizer see a buffer smaller than
   * the size the image claims. */
  size_t bytes = (size_t)image.width * (size_t)image.height * (size_t)image.bpp;
  unsigned sum = 0;
  for (size_t i = 0; i < bytes; i++)
    sum += image.pixels[i];
  volatile unsigned sink = sum;
  (void)sink;
}

static void check_refused(const HostImage &image, const std::string &error) {
  if (error.empty())
    fail("refused without a message", "");
  if (error.find('\n') != std::string::npos)
    fail("message of more than one line", error);
  if (image.pixels)
    fail("refused but left pixels behind", error);
}

/* libvips's thread pools and caches are let go before the leak check at
 * exit, which would otherwise find whatever a pool thread held then. */
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  image_io_init(NULL);
  atexit(vips_shutdown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  /* A new name for every input: a loader that caches by path must never
   * hand back the image of an earlier input. */
  static unsigned long serial;
  std::string path = fuzz_folder() + "/input-" + std::to_string(serial++);
  fuzz_write_file(path, data, size);

  HostImage image;
  std::string error, notice;
  if (image_load(path.c_str(), &image, &error, &notice) == LOAD_LOADED) {
    check_loaded(image);
    /* What was read besides the pixels is written again, as a run does:
     * every metadata field must still be there to read. */
    std::string saved = path + ".png";
    std::string why;
    if (!image_save(saved.c_str(), &image, &why, &notice))
      fail("a loaded image cannot be written", why);
    fuzz_remove_file(saved);
    image_free(&image);
  } else {
    check_refused(image, error);
  }
  fuzz_remove_file(path);
  return 0;
}
