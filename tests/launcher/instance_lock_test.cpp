/*
 * Exercises the lock file that keeps two launches from serving one catalog. acquire() writes a
 * record of the holder or judges the one it finds, by whether its process lives and what answers
 * on its port, and reports the outcome as a status with a detail; release() deletes the file only
 * while it carries the lock's own token. The fixture fixes clock, process check and probe, so each
 * verdict depends on the lock text and the scripted answers. The closing test covers the real
 * process check.
 */
#include "lumatrove/launcher/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/time.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// The default probe of these tests, so no verdict depends on a server that happens to run on this
// machine.
std::optional<Json> nothing_answers(const std::string&, int) {
  return std::nullopt;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  fs::path path() const { return lock_path_for("/archive/catalog.db", dir.path()); }

  // holder_alive is the reply for whatever pid the lock file names; tests that need to tell pids
  // apart replace pid_alive.
  InstanceLockOptions options(bool holder_alive = false) const {
    InstanceLockOptions o;
    o.db_path = "/archive/catalog.db";
    o.port = 8765;
    o.pid_alive = [holder_alive](long, std::optional<std::int64_t>) { return holder_alive; };
    o.probe = nothing_answers;
    o.clock = [] { return std::int64_t{1700000000}; };
    return o;
  }

  void write_lock(const std::string& text) const {
    fs::create_directories(path().parent_path());
    // dir.write is given names below the temp folder, so the absolute lock path is made relative
    // to it first.
    dir.write(fs::relative(path(), dir.path()).string(), text);
  }

  TempDir dir;
};

TEST_F(InstanceLockTest, FreshLockHoldsTheSevenMembersOwnerOnly) {
  InstanceLock lock(path(), options());
  const LockState state = lock.acquire();
  EXPECT_EQ(state.status, "acquired");
  EXPECT_EQ(state.detail, "");
  // The name has a fixed length whatever the catalog path: 10 + 12 + 5 = 27 characters.
  EXPECT_EQ(path().filename().string().size(), std::string("lumatrove-").size() + 12 + 5);
  const std::string text = *util::read_file(path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const Json payload = util::parse_json(text);
  EXPECT_EQ(payload, (Json{{"db_path", "/archive/catalog.db"},
                           {"format", 1},
                           {"host", "127.0.0.1"},
                           {"pid", static_cast<long>(getpid())},
                           {"port", 8765},
                           {"started_at", 1700000000},
                           {"token", lock.token()}}));
  // The parsed comparison above ignores member order and spacing; these first 30 characters pin
  // them, with db_path in front and a space after the colon.
  EXPECT_EQ(text.substr(0, 30), "{\"db_path\": \"/archive/catalog.");
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the owner
  // and nothing to others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(lock.release());
  EXPECT_FALSE(fs::exists(path()));
}

// A copy of this catalog that answers settles the matter as held-live, even if the recorded
// process is gone. In the other cases the process decides: alive gives held-unverified, gone lets
// the lock be taken over.
TEST_F(InstanceLockTest, ExistingLockIsJudgedByItsProcessAndPort) {
  const Json copy = {{"app", "lumatrove"}, {"db_path", "/archive/catalog.db"}};
  const Json other_copy = {{"app", "lumatrove"}, {"db_path", "/archive/other.db"}};
  struct Case {
    const char* name;
    std::string file;
    bool alive;
    std::optional<Json> answer;
    std::string status;
    std::string detail;  // a part of it
  };
  const std::string held = R"({"pid": 4242, "host": "", "port": 8790, "token": "t"})";
  // In the last case pid_alive would say true, yet the lock is taken over: a pid written as a
  // string counts as not running. A port that is not an integer is treated as one where nothing
  // answered, though the detail still shows its text.
  const Case cases[] = {
      {"malformed", "{", false, std::nullopt, "acquired",
       "recovered stale lock (lock file was malformed)"},
      {"dead process, nothing on its port", held, false, std::nullopt, "acquired",
       "recovered stale lock (recorded pid 4242 is not running and nothing answered on "
       "127.0.0.1:8790)"},
      {"live process, nothing answers", held, true, std::nullopt, "held-unverified",
       "is held by live pid 4242 but no Lumatrove answered on 127.0.0.1:8790"},
      {"a copy of this catalog answers, its process gone", held, false, copy, "held-live", ""},
      {"a copy of another catalog answers, holder alive", held, true, other_copy, "held-unverified",
       "serves another catalog"},
      {"a copy of another catalog answers, holder gone", held, false, other_copy, "acquired",
       "recovered stale lock"},
      {"port not an integer, alive", R"({"pid": 4242, "port": "x"})", true, copy, "held-unverified",
       "no Lumatrove answered on 127.0.0.1:x"},
      {"port not an integer, dead", R"({"pid": 4242, "port": "x"})", false, copy, "acquired",
       "recovered stale lock"},
      {"pid not an integer", R"({"pid": "4242", "port": 8790})", true, std::nullopt, "acquired",
       "recorded pid 4242 is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_lock(c.file);
    InstanceLockOptions o = options(c.alive);
    std::vector<int> probed;
    o.probe = [&](const std::string& host, int port) {
      EXPECT_EQ(host, "127.0.0.1");
      probed.push_back(port);
      return c.answer;
    };
    InstanceLock lock(path(), o);
    const LockState state = lock.acquire();
    EXPECT_EQ(state.status, c.status);
    EXPECT_THAT(state.detail, HasSubstr(c.detail));
    if (c.status == "held-live") {
      // For held-live the payload is the record from the file with the probe's answer added to it
      // as "probe".
      EXPECT_EQ((*state.payload)["probe"], copy);
      EXPECT_EQ((*state.payload)["pid"], 4242);
    }
    const auto now = read_payload(path());
    if (c.status == "acquired") {
      ASSERT_TRUE(now.has_value());
      // The takeover must have replaced the old record, whose token was "t" or absent, with this
      // lock's own.
      EXPECT_EQ((*now)["token"], lock.token());
    } else {
      EXPECT_EQ(*util::read_file(path()), c.file);  // left untouched
    }
    // Even the case whose scripted answer is a matching copy must not reach the probe, as there is
    // no port number to ask.
    if (c.file.find("\"x\"") != std::string::npos) {
      EXPECT_TRUE(probed.empty());
    }
    std::error_code ec;
    fs::remove(path(), ec);
  }
}

TEST_F(InstanceLockTest, ReleaseRemovesOnlyItsOwnFile) {
  // This lock is never acquired, so a file lying at its path belongs to someone else and must
  // survive release().
  InstanceLock never(path(), options());
  write_lock(R"({"token": "someone"})");
  EXPECT_FALSE(never.release());
  EXPECT_TRUE(fs::exists(path()));
  fs::remove(path());

  InstanceLock first(path(), options());
  ASSERT_EQ(first.acquire().status, "acquired");
  // Another launch judged it stale and replaced it with its own.
  fs::remove(path());
  InstanceLock second(path(), options());
  ASSERT_EQ(second.acquire().status, "acquired");
  // Both locks share one path, so only the token tells first that the file there is now second's.
  EXPECT_FALSE(first.release());
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_TRUE(second.release());
}

TEST_F(InstanceLockTest, TwoCatalogsTakeTwoLocks) {
  const fs::path a = lock_path_for("/archive/a.db", dir.path());
  const fs::path b = lock_path_for("/archive/b.db", dir.path());
  EXPECT_NE(a, b);
  // Both take the same options, db_path included, so the file paths alone keep the two locks
  // apart.
  InstanceLock la(a, options()), lb(b, options());
  EXPECT_EQ(la.acquire().status, "acquired");
  EXPECT_EQ(lb.acquire().status, "acquired");
}

TEST_F(InstanceLockTest, UncreatableLockFolderIsAnError) {
  // A regular file in the middle of the path makes creating the folder fail, which must come back
  // as a status and not as an exception.
  dir.write("blocker", "a file where the folder should be");
  InstanceLock lock(dir / "blocker" / "locks" / "x.lock", options());
  const LockState state = lock.acquire();
  EXPECT_EQ(state.status, "error");
  EXPECT_THAT(state.detail, HasSubstr("cannot create lock file "));
}

// Regression: the takeover read, judged and rewrote the file in separate steps, so launches that
// found the same stale lock at the same moment could each remove the other's new lock and all
// "acquire" it. Only one may win; the others see the winner's live lock.
TEST_F(InstanceLockTest, LaunchesRacingForOneStaleLockGiveOneHolder) {
  // The threads interleave differently each time, so the race is run repeatedly, each round from a
  // new stale lock.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    write_lock(R"({"pid": 999999, "port": 8790, "token": "dead"})");
    constexpr int kLaunches = 8;
    // Holds the threads until all eight have built their lock, so that the acquire() calls
    // overlap.
    std::barrier start(kLaunches);
    std::atomic<int> acquired{0}, waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i) {
      threads.emplace_back([&] {
        InstanceLockOptions o = options();
        // The dead holder is gone; every new lock belongs to this (live) test process.
        o.pid_alive = [](long pid, auto) { return pid == static_cast<long>(getpid()); };
        InstanceLock lock(path(), o);
        start.arrive_and_wait();
        const LockState state = lock.acquire();
        if (state.status == "acquired") ++acquired;
        // A loser finds the winner's record: its pid is this live process, but the probe gets no
        // answer, hence held-unverified and not held-live.
        if (state.status == "held-unverified") ++waiting;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(acquired.load(), 1);
    EXPECT_EQ(waiting.load(), kLaunches - 1);
    fs::remove(path());
  }
}

TEST(DefaultPidAlive, ALiveIdCountsOnlyForWhatItWroteAfterItStarted) {
  const long self = static_cast<long>(getpid());
  // Without a time to compare, it is enough that the process exists.
  EXPECT_TRUE(default_pid_alive(self, std::nullopt));
  EXPECT_TRUE(default_pid_alive(self, util::epoch_seconds_now()));
  // A lock written before this process started belongs to an earlier process with this id.
  EXPECT_FALSE(default_pid_alive(self, 1000));
  // To POSIX kill(), zero and negative ids mean process groups, so they cannot stand for one
  // holder.
  EXPECT_FALSE(default_pid_alive(0, std::nullopt));
  EXPECT_FALSE(default_pid_alive(-5, std::nullopt));
}

}  // namespace
}  // namespace lumatrove::launcher
