// Tests of the line written for a failure that degrades to an empty answer.
#include "lumatrove/util/log_failure.h"

#include <string>

#include <gtest/gtest.h>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::util {
namespace {

using lumatrove::testing::TempDir;

// Runs `body` with the log at `level` and returns what reached the log file.
template <typename Body>
std::string logged(const TempDir& dir, logging::Level level, Body body) {
  // While a handler is in place, configure_logging keeps it and returns its path, so without this
  // reset a second call would log into the first call's folder.
  logging::reset_logging();
  const auto file = logging::configure_logging(
      dir / "data", dir / "logs", logging::kDefaultMaxBytes, logging::kDefaultBackups, level);
  EXPECT_TRUE(file);
  body();
  logging::reset_logging();
  // When the setup failed, the empty text would also satisfy a check that something is not logged,
  // so the EXPECT_TRUE above is what reveals the failure.
  return file ? read_file(*file).value_or("") : "";
}

TEST(LogFailureTest, OneDebugLineWithWhereKindAndMessage) {
  TempDir dir;
  const auto swallow = [] {
    try {
      throw ValueError("bad value");
    } catch (const std::exception&) {
      // No exception is passed: the kind and message in the line come from the one being handled,
      // so the call has to stay inside the catch block.
      log_swallowed_failure(logging::named_logger("lumatrove.test"), "parse_thing");
    }
  };
  const std::string debug = logged(dir, logging::Level::DEBUG, swallow);
  EXPECT_NE(debug.find("parse_thing failed: ValueError: bad value\n"), std::string::npos) << debug;
  // A fresh folder keeps the DEBUG run's line out of the text that is searched for its absence.
  TempDir quiet;
  EXPECT_EQ(logged(quiet, logging::Level::INFO, swallow).find("parse_thing"), std::string::npos);
}

// The per-item line names the item after "failed for", and the consequence only when one is given.
TEST(LogFailureTest, ItemLineNamesSubjectAndConsequence) {
  struct Case {
    const char* consequence;
    logging::Level level;
    // The level above belongs to the line, this one is the lowest the log accepts. A DEBUG line in
    // a log configured at INFO is dropped, as in the last case.
    logging::Level configured;
    const char* expected;  // empty: nothing logged
  };
  const Case cases[] = {
      {"no tags", logging::Level::DEBUG, logging::Level::DEBUG,
       "DEBUG lumatrove.test: tag read failed for /a/b.ogg (no tags): ValueError: bad value\n"},
      {"", logging::Level::WARNING, logging::Level::INFO,
       "WARNING lumatrove.test: tag read failed for /a/b.ogg: ValueError: bad value\n"},
      {"no tags", logging::Level::DEBUG, logging::Level::INFO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir dir;
    const std::string log = logged(dir, c.configured, [&] {
      try {
        throw ValueError("bad value");
      } catch (const std::exception&) {
        log_swallowed_failure(logging::named_logger("lumatrove.test"), "tag read", "/a/b.ogg",
                              c.consequence, c.level);
      }
    });
    // Searching for an empty string succeeds at position 0, so the case that expects nothing needs
    // its own check on the fixed part of the line.
    if (*c.expected == '\0') {
      EXPECT_EQ(log.find("tag read"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    }
  }
}

TEST(LogFailureTest, BrokenAppConfigIsLoggedAndReadAsEmpty) {
  TempDir dir;
  const auto config = dir.write("config.json", "{not json");
  Row loaded;
  const std::string log =
      logged(dir, logging::Level::DEBUG, [&] { loaded = paths::load_app_config(config); });
  // The broken file must read as an empty object, not as null, and the exception must not reach
  // the caller.
  EXPECT_EQ(loaded, Row::object());
  // Only the prefix is compared, because the rest of the line is the error's own text.
  EXPECT_NE(log.find("load_app_config failed: "), std::string::npos) << log;
}

}  // namespace
}  // namespace lumatrove::util
