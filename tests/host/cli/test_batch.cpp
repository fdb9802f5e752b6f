/* The command line as a daily tool: batches, seeds, files overwritten in
 * place, options that would do nothing, and the documented GNU parallel
 * command. Interrupts and the progress line are in test_interrupts.cpp. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "batch_fixture.h"
#include "support/support.h"

namespace {

TEST_F(Batch, OneUnreadableFileStopsNoOther) {
  std::string bad = scratch_.path("in/bad.png");
  // Building this list also makes the files: each input() call creates in/ if needed and saves its
  // picture there, while bad is only a path so far.
  std::vector<std::string> args = {
    "-j", "2", "-o", scratch_.path("out"), input("a.png"), input("b.jpg"), bad, input("c.png")
  };
  // Written after the list above, because the input() calls in it are what create the folder in/.
  write_file(bad, "not a picture");
  RunResult result = run(args);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("bad.png is not an image"), std::string::npos) << result.err;
  // The summary counts all four inputs and gives the failed one with its own status, which here is
  // also the status of the whole batch.
  EXPECT_NE(result.err.find("3 of 4 written to " + scratch_.path("out") + "; failed: " + bad +
                            " (exit 2)\n"),
            std::string::npos)
      << result.err;
  // names_in lists hidden names too, so this exact match also rules out a temporary file left
  // beside the three outputs.
  EXPECT_EQ(names_in(scratch_.path("out")),
            (std::vector<std::string>{ "a.png", "b.jpg", "c.png" }));
  for (const char *name : { "a.png", "b.jpg", "c.png" }) {
    HostImage out = load_image(scratch_.path("out/") + name);
    EXPECT_EQ(out.width, 48) << name;
    EXPECT_EQ(out.height, 32) << name;
    image_free(&out);
  }

  /* Everything written: status 0, and a quiet batch says nothing; one that
   * is not says the summary alone. */
  RunResult good = run({ "-o", scratch_.path("out2"), input("a.png"), input("c.png") });
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.err, "");
  // Called directly because the fixture's run() would add --quiet; the store then has to be passed
  // by hand to keep the test off the user's own.
  RunResult told = run_tonejolt({ "--store", scratch_.path("store"), "-o", scratch_.path("out3"),
                                  input("a.png"), input("c.png") });
  EXPECT_EQ(told.exit_code, 0) << told.err;
  EXPECT_EQ(told.err, "tonejolt: 2 of 2 written to " + scratch_.path("out3") + "\n");
}

TEST_F(Batch, FormatChangesEachExtension) {
  RunResult result =
      run({ "--format", "jpg", "-o", scratch_.path("out"), input("a.png"), input("b.tif") });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(names_in(scratch_.path("out")), (std::vector<std::string>{ "a.jpg", "b.jpg" }));
  // A JPEG file starts with the bytes ff d8, so this shows that the contents changed format and
  // not just the name.
  EXPECT_EQ(read_file(scratch_.path("out/a.jpg")).substr(0, 2), "\xff\xd8");
}

TEST_F(Batch, SeedRepeatsTheBatchWhileItsFilesDiffer) {
  /* Two files of the same picture under different names. */
  std::vector<std::string> inputs = { input("one.png"), input("two.png") };
  // Runs both inputs into a folder of its own and returns the bytes of the two outputs in input
  // order, so that whole batches can be compared with one == or !=.
  auto batch = [&](const std::string &out, std::vector<std::string> options,
                   std::vector<std::string> env = {}) {
    options.insert(options.end(), { "-o", scratch_.path(out) });
    options.insert(options.end(), inputs.begin(), inputs.end());
    RunResult result = run(options, env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return std::vector<std::string>{ read_file(scratch_.path(out + "/one.png")),
                                     read_file(scratch_.path(out + "/two.png")) };
  };
  std::vector<std::string> first = batch("first", { "--seed", "42" });
  // One seed for the batch must still scatter equal pictures differently: the file name takes part
  // in each file's seed.
  EXPECT_NE(first[0], first[1]);
  // With one job the files run one after the other, and the bytes must be the same as with the
  // default number of jobs.
  EXPECT_EQ(batch("again", { "--seed", "42", "-j", "1" }), first);
  EXPECT_EQ(batch("from_env", {}, { "TONEJOLT_SEED=42" }), first);
  // When both are given, --seed 42 beats the 7 in the environment, so the result equals the first
  // batch.
  EXPECT_EQ(batch("option_wins", { "--seed", "42" }, { "TONEJOLT_SEED=7" }), first);
  EXPECT_NE(batch("other_seed", { "--seed", "43" }), first);
  std::vector<std::string> unseeded = batch("unseeded", {});
  // With no seed given, two runs must not repeat each other; the vectors differ as soon as either
  // file does.
  EXPECT_NE(unseeded, batch("unseeded_again", {}));

  /* The single-file form takes the seed as it is. */
  RunResult single = run({ "--seed", "42", inputs[0], scratch_.path("single.png") });
  EXPECT_EQ(single.exit_code, 0) << single.err;
  // The run names no distances, so 2, 3, 10 and 10 are the values it must have fallen back on.
  // Unlike in a batch, the file name plays no part in the seed.
  EXPECT_EQ(read_file(scratch_.path("single.png")),
            scattered_with(inputs[0], { 2, 3, 10, 10 }, "TONEJOLT_SEED=42"));
}

TEST_F(Batch, RefusedBeforeAnythingRuns) {
  input("a.png");
  mkdir(scratch_.path("in/other").c_str(), 0777);
  // Same base name as in/a.png but in another folder: with -o both would end up as out/a.png.
  std::string twin = scratch_.path("in/other/a.png");
  save_test_image(twin, IMAGE_RGB, 8, 8);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
    { { "-o", scratch_.path("out"), input("a.png"), twin }, "would both write" },
    { { "--format", "png", "-o", scratch_.path("out"), input("a.png"), input("a.jpg") },
      "would both write" },
    { { "-o", scratch_.path("out"), "-" }, "not standard input" },
    { { "-o", scratch_.path("in"), input("a.png") }, "OUTPUT is INPUT; use --in-place" },
    { { "--trace", scratch_.path("trace"), "-o", scratch_.path("out"), input("a.png") },
      "not for a batch" },
    { { "-j", "-1", "-o", scratch_.path("out"), input("a.png") }, "-j is 1 or more" },
    { { "-o", scratch_.path("out") }, "at least one INPUT" },
    { { "-j", "2", input("a.png"), scratch_.path("x.png") }, "-j is for a batch" },
    { { input("a.png"), input("b.png"), input("c.png") }, "for many files use -o DIR" },
  };
  // One case points -o at the input's own folder, so the bytes are kept here to prove after the
  // loop that the input was not overwritten.
  std::string before = read_file(input("a.png"));
  for (const Case &c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.said;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // names_in returns an empty list for a folder that does not exist, so this holds whether or
    // not out/ was made, as long as nothing is in it.
    EXPECT_TRUE(names_in(scratch_.path("out")).empty()) << c.said;
  }
  EXPECT_EQ(read_file(input("a.png")), before);
  EXPECT_FALSE(file_exists(scratch_.path("x.png")));
}

TEST_F(Batch, OptionsThatWouldDoNothingAreRefusedOrWarned) {
  struct Case {
    std::vector<std::string> options;
    int exit_code;
    std::string said; /* "" for nothing at all */
  } cases[] = {
    { { "--mode", "last-values", "--value", "200" },
      2,
      "--value is taken only in the "
      "noninteractive mode, not in the mode "
      "last-values" },
    { { "--mode", "interactive", "--hue", "5" }, 2, "mode interactive" },
    { { "--mode", "0", "--holdness", "3" }, 2, "mode 0" },
    { { "--mode", "noninteractive", "--hue", "5" }, 0, "" },
    { { "--hue", "300" }, 0, "--hue 300 is outside 0 to 255" },
    { { "--saturation", "-1" }, 0, "--saturation -1 is outside 0 to 255" },
    { { "--holdness", "0" }, 0, "--holdness 0 is below 1" },
    { { "--holdness", "8", "--value", "255" }, 0, "" },
    { { "--select", "48,0,10,10" }, 0, "the selection 48,0,10,10 misses the 48x32 image" },
    { { "--ellipse", "-20,-20,20,20" }, 0, "misses" },
    { { "--select", "40,20,0,5" }, 0, "nothing will change" },
    { { "--select", "40,20,50,50" }, 0, "" },
    { { "--seed", "x1" }, 2, "--seed must be an integer" },
  };
  // The selection cases rest on the 48x32 input. Its columns are 0 to 47, so 48,0,10,10 starts one
  // past the last and misses, and the ellipse box from -20 of size 20 ends at 0 and misses too.
  // 40,20,50,50 reaches far outside but still covers columns 40 to 47 and rows 20 to 31, so it
  // must pass in silence.
  for (const Case &c : cases) {
    std::string out = scratch_.path("out.png");
    // Cases share one output path; without this, a file from an earlier case would make a refused
    // one look as if it had written.
    unlink(out.c_str());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), { input("a.png"), out });
    RunResult result = run(args, {}, false);
    std::string note = c.options[0] + " " + c.options[1];
    EXPECT_EQ(result.exit_code, c.exit_code) << note << ": " << result.err;
    if (c.said.empty())
      EXPECT_EQ(result.err, "") << note;
    else
      EXPECT_NE(result.err.find(c.said), std::string::npos) << note << ": " << result.err;
    // A case expects either silence or exactly one line, so a second warning fails it even when
    // the expected one is there.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.said.empty() ? 0 : 1)
        << result.err;
    // A warning (status 0) still writes the output; a refusal (status 2) must not.
    EXPECT_EQ(file_exists(out), c.exit_code == 0) << note;
  }
  /* A batch warns once, not once a file, then says what it wrote; quiet,
   * it says neither. */
  std::vector<std::string> many = {
    "--hue", "300", "-o", scratch_.path("many"), input("a.png"), input("b.png"), input("c.png")
  };
  RunResult batch = run(many, {}, false);
  EXPECT_EQ(batch.exit_code, 0) << batch.err;
  // Two lines for three files: the one warning and the summary.
  EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 2) << batch.err;
  // The first and the last place the text is found are the same, so the warning was not repeated.
  EXPECT_EQ(batch.err.find("--hue 300"), batch.err.rfind("--hue 300")) << batch.err;
  EXPECT_EQ(run(many).err, "");

  RunResult help = run({ "--help" });
  EXPECT_NE(help.out.find("--seed"), std::string::npos);
  EXPECT_NE(help.out.find("TONEJOLT_SEED"), std::string::npos);
  EXPECT_NE(help.out.find("INPUT OUTPUT | -o DIR INPUT..."), std::string::npos) << help.out;
}

TEST_F(Batch, OverwritingKeepsModesAndLinks) {
  std::string in = input("a.png");
  struct Case {
    mode_t mode;
  } modes[] = { { 0600 }, { 0640 }, { 0755 } };
  for (const Case &c : modes) {
    std::string out = scratch_.path("kept.png");
    write_file(out, "old");
    // The mode is set by chmod, not at creation, because the umask does not apply to chmod; a mode
    // such as 0640 is then exact on any machine.
    chmod(out.c_str(), c.mode);
    RunResult result = run({ in, out });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode);
    // Shows that the file really was replaced, so the mode above is that of a new picture and not
    // of an untouched file.
    EXPECT_NE(read_file(out), "old");
  }
  /* A new file gets what the umask allows, as before. */
  mode_t mask = umask(022);
  // umask can be read only by setting it, so the old value is put back at once, before the program
  // is started and inherits it.
  umask(mask);
  RunResult fresh = run({ in, scratch_.path("fresh.png") });
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  struct stat info;
  ASSERT_EQ(stat(scratch_.path("fresh.png").c_str(), &info), 0);
  // With a umask of 022, for example, a new file must come out as 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  /* Links, relative and absolute, to a file that exists or not yet. */
  mkdir(scratch_.path("target").c_str(), 0777);
  mkdir(scratch_.path("links").c_str(), 0777);
  struct Link {
    std::string name, points_to, target;
    bool target_exists;
  } links[] = {
    { "rel.png", "../target/rel.png", scratch_.path("target/rel.png"), true },
    { "abs.png", scratch_.path("target/abs.png"), scratch_.path("target/abs.png"), true },
    { "new.png", "../target/new.png", scratch_.path("target/new.png"), false },
    { "chain.png", "rel.png", scratch_.path("target/rel.png"), true },
  };
  // The order of the table matters: chain.png points to the link rel.png in the same folder, which
  // the first case creates, so it goes through two links to reach target/rel.png.
  for (const Link &l : links) {
    // new.png is left without a target, so its link dangles until the program writes through it.
    // For chain.png the target is already there from the first case and is not reset.
    if (l.target_exists && !file_exists(l.target))
      write_file(l.target, "old");
    std::string link = scratch_.path("links/" + l.name);
    ASSERT_EQ(symlink(l.points_to.c_str(), link.c_str()), 0);
    RunResult result = run({ in, link });
    EXPECT_EQ(result.exit_code, 0) << l.name << ": " << result.err;
    struct stat at;
    // lstat describes the link itself; stat would follow it and could not tell whether the link
    // had been replaced by a plain file.
    ASSERT_EQ(lstat(link.c_str(), &at), 0);
    EXPECT_TRUE(S_ISLNK(at.st_mode)) << l.name;
    gchar *now = g_file_read_link(link.c_str(), NULL);
    EXPECT_STREQ(now, l.points_to.c_str());
    g_free(now);
    HostImage out = load_image(l.target);
    EXPECT_EQ(out.width, 48) << l.name;
    image_free(&out);
  }
  EXPECT_FALSE(has_hidden(names_in(scratch_.path("links"))));
  EXPECT_FALSE(has_hidden(names_in(scratch_.path("target"))));

  std::string loop = scratch_.path("links/loop.png");
  // A link to itself never leads to a file, so resolving it must end in an error and not in an
  // endless walk.
  ASSERT_EQ(symlink("loop.png", loop.c_str()), 0);
  RunResult looped = run({ in, loop });
  /* Known before the read: OUTPUT cannot be written. */
  EXPECT_EQ(looped.exit_code, 3);
  EXPECT_NE(looped.err.find("symbolic links"), std::string::npos) << looped.err;
}

/* ---- Many machines: the README's GNU parallel command ---- */

TEST_F(Batch, TheGnuParallelCommandRunsWithTheLocalMachineAsItsLogin) {
  if (system("command -v parallel >/dev/null") != 0)
    GTEST_SKIP() << "GNU parallel is not installed";
  input("a.png");
  input("b.png", 30, 20);
  gchar *folder = g_path_get_dirname(TONEJOLT_EXE);
  // The login ":" is the local machine, so no ssh is needed, and {/} is the input's name without
  // its folder. The executable's folder goes first in PATH so that the bare name tonejolt finds
  // the build under test.
  std::string command = "cd '" + scratch_.path("") + "' && PATH='" + folder +
                        "':$PATH parallel --will-cite --sshlogin : --trc out/{/} "
                        "tonejolt --quiet --seed 42 -o out {} ::: in/*.png 2>&1";
  g_free(folder);
  int status = -1;
  std::string said = command_output(command, &status);
  // The status is in the form wait() gives, so it is unpacked with the macros; 2>&1 in the command
  // puts error messages into the text shown on failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  /* The same as one batch on this machine: the seeds go by file name. */
  RunResult local = run({ "--seed", "42", "-o", scratch_.path("local"), scratch_.path("in/a.png"),
                          scratch_.path("in/b.png") });
  EXPECT_EQ(local.exit_code, 0) << local.err;
  // parallel starts one batch for each file, yet the bytes must equal those of a single batch of
  // both, which works only if a seed does not depend on a file's place in the list.
  for (const char *name : { "a.png", "b.png" })
    EXPECT_EQ(read_file(scratch_.path(std::string("out/") + name)),
              read_file(scratch_.path(std::string("local/") + name)))
        << name;
  // --trc also cleans up files it transferred; on the local machine the inputs are the originals
  // and must still be there.
  EXPECT_EQ(names_in(scratch_.path("in")), (std::vector<std::string>{ "a.png", "b.png" }));
}

} // namespace
