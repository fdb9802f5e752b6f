/* The host's messages in a window's words: the reading and writing of
 * files say what to give on the command line, which a window's user has no
 * use for. What each message says of the file stays as it is. */
#include <string.h>

#include "host/viewer/viewer.h"

/* Command-line advice as the host words it, and what a window says in its
 * place. Each piece is the host's own text: a message the host rewords
 * needs its piece here again (the viewer's tests read every one). */
static const struct {
  const char *advice, *instead;
} rewordings[] = {
  { " (use --rgb to convert it)", "" },
  { "; --accept-damaged takes what can be read", "" },
  { " (--max-pixels; by default what available memory holds)", ", what available memory holds" },
  { " (--max-pixels)", "" },
  { ": give --flatten [COLOUR] to put it on a colour, or write .png",
    ": save it as .png to keep them" },
};

/* The host's refusal of a name: "OUTPUT must end in one of .png, ...: NAME". */
static const char output_names[] = "OUTPUT must end in one of ";

std::string viewer_wording(const std::string &message) {
  std::string text = message;
  for (const auto &rewording : rewordings) {
    size_t at = text.find(rewording.advice);
    if (at != std::string::npos)
      text.replace(at, strlen(rewording.advice), rewording.instead);
  }
  if (text.compare(0, strlen(output_names), output_names) == 0) {
    size_t name = text.find(": ", strlen(output_names));
    if (name != std::string::npos)
      text = text.substr(name + 2) + ": Tonejolt saves files whose names end in one of " +
             text.substr(strlen(output_names), name - strlen(output_names));
  }
  return text;
}
