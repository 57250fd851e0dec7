// The set of stages one scan runs, as the orchestrator and the sequential
// runner see it: the seam through which tests put fake stages in place of the
// real ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumatrove/models/records.h"
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/completion.h"
#include "lumatrove/pipeline/stage_support.h"
#include "lumatrove/pipeline/stages/discover.h"

namespace lumatrove::pipeline {

// One scan's stages. Each run function follows the stage contract of
// stage_support.h: it closes its input and output on every exit path,
// and a failure it cannot record on a file escapes as an exception. An instance
// serves one scan; each function runs on one thread at a time.
class ScanStages {
 public:
  virtual ~ScanStages() = default;

  virtual void discover(const std::string& root_path, std::int64_t drive_id, std::int64_t scan_id,
                        RecordQueue<models::FileRecord>& out, const StageContext& ctx) = 0;
  virtual void classify(RecordQueue<models::FileRecord>& in,
                        RecordQueue<models::ClassifiedRecord>& out, const StageContext& ctx) = 0;
  virtual void hash(RecordQueue<models::ClassifiedRecord>& in,
                    RecordQueue<models::HashedRecord>& out, const StageContext& ctx) = 0;
  virtual void extract(RecordQueue<models::HashedRecord>& in,
                       RecordQueue<models::ExtractedRecord>& out, const StageContext& ctx) = 0;

  // The walk record, read only after discover() has returned; nothing when it
  // kept none.
  virtual std::optional<WalkSummary> walk_summary() const = 0;
  // The absolute root discover() walked; empty when it kept none. Read after it
  // has returned.
  virtual std::string walked_root() const = 0;
  // Whether the drive's root, just walked, is that drive (read before files it no longer holds
  // are marked removed). The default is repository::check_drive_root on the real system.
  virtual repository::RootCheck check_root(db::Connection& conn, std::int64_t drive_id,
                                           const std::string& root) const;

  // Loads the vision provider of the settings' model; throws when it cannot.
  // The default has no provider and always throws RuntimeError; the real stage
  // set builds the default provider.
  virtual void load_vision(const models::ScanConfig& config);
  // Runs the vision stage after a successful load_vision(), reading `in` and
  // writing `out`. The default passes every record through unchanged; the real
  // stage set embeds images with the loaded provider.
  virtual void vision(RecordQueue<models::ExtractedRecord>& in,
                      RecordQueue<models::ExtractedRecord>& out, std::int64_t scan_id,
                      std::int64_t drive_id, const StageContext& ctx);
};

// Makes a fresh stage set for each scan.
using StageFactory = std::function<std::unique_ptr<ScanStages>()>;

// The real discover, classify, hash and extract stages.
std::unique_ptr<ScanStages> make_default_stages();
// A factory of the real stages whose walk uses `seams` for its listings and
// status reads, and whose extraction groups at most `extract_write_group`
// files' writes (0: the stage's default).
StageFactory default_stages_with(DiscoverSeams seams, std::size_t extract_write_group = 0);

// Moves every record of `in` to `out` unchanged until `in` ends or `stop` is set, then closes
// both.
void pass_through(RecordQueue<models::ExtractedRecord>& in,
                  RecordQueue<models::ExtractedRecord>& out, const util::Signal& stop);

}  // namespace lumatrove::pipeline
