// The catalog's base and preview-table scripts, the schema routine and its column and
// preview-table guards.
#include "lumatrove/db/schema.h"

#include <array>
#include <cctype>
#include <set>

#include "lumatrove/db/schema_internal.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

// Brings a catalog to the schema this build knows, or refuses one recorded at a higher version.
// apply_schema first asks schema_is_current, which only reads; if anything is lacking it runs the
// base script, records the base version, runs the migrations and then the column and preview-table
// guards. The two scripts and the guard table serve twice, as what gets created and as the list of
// what must be present. An object added to one of them is therefore both made and checked for. The
// highest number in schema_version is taken as the catalog's version.
const std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS drives (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT,
    mount_path TEXT,
    filesystem TEXT,
    serial_number TEXT,
    volume_uuid TEXT,
    total_bytes INTEGER,
    first_seen_at INTEGER NOT NULL,
    last_scanned_at INTEGER
);

CREATE TABLE IF NOT EXISTS scans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    drive_id INTEGER NOT NULL REFERENCES drives(id),
    root_path TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    paused_at INTEGER,
    completed_at INTEGER,
    last_checkpoint_at INTEGER,
    last_walk_path TEXT,
    files_discovered INTEGER DEFAULT 0,
    files_classified INTEGER DEFAULT 0,
    files_hashed INTEGER DEFAULT 0,
    files_extracted INTEGER DEFAULT 0,
    files_errored INTEGER DEFAULT 0,
    files_unchanged INTEGER DEFAULT 0,
    config_json TEXT,
    error_summary TEXT
);

CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    drive_id INTEGER NOT NULL REFERENCES drives(id),
    scan_id INTEGER NOT NULL REFERENCES scans(id),
    path TEXT NOT NULL,
    filename TEXT NOT NULL,
    extension TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_at INTEGER,
    created_at INTEGER,
    inode INTEGER,
    mime_type TEXT,
    handler TEXT,
    blake3 TEXT,
    sha256 TEXT,
    is_partial_hash INTEGER DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'cataloged',
    retry_count INTEGER DEFAULT 0,
    extracted_at INTEGER,
    extracted_scan_id INTEGER REFERENCES scans(id),
    removed_at INTEGER,
    duplicate_group_id INTEGER REFERENCES duplicate_groups(id),
    last_error_stage TEXT,
    last_error_message TEXT,
    UNIQUE(path, drive_id)
);

CREATE INDEX IF NOT EXISTS idx_files_drive_scan ON files(drive_id, scan_id);
CREATE INDEX IF NOT EXISTS idx_files_blake3 ON files(blake3) WHERE blake3 IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_status ON files(status);
CREATE INDEX IF NOT EXISTS idx_files_mime ON files(mime_type) WHERE mime_type IS NOT NULL;

CREATE TABLE IF NOT EXISTS file_metadata (
    file_id INTEGER PRIMARY KEY REFERENCES files(id),
    title TEXT,
    author TEXT,
    extracted_text TEXT,
    word_count INTEGER,
    language TEXT,
    confidence REAL DEFAULT 0.0,
    camera_make TEXT,
    camera_model TEXT,
    gps_lat REAL,
    gps_lon REAL,
    gps_altitude REAL,
    gps_location TEXT,
    location_place TEXT,
    focal_length_mm REAL,
    exposure_time TEXT,
    iso INTEGER,
    photo_width INTEGER,
    photo_height INTEGER,
    duration_secs INTEGER,
    track_title TEXT,
    track_artist TEXT,
    track_album TEXT,
    track_year INTEGER,
    track_genre TEXT,
    video_width INTEGER,
    video_height INTEGER,
    video_codec TEXT,
    archive_member_count INTEGER,
    archive_member_list TEXT,
    insight_text TEXT,
    insight_source TEXT,
    pdf_classification TEXT,
    pdf_page_count INTEGER,
    pdf_image_page_count INTEGER
);

CREATE INDEX IF NOT EXISTS idx_file_metadata_gps ON file_metadata(gps_lat, gps_lon)
    WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL;

CREATE TABLE IF NOT EXISTS duplicate_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    blake3 TEXT NOT NULL UNIQUE,
    group_type TEXT NOT NULL DEFAULT 'exact',
    is_partial_hash INTEGER DEFAULT 0,
    member_count INTEGER DEFAULT 0,
    total_size_bytes INTEGER DEFAULT 0,
    recommended_keep_id INTEGER REFERENCES files(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_dup_groups_blake3 ON duplicate_groups(blake3);

CREATE TABLE IF NOT EXISTS file_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL REFERENCES files(id),
    scan_id INTEGER NOT NULL REFERENCES scans(id),
    stage TEXT NOT NULL,
    error_type TEXT NOT NULL,
    error_message TEXT,
    occurred_at INTEGER NOT NULL,
    retry_count INTEGER DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_file_errors_file ON file_errors(file_id);
CREATE INDEX IF NOT EXISTS idx_file_errors_scan ON file_errors(scan_id);

CREATE VIRTUAL TABLE IF NOT EXISTS fts_index USING fts5(
    file_id UNINDEXED,
    filename,
    extracted_text,
    title,
    author,
    insight_text,
    gps_location,
    tokenize = 'porter unicode61'
);

CREATE TABLE IF NOT EXISTS scan_checkpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_id INTEGER NOT NULL REFERENCES scans(id),
    saved_at INTEGER NOT NULL,
    files_discovered INTEGER,
    files_classified INTEGER,
    files_hashed INTEGER,
    files_extracted INTEGER,
    last_walk_path TEXT
);
)sql";

namespace {

// One column that must exist, with an optional index to go with it. The two index fields are set
// together or both null: the repair runs the statement while the currency check looks for the
// name. A name the statement does not create would keep the catalog from ever counting as current.
struct GuardColumn {
  const char* table;
  const char* column;
  // Placed after the column name in ALTER TABLE ADD COLUMN. SQLite accepts NOT NULL there only
  // with a non-null default, as is_connected has.
  const char* definition;
  // Index created (if absent) right after this column, and its name; failures ignored. A column
  // with two such indexes has two rows.
  const char* index_sql;
  const char* index_name;
};

// Rows are applied from top to bottom, so an index may use just those columns that the base script
// or an earlier or the same row provides. For the second location_place row the column is already
// there, and only its index is created.
constexpr std::array<GuardColumn, 13> kGuardColumns = {{
    {"files", "extracted_scan_id", "INTEGER", nullptr, nullptr},
    {"files", "full_blake3", "TEXT", nullptr, nullptr},
    {"file_metadata", "pdf_classification", "TEXT", nullptr, nullptr},
    {"file_metadata", "pdf_page_count", "INTEGER", nullptr, nullptr},
    {"file_metadata", "pdf_image_page_count", "INTEGER", nullptr, nullptr},
    {"file_metadata", "gps_location", "TEXT",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_location ON file_metadata(gps_location) "
     "WHERE gps_location IS NOT NULL",
     "idx_file_metadata_location"},
    {"file_metadata", "location_place", "TEXT",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_gps ON file_metadata(gps_lat, gps_lon) "
     "WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL",
     "idx_file_metadata_gps"},
    // The places the events read of every file, in narrow entries of their own: in a metadata
    // row the place columns come after the extracted text, so reading them from the rows walks
    // every long text's overflow pages (on a catalog of texts, 30 times the read). Laid here,
    // after both place columns, since a catalog may lack either whatever its version says.
    {"file_metadata", "location_place", "TEXT",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_places ON file_metadata(file_id, gps_lat, "
     "gps_lon, gps_location, location_place) WHERE gps_lat IS NOT NULL OR gps_lon IS NOT NULL "
     "OR gps_location IS NOT NULL OR location_place IS NOT NULL",
     "idx_file_metadata_places"},
    {"file_metadata", "exif_orientation", "INTEGER",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_orientation ON file_metadata(exif_orientation) "
     "WHERE exif_orientation IS NOT NULL",
     "idx_file_metadata_orientation"},
    {"file_metadata", "thumbnail_path", "TEXT", nullptr, nullptr},
    {"drives", "is_connected", "INTEGER NOT NULL DEFAULT 0", nullptr, nullptr},
    {"drives", "last_seen_at", "INTEGER", nullptr, nullptr},
    {"drives", "volume_name", "TEXT", nullptr, nullptr},
}};

// Identifiers cannot be bound as statement parameters, so they are put into the text in double
// quotes. The name itself must not contain a double quote.
std::string quoted(std::string_view identifier) {
  return "\"" + std::string(identifier) + "\"";
}

// The names of the tables and indexes a script creates ("CREATE ... IF NOT EXISTS name").
std::set<std::string> created_names(std::string_view script) {
  std::set<std::string> names;
  // The trailing space matters: the name is taken to start right after it.
  constexpr std::string_view kMarker = "IF NOT EXISTS ";
  for (auto at = script.find(kMarker); at != std::string_view::npos;
       at = script.find(kMarker, at + 1)) {
    auto begin = at + kMarker.size();
    auto end = begin;
    // Letters, digits and underscores make up the name, so "IF NOT EXISTS drives (" gives
    // "drives", ended by the space. The cast is needed because isalnum is undefined for negative
    // char values.
    while (end < script.size() &&
           (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_')) {
      ++end;
    }
    names.emplace(script.substr(begin, end - begin));
  }
  return names;
}

// Indexes with the same name do not count. Virtual tables do, since sqlite_master lists them with
// the type 'table'.
bool has_table(Connection& conn, std::string_view name) {
  return conn
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                 {std::string(name)})
      .has_value();
}

}  // namespace

// Run by ensure_preview_tables and also scanned by created_names, so each name has to follow IF
// NOT EXISTS directly, unquoted. The prior_state column is not listed here; it is added afterwards
// by ensure_column.
const std::string_view kPreviewTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS preview_state (
    file_id INTEGER PRIMARY KEY REFERENCES files(id),
    state TEXT NOT NULL,
    engine TEXT,
    engine_version INTEGER,
    output_type TEXT,
    attempted_at TEXT,
    completed_at TEXT,
    error_category TEXT,
    error_message TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    job_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_preview_state_state ON preview_state(state);
CREATE INDEX IF NOT EXISTS idx_preview_state_engine_version ON preview_state(engine_version);
CREATE TABLE IF NOT EXISTS preview_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation TEXT NOT NULL,
    repository_id INTEGER REFERENCES drives(id),
    formats_json TEXT,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    process_token TEXT,
    total_estimated INTEGER NOT NULL DEFAULT 0,
    processed INTEGER NOT NULL DEFAULT 0,
    succeeded INTEGER NOT NULL DEFAULT 0,
    skipped INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    offline INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_preview_jobs_status ON preview_jobs(status, started_at);
)sql";

// MAX over an empty table is null, which reads as version 0. The table itself must exist, or the
// query throws; callers test for it or create it first.
int get_schema_version(Connection& conn) {
  const Json v = conn.scalar("SELECT MAX(version) FROM schema_version");
  return v.is_number_integer() ? v.get<int>() : 0;
}

NewerSchemaError::NewerSchemaError(const std::string& path, int version, int newest)
    : DatabaseError(path + " was written by a newer version of Lumatrove (schema " +
                    std::to_string(version) + "; this build knows up to " + std::to_string(newest) +
                    "). Use that version or a newer one; this one leaves the catalog untouched.") {}

// Only reads. A catalog without a version table passes, as does one at exactly the newest version;
// one number higher throws.
void refuse_newer_schema(Connection& conn) {
  if (!has_table(conn, "schema_version")) return;
  const int version = get_schema_version(conn);
  if (version > newest_schema_version()) {
    throw NewerSchemaError(conn.path(), version, newest_schema_version());
  }
}

namespace {

// The tables whose columns the currency check looks at: every guarded table and preview_state.
std::string checked_tables_list() {
  std::set<std::string> tables{"preview_state"};
  // The set folds the repeated table names of the guard rows, so each table is listed once.
  for (const auto& guard : kGuardColumns) tables.insert(guard.table);
  std::string list;
  // The set is sorted, so the result is 'drives', 'file_metadata', 'files', 'preview_state', ready
  // to stand inside IN ( ).
  for (const auto& table : tables) list += (list.empty() ? "'" : ", '") + table + "'";
  return list;
}

// Everything the currency check needs, in one statement: the highest recorded version, whether the
// base version is recorded, every table and index name, and the columns of the checked tables (as
// "table.column").
const std::string& currency_check_sql() {
  // Built on the first call and kept. The first SELECT names the two result columns for all the
  // others, and the single mark takes the base version. Being one statement, it sees one state of
  // the catalog even while another connection writes.
  static const std::string sql =
      "SELECT 'version' AS kind, MAX(version) AS value FROM schema_version"
      " UNION ALL SELECT 'base', COUNT(*) FROM schema_version WHERE version = ?"
      " UNION ALL SELECT 'name', name FROM sqlite_master"
      " UNION ALL SELECT 'column', t.name || '.' || c.name"
      " FROM sqlite_master AS t, pragma_table_info(t.name) AS c"
      " WHERE t.type = 'table' AND t.name IN (" +
      checked_tables_list() + ")";
  return sql;
}

}  // namespace

// Answers true only when the version, the base record, the script objects, the guarded columns and
// their indexes are all in place. A newer catalog is not answered with false but throws
// NewerSchemaError.
bool schema_is_current(Connection& conn) {
  std::vector<Row> rows;
  try {
    rows = conn.query(currency_check_sql(), {kSchemaVersion});
  } catch (const SqliteError&) {
    // A catalog without a version table is not current (nor newer). One that has it now was
    // being made by another opening when the check began: read it again.
    if (!has_table(conn, "schema_version")) return false;
    // A failure of this second read is not caught and reaches the caller.
    rows = conn.query(currency_check_sql(), {kSchemaVersion});
  }
  // Each script is parsed once per process, on the first call that gets this far.
  static const std::set<std::string> kBaseNames = created_names(kSchemaV1);
  static const std::set<std::string> kPreviewNames = created_names(kPreviewTablesSql);
  int version = 0;
  bool base_recorded = false;
  std::set<std::string> present;
  std::set<std::string> columns;
  for (const auto& row : rows) {
    const std::string kind = row.value("kind", std::string());
    const Json& value = row.at("value");
    if (kind == "version") {
      version = value.is_number_integer() ? value.get<int>() : 0;
    } else if (kind == "base") {
      base_recorded = value.is_number_integer() && value.get<std::int64_t>() > 0;
    } else if (value.is_string()) {
      (kind == "name" ? present : columns).insert(value.get<std::string>());
    }
  }
  // This test has to come before the checks that return false. A newer catalog may lack a table
  // this build expects, and a false would send apply_schema on to write into it.
  if (version > newest_schema_version()) {
    throw NewerSchemaError(conn.path(), version, newest_schema_version());
  }
  for (const auto* names : {&kBaseNames, &kPreviewNames}) {
    for (const auto& name : *names) {
      // The scripts' indexes count as well as their tables: one dropped index is enough to send
      // the catalog through the repair.
      if (!present.contains(name)) return false;
    }
  }
  // A catalog can be at the newest version and still lack the row for the base version; false then
  // lets apply_schema insert it.
  if (version != newest_schema_version() || !base_recorded) return false;
  const auto has = [&](std::string_view table, std::string_view column) {
    // The key has the form the query builds, for example "files.full_blake3".
    return columns.contains(std::string(table) + "." + std::string(column));
  };
  for (const auto& guard : kGuardColumns) {
    if (!has(guard.table, guard.column)) return false;
    if (guard.index_name && !present.contains(guard.index_name)) return false;
  }
  // Checked apart from the guard table because ensure_preview_tables adds this column, once
  // preview_state is sure to have been attempted.
  return has("preview_state", "prior_state");
}

// The steps build on each other: the version row needs the base tables, and the migrations start
// from the recorded version. The guards come last, to add what a catalog lacks although its
// version says it is there.
void apply_schema(Connection& conn) {
  // A current catalog is left without taking the write lock, so opening one beside a running scan
  // never waits for the scan's writer.
  if (schema_is_current(conn)) return;
  // Running the script on an existing catalog creates just the missing objects. It never adds a
  // column to a table that already exists, which is why the guards are needed.
  conn.execute_script(kSchemaV1);
  if (!conn.query_one("SELECT 1 FROM schema_version WHERE version = ?", {kSchemaVersion})) {
    // OR IGNORE: another process opening the same new catalog may record it first.
    conn.execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, ?)",
                 {kSchemaVersion, util::epoch_seconds_now()});
    conn.commit();
  }
  // Migration 21 alters preview_state, which only migration 18 creates: a catalog recorded at 18
  // to 20 without the table would fail there before the guard below could heal it.
  if (const int version = get_schema_version(conn); version >= 18 && version < 21) {
    detail::ensure_preview_tables(conn);
  }
  apply_migrations(conn);
  detail::ensure_schema_columns(conn);
  detail::ensure_preview_tables(conn);
}

namespace detail {

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
  for (const auto& row : conn.query("PRAGMA table_info(" + quoted(table) + ")")) {
    if (row.value("name", std::string()) == column) return true;
  }
  return false;
}

// SQLite reports this case with its general error code, so the message text is what tells it from
// other failures.
bool is_duplicate_column(const std::exception& e) {
  return util::to_lower_ascii(e.what()).find("duplicate column name") != std::string::npos;
}

// True means that this call added the column and committed it. False means it was there already,
// or that another connection got there first. Other failures, such as a missing table, are thrown.
bool ensure_column(Connection& conn, std::string_view table, std::string_view column,
                   std::string_view definition) {
  if (has_column(conn, table, column)) return false;
  try {
    conn.execute("ALTER TABLE " + quoted(table) + " ADD COLUMN " + quoted(column) + " " +
                 std::string(definition));
  } catch (const SqliteError& e) {
    // Another connection added it between the listing and the change.
    if (is_duplicate_column(e)) return false;
    throw;
  }
  conn.commit();
  return true;
}

// A column that cannot be added throws and stops the pass, while a failed index is logged and the
// next row follows. The index is tried even when the column already existed, so a lost index comes
// back.
void ensure_schema_columns(Connection& conn) {
  for (const auto& guard : kGuardColumns) {
    ensure_column(conn, guard.table, guard.column, guard.definition);
    if (guard.index_sql) {
      try {
        conn.execute(guard.index_sql);
      } catch (const std::exception&) {
        // An index is an optimisation; a catalog without it still works.
        util::log_swallowed_failure(logging::get_logger(), "schema guard index",
                                    "the catalog works without it", logging::Level::DEBUG);
      }
    }
  }
}

// The two steps have separate handlers, so a failure while creating the tables does not keep the
// column from being tried. Nothing is reported to the caller; failures go to the log alone.
void ensure_preview_tables(Connection& conn) noexcept {
  try {
    conn.execute_script(kPreviewTablesSql);
    conn.commit();
  } catch (...) {
    // A catalog that cannot be written still opens; users of the tables meet the error there.
    util::log_swallowed_failure(logging::get_logger(), "preview tables");
  }
  try {
    // A separate step because CREATE TABLE IF NOT EXISTS leaves an existing preview_state as it
    // is. This way a new table and an old one both get the column.
    ensure_column(conn, "preview_state", "prior_state", "TEXT");
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger(), "preview state column");
  }
}

}  // namespace detail

}  // namespace lumatrove::db
