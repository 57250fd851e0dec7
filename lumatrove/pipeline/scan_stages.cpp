// The real stage set and the vision pass-through.
#include "lumatrove/pipeline/scan_stages.h"

#include "lumatrove/util/errors.h"
#include "lumatrove/pipeline/stages/classify.h"
#include "lumatrove/pipeline/stages/extract.h"
#include "lumatrove/pipeline/stages/hash.h"
#include "lumatrove/pipeline/stages/vision.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::pipeline {

repository::RootCheck ScanStages::check_root(db::Connection& conn, std::int64_t drive_id,
                                             const std::string& root) const {
  return repository::check_drive_root(conn, drive_id, root);
}

// Taking the settings unnamed and throwing at once means a stage set without its own override can
// never report a loaded provider.
void ScanStages::load_vision(const models::ScanConfig& /*config*/) {
  throw RuntimeError("no vision provider is available in this build");
}

void ScanStages::vision(RecordQueue<models::ExtractedRecord>& in,
                        RecordQueue<models::ExtractedRecord>& out, std::int64_t /*scan_id*/,
                        std::int64_t /*drive_id*/, const StageContext& ctx) {
  pass_through(in, out, *ctx.stop);
}

void pass_through(RecordQueue<models::ExtractedRecord>& in,
                  RecordQueue<models::ExtractedRecord>& out, const util::Signal& stop) {
  // The early return below is enough to end the stage, because run_then_close closes both queues
  // after the lambda.
  run_then_close(in, out, [&] {
    // An empty item means the input has ended. The stop test follows get(), so a record already
    // taken when the signal is set is dropped; a false from put() ends the loop too.
    while (auto item = in.get()) {
      // After a stop the records are dropped; closing the input lets the producer go.
      if (stop.is_set() || !out.put(std::move(*item))) return;
    }
  });
}

namespace {

// The real stages; one instance per scan, so the discover stage's walk record
// is this scan's.
class DefaultStages final : public ScanStages {
 public:
  // A write_group of 0 selects kExtractWriteGroup, while 8, for example, is passed on as 8.
  explicit DefaultStages(DiscoverSeams seams, std::size_t write_group = 0)
      : discover_(std::move(seams)),
        extract_(default_extractor_routes(), {},
                 write_group > 0 ? write_group : kExtractWriteGroup) {}

  void discover(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id,
                RecordQueue<models::FileRecord>& out, const StageContext& ctx) override {
    discover_.run(root_path, drive_id, scan_id, out, ctx);
  }
  void classify(RecordQueue<models::FileRecord>& in, RecordQueue<models::ClassifiedRecord>& out,
                const StageContext& ctx) override {
    classify_.run(in, out, ctx);
  }
  void hash(RecordQueue<models::ClassifiedRecord>& in, RecordQueue<models::HashedRecord>& out,
            const StageContext& ctx) override {
    hash_.run(in, out, ctx);
  }
  void extract(RecordQueue<models::HashedRecord>& in, RecordQueue<models::ExtractedRecord>& out,
               const StageContext& ctx) override {
    extract_.run(in, out, ctx);
  }

  std::optional<WalkSummary> walk_summary() const override {
    const DiscoveryResult* r = discover_.discovery_result();
    if (!r) return std::nullopt;
    // The cast picks out the WalkSummary part, which is copied into the returned optional, so the
    // caller keeps no pointer into discover_.
    return static_cast<const WalkSummary&>(*r);
  }
  std::string walked_root() const override { return discover_.root().value_or(""); }

  void load_vision(const models::ScanConfig& /*config*/) override {
    // The settings are ignored here. If this throws, vision_provider_ keeps its former value,
    // which is null on a first load.
    vision_provider_ = vision::make_default_provider();
  }
  void vision(RecordQueue<models::ExtractedRecord>& in, RecordQueue<models::ExtractedRecord>& out,
              std::int64_t scan_id, std::int64_t drive_id, const StageContext& ctx) override {
    // Returning without passing the records on would lose them and leave both queues open.
    if (!vision_provider_) {
      pass_through(in, out, *ctx.stop);
      return;
    }
    // The stage is built per call because it needs this scan's ids and connection; ctx.db must be
    // non-null here, though the pass-through branch does not need it.
    VisionStage stage(vision_provider_, *ctx.db, scan_id, drive_id, ctx.event_q, ctx.config);
    stage.run(in, out, *ctx.stop, ctx.pause);
  }

 private:
  // Keeps the walk's result and root after run(), which walk_summary() and walked_root() read
  // later.
  DiscoverStage discover_;
  ClassifyStage classify_;
  HashStage hash_;
  ExtractStage extract_;
  // Null until load_vision() succeeds; vision() chooses its branch by it.
  std::shared_ptr<vision::VisionProvider> vision_provider_;
};

}  // namespace

std::unique_ptr<ScanStages> make_default_stages() {
  return std::make_unique<DefaultStages>(DiscoverSeams{});
}

StageFactory default_stages_with(DiscoverSeams seams, std::size_t extract_write_group) {
  // The lambda owns the seams and copies them into each new stage set, so the factory can be
  // called repeatedly.
  return [seams = std::move(seams), extract_write_group] {
    return std::make_unique<DefaultStages>(seams, extract_write_group);
  };
}

}  // namespace lumatrove::pipeline
