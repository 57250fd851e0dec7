// Image, embedding and face-candidate queries.
#include "lumatrove/db/vision_queries.h"

#include <algorithm>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"

namespace lumatrove::db {

// Builds and runs the SQL that picks image files and reads or writes their embeddings and
// dimensions. Extensions from kVisionImageExts are bound as parameters, so each query must hold as
// many placeholders as values. The face scan joins this condition with image_candidate_params()
// and also accepts files by MIME type. The two eligibility counts test the extension alone, so
// their totals can differ from the face scan's list. Only upsert_vision_embedding writes.
std::string image_candidate_sql() {
  return "(mime_type LIKE 'image/%' OR lower(COALESCE(extension, '')) IN (" +
         placeholders(kVisionImageExts.size()) + "))";
}

// The MIME pattern is a literal in the SQL, so just the extensions need values.
Params image_candidate_params() {
  Params params;
  for (const char* ext : kVisionImageExts) params.emplace_back(ext);
  return params;
}

void upsert_vision_embedding(Connection& conn, std::int64_t file_id, const std::string& model_name,
                             const models::EmbeddingBlob& embedding, const std::string& created_at,
                             bool commit) {
  conn.execute(
      "INSERT OR REPLACE INTO vision_embeddings (file_id, model_name, embedding, created_at) "
      "VALUES (?, ?, ?, ?)",
      {file_id, model_name, Json::binary(embedding), created_at});
  // With `commit` false the row stays in the caller's open transaction, so several upserts can be
  // committed together.
  if (commit) conn.commit();
}

std::optional<std::string> get_vision_embedding_model(Connection& conn, std::int64_t file_id) {
  const Json value =
      conn.scalar("SELECT model_name FROM vision_embeddings WHERE file_id = ?", {file_id});
  // A result that is not text, such as NULL, becomes nothing here, since get<std::string>() would
  // throw on it.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::int64_t count_vision_eligible_images(Connection& conn) {
  Params params;
  for (const char* ext : kVisionImageExts) params.emplace_back(ext);
  std::sort(params.begin(), params.end());
  return conn
      .scalar(
          "SELECT COUNT(*) FROM files WHERE status != 'removed' "
          "AND lower(COALESCE(extension, '')) IN (" +
              placeholders(params.size()) + ")",
          params)
      .get<std::int64_t>();
}

std::int64_t count_vision_eligible_without_embedding(Connection& conn,
                                                     const std::optional<std::string>& model_name) {
  Params params;
  for (const char* ext : kVisionImageExts) params.emplace_back(ext);
  std::sort(params.begin(), params.end());
  std::string sql =
      "SELECT COUNT(*) FROM files f WHERE f.status != 'removed' "
      "AND lower(COALESCE(f.extension, '')) IN (" +
      placeholders(params.size()) +
      ") AND NOT EXISTS (SELECT 1 FROM vision_embeddings v WHERE v.file_id = f.id";
  if (model_name) {
    sql += " AND v.model_name = ?";
    // Added after the sort because its placeholder comes last: with three extensions the model
    // name must be the fourth value.
    params.emplace_back(*model_name);
  }
  sql += ")";
  return conn.scalar(sql, params).get<std::int64_t>();
}

std::int64_t count_vision_embeddings(Connection& conn) {
  return conn.scalar("SELECT COUNT(*) FROM vision_embeddings").get<std::int64_t>();
}

// The inner join leaves out embeddings without a files row; files marked "removed" still count, as
// the status is not tested.
std::int64_t count_vision_embeddings(Connection& conn, std::int64_t scan_id) {
  return conn
      .scalar(
          "SELECT COUNT(*) FROM vision_embeddings v JOIN files f ON f.id = v.file_id "
          "WHERE f.scan_id = ?",
          {scan_id})
      .get<std::int64_t>();
}

std::int64_t count_vision_embeddings_for_model(Connection& conn, const std::string& model_name) {
  return conn.scalar("SELECT COUNT(*) FROM vision_embeddings WHERE model_name = ?", {model_name})
      .get<std::int64_t>();
}

std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> image_dimensions(
    Connection& conn, const std::vector<std::int64_t>& file_ids) {
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> out;
  // In chunks, within the limit on parameters per statement.
  constexpr std::size_t kChunk = 500;
  // 1200 ids are read as 500, 500 and 200. An empty list runs no query and gives an empty map.
  for (std::size_t at = 0; at < file_ids.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, file_ids.size() - at);
    Params params(file_ids.begin() + static_cast<std::ptrdiff_t>(at),
                  file_ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    for (const Row& row : conn.query(
             "SELECT file_id, photo_width, photo_height FROM file_metadata WHERE file_id IN (" +
                 placeholders(n) + ") AND photo_width > 0 AND photo_height > 0",
             params)) {
      // Keyed by file id, so an id repeated in a later chunk just overwrites its own entry. Ids
      // with a NULL or zero dimension fail the SQL test and are absent from the map.
      out[row["file_id"].get<std::int64_t>()] = {row["photo_width"].get<std::int64_t>(),
                                                 row["photo_height"].get<std::int64_t>()};
    }
  }
  return out;
}

std::vector<FaceScanCandidate> list_face_scan_candidates(Connection& conn) {
  auto statement =
      conn.prepare(std::string("SELECT id, path, drive_id, modified_at FROM files WHERE ") +
                   kEnrichableStatusSql + " AND " + image_candidate_sql() + " ORDER BY id");
  // The status condition has no placeholders, so the extensions are the statement's only
  // parameters.
  for (const Json& p : image_candidate_params()) statement.bind(p.get_ref<const std::string&>());
  std::vector<FaceScanCandidate> out;
  for (const auto& r : statement.rows()) {
    // Columns are read by position and must follow the order of the SELECT list.
    out.push_back({r.int64(0), r.text(1), r.int64(2), r.optional_int64(3)});
  }
  return out;
}

}  // namespace lumatrove::db
