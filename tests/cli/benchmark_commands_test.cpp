/*
 * Runs the benchmark commands end to end, mostly as command lines through run_cli, and checks exit
 * codes, exact texts and the files left behind. The fixture holds a catalog with one indexed
 * picture, a suite file with one case that can pass and one that can't, and a path for a history
 * database. A run reads the suite and the catalog and writes to the history, which the trend
 * command then reads, so trend checks on real data come after the runs they count. The last test
 * calls the command function directly to replace the loading of the vision model.
 */
#include "lumatrove/cli/benchmark_commands.h"

#include <gtest/gtest.h>

#include "lumatrove/benchmark/loader.h"
#include "lumatrove/cli/app.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"

namespace lumatrove::cli {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::run_cli;

// The catalog holds beach_sunset.jpg but no zebra.jpg, so a run passes beach at rank 1 and fails
// lost: 1/2 passed and exit code 1.
constexpr const char* kSuite =
    "suite: demo\n"
    "cases:\n"
    "  - id: beach\n    query: beach sunset\n    expected:\n      - file: beach_sunset.jpg\n"
    "  - id: lost\n    query: zebra\n    expected:\n      - file: zebra.jpg\n";

class BenchmarkCommands : public ::testing::Test {
 protected:
  BenchmarkCommands() {
    const std::int64_t id = catalog.add_file({.path = "/vol/pics/beach_sunset.jpg"});
    // The file row alone isn't enough for a text search; the entry in the full-text index is added
    // separately, under the id of that row.
    catalog.add_fts(id);
    suite = catalog.dir().write("demo.yaml", kSuite).string();
    // Only the path is made up here. The file appears with the first recorded run, which the test
    // without history relies on.
    history = (catalog.dir() / "history.db").string();
    db = catalog.db_path().string();
  }
  CatalogFixture catalog;
  std::string suite, history, db;
};

TEST_F(BenchmarkCommands, RunRecordsEachRunAndFailsWhenACaseFails) {
  const auto first = run_cli({"benchmark-suite", "run", suite, "--db", db, "--history", history});
  // A failing case makes the exit code 1, yet the run is complete and recorded, as the run_id in
  // the output shows.
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.out.find("Suite: demo  (2 cases)  [" + suite + "]\n"), std::string::npos);
  EXPECT_NE(first.out.find("  [PASS] beach: \"beach sunset\" -> rank 1\n"), std::string::npos);
  EXPECT_NE(first.out.find("  -> 1/2 passed (run_id=1 in " + history + ")"), std::string::npos);
  // The missing suite comes first in the list: it is reported on standard error, and the suite
  // after it still runs and is recorded as run 2.
  const auto second = run_cli({"benchmark-suite", "run", "missing.yaml", suite, "--db", db,
                               "--history", history, "--ranking-mode", "auto", "--quiet"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "lumatrove benchmark-suite run: Benchmark suite file not found: "
                        "missing.yaml\n");
  EXPECT_NE(second.out.find("[ranking_mode=auto]"), std::string::npos);
  // --quiet drops the lines of the single cases but keeps the header with the ranking mode.
  EXPECT_EQ(second.out.find("[PASS]"), std::string::npos);

  const auto by_mode = run_cli({"benchmark-suite", "trend", "--history", history, "--by-mode"});
  EXPECT_EQ(by_mode.code, 0);
  // Only the second run carries the auto mode. Its rank average is 1.0 because lost has no rank
  // and is left out, while the pass rate counts both cases, 1 of 2.
  EXPECT_NE(by_mode.out.find("  auto          runs 1  avg pass-rate 50%  avg of avg-rank 1.0  "
                             "(1/2 cases passed)"),
            std::string::npos)
      << by_mode.out;
  const auto cmp = run_cli({"benchmark-suite", "trend", "--history", history,
                            "--compare-runs", "1, 2", "--json"});
  EXPECT_EQ(cmp.code, 0);
  const Json doc = util::parse_json(cmp.out);
  EXPECT_EQ(doc["run_b"]["ranking_mode"], "auto");
  // Beach has rank 1 in both runs. Lost has no rank in either, so it isn't counted as unchanged.
  EXPECT_EQ(doc["summary"]["unchanged"], 1);
  EXPECT_EQ(run_cli({"benchmark-suite", "trend", "--history", history, "--compare-runs", "1"}).err,
            "lumatrove benchmark-suite trend: --compare-runs needs exactly two run ids, e.g. "
            "--compare-runs 3,7\n");
  // Two well-formed ids still fail when one of them, here 9, names no recorded run.
  EXPECT_EQ(run_cli({"benchmark-suite", "trend", "--history", history, "--compare-runs", "1,9"})
                .code, 1);
}

TEST_F(BenchmarkCommands, TrendWithoutHistoryIsNotAnError) {
  const auto text = run_cli({"benchmark-suite", "trend", "--history", history});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "No benchmark history yet (" + history +
                          "). Run 'lumatrove benchmark-suite run <suite.yaml>' to record one.\n");
  const auto json = run_cli({"benchmark-suite", "trend", "--history", history, "--json"});
  EXPECT_EQ(util::parse_json(json.out)["empty"], true);
  // Asking for a trend must not create the history as a side effect of opening it.
  EXPECT_FALSE(std::filesystem::exists(history));
}

TEST_F(BenchmarkCommands, CompareModesCsvNormalisesAndKeepsCrLf) {
  // Mode names are brought to lower case and repeats dropped, so three names leave the pair
  // classic and auto, with the first as the baseline. Lines end in CR LF, and a missing rank or
  // delta becomes an empty field, as in the row for lost.
  const auto csv = run_cli({"benchmark-suite", "compare-modes", suite, "--db", db, "--modes",
                            "classic,CLASSIC,auto", "--csv"});
  EXPECT_EQ(csv.code, 0);
  EXPECT_EQ(csv.out,
            "case_id,query,search_mode,baseline_mode,candidate_mode,baseline_rank,candidate_rank,"
            "delta,classification,entered_top_k,left_top_k\r\n"
            "beach,beach sunset,text,classic,auto,1,1,0,unchanged,false,false\r\n"
            "lost,zebra,text,classic,auto,,,,unavailable,false,false\r\n");
  const auto bad = run_cli({"benchmark-suite", "compare-modes", suite, "--db", db, "--modes", "fast"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "lumatrove benchmark-suite compare-modes: Unknown ranking_mode 'fast'. Valid "
                     "modes: classic, intent_aware, auto.\n");
}

TEST_F(BenchmarkCommands, CaptureByFileIdAndItsRefusals) {
  // The id 1 belongs to the picture added by the fixture. The case stores just its file name,
  // without the directory.
  const auto added = run_cli({"benchmark-suite", "capture", "--suite", suite, "--query",
                              "sunny beach", "--file-id", "1", "--db", db, "--rank", "2"});
  EXPECT_EQ(added.code, 0) << added.err;
  // The new case id is put together from the search mode, the words of the query and a three-digit
  // number.
  EXPECT_EQ(added.out,
            "Added case 'text-sunny-beach-001' to " + suite +
                "\n  query:           'sunny beach'\n  expected file:   'beach_sunset.jpg'\n"
                "  acceptable_rank: 2\n");
  // Loading the suite again from disk proves that the file was rewritten in a readable form: two
  // cases before, three now.
  EXPECT_EQ(benchmark::load_suite(suite).cases.size(), 3u);
  EXPECT_EQ(run_cli({"benchmark-suite", "capture", "--suite", suite, "--query", "q"}).err,
            "lumatrove benchmark-suite capture: one of --file or --file-id is required.\n");
  // Exactly one way to name the file is accepted: giving both is refused just like giving none.
  EXPECT_EQ(run_cli({"benchmark-suite", "capture", "--suite", suite, "--query", "q", "--file",
                     "a", "--file-id", "1"}).code, 1);
  const auto unknown = run_cli({"benchmark-suite", "capture", "--suite", suite, "--query", "q",
                                "--file-id", "77", "--db", db});
  EXPECT_EQ(unknown.err, "lumatrove benchmark-suite capture: No file with id=77 found in the "
                         "catalog database\n");
}

TEST_F(BenchmarkCommands, SuiteWithoutSubcommandAndCorpusBenchmark) {
  const auto bare = run_cli({"benchmark-suite"});
  // The code is 1 and not the parser's 2, so the missing word is reported by the command itself.
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.err, "lumatrove benchmark-suite: a subcommand is required (run, capture, "
                      "preview-impact).\n");
  const std::string json_path = (catalog.dir() / "report.json").string();
  const auto bench = run_cli({"benchmark", "--db", db, "--queries", "beach", "--json", json_path});
  EXPECT_EQ(bench.code, 0) << bench.err;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The title appears twice, once above the settings and once at the head of the report.
  EXPECT_EQ(bench.out.rfind("Lumatrove Search Benchmark\nDatabase: " + db +
                                "\nQueries:  1 | Limit: 10 | Vision: False\n\n"
                                "Lumatrove Search Benchmark\n",
                            0),
            0u);
  EXPECT_NE(bench.out.find("\nJSON report written to " + json_path + "\n"), std::string::npos);
  EXPECT_EQ(util::parse_json(*util::read_file(json_path))["queries"][0]["total_results"], 1);
  // "-": the JSON alone on standard output, the text report on standard error.
  const auto piped = run_cli({"benchmark", "--db", db, "--queries", "beach", "--json", "-"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(util::parse_json(piped.out)["queries"][0]["total_results"], 1);
  EXPECT_EQ(piped.err.rfind("Lumatrove Search Benchmark\n", 0), 0u);
  // The dash must not be taken as a file name.
  EXPECT_FALSE(std::filesystem::exists("-"));
  EXPECT_EQ(run_cli({"benchmark", "--db", (catalog.dir() / "none.db").string()}).err,
            "lumatrove benchmark: no database found. Run 'lumatrove scan <path>' first.\n");
}

TEST_F(BenchmarkCommands, VisionModelIsLoadedOnlyForVisionSuitesAndItsFailureIsReported) {
  const std::string visual = catalog.dir()
                                 .write("visual.yaml",
                                        "suite: visual\ncases:\n  - id: v\n    query: a dog\n"
                                        "    search_mode: vision\n    expected:\n"
                                        "      - file: dog.jpg\n")
                                 .string();
  // Parsing by hand gives the arguments needed to call the command function directly, with hooks
  // of the test's own.
  const Parser parser =
      build_parser([] { return std::string("v"); }, standard_commands());
  std::ostringstream sink;
  auto parsed = parser.parse({"benchmark-suite", "run", suite, visual, visual, "--db", db,
                              "--history", history, "--quiet"},
                             sink, sink);
  // A set exit code means that parsing already ended the run, for example with a usage error, so
  // there would be no command to call.
  ASSERT_FALSE(parsed.exit_code);
  int loads = 0;
  BenchmarkHooks hooks;
  // Counts the attempt before throwing, so failed loads are counted too.
  hooks.load_vision = [&loads]() -> std::shared_ptr<vision::VisionProvider> {
    ++loads;
    throw RuntimeError("no weights here");
  };
  std::ostringstream out, err;
  EXPECT_EQ(cmd_benchmark_suite_run(parsed.args, out, err, hooks), 1);
  EXPECT_EQ(loads, 2);  // not for the text suite; again for the second vision suite
  EXPECT_NE(out.str().find("  (vision provider unavailable: no weights here -- vision cases will "
                           "score as not-found)\nSuite: visual"),
            std::string::npos)
      << out.str();
  // The failed load doesn't stop the recording: the text suite is run 1 and the two vision runs
  // are 2 and 3, with their case scored as failed.
  EXPECT_NE(out.str().find("  -> 0/1 passed (run_id=3 in "), std::string::npos);
}

}  // namespace
}  // namespace lumatrove::cli
