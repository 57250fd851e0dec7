// The preview job: counters and per-file records, re-runs, limits, cancellation, stale-job
// recovery by process liveness, conflicts and the batched in-flight marks.
#include "lumatrove/preview/job.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/imaging/image_library.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/process_census.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using lumatrove::testing::marked_image;
using lumatrove::testing::save_image;

// Opens in binary mode so that the bytes come back unchanged; the empty braces are the
// end-of-stream iterator. A file that cannot be opened reads as an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A token is a process id, a dash and that process's start time. This id lies above the largest
// one Linux hands out, so no live process can match it.
constexpr const char* kDeadToken = "999999999-2020-01-01T00:00:00Z";

// Each test gets a fresh catalogue with one connected drive at vol/ and a preview folder beside
// it. Helpers put files, metadata and preview_state rows in place, run() takes a job to its end,
// and the assertions read the rows back. The manager receives the database path rather than the
// fixture's connection, so helpers that write state commit at once; uncommitted rows would be
// invisible to any other connection.
class PreviewJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imaging::ensure_image_library());
    drive_ = cat_.add_drive(volume().string());
    // The drive must be on record as connected, because generate_missing takes up offline records
    // again only on connected drives.
    db::update_repository_presence(cat_.conn(), drive_, true);
  }

  fs::path volume() const { return cat_.dir() / "vol"; }
  fs::path previews() const { return cat_.dir() / "previews"; }

  // Saves a small image as vol/<name> and catalogues it.
  std::int64_t add_image(const std::string& name, const char* mime = "image/jpeg") {
    fs::create_directories(volume());
    save_image(marked_image(80, 60), volume() / name);
    return add_entry(name, mime);
  }
  // Catalogues vol/<name> without writing it.
  std::int64_t add_entry(const std::string& name, const char* mime = "image/jpeg") {
    return cat_.add_file({.drive_id = drive_,
                          .path = (volume() / name).string(),
                          .mime_type = std::string(mime),
                          .status = std::string("extracted")});
  }
  void truncate(const std::string& name) {
    // The whole file has to be read before the stream below opens, since trunc empties it at once.
    // Keeping the first half leaves the header in place, so the file still looks like an image but
    // fails to decode.
    const std::string whole = bytes_of(volume() / name);
    std::ofstream(volume() / name, std::ios::binary | std::ios::trunc)
        << whole.substr(0, whole.size() / 2);
  }
  // A preview on record: the file at previews/<id>.jpg holding "old", the row "available".
  void give_preview(std::int64_t id, long long version, Json meta = Json::object()) {
    fs::create_directories(previews());
    const fs::path thumb = previews() / (std::to_string(id) + ".jpg");
    // The content is deliberately no image: comparing it with "old" later shows whether a job
    // replaced the file. The temporary stream closes at the end of the statement, so the bytes are
    // on disk before the row refers to them.
    std::ofstream(thumb) << "old";
    // meta is a by-value copy, so the path joins the caller's other columns without changing the
    // caller's object.
    meta["thumbnail_path"] = thumb.string();
    cat_.add_meta(id, meta);
    record(id, "available", version);
  }
  void record(std::int64_t id, const std::string& state, std::optional<long long> version,
              std::int64_t retry = 0) {
    // Only a "failed" row gets an error category and message; other states store NULL there.
    // Without a version the column is NULL, which is how a file that never had a preview looks.
    cat_.conn().execute(
        "INSERT OR REPLACE INTO preview_state (file_id, state, engine, engine_version, "
        "error_category, error_message, retry_count) VALUES (?, ?, 'image-raster', ?, ?, ?, ?)",
        {id, state, version ? Json(*version) : Json(nullptr),
         state == "failed" ? Json("decode") : Json(nullptr),
         state == "failed" ? Json("cannot decode image: old") : Json(nullptr), retry});
    cat_.conn().commit();
  }
  // A file without a record gives an empty object, so state_row(id).empty() asks whether the row
  // is absent, which differs from a row whose fields are NULL.
  Row state_row(std::int64_t id) {
    return cat_.conn()
        .query_one("SELECT * FROM preview_state WHERE file_id = ?", {id})
        .value_or(Row::object());
  }
  Json thumbnail(std::int64_t id) {
    return cat_.conn().scalar("SELECT thumbnail_path FROM file_metadata WHERE file_id = ?", {id});
  }
  std::int64_t count(const std::string& sql) { return cat_.conn().scalar(sql).get<std::int64_t>(); }
  // The token is Json rather than a string so that a null can be stored for a job that has none.
  // The returned id is read before the commit, straight after the insert it belongs to.
  std::int64_t insert_running_job(const Json& token) {
    cat_.conn().execute(
        "INSERT INTO preview_jobs (operation, status, started_at, process_token) "
        "VALUES ('generate_missing', 'running', '2026-01-01T00:00:00Z', ?)",
        {token});
    const std::int64_t id = cat_.conn().last_insert_rowid();
    cat_.conn().commit();
    return id;
  }

  // The fifth argument of start() makes the job run in the calling thread, so the status returned
  // here is final. Tests that call start() without it get a worker thread and must join it before
  // reading results.
  JobProgress run(Operation op, std::optional<std::int64_t> limit = std::nullopt,
                  const FormatKeys& formats = std::nullopt) {
    jobs_.start(op, std::nullopt, formats, nullptr, true, limit);
    return jobs_.status();
  }

  // cat_ must stay above jobs_: the manager is built from its paths, and members are destroyed in
  // reverse order, so the manager goes before the catalogue it works on.
  CatalogFixture cat_;
  std::int64_t drive_ = 0;
  PreviewJobManager jobs_{cat_.db_path(), previews()};
};

TEST_F(PreviewJob, GenerateMissingRecordsEveryOutcome) {
  const std::int64_t jpeg = add_image("a.jpg");
  const std::int64_t png = add_image("b.png", "image/png");
  const std::int64_t cut = add_image("c.jpg");
  truncate("c.jpg");
  // This file is catalogued but never written, so on a connected drive its source is simply
  // missing.
  const std::int64_t gone = add_entry("d.jpg");

  const JobProgress p = run(Operation::generate_missing);
  EXPECT_EQ(p.status, "complete");
  EXPECT_EQ(p.total_estimated, 4);
  // Every file lands in exactly one outcome: 2 succeeded + 0 skipped + 1 failed + 1 offline = 4
  // processed. The summary leaves out the zero skipped count.
  EXPECT_EQ(std::make_tuple(p.processed, p.succeeded, p.skipped, p.failed, p.offline),
            std::make_tuple(4, 2, 0, 1, 1));
  EXPECT_EQ(p.summary(),
            "Finished: 4 processed, 2 succeeded, 1 skipped because the original drive is "
            "offline, 1 preview could not be generated.");
  ASSERT_TRUE(p.completed_at.has_value());

  for (const std::int64_t id : {jpeg, png}) {
    SCOPED_TRACE(id);
    const Row row = state_row(id);
    EXPECT_EQ(row["state"], "available");
    EXPECT_EQ(row["engine"], "image-raster");
    EXPECT_EQ(row["engine_version"], 2);
    EXPECT_EQ(row["output_type"], "image/jpeg");
    EXPECT_FALSE(row["completed_at"].is_null());
    EXPECT_EQ(row["job_id"], *p.job_id);
    EXPECT_EQ(thumbnail(id), (previews() / (std::to_string(id) + ".jpg")).string());
    EXPECT_TRUE(fs::exists(previews() / (std::to_string(id) + ".jpg")));
  }
  const Row failed = state_row(cut);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error_category"], "decode");
  EXPECT_EQ(failed["retry_count"], 1);
  // A failure stores no engine version when no earlier preview exists; a version would suggest
  // that the file has an output of that version.
  EXPECT_TRUE(failed["engine_version"].is_null());
  EXPECT_TRUE(thumbnail(cut).is_null());
  const Row offline = state_row(gone);
  EXPECT_EQ(offline["state"], "offline");
  // No engine ran on a missing source, so none is named, and no failure is counted against the
  // file.
  EXPECT_TRUE(offline["engine"].is_null());
  // prior_state has a value only while a row is queued or generating, and settling the row must
  // empty it.
  EXPECT_TRUE(offline["prior_state"].is_null());

  // Successes and failures are settled; only the offline record on a connected drive returns.
  const JobProgress again = run(Operation::generate_missing);
  EXPECT_EQ(again.total_estimated, 1);
  EXPECT_EQ(std::make_tuple(again.processed, again.succeeded, again.failed, again.offline),
            std::make_tuple(1, 0, 0, 1));
  // The count staying at 1 proves that the second run left the failed file alone; retry_failed is
  // the operation that takes it up.
  EXPECT_EQ(state_row(cut)["retry_count"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state WHERE state IN ('queued', 'generating')"), 0);
}

TEST_F(PreviewJob, RetryFailedRecordsOfflineAndCountsRetries) {
  const std::int64_t gone = add_entry("gone.jpg");
  record(gone, "failed", std::nullopt, 2);
  const std::int64_t broken = add_image("broken.jpg");
  truncate("broken.jpg");
  record(broken, "failed", std::nullopt, 2);

  const JobProgress p = run(Operation::retry_failed);
  // Both rows start as failed with two retries. One source is missing and the other is cut in
  // half, so one selection leads to two different outcomes.
  EXPECT_EQ(std::make_tuple(p.processed, p.failed, p.offline), std::make_tuple(2, 1, 1));
  const Row offline = state_row(gone);
  EXPECT_EQ(offline["state"], "offline");
  EXPECT_EQ(offline["retry_count"], 2);  // a missing source is no attempt
  // Going offline also wipes the earlier error, since the record no longer describes a decode
  // failure.
  EXPECT_TRUE(offline["error_category"].is_null());
  const Row failed = state_row(broken);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["retry_count"], 3);
  EXPECT_EQ(failed["error_category"], "decode");

  // A later success clears the error fields and keeps the count.
  save_image(marked_image(80, 60), volume() / "broken.jpg");
  // The source is whole again, so the retry succeeds. gone.jpg is now "offline" rather than
  // "failed" and no longer matches this operation.
  EXPECT_EQ(run(Operation::retry_failed).succeeded, 1);
  const Row fixed = state_row(broken);
  EXPECT_EQ(fixed["state"], "available");
  EXPECT_EQ(fixed["retry_count"], 3);
  EXPECT_TRUE(fixed["error_category"].is_null());
  EXPECT_TRUE(fixed["error_message"].is_null());
}

// A rebuild that yields no new image must not cost the file its old one. Both previews start at
// version 1 while the engine writes version 2, so they are outdated; afterwards the path, the
// bytes and the version must be as before, and only the state and the retry count may move.
TEST_F(PreviewJob, FailedOrOfflineRebuildKeepsTheOldPreviewAndItsVersion) {
  const struct {
    const char* name;
    bool remove_source;
    const char* state;
    std::int64_t retry_count;
  } cases[] = {{"failed", false, "failed", 1}, {"offline", true, "offline", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".jpg";
    const std::int64_t id = add_image(name);
    give_preview(id, 1);
    // A removed source ends as offline with the count still at 0, while a truncated one is a true
    // attempt and raises it to 1.
    if (c.remove_source) {
      fs::remove(volume() / name);
    } else {
      truncate(name);
    }
    run(Operation::rebuild_outdated);
    const Row row = state_row(id);
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(row["engine"], "image-raster");
    EXPECT_EQ(row["engine_version"], 1);  // still reads outdated, not current
    EXPECT_EQ(row["retry_count"], c.retry_count);
    EXPECT_EQ(thumbnail(id), (previews() / (std::to_string(id) + ".jpg")).string());
    EXPECT_EQ(bytes_of(previews() / (std::to_string(id) + ".jpg")), "old");
    // The stored state is failed or offline, yet the record reads as outdated, because a usable
    // preview with an old version still exists. Had the attempt written version 2, the file would
    // pass for current.
    EXPECT_EQ(record_for_file(cat_.conn(), id)->state, PreviewState::outdated);
  }
}

TEST_F(PreviewJob, LimitTakesTheFirstFilesInIdOrder) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_image("p" + std::to_string(i) + ".jpg"));

  // A limit of 0 means no files, not unlimited, and the run leaves no queued rows behind.
  EXPECT_EQ(run(Operation::generate_missing, 0).processed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state"), 0);

  const JobProgress first = run(Operation::generate_missing, 2);
  EXPECT_EQ(first.status, "complete");
  EXPECT_EQ(first.processed, 2);
  EXPECT_EQ(first.total_estimated, 5);  // the estimate ignores the limit
  EXPECT_FALSE(thumbnail(ids[0]).is_null());
  EXPECT_FALSE(thumbnail(ids[1]).is_null());
  EXPECT_TRUE(thumbnail(ids[2]).is_null());

  // The first two files are done, so the same limit now reaches the third and fourth and leaves
  // only the fifth.
  EXPECT_EQ(run(Operation::generate_missing, 2).processed, 2);
  EXPECT_FALSE(thumbnail(ids[3]).is_null());
  EXPECT_TRUE(thumbnail(ids[4]).is_null());
  // One file still lacks a preview, so the zero comes from the limit and not from an empty
  // worklist.
  EXPECT_EQ(run(Operation::generate_missing, -3).processed, 0);  // negative counts as 0
}

TEST_F(PreviewJob, CancelBeforeTheFirstFileRestoresTheQueuedMarks) {
  const std::int64_t failed = add_entry("failed.jpg");
  record(failed, "failed", std::nullopt, 2);
  const std::int64_t fresh = add_image("fresh.jpg");
  std::int64_t queued_seen = 0;
  // The hooks go into the constructor before the manager exists, so the callback reaches it
  // through a pointer that is filled in afterwards and must be set before start().
  PreviewJobManager* self = nullptr;
  PreviewJobHooks hooks;
  // This hook runs once the worklist is marked and before the first file is handled. The count
  // goes through the fixture's connection, so it also shows that the marks were already stored by
  // then.
  hooks.worklist_ready = [&](std::int64_t) {
    queued_seen = count("SELECT COUNT(*) FROM preview_state WHERE state = 'queued'");
    self->cancel();
  };
  PreviewJobManager jobs(cat_.db_path(), previews(), {}, hooks);
  self = &jobs;
  // refresh_formats selects by format whatever the state, so the failed file is queued beside the
  // fresh one; generate_missing would pass it over.
  jobs.start(Operation::refresh_formats, std::nullopt, std::vector<std::string>{"jpeg"}, nullptr,
             true);

  EXPECT_EQ(queued_seen, 2);
  const JobProgress p = jobs.status();
  EXPECT_EQ(p.status, "cancelled");
  EXPECT_EQ(p.summary(), "Cancelled: 0 processed, 0 succeeded.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state WHERE state IN ('queued', 'generating')"), 0);
  // The old state, error and count of 2 come back from before the mark. The file has no source on
  // disk, so "failed" instead of "offline" also shows that it was never processed.
  const Row restored = state_row(failed);
  EXPECT_EQ(restored["state"], "failed");
  EXPECT_EQ(restored["retry_count"], 2);
  EXPECT_EQ(restored["error_category"], "decode");
  EXPECT_TRUE(restored["prior_state"].is_null());
  // This file had no record before it was queued, so undoing the mark means deleting the row.
  EXPECT_TRUE(state_row(fresh).empty());
}

TEST_F(PreviewJob, CrashedJobReadsInterruptedAndItsQueuedRowsReturn) {
  const std::int64_t failed = add_entry("failed.jpg");
  record(failed, "failed", std::nullopt, 1);
  const std::int64_t fresh = add_entry("fresh.jpg");
  // A crash is a row still saying "running" whose owner has ended, with its files left queued. The
  // manager under test has started nothing itself and must learn all of this from the database.
  const std::int64_t job = insert_running_job(kDeadToken);
  mark_preview_inflight(cat_.conn(), {failed, fresh}, "queued", job);

  // Merely asking for the status performs the recovery: the job is closed with a message and an
  // end time, and its files return to what they were.
  const JobProgress p = jobs_.status();
  EXPECT_EQ(p.job_id, job);
  EXPECT_EQ(p.status, "interrupted");
  EXPECT_EQ(p.last_error, kInterruptedJobMessage);
  EXPECT_TRUE(p.completed_at.has_value());
  EXPECT_EQ(p.summary(), "Interrupted: 0 processed, 0 succeeded.");
  EXPECT_EQ(state_row(failed)["state"], "failed");
  EXPECT_TRUE(state_row(fresh).empty());
}

TEST_F(PreviewJob, OnlyJobsOfEndedProcessesAreStale) {
  // The parent is alive for as long as the test runs and is not this process, which makes it a
  // dependable second live owner.
  const auto parent = process_token_for(static_cast<long>(getppid()));
  ASSERT_TRUE(parent.has_value());
  // The id belongs to a live process, but the start time does not match. Comparing the id alone
  // would keep this job "running" for as long as some unrelated process held the number.
  const std::string reused_pid = std::to_string(getppid()) + "-2001-01-01T00:00:00Z";
  const struct {
    const char* name;
    Json token;
    bool stale;
  } cases[] = {
      {"no live process has the id", kDeadToken, true},
      {"the id was reused by a later process", reused_pid, true},
      {"no token", nullptr, true},
      {"malformed token", "abc", true},
      {"a live process beside this one", *parent, false},
      {"this process", process_token(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_entry(std::string("f-") + c.name + ".jpg");
    const std::int64_t job = insert_running_job(c.token);
    mark_preview_inflight(cat_.conn(), {id}, "queued", job);
    // The return value counts recovered jobs, not files. Ownership that cannot be established, as
    // with a missing or malformed token, counts as ended.
    EXPECT_EQ(recover_stale_jobs(cat_.conn()), c.stale ? 1 : 0);
    EXPECT_EQ(cat_.conn().scalar("SELECT status FROM preview_jobs WHERE id = ?", {job}),
              c.stale ? "interrupted" : "running");
    // The file had no earlier record, so recovery deletes its queued row; a live owner's row has
    // to stay.
    EXPECT_EQ(state_row(id).empty(), c.stale);
    if (!c.stale) {
      // A live job's rows survive a status read and a refused start.
      EXPECT_EQ(jobs_.status().status, "running");
      EXPECT_THROW(jobs_.start(Operation::generate_missing), PreviewJobConflict);
      EXPECT_EQ(state_row(id)["state"], "queued");
      // Closes the live job by hand so that it does not still stand as running when the next case
      // begins.
      cat_.conn().execute("UPDATE preview_jobs SET status = 'complete' WHERE id = ?", {job});
      cat_.conn().commit();
    }
  }
}

TEST_F(PreviewJob, ASecondStartWhileTheWorkerRunsConflicts) {
  add_image("a.jpg");
  // Two signals fix the order of events: the worker reports that it has reached the hook, then
  // waits there until it is released. They are declared before the manager, so they outlive the
  // callbacks that capture them by reference.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  PreviewJobHooks hooks;
  hooks.worklist_ready = [&](std::int64_t) {
    reached.set_value();
    released.wait();
  };
  PreviewJobManager jobs(cat_.db_path(), previews(), {}, hooks);
  const std::int64_t id = jobs.start(Operation::generate_missing);
  // Without this wait the checks below would race the worker, which might not have begun its
  // worklist yet.
  reached.get_future().wait();
  EXPECT_TRUE(jobs.worker_alive());
  // A different operation is refused too: the manager runs one job at a time, not one of each
  // kind.
  EXPECT_THROW(jobs.start(Operation::retry_failed), PreviewJobConflict);
  EXPECT_EQ(jobs.status().status, "running");
  // The release must come before the join, or the worker would stay in the hook until the
  // deadline. The five minutes are an upper bound for slow machines, not a delay.
  release.set_value();
  EXPECT_TRUE(jobs.join_until(std::chrono::steady_clock::now() + std::chrono::minutes(5)));
  EXPECT_FALSE(jobs.worker_alive());
  const JobProgress p = jobs.status();
  EXPECT_EQ(p.job_id, id);
  EXPECT_EQ(p.status, "complete");
  EXPECT_EQ(p.succeeded, 1);
}

TEST_F(PreviewJob, APdfPastItsRenderTimeFailsAndLeavesNothingRunning) {
  fs::create_directories(volume());
  lumatrove::testing::PdfSpec spec;
  // The document is well formed, so the failure comes from the time limit and not from the PDF
  // itself.
  spec.pages.push_back({{"Minutes"}, true, std::nullopt});
  lumatrove::testing::write_bytes(volume() / "slow.pdf", lumatrove::testing::make_pdf(spec));
  const std::int64_t pdf = add_entry("slow.pdf", "application/pdf");
  PreviewJobHooks hooks;
  hooks.pdf_engine.timeout = 1.0;
  const fs::path pid_file = cat_.dir() / "renderer.pid";
  // The program put in place of the renderer outlasts the limit and leaves its process id in
  // pid_file, so the test can look for that very process afterwards.
  hooks.pdf_engine.renderer = lumatrove::testing::stuck_program(cat_.dir().path(), pid_file);
  PreviewJobManager jobs(cat_.db_path(), previews(), {}, hooks);
  // Both snapshots are taken before the job starts, so whatever appears later and stays belongs to
  // the job or the render.
  const auto threads_before = lumatrove::testing::thread_ids();
  const auto children_before = lumatrove::testing::child_ids();

  // On the worker thread, as the server runs it.
  jobs.start(Operation::generate_missing);
  ASSERT_TRUE(jobs.join_until(std::chrono::steady_clock::now() + std::chrono::minutes(5)));
  const JobProgress p = jobs.status();
  EXPECT_EQ(p.status, "complete");
  EXPECT_EQ(std::make_tuple(p.processed, p.succeeded, p.failed), std::make_tuple(1, 0, 1));
  const Row row = state_row(pdf);
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(row["engine"], "pdfium-page");
  EXPECT_EQ(row["error_category"], "decode");
  EXPECT_EQ(row["error_message"],
            "cannot render the first page: TimeoutError: rendering the first page took longer "
            "than 1 s");
  EXPECT_EQ(row["retry_count"], 1);

  // The renderer was killed and reaped, and no thread of the job or of the render is left.
  const pid_t renderer = lumatrove::testing::written_pid(pid_file);
  ASSERT_GT(renderer, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still answer, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(renderer, 0), -1);
  EXPECT_EQ(lumatrove::testing::child_ids(), children_before);
  // Threads are checked as a subset of the earlier ones rather than for equality, because an older
  // thread may have ended in the meantime.
  for (const pid_t tid : lumatrove::testing::thread_ids()) {
    EXPECT_TRUE(threads_before.count(tid)) << "thread " << tid << " was left running";
  }
  EXPECT_EQ(lumatrove::testing::thread_names().count(kPdfRenderProcessName), 0u);
}

TEST_F(PreviewJob, LargeWorklistsAreMarkedAndReadInBatches) {
  std::vector<std::int64_t> ids;
  // Seven ids more than one batch force a second, partly filled batch; code that stopped after the
  // first would come out seven short in each count below.
  for (std::size_t i = 0; i < kPreviewIdBatch + 7; ++i) {
    ids.push_back(add_entry("missing-" + std::to_string(i) + ".jpg"));
  }
  record(ids.front(), "failed", std::nullopt, 4);
  // Only in-flight states can be marked, since a settled state must come from an actual outcome.
  EXPECT_THROW(mark_preview_inflight(cat_.conn(), ids, "available"), ValueError);
  EXPECT_EQ(mark_preview_inflight(cat_.conn(), ids, "queued", 77), std::int64_t(ids.size()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state WHERE state = 'queued' AND job_id = 77"),
            std::int64_t(ids.size()));
  EXPECT_EQ(state_row(ids.front())["prior_state"], "failed");
  EXPECT_EQ(state_row(ids.front())["retry_count"], 4);
  // A second mark keeps the settled prior state.
  mark_preview_inflight(cat_.conn(), {ids.front()}, "generating", 77);
  // The row was "queued" when it was marked again. Saving that as the prior state would make
  // recovery put the file back into the queue with no job to finish it.
  EXPECT_EQ(state_row(ids.front())["prior_state"], "failed");
  // Recovery works by the job id on the rows alone; no preview_jobs row with id 77 exists.
  EXPECT_EQ(recover_stale_preview_states(cat_.conn(), 77), std::int64_t(ids.size()));
  EXPECT_EQ(state_row(ids.front())["state"], "failed");

  // All but the failed file are never attempted; each is found missing.
  const JobProgress p = run(Operation::generate_missing);
  // The first file is "failed" again after recovery, so generate_missing leaves it out and takes
  // all the others.
  EXPECT_EQ(p.processed, std::int64_t(ids.size()) - 1);
  EXPECT_EQ(p.offline, p.processed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preview_state WHERE state = 'offline'"), p.processed);
}

TEST_F(PreviewJob, RepairOrientationCountsTheDimensionPassAndEachOutcome) {
  fs::create_directories(volume());
  save_image(marked_image(80, 60), volume() / "sideways.jpg", 6);
  save_image(marked_image(80, 60), volume() / "upright.jpg");
  save_image(marked_image(40, 30), volume() / "turned.tif", 6);
  const std::int64_t sideways = add_entry("sideways.jpg");
  give_preview(sideways, 1);
  give_preview(add_entry("upright.jpg"), 1);
  give_preview(add_entry("gone.jpg"), 1);
  const std::int64_t tiff = add_entry("turned.tif", "image/tiff");
  // The metadata holds the stored size of 40x30 although orientation 6 is a quarter turn, so the
  // corrected width is 30.
  give_preview(tiff, 1, {{"exif_orientation", 6}, {"photo_width", 40}, {"photo_height", 30}});

  const JobProgress p = run(Operation::repair_orientation);
  EXPECT_EQ(p.status, "complete");
  // The TIFF's corrected size counts first; in the list it is already current.
  EXPECT_EQ(std::make_tuple(p.processed, p.succeeded, p.skipped, p.failed, p.offline),
            std::make_tuple(5, 2, 2, 0, 1));
  EXPECT_EQ(cat_.conn().scalar("SELECT photo_width FROM file_metadata WHERE file_id = ?", {tiff}),
            30);
  EXPECT_EQ(thumbnail(sideways), (previews() / (std::to_string(sideways) + ".jpg")).string());
  EXPECT_EQ(run(Operation::repair_orientation).processed, 1);  // only the offline file is left
}

TEST_F(PreviewJob, RepairLocationsClearsOfflineRecordsOfReturnedFiles) {
  const std::int64_t back = add_image("back.jpg");
  record(back, "offline", std::nullopt);
  const std::int64_t gone = add_entry("gone.jpg");
  record(gone, "offline", std::nullopt);
  // The drive is on record as disconnected while back.jpg is readable, so the repair has to go by
  // the file itself and not by the presence flag.
  db::update_repository_presence(cat_.conn(), drive_, false);

  const JobProgress p = run(Operation::repair_locations);
  // A file that is still missing counts as skipped here, not as offline, and keeps its record.
  EXPECT_EQ(std::make_tuple(p.processed, p.succeeded, p.skipped), std::make_tuple(2, 1, 1));
  // Deleting the record, rather than writing a new state, makes the file look never attempted, so
  // a later generate_missing can take it up.
  EXPECT_TRUE(state_row(back).empty());
  EXPECT_EQ(state_row(gone)["state"], "offline");
}

TEST(PreviewJobProgress, SummaryAndPayload) {
  JobProgress p;
  EXPECT_EQ(p.summary(), "No enrichment job has run yet.");
  p.status = "running";
  p.processed = 1234;
  p.total_estimated = 14218;
  EXPECT_EQ(p.summary(), "Processed 1,234 of 14,218.");
  p.status = "error";
  p.succeeded = 1200;
  p.skipped = 30;
  p.failed = 4;
  // Counts are grouped by thousands and the plural follows the number: 4 give "previews", where a
  // single failure gives "preview". The zero offline count has no clause.
  EXPECT_EQ(p.summary(),
            "Stopped: 1,234 processed, 1,200 succeeded, 30 skipped, 4 previews could not be "
            "generated.");
  const Json payload = p.to_payload();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // The expected order is not alphabetical, so to_payload() and the Json type must keep the order
  // in which keys were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "operation", "operation_label",
                                            "repository_id", "formats", "status", "total_estimated",
                                            "processed", "succeeded", "skipped", "failed",
                                            "offline", "started_at", "completed_at", "last_error",
                                            "running", "stages_not_run", "summary"}));
  EXPECT_EQ(payload["running"], false);
}

TEST_F(PreviewJob, RecentFailuresNewestFirst) {
  const std::int64_t a = add_entry("a.jpg");
  const std::int64_t b = add_entry("b.png", "image/png");
  record(a, "failed", std::nullopt, 1);
  record(b, "failed", std::nullopt, 2);
  // All rows get the same time, which leaves the id as the tie-breaker that makes the order
  // predictable.
  cat_.conn().execute("UPDATE preview_state SET attempted_at = '2026-01-01T00:00:00Z'");
  cat_.conn().commit();
  const Json failures = recent_failures(cat_.conn());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0]["file_id"], b);  // same time: the higher id first
  EXPECT_EQ(failures[0]["format"], "PNG");
  EXPECT_EQ(failures[0]["message"], "cannot decode image: old");
  // Neither row belongs to a job, so there is no operation to name.
  EXPECT_TRUE(failures[0]["operation"].is_null());
  EXPECT_EQ(failures[1]["retry_count"], 1);
  // SQLite reads a negative LIMIT as no limit at all, so a negative argument must be turned into
  // zero before it reaches the query.
  EXPECT_EQ(recent_failures(cat_.conn(), -1).size(), 0u);
}

}  // namespace
}  // namespace lumatrove::preview
