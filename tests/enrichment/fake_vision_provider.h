// A deterministic vision provider for tests: a file's bytes pick one of four unit vectors.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::testing {

// Reads the whole file (OsError when it cannot); contents starting with "BAD" fail to decode
// (RuntimeError). Thread-safe.
class FakeVisionProvider : public vision::VisionProvider {
 public:
  explicit FakeVisionProvider(std::string model = vision::kDefaultModelName)
      : model_(std::move(model)) {}

  vision::EmbeddingBlob embed_image(const std::filesystem::path& path) override {
    ++image_calls;
    std::ifstream in(path, std::ios::binary);
    if (!in || !std::filesystem::is_regular_file(path)) {
      throw OsError("cannot open " + path.string());
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.rfind("BAD", 0) == 0) throw RuntimeError("cannot decode image");
    return unit(bytes.size() % 4);
  }
  vision::EmbeddingBlob embed_text(const std::string& query) override {
    return unit(query.size() % 4);
  }
  std::string model_name() const override { return model_; }
  int embedding_dimension() const override { return 4; }

  static vision::EmbeddingBlob unit(std::size_t axis) {
    std::vector<float> v(4, 0.0f);
    v[axis] = 1.0f;
    return vision::encode_embedding(v);
  }

  std::atomic<int> image_calls{0};

 private:
  std::string model_;
};

}  // namespace lumatrove::testing
