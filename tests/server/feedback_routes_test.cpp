// The relevance feedback routes through a running server: refusals, record and replace, label
// filters by the normalised label, the summary, the CSV export, and judgements of another catalog.
#include <gtest/gtest.h>

#include <thread>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/sidecar_store.h"
#include "lumatrove/feedback/feedback_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using testing::HttpReply;

// The user's stores live in the home folder, which the tests of one process share: each test
// starts without them.
struct FreshUserStores {
  FreshUserStores() {
    db::delete_sidecar_store(collections::resolve_collections_db_path());
    db::delete_sidecar_store(feedback::resolve_feedback_db_path());
  }
};

class FeedbackRoutes : public ::testing::Test {
 protected:
  // Stands above srv so that the old stores are deleted before the server starts.
  FreshUserStores fresh_stores;
  // Posts the body as given, so tests can also send an empty or malformed one.
  HttpReply submit(const std::string& body) {
    return testing::post(srv.port(), "/feedback/relevance", body);
  }
  ArchiveServer srv;
};

TEST_F(FeedbackRoutes, RefusalsCarryTheirStatusAndMessage) {
  // The accepted labels in the order the server names them, with the closing full stop.
  const std::string labels = "correct, useful, not_useful, wrong_modality, wrong_file.";
  // The first field is either "POST", meaning the body goes to the submit route, or the target of
  // a GET. The export case with both a bad label and a bad format fixes the order of the checks:
  // the label is reported first.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "", "Request body is required."},
      {"POST", "[1]", "Request body must be a JSON object."},
      {"POST", R"({"query": "  ", "file_id": 1, "label": "correct"})", "\"query\" is required."},
      {"POST", R"({"query": "cat", "file_id": "abc", "label": "correct"})",
       "\"file_id\" must be an integer."},
      {"POST", R"({"query": "cat", "file_id": 1})",
       "Invalid or missing \"label\". Must be one of: " + labels},
      {"POST", R"({"query": "cat", "file_id": 1, "label": "great"})",
       "Invalid or missing \"label\". Must be one of: " + labels},
      {"/feedback/relevance?file_id=x", "", "\"file_id\" must be an integer."},
      {"/feedback/relevance?label=great", "", "Invalid \"label\". Must be one of: " + labels},
      {"/feedback/export?label=great&format=xml", "",
       "Invalid \"label\". Must be one of: " + labels},
      {"/feedback/export?format=xml", "", "\"format\" must be 'json' or 'csv'."},
  };
  for (const auto& [target, body, error] : cases) {
    SCOPED_TRACE(target + " " + body);
    const HttpReply reply = target == "POST" ? submit(body) : testing::get(srv.port(), target);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], error);
  }
}

TEST_F(FeedbackRoutes, ARepeatedJudgementReplacesTheFirstAndLabelsFilterByTheirNormalForm) {
  // A lenient first submission: the id is a string, the label has spaces and capitals, and the
  // rank is not a number. All are accepted, with the label stored as "correct".
  HttpReply r = submit(
      R"({"query": "Red  Car", "file_id": "7", "label": " CORRECT ", "original_rank": "x"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(testing::object_keys(r.json()),
            (std::vector<std::string>{"id", "status", "file_id", "label", "ranking_mode", "note"}));
  EXPECT_EQ(r.json()["status"], "recorded");
  EXPECT_EQ(r.json()["label"], "correct");
  // No ranking mode was sent, so this is the default.
  EXPECT_EQ(r.json()["ranking_mode"], "classic");
  const std::int64_t id = r.json()["id"];

  // "Red  Car" and " red car" both normalise to "red car", and 7.9 is cut to 7. Query, file and
  // ranking mode therefore match the first row, which is updated and keeps its id, though the
  // status is still 201.
  r = submit(R"({"query": " red car", "file_id": 7.9, "label": "wrong_file"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.json()["status"], "updated");
  EXPECT_EQ(r.json()["id"], id);
  // Another ranking mode is another judgement.
  EXPECT_EQ(submit(R"({"query": "red car", "file_id": 7, "label": "useful",
                       "ranking_mode": "photo_first"})")
                .json()["status"],
            "recorded");

  Json found = srv.ok("/feedback/relevance?query=RED%20CAR&file_id=7&ranking_mode=classic");
  EXPECT_EQ(found["normalized_query"], "red car");
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["feedback"][0]["label"], "wrong_file");
  // An unusable or absent rank is stored as null and does not refuse the judgement.
  EXPECT_TRUE(found["feedback"][0]["original_rank"].is_null());

  // A label written in capitals filters by the stored lower-case form.
  found = srv.ok("/feedback/relevance?label=Useful");
  EXPECT_EQ(found["count"], 1);
  EXPECT_TRUE(found["query"].is_null());
  EXPECT_EQ(srv.ok("/feedback/export?label=WRONG_FILE")["count"], 1);

  // Unlike a missing value, 0 is taken literally and gives an empty recent list.
  const Json summary = srv.ok("/feedback/summary?recent=0");
  // Three submissions left two rows, because the second replaced the first. That is also why
  // "correct" stands at 0: labels without rows are still listed.
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["by_label"]["wrong_file"], 1);
  EXPECT_EQ(summary["by_label"]["correct"], 0);
  EXPECT_EQ(summary["recent"], Json::array());
  EXPECT_EQ(summary["labels"].size(), 5u);
}

TEST_F(FeedbackRoutes, TheCsvExportEndsEveryLineWithCrLf) {
  // The format is trimmed and lower-cased. With no judgements the export is still a valid table
  // holding just the header line.
  HttpReply csv = testing::get(srv.port(), "/feedback/export?format=%20CSV%20");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body,
            "id,created_at,query,normalized_query,file_id,file_path,ranking_mode,original_rank,"
            "adjusted_rank,label,note,suite_name,case_id\r\n");
  EXPECT_EQ(csv.headers.at("content-disposition"), "attachment; filename=relevance_feedback.csv");
  // This query holds a comma and quotes, and the note a line break, so all of them need CSV
  // quoting.
  submit(R"({"query": "a, \"b\"", "file_id": 1, "label": "useful", "note": "two\nlines"})");
  csv = testing::get(srv.port(), "/feedback/export?format=csv");
  // The query a, "b" is written as "a, ""b""": quotes around the field and each inner quote
  // doubled. It appears twice because the normalised query is the same text, followed by file id
  // 1.
  EXPECT_NE(csv.body.find(",\"a, \"\"b\"\"\",\"a, \"\"b\"\"\",1,"), std::string::npos) << csv.body;
  // The line break inside a quoted note stays a bare LF; only the ends of rows are CRLF.
  EXPECT_NE(csv.body.find("\"two\nlines\""), std::string::npos);
  EXPECT_EQ(csv.body.substr(csv.body.size() - 2), "\r\n");
}

// First submissions of one key at once: each is answered 201, one row remains.
TEST_F(FeedbackRoutes, RacingFirstSubmissionsAllSucceed) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<long> statuses(6, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      statuses[i] = submit(R"({"query": "race", "file_id": 3, "label": "useful"})").status;
    });
  }
  // All threads must have finished before the statuses are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<long>(statuses.size(), 201));
  EXPECT_EQ(srv.ok("/feedback/relevance?query=race")["count"], 1);
}

// Judgements made under another catalog are listed as such and never found by a keyed look-up.
TEST_F(FeedbackRoutes, JudgementsOfAnotherCatalogAreMarkedAfterASwitch) {
  ASSERT_EQ(submit(R"({"query": "cat", "file_id": 1, "label": "correct"})").status, 201);
  testing::CatalogFixture other;
  // Switches the running server, with no restart; the feedback store is the same one as before.
  srv.state().setup().switch_catalogue(other.db_path().string());
  // The same query and file id exist in the store, but under the other catalog, where file 1 is
  // another file.
  EXPECT_EQ(srv.ok("/feedback/relevance?query=cat")["count"], 0);
  // Without a query or file id the route lists recent judgements of any catalog, marking those
  // from elsewhere.
  const Json recent = srv.ok("/feedback/relevance");
  ASSERT_EQ(recent["count"], 1);
  EXPECT_EQ(recent["feedback"][0]["other_catalog"], true);
  // "recorded" and not "updated": the catalog is part of what makes two judgements the same, so
  // the old one is not overwritten.
  EXPECT_EQ(submit(R"({"query": "cat", "file_id": 1, "label": "useful"})").json()["status"],
            "recorded");
}

}  // namespace
}  // namespace lumatrove::server
