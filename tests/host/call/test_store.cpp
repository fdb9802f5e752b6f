/* The procedure-data store between processes: blocks persist, a file that
 * is not a store is reported once and never written over. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

TEST(Store, BlocksOutliveTheProcess) {
  ScratchDir scratch;
  std::string store = scratch.path("state/store");
  store_open(store.c_str());
  gint32 block[4] = { 5, 6, 7, 8 };
  gimp_set_data((gchar *)"plug_in_tonejolt", block, sizeof(block));
  // Each gint32 is kept as its four bytes in memory order, two hex digits a byte: on a
  // little-endian machine 5 becomes 05000000, and the four values make 32 digits.
  EXPECT_EQ(stored_hex(store), "05000000060000000700000008000000");

  store_open(store.c_str()); /* as a new process finds it */
  EXPECT_EQ(gimp_get_data_size((gchar *)"plug_in_tonejolt"), 16);
  gint32 back[4] = {};
  gimp_get_data((gchar *)"plug_in_tonejolt", back);
  EXPECT_EQ(memcmp(back, block, sizeof(block)), 0);
  EXPECT_EQ(gimp_get_data_size((gchar *)"other"), 0);
}

TEST(Store, MissingFileIsAnEmptyStore) {
  ScratchDir scratch;
  store_open(scratch.path("none").c_str());
  // The call's result is not looked at, so a missing block has to show as the caller's own values
  // left alone.
  gint32 untouched[4] = { 1, 2, 3, 4 };
  gimp_get_data((gchar *)"plug_in_tonejolt", untouched);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(gimp_get_data_size((gchar *)"plug_in_tonejolt"), 0);
  // Looking a block up must not create the file.
  EXPECT_FALSE(file_exists(scratch.path("none")));
}

TEST(Store, FileThatIsNotAStoreIsSaidOnceAndNeverWritten) {
  // The four fail in different places: no header line, a good header before digits that are not
  // hex, hex digits with no newline to end them, and plain text of two lines.
  const char *broken[] = {
    "not a store\n", "tonejolt-store 1\nplug_in_tonejolt 0500zz\n",
    "tonejolt-store 1\nplug_in_tonejolt 050000", /* cut short */
    "notes I meant to keep\nsecond line\n",      /* a mistyped --store */
  };
  for (const char *contents : broken) {
    ScratchDir scratch;
    std::string store = scratch.path("store");
    write_file(store, contents);
    store_open(store.c_str());
    // Capturing starts after store_open, so the one line counted below has to come from the three
    // calls that use the store, not from opening it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gimp_get_data_size((gchar *)"plug_in_tonejolt"), 0);
    EXPECT_EQ(gimp_get_data_size((gchar *)"plug_in_tonejolt"), 0);
    gint32 block[4] = { 1, 2, 3, 4 };
    gimp_set_data((gchar *)"plug_in_tonejolt", block, sizeof(block));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("tonejolt: " + store + ": not a tonejolt store"), std::string::npos)
        << said;
    EXPECT_EQ(read_file(store), contents);
  }
}

TEST(Store, EmptyFileBecomesAStore) {
  ScratchDir scratch;
  std::string store = scratch.path("store");
  // A file of no bytes has nothing to lose, so unlike the broken ones it is taken over without a
  // word and written.
  write_file(store, "");
  store_open(store.c_str());
  testing::internal::CaptureStderr();
  gint32 block[4] = { 1, 2, 3, 4 };
  gimp_set_data((gchar *)"plug_in_tonejolt", block, sizeof(block));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stored_hex(store), "01000000020000000300000004000000");
}

} // namespace
