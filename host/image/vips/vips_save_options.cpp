/* The save options in OUTPUT's brackets checked against libvips's saver's
 * own arguments, in the libvips module: each refusal names the option and
 * says what it takes, by the saver's own types and ranges, narrowed where
 * the saver fails on a value its range holds. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "host/image/vips/vips_private.h"

/* The values an enum option takes, by libvips's names for them. */
static std::string enum_values(GParamSpec *pspec) {
  GEnumClass *values = G_PARAM_SPEC_ENUM(pspec)->enum_class;
  std::string list;
  for (guint i = 0; i < values->n_values; i++)
    if (strcmp(values->values[i].value_nick, "last") != 0)
      list += std::string(list.empty() ? "" : ", ") + values->values[i].value_nick;
  return list;
}

/* Whether a number option's value is a number in its range; if not, why. */
static gboolean number_fits(GParamSpec *pspec, const SaveOption &option, std::string *why) {
  gboolean whole = G_IS_PARAM_SPEC_INT(pspec);
  const char *text = option.value.c_str();
  char *end = NULL;
  errno = 0;
  double value = whole ? (double)strtoll(text, &end, 10) : g_ascii_strtod(text, &end);
  if (!*text || *end || errno) {
    *why = option.name + " must be " + (whole ? "an integer" : "a number") + ", not " + text;
    return FALSE;
  }
  double least = whole ? G_PARAM_SPEC_INT(pspec)->minimum : G_PARAM_SPEC_DOUBLE(pspec)->minimum;
  double most = whole ? G_PARAM_SPEC_INT(pspec)->maximum : G_PARAM_SPEC_DOUBLE(pspec)->maximum;
  if (value < least || value > most) {
    char range[96];
    g_snprintf(range, sizeof range, " must be %g to %g, not ", least, most);
    *why = option.name + range + text;
    return FALSE;
  }
  return TRUE;
}

/* Sets one option on the saver as libvips would; FALSE with why not. */
static gboolean option_set(VipsObject *saver, const char *extension, const SaveOption &option,
                           std::string *why) {
  GParamSpec *pspec;
  VipsArgumentClass *argument;
  VipsArgumentInstance *instance;
  if (vips_object_get_argument(saver, option.name.c_str(), &pspec, &argument, &instance) != 0 ||
      !(argument->flags & VIPS_ARGUMENT_INPUT) || (argument->flags & VIPS_ARGUMENT_REQUIRED)) {
    vips_error_clear();
    std::string saver_name = vips_nickname_find(G_OBJECT_TYPE(saver));
    *why = std::string(extension) + " has no save option " + option.name + " (vips " +
           saver_name.substr(0, saver_name.find('_')) + " lists those it has)";
    return FALSE;
  }
  gboolean flag = G_PARAM_SPEC_VALUE_TYPE(pspec) == G_TYPE_BOOLEAN;
  if (!option.has_value) {
    if (!flag)
      *why = option.name + " needs a value (" + option.name + "=...)";
    return flag;
  }
  if ((G_IS_PARAM_SPEC_INT(pspec) || G_IS_PARAM_SPEC_DOUBLE(pspec)) &&
      !number_fits(pspec, option, why))
    return FALSE;
  /* libvips takes any word but these few as true. */
  static const char *const truths[] = { "true", "false", "yes", "no", "on", "off", "1", "0" };
  gboolean truth = FALSE;
  for (const char *word : truths)
    truth = truth || g_ascii_strcasecmp(option.value.c_str(), word) == 0;
  if (flag && !truth) {
    *why = option.name + " must be true or false, not " + option.value;
    return FALSE;
  }
  if (vips_object_set_argument_from_string(saver, option.name.c_str(), option.value.c_str())) {
    std::string cause = vips_failure();
    *why = G_IS_PARAM_SPEC_ENUM(pspec)
               ? option.name + " must be one of " + enum_values(pspec) + ", not " + option.value
               : option.name + ": " + cause;
    return FALSE;
  }
  return TRUE;
}

/* The values libvips's savers take for an option whose range says more
 * than they write from 8-bit images: its PNG saver's bitdepth 0 and
 * 3 fail after the read, and HEIF's encoders take 8, 10 or 12 bits only
 * (16 bits is written, widened, in vips_save.cpp). */
static const struct {
  const char *suffix;
  const char *name;
  gint values[6]; /* ended by 0 */
  const char *said;
} values_taken[] = {
  { ".png", "bitdepth", { 1, 2, 4, 8, 16 }, "1, 2, 4, 8 or 16" },
  { ".heic", "bitdepth", { 8, 10, 12 }, "8, 10 or 12" },
  { ".avif", "bitdepth", { 8, 10, 12 }, "8, 10 or 12" },
};

/* Whether option's value is one the saver writes; if not, why. */
static gboolean value_taken(const OutputFormat *format, const SaveOption &option,
                            std::string *why) {
  for (const auto &taken : values_taken) {
    if (strcmp(format->suffix, taken.suffix) != 0 || option.name != taken.name)
      continue;
    gint value = atoi(option.value.c_str());
    for (gint i = 0; i < 6 && taken.values[i]; i++)
      if (value == taken.values[i])
        return TRUE;
    *why = option.name + " must be " + taken.said + ", not " + option.value;
    return FALSE;
  }
  return TRUE;
}

/* Whether the options together are ones the saver writes: its TIFF
 * saver encodes JPEG 2000 by tiles only, and fails after the read when
 * asked for it by strips. */
static gboolean options_agree(const OutputFormat *format, const OutputName &name,
                              std::string *why) {
  gboolean jp2k = FALSE, tiled = FALSE;
  for (const SaveOption &option : save_options_split(name.options)) {
    if (option.name == "compression")
      jp2k = option.value == "jp2k";
    if (option.name == "tile")
      tiled = !option.has_value || g_ascii_strcasecmp(option.value.c_str(), "true") == 0 ||
              g_ascii_strcasecmp(option.value.c_str(), "yes") == 0 ||
              g_ascii_strcasecmp(option.value.c_str(), "on") == 0 || option.value == "1";
  }
  if (strcmp(format->suffix, ".tif") == 0 && jp2k && !tiled) {
    *why = "compression=jp2k is written by tiles only: add tile";
    return FALSE;
  }
  return TRUE;
}

gboolean vips_options_valid(const OutputFormat *format, const OutputName &name,
                            std::string *error) {
  const char *saver_name = vips_foreign_find_save_target(format->suffix);
  VipsOperation *saver = saver_name ? vips_operation_new(saver_name) : NULL;
  if (!saver) {
    *error = std::string("this build of libvips cannot write ") + format->extension;
    vips_error_clear();
    return FALSE;
  }
  gboolean ok = TRUE;
  for (const SaveOption &option : save_options_split(name.options))
    if (ok && (!option_set(VIPS_OBJECT(saver), format->extension, option, error) ||
               !value_taken(format, option, error)))
      ok = FALSE;
  if (ok && !options_agree(format, name, error))
    ok = FALSE;
  /* What the pieces passed, libvips's own reading of the whole must take. */
  if (ok && vips_object_set_from_string(VIPS_OBJECT(saver), name.options.c_str()) != 0) {
    *error = vips_failure();
    ok = FALSE;
  }
  g_object_unref(saver);
  return ok;
}
