/* The viewer's parts that need no window: the command line it refuses, the
 * registration's types and menus, the history of its document, and the
 * host's messages in the window's words. */
#include <gtest/gtest.h>

#include "host/viewer/history.h"
#include "host/viewer/viewer.h"
#include "support/support.h"

namespace {

// A refusal is exit code 2 with a telling phrase in the error output. The second case sets DISPLAY
// to nothing in the child's environment, so it is refused even though the suite has a display of
// its own.
TEST(ViewerCommandLine, RefusesWhatItCannotShow) {
  std::string missing = "/nonexistent/in.png";
  struct Case {
    std::vector<std::string> args, env;
    std::string says;
  } cases[] = {
    { { "--view", "a.png", "b.png" }, {}, "at most one IMAGE" },
    { { "--view" }, { "DISPLAY=" }, "needs a display" },
  };
  for (const Case &c : cases) {
    RunResult run = run_tonejolt(c.args, c.env);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// The star decides about alpha: "RGB*" takes RGB and RGBA, while plain "RGB" turns RGBA away. In a
// comma-separated list one fitting entry is enough, as "GRAY*" is for IMAGE_GRAYA.
TEST(ViewerRegistration, ImageTypesAndMenuPath) {
  struct Case {
    const char *types;
    ImageType type;
    gboolean takes;
  } types[] = {
    { "RGB*", IMAGE_RGB, TRUE },   { "RGB*", IMAGE_RGBA, TRUE },
    { "RGB*", IMAGE_GRAY, FALSE }, { "RGB*", IMAGE_INDEXED, FALSE },
    { "RGB", IMAGE_RGBA, FALSE },  { "RGB*, GRAY*", IMAGE_GRAYA, TRUE },
    { "", IMAGE_RGB, FALSE },
  };
  for (const Case &c : types)
    EXPECT_EQ(viewer_types_match(c.types, c.type), c.takes) << c.types << " " << c.type;
  // The <Image> prefix is dropped and the rest split at the slashes; a path under another prefix
  // gives an empty list.
  EXPECT_EQ(viewer_menu_path("<Image>/Filters/Colors/Tonejolt"),
            (std::vector<std::string>{ "Filters", "Colors", "Tonejolt" }));
  EXPECT_TRUE(viewer_menu_path("<Toolbox>/Xtns/Tonejolt").empty());
}

TEST(ViewerHistory, UndoAndRedoGiveBackTheExactPixels) {
  HostImage first = make_test_image(IMAGE_RGB, 9, 7);
  // first is neither read nor freed here once history_reset has it, so kept, built the same way,
  // is what the undone pixels are compared with.
  HostImage kept = make_test_image(IMAGE_RGB, 9, 7);
  history_reset(&first);
  guint64 opened = history_state();
  HostImage second = make_image(IMAGE_RGB, 9, 7, [](int x, int, int) { return (guchar)x; });
  std::string error;
  ASSERT_TRUE(history_apply(&second, "Tonejolt", TRUE, &error));
  EXPECT_STREQ(history_undo_label(), "Tonejolt");
  EXPECT_EQ(history_redo_label(), nullptr);
  EXPECT_TRUE(same_pixels(*history_current(), second));
  // A state number belongs to a step, not to a moment: undo must return to opened and redo to
  // applied, exactly.
  guint64 applied = history_state();
  EXPECT_NE(applied, opened);

  ASSERT_TRUE(history_undo());
  EXPECT_TRUE(same_pixels(*history_current(), kept));
  EXPECT_EQ(history_state(), opened);
  // Only one step was applied, so a second undo has to report that there is none.
  EXPECT_FALSE(history_undo());
  ASSERT_TRUE(history_redo());
  EXPECT_TRUE(same_pixels(*history_current(), second));
  EXPECT_EQ(history_state(), applied);

  /* A new step after an undo ends the redo list; one without undo ends both. */
  ASSERT_TRUE(history_undo());
  // second can be applied again because history_apply leaves the image with its caller, who frees
  // it at the end.
  ASSERT_TRUE(history_apply(&second, "Tonejolt", TRUE, &error));
  EXPECT_EQ(history_redo_label(), nullptr);
  ASSERT_TRUE(history_apply(&kept, "Tonejolt", FALSE, &error));
  EXPECT_EQ(history_undo_label(), nullptr);
  EXPECT_TRUE(same_pixels(*history_current(), kept));
  // The history is shared by the whole process, so it is emptied before the next test.
  history_reset(NULL);
  EXPECT_EQ(history_current(), nullptr);
  image_free(&second);
  image_free(&kept);
}

TEST(ViewerWording, TheHostsRefusalsNameNoOption) {
  ScratchDir scratch;
  std::string png = scratch.path("in.png"), cmyk = scratch.path("cmyk.jpg");
  std::string damaged = scratch.path("damaged.png");
  save_test_image(png, IMAGE_RGB, 64, 48);
  command_output("convert " + png + " -colorspace CMYK " + cmyk);
  std::string whole = read_file(png);
  // Half the bytes keep the PNG's signature but lose the end of its data.
  write_file(damaged, whole.substr(0, whole.size() / 2));
  HostImage transparent =
      make_image(IMAGE_RGBA, 4, 4, [](int, int, int c) { return (guchar)(c == 3 ? 0 : 200); });

  // The image of 64 by 48 has 3072 pixels, well over this limit of 100.
  LoadOptions few = { FALSE, FALSE, 100 };
  SaveOptions save = {};
  // The calls below fill message by index, so their order must follow the array's.
  struct Case {
    std::string what, named, message;
  } cases[] = { { "CMYK", "cmyk.jpg", "" },
                { "damaged", "damaged.png", "" },
                { "too large", "in.png", "" },
                { "transparency", ".jpg", "" },
                { "extension", "o.xyz", "" } };
  HostImage image;
  std::string notice;
  EXPECT_EQ(image_load(cmyk.c_str(), &image, &cases[0].message, &notice), LOAD_REFUSED_MODEL);
  EXPECT_EQ(image_load(damaged.c_str(), &image, &cases[1].message, &notice), LOAD_REFUSED);
  EXPECT_EQ(image_load(png.c_str(), &image, &cases[2].message, &notice, &few), LOAD_REFUSED);
  EXPECT_FALSE(image_output_check("o.jpg", &save, &transparent, &cases[3].message));
  EXPECT_FALSE(image_output_check("o.xyz", &save, &transparent, &cases[4].message));
  for (const Case &c : cases) {
    std::string worded = viewer_wording(c.message);
    // Without advice in the raw message, the two checks after this one would pass without proving
    // anything.
    EXPECT_TRUE(c.message.find("--") != std::string::npos ||
                c.message.find("OUTPUT") != std::string::npos)
        << c.what << ": the host's message gives no advice to reword: " << c.message;
    EXPECT_EQ(worded.find("--"), std::string::npos) << c.what << ": " << worded;
    EXPECT_EQ(worded.find("OUTPUT"), std::string::npos) << c.what << ": " << worded;
    EXPECT_NE(worded.find(c.named), std::string::npos) << c.what << ": " << worded;
  }
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(viewer_wording(cases[4].message).rfind("o.xyz: ", 0), 0u) << cases[4].message;
  image_free(&transparent);
}

} // namespace
