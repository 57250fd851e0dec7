// Small stand-in stages that write real catalog rows, with hooks to hold, fail or inspect a scan.
#pragma once

#include <pthread.h>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/pipeline/scan_stages.h"
#include "lumatrove/pipeline/stages/classify.h"

namespace lumatrove::testing {

// What a fake scan does; shared by the test and the stages it builds.
struct FakePlan {
  std::vector<std::string> paths;             // one FileRecord each, in order
  // Returned unchanged by walk_summary(); left empty, it tells the caller that discover has no
  // summary to give.
  std::optional<pipeline::WalkSummary> walk;  // what discover leaves for completion
  std::string root = "/fake/root";
  repository::RootCheck root_check = repository::RootCheck::ok;  // what completion is told
  // Called by discover after it has put `after_records` records (before the rest); may block.
  std::size_t after_records = 0;
  // Runs once at most. With three paths, an `after_records` of 1 calls it before the second
  // record, 3 calls it after the last one, and 4 does not call it at all.
  std::function<void(const pipeline::StageContext&)> hold;
  // The stage ("discover", "classify", "hash", "extract") that throws `failure` on its first item.
  std::string failing_stage;
  // While this is null, `failing_stage` has no effect, because std::rethrow_exception must not be
  // given a null pointer.
  std::exception_ptr failure;
  // Thread names seen by each stage, recorded as they start.
  std::mutex names_mu;
  // Stages append from their own threads, so hold `names_mu` to read this while a scan may still
  // be running.
  std::vector<std::string> thread_names;
};

// Linux limits a thread name to 15 characters and a terminator, so the buffer has room to spare.
// It starts zeroed, so a failed lookup gives an empty string.
inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The catalog row id ties the stages together: classify writes the row and puts its id on the
// record, then hash and extract update that row by id. The plan is held by reference and must
// outlive the object.
class FakeStages : public pipeline::ScanStages {
 public:
  explicit FakeStages(FakePlan& plan) : plan_(plan) {}

  void discover(const std::string&, std::int64_t drive_id, std::int64_t scan_id,
                pipeline::RecordQueue<models::FileRecord>& out,
                const pipeline::StageContext& ctx) override {
    note_name();
    // Closes the queue on return and on a throw alike, so the next stage sees the end of input
    // even when discover fails.
    struct End {
      pipeline::RecordQueue<models::FileRecord>& q;
      ~End() { q.close(); }
    } end{out};
    // Thrown before any record is put, so a failing discover needs no paths. The other stages fail
    // only once they have taken an item.
    maybe_fail("discover");
    for (std::size_t i = 0; i < plan_.paths.size(); ++i) {
      // The hook comes before the pause and stop check, so a pause or stop it requests takes
      // effect before the next record is put.
      if (i == plan_.after_records && plan_.hold) plan_.hold(ctx);
      if (!pipeline::wait_while_paused(ctx.pause, *ctx.stop)) return;
      models::FileRecord record;
      record.path = plan_.paths[i];
      // "/a/b.txt" gives "b.txt". Without a slash, npos + 1 wraps to 0 and the whole path is the
      // name.
      record.filename = record.path.substr(record.path.find_last_of('/') + 1);
      record.size_bytes = 10;
      record.mtime = 1700000000;
      record.drive_id = drive_id;
      record.scan_id = scan_id;
      if (!out.put(std::move(record))) return;
    }
    // Covers a hold after the last record, and an empty plan with `after_records` 0. The queue is
    // still open here, since `end` closes it on leaving the function.
    if (plan_.paths.size() == plan_.after_records && plan_.hold) plan_.hold(ctx);
  }

  void classify(pipeline::RecordQueue<models::FileRecord>& in,
                pipeline::RecordQueue<models::ClassifiedRecord>& out,
                const pipeline::StageContext& ctx) override {
    note_name();
    loop(in, out, ctx, "classify", [&](models::FileRecord r) {
      const db::FileRecordFields f = pipeline::catalog_fields(r, "text/plain", "document");
      const std::int64_t id =
          ctx.db->with([&](db::Connection& c) { return db::write_file_record(c, f, false); });
      ctx.db->commit_grouped();
      auto event = models::ScanEvent::make(models::EventType::FILE_FOUND, r.scan_id, r.drive_id);
      event.file_id = id;
      pipeline::emit_event(*ctx.event_q, std::move(event), *ctx.config);
      return models::ClassifiedRecord::from_file_record(r, "text/plain", "document", id);
    });
  }

  void hash(pipeline::RecordQueue<models::ClassifiedRecord>& in,
            pipeline::RecordQueue<models::HashedRecord>& out,
            const pipeline::StageContext& ctx) override {
    note_name();
    loop(in, out, ctx, "hash", [&](models::ClassifiedRecord r) {
      // Made from the row id, not from content: id 7 gives 7 % 6 = 1, so 64 times 'b'. Ids six
      // apart share a digest, which is how a test can get equal ones.
      const std::string digest(64, static_cast<char>('a' + r.file_id % 6));
      ctx.db->with(
          [&](db::Connection& c) { db::update_file_hash(c, r.file_id, digest, digest, false); });
      return models::HashedRecord::from_classified(r, digest, digest, false, 0);
    });
  }

  void extract(pipeline::RecordQueue<models::HashedRecord>& in,
               pipeline::RecordQueue<models::ExtractedRecord>& out,
               const pipeline::StageContext& ctx) override {
    note_name();
    loop(in, out, ctx, "extract", [&](models::HashedRecord r) {
      ctx.db->with([&](db::Connection& c) { db::update_file_extracted_status(c, r.file_id); });
      auto event =
          models::ScanEvent::make(models::EventType::FILE_EXTRACTED, r.scan_id, r.drive_id);
      event.file_id = r.file_id;
      pipeline::emit_event(*ctx.event_q, std::move(event), *ctx.config);
      return models::ExtractedRecord::from_hashed(r, 0.0);
    });
  }

  std::optional<pipeline::WalkSummary> walk_summary() const override { return plan_.walk; }
  std::string walked_root() const override { return plan_.root; }
  repository::RootCheck check_root(db::Connection&, std::int64_t,
                                   const std::string&) const override {
    return plan_.root_check;
  }

 private:
  void note_name() {
    std::lock_guard lock(plan_.names_mu);
    plan_.thread_names.push_back(current_thread_name());
  }

  void maybe_fail(const std::string& stage) {
    if (plan_.failing_stage == stage && plan_.failure) std::rethrow_exception(plan_.failure);
  }

  // The stage loop of the queue discipline: pause check, take, stop check, work, put; both queues
  // closed on every way out.
  template <typename In, typename Out, typename Work>
  void loop(pipeline::RecordQueue<In>& in, pipeline::RecordQueue<Out>& out,
            const pipeline::StageContext& ctx, const std::string& stage, Work work) {
    // Closing the input as well as the output tells both neighbours that this stage has gone,
    // whether it ran out of items, was stopped or threw.
    struct End {
      pipeline::RecordQueue<In>& in;
      pipeline::RecordQueue<Out>& out;
      ~End() {
        in.close();
        out.close();
      }
    } end{in, out};
    while (true) {
      if (!pipeline::wait_while_paused(ctx.pause, *ctx.stop)) return;
      auto item = in.get();
      // An item taken just as the stop was set is dropped without any work, so it leaves no trace
      // in the catalog from this stage.
      if (!item || ctx.stop->is_set()) return;
      maybe_fail(stage);
      // The work comes before the put, so its catalog writes and events stand even if the next
      // queue refuses the record.
      if (!out.put(work(std::move(*item)))) return;
    }
  }

  FakePlan& plan_;
};

// Each call builds a new stage object over the same plan, captured by reference, so the plan must
// outlive the factory and the stages it makes.
inline pipeline::StageFactory fake_factory(FakePlan& plan) {
  return [&plan] { return std::make_unique<FakeStages>(plan); };
}

}  // namespace lumatrove::testing
