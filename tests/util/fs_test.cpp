// Tests of atomic file replacement, owner-only modes, whole-file reads and the read-only
// descriptor.
#include "lumatrove/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::util {
namespace {

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// list. A temporary file left behind would show up there as an extra entry.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the mode from lstat, so a symbolic link would report its own mode and not its target's.
// The mask drops the file-type bits: 0100600 compares as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicWriteTest, ReplacesContentAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // The old text is longer than the new one, so an overwrite without truncation would leave a tail
  // and fail the comparison.
  const fs::path target = dir.write("config.json", "old content that is longer");
  atomic_write_file(target, "new");
  EXPECT_EQ(read_file(target), "new");
  // The length argument keeps the embedded NUL, which a plain literal would cut at "a". Reading
  // back three bytes shows that neither direction stops at a zero byte.
  atomic_write_file(dir / "fresh.json", std::string("a\0b", 3), {.sync = false});
  EXPECT_EQ(read_file(dir / "fresh.json"), std::string("a\0b", 3));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "fresh.json"}));
}

TEST(AtomicWriteTest, ModeFollowsOwnerOnly) {
  testing::TempDir dir;
  atomic_write_file(dir / "private", "x");
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
  atomic_write_file(dir / "shared", "x", {.owner_only = false});
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  // Replacing a wide file with an owner-only write narrows it.
  atomic_write_file(dir / "shared", "y");
  EXPECT_EQ(mode_of(dir / "shared"), 0600u);
}

TEST(AtomicWriteTest, FailedReplaceThrowsAndCleansUp) {
  testing::TempDir dir;
  dir.write("target/inner.txt", "keep");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(atomic_write_file(dir / "target", "data"), fs::filesystem_error);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"target"}));
  EXPECT_EQ(read_file(dir / "target" / "inner.txt"), "keep");

  // Here the parent folder is absent, and the listing below shows that the failed write does not
  // create it.
  EXPECT_THROW(atomic_write_file(dir / "missing-folder" / "f", "data"), fs::filesystem_error);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"target"}));
}

TEST(RestrictToOwnerTest, OnlyRegularFilesAreRestricted) {
  testing::TempDir dir;
  const fs::path file = dir.write("catalog.db", "x");
  ::chmod(file.c_str(), 0664);
  EXPECT_TRUE(restrict_to_owner(file));
  EXPECT_EQ(mode_of(file), 0600u);

  const fs::path sub = dir / "folder";
  fs::create_directory(sub);
  ::chmod(sub.c_str(), 0755);
  EXPECT_FALSE(restrict_to_owner(sub));
  EXPECT_EQ(mode_of(sub), 0755u);

  const fs::path link = dir / "link";
  fs::create_symlink(file, link);
  ::chmod(file.c_str(), 0644);
  // The link's target is a regular file at 0644, so a call that followed the link would narrow it
  // to 0600 and return true.
  EXPECT_FALSE(restrict_to_owner(link));
  EXPECT_EQ(mode_of(file), 0644u);

  EXPECT_FALSE(restrict_to_owner(dir / "absent"));
}

TEST(ReadFileTest, MissingFileReadsAsNothing) {
  testing::TempDir dir;
  // The two results differ: a missing file gives an empty optional, while an existing empty file
  // gives a present, empty string.
  EXPECT_FALSE(read_file(dir / "absent"));
  EXPECT_EQ(read_file(dir.write("empty", "")), "");
}

TEST(OpenRegularFileTest, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  testing::TempDir dir;
  const fs::path file = dir.write("a.txt", "hello world");
  {
    const FileDescriptor fd = open_regular_file(file);
    // Reads move a position along: 5 of the 11 bytes, then the remaining 6 although 100 are asked
    // for, then an empty text at the end.
    EXPECT_EQ(fd.size(), 11);
    EXPECT_EQ(fd.read_at_most(5), "hello");
    EXPECT_EQ(fd.read_at_most(100), " world");
    EXPECT_EQ(fd.read_at_most(100), "");
  }
  const fs::path fifo = dir.path() / "pipe";
  // Without the pipe its case would fail with ENOENT instead of EINVAL, so the test stops here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "zero";
  fs::create_symlink("/dev/zero", link);
  struct Case {
    const char* name;
    fs::path path;
    int error;
  };
  const Case cases[] = {
      {"named pipe (would block a plain open)", fifo, EINVAL},
      {"link to a device (would read forever)", link, EINVAL},
      {"folder", dir.path(), EINVAL},
      {"missing", dir.path() / "nope", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_regular_file(c.path);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
    }
  }
}

TEST(OpenRegularFileTest, OwnershipMovesAndCloses) {
  testing::TempDir dir;
  FileDescriptor a = open_regular_file(dir.write("b.txt", "x"));
  // The number is kept because nothing can be asked for it once the owner is reset.
  const int raw = a.get();
  FileDescriptor b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.get(), raw);
  b.reset();
  // F_GETFD fails on a closed descriptor. No file may be opened between the reset and this check,
  // or the number could be in use again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace lumatrove::util
