// The `lumatrove` command with one more face engine, "scripted", for the page's people test: it
// finds a face for every known first name in a photo's file name ("ann-and-bo.jpg" shows Ann and
// Bo), each name with a descriptor of its own, so a scan makes one person per name. Only this
// test program registers it; the real program knows the null provider and the face engine.
#include <clocale>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "lumatrove/cli/app.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/people/face_provider.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/signals.h"

namespace {

using namespace lumatrove;

class NamedFaces final : public people::FaceProvider {
 public:
  std::vector<people::FaceDetection> detect_faces(const std::filesystem::path& path) override {
    struct Known {
      const char* name;
      std::vector<float> vec;
      std::array<int, 4> box;
    };
    static const std::vector<Known> known = {
        {"ann", {1, 0, 0}, {120, 110, 220, 240}},
        {"bo", {0, 1, 0}, {560, 160, 200, 220}},
        {"cy", {0, 0, 1}, {360, 300, 160, 170}},
    };
    std::vector<people::FaceDetection> out;
    const std::string stem = path.stem().string();
    std::vector<std::string> words;
    std::string word;
    for (char c : stem + "-") {
      if (c == '-' || c == '_' || c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    for (const auto& k : known) {
      for (const auto& w : words) {
        if (w == k.name) out.push_back({k.box, models::encode_embedding(k.vec), 0.99});
      }
    }
    return out;
  }
  std::string model_name() const override { return "scripted/names"; }
  int embedding_dimension() const override { return 3; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  lumatrove::people::register_provider("scripted",
                                       [] { return std::make_shared<NamedFaces>(); });
  lumatrove::util::block_stop_signals();
  lumatrove::util::start_signal_watcher();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return lumatrove::cli::run_main(args, std::cout, std::cerr,
                                  [] { return lumatrove::version_string(true); });
}
