// The content fingerprint of a file: BLAKE3 and SHA-256 over the same bytes in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lumatrove/models/records.h"

namespace lumatrove::pipeline {

// Bytes asked for per read.
inline constexpr std::size_t kHashReadSize = 1048576;

// Both digests fed from one stream of bytes. Not thread-safe; one per file.
class DualDigest {
 public:
  // Throws as util::Sha256 does.
  DualDigest();
  ~DualDigest();
  DualDigest(const DualDigest&) = delete;
  DualDigest& operator=(const DualDigest&) = delete;

  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal BLAKE3 (64 characters) of everything fed so far.
  std::string blake3_hex() const;
  // Lower-case hexadecimal SHA-256 (64 characters) of everything fed so far. Throws RuntimeError
  // when libcrypto fails.
  std::string sha256_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fingerprints the file at `path`. Partial (head-only) when `size_at_discovery` is at least
// `partial_threshold_bytes`: exactly the first kPartialHashSampleBytes (or the whole file, if it
// has become shorter) are read; otherwise the file is read to its end, whatever its size is now.
// Only regular files are read: anything else (a pipe, a device) fails without blocking. A failure
// gives empty digests, the partial flag and the error text. file_id is 0. Never throws.
models::HashResult fingerprint_file(const std::string& path, std::int64_t size_at_discovery,
                                    std::int64_t partial_threshold_bytes);

}  // namespace lumatrove::pipeline
