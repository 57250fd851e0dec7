/*
 * Runs the background enrichment worker on its real thread over a fixture catalog and checks
 * batching, retries, pausing, stopping and error reporting. The fixture's make() builds the worker
 * with replaced hooks: batches report the files they handle to Handled, sleeps are counted instead
 * of slept, and going idle ticks IdleWatch. A test sets its flags and hooks, calls make(), then
 * start_settled(), then wakes the worker and waits for the next idle tick before it reads the
 * database and status().
 */
#include "lumatrove/enrichment/background.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/util/errors.h"
#include "tests/enrichment/enrichment_fixture.h"
#include "tests/enrichment/fake_vision_provider.h"

namespace lumatrove::enrichment {
namespace {

using testing::add_bulk_files;
using testing::CatalogFixture;
using namespace std::chrono_literals;

constexpr auto kSafety = 60s;  // only a hung worker ever waits this long
constexpr const char* kModel = "test-model";

// Images whose path holds "/bad" never embed.
class FlakyProvider : public vision::VisionProvider {
 public:
  vision::EmbeddingBlob embed_image(const std::filesystem::path& path) override {
    if (path.string().find("/bad") != std::string::npos) throw RuntimeError("cannot decode");
    // Two components to agree with embedding_dimension(), and of length 1.
    const std::vector<float> unit = {1.0f, 0.0f};
    return vision::encode_embedding(unit);
  }
  vision::EmbeddingBlob embed_text(const std::string&) override { return {}; }
  std::string model_name() const override { return kModel; }
  int embedding_dimension() const override { return 2; }
};

// What the batches' enrichers were handed, and a hook run before each file.
struct Handled {
  // Guards `ids`, which the worker appends to while the test thread may read. `before_file` is not
  // covered by it, so tests assign the hook before the worker starts.
  std::mutex mu;
  std::vector<std::int64_t> ids;
  std::function<void(std::size_t nth)> before_file;  // nth: files handled so far, from 0

  std::vector<std::int64_t> snapshot() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// A vision enricher over the provider that records what it is given.
class RecordingVisionEnricher : public Enricher {
 public:
  // Keeps only a reference to `handled`, which therefore has to outlive the enricher.
  RecordingVisionEnricher(std::shared_ptr<vision::VisionProvider> provider, Handled& handled)
      : provider_(std::move(provider)), handled_(handled) {}
  std::string name() const override { return "vision"; }
  std::string describe() const override { return "test"; }
  bool is_eligible(const FileRow& row) const override {
    return is_vision_image_ext(row_extension(row));
  }
  std::optional<std::vector<std::string>> eligible_extensions() const override {
    return std::vector<std::string>(kVisionImageExts.begin(), kVisionImageExts.end());
  }
  // Records the id before trying the file, so failed files show up in the snapshot as well as
  // embedded ones.
  EnrichmentOutcome process_file(db::Connection& conn, const FileRow& row) override {
    const std::int64_t id = row["id"].get<std::int64_t>();
    std::size_t nth = 0;
    {
      std::lock_guard lock(handled_.mu);
      nth = handled_.ids.size();
      handled_.ids.push_back(id);
    }
    // Called after the lock is released, since the mutex is not recursive and a hook that took a
    // snapshot would otherwise deadlock.
    if (handled_.before_file) handled_.before_file(nth);
    // A throw from the decode or from the database write becomes a failed outcome with its
    // message, so one bad file does not unwind the whole batch.
    try {
      const auto blob = provider_->embed_image(row["path"].get<std::string>());
      db::upsert_vision_embedding(conn, id, provider_->model_name(), blob, "2026-01-01T00:00:00Z",
                                  false);
      return EnrichmentOutcome::success(id);
    } catch (const std::exception& e) {
      return EnrichmentOutcome::failed(id, e.what());
    }
  }

 private:
  std::shared_ptr<vision::VisionProvider> provider_;
  Handled& handled_;
};

// Counts the worker's idle looks, so a test can wait for it to settle.
class IdleWatch {
 public:
  void tick() {
    {
      std::lock_guard lock(mu_);
      ++count_;
      // A set keeps distinct ids, so its size tells how many different threads have gone idle,
      // however often each did.
      threads_.insert(std::this_thread::get_id());
    }
    cv_.notify_all();
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until the worker has gone idle at least `n` times.
  bool reached(int n) {
    std::unique_lock lock(mu_);
    // The predicate compares a running total, so ticks that came before the wait still count.
    // Returns false if the total is still short after kSafety.
    return cv_.wait_for(lock, kSafety, [&] { return count_ >= n; });
  }
  std::size_t thread_count() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::set<std::thread::id> threads_;
};

// Owns the catalog, the worker and the state that the worker's hooks write to. The hooks capture
// `this` and run on the worker thread, so the worker must have ended before the fixture goes away.
class Background : public ::testing::Test {
 protected:
  void make(std::shared_ptr<vision::VisionProvider> provider = std::make_shared<FlakyProvider>()) {
    BackgroundSettings settings;
    settings.batch_sleep = Seconds(0);
    settings.poll_interval = 1h;  // only a wake-up ends an idle wait
    BackgroundSeams seams;
    // Read once, here, so a test that wants the real enricher clears `recording_` before make().
    // `fail_batches_` is instead read each time a runner is made.
    if (recording_) {
      seams.make_enricher = [this](std::shared_ptr<vision::VisionProvider> p) {
        return std::make_unique<RecordingVisionEnricher>(std::move(p), handled_);
      };
    }
    seams.make_runner = [this](Enricher& enricher, db::Connection& conn,
                               EnrichmentOptions options) -> std::unique_ptr<EnrichmentRunner> {
      // Throwing in place of building a runner makes the batch fail before any file is handled.
      if (fail_batches_) throw RuntimeError("the catalog is locked");
      return std::make_unique<EnrichmentRunner>(enricher, conn, std::move(options));
    };
    // Counts the pause between batches without spending time on it.
    seams.sleep = [this](Seconds) { ++sleeps_; };
    seams.on_idle = [this] { idle_.tick(); };
    bg_ = std::make_unique<BackgroundEnricher>(cat_.db_path(), std::move(provider), settings,
                                               std::move(seams));
  }

  // Starts the worker and waits for its first idle look, so later wake-ups are never missed.
  void start_settled() {
    bg_->start();
    ASSERT_TRUE(idle_.reached(1));
  }

  // Announces a scan and waits until the worker is idle again after it.
  void run_one_pass() {
    // The count is taken before the wake-up. Read afterwards, it could already include the tick of
    // a fast worker, and the wait would then be for a further tick that nothing triggers.
    const int before = idle_.count();
    bg_->notify_scan_complete();
    ASSERT_TRUE(idle_.reached(before + 1));
  }

  // Ends the worker while the members its hooks use are still alive. Some tests never start it or
  // have already stopped it, so stop() and join_for() have to cope with both, and join_for() must
  // still return true.
  void TearDown() override {
    if (!bg_) return;
    bg_->stop();
    EXPECT_TRUE(bg_->join_for(kSafety));
  }

  // Counts over the fixture's own connection, while the worker is given just the database path, so
  // this sees what the worker has committed.
  std::int64_t embedded() {
    return cat_.conn().scalar("SELECT COUNT(*) FROM vision_embeddings").get<std::int64_t>();
  }

  // (succeeded, failed, status) of every session, oldest first.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> sessions() {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
    for (const Row& row : cat_.conn().query(
             "SELECT succeeded, failed, status FROM enrichment_sessions ORDER BY id")) {
      out.emplace_back(row["succeeded"].get<std::int64_t>(), row["failed"].get<std::int64_t>(),
                       row["status"].get<std::string>());
    }
    return out;
  }

  // Members are destroyed in reverse order, so `bg_` stays last: it goes first, before the state
  // its hooks refer to.
  CatalogFixture cat_;
  Handled handled_;
  IdleWatch idle_;
  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> sleeps_{0};
  bool fail_batches_ = false;
  bool recording_ = true;  // false: the real vision enricher
  std::unique_ptr<BackgroundEnricher> bg_;
};

using Sessions = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;

// `count` image files in the test's folder with these bytes; returns their ids.
std::vector<std::int64_t> add_images(CatalogFixture& cat, std::int64_t count,
                                     const std::string& prefix, const std::string& bytes) {
  // Rows are created first because each file name contains its row id: prefix "bad" and id 7 give
  // bad7.jpg. The row's path is then pointed at that file.
  const auto ids = add_bulk_files(cat, count, ".jpg", "extracted", 0, prefix);
  for (const auto id : ids) {
    const auto path = cat.dir() / (prefix + std::to_string(id) + ".jpg");
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a worker can open the file.
    std::ofstream(path, std::ios::binary) << bytes;
    cat.conn().execute("UPDATE files SET path = ? WHERE id = ?", {path.string(), id});
  }
  // Without the commit the worker, on another connection, would not see the new paths.
  cat.conn().commit();
  return ids;
}

TEST_F(Background, ImagesThatAlwaysFailDoNotHoldBackTheOnesAfterThem) {
  // The lowest ids never decode; the scan's vision stage embedded five images without leaving
  // progress rows; one image carries another model's embedding.
  add_images(cat_, 60, "bad", "BAD image");
  const auto good = add_images(cat_, 60, "good", "a photo");
  const auto scanned = add_images(cat_, 5, "scanned", "a photo");
  // Kept in a local as well as handed to the worker, so the test can read its call counter
  // afterwards.
  auto provider = std::make_shared<testing::FakeVisionProvider>();
  for (const auto id : scanned) {
    db::upsert_vision_embedding(cat_.conn(), id, provider->model_name(), {1, 2, 3, 4},
                                "2026-01-01T00:00:00Z");
  }
  const auto stale = add_images(cat_, 1, "stale", "a photo")[0];
  db::upsert_vision_embedding(cat_.conn(), stale, "old-model", {1, 2, 3, 4},
                              "2026-01-01T00:00:00Z");
  recording_ = false;
  make(provider);
  // 60 bad, 60 good and the stale one make 121. The five scanned images already have this model's
  // embedding and are not pending.
  EXPECT_EQ(bg_->pending_work_count(), 121);

  start_settled();
  run_one_pass();

  // One pass embedded every good image and tried every file once, the scanned ones never.
  EXPECT_EQ(provider->image_calls, 121);
  // The 5 from the scan plus 60 good and 1 stale. The stale row is replaced, not added to, so all
  // 66 rows carry the current model.
  EXPECT_EQ(embedded(), 5 + 61);
  EXPECT_EQ(cat_.conn()
                .scalar("SELECT COUNT(*) FROM vision_embeddings WHERE model_name = ?",
                        {provider->model_name()})
                .get<std::int64_t>(),
            66);
  // Batches hold 50 files in id order. The first is all bad; the second has the last 10 bad and 40
  // good; the third has the remaining 20 good and the stale one, 21 in all. A batch that finds
  // nothing closes the pass.
  EXPECT_EQ(sessions(), (Sessions{{0, 50, "interrupted"},
                                  {40, 10, "interrupted"},
                                  {21, 0, "complete"},
                                  {0, 0, "complete"}}));
  const Row status = bg_->status();
  EXPECT_EQ(status["total_embedded"], 61);
  EXPECT_EQ(status["current_pass_embedded"], 0);
  EXPECT_EQ(status["working"], false);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["last_completed_at"].is_string());
  EXPECT_EQ(status["last_error"], nullptr);
  // Only the failures are left, and a new pass retries them.
  EXPECT_EQ(bg_->pending_work_count(), 60);
  ASSERT_TRUE(bg_->request_missing_run());
  ASSERT_TRUE(idle_.reached(idle_.count() + 1));
  EXPECT_EQ(provider->image_calls, 121 + 60);
  EXPECT_EQ(good.size(), 60u);
}

TEST_F(Background, BatchesMoveForwardThroughTheFileIds) {
  const auto ids = add_bulk_files(cat_, 120);
  make();
  start_settled();
  run_one_pass();
  // Equality with `ids` shows that the files came in ascending order and that none was handled
  // twice across the batches of 50, 50 and 20.
  EXPECT_EQ(handled_.snapshot(), ids);
  EXPECT_EQ(sessions(), (Sessions{{50, 0, "interrupted"},
                                  {50, 0, "interrupted"},
                                  {20, 0, "complete"},
                                  {0, 0, "complete"}}));
  EXPECT_EQ(bg_->status()["total_embedded"], 120);
  EXPECT_EQ(bg_->pending_work_count(), 0);
}

TEST_F(Background, NothingRunsUntilAScanOrARequestAsks) {
  add_bulk_files(cat_, 3);
  make();
  start_settled();
  // Starting the worker opens no session by itself, even though three files are pending.
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(bg_->status()["working"], false);
  EXPECT_EQ(bg_->status()["running"], true);

  const int before = idle_.count();
  ASSERT_TRUE(bg_->request_missing_run());
  ASSERT_TRUE(idle_.reached(before + 1));
  EXPECT_EQ(embedded(), 3);
  EXPECT_EQ(bg_->pending_work_count(), 0);
}

TEST_F(Background, WithoutAProviderNothingStarts) {
  add_bulk_files(cat_, 2);
  make(nullptr);
  bg_->start();
  EXPECT_FALSE(bg_->thread_alive());
  EXPECT_FALSE(bg_->request_missing_run());
  EXPECT_EQ(bg_->status()["running"], false);
  // Counting needs just the catalog, so it works without a provider or a running thread.
  EXPECT_EQ(bg_->pending_work_count(), 2);
}

TEST_F(Background, PendingCountIsNothingForAMissingCatalogAndZeroWhenAllIsDone) {
  const auto ids = add_bulk_files(cat_, 3);
  add_bulk_files(cat_, 2, ".psd");  // never vision work
  const std::int64_t session =
      testing::add_session(cat_.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
  // Each of the three files is finished for a different reason: a success row, a missing source,
  // and an embedding under the provider's model with no progress row.
  testing::add_progress(cat_.conn(), ids[0], "vision", "success", session);
  testing::add_progress(cat_.conn(), ids[1], "vision", "missing_source", session);
  db::upsert_vision_embedding(cat_.conn(), ids[2], kModel, {1}, "2026-01-01T00:00:00Z");
  make();
  EXPECT_EQ(bg_->pending_work_count(), 0);

  BackgroundEnricher elsewhere(cat_.dir() / "absent.db", std::make_shared<FlakyProvider>());
  // An absent catalog gives no value instead of 0, which would read as "all done", and asking must
  // not create the file.
  EXPECT_EQ(elsewhere.pending_work_count(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cat_.dir() / "absent.db"));
}

// The parameter names the call that releases the pause; both must have the same effect.
class BackgroundPause : public Background, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackgroundPause, APauseDuringABatchHoldsTheNextOneUntilReleased) {
  add_bulk_files(cat_, 70);
  // Pauses from the worker thread during the first file. `bg_` is looked up when the hook runs, so
  // assigning the hook before make() is fine.
  handled_.before_file = [this](std::size_t nth) {
    if (nth == 0) bg_->pause();
  };
  make();
  start_settled();
  // Returns although 20 files are left, because a paused worker goes idle too.
  run_one_pass();

  // The batch in flight ran to its end; the next one waits.
  EXPECT_EQ(handled_.snapshot().size(), 50u);
  EXPECT_EQ(embedded(), 50);
  const Row status = bg_->status();
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["working"], false);

  const int before = idle_.count();
  if (std::string(GetParam()) == "resume") {
    bg_->resume();
  } else {
    // A new scan lifts the pause as well as waking the worker, so the remaining 20 files bring the
    // total to 70.
    bg_->notify_scan_complete();
  }
  ASSERT_TRUE(idle_.reached(before + 1));
  EXPECT_EQ(embedded(), 70);
  EXPECT_EQ(bg_->status()["paused"], false);
}

// The last argument names each case after its parameter, which works because both strings use just
// letters and underscores.
INSTANTIATE_TEST_SUITE_P(Release, BackgroundPause,
                         ::testing::Values("resume", "notify_scan_complete"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Background, AStopDuringABatchFinishesTheFileAndEndsAfterThePause) {
  add_bulk_files(cat_, 10);
  handled_.before_file = [this](std::size_t nth) {
    // Index 2 is the third file. It is still completed, which gives three handled, three embedded
    // and one interrupted session.
    if (nth == 2) bg_->stop();
  };
  make();
  start_settled();
  bg_->notify_scan_complete();
  // Waits for the thread to end, not for an idle tick, since a stopped worker need not go idle
  // again.
  ASSERT_TRUE(bg_->join_for(kSafety));

  EXPECT_EQ(handled_.snapshot().size(), 3u);
  EXPECT_EQ(embedded(), 3);
  EXPECT_EQ(sessions(), (Sessions{{3, 0, "interrupted"}}));
  // The pause after the batch is still entered once before the worker ends.
  EXPECT_EQ(sleeps_, 1);
  EXPECT_FALSE(bg_->thread_alive());
  EXPECT_FALSE(bg_->request_missing_run());
}

TEST_F(Background, ASecondStartMakesNoSecondWorkerAndAStartAfterTheEndMakesANewOne) {
  add_bulk_files(cat_, 4);
  make();
  start_settled();
  // Must do nothing while a worker is alive; the checks below would show a second one as repeated
  // files or another thread id.
  bg_->start();
  run_one_pass();
  EXPECT_EQ(handled_.snapshot().size(), 4u);
  EXPECT_EQ(idle_.thread_count(), 1u);

  bg_->stop();
  ASSERT_TRUE(bg_->join_for(kSafety));
  EXPECT_FALSE(bg_->thread_alive());
  // Taken once the old worker has ended, so the next tick can come only from the new one.
  const int before = idle_.count();
  bg_->start();
  ASSERT_TRUE(idle_.reached(before + 1));
  EXPECT_TRUE(bg_->thread_alive());
}

TEST_F(Background, AFailingBatchIsRecordedAndEndsAPassThatHadNotAdvanced) {
  add_bulk_files(cat_, 3);
  fail_batches_ = true;
  make();
  start_settled();
  run_one_pass();
  const Row status = bg_->status();
  EXPECT_EQ(status["last_error"], "the catalog is locked");
  EXPECT_EQ(status["working"], false);
  EXPECT_EQ(status["total_embedded"], 0);
  EXPECT_EQ(status["last_completed_at"], nullptr);
  // One pause means the batch was tried once: with no progress made, the pass ends instead of
  // looping on the same error. It does not count as completed, so `last_completed_at` stays null.
  EXPECT_EQ(sleeps_, 1);
}

}  // namespace
}  // namespace lumatrove::enrichment
