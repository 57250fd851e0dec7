// A disk scanned at one mount point and mounted again at another (as a desktop does when a second
// disk with the same label is present, or a disk mounted by hand): presence detection and a scan
// of the new mount point find the same repository, its files, their ids and their metadata. The
// disk is a small ext4 image mounted through a loop device; where mounting is refused the tests
// are skipped with the reason.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/duplicate_queries.h"
#include "tests/support/cli_run.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::ScratchMount;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;

class MovedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a disk image needs root";
    image_ = dir_ / "disk.img";
    const std::string refused = ScratchMount::make_ext4_image(image_, 16, "LTDISK");
    if (!refused.empty()) GTEST_SKIP() << refused;
    first_ = (dir_ / "media" / "LTDISK").string();
    second_ = (dir_ / "media" / "LTDISK1").string();
    db_ = (dir_ / "catalog" / "lumatrove.db").string();
  }

  RunOutput scan(const std::string& root) {
    return run_cli({"scan", root, "--db", db_, "--quiet"});
  }
  db::Connection catalog() const { return db::open_db_readonly(db_); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Each file's id, name, digest and status with its metadata row: what must survive a move.
  std::vector<Row> files_and_metadata() {
    return catalog().query(
        "SELECT f.id, f.filename, f.blake3, f.status, f.size_bytes, m.* FROM files f"
        " LEFT JOIN file_metadata m ON m.file_id = f.id ORDER BY f.id");
  }

  TempDir dir_;
  fs::path image_;
  std::string first_;
  std::string second_;
  std::string db_;
};

TEST_F(MovedVolumeTest, DetectRelocatesADiskMountedAtAnotherFolder) {
  {
    ScratchMount disk = ScratchMount::ext4_image(image_, first_);
    if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
    write(fs::path(first_) / "Photos" / "harbour.txt", "boats in the harbour");
    write(fs::path(first_) / "Photos" / "market.txt", "fish at the market");
    write(fs::path(first_) / "notes.txt", "a list of places");
    ASSERT_EQ(scan(first_).code, 0);
  }
  const std::vector<Row> before = files_and_metadata();
  ASSERT_EQ(before.size(), 3u);

  // Unmounted, its old mount point left behind empty; then mounted at another folder.
  ScratchMount disk = ScratchMount::ext4_image(image_, second_);
  ASSERT_EQ(disk.refused(), "");
  const RunOutput detect = run_cli({"repositories", "status", "--detect", "--db", db_});
  ASSERT_EQ(detect.code, 0) << detect.err;
  EXPECT_THAT(detect.out, HasSubstr("   Mount:     " + second_ + "\n"));
  EXPECT_THAT(detect.out, HasSubstr("Summary: 1 online  0 offline  0 missing"));
  EXPECT_EQ(catalog().scalar("SELECT mount_path FROM drives"), second_);
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM files WHERE path LIKE ? || '/%'", {second_}),
            3);

  const RunOutput rescan = scan(second_);
  ASSERT_EQ(rescan.code, 0) << rescan.out;
  EXPECT_THAT(rescan.out, HasSubstr("New files: 0  Modified: 0  Unchanged: 3  Missing: 0\n"));
  EXPECT_THAT(rescan.out, HasSubstr("Total duplicates: 0\n"));
  db::Connection conn = catalog();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM drives"), 1);
  EXPECT_EQ(db::count_duplicate_groups(conn), 0);
  EXPECT_EQ(files_and_metadata(), before);
}

TEST_F(MovedVolumeTest, ScanOfTheNewMountPointTakesTheOfflineRepository) {
  const std::string old_root = first_ + "/Photos";
  const std::string new_root = second_ + "/Photos";
  {
    ScratchMount disk = ScratchMount::ext4_image(image_, first_);
    if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
    write(fs::path(old_root) / "harbour.txt", "boats in the harbour");
    write(fs::path(old_root) / "2019" / "market.txt", "fish at the market");
    write(fs::path(first_) / "elsewhere.txt", "not in the repository");
    ASSERT_EQ(scan(old_root).code, 0);
  }
  fs::remove(first_);  // as a desktop removes the mount point it made
  const std::vector<Row> before = files_and_metadata();
  ASSERT_EQ(before.size(), 2u);

  ScratchMount disk = ScratchMount::ext4_image(image_, second_);
  ASSERT_EQ(disk.refused(), "");
  const RunOutput r = scan(new_root);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nRepository relocated from " + old_root + " to " + new_root +
                               ".\n"));
  EXPECT_THAT(r.out, HasSubstr("New files: 0  Modified: 0  Unchanged: 2  Missing: 0\n"));
  EXPECT_THAT(r.out, HasSubstr("Total duplicates: 0\n"));
  {
    db::Connection conn = catalog();
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM drives"), 1);
    EXPECT_EQ(conn.scalar("SELECT mount_path FROM drives"), new_root);
    EXPECT_EQ(db::count_duplicate_groups(conn), 0);
  }
  EXPECT_EQ(files_and_metadata(), before);

  // A copy of the disk (same volume identity) while the first is still mounted: two disks, kept
  // apart, and the listing says they are one volume.
  const fs::path copy = dir_ / "copy.img";
  fs::copy_file(image_, copy);
  ScratchMount twin = ScratchMount::ext4_image(copy, first_);
  ASSERT_EQ(twin.refused(), "");
  const RunOutput twin_scan = scan(old_root);
  ASSERT_EQ(twin_scan.code, 0) << twin_scan.out;
  EXPECT_THAT(twin_scan.out, ::testing::Not(HasSubstr("relocated")));
  EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM drives"), 2);
  EXPECT_EQ(catalog().scalar("SELECT mount_path FROM drives WHERE id = 1"), new_root);
  const RunOutput listing = run_cli({"repositories", "--db", db_});
  ASSERT_EQ(listing.code, 0) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("  Same volume as: [2] (one disk catalogued more than once)"));
  EXPECT_THAT(listing.out, HasSubstr("  Same volume as: [1] (one disk catalogued more than once)"));
}

// A catalog made before places were kept: the drive's files tell where its folder is on the
// volume, for detection and for a scan of the new folder alike.
TEST_F(MovedVolumeTest, ARepositoryFromBeforePlacesWereKeptIsFoundByItsFiles) {
  for (const bool detect : {true, false}) {
    SCOPED_TRACE(detect);
    fs::remove_all(dir_ / "catalog");
    const std::string old_root = first_ + "/Photos";
    const std::string new_root = second_ + "/Photos";
    {
      ScratchMount disk = ScratchMount::ext4_image(image_, first_);
      if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
      write(fs::path(old_root) / "harbour.txt", "boats in the harbour");
      ASSERT_EQ(scan(old_root).code, 0);
    }
    {
      db::Connection conn = db::open_db(db_);
      conn.execute("UPDATE drives SET path_in_volume = NULL, root_device = NULL, root_inode = NULL");
      conn.commit();
    }
    const std::vector<Row> before = files_and_metadata();
    ScratchMount disk = ScratchMount::ext4_image(image_, second_);
    ASSERT_EQ(disk.refused(), "");
    if (detect) {
      const RunOutput r = run_cli({"repositories", "status", "--detect", "--db", db_});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("   Mount:     " + new_root + "\n"));
    } else {
      const RunOutput r = scan(new_root);
      ASSERT_EQ(r.code, 0) << r.out;
      EXPECT_THAT(r.out,
                  HasSubstr("\nRepository relocated from " + old_root + " to " + new_root + ".\n"));
    }
    EXPECT_EQ(catalog().scalar("SELECT COUNT(*) FROM drives"), 1);
    EXPECT_EQ(catalog().scalar("SELECT mount_path FROM drives"), new_root);
    EXPECT_EQ(files_and_metadata(), before);
  }
}

}  // namespace
}  // namespace lumatrove::cli
