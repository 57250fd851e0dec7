// Catalog reads and writes about images, their vision embeddings and the face scan's candidates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {

// SQL condition (over `files`, no alias) of a file that has been through extraction: status
// "extracted", "skipped" or "unsupported".
inline constexpr const char* kEnrichableStatusSql =
    "status IN ('extracted', 'skipped', 'unsupported')";

// SQL condition (over `files`, no alias) of an image candidate: an image MIME type (LIKE, so
// without regard to ASCII case) or one of kVisionImageExts; its parameters come from
// image_candidate_params(). Combine with kEnrichableStatusSql.
std::string image_candidate_sql();
// The bound parameters of image_candidate_sql(), in order.
Params image_candidate_params();

// Inserts or replaces the file's vision_embeddings row, then commits. Throws SqliteError.
void upsert_vision_embedding(Connection& conn, std::int64_t file_id, const std::string& model_name,
                             const models::EmbeddingBlob& embedding, const std::string& created_at,
                             bool commit = true);

// The model name of the file's stored embedding, or nothing. Read only; throws SqliteError.
std::optional<std::string> get_vision_embedding_model(Connection& conn, std::int64_t file_id);

// File rows not "removed" whose lower-cased extension is one of kVisionImageExts. Read only;
// throws SqliteError.
std::int64_t count_vision_eligible_images(Connection& conn);

// Vision-eligible images without an embedding of `model_name` (of any model when absent). Read
// only; throws SqliteError.
std::int64_t count_vision_eligible_without_embedding(
    Connection& conn, const std::optional<std::string>& model_name = std::nullopt);

// Every row of vision_embeddings. Read only; throws SqliteError.
std::int64_t count_vision_embeddings(Connection& conn);

// The embeddings whose file carries scan id `scan_id`. Read only; throws SqliteError.
std::int64_t count_vision_embeddings(Connection& conn, std::int64_t scan_id);

// The vision_embeddings rows of one model. Read only; throws SqliteError.
std::int64_t count_vision_embeddings_for_model(Connection& conn, const std::string& model_name);

// An image a face scan may look at.
struct FaceScanCandidate {
  std::int64_t id = 0;
  std::string path;
  std::int64_t drive_id = 0;
  std::optional<std::int64_t> modified_at{};
};

// Every image candidate, by file id. Read only; throws SqliteError.
std::vector<FaceScanCandidate> list_face_scan_candidates(Connection& conn);

// The stored pixel width and height of each of `file_ids` whose metadata holds both. Read only.
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> image_dimensions(
    Connection& conn, const std::vector<std::int64_t>& file_ids);

}  // namespace lumatrove::db
