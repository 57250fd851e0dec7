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
  // Joins a file to the group of any other catalogued file with its digest and emits
  // DUPLICATE_FOUND. Each file's writes take one grouped commit. Catalog failures escape as
  // exceptions. Always ends `out` with the end marker.
  void run(RecordQueue<models::ClassifiedRecord>& in, RecordQueue<models::HashedRecord>& out,
           const StageContext& ctx);
};

}  // namespace lumatrove::pipeline
