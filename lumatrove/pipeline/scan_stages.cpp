// The default stage set and the vision pass-through.
#include "lumatrove/pipeline/scan_stages.h"

#include "lumatrove/errors.h"

namespace lumatrove::pipeline {

void ScanStages::load_vision(const models::ScanConfig& /*config*/) {
  throw RuntimeError("no vision provider is available in this build");
}

void ScanStages::vision(RecordQueue<models::ExtractedRecord>& in,
                        RecordQueue<models::ExtractedRecord>& out, std::int64_t /*scan_id*/,
                        std::int64_t /*drive_id*/, const StageContext& ctx) {
  pass_through(in, out, *ctx.stop);
}

void pass_through(RecordQueue<models::ExtractedRecord>& in,
                  RecordQueue<models::ExtractedRecord>& out, const Signal& stop) {
  while (auto item = in.get()) {
    // After a stop the records are dropped, but the input is still read to its end marker so
    // the producer never waits on a full queue.
    if (!stop.is_set()) put_record(out, std::move(*item), stop);
  }
  put_end_marker(out, stop);
}

namespace {

// Stands in until the stage modules are linked in.
class MissingStages final : public ScanStages {
 public:
  void discover(const std::string&, std::int64_t, std::int64_t,
                RecordQueue<models::FileRecord>& out, const StageContext& ctx) override {
    put_end_marker(out, *ctx.stop);
    throw RuntimeError("the scan stages are not part of this build");
  }
  void classify(RecordQueue<models::FileRecord>& in, RecordQueue<models::ClassifiedRecord>& out,
                const StageContext& ctx) override {
    while (in.get()) {
    }
    put_end_marker(out, *ctx.stop);
  }
  void hash(RecordQueue<models::ClassifiedRecord>& in, RecordQueue<models::HashedRecord>& out,
            const StageContext& ctx) override {
    while (in.get()) {
    }
    put_end_marker(out, *ctx.stop);
  }
  void extract(RecordQueue<models::HashedRecord>& in, RecordQueue<models::ExtractedRecord>& out,
               const StageContext& ctx) override {
    while (in.get()) {
    }
    put_end_marker(out, *ctx.stop);
  }
  std::optional<WalkSummary> walk_summary() const override { return std::nullopt; }
  std::string walked_root() const override { return {}; }
};

}  // namespace

std::unique_ptr<ScanStages> make_default_stages() {
  return std::make_unique<MissingStages>();
}

}  // namespace lumatrove::pipeline
