/* Which file a name is: the one check, for a single run and a batch alike,
 * that OUTPUT is not the file INPUT is read from, whatever names or links
 * lead to each. */
#include <sys/stat.h>

#include <map>
#include <utility>

#include "host/io/io.h"

typedef std::pair<dev_t, ino_t> FileIdentity;

/* The file name leads to; FALSE for "-" and a name that leads nowhere. */
static gboolean identity_of(const std::string &name, FileIdentity *identity) {
  struct stat info;
  if (name == "-" || stat(name.c_str(), &info) != 0)
    return FALSE;
  *identity = { info.st_dev, info.st_ino };
  return TRUE;
}

gboolean outputs_not_inputs(const std::vector<std::string> &inputs,
                            const std::vector<std::string> &outputs, gboolean in_place,
                            std::string *error) {
  std::vector<FileIdentity> read(inputs.size());
  std::vector<gboolean> is_file(inputs.size());
  std::map<FileIdentity, size_t> first_reader;
  for (size_t i = 0; i < inputs.size(); i++)
    if ((is_file[i] = identity_of(inputs[i], &read[i])))
      first_reader.emplace(read[i], i);
  for (size_t i = 0; i < outputs.size(); i++) {
    FileIdentity written;
    if (!identity_of(outputs[i], &written) || !first_reader.count(written))
      continue;
    size_t j = first_reader[written];
    gboolean own = i < inputs.size() && is_file[i] && read[i] == written;
    if (!in_place)
      *error = outputs[i] + ": OUTPUT is INPUT" +
               (inputs[j] == outputs[i] ? "" : " (" + inputs[j] + ")") +
               "; use --in-place to replace it";
    else if (!own)
      *error = outputs[i] + ": OUTPUT is " + inputs[j] + ", which another file's run reads";
    else
      continue;
    return FALSE;
  }
  return TRUE;
}
