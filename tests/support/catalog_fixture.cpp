// The shared catalog test fixture.
#include "tests/support/catalog_fixture.h"

#include "lumatrove/db/schema.h"

namespace lumatrove::testing {

namespace {

// Lays out a throw-away catalog on disk through the db layer's own calls, with direct SQL where a
// test needs an exact value. Both the fixture's connection and any second one come from
// open_applied, so the schema is applied before a caller gets either. The verbs write through
// conn_ and fall back on each other: a file given no drive or scan gets them from default_drive
// and add_scan. Metadata, full-text and group verbs take ids of files that were added earlier.
db::Connection open_applied(const std::filesystem::path& path) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  return conn;
}

}  // namespace

// Members initialise in declaration order, so dir_ exists before db_path_ is built and the catalog
// is opened there. Destruction runs in reverse, which ends conn_ before dir_.
CatalogFixture::CatalogFixture() : db_path_(dir_ / "catalog.db"), conn_(open_applied(db_path_)) {}

db::Connection CatalogFixture::open_second() const {
  return open_applied(db_path_);
}

std::int64_t CatalogFixture::default_drive() {
  if (!default_drive_) default_drive_ = add_drive("/vol/default", "Default");
  return *default_drive_;
}

std::int64_t CatalogFixture::add_drive(const std::string& mount_path, const std::string& label) {
  // The counter is shared with add_file, so drive numbers may skip: drive-1, then one file, then
  // drive-3. A given mount path uses no number.
  const std::string mount =
      mount_path.empty() ? "/vol/drive-" + std::to_string(++counter_) : mount_path;
  db::DriveIdentity identity;
  if (!label.empty()) identity.label = label;
  return db::get_or_create_drive(conn_, mount, identity);
}

std::int64_t CatalogFixture::add_scan(std::int64_t drive_id, const std::string& status,
                                      std::optional<std::int64_t> completed_at) {
  if (drive_id == 0) drive_id = default_drive();
  const Json root = conn_.scalar("SELECT mount_path FROM drives WHERE id = ?", {drive_id});
  // A drive id with no row yields no string here, and the scan root falls back to "/".
  const std::int64_t scan_id =
      db::create_scan(conn_, drive_id, root.is_string() ? root.get<std::string>() : "/");
  db::update_scan_status(conn_, scan_id, status);
  // Written after the status call so that the caller's time is the one that stays, whatever the
  // status.
  if (completed_at) {
    conn_.execute("UPDATE scans SET completed_at = ? WHERE id = ?", {*completed_at, scan_id});
    conn_.commit();
  }
  return scan_id;
}

std::int64_t CatalogFixture::add_file(FileSpec spec) {
  if (spec.drive_id == 0) spec.drive_id = default_drive();
  if (spec.scan_id == 0) {
    // MAX over no rows is NULL, not an integer, and that case makes a new scan. Otherwise the
    // highest id wins, whatever that scan's status.
    const Json last = conn_.scalar("SELECT MAX(id) FROM scans WHERE drive_id = ?", {spec.drive_id});
    spec.scan_id = last.is_number_integer() ? last.get<std::int64_t>() : add_scan(spec.drive_id);
  }
  // Advances even when path and inode are both given. Generated values therefore match within a
  // file: at 3 they are file-3.bin and inode 1003.
  ++counter_;
  if (spec.path.empty()) {
    const Json mount = conn_.scalar("SELECT mount_path FROM drives WHERE id = ?", {spec.drive_id});
    spec.path = mount.get<std::string>() + "/file-" + std::to_string(counter_) + ".bin";
  }
  if (spec.inode == 0) spec.inode = 1000 + counter_;
  db::FileRecordFields record;
  record.drive_id = spec.drive_id;
  record.scan_id = spec.scan_id;
  record.path = spec.path;
  const auto slash = spec.path.find_last_of('/');
  record.filename = slash == std::string::npos ? spec.path : spec.path.substr(slash + 1);
  const auto dot = record.filename.find_last_of('.');
  // Keeps the last dot: "a.tar.gz" gives ".gz", "Photo.JPG" becomes ".jpg" after the loop below,
  // and ".profile" gives none because its only dot leads the name.
  record.extension = dot == std::string::npos || dot == 0 ? "" : record.filename.substr(dot);
  for (char& c : record.extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  record.size_bytes = spec.size_bytes;
  record.mtime = static_cast<double>(spec.modified_at);
  record.ctime = static_cast<double>(spec.created_at);
  record.inode = spec.inode;
  record.mime_type = spec.mime_type;
  record.handler = spec.handler;
  const std::int64_t id = db::write_file_record(conn_, record);
  // A sha256 without a blake3 is ignored; a blake3 alone is stored with an empty sha256.
  if (spec.blake3) {
    db::update_file_hash(conn_, id, *spec.blake3, spec.sha256.value_or(""), spec.is_partial_hash);
  }
  if (spec.status) {
    conn_.execute("UPDATE files SET status = ? WHERE id = ?", {*spec.status, id});
    conn_.commit();
  }
  return id;
}

void CatalogFixture::add_meta(std::int64_t file_id, const Json& columns) {
  db::write_file_metadata(conn_, file_id, columns, true);
}

void CatalogFixture::add_fts(std::int64_t file_id, const std::optional<std::string>& extracted_text,
                             const std::optional<std::string>& title,
                             const std::optional<std::string>& author,
                             const std::optional<std::string>& insight_text,
                             const std::optional<std::string>& gps_location,
                             const std::optional<std::string>& filename) {
  // The index reads the file's own rows: the texts given go to its metadata row first.
  Json columns = Json::object();
  // An absent text leaves its column alone, while an empty string is still written.
  const auto put = [&columns](const char* name, const std::optional<std::string>& value) {
    if (value) columns[name] = *value;
  };
  put("extracted_text", extracted_text);
  put("title", title);
  put("author", author);
  put("insight_text", insight_text);
  put("gps_location", gps_location);
  if (filename) conn_.execute("UPDATE files SET filename = ? WHERE id = ?", {*filename, file_id});
  if (!columns.empty()) db::update_file_metadata_columns(conn_, file_id, columns, false);
  db::index_file_text(conn_, file_id);
  conn_.commit();
}

std::int64_t CatalogFixture::add_group(const std::string& blake3,
                                       const std::vector<std::int64_t>& file_ids) {
  // With ids 7, 8, 9 and a new digest, the first pass only sets 7's digest, the second creates the
  // group and links 7 and 8, and the third links 9. A single id gets its group at once; an empty
  // list returns 0.
  std::int64_t group_id = 0;
  for (std::size_t i = 0; i < file_ids.size(); ++i) {
    const Json size = conn_.scalar("SELECT size_bytes FROM files WHERE id = ?", {file_ids[i]});
    conn_.execute("UPDATE files SET blake3 = ? WHERE id = ?", {blake3, file_ids[i]});
    conn_.commit();
    if (i == 0 && file_ids.size() > 1) continue;  // the group is made when the second one joins
    const auto result = db::get_or_create_duplicate_group(conn_, blake3, false,
                                                          size.get<std::int64_t>(), file_ids[i]);
    group_id = result.group_id;
    if (result.created) db::link_file_to_duplicate_group(conn_, file_ids[0], group_id);
    db::link_file_to_duplicate_group(conn_, file_ids[i], group_id);
  }
  return group_id;
}

// Needs the current layout in place: the drops have no IF EXISTS, so a second call fails. The new
// table starts empty, so files must be indexed again to be found.
void use_previous_full_text_layout(db::Connection& conn) {
  // The index must follow the table, since FTS5 creates fts_index_content with it. There c0 holds
  // file_id, so file 7 stored at row 12 is indexed and file 7 at row 7 is not.
  conn.execute_statements(R"sql(
DROP TRIGGER fts_index_metadata_insert;
DROP TRIGGER fts_index_metadata_update;
DROP TRIGGER fts_index_metadata_delete;
DROP TRIGGER fts_index_file_rename;
DROP TRIGGER fts_index_file_delete;
DROP VIEW fts_index_source;
DROP TABLE fts_index;
CREATE VIRTUAL TABLE fts_index USING fts5(file_id UNINDEXED, filename, extracted_text, title,
    author, insight_text, gps_location, tokenize = 'porter unicode61');
CREATE INDEX idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
)sql");
  conn.commit();
}

}  // namespace lumatrove::testing
