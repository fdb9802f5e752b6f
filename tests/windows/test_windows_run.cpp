/* The cross-built program run under wine: WinMain hands gimp_main the
 * argument count and vector as they were passed, every file name in UTF-8
 * thanks to the manifest's code page; gimp_main's status comes back as the
 * process's; and the program opens no console. The stand-in gimp_main
 * writes what it received to a report file (see gimp_main_stand_in.cpp). */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.h"

extern char **environ;

namespace {

struct Outcome {
  int status = -1;    /* the exit status, -1 when the process did not exit */
  std::string output; /* standard output, or all the terminal showed */
};

struct Report {
  bool present = false;
  int argc = -1;
  std::vector<std::string> argv;
  std::string end, console;
  std::vector<int> opens;
};

std::string hex_of(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string bytes_of(const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += (char)std::stoi(hex.substr(i, 2), NULL, 16);
  return bytes;
}

Report read_report(const std::string &path) {
  Report report;
  if (!file_exists(path))
    return report;
  report.present = true;
  std::string text = read_file(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("argc ", 0) == 0)
      report.argc = std::stoi(line.substr(5));
    else if (line.rfind("argv ", 0) == 0)
      report.argv.push_back(bytes_of(line.substr(5)));
    else if (line.rfind("end ", 0) == 0)
      report.end = line.substr(4);
    else if (line.rfind("opens ", 0) == 0)
      report.opens.push_back(std::stoi(line.substr(6)));
    else if (line.rfind("console ", 0) == 0)
      report.console = line.substr(8);
    else
      ADD_FAILURE() << "not a report line: " << line;
  }
  return report;
}

/* Wine's drive Z: is the root of the Unix file system. */
std::string windows_path(const std::string &unix_path) {
  std::string path = "Z:" + unix_path;
  for (char &c : path)
    if (c == '/')
      c = '\\';
  return path;
}

/* "" where got is expected, else where they part, in a few bytes of hex:
 * a 4,000-character argument printed whole would bury the difference. */
std::string difference(const std::string &expected, const std::string &got) {
  if (got == expected)
    return "";
  size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at])
    at++;
  size_t from = at < 4 ? 0 : at - 4;
  return "lengths " + std::to_string(expected.size()) + " and " + std::to_string(got.size()) +
         ", first difference at byte " + std::to_string(at) + ": expected ..." +
         hex_of(expected.substr(from, 12)) + "..., got ..." + hex_of(got.substr(from, 12)) + "...";
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/* One wine prefix for the suite: booting one takes about 4 s, a run in a
 * booted one about 0.03 s. */
class UnderWine : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    gchar *wine = g_find_program_in_path("wine");
    gchar *wineserver = g_find_program_in_path("wineserver");
    if (wine && wineserver) {
      wine_ = wine;
      wineserver_ = wineserver;
      gchar *root = g_dir_make_tmp("tonejolt-wine-XXXXXX", NULL);
      if (root) {
        root_ = root;
        /* Not through a pipe: wine's services outlive the boot and would hold
         * it open for seconds after. */
        Outcome boot = run({ wine_, "wineboot", "--init" }, {}, root_, false);
        booted_ = boot.status == 0;
        if (!booted_)
          boot_log_ = boot.output;
      }
      g_free(root);
    }
    g_free(wine);
    g_free(wineserver);
  }

  static void TearDownTestSuite() {
    if (root_.empty())
      return;
    run({ wineserver_, "-k" }, {}, root_, false);
    run({ wineserver_, "-w" }, {}, root_, false);
    run({ "/bin/rm", "-rf", root_ }, {}, "/", false);
    root_.clear();
  }

  void SetUp() override {
    if (wine_.empty())
      GTEST_SKIP() << "wine or wineserver not found on PATH (apt-get install "
                      "--no-install-recommends wine wine64): the Windows program was not run";
    ASSERT_FALSE(root_.empty()) << "no temporary folder for the wine prefix";
    ASSERT_TRUE(booted_) << "wineboot --init failed in " << root_ << ":\n" << boot_log_;
  }

  /* Runs program with args under wine in cwd, gimp_main reporting to report
   * and returning status. by_shell: started from a terminal of its own as
   * Windows' shell starts a program (wine's start), which gives a console
   * program a console; run directly from a terminal, wine attaches even a
   * GUI program to one. */
  static Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                             const std::string &report, const std::string &cwd, int status = 0,
                             bool by_shell = false) {
    /* A report left by an earlier run must not pass for this one's. */
    unlink(report.c_str());
    std::vector<std::string> argv = { wine_ };
    if (by_shell)
      argv.insert(argv.end(), { "start", "/wait", "/unix" });
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv,
               { "TONEJOLT_STAND_IN_REPORT=" + windows_path(report),
                 "TONEJOLT_STAND_IN_STATUS=" + std::to_string(status) },
               cwd, by_shell);
  }

private:
  /* Runs argv (argv[0] a full path) in cwd with wine's environment and
   * extra_env added; standard input is empty, standard output and error go
   * to a file, or all three to a new terminal where on_terminal. */
  static Outcome run(const std::vector<std::string> &argv,
                     const std::vector<std::string> &extra_env, const std::string &cwd,
                     bool on_terminal) {
    std::vector<std::string> env = {
      "WINEPREFIX=" + root_ + "/prefix",
      "WINEDEBUG=-all",
      /* Else wine masks every byte outside ASCII. */
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      /* It would write menu entries into the user's home. */
      "WINEDLLOVERRIDES=winemenubuilder.exe=d",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (char **e = environ; *e; e++) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      /* Headless: nothing here needs a display, and wine should not depend
       * on whichever one the environment names. */
      bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";
      for (const std::string &own : env)
        replaced = replaced || own.rfind(name + "=", 0) == 0;
      if (!replaced)
        env.push_back(entry);
    }
    std::vector<char *> argv_c, env_c;
    for (const std::string &a : argv)
      argv_c.push_back(const_cast<char *>(a.c_str()));
    argv_c.push_back(NULL);
    for (const std::string &e : env)
      env_c.push_back(const_cast<char *>(e.c_str()));
    env_c.push_back(NULL);

    std::string output_path = root_ + "/output";
    Outcome outcome;
    int terminal = -1;
    pid_t pid = on_terminal ? forkpty(&terminal, NULL, NULL, NULL) : fork();
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(errno);
      return outcome;
    }
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0)
        _exit(126);
      if (!on_terminal) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
          _exit(126);
      }
      execve(argv_c[0], argv_c.data(), env_c.data());
      _exit(127);
    }
    int wait_status = 0;
    if (on_terminal) {
      /* Until the program ends, not until the terminal closes: wine's
       * services, started by a run, may keep it open. */
      bool ended = false;
      while (true) {
        struct pollfd ready = { terminal, POLLIN, 0 };
        if (poll(&ready, 1, ended ? 0 : 50) > 0 && (ready.revents & POLLIN)) {
          char buffer[4096];
          ssize_t n = read(terminal, buffer, sizeof(buffer));
          if (n > 0) {
            outcome.output.append(buffer, n);
            continue;
          }
        }
        if (ended)
          break;
        ended = waitpid(pid, &wait_status, WNOHANG) == pid;
      }
      close(terminal);
    } else {
      waitpid(pid, &wait_status, 0);
      outcome.output = read_file(output_path);
    }
    if (WIFEXITED(wait_status))
      outcome.status = WEXITSTATUS(wait_status);
    return outcome;
  }

  static inline std::string wine_, wineserver_, root_, boot_log_;
  static inline bool booted_ = false;
};

struct ArgumentCase {
  const char *name;
  std::string bytes;
};

/* 4,000 characters of every kind the other cases try, quotes and
 * backslashes among them. */
std::string long_argument() {
  static const char *const pieces[] = { "a", "é", "日", "😀", " ", "\"", "\\", "\t" };
  std::string text;
  for (int i = 0; i < 4000; i++)
    text += pieces[i % 8];
  return text;
}

const std::vector<ArgumentCase> &argument_cases() {
  static const std::vector<ArgumentCase> cases = {
    { "plain", "photo.png" },
    { "space inside", "my photo.png" },
    { "spaces leading and trailing", " edge " },
    { "quotes inside", "say \"hi\"" },
    { "a quote alone", "\"" },
    { "a backslash before a quote", "a\\\"b" },
    { "two backslashes before a quote", "a\\\\\"b" },
    { "backslashes in a path", "C:\\Pictures\\my photo.jpg" },
    { "a network path", "\\\\server\\share\\x.png" },
    { "a trailing backslash", "folder\\" },
    { "a trailing backslash after a space", "my folder\\" },
    { "empty", "" },
    { "a tab", "a\tb" },
    { "Latin-1 letters", "café Ünïcödé.png" },
    { "CJK", "日本.png" },
    { "emoji", "😀.png" },
    { "4,000 characters", long_argument() },
  };
  return cases;
}

TEST_F(UnderWine, ArgumentsArriveByteForByte) {
  ScratchDir scratch;
  std::string dir = scratch.path("");
  std::string report_path = scratch.path("report.txt");
  std::vector<std::string> all;
  for (const ArgumentCase &c : argument_cases()) {
    Outcome outcome = run_program(TONEJOLT_WINDOWS_EXE, { c.bytes }, report_path, dir);
    EXPECT_EQ(outcome.status, 0) << c.name << ": " << outcome.output;
    Report report = read_report(report_path);
    ASSERT_TRUE(report.present) << c.name << ": no report; " << outcome.output;
    ASSERT_EQ(report.argc, 2) << c.name;
    ASSERT_EQ(report.argv.size(), 2u) << c.name;
    EXPECT_EQ(difference(c.bytes, report.argv[1]), "") << c.name;
    all.push_back(c.bytes);
  }

  /* All at once: each argument's end is where the next one starts. */
  Outcome outcome = run_program(TONEJOLT_WINDOWS_EXE, all, report_path, dir);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  Report report = read_report(report_path);
  ASSERT_TRUE(report.present) << outcome.output;
  EXPECT_EQ(report.argc, (int)all.size() + 1);
  ASSERT_EQ(report.argv.size(), all.size() + 1);
  EXPECT_TRUE(ends_with(report.argv[0], "\\tonejolt.exe")) << report.argv[0];
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(difference(all[i], report.argv[i + 1]), "") << argument_cases()[i].name;
  EXPECT_EQ(report.end, "null") << "the vector ends with a null pointer";
}

TEST_F(UnderWine, AnyFileNameOpens) {
  /* Without the manifest's code page the CJK and emoji names arrive as
   * question marks and cannot be opened (the Latin-1 one arrives in code
   * page 1252, and opens). */
  ScratchDir scratch;
  std::string dir = scratch.path("");
  std::vector<std::string> names = { "photo.png", "my photo.png", "café.png", "日本.png", "😀.png" };
  for (const std::string &name : names)
    write_file(scratch.path(name), "x");
  names.push_back("absent.png");
  std::string report_path = scratch.path("report.txt");
  Outcome outcome = run_program(TONEJOLT_WINDOWS_EXE, names, report_path, dir);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  Report report = read_report(report_path);
  ASSERT_TRUE(report.present) << outcome.output;
  EXPECT_EQ(report.opens, (std::vector<int>{ 1, 2, 3, 4, 5 }));
}

TEST_F(UnderWine, ExitStatusComesBack) {
  ScratchDir scratch;
  std::string dir = scratch.path(""), report_path = scratch.path("report.txt");
  for (int status : { 0, 1, 42, 255 }) {
    Outcome outcome = run_program(TONEJOLT_WINDOWS_EXE, { "photo.png" }, report_path, dir, status);
    EXPECT_EQ(outcome.status, status) << outcome.output;
    EXPECT_TRUE(read_report(report_path).present) << status;
  }
}

TEST_F(UnderWine, OpensNoConsole) {
  /* Started as the shell starts a program, a console program gets a console
   * of its own; the GUI program gets none and writes nothing on the
   * terminal it was started from. */
  ScratchDir scratch;
  std::string dir = scratch.path("");
  std::string report_path = scratch.path("report.txt");
  Outcome outcome = run_program(TONEJOLT_WINDOWS_EXE, { "photo.png" }, report_path, dir, 0, true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "") << "the terminal showed something";
  Report report = read_report(report_path);
  ASSERT_TRUE(report.present);
  EXPECT_EQ(report.console, "no");

  outcome = run_program(TONEJOLT_WINDOWS_CONSOLE_EXE, { "photo.png" }, report_path, dir, 0, true);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  report = read_report(report_path);
  ASSERT_TRUE(report.present) << outcome.output;
  EXPECT_EQ(report.console, "yes") << "the console twin should have a console";
}

} // namespace
