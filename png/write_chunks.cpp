/* The PNG writer's chunk builders: each turns the caller's metadata into
 * one ancillary chunk's data, held to the rules (the keyword rule among
 * them) that readers of the file will hold it to; and the checks of an
 * image and its chunks before anything is written. */
#include <string.h>

#include <zlib.h>

#include "png/png_private.h"

// A NULL keyword goes on with length 0, so strlen is not called on it. The builders that take a
// keyword call this before they make a std::string from the same pointer.
static gboolean check_keyword(const char *keyword, std::string *error) {
  return png_keyword_check((const guchar *)keyword, keyword ? strlen(keyword) : 0, error);
}

// Copies the four letters and the closing NUL, so that chunk->type can also be used as a C string,
// as png_metadata_order does in its messages.
static void set_type(PngChunk *chunk, const char *type) {
  memcpy(chunk->type, type, 5);
}

gboolean png_chunk_iccp(const char *name, const guchar *profile, size_t length, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(name, error))
    return FALSE;
  if (length == 0 || length > (size_t)G_MAXINT32) {
    *error = "an ICC profile must have 1 byte to 2 GiB";
    return FALSE;
  }
  // The worst-case size going in; compress2 reads it as the room it has and overwrites it with the
  // bytes it used.
  uLongf bound = compressBound((uLong)length);
  std::string data(name);
  data.push_back('\0');
  data.push_back('\0'); /* compression method: zlib */
  // The compressed stream starts here: a 3-letter name gives 3 + 2 = 5.
  size_t head = data.size();
  data.resize(head + bound);
  int status = compress2((Bytef *)&data[head], &bound, profile, (uLong)length, Z_BEST_COMPRESSION);
  if (status != Z_OK) {
    *error = "can't compress the ICC profile";
    return FALSE;
  }
  // Here bound is the compressed length, so this cuts off the unused tail.
  data.resize(head + bound);
  // out is touched only once nothing can fail any more, so a refused profile leaves it as it was.
  set_type(out, "iCCP");
  out->data = std::move(data);
  return TRUE;
}

// Takes EXIF with or without the JPEG APP1 prefix, which eXIf data does not carry. Six bytes of
// prefix alone leave length 0, refused by the next check.
gboolean png_chunk_exif(const guchar *exif, size_t length, PngChunk *out, std::string *error) {
  static const guchar app1_header[6] = { 'E', 'x', 'i', 'f', 0, 0 };
  if (length >= 6 && memcmp(exif, app1_header, 6) == 0) {
    exif += 6;
    length -= 6;
  }
  // Eight bytes is a whole TIFF header. The length is tested first, so that the byte-order marks
  // are read only when they are there; nothing after those two bytes is looked at.
  if (length < 8 || !((exif[0] == 'I' && exif[1] == 'I') || (exif[0] == 'M' && exif[1] == 'M'))) {
    *error = "EXIF data must start with a TIFF header (II or MM)";
    return FALSE;
  }
  if (length > (size_t)G_MAXINT32) {
    *error = "EXIF data over 2 GiB";
    return FALSE;
  }
  set_type(out, "eXIf");
  out->data.assign((const char *)exif, length);
  return TRUE;
}

gboolean png_chunk_text(const char *keyword, const std::string &latin1, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  if (latin1.find('\0') != std::string::npos) {
    *error = "PNG text holds no NUL bytes";
    return FALSE;
  }
  // 80 is PNG's longest keyword, 79 bytes, and its NUL: the whole chunk then stays within the
  // G_MAXINT32 that png_metadata_order allows.
  if (latin1.size() > (size_t)G_MAXINT32 - 80) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  set_type(out, "tEXt");
  out->data = std::string(keyword) + '\0' + latin1;
  return TRUE;
}

gboolean png_chunk_itxt(const char *keyword, const std::string &utf8, PngChunk *out,
                        std::string *error) {
  if (!check_keyword(keyword, error))
    return FALSE;
  // As for tEXt, but with five NUL or zero bytes after the keyword: 79 + 5 = 84.
  if (utf8.size() > (size_t)G_MAXINT32 - 84) {
    *error = "PNG text over 2 GiB";
    return FALSE;
  }
  /* With a length, g_utf8_validate also refuses NUL bytes, which iTXt
   * text may not hold. */
  if (!utf8.empty() && !g_utf8_validate(utf8.data(), (gssize)utf8.size(), NULL)) {
    *error = "iTXt text must be UTF-8 without NUL bytes";
    return FALSE;
  }
  std::string data(keyword);
  /* The keyword's NUL, no compression, method 0, empty language tag and
   * translated keyword, each ended by NUL. */
  static const char fields[5] = { 0, 0, 0, 0, 0 };
  // The length is given because the bytes are all zero: appended as a C string they would add
  // nothing.
  data.append(fields, 5);
  data += utf8;
  set_type(out, "iTXt");
  out->data = std::move(data);
  return TRUE;
}

gboolean png_chunk_xmp(const std::string &xmp, PngChunk *out, std::string *error) {
  return png_chunk_itxt("XML:com.adobe.xmp", xmp, out, error);
}

void png_chunk_phys(guint32 x_pixels_per_metre, guint32 y_pixels_per_metre, PngChunk *out) {
  guchar data[9];
  png_put_be32(data, x_pixels_per_metre);
  png_put_be32(data + 4, y_pixels_per_metre);
  data[8] = 1; /* unit: metre */
  set_type(out, "pHYs");
  out->data.assign((const char *)data, 9);
}

gboolean png_image_check(const PngImageDesc *image, std::string *error) {
  if (!image->pixels || image->width < 1 || image->height < 1) {
    *error = "a PNG image needs pixels and at least one row and column";
    return FALSE;
  }
  if (image->channels < 1 || image->channels > 4) {
    *error = "a PNG image has 1 to 4 channels, not " + std::to_string(image->channels);
    return FALSE;
  }
  // Both factors are at least 1 by now, so the casts can't turn a negative into a huge size. A row
  // of 100 pixels in 3 channels needs a stride of 300 or more.
  if ((size_t)image->width * (size_t)image->channels > image->rowstride) {
    *error = "the row stride is shorter than a row";
    return FALSE;
  }
  return TRUE;
}

/* The colour chunks must come before PLTE and IDAT, the others anywhere
 * before IDAT will do; only one of each colour chunk, and only one of
 * iCCP and sRGB. */
gboolean png_metadata_order(const PngMetadata *metadata, std::vector<const PngChunk *> *order,
                            std::string *error) {
  static const char *const colour[] = { "iCCP", "sRGB", "gAMA", "cHRM", "sBIT" };
  static const char *const single[] = { "iCCP", "sRGB", "gAMA", "cHRM", "sBIT",
                                        "pHYs", "eXIf", "tIME", "bKGD" };
  if (!metadata)
    return TRUE;
  for (const PngChunk &chunk : metadata->chunks) {
    for (int i = 0; i < 4; i++)
      if (!g_ascii_isalpha(chunk.type[i])) {
        *error = "a PNG chunk type is four ASCII letters";
        return FALSE;
      }
    // PNG marks an ancillary chunk by a lower-case first letter, so IDAT or PLTE is refused here
    // and tEXt passes.
    if (!g_ascii_islower(chunk.type[0])) {
      *error = std::string("the writer makes the critical chunks itself, not ") + chunk.type;
      return FALSE;
    }
    if (chunk.data.size() > (size_t)G_MAXINT32) {
      *error = std::string("a ") + chunk.type + " chunk over 2 GiB";
      return FALSE;
    }
  }
  // Types not listed, such as tEXt and iTXt, may come more than once.
  for (const char *type : single) {
    int count = 0;
    for (const PngChunk &chunk : metadata->chunks)
      count += memcmp(chunk.type, type, 4) == 0;
    if (count > 1) {
      *error = std::string("more than one ") + type + " chunk";
      return FALSE;
    }
  }
  gboolean iccp = FALSE, srgb = FALSE;
  for (const PngChunk &chunk : metadata->chunks) {
    iccp = iccp || memcmp(chunk.type, "iCCP", 4) == 0;
    srgb = srgb || memcmp(chunk.type, "sRGB", 4) == 0;
  }
  if (iccp && srgb) {
    *error = "a PNG file has an iCCP or an sRGB chunk, not both";
    return FALSE;
  }
  // Colour chunks in the first pass, the rest in the second, each group in the caller's order:
  // tEXt, gAMA, pHYs, iCCP becomes gAMA, iCCP, tEXt, pHYs. The pointers go into metadata->chunks,
  // so that vector must stay unchanged while order is in use.
  for (int pass = 0; pass < 2; pass++)
    for (const PngChunk &chunk : metadata->chunks) {
      gboolean is_colour = FALSE;
      for (const char *type : colour)
        is_colour = is_colour || memcmp(chunk.type, type, 4) == 0;
      if (is_colour == (pass == 0))
        order->push_back(&chunk);
    }
  return TRUE;
}
