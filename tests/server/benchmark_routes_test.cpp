// The benchmark routes through a running server: suite inspection, parameter errors, accepted
// suite paths, capture, preview impact, mode comparison and the recorded history.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include "lumatrove/benchmark/loader.h"
#include "lumatrove/benchmark/storage.h"
#include "lumatrove/util/fs.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// Percent-encodes a value for a query string, so a slash becomes %2F and an ampersand in a path
// cannot start a new parameter. The buffer belongs to curl, so it is copied before curl_free
// releases it.
std::string escaped(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// The first case can be met by the one file the fixture catalogs. The second expects zebra.jpg,
// which has no row, so it stays unmet. It also omits notes and the rank, which shows how absent
// fields are reported.
constexpr const char* kSuite =
    "# hand-written\n"
    "suite: routes\n"
    "cases:\n"
    "  - id: beach\n    query: beach sunset\n    notes: first\n    expected:\n"
    "      - file: beach_sunset.jpg\n        acceptable_rank: 2\n"
    "  - id: lost\n    query: zebra\n    expected:\n      - file: zebra.jpg\n";

// The test framework builds this anew for every test, so a case that one test appends to the
// suite, or a history it records, is not there for the next.
class BenchmarkRoutes : public ::testing::Test {
 protected:
  // Only rows are created: no bytes are written for beach_sunset.jpg, because the benchmark
  // searches work from the catalog. The full-text entry is what lets the query "beach sunset" find
  // the file.
  BenchmarkRoutes() {
    const std::int64_t drive = srv.online_drive();
    beach_id = srv.add_file(drive, srv.files() / "beach_sunset.jpg", "image/jpeg");
    srv.catalog.add_fts(beach_id);
    suite = srv.catalog.dir().write("routes.yaml", kSuite).string();
  }
  testing::HttpReply get(const std::string& target) { return testing::get(srv.port(), target); }
  // Takes the body as raw text so that a test can also send broken JSON or nothing at all.
  testing::HttpReply capture(const std::string& body) {
    return testing::post(srv.port(), "/benchmark/capture", body);
  }

  ArchiveServer srv;
  std::int64_t beach_id = 0;
  std::string suite;
};

TEST_F(BenchmarkRoutes, SuiteListsCasesAndRefusesOtherFiles) {
  const Json doc = srv.ok("/benchmark/suite?path=" + escaped(suite));
  EXPECT_EQ(doc["suite_path"], suite);
  EXPECT_EQ(doc["case_count"], 2);
  EXPECT_EQ(doc["cases"][0]["expected_file"], "beach_sunset.jpg");
  EXPECT_EQ(doc["cases"][0]["acceptable_rank"], 2);
  EXPECT_EQ(doc["cases"][0]["notes"], "first");
  EXPECT_TRUE(doc["cases"][1]["notes"].is_null());

  // The contents are a valid suite and only the extension is wrong. The answer is the same "not
  // found" as for a missing path, so it does not tell a caller whether such a file exists.
  const std::string other = srv.catalog.dir().write("notes.txt", kSuite).string();
  const std::string hybrid = srv.catalog.dir()
                                 .write("h.yml", "suite: s\ncases:\n  - id: a\n    query: q\n"
                                                 "    search_mode: hybrid\n    expected:\n"
                                                 "      - file: f\n")
                                 .string();
  struct Case {
    std::string target;
    std::string error;
  };
  // Each target has a single thing wrong, so the expected text shows which check answered. The
  // catalog database stands in the list as a file that exists but is no suite.
  const Case cases[] = {
      {"/benchmark/suite", "\"path\" query parameter is required."},
      {"/benchmark/suite?path=" + escaped(suite + ".missing.yaml"),
       "Suite file not found: " + suite + ".missing.yaml"},
      {"/benchmark/suite?path=" + escaped(other), "Suite file not found: " + other},
      {"/benchmark/suite?path=" + escaped(srv.catalog.db_path().string()),
       "Suite file not found: " + srv.catalog.db_path().string()},
      {"/benchmark/preview-impact", "\"suite\" query parameter is required."},
      {"/benchmark/preview-impact?suite=" + escaped(suite) + "&top_k=abc",
       "Invalid top_k 'abc': must be an integer."},
      {"/benchmark/compare-modes?suite=" + escaped(suite) + "&candidate=fast",
       "Unknown ranking_mode 'fast'. Valid modes: classic, intent_aware, auto."},
      {"/benchmark/compare-modes?suite=" + escaped(suite) + "&search_window=x",
       "Invalid search_window 'x': must be an integer."},
      {"/benchmark/history?limit=many", "Invalid limit 'many': must be an integer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  const auto refused = get("/benchmark/suite?path=" + escaped(hybrid));
  EXPECT_EQ(refused.status, 400);
  // The message starts with the path of the suite, so only the part from the case id onward is
  // looked for.
  EXPECT_NE(refused.json()["error"].get<std::string>().find(
                ": case 'a'.search_mode: search_mode 'hybrid' is not yet implemented"),
            std::string::npos);
}

TEST_F(BenchmarkRoutes, PreviewImpactAndCompareModesClampAndReport) {
  // Numbers out of range are pulled to the nearest limit and not refused: 0 becomes 1 and 9999
  // becomes 500. Text that is no number gets a 400, as the table in the test above shows.
  const Json impact = srv.ok("/benchmark/preview-impact?suite=" + escaped(suite) +
                             "&top_k=0&search_window=9999");
  EXPECT_EQ(impact["top_k"], 1);
  EXPECT_EQ(impact["search_window"], 500);
  EXPECT_EQ(impact["summary"]["total_cases"], 2);
  EXPECT_EQ(impact["cases"][0]["actual_rank"], 1);
  EXPECT_EQ(impact["suite_path"], suite);

  // The mode name is matched without regard to case and reported in lowercase. The candidate is
  // left out here, which selects intent_aware, and a top_k of 1000 comes down to 200.
  const Json cmp = srv.ok("/benchmark/compare-modes?suite=" + escaped(suite) +
                          "&baseline=Auto&top_k=1000");
  EXPECT_EQ(cmp["baseline_mode"], "auto");
  EXPECT_EQ(cmp["candidate_mode"], "intent_aware");
  EXPECT_EQ(cmp["top_k"], 200);
  // This is the case that expects zebra.jpg. With no such file in the catalog neither mode can
  // rank it, so it counts as neither better nor worse.
  EXPECT_EQ(cmp["cases"][1]["classification"], "unavailable");
  EXPECT_EQ(cmp["modes"].size(), 2u);
  EXPECT_TRUE(cmp["mode_deltas"].contains("intent_aware"));
  // Holds only when the document keeps its keys in the order they were added. Sorted by name,
  // "modes" and "top_k" would both come after "mode_deltas".
  EXPECT_EQ(testing::object_keys(cmp).back(), "mode_deltas");
}

TEST_F(BenchmarkRoutes, CaptureAppendsTheFileOfAResult) {
  // The body is loose on purpose: spaces around the path are trimmed, the file id may be a string
  // of digits, and a rank that is no number falls back to the default of 5.
  const auto added = capture("{\"suite_path\": \" " + suite + " \", \"query\": \"sunny beach\", "
                             "\"file_id\": \"" + std::to_string(beach_id) +
                             "\", \"acceptable_rank\": \"many\"}");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.json()["case_id"], "text-sunny-beach-001");
  EXPECT_EQ(added.json()["suite_path"], suite);
  // Reads the file again through the loader, so the appended text is shown to be a valid suite.
  // The count is asserted because the next lines index the third case.
  const auto loaded = benchmark::load_suite(suite);
  ASSERT_EQ(loaded.cases.size(), 3u);
  EXPECT_EQ(loaded.cases[2].expected[0].file, "beach_sunset.jpg");
  EXPECT_EQ(loaded.cases[2].expected[0].acceptable_rank, 5);

  // Taken after the successful capture. The refused requests below must leave the file exactly as
  // it is now, which is compared once the loop is done.
  const std::string before = *util::read_file(suite);
  const std::string other = srv.catalog.dir().write("plain.txt", "not a suite\n").string();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first rows each supply one more field, which shows the order of the checks: suite_path,
  // query, then file_id. An empty body counts as an object without fields and not as broken JSON,
  // and "12x" is refused instead of being read as 12.
  const Case cases[] = {
      {"{nope", 400, "Invalid JSON body."},
      {"", 400, "\"suite_path\" is required."},
      {"{\"suite_path\": \"" + suite + "\"}", 400, "\"query\" is required."},
      {"{\"suite_path\": \"" + suite + "\", \"query\": \"q\"}", 400, "\"file_id\" is required."},
      {"{\"suite_path\": \"" + suite + "\", \"query\": \"q\", \"file_id\": \"12x\"}", 400,
       "\"file_id\" must be an integer."},
      {"{\"suite_path\": \"" + suite + "\", \"query\": \"q\", \"file_id\": 999}", 400,
       "No file with id=999 found in the catalog database"},
      {"{\"suite_path\": \"" + other + "\", \"query\": \"q\", \"file_id\": 1}", 400,
       "Suite file not found: " + other},
      {"{\"suite_path\": \"" + suite + "\", \"query\": \"q\", \"file_id\": 1, \"case_id\": "
       "\"beach\"}", 400, "case id 'beach' already exists in " + suite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = capture(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
  }
  EXPECT_EQ(*util::read_file(suite), before);
  EXPECT_EQ(*util::read_file(other), "not a suite\n");
}

// The highest resident size this process has reached, in KiB on Linux. It never falls, so a
// difference of two readings shows even a short spike that was freed again. The server runs in
// this process and is included.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(BenchmarkRoutes, HostileSuitesAnswer400WithoutGrowingTheServer) {
  // Nine levels of anchors, each naming the one before nine times (9^9 values), and 100 MB.
  std::string aliases = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Level 1 becomes "l1: &l1 [*l0,*l0, ...]" with nine aliases. The file grows by one short line a
  // level, while the values it stands for grow ninefold.
  for (int level = 1; level < 9; ++level) {
    aliases += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) aliases += (i ? ",*l" : "*l") + std::to_string(level - 1);
    aliases += "]\n";
  }
  // The innermost alias is placed in a field the suite loader needs, so the expansion cannot be
  // passed over as an unknown key.
  aliases += "suite: s\ncases: *l8\n";
  const std::string nested = srv.catalog.dir().write("nested.yaml", aliases).string();
  const std::string huge = srv.catalog.dir().write("huge.yml", kSuite).string();
  // Growing the file fills it with zero bytes after a valid beginning, so neither the extension
  // nor the first lines give it away.
  std::filesystem::resize_file(huge, 100u * 1024 * 1024);

  // Read after the test has built its own strings and files, so their memory is not charged to the
  // requests.
  const long before = peak_rss_kib();
  for (const std::string& path : {nested, huge}) {
    SCOPED_TRACE(path);
    const std::string prefix = "Invalid YAML in " + path + ": ";
    for (const std::string& target :
         {"/benchmark/suite?path=" + escaped(path), "/benchmark/compare-modes?suite=" + escaped(path),
          "/benchmark/preview-impact?suite=" + escaped(path)}) {
      const auto reply = get(target);
      EXPECT_EQ(reply.status, 400) << target;
      // A search from the end limited to position 0 matches only at the start. The parser's own
      // words after the prefix are left open.
      EXPECT_EQ(reply.json()["error"].get<std::string>().rfind(prefix, 0), 0u) << reply.body;
    }
    const auto captured = capture("{\"suite_path\": \"" + path + "\", \"query\": \"q\", "
                                  "\"file_id\": " + std::to_string(beach_id) + "}");
    EXPECT_EQ(captured.status, 400);
    EXPECT_EQ(captured.json()["error"].get<std::string>().rfind(prefix, 0), 0u) << captured.body;
  }
  // The limit is 64 MiB, which is below the 100 MiB file. Loading that file whole, or expanding
  // the aliases, would be expected to go past it.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak growth";
  // The refused capture neither appended to the file nor rewrote it.
  EXPECT_EQ(std::filesystem::file_size(huge), 100u * 1024 * 1024);
}

TEST_F(BenchmarkRoutes, HistoryReadsWithoutCreatingAnything) {
  const std::string path = (srv.catalog.dir() / "hist.db").string();
  const Json none = srv.ok("/benchmark/history?history_db=" + escaped(path));
  EXPECT_EQ(none["history_db_path"], path);
  EXPECT_TRUE(none["latest_run"].is_null());
  EXPECT_TRUE(none["recent_runs"].empty());
  // SQLite by default creates a missing database when it opens one, so a reading route has to
  // avoid that.
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    // The block closes this connection before the server is asked to read the same file.
    db::Connection conn = benchmark::open_history_db(path);
    benchmark::CaseResultRecord lost, low;
    lost.case_id = "lost";
    lost.query = "zebra";
    lost.search_mode = "text";
    // Copies the query and the mode, then gives the second record a rank. The first keeps none,
    // and that alone decides which of the two failure reasons is reported.
    low = lost;
    low.case_id = "low";
    low.best_rank = 9;
    low.best_match_file = "x.jpg";
    benchmark::record_run(conn, "2026-01-01T00:00:00Z", "routes", suite, {lost});
    benchmark::record_run(conn, "2026-01-02T00:00:00Z", "routes", suite, {lost, low});
  }
  // A limit of 0 is raised to 1, so only the newer of the two recorded runs comes back.
  const Json doc = srv.ok("/benchmark/history?limit=0&history_db=" + escaped(path));
  ASSERT_EQ(doc["recent_runs"].size(), 1u);
  EXPECT_EQ(doc["latest_run"]["run_id"], 2);
  EXPECT_EQ(doc["latest_run"]["failed_cases"], 2);
  EXPECT_EQ(doc["latest_run"]["pass_rate"], 0.0);
  const Json& failures = doc["latest_run"]["failures"];
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["reason"], "expected file not found within search window");
  EXPECT_TRUE(failures[0]["best_rank"].is_null());
  // The rank was found but is too low: 9 against the 5 that applies when the record names no
  // other. The escape is the less-or-equal sign.
  EXPECT_EQ(failures[1]["reason"], "ranked #9, needed \u2264 5");
  EXPECT_EQ(srv.ok("/benchmark/history?limit=99&history_db=" + escaped(path))["recent_runs"].size(),
            2u);
  // The bytes do not begin with the header of an SQLite file, so opening it fails. The caller
  // named the file, so the answer is a 400.
  const std::string junk = srv.catalog.dir().write("junk.db", std::string(200, 'x')).string();
  const auto bad = get("/benchmark/history?history_db=" + escaped(junk));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("Failed to open history DB: ", 0), 0u);
}

}  // namespace
}  // namespace lumatrove::server
