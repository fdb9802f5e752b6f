/* What the Windows build asks of the executable, read back from the
 * cross-built program: a program of the GUI subsystem that starts in
 * WinMain, carrying one icon group named WILBER with one 32 x 32 image in
 * 16 colours and the manifest that makes its code page UTF-8. The program
 * is run under wine in test_windows_run.cpp. */
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

std::string output_of(const std::string &command) {
  return command_output(command + " 2>&1");
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    if (end > at)
      lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

unsigned little_endian(const std::string &bytes, size_t at, int width) {
  unsigned value = 0;
  for (int i = width - 1; i >= 0; i--)
    value = value << 8 | (unsigned char)bytes.at(at + i);
  return value;
}

TEST(WindowsBuild, IsAProgramOfTheGuiSubsystem) {
  std::string exe = read_file(TONEJOLT_WINDOWS_EXE);
  ASSERT_GT(exe.size(), 0x40u);
  ASSERT_EQ(exe.substr(0, 2), "MZ");
  size_t pe = little_endian(exe, 0x3c, 4);
  ASSERT_EQ(exe.substr(pe, 4), std::string("PE\0\0", 4));
  size_t optional = pe + 4 + 20;                      /* after the signature and the COFF header */
  EXPECT_EQ(little_endian(exe, optional, 2), 0x20bu); /* PE32+ */
  EXPECT_EQ(little_endian(exe, optional + 68, 2), 2u) << "subsystem Windows GUI, not console";
}

TEST(WindowsBuild, EntryFileDefinesWinMainOnly) {
  /* The run-time library brings a main of its own that calls WinMain; the
   * entry's file, built for Windows, holds WinMain and no main. */
  std::string symbols = output_of("x86_64-w64-mingw32-nm " TONEJOLT_WINDOWS_DIR "/main.o");
  EXPECT_NE(symbols.find(" T WinMain\n"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find(" T main\n"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find(" U gimp_main\n"), std::string::npos) << symbols;
}

TEST(WindowsBuild, CarriesOneIconGroupNamedWilber) {
  std::vector<std::string> groups, icons;
  for (const std::string &line : lines_of(output_of("wrestool -l " TONEJOLT_WINDOWS_EXE))) {
    if (line.find("--type=14 ") != std::string::npos)
      groups.push_back(line);
    if (line.find("--type=3 ") != std::string::npos)
      icons.push_back(line);
  }
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_NE(groups[0].find("--name='WILBER'"), std::string::npos) << groups[0];
  EXPECT_EQ(icons.size(), 1u);

  ScratchDir scratch;
  std::string ico = scratch.path("wilber.ico");
  ASSERT_EQ(
      system(("wrestool -x --type=14 --name=WILBER -o " + ico + " " TONEJOLT_WINDOWS_EXE).c_str()),
      0);
  EXPECT_EQ(lines_of(output_of("icotool -l " + ico)),
            std::vector<std::string>{
                "--icon --index=1 --width=32 --height=32 --bit-depth=4 --palette-size=16" });
}

TEST(WindowsBuild, CarriesTheManifestWithTheUtf8CodePage) {
  std::vector<std::string> manifests;
  for (const std::string &line : lines_of(output_of("wrestool -l " TONEJOLT_WINDOWS_EXE)))
    if (line.find("--type=24 ") != std::string::npos)
      manifests.push_back(line);
  ASSERT_EQ(manifests.size(), 1u);
  /* Id 1: the manifest the loader reads when it creates the process. */
  EXPECT_NE(manifests[0].find("--name=1 "), std::string::npos) << manifests[0];

  std::string manifest =
      command_output("wrestool -x --raw --type=24 --name=1 " TONEJOLT_WINDOWS_EXE);
  EXPECT_EQ(manifest, read_file(TONEJOLT_WINDOWS_MANIFEST));
  for (const char *entry : {
           "SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
           "<assemblyIdentity type=\"win32\" name=\"Tonejolt.Tonejolt\"",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", /* Windows 10 and 11 */
           "WindowsSettings\">true</dpiAware>",
           "WindowsSettings\">system</dpiAwareness>",
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           "<requestedExecutionLevel level=\"asInvoker\"",
       })
    EXPECT_NE(manifest.find(entry), std::string::npos) << entry;
}

} // namespace
