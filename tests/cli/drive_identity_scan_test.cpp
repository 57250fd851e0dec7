// Scans of two real file systems mounted one after the other at the same folder: the drive row
// carries the first one's identity, so the second is not taken for it and nothing is removed.
// Needs mkfs.ext4 and loop mounts (root); skips where the system refuses them.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/connection.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/repository/volume_identity.h"
#include "lumatrove/util/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;

bool run_ok(const std::vector<std::string>& argv, std::string* why = nullptr) {
  const util::RunResult r = util::run_process(argv);
  const bool ok = r.exit_code && *r.exit_code == 0;
  if (!ok && why) *why = r.start_failed ? r.error : r.stderr_text;
  return ok;
}

// Two small ext4 images labelled DRIVEA and DRIVEB and one mount point; whatever is mounted is
// unmounted when the fixture ends, whichever way the test ended.
class TwoVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = dir_ / "mnt";
    fs::create_directories(mount_point_);
    for (const char* label : {"DRIVEA", "DRIVEB"}) {
      const std::string image = (dir_ / (std::string(label) + ".img")).string();
      std::string why;
      if (!run_ok({"truncate", "-s", "8M", image}, &why) ||
          !run_ok({"mkfs.ext4", "-q", "-F", "-L", label, image}, &why)) {
        GTEST_SKIP() << "cannot make an ext4 image here (mkfs.ext4 missing or refused): " << why;
      }
      images_[label] = image;
    }
    std::string why;
    if (!mount("DRIVEA", &why)) {
      GTEST_SKIP() << "loop mounts are refused here (they need root and loop devices): " << why;
    }
  }

  void TearDown() override { unmount(); }

  bool mount(const std::string& label, std::string* why = nullptr) {
    unmount();
    if (!run_ok({"mount", "-o", "loop", images_.at(label), mount_point_.string()}, why)) {
      return false;
    }
    mounted_ = true;
    return true;
  }
  void unmount() {
    if (!mounted_) return;
    // Lazy, so a connection or walk the test left open cannot keep the image mounted.
    if (::umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
      run_ok({"umount", "-l", mount_point_.string()});
    }
    mounted_ = false;
  }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(mount_point_ / name) << content;
  }

  RunOutput scan() {
    return run_cli({"scan", mount_point_.string(), "--db", db_.string(), "--quiet"});
  }
  db::Connection catalog() const { return db::open_db(db_.string()); }
  std::int64_t count(const std::string& sql) {
    return catalog().scalar(sql).get<std::int64_t>();
  }

  TempDir dir_;
  fs::path mount_point_;
  fs::path db_ = dir_ / "catalog.db";
  std::map<std::string, std::string> images_;
  bool mounted_ = false;
};

TEST_F(TwoVolumes, ProbeReadsTheMountedFileSystemsUuidAndLabel) {
  const repository::VolumeIdentity a = repository::probe_identity(mount_point_.string());
  ASSERT_TRUE(a.volume_uuid) << "no identity read for the loop-mounted DRIVEA";
  EXPECT_EQ(a.volume_name, "DRIVEA");
  // A folder inside the volume has the volume's identity.
  fs::create_directories(mount_point_ / "photos");
  EXPECT_EQ(repository::probe_identity((mount_point_ / "photos").string()), a);

  ASSERT_TRUE(mount("DRIVEB"));
  const repository::VolumeIdentity b = repository::probe_identity(mount_point_.string());
  ASSERT_TRUE(b.volume_uuid);
  EXPECT_NE(*b.volume_uuid, *a.volume_uuid);
  EXPECT_EQ(b.volume_name, "DRIVEB");
}

TEST_F(TwoVolumes, AnotherVolumeAtTheMountPathMarksNothingRemoved) {
  for (int i = 0; i < 5; ++i) write("a" + std::to_string(i) + ".txt", "on drive A " + std::to_string(i));
  const RunOutput first = scan();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string uuid_a = *repository::probe_identity(mount_point_.string()).volume_uuid;
  EXPECT_EQ(catalog().scalar("SELECT volume_uuid FROM drives"), uuid_a);
  {
    db::Connection conn = catalog();
    EXPECT_EQ(repository::PresenceDetector(conn).run().at(0).status, "ONLINE");
  }

  ASSERT_TRUE(mount("DRIVEB"));
  write("b.txt", "on drive B");
  const RunOutput second = scan();
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.out, HasSubstr("\nScan partial  |  "));
  EXPECT_THAT(second.out,
              EndsWith("\nOutcome: partial \u2014 The folder " + mount_point_.string() +
                       " is now on a different drive than the one catalogued there, so no files "
                       "were marked removed. Connect the catalogued drive and scan again.\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'removed'"), 0);

  // Presence detection (start-up, after a scan, the detection route) agrees: not this drive.
  {
    db::Connection conn = catalog();
    const auto results = repository::PresenceDetector(conn).run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, "OFFLINE");
  }

  // Back on its own volume the drive is online again and a rescan finds its files unchanged.
  ASSERT_TRUE(mount("DRIVEA"));
  {
    db::Connection conn = catalog();
    EXPECT_EQ(repository::PresenceDetector(conn).run().at(0).status, "ONLINE");
  }
  const RunOutput third = scan();
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_THAT(third.out, HasSubstr("Unchanged: 5"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'removed' AND filename LIKE 'a%'"), 0);
  EXPECT_EQ(catalog().scalar("SELECT volume_uuid FROM drives"), uuid_a);
}

}  // namespace
}  // namespace lumatrove
