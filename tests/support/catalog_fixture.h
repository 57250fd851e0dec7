// A throw-away catalog with verbs that lay out drives, scans, files, metadata and duplicate groups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::testing {

// One file row as a test wants it; unset fields get plain defaults (see add_file).
struct FileSpec {
  std::int64_t drive_id = 0;  // 0: the fixture's default drive
  std::int64_t scan_id = 0;   // 0: the drive's most recent scan from add_scan (made if none)
  std::string path{};         // empty: "<mount>/file-<n>.bin"
  std::int64_t size_bytes = 100;
  std::int64_t modified_at = 1700000000;
  std::int64_t created_at = 1700000000;
  std::int64_t inode = 0;  // 0: a fresh number
  std::optional<std::string> mime_type{};
  std::optional<std::string> handler{};
  std::optional<std::string> status{};  // set after creation when given ("cataloged" otherwise)
  std::optional<std::string> blake3{};  // with sha256, stored as by the hash stage
  std::optional<std::string> sha256{};
  bool is_partial_hash = false;
};

// A new catalog in a temporary folder, created and migrated through open_db and apply_schema.
// Every verb commits, so a second connection sees what it laid out.
class CatalogFixture {
 public:
  CatalogFixture();

  db::Connection& conn() { return conn_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const TempDir& dir() const { return dir_; }
  // Another connection to the same catalog (schema applied).
  db::Connection open_second() const;

  // A drive row for `mount_path` (default "/vol/drive-<n>"); returns its id.
  std::int64_t add_drive(const std::string& mount_path = "", const std::string& label = "");
  // A scan of the drive (0: the default drive) with the given status; "complete" also stamps
  // completed_at. Returns its id.
  std::int64_t add_scan(std::int64_t drive_id = 0, const std::string& status = "complete",
                        std::optional<std::int64_t> completed_at = std::nullopt);
  // A file row through write_file_record, then its digests (update_file_hash) and its status when
  // given. Returns its id.
  std::int64_t add_file(FileSpec spec = {});
  // Writes the file's metadata row (write_file_metadata) and commits.
  void add_meta(std::int64_t file_id, const Json& columns);
  // Writes the texts given to the file's metadata row (a filename to its file row), indexes the
  // file for full-text search and commits.
  void add_fts(std::int64_t file_id, const std::optional<std::string>& extracted_text = {},
               const std::optional<std::string>& title = {},
               const std::optional<std::string>& author = {},
               const std::optional<std::string>& insight_text = {},
               const std::optional<std::string>& gps_location = {},
               const std::optional<std::string>& filename = {});
  // A duplicate group for `blake3` holding `file_ids` (their digests set to it); returns its id.
  std::int64_t add_group(const std::string& blake3, const std::vector<std::int64_t>& file_ids);

  // The default drive (made on first use).
  std::int64_t default_drive();

 private:
  TempDir dir_;
  std::filesystem::path db_path_;
  db::Connection conn_;
  std::optional<std::int64_t> default_drive_;
  std::int64_t counter_ = 0;
};

// Gives the catalog the full-text table of the layout before the current one: its own copy of
// every row (which another writer may place at a row id other than its file id) and the index of
// such rows, as a build that has not migrated the catalog reads it. Commits.
void use_previous_full_text_layout(db::Connection& conn);

}  // namespace lumatrove::testing
