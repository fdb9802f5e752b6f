/* EXIF and IPTC put into a TIFF that libvips wrote without them, by exiv2:
 * real Exif and GPS directories, the maker note with them where it can
 * move, the camera's IFD0 tags beside the ones that describe the pixels
 * as written. exiv2 answers with exceptions; they stop at this file's one
 * catch. */
#include <exiv2/exiv2.hpp>

#include "host/image/metadata/meta_bytes.h"
#include "host/image/metadata/metadata.h"

/* Whether datum is one of tags in the directory exiv2 calls group. */
template <size_t n>
static gboolean tag_among(const Exiv2::Exifdatum &datum, const char *group,
                          const guint16 (&tags)[n]) {
  if (datum.groupName() != group)
    return FALSE;
  for (guint16 tag : tags)
    if (datum.tag() == tag)
      return TRUE;
  return FALSE;
}

/* The IFD0 tags that describe the pixels as the TIFF saver wrote them
 * (and the pointers exiv2 makes itself): the saver's stay. */
static gboolean tiff_own_tag(const Exiv2::Exifdatum &datum) {
  static const guint16 own[] = { 0x00fe, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0111, 0x0115,
                                 0x0116, 0x0117, 0x011c, 0x013d, 0x0142, 0x0143, 0x0144, 0x0145,
                                 0x0152, 0x0153, 0x015b, 0x02bc, 0x8773, 0x8769, 0x8825, 0x83bb };
  return tag_among(datum, "Image", own);
}

/* The Exif tags that describe compressed data (components, bits per
 * pixel, the pixel dimensions, the DCF interoperability index): a TIFF's
 * own tags describe its pixels, and readers take these as wrong there. */
static gboolean compressed_only(const Exiv2::Exifdatum &datum) {
  static const guint16 photo[] = { 0x9101, 0x9102, 0xa002, 0xa003 };
  static const guint16 interoperability[] = { 0x0001 };
  return tag_among(datum, "Photo", photo) || tag_among(datum, "Iop", interoperability);
}

/* Whether datum is the maker note, or one of exiv2's readings of it. */
static gboolean maker_note_part(const Exiv2::Exifdatum &datum) {
  return Exiv2::ExifTags::isMakerGroup(datum.groupName()) || datum.groupName() == "MakerNote" ||
         (datum.groupName() == "Photo" && datum.tag() == 0x927c);
}

/* The IPTC records of a Photoshop block into iptc. */
static void iptc_decode(const std::string &photoshop, Exiv2::IptcData *iptc) {
  const Exiv2::byte *record = NULL;
  uint32_t header = 0, size = 0;
  if (Exiv2::Photoshop::locateIptcIrb((const Exiv2::byte *)photoshop.data(), (long)photoshop.size(),
                                      &record, &header, &size) == 0)
    Exiv2::IptcParser::decode(*iptc, record + header, size);
}

static void tiff_blocks_write(const std::string &exif, const std::string &iptc,
                              const std::string &written, std::string *out) {
  /* exiv2 0.27 answers its own deprecated pointer type: taken as it is. */
  auto file = Exiv2::ImageFactory::open((const Exiv2::byte *)written.data(), (long)written.size());
  file->readMetadata();
  if (!exif.empty()) {
    Exiv2::ExifData camera;
    Exiv2::ExifParser::decode(camera, (const Exiv2::byte *)exif.data(), (uint32_t)exif.size());
    Exiv2::ExifData &kept = file->exifData();
    /* A maker note whose offsets count from the block's start cannot move
     * with the rebuilt block: left out, as the save said, rather than
     * written with every offset pointing elsewhere. */
    gboolean note_goes = !exif_maker_note_fixed(exif).empty();
    /* A TIFF's second directory is its second page: the camera's IFD1
     * thumbnail there would make every photo a file of two pages. */
    for (const Exiv2::Exifdatum &datum : camera)
      if (!tiff_own_tag(datum) && datum.groupName() != "Thumbnail" && !compressed_only(datum) &&
          !(note_goes && maker_note_part(datum)))
        kept[datum.key()] = datum.value();
  }
  if (!iptc.empty())
    iptc_decode(iptc, &file->iptcData());
  file->writeMetadata();
  Exiv2::BasicIo &io = file->io();
  io.open();
  Exiv2::DataBuf bytes = io.read((long)io.size());
  io.close();
  out->assign((const char *)bytes.pData_, (size_t)bytes.size_);
}

gboolean tiff_splice(const ImageMeta *meta, const std::string &written, std::string *out,
                     std::string *error) {
  std::string exif, iptc;
  meta_block(meta, BLOCK_EXIF, &exif);
  meta_block(meta, BLOCK_IPTC, &iptc);
  if (exif.empty() && iptc.empty()) {
    *out = written;
    return TRUE;
  }
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  try {
    tiff_blocks_write(exif, iptc, written, out);
  } catch (const Exiv2::AnyError &failure) {
    *error = std::string("cannot put the EXIF into the TIFF file: ") + failure.what();
    return FALSE;
  }
  return TRUE;
}
