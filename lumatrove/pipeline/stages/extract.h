// The extract stage: the generic and at most one specialised extractor per file, merged metadata,
// the file's metadata, status and full-text writes in one commit, and FILE_EXTRACTED.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/extractors/base.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// One dispatch row with its extractor instance; a null extractor means the generic result alone.
struct ExtractorRoute {
  std::string handler;
  std::vector<std::string> mime_types;  // empty: any type of the handler
  std::shared_ptr<const extractors::BaseExtractor> extractor;
};

// The routes of the extractor registry, one instance per available extractor.
std::vector<ExtractorRoute> default_extractor_routes();

// The generic metadata with every present (non-null) value of `specialised` laid over it; a null
// never erases a value.
Row merge_metadata(const Row& generic, const Row& specialised);

class ExtractStage {
 public:
  // Instances of the generic extractor and of every registered specialised extractor.
  ExtractStage();
  // Uses `routes` in place of the registry (first matching row wins).
  explicit ExtractStage(std::vector<ExtractorRoute> routes);

  // Extracts each HashedRecord of `in` until its end marker or a stop and puts an ExtractedRecord
  // on `out`. Unchanged files (unless force_reextract) pass untouched; files above
  // extract_skip_threshold_bytes become "skipped"; a specialised result that is unsupported,
  // failed or raised is recorded on the file and the file passes on. Only the size-skip write and
  // the final write-and-commit let a catalog failure escape. Always ends `out` with the end marker.
  void run(RecordQueue<models::HashedRecord>& in, RecordQueue<models::ExtractedRecord>& out,
           const StageContext& ctx);

  // The specialised extractor for a handler and MIME type, or null for the generic result alone.
  const extractors::BaseExtractor* specialised_for(std::string_view handler,
                                                   std::string_view mime_type) const;

 private:
  std::unique_ptr<extractors::BaseExtractor> generic_;
  std::vector<ExtractorRoute> routes_;
};

}  // namespace lumatrove::pipeline
