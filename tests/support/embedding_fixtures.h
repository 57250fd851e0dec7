// Unit vectors with chosen cosines, embeddings written straight into vision_embeddings, and a
// deterministic vision provider that maps a query word to a fixed vector.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::testing {

inline constexpr int kTestDim = 8;
inline constexpr const char* kTestModel = "Tiny-8/test";

// The unit vector along `axis`.
inline std::vector<float> axis_vector(int axis, int dim = kTestDim) {
  std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  return v;
}

// A unit vector whose dot product with axis 0 is `cosine`; the rest lies along `other` (> 0), so
// vectors with different `other` axes are only as close to each other as their axis-0 parts.
inline std::vector<float> at_cosine(double cosine, int other = 1, int dim = kTestDim) {
  std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
  v[0] = static_cast<float>(cosine);
  v[static_cast<std::size_t>(other)] += static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

inline void store_blob(db::Connection& conn, std::int64_t file_id, const Json& blob,
                       const std::string& model = kTestModel) {
  conn.execute(
      "INSERT OR REPLACE INTO vision_embeddings (file_id, model_name, embedding, created_at) "
      "VALUES (?, ?, ?, '2026-01-01T00:00:00Z')",
      {file_id, model, blob});
  conn.commit();
}

inline void store_embedding(db::Connection& conn, std::int64_t file_id,
                            const std::vector<float>& values,
                            const std::string& model = kTestModel) {
  store_blob(conn, file_id, Json::binary(vision::encode_embedding(values)), model);
}

// Embeds a query as the vector given for it (axis 0 for any other text); images are not its job.
class FakeVision : public vision::VisionProvider {
 public:
  explicit FakeVision(std::string model = kTestModel) : model_(std::move(model)) {}

  vision::EmbeddingBlob embed_image(const std::filesystem::path&) override {
    throw std::runtime_error("images are not embedded here");
  }
  vision::EmbeddingBlob embed_text(const std::string& query) override {
    ++text_calls;
    if (fail) throw std::runtime_error("text tower broke");
    if (raw) return *raw;
    const auto it = words.find(query);
    return vision::encode_embedding(it == words.end() ? axis_vector(0) : it->second);
  }
  std::string model_name() const override { return model_; }
  int embedding_dimension() const override { return kTestDim; }

  std::map<std::string, std::vector<float>> words;
  std::optional<vision::EmbeddingBlob> raw;  // returned as it is when set
  bool fail = false;
  int text_calls = 0;

 private:
  std::string model_;
};

}  // namespace lumatrove::testing
