// The hash stage's record of the first changed file of a scan per digest, kept in a scratch SQLite
// file with a small page cache so that its memory does not grow with the number of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"

namespace lumatrove::pipeline {

// One per scan, used by one thread at a time. The scratch file lives in the system's temporary
// folder and is removed by the destructor; when it cannot be made, the record is kept in memory
// instead (logged once).
class SeenDigests {
 public:
  SeenDigests();
  ~SeenDigests();
  SeenDigests(const SeenDigests&) = delete;
  SeenDigests& operator=(const SeenDigests&) = delete;

  // The file first remembered for `blake3`, or nothing. Throws SqliteError.
  std::optional<std::int64_t> first(const std::string& blake3);
  // Remembers `file_id` for `blake3` unless a file is remembered for it already. Throws
  // SqliteError.
  void remember(const std::string& blake3, std::int64_t file_id);
  // The scratch file; empty when the record is kept in memory.
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;  // empty when kept in memory
  db::Connection conn_;
  std::int64_t uncommitted_ = 0;
};

}  // namespace lumatrove::pipeline
