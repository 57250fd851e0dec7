// Image and embedding counts.
#include "lumatrove/db/vision_queries.h"

#include "lumatrove/constants.h"

namespace lumatrove::db {

std::int64_t count_vision_eligible_images(Connection& conn) {
  std::string placeholders;
  Params params;
  for (const char* ext : VISION_IMAGE_EXTS) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(ext);
  }
  return conn
      .scalar(
          "SELECT COUNT(*) FROM files WHERE status != 'removed' "
          "AND lower(COALESCE(extension, '')) IN (" +
              placeholders + ")",
          params)
      .get<std::int64_t>();
}

std::int64_t count_vision_embeddings(Connection& conn) {
  return conn.scalar("SELECT COUNT(*) FROM vision_embeddings").get<std::int64_t>();
}

std::int64_t count_vision_embeddings_for_model(Connection& conn, const std::string& model_name) {
  return conn.scalar("SELECT COUNT(*) FROM vision_embeddings WHERE model_name = ?", {model_name})
      .get<std::int64_t>();
}

}  // namespace lumatrove::db
