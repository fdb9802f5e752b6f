/* What the command line's batch tests share: a scratch folder of inputs,
 * runs of the executable with a store of their own, and the names a folder
 * holds. */
#ifndef TONEJOLT_TESTS_HOST_CLI_BATCH_FIXTURE_H
#define TONEJOLT_TESTS_HOST_CLI_BATCH_FIXTURE_H

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/support.h"

/* The names in a folder, hidden ones included, sorted. */
inline std::vector<std::string> names_in(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir)
    return names;
  while (struct dirent *entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline bool has_hidden(const std::vector<std::string> &names) {
  return std::any_of(names.begin(), names.end(), [](const std::string &n) { return n[0] == '.'; });
}

class Batch : public ::testing::Test {
protected:
  /* Quiet unless the warnings are what is checked. */
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                bool quiet = true) {
    args.insert(args.begin(), { "--store", scratch_.path("store") });
    if (quiet)
      args.insert(args.begin(), "--quiet");
    return run_tonejolt(args, env);
  }
  /* Inputs in in/, each the same small picture unless told. */
  std::string input(const std::string &name, int width = 48, int height = 32) {
    mkdir(scratch_.path("in").c_str(), 0777);
    std::string path = scratch_.path("in/" + name);
    if (!file_exists(path))
      save_test_image(path, IMAGE_RGB, width, height);
    return path;
  }
  ScratchDir scratch_;
};

#endif
