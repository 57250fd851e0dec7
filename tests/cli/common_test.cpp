// Tests of the shared command-line conventions: error line, catalog paths and formatters.
#include "lumatrove/cli/common.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "lumatrove/cli/parser.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

// Pins down what the subcommands share: the wording of sizes, times, repository labels and errors,
// the choice of catalog and data folder, and the output of text and progress to a terminal or a
// pipe. Many of the tests are tables of an input and its exact text, passed through one function.
// The path tests first set HOME through a scoped override, because the defaults are worked out
// from the environment.
TEST(CommonTest, FormatBytes) {
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which prints as 1024.0 KB and
  // does not move up to 1.0 MB. GB is the largest unit, so 5 * 1024 GB prints as 5120.0 GB. A
  // negative number stays in bytes.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL * 1024 * 1024 * 1024 * 1024, "5120.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(CommonTest, FormatTimestamp) {
  EXPECT_EQ(format_timestamp(std::nullopt), "Never");
  EXPECT_EQ(format_timestamp(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(format_timestamp(1709251200), "2024-03-01 00:00 UTC");
  // Seconds are cut off, not rounded: 59.9 seconds past midnight is still 00:00.
  EXPECT_EQ(format_timestamp(1709251259.9), "2024-03-01 00:00 UTC");
  // Rounds down and not towards zero: -0.5 becomes second -1, which is 23:59:59 on the day before.
  // Cutting the fraction would give 1970-01-01 00:00.
  EXPECT_EQ(format_timestamp(-0.5), "1969-12-31 23:59 UTC");
  // 1e300 fits no integer type, and converting it would be undefined behaviour, so it has to be
  // refused first.
  EXPECT_THROW(format_timestamp(1e300), ValueError);
}

TEST(CommonTest, FormatRepoType) {
  // Known types match with exact case. An unknown one is shown as it is, while an empty and an
  // absent one both read Unknown.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"USB_DRIVE", "USB Drive"},
      {"EXTERNAL_SSD", "External SSD"},
      {"NAS", "NAS"},
      {"NETWORK_SHARE", "Network Share"},
      {"INTERNAL_DRIVE", "Internal Drive"},
      {"OTHER", "Other"},
      {"TAPE", "TAPE"},
      {"usb_drive", "usb_drive"},
      {"", "Unknown"},
      {std::nullopt, "Unknown"},
  };
  for (const auto& [type, label] : cases) EXPECT_EQ(format_repo_type(type), label);
}

TEST(CommonTest, RepoDisplayLabelTakesTheFirstNonEmptyName) {
  // The order is display_name, name, root_path, then the id. Null, empty and missing names are
  // skipped alike, and an id that is null or missing gives "?".
  const std::vector<std::pair<Row, std::string>> cases = {
      {{{"display_name", "Photos"}, {"name", "VOL"}, {"root_path", "/m"}}, "Photos"},
      {{{"display_name", ""}, {"name", "VOL"}, {"root_path", "/m"}}, "VOL"},
      {{{"display_name", nullptr}, {"name", ""}, {"root_path", "/m"}}, "/m"},
      {{{"display_name", ""}, {"repository_id", 7}}, "Repository #7"},
      {{{"root_path", ""}}, "Repository #?"},
      {{{"repository_id", nullptr}}, "Repository #?"},
      {Row::object(), "Repository #?"},
  };
  for (const auto& [row, label] : cases) EXPECT_EQ(repo_display_label(row), label) << row.dump();
}

TEST(CommonTest, WriteErrorIsOneFlushedLine) {
  std::ostringstream err;
  write_error(err, "repositories status", "detection error: gone");
  EXPECT_EQ(err.str(), "lumatrove repositories status: detection error: gone\n");
}

TEST(CommonTest, DefaultCatalogLivesInHomeWhateverTheDataDirectory) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  testing::ScopedEnv data_env("LUMATROVE_DATA_DIR", "/elsewhere");
  const std::string expected = (home.path() / ".lumatrove" / "lumatrove.db").string();
  EXPECT_EQ(default_db_path(), expected);
  EXPECT_EQ(resolve_db_path(std::nullopt), expected);
  // A given value is used exactly as typed.
  EXPECT_EQ(resolve_db_path("cat.db"), "cat.db");
  EXPECT_EQ(resolve_db_path("~/x/../cat.db"), "~/x/../cat.db");
}

TEST(CommonTest, ResolveDataAndDb) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().c_str());
  const std::string dot = (home.path() / ".lumatrove").string();
  using Opt = std::optional<std::string>;
  struct Case {
    Opt db, data_dir;
    std::string want_dir, want_db;
  };
  // A catalog given alone makes its own folder the data folder, "." if it has no folder part. A
  // data folder given alone gets lumatrove.db inside it. If both are given, each is kept. An empty
  // data folder counts as not given.
  const std::vector<Case> cases = {
      {"cat.db", std::nullopt, ".", "cat.db"},
      {"cat.db", "", ".", "cat.db"},
      {"/a/b/cat.db", std::nullopt, "/a/b", "/a/b/cat.db"},
      {"sub/cat.db", std::nullopt, "sub", "sub/cat.db"},
      {"/a/cat.db", "/d", "/d", "/a/cat.db"},
      {std::nullopt, "/d", "/d", "/d/lumatrove.db"},
      {std::nullopt, "", dot, dot + "/lumatrove.db"},
      {std::nullopt, std::nullopt, dot, dot + "/lumatrove.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.value_or("<none>") + " | " + c.data_dir.value_or("<none>"));
    const auto [dir, db] = resolve_data_and_db(c.db, c.data_dir);
    EXPECT_EQ(dir, c.want_dir);
    EXPECT_EQ(db, c.want_db);
  }

  ParsedArgs options;
  options.set("db", std::string("cat.db"));
  // The monostate marks an option without a value, so the result has to equal that of the table's
  // first case.
  options.set("data_dir", std::monostate{});
  EXPECT_EQ(resolve_data_and_db(options), (std::pair<std::string, std::string>{".", "cat.db"}));
}

TEST(CommonTest, TerminalTextEscapesControlsAndReplacesInvalidBytes) {
  // Control characters become \x and two hex digits, so a file name cannot recolour the terminal
  // or break the line. Invalid bytes become U+FFFD: two for \xff\xfe, but one for the cut sequence
  // \xe6\x97. Other valid text passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain caf\u00e9 \u65e5\u672c", "plain caf\u00e9 \u65e5\u672c"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"tab\there\nline\r", "tab\\x09here\\x0aline\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b", "c1 \\x9b"},  // CSI as a UTF-8 code point
      {"bad \xff\xfe end", "bad \ufffd\ufffd end"},
      {"cut \xe6\x97", "cut \ufffd"},
      {"", ""},
  };
  for (const auto& [raw, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(terminal_text(raw), shown);
  }
}

TEST(CommonTest, ProgressLineRedrawsInPlaceOnlyOnATerminal) {
  {
    std::ostringstream out;
    ProgressLine line(out, true);
    line.draw("  3 / 10 long");
    line.draw("  4 / 10");
    line.finish();
    // The first line has 13 characters and the second 8, so five blanks cover what is left of the
    // longer one.
    EXPECT_EQ(out.str(), "\r  3 / 10 long\r  4 / 10     \n");
  }
  {
    // A pipe gets the first line at once, then at most one a while; the final figures always.
    std::ostringstream out;
    ProgressLine line(out, false);
    line.draw("  1 / 3");
    line.draw("  2 / 3");
    line.draw("  3 / 3");
    line.finish();
    // The second line comes too soon to be written and is replaced by the third, which finish()
    // then writes.
    EXPECT_EQ(out.str(), "  1 / 3\n  3 / 3\n");
    std::ostringstream nothing_pending;
    ProgressLine once(nothing_pending, false);
    once.draw("  done");
    once.finish();
    // finish() writes only what is still held back, so a line already written does not appear
    // twice.
    EXPECT_EQ(nothing_pending.str(), "  done\n");
  }
}

TEST(CommonTest, Constants) {
  EXPECT_DOUBLE_EQ(kProgressRedrawInterval, 0.1);
  // Compared as a sequence, so a changed order fails just as a changed name does.
  const std::vector<std::string_view> states(kEnrichQueueStates.begin(), kEnrichQueueStates.end());
  EXPECT_EQ(states, (std::vector<std::string_view>{"pending", "complete", "failed", "skipped",
                                                   "ineligible", "missing_source", "other"}));
}

}  // namespace
}  // namespace lumatrove::cli
