/* Prints the names --format takes, from the host's one table of formats,
 * on one line: the build puts them into the bash completion. */
#include <stdio.h>

#include "host/image/image.h"

int main(void) {
  std::string line;
  for (const std::string &name : image_format_names())
    line += (line.empty() ? "" : " ") + name;
  return printf("%s\n", line.c_str()) < 0 ? 1 : 0;
}
