// Tests of the relevance feedback store: keys and replacement, labels, lookups, the summary, the
// CSV export, racing submissions and the catalog each judgement belongs to.
#include "lumatrove/feedback/feedback_store.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/process.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::feedback {
namespace {

using lumatrove::testing::TempDir;

// The file id and label are Json so that a test can pass the wrong types, as a request body could.
FeedbackInput judgement(std::string query, Json file_id, Json label, std::string mode = "classic") {
  FeedbackInput in;
  in.query = std::move(query);
  in.file_id = std::move(file_id);
  in.label = std::move(label);
  in.ranking_mode = std::move(mode);
  return in;
}

// Gives the message of the refusal, or an empty string if the judgement was accepted. Exceptions
// of other types pass through and fail the test.
std::string error_of(FeedbackStore& store, const FeedbackInput& in) {
  try {
    record_feedback(store, in);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

class FeedbackStoreTest : public ::testing::Test {
 protected:
  // The "nested" folder does not exist yet, so opening the store has to create it.
  std::filesystem::path path() const { return dir / "nested" / "relevance_feedback.db"; }
  TempDir dir;
  // Must follow dir: this initialiser calls path(), which reads it.
  FeedbackStore store = open_feedback_db(path(), "catalog-a");
};

TEST_F(FeedbackStoreTest, ASecondJudgementOfAKeyReplacesTheFirst) {
  auto first = judgement("Red  Car", 7, "not_useful");
  first.created_at = "2026-01-01T00:00:00Z";
  first.note = "old";
  const auto a = record_feedback(store, first);
  EXPECT_TRUE(a.created);
  // The same key in another spelling: both queries normalise to "red car", and the text "7" is the
  // same file id as the number 7.
  auto second = judgement(" red car ", "7", "  USEFUL ");
  second.created_at = "2026-02-02T00:00:00Z";
  const auto b = record_feedback(store, second);
  // The replacement updates the row in place, so the id handed out for the first judgement stays
  // valid.
  EXPECT_FALSE(b.created);
  EXPECT_EQ(b.id, a.id);
  const auto rows = get_all_feedback(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "useful");
  // The query is kept as typed, spaces included. The normalised form used for matching is a column
  // of its own.
  EXPECT_EQ(rows[0].query, " red car ");
  EXPECT_EQ(rows[0].normalized_query, "red car");
  EXPECT_EQ(rows[0].created_at, "2026-02-02T00:00:00Z");
  // The whole judgement is replaced, not merged: the second had no note, so "old" is gone.
  EXPECT_FALSE(rows[0].note);

  // Another ranking mode is another key.
  EXPECT_TRUE(record_feedback(store, judgement("red car", 7, "correct", "auto")).created);
  EXPECT_EQ(get_feedback_for_query(store, "RED CAR").size(), 2u);
  EXPECT_EQ(get_feedback_for_query(store, "red car", 7, "auto").size(), 1u);
  // With no mode named there are two candidates, and the one recorded last is returned.
  EXPECT_EQ(get_feedback_status(store, "red car", 7)->ranking_mode, "auto");
  EXPECT_FALSE(get_feedback_status(store, "red car", 8));
  EXPECT_EQ(get_feedback_by_id(store, a.id)->label, "useful");
}

TEST_F(FeedbackStoreTest, InvalidInputIsRefusedAndWritesNothing) {
  EXPECT_EQ(error_of(store, judgement("q", 1, "maybe")),
            "Unknown feedback label 'maybe'. Valid labels: correct, useful, not_useful, "
            "wrong_modality, wrong_file.");
  // Type names in these messages follow Python: int for a number, NoneType for null.
  EXPECT_EQ(error_of(store, judgement("q", 1, 3)), "Feedback label must be a string, got int.");
  EXPECT_EQ(error_of(store, judgement("q", 1, nullptr)),
            "Feedback label must be a string, got NoneType.");
  EXPECT_EQ(error_of(store, judgement("q", "abc", "correct")),
            "file_id must be an integer, got 'abc'.");
  // Validation comes before the write, so the four refusals left no row.
  EXPECT_EQ(get_feedback_summary(store).total, 0);
  EXPECT_TRUE(is_valid_label(Json(" Wrong_File")));
  // A label of the wrong type is simply invalid here; this check does not throw as recording does.
  EXPECT_FALSE(is_valid_label(Json(1)));
  EXPECT_EQ(normalize_feedback_query(std::nullopt), "");
  // Tabs and runs of spaces each become one space, and the ends are trimmed.
  EXPECT_EQ(normalize_feedback_query("  A\tB  c "), "a b c");
}

// Filters take the label in the form it is stored in.
TEST_F(FeedbackStoreTest, LabelFiltersUseTheNormalisedLabel) {
  record_feedback(store, judgement("q", 1, "correct"));
  record_feedback(store, judgement("q", 2, "wrong_file"));
  record_feedback(store, judgement("q", 3, "correct"));
  const auto recent = get_recent_feedback(store, 50, Json(" Correct "));
  ASSERT_EQ(recent.size(), 2u);
  // Recent feedback runs newest first, so file 3 leads. The full listing below runs oldest first
  // and starts with file 1.
  EXPECT_EQ(recent[0].file_id, 3);
  EXPECT_EQ(get_all_feedback(store, Json("CORRECT"))[0].file_id, 1);
  EXPECT_EQ(get_recent_feedback(store, 1).size(), 1u);
  // An unknown label in a filter is an error. An empty result would look like "no such
  // judgements".
  EXPECT_THROW(get_all_feedback(store, Json("maybe")), ValueError);
}

TEST_F(FeedbackStoreTest, SummaryCountsEveryLabelAndGroupsQueries) {
  Json empty = get_feedback_summary(store).to_json();
  // Labels without judgements are still listed with 0, in a fixed order.
  EXPECT_EQ(empty.dump(), R"({"total":0,"by_label":{"correct":0,"useful":0,"not_useful":0,)"
                          R"("wrong_modality":0,"wrong_file":0},"by_query":[]})");
  record_feedback(store, judgement("beta", 1, "correct"));
  record_feedback(store, judgement("Alpha", 1, "useful"));
  record_feedback(store, judgement("alpha", 2, "useful"));
  record_feedback(store, judgement("gamma", 1, "useful"));
  const FeedbackSummary s = get_feedback_summary(store);
  EXPECT_EQ(s.total, 4);
  // Index 1 is "useful", by the label order shown in the empty summary above.
  EXPECT_EQ(s.by_label[1], 3);
  ASSERT_EQ(s.by_query.size(), 3u);
  EXPECT_EQ(s.by_query[0].normalized_query, "alpha");
  EXPECT_EQ(s.by_query[0].query, "alpha");  // the greatest text: lower case sorts after capitals
  EXPECT_EQ(s.by_query[0].count, 2);
  // "beta" and "gamma" tie at one judgement, and "beta" comes first.
  EXPECT_EQ(s.by_query[1].normalized_query, "beta");
}

TEST_F(FeedbackStoreTest, CsvQuotesWhereNeededAndEndsLinesWithCrLf) {
  // An empty export still has its header line.
  EXPECT_EQ(feedback_to_csv({}),
            "id,created_at,query,normalized_query,file_id,file_path,ranking_mode,original_rank,"
            "adjusted_rank,label,note,suite_name,case_id\r\n");
  auto in = judgement("red car", 4, "correct");
  in.created_at = "2026-03-01T10:00:00Z";
  in.note = "close, but \"no\"";
  in.original_rank = 2;
  record_feedback(store, in);
  const std::string csv = feedback_to_csv(get_all_feedback(store));
  // Skips the header and its two line-end characters. Missing values are empty fields, and the
  // note is the one field quoted, with its inner quotes doubled.
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
            "1,2026-03-01T10:00:00Z,red car,red car,4,,classic,2,,correct,"
            "\"close, but \"\"no\"\"\",,\r\n");
  const Json dicts = feedback_rows_to_dicts(get_all_feedback(store));
  EXPECT_EQ(dicts[0].size(), 13u);
  // A missing value keeps its key and becomes null, so a row has 13 entries whatever was filled
  // in.
  EXPECT_EQ(dicts[0]["file_path"], nullptr);
}

// The export as a spreadsheet or script reads it.
TEST_F(FeedbackStoreTest, CsvReadsBackThroughPythonsCsvModule) {
  auto in = judgement("multi\nline, \"query\"", 4, "wrong_modality");
  in.file_path = "/vol/a,b.jpg";
  in.note = "x";
  record_feedback(store, in);
  const auto file = dir.write("out.csv", feedback_to_csv(get_all_feedback(store)));
  // Opening with newline='' stops Python from translating line ends, so the reader sees the line
  // break inside the quoted query as it was written.
  const auto run = util::run_process(
      {"python3", "-c",
       "import csv, json, sys\n"
       "with open(sys.argv[1], newline='') as f: print(json.dumps(list(csv.reader(f))))",
       file.string()});
  // Has to come before the check of the exit status, since a machine without Python would
  // otherwise fail the test and not skip it.
  if (run.start_failed) GTEST_SKIP() << "python3 is not installed";
  ASSERT_TRUE(run.ok()) << run.stderr_text;
  const Json rows = Json::parse(run.stdout_text);
  // The header and one record: the line break inside the query did not split the row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][12], "case_id");
  EXPECT_EQ(rows[1][2], "multi\nline, \"query\"");
  EXPECT_EQ(rows[1][5], "/vol/a,b.jpg");
  EXPECT_EQ(rows[1][9], "wrong_modality");
  EXPECT_EQ(rows[1][8], "");
}

// Racing first submissions of one key all succeed; one row stays and one of them made it.
TEST_F(FeedbackStoreTest, RacingFirstSubmissionsAllSucceed) {
  constexpr int kWriters = 6;
  std::barrier start(kWriters);
  std::atomic<int> created = 0;
  std::atomic<int> failed = 0;
  {
    // Leaving this block joins the threads, so the counters are final when they are read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Each thread opens its own connection before the barrier, so it is the submissions that
        // collide and not the opening of the file.
        FeedbackStore mine = open_feedback_db(path(), "catalog-a");
        start.arrive_and_wait();
        try {
          if (record_feedback(mine, judgement("race", 9, i % 2 ? "correct" : "useful")).created) {
            ++created;
          }
        } catch (const std::exception&) {
          // An exception that escaped a thread would end the whole program, so it is counted here
          // and checked afterwards.
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(created, 1);
  // The labels alternate between writers, and which of them remains is left open because it
  // depends on the order of the race.
  EXPECT_EQ(get_all_feedback(store).size(), 1u);
}

// Judgements name one catalog's file ids: another catalog's lookups never see them.
TEST_F(FeedbackStoreTest, KeyedLookupsSeeOnlyTheCallersCatalog) {
  record_feedback(store, judgement("cat", 5, "correct"));
  FeedbackStore other = open_feedback_db(path(), "catalog-b");
  EXPECT_TRUE(get_feedback_for_query(other, "cat").empty());
  EXPECT_FALSE(get_feedback_status(other, "cat", 5));
  // The catalog is part of the key, so the same query, file id and mode make a new row here.
  EXPECT_TRUE(record_feedback(other, judgement("cat", 5, "wrong_file")).created);
  EXPECT_EQ(get_feedback_status(store, "cat", 5)->label, "correct");
  // The full listing is not limited to the caller's catalog; the catalog field tells the rows
  // apart.
  const auto all = get_all_feedback(store);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].catalog, "catalog-a");
  EXPECT_EQ(all[1].catalog, "catalog-b");
}

TEST_F(FeedbackStoreTest, StoreLivesUnderHomeAndIsOwnerOnly) {
  // HOME must be set in the test's environment, because a std::string cannot be built from a null
  // pointer.
  EXPECT_EQ(resolve_feedback_db_path(),
            std::string(std::getenv("HOME")) + "/.lumatrove/relevance_feedback.db");
  EXPECT_EQ(resolve_feedback_db_path("given.db"), "given.db");
  // The mask keeps the nine permission bits. They must equal 0600 exactly, so access for the group
  // or others fails the test too.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace lumatrove::feedback
