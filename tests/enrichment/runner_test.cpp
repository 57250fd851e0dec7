/*
 * Drives EnrichmentRunner over a fixture catalog with a scripted enricher, to pin down what a run
 * records and how it ends. The runner takes candidate files in id order, asks the enricher whether
 * it accepts each one, processes it and writes the outcomes in batches; a session row keeps
 * totals, final status and last error. The tests steer this through the enricher's fields, then
 * read the session, progress and error tables. An unfinished earlier session makes the next run
 * skip its recorded files, so several tests clear tables between cases.
 */
#include "lumatrove/enrichment/runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/process_liveness.h"
#include "tests/enrichment/enrichment_fixture.h"

namespace lumatrove::enrichment {
namespace {

using testing::add_bulk_files;
using testing::add_progress;
using testing::add_session;
using testing::CatalogFixture;
using testing::progress_rows;

// Declines ".txt" files, answers each file with its scripted outcome (success by default) and
// throws for the ids in `throws`.
class ScriptedEnricher : public Enricher {
 public:
  std::string name() const override { return "fake"; }
  std::string describe() const override { return "scripted"; }
  // Can throw here, outside process_file, to hit the runner's own loop; the default 0 matches no
  // file, as bulk ids start at 1 or higher.
  bool is_eligible(const FileRow& row) const override {
    if (row["id"] == refuse_judging) throw RuntimeError("cannot judge");
    return row_extension(row) != ".txt";
  }
  std::optional<std::vector<std::string>> eligible_extensions() const override { return scope; }
  // Notes the id first and runs the hook next, so a file that throws still counts as seen, and the
  // hook runs before this file has an outcome.
  EnrichmentOutcome process_file(db::Connection& conn, const FileRow& row) override {
    const auto id = row["id"].get<std::int64_t>();
    seen.push_back(id);
    if (hook) hook(conn, id);
    if (throws.contains(id)) throw ValueError("bad pixels");
    const auto it = script.find(id);
    const EnrichmentStatus status = it == script.end() ? EnrichmentStatus::SUCCESS : it->second;
    return {status, id, status == EnrichmentStatus::FAILED ? "scripted failure" : ""};
  }

  std::optional<std::vector<std::string>> scope{};
  std::map<std::int64_t, EnrichmentStatus> script{};
  std::set<std::int64_t> throws{};
  std::function<void(db::Connection&, std::int64_t)> hook{};
  std::vector<std::int64_t> seen{};
  std::int64_t refuse_judging = 0;
};

class Runner : public ::testing::Test {
 protected:
  EnrichmentSummary run(EnrichmentOptions options = {}) {
    EnrichmentRunner runner(enricher_, cat_.conn(), options);
    return runner.run();
  }
  Row session(std::int64_t id) {
    return *cat_.conn().query_one("SELECT * FROM enrichment_sessions WHERE id = ?", {id});
  }

  CatalogFixture cat_;
  ScriptedEnricher enricher_;
};

TEST_F(Runner, EmptyCatalogCompletesWithNothingRecorded) {
  const auto summary = run();
  EXPECT_FALSE(summary.interrupted);
  EXPECT_EQ(summary.total_eligible, 0);
  EXPECT_EQ(summary.processed, 0);
  const Row row = session(summary.session_id);
  EXPECT_EQ(row["status"], "complete");
  EXPECT_EQ(row["enricher_name"], "fake");
  // The owner token ties the session to this process; a later run needs it to tell a live session
  // from an abandoned one.
  EXPECT_EQ(row["owner_token"], util::process_token());
  EXPECT_EQ(row["options_json"],
            R"({"limit": null, "missing_only": false, "since_last_scan": false, )"
            R"("repository_id": null, "commit_every": 100})");
  EXPECT_TRUE(row["completed_at"].is_string());
  EXPECT_TRUE(progress_rows(cat_.conn(), "fake").empty());
}

TEST_F(Runner, FlushesEveryHundredOutcomesAndTheRestAtTheEnd) {
  const auto ids = add_bulk_files(cat_, 250);
  // What another connection sees (committed rows only) as each file starts.
  db::Connection other = cat_.open_second();
  std::map<std::int64_t, std::int64_t> committed_at;
  // The hook runs before the file's own outcome exists: at ids[99] 99 outcomes are waiting and
  // none is committed, at ids[100] the first 100 are visible. At ids[249] the count is still 200,
  // and the last 50 come with the final flush.
  enricher_.hook = [&](db::Connection&, std::int64_t id) {
    committed_at[id] = other.scalar("SELECT COUNT(*) FROM enrichment_progress").get<std::int64_t>();
  };
  std::vector<std::int64_t> calls;
  EnrichmentRunner runner(
      enricher_, cat_.conn(), {},
      [&](std::int64_t done, std::int64_t total, std::int64_t, std::int64_t, std::int64_t) {
        calls.push_back(done);
        EXPECT_EQ(total, 250);
      });
  const auto summary = runner.run();

  EXPECT_EQ(committed_at[ids[0]], 0);
  EXPECT_EQ(committed_at[ids[99]], 0);
  EXPECT_EQ(committed_at[ids[100]], 100);
  EXPECT_EQ(committed_at[ids[200]], 200);
  EXPECT_EQ(committed_at[ids[249]], 200);
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM enrichment_progress"), 250);
  EXPECT_EQ(calls.size(), 250u);
  EXPECT_EQ(calls.back(), 250);
  EXPECT_EQ(summary.succeeded, 250);
  EXPECT_EQ(session(summary.session_id)["status"], "complete");
  EXPECT_EQ(session(summary.session_id)["succeeded"], 250);
}

TEST_F(Runner, LimitCountsOutcomesNotDeclinedFiles) {
  // The notes get the lower ids, so a run meets them before the images; were they charged to the
  // limit, a limit of 2 would be used up without processing anything.
  add_bulk_files(cat_, 2, ".txt", "extracted", 0, "note");
  const auto images = add_bulk_files(cat_, 3);
  enricher_.script[images[0]] = EnrichmentStatus::INELIGIBLE;

  // A limit equal to the available work is no interruption: with 3 nothing is left over, with 2
  // one image remains. A limit of 0 leaves all three and counts as interrupted.
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t processed;
    bool interrupted;
  } cases[] = {{0, 0, true}, {2, 2, true}, {3, 3, false}, {std::nullopt, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? *c.limit : -1);
    const auto summary = run({.limit = c.limit});
    EXPECT_EQ(summary.processed, c.processed);
    EXPECT_EQ(summary.interrupted, c.interrupted);
    EXPECT_EQ(summary.total_eligible, 5) << "declined files are still candidates";
    EXPECT_EQ(session(summary.session_id)["status"], c.interrupted ? "interrupted" : "complete");
    // Interrupted sessions are resumed from, so clear them between cases.
    cat_.conn().execute("DELETE FROM enrichment_progress");
    cat_.conn().commit();
  }
  // The declined ".txt" files never get a row; the "ineligible" outcome does.
  run();
  const auto rows = progress_rows(cat_.conn(), "fake");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::make_pair(images[0], std::string("ineligible")));
}

TEST_F(Runner, ThrowingEnricherBecomesAFailedOutcomeAndTheRunGoesOn) {
  const auto ids = add_bulk_files(cat_, 3);
  // One file throws and another returns FAILED: both count as failed and leave an error row, but
  // the thrown one gets a prefix and the exception's type name in its message.
  enricher_.throws = {ids[1]};
  enricher_.script[ids[2]] = EnrichmentStatus::FAILED;
  const auto summary = run();
  EXPECT_FALSE(summary.interrupted);
  EXPECT_EQ(summary.succeeded, 1);
  EXPECT_EQ(summary.failed, 2);
  const auto errors = cat_.conn().query(
      "SELECT file_id, error_message FROM enrichment_errors WHERE session_id = ? ORDER BY id",
      {summary.session_id});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["file_id"], ids[1]);
  EXPECT_EQ(errors[0]["error_message"], "Unhandled enricher exception: ValueError: bad pixels");
  EXPECT_EQ(errors[1]["error_message"], "scripted failure");
  EXPECT_EQ(session(summary.session_id)["failed"], 2);
}

TEST_F(Runner, ResumesAfterAnInterruptedOrDeadSessionButCountsEveryCandidate) {
  const auto ids = add_bulk_files(cat_, 5);
  // Whether a "running" session is resumed hangs on its owner token: this process's own token
  // marks it as live, so its files are processed again from the start.
  struct Case {
    const char* status;
    Json owner;
    bool resumes;
  } cases[] = {{"interrupted", nullptr, true},
               {"running", "999999999-1970-01-01T00:00:00Z", true},  // its process died
               {"running", util::process_token(), false},            // still running
               {"complete", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case's run leaves a session and progress rows of its own, so both tables are emptied to
    // make `old` the one earlier session.
    cat_.conn().execute("DELETE FROM enrichment_progress");
    cat_.conn().execute("DELETE FROM enrichment_sessions");
    cat_.conn().commit();
    const auto old = add_session(cat_.conn(), "fake", "2026-01-01T00:00:00Z", c.status, c.owner);
    for (int i = 0; i < 3; ++i) add_progress(cat_.conn(), ids[i], "fake", "success", old);
    enricher_.seen.clear();
    const auto summary = run();
    // The three files of the old session still count as eligible; resuming only shortens what is
    // processed, to ids[3] and ids[4].
    EXPECT_EQ(summary.total_eligible, 5);
    EXPECT_EQ(enricher_.seen.size(), c.resumes ? 2u : 5u);
    if (c.resumes) EXPECT_EQ(enricher_.seen.front(), ids[3]);
  }
}

TEST_F(Runner, ResumeSetBeyondTheVariableLimitIsExcluded) {
  // 40,000 finished ids exceed SQLite's usual default cap on bound variables (32,766), so a query
  // with one placeholder per id would fail. The ids are consecutive, so the comparison below picks
  // exactly the first 40,000 files and leaves five.
  const auto ids = add_bulk_files(cat_, 40'005);
  const auto old = add_session(cat_.conn(), "fake", "2026-01-01T00:00:00Z", "interrupted");
  cat_.conn().execute(
      "INSERT INTO enrichment_progress SELECT id, 'fake', ?, 'success', 'x' FROM files "
      "WHERE id <= ?",
      {old, ids[40'000 - 1]});
  cat_.conn().commit();
  const auto summary = run();
  EXPECT_EQ(summary.total_eligible, 40'005);
  EXPECT_EQ(summary.processed, 5);
  EXPECT_EQ(enricher_.seen.front(), ids[40'000]);
}

TEST_F(Runner, MissingOnlyRetriesAllButSuccessAndMissingSource) {
  const auto ids = add_bulk_files(cat_, 6);
  // A complete session brings no resume set, so the selection comes from missing_only alone.
  // ids[5] gets no row at all and is still picked.
  const auto s = add_session(cat_.conn(), "fake", "2026-01-01T00:00:00Z", "complete");
  const char* statuses[] = {"success", "missing_source", "failed", "skipped", "ineligible"};
  for (int i = 0; i < 5; ++i) add_progress(cat_.conn(), ids[i], "fake", statuses[i], s);
  // Another enricher's failure must not bring ids[0] back, since its "fake" row says success.
  add_progress(cat_.conn(), ids[0], "other", "failed", s);
  const auto summary = run({.missing_only = true});
  EXPECT_EQ(enricher_.seen, (std::vector<std::int64_t>{ids[2], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(summary.total_eligible, 4);
}

TEST_F(Runner, CandidateFiltersNarrowTheStream) {
  const auto drive = cat_.default_drive();
  const auto other = cat_.add_drive("/vol/other");
  // add_bulk_files takes the drive's highest scan id, so the order matters: `old` belongs to this
  // scan, and files added after the next add_scan belong to `latest`.
  cat_.add_scan(drive);
  const auto old = add_bulk_files(cat_, 2, ".jpg", "extracted", drive, "old");
  const auto latest = cat_.add_scan(drive);
  const auto fresh = add_bulk_files(cat_, 1, ".JPG", "skipped", drive, "new");
  // Belongs to the latest scan, but its status keeps it out of every expected list.
  add_bulk_files(cat_, 1, ".png", "hashed", drive, "pending");
  // A running scan does not serve as the drive's latest one, which leaves since_last_scan nothing
  // to select here.
  cat_.add_scan(other, "running");
  const auto far = add_bulk_files(cat_, 1, ".jpg", "unsupported", other, "far");
  ASSERT_EQ(cat_.conn().scalar("SELECT scan_id FROM files WHERE id = ?", {fresh[0]}), latest);

  // Extensions compare without case and empty members are dropped: {".JPG", "", ".gif"} acts as
  // two extensions, and {""} as no restriction at all.
  struct Case {
    const char* name;
    EnrichmentOptions options;
    std::optional<std::vector<std::string>> scope;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"all enrichable", {}, {}, {old[0], old[1], fresh[0], far[0]}},
      {"one repository", {.repository_id = other}, {}, {far[0]}},
      {"latest scan of each drive", {.since_last_scan = true}, {}, {fresh[0]}},
      {"repository without complete scan",
       {.since_last_scan = true, .repository_id = other},
       {},
       {}},
      {"extension scope",
       {},
       std::vector<std::string>{".JPG", "", ".gif"},
       {old[0], old[1], fresh[0], far[0]}},
      {"only empty scope members",
       {},
       std::vector<std::string>{""},
       {old[0], old[1], fresh[0], far[0]}},
      {"scope without a match", {}, std::vector<std::string>{".gif"}, {}},
  };
  // Progress is not cleared: each run ends complete, so the next one starts from the full
  // candidate list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enricher_.seen.clear();
    enricher_.scope = c.scope;
    const auto summary = run(c.options);
    EXPECT_EQ(enricher_.seen, c.expected);
    EXPECT_EQ(summary.total_eligible, static_cast<std::int64_t>(c.expected.size()));
  }
  // An empty scope handed to the builder directly matches nothing.
  EXPECT_EQ(db::count_enrichment_candidate_files(
                cat_.conn(), candidate_filter({}, std::nullopt, "fake", std::vector<std::string>{})),
            0);
}

TEST_F(Runner, StopFinishesTheFileInHand) {
  const auto ids = add_bulk_files(cat_, 3);
  // Stopping at ids[1] leaves ids[2] undone, so the run is interrupted after 2 files; stopping at
  // the last file leaves nothing, and the run counts as complete.
  struct Case {
    std::size_t stop_at;
    bool interrupted;
  } cases[] = {{1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_at);
    cat_.conn().execute("DELETE FROM enrichment_progress");
    cat_.conn().execute("DELETE FROM enrichment_sessions");
    cat_.conn().commit();
    enricher_.seen.clear();
    EnrichmentRunner runner(enricher_, cat_.conn());
    enricher_.hook = [&](db::Connection&, std::int64_t id) {
      if (id == ids[c.stop_at]) runner.stop();
    };
    const auto summary = runner.run();
    EXPECT_EQ(summary.interrupted, c.interrupted);
    EXPECT_EQ(summary.processed, static_cast<std::int64_t>(c.stop_at + 1));
    EXPECT_EQ(progress_rows(cat_.conn(), "fake").size(), c.stop_at + 1) << "the last is recorded";
    EXPECT_EQ(session(summary.session_id)["status"], c.interrupted ? "interrupted" : "complete");
  }
}

TEST_F(Runner, FailingFinalFlushEndsTheSessionFailed) {
  add_bulk_files(cat_, 2);
  // Two outcomes stay below the batch size of 100, so the first insert, and with it the abort,
  // comes in the final flush. The trigger sits on the progress table alone, which leaves the
  // session row writable.
  cat_.conn().execute(
      "CREATE TRIGGER refuse_progress BEFORE INSERT ON enrichment_progress "
      "BEGIN SELECT RAISE(ABORT, 'progress refused'); END");
  EnrichmentRunner runner(enricher_, cat_.conn());
  EXPECT_THROW(runner.run(), db::SqliteError);
  EXPECT_EQ(enricher_.seen.size(), 2u);
  const Row row = *cat_.conn().query_one("SELECT * FROM enrichment_sessions");
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["last_error"], "progress refused");
  // Counts what the enricher returned, not what was stored: the trigger let no progress row
  // through.
  EXPECT_EQ(row["succeeded"], 2);
  EXPECT_TRUE(row["completed_at"].is_string());
  EXPECT_FALSE(cat_.conn().in_transaction());
}

TEST_F(Runner, LoopFailureEndsInterruptedWithTheError) {
  const auto ids = add_bulk_files(cat_, 3);
  // An exception from is_eligible, unlike one from process_file, ends the loop: ids[0] is done,
  // ids[1] cannot be judged and ids[2] is not processed. run() still returns a summary instead of
  // throwing.
  enricher_.refuse_judging = ids[1];
  const auto summary = run();
  EXPECT_TRUE(summary.interrupted);
  EXPECT_EQ(summary.processed, 1);
  const Row row = session(summary.session_id);
  EXPECT_EQ(row["status"], "interrupted");
  EXPECT_EQ(row["last_error"], "cannot judge");
  EXPECT_EQ(progress_rows(cat_.conn(), "fake").size(), 1u) << "the pending outcome is flushed";
}

}  // namespace
}  // namespace lumatrove::enrichment
