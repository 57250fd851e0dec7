/*
 * Feeds extracted-file records through the vision stage with a fake provider and checks the
 * records passed on, the stored embeddings, the recorded errors and the events. Each record is
 * backed by a real file and a catalog row, so the stage can read the one and write against the
 * other. Images that lack a current embedding get one, while other records pass through untouched
 * and in order. The last two tests stop the stage, once while it is paused and once before it
 * starts, and expect the end marker in both cases so that a reader downstream can finish.
 */
#include "lumatrove/pipeline/stages/vision.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lumatrove/db/vision_queries.h"
#include "tests/enrichment/fake_vision_provider.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"

namespace lumatrove::pipeline {
namespace {

using testing::CatalogFixture;
using testing::drain;
using testing::FakeVisionProvider;
using testing::feed;
using testing::StageHarness;

class VisionStageTest : public ::testing::Test {
 protected:
  // Builds what the extract stage would hand over: a file on disk, a row with status "extracted"
  // and a record that names both. `unchanged` sets incremental_skip, which lets the stage trust an
  // embedding it already has.
  models::ExtractedRecord record(const std::string& name, const std::string& bytes,
                                 bool unchanged = false) {
    const auto path = cat_.dir() / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the stage opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    models::ExtractedRecord r;
    r.path = path.string();
    r.filename = name;
    const auto dot = name.rfind('.');
    // The extension keeps its dot and its case: "SHOUT.PNG" gives ".PNG", and a name without a dot
    // gives an empty string.
    r.extension = dot == std::string::npos ? "" : name.substr(dot);
    r.file_id = cat_.add_file({.path = r.path, .status = "extracted"});
    r.scan_id = scan_id_;
    r.incremental_skip = unchanged;
    return r;
  }
  std::vector<std::int64_t> ids(const std::vector<models::ExtractedRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.file_id);
    return out;
  }
  // Queues every record first and then runs the stage on the calling thread. This works because
  // both queues are unbounded, so the stage cannot block on output that is drained only
  // afterwards.
  void run(VisionStage& stage, std::vector<models::ExtractedRecord> records) {
    feed(in_, std::move(records));
    stage.run(in_, out_, h_.stop, &h_.pause);
  }

  // Declared first because the harness and the scan id below are both initialised from it.
  CatalogFixture cat_;
  StageHarness h_{&cat_.conn()};
  std::int64_t scan_id_ = cat_.add_scan();
  std::shared_ptr<FakeVisionProvider> provider_ = std::make_shared<FakeVisionProvider>();
  RecordQueue<models::ExtractedRecord> in_{0};
  RecordQueue<models::ExtractedRecord> out_{0};
};

TEST_F(VisionStageTest, EmbedsWhatNeedsItAndForwardsEverythingInOrder) {
  const auto fresh = record("fresh.jpg", "abc");
  const auto doc = record("notes.txt", "words");
  const auto upper = record("SHOUT.PNG", "ab");
  const auto unchanged_current = record("same.jpg", "abcd", true);
  const auto changed_current = record("edited.jpg", "a");
  const auto unchanged_stale = record("old.webp", "abcde", true);
  const auto vector_art = record("logo.svg", "<svg/>");
  // Both files get an embedding from the model in use. The single value 9 is a marker: if it is
  // still there after the run, the stage did not write that row again.
  for (auto id : {unchanged_current.file_id, changed_current.file_id}) {
    db::upsert_vision_embedding(cat_.conn(), id, "ViT-B-32/openai", {9}, "t");
  }
  // This file is unchanged, but its embedding comes from another model and must be replaced all
  // the same.
  db::upsert_vision_embedding(cat_.conn(), unchanged_stale.file_id, "RN50/old", {9}, "t");
  const std::vector<models::ExtractedRecord> all = {
      fresh, doc, upper, unchanged_current, changed_current, unchanged_stale, vector_art};

  // The 7 is the drive id, checked again on each event below; it does not have to be a drive in
  // the catalog.
  VisionStage stage(provider_, *h_.db, scan_id_, 7, &h_.events, &h_.config);
  run(stage, all);

  const auto forwarded = drain(out_);
  EXPECT_TRUE(forwarded.ended);
  EXPECT_EQ(ids(forwarded.records), ids(all));
  // Seven records, four calls: the text file and the SVG are not sent to the provider, and
  // same.jpg is skipped because it is unchanged and its embedding is current.
  EXPECT_EQ(provider_->image_calls, 4) << "fresh, upper, changed and stale";
  std::vector<std::int64_t> indexed;
  for (const auto& event : h_.take_events()) {
    EXPECT_EQ(event.event_type, models::EventType::FILE_VISION_INDEXED);
    EXPECT_EQ(event.scan_id, scan_id_);
    EXPECT_EQ(event.drive_id, 7);
    indexed.push_back(*event.file_id);
  }
  EXPECT_EQ(indexed, (std::vector<std::int64_t>{fresh.file_id, upper.file_id,
                                                changed_current.file_id, unchanged_stale.file_id}));
  EXPECT_EQ(db::get_vision_embedding_model(cat_.conn(), unchanged_stale.file_id),
            "ViT-B-32/openai");
  const Row kept = *cat_.conn().query_one(
      "SELECT embedding FROM vision_embeddings WHERE file_id = ?", {unchanged_current.file_id});
  // The marker survives, so the unchanged file kept its old row.
  EXPECT_EQ(kept["embedding"].get_binary(), (std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(cat_.conn().in_transaction()) << "each upsert commits at once";
}

TEST_F(VisionStageTest, UnreadableImageGetsOneExtractErrorAndIsStillForwarded) {
  // The fake provider refuses this content. The good file behind it shows that one failure does
  // not end the stage.
  const auto broken = record("broken.png", "BAD data");
  const auto good = record("good.png", "ok");
  VisionStage stage(provider_, *h_.db, scan_id_, 0, &h_.events, &h_.config);
  run(stage, {broken, good});

  EXPECT_EQ(ids(drain(out_).records), (std::vector<std::int64_t>{broken.file_id, good.file_id}));
  const auto errors = cat_.conn().query(
      "SELECT file_id, scan_id, stage, error_type, error_message FROM file_errors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["file_id"], broken.file_id);
  EXPECT_EQ(errors[0]["scan_id"], scan_id_);
  // The failure is filed under the extract stage, not under a name of its own.
  EXPECT_EQ(errors[0]["stage"], "extract");
  EXPECT_EQ(errors[0]["error_type"], "RuntimeError");
  EXPECT_EQ(errors[0]["error_message"], "cannot decode image");
  const auto events = h_.take_events();
  // Only a stored embedding is announced; the failed image leaves an error row and no event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].file_id, good.file_id);
}

TEST_F(VisionStageTest, FullEventQueueLosesEventsButNotEmbeddings) {
  EventQueue full(1);
  models::ScanEvent filler;
  // Takes the queue's only slot, and nobody drains it, so a stage that waited for room would hang
  // here.
  ASSERT_TRUE(full.try_put(filler));
  VisionStage stage(provider_, *h_.db, scan_id_, 0, &full);
  run(stage, {record("a.jpg", "a"), record("b.jpg", "b")});
  EXPECT_EQ(drain(out_).records.size(), 2u);
  EXPECT_EQ(db::count_vision_embeddings(cat_.conn()), 2);
  // Still just the filler: both events were dropped, while both embeddings were stored and both
  // records passed on.
  EXPECT_EQ(full.size(), 1u);
}

TEST_F(VisionStageTest, StopWhilePausedEndsTheStageWithTheEndMarker) {
  feed(in_, {record("a.jpg", "a")});
  // Paused before the thread starts, so the stage cannot embed the waiting image first.
  h_.pause.set();
  VisionStage stage(provider_, *h_.db, scan_id_);
  std::thread worker([&] { stage.run(in_, out_, h_.stop, &h_.pause); });
  h_.stop.set();
  // Returns only if the stage notices the stop while it is paused; a wait on the pause flag alone
  // would hang the test.
  worker.join();
  const auto forwarded = drain(out_);
  EXPECT_TRUE(forwarded.ended);
  EXPECT_TRUE(forwarded.records.empty());
  EXPECT_EQ(provider_->image_calls, 0);
}

TEST_F(VisionStageTest, StopFoundAfterTakingARecordDropsIt) {
  feed(in_, {record("a.jpg", "a")});
  // Set before run() is called, with a record already waiting and no pause flag, so the stop
  // itself must keep that record from being forwarded.
  h_.stop.set();
  VisionStage stage(provider_, *h_.db, scan_id_);
  stage.run(in_, out_, h_.stop, nullptr);
  const auto forwarded = drain(out_);
  EXPECT_TRUE(forwarded.ended);
  EXPECT_TRUE(forwarded.records.empty());
}

}  // namespace
}  // namespace lumatrove::pipeline
