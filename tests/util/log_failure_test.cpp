// Tests of the debug line written for a failure that degrades to an empty answer.
#include "lumatrove/util/log_failure.h"

#include <string>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/fs.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::util {
namespace {

using lumatrove::testing::TempDir;

// Runs `body` with the log at `level` and returns what reached the log file.
template <typename Body>
std::string logged(const TempDir& dir, logging::Level level, Body body) {
  logging::reset_logging();
  const auto file = logging::configure_logging(
      dir / "data", dir / "logs", logging::DEFAULT_MAX_BYTES, logging::DEFAULT_BACKUPS, level);
  EXPECT_TRUE(file);
  body();
  logging::reset_logging();
  return file ? read_file(*file).value_or("") : "";
}

TEST(LogFailureTest, OneDebugLineWithWhereKindAndMessage) {
  TempDir dir;
  const auto swallow = [] {
    try {
      throw ValueError("bad value");
    } catch (const std::exception&) {
      log_swallowed_failure(logging::named_logger("lumatrove.test"), "parse_thing");
    }
  };
  const std::string debug = logged(dir, logging::Level::DEBUG, swallow);
  EXPECT_NE(debug.find("parse_thing failed: ValueError: bad value\n"), std::string::npos) << debug;
  TempDir quiet;
  EXPECT_EQ(logged(quiet, logging::Level::INFO, swallow).find("parse_thing"), std::string::npos);
}

TEST(LogFailureTest, BrokenAppConfigIsLoggedAndReadAsEmpty) {
  TempDir dir;
  const auto config = dir.write("config.json", "{not json");
  Row loaded;
  const std::string log =
      logged(dir, logging::Level::DEBUG, [&] { loaded = paths::load_app_config(config); });
  EXPECT_EQ(loaded, Row::object());
  EXPECT_NE(log.find("load_app_config failed: "), std::string::npos) << log;
}

}  // namespace
}  // namespace lumatrove::util
