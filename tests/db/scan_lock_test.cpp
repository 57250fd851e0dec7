// Tests of the per-catalog scan lock: one holder at a time, the holder's record, and a lock that
// dies with its process.
#include "lumatrove/db/scan_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::TempDir;
using ::testing::HasSubstr;

TEST(ScanLockTest, OneHolderAtATimeNamedByPidAndStartTime) {
  TempDir dir;
  const auto catalog = dir / "cat.db";
  EXPECT_EQ(scan_lock_path(catalog), dir / "cat.db.scan-lock");
  EXPECT_FALSE(ScanLock::holder(catalog));  // no lock file yet

  ScanLock first = ScanLock::acquire(catalog);
  const auto holder = ScanLock::holder(catalog);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, getpid());
  ASSERT_TRUE(holder->started_at);
  EXPECT_THAT(holder->describe(),
              ::testing::StartsWith("pid " + std::to_string(getpid()) + ", started "));
  // A second holder conflicts even within this process.
  try {
    ScanLock::acquire(catalog);
    ADD_FAILURE() << "a second lock was granted";
  } catch (const ScanAlreadyRunningError& e) {
    EXPECT_THAT(e.what(), HasSubstr("another scan of this catalog is running (pid " +
                                    std::to_string(getpid())));
  }

  ScanLock moved = std::move(first);
  EXPECT_TRUE(ScanLock::holder(catalog));
  moved.release();
  EXPECT_FALSE(ScanLock::holder(catalog));
  EXPECT_NO_THROW(ScanLock::acquire(catalog));
}

TEST(ScanLockTest, LockOfAProcessThatDiedIsFree) {
  TempDir dir;
  const auto catalog = dir / "cat.db";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends while holding the lock: nothing releases it but the system.
    try {
      ScanLock held = ScanLock::acquire(catalog);
      _exit(0);
    } catch (...) {
      _exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(ScanLock::holder(catalog));  // its file remains, its lock does not
  EXPECT_TRUE(std::filesystem::exists(scan_lock_path(catalog)));
  EXPECT_NO_THROW(ScanLock::acquire(catalog));
}

TEST(ScanLockTest, UnreadableRecordStillRefusesWithGaps) {
  TempDir dir;
  const auto catalog = dir / "cat.db";
  ScanLock held = ScanLock::acquire(catalog);
  dir.write("cat.db.scan-lock", "not json");
  const auto holder = ScanLock::holder(catalog);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->describe(), "pid unknown, start time unknown");
  EXPECT_THROW(ScanLock::acquire(catalog), ScanAlreadyRunningError);
}

}  // namespace
}  // namespace lumatrove::db
