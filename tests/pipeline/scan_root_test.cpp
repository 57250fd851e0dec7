/*
 * Resolves a scan root given in several spellings and expects one canonical path for all of them,
 * then checks that an empty, missing or non-folder path is refused with its own error type and
 * exact message.
 */
#include "lumatrove/pipeline/scan_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lumatrove/util/errors.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(ResolveScanRoot, EverySpellingGivesTheRealPath) {
  testing::TempDir dir;
  dir.write("root/sub/f.txt", "x");
  // The expected value is canonical too, because the temporary folder may itself lie behind a
  // symbolic link.
  const std::string real = fs::canonical(dir.path() / "root").string();
  fs::create_directory_symlink(real, dir.path() / "link");
  const std::string base = dir.path().string();
  for (const std::string& spelling : {base + "/root", base + "/root/", base + "//root/./",
                                      base + "/root/sub/..", base + "/link", base + "/link/"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(resolve_scan_root(spelling), real);
  }
}

TEST(ResolveScanRoot, AnythingButAnExistingFolderIsRefused) {
  testing::TempDir dir;
  const std::string file = dir.write("f.txt", "x").string();
  const std::string missing = (dir.path() / "nope").string();
  EXPECT_THROW(resolve_scan_root(""), FileNotFoundError);
  try {
    resolve_scan_root(missing);
    // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW so that
    // the message can be compared too.
    ADD_FAILURE() << "no error for a missing path";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "path does not exist: " + missing);
  }
  try {
    resolve_scan_root(file);
    ADD_FAILURE() << "no error for a file";
  } catch (const NotADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()), "path is not a directory: " + file);
  }
}

}  // namespace
}  // namespace lumatrove::pipeline
