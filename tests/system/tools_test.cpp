// Tests of the outside-program lookup on POSIX and Windows rules and of the well-known folders.
#include "lumatrove/system/tools.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::tools {
namespace {

using lumatrove::testing::TempDir;

// Gives each test its own temporary folder to fill with pretend programs. They are only looked up
// and never run, so their content does not matter.
class ToolsTest : public ::testing::Test {
 protected:
  // The mode is set explicitly, so the execute bit does not depend on the umask.
  fs::path program(const std::string& rel, bool executable = true) {
    const auto p = tmp_.write(rel, "#!/bin/sh\n");
    fs::permissions(p, fs::perms(executable ? 0755 : 0644));
    return p;
  }
  // Makes the folder as well as naming it, so a search path built from these calls has only
  // existing entries.
  std::string dir(const std::string& rel) {
    fs::create_directories(tmp_ / rel);
    return (tmp_ / rel).string();
  }
  TempDir tmp_;
};

TEST_F(ToolsTest, PosixLookupWantsAnExecutableFile) {
  program("plain/ffmpeg", false);
  fs::create_directories(tmp_ / "folder/ffmpeg");
  const auto good = program("good/ffmpeg");
  const auto later = program("later/ffmpeg");
  const std::string path = dir("empty") + ":" + dir("plain") + ":" + dir("folder") + ":" +
                           dir("good") + ":" + dir("later");
  // The lookup has to pass an empty folder, a file without the execute bit and a folder named like
  // the program before it reaches the good one. The later match must not replace it.
  EXPECT_EQ(find_tool("ffmpeg", path, std::vector<fs::path>{}, Platform::linux), good);
  EXPECT_EQ(find_tool("ffprobe", path, std::vector<fs::path>{}, Platform::linux), std::nullopt);
  // Without a search path the environment's PATH is searched.
  EXPECT_EQ(find_tool("ffmpeg", std::nullopt, std::vector<fs::path>{}, Platform::linux,
                      Env{{"PATH", dir("later")}}),
            later);
}

TEST_F(ToolsTest, SearchPathComesBeforeExtraFolders) {
  const auto on_path = program("path/tesseract");
  const auto known = program("known/tesseract");
  // The empty entry comes first, so the lookup must skip it and still reach the known folder.
  const std::vector<fs::path> extra = {"", tmp_ / "known"};
  EXPECT_EQ(find_tool("tesseract", dir("path"), extra, Platform::macos), on_path);
  EXPECT_EQ(find_tool("tesseract", dir("elsewhere"), extra, Platform::macos), known);
}

TEST_F(ToolsTest, EmptyEntriesNeverMeanTheCurrentFolder) {
  program("cwd/sometool");
  const fs::path saved = fs::current_path();
  // The working folder now holds a matching program, so a lookup that took an empty entry for the
  // current folder would find it.
  fs::current_path(tmp_ / "cwd");
  const auto found =
      find_tool("sometool", std::string("::"), std::vector<fs::path>{""}, Platform::linux);
  // The working folder is restored before the check, as it belongs to the whole process and the
  // temporary one is about to be removed.
  fs::current_path(saved);
  EXPECT_EQ(found, std::nullopt);
}

TEST_F(ToolsTest, WindowsLookupUsesPathext) {
  const auto exe = program("a/ffmpeg.EXE", false);  // Windows needs no execute bit
  // A decoy: it would be found only if another extension were added to "run.CMD", which already
  // has one.
  program("b/run.cmd.EXE");
  EXPECT_EQ(find_tool("ffmpeg", dir("empty") + ";" + dir("a"), std::vector<fs::path>{},
                      Platform::windows, Env{}),
            exe);
  // A name that already ends in an extension is looked for unchanged (case aside).
  EXPECT_EQ(find_tool("run.CMD", dir("b"), std::vector<fs::path>{}, Platform::windows, Env{}),
            std::nullopt);
  const auto cmd = program("b/run.CMD");
  EXPECT_EQ(find_tool("run.CMD", dir("b"), std::vector<fs::path>{}, Platform::windows, Env{}), cmd);

  // Folders in order; within a folder the PATHEXT order.
  program("c/conv.bat");
  // Both folders hold a match for "conv", and "d" holds two. "d" is searched first and ".cmd"
  // stands before ".bat", so this file wins.
  const auto first = program("d/conv.cmd");
  program("d/conv.bat");
  // The empty pieces between the semicolons must be skipped and not taken as an extension of no
  // characters.
  const Env env{{"PATHEXT", ";.cmd;;.bat"}};
  EXPECT_EQ(
      find_tool("conv", dir("d") + ";" + dir("c"), std::vector<fs::path>{}, Platform::windows, env),
      first);
}

TEST(WellKnownToolDirsTest, Table) {
  const fs::path h = "/h";
  EXPECT_EQ(well_known_tool_dirs(Platform::macos, h, Env{}),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                   h / ".local/bin"}));
  for (Platform p : {Platform::linux, Platform::other}) {
    EXPECT_EQ(well_known_tool_dirs(p, h, Env{}),
              (std::vector<fs::path>{"/usr/local/bin", "/snap/bin", h / ".local/bin"}));
  }
  // Without LOCALAPPDATA the folders below it are left out, and without ProgramFiles the usual
  // path on drive C is used. With both set, as in the next case, the list grows from three entries
  // to five.
  EXPECT_EQ(well_known_tool_dirs(Platform::windows, h, Env{}),
            (std::vector<fs::path>{R"(C:\ProgramData\chocolatey\bin)", R"(C:\ffmpeg\bin)",
                                   fs::path(R"(C:\Program Files)") / "Tesseract-OCR"}));
  const fs::path local = R"(C:\Users\me\AppData\Local)";
  EXPECT_EQ(
      well_known_tool_dirs(Platform::windows, h,
                           Env{{"LOCALAPPDATA", local.string()}, {"ProgramFiles", R"(D:\PF)"}}),
      (std::vector<fs::path>{local / "Microsoft" / "WinGet" / "Links",
                             R"(C:\ProgramData\chocolatey\bin)", R"(C:\ffmpeg\bin)",
                             fs::path(R"(D:\PF)") / "Tesseract-OCR",
                             local / "Programs" / "Tesseract-OCR"}));
}

// The exact flag value is pinned for Windows; the other two platforms tested must get 0.
TEST(NoWindowKwargsTest, OnlyWindowsGetsTheFlag) {
  EXPECT_EQ(no_window_kwargs(Platform::windows).creation_flags, 0x08000000u);
  EXPECT_EQ(no_window_kwargs(Platform::linux).creation_flags, 0u);
  EXPECT_EQ(no_window_kwargs(Platform::macos).creation_flags, 0u);
}

}  // namespace
}  // namespace lumatrove::tools
