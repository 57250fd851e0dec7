// The numbered migrations of the catalog schema and the runner that applies them.
#include "lumatrove/db/migrations.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "lumatrove/db/path_folder.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/db/schema_internal.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

// The view's live-file counts and completed-scan times, shared by migrations 5, 8 and 17.
#define LT_VIEW_LAST_COMPLETE                                                        \
  "(SELECT MAX(s.completed_at) FROM scans s WHERE s.drive_id = d.id AND s.status = " \
  "'complete')"
#define LT_VIEW_LIVE_TOTALS                                                                \
  "    (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id AND f.status != 'removed')\n" \
  "        AS total_files,\n"                                                              \
  "    (SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f\n"                              \
  "        WHERE f.drive_id = d.id AND f.status != 'removed') AS total_size_bytes\n"

// Migrations 5 and 8: the view of migration 4 with completed-scan times and live-file totals.
#define LT_VIEW_V5                                                                 \
  "DROP VIEW IF EXISTS repositories;\n"                                            \
  "CREATE VIEW IF NOT EXISTS repositories AS\n"                                    \
  "SELECT\n"                                                                       \
  "    d.id AS repository_id,\n"                                                   \
  "    d.label AS name,\n"                                                         \
  "    d.display_name AS display_name,\n"                                          \
  "    d.description AS description,\n"                                            \
  "    d.physical_location AS physical_location,\n"                                \
  "    d.appearance_notes AS appearance_notes,\n"                                  \
  "    d.image_path AS image_path,\n"                                              \
  "    d.repository_type AS type,\n"                                               \
  "    d.mount_path AS root_path,\n"                                               \
  "    d.filesystem AS filesystem,\n"                                              \
  "    d.serial_number AS serial_number,\n"                                        \
  "    d.volume_uuid AS volume_uuid,\n"                                            \
  "    d.total_bytes AS total_bytes,\n"                                            \
  "    d.first_seen_at AS created_time,\n"                                         \
  "    " LT_VIEW_LAST_COMPLETE                                                     \
  " AS last_scan_time,\n"                                                          \
  "    " LT_VIEW_LAST_COMPLETE " AS last_completed_scan_at,\n" LT_VIEW_LIVE_TOTALS \
  "FROM drives d;\n"

// Migration 27: what the overview and browse aggregates read instead of every file's row.
// - The live folder index: each live file's folder (as folder_of() cuts it) in page order, for the
//   folder facet and folder pages.
// - live_category_totals: the live files and their bytes per overview category and drive, kept
//   in step with every write of files by triggers in the writing transaction, and filled here
//   from the files already cataloged. The update trigger acts only when a file's category,
//   drive, size or liveness changes, so a rescan that rewrites equal values costs nothing.
// - live_month_totals: the live files per UTC month of their modified time (strftime()'s
//   "YYYY-MM", "" for a time it cannot place), kept and filled the same way, for the period
//   counts.
const std::string& live_browse_script() {
  static const std::string script = std::string(R"sql(
CREATE INDEX IF NOT EXISTS idx_files_live_folder_name ON files()sql") +
                                    path_folder_sql() + R"sql(,
    filename COLLATE NOCASE) WHERE status IS NOT 'removed';
CREATE TABLE IF NOT EXISTS live_category_totals (
    category TEXT NOT NULL,
    drive_id INTEGER NOT NULL,
    file_count INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    PRIMARY KEY (category, drive_id)
) WITHOUT ROWID;
DELETE FROM live_category_totals;
INSERT INTO live_category_totals (category, drive_id, file_count, size_bytes)
    SELECT (CASE WHEN f.handler = 'photo' THEN 'image' WHEN f.handler = 'video' THEN 'video'
        WHEN f.handler = 'audio' THEN 'audio' WHEN f.handler = 'archive' THEN 'archive'
        WHEN f.handler = 'document' AND f.mime_type = 'application/pdf' THEN 'pdf'
        WHEN f.handler = 'document' THEN 'document' ELSE 'other' END), f.drive_id, COUNT(*), COALESCE(SUM(f.size_bytes), 0)
    FROM files f WHERE f.status IS NOT 'removed' GROUP BY 1, 2;
CREATE TRIGGER IF NOT EXISTS files_live_totals_insert AFTER INSERT ON files
WHEN new.status IS NOT 'removed' BEGIN
    INSERT INTO live_category_totals (category, drive_id, file_count, size_bytes)
    VALUES ((CASE WHEN new.handler = 'photo' THEN 'image' WHEN new.handler = 'video' THEN 'video'
        WHEN new.handler = 'audio' THEN 'audio' WHEN new.handler = 'archive' THEN 'archive'
        WHEN new.handler = 'document' AND new.mime_type = 'application/pdf' THEN 'pdf'
        WHEN new.handler = 'document' THEN 'document' ELSE 'other' END), new.drive_id, 1, COALESCE(new.size_bytes, 0))
    ON CONFLICT (category, drive_id) DO UPDATE SET file_count = file_count + 1,
        size_bytes = size_bytes + excluded.size_bytes;
END;
CREATE TRIGGER IF NOT EXISTS files_live_totals_delete AFTER DELETE ON files
WHEN old.status IS NOT 'removed' BEGIN
    UPDATE live_category_totals SET file_count = file_count - 1,
        size_bytes = size_bytes - COALESCE(old.size_bytes, 0)
    WHERE category = (CASE WHEN old.handler = 'photo' THEN 'image' WHEN old.handler = 'video' THEN 'video'
        WHEN old.handler = 'audio' THEN 'audio' WHEN old.handler = 'archive' THEN 'archive'
        WHEN old.handler = 'document' AND old.mime_type = 'application/pdf' THEN 'pdf'
        WHEN old.handler = 'document' THEN 'document' ELSE 'other' END) AND drive_id = old.drive_id;
END;
CREATE TRIGGER IF NOT EXISTS files_live_totals_update
AFTER UPDATE OF handler, mime_type, drive_id, status, size_bytes ON files
WHEN (old.status IS 'removed') IS NOT (new.status IS 'removed')
    OR (new.status IS NOT 'removed' AND (old.handler IS NOT new.handler
        OR old.mime_type IS NOT new.mime_type OR old.drive_id IS NOT new.drive_id
        OR old.size_bytes IS NOT new.size_bytes)) BEGIN
    UPDATE live_category_totals SET file_count = file_count - 1,
        size_bytes = size_bytes - COALESCE(old.size_bytes, 0)
    WHERE old.status IS NOT 'removed' AND category = (CASE WHEN old.handler = 'photo' THEN 'image' WHEN old.handler = 'video' THEN 'video'
        WHEN old.handler = 'audio' THEN 'audio' WHEN old.handler = 'archive' THEN 'archive'
        WHEN old.handler = 'document' AND old.mime_type = 'application/pdf' THEN 'pdf'
        WHEN old.handler = 'document' THEN 'document' ELSE 'other' END) AND drive_id = old.drive_id;
    INSERT INTO live_category_totals (category, drive_id, file_count, size_bytes)
    SELECT (CASE WHEN new.handler = 'photo' THEN 'image' WHEN new.handler = 'video' THEN 'video'
        WHEN new.handler = 'audio' THEN 'audio' WHEN new.handler = 'archive' THEN 'archive'
        WHEN new.handler = 'document' AND new.mime_type = 'application/pdf' THEN 'pdf'
        WHEN new.handler = 'document' THEN 'document' ELSE 'other' END), new.drive_id, 1, COALESCE(new.size_bytes, 0)
    WHERE new.status IS NOT 'removed'
    ON CONFLICT (category, drive_id) DO UPDATE SET file_count = file_count + 1,
        size_bytes = size_bytes + excluded.size_bytes;
END;
CREATE TABLE IF NOT EXISTS live_month_totals (
    month TEXT NOT NULL PRIMARY KEY,
    file_count INTEGER NOT NULL
) WITHOUT ROWID;
DELETE FROM live_month_totals;
INSERT INTO live_month_totals (month, file_count)
    SELECT COALESCE(strftime('%Y-%m', modified_at, 'unixepoch'), ''), COUNT(*) FROM files
    WHERE status IS NOT 'removed' AND modified_at IS NOT NULL GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS files_live_months_insert AFTER INSERT ON files
WHEN new.status IS NOT 'removed' AND new.modified_at IS NOT NULL BEGIN
    INSERT INTO live_month_totals (month, file_count)
    VALUES (COALESCE(strftime('%Y-%m', new.modified_at, 'unixepoch'), ''), 1)
    ON CONFLICT (month) DO UPDATE SET file_count = file_count + 1;
END;
CREATE TRIGGER IF NOT EXISTS files_live_months_delete AFTER DELETE ON files
WHEN old.status IS NOT 'removed' AND old.modified_at IS NOT NULL BEGIN
    UPDATE live_month_totals SET file_count = file_count - 1
    WHERE month = COALESCE(strftime('%Y-%m', old.modified_at, 'unixepoch'), '');
END;
CREATE TRIGGER IF NOT EXISTS files_live_months_update AFTER UPDATE OF status, modified_at ON files
WHEN (old.status IS 'removed') IS NOT (new.status IS 'removed')
    OR (new.status IS NOT 'removed' AND old.modified_at IS NOT new.modified_at) BEGIN
    UPDATE live_month_totals SET file_count = file_count - 1
    WHERE old.status IS NOT 'removed' AND old.modified_at IS NOT NULL
        AND month = COALESCE(strftime('%Y-%m', old.modified_at, 'unixepoch'), '');
    INSERT INTO live_month_totals (month, file_count)
    SELECT COALESCE(strftime('%Y-%m', new.modified_at, 'unixepoch'), ''), 1
    WHERE new.status IS NOT 'removed' AND new.modified_at IS NOT NULL
    ON CONFLICT (month) DO UPDATE SET file_count = file_count + 1;
END;
)sql";
  return script;
}

// Migration 39: what the reconstructed events read, kept cheap to read and to watch.
// - idx_files_dated replaces idx_files_modified_status (same leading columns and condition, so
//   the timeline's reads keep it) and covers every column the events take from a dated file, so
//   the newest files are read in time order from narrow index entries instead of whole rows.
// - event_source_changes: one counter, raised in the writing transaction by any change to what
//   a reconstruction reads (a file's existence, path, name, time, scan, drive, type, duplicate
//   group or liveness; a scan's id or start; a file's coordinates or place texts), so telling
//   whether the events are still current reads one row instead of summing every file. A new
//   row always counts: INSERT OR REPLACE deletes the row it replaces without a delete trigger.
constexpr const char* kEventSourcesSql = R"sql(
DROP INDEX IF EXISTS idx_files_modified_status;
CREATE INDEX IF NOT EXISTS idx_files_dated ON files(modified_at, status, drive_id, mime_type,
    duplicate_group_id) WHERE modified_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS event_source_changes (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    changes INTEGER NOT NULL
);
INSERT OR IGNORE INTO event_source_changes (id, changes) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS files_event_source_insert AFTER INSERT ON files BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS files_event_source_delete AFTER DELETE ON files BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS files_event_source_update
AFTER UPDATE OF id, path, filename, modified_at, scan_id, drive_id, mime_type,
    duplicate_group_id, status ON files
WHEN old.id IS NOT new.id OR old.path IS NOT new.path OR old.filename IS NOT new.filename
    OR old.modified_at IS NOT new.modified_at OR old.scan_id IS NOT new.scan_id
    OR old.drive_id IS NOT new.drive_id OR old.mime_type IS NOT new.mime_type
    OR old.duplicate_group_id IS NOT new.duplicate_group_id
    OR (old.status IS 'removed') IS NOT (new.status IS 'removed') BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS scans_event_source_insert AFTER INSERT ON scans BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS scans_event_source_delete AFTER DELETE ON scans BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS scans_event_source_update AFTER UPDATE OF id, started_at ON scans
WHEN old.id IS NOT new.id OR old.started_at IS NOT new.started_at BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS file_metadata_event_source_insert AFTER INSERT ON file_metadata
BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS file_metadata_event_source_delete AFTER DELETE ON file_metadata
WHEN old.gps_lat IS NOT NULL OR old.gps_lon IS NOT NULL OR old.gps_location IS NOT NULL
    OR old.location_place IS NOT NULL BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS file_metadata_event_source_update
AFTER UPDATE OF file_id, gps_lat, gps_lon, gps_location, location_place ON file_metadata
WHEN old.file_id IS NOT new.file_id OR old.gps_lat IS NOT new.gps_lat
    OR old.gps_lon IS NOT new.gps_lon OR old.gps_location IS NOT new.gps_location
    OR old.location_place IS NOT new.location_place BEGIN
    UPDATE event_source_changes SET changes = changes + 1;
END;
)sql";

// Migrations 30 and 33: the full-text table in its current layout, rebuilt from its own rows.
// Migration 30 once made it with prefix indexes on 2 to 6 characters; they made every insert cost
// about three times as much and the table about three times as large, for prefix queries that are
// as fast without them (their cost is ranking the matches, and snippets are made in one pass over
// the page's rows). Migration 33 rebuilds a table that 30 made; both leave a table already in the
// layout as it is.
constexpr int kFtsPrefixMigration = 30;
// Migration 28 lays its index on the table's own copy of its rows, which a table of the current
// layout (a catalog whose recorded versions ran behind it) does not keep: nothing to lay there.
constexpr int kFtsMisfiledMigration = 28;
constexpr int kFtsLayoutMigration = 33;
constexpr std::array<const char*, 7> kFtsColumns = {
    "file_id", "filename", "extracted_text", "title", "author", "insight_text", "gps_location"};
constexpr const char* kFtsLayoutCreateSql = R"sql(
DROP VIEW IF EXISTS fts_index_source;
DROP TRIGGER IF EXISTS fts_index_metadata_insert;
DROP TRIGGER IF EXISTS fts_index_metadata_update;
DROP TRIGGER IF EXISTS fts_index_metadata_delete;
DROP TRIGGER IF EXISTS fts_index_file_rename;
DROP TRIGGER IF EXISTS fts_index_file_delete;
DROP TABLE IF EXISTS fts_index_rebuilt;
CREATE VIRTUAL TABLE fts_index_rebuilt USING fts5(
    file_id UNINDEXED,
    filename,
    extracted_text,
    title,
    author,
    insight_text,
    gps_location,
    tokenize = 'porter unicode61'
);
)sql";
constexpr const char* kFtsLayoutSwapSql = R"sql(
INSERT INTO fts_index_rebuilt (fts_index_rebuilt, rank)
    SELECT 'automerge', v FROM fts_index_config WHERE k = 'automerge';
DROP TABLE fts_index;
ALTER TABLE fts_index_rebuilt RENAME TO fts_index;
CREATE INDEX IF NOT EXISTS idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
)sql";

// The rebuild copying `columns` (those of the seven the old table has) with the row ids.
std::string fts_layout_rebuild_sql(const std::vector<std::string>& columns) {
  std::string list = "rowid";
  for (const auto& c : columns) list += ", " + c;
  return std::string(kFtsLayoutCreateSql) + "INSERT INTO fts_index_rebuilt (" + list +
         ")\nSELECT " + list + " FROM fts_index;\n" + kFtsLayoutSwapSql;
}

const std::string& fts_layout_rebuild_script() {
  static const std::string script =
      fts_layout_rebuild_sql(std::vector<std::string>(kFtsColumns.begin(), kFtsColumns.end()));
  return script;
}

// The rebuild as this catalog needs it: nothing for a table already in the layout (all seven
// columns, no prefix indexes); a table of an older layout (a catalog whose recorded versions ran
// ahead of its changes) is carried over with the columns it has, the others left empty, rather
// than failing every opening of the catalog.
std::string fts_layout_rebuild_for(Connection& conn) {
  std::vector<std::string> present;
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info('fts_index')")) {
    present.push_back(row["name"].get<std::string>());
  }
  std::vector<std::string> columns;
  for (const char* c : kFtsColumns) {
    if (std::find(present.begin(), present.end(), c) != present.end()) columns.emplace_back(c);
  }
  const Json definition =
      conn.scalar("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'fts_index'");
  const bool prefixed = definition.is_string() &&
                        util::to_lower_ascii(definition.get<std::string>()).find("prefix") !=
                            std::string::npos;
  if (columns.size() == kFtsColumns.size() && !prefixed) return {};
  return fts_layout_rebuild_sql(columns);
}

// Migration 38: a catalog whose freed pages are a large part of its file is written again without
// them, once. Rebuilding the full-text table (migrations 30 and 33) frees every page of the old
// table, and SQLite only reuses freed pages, never gives them back: a catalog of 30,000 files
// brought from the table with prefix indexes kept 846 MB where the same rows scanned afresh take
// 404 MB. The rewrite runs after the migration's
// own commit (VACUUM cannot run inside a transaction) with its temporary copy on disk rather than
// in memory. It is left out when the catalog's disk has not room for the log and the copy, and a
// rewrite that fails (a full disk, another writer) leaves the catalog as it was.
constexpr int kCompactMigration = 38;
// Freed pages are worth a rewrite when they are at least this part of the file.
constexpr std::int64_t kCompactFreedShare = 10;

std::int64_t integer_pragma(Connection& conn, std::string_view name) {
  const Json value = conn.scalar("PRAGMA " + std::string(name));
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

void compact_when_mostly_freed(Connection& conn) {
  const std::int64_t freed = integer_pragma(conn, "freelist_count");
  const std::int64_t pages = integer_pragma(conn, "page_count");
  if (freed == 0 || freed * kCompactFreedShare < pages) return;
  auto log = logging::get_logger();
  const std::int64_t page_bytes = integer_pragma(conn, "page_size");
  const auto mib = [](std::int64_t bytes) { return std::to_string(bytes / (1024 * 1024)); };
  // The rewrite goes through the write-ahead log and a temporary copy: room for both is needed.
  const std::int64_t live_bytes = (pages - freed) * page_bytes;
  std::error_code ec;
  const auto space = std::filesystem::space(std::filesystem::path(conn.path()).parent_path(), ec);
  if (!ec && space.available < static_cast<std::uintmax_t>(2 * live_bytes)) {
    log.warning("catalog: " + mib(freed * page_bytes) + " MiB of freed pages kept: writing the " +
                "catalog again needs " + mib(2 * live_bytes) + " MiB free beside it, " +
                mib(static_cast<std::int64_t>(space.available)) + " MiB are");
    return;
  }
  logging::print_stderr_line("Catalog: giving back " + mib(freed * page_bytes) +
                                 " MiB of freed pages (once; this writes the catalog again)...",
                             log);
  static constexpr std::array<const char*, 3> kTempStores = {"DEFAULT", "FILE", "MEMORY"};
  const std::int64_t kept = integer_pragma(conn, "temp_store");
  const char* temp_store = kTempStores[kept >= 0 && kept < 3 ? static_cast<std::size_t>(kept) : 0];
  try {
    conn.execute("PRAGMA temp_store = FILE");
    conn.execute("VACUUM");
  } catch (const std::exception&) {
    util::log_swallowed_failure(log, "catalog: writing the catalog without its freed pages",
                                "kept as it was");
  }
  try {
    // The rewrite went through the log (or failed part way): copy it in and empty it.
    conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    util::log_swallowed_failure(log, "catalog: emptying the log after the rewrite",
                                "emptied by a later checkpoint");
  }
  conn.execute(std::string("PRAGMA temp_store = ") + temp_store);
}

// Migration 31: what the timeline's overview reads instead of every file's row.
// - live_month_totals keeps the bytes beside the count of each month's live files, so that the
//   years with their sizes come from a few hundred rows. The table is made again and filled from
//   the files, rather than given a column, which on a catalog that already had it would count
//   the migration as applied and skip the triggers; they now act on a size change too. The
//   column's default lets migration 27 run again over this form (versions recorded behind the
//   tables) before this one refills it.
// - idx_files_undated: the files without a modified time, which the timeline places by their
//   scan's start, per scan. Their modified_at is in the key (always null, one byte) so that reads
//   naming it stay on the index.
constexpr const char* kLiveMonthSizesSql = R"sql(
DROP TRIGGER IF EXISTS files_live_months_insert;
DROP TRIGGER IF EXISTS files_live_months_delete;
DROP TRIGGER IF EXISTS files_live_months_update;
DROP TABLE IF EXISTS live_month_totals;
CREATE TABLE IF NOT EXISTS live_month_totals (
    month TEXT NOT NULL PRIMARY KEY,
    file_count INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO live_month_totals (month, file_count, size_bytes)
    SELECT COALESCE(strftime('%Y-%m', modified_at, 'unixepoch'), ''), COUNT(*),
        COALESCE(SUM(size_bytes), 0) FROM files
    WHERE status IS NOT 'removed' AND modified_at IS NOT NULL GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS files_live_months_insert AFTER INSERT ON files
WHEN new.status IS NOT 'removed' AND new.modified_at IS NOT NULL BEGIN
    INSERT INTO live_month_totals (month, file_count, size_bytes)
    VALUES (COALESCE(strftime('%Y-%m', new.modified_at, 'unixepoch'), ''), 1,
        COALESCE(new.size_bytes, 0))
    ON CONFLICT (month) DO UPDATE SET file_count = file_count + 1,
        size_bytes = size_bytes + excluded.size_bytes;
END;
CREATE TRIGGER IF NOT EXISTS files_live_months_delete AFTER DELETE ON files
WHEN old.status IS NOT 'removed' AND old.modified_at IS NOT NULL BEGIN
    UPDATE live_month_totals SET file_count = file_count - 1,
        size_bytes = size_bytes - COALESCE(old.size_bytes, 0)
    WHERE month = COALESCE(strftime('%Y-%m', old.modified_at, 'unixepoch'), '');
END;
CREATE TRIGGER IF NOT EXISTS files_live_months_update
AFTER UPDATE OF status, modified_at, size_bytes ON files
WHEN (old.status IS 'removed') IS NOT (new.status IS 'removed')
    OR (new.status IS NOT 'removed' AND (old.modified_at IS NOT new.modified_at
        OR old.size_bytes IS NOT new.size_bytes)) BEGIN
    UPDATE live_month_totals SET file_count = file_count - 1,
        size_bytes = size_bytes - COALESCE(old.size_bytes, 0)
    WHERE old.status IS NOT 'removed' AND old.modified_at IS NOT NULL
        AND month = COALESCE(strftime('%Y-%m', old.modified_at, 'unixepoch'), '');
    INSERT INTO live_month_totals (month, file_count, size_bytes)
    SELECT COALESCE(strftime('%Y-%m', new.modified_at, 'unixepoch'), ''), 1,
        COALESCE(new.size_bytes, 0)
    WHERE new.status IS NOT 'removed' AND new.modified_at IS NOT NULL
    ON CONFLICT (month) DO UPDATE SET file_count = file_count + 1,
        size_bytes = size_bytes + excluded.size_bytes;
END;
CREATE INDEX IF NOT EXISTS idx_files_undated ON files(scan_id, status, size_bytes, modified_at)
    WHERE modified_at IS NULL;
)sql";

// Migration 36: less work for every write of a file row.
// - idx_files_path_drive repeated the index of the (path, drive_id) uniqueness constraint,
//   idx_files_modified the leading column and condition of idx_files_modified_status, and
//   idx_files_duplicate_group those of idx_files_duplicate_live; every query they served reads
//   the other as well.
// - The live folder index is made again with the folder expression that trims the path once
//   (path_folder_sql()); it names the same folder, and every status change recomputes it.
const std::string& lighter_file_indexes_script() {
  static const std::string script = std::string(R"sql(
DROP INDEX IF EXISTS idx_files_path_drive;
DROP INDEX IF EXISTS idx_files_modified;
DROP INDEX IF EXISTS idx_files_duplicate_group;
DROP INDEX IF EXISTS idx_files_live_folder_name;
CREATE INDEX IF NOT EXISTS idx_files_live_folder_name ON files()sql") +
                                    path_folder_sql() + R"sql(,
    filename COLLATE NOCASE) WHERE status IS NOT 'removed';
)sql";
  return script;
}

// Migration 37: a file's status changes without touching the live partial indexes.
// A file's status moves on at every stage of its first scan (cataloged, hashed, extracted), and
// every index whose condition names the status is rewritten at each move: for the four indexes of
// live files that meant their expressions (the folder trim, the category, two case-folded names)
// computed again and two entries moved, though a file stays live through every move but removal.
// is_live holds whether the status is other than "removed", kept by triggers in the writing
// statement, and the four indexes are laid again under that condition; a query reads them by
// naming "is_live = 1". Rows already removed are marked here, so every row keeps its liveness.
// The column is added by the runner first where it is missing (a catalog whose recorded versions
// ran behind its columns has it already, and its indexes still need laying again).
constexpr int kLiveFlagMigration = 37;
constexpr const char* kLiveFlagColumnSql =
    "ALTER TABLE files ADD COLUMN is_live INTEGER NOT NULL DEFAULT 1";
const std::string& live_flag_script() {
  static const std::string script = std::string(R"sql(
UPDATE files SET is_live = 0 WHERE status IS 'removed';
CREATE TRIGGER IF NOT EXISTS files_is_live_insert AFTER INSERT ON files
WHEN new.status IS 'removed' BEGIN
    UPDATE files SET is_live = 0 WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS files_is_live_update AFTER UPDATE OF status ON files
WHEN (old.status IS 'removed') IS NOT (new.status IS 'removed') BEGIN
    UPDATE files SET is_live = (new.status IS NOT 'removed') WHERE id = new.id;
END;
DROP INDEX IF EXISTS idx_files_live_drive_name;
DROP INDEX IF EXISTS idx_files_live_category_name;
DROP INDEX IF EXISTS idx_files_live_name;
DROP INDEX IF EXISTS idx_files_live_folder_name;
CREATE INDEX IF NOT EXISTS idx_files_live_drive_name ON files(drive_id, filename COLLATE NOCASE)
    WHERE is_live = 1;
CREATE INDEX IF NOT EXISTS idx_files_live_category_name ON files((CASE
    WHEN handler = 'photo' THEN 'image' WHEN handler = 'video' THEN 'video'
    WHEN handler = 'audio' THEN 'audio' WHEN handler = 'archive' THEN 'archive'
    WHEN handler = 'document' AND mime_type = 'application/pdf' THEN 'pdf'
    WHEN handler = 'document' THEN 'document' ELSE 'other' END), filename COLLATE NOCASE)
    WHERE is_live = 1;
CREATE INDEX IF NOT EXISTS idx_files_live_name ON files(filename COLLATE NOCASE)
    WHERE is_live = 1;
CREATE INDEX IF NOT EXISTS idx_files_live_folder_name ON files()sql") +
                                    path_folder_sql() + R"sql(,
    filename COLLATE NOCASE) WHERE is_live = 1;
)sql";
  return script;
}

// Migration 40: the full-text table keeps no copy of the text it indexes. Its text is the file's
// name and its metadata row's text, read through the view fts_index_source (a file without a
// metadata row reads as empty texts), and its row id is the file id. A copy took as many bytes as
// the text itself beside the metadata rows that hold it, and writing it was a quarter of the cost
// of indexing a file.
//
// The index must be told exactly what it indexed whenever that changes, or it goes wrong: the
// triggers below take a file's indexed text out with its old values on every change of them (a
// metadata row replaced or deleted, a text column updated, a file renamed or deleted) and put
// the new values in where the file stays indexed. A metadata row replaced whole
// (write_file_metadata, whose REPLACE deletes the old row without the delete trigger) takes the
// file out of the index until its writer indexes it again (index_file_text), so that a scan can
// put its files' rows in together just before its commit. Which files are indexed is the index's own list of rows
// (fts_index_docsize), which the view reads, so the view holds exactly the indexed rows.
constexpr int kFtsExternalMigration = 40;
constexpr const char* kFtsIndexedText = R"sql(
    COALESCE(m.extracted_text, '') AS extracted_text, COALESCE(m.title, '') AS title,
    COALESCE(m.author, '') AS author, COALESCE(m.insight_text, '') AS insight_text,
    COALESCE(m.gps_location, '') AS gps_location)sql";
const std::string& fts_external_tables_sql() {
  static const std::string sql = std::string(R"sql(
CREATE VIRTUAL TABLE fts_index USING fts5(
    file_id UNINDEXED,
    filename,
    extracted_text,
    title,
    author,
    insight_text,
    gps_location,
    content = 'fts_index_source',
    content_rowid = 'id',
    tokenize = 'porter unicode61'
);
DROP VIEW IF EXISTS fts_index_source;
CREATE VIEW fts_index_source AS
SELECT f.id AS id, f.id AS file_id, f.filename AS filename,)sql") +
                                 kFtsIndexedText + R"sql(
FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id
WHERE EXISTS (SELECT 1 FROM fts_index_docsize d WHERE d.id = f.id);
)sql";
  return sql;
}
// The statements that put file `id` (an expression) into the index with the text the view reads
// for it, or take it out with the text `old_name` and `old_text` (expressions) name.
std::string fts_put_sql(const std::string& id) {
  return "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
         "insight_text, gps_location)\n    SELECT f.id, f.id, f.filename," +
         std::string(kFtsIndexedText) +
         "\n    FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.id = " + id +
         ";\n";
}
std::string fts_take_out_sql(const std::string& id, const std::string& old_name,
                             const std::string& old_text) {
  return "INSERT INTO fts_index (fts_index, rowid, file_id, filename, extracted_text, title, "
         "author, insight_text, gps_location)\n    SELECT 'delete', " +
         id + ", " + id + ", " + old_name + ", " + old_text + ";\n";
}
constexpr const char* kFtsIndexed = "EXISTS (SELECT 1 FROM fts_index_docsize WHERE id = ";

const std::string& fts_triggers_sql() {
  static const std::string sql = [] {
    const std::string old_text =
        "COALESCE(old.extracted_text, ''), COALESCE(old.title, ''), COALESCE(old.author, ''), "
        "COALESCE(old.insight_text, ''), COALESCE(old.gps_location, '')";
    const std::string name_of_old = "COALESCE((SELECT filename FROM files WHERE id = old.file_id), '')";
    const std::string source_text =
        "extracted_text, title, author, insight_text, gps_location FROM fts_index_source WHERE id = ";
    std::string s;
    // A first metadata row for a file indexed by its name alone. (A REPLACE deletes the old row
    // without the delete trigger: write_file_metadata takes the file out of the index first.)
    s += "CREATE TRIGGER IF NOT EXISTS fts_index_metadata_insert AFTER INSERT ON file_metadata\n"
         "WHEN " + std::string(kFtsIndexed) + "new.file_id) BEGIN\n    " +
         fts_take_out_sql("new.file_id",
                          "COALESCE((SELECT filename FROM files WHERE id = new.file_id), '')",
                          "'', '', '', '', ''") +
         "    " + fts_put_sql("new.file_id") + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS fts_index_metadata_update\n"
         "AFTER UPDATE OF file_id, extracted_text, title, author, insight_text, gps_location "
         "ON file_metadata\n"
         "WHEN (old.file_id IS NOT new.file_id OR old.extracted_text IS NOT new.extracted_text\n"
         "    OR old.title IS NOT new.title OR old.author IS NOT new.author\n"
         "    OR old.insight_text IS NOT new.insight_text OR old.gps_location IS NOT "
         "new.gps_location)\n    AND " + std::string(kFtsIndexed) + "old.file_id) BEGIN\n    " +
         fts_take_out_sql("old.file_id", name_of_old, old_text) + "    " +
         fts_put_sql("new.file_id AND NOT " + std::string(kFtsIndexed) + "new.file_id)") +
         "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS fts_index_metadata_delete AFTER DELETE ON file_metadata\n"
         "WHEN " + std::string(kFtsIndexed) + "old.file_id) BEGIN\n    " +
         fts_take_out_sql("old.file_id", name_of_old, old_text) + "    " +
         fts_put_sql("old.file_id") + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS fts_index_file_rename AFTER UPDATE OF filename ON files\n"
         "WHEN old.filename IS NOT new.filename AND " + std::string(kFtsIndexed) +
         "new.id) BEGIN\n    " +
         fts_take_out_sql("new.id", "old.filename", source_text + "new.id") + "    " +
         fts_put_sql("new.id") + "END;\n";
    s += "CREATE TRIGGER IF NOT EXISTS fts_index_file_delete BEFORE DELETE ON files\n"
         "WHEN " + std::string(kFtsIndexed) + "old.id) BEGIN\n    " +
         fts_take_out_sql("old.id", "old.filename", source_text + "old.id") + "END;\n";
    return s;
  }();
  return sql;
}

// The move of a table that keeps its own copy: each of its rows that stands for a file of the
// catalog is indexed again from the catalog's rows, under its file id. Text the copy holds where
// the metadata row holds none (a row another writer put in) is first written to the metadata row,
// so that it stays searchable; rows of files the catalog does not hold are left out (no search
// could show them) and counted in the log.
constexpr const char* kFtsCarrySql = R"sql(
DROP TRIGGER IF EXISTS fts_index_metadata_insert;
DROP TRIGGER IF EXISTS fts_index_metadata_update;
DROP TRIGGER IF EXISTS fts_index_metadata_delete;
DROP TRIGGER IF EXISTS fts_index_file_rename;
DROP TRIGGER IF EXISTS fts_index_file_delete;
DROP TABLE IF EXISTS temp.fts_index_carried;
DROP TABLE IF EXISTS temp.fts_index_kept_config;
DROP TABLE IF EXISTS temp.fts_index_old_rows;
CREATE TEMP TABLE fts_index_old_rows AS
SELECT f.id AS file_id, o.rowid IS f.id AS own,
    CASE WHEN COALESCE(m.extracted_text, '') = '' THEN NULLIF(o.extracted_text, '') END
        AS extracted_text,
    CASE WHEN COALESCE(m.title, '') = '' THEN NULLIF(o.title, '') END AS title,
    CASE WHEN COALESCE(m.author, '') = '' THEN NULLIF(o.author, '') END AS author,
    CASE WHEN COALESCE(m.insight_text, '') = '' THEN NULLIF(o.insight_text, '') END
        AS insight_text,
    CASE WHEN COALESCE(m.gps_location, '') = '' THEN NULLIF(o.gps_location, '') END
        AS gps_location
FROM fts_index o JOIN files f ON f.id = o.file_id LEFT JOIN file_metadata m ON m.file_id = f.id;

CREATE TEMP TABLE fts_index_carried (
    file_id INTEGER PRIMARY KEY,
    extracted_text TEXT,
    title TEXT,
    author TEXT,
    insight_text TEXT,
    gps_location TEXT
);
INSERT INTO temp.fts_index_carried
SELECT file_id,
    COALESCE(max(CASE WHEN own THEN extracted_text END), max(extracted_text)),
    COALESCE(max(CASE WHEN own THEN title END), max(title)),
    COALESCE(max(CASE WHEN own THEN author END), max(author)),
    COALESCE(max(CASE WHEN own THEN insight_text END), max(insight_text)),
    COALESCE(max(CASE WHEN own THEN gps_location END), max(gps_location))
FROM temp.fts_index_old_rows GROUP BY file_id;
DROP TABLE temp.fts_index_old_rows;
INSERT OR IGNORE INTO file_metadata (file_id)
    SELECT file_id FROM temp.fts_index_carried
    WHERE COALESCE(extracted_text, title, author, insight_text, gps_location) IS NOT NULL;
UPDATE file_metadata SET
    extracted_text = COALESCE(c.extracted_text, file_metadata.extracted_text),
    title = COALESCE(c.title, file_metadata.title),
    author = COALESCE(c.author, file_metadata.author),
    insight_text = COALESCE(c.insight_text, file_metadata.insight_text),
    gps_location = COALESCE(c.gps_location, file_metadata.gps_location)
FROM temp.fts_index_carried c
WHERE c.file_id = file_metadata.file_id
    AND COALESCE(c.extracted_text, c.title, c.author, c.insight_text, c.gps_location) IS NOT NULL;
CREATE TEMP TABLE fts_index_kept_config AS
    SELECT v FROM fts_index_config WHERE k = 'automerge';
DROP TABLE fts_index;
)sql";

std::string fts_index_carried_sql() {
  return fts_external_tables_sql() +
         "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
         "insight_text, gps_location)\nSELECT f.id, f.id, f.filename," +
         kFtsIndexedText +
         "\nFROM temp.fts_index_carried c JOIN files f ON f.id = c.file_id\n"
         "    LEFT JOIN file_metadata m ON m.file_id = f.id ORDER BY f.id;\n"
         "INSERT INTO fts_index (fts_index, rank)\n"
         "    SELECT 'automerge', v FROM temp.fts_index_kept_config;\n" +
         fts_triggers_sql() +
         "DROP TABLE temp.fts_index_carried;\nDROP TABLE temp.fts_index_kept_config;\n";
}

bool fts_keeps_its_rows(Connection& conn) {
  return conn
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'fts_index_content'")
      .has_value();
}

std::int64_t count_of(Connection& conn, std::string_view sql) {
  const Json n = conn.scalar(sql);
  return n.is_number_integer() ? n.get<std::int64_t>() : 0;
}

void move_fts_to_external_content(Connection& conn) {
  if (!fts_keeps_its_rows(conn)) {
    // Already without a copy (its triggers are made again where missing).
    conn.execute_statements(fts_triggers_sql());
    return;
  }
  // The view reads the place text, and writing the metadata rows runs triggers that read the
  // place record: columns that a catalog whose recorded versions ran ahead of its changes may
  // still lack (the schema guard adds them after the migrations, and their indexes).
  for (const char* column : {"gps_location", "location_place"}) {
    if (!detail::has_column(conn, "file_metadata", column)) {
      conn.execute(std::string("ALTER TABLE file_metadata ADD COLUMN ") + column + " TEXT");
    }
  }
  const std::int64_t rows = count_of(conn, "SELECT count(*) FROM fts_index_docsize");
  conn.execute_statements(kFtsCarrySql);
  const std::int64_t carried = count_of(conn, "SELECT count(*) FROM temp.fts_index_carried");
  conn.execute_statements(fts_index_carried_sql());
  if (carried < rows) {
    logging::get_logger().warning(
        "catalog: " + std::to_string(rows - carried) +
        " full-text rows of files the catalog does not hold (or repeating another row of the "
        "same file, whose texts were kept) were left out of the rebuilt full-text index");
  }
}

const std::map<int, std::string_view>& MIGRATIONS() {
  static const std::map<int, std::string_view> m = {
      {2, R"sql(
ALTER TABLE drives ADD COLUMN repository_type TEXT NOT NULL DEFAULT 'OTHER';
CREATE INDEX IF NOT EXISTS idx_drives_repository_type ON drives(repository_type);
CREATE VIEW IF NOT EXISTS repositories AS
SELECT
    d.id AS repository_id,
    d.label AS name,
    d.repository_type AS type,
    d.mount_path AS root_path,
    d.filesystem AS filesystem,
    d.serial_number AS serial_number,
    d.volume_uuid AS volume_uuid,
    d.total_bytes AS total_bytes,
    d.first_seen_at AS created_time,
    d.last_scanned_at AS last_scan_time,
    (SELECT MAX(s.completed_at) FROM scans s WHERE s.drive_id = d.id AND s.status = 'complete')
        AS last_completed_scan_at,
    (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id) AS total_files,
    (SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f WHERE f.drive_id = d.id)
        AS total_size_bytes
FROM drives d;
)sql"},
      {3, R"sql(
ALTER TABLE drives ADD COLUMN display_name TEXT;
ALTER TABLE drives ADD COLUMN description TEXT;
ALTER TABLE drives ADD COLUMN physical_location TEXT;
ALTER TABLE drives ADD COLUMN appearance_notes TEXT;
DROP VIEW IF EXISTS repositories;
CREATE VIEW IF NOT EXISTS repositories AS
SELECT
    d.id AS repository_id,
    d.label AS name,
    d.display_name AS display_name,
    d.description AS description,
    d.physical_location AS physical_location,
    d.appearance_notes AS appearance_notes,
    d.repository_type AS type,
    d.mount_path AS root_path,
    d.filesystem AS filesystem,
    d.serial_number AS serial_number,
    d.volume_uuid AS volume_uuid,
    d.total_bytes AS total_bytes,
    d.first_seen_at AS created_time,
    d.last_scanned_at AS last_scan_time,
    (SELECT MAX(s.completed_at) FROM scans s WHERE s.drive_id = d.id AND s.status = 'complete')
        AS last_completed_scan_at,
    (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id) AS total_files,
    (SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f WHERE f.drive_id = d.id)
        AS total_size_bytes
FROM drives d;
)sql"},
      {4, R"sql(
ALTER TABLE drives ADD COLUMN image_path TEXT;
DROP VIEW IF EXISTS repositories;
CREATE VIEW IF NOT EXISTS repositories AS
SELECT
    d.id AS repository_id,
    d.label AS name,
    d.display_name AS display_name,
    d.description AS description,
    d.physical_location AS physical_location,
    d.appearance_notes AS appearance_notes,
    d.image_path AS image_path,
    d.repository_type AS type,
    d.mount_path AS root_path,
    d.filesystem AS filesystem,
    d.serial_number AS serial_number,
    d.volume_uuid AS volume_uuid,
    d.total_bytes AS total_bytes,
    d.first_seen_at AS created_time,
    d.last_scanned_at AS last_scan_time,
    (SELECT MAX(s.completed_at) FROM scans s WHERE s.drive_id = d.id AND s.status = 'complete')
        AS last_completed_scan_at,
    (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id) AS total_files,
    (SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f WHERE f.drive_id = d.id)
        AS total_size_bytes
FROM drives d;
)sql"},
      {5, LT_VIEW_V5},
      {6, R"sql(
ALTER TABLE scans ADD COLUMN files_unchanged INTEGER DEFAULT 0;
)sql"},
      {7, R"sql(
ALTER TABLE files ADD COLUMN extracted_scan_id INTEGER REFERENCES scans(id);
)sql"},
      {8, LT_VIEW_V5},
      {9, R"sql(
ALTER TABLE file_metadata ADD COLUMN pdf_classification TEXT;
ALTER TABLE file_metadata ADD COLUMN pdf_page_count INTEGER;
ALTER TABLE file_metadata ADD COLUMN pdf_image_page_count INTEGER;
)sql"},
      {10, R"sql(
ALTER TABLE file_metadata ADD COLUMN gps_location TEXT;
)sql"},
      // Rows are re-inserted with the file id as row id, so that replacing one file's row is a
      // row-id lookup rather than a scan of the whole table.
      {11, R"sql(
CREATE TABLE IF NOT EXISTS _fts_backup AS
    SELECT file_id, filename, extracted_text, title, author, insight_text FROM fts_index;
DROP TABLE fts_index;
CREATE VIRTUAL TABLE fts_index USING fts5(
    file_id UNINDEXED,
    filename,
    extracted_text,
    title,
    author,
    insight_text,
    gps_location,
    tokenize = 'porter unicode61'
);
INSERT OR REPLACE INTO fts_index
    (rowid, file_id, filename, extracted_text, title, author, insight_text, gps_location)
SELECT b.file_id, b.file_id, b.filename, b.extracted_text, b.title, b.author, b.insight_text,
       m.gps_location
FROM _fts_backup b LEFT JOIN file_metadata m ON m.file_id = b.file_id;
DROP TABLE _fts_backup;
)sql"},
      {12, R"sql(
ALTER TABLE file_metadata ADD COLUMN thumbnail_path TEXT;
)sql"},
      {13, R"sql(
CREATE TABLE IF NOT EXISTS vision_embeddings (
    file_id INTEGER PRIMARY KEY REFERENCES files(id),
    model_name TEXT NOT NULL,
    embedding BLOB NOT NULL,
    created_at TEXT NOT NULL
);
)sql"},
      {14, R"sql(
CREATE TABLE IF NOT EXISTS enrichment_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    enricher_name TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    repository_id INTEGER REFERENCES drives(id),
    options_json TEXT,
    succeeded INTEGER NOT NULL DEFAULT 0,
    skipped INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    elapsed_secs REAL,
    last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_enrichment_sessions_name_started
    ON enrichment_sessions(enricher_name, started_at);
CREATE TABLE IF NOT EXISTS enrichment_progress (
    file_id INTEGER NOT NULL REFERENCES files(id),
    enricher_name TEXT NOT NULL,
    session_id INTEGER NOT NULL REFERENCES enrichment_sessions(id),
    status TEXT NOT NULL,
    processed_at TEXT NOT NULL,
    PRIMARY KEY (file_id, enricher_name)
);
CREATE INDEX IF NOT EXISTS idx_enrichment_progress_name_status
    ON enrichment_progress(enricher_name, status);
CREATE TABLE IF NOT EXISTS enrichment_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES enrichment_sessions(id),
    file_id INTEGER NOT NULL REFERENCES files(id),
    error_message TEXT,
    occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_enrichment_errors_session ON enrichment_errors(session_id);
)sql"},
      {15, R"sql(
CREATE TABLE IF NOT EXISTS saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    description TEXT,
    provider_flags_json TEXT NOT NULL DEFAULT '{}',
    collection_type TEXT NOT NULL DEFAULT 'search',
    created_at TEXT NOT NULL,
    last_run_at TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    last_result_count INTEGER
);
CREATE INDEX IF NOT EXISTS idx_saved_searches_name ON saved_searches(name);
CREATE INDEX IF NOT EXISTS idx_saved_searches_created ON saved_searches(created_at);
)sql"},
      {16, R"sql(
CREATE TABLE IF NOT EXISTS timeline_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    start_date TEXT,
    end_date TEXT,
    source TEXT NOT NULL DEFAULT 'manual',
    file_count INTEGER NOT NULL DEFAULT 0,
    confidence TEXT NOT NULL DEFAULT 'medium',
    repository_id INTEGER REFERENCES drives(id),
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    is_auto INTEGER NOT NULL DEFAULT 1,
    extra_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_timeline_events_dates ON timeline_events(start_date, end_date);
CREATE INDEX IF NOT EXISTS idx_timeline_events_confidence ON timeline_events(confidence);
CREATE INDEX IF NOT EXISTS idx_timeline_events_repo ON timeline_events(repository_id)
    WHERE repository_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS timeline_event_files (
    event_id INTEGER NOT NULL REFERENCES timeline_events(id) ON DELETE CASCADE,
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    membership_source TEXT NOT NULL DEFAULT 'manual',
    PRIMARY KEY (event_id, file_id)
);
CREATE INDEX IF NOT EXISTS idx_timeline_event_files_file ON timeline_event_files(file_id);
)sql"},
      {17,
       "ALTER TABLE drives ADD COLUMN is_connected INTEGER NOT NULL DEFAULT 0;\n"
       "ALTER TABLE drives ADD COLUMN last_seen_at INTEGER;\n"
       "ALTER TABLE drives ADD COLUMN volume_name TEXT;\n"
       "DROP VIEW IF EXISTS repositories;\n"
       "CREATE VIEW IF NOT EXISTS repositories AS\n"
       "SELECT\n"
       "    d.id AS repository_id,\n"
       "    d.label AS name,\n"
       "    d.display_name AS display_name,\n"
       "    d.description AS description,\n"
       "    d.physical_location AS physical_location,\n"
       "    d.appearance_notes AS appearance_notes,\n"
       "    d.image_path AS image_path,\n"
       "    d.repository_type AS type,\n"
       "    d.mount_path AS root_path,\n"
       "    d.filesystem AS filesystem,\n"
       "    d.serial_number AS serial_number,\n"
       "    d.volume_uuid AS volume_uuid,\n"
       "    d.total_bytes AS total_bytes,\n"
       "    d.first_seen_at AS created_time,\n"
       "    d.is_connected AS is_connected,\n"
       "    d.last_seen_at AS last_seen_at,\n"
       "    d.volume_name AS volume_name,\n"
       "    " LT_VIEW_LAST_COMPLETE " AS last_scan_time,\n"
       "    " LT_VIEW_LAST_COMPLETE " AS last_completed_scan_at,\n" LT_VIEW_LIVE_TOTALS
       "FROM drives d;\n"},
      // The preview tables as first created; migration 21 adds prior_state.
      {18, kPreviewTablesSql},
      {19, R"sql(
ALTER TABLE file_metadata ADD COLUMN location_place TEXT;
CREATE INDEX IF NOT EXISTS idx_file_metadata_gps ON file_metadata(gps_lat, gps_lon)
    WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL;
)sql"},
      {20, R"sql(
ALTER TABLE file_metadata ADD COLUMN exif_orientation INTEGER;
CREATE INDEX IF NOT EXISTS idx_file_metadata_orientation ON file_metadata(exif_orientation)
    WHERE exif_orientation IS NOT NULL;
)sql"},
      {21, R"sql(
ALTER TABLE preview_state ADD COLUMN prior_state TEXT;
)sql"},
      // Trigram indexes of the columns the name, audio and archive searches match by substring.
      // Triggers on the source tables keep them in step with every writer; each holds its own copy
      // of the text so that a row is removed by row id alone, whatever replaced it. Without
      // positions (detail) they only narrow the rows that the exact LIKE terms then test; the
      // metadata table keeps columns so that tags and member lists are told apart. Rebuilt from
      // the existing rows when created.
      {22, R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_trigram USING fts5(
    filename, path, tokenize = 'trigram', detail = none, columnsize = 0
);
DELETE FROM files_trigram;
INSERT INTO files_trigram (rowid, filename, path) SELECT id, filename, path FROM files;
CREATE TRIGGER IF NOT EXISTS files_trigram_insert AFTER INSERT ON files BEGIN
    DELETE FROM files_trigram WHERE rowid = new.id;
    INSERT INTO files_trigram (rowid, filename, path) VALUES (new.id, new.filename, new.path);
END;
CREATE TRIGGER IF NOT EXISTS files_trigram_update AFTER UPDATE OF id, filename, path ON files
WHEN old.id IS NOT new.id OR old.filename IS NOT new.filename OR old.path IS NOT new.path BEGIN
    DELETE FROM files_trigram WHERE rowid = old.id;
    DELETE FROM files_trigram WHERE rowid = new.id;
    INSERT INTO files_trigram (rowid, filename, path) VALUES (new.id, new.filename, new.path);
END;
CREATE TRIGGER IF NOT EXISTS files_trigram_delete AFTER DELETE ON files BEGIN
    DELETE FROM files_trigram WHERE rowid = old.id;
END;
CREATE VIRTUAL TABLE IF NOT EXISTS file_metadata_trigram USING fts5(
    track_title, track_artist, track_album, track_genre, archive_member_list,
    tokenize = 'trigram', detail = column, columnsize = 0
);
DELETE FROM file_metadata_trigram;
INSERT INTO file_metadata_trigram
    (rowid, track_title, track_artist, track_album, track_genre, archive_member_list)
SELECT file_id, track_title, track_artist, track_album, track_genre, archive_member_list
FROM file_metadata
WHERE track_title IS NOT NULL OR track_artist IS NOT NULL OR track_album IS NOT NULL
    OR track_genre IS NOT NULL OR archive_member_list IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS file_metadata_trigram_insert AFTER INSERT ON file_metadata BEGIN
    DELETE FROM file_metadata_trigram WHERE rowid = new.file_id;
    INSERT INTO file_metadata_trigram
        (rowid, track_title, track_artist, track_album, track_genre, archive_member_list)
    SELECT new.file_id, new.track_title, new.track_artist, new.track_album, new.track_genre,
        new.archive_member_list
    WHERE new.track_title IS NOT NULL OR new.track_artist IS NOT NULL
        OR new.track_album IS NOT NULL OR new.track_genre IS NOT NULL
        OR new.archive_member_list IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS file_metadata_trigram_update AFTER UPDATE OF
    file_id, track_title, track_artist, track_album, track_genre, archive_member_list
ON file_metadata
WHEN old.file_id IS NOT new.file_id OR old.track_title IS NOT new.track_title
    OR old.track_artist IS NOT new.track_artist OR old.track_album IS NOT new.track_album
    OR old.track_genre IS NOT new.track_genre
    OR old.archive_member_list IS NOT new.archive_member_list BEGIN
    DELETE FROM file_metadata_trigram WHERE rowid = old.file_id;
    DELETE FROM file_metadata_trigram WHERE rowid = new.file_id;
    INSERT INTO file_metadata_trigram
        (rowid, track_title, track_artist, track_album, track_genre, archive_member_list)
    SELECT new.file_id, new.track_title, new.track_artist, new.track_album, new.track_genre,
        new.archive_member_list
    WHERE new.track_title IS NOT NULL OR new.track_artist IS NOT NULL
        OR new.track_album IS NOT NULL OR new.track_genre IS NOT NULL
        OR new.archive_member_list IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS file_metadata_trigram_delete AFTER DELETE ON file_metadata BEGIN
    DELETE FROM file_metadata_trigram WHERE rowid = old.file_id;
END;
)sql"},
      // Covering indexes for the overview and browse aggregates, so they read narrow index
      // entries instead of whole rows: files by kind and drive, by modified time, and the camera
      // columns of file_metadata. The place-text index comes with the gps_location column guard,
      // since a catalog from an older build may reach this version without that column.
      {23, R"sql(
CREATE INDEX IF NOT EXISTS idx_files_kind ON files(handler, mime_type, drive_id, status,
    size_bytes, extension);
CREATE INDEX IF NOT EXISTS idx_files_modified_status ON files(modified_at, status)
    WHERE modified_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_file_metadata_camera ON file_metadata(camera_make, camera_model)
    WHERE camera_make IS NOT NULL OR camera_model IS NOT NULL;
)sql"},
      // The process that runs an enrichment session, so that a session left "running" by a
      // process that died reads as interrupted. The enrichment tables are made first for a
      // catalog that recorded their version without them; the column is added last, since a
      // table made here already has it.
      {24, R"sql(
CREATE TABLE IF NOT EXISTS enrichment_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    enricher_name TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    repository_id INTEGER REFERENCES drives(id),
    options_json TEXT,
    succeeded INTEGER NOT NULL DEFAULT 0,
    skipped INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    elapsed_secs REAL,
    last_error TEXT,
    owner_token TEXT
);
CREATE INDEX IF NOT EXISTS idx_enrichment_sessions_name_started
    ON enrichment_sessions(enricher_name, started_at);
CREATE TABLE IF NOT EXISTS enrichment_progress (
    file_id INTEGER NOT NULL REFERENCES files(id),
    enricher_name TEXT NOT NULL,
    session_id INTEGER NOT NULL REFERENCES enrichment_sessions(id),
    status TEXT NOT NULL,
    processed_at TEXT NOT NULL,
    PRIMARY KEY (file_id, enricher_name)
);
CREATE INDEX IF NOT EXISTS idx_enrichment_progress_name_status
    ON enrichment_progress(enricher_name, status);
CREATE TABLE IF NOT EXISTS enrichment_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL REFERENCES enrichment_sessions(id),
    file_id INTEGER NOT NULL REFERENCES files(id),
    error_message TEXT,
    occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_enrichment_errors_session ON enrichment_errors(session_id);
ALTER TABLE enrichment_sessions ADD COLUMN owner_token TEXT;
)sql"},
      // Indexes whose order serves a browse page (file name without regard to case, then id) and
      // whose entries answer the counts beside it: live files by drive, by overview category and
      // by name alone, the camera text of file_metadata, the duplicate members' live statistics
      // and the unsupported files' extensions. The live condition is written "IS NOT", which
      // only the browse queries name, so the plans of other queries stay as they were.
      {25, R"sql(
CREATE INDEX IF NOT EXISTS idx_files_live_drive_name ON files(drive_id, filename COLLATE NOCASE)
    WHERE status IS NOT 'removed';
CREATE INDEX IF NOT EXISTS idx_files_live_category_name ON files((CASE
    WHEN handler = 'photo' THEN 'image' WHEN handler = 'video' THEN 'video'
    WHEN handler = 'audio' THEN 'audio' WHEN handler = 'archive' THEN 'archive'
    WHEN handler = 'document' AND mime_type = 'application/pdf' THEN 'pdf'
    WHEN handler = 'document' THEN 'document' ELSE 'other' END), filename COLLATE NOCASE)
    WHERE status IS NOT 'removed';
CREATE INDEX IF NOT EXISTS idx_files_live_name ON files(filename COLLATE NOCASE)
    WHERE status IS NOT 'removed';
CREATE INDEX IF NOT EXISTS idx_file_metadata_camera_text ON file_metadata(
    TRIM(COALESCE(camera_make, '') || ' ' || COALESCE(camera_model, '')))
    WHERE camera_make IS NOT NULL OR camera_model IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_duplicate_live ON files(duplicate_group_id, status,
    size_bytes, drive_id) WHERE duplicate_group_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_unsupported ON files(status, extension, size_bytes)
    WHERE status = 'unsupported';
)sql"},
      // Counts of one model's embeddings, which decide whether the in-memory embedding matrix is
      // still current, read this index instead of the whole table. The table is made first for a
      // catalog that recorded its version without it.
      {26, R"sql(
CREATE TABLE IF NOT EXISTS vision_embeddings (
    file_id INTEGER PRIMARY KEY REFERENCES files(id),
    model_name TEXT NOT NULL,
    embedding BLOB NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_vision_embeddings_model ON vision_embeddings(model_name);
)sql"},
      {27, live_browse_script()},
      // The full-text rows whose row id is not their integer file id (rows another writer
      // placed). Every other row's file id is its row id, so ranked pages order equal ranks by
      // row id and read the stored rows of these exceptions alone. The index lives on the
      // full-text table's store of rows, which every write to the index goes through.
      {kFtsMisfiledMigration, R"sql(
CREATE INDEX IF NOT EXISTS idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
)sql"},
      // The scan that added each file row (so a scan can tell its new files from those it found
      // again), and the extractor version under which a file's extraction last failed in the
      // extractor itself (so an unchanged file is not tried again until that version changes).
      // Rows from before stay NULL: not added by any later scan, and due for one more try.
      {29, R"sql(
ALTER TABLE files ADD COLUMN added_scan_id INTEGER;
ALTER TABLE files ADD COLUMN extractor_failure_version TEXT;
)sql"},
      // The full-text table in its current layout (see fts_layout_rebuild_for). FTS5 takes its
      // options only when a table is made, so the table is made again with its rows as they are
      // (row ids, file ids and every column), and the index of misfiled rows is laid again on
      // its new store of rows.
      {kFtsPrefixMigration, fts_layout_rebuild_script()},
      {31, kLiveMonthSizesSql},
      {kFtsLayoutMigration, fts_layout_rebuild_script()},
      // Where each drive's folder was last confirmed to be that drive: its device and inode
      // (which tell the very folder from another disk mounted at its path, or the empty mount
      // point an unmounted one leaves) and its path inside its volume (which finds it again when
      // the volume comes back at another mount point). NULL until the drive is next confirmed.
      {35, R"sql(
ALTER TABLE drives ADD COLUMN root_device INTEGER;
ALTER TABLE drives ADD COLUMN root_inode INTEGER;
ALTER TABLE drives ADD COLUMN path_in_volume TEXT;
)sql"},
      // The whole-content digest of a file fingerprinted from its head alone, read only once its
      // size and head digest meet another file's. A group is then keyed by that digest and holds
      // files of one size. Groups stored before keep their partial flag, which now reads as
      // unconfirmed: nothing is offered for removal from them, and the next scan that meets
      // their members compares whole contents and regroups them. A group whose members differ in
      // size, or hold a head-only fingerprint, is marked so too.
      {32, R"sql(
UPDATE duplicate_groups SET is_partial_hash = 1 WHERE id IN (
    SELECT duplicate_group_id FROM files WHERE duplicate_group_id IS NOT NULL
    GROUP BY duplicate_group_id
    HAVING MIN(size_bytes) != MAX(size_bytes) OR MAX(COALESCE(is_partial_hash, 0)) = 1);
ALTER TABLE files ADD COLUMN full_blake3 TEXT;
)sql"},
      // Files whose extraction timed out or whose worker process did not start or died were kept
      // failed as if the file were at fault. Such a failure says nothing about the file: each is
      // due for another try, counted as its first failed attempt.
      {34, R"sql(
UPDATE files SET extractor_failure_version = NULL, retry_count = 1
    WHERE last_error_stage = 'extract' AND (status = 'timeout' OR (status = 'error'
        AND last_error_message LIKE 'Extraction failed [%]%: the extraction process %'));
)sql"},
      {36, lighter_file_indexes_script()},
      {kLiveFlagMigration, live_flag_script()},
      // Nothing inside the transaction: the rewrite follows it (compact_when_mostly_freed).
      {kCompactMigration, ""},
      {39, kEventSourcesSql},
      // The full-text table without its copy of the text (move_fts_to_external_content), run by
      // the runner; the freed pages are then given back as for migration 38.
      {kFtsExternalMigration, ""},
  };
  return m;
}

#undef LT_VIEW_V5
#undef LT_VIEW_LIVE_TOTALS
#undef LT_VIEW_LAST_COMPLETE

int newest_schema_version() {
  const auto& m = MIGRATIONS();
  return m.empty() ? kSchemaVersion : std::max(kSchemaVersion, m.rbegin()->first);
}

void apply_migrations(Connection& conn) {
  int current = get_schema_version(conn);
  for (const auto& [number, script] : MIGRATIONS()) {
    if (number <= current) continue;
    conn.commit();
    // The write lock is taken up front, so concurrent openers apply each migration one at a time;
    // the version is read again under it, since the other opener may have applied it meanwhile.
    conn.execute("BEGIN IMMEDIATE");
    try {
      current = get_schema_version(conn);
      if (number <= current) {
        conn.rollback();
        continue;
      }
      try {
        if (number == kLiveFlagMigration && !detail::has_column(conn, "files", "is_live")) {
          conn.execute(kLiveFlagColumnSql);
        }
        const bool full_text = number == kFtsPrefixMigration || number == kFtsLayoutMigration;
        if (number == kFtsExternalMigration) {
          move_fts_to_external_content(conn);
        } else if (number == kFtsMisfiledMigration && !fts_keeps_its_rows(conn)) {
          // Nothing to index.
        } else {
          conn.execute_statements(full_text ? fts_layout_rebuild_for(conn) : std::string(script));
        }
      } catch (const SqliteError& e) {
        // Its columns are already there (a new catalog's base script carries them): applied.
        if (!detail::is_duplicate_column(e)) throw;
      }
      conn.execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                   {number, util::epoch_seconds_now()});
      conn.commit();
      current = number;
    } catch (...) {
      try {
        conn.rollback();
      } catch (...) {
        // The original failure is the one worth reporting.
        util::log_swallowed_failure(logging::get_logger(), "migration rollback");
      }
      throw;
    }
    if (number == kCompactMigration || number == kFtsExternalMigration) {
      compact_when_mostly_freed(conn);
    }
  }
}

}  // namespace lumatrove::db
