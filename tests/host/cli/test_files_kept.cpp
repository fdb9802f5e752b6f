/* What the command line promises of files: no OUTPUT replaced that should
 * not be (INPUT itself, a file the user may not write), nothing left behind
 * however a run ends, and every INPUT read, streams too. */
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

/* The user the permission cases run as, and how. */
const char *const as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

/* A folder's names, each marked with what became of it: "=" the same file
 * with the same bytes as before, "+" a whole image that was not there so,
 * "?" anything else; "/" a folder, "|" a pipe, "->X" a link to X. */
std::string folder_said(const std::string &folder,
                        const std::map<std::string, std::pair<ino_t, std::string>> &before) {
  std::string said;
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  std::vector<std::string> names;
  while (const char *name = dir ? g_dir_read_name(dir) : NULL)
    names.push_back(name);
  if (dir)
    g_dir_close(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string path = folder + "/" + name;
    struct stat info;
    lstat(path.c_str(), &info);
    said += (said.empty() ? "" : " ") + name;
    if (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      said += S_ISDIR(info.st_mode) ? "/" : "|";
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      gchar *to = g_file_read_link(path.c_str(), NULL);
      said += std::string("->") + (to ? to : "");
      g_free(to);
      continue;
    }
    auto was = before.find(name);
    HostImage image;
    std::string error, notice;
    if (was != before.end() && was->second == std::make_pair(info.st_ino, read_file(path))) {
      said += "=";
    } else if (image_load(path.c_str(), &image, &error, &notice) == LOAD_LOADED) {
      said += "+";
      image_free(&image);
    } else {
      said += "?";
    }
  }
  return said;
}

std::map<std::string, std::pair<ino_t, std::string>> folder_held(const std::string &folder) {
  std::map<std::string, std::pair<ino_t, std::string>> held;
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  while (const char *name = dir ? g_dir_read_name(dir) : NULL) {
    std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      held[name] = { info.st_ino, read_file(path) };
  }
  if (dir)
    g_dir_close(dir);
  return held;
}

class FilePromises : public ::testing::Test {
protected:
  void SetUp() override {
    /* Reachable and writable by the ordinary user the cases run as, the
     * executable and its plug-in beside it too, wherever the build is. */
    chmod(scratch_.path("").c_str(), 0755);
    home_ = scratch_.path("home");
    mkdir(home_.c_str(), 0777);
    chmod(home_.c_str(), 01777);
    std::string bin = scratch_.path("bin");
    ASSERT_EQ(system(("mkdir -m 755 '" + bin +
                      "' && cp '" TONEJOLT_EXE "' '" TONEJOLT_PLUG_IN "' '" + bin + "'")
                         .c_str()),
              0);
    exe_ = bin + "/tonejolt";
    save_test_image(scratch_.path("in.png"), IMAGE_RGB, 40, 30);
  }
  /* Runs line with bash in folder, $T the executable; as nobody where asked. */
  RunResult shell_run(const std::string &folder, const std::string &line, bool nobody) {
    std::string command = std::string(nobody ? as_nobody : "") +
                          "env TONEJOLT_SEED=5 XDG_CACHE_HOME=" + home_ +
                          "/cache XDG_STATE_HOME=" + home_ + "/state T='" + exe_ +
                          " --quiet' timeout 120 bash -c '" + line + "' 2>&1";
    RunResult result = { -1, "", "" };
    result.err = command_output("cd '" + folder + "' && " + command, &result.exit_code);
    result.exit_code = WIFEXITED(result.exit_code) ? WEXITSTATUS(result.exit_code) : -1;
    return result;
  }
  /* A fresh folder, sticky and writable by all as /tmp is, holding in.png. */
  std::string folder_new(const std::string &name) {
    std::string folder = scratch_.path(name);
    mkdir(folder.c_str(), 0777);
    chmod(folder.c_str(), 01777);
    write_file(folder + "/in.png", read_file(scratch_.path("in.png")));
    chmod((folder + "/in.png").c_str(), 0644);
    return folder;
  }
  ScratchDir scratch_;
  std::string home_, exe_;
};

TEST_F(FilePromises, NoOutputReplacedThatShouldNotBeAndEveryInputRead) {
  const std::string long_name = std::string(251, 'n') + ".png";
  const struct {
    const char *setup;   /* run as root in the folder first; "" for none */
    std::string command; /* run by bash in the folder, $T being tonejolt --quiet */
    bool nobody;         /* run as an ordinary user */
    int status;          /* exit status */
    const char *said;    /* what stderr holds, as a regular expression */
    std::string left;    /* what the folder holds after, as folder_said says it */
  } cases[] = {
    /* OUTPUT that is INPUT, by any name. */
    { "", "$T in.png in.png", false, 2,
      "tonejolt: in\\.png: OUTPUT is INPUT; use --in-place to replace it\n", "in.png=" },
    { "ln -s in.png link.png", "$T in.png link.png", false, 2,
      "tonejolt: link\\.png: OUTPUT is INPUT \\(in\\.png\\); use --in-place to replace it\n",
      "in.png= link.png->in.png" },
    { "ln in.png hard.png", "$T hard.png ./in.png", false, 2,
      "tonejolt: \\./in\\.png: OUTPUT is INPUT \\(hard\\.png\\); use --in-place.*\n",
      "hard.png= in.png=" },
    /* Save options after the name are not a name of their own. */
    { "", "$T in.png 'in.png[compression=9]'", false, 2,
      "tonejolt: in\\.png: OUTPUT is INPUT; use --in-place to replace it\n", "in.png=" },
    /* --in-place FILE...: each FILE its own OUTPUT, one file never twice. */
    { "", "$T --in-place in.png", false, 0, "(tonejolt: 1 of 1 replaced\n)?", "in.png+" },
    { "", "$T --in-place in.png in.png", false, 2,
      "tonejolt: in\\.png is given twice \\(--in-place replaces each FILE once\\); nothing was "
      "written\n",
      "in.png=" },
    { "ln -s in.png link.png", "$T --in-place link.png", false, 0, "", "in.png+ link.png->in.png" },
    { "ln -s in.png link.png", "$T --in-place in.png link.png", false, 2,
      "tonejolt: in\\.png and link\\.png are one file \\(--in-place replaces each FILE once\\); "
      "nothing was written\n",
      "in.png= link.png->in.png" },
    { "cp in.png b.png", "$T --in-place in.png b.png && ! cmp -s in.png b.png", false, 0, "",
      "b.png+ in.png+" },
    { "", "$T -o . in.png", false, 2,
      "tonejolt: \\./in\\.png: OUTPUT is INPUT \\(in\\.png\\); use --in-place to replace it; "
      "nothing was "
      "written\n",
      "in.png=" },
    { "", "$T --in-place -o . in.png", false, 0, "(tonejolt: 1 of 1 written to \\.\n)?",
      "in.png+" },
    { "mkdir other && cp in.png other/b.png && ln -s in.png b.png",
      "$T --in-place -o . in.png other/b.png", false, 2,
      "tonejolt: \\./b\\.png: OUTPUT is in\\.png, which another file.s run reads; nothing "
      "was written\n",
      "b.png->in.png in.png= other/" },
    /* A file the user may not write, in a folder where they may. */
    { "cp in.png mine.png && chown 65534:65534 mine.png && chmod 444 mine.png",
      "$T in.png mine.png", true, 3, "tonejolt: mine\\.png: Permission denied\n",
      "in.png= mine.png=" },
    { "cp in.png root.png && chmod 444 root.png", "$T in.png root.png", true, 3,
      "tonejolt: root\\.png: Permission denied\n", "in.png= root.png=" },
    { "chmod 0777 . && cp in.png root.png && chmod 644 root.png", "$T in.png root.png", true, 3,
      "tonejolt: root\\.png: Permission denied\n", "in.png= root.png=" },
    { "ln -s root.png link.png && cp in.png root.png && chmod 444 root.png", "$T in.png link.png",
      true, 3, "tonejolt: link\\.png: Permission denied\n",
      "in.png= link.png->root.png root.png=" },
    { "mkdir closed && chmod 755 closed", "$T in.png closed/out.png", true, 3,
      "tonejolt: closed/out\\.png: cannot make a file in its folder closed: Permission "
      "denied\n",
      "closed/ in.png=" },
    /* Root may, as with cp; the file keeps its mode. */
    { "cp in.png root.png && chmod 444 root.png",
      "$T in.png root.png && test $(stat -c %a root.png) = 444", false, 0, "",
      "in.png= root.png+" },
    /* A name as long as a file name may be. */
    { "", "$T in.png " + long_name, true, 0, "", "in.png= " + long_name + "+" },
    /* Streams as INPUT, and what is no image refused at once. */
    { "mkfifo -m 666 pipe", "{ cat in.png > pipe & } && $T pipe out.png", true, 0, "",
      "in.png= out.png+ pipe|" },
    { "", "$T <(cat in.png) out.png", true, 0, "", "in.png= out.png+" },
    { "", "$T - out.png < in.png", true, 0, "", "in.png= out.png+" },
    { "", "$T /dev/zero out.png", true, 2,
      "tonejolt: /dev/zero is not an image in a format tonejolt reads\n", "in.png=" },
    { "", "$T /dev/null out.png", true, 2, "tonejolt: /dev/null is empty\n", "in.png=" },
    { "", "$T - out.png < /dev/null", true, 2, "tonejolt: standard input is empty\n", "in.png=" },
    /* Refused after its first bytes: the writer finds the pipe closed long
     * before it has written all it would. */
    { "",
      "head -c 100000000 /dev/zero | $T - out.png; s=(${PIPESTATUS[@]}); "
      "[ ${s[0]} != 0 ] || echo all of it was read; exit ${s[1]}",
      true, 2, "tonejolt: standard input is not an image in a format tonejolt reads\n", "in.png=" },
    { "", "$T missing.png out.png", true, 2, "tonejolt: missing\\.png: No such file or directory\n",
      "in.png=" },
    { "", "$T . out.png", true, 2, "tonejolt: \\. is a folder\n", "in.png=" },
  };
  int number = 0;
  for (const auto &c : cases) {
    std::string folder = folder_new("case" + std::to_string(++number));
    if (*c.setup) {
      ASSERT_EQ(shell_run(folder, c.setup, false).exit_code, 0) << c.setup;
    }
    auto before = folder_held(folder);
    RunResult result = shell_run(folder, c.command, c.nobody);
    EXPECT_EQ(result.exit_code, c.status) << c.command << "\n" << result.err;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.said))) << c.command << "\n"
                                                                  << result.err;
    EXPECT_EQ(folder_said(folder, before), c.left) << c.command;
  }
}

/* ---- However a run ends, nothing is left ---- */

/* A writer that writes, then ends the process by its signal half way. */
gboolean killed_while_writing(int fd, void *data, std::string *) {
  write_all(fd, "half", 4);
  raise(*(const int *)data);
  return TRUE;
}

TEST(TemporaryFile, NothingLeftWhateverEndsTheWrite) {
  const struct {
    bool named; /* as on a file system without unnamed files */
    int signal_number;
  } cases[] = {
    { false, SIGKILL }, { false, SIGTERM }, { true, SIGTERM }, { true, SIGINT }, { true, SIGHUP },
  };
  for (const auto &c : cases) {
    ScratchDir scratch;
    std::string target = scratch.path("target");
    write_file(target, "old");
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
      atomic_replace_named_only(c.named);
      atomic_replace_interrupts_install();
      std::string error;
      int signal_number = c.signal_number;
      atomic_replace(target.c_str(), 0600, killed_while_writing, (void *)&signal_number, &error);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << c.named << " " << c.signal_number << ": " << status;
    EXPECT_EQ(command_output("ls -A '" + scratch.path("") + "'"), "target\n");
    EXPECT_EQ(read_file(target), "old");
  }
  /* The named way, to its end: the file in place under a long name, and
   * nothing beside it. */
  ScratchDir scratch;
  std::string target = scratch.path(std::string(251, 'x') + ".txt"), text = "new", error;
  atomic_replace_named_only(TRUE);
  EXPECT_TRUE(atomic_replace(target.c_str(), 0600, text_write, &text, &error)) << error;
  atomic_replace_named_only(FALSE);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(command_output("ls -A '" + scratch.path("") + "' | wc -l"), "1\n");
}

/* Whether any process runs with a word under folder on its command line:
 * a run's own, a batch's member, a plug-in started from there. */
bool process_under(const std::string &folder) {
  glob_t lines;
  bool found = false;
  if (glob("/proc/[0-9]*/cmdline", GLOB_NOSORT, NULL, &lines) != 0)
    return false;
  for (size_t i = 0; i < lines.gl_pathc && !found; i++)
    found = read_file(lines.gl_pathv[i]).find(folder) != std::string::npos;
  globfree(&lines);
  return found;
}

/* Polls until nothing runs from folder; a bound, not a timing. */
bool processes_end(const std::string &folder) {
  for (int tries = 0; tries < 3000; tries++) {
    if (!process_under(folder))
      return true;
    usleep(10000);
  }
  return false;
}

TEST(SigKill, ARunAndABatchKilledLeaveNoFileAndNoProcess) {
  ScratchDir scratch;
  /* Large enough that its WebP takes a while to write: a PNG is made
   * during the call, and goes out too soon to be caught at it. */
  std::string big = scratch.path("big.png"), plug_in = scratch.path("plug-in");
  save_test_image(big, IMAGE_RGB, 4000, 4000);
  ASSERT_EQ(symlink(TONEJOLT_PLUG_IN, plug_in.c_str()), 0);
  std::vector<std::string> common = { "--quiet", "--store", scratch.path("store"), "--plug-in",
                                      plug_in };

  std::string single = scratch.path("single");
  mkdir(single.c_str(), 0777);
  write_file(single + "/out.webp", "the old file");
  std::vector<std::string> args = common;
  args.insert(args.end(), { big, single + "/out.webp" });
  Running run(args);
  /* The call has answered when its time is said; the write comes next. */
  ASSERT_TRUE(run.wait_for("tonejolt: call ")) << run.said();
  ASSERT_TRUE(write_begins_in(single)) << run.said();
  int status = run.end_with(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(command_output("ls -A '" + single + "'"), "out.webp\n");
  EXPECT_EQ(read_file(single + "/out.webp"), "the old file");

  std::string batch = scratch.path("batch");
  args = common;
  args.insert(args.end(), { "-j", "2", "--format", "webp", "-o", batch });
  for (const char *name : { "b1.png", "b2.png", "b3.png", "b4.png" }) {
    ASSERT_EQ(link(big.c_str(), scratch.path(name).c_str()), 0);
    args.push_back(scratch.path(name));
  }
  Running killed(args);
  ASSERT_TRUE(killed.wait_for("tonejolt: call ")) << killed.said();
  ASSERT_TRUE(write_begins_in(batch)) << killed.said();
  killed.end_with(SIGKILL);
  /* The files written by the time the batch has died, and no more: a member
   * that outlived it would still put the file it was writing in place. */
  std::string written = command_output("ls '" + batch + "'");
  EXPECT_TRUE(processes_end(scratch.path(""))) << "a batch member or a plug-in still runs";
  std::string left = command_output("ls -A '" + batch + "'");
  EXPECT_EQ(left, written) << "left beside what was written: a temporary file, or a file "
                              "written after the batch died";
  /* What was written is whole. */
  gchar **names = g_strsplit(left.c_str(), "\n", -1);
  for (gchar **name = names; *name && **name; name++) {
    HostImage out = load_image(batch + "/" + *name);
    EXPECT_EQ(out.width, 4000) << *name;
    image_free(&out);
  }
  g_strfreev(names);
}

} // namespace
