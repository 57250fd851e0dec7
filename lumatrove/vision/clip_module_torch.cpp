// The module's entry: the torch ClipModel behind the table of clip_module.h. Every exception is
// caught here and handed back as its kind and message.
#include <new>

#include "lumatrove/util/errors.h"
#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/clip_module.h"
#include "lumatrove/vision/face_nets_torch.h"

namespace lumatrove::vision {

// Wraps the CLIP model and the face engine in plain functions that report failure through a bool
// and a ClipModuleFailure instead of an exception. The loaders hand out a heap handle that owns
// its model, the encode, detect, embed and run calls work through that handle, and the matching
// destroy call ends it. Calls that can fail run their work inside guarded, which turns a throw
// into a kind and a message. The functions are collected in one constant table, and a single
// exported C symbol returns its address.
struct ClipModuleModel {
  std::unique_ptr<ClipModel> model;
};

struct FaceModuleModel {
  std::unique_ptr<FaceEngineModel> model;
};

namespace {

// Returns true when the call finishes. The failure is written only on a throw, so read it only
// after false. The bad_alloc handler must stand before the std::exception one, its base class, or
// it would never be reached.
template <typename Call>
bool guarded(ClipModuleFailure& failure, Call&& call) noexcept {
  try {
    call();
    return true;
  } catch (const Error& e) {
    failure.kind = e.kind();
    failure.message = e.what();
  } catch (const std::bad_alloc&) {
    failure.kind = "MemoryError";
    failure.message = "out of memory";
  } catch (const std::exception& e) {
    // The kind is cleared because the caller may reuse a failure that still holds the kind of an
    // earlier call.
    failure.kind.clear();
    failure.message = e.what();
  } catch (...) {
    failure.kind.clear();
    failure.message = "unknown failure in the CLIP model";
  }
  return false;
}

bool load(const SafetensorsFile& file, const ClipConfig& config, ClipModuleModel** model,
          ClipModuleFailure& failure) {
  // The handle is stored only once the model has loaded, so a failed load leaves *model as it was.
  return guarded(failure, [&] { *model = new ClipModuleModel{ClipModel::load(file, config)}; });
}

bool load_archive(const fs::path& path, const ClipConfig& config, ClipModuleModel** model,
                  ClipModuleFailure& failure) {
  return guarded(failure,
                 [&] { *model = new ClipModuleModel{ClipModel::load_archive(path, config)}; });
}

bool with_random_weights(const ClipConfig& config, std::uint64_t seed, ClipModuleModel** model,
                         ClipModuleFailure& failure) {
  return guarded(
      failure, [&] { *model = new ClipModuleModel{ClipModel::with_random_weights(config, seed)}; });
}

bool encode_images(ClipModuleModel* model, const std::vector<PreparedImage>& images,
                   std::vector<std::vector<float>>& out, ClipModuleFailure& failure) {
  // The assignment happens after the model returns, so a throw while encoding leaves out with its
  // earlier contents.
  return guarded(failure, [&] { out = model->model->encode_images(images); });
}

bool encode_texts(ClipModuleModel* model, const std::vector<std::vector<std::int64_t>>& tokens,
                  std::vector<std::vector<float>>& out, ClipModuleFailure& failure) {
  return guarded(failure, [&] { out = model->model->encode_texts(tokens); });
}

void destroy(ClipModuleModel* model) noexcept {
  // Deleting the handle also destroys the model it owns; a null handle is a no-op.
  delete model;
}

bool runtime_probe(ClipModuleFailure& failure) {
  return guarded(failure, [] { face_runtime_probe(); });
}

bool face_load(const FaceWeights& weights, FaceModuleModel** model, ClipModuleFailure& failure) {
  return guarded(failure, [&] { *model = new FaceModuleModel{FaceEngineModel::load(weights)}; });
}

bool face_with_random_weights(const EmbedderShape& shape, std::uint64_t seed,
                              FaceModuleModel** model, ClipModuleFailure& failure) {
  return guarded(failure, [&] {
    *model = new FaceModuleModel{FaceEngineModel::with_random_weights(shape, seed)};
  });
}

bool face_detect(FaceModuleModel* model, const RgbImage& image, const DetectorSettings& settings,
                 std::vector<DetectedBox>& out, ClipModuleFailure& failure) {
  return guarded(failure, [&] { out = model->model->detect(image, settings); });
}

bool face_embed(FaceModuleModel* model, const std::vector<std::vector<float>>& crops,
                std::vector<std::vector<float>>& out, ClipModuleFailure& failure) {
  return guarded(failure, [&] { out = model->model->embed(crops); });
}

bool face_run(FaceModuleModel* model, FaceNet net, const std::vector<float>& input,
              const std::vector<std::int64_t>& shape, std::vector<std::vector<float>>& out,
              ClipModuleFailure& failure) {
  return guarded(failure, [&] { out = model->model->run(net, input, shape); });
}

void face_destroy(FaceModuleModel* model) noexcept {
  delete model;
}

constexpr ClipModuleApi make_api() {
  // Starting from the layout's value keeps whatever it already fills in; the lines below only set
  // the function pointers.
  ClipModuleApi api = clip_module_api_layout();
  api.load = load;
  api.load_archive = load_archive;
  api.with_random_weights = with_random_weights;
  api.encode_images = encode_images;
  api.encode_texts = encode_texts;
  api.destroy = destroy;
  api.runtime_probe = runtime_probe;
  api.face_load = face_load;
  api.face_with_random_weights = face_with_random_weights;
  api.face_detect = face_detect;
  api.face_embed = face_embed;
  api.face_run = face_run;
  api.face_destroy = face_destroy;
  return api;
}

// Built at compile time with static storage, so the address handed out stays valid as long as the
// module is loaded.
constexpr ClipModuleApi kApi = make_api();

}  // namespace

}  // namespace lumatrove::vision

// C linkage keeps the symbol name unmangled, so it can be looked up by name, and default
// visibility exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const lumatrove::vision::ClipModuleApi*
lumatrove_clip_module() {
  return &lumatrove::vision::kApi;
}
