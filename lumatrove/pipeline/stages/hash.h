// The hash stage: BLAKE3 and SHA-256 fingerprints of changed files, stored on their rows, and the
// duplicate check that joins files of equal content into groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {

// The most queued records, and (roughly) the most bytes to read, whose writes one hold of the
// catalog lock takes together.
inline constexpr std::size_t kHashWriteBatch = 64;
inline constexpr std::int64_t kHashWriteBatchBytes = 4 * 1024 * 1024;
// The most such batches, already queued and with no file read from its head alone, whose writes
// share one hold of the lock.
inline constexpr std::size_t kHashBatchesPerHold = 4;

class HashStage {
 public:
  // Fingerprints each ClassifiedRecord of `in` until it ends or a stop and puts a
  // HashedRecord on `out`; an unchanged record passes with its stored digests, unread. A file that
  // cannot be read is recorded "io_error" (one file-error row) and passes on with empty digests.
  // Joins a file to the group of any other catalogued file with its digest and emits
  // DUPLICATE_FOUND. A file fingerprinted from its head alone is compared by its whole content
  // with the catalogued files of its size and head digest (read only when there are such files)
  // and joins a group, keyed by that content's digest, only on a match; an unchanged file still in
  // a group stored before that comparison is compared once, without an event. Each file's writes take one grouped commit. Catalog failures escape as
  // exceptions. Always closes `in` and `out`.
  void run(RecordQueue<models::ClassifiedRecord>& in, RecordQueue<models::HashedRecord>& out,
           const StageContext& ctx);
};

}  // namespace lumatrove::pipeline
