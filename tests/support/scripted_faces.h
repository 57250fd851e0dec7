// A face provider that answers from a script, for the face scan's and the people routes' tests.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lumatrove/models/embedding.h"
#include "lumatrove/people/face_provider.h"

namespace lumatrove::testing {

inline people::FaceDetection scripted_face(std::vector<float> vec,
                                           std::array<int, 4> box = {1, 2, 60, 60}) {
  return {box, models::encode_embedding(vec), 0.99};
}

// Answers by file name from `script`; a name not in it has no face. With `gated` set, each call
// waits until the test has released it (release) or opened the gate, so a test can act while a
// scan runs.
class ScriptedFaceProvider final : public people::FaceProvider {
 public:
  std::map<std::string, people::FaceLookup> script;
  std::atomic<bool> available{true};
  std::atomic<int> calls{0};
  bool gated = false;

  std::vector<people::FaceDetection> detect_faces(const std::filesystem::path& path) override {
    return look_for_faces(path).faces;
  }
  people::FaceLookup look_for_faces(const std::filesystem::path& path) override {
    std::unique_lock lock(mu_);
    const int mine = calls.fetch_add(1);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gated || released_ > mine; });
    const auto it = script.find(path.filename().string());
    return it == script.end() ? people::FaceLookup{} : it->second;
  }
  std::string model_name() const override { return "scripted/1"; }
  int embedding_dimension() const override { return 2; }
  bool is_available() const override { return available.load(); }
  std::string unavailable_reason() const override {
    return available.load() ? "" : "no weights here";
  }

  void set_gated(bool on) {
    std::lock_guard lock(mu_);
    gated = on;
    cv_.notify_all();
  }
  void release(int n = 1) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  void wait_calls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls.load() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
};

}  // namespace lumatrove::testing
