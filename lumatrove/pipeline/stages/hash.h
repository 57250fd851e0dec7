// The hash stage: BLAKE3 and SHA-256 fingerprints of changed files, stored on their rows, and the
// duplicate check that joins files of equal content into groups.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// The first changed file of this scan seen with a digest.
struct SeenFile {
  std::int64_t file_id = 0;
  std::string path;
};
// BLAKE3 digest -> first changed file of the scan with it. Owned by the hash thread alone.
using SeenThisScan = std::unordered_map<std::string, SeenFile>;

class HashStage {
 public:
  // Fingerprints each ClassifiedRecord of `in` until its end marker or a stop and puts a
  // HashedRecord on `out`; an unchanged record passes with its stored digests, unread. A file that
  // cannot be read is recorded "io_error" (one file-error row) and passes on with empty digests.
  // Catalog failures escape as exceptions. Always ends `out` with the end marker.
  void run(RecordQueue<models::ClassifiedRecord>& in, RecordQueue<models::HashedRecord>& out,
           const StageContext& ctx);

  // The file's fingerprint by the settings' partial threshold, file id 0. Never throws.
  static models::HashResult _compute_hash(const std::string& path, std::int64_t size_bytes,
                                          const models::ScanConfig& config);

  // Groups `rec` (just fingerprinted as `blake3`) with any other catalogued file of that digest,
  // emits DUPLICATE_FOUND for a match (SCAN_DUPLICATE when an earlier file of this scan had the
  // digest, else CATALOG_DUPLICATE) and remembers the first file of the scan per digest. Catalog
  // failures escape.
  static void _handle_duplicate(LockedDb& db, const models::ClassifiedRecord& rec,
                                const std::string& blake3, bool is_partial, EventQueue& events,
                                SeenThisScan& seen_this_scan, const models::ScanConfig& config);
};

}  // namespace lumatrove::pipeline
