/*
 * Checks how suite files are read, and how an expected file name is matched against a search
 * result. Broken suites are written to a temporary folder and loaded, and the exception type and
 * message are compared with a table. Further tests cover missing paths, inherited defaults, and
 * the limits on file size and alias expansion. The loader takes a path rather than text, so each
 * loading test needs a real path on disk, and the messages checked contain that path.
 */
#include "lumatrove/benchmark/loader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace lumatrove::benchmark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a load is expected to end in. Unsupported is kept apart from load because a known but
// unimplemented mode raises its own exception type, while an unknown mode is a plain load error.
enum class Raised { none, load, unsupported, not_found };

struct LoadCase {
  const char* name;
  const char* yaml;
  Raised raised;
  const char* message_after_path;  // the message with the path left off its front
};

// Has no suite key, so alone it is a faulty document, yet it becomes a valid one once a suite line
// is appended, as the huge-file test does.
constexpr const char* kOneCase = "cases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n";

// Runs one table of documents through the loader. The last row is valid and guards against a
// loader that refuses everything.
TEST(LoadSuite, RefusesEachStructuralFaultWithItsMessage) {
  // Some rows hold two faults and so pin the order of the checks. The blank suite, the defaults
  // list and the bad default values come with an empty case list, which is an error in its own
  // row, but the message must name the earlier fault. Numbers and booleans are reported in Python
  // spelling, such as True and 5.0.
  const LoadCase cases[] = {
      {"empty file", "", Raised::load, ": top level must be a mapping, got NoneType"},
      {"list at top", "- a\n", Raised::load, ": top level must be a mapping, got list"},
      {"syntax", "suite: [x\n", Raised::load, ""},
      {"no suite", kOneCase, Raised::load, ": 'suite' is required and must be a non-empty string"},
      {"blank suite", "suite: '  '\ncases: []\n", Raised::load,
       ": 'suite' is required and must be a non-empty string"},
      {"defaults list", "suite: s\ndefaults: [1]\ncases: []\n", Raised::load,
       ": 'defaults' must be a mapping if present"},
      {"hybrid default beats a vision case",
       "suite: s\ndefaults:\n  search_mode: hybrid\ncases:\n  - id: a\n    query: q\n"
       "    search_mode: vision\n    expected:\n      - file: f\n",
       Raised::unsupported,
       ": defaults.search_mode: search_mode 'hybrid' is not yet implemented by the search engine "
       "(Phase 18A supports ['text', 'vision'] only)"},
      {"unknown mode", "suite: s\ndefaults:\n  search_mode: fast\ncases: []\n", Raised::load,
       ": defaults.search_mode: must be one of ['hybrid', 'text', 'vision'], got 'fast'"},
      {"default rank 0", "suite: s\ndefaults:\n  acceptable_rank: 0\ncases: []\n", Raised::load,
       ": defaults.acceptable_rank: must be a positive integer, got 0"},
      {"no cases", "suite: s\n", Raised::load, ": 'cases' is required and must be a non-empty list"},
      {"empty cases", "suite: s\ncases: []\n", Raised::load,
       ": 'cases' is required and must be a non-empty list"},
      {"case not mapping", "suite: s\ncases:\n  - just text\n", Raised::load,
       ": cases[0] must be a mapping"},
      {"unquoted numeric id", "suite: s\ncases:\n  - id: 7\n    query: q\n    expected:\n"
       "      - file: f\n", Raised::load, ": cases[0].id is required and must be a non-empty string"},
      {"duplicate id", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n"
       "  - id: a\n    query: q\n    expected:\n      - file: f\n", Raised::load,
       ": duplicate case id 'a'"},
      {"unquoted year query", "suite: s\ncases:\n  - id: a\n    query: 2019\n    expected:\n"
       "      - file: f\n", Raised::load,
       ": case 'a'.query is required and must be a non-empty string"},
      {"case hybrid", "suite: s\ncases:\n  - id: a\n    query: q\n    search_mode: hybrid\n"
       "    expected:\n      - file: f\n", Raised::unsupported,
       ": case 'a'.search_mode: search_mode 'hybrid' is not yet implemented"},
      {"expected empty", "suite: s\ncases:\n  - id: a\n    query: q\n    expected: []\n",
       Raised::load, ": case 'a'.expected is required and must be a non-empty list"},
      {"entry not mapping", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - f\n",
       Raised::load, ": case 'a'.expected[0] must be a mapping"},
      {"entry without file", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n"
       "      - acceptable_rank: 2\n", Raised::load,
       ": case 'a'.expected[0].file is required and must be a non-empty string"},
      {"rank negative", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n"
       "        acceptable_rank: -3\n", Raised::load,
       ": case 'a'.expected[0].acceptable_rank: must be a positive integer, got -3"},
      {"rank boolean", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n"
       "        acceptable_rank: true\n", Raised::load,
       ": case 'a'.expected[0].acceptable_rank: must be a positive integer, got True"},
      {"rank float", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n"
       "        acceptable_rank: 5.0\n", Raised::load,
       ": case 'a'.expected[0].acceptable_rank: must be a positive integer, got 5.0"},
      {"notes number", "suite: s\ncases:\n  - id: a\n    query: q\n    expected:\n      - file: f\n"
       "    notes: 12\n", Raised::load, ": case 'a'.notes must be a string if present"},
      {"valid", "suite: s\ncases:\n  - id: a\n    query: q\n    notes: ~\n    expected:\n"
       "      - file: f\n        acceptable_rank: 1\n", Raised::none, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is kept because the expected message is built from it.
    const std::string path = dir.write("suite.yaml", c.yaml).string();
    try {
      load_suite(path);
      // Reached only when the load returned, so a row that expects an error fails here.
      EXPECT_EQ(c.raised, Raised::none);
    } catch (const UnsupportedSearchModeError& e) {
      EXPECT_EQ(c.raised, Raised::unsupported);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test. Rows may therefore leave off the end of a message, as the hybrid case row does.
      EXPECT_EQ(std::string(e.what()).rfind(path + c.message_after_path, 0), 0u) << e.what();
    } catch (const BenchmarkLoadError& e) {
      EXPECT_EQ(c.raised, Raised::load);
      // A syntax error puts the path in the middle of the message rather than at the front. What
      // follows the second colon is left unchecked.
      const std::string want = std::string(c.name) == "syntax"
                                   ? "Invalid YAML in " + path + ": "
                                   : path + c.message_after_path;
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    }
  }
}

// A path with nothing behind it and a path to a folder give the same exception type, so callers
// can't tell them apart by type.
TEST(LoadSuite, MissingFileAndFolderAreNotFound) {
  TempDir dir;
  const std::string missing = (dir / "none.yaml").string();
  try {
    load_suite(missing);
    // Without this, a load that returned normally would pass the test unnoticed.
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Benchmark suite file not found: " + missing);
  }
  EXPECT_THROW(load_suite(dir.path().string()), FileNotFoundError);
}

// Loads through a relative path and checks what is filled in when keys are left out: mode text and
// acceptable rank 5.
TEST(LoadSuite, DefaultsAndInheritance) {
  TempDir dir;
  // The ids "a" and "a " count as different, so ids are compared untrimmed. The quoted "7" and
  // "2019" are strings and load, while the same values unquoted are refused in the table above.
  dir.write("s.yaml",
            "suite: mine\n"
            "description: [free, form]\n"
            "cases:\n"
            "  - id: a\n    query: q\n    acceptable_rank: 1\n    expected:\n      - file: f\n"
            "  - id: \"a \"\n    query: q\n    search_mode: vision\n    expected:\n"
            "      - file: g\n        acceptable_rank: 80\n"
            "  - id: \"7\"\n    query: \"2019\"\n    expected:\n      - file: h\n");
  // The working directory belongs to the whole process, so it has to be put back on both the
  // normal and the throwing path, or later tests would run from the temporary folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  BenchmarkSuite suite;
  try {
    suite = load_suite("s.yaml");
  } catch (...) {
    fs::current_path(cwd);
    // Thrown again so that a failed load still fails the test.
    throw;
  }
  fs::current_path(cwd);
  // The suite was opened as "s.yaml", yet the stored path is absolute, so it stays valid after the
  // working directory has changed back.
  EXPECT_EQ(suite.source_path, (dir.path() / "s.yaml").string());
  ASSERT_EQ(suite.cases.size(), 3u);
  // The description here is a list, not a string, and is still accepted.
  EXPECT_TRUE(suite.description.has_value());
  EXPECT_EQ(suite.cases[0].search_mode, "text");
  EXPECT_EQ(suite.cases[0].expected[0].acceptable_rank, 5);  // a case-level rank changes nothing
  EXPECT_EQ(suite.cases[1].id, "a ");
  EXPECT_EQ(suite.cases[1].search_mode, "vision");
  // The entry's own rank of 80 replaces the default of 5.
  EXPECT_EQ(suite.cases[1].max_acceptable_rank(), 80);
  EXPECT_EQ(suite.cases[2].query, "2019");
}

// Nine levels of anchors, each naming the one before nine times: 9^9 values in about 400 bytes.
std::string nested_alias_suite() {
  // The lowest level holds nine plain values. Level 1 then stands for 81, level 2 for 729, and
  // level 8 for 387420489.
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level < 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The comma is left out before the first alias, giving "*l0,*l0" and so on.
    for (int i = 0; i < 9; ++i) text += (i ? "," : "") + prev;
    text += "]\n";
  }
  // The case list itself is the top alias, so the expansion sits under a key that a suite must
  // have.
  return text + "suite: s\ncases: *l8\n";
}

// Two inputs that are cheap to write but costly to load must be refused with a message giving the
// limit, while modest use of aliases must still work.
TEST(LoadSuite, NestedAliasesAndHugeFilesAreRefusedBeforeTheSuiteIsBuilt) {
  TempDir dir;
  const std::string aliases = nested_alias_suite();
  // At under 500 bytes the file is far below the size limit, so the refusal has to come from
  // counting expanded values.
  EXPECT_LT(aliases.size(), 500u);
  const std::string nested = dir.write("nested.yaml", aliases).string();
  // 100 MB of suite text (sparse, so the test writes almost nothing).
  const std::string huge = dir.write("huge.yaml", std::string(kOneCase) + "suite: s\n").string();
  // This makes 104857600 bytes, the figure in the expected message and 25 times the 4194304
  // allowed. The text at the front is a valid suite, so its size is what gets reported.
  fs::resize_file(huge, 100u * 1024 * 1024);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {nested, "the document expands to more than 100000 values (each alias repeats the whole "
               "value it names)"},
      {huge, "the file is 104857600 bytes; at most 4194304 (4 MiB) are read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      load_suite(c.path);
      FAIL() << "loaded";
    } catch (const BenchmarkLoadError& e) {
      // Compared in full, not as a prefix, so the wording and both numbers are fixed.
      EXPECT_EQ(std::string(e.what()), "Invalid YAML in " + c.path + ": " + c.reason);
    }
  }

  // Aliases within the bound still load, and a repeated key keeps its last value.
  const std::string shared = dir.write("shared.yaml",
                                       "base: &e [{file: f, acceptable_rank: 2}]\n"
                                       "suite: s\nsuite: t\ncases:\n"
                                       "  - {id: a, query: q, expected: *e}\n"
                                       "  - {id: b, query: r, expected: *e}\n")
                                 .string();
  const BenchmarkSuite suite = load_suite(shared);
  EXPECT_EQ(suite.suite, "t");
  ASSERT_EQ(suite.cases.size(), 2u);
  // Both cases name the same anchored list, and the second one still gets its rank of 2.
  EXPECT_EQ(suite.cases[1].expected[0].acceptable_rank, 2);
}

// An expected name matches when it equals the file name or when the path ends with it.
TEST(MatchRule, BareNameOrExactPathSuffixCaseSensitive) {
  search::SearchResult r;
  r.filename = "IMG_0120.JPG";
  r.path = "/photos/2019/trip/IMG_0120.JPG";
  EXPECT_TRUE(is_match(r, "IMG_0120.JPG"));
  EXPECT_TRUE(is_match(r, "trip/IMG_0120.JPG"));
  // The suffix is compared by characters, not by whole path parts, so the tail of a file name
  // matches too.
  EXPECT_TRUE(is_match(r, "0120.JPG"));
  // The file name agrees but the folder does not: a name given with a folder is not cut down to
  // its last part.
  EXPECT_FALSE(is_match(r, "other/IMG_0120.JPG"));
  EXPECT_FALSE(is_match(r, "img_0120.jpg"));
  EXPECT_FALSE(is_match(r, "trip/img_0120.jpg"));
}

}  // namespace
}  // namespace lumatrove::benchmark
