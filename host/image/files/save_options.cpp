/* The save options in OUTPUT's brackets, checked against the saver's own
 * arguments before anything is read, each refusal naming the option; and
 * the colours --flatten takes. */
#include <stdlib.h>
#include <string.h>

#include "host/image/files/files.h"
#include "host/image/vips_module.h"

std::vector<SaveOption> save_options_split(const std::string &text) {
  std::vector<SaveOption> options;
  std::string piece;
  char quote = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    char c = i < text.size() ? text[i] : ',';
    if (quote ? c == quote : c == '"' || c == '\'')
      quote = quote ? 0 : c;
    if (quote || c != ',') {
      piece += c;
      continue;
    }
    size_t equals = piece.find('=');
    if (!piece.empty())
      options.push_back({ piece.substr(0, equals),
                          equals == std::string::npos ? "" : piece.substr(equals + 1),
                          equals != std::string::npos });
    piece.clear();
  }
  return options;
}

gboolean save_option_given(const std::string &text, const char *name) {
  for (const SaveOption &option : save_options_split(text))
    if (option.name == name)
      return TRUE;
  return FALSE;
}

/* The options our own writers take, each a whole number in a range: any
 * other option, or a value outside these, is for libvips's saver to judge
 * (and to word the refusal of). */
static const struct {
  const char *suffix;
  const char *name;
  gint least, most;
} own_options[] = { { ".jpg", "Q", 1, 100 } };

/* Whether our own writer for format takes option as it is. */
static gboolean own_option_taken(const OutputFormat *format, const SaveOption &option) {
  const char *text = option.value.c_str();
  gboolean digits =
      option.has_value && *text && strlen(text) <= 3 && strspn(text, "0123456789") == strlen(text);
  for (const auto &own : own_options)
    if (strcmp(format->suffix, own.suffix) == 0 && option.name == own.name && digits)
      return atoi(text) >= own.least && atoi(text) <= own.most;
  return FALSE;
}

gboolean save_options_valid(const OutputFormat *format, const OutputName &name,
                            std::string *error) {
  if (name.options.empty())
    return TRUE;
  gboolean own = TRUE;
  for (const SaveOption &option : save_options_split(name.options))
    own = own && own_option_taken(format, option);
  if (own)
    return TRUE;
  const VipsCalls *vips = vips_calls(error);
  return vips && vips->options_valid(format, name, error);
}

gboolean image_colour_parse(const char *text, guint8 rgb[3], std::string *error) {
  static const struct {
    const char *name;
    guint8 rgb[3];
  } named[] = { { "white", { 255, 255, 255 } }, { "black", { 0, 0, 0 } } };
  for (const auto &colour : named)
    if (g_ascii_strcasecmp(text, colour.name) == 0) {
      memcpy(rgb, colour.rgb, 3);
      return TRUE;
    }
  gboolean hex = strlen(text) == 7 && text[0] == '#';
  for (gint i = 1; hex && i < 7; i++)
    hex = g_ascii_isxdigit(text[i]);
  if (!hex) {
    *error = std::string("a colour is #rrggbb, white or black, not ") + text;
    return FALSE;
  }
  for (gint i = 0; i < 3; i++)
    rgb[i] = (guint8)(g_ascii_xdigit_value(text[1 + 2 * i]) * 16 +
                      g_ascii_xdigit_value(text[2 + 2 * i]));
  return TRUE;
}
