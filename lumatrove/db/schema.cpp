// The catalog schema scripts, the migration runner and the column and preview-table guards.
#include "lumatrove/db/schema.h"

#include <array>

#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

const std::string_view SCHEMA_V1 = R"sql(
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
CREATE INDEX IF NOT EXISTS idx_files_path_drive ON files(path, drive_id);
CREATE INDEX IF NOT EXISTS idx_files_duplicate_group ON files(duplicate_group_id)
    WHERE duplicate_group_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_modified ON files(modified_at) WHERE modified_at IS NOT NULL;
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

// The view's live-file counts and completed-scan times, shared by migrations 5, 8 and 17.
#define LT_VIEW_LAST_COMPLETE                                                          \
  "(SELECT MAX(s.completed_at) FROM scans s WHERE s.drive_id = d.id AND s.status = " \
  "'complete')"
#define LT_VIEW_LIVE_TOTALS                                                                    \
  "    (SELECT COUNT(*) FROM files f WHERE f.drive_id = d.id AND f.status != 'removed')\n"    \
  "        AS total_files,\n"                                                                  \
  "    (SELECT COALESCE(SUM(f.size_bytes), 0) FROM files f\n"                                 \
  "        WHERE f.drive_id = d.id AND f.status != 'removed') AS total_size_bytes\n"

// Migrations 5 and 8: the view of migration 4 with completed-scan times and live-file totals.
#define LT_VIEW_V5                                                                      \
  "DROP VIEW IF EXISTS repositories;\n"                                                \
  "CREATE VIEW IF NOT EXISTS repositories AS\n"                                        \
  "SELECT\n"                                                                           \
  "    d.id AS repository_id,\n"                                                       \
  "    d.label AS name,\n"                                                             \
  "    d.display_name AS display_name,\n"                                              \
  "    d.description AS description,\n"                                                \
  "    d.physical_location AS physical_location,\n"                                    \
  "    d.appearance_notes AS appearance_notes,\n"                                      \
  "    d.image_path AS image_path,\n"                                                  \
  "    d.repository_type AS type,\n"                                                   \
  "    d.mount_path AS root_path,\n"                                                   \
  "    d.filesystem AS filesystem,\n"                                                  \
  "    d.serial_number AS serial_number,\n"                                            \
  "    d.volume_uuid AS volume_uuid,\n"                                                \
  "    d.total_bytes AS total_bytes,\n"                                                \
  "    d.first_seen_at AS created_time,\n"                                             \
  "    " LT_VIEW_LAST_COMPLETE " AS last_scan_time,\n"                                 \
  "    " LT_VIEW_LAST_COMPLETE " AS last_completed_scan_at,\n" LT_VIEW_LIVE_TOTALS     \
  "FROM drives d;\n"

const std::map<int, std::string_view>& migrations_map() {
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
      // row-id lookup rather than a scan of the whole table (see upsert_fts_entry).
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
      {17, "ALTER TABLE drives ADD COLUMN is_connected INTEGER NOT NULL DEFAULT 0;\n"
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
      {18, R"sql(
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
)sql"},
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
  };
  return m;
}

#undef LT_VIEW_V5
#undef LT_VIEW_LIVE_TOTALS
#undef LT_VIEW_LAST_COMPLETE

struct GuardColumn {
  const char* table;
  const char* column;
  const char* definition;
  // Index created (if absent) right after this column; failures ignored.
  const char* index_sql;
};

constexpr std::array<GuardColumn, 11> kGuardColumns = {{
    {"files", "extracted_scan_id", "INTEGER", nullptr},
    {"file_metadata", "pdf_classification", "TEXT", nullptr},
    {"file_metadata", "pdf_page_count", "INTEGER", nullptr},
    {"file_metadata", "pdf_image_page_count", "INTEGER", nullptr},
    {"file_metadata", "gps_location", "TEXT", nullptr},
    {"file_metadata", "location_place", "TEXT",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_gps ON file_metadata(gps_lat, gps_lon) "
     "WHERE gps_lat IS NOT NULL AND gps_lon IS NOT NULL"},
    {"file_metadata", "exif_orientation", "INTEGER",
     "CREATE INDEX IF NOT EXISTS idx_file_metadata_orientation ON file_metadata(exif_orientation) "
     "WHERE exif_orientation IS NOT NULL"},
    {"file_metadata", "thumbnail_path", "TEXT", nullptr},
    {"drives", "is_connected", "INTEGER NOT NULL DEFAULT 0", nullptr},
    {"drives", "last_seen_at", "INTEGER", nullptr},
    {"drives", "volume_name", "TEXT", nullptr},
}};

bool is_duplicate_column(const std::exception& e) {
  return util::to_lower_ascii(e.what()).find("duplicate column name") != std::string::npos;
}

std::string quoted(std::string_view identifier) { return "\"" + std::string(identifier) + "\""; }

}  // namespace

const std::map<int, std::string_view>& MIGRATIONS() { return migrations_map(); }

int newest_schema_version() {
  const auto& m = MIGRATIONS();
  return m.empty() ? SCHEMA_VERSION : std::max(SCHEMA_VERSION, m.rbegin()->first);
}

const std::string_view PREVIEW_TABLES_SQL = R"sql(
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
    job_id INTEGER,
    prior_state TEXT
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

int get_schema_version(Connection& conn) {
  const Json v = conn.scalar("SELECT MAX(version) FROM schema_version");
  return v.is_number_integer() ? v.get<int>() : 0;
}

void apply_schema(Connection& conn) {
  conn.execute_script(SCHEMA_V1);
  if (!conn.query_one("SELECT 1 FROM schema_version WHERE version = ?", {SCHEMA_VERSION})) {
    // OR IGNORE: another process opening the same new catalog may record it first.
    conn.execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?, ?)",
                 {SCHEMA_VERSION, util::epoch_seconds_now()});
    conn.commit();
  }
  // Migration 21 alters preview_state, which only migration 18 creates: a catalog recorded at 18
  // to 20 without the table would fail there before the guard below could heal it.
  if (const int version = get_schema_version(conn); version >= 18 && version < 21) {
    _ensure_preview_tables(conn);
  }
  _apply_migrations(conn);
  _ensure_schema_columns(conn);
  _ensure_preview_tables(conn);
}

void _apply_migrations(Connection& conn) {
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
        conn.execute_statements(script);
      } catch (const SqliteError& e) {
        // Its columns are already there (a new catalog's base script carries them): applied.
        if (!is_duplicate_column(e)) throw;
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
      }
      throw;
    }
  }
}

bool _ensure_column(Connection& conn, std::string_view table, std::string_view column,
                    std::string_view definition) {
  for (const auto& row : conn.query("PRAGMA table_info(" + quoted(table) + ")")) {
    if (row.value("name", std::string()) == column) return false;
  }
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

void _ensure_schema_columns(Connection& conn) {
  for (const auto& guard : kGuardColumns) {
    _ensure_column(conn, guard.table, guard.column, guard.definition);
    if (guard.index_sql) {
      try {
        conn.execute(guard.index_sql);
      } catch (const std::exception&) {
        // An index is an optimisation; a catalog without it still works.
      }
    }
  }
}

void _ensure_preview_tables(Connection& conn) noexcept {
  try {
    conn.execute_script(PREVIEW_TABLES_SQL);
    conn.commit();
  } catch (...) {
    // A catalog that cannot be written still opens; users of the tables meet the error there.
  }
  try {
    _ensure_column(conn, "preview_state", "prior_state", "TEXT");
  } catch (...) {
  }
}

}  // namespace lumatrove::db
