/*
 * Appends search cases to YAML benchmark suites on disk and checks both the exact bytes of the
 * file and what load_suite reads back from it. The byte comparison shows that comments, quoting
 * and blank lines survive; the reload shows that the added values keep their type and text.
 * Refused requests must leave the file as it was, and folder counts reveal temporary files left
 * behind. Further tests cover generated ids, symbolic links, parallel captures and looking up a
 * file name in the catalog.
 */
#include "lumatrove/benchmark/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lumatrove/util/fs.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::benchmark {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::TempDir;

constexpr const char* kCommented =
    "# Holiday photos: what the search must find.\n"
    "suite: holidays\n"
    "description: \"Cases written by hand\"\n"
    "defaults:\n"
    "  search_mode: vision   # most cases are visual\n"
    "  acceptable_rank: 5\n"
    "\n"
    "cases:\n"
    "  # The first trip.\n"
    "  - id: 'vision-beach-001'\n"
    "    query: \"beach at sunset\"\n"
    "    expected:\n"
    "      - file: IMG_0120.JPG\n"
    "        acceptable_rank: 3\n"
    "\n"
    "  # Documents.\n"
    "  - id: text-invoice-001\n"
    "    query: 'invoice 2019'\n"
    "    search_mode: text\n"
    "    expected:\n"
    "      - file: \"scans/invoice.pdf\"\n"
    "\n"
    "# Closing remark about the suite.\n"
    "created: 2024-01-05\n";

// Equals kCommented plus one block, placed after the last case and before the closing remark. The
// new case has no search_mode because it takes vision from the defaults, while acceptable_rank is
// written although 5 is also the default. The notes are quoted because a colon followed by a space
// would otherwise read as a mapping.
constexpr const char* kAfterCapture =
    "# Holiday photos: what the search must find.\n"
    "suite: holidays\n"
    "description: \"Cases written by hand\"\n"
    "defaults:\n"
    "  search_mode: vision   # most cases are visual\n"
    "  acceptable_rank: 5\n"
    "\n"
    "cases:\n"
    "  # The first trip.\n"
    "  - id: 'vision-beach-001'\n"
    "    query: \"beach at sunset\"\n"
    "    expected:\n"
    "      - file: IMG_0120.JPG\n"
    "        acceptable_rank: 3\n"
    "\n"
    "  # Documents.\n"
    "  - id: text-invoice-001\n"
    "    query: 'invoice 2019'\n"
    "    search_mode: text\n"
    "    expected:\n"
    "      - file: \"scans/invoice.pdf\"\n"
    "\n"
    "  - id: vision-man-wearing-blue-sunglasses-001\n"
    "    query: man wearing blue sunglasses\n"
    "    expected:\n"
    "      - file: DSC_0042.JPG\n"
    "        acceptable_rank: 5\n"
    "    notes: \"caught: the right one\"\n"
    "\n"
    "# Closing remark about the suite.\n"
    "created: 2024-01-05\n";

std::string read(const fs::path& p) { return util::read_file(p).value(); }

// Sets neither id, mode, rank nor notes, so a test that adds nothing sees the values the capture
// code derives or defaults to.
CaptureRequest request(const fs::path& suite, const std::string& query,
                       const std::string& file = "DSC_0042.JPG") {
  CaptureRequest req;
  req.suite_path = suite.string();
  req.query = query;
  req.expected_file = file;
  return req;
}

// Counts the direct entries of the folder, subfolders included, so a result of 1 means that
// nothing lies beside the suite.
std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(Capture, GoldenFileKeepsEverythingAndAddsOnlyTheCase) {
  TempDir dir;
  const auto suite = dir.write("holidays.yaml", kCommented);
  CaptureRequest req = request(suite, "man wearing blue sunglasses");
  req.notes = "caught: the right one";
  // The id joins the search mode, the slug of the query and a three-digit number; the mode comes
  // from the suite's defaults because the request names none.
  EXPECT_EQ(append_case_to_suite(req), "vision-man-wearing-blue-sunglasses-001");
  EXPECT_EQ(read(suite), kAfterCapture);
  EXPECT_EQ(files_in(dir.path()), 1u);  // no temporary file left behind
  const BenchmarkSuite loaded = load_suite(suite.string());
  ASSERT_EQ(loaded.cases.size(), 3u);
  EXPECT_EQ(loaded.cases[2].search_mode, "vision");
  EXPECT_EQ(loaded.cases[2].notes, "caught: the right one");
}

TEST(Capture, EmptyFlowListBecomesBlockAndValuesReadBackExactly) {
  TempDir dir;
  const auto suite = dir.write("s.yml", "suite: s\ncases: []  # none yet\n");
  // Values chosen to change if written without quotes: 2019 and 7 would be read as numbers, and
  // the spaces around yes would be lost.
  CaptureRequest req = request(suite, "2019", "  yes  ");
  req.case_id = "7";
  req.search_mode = "text";
  EXPECT_EQ(append_case_to_suite(req), "7");
  EXPECT_EQ(read(suite),
            "suite: s\ncases: # none yet\n  - id: \"7\"\n    query: \"2019\"\n"
            "    search_mode: text\n    expected:\n      - file: \"  yes  \"\n"
            "        acceptable_rank: 5\n");
  const BenchmarkSuite loaded = load_suite(suite.string());
  ASSERT_EQ(loaded.cases.size(), 1u);
  EXPECT_EQ(loaded.cases[0].id, "7");
  EXPECT_EQ(loaded.cases[0].query, "2019");
  EXPECT_EQ(loaded.cases[0].expected[0].file, "  yes  ");

  // Texts that need escapes survive the round trip.
  const std::string odd = "say \"hi\" \\ # now: \t\xE2\x80\xA8 end";
  append_case_to_suite(request(suite, odd, odd));
  EXPECT_EQ(load_suite(suite.string()).cases[1].query, odd);
  EXPECT_EQ(load_suite(suite.string()).cases[1].expected[0].file, odd);
}

TEST(Capture, SequenceNumbersCountUpPastThreeDigits) {
  std::set<std::string> ids;
  EXPECT_EQ(generate_case_id("Beach at Sunset!", "text", ids), "text-beach-at-sunset-001");
  ids.insert("text-beach-at-sunset-001");
  EXPECT_EQ(generate_case_id("Beach at Sunset!", "text", ids), "text-beach-at-sunset-002");
  // Fills 001 to 999; the set ignores 001, which is already there. %03d sets a minimum width, so
  // the next number becomes 1000 instead of wrapping or being cut.
  for (int i = 1; i <= 999; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "%03d", i);
    ids.insert(std::string("text-beach-at-sunset-") + n);
  }
  EXPECT_EQ(generate_case_id("Beach at Sunset!", "text", ids), "text-beach-at-sunset-1000");
  // A slug keeps at most four words. With no usable character it falls back to "case", and letters
  // outside ASCII are kept and lowered, as in Ünter.
  EXPECT_EQ(slugify("one two three four five"), "one-two-three-four");
  EXPECT_EQ(slugify("?!, ..."), "case");
  EXPECT_EQ(slugify("snake_case-and-Kebab"), "snake-case-and-kebab");
  EXPECT_EQ(slugify("Café Ünter"), "café-ünter");
}

TEST(Capture, RefusalsLeaveTheSuiteUntouched) {
  TempDir dir;
  const auto suite = dir.write("s.yaml", kCommented);
  struct Refusal {
    const char* name;
    CaptureRequest req;
    const char* message;
  };
  CaptureRequest taken = request(suite, "q");
  taken.case_id = "text-invoice-001";
  CaptureRequest blank = request(suite, "   ");
  CaptureRequest no_file = request(suite, "q", "");
  CaptureRequest rank = request(suite, "q");
  rank.acceptable_rank = 0;
  CaptureRequest mode = request(suite, "q");
  mode.search_mode = "fast";
  // hybrid is among the modes the message for "fast" lists, so it passes that check. The refusal
  // comes later, when the suite with the new case turns out invalid, which exercises the rollback.
  CaptureRequest hybrid = request(suite, "q");
  hybrid.search_mode = "hybrid";
  const Refusal refusals[] = {
      {"taken id", taken, "case id 'text-invoice-001' already exists in "},
      {"blank query", blank, "query must be a non-empty string"},
      {"no file", no_file, "expected_file must be a non-empty string"},
      {"rank", rank, "acceptable_rank must be a positive integer, got 0"},
      {"mode", mode, "search_mode must be one of ['hybrid', 'text', 'vision'] or omitted, got 'fast'"},
      {"hybrid", hybrid, "Capture would have produced an invalid suite, change rolled back: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      append_case_to_suite(r.req);
      ADD_FAILURE() << "no refusal";
    } catch (const CaptureError& e) {
      // rfind with position 0 tests for a prefix, since some messages go on with a path or a
      // detail that is not fixed here.
      EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
    }
    // Checked after each refusal because all requests share one file; a change made by one would
    // otherwise affect those after it.
    EXPECT_EQ(read(suite), kCommented);
    EXPECT_EQ(files_in(dir.path()), 1u);
  }
  EXPECT_THROW(append_case_to_suite(request(dir / "missing.yaml", "q")), FileNotFoundError);
}

TEST(Capture, SuitesWithoutACasesListOrInvalidOtherwise) {
  TempDir dir;
  // A missing key, an empty value and ~ all mean that no list exists, and each is refused. An
  // explicit empty list, as in the earlier test, is accepted.
  for (const char* text : {"suite: s\n", "suite: s\ncases:\n", "suite: s\ncases: ~\n"}) {
    SCOPED_TRACE(text);
    const auto suite = dir.write("s.yaml", text);
    try {
      append_case_to_suite(request(suite, "q"));
      ADD_FAILURE();
    } catch (const CaptureError& e) {
      EXPECT_NE(std::string(e.what()).find("'cases' must already exist as a list"),
                std::string::npos);
    }
    EXPECT_EQ(read(suite), text);
  }
  const auto invalid = dir.write("bad.yaml", "suite: ''\ncases: []\n");
  EXPECT_THROW(append_case_to_suite(request(invalid, "q")), CaptureError);
  EXPECT_EQ(read(invalid), "suite: ''\ncases: []\n");
  const auto list = dir.write("list.yaml", "- a\n");
  EXPECT_THROW(append_case_to_suite(request(list, "q")), CaptureError);
  const auto broken = dir.write("broken.yaml", "suite: [\n");
  // Text that does not parse surfaces as YamlSyntaxError, unlike the well-formed but unsuitable
  // suites above, which give CaptureError.
  EXPECT_THROW(append_case_to_suite(request(broken, "q")), YamlSyntaxError);
  EXPECT_EQ(read(broken), "suite: [\n");
}

TEST(Capture, CaptureThroughASymbolicLinkWritesTheTargetAndKeepsTheLink) {
  TempDir dir;
  const auto kept = dir.write("kept/holidays.yaml", kCommented);
  fs::create_directory(dir / "links");
  const fs::path link = dir / "links" / "suite.yaml";
  // A relative target is resolved from the link's own folder, hence the leading "..".
  fs::create_symlink(fs::path("..") / "kept" / "holidays.yaml", link);
  CaptureRequest req = request(link, "man wearing blue sunglasses");
  req.notes = "caught: the right one";
  EXPECT_EQ(append_case_to_suite(req), "vision-man-wearing-blue-sunglasses-001");
  // Renaming a temporary file onto the link's path would replace the link with a regular file, so
  // the write has to go to the resolved target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("..") / "kept" / "holidays.yaml");
  EXPECT_EQ(read(kept), kAfterCapture);
  EXPECT_EQ(files_in(dir / "links"), 1u);  // no temporary file beside the link
  EXPECT_EQ(files_in(dir / "kept"), 1u);
  // The loaded suite reports the path it was given, not the link's target.
  EXPECT_EQ(load_suite(link.string()).source_path, link.string());
}

TEST(Capture, ConcurrentCapturesIntoOneSuiteLoseNoCase) {
  TempDir dir;
  const auto suite = dir.write("s.yaml", kCommented);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The same query gives all threads the same slug, so reading, numbering and writing must
    // happen as one step. Two threads working from the same old text would pick the same number or
    // lose a case. An exception leaving a thread would end the whole program.
    threads.emplace_back([&suite] { append_case_to_suite(request(suite, "same query")); });
  }
  for (auto& t : threads) t.join();
  const BenchmarkSuite loaded = load_suite(suite.string());
  ASSERT_EQ(loaded.cases.size(), 2u + kThreads);
  // Numbers are given in the order of appending, so the last of the eight cases carries 008
  // whichever thread wrote it.
  EXPECT_EQ(loaded.cases.back().id, "vision-same-query-008");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(Capture, FileNamesComeFromTheCatalog) {
  lumatrove::testing::CatalogFixture catalog;
  const std::int64_t id = catalog.add_file({.path = "/vol/a/IMG_7.JPG"});
  EXPECT_EQ(resolve_filename_for_file_id(catalog.conn(), id), "IMG_7.JPG");
  try {
    // The catalog holds a single file, and 4242 is not its id.
    resolve_filename_for_file_id(catalog.conn(), 4242);
    FAIL();
  } catch (const CaptureError& e) {
    EXPECT_EQ(std::string(e.what()), "No file with id=4242 found in the catalog database");
  }
}

}  // namespace
}  // namespace lumatrove::benchmark
