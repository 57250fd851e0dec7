// Tests of the logger hierarchy, the rotating log file and the fixed log lines.
#include "lumatrove/util/logging_setup.h"

#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_folder.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::logging {
namespace {

using lumatrove::testing::TempDir;

// An unreadable file gives no lines, the same as an empty one, so callers check the count. The
// newline that ends the last line adds no empty entry.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(util::read_file(p).value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The part after "YYYY-MM-DDTHH:MM:SS ", or "" when the stamp is malformed.
std::string after_stamp(const std::string& line) {
  // A 'd' stands for one digit and the other characters must match as they are. Date 10, T 1, time
  // 8 and the space 1 make the 20 characters checked and cut off below.
  static const char* shape = "dddd-dd-ddTdd:dd:dd ";
  if (line.size() < 20) return "";
  for (int i = 0; i < 20; ++i) {
    // The cast matters because isdigit is undefined for negative values, which bytes of non-ASCII
    // text become where char is signed.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i];
    if (!ok) return "";
  }
  return line.substr(20);
}

// The log handler and level belong to the whole process, so they are reset on both sides of a
// test. TearDown runs before tmp_ is destroyed, so the handler is dropped first.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  // Every test ends with a configure at INFO, so the process-wide level is back to its default.
  void TearDown() override { reset_logging(); }
  TempDir tmp_;
};

TEST_F(LoggingTest, LinesCarryStampLevelNameAndMessage) {
  const auto path = configure_logging(std::nullopt, tmp_ / "logs");
  ASSERT_EQ(path, tmp_ / "logs" / "lumatrove.log");
  get_logger("scan").info("hello");
  // The percent sequence must arrive unchanged: a message is plain text, not a format string.
  get_logger().warning("caf\u00e9 100%s");
  named_logger("lumatrove.pipeline.orchestrator").error("boom");
  get_logger("scan").debug("dropped at INFO");
  named_logger("other.library").error("not ours");
  const auto lines = lines_of(*path);
  // Five calls leave three lines: the debug one is below INFO, and "other.library" lies outside
  // the "lumatrove" hierarchy. get_logger puts that root name in front, while named_logger takes
  // the full name.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(after_stamp(lines[0]), "INFO lumatrove.scan: hello");
  EXPECT_EQ(after_stamp(lines[1]), "WARNING lumatrove: caf\u00e9 100%s");
  EXPECT_EQ(after_stamp(lines[2]), "ERROR lumatrove.pipeline.orchestrator: boom");
}

TEST_F(LoggingTest, SecondConfigureKeepsTheFirstHandler) {
  const auto first = configure_logging(tmp_ / "one");
  // A data folder alone gets a "logs" subfolder, whereas a log folder passed as the second
  // argument is used directly.
  ASSERT_EQ(first, tmp_ / "one" / "logs" / "lumatrove.log");
  const auto second = configure_logging(std::nullopt, tmp_ / "two", kDefaultMaxBytes,
                                        kDefaultBackups, Level::DEBUG);
  EXPECT_EQ(second, first);
  // The folder of the ignored call must not even be created.
  EXPECT_FALSE(fs::exists(tmp_ / "two"));
  get_logger().debug("once");  // the second call's level still applies
  // A count of one also shows that the second call did not add a second handler, which would write
  // the line twice.
  EXPECT_EQ(lines_of(*first).size(), 1u);

  reset_logging();
  const auto fresh = configure_logging(std::nullopt, tmp_ / "two");
  EXPECT_EQ(fresh, tmp_ / "two" / "lumatrove.log");
  get_logger().info("after reset");
  // The first file still holds one line, so after the reset its handler no longer receives
  // anything.
  EXPECT_EQ(lines_of(*first).size(), 1u);
  EXPECT_EQ(lines_of(*fresh).size(), 1u);
}

TEST_F(LoggingTest, UnusableDirectoryGivesNothing) {
  // A regular file stands where a parent folder is needed, so creating "logs" under it fails
  // whatever the permissions are.
  tmp_.write("blocker", "file");
  // Starts with a value, so the check for an empty result passes only if the call really returned
  // one.
  std::optional<fs::path> result = fs::path("unset");
  EXPECT_NO_THROW(result = configure_logging(std::nullopt, tmp_ / "blocker" / "logs"));
  EXPECT_FALSE(result);
  EXPECT_NO_THROW(get_logger().error("goes nowhere"));
}

TEST_F(LoggingTest, DefaultDataDirFollowsTheVariableUnchanged) {
  EXPECT_EQ(default_data_dir(Env{{"LUMATROVE_DATA_DIR", "rel/dir"}}, fs::path("/h")), "rel/dir");
  // An empty variable counts as unset and falls back to the home folder, while the relative path
  // above comes back without being resolved.
  EXPECT_EQ(default_data_dir(Env{{"LUMATROVE_DATA_DIR", ""}}, fs::path("/h")), "/h/.lumatrove");
  EXPECT_EQ(default_data_dir(Env{}, fs::path("/h")), "/h/.lumatrove");
  // The test process points LUMATROVE_DATA_DIR at its sandbox.
  EXPECT_EQ(configure_logging(), default_data_dir() / "logs" / "lumatrove.log");
}

TEST(CatalogLogDataDir, TheDataFolderWhenSetElseTheCatalogsOwnFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    Env env;
    std::string db;
    std::optional<std::filesystem::path> expected;
  };
  // The variable wins over the catalog's place when it is not empty. Otherwise the catalog's own
  // folder is used, made absolute: "sub/c.db" gives cwd / "sub". A bare "c.db" names no folder and
  // gives no value.
  const std::vector<Case> cases = {
      {{{"LUMATROVE_DATA_DIR", "/srv/lt"}}, "/archive/c.db", std::filesystem::path("/srv/lt")},
      {{{"LUMATROVE_DATA_DIR", "rel/lt"}}, "c.db", std::filesystem::path("rel/lt")},
      {{{"LUMATROVE_DATA_DIR", ""}}, "/archive/c.db", std::filesystem::path("/archive")},
      {{}, "sub/c.db", cwd / "sub"},
      {{}, "c.db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(catalog_log_data_dir(c.db, c.env), c.expected);
  }
}

TEST_F(LoggingTest, FixedLines) {
  const auto path = configure_logging(std::nullopt, tmp_.path());
  log_startup("1.1.8", "abc123", true, std::string("127.0.0.1:8765"));
  // A missing bind address is written as "-", and a shutdown without an argument gives the reason
  // "clean", so each field keeps its place in the line.
  log_startup("1.1.8", "unknown", false, std::nullopt);
  log_shutdown();
  log_shutdown("signal");
  log_scan_start(7, "/Volumes/Disk");
  log_scan_end(7, "complete");
  log_scan_error(7, "disk vanished");
  const std::vector<std::string> expected = {
      "INFO lumatrove: startup: Lumatrove 1.1.8 (commit abc123) vision_enabled=yes "
      "bind=127.0.0.1:8765",
      "INFO lumatrove: startup: Lumatrove 1.1.8 (commit unknown) vision_enabled=no bind=-",
      "INFO lumatrove: shutdown: reason=clean",
      "INFO lumatrove: shutdown: reason=signal",
      "INFO lumatrove: scan: start scan_id=7 path=/Volumes/Disk",
      "INFO lumatrove: scan: end scan_id=7 status=complete",
      "ERROR lumatrove: scan: error scan_id=7 disk vanished",
  };
  const auto lines = lines_of(*path);
  // Stops on a different count, because the loop below indexes both lists with the same i.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(after_stamp(lines[i]), expected[i]);
}

TEST_F(LoggingTest, RotationKeepsFiveBackupsBelowTheLimit) {
  const std::uint64_t limit = 300;
  const auto path = configure_logging(std::nullopt, tmp_.path(), limit, 5);
  ASSERT_TRUE(path);
  // Counting from 1000 keeps the lines equally long: 20 for the stamp, 20 for level and name, 9
  // for the text and a newline make 50 bytes. Six would reach 300, which is not below the limit,
  // so a file holds at most five and the six files at most 30 of the 200 lines.
  for (int i = 0; i < 200; ++i) get_logger("rot").info("line " + std::to_string(1000 + i));

  std::vector<std::string> kept;  // oldest first: .5, .4, ..., .1, then the live file
  for (int n = 5; n >= 0; --n) {
    const fs::path p = n ? fs::path(path->string() + "." + std::to_string(n)) : *path;
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LT(fs::file_size(p), limit) << p;
    for (const auto& line : lines_of(p)) kept.push_back(after_stamp(line));
  }
  EXPECT_FALSE(fs::exists(path->string() + ".6"));
  // What survives is an unbroken tail of what was written, ending with the last line.
  ASSERT_FALSE(kept.empty());
  // Takes the number after the last space of the oldest kept line. If that is 1170, the next must
  // be 1171 and so on, so a lost, repeated or misplaced line breaks the sequence.
  const int first = std::stoi(kept.front().substr(kept.front().rfind(' ') + 1));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], "INFO lumatrove.rot: line " + std::to_string(first + static_cast<int>(i)));
  }
  EXPECT_EQ(kept.back(), "INFO lumatrove.rot: line 1199");
}

TEST_F(LoggingTest, OverlongLineDoesNotRotateAnEmptyFile) {
  // The first line is longer than the limit by itself. Rotating before it would only move an empty
  // file to ".1" and make no room, so it is written as it is; the next line finds a full file and
  // rotates.
  const auto path = configure_logging(std::nullopt, tmp_.path(), 50, 5);
  get_logger().info(std::string(100, 'x'));
  EXPECT_FALSE(fs::exists(path->string() + ".1"));
  get_logger().info("next");
  EXPECT_TRUE(fs::exists(path->string() + ".1"));
  EXPECT_EQ(lines_of(*path).size(), 1u);
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  const auto path = configure_logging(std::nullopt, tmp_.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Logger t0 writes only 'a', t1 only 'b' and so on, so a line mixed from two threads can be
    // recognised.
    threads.emplace_back([t] {
      const auto log = get_logger("t" + std::to_string(t));
      for (int i = 0; i < 300; ++i) log.info(std::string(40, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(*path);
  // Each line takes 80 bytes, 96,000 in all. The count holds only while that fits under the
  // default size limit, since only the live file is read.
  ASSERT_EQ(lines.size(), 1200u);
  for (const auto& line : lines) {
    const std::string rest = after_stamp(line);
    // A malformed stamp gives an empty rest, which stops here before back() is called on it.
    ASSERT_EQ(rest.size(), std::string("INFO lumatrove.t0: ").size() + 40) << line;
    // The last letter tells which thread wrote the line: 'c' - 'a' is 2, so the whole text must be
    // that of t2.
    const char c = rest.back();
    EXPECT_EQ(rest, "INFO lumatrove.t" + std::to_string(c - 'a') + ": " + std::string(40, c));
  }
}

}  // namespace
}  // namespace lumatrove::logging
