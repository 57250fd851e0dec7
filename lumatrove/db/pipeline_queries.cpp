// The scan's catalog writes and the scan-end counts.
#include "lumatrove/db/pipeline_queries.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::db {

namespace {

// An absent value becomes JSON null and so binds as SQL NULL. A present but empty text or a zero
// is passed on as it is, so the two stay distinct in the catalog.
Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Logs a failure these queries answer around (inside the catch block).
void log_swallowed(const char* where) noexcept {
  util::log_swallowed_failure(logging::named_logger("lumatrove.db.pipeline_queries"), where,
                              "ignored");
}

std::string cut_message(const std::string& text) {
  // One length limit for the three writers of error text here: update_scan_status, log_file_error
  // and update_file_error_status.
  return util::cp_cut(text, kMaxErrorMessageLen);
}

// The known metadata columns present in `columns`, in table order, each with its value. Only the
// program's own column names ever reach the SQL text.
std::vector<std::pair<const char*, const Json*>> known_columns(const Json& columns) {
  std::vector<std::pair<const char*, const Json*>> out;
  // Anything but an object counts as no columns. The Json form of write_file_metadata then writes
  // a row of just the file id, and update_file_metadata_columns does nothing.
  if (!columns.is_object()) return out;
  for (const char* name : kFileMetadataColumns) {
    // The pointers reach into `columns`, so the result must not outlive it. A key outside the
    // table's list is dropped without notice; a key present with null is kept and writes NULL. The
    // fixed order gives the same SQL text for the same set of keys, whatever order they came in.
    if (auto it = columns.find(name); it != columns.end()) out.emplace_back(name, &*it);
  }
  return out;
}

}  // namespace

std::int64_t whole_seconds(double t) {
  // The cast drops the fraction toward zero: 1700000000.9 gives 1700000000 and -0.5 gives 0. The
  // value must be finite and within the 64-bit range, since the conversion is undefined outside
  // it.
  return static_cast<std::int64_t>(t);
}

// The mount path alone decides the match. A drive found by it is returned as stored: `identity`
// fills the columns of a new row and does not refresh an old one.
std::int64_t get_or_create_drive(Connection& conn, const std::string& mount_path,
                                 const DriveIdentity& identity) {
  if (auto row =
          conn.query_one("SELECT id FROM drives WHERE mount_path = ? LIMIT 1", {mount_path})) {
    return (*row)["id"].get<std::int64_t>();
  }
  conn.execute(
      "INSERT INTO drives (label, mount_path, filesystem, serial_number, volume_uuid, total_bytes, "
      "first_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {opt(identity.label), mount_path, opt(identity.filesystem), opt(identity.serial_number),
       opt(identity.volume_uuid), opt(identity.total_bytes), util::epoch_seconds_now()});
  // Read straight after the insert, since the next insert on this connection would change it.
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

// The scan starts out as running and is committed at once, so its id can be stored in file rows
// that are written and committed later.
std::int64_t create_scan(Connection& conn, std::int64_t drive_id, const std::string& root_path,
                         const std::optional<std::string>& config_json) {
  conn.execute(
      "INSERT INTO scans (drive_id, root_path, status, started_at, config_json) "
      "VALUES (?, ?, ?, ?, ?)",
      {drive_id, root_path, ScanStatus::kRunning, util::epoch_seconds_now(), opt(config_json)});
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

void update_scan_status(Connection& conn, std::int64_t scan_id, const std::string& status,
                        const std::optional<std::string>& error_summary) {
  // The SQL text and the parameter list grow side by side, so each piece added to one needs its
  // value added to the other at the same point, with the scan id last. Statuses other than
  // complete and paused stamp no time and leave both stored times as they are.
  std::string sql = "UPDATE scans SET status = ?";
  Params params{status};
  if (status == ScanStatus::kComplete) {
    sql += ", completed_at = ?";
    params.emplace_back(util::epoch_seconds_now());
  } else if (status == ScanStatus::kPaused) {
    sql += ", paused_at = ?";
    params.emplace_back(util::epoch_seconds_now());
  }
  // Without a summary the stored one stays. An empty text is still a summary and overwrites it.
  if (error_summary) {
    sql += ", error_summary = ?";
    params.emplace_back(cut_message(*error_summary));
  }
  sql += " WHERE id = ?";
  params.emplace_back(scan_id);
  conn.execute(sql, params);
  conn.commit();
}

// Sets the counters that are given and leaves the others untouched. The values are absolute and
// replace the stored ones; nothing is added up here.
void update_scan_stats(Connection& conn, std::int64_t scan_id, const ScanStatsUpdate& stats) {
  const std::pair<const char*, const std::optional<std::int64_t>*> counters[] = {
      {"files_discovered", &stats.files_discovered}, {"files_classified", &stats.files_classified},
      {"files_hashed", &stats.files_hashed},         {"files_extracted", &stats.files_extracted},
      {"files_errored", &stats.files_errored},       {"files_unchanged", &stats.files_unchanged},
  };
  std::string assignments;
  Params params;
  for (const auto& [column, value] : counters) {
    // This tests whether the counter is present, not whether it is zero: a counter given as 0 is
    // written.
    if (!*value) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(column) + " = ?";
    params.emplace_back(**value);
  }
  // With no counter given, the statement would have an empty SET list, which is not valid SQL.
  // Nothing is written or committed then.
  if (params.empty()) return;
  params.emplace_back(scan_id);
  conn.execute("UPDATE scans SET " + assignments + " WHERE id = ?", params);
  conn.commit();
}

// Inserts the file, or updates the row that already holds this path on this drive, and returns the
// row's id either way. The update leaves status, created_at and added_scan_id alone, so a file
// stays credited to the scan that first inserted it. With `commit` false the write waits in the
// open transaction for the caller to commit, as in the other functions here that take the flag.
std::int64_t write_file_record(Connection& conn, const FileRecordFields& r, bool commit) {
  const std::int64_t modified_at = whole_seconds(r.mtime);
  const std::int64_t added = conn.execute(
      "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, modified_at, "
      "created_at, inode, mime_type, handler, status, added_scan_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (path, drive_id) DO NOTHING",
      {r.drive_id, r.scan_id, r.path, r.filename, r.extension, r.size_bytes, modified_at,
       whole_seconds(r.ctime), r.inode, opt(r.mime_type), opt(r.handler), FileStatus::kCataloged,
       r.scan_id});
  // On a conflict DO NOTHING changes no row, and last_insert_rowid() would still name some earlier
  // insert. The id is therefore taken from it only when a row was added, and looked up otherwise.
  if (added > 0) {
    const std::int64_t id = conn.last_insert_rowid();
    if (commit) conn.commit();
    return id;
  }
  // In the update that follows, the CASE expressions see the row's old size and time, although the
  // same statement sets new ones. For a row stored with size 100 and time 50, a call with 100 and
  // 50 keeps the digests, while 101 and 50, or 100 and 51, turns all three to NULL.
  const Json id =
      conn.scalar("SELECT id FROM files WHERE path = ? AND drive_id = ?", {r.path, r.drive_id});
  // A changed file's digests are those of its earlier content: they go with the new size and
  // time, or a commit before the file is fingerprinted again would make it look unchanged.
  conn.execute(
      "UPDATE files SET "
      "blake3 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN blake3 END, "
      "sha256 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN sha256 END, "
      "full_blake3 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN full_blake3 END, "
      "scan_id = ?, size_bytes = ?, modified_at = ?, inode = ?, filename = ?, "
      "extension = ?, mime_type = ?, handler = ? WHERE id = ?",
      {r.size_bytes, modified_at, r.size_bytes, modified_at, r.size_bytes, modified_at,
       r.scan_id, r.size_bytes, modified_at, r.inode, r.filename, r.extension, opt(r.mime_type),
       opt(r.handler), id});
  if (commit) conn.commit();
  return id.get<std::int64_t>();
}

// Adds one row per call, so a file's errors pile up as a history. It does not commit; the caller
// has to.
void log_file_error(Connection& conn, std::int64_t file_id, std::int64_t scan_id,
                    const std::string& stage, const std::string& error_type,
                    const std::string& error_message, std::int64_t retry_count) {
  conn.execute(
      "INSERT INTO file_errors (file_id, scan_id, stage, error_type, error_message, occurred_at, "
      "retry_count) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {file_id, scan_id, stage, error_type, cut_message(error_message), util::epoch_seconds_now(),
       retry_count});
}

// Replaces both digests and moves the file to the hashed status. The full digest is cleared with
// them, since it may describe content other than the one just hashed.
void update_file_hash(Connection& conn, std::int64_t file_id, const std::string& blake3,
                      const std::string& sha256, bool is_partial_hash, bool commit) {
  conn.execute(
      "UPDATE files SET blake3 = ?, sha256 = ?, is_partial_hash = ?, full_blake3 = NULL, "
      "status = ? WHERE id = ?",
      {blake3, sha256, is_partial_hash ? 1 : 0, FileStatus::kHashed, file_id});
  if (commit) conn.commit();
}

// Keeps the latest error on the file row itself, overwriting the one before, while log_file_error
// holds the history. The status becomes the I/O error one whatever the stage.
void update_file_error_status(Connection& conn, std::int64_t file_id, const std::string& stage,
                              const std::string& /*error_type*/, const std::string& error_message,
                              bool commit) {
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ? WHERE id = ?",
      {FileStatus::kIoError, stage, cut_message(error_message), file_id});
  if (commit) conn.commit();
}

// Finds the lowest-numbered other file with this digest. The order makes the answer repeatable
// when several files match, and leaving out the file itself matters because its own digest may
// already be stored.
std::optional<std::int64_t> find_duplicate_file_id(Connection& conn, const std::string& blake3,
                                                   std::int64_t exclude_file_id) {
  const Json id =
      conn.scalar("SELECT id FROM files WHERE blake3 = ? AND id != ? ORDER BY id LIMIT 1",
                  {blake3, exclude_file_id});
  if (id.is_null()) return std::nullopt;
  return id.get<std::int64_t>();
}

std::optional<std::string> get_file_path(Connection& conn, std::int64_t file_id) {
  const Json path = conn.scalar("SELECT path FROM files WHERE id = ?", {file_id});
  // An id without a row and a path that is not text both give nothing.
  if (!path.is_string()) return std::nullopt;
  return path.get<std::string>();
}

// Finds the group of a digest or creates it, and counts `file_id` as a member. It does not link
// the file: link_file_to_duplicate_group must come after this call, since a file already linked is
// taken as counted. The second part of the result tells whether the group was created here.
DuplicateGroupResult get_or_create_duplicate_group(Connection& conn, const std::string& blake3,
                                                   bool is_partial_hash, std::int64_t size_bytes,
                                                   std::int64_t file_id, bool commit) {
  const std::int64_t now = util::epoch_seconds_now();
  const Json existing = conn.scalar("SELECT id FROM duplicate_groups WHERE blake3 = ?", {blake3});
  if (!existing.is_null()) {
    // The NOT EXISTS test keeps a repeated call for a linked file from counting it again. For a
    // group of 2 files and 1000 bytes, a third file of 500 bytes makes it 3 and 1500; once that
    // file is linked, the same call changes nothing.
    conn.execute(
        "UPDATE duplicate_groups SET member_count = member_count + 1, "
        "total_size_bytes = total_size_bytes + ?, updated_at = ? WHERE id = ? "
        "AND NOT EXISTS (SELECT 1 FROM files WHERE id = ? AND duplicate_group_id = ?)",
        {size_bytes, now, existing, file_id, existing});
    if (commit) conn.commit();
    return {existing.get<std::int64_t>(), false};
  }
  // A new group starts at two members: `file_id` and the earlier file with the same digest. Two
  // files of 500 bytes give a total of 1000. The caller has to link both, or the other one would
  // be counted again when it is passed here later.
  conn.execute(
      "INSERT INTO duplicate_groups (blake3, group_type, is_partial_hash, member_count, "
      "total_size_bytes, created_at, updated_at) VALUES (?, 'exact', ?, 2, ?, ?, ?)",
      {blake3, is_partial_hash ? 1 : 0, size_bytes * 2, now, now});
  const std::int64_t id = conn.last_insert_rowid();
  if (commit) conn.commit();
  return {id, true};
}

void link_file_to_duplicate_group(Connection& conn, std::int64_t file_id, std::int64_t group_id,
                                  bool commit) {
  // Sets the file's side of the link and no more. The group's count and total are not adjusted,
  // neither for this group nor for one the file leaves.
  conn.execute("UPDATE files SET duplicate_group_id = ? WHERE id = ?", {group_id, file_id});
  if (commit) conn.commit();
}

// Finds the results of an earlier run that can be used again: same path, drive, size and time,
// extraction finished and both digests present. `modified_at` must be cut as whole_seconds() cuts
// it, or an unchanged file would not match. A changed file is not found even after
// write_file_record has stored its new size and time, because that call clears the digests.
std::optional<PriorProcessedFile> find_prior_processed_file(Connection& conn,
                                                            const std::string& path,
                                                            std::int64_t drive_id,
                                                            std::int64_t size_bytes,
                                                            std::int64_t modified_at) {
  auto statement = conn.prepare(
      "SELECT blake3, sha256, is_partial_hash, mime_type, handler, duplicate_group_id FROM files "
      "WHERE path = ? AND drive_id = ? AND size_bytes = ? AND modified_at = ? "
      "AND status = ? AND blake3 IS NOT NULL AND blake3 != '' "
      "AND sha256 IS NOT NULL AND sha256 != '' LIMIT 1");
  statement.bind(path)
      .bind(drive_id)
      .bind(size_bytes)
      .bind(modified_at)
      .bind(FileStatus::kExtracted);
  if (!statement.step()) return std::nullopt;
  const auto r = statement.row();
  // The column is read without assuming its storage type: a nonzero integer or real means partial,
  // while NULL, text or zero means a full hash.
  const Value partial = r.value(2);
  const bool is_partial =
      (std::holds_alternative<std::int64_t>(partial) && std::get<std::int64_t>(partial) != 0) ||
      (std::holds_alternative<double>(partial) && std::get<double>(partial) != 0);
  return PriorProcessedFile{r.text(0),          r.text(1),          is_partial,
                            r.optional_text(3), r.optional_text(4), r.optional_int64(5)};
}

// Builds a row for write_file_metadata or write_file_metadata_rows without touching the
// connection. The metadata is consumed: its values are moved out so that large texts are not
// copied. The values hold the file id first and then one entry per column, in the order the
// statement names them, and both writers rely on that layout.
FileMetadataRow prepare_file_metadata(std::int64_t file_id, models::FileMetadata&& metadata) {
  // One text for every file, so the write is prepared once per connection.
  static const std::pair<std::string, std::vector<const char*>> statement = [] {
    std::string sql = "INSERT OR REPLACE INTO file_metadata (file_id";
    std::string marks = "?";
    std::vector<const char*> names;
    models::FileMetadata::for_each_column([&](const char* column, auto) {
      sql += ", ";
      sql += column;
      marks += ", ?";
      names.push_back(column);
    });
    return std::pair{sql + ") VALUES (" + marks + ")", names};
  }();
  FileMetadataRow row;
  row.sql = statement.first;
  row.columns = statement.second;
  row.values.reserve(row.columns.size() + 1);
  row.values.emplace_back(file_id);
  models::FileMetadata::for_each_column([&](const char*, auto member) {
    auto& value = metadata.*member;
    // Member pointers of different types cannot be compared, so the check for `confidence` is
    // compiled just for the columns that hold an optional double.
    if constexpr (std::is_same_v<decltype(member), std::optional<double> models::FileMetadata::*>) {
      // The column's default, as a write that leaves it out gives.
      if (member == &models::FileMetadata::confidence && !value) value = 0.0;
    }
    if (value) {
      row.values.emplace_back(std::move(*value));
    } else {
      // The statement names every column, so a missing value has to be bound as NULL to keep the
      // later values in their places.
      row.values.emplace_back(nullptr);
    }
  });
  return row;
}

namespace {

// Takes an indexed file out of the full-text index with the text it was indexed with, before its
// metadata row is replaced: the REPLACE deletes the old row without its delete trigger. Nothing
// for a file not indexed (every file of a first scan), nor for a full-text table that keeps its
// own copy of its rows (a catalog not yet migrated), which has no view to read the text from.
void take_file_text_out(Connection& conn, std::int64_t file_id) {
  // FTS5 keeps one docsize row per indexed row, keyed by its rowid, so this lookup tells whether
  // the file is in the index without reading any text.
  if (!conn.query_one("SELECT 1 FROM fts_index_docsize WHERE id = ?", {file_id})) return;
  if (fts_keeps_own_copy(conn)) return;
  // The 'delete' command of an FTS5 table without its own copy has to be given the very text that
  // was indexed. Text that differs would leave old terms behind in the index, which is why it is
  // read before the metadata row changes.
  conn.execute(
      "INSERT INTO fts_index (fts_index, rowid, file_id, filename, extracted_text, title, author, "
      "insight_text, gps_location) SELECT 'delete', id, file_id, filename, extracted_text, title, "
      "author, insight_text, gps_location FROM fts_index_source WHERE id = ?",
      {file_id});
}

}  // namespace

// The order matters: the old text leaves the index while its metadata row still exists, and then
// the row is replaced. The first value of the row must be the file id.
void write_file_metadata(Connection& conn, const FileMetadataRow& row, bool commit) {
  take_file_text_out(conn, row.values.front().get<std::int64_t>());
  conn.execute(row.sql, row.values);
  if (commit) conn.commit();
}

// Writes the rows as multi-row inserts and does not commit. The pointers must not be null. The
// rows' values are moved out during a statement and put back after it, so the caller finds them
// unchanged. If a file appears twice, the later row wins, as REPLACE deletes the earlier one.
void write_file_metadata_rows(Connection& conn, const std::vector<FileMetadataRow*>& rows) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < rows.size(); at += n) {
    // Rows of one statement text go together, in chunks of power-of-two sizes, largest first, so
    // that a handful of statements serve every count from the statement cache.
    const FileMetadataRow& first = *rows[at];
    // Counts how many rows from here on can share one statement, up to the batch size. The number
    // of values is compared as well as the text, because one width is used to lay out the
    // parameters of the whole chunk.
    std::size_t same = 1;
    while (at + same < rows.size() && same < kMetadataRowsBatch &&
           rows[at + same]->sql == first.sql && rows[at + same]->values.size() == first.values.size()) {
      ++same;
    }
    // Starts again from the batch size and halves down to the largest size that fits the run. With
    // a batch of 8, for example, 13 equal rows go as 8, 4 and 1. It ends at 1 at the latest, so
    // the loop moves forward on each turn.
    n = kMetadataRowsBatch;
    while (n > same) n /= 2;
    if (n == 1) {
      write_file_metadata(conn, first, false);
      continue;
    }
    // The search runs from the end, so it finds the marks and not something in the column list.
    const std::size_t marks = first.sql.rfind(" VALUES (");
    if (marks == std::string::npos) {
      // Not the one-row form prepare_file_metadata makes: written on its own.
      n = 1;
      // The loop steps by `n`, so `n` was set to 1 first: just this row is done, and the next turn
      // looks at the rest of the run.
      write_file_metadata(conn, first, false);
      continue;
    }
    // Each file indexed already leaves the full-text index first, as write_file_metadata does;
    // a file twice among them is taken out once, as the second write would find it out already.
    for (std::size_t i = 0; i < n; ++i) {
      take_file_text_out(conn, rows[at + i]->values.front().get<std::int64_t>());
    }
    // Skips the 8 characters of " VALUES " and keeps the bracketed marks. The first row's marks
    // are already in the text, so a chunk of 4 appends ", (?, ...)" three times.
    const std::string one = first.sql.substr(marks + 8);  // "(?, ?, ...)"
    std::string sql = first.sql;
    sql.reserve(first.sql.size() + (n - 1) * (one.size() + 2));
    // The values move into one parameter list (a text may be large) and back once it has run.
    const std::size_t width = first.values.size();
    Params params;
    params.reserve(n * width);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        sql += ", ";
        sql += one;
      }
      Params& values = rows[at + i]->values;
      // Moves the values but leaves the row's list at its full length, which gives them a place to
      // return to.
      std::move(values.begin(), values.end(), std::back_inserter(params));
    }
    // The destructor hands the values back when the block ends, also when execute() throws, so a
    // failed write does not cost the caller its rows. Row i owns the stretch from i * width up to
    // (i + 1) * width: with 3 values per row, row 1 takes back entries 3 to 5.
    struct GiveBack {
      Params& params;
      const std::vector<FileMetadataRow*>& rows;
      std::size_t at, n, width;
      ~GiveBack() {
        for (std::size_t i = 0; i < n; ++i) {
          std::move(params.begin() + static_cast<std::ptrdiff_t>(i * width),
                    params.begin() + static_cast<std::ptrdiff_t>((i + 1) * width),
                    rows[at + i]->values.begin());
        }
      }
    } give_back{params, rows, at, n, width};
    conn.execute(sql, params);
  }
}

// Replaces the whole row: a column missing from `columns` falls back to its table default, even if
// the old row had a value. To change some columns and keep the others, use
// update_file_metadata_columns.
void write_file_metadata(Connection& conn, std::int64_t file_id, const Json& columns, bool commit) {
  std::string sql = "INSERT OR REPLACE INTO file_metadata (file_id";
  std::string marks = "?";
  Params values{file_id};
  for (const auto& [name, value] : known_columns(columns)) {
    sql += ", ";
    sql += name;
    marks += ", ?";
    values.push_back(*value);
  }
  take_file_text_out(conn, file_id);
  conn.execute(sql + ") VALUES (" + marks + ")", values);
  if (commit) conn.commit();
}

void update_file_metadata_columns(Connection& conn, std::int64_t file_id, const Json& columns,
                                  bool commit) {
  const auto known = known_columns(columns);
  // With no known column there is nothing to set, so not even an empty metadata row is created.
  if (known.empty()) return;
  // Makes sure there is a row to update. An existing one is kept with all its values, since the
  // insert is ignored then.
  conn.execute("INSERT OR IGNORE INTO file_metadata (file_id) VALUES (?)", {file_id});
  std::string assignments;
  Params params;
  for (const auto& [name, value] : known) {
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(name) + " = ?";
    params.push_back(*value);
  }
  params.emplace_back(file_id);
  conn.execute("UPDATE file_metadata SET " + assignments + " WHERE file_id = ?", params);
  if (commit) conn.commit();
}

// Copies the row's own scan_id into extracted_scan_id, so write_file_record must have stored the
// current scan there first. count_unchanged_files and query_scan_counts later tell this scan's
// extractions from older ones by that column.
void update_file_extracted_status(Connection& conn, std::int64_t file_id, bool commit) {
  conn.execute(
      "UPDATE files SET status = ?, extracted_at = ?, extracted_scan_id = scan_id, "
      "retry_count = 0 WHERE id = ?",
      {FileStatus::kExtracted, util::epoch_seconds_now(), file_id});
  if (commit) conn.commit();
}

void update_files_extracted_status(Connection& conn, const std::vector<std::int64_t>& file_ids) {
  // One time for all batches, so files finished together carry the same stamp. Nothing is
  // committed here, and an empty list writes nothing.
  const std::int64_t now = util::epoch_seconds_now();
  // Padded to a power of two by repeating an id, which sets the same values again, so that a
  // handful of statements serve every count from the statement cache.
  for (std::size_t at = 0; at < file_ids.size(); at += kExtractedStatusBatch) {
    const std::size_t n = std::min(kExtractedStatusBatch, file_ids.size() - at);
    // The smallest power of two that holds the batch: 5 ids get 8 slots.
    std::size_t slots = 1;
    while (slots < n) slots *= 2;
    std::string sql =
        "UPDATE files SET status = ?, extracted_at = ?, extracted_scan_id = scan_id, "
        "retry_count = 0 WHERE id IN (?";
    for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
    sql += ")";
    Params params;
    params.reserve(slots + 2);
    params.emplace_back(FileStatus::kExtracted);
    params.emplace_back(now);
    // Past the end the index stays on the batch's last id: with 5 ids in 8 slots, the entries are
    // ids 0 to 4 and then id 4 three more times.
    for (std::size_t i = 0; i < slots; ++i) params.emplace_back(file_ids[at + std::min(i, n - 1)]);
    conn.execute(sql, params);
  }
}

void set_fts_automerge(Connection& conn) {
  // FTS5 stores this setting in the catalog itself, so it is compared first and the write is
  // skipped when it already holds. A table where it was not set has no such row; the null then
  // read counts as different.
  const Json current = conn.scalar("SELECT v FROM fts_index_config WHERE k = 'automerge'");
  if (current.is_number_integer() && current.get<std::int64_t>() == kFtsAutomerge) return;
  // An insert into the column named after the table is how FTS5 takes a setting; it adds no
  // document.
  conn.execute("INSERT INTO fts_index (fts_index, rank) VALUES ('automerge', ?)",
               {std::int64_t{kFtsAutomerge}});
  conn.commit();
}

void index_file_text(Connection& conn, std::int64_t file_id) {
  // The text is taken from the rows just written, by the statement the index's triggers use, so
  // the index holds exactly what its view reads (and what its triggers take out again later).
  static const std::string put =
      fts_put_sql("? AND NOT EXISTS (SELECT 1 FROM fts_index_docsize d WHERE d.id = f.id)");
  // Has to run after the file and metadata rows are written. A file already in the index is left
  // as it is, so a call for one whose old text was not taken out changes nothing. The caller
  // commits.
  conn.execute(put, {file_id});
}

// Counts the files this scan recorded without extracting them again. For scan 7, a file last
// extracted in scan 5 counts and one extracted in scan 7 does not. NULL is tested on its own
// because NULL != 7 is not true in SQL.
std::int64_t count_unchanged_files(Connection& conn, std::int64_t scan_id) {
  try {
    const Json n = conn.scalar(
        "SELECT COUNT(*) FROM files WHERE scan_id = ? AND status IN (?, ?, ?) "
        "AND (extracted_scan_id IS NULL OR extracted_scan_id != ?)",
        {scan_id, FileStatus::kExtracted, FileStatus::kHashed, FileStatus::kUnsupported, scan_id});
    return n.is_number_integer() ? n.get<std::int64_t>() : 0;
  } catch (...) {
    // A count for the scan summary; never worth failing a scan's end over.
    log_swallowed("count_unchanged_files");
    return 0;
  }
}

// Relies on write_file_record setting added_scan_id on insert and leaving it alone on update, so a
// file found again by a later scan is not new there.
std::int64_t count_added_files(Connection& conn, std::int64_t scan_id) {
  try {
    const Json n = conn.scalar("SELECT COUNT(*) FROM files WHERE scan_id = ? AND added_scan_id = ?",
                               {scan_id, scan_id});
    return n.is_number_integer() ? n.get<std::int64_t>() : 0;
  } catch (...) {
    // As for the unchanged count: a summary figure only.
    log_swallowed("count_added_files");
    return 0;
  }
}

// Pages by id rather than by offset: the caller passes the last id of one page as `after_id` for
// the next, so files marked removed in between do not shift the pages. An empty answer means the
// end.
std::vector<FilePath> live_file_paths_after(Connection& conn, std::int64_t drive_id,
                                            std::int64_t after_id, std::int64_t limit) {
  auto statement = conn.prepare(
      "SELECT id, path FROM files WHERE drive_id = ? AND id > ? AND status != ? ORDER BY id"
      " LIMIT ?");
  statement.bind(drive_id).bind(after_id).bind(FileStatus::kRemoved).bind(limit);
  std::vector<FilePath> out;
  for (const auto& r : statement.rows()) out.push_back({r.int64(0), r.text(1)});
  return out;
}

ScanCounts query_scan_counts(Connection& conn, std::int64_t scan_id) {
  // The query has no GROUP BY, so it returns one row even for a scan without files. SUM over no
  // rows is NULL, which COALESCE turns into 0. The parameters follow the question marks from top
  // to bottom, so a new column needs its values at the matching place. For retry_next, IS NOT lets
  // a failed file without a recorded stage count, where != would drop it.
  const auto row = conn.query_one(
      "SELECT COUNT(*) AS total, "
      "COALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS extracted, "
      "COALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS skipped, "
      "COALESCE(SUM(CASE WHEN status IN (?, ?, ?) THEN 1 ELSE 0 END), 0) AS errored, "
      "COALESCE(SUM(CASE WHEN status = ? AND extracted_scan_id IS ? THEN 1 ELSE 0 END), 0) "
      "AS extracted_now, "
      "COALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS timed_out, "
      "COALESCE(SUM(CASE WHEN status IN (?, ?, ?) AND (extractor_failure_version IS NULL "
      "OR last_error_stage IS NOT ?) THEN 1 ELSE 0 END), 0) AS retry_next, "
      "COALESCE(SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), 0) AS cataloged, "
      "COUNT(DISTINCT duplicate_group_id) AS duplicate_groups "
      "FROM files WHERE scan_id = ?",
      {FileStatus::kExtracted, FileStatus::kSkipped, FileStatus::kIoError, FileStatus::kError,
       FileStatus::kTimeout, FileStatus::kExtracted, scan_id, FileStatus::kTimeout, FileStatus::kIoError, FileStatus::kError,
       FileStatus::kTimeout, Stage::kExtract, FileStatus::kCataloged, scan_id});
  auto get = [&row](const char* key) { return (*row)[key].get<std::int64_t>(); };
  const std::int64_t total = get("total");
  ScanCounts counts;
  counts.discovered = total;
  counts.classified = total;
  // Each file that has left the cataloged status counts, failed ones included: 10 files with 2
  // still cataloged give 8.
  counts.hashed = total - get("cataloged");
  counts.extracted = get("extracted");
  counts.errored = get("errored");
  counts.skipped = get("skipped");
  counts.duplicate_groups = get("duplicate_groups");
  counts.unchanged = count_unchanged_files(conn, scan_id);
  // The figures from here on overlap those above: extracted_now is part of extracted, and
  // timed_out and retry_next are parts of errored. They must not be added together.
  counts.extracted_now = get("extracted_now");
  counts.timed_out = get("timed_out");
  counts.retry_next = get("retry_next");
  return counts;
}

namespace {

// Marks the drive's live files whose path is not staged from `seen_paths` and that `unseen`
// (extra SQL over files, with `unseen_params`) admits.
template <typename Paths>
std::vector<std::int64_t> mark_missing_impl(Connection& conn, std::int64_t drive_id,
                                            const Paths& seen_paths, const std::string& unseen = {},
                                            const Params& unseen_params = {}) {
  // The seen paths are staged in a temporary table, which is private to this connection, so the
  // comparison can run in SQL however many paths there are.
  const std::string table = std::string("temp.") + kSeenPathsTempTable;
  std::vector<std::int64_t> removed;
  try {
    // An earlier call may have failed to drop its table, and its old paths would make missing
    // files look seen.
    conn.execute("DROP TABLE IF EXISTS " + table);
    conn.execute("CREATE TEMP TABLE " + std::string(kSeenPathsTempTable) +
                 " (path TEXT PRIMARY KEY)");

    // Multi-row inserts of a fixed size keep one cached statement for all full batches.
    auto insert_sql = [&table](std::size_t rows) {
      // OR IGNORE lets the same path come twice, as it may in a list; the primary key would
      // otherwise reject the batch.
      std::string sql = "INSERT OR IGNORE INTO " + table + " (path) VALUES (?)";
      for (std::size_t i = 1; i < rows; ++i) sql += ", (?)";
      return sql;
    };
    const std::string full_batch_sql = insert_sql(kMarkFilesMissingInsertBatch);
    Params batch;
    batch.reserve(kMarkFilesMissingInsertBatch);
    for (const std::string& path : seen_paths) {
      batch.emplace_back(path);
      if (batch.size() == kMarkFilesMissingInsertBatch) {
        conn.execute(full_batch_sql, batch);
        batch.clear();
      }
    }
    // The rest gets a statement of its own size. It is skipped when empty because insert_sql
    // writes at least one mark, which would then have no value.
    if (!batch.empty()) conn.execute(insert_sql(batch.size()), batch);

    // The same condition picks the ids and marks the files, so the returned list matches what was
    // changed. Its parameters are the drive, the removed status and then those of `unseen`, in
    // that order.
    const std::string predicate = "drive_id = ? AND status != ?" + unseen +
                                  " AND NOT EXISTS (SELECT 1 FROM " + table +
                                  " s WHERE s.path = files.path)";
    Params params{drive_id, FileStatus::kRemoved};
    params.insert(params.end(), unseen_params.begin(), unseen_params.end());
    // The ids are read before the update: afterwards the files carry the removed status and the
    // condition no longer admits them.
    conn.for_each("SELECT id FROM files WHERE " + predicate + " ORDER BY id", params,
                  [&removed](const Row& row) { removed.push_back(row["id"].get<std::int64_t>()); });
    // The new status goes to the front because the mark in SET comes before those in WHERE.
    params.insert(params.begin(), FileStatus::kRemoved);
    conn.execute("UPDATE files SET status = ? WHERE " + predicate, params);
    conn.commit();
  } catch (...) {
    // The first failure is the one the caller sees; a failing clean-up only adds to the log.
    try {
      // This undoes whatever is still uncommitted on the connection, including writes the caller
      // left pending before the call.
      conn.rollback();
    } catch (...) {
      log_swallowed("mark_files_missing rollback");
    }
    try {
      conn.execute("DROP TABLE IF EXISTS " + table);
    } catch (...) {
      log_swallowed("mark_files_missing clean-up");
    }
    // Rethrows the first failure: the inner handlers have ended by now, so it is the current
    // exception again.
    throw;
  }
  try {
    // The marks are already committed here, so a failing drop is logged and the ids are still
    // returned.
    conn.execute("DROP TABLE IF EXISTS " + table);
  } catch (...) {
    // A stale table is dropped again before the next use.
    log_swallowed("mark_files_missing clean-up");
  }
  return removed;
}

}  // namespace

// `seen_paths` must be the drive's complete list: each live file not in it is marked removed, and
// an empty list marks them all. The paths must match the stored ones exactly.
std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::vector<std::string>& seen_paths) {
  return mark_missing_impl(conn, drive_id, seen_paths);
}

std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::unordered_set<std::string>& seen_paths) {
  return mark_missing_impl(conn, drive_id, seen_paths);
}

std::vector<std::int64_t> mark_files_missing(Connection& conn, std::int64_t drive_id,
                                             const std::set<std::string>& seen_paths) {
  return mark_missing_impl(conn, drive_id, seen_paths);
}

// Relies on write_file_record having stored `scan_id` in each row the scan met. For scan 7, a row
// with 7 stays and a row with 6 is marked removed unless its path is in `also_seen`, which is for
// paths that were seen but not recorded. Call it after the scan's file rows are written, or files
// still to be written would count as missing.
std::vector<std::int64_t> mark_unseen_files_missing(Connection& conn, std::int64_t drive_id,
                                                    std::int64_t scan_id,
                                                    const std::vector<std::string>& also_seen) {
  // A (path, drive) row is unique, so the rows the scan recorded are exactly its seen paths.
  return mark_missing_impl(conn, drive_id, also_seen, " AND scan_id != ?", {scan_id});
}

}  // namespace lumatrove::db
