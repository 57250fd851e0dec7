// The extract stage: the generic and at most one specialised extractor per file, merged metadata,
// the file's metadata, status and full-text writes in one commit, and FILE_EXTRACTED. Files are
// extracted on several threads (outside-format readers in worker processes) and written in order
// by the stage's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/extractors/base.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// One dispatch row. A route with neither an extractor nor isolation means the generic result
// alone. A shared `extractor` is called from one thread at a time; `make`, when set, gives each
// extraction thread its own instance instead. An isolated route runs in a worker process, which
// knows the extractor by `name`; the in-process extractor stands in when no worker can start.
struct ExtractorRoute {
  std::string handler;
  std::vector<std::string> mime_types;  // empty: any type of the handler
  std::shared_ptr<const extractors::BaseExtractor> extractor;
  std::string name{};
  bool isolated = false;
  std::unique_ptr<extractors::BaseExtractor> (*make)() = nullptr;
  // Set when the module of the handler's decoders cannot be loaded: why. Its files are
  // unsupported.
  std::optional<std::string> unavailable{};
};

// Whether the registry's extractor `name` runs in a worker process: every reader of an outside
// format does; the plain-text reader stays in the scan's process.
bool runs_isolated(std::string_view name);

// The routes of an extractor table, one instance per available extractor, and one unavailable
// route per handler whose module is missing.
std::vector<ExtractorRoute> extractor_routes(const extractors::ExtractorTable& table);
// The same over the program's own table (its modules loaded first).
std::vector<ExtractorRoute> default_extractor_routes();

// Most extracted files whose writes go to the catalog together. Each statement that opens a
// savepoint after a full-text insert makes the full-text index write out what it holds as a
// segment of its own, so a group's full-text rows go in last and together: one segment per group
// rather than per file. A few hundred small files hold about what the index writes out at once.
inline constexpr std::size_t kExtractWriteGroup = 256;

// What one extraction thread's worker process holds at its peak outside the file cache (about
// 20 MB reading photos of 3 to 24 MP), and what the scan needs besides: its own process and the
// code every process of it runs, which must stay in memory for none of them to stall.
inline constexpr std::uint64_t kExtractionThreadMemory = std::uint64_t{24} << 20;
inline constexpr std::uint64_t kScanOwnMemory = std::uint64_t{32} << 20;

// The extraction threads of a run: `configured` (1 to 64), but no more than `room` (the memory
// the process may still take, when known) holds beside the scan's own; always at least one.
// More threads than fit leave the kernel reclaiming the code the scan runs, over and over.
std::size_t extraction_threads(std::int64_t configured, std::optional<std::uint64_t> room);

class ExtractStage {
 public:
  // Instances of the generic extractor and of every registered specialised extractor.
  ExtractStage();
  // Uses `routes` in place of the registry (first matching row wins), when given `worker` as the
  // worker program (else find_worker_executable()), and groups at most `write_group` (at least 1)
  // extracted files' writes.
  explicit ExtractStage(std::vector<ExtractorRoute> routes, std::filesystem::path worker = {},
                        std::size_t write_group = kExtractWriteGroup);

  // Extracts each HashedRecord of `in` until it ends or a stop and puts an ExtractedRecord
  // on `out`. Unchanged files (unless force_reextract) pass untouched; files above
  // extract_skip_threshold_bytes become "skipped"; a specialised result that is unsupported,
  // failed or raised is recorded on the file and the file passes on. An isolated extraction that
  // runs past extract_worker_timeout_secs is recorded "timeout" (ExtractionTimeout), one whose
  // process dies "error" (ExtractionError naming how it ended). Files are extracted on
  // n_extract_workers threads, each with its own worker process bounded to worker_max_memory_mb
  // and replaced after worker_max_tasks_before_recycle files; every catalog write, event and
  // record put happens on the calling thread in input order, so the stored result does not
  // depend on the thread count. Only the size-skip write and the final write-and-commit let a
  // catalog failure escape. Always closes `in` and `out`.
  void run(RecordQueue<models::HashedRecord>& in, RecordQueue<models::ExtractedRecord>& out,
           const StageContext& ctx);

  // The specialised extractor for a handler and MIME type, or null for the generic result alone.
  const extractors::BaseExtractor* specialised_for(std::string_view handler,
                                                   std::string_view mime_type) const;

 private:
  class Lane;
  class Run;
  const ExtractorRoute* route_for(std::string_view handler, std::string_view mime_type) const;
  // The registry name of the extractor that reads `rec` ("photo", "pdf", ...); empty for the
  // generic result alone.
  std::string_view reader_for(const models::HashedRecord& rec) const;

  std::unique_ptr<extractors::BaseExtractor> generic_;
  std::vector<ExtractorRoute> routes_;
  // One per route: serialises calls of a shared instance from several extraction threads.
  std::vector<std::unique_ptr<std::mutex>> route_locks_;
  std::filesystem::path worker_;
  std::size_t write_group_;
};

}  // namespace lumatrove::pipeline
