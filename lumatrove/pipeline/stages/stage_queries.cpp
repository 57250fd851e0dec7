// Stage-owned catalog statements: status lookups and the extract stage's own status updates.
#include "lumatrove/pipeline/stages/stage_queries.h"

#include <algorithm>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/text.h"

namespace lumatrove::pipeline::stage_queries {

std::unordered_map<std::string, KnownFile> known_files(db::Connection& conn, std::int64_t drive_id,
                                                       const std::vector<std::string>& paths) {
  std::unordered_map<std::string, KnownFile> known;
  if (paths.empty()) return known;
  // The list is padded to a power of two by repeating a path, so a handful of statements serve
  // every batch size from the statement cache.
  std::size_t slots = 1;
  while (slots < paths.size()) slots *= 2;
  std::string sql =
      "SELECT id, path, status, size_bytes, modified_at, blake3, sha256, is_partial_hash, inode, "
      "filename, extension, mime_type, handler, last_error_stage, extractor_failure_version "
      "FROM files WHERE drive_id = ? AND path IN (?";
  for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
  sql += ")";
  db::Params params;
  params.reserve(slots + 1);
  params.emplace_back(drive_id);
  for (std::size_t i = 0; i < slots; ++i) params.emplace_back(paths[std::min(i, paths.size() - 1)]);
  auto integer = [](const Json& v) {
    return v.is_number_integer() ? v.get<std::int64_t>() : std::int64_t{0};
  };
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  conn.for_each(sql, params, [&](const Row& row) {
    KnownFile file;
    file.id = integer(row.at("id"));
    file.status = text(row.at("status"));
    file.size_bytes = integer(row.at("size_bytes"));
    file.modified_at = integer(row.at("modified_at"));
    file.blake3 = text(row.at("blake3"));
    file.sha256 = text(row.at("sha256"));
    file.is_partial_hash = integer(row.at("is_partial_hash")) != 0;
    if (const Json& v = row.at("inode"); v.is_number_integer()) file.inode = v.get<std::int64_t>();
    file.filename = text(row.at("filename"));
    file.extension = text(row.at("extension"));
    if (const Json& v = row.at("mime_type"); v.is_string()) file.mime_type = v.get<std::string>();
    if (const Json& v = row.at("handler"); v.is_string()) file.handler = v.get<std::string>();
    if (const Json& v = row.at("last_error_stage"); v.is_string()) {
      file.last_error_stage = v.get<std::string>();
    }
    if (const Json& v = row.at("extractor_failure_version"); v.is_string()) {
      file.extractor_failure_version = v.get<std::string>();
    }
    known.emplace(text(row.at("path")), std::move(file));
  });
  return known;
}

std::vector<std::optional<std::int64_t>> insert_new_files(
    db::Connection& conn, const std::vector<const db::FileRecordFields*>& files) {
  std::vector<std::optional<std::int64_t>> ids(files.size());
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Statements of power-of-two sizes, largest first, so a handful serve every count from the
  // statement cache. (Padding with repeats would not do: a repeat that the conflict clause drops
  // still uses up a row id.)
  std::size_t n = 0;
  for (std::size_t at = 0; at < files.size(); at += n) {
    const std::size_t left = files.size() - at;
    n = kKnownFilesBatch;
    while (n > left) n /= 2;
    const std::size_t slots = n;
    std::string sql =
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes, "
        "modified_at, created_at, inode, mime_type, handler, status, added_scan_id) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    for (std::size_t i = 1; i < slots; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    sql += " ON CONFLICT (path, drive_id) DO NOTHING RETURNING id, path, drive_id";
    db::Params params;
    params.reserve(slots * 13);
    for (std::size_t i = 0; i < slots; ++i) {
      const db::FileRecordFields& r = *files[at + i];
      params.emplace_back(r.drive_id);
      params.emplace_back(r.scan_id);
      params.emplace_back(r.path);
      params.emplace_back(r.filename);
      params.emplace_back(r.extension);
      params.emplace_back(r.size_bytes);
      params.emplace_back(db::whole_seconds(r.mtime));
      params.emplace_back(db::whole_seconds(r.ctime));
      params.emplace_back(r.inode);
      params.emplace_back(opt(r.mime_type));
      params.emplace_back(opt(r.handler));
      params.emplace_back(FileStatus::kCataloged);
      params.emplace_back(r.scan_id);
    }
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> added;
    conn.for_each_cursor(sql, params, [&](const db::RowCursor& row) {
      added[std::string(row.text(1).value_or(""))].emplace_back(row.integer(2).value_or(0),
                                                                row.integer(0).value_or(0));
    });
    // A row goes to the first file of its (path, drive); a later one refreshes it.
    for (std::size_t i = 0; i < n && !added.empty(); ++i) {
      const db::FileRecordFields& r = *files[at + i];
      const auto it = added.find(r.path);
      if (it == added.end()) continue;
      for (auto& entry : it->second) {
        if (entry.first == r.drive_id && entry.second > 0) {
          ids[at + i] = entry.second;
          entry.second = 0;
          break;
        }
      }
    }
  }
  return ids;
}

void refresh_file_row(db::Connection& conn, std::int64_t file_id, const db::FileRecordFields& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // A changed file's digests are those of its earlier content: they go with the new size and time,
  // or a commit before the file is fingerprinted again would make it look unchanged.
  const std::int64_t mtime = db::whole_seconds(r.mtime);
  conn.execute(
      "UPDATE files SET retry_count = CASE WHEN size_bytes = ? AND modified_at IS ? "
      "THEN retry_count ELSE 0 END, "
      "blake3 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN blake3 END, "
      "sha256 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN sha256 END, "
      "full_blake3 = CASE WHEN size_bytes = ? AND modified_at IS ? THEN full_blake3 END, "
      "scan_id = ?, size_bytes = ?, modified_at = ?, inode = ?, "
      "filename = ?, extension = ?, mime_type = ?, handler = ? WHERE id = ?",
      {r.size_bytes, mtime, r.size_bytes, mtime, r.size_bytes, mtime, r.size_bytes, mtime,
       r.scan_id, r.size_bytes, mtime, r.inode, r.filename, r.extension, opt(r.mime_type),
       opt(r.handler), file_id});
}

bool only_scan_id_changes(const KnownFile& known, const db::FileRecordFields& r) {
  return known.size_bytes == r.size_bytes && known.modified_at == db::whole_seconds(r.mtime) &&
         known.inode == r.inode && known.filename == r.filename && known.extension == r.extension &&
         known.mime_type == r.mime_type && known.handler == r.handler;
}

void refresh_file_row(db::Connection& conn, const KnownFile& known, const db::FileRecordFields& r) {
  if (!only_scan_id_changes(known, r)) {
    refresh_file_row(conn, known.id, r);
    return;
  }
  conn.execute("UPDATE files SET scan_id = ? WHERE id = ?", {r.scan_id, known.id});
}

void set_scan_ids(db::Connection& conn, std::int64_t scan_id,
                  const std::vector<std::int64_t>& file_ids) {
  if (file_ids.empty()) return;
  // Padded to a power of two by repeating an id, which sets the same value again.
  std::size_t slots = 1;
  while (slots < file_ids.size()) slots *= 2;
  std::string sql = "UPDATE files SET scan_id = ? WHERE id IN (?";
  for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
  sql += ")";
  db::Params params;
  params.reserve(slots + 1);
  params.emplace_back(scan_id);
  for (std::size_t i = 0; i < slots; ++i) {
    params.emplace_back(file_ids[std::min(i, file_ids.size() - 1)]);
  }
  conn.execute(sql, params);
}

namespace {

// Sets status "hashed" on those of `ids` whose status is (`is` true) or is not `status`. The rows
// to change are read first: an UPDATE that names the status opens every index over it and sets up
// the row triggers even when it changes no row, and here it mostly changes none.
void mark_hashed_where(db::Connection& conn, const std::vector<std::int64_t>& ids, bool is,
                       const char* status) {
  std::vector<std::int64_t> change;
  for (std::size_t at = 0; at < ids.size(); at += kFileDigestsBatch) {
    // Padded to a power of two by repeating the last id, so that a handful of statements serve
    // every count from the statement cache.
    const std::size_t n = std::min(kFileDigestsBatch, ids.size() - at);
    std::size_t slots = 1;
    while (slots < n) slots *= 2;
    std::string sql = "SELECT DISTINCT id FROM files WHERE id IN (?";
    for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
    sql += is ? ") AND status = ?" : ") AND status IS NOT ?";
    db::Params params;
    params.reserve(slots + 1);
    for (std::size_t i = 0; i < slots; ++i) params.emplace_back(ids[at + std::min(i, n - 1)]);
    params.emplace_back(status);
    const std::vector<std::int64_t> ids_here = conn.integer_column(sql, params);
    change.insert(change.end(), ids_here.begin(), ids_here.end());
  }
  for (std::size_t at = 0; at < change.size(); at += kFileDigestsBatch) {
    const std::size_t n = std::min(kFileDigestsBatch, change.size() - at);
    std::size_t slots = 1;
    while (slots < n) slots *= 2;
    std::string sql = "UPDATE files SET status = ? WHERE id IN (?";
    for (std::size_t i = 1; i < slots; ++i) sql += ", ?";
    sql += ")";
    db::Params params;
    params.reserve(slots + 1);
    params.emplace_back(FileStatus::kHashed);
    for (std::size_t i = 0; i < slots; ++i) params.emplace_back(change[at + std::min(i, n - 1)]);
    conn.execute(sql, params);
  }
}

}  // namespace

void set_file_digests(db::Connection& conn, const std::vector<FileDigests>& files,
                      bool leave_cataloged) {
  // Padded to a power of two by repeating a chunk's last file, which sets the same values again,
  // so a handful of statements serve every count from the statement cache. One statement instead
  // of one per file: each statement that updates a file's status pays for the row triggers' set-up.
  for (std::size_t at = 0; at < files.size(); at += kFileDigestsBatch) {
    const std::size_t n = std::min(kFileDigestsBatch, files.size() - at);
    std::size_t slots = 1;
    while (slots < n) slots *= 2;
    std::string sql = "WITH v (id, blake3, sha256, partial) AS (VALUES (?, ?, ?, ?)";
    for (std::size_t i = 1; i < slots; ++i) sql += ", (?, ?, ?, ?)";
    sql +=
        ") UPDATE files SET blake3 = v.blake3, sha256 = v.sha256, is_partial_hash = v.partial, "
        "full_blake3 = NULL";
    // The status apart: naming it in the SET list makes every row pay for its indexes.
    sql += leave_cataloged ? " FROM v WHERE files.id = v.id"
                           : ", status = ? FROM v WHERE files.id = v.id";
    db::Params params;
    params.reserve(slots * 4 + 1);
    for (std::size_t i = 0; i < slots; ++i) {
      const FileDigests& f = files[at + std::min(i, n - 1)];
      params.emplace_back(f.file_id);
      params.emplace_back(f.blake3);
      params.emplace_back(f.sha256);
      params.emplace_back(f.is_partial_hash ? 1 : 0);
    }
    if (!leave_cataloged) params.emplace_back(FileStatus::kHashed);
    conn.execute(sql, params);
  }
  if (!leave_cataloged) return;
  std::vector<std::int64_t> ids;
  ids.reserve(files.size());
  for (const FileDigests& f : files) ids.push_back(f.file_id);
  // Rows that some earlier scan left with another status take "hashed" now, as without the flag.
  mark_hashed_where(conn, ids, false, FileStatus::kCataloged);
}

void mark_hashed_if_cataloged(db::Connection& conn, const std::vector<std::int64_t>& file_ids) {
  mark_hashed_where(conn, file_ids, true, FileStatus::kCataloged);
}

std::vector<std::int64_t> lowest_ids_with_blake3(db::Connection& conn, const std::string& blake3,
                                                 std::size_t limit) {
  return conn.integer_column(
      "SELECT id FROM files WHERE blake3 = ? AND COALESCE(is_partial_hash, 0) = 0 ORDER BY id "
      "LIMIT ?",
      {blake3, static_cast<std::int64_t>(limit)});
}

std::vector<HeadMatch> head_digest_matches(db::Connection& conn, const std::string& blake3,
                                           std::int64_t size_bytes, std::int64_t exclude_id,
                                           std::size_t limit) {
  std::vector<HeadMatch> out;
  conn.for_each(
      "SELECT id, path, size_bytes, modified_at, full_blake3 FROM files WHERE blake3 = ? "
      "AND is_partial_hash = 1 AND size_bytes = ? AND id != ? ORDER BY id LIMIT ?",
      {blake3, size_bytes, exclude_id, static_cast<std::int64_t>(limit)}, [&out](const Row& row) {
        HeadMatch m;
        m.id = row.at("id").get<std::int64_t>();
        if (const Json& v = row.at("path"); v.is_string()) m.path = v.get<std::string>();
        if (const Json& v = row.at("size_bytes"); v.is_number_integer()) {
          m.size_bytes = v.get<std::int64_t>();
        }
        if (const Json& v = row.at("modified_at"); v.is_number_integer()) {
          m.modified_at = v.get<std::int64_t>();
        }
        if (const Json& v = row.at("full_blake3"); v.is_string()) {
          m.full_blake3 = v.get<std::string>();
        }
        out.push_back(std::move(m));
      });
  return out;
}

void set_full_digest(db::Connection& conn, std::int64_t file_id, const std::string& full_blake3) {
  conn.execute("UPDATE files SET full_blake3 = ? WHERE id = ?", {full_blake3, file_id});
}

std::optional<std::int64_t> unconfirmed_group_of(db::Connection& conn, std::int64_t file_id) {
  const Json id = conn.scalar(
      "SELECT g.id FROM files f JOIN duplicate_groups g ON g.id = f.duplicate_group_id "
      "WHERE f.id = ? AND g.is_partial_hash = 1",
      {file_id});
  if (!id.is_number_integer()) return std::nullopt;
  return id.get<std::int64_t>();
}

void unlink_duplicate_group(db::Connection& conn, std::int64_t file_id) {
  conn.execute(
      "UPDATE files SET duplicate_group_id = NULL WHERE id = ? AND duplicate_group_id IS NOT NULL",
      {file_id});
}

void clear_file_digests(db::Connection& conn, std::int64_t file_id) {
  conn.execute(
      "UPDATE files SET blake3 = NULL, sha256 = NULL, is_partial_hash = 0, full_blake3 = NULL "
      "WHERE id = ?",
      {file_id});
}

std::optional<std::int64_t> duplicate_group_member_count(db::Connection& conn,
                                                         std::int64_t group_id) {
  const Json count =
      conn.scalar("SELECT member_count FROM duplicate_groups WHERE id = ?", {group_id});
  if (!count.is_number_integer()) return std::nullopt;
  return count.get<std::int64_t>();
}

void set_file_status(db::Connection& conn, std::int64_t file_id, const std::string& status) {
  conn.execute("UPDATE files SET status = ? WHERE id = ?", {status, file_id});
}

void set_file_error(db::Connection& conn, std::int64_t file_id, const std::string& status,
                    const std::string& stage, const std::string& message) {
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ? WHERE id = ?",
      {status, stage, util::cp_cut(message, kMaxErrorMessageLen), file_id});
}

void set_extract_failure(db::Connection& conn, std::int64_t file_id, const std::string& status,
                         const std::string& message,
                         const std::optional<std::string>& extractor_version) {
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ?, "
      "extractor_failure_version = ?, retry_count = COALESCE(retry_count, 0) + 1 WHERE id = ?",
      {status, Stage::kExtract, util::cp_cut(message, kMaxErrorMessageLen),
       extractor_version ? Json(*extractor_version) : Json(nullptr), file_id});
}

void set_transient_extract_failure(db::Connection& conn, std::int64_t file_id,
                                   const std::string& status, const std::string& message,
                                   const std::string& extractor_version,
                                   std::int64_t max_attempts) {
  // Every right-hand side reads the row as it was before this update.
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ?, "
      "extractor_failure_version = CASE WHEN COALESCE(retry_count, 0) + 1 >= ? THEN ? END, "
      "retry_count = COALESCE(retry_count, 0) + 1 WHERE id = ?",
      {status, Stage::kExtract, util::cp_cut(message, kMaxErrorMessageLen), max_attempts,
       extractor_version, file_id});
}

void set_file_unsupported(db::Connection& conn, std::int64_t file_id, const std::string& stage,
                          const std::string& message) {
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ?, "
      "extracted_scan_id = scan_id WHERE id = ?",
      {FileStatus::kUnsupported, stage, util::cp_cut(message, kMaxErrorMessageLen), file_id});
}

}  // namespace lumatrove::pipeline::stage_queries
