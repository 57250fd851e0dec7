// The catalog reads and writes of the search-quality tools: a file's name by id, and the rows of a
// known-target fixture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// The row's `filename` (nothing inside when it is null); nothing when no `files` row has the id.
std::optional<std::optional<std::string>> file_name_by_id(Connection& conn, std::int64_t file_id);

// One file of a fixture catalog: its path, name and the scene text that stands for its content.
struct FixtureFile {
  std::string path;
  std::string filename;
  std::string scene_text;
};

// Ensures the drive and scan rows (kept when the ids exist), then per file: the `files` row
// (kept when the path exists on that drive; extension ".jpg", 1024 bytes, "image/jpeg",
// "extracted"), the `file_metadata` row with the scene as insight and extracted text (kept when
// present) and the file indexed for full-text search. Returns the file id. Does not commit.
void ensure_fixture_drive_and_scan(Connection& conn, std::int64_t drive_id, std::int64_t scan_id,
                                   const std::string& root_path, double now);
std::int64_t seed_fixture_file(Connection& conn, std::int64_t drive_id, std::int64_t scan_id,
                               const FixtureFile& file);

// The file's name, and its insight text, extracted text and title joined by blanks (missing
// parts empty); nothing for the name when the file has no row. Throws SqliteError.
struct StoredText {
  std::optional<std::string> filename;
  std::string text;
};
StoredText stored_text_of(Connection& conn, std::int64_t file_id);

}  // namespace lumatrove::db
