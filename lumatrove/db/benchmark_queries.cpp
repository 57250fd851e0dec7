// Catalog reads and writes of the search-quality tools.
#include "lumatrove/db/benchmark_queries.h"

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// Looks up stored file names and text, and seeds the rows of a fixture catalog. Seeding can be
// repeated, because rows that already exist are ignored and kept as they are. The drive and scan
// rows come first, since each file row carries their ids, and the caller has to commit the whole
// sequence.
std::optional<std::optional<std::string>> file_name_by_id(Connection& conn, std::int64_t file_id) {
  const auto row = conn.query_one("SELECT filename FROM files WHERE id = ?", {file_id});
  if (!row) return std::nullopt;
  const Json& name = (*row)["filename"];
  // The conditional yields an optional string that becomes the inner value, so a null name gives a
  // filled outer optional around an empty one. A bare nullopt, as returned above, means that no
  // row exists.
  return name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
}

void ensure_fixture_drive_and_scan(Connection& conn, std::int64_t drive_id, std::int64_t scan_id,
                                   const std::string& root_path, double now) {
  const auto seconds = static_cast<std::int64_t>(now);
  conn.execute("INSERT OR IGNORE INTO drives (id, first_seen_at) VALUES (?, ?)",
               {drive_id, seconds});
  conn.execute(
      "INSERT OR IGNORE INTO scans (id, drive_id, root_path, status, started_at) "
      "VALUES (?, ?, ?, 'complete', ?)",
      {scan_id, drive_id, root_path, seconds});
}

std::int64_t seed_fixture_file(Connection& conn, std::int64_t drive_id, std::int64_t scan_id,
                               const FixtureFile& file) {
  conn.execute(
      "INSERT OR IGNORE INTO files (drive_id, scan_id, path, filename, extension, size_bytes, "
      "mime_type, status) VALUES (?, ?, ?, ?, '.jpg', 1024, 'image/jpeg', 'extracted')",
      {drive_id, scan_id, file.path, file.filename});
  // The id is looked up by path and drive because an ignored insert adds no row and so yields no
  // new row id.
  const Json id =
      conn.scalar("SELECT id FROM files WHERE path = ? AND drive_id = ?", {file.path, drive_id});
  const std::int64_t file_id = id.get<std::int64_t>();
  conn.execute(
      "INSERT OR IGNORE INTO file_metadata (file_id, insight_text, extracted_text) "
      "VALUES (?, ?, ?)",
      {file_id, file.scene_text, file.scene_text});
  // Indexing comes last: the call receives only the id, so the text has to be stored already.
  index_file_text(conn, file_id);
  return file_id;
}

StoredText stored_text_of(Connection& conn, std::int64_t file_id) {
  StoredText out;
  if (const auto row = conn.query_one("SELECT filename FROM files WHERE id = ?", {file_id})) {
    const Json& name = (*row)["filename"];
    out.filename = name.is_string() ? name.get<std::string>() : std::string();
  }
  if (const auto row = conn.query_one(
          "SELECT insight_text, extracted_text, title FROM file_metadata WHERE file_id = ?",
          {file_id})) {
    auto part = [&](const char* key) {
      const Json& v = (*row)[key];
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    // The blanks stay even when parts are missing: an extracted text "b" alone gives " b ".
    out.text = part("insight_text") + " " + part("extracted_text") + " " + part("title");
  }
  return out;
}

}  // namespace lumatrove::db
