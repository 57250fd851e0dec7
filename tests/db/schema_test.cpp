// Tests of the catalog schema: a new catalog's exact form, migrations of an older one, the guards,
// failed migrations and concurrent first openings.
#include "lumatrove/db/schema.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/db/path_folder.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema_internal.h"
#include "lumatrove/util/time.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::TempDir;
using ::testing::ElementsAreArray;

std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : conn.query("SELECT name FROM pragma_table_info(?)", {table})) {
    names.push_back(row["name"].get<std::string>());
  }
  return names;
}

// Any result that is not text turns into an empty string, so a missing column shows up as a failed
// comparison and not as a JSON type exception.
std::string column_type(Connection& conn, const std::string& table, const std::string& column) {
  const Json t =
      conn.scalar("SELECT type FROM pragma_table_info(?) WHERE name = ?", {table, column});
  return t.is_string() ? t.get<std::string>() : "";
}

// Every schema object (tables, views, indexes) by name, with its kind.
std::map<std::string, std::string> objects_of(Connection& conn) {
  std::map<std::string, std::string> out;
  // Names that begin with sqlite_ belong to SQLite itself, such as the automatic indexes of UNIQUE
  // constraints. There is no filter on the type, so triggers are in the map too, and two catalogs
  // compare equal only when they have the same triggers.
  for (const auto& row :
       conn.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    out[row["name"].get<std::string>()] = row["type"].get<std::string>();
  }
  return out;
}

// Per table, its column names as a set (position differs between new and migrated catalogs).
std::map<std::string, std::set<std::string>> column_sets(Connection& conn) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [name, type] : objects_of(conn)) {
    // Indexes and triggers have no column list of their own to compare.
    if (type != "table" && type != "view") continue;
    const auto cols = columns_of(conn, name);
    out[name] = std::set<std::string>(cols.begin(), cols.end());
  }
  return out;
}

// Each run of whitespace becomes one space, so SQL text can be compared whatever its line breaks.
// Leading whitespace is dropped, while a trailing run leaves one space: "a\n   b" becomes "a b".
std::string collapse_space(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Joins kind, name and creation text of the whole schema into one string, sorted by name so that
// two dumps can be compared directly. SQLite's own objects are included here, unlike in
// objects_of.
std::string dump_schema(Connection& conn) {
  std::string out;
  for (const auto& row : conn.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
    out += row.dump() + "\n";
  }
  return out;
}

// clang-format off
const std::map<std::string, std::vector<std::string>>& expected_columns() {
  // The order of the names counts, since a new catalog is compared with these lists position by
  // position. A migrated catalog may hold late columns elsewhere, so its tables are compared as
  // sets. A change to the schema needs its entry here at the place where a new catalog has the
  // column.
  static const std::map<std::string, std::vector<std::string>> m = {
      {"schema_version", {"version", "applied_at"}},
      {"live_category_totals", {"category", "drive_id", "file_count", "size_bytes"}},
      {"live_month_totals", {"month", "file_count", "size_bytes"}},
      {"event_source_changes", {"id", "changes"}},
      {"drives",
       {"id", "label", "mount_path", "filesystem", "serial_number", "volume_uuid", "total_bytes",
        "first_seen_at", "last_scanned_at", "repository_type", "display_name", "description",
        "physical_location", "appearance_notes", "image_path", "is_connected", "last_seen_at",
        "volume_name", "root_device", "root_inode", "path_in_volume"}},
      {"scans",
       {"id", "drive_id", "root_path", "status", "started_at", "paused_at", "completed_at",
        "last_checkpoint_at", "last_walk_path", "files_discovered", "files_classified",
        "files_hashed", "files_extracted", "files_errored", "files_unchanged", "config_json",
        "error_summary"}},
      {"files",
       {"id", "drive_id", "scan_id", "path", "filename", "extension", "size_bytes", "modified_at",
        "created_at", "inode", "mime_type", "handler", "blake3", "sha256", "is_partial_hash",
        "status", "retry_count", "extracted_at", "extracted_scan_id", "removed_at",
        "duplicate_group_id", "last_error_stage", "last_error_message", "added_scan_id",
        "extractor_failure_version", "full_blake3", "is_live"}},
      {"file_metadata",
       {"file_id", "title", "author", "extracted_text", "word_count", "language", "confidence",
        "camera_make", "camera_model", "gps_lat", "gps_lon", "gps_altitude", "gps_location",
        "location_place", "focal_length_mm", "exposure_time", "iso", "photo_width",
        "photo_height", "duration_secs", "track_title", "track_artist", "track_album",
        "track_year", "track_genre", "video_width", "video_height", "video_codec",
        "archive_member_count", "archive_member_list", "insight_text", "insight_source",
        "pdf_classification", "pdf_page_count", "pdf_image_page_count", "thumbnail_path",
        "exif_orientation"}},
      {"duplicate_groups",
       {"id", "blake3", "group_type", "is_partial_hash", "member_count", "total_size_bytes",
        "recommended_keep_id", "created_at", "updated_at"}},
      {"file_errors",
       {"id", "file_id", "scan_id", "stage", "error_type", "error_message", "occurred_at",
        "retry_count"}},
      {"fts_index",
       {"file_id", "filename", "extracted_text", "title", "author", "insight_text",
        "gps_location"}},
      {"scan_checkpoints",
       {"id", "scan_id", "saved_at", "files_discovered", "files_classified", "files_hashed",
        "files_extracted", "last_walk_path"}},
      {"vision_embeddings", {"file_id", "model_name", "embedding", "created_at"}},
      {"enrichment_sessions",
       {"id", "enricher_name", "started_at", "completed_at", "status", "repository_id",
        "options_json", "succeeded", "skipped", "failed", "elapsed_secs", "last_error", "owner_token"}},
      {"enrichment_progress", {"file_id", "enricher_name", "session_id", "status", "processed_at"}},
      {"enrichment_errors", {"id", "session_id", "file_id", "error_message", "occurred_at"}},
      {"saved_searches",
       {"id", "name", "query", "description", "provider_flags_json", "collection_type",
        "created_at", "last_run_at", "run_count", "last_result_count"}},
      {"timeline_events",
       {"id", "title", "start_date", "end_date", "source", "file_count", "confidence",
        "repository_id", "description", "created_at", "updated_at", "is_auto", "extra_json"}},
      {"timeline_event_files", {"event_id", "file_id", "membership_source"}},
      {"preview_state",
       {"file_id", "state", "engine", "engine_version", "output_type", "attempted_at",
        "completed_at", "error_category", "error_message", "retry_count", "job_id",
        "prior_state"}},
      {"preview_jobs",
       {"id", "operation", "repository_id", "formats_json", "status", "started_at",
        "completed_at", "process_token", "total_estimated", "processed", "succeeded", "skipped",
        "failed", "offline", "last_error"}},
      {"repositories",
       {"repository_id", "name", "display_name", "description", "physical_location",
        "appearance_notes", "image_path", "type", "root_path", "filesystem", "serial_number",
        "volume_uuid", "total_bytes", "created_time", "is_connected", "last_seen_at",
        "volume_name", "last_scan_time", "last_completed_scan_at", "total_files",
        "total_size_bytes"}},
  };
  return m;
}
// clang-format on

struct ExpectedIndex {
  const char* name;
  const char* table;
  // Key parts in index order. A part that is computed and not a plain column has no name in
  // SQLite's index information and is written as (expression).
  std::vector<std::string> key;
  // The text after WHERE, compared exactly once whitespace runs are folded into single spaces.
  const char* condition;  // "" when none
};

const std::vector<ExpectedIndex>& expected_indexes() {
  // The list has to be complete: expect_indexes fails for an index that is missing from the
  // catalog and also for one that is missing here. Indexes that SQLite makes by itself for UNIQUE
  // and PRIMARY KEY are not listed.
  static const std::vector<ExpectedIndex> v = {
      {"idx_files_drive_scan", "files", {"drive_id", "scan_id"}, ""},
      {"idx_files_blake3", "files", {"blake3"}, "blake3 IS NOT NULL"},
      {"idx_files_status", "files", {"status"}, ""},
      {"idx_files_mime", "files", {"mime_type"}, "mime_type IS NOT NULL"},
      {"idx_file_metadata_gps",
       "file_metadata",
       {"gps_lat", "gps_lon"},
       "gps_lat IS NOT NULL AND gps_lon IS NOT NULL"},
      {"idx_file_metadata_orientation",
       "file_metadata",
       {"exif_orientation"},
       "exif_orientation IS NOT NULL"},
      {"idx_dup_groups_blake3", "duplicate_groups", {"blake3"}, ""},
      {"idx_file_errors_file", "file_errors", {"file_id"}, ""},
      {"idx_file_errors_scan", "file_errors", {"scan_id"}, ""},
      {"idx_enrichment_sessions_name_started",
       "enrichment_sessions",
       {"enricher_name", "started_at"},
       ""},
      {"idx_enrichment_progress_name_status",
       "enrichment_progress",
       {"enricher_name", "status"},
       ""},
      {"idx_enrichment_errors_session", "enrichment_errors", {"session_id"}, ""},
      {"idx_saved_searches_name", "saved_searches", {"name"}, ""},
      {"idx_saved_searches_created", "saved_searches", {"created_at"}, ""},
      {"idx_timeline_events_dates", "timeline_events", {"start_date", "end_date"}, ""},
      {"idx_timeline_events_confidence", "timeline_events", {"confidence"}, ""},
      {"idx_timeline_events_repo",
       "timeline_events",
       {"repository_id"},
       "repository_id IS NOT NULL"},
      {"idx_timeline_event_files_file", "timeline_event_files", {"file_id"}, ""},
      {"idx_preview_state_state", "preview_state", {"state"}, ""},
      {"idx_preview_state_engine_version", "preview_state", {"engine_version"}, ""},
      {"idx_preview_jobs_status", "preview_jobs", {"status", "started_at"}, ""},
      {"idx_drives_repository_type", "drives", {"repository_type"}, ""},
      {"idx_files_kind",
       "files",
       {"handler", "mime_type", "drive_id", "status", "size_bytes", "extension"},
       ""},
      {"idx_files_dated",
       "files",
       {"modified_at", "status", "drive_id", "mime_type", "duplicate_group_id"},
       "modified_at IS NOT NULL"},
      {"idx_file_metadata_camera",
       "file_metadata",
       {"camera_make", "camera_model"},
       "camera_make IS NOT NULL OR camera_model IS NOT NULL"},
      {"idx_file_metadata_location", "file_metadata", {"gps_location"}, "gps_location IS NOT NULL"},
      {"idx_file_metadata_places",
       "file_metadata",
       {"file_id", "gps_lat", "gps_lon", "gps_location", "location_place"},
       "gps_lat IS NOT NULL OR gps_lon IS NOT NULL OR gps_location IS NOT NULL"
       " OR location_place IS NOT NULL"},
      {"idx_files_live_drive_name", "files", {"drive_id", "filename"}, "is_live = 1"},
      {"idx_files_live_category_name",
       "files",
       {"(expression)", "filename"},
       "is_live = 1"},
      {"idx_files_live_name", "files", {"filename"}, "is_live = 1"},
      {"idx_file_metadata_camera_text",
       "file_metadata",
       {"(expression)"},
       "camera_make IS NOT NULL OR camera_model IS NOT NULL"},
      {"idx_files_duplicate_live",
       "files",
       {"duplicate_group_id", "status", "size_bytes", "drive_id"},
       "duplicate_group_id IS NOT NULL"},
      {"idx_files_unsupported",
       "files",
       {"status", "extension", "size_bytes"},
       "status = 'unsupported'"},
      {"idx_vision_embeddings_model", "vision_embeddings", {"model_name"}, ""},
      {"idx_files_live_folder_name",
       "files",
       {"(expression)", "filename"},
       "is_live = 1"},
      {"idx_files_undated",
       "files",
       {"scan_id", "status", "size_bytes", "modified_at"},
       "modified_at IS NULL"},
  };
  return v;
}

// The versions a current catalog records: the base script's and every migration's.
std::vector<int> recorded_versions() {
  // The base version goes first and the migrations follow by number. Callers compare this list
  // with rows sorted by version, so it must be ascending.
  std::vector<int> versions = {kSchemaVersion};
  for (const auto& [number, script] : MIGRATIONS()) versions.push_back(number);
  return versions;
}

// Checks table, key and condition of each expected index, then compares the two sets of names so
// that an unexpected index fails as well.
void expect_indexes(Connection& conn) {
  std::set<std::string> expected_names;
  for (const auto& idx : expected_indexes()) {
    SCOPED_TRACE(idx.name);
    expected_names.insert(idx.name);
    const auto row = conn.query_one(
        "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = ?", {idx.name});
    // A missing index ends this helper, since the row is read next. An ASSERT in a helper returns
    // from the helper alone, so the calling test goes on.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["tbl_name"], idx.table);
    std::vector<std::string> key;
    for (const auto& k :
         conn.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {idx.name})) {
      // The name is null for a key part that is an expression.
      key.push_back(k["name"].is_string() ? k["name"].get<std::string>() : "(expression)");
    }
    EXPECT_EQ(key, idx.key);
    const std::string sql = collapse_space((*row)["sql"].get<std::string>());
    const auto where = sql.find(" WHERE ");
    // The marker " WHERE " has 7 characters, so the condition starts at where + 7: from "... ON
    // files(blake3) WHERE blake3 IS NOT NULL" it takes "blake3 IS NOT NULL". An index without the
    // marker is compared with an empty text.
    EXPECT_EQ(where == std::string::npos ? "" : sql.substr(where + 7), idx.condition);
  }
  std::set<std::string> actual;
  // The creation text is null for the automatic indexes of UNIQUE and PRIMARY KEY, which leaves
  // them out of the comparison.
  for (const auto& row :
       conn.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    actual.insert(row["name"].get<std::string>());
  }
  EXPECT_EQ(actual, expected_names);
}

TEST(ApplySchema, NewCatalogHasTheWholeSchema) {
  TempDir dir;
  const auto path = dir / "new.db";
  // The clock is read before and after the schema is applied. The times in the version rows must
  // lie between the two readings, whole seconds included at both ends.
  const std::int64_t before = util::epoch_seconds_now();
  Connection conn = open_db(path);
  apply_schema(conn);
  const std::int64_t after = util::epoch_seconds_now();

  const auto versions =
      conn.query("SELECT version, applied_at FROM schema_version ORDER BY version");
  const auto recorded = recorded_versions();
  // The loop indexes both lists, so their sizes must agree before it starts.
  ASSERT_EQ(versions.size(), recorded.size());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i]["version"], recorded[i]);
    ASSERT_TRUE(versions[i]["applied_at"].is_number_integer()) << "whole seconds";
    EXPECT_GE(versions[i]["applied_at"].get<std::int64_t>(), before);
    EXPECT_LE(versions[i]["applied_at"].get<std::int64_t>(), after);
  }
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  // The number is written out here, so a further migration needs a change in this test. Other
  // tests name version 40 as the newest too, such as the older version case of SchemaIsCurrent,
  // and have to move with it.
  EXPECT_EQ(newest_schema_version(), 40);
  EXPECT_EQ(conn.scalar("PRAGMA journal_mode"), "wal");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Just the owner may read and write the catalog file. The mask keeps the permission bits and
  // drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every table and view, with its columns in order.
  std::set<std::string> expected_tables{"schema_version"};
  for (const auto& [table, columns] : expected_columns()) {
    SCOPED_TRACE(table);
    EXPECT_THAT(columns_of(conn, table), ElementsAreArray(columns));
    expected_tables.insert(table);
  }
  std::set<std::string> actual_tables;
  // FTS5 keeps its data in extra tables named after the virtual table, such as fts_index_data, and
  // these are left out. The last pattern needs at least one character after trigram and one
  // before, so files_trigram_data is dropped while files_trigram passes.
  for (const auto& row :
       conn.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'view') "
                  "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'fts_index_%' "
                  "AND name NOT LIKE '%_trigram_%'")) {
    actual_tables.insert(row["name"].get<std::string>());
  }
  // The two trigram tables pass the filter above but have no entry in expected_columns, so their
  // names are added here.
  expected_tables.insert({"files_trigram", "file_metadata_trigram"});
  EXPECT_EQ(actual_tables, expected_tables);
  EXPECT_EQ(conn.scalar("SELECT type FROM sqlite_master WHERE name = 'repositories'"), "view");
  expect_indexes(conn);

  // The full-text table: FTS5, porter over unicode61, file_id unindexed.
  const std::string fts_sql = collapse_space(
      conn.scalar("SELECT sql FROM sqlite_master WHERE name = 'fts_index'").get<std::string>());
  // Tokenizer and options are looked up in the stored CREATE text, whose line breaks were folded
  // to single spaces so that the layout of the script does not matter.
  EXPECT_NE(fts_sql.find("USING fts5("), std::string::npos) << fts_sql;
  EXPECT_NE(fts_sql.find("file_id UNINDEXED"), std::string::npos);
  EXPECT_NE(fts_sql.find("tokenize = 'porter unicode61'"), std::string::npos);
  EXPECT_EQ(fts_sql.find("prefix"), std::string::npos) << "no prefix indexes";

  // A few types and defaults that readers depend on.
  EXPECT_EQ(column_type(conn, "vision_embeddings", "embedding"), "BLOB");
  EXPECT_EQ(column_type(conn, "file_metadata", "confidence"), "REAL");
  // SQLite reports a default as SQL text, which is why the expected value has quotes inside the
  // string.
  EXPECT_EQ(conn.scalar("SELECT dflt_value FROM pragma_table_info('drives') WHERE name = "
                        "'repository_type'"),
            "'OTHER'");
  EXPECT_EQ(conn.scalar("SELECT dflt_value FROM pragma_table_info('files') WHERE name = 'status'"),
            "'cataloged'");
}

TEST(ApplySchema, SecondApplicationChangesNothing) {
  TempDir dir;
  Connection conn = open_db(dir / "c.db");
  apply_schema(conn);
  const std::string schema = dump_schema(conn);
  // The version rows are kept with their times, so a second application that rewrote a row with a
  // new time would be noticed.
  const auto versions = conn.query("SELECT * FROM schema_version ORDER BY version");
  apply_schema(conn);
  // The third application comes from a second connection while the first is still open, to show
  // that an up-to-date catalog is also left alone when it is opened again.
  Connection again = open_db(dir / "c.db");
  apply_schema(again);
  EXPECT_EQ(dump_schema(conn), schema);
  EXPECT_EQ(conn.query("SELECT * FROM schema_version ORDER BY version"), versions);
  // A transaction left open here would keep other writers out of the catalog.
  EXPECT_FALSE(conn.in_transaction());
}

TEST(GetSchemaVersion, EmptyTableIsZeroAndMissingTableFails) {
  TempDir dir;
  Connection conn = open_db(dir / "c.db");
  try {
    get_schema_version(conn);
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    // The text is SQLite's own message, passed on unchanged.
    EXPECT_STREQ(e.what(), "no such table: schema_version");
  }
  // The base script makes the version table but adds no row to it, so the version reads as 0 and
  // not as an error.
  conn.execute_script(kSchemaV1);
  EXPECT_EQ(get_schema_version(conn), 0);
}

// The catalog layout an earlier build wrote at version 5: no files_unchanged, extracted_scan_id,
// PDF, place or later columns, and a six-column full-text table.
constexpr const char* kOldBaseScript = R"sql(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
CREATE TABLE drives (
    id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT, mount_path TEXT, filesystem TEXT,
    serial_number TEXT, volume_uuid TEXT, total_bytes INTEGER, first_seen_at INTEGER NOT NULL,
    last_scanned_at INTEGER);
CREATE TABLE scans (
    id INTEGER PRIMARY KEY AUTOINCREMENT, drive_id INTEGER NOT NULL REFERENCES drives(id),
    root_path TEXT NOT NULL, status TEXT NOT NULL, started_at INTEGER NOT NULL, paused_at INTEGER,
    completed_at INTEGER, last_checkpoint_at INTEGER, last_walk_path TEXT,
    files_discovered INTEGER DEFAULT 0, files_classified INTEGER DEFAULT 0,
    files_hashed INTEGER DEFAULT 0, files_extracted INTEGER DEFAULT 0,
    files_errored INTEGER DEFAULT 0, config_json TEXT, error_summary TEXT);
CREATE TABLE files (
    id INTEGER PRIMARY KEY AUTOINCREMENT, drive_id INTEGER NOT NULL REFERENCES drives(id),
    scan_id INTEGER NOT NULL REFERENCES scans(id), path TEXT NOT NULL, filename TEXT NOT NULL,
    extension TEXT NOT NULL, size_bytes INTEGER NOT NULL, modified_at INTEGER, created_at INTEGER,
    inode INTEGER, mime_type TEXT, handler TEXT, blake3 TEXT, sha256 TEXT,
    is_partial_hash INTEGER DEFAULT 0, status TEXT NOT NULL DEFAULT 'cataloged',
    retry_count INTEGER DEFAULT 0, extracted_at INTEGER, removed_at INTEGER,
    duplicate_group_id INTEGER REFERENCES duplicate_groups(id), last_error_stage TEXT,
    last_error_message TEXT, UNIQUE(path, drive_id));
CREATE TABLE file_metadata (
    file_id INTEGER PRIMARY KEY REFERENCES files(id), title TEXT, author TEXT,
    extracted_text TEXT, word_count INTEGER, language TEXT, confidence REAL DEFAULT 0.0,
    camera_make TEXT, camera_model TEXT, gps_lat REAL, gps_lon REAL, gps_altitude REAL,
    focal_length_mm REAL, exposure_time TEXT, iso INTEGER, photo_width INTEGER,
    photo_height INTEGER, duration_secs INTEGER, track_title TEXT, track_artist TEXT,
    track_album TEXT, track_year INTEGER, track_genre TEXT, video_width INTEGER,
    video_height INTEGER, video_codec TEXT, archive_member_count INTEGER,
    archive_member_list TEXT, insight_text TEXT, insight_source TEXT);
CREATE TABLE duplicate_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT, blake3 TEXT NOT NULL UNIQUE,
    group_type TEXT NOT NULL DEFAULT 'exact', is_partial_hash INTEGER DEFAULT 0,
    member_count INTEGER DEFAULT 0, total_size_bytes INTEGER DEFAULT 0,
    recommended_keep_id INTEGER REFERENCES files(id), created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL);
CREATE VIRTUAL TABLE fts_index USING fts5(
    file_id UNINDEXED, filename, extracted_text, title, author, insight_text,
    tokenize = 'porter unicode61');
)sql";

// Builds an old catalog at `version` (5 to 10): the old layout, migrations 2..version applied
// with their version rows, and a drive, a scan, three files (ids 10 to 12, one removed), metadata
// and full-text rows whose row ids are not the file ids.
void build_old_catalog(const std::filesystem::path& path, int version) {
  Connection conn = open_db(path);
  conn.execute_script(kOldBaseScript);
  conn.execute("INSERT INTO schema_version VALUES (1, 1600000000)");
  // The scripts are run one by one, without apply_schema, so its column guards cannot add anything
  // that the old version did not have. The lookup throws for a number without a migration.
  for (int n = 2; n <= version; ++n) {
    conn.execute_script(MIGRATIONS().at(n));
    // All old version rows get the same past time, which keeps them ahead of rows written later
    // when a test sorts by applied_at.
    conn.execute("INSERT INTO schema_version VALUES (?, 1600000000)", {n});
  }
  conn.execute(
      "INSERT INTO drives (id, label, mount_path, first_seen_at) VALUES (1, 'Old', '/vol/old', 1)");
  conn.execute(
      "INSERT INTO scans (id, drive_id, root_path, status, started_at, completed_at) "
      "VALUES (1, 1, '/vol/old', 'complete', 1, 50)");
  const char* names[] = {"harbour.jpg", "tax-return.pdf", "gone.txt"};
  for (int i = 0; i < 3; ++i) {
    // The files get ids 10, 11 and 12, and the last one is removed.
    conn.execute(
        "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes, status) "
        "VALUES (?, 1, 1, ?, ?, '.x', 1000, ?)",
        {10 + i, std::string("/vol/old/") + names[i], names[i], i == 2 ? "removed" : "extracted"});
    conn.execute("INSERT INTO file_metadata (file_id, title, camera_make) VALUES (?, ?, 'Leica')",
                 {10 + i, std::string("Title ") + names[i]});
    // No row id is given, so SQLite numbers these rows 1 to 3 while their file ids are 10 to 12,
    // and a migration has to key them anew. The text "quarterly figures" is in no metadata row, so
    // a rebuild that read the metadata alone would lose it.
    conn.execute(
        "INSERT INTO fts_index (file_id, filename, extracted_text, title, author, insight_text) "
        "VALUES (?, ?, 'quarterly figures', '', '', '')",
        {10 + i, names[i]});
  }
  if (version >= 10) {
    // The place goes into the metadata row and not into the full-text row, so the rebuild has to
    // fetch it from there.
    conn.execute(
        "UPDATE file_metadata SET gps_location = 'Saint-Malo Brittany France' "
        "WHERE file_id = 10");
  }
  conn.commit();
}

TEST(Migrations, VersionFiveCatalogReachesTheCurrentSchemaAndKeepsItsRows) {
  TempDir dir;
  build_old_catalog(dir / "old.db", 5);
  Connection old = open_db(dir / "old.db");
  apply_schema(old);

  const auto versions = old.query("SELECT version FROM schema_version ORDER BY version");
  // The old catalog had versions 1 to 5 recorded; afterwards the number of rows must match that of
  // a new catalog.
  ASSERT_EQ(versions.size(), recorded_versions().size());
  EXPECT_EQ(versions.back()["version"], newest_schema_version());

  Connection fresh = open_db(dir / "fresh.db");
  apply_schema(fresh);
  // A new catalog is the reference: both must have the same tables, views, indexes and triggers.
  // Columns are compared as sets because ALTER TABLE adds them at the end.
  EXPECT_EQ(objects_of(old), objects_of(fresh));
  EXPECT_EQ(column_sets(old), column_sets(fresh));
  expect_indexes(old);
  // Migrated columns sit at the end of their table; the view is in its final form.
  EXPECT_EQ(columns_of(old, "files").back(), "is_live");
  EXPECT_THAT(columns_of(old, "repositories"),
              ElementsAreArray(expected_columns().at("repositories")));

  EXPECT_EQ(old.scalar("SELECT count(*) FROM files"), 3);
  EXPECT_EQ(old.scalar("SELECT camera_make FROM file_metadata WHERE file_id = 11"), "Leica");
  // The column did not exist in the old layout, so the drive's row has to get the value 0 from the
  // migration.
  EXPECT_EQ(old.scalar("SELECT is_connected FROM drives WHERE id = 1"), 0);
  const auto repo = old.query_one("SELECT * FROM repositories WHERE repository_id = 1");
  // Two of the three files count, as gone.txt is removed. The last scan time is the completed_at
  // of the one scan, 50.
  EXPECT_EQ((*repo)["total_files"], 2);
  EXPECT_EQ((*repo)["last_scan_time"], 50);

  // Full-text rows survive the rebuilds, their text with them (the rows held text their metadata
  // rows did not), and are keyed by file id from then on.
  EXPECT_EQ(old.scalar("SELECT count(*) FROM fts_index"), 3);
  // The hit must carry file id 11 although the row was stored under row id 2.
  EXPECT_EQ(fts_search(old, "tax-return").front().file_id, 11);
  // The index keeps the row of the removed file as well, so three rows match.
  EXPECT_EQ(old.scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH 'quarterly'"), 3);
  // The text of file 11 is replaced and indexed again. The counts below show that this changed the
  // existing row: an index still keyed by the old row ids would have gained a second row for the
  // file.
  write_file_metadata(old, 11, {{"extracted_text", "annual"}}, false);
  index_file_text(old, 11);
  old.commit();
  EXPECT_EQ(old.scalar("SELECT count(*) FROM fts_index WHERE file_id = 11"), 1);
  EXPECT_EQ(old.scalar("SELECT count(*) FROM fts_index"), 3);
  EXPECT_EQ(fts_search(old, "annual").front().file_id, 11);
  // This INSERT is an FTS5 command, not a row. It raises an error when the index is found
  // inconsistent, so the absence of an exception is the result checked.
  EXPECT_NO_THROW(old.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
}

TEST(Migrations, FullTextRebuildFillsPlaceTextFromMetadata) {
  TempDir dir;
  build_old_catalog(dir / "v10.db", 10);
  Connection conn = open_db(dir / "v10.db");
  apply_schema(conn);
  // The builder left the full-text row without a place, so this text can only come from the
  // metadata row.
  EXPECT_EQ(conn.scalar("SELECT gps_location FROM fts_index WHERE file_id = 10"),
            "Saint-Malo Brittany France");
  const auto hits = fts_search(conn, "brittany");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].file_id, 10);
}

// File rows 1 to `count` named by `name` (the full-text rows of an older catalog stand for them).
void add_files(Connection& conn, int count, const std::function<std::string(int)>& name) {
  // OR IGNORE lets the helper work on a catalog that already has drive 1 or scan 1, which the file
  // rows refer to.
  conn.execute(
      "INSERT OR IGNORE INTO drives (id, label, mount_path, first_seen_at) "
      "VALUES (1, 'Old', '/vol/old', 1)");
  conn.execute(
      "INSERT OR IGNORE INTO scans (id, drive_id, root_path, status, started_at, completed_at) "
      "VALUES (1, 1, '/vol/old', 'complete', 1, 50)");
  // The ids are set by hand to 1, 2 and so on, because callers store the full-text row of file i
  // under the number i.
  for (int i = 1; i <= count; ++i) {
    conn.execute(
        "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes, status) "
        "VALUES (?, 1, 1, ?, ?, '.txt', 1000, 'extracted')",
        {i, "/vol/old/" + name(i), name(i)});
  }
}

// A catalog of version 31: its full-text table with the prefix indexes that version made, with
// rows at their own row ids.
TEST(Migrations, FullTextLayoutRebuildKeepsEveryRowAndItsAnswers) {
  TempDir dir;
  Connection old = open_db(dir / "v31.db");
  // The test starts from a current catalog and takes it back: the full-text table is replaced by
  // its older form and the later version rows are deleted. The migrations after 31 then run over
  // objects that already exist, so they have to cope with that.
  apply_schema(old);
  old.execute_statements(R"sql(
DROP TABLE fts_index;
CREATE VIRTUAL TABLE fts_index USING fts5(file_id UNINDEXED, filename, extracted_text, title,
    author, insight_text, gps_location, tokenize = 'porter unicode61', prefix = '2 3 4 5 6');
CREATE INDEX IF NOT EXISTS idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
)sql");
  old.execute("DELETE FROM schema_version WHERE version > 31");
  const char* insert =
      "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
      "insight_text, gps_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  // The rows differ by remainder so that queries select different subsets: the body changes with
  // every third row, the title cycles through seven texts, and every fifth row has a place.
  for (int i = 1; i <= 300; ++i) {
    old.execute(insert,
                {i, i, "budget-" + std::to_string(i) + ".pdf",
                 i % 3 ? "budgeting notes and plans" : "travel diary",
                 "Title " + std::to_string(i % 7), "Author", "", i % 5 ? "" : "Saint-Malo France"});
  }
  add_files(old, 300, [](int i) { return "budget-" + std::to_string(i) + ".pdf"; });
  // The command stores the setting in the table's own config table. A rebuild makes a new config
  // table, so the setting has to be carried over.
  old.execute("INSERT INTO fts_index (fts_index, rank) VALUES ('automerge', 4)");
  old.commit();
  const auto rows = [](Connection& conn) {
    // The star does not include the row id of a full-text table, so it is selected by name.
    return conn.query("SELECT rowid, * FROM fts_index ORDER BY rowid");
  };
  // The queries cover prefixes of one, two and four letters, a stemmed word, a phrase, a column
  // filter and boolean forms. The old table has prefix indexes for 2 to 6 letters, so b* could not
  // use one there while budg* could. The answers must be the same without them.
  const std::vector<std::string> queries = {"budg*",        "bu*",  "budget", "\"travel diary\"",
                                            "title:title 3", "malo OR review", "insight*",
                                            "b* AND plan*"};
  const auto answers = [&queries](Connection& conn) {
    std::vector<std::vector<FtsSnippetHit>> out;
    // The first limit of 400 is above the 300 rows, so it returns the whole answer.
    for (const auto& q : queries) {
      out.push_back(fts_search_with_snippets(conn, q, 400));
      // A page from the middle: its snippets come from its own rows.
      out.push_back(fts_search_with_snippets(conn, q, 7, 40));
    }
    return out;
  };
  // Rows and answers are read while the old table still exists, as the migration replaces it.
  const auto rows_before = rows(old);
  const auto answers_before = answers(old);
  // Without this check an empty answer before and after would also compare equal.
  ASSERT_FALSE(answers_before.front().empty());

  apply_schema(old);
  EXPECT_EQ(get_schema_version(old), newest_schema_version());
  EXPECT_EQ(old.scalar("SELECT sql FROM sqlite_master WHERE name = 'fts_index'")
                .get<std::string>()
                .find("prefix"),
            std::string::npos);
  EXPECT_EQ(rows(old), rows_before);
  EXPECT_EQ(answers(old), answers_before);
  EXPECT_EQ(old.scalar("SELECT v FROM fts_index_config WHERE k = 'automerge'"), 4);
  EXPECT_NO_THROW(old.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
  expect_indexes(old);
  // The rebuild works under a temporary name, and none of its tables may be left.
  EXPECT_EQ(old.scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'fts_index_rebuilt%'"),
            0);
  Connection fresh = open_db(dir / "fresh.db");
  apply_schema(fresh);
  EXPECT_EQ(objects_of(old), objects_of(fresh));
}

// A catalog of version 29 already has the table in its current layout: neither rebuild runs.
TEST(Migrations, FullTextTableInTheCurrentLayoutIsNotRebuilt) {
  TempDir dir;
  Connection conn = open_db(dir / "v29.db");
  apply_schema(conn);
  conn.execute("INSERT INTO fts_index (rowid, file_id, filename) VALUES (3, 3, 'kept.txt')");
  // The version rows from 30 on are deleted, so those migrations run again, this time over a table
  // that needs no rebuild.
  conn.execute("DELETE FROM schema_version WHERE version >= 30");
  conn.commit();
  const Json before = conn.scalar("SELECT sql FROM sqlite_master WHERE name = 'fts_index'");
  // A rebuilt table could have the very same creation text, so the text alone would not show the
  // difference. The root page of its data table is where the stored index starts, and an unchanged
  // number means the table was kept in place.
  const Json root = conn.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'fts_index_data'");
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  EXPECT_EQ(conn.scalar("SELECT sql FROM sqlite_master WHERE name = 'fts_index'"), before);
  EXPECT_EQ(conn.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'fts_index_data'"), root);
  EXPECT_EQ(fts_search(conn, "kep*").front().file_id, 3);
}

// A catalog of version 32 with its full-text table of that time (prefix indexes), large enough
// that migration 33's rebuild frees most of the file. The catalog is then written again without
// the freed pages, keeping every row and answer. One whose freed pages are few is left as it is.
TEST(Migrations, CatalogMostlyFreedByTheFullTextRebuildIsWrittenAgainWithEveryRow) {
  TempDir dir;
  const auto path = dir / "v32.db";
  const auto file_bytes = [&path](Connection& conn) {
    // Recent changes may still be in the write-ahead log. The checkpoint moves them into the main
    // file and empties the log, so the size read next is that of the whole catalog.
    conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
    return std::filesystem::file_size(path);
  };
  const auto rows = [](Connection& conn) {
    return conn.query("SELECT rowid, * FROM fts_index ORDER BY rowid");
  };
  const std::vector<std::string> queries = {"harb*", "ha*", "lantern", "\"quiet harbour\"",
                                            "title:north", "ledger OR meadow"};
  const auto answers = [&queries](Connection& conn) {
    std::vector<std::vector<FtsSnippetHit>> out;
    for (const auto& q : queries) {
      out.push_back(fts_search_with_snippets(conn, q, 50));
      out.push_back(fts_search_with_snippets(conn, q, 9, 120));
    }
    return out;
  };
  std::vector<Row> rows_before;
  std::vector<std::vector<FtsSnippetHit>> answers_before;
  {
    // The old catalog is built in a block of its own, so this connection is closed before the
    // migration opens the file. Rows and answers are kept outside the block for comparison.
    Connection old = open_db(path);
    apply_schema(old);
    old.execute_statements(R"sql(
DROP TABLE fts_index;
CREATE VIRTUAL TABLE fts_index USING fts5(file_id UNINDEXED, filename, extracted_text, title,
    author, insight_text, gps_location, tokenize = 'porter unicode61', prefix = '2 3 4 5 6');
CREATE INDEX IF NOT EXISTS idx_fts_index_misfiled ON fts_index_content(id)
    WHERE typeof(c0) IS NOT 'integer' OR c0 IS NOT id;
DELETE FROM schema_version WHERE version > 32;
)sql");
    const std::vector<std::string> words = {"harbour", "lantern", "quiet",  "ledger", "meadow",
                                            "hazel",   "harvest", "copper", "north",  "haven"};
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::uint64_t seed = 11;
    const auto text = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The word is picked from the high bits because the low bits of such a generator repeat
        // after a few steps. Ten words with 40 numbers make up to 400 different terms. Word and
        // number form one token, such as harbour12, which harb* reaches by its prefix.
        out += (i ? " " : "") + words[(seed >> 33) % words.size()] + std::to_string(i % 40);
      }
      return out;
    };
    add_files(old, 1500, [](int i) { return "notes-" + std::to_string(i) + ".txt"; });
    for (int i = 1; i <= 1500; ++i) {
      // Each of the 1500 rows holds 120 words of text and a title of three, which makes the prefix
      // indexes take up much of the file.
      old.execute(
          "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
          "insight_text, gps_location) VALUES (?, ?, ?, ?, ?, '', '', '')",
          {i, i, "notes-" + std::to_string(i) + ".txt", text(120), text(3)});
    }
    old.execute("INSERT INTO fts_index (fts_index, rank) VALUES ('automerge', 4)");
    old.commit();
    rows_before = rows(old);
    answers_before = answers(old);
    ASSERT_FALSE(answers_before.front().empty());
  }

  Connection conn = open_db(path);
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  // No free page is left, which shows that the catalog was written again and the freed space given
  // back.
  EXPECT_EQ(conn.scalar("PRAGMA freelist_count"), 0);
  const auto pages = conn.scalar("PRAGMA page_count").get<std::uint64_t>();
  // The file on disk must be exactly as long as its pages, so the space has gone from the file and
  // not just from the page count.
  EXPECT_EQ(file_bytes(conn), pages * conn.scalar("PRAGMA page_size").get<std::uint64_t>());
  // The value 2 stands for memory in SQLite. The rewrite must leave the connection with this
  // setting.
  EXPECT_EQ(conn.scalar("PRAGMA temp_store"), 2) << "kept in memory again";
  EXPECT_EQ(rows(conn), rows_before);
  EXPECT_EQ(answers(conn), answers_before);
  // The setting has to survive both the rebuild of the table and the rewrite of the file.
  EXPECT_EQ(conn.scalar("SELECT v FROM fts_index_config WHERE k = 'automerge'"), 4);
  EXPECT_NO_THROW(conn.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
  conn.commit();

  // A few freed pages are not worth writing the whole catalog again.
  conn.execute_statements(
      "CREATE TABLE scratch (x); INSERT INTO scratch VALUES (zeroblob(20000)); DROP TABLE scratch;"
      "DELETE FROM schema_version WHERE version >= 38;");
  conn.commit();
  const Json freed = conn.scalar("PRAGMA freelist_count");
  // There must be at least one free page, or the comparison below would show nothing.
  ASSERT_GT(freed.get<std::int64_t>(), 0);
  Connection again = open_db(path);
  apply_schema(again);
  EXPECT_EQ(get_schema_version(again), newest_schema_version());
  // Free pages and total pages are both unchanged, so the file was not written again although the
  // version rows from 38 on were missing and those steps ran once more.
  EXPECT_EQ(again.scalar("PRAGMA freelist_count"), freed);
  EXPECT_EQ(again.scalar("PRAGMA page_count"), conn.scalar("PRAGMA page_count"));
}

// A catalog of version 39, whose full-text table keeps its own copy of every row: most rows hold
// their metadata row's text, some hold text their metadata row lacks or have no metadata row.
// With `extras`, one file has a second row at another row id holding a word of its own, and rows
// stand for files the catalog does not hold.
void build_v39_catalog(const std::filesystem::path& path, bool extras) {
  Connection old = open_db(path);
  apply_schema(old);
  // This helper puts back the layout in which the full-text table holds its own copy. It must come
  // before the rows are inserted, since they are meant for that copy.
  lumatrove::testing::use_previous_full_text_layout(old);
  old.execute("DELETE FROM schema_version WHERE version >= 40");
  add_files(old, 1200, [](int i) { return "doc-" + std::to_string(i) + ".txt"; });
  const std::vector<std::string> words = {"harbour", "lantern", "quiet",  "ledger", "meadow",
                                          "hazel",   "harvest", "copper", "north",  "haven"};
  // The fixed seed makes each call build the same texts, so the plain catalog and the one with
  // extras share their 1200 regular rows.
  std::uint64_t seed = 5;
  const auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      out += (i ? " " : "") + words[(seed >> 33) % words.size()] + std::to_string(i % 30);
    }
    return out;
  };
  const char* insert =
      "INSERT INTO fts_index (rowid, file_id, filename, extracted_text, title, author, "
      "insight_text, gps_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  for (int i = 1; i <= 1200; ++i) {
    const std::string body = text(150);
    const std::string title = "Title " + std::to_string(i % 9);
    // Every seventh file has a place. Where it has none, the metadata row stores null and the
    // full-text row an empty text, and the move must not count that as a difference.
    const std::string place = i % 7 ? "" : "Saint-Malo France";
    // The 1200 files fall into three groups. For 1080 the metadata row holds the same text; 60,
    // such as 10 and 30, have a metadata row with a title but no text; 60, such as 20 and 40, have
    // no metadata row. For the last two groups the text is in the full-text copy alone.
    if (i % 10 != 0) {
      old.execute(
          "INSERT INTO file_metadata (file_id, extracted_text, title, gps_location) "
          "VALUES (?, ?, ?, ?)",
          {i, body, title, place.empty() ? Json() : Json(place)});
    } else if (i % 20 == 10) {
      old.execute("INSERT INTO file_metadata (file_id, title) VALUES (?, ?)", {i, title});
    }
    old.execute(insert, {i, i, "doc-" + std::to_string(i) + ".txt", body, title, "", "", place});
  }
  if (extras) {
    // The three extra rows bring the table to 1203: a second row for file 17, one for a file id
    // that is not in the catalog, and one whose file id is text and not a number.
    old.execute(insert, {5000, 17, "doc-17.txt", "", "", "", "zanzibar", ""});
    old.execute(insert, {5001, 99999, "ghost.txt", "phantom", "", "", "", ""});
    old.execute(insert, {5002, "text-id", "odd.txt", "phantom", "", "", "", ""});
  }
  old.execute("INSERT INTO fts_index (fts_index, rank) VALUES ('automerge', 4)");
  old.commit();
}

// The full-text table is brought to the layout without its copy of the text: every row and its
// answers (order, pages, snippets) stay as they were, the copy's pages are given back, and the
// table is whole and follows later writes. Text only the copy held is kept on the metadata rows;
// a second row of a file leaves its words to that file; rows of files the catalog does not hold
// are left out. A move that fails leaves the catalog as it was.
TEST(Migrations, FullTextTableWithoutItsCopyKeepsEveryRowAndItsAnswers) {
  TempDir dir;
  const auto path = dir / "v39.db";
  build_v39_catalog(path, false);
  // Every file name begins with doc, so doc* matches all 1200 rows. The other queries cover short
  // prefixes, a phrase, a column filter and OR.
  const std::vector<std::string> queries = {"harb*", "ha*", "lantern4", "\"quiet3 ledger4\"",
                                            "title:title 3", "malo OR meadow2", "doc*", "h*"};
  const auto answers = [&queries](Connection& conn) {
    std::vector<std::vector<FtsSnippetHit>> out;
    for (const auto& q : queries) {
      // Three pages are read for each query: the first 60 hits, nine from further down, and up to
      // 2000, which is more than the table holds. Order and snippets are thus compared over whole
      // answers as well as within pages.
      out.push_back(fts_search_with_snippets(conn, q, 60));
      out.push_back(fts_search_with_snippets(conn, q, 9, 300));
      out.push_back(fts_search_with_snippets(conn, q, 2000));
    }
    return out;
  };
  const auto rows = [](Connection& conn) {
    return conn.query("SELECT rowid, * FROM fts_index ORDER BY rowid");
  };
  std::vector<std::vector<FtsSnippetHit>> answers_before;
  std::vector<Row> rows_before;
  std::uintmax_t pages_before = 0;
  {
    // The values of the old layout are read on a connection of their own, which is closed before
    // the migration runs.
    Connection old = open_db(path);
    answers_before = answers(old);
    rows_before = rows(old);
    ASSERT_FALSE(answers_before.front().empty());
    pages_before = old.scalar("PRAGMA page_count").get<std::uintmax_t>();
  }
  Connection conn = open_db(path);
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  // FTS5 keeps its copy of the text in a table with this name, so its absence shows that the copy
  // is gone.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'fts_index_content'"), 0);
  // Reading the table gives the same columns as before, although the text now comes from the
  // metadata rows. Files without a metadata row are included in this.
  EXPECT_EQ(rows(conn), rows_before);
  EXPECT_EQ(answers(conn), answers_before);
  // File 20 is one of those that had no metadata row. Its old row is at position 19, as the row
  // ids start at 1 and the list at 0.
  EXPECT_EQ(conn.scalar("SELECT extracted_text FROM file_metadata WHERE file_id = 20"),
            rows_before[19]["extracted_text"])
      << "a file without a metadata row keeps its text";
  EXPECT_EQ(conn.scalar("SELECT v FROM fts_index_config WHERE k = 'automerge'"), 4);
  EXPECT_NO_THROW(conn.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
  EXPECT_EQ(conn.scalar("PRAGMA freelist_count"), 0);
  // The catalog must have shrunk by more than a fifth: with 1000 pages before, fewer than 800 may
  // remain. Multiplying both sides avoids fractions.
  EXPECT_LT(conn.scalar("PRAGMA page_count").get<std::uintmax_t>() * 10, pages_before * 8);
  Connection fresh = open_db(dir / "fresh.db");
  apply_schema(fresh);
  EXPECT_EQ(objects_of(conn), objects_of(fresh));
  // Later writes reach the index.
  conn.execute("UPDATE file_metadata SET title = 'Zephyr' WHERE file_id = 5");
  conn.commit();
  // No indexing function was called after the title changed, so the write to the metadata row must
  // have updated the index by itself.
  EXPECT_EQ(fts_search(conn, "zephyr").front().file_id, 5);
  EXPECT_NO_THROW(conn.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));

  // A second row of a file and rows of files the catalog does not hold.
  const auto extras = dir / "extras.db";
  build_v39_catalog(extras, true);
  {
    // The move fails part way (here: a metadata row refused): nothing changes.
    Connection failing = open_db(extras);
    // The trigger refuses updates of metadata rows. The move needs such an update for files like
    // 10, whose row lacks the text. As a temporary trigger it belongs to this connection and
    // disappears with it, so the next connection can complete the move.
    failing.execute(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.file_metadata "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(apply_schema(failing), SqliteError);
    // Version, row count and the word of the second row are all as before, so the move and its
    // version row must share one transaction. The 1203 rows are the 1200 regular ones and the
    // three extras.
    EXPECT_EQ(get_schema_version(failing), 39);
    EXPECT_EQ(failing.scalar("SELECT count(*) FROM fts_index_content"), 1203);
    EXPECT_EQ(failing.scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH 'zanzibar'"), 1);
  }
  Connection moved = open_db(extras);
  apply_schema(moved);
  EXPECT_EQ(get_schema_version(moved), newest_schema_version());
  // This table has one row for each indexed document. The three extra rows are gone and the 1200
  // files remain.
  EXPECT_EQ(moved.scalar("SELECT count(*) FROM fts_index_docsize"), 1200);
  const auto zanzibar = fts_search(moved, "zanzibar");
  ASSERT_EQ(zanzibar.size(), 1u);
  EXPECT_EQ(zanzibar[0].file_id, 17);
  // The word stood in the insight column of the second row, and it is now in the same column of
  // the file's metadata row. Searching for it therefore leads to file 17.
  EXPECT_EQ(moved.scalar("SELECT insight_text FROM file_metadata WHERE file_id = 17"), "zanzibar");
  // Both rows with this word named a file that is not in the catalog, so neither was taken over.
  EXPECT_EQ(moved.scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH 'phantom'"), 0);
  EXPECT_NO_THROW(moved.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
}

// On a disk without room for the rewrite's log and copy the catalog keeps its freed pages, and
// opens with every row.
TEST(Migrations, CatalogRewriteIsLeftOutWithoutRoomForItsLogAndCopy) {
  TempDir dir;
  // A small file system of its own lets the test fill the disk without touching the real one.
  // Mounting needs rights that the machine may not grant, and then the test is skipped with the
  // reason given.
  lumatrove::testing::ScratchMount disk = lumatrove::testing::ScratchMount::tmpfs(dir / "disk");
  if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
  const auto path = dir / "disk" / "catalog.db";
  Json freed;
  {
    Connection conn = open_db(path);
    apply_schema(conn);
    // The recursive query counts from 1 to the bound number and yields a blob of 1000 bytes for
    // each, so 3000 gives about 3 MB in one statement.
    const std::string rows = " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < ?) SELECT zeroblob(1000) FROM n";
    conn.execute_statements("CREATE TABLE kept (x); CREATE TABLE scratch (x);");
    conn.execute("INSERT INTO kept" + rows, {3000});
    conn.execute("INSERT INTO scratch" + rows, {2000});
    // Dropping the table leaves about 2 MB of free pages inside the file. With the version rows
    // from 38 on gone, the decision whether to write the catalog again is made anew.
    conn.execute_statements(
        "DROP TABLE scratch; DELETE FROM schema_version WHERE version >= 38;");
    conn.commit();
    // The log is emptied so that it takes no space on the small disk when the free space is
    // measured.
    conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
    freed = conn.scalar("PRAGMA freelist_count");
    // More than a tenth of the pages must be free, so that a small gain is not the reason for
    // leaving the file as it is.
    ASSERT_GT(freed.get<std::int64_t>() * 10, conn.scalar("PRAGMA page_count").get<std::int64_t>());
  }
  // Leave about 4 MB free: less than twice the catalog's 3 MB of rows.
  const auto available = std::filesystem::space(dir / "disk").available;
  ASSERT_GT(available, 4u << 20);
  {
    std::ofstream filler(dir / "disk" / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    // Blocks of 64 KiB are written until at most 4 MiB are left, and the last block goes at most
    // 64 KiB below that. The stream is closed at the end of its block, so the space is taken
    // before the catalog is opened.
    for (std::uintmax_t n = 0; n + (4u << 20) < available; n += block.size()) filler << block;
  }
  Connection conn = open_db(path);
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  // The free pages are still there, so the rewrite was left out. The version is the newest all the
  // same: lack of room does not make the migration fail.
  EXPECT_EQ(conn.scalar("PRAGMA freelist_count"), freed);
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM kept"), 3000);
}

// A catalog of version 35 has two indexes that repeat others and the live folder index over the
// folder expression that trims each path twice. The migration drops the two and lays the folder
// index again over the current expression: every row stays, and the index answers as before.
TEST(Migrations, LighterFileIndexesKeepEveryRowAndFolder) {
  lumatrove::testing::CatalogFixture fx;
  Connection& conn = fx.conn();
  const std::int64_t drive = fx.add_drive("/d");
  // The paths cover the special cases of the folder expression: nested folders, a file directly
  // under the root, a name without a separator, and backslashes.
  const std::vector<std::string> paths = {"/d/a/b.txt", "/d/a/c.txt", "/top.txt",  "plain",
                                          "C:\\x\\y.doc", "/d/a/sub/e.jpg", "/d/gone.txt"};
  for (const auto& path : paths) {
    // The file named gone.txt is removed and must not appear in the live index. The others leave
    // the status to the fixture.
    fx.add_file({.drive_id = drive, .path = path,
                 .status = path == "/d/gone.txt" ? std::optional<std::string>("removed")
                                                 : std::nullopt});
  }
  const std::string through = kPathThroughSeparatorSql;
  // The old expression cuts the separator off the leading part. From "/d/a/", 5 characters, it
  // takes 4 and gives "/d/a"; from "/" the max keeps one character, so the root stays "/". An
  // empty leading part becomes null, and the path itself is used.
  const std::string old_folder = "coalesce(nullif(substr(" + through + ", 1, max(length(" +
                                 through + ") - 1, 1)), ''), path)";
  // The folder index is laid again with the old expression and a condition on the status, and the
  // indexes that later versions drop are put back. Deleting the version rows above 35 makes the
  // migrations deal with them.
  conn.execute_statements(
      "DROP INDEX idx_files_live_folder_name;"
      "CREATE INDEX idx_files_live_folder_name ON files(" + old_folder +
      ", filename COLLATE NOCASE) WHERE status IS NOT 'removed';"
      "CREATE INDEX idx_files_path_drive ON files(path, drive_id);"
      "CREATE INDEX idx_files_modified ON files(modified_at) WHERE modified_at IS NOT NULL;"
      "CREATE INDEX idx_files_duplicate_group ON files(duplicate_group_id)"
      " WHERE duplicate_group_id IS NOT NULL;"
      "DELETE FROM schema_version WHERE version > 35;");
  conn.commit();
  const auto folders = [&](const std::string& folder, const std::string& live) {
    // INDEXED BY makes SQLite refuse the query when it cannot use this index. The folders compared
    // are therefore those the index answers, not the result of a table scan. Its expression and
    // condition have to match those of the index.
    return conn.query("SELECT " + folder + " AS folder, COUNT(*) AS n FROM files f INDEXED BY"
                      " idx_files_live_folder_name WHERE " + live + " GROUP BY 1 ORDER BY 1");
  };
  const auto rows_before = conn.query("SELECT * FROM files ORDER BY id");
  const auto folders_before = folders(old_folder, "f.status IS NOT 'removed'");
  // The six live files lie in five folders: /d/a holds two of them, and /, plain, C:\\x and
  // /d/a/sub hold one each.
  ASSERT_EQ(folders_before.size(), 5u);

  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  EXPECT_EQ(conn.query("SELECT * FROM files ORDER BY id"), rows_before);
  // The new expression must give the same folder texts and counts as the old one, now selected by
  // the flag and not by the status.
  EXPECT_EQ(folders(path_folder_sql(), "f.is_live = 1"), folders_before);
  expect_indexes(conn);
  EXPECT_EQ(conn.scalar("PRAGMA integrity_check"), "ok");
}

// A catalog of version 36 has no liveness flag, and its live indexes name the status. The
// migration marks every row by its status, lays the indexes again on the flag, and from then on
// every status write (one row, a set-based removal, an insert) keeps the flag in step.
TEST(Migrations, LiveFlagFollowsTheStatusOfEveryRowOldAndNew) {
  lumatrove::testing::CatalogFixture fx;
  Connection& conn = fx.conn();
  const std::int64_t drive = fx.add_drive("/d");
  // Two of the six files are removed, and the other four have four different statuses. The flag
  // must be set for each of those four, not for one chosen status.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/d/a/b.txt", "extracted"}, {"/d/a/c.txt", "removed"}, {"/d/a/sub/e.jpg", "hashed"},
      {"/d/gone.txt", "removed"},  {"/d/f.pdf", "error"},     {"plain", "cataloged"}};
  for (const auto& [path, status] : files) {
    fx.add_file({.drive_id = drive, .path = path, .status = status});
  }
  std::string old_indexes;
  for (const auto& row : conn.query("SELECT sql FROM sqlite_master WHERE type = 'index' AND name"
                                    " IN ('idx_files_live_drive_name', 'idx_files_live_name',"
                                    " 'idx_files_live_category_name', 'idx_files_live_folder_name')")) {
    std::string sql = row["sql"].get<std::string>();
    // The old index texts are derived from the current ones by exchanging the condition, so the
    // rest cannot drift apart. The searched text has 11 characters. If it were not found, replace
    // would throw and the test would fail here.
    sql.replace(sql.find("is_live = 1"), 11, "status IS NOT 'removed'");
    old_indexes += sql + ";";
  }
  // Triggers and indexes go first because SQLite refuses to drop a column that they still use. The
  // old indexes are created after that, on the table without the flag.
  conn.execute_statements(
      "DROP TRIGGER files_is_live_insert; DROP TRIGGER files_is_live_update;"
      "DROP INDEX idx_files_live_drive_name; DROP INDEX idx_files_live_name;"
      "DROP INDEX idx_files_live_category_name; DROP INDEX idx_files_live_folder_name;"
      "ALTER TABLE files DROP COLUMN is_live;" + old_indexes +
      "DELETE FROM schema_version WHERE version > 36;");
  conn.commit();
  const auto rows_before = conn.query("SELECT * FROM files ORDER BY id");
  const auto live = [&](const std::string& condition) {
    // INDEXED BY forces the read through the live name index, so its contents are what is compared
    // before and after.
    return conn.query("SELECT path FROM files f INDEXED BY idx_files_live_name WHERE " +
                      condition + " ORDER BY f.filename COLLATE NOCASE, f.id");
  };
  const auto live_before = live("f.status IS NOT 'removed'");
  ASSERT_EQ(live_before.size(), 4u);

  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  // Another statement text than the one read before: that one keeps the columns it was made with.
  auto rows_after = conn.query("SELECT * FROM files ORDER BY id ASC");
  ASSERT_EQ(rows_after.size(), rows_before.size());
  for (std::size_t i = 0; i < rows_after.size(); ++i) {
    SCOPED_TRACE(rows_before[i]["path"].get<std::string>());
    // The flag is 1 for each status other than removed.
    EXPECT_EQ(rows_after[i]["is_live"], rows_before[i]["status"] != "removed" ? 1 : 0);
    // The flag is the one new column. With it taken out, the row must equal the one from before
    // the migration.
    rows_after[i].erase("is_live");
    EXPECT_EQ(rows_after[i], rows_before[i]);
  }
  EXPECT_EQ(live("f.is_live = 1"), live_before);
  expect_indexes(conn);
  EXPECT_EQ(conn.scalar("PRAGMA integrity_check"), "ok");

  // Every way a status is written keeps the flag: each row's own update, the removal of the files
  // a walk no longer saw, a file found again, and a row inserted as removed.
  const auto flag_mismatches = [&] {
    // IS NOT treats null as a value, so a row whose flag is null counts as a mismatch too.
    return conn.scalar("SELECT COUNT(*) FROM files WHERE is_live IS NOT (status IS NOT 'removed')")
        .get<std::int64_t>();
  };
  conn.execute("UPDATE files SET status = 'removed' WHERE path = '/d/a/b.txt'");
  conn.execute("UPDATE files SET status = 'extracted' WHERE path = '/d/gone.txt'");
  EXPECT_EQ(flag_mismatches(), 0);
  // The list names the paths that a walk has seen. At this point four files are live: gone.txt,
  // e.jpg, f.pdf and plain. The three not in the list are marked, while b.txt and c.txt were
  // removed already and are not reported again.
  EXPECT_EQ(mark_files_missing(conn, drive, std::vector<std::string>{"/d/gone.txt"}).size(), 3u);
  EXPECT_EQ(flag_mismatches(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM files WHERE is_live = 1"), 1);
  // Drive and scan ids are copied from an existing row, which satisfies the foreign keys. The new
  // row is removed from the start, so an insert must set the flag to 0 too.
  conn.execute(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, status)"
      " SELECT drive_id, scan_id, '/d/new.txt', 'new.txt', '.txt', 1, 'removed' FROM files"
      " LIMIT 1");
  EXPECT_EQ(flag_mismatches(), 0);
  conn.commit();
  // The inserted row is not in the live index; gone.txt is still the one live file.
  EXPECT_EQ(live("f.is_live = 1").size(), 1u);
}

TEST(Migrations, RunInAscendingOrderFromTheRecordedMaximum) {
  TempDir dir;
  build_old_catalog(dir / "old.db", 5);
  Connection conn = open_db(dir / "old.db");
  // A gap below the maximum is never filled.
  conn.execute("DELETE FROM schema_version WHERE version = 3");
  conn.commit();
  // The migrations are called directly, without the guards of apply_schema. The highest recorded
  // version is 5, so the run starts at 6.
  apply_migrations(conn);
  std::vector<int> recorded;
  for (const auto& row :
       conn.query("SELECT version FROM schema_version ORDER BY applied_at, rowid"))
    recorded.push_back(row["version"].get<int>());
  std::vector<int> expected = recorded_versions();
  // Version 3 stays missing from the result, because the start depends on the maximum and not on
  // which numbers are present.
  std::erase(expected, 3);
  EXPECT_EQ(recorded, expected);
}

// A catalog at version 1 on which migration 2 fails at its second statement: a table holds the
// name of the index it creates.
TEST(Migrations, FailedMigrationLeavesNothingAndRunsAgain) {
  TempDir dir;
  const auto path = dir / "c.db";
  Connection conn = open_db(path);
  // The base script and one version row make a catalog at version 1 without any migration applied.
  conn.execute_script(kSchemaV1);
  conn.execute("INSERT INTO schema_version VALUES (1, 1)");
  conn.execute("CREATE TABLE idx_drives_repository_type (x)");
  conn.commit();

  try {
    apply_schema(conn);
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    // The error names the object in the way, which shows that the migration failed for the
    // intended reason.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("idx_drives_repository_type"));
  }
  EXPECT_FALSE(conn.in_transaction());
  // The version row is written together with the changes, so a failed migration leaves the number
  // at 1.
  EXPECT_EQ(get_schema_version(conn), 1);
  const auto drive_columns = columns_of(conn, "drives");
  // SQLite can roll back schema changes like any others. If this column had stayed, the next run
  // would fail on adding it a second time.
  EXPECT_EQ(std::count(drive_columns.begin(), drive_columns.end(), "repository_type"), 0)
      << "the statement before the failure was rolled back with it";

  conn.execute("DROP TABLE idx_drives_repository_type");
  // The same connection can be used again once the obstacle is gone, and the columns end up in the
  // order of a new catalog.
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  EXPECT_THAT(columns_of(conn, "drives"), ElementsAreArray(expected_columns().at("drives")));
}

TEST(ColumnGuard, HealsLateColumnsAndPreviewTablesWhateverTheVersionSays) {
  TempDir dir;
  build_old_catalog(dir / "c.db", 5);
  {
    // Versions recorded by another build, none of their changes made.
    Connection conn = open_db(dir / "c.db");
    // The highest recorded version becomes 21, so migrations 6 to 21 are not run. What they would
    // have added has to come from the guards, which look at the tables and not at the numbers.
    for (int n = 6; n <= 21; ++n) conn.execute("INSERT INTO schema_version VALUES (?, 1)", {n});
    conn.commit();
  }
  Connection conn = open_db(dir / "c.db");
  apply_schema(conn);
  EXPECT_EQ(get_schema_version(conn), newest_schema_version());
  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"files", "extracted_scan_id"},
                                                        {"file_metadata", "pdf_classification"},
                                                        {"file_metadata", "pdf_page_count"},
                                                        {"file_metadata", "pdf_image_page_count"},
                                                        {"file_metadata", "gps_location"},
                                                        {"file_metadata", "location_place"},
                                                        {"file_metadata", "exif_orientation"},
                                                        {"file_metadata", "thumbnail_path"},
                                                        {"drives", "is_connected"},
                                                        {"drives", "last_seen_at"},
                                                        {"drives", "volume_name"}}) {
    SCOPED_TRACE(table + "." + column);
    const auto cols = columns_of(conn, table);
    // A count of 1 means that the column is there.
    EXPECT_EQ(std::count(cols.begin(), cols.end(), column), 1);
  }
  // The drive's row is older than the column and must read 0, not null.
  EXPECT_EQ(conn.scalar("SELECT is_connected FROM drives WHERE id = 1"), 0);
  EXPECT_THAT(columns_of(conn, "preview_state"),
              ElementsAreArray(expected_columns().at("preview_state")));
  EXPECT_FALSE(columns_of(conn, "preview_jobs").empty());
  // Two metadata indexes and one preview index belong to the healed parts, and all three must be
  // present.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM sqlite_master WHERE name IN "
                        "('idx_file_metadata_gps', 'idx_file_metadata_orientation', "
                        "'idx_preview_jobs_status')"),
            3);
  // The guard's extracted_scan_id carries no foreign key.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM pragma_foreign_key_list('files') "
                        "WHERE \"from\" = 'extracted_scan_id'"),
            0);
}

// Regression: migration 21 alters preview_state, so a catalog recorded at 18 to 20 that lacks the
// table failed there before the preview-table guard could run.
TEST(PreviewGuard, CatalogRecordedPastEighteenWithoutPreviewTablesHeals) {
  // Catalogs at 18 and 20 still have migration 21 ahead of them, so the preview tables must be
  // made before the migrations run. At 21 that migration counts as done, and the tables must
  // already have the form it leads to.
  for (int recorded : {18, 20, 21}) {
    SCOPED_TRACE(recorded);
    TempDir dir;
    {
      Connection conn = open_db(dir / "c.db");
      apply_schema(conn);
      conn.execute("DROP TABLE preview_state");
      conn.execute("DROP TABLE preview_jobs");
      conn.execute("DELETE FROM schema_version WHERE version > ?", {recorded});
      conn.commit();
    }
    Connection conn = open_db(dir / "c.db");
    // An exception ends this round, since the checks below have no meaning on a catalog that was
    // not brought up to date.
    ASSERT_NO_THROW(apply_schema(conn));
    EXPECT_EQ(get_schema_version(conn), newest_schema_version());
    EXPECT_THAT(columns_of(conn, "preview_state"),
                ElementsAreArray(expected_columns().at("preview_state")));
    EXPECT_THAT(columns_of(conn, "preview_jobs"),
                ElementsAreArray(expected_columns().at("preview_jobs")));
  }
}

TEST(ColumnGuard, EnsureColumnReportsWhetherItAdded) {
  TempDir dir;
  Connection conn = open_db(dir / "c.db");
  apply_schema(conn);
  // The column is already there, so nothing is added and the result is false.
  EXPECT_FALSE(detail::ensure_column(conn, "drives", "volume_name", "TEXT"));
  conn.execute("ALTER TABLE file_metadata DROP COLUMN thumbnail_path");
  EXPECT_TRUE(detail::ensure_column(conn, "file_metadata", "thumbnail_path", "TEXT"));
  // ALTER TABLE puts a new column at the end of the table.
  EXPECT_EQ(columns_of(conn, "file_metadata").back(), "thumbnail_path");
}

TEST(PreviewGuard, NeverRaisesOnAReadOnlyCatalog) {
  TempDir dir;
  {
    Connection conn = open_db(dir / "c.db");
    // The base script has no preview tables, so the guard has something to create in this catalog.
    conn.execute_script(kSchemaV1);
  }
  Connection ro = open_db_readonly(dir / "c.db");
  const auto before = objects_of(ro);
  // Creating a table fails on this connection. The guard must keep that error to itself, as an
  // exception would end the test.
  detail::ensure_preview_tables(ro);
  // Nothing was created, nothing is left pending, and the connection still reads.
  EXPECT_EQ(objects_of(ro), before);
  EXPECT_FALSE(ro.in_transaction());
  EXPECT_EQ(ro.scalar("SELECT COUNT(*) FROM files"), 0);

  // The same call on a writable catalog does create the tables.
  Connection rw = open_db(dir / "c.db");
  detail::ensure_preview_tables(rw);
  // The catalog does lack the tables, so the unchanged list in the read-only case is not due to a
  // catalog that had them already.
  EXPECT_NE(objects_of(rw), before);
  const auto preview_columns = columns_of(rw, "preview_state");
  // The table is created in its newest form, with the column that a later migration adds to older
  // tables.
  EXPECT_NE(std::find(preview_columns.begin(), preview_columns.end(), "prior_state"),
            preview_columns.end());
}

// Regression: a newer build's catalog was used silently, and rewriting a metadata row erased the
// columns this build does not know.
TEST(ApplySchema, CatalogOfANewerVersionIsRefusedWithNothingWritten) {
  TempDir dir;
  {
    Connection conn = open_db(dir / "c.db");
    apply_schema(conn);
    // The missing column is a marker: the column guard would put it back, so its absence later
    // shows that nothing was written before the refusal.
    conn.execute("ALTER TABLE file_metadata DROP COLUMN thumbnail_path");
    // One number above the newest this build knows is enough for the catalog to count as newer.
    conn.execute("INSERT INTO schema_version VALUES (?, 1)", {newest_schema_version() + 1});
    conn.commit();
  }
  Connection conn = open_db(dir / "c.db");
  const std::string expected =
      (dir / "c.db").string() + " was written by a newer version of Lumatrove (schema " +
      std::to_string(newest_schema_version() + 1) + "; this build knows up to " +
      std::to_string(newest_schema_version()) + ")";
  try {
    apply_schema(conn);
    ADD_FAILURE() << "a newer catalog was accepted";
  } catch (const NewerSchemaError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(expected));
  }
  // The guard did not run: the column it would add is still missing.
  const auto cols = columns_of(conn, "file_metadata");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "thumbnail_path"), 0);
  Connection ro = open_db_readonly(dir / "c.db");
  // The read-only check throws as well. An answer of false would suggest that applying the schema
  // could bring the catalog up to date.
  EXPECT_THROW(schema_is_current(ro), NewerSchemaError);
}

TEST(SchemaIsCurrent, TrueOnlyWhenApplyingWouldChangeNothing) {
  TempDir dir;
  {
    Connection conn = open_db(dir / "c.db");
    apply_schema(conn);
  }
  struct Case {
    const char* name;
    // A null pointer leaves the copy unchanged, and this is the one case in which the catalog must
    // be reported as current.
    const char* change;  // made on a current catalog
  };
  // Each change takes away one thing that the check has to look at. Without the row for version 1
  // the highest version is still 40, so looking at the maximum alone is not enough; the other
  // cases take away a column, an index or a table while the version rows stay complete.
  const std::vector<Case> cases = {
      {"current", nullptr},
      {"older version", "DELETE FROM schema_version WHERE version = 40"},
      {"no base version row", "DELETE FROM schema_version WHERE version = 1"},
      {"late column missing", "ALTER TABLE file_metadata DROP COLUMN thumbnail_path"},
      {"guard index missing", "DROP INDEX idx_file_metadata_orientation"},
      {"base index missing", "DROP INDEX idx_files_mime"},
      {"preview table missing", "DROP TABLE preview_jobs"},
      {"preview column missing", "ALTER TABLE preview_state DROP COLUMN prior_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    // The first connection was closed before the copy, and closing the last connection brings the
    // log into the main file. The single file is therefore complete.
    std::filesystem::copy_file(dir / "c.db", path);
    if (c.change) {
      Connection conn = open_db(path);
      conn.execute(c.change);
      conn.commit();
    }
    {
      // The check must work on a read-only connection, so it has to find its answer without
      // repairing anything. The connection is closed before the catalog is changed.
      Connection ro = open_db_readonly(path);
      EXPECT_EQ(schema_is_current(ro), c.change == nullptr);
    }
    Connection conn = open_db(path);
    apply_schema(conn);
    // After the schema is applied the check must say yes, so the two agree on what a complete
    // catalog is.
    EXPECT_TRUE(schema_is_current(conn));
  }
}

// Several processes create and migrate the same new catalog at the same moment.
TEST(ApplySchema, ConcurrentFirstOpeningsAllSucceed) {
  TempDir dir;
  const auto path = dir / "shared.db";
  constexpr int kProcesses = 6;
  // The pipe serves as a starting signal. A read returns once all copies of the write end are
  // closed, so each child first closes the copy it inherited, and the parent closes its own after
  // the last fork.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[1]);
      char go;
      // Start together once the parent closes the pipe.
      [[maybe_unused]] auto n = ::read(ready[0], &go, 1);
      // The exit code carries the result to the parent: 0 for the newest version, 2 for another
      // version, 1 for an exception. The child leaves with _exit, which runs no destructors, so it
      // does not remove the directory that the others still use.
      int code = 0;
      try {
        Connection conn = open_db(path);
        apply_schema(conn);
        code = get_schema_version(conn) == newest_schema_version() ? 0 : 2;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    // The parent waits for all children before it opens the catalog, so the counts below are read
    // when no child is writing.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Connection conn = open_db(path);
  const auto recorded = static_cast<std::int64_t>(recorded_versions().size());
  // The total and the distinct count must both equal the number of versions. Together they show
  // that no version was left out and none was recorded twice.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM schema_version"), recorded);
  EXPECT_EQ(conn.scalar("SELECT count(DISTINCT version) FROM schema_version"), recorded);
}

// Constraints and the view's derived columns, on the shared fixture.
TEST(SchemaRules, ConstraintsAndRepositoryView) {
  lumatrove::testing::CatalogFixture cat;
  auto& conn = cat.conn();
  // A drive without scans and files shows the edge of the view: its times are null, while its sums
  // are 0 and not null.
  const std::int64_t empty_drive = cat.add_drive("/vol/empty");
  const auto repo =
      conn.query_one("SELECT * FROM repositories WHERE repository_id = ?", {empty_drive});
  EXPECT_TRUE((*repo)["last_scan_time"].is_null());
  EXPECT_TRUE((*repo)["last_completed_scan_at"].is_null());
  EXPECT_EQ((*repo)["total_files"], 0);
  EXPECT_EQ((*repo)["total_size_bytes"], 0);
  EXPECT_EQ((*repo)["type"], "OTHER");

  const std::int64_t drive = cat.add_drive("/vol/a");
  cat.add_scan(drive, "complete", 100);
  // The failed scan comes after the completed one but must not count as the last scan, so both
  // times stay at 100.
  const std::int64_t scan = cat.add_scan(drive, "failed");
  cat.add_file({.drive_id = drive, .scan_id = scan, .path = "/vol/a/1", .size_bytes = 10});
  cat.add_file({.drive_id = drive,
                .scan_id = scan,
                .path = "/vol/a/2",
                .size_bytes = 20,
                .status = "removed"});
  const auto a = conn.query_one("SELECT * FROM repositories WHERE repository_id = ?", {drive});
  // The removed file is left out of both sums: one file with 10 bytes, not two with 30.
  EXPECT_EQ((*a)["total_files"], 1);
  EXPECT_EQ((*a)["total_size_bytes"], 10);
  EXPECT_EQ((*a)["last_scan_time"], 100);
  EXPECT_EQ((*a)["last_completed_scan_at"], 100);

  const char* insert =
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes) "
      "VALUES (?, ?, ?, 'x', '', 1)";
  // A path may occur once for each drive. The same path on the other drive is accepted in the next
  // statement, so the rule covers the pair and not the path alone.
  EXPECT_THROW(conn.execute(insert, {drive, scan, "/vol/a/1"}), SqliteError) << "unique";
  conn.execute(insert, {empty_drive, scan, "/vol/a/1"});  // same path, other drive
  // SQLite checks foreign keys only where a connection has turned them on, so this also tests that
  // setting. Scan 9999 does not exist.
  EXPECT_THROW(conn.execute(insert, {drive, 9999, "/vol/a/3"}), SqliteError) << "foreign key";
  conn.commit();

  conn.execute(
      "INSERT INTO timeline_events (id, title, created_at, updated_at) VALUES (1, 't', '', '')");
  conn.execute("INSERT INTO timeline_event_files (event_id, file_id) VALUES (1, ?)",
               {conn.scalar("SELECT MIN(id) FROM files")});
  // Deleting the event must take its file links with it. The links are not deleted by hand here,
  // so the cascade of the foreign key has to do it.
  conn.execute("DELETE FROM timeline_events WHERE id = 1");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM timeline_event_files"), 0);
  conn.commit();
}

}  // namespace
}  // namespace lumatrove::db
