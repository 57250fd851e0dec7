// Stage-owned catalog statements: status lookups and the extract stage's own status updates.
#include "lumatrove/pipeline/stages/stage_queries.h"

#include "lumatrove/constants.h"
#include "lumatrove/util/text.h"

namespace lumatrove::pipeline::stage_queries {

std::optional<StoredFileFacts> file_facts_by_path(db::Connection& conn, const std::string& path,
                                                  std::int64_t drive_id) {
  const auto row = conn.query_one(
      "SELECT status, size_bytes, modified_at FROM files WHERE path = ? AND drive_id = ?",
      {path, drive_id});
  if (!row) return std::nullopt;
  auto integer = [&row](const char* key) {
    const Json& v = row->at(key);
    return v.is_number_integer() ? v.get<std::int64_t>() : std::int64_t{0};
  };
  const Json& status = row->at("status");
  return StoredFileFacts{status.is_string() ? status.get<std::string>() : std::string(),
                         integer("size_bytes"), integer("modified_at")};
}

void clear_file_digests(db::Connection& conn, std::int64_t file_id) {
  conn.execute("UPDATE files SET blake3 = NULL, sha256 = NULL, is_partial_hash = 0 WHERE id = ?",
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
      {status, stage, util::cp_cut(message, MAX_ERROR_MESSAGE_LEN), file_id});
}

void set_file_unsupported(db::Connection& conn, std::int64_t file_id, const std::string& stage,
                          const std::string& message) {
  conn.execute(
      "UPDATE files SET status = ?, last_error_stage = ?, last_error_message = ?, "
      "extracted_scan_id = scan_id WHERE id = ?",
      {FileStatus::UNSUPPORTED, stage, util::cp_cut(message, MAX_ERROR_MESSAGE_LEN), file_id});
}

}  // namespace lumatrove::pipeline::stage_queries
