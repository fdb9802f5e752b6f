/* libvips's failures told as one line in the tool's voice: the layers'
 * names and quotes taken off, a failed system call as the cause, and
 * ImageMagick's reasons without its source locations. */
#include <string.h>

#include "host/image/vips/vips_private.h"

/* One message's text, the layers' names before it taken off (a word of
 * letters, digits and underscores before ": ", as many as there are);
 * *io says whether one was libvips's own reading or writing. */
static const char *layers_dropped(const char *line, gboolean *io) {
  static const char *const io_layers[] = { "source", "target", "wbuffer_write", "vips_source",
                                           "vips_target" };
  static const char word_chars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  for (;;) {
    size_t word = strspn(line, word_chars);
    if (word == 0 || strncmp(line + word, ": ", 2) != 0)
      return line;
    for (const char *layer : io_layers)
      if (strlen(layer) == word && strncmp(line, layer, word) == 0)
        *io = TRUE;
    line += word + 2;
  }
}

/* text without the quotes libvips puts around values (an apostrophe
 * inside a word stays), nor libheif's error code at its end. */
static std::string quotes_dropped(const char *text) {
  std::string clean;
  for (const char *p = text; *p; p++) {
    gboolean inside_word = p > text && g_ascii_isalnum(p[-1]) && g_ascii_isalnum(p[1]);
    if (*p == '`' || *p == '"' || (*p == '\'' && !inside_word))
      continue;
    if (g_str_has_prefix(p, "\u201c") || g_str_has_prefix(p, "\u201d")) {
      p += strlen("\u201c") - 1;
      continue;
    }
    clean += *p;
  }
  size_t code = clean.rfind(" (");
  if (code != std::string::npos && clean.back() == ')' &&
      clean.find_first_not_of("0123456789.", code + 2) == clean.size() - 1)
    clean.resize(code);
  while (!clean.empty() && strchr(" ;.", clean.back()))
    clean.pop_back();
  return clean;
}

const char vips_ends_early[] = "the file ends early";

/* ImageMagick's words for a file that stops short of its data. */
static const char *const magick_ends_early[] = { "unexpected end-of-file",
                                                 "insufficient image data" };

/* An ImageMagick exception (its reason, " : " or a quoted name and the
 * errno left over from its last read, " @ " and its source place) as its
 * reason alone; a file that ends early in our words. */
static std::string magick_reason(const char *line) {
  std::string reason = line;
  reason = reason.substr(0, reason.find(" @ "));
  reason = reason.substr(0, reason.find(" : "));
  reason = reason.substr(0, reason.find(" `"));
  while (!reason.empty() && reason.back() == ' ')
    reason.pop_back();
  for (const char *early : magick_ends_early)
    if (g_str_has_prefix(reason.c_str(), early))
      return vips_ends_early;
  return reason;
}

/* libvips's error buffer as one line in the tool's voice: a failed system
 * call is the cause (with the file it failed on, where libvips names one
 * it opened), whatever the layers above it made of it; else the
 * loader's or saver's messages, joined, and libvips's own reading and
 * writing ("bad seek", "write error") only where nothing else spoke.
 * Where ImageMagick spoke, its reason alone: the system error beside it
 * is whatever errno its last read left, and libvips's line after it
 * ("unable to read buffer") says nothing more. Clears the buffer. */
std::string vips_failure(void) {
  gchar **lines = g_strsplit(vips_error_buffer(), "\n", -1);
  std::string said, io_said, system_cause, magick_said, file_named;
  for (gint i = 0; lines[i]; i++) {
    gboolean io = FALSE;
    const char *line = lines[i];
    const char *magick = strstr(line, "Magick error: ");
    if (magick) {
      std::string reason = magick_reason(magick + strlen("Magick error: "));
      if (!reason.empty() && magick_said.find(reason) == std::string::npos)
        magick_said += (magick_said.empty() ? "" : "; ") + reason;
      continue;
    }
    /* A file a saver had to read, a profile's: the system's cause is its. */
    const char *opened = strstr(line, "unable to open file \"");
    if (opened && file_named.empty()) {
      opened += strlen("unable to open file \"");
      const char *end = strchr(opened, '"');
      if (end)
        file_named.assign(opened, end - opened);
    }
    gboolean system = g_str_has_prefix(line, "unix error: ");
    std::string text = quotes_dropped(layers_dropped(system ? line + 12 : line, &io));
    std::string *into = system ? &system_cause : io ? &io_said : &said;
    if (text.empty() || (system && g_str_has_prefix(text.c_str(), "Unknown error")) ||
        into->find(text) != std::string::npos)
      continue;
    *into += (into->empty() ? "" : "; ") + text;
  }
  g_strfreev(lines);
  vips_error_clear();
  if (!magick_said.empty())
    return magick_said;
  if (!system_cause.empty())
    return file_named.empty() ? system_cause : file_named + ": " + system_cause;
  if (!said.empty())
    return said;
  return io_said.empty() ? std::string("unknown error") : io_said;
}
