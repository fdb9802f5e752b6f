/* The save options in OUTPUT's brackets, checked against the saver's own
 * arguments before anything is read, each refusal naming the option; what
 * of them our own PNG and JPEG writers do as libvips would; and the
 * colours --flatten takes. */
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

/* libvips's reading of a flag's value: a flag alone is true. TRUE where
 * value is one of its words, the flag's setting in *on. */
static gboolean flag_value(const SaveOption &option, gboolean *on) {
  static const char *const truths[] = { "true", "yes", "on", "1" };
  static const char *const untruths[] = { "false", "no", "off", "0" };
  *on = !option.has_value;
  for (const char *word : truths)
    *on = *on || g_ascii_strcasecmp(option.value.c_str(), word) == 0;
  gboolean known = *on;
  for (const char *word : untruths)
    known = known || g_ascii_strcasecmp(option.value.c_str(), word) == 0;
  return known;
}

/* A whole number of at most three digits in least to most, in *value. */
static gboolean whole_value(const SaveOption &option, gint least, gint most, gint *value) {
  const char *text = option.value.c_str();
  if (!option.has_value || !*text || strlen(text) > 3 || strspn(text, "0123456789") != strlen(text))
    return FALSE;
  *value = atoi(text);
  return *value >= least && *value <= most;
}

/* One option as our writer for suffix does it, into *own; FALSE for one it
 * does not do exactly as libvips's saver documents it. */
static gboolean own_option_read(const char *suffix, const SaveOption &option, OwnSave *own) {
  std::string name = option.name;
  for (char &c : name)
    c = c == '_' ? '-' : c;
  gboolean png = strcmp(suffix, ".png") == 0, jpeg = strcmp(suffix, ".jpg") == 0, on;
  if (name == "strip")
    return flag_value(option, &own->strip);
  /* Neither writer interlaces, nor optimises JPEG's Huffman codes: only
   * the saver's own default is ours. */
  if ((png || jpeg) && name == "interlace")
    return flag_value(option, &on) && !on;
  if (jpeg && name == "optimize-coding")
    return flag_value(option, &on) && !on;
  if (jpeg && name == "Q")
    return whole_value(option, 1, 100, &own->quality);
  if (jpeg && name == "subsample-mode") {
    static const char *const modes[] = { "off", "on", "auto" };
    for (gint mode = 0; mode < 3; mode++)
      if (option.value == modes[mode])
        own->subsample = mode == 2 ? SUBSAMPLE_AUTO : mode;
    return own->subsample != SUBSAMPLE_INPUT;
  }
  if (png && name == "compression")
    return whole_value(option, 0, 9, &own->level);
  /* libpng's filter flags: one filter on every row is what our writer
   * does; none, up and libpng's choice among several are not. */
  if (png && name == "filter") {
    static const char *const rules[] = { "paeth", "avg", "sub" };
    for (gint rule = 0; rule < 3; rule++)
      if (option.value == rules[rule])
        own->filter = 1 + rule; /* PNG_FILTER_RULE_PAETH, _AVG, _SUB */
    return own->filter != 0;
  }
  return FALSE;
}

void own_save_read(const char *suffix, const std::string &options, OwnSave *own) {
  *own = { TRUE, FALSE, -1, 0, 0, SUBSAMPLE_INPUT };
  gboolean writer = strcmp(suffix, ".png") == 0 || strcmp(suffix, ".jpg") == 0;
  for (const SaveOption &option : save_options_split(options))
    if (!own_option_read(suffix, option, own))
      own->ours = FALSE;
  own->ours = own->ours && writer;
}

SaveOptions save_options_folded(const SaveOptions *options, const OutputName &name) {
  SaveOptions folded = *options;
  OwnSave own;
  own_save_read("", name.options, &own);
  folded.strip = folded.strip || own.strip;
  return folded;
}

gboolean save_options_valid(const OutputFormat *format, const OutputName &name,
                            std::string *error) {
  if (name.options.empty())
    return TRUE;
  OwnSave own;
  own_save_read(format->suffix, name.options, &own);
  if (own.ours)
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
