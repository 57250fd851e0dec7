// The one-time download of the default vision model: its weight archive and the tokenizer's
// vocabulary, fetched over HTTPS into the user model folder, only when the user asked for vision.
// Each file is written under a temporary name beside its final one, resumed from what is already
// there, and renamed into place only once its size and SHA-256 match; a file that cannot be
// fetched whole and right leaves nothing behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/vision/tokenizer.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

// One file of the model: where it comes from and what it must be.
struct ModelFileSource {
  std::string file_name;  // its name in the model folder
  std::string url;
  std::int64_t size = 0;  // bytes
  std::string sha256;     // lower-case hexadecimal
};

// The default model's files (the weights of the "openai" tag, as the CLIP authors publish them).
inline constexpr const char* kDefaultWeightsUrl =
    "https://openaipublic.azureedge.net/clip/models/"
    "40d365715913c9da98579312b702a82c18be219cc2a73407c4526f58eba950af/ViT-B-32.pt";
inline constexpr std::int64_t kDefaultWeightsSize = 353976522;
inline constexpr const char* kDefaultWeightsSha256 =
    "40d365715913c9da98579312b702a82c18be219cc2a73407c4526f58eba950af";
inline constexpr const char* kDefaultWeightsFileName = "ViT-B-32.pt";
inline constexpr const char* kDefaultVocabularyUrl =
    "https://raw.githubusercontent.com/openai/CLIP/d05afc436d78f1c48dc0dbf8e5980a9d471f35f6/"
    "clip/bpe_simple_vocab_16e6.txt.gz";
inline constexpr std::int64_t kDefaultVocabularySize = 1356917;
inline constexpr const char* kDefaultVocabularySha256 =
    "924691ac288e54409236115652ad4aa250f48203de50a9e4722a6ecd48d6804a";

// The suffix of a file still being fetched (no weight suffix, so no lookup ever takes it).
inline constexpr const char* kPartialSuffix = ".part";

// Where the model's files come from; the defaults are the published ones.
struct VisionDownloadSettings {
  ModelFileSource weights{kDefaultWeightsFileName, kDefaultWeightsUrl, kDefaultWeightsSize,
                          kDefaultWeightsSha256};
  ModelFileSource vocabulary{kTokenizerFileName, kDefaultVocabularyUrl, kDefaultVocabularySize,
                             kDefaultVocabularySha256};
};

// What this computer lacks of the model and where it would go.
struct DownloadPlan {
  fs::path target_dir;                 // the user model folder
  std::vector<ModelFileSource> files;  // missing files in fetch order (vocabulary first)
  std::int64_t total_bytes() const;
  bool empty() const { return files.empty(); }
};

// A pure filesystem probe (no network, no runtime): the weights are missing when no weight file
// is found in any model-cache folder, the vocabulary when none is beside the weights found, in
// the first folder holding weights, in the user model folder or in the bundled one.
DownloadPlan plan_vision_download(const VisionDownloadSettings& settings = {},
                                  const std::optional<fs::path>& home = {},
                                  const Env& env = process_env());

// What a download is doing, for the page and the command line.
struct DownloadProgressSnapshot {
  std::string state = "idle";   // "idle", "downloading", "verifying", "done" or "failed"
  std::string file;             // the file being fetched or checked
  std::int64_t bytes_done = 0;  // over every file of the download
  std::int64_t bytes_total = 0;
  std::optional<std::string> error{};  // the failure's text, when "failed"
};

// The progress of the download under way, safe to read from any thread while it is written.
class DownloadProgress {
 public:
  DownloadProgressSnapshot snapshot() const;
  void start(std::int64_t bytes_total);
  void update(const std::string& state, const std::string& file, std::int64_t bytes_done);
  void finish();
  void fail(const std::string& error);

 private:
  mutable std::mutex mu_;
  DownloadProgressSnapshot value_;
};

// The process's record, which the server reads for its status.
DownloadProgress& vision_download_progress();

struct DownloadOptions {
  DownloadProgress* progress = nullptr;  // default: vision_download_progress()
  // Called on the downloading thread with the progress, at most about five times a second and
  // whenever a file begins, is checked or is in place.
  std::function<void(const DownloadProgressSnapshot&)> report{};
  // Set from another thread to stop the download; what was fetched of the file is removed.
  const std::atomic<bool>* cancel = nullptr;
  // Failed transfers are tried again this many times, resuming where they broke off.
  int retries = 3;
  // Lets http:// addresses of 127.0.0.1 through, for the tests' loopback server; every
  // connection must then reach 127.0.0.1. Only code sets it: no command, setting or variable of
  // the environment can.
  bool loopback_http_for_tests = false;
};

// A download that did not end with every file in place. Its text says what happened and how to
// place the files by hand.
class VisionDownloadError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Fetches every file of the plan into its target folder (created when missing). Throws
// VisionDownloadError; the files that were already in place stay. In the vision module: the
// program calls it through vision_libraries() (vision/vision_libraries.h).
void download_vision_files(const DownloadPlan& plan, const DownloadOptions& options = {});

// Plans and fetches what is missing; the plan that was fetched (empty when nothing was missing).
// Only for callers the user asked for vision: nothing at start-up calls it by itself.
DownloadPlan ensure_vision_model(const VisionDownloadSettings& settings = {},
                                 const DownloadOptions& options = {},
                                 const std::optional<fs::path>& home = {},
                                 const Env& env = process_env());

// What the page shows of the download, members in this order: "missing" (the file names of the
// plan), "bytes" (what the download fetches), "target_dir", and "progress" ({"state", "file",
// "bytes_done", "bytes_total", "error"}).
Row download_snapshot(const DownloadPlan& plan, const DownloadProgressSnapshot& progress);

// How to place the plan's files by hand: one line per file (address, size, SHA-256) and the
// folder they go in.
std::string manual_placement_text(const DownloadPlan& plan);

}  // namespace lumatrove::vision
