// The tensor-runtime code (the CLIP model and the face networks) lives in a module that is loaded
// on the first model made, so programs that never make one do not pay for the runtime at start. This header is the boundary
// between the program and that module, and the program's loader of it. Torch-free.
//
// Both sides are built from one tree by one compiler, so the table passes C++ references; the
// version and the layout sizes guard against a module from another build. Exceptions never cross:
// the module catches them and hands back their kind and message, and the program rethrows its own
// type of that kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lumatrove/vision/clip_config.h"
#include "lumatrove/vision/face_nets.h"
#include "lumatrove/vision/image_transform.h"
#include "lumatrove/vision/safetensors.h"

namespace lumatrove::vision {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kClipModuleAbiVersion = 3;
// The module's file name and the one symbol it exports.
inline constexpr const char* kClipModuleFileName = "lumatrove-clip.so";
inline constexpr const char* kClipModuleEntryName = "lumatrove_clip_module";

// An exception caught inside the module: its Error::kind() ("" for one outside the project's
// tree, "MemoryError" for an allocation failure) and its what().
struct ClipModuleFailure {
  std::string kind;
  std::string message;
};

// A model made inside the module, owned by the program until passed to `destroy`.
struct ClipModuleModel;
// The face networks made inside the module, owned by the program until passed to `face_destroy`.
struct FaceModuleModel;

// The module's functions. Each that returns bool returns false with `failure` filled when the call
// threw.
struct ClipModuleApi {
  std::uint32_t abi_version;
  std::uint32_t api_size;     // sizeof(ClipModuleApi)
  std::uint32_t config_size;  // sizeof(ClipConfig)
  std::uint32_t file_size;    // sizeof(SafetensorsFile)
  std::uint32_t face_weights_size;  // sizeof(FaceWeights)
  std::uint32_t rgb_image_size;     // sizeof(RgbImage)
  bool (*load)(const SafetensorsFile& file, const ClipConfig& config, ClipModuleModel** model,
               ClipModuleFailure& failure);
  bool (*load_archive)(const fs::path& path, const ClipConfig& config, ClipModuleModel** model,
                       ClipModuleFailure& failure);
  bool (*with_random_weights)(const ClipConfig& config, std::uint64_t seed, ClipModuleModel** model,
                              ClipModuleFailure& failure);
  bool (*encode_images)(ClipModuleModel* model, const std::vector<PreparedImage>& images,
                        std::vector<std::vector<float>>& out, ClipModuleFailure& failure);
  bool (*encode_texts)(ClipModuleModel* model, const std::vector<std::vector<std::int64_t>>& tokens,
                       std::vector<std::vector<float>>& out, ClipModuleFailure& failure);
  void (*destroy)(ClipModuleModel* model) noexcept;
  // Turns a 2 x 2 array of zero bytes into a tensor: whether the runtime works here at all.
  bool (*runtime_probe)(ClipModuleFailure& failure);
  bool (*face_load)(const FaceWeights& weights, FaceModuleModel** model, ClipModuleFailure& failure);
  bool (*face_with_random_weights)(const EmbedderShape& shape, std::uint64_t seed,
                                   FaceModuleModel** model, ClipModuleFailure& failure);
  bool (*face_detect)(FaceModuleModel* model, const RgbImage& image,
                      const DetectorSettings& settings, std::vector<DetectedBox>& out,
                      ClipModuleFailure& failure);
  bool (*face_embed)(FaceModuleModel* model, const std::vector<std::vector<float>>& crops,
                     std::vector<std::vector<float>>& out, ClipModuleFailure& failure);
  bool (*face_run)(FaceModuleModel* model, FaceNet net, const std::vector<float>& input,
                   const std::vector<std::int64_t>& shape, std::vector<std::vector<float>>& out,
                   ClipModuleFailure& failure);
  void (*face_destroy)(FaceModuleModel* model) noexcept;
};

// The exported entry (extern "C"): the module's table, which lives as long as the process.
using ClipModuleEntry = const ClipModuleApi* (*)();

// The table values this program expects (the module fills its own the same way).
constexpr ClipModuleApi clip_module_api_layout() {
  ClipModuleApi api{};
  api.abi_version = kClipModuleAbiVersion;
  api.api_size = static_cast<std::uint32_t>(sizeof(ClipModuleApi));
  api.config_size = static_cast<std::uint32_t>(sizeof(ClipConfig));
  api.file_size = static_cast<std::uint32_t>(sizeof(SafetensorsFile));
  api.face_weights_size = static_cast<std::uint32_t>(sizeof(FaceWeights));
  api.rgb_image_size = static_cast<std::uint32_t>(sizeof(RgbImage));
  return api;
}

// --- The program's side ---

// Where the module is looked for, in order: the build tree's copy (programs run from the build
// folder), beside the executable, the library folder of an installation relative to the
// executable, then the configured installation's library folder.
std::vector<fs::path> clip_module_candidates();

// The outcome of one load attempt.
struct ClipModuleLoad {
  const ClipModuleApi* api = nullptr;  // null when nothing loaded
  fs::path path;                       // the file loaded
  std::string error;                   // why nothing loaded (the loader's own text)
};

// dlopens the first candidate that exists and loads with a matching table; the files are never
// closed. Sets OMP_WAIT_POLICY first (see below). Not cached; never throws.
ClipModuleLoad load_clip_module(const std::vector<fs::path>& candidates);

// The process's module: loaded once from clip_module_candidates() on first use (thread-safe), the
// failure logged once. Null when it cannot be loaded.
const ClipModuleApi* clip_module();

// Whether the module can be used, without loading it: the outcome of the load when one was tried,
// else whether its file is among the candidates (cached). Never throws.
bool clip_module_present();

// Sets OMP_WAIT_POLICY=PASSIVE unless it is set, so that the OpenMP threads of the runtime sleep
// between calls instead of spinning. The OpenMP runtime reads it once, as it initialises: it has
// no effect on one that a library of the program already brought in at start.
void prepare_openmp_environment();

// Rethrows a failure handed back by the module as this program's exception of its kind.
[[noreturn]] void rethrow_clip_module_failure(const ClipModuleFailure& failure);

}  // namespace lumatrove::vision
