/*
 * Gives the tests their surroundings, pictures, child processes and ways to read results back.
 * Before main runs, static initialisers redirect the per-user folders and then connect this
 * process to a host thread. Pictures travel as HostImage values whose pixels the receiver frees,
 * or as files in a ScratchDir. The executable is run to its end by run_tonejolt, or followed
 * through its stderr by Running, while expect_in_child forks the test process itself and gives the
 * child a new host. Traces and store files are then read back as JSON lines and hex text for
 * comparison.
 */
#include "support/support.h"
#include "support/in_process.h"

#include "host/call/call_private.h"

#include <glob.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <fstream>
#include <sstream>

/* Every test keeps the registration cache, the store and what GTK and GNU
 * parallel write for themselves, and so do the runs it starts, under the
 * build tree: never in the user's own folders. Set before any thread starts
 * and before glib reads them; tests/CMakeLists.txt names the same for the
 * tests that are scripts. */
static bool folders_make_private(void) {
  static const char *const folders[][2] = {
    { "XDG_CACHE_HOME", "cache" },   /* the registration cache */
    { "XDG_STATE_HOME", "state" },   /* the default store */
    { "XDG_CONFIG_HOME", "config" }, /* GTK's file chooser */
    { "XDG_DATA_HOME", "data" },     /* GTK's recent files */
    { "PARALLEL_HOME", "parallel" }, /* GNU parallel's own */
  };
  for (const auto &folder : folders)
    setenv(folder[0], (std::string(TONEJOLT_TEST_HOME "/") + folder[1]).c_str(), 1);
  // The result carries no news: it lets a static initialiser make the call before main.
  return true;
}
// Statics in one source file are initialised in the order they are written, so this must stay
// above host_started: that one starts a thread, and setenv must not run while another thread may
// be reading the environment.
static const bool folders_private = folders_make_private();

/* Plug-in code that a test calls directly talks to a host on a thread of
 * this process. */
static const bool host_started = (in_process_host_start(TRUE), true);

ScratchDir::ScratchDir() {
  gchar *made = g_dir_make_tmp("tonejolt-test-XXXXXX", NULL);
  root_ = made ? made : "/tmp";
  g_free(made);
}

ScratchDir::~ScratchDir() {
  std::string command = "rm -rf '" + root_ + "'";
  if (system(command.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", root_.c_str());
}

std::string ScratchDir::path(const std::string &name) const {
  return root_ + "/" + name;
}

// Rows lie one after another with no padding. In an image 10 wide with 3 bytes a pixel, x 2, y 1,
// channel 1 is byte (1 * 10 + 2) * 3 + 1 = 37. The size_t cast comes before the multiplication so
// that large pictures do not overflow an int. The caller releases the result with image_free.
HostImage make_image(ImageType type, int width, int height,
                     const std::function<guchar(int x, int y, int channel)> &pixel) {
  HostImage image;
  std::string error;
  if (!image_alloc(&image, type, width, height, &error))
    ADD_FAILURE() << error;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < image.bpp; c++)
        image.pixels[((size_t)y * width + x) * image.bpp + c] = pixel(x, y, c);
  return image;
}

// The sum is cut to its low byte: x 2, y 3, channel 1 gives 74 + 273 + 53 + 6 = 406, stored as
// 150.
HostImage make_test_image(ImageType type, int width, int height) {
  return make_image(type, width, height, [](int x, int y, int c) {
    return (guchar)((x * 37 + y * 91 + c * 53 + (x * y) % 29) & 255);
  });
}

// ASSERT_TRUE returns from this function only, so after a failed save the caller still goes on.
void save_image(const std::string &path, const HostImage &image) {
  std::string error;
  ASSERT_TRUE(image_save(path.c_str(), &image, &error)) << error;
}

void save_test_image(const std::string &path, ImageType type, int width, int height) {
  HostImage image = make_test_image(type, width, height);
  save_image(path, image);
  image_free(&image);
}

// Folders are kept per side length, so a second call with the same side returns the file already
// written. The static map's destruction at normal exit runs ~ScratchDir for each folder.
std::string big_test_png(int side) {
  static std::map<int, std::unique_ptr<ScratchDir>> made;
  std::unique_ptr<ScratchDir> &folder = made[side];
  if (!folder) {
    folder.reset(new ScratchDir());
    save_test_image(folder->path("big.png"), IMAGE_RGB, side, side);
  }
  return folder->path("big.png");
}

HostImage load_image(const std::string &path) {
  HostImage image;
  std::string error, notice;
  if (image_load(path.c_str(), &image, &error, &notice) != LOAD_LOADED)
    ADD_FAILURE() << error;
  return image;
}

// The sizes are compared first, so memcmp is reached only when both pictures span the same area.
bool same_pixels(const HostImage &a, const HostImage &b) {
  return a.type == b.type && a.width == b.width && a.height == b.height &&
         memcmp(a.pixels, b.pixels, (size_t)a.width * a.height * a.bpp) == 0;
}

RunResult run_tonejolt(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<gchar *> argv;
  argv.push_back(g_strdup(TONEJOLT_EXE));
  for (const auto &arg : args)
    argv.push_back(g_strdup(arg.c_str()));
  argv.push_back(NULL);

  // This is a copy of the environment, so the edits below reach the child and leave the test
  // process as it was.
  gchar **envp = g_get_environ();
  /* A test's progress bar and seed are its own business. */
  envp = g_environ_unsetenv(envp, "TONEJOLT_SEED");
  // Entries come after the seed's removal, so a test can set its own seed. Each must hold an '=';
  // the first one splits it, so "A=b=c" sets A to "b=c".
  for (const auto &entry : env) {
    size_t equals = entry.find('=');
    std::string name = entry.substr(0, equals), value = entry.substr(equals + 1);
    envp = value.empty() ? g_environ_unsetenv(envp, name.c_str())
                         : g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  }

  RunResult result = { -1, "", "" };
  gchar *out = NULL, *err = NULL;
  gint status = 0;
  GError *error = NULL;
  if (!g_spawn_sync(NULL, argv.data(), envp, G_SPAWN_DEFAULT, NULL, NULL, &out, &err, &status,
                    &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  } else {
    // Death by a signal is reported the way a shell does it: signal 9 gives 137. A run that could
    // not start keeps the -1 set above.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out;
    result.err = err;
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  for (gchar *arg : argv)
    g_free(arg);
  return result;
}

Running::Running(const std::vector<std::string> &args) {
  // The strings are borrowed, not copied: they need to last only until the spawn call returns.
  std::vector<gchar *> argv = { (gchar *)TONEJOLT_EXE };
  for (const auto &arg : args)
    argv.push_back((gchar *)arg.c_str());
  argv.push_back(NULL);
  gchar **envp = g_environ_setenv(g_get_environ(), "TONEJOLT_TIMING", "1", TRUE);
  GError *error = NULL;
  /* Default dispositions: a test runner may ignore some of the signals. */
  auto defaults = [](gpointer) {
    // Runs in the child just before the program is executed. An ignored signal stays ignored
    // across exec, so without this the signals sent by end_with might have no effect.
    for (int s : { SIGINT, SIGTERM, SIGHUP })
      signal(s, SIG_DFL);
  };
  // The child is left unreaped so that end_with can collect its status with waitpid.
  gboolean started = g_spawn_async_with_pipes(NULL, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD,
                                              defaults, NULL, &pid_, NULL, NULL, &err_, &error);
  g_strfreev(envp);
  if (!started) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
}

// What was read stays in said_, so text split over two reads is still found, and text that came
// earlier is found without reading again. A read error also gives false.
bool Running::wait_for(const std::string &text) {
  char buffer[4096];
  while (said_.find(text) == std::string::npos) {
    ssize_t got = read(err_, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    said_.append(buffer, got);
  }
  return true;
}

int Running::end_with(int signal_number) {
  if (signal_number)
    kill(pid_, signal_number);
  // Waits for text the program is not expected to write, which makes wait_for read to the end of
  // the stream. Draining before waitpid matters: a child blocked on a full pipe would not end.
  wait_for("\x01never");
  close(err_);
  int status = 0;
  waitpid(pid_, &status, 0);
  // This is the raw wait status, to be taken apart with WIFEXITED, WTERMSIG and the like. The
  // descriptor is closed and the child reaped by now, so call this once per object.
  return status;
}

// A file that cannot be opened gives an empty list; a line that is not valid JSON makes parse
// throw.
std::vector<nlohmann::json> read_trace(const std::string &path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The contains test must come first: reading a missing key of a const JSON object is undefined.
std::vector<nlohmann::json> calls_named(const std::vector<nlohmann::json> &trace,
                                        const std::string &name) {
  std::vector<nlohmann::json> found;
  for (const auto &line : trace)
    if (line.contains("call") && line["call"] == name)
      found.push_back(line);
  return found;
}

std::vector<std::string> call_names(const std::vector<nlohmann::json> &trace) {
  std::vector<std::string> names;
  for (const auto &line : trace)
    if (line.contains("call"))
      names.push_back(line["call"]);
  return names;
}

// A missing file reads as "", the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

bool file_exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

/* An unnamed file reads, through its descriptor's link, as its folder and
 * "#inode (deleted)". */
static bool unnamed_open_in(const std::string &folder) {
  glob_t links;
  bool found = false;
  if (glob("/proc/[0-9]*/fd/*", GLOB_NOSORT, NULL, &links) != 0)
    return false;
  // A process may end between the listing and this read, and other users' links may be unreadable;
  // both give NULL and are passed over.
  for (size_t i = 0; i < links.gl_pathc && !found; i++) {
    gchar *to = g_file_read_link(links.gl_pathv[i], NULL);
    found =
        to && g_str_has_prefix(to, (folder + "/#").c_str()) && g_str_has_suffix(to, " (deleted)");
    g_free(to);
  }
  globfree(&links);
  return found;
}

// g_dir_read_name leaves out "." and "..", so a leading dot does mean a hidden entry. A folder
// that cannot be opened counts as having none.
static bool hidden_in(const std::string &folder) {
  GDir *dir = g_dir_open(folder.c_str(), 0, NULL);
  bool hidden = false;
  while (const char *name = dir && !hidden ? g_dir_read_name(dir) : NULL)
    hidden = name[0] == '.';
  if (dir)
    g_dir_close(dir);
  return hidden;
}

bool write_begins_in(const std::string &folder) {
  // The sleeps alone add up to about 4 seconds. The folder is looked at first because walking the
  // descriptors of all processes costs far more.
  for (int tries = 0; tries < 4000; tries++) {
    if (hidden_in(folder) || unnamed_open_in(folder))
      return true;
    usleep(1000);
  }
  return false;
}

XvfbDisplay::XvfbDisplay() {
  /* The server picks a free number and says it once it listens: a number
   * picked here could be taken at the same moment by another test's server,
   * and a probe would then find that one, to lose it when its test ends. */
  const gchar *argv[] = { "Xvfb",         "-displayfd", "1",   "-screen",  "0",
                          "1280x1024x24", "-nolisten",  "tcp", "-noreset", NULL };
  GError *error = NULL;
  if (!g_spawn_async_with_pipes(NULL, (gchar **)argv, NULL,
                                (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                              G_SPAWN_DO_NOT_REAP_CHILD),
                                NULL, NULL, &pid_, NULL, &said_, NULL, &error)) {
    ADD_FAILURE() << "cannot start Xvfb: " << error->message;
    g_error_free(error);
    return;
  }
  std::string number;
  char c;
  // The 30 second limit holds for each byte, not for the whole number. The loop ends at the
  // newline, at end of file or on a timeout; "99" and a newline give the name ":99".
  struct pollfd ready = { said_, POLLIN, 0 };
  while (poll(&ready, 1, 30000) == 1 && read(said_, &c, 1) == 1 && c != '\n')
    number += c;
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "Xvfb did not say its display";
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    // Tells the destructor that there is no process left to stop.
    pid_ = 0;
    return;
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  /* Closed only now: a server writing to a pipe with no reader would die. */
  if (said_ >= 0)
    close(said_);
  if (pid_ <= 0)
    return;
  /* Xvfb can miss a SIGTERM that a thread other than its main one takes,
   * and then waits for ever: after a while it is killed outright. */
  kill(pid_, SIGTERM);
  // 250 waits of 20 ms give the server about 5 seconds to leave by itself.
  for (int tries = 0; tries < 250; tries++) {
    if (waitpid(pid_, NULL, WNOHANG) == pid_)
      return;
    g_usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, NULL, 0);
}

void expect_in_child(const std::function<void()> &body) {
  // Text still buffered at the fork would be written twice, once by each process.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    alarm(60); /* a loop that never ends fails instead of hanging */
    /* The host's thread stayed behind in the parent. */
    in_process_host_start(TRUE);
    body();
    fflush(stdout);
    // Failures recorded in the child stay in its memory, so the exit status carries them to the
    // parent. _exit skips static destructors, which would otherwise remove big_test_png's folders
    // while the parent still uses them; it skips stdio too, hence the flush above.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status))
    ADD_FAILURE() << "the child process died of signal " << WTERMSIG(status);
  else if (WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "the child process failed (see above)";
}

// Status receives pclose's wait status, not the bare exit code: on Linux, exit 3 arrives as 768.
// It is left untouched when the command cannot be started.
std::string command_output(const std::string &command, int *status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  int ended = pclose(pipe);
  if (status)
    *status = ended;
  return out;
}

std::string block_hex(const std::vector<gint32> &values) {
  std::string hex;
  for (gint32 v : values)
    hex += trace_hex(&v, sizeof(v));
  return hex;
}

void write_store(const std::string &path, const std::vector<gint32> &values) {
  write_file(path, "tonejolt-store 1\nplug_in_tonejolt " + block_hex(values) + "\n");
}

// Takes the text from behind the key up to the newline, or to the end of the file if there is
// none.
std::string stored_hex(const std::string &path) {
  std::string text = read_file(path);
  size_t at = text.find("plug_in_tonejolt ");
  if (at == std::string::npos)
    return "";
  size_t start = at + strlen("plug_in_tonejolt ");
  return text.substr(start, text.find('\n', start) - start);
}

// Needs at least four values, since at() throws otherwise. The output is read into the returned
// string before scratch is destroyed and its folder goes.
std::string scattered_with(const std::string &input, const std::vector<gint32> &values,
                           const std::string &seed_env) {
  ScratchDir scratch;
  std::string out = scratch.path("scattered.png");
  RunResult result =
      run_tonejolt({ "--quiet", "--holdness", std::to_string(values.at(0)), "--hue",
                     std::to_string(values.at(1)), "--saturation", std::to_string(values.at(2)),
                     "--value", std::to_string(values.at(3)), input, out },
                   { seed_env });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return read_file(out);
}

std::vector<GtkWidget *> children_of(GtkWidget *container) {
  std::vector<GtkWidget *> found;
  GList *list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList *l = list; l; l = l->next)
    found.push_back(GTK_WIDGET(l->data));
  // Only the list belongs to the caller; the widgets remain the container's.
  g_list_free(list);
  return found;
}

// The property must be as wide as a guint, because GTK writes straight into value. An unknown name
// leaves 0.
guint child_property(GtkWidget *container, GtkWidget *child, const char *name) {
  guint value = 0;
  gtk_container_child_get(GTK_CONTAINER(container), child, name, &value, NULL);
  return value;
}
