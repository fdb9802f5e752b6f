/* Files of several pages or frames (GIF, WebP, TIFF, HEIF sequences): each
 * page read as an image of its own, for a call of its own, and all of them
 * written back in order, with their delays and loop count. A file of one
 * page may be opened with its rows still to come. */
#include <string.h>

#include "host/image/files/files.h"

/* Whether every page has the first one's size and type: libvips writes
 * pages only as one image of them all, one under another. */
static gboolean pages_alike(const HostPages *pages) {
  const HostImage &first = pages->pages[0];
  for (const HostImage &page : pages->pages)
    if (page.width != first.width || page.height != first.height || page.type != first.type)
      return FALSE;
  return TRUE;
}

void image_pages_free(HostPages *pages) {
  for (HostImage &page : pages->pages)
    image_free(&page);
  pages->pages.clear();
  pages->count = 0;
}

/* The roll of count pages, one under another, cut into its pages, each
 * with a copy of the roll's metadata; FALSE with a message. */
static gboolean roll_cut(HostImage *roll, gint count, HostPages *pages, std::string *error) {
  gint height = roll->height / count;
  size_t bytes = (size_t)roll->width * height * roll->bpp;
  for (gint i = 0; i < count; i++) {
    HostImage page;
    if (!image_alloc(&page, roll->type, roll->width, height, error))
      return FALSE;
    memcpy(page.pixels, roll->pixels + bytes * i, bytes);
    page.meta = roll->meta;
    page.meta.fields = fields_dup(roll->meta.fields);
    pages->pages.push_back(page);
  }
  return TRUE;
}

/* Every page of input, which has count of them: as one roll where libvips
 * reads them so (pages of one size), else page by page. */
static LoadResult all_pages_load(const WholeBytes *input, const char *name, gint count,
                                 const LoadOptions *options, HostPages *pages, std::string *error,
                                 std::string *notice) {
  HostImage roll;
  std::string roll_notice, roll_error;
  if (image_load_bytes(input, name, PAGES_ROLL, options, &roll, &roll_error, &roll_notice, NULL) ==
      LOAD_LOADED) {
    gboolean cut = roll.height % count == 0 && roll_cut(&roll, count, pages, error);
    image_free(&roll);
    *notice = roll_notice;
    if (cut)
      return LOAD_LOADED;
    image_pages_free(pages);
  }
  /* Pages of different sizes or kinds: each its own image. */
  for (gint i = 0; i < count; i++) {
    HostImage page;
    std::string page_notice;
    LoadResult loaded =
        image_load_bytes(input, name, i + 1, options, &page, error, &page_notice, NULL);
    if (loaded != LOAD_LOADED)
      return loaded;
    if (notice->find(page_notice) == std::string::npos)
      *notice += (notice->empty() ? "" : "; ") + page_notice;
    pages->pages.push_back(page);
  }
  return LOAD_LOADED;
}

/* The first page of input, its rows read or, where keep_rows and the file
 * is that page alone, left in *rows; the page count in *count. For a later
 * page that the file has, only the first page's header is read: its
 * refusals hold for the file, its rows are not wanted. */
static LoadResult first_page_open(const WholeBytes *input, const std::string &name, gint page,
                                  const LoadOptions *options, gboolean keep_rows, HostImage *first,
                                  gint *count, ImageRows **rows, std::string *error,
                                  std::string *notice) {
  ImageRows *first_rows;
  LoadResult opened =
      image_load_open(input, name.c_str(), 1, options, first, error, notice, count, &first_rows);
  if (opened != LOAD_LOADED)
    return opened;
  if (keep_rows && (page == 1 || (page == 0 && *count == 1))) {
    *rows = first_rows;
    return LOAD_LOADED;
  }
  if (page > 1 && page <= *count) {
    image_rows_drop(first_rows);
    return LOAD_LOADED;
  }
  if (image_rows_read(first_rows, NULL, NULL, error))
    return LOAD_LOADED;
  image_free(first);
  return LOAD_REFUSED;
}

/* image_pages_open, its rows read here unless keep_rows. */
static LoadResult pages_open(const char *path, gint page, HostPages *pages, gboolean keep_rows,
                             ImageRows **rows, std::string *error, std::string *notice,
                             const LoadOptions *options) {
  static const LoadOptions defaults = {};
  options = options ? options : &defaults;
  pages->pages.clear();
  pages->count = 0;
  *rows = NULL;
  std::string name = strcmp(path, "-") == 0 ? "standard input" : path;
  static const StreamLimits limits = { max_image_bytes,
                                       "holds more than the largest image tonejolt takes",
                                       image_head_fits,
                                       "is not an image in a format tonejolt reads" };
  WholeBytes input;
  if (!read_all(path, &limits, &input, error))
    return LOAD_REFUSED;
  HostImage first;
  gint count = 1;
  LoadResult result =
      first_page_open(&input, name, page, options, keep_rows, &first, &count, rows, error, notice);
  if (result == LOAD_LOADED && page > count) {
    *error = name + " has " + std::to_string(count) + (count == 1 ? " page" : " pages") +
             "; there is no page " + std::to_string(page);
    image_free(&first);
    result = LOAD_REFUSED;
  } else if (result == LOAD_LOADED && !*rows && (page > 1 || (page == 0 && count > 1))) {
    image_free(&first);
    notice->clear();
    if (page > 1)
      result = image_load_bytes(&input, name.c_str(), page, options, &first, error, notice, NULL);
    else
      result = all_pages_load(&input, name.c_str(), count, options, pages, error, notice);
  }
  gboolean ok = result == LOAD_LOADED;
  /* The rows to come still read from the file's bytes. */
  if (*rows)
    (*rows)->input = input;
  else
    read_all_release(&input);
  if (ok && pages->pages.empty())
    pages->pages.push_back(first);
  if (!ok)
    image_pages_free(pages);
  pages->count = ok ? count : 0;
  return result;
}

LoadResult image_pages_open(const char *path, gint page, HostPages *pages, ImageRows **rows,
                            std::string *error, std::string *notice, const LoadOptions *options) {
  return pages_open(path, page, pages, TRUE, rows, error, notice, options);
}

LoadResult image_pages_load(const char *path, gint page, HostPages *pages, std::string *error,
                            std::string *notice, const LoadOptions *options) {
  ImageRows *rows;
  return pages_open(path, page, pages, FALSE, &rows, error, notice, options);
}

gboolean image_pages_output_check(const char *output, const SaveOptions *options,
                                  const HostPages *pages, const char *input, std::string *error) {
  for (const HostImage &page : pages->pages)
    if (!image_output_check(output, options, &page, error))
      return FALSE;
  if (pages->pages.size() < 2)
    return TRUE;
  static const SaveOptions defaults = {};
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options ? options : &defaults, error);
  if (!format)
    return FALSE;
  std::string shown = strcmp(input, "-") == 0 ? "standard input" : input;
  std::string has = shown + " has " + std::to_string(pages->pages.size()) + " pages";
  if (!format_holds_pages(format)) {
    *error = has + "; " + format->extension +
             " holds one (give --page N for one of them, or write .gif, .webp, .tif, .avif or "
             ".heic)";
    return FALSE;
  }
  if (!pages_alike(pages) && strcmp(format->suffix, ".tif") != 0) {
    *error = has + " of different sizes or kinds; " + format->extension +
             " holds pages of one size (write .tif, or give --page N)";
    return FALSE;
  }
  if (!pages_alike(pages) && !name.options.empty()) {
    *error = has + " of different sizes or kinds, which libvips does not write; its options [" +
             name.options + "] are not taken for them";
    return FALSE;
  }
  return TRUE;
}

gboolean image_pages_check_reads_pixels(const char *output, const SaveOptions *options,
                                        const HostPages *pages) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  std::string ignored;
  const OutputFormat *format = output_format_for(output_name_split(output), options, &ignored);
  for (const HostImage &page : pages->pages)
    if (format && !options->flatten && alpha_goes(format, &page))
      return TRUE;
  return FALSE;
}

/* The pages, alike, one under another as one image with the first page's
 * metadata (lent, not owned: clear roll's before freeing it). */
static gboolean roll_make(const HostPages *pages, HostImage *roll, std::string *error) {
  const HostImage &first = pages->pages[0];
  gint count = (gint)pages->pages.size();
  if (!image_alloc(roll, first.type, first.width, first.height * count, error))
    return FALSE;
  size_t bytes = image_bytes(&first);
  for (gint i = 0; i < count; i++)
    memcpy(roll->pixels + bytes * i, pages->pages[i].pixels, bytes);
  roll->meta = first.meta;
  roll->meta.page_height = first.height;
  return TRUE;
}

gboolean image_pages_save(const char *output, HostPages *pages, std::string *error,
                          std::string *notice, const SaveOptions *options) {
  static const SaveOptions defaults = {};
  options = options ? options : &defaults;
  if (pages->pages.size() == 1)
    return image_save(output, &pages->pages[0], error, notice, options);
  OutputName name = output_name_split(output);
  const OutputFormat *format = output_format_for(name, options, error);
  if (!format)
    return FALSE;
  std::string turned;
  for (HostImage &page : pages->pages) {
    HostImage upright;
    if (!upright_needed(&page, format, options, &turned))
      continue;
    if (!image_upright_copy(&page, &upright, error))
      return FALSE;
    image_free(&page);
    page = upright;
  }
  gboolean saved;
  if (pages_alike(pages)) {
    HostImage roll;
    saved = roll_make(pages, &roll, error) && image_save(output, &roll, error, notice, options);
    memset(&roll.meta, 0, sizeof(roll.meta));
    image_free(&roll);
  } else {
    saved = tiff_pages_save(name, pages, options, error);
  }
  if (saved && notice && !turned.empty())
    *notice += (notice->empty() ? "" : "; ") + turned;
  return saved;
}

LoadResult image_load(const char *path, HostImage *image, std::string *error, std::string *notice,
                      const LoadOptions *options) {
  /* The first page of a file of several, as the only page of one. */
  HostPages pages;
  memset(image, 0, sizeof(*image));
  LoadResult loaded = image_pages_load(path, 1, &pages, error, notice, options);
  if (loaded == LOAD_LOADED)
    *image = pages.pages[0];
  return loaded;
}
