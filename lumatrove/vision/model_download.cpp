// The vision model's download plan, progress and advice; the transfer itself (libcurl) is in
// model_transfer.cpp, in the vision module.
#include "lumatrove/vision/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "lumatrove/system/version.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/openclip_provider.h"
#include "lumatrove/vision/vision_libraries.h"
#include "lumatrove/vision/weight_pins.h"

// Defined when the vision module's code is linked into this program (the tests, the benchmarks);
// the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_vision_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::vision {

// Works out which model files are missing, holds the progress record and words the advice, while
// the transfer itself runs in the vision module reached through vision_libraries().
// ensure_vision_model plans first and hands the plan over; the transfer writes its state to a
// DownloadProgress, and download_snapshot joins a plan with a copy of that state for display. The
// module's entry point is a weak symbol, so its address is null in a program not linked with that
// code.
util::ModuleSlot<VisionLibraries>& vision_libraries_slot() {
  static util::ModuleSlot<VisionLibraries> slot(
      {"lumatrove-vision.so", "lumatrove_vision_module_init", "libvips and libcurl",
       "are needed to read pictures for the CLIP model and the face networks and to download the "
       "CLIP model",
       LUMATROVE_MODULE_BUILD_COPY, &lumatrove_vision_module_init});
  return slot;
}

// The two default files give 1356917 + 353976522 = 355333439; an empty plan gives 0.
std::int64_t DownloadPlan::total_bytes() const {
  std::int64_t total = 0;
  for (const ModelFileSource& file : files) total += file.size;
  return total;
}

DownloadPlan plan_vision_download(const VisionDownloadSettings& settings,
                                  const std::optional<fs::path>& home, const Env& env) {
  DownloadPlan plan;
  plan.target_dir = user_model_dir(env, home);
  // A weight file the loader would refuse also counts as found, so weights are planned only when
  // the cache folders hold no weight file at all.
  const std::optional<fs::path> weights = find_cached_model_file(home, env);
  const fs::path weight_dir = weights ? weights->parent_path() : plan.target_dir;
  const fs::path cache_dir = resolve_provider_cache_dir(home, env);
  if (!find_tokenizer_file(weight_dir, cache_dir, plan.target_dir)) {
    // Pushed ahead of the weights because the transfer follows this order.
    plan.files.push_back(settings.vocabulary);
  }
  if (!weights) plan.files.push_back(settings.weights);
  return plan;
}

DownloadProgressSnapshot DownloadProgress::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

void DownloadProgress::start(std::int64_t bytes_total) {
  std::lock_guard lock(mu_);
  // Replacing the whole value drops the error and byte count of an earlier download.
  value_ = DownloadProgressSnapshot{};
  value_.state = "downloading";
  value_.bytes_total = bytes_total;
}

void DownloadProgress::update(const std::string& state, const std::string& file,
                              std::int64_t bytes_done) {
  std::lock_guard lock(mu_);
  value_.state = state;
  value_.file = file;
  value_.bytes_done = bytes_done;
}

void DownloadProgress::finish() {
  std::lock_guard lock(mu_);
  value_.state = "done";
  value_.file.clear();
  // A finished download shows as complete whatever the last update reported.
  value_.bytes_done = value_.bytes_total;
}

void DownloadProgress::fail(const std::string& error) {
  std::lock_guard lock(mu_);
  // The file and byte count stay as they were, showing how far the download got.
  value_.state = "failed";
  value_.error = error;
}

DownloadProgress& vision_download_progress() {
  static DownloadProgress* progress = new DownloadProgress;  // read by threads that outlive statics
  return *progress;
}

Row download_snapshot(const DownloadPlan& plan, const DownloadProgressSnapshot& progress) {
  Row doc = Row::object();
  doc["missing"] = Json::array();
  for (const ModelFileSource& file : plan.files) doc["missing"].push_back(file.file_name);
  // This is the plan's size, separate from bytes_total below: a plan made after a finished
  // download can be empty and give 0 here while bytes_total keeps its last value.
  doc["bytes"] = plan.total_bytes();
  doc["target_dir"] = plan.target_dir.string();
  Row state = Row::object();
  state["state"] = progress.state;
  state["file"] = progress.file;
  state["bytes_done"] = progress.bytes_done;
  state["bytes_total"] = progress.bytes_total;
  state["error"] = progress.error ? Json(*progress.error) : Json(nullptr);
  doc["progress"] = state;
  return doc;
}

std::string manual_placement_text(const DownloadPlan& plan) {
  std::string text = "To place the files by hand, download ";
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const ModelFileSource& file = plan.files[i];
    // For three files, a comma goes before the second (i = 1) and "and" before the third (i = 2).
    if (i > 0) text += i + 1 == plan.files.size() ? " and " : ", ";
    text += file.url + " (" + util::thousands(file.size) + " bytes, SHA-256 " + file.sha256 + ")";
  }
  return text + " into " + plan.target_dir.string() + " under the names they have there.";
}

DownloadPlan ensure_vision_model(const VisionDownloadSettings& settings,
                                 const DownloadOptions& options,
                                 const std::optional<fs::path>& home, const Env& env) {
  DownloadPlan plan = plan_vision_download(settings, home, env);
  // An empty plan also goes to the module, where download_vision_files returns at once without
  // touching the progress.
  vision_libraries().download_vision_files(plan, options);
  return plan;
}

}  // namespace lumatrove::vision
