// The program's side of the CLIP module: finding and loading it once, and the ClipModel that
// forwards to the model made inside it. The module defines the same two factories for its own use;
// they never meet, as the module exports nothing but its entry.
#include "lumatrove/vision/clip_module.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/openmp_policy.h"
#include "lumatrove/vision/clip_model.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::vision {

namespace {

// Reading the error also clears it, so each failure calls this once, straight after the dl call
// that failed. The null check matters because a std::string cannot be built from a null pointer.
std::string dlerror_text() {
  const char* text = ::dlerror();
  return text ? text : "unknown dynamic-loader error";
}

// The error_code overload reports a missing or unreadable path as false instead of throwing, so
// one bad candidate does not end the search.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Sizes catch only changes that alter a size: swapping two int members of ClipConfig leaves
// config_size equal and passes. Such a change, or one to a type with no size member here
// (DetectorSettings, for instance), needs a new kClipModuleAbiVersion.
bool layout_matches(const ClipModuleApi& api) {
  constexpr ClipModuleApi expected = clip_module_api_layout();
  // The first two members are read before the size says the rest exists.
  return api.abi_version == expected.abi_version && api.api_size == expected.api_size &&
         api.config_size == expected.config_size && api.file_size == expected.file_size &&
         api.face_weights_size == expected.face_weights_size &&
         api.rgb_image_size == expected.rgb_image_size;
}

// `load` is written only inside the call_once of clip_module(). Readers must first pass through
// that once or see `tried` as true.
struct ProcessModule {
  std::once_flag once;
  ClipModuleLoad load;
  std::atomic<bool> tried{false};
};

ProcessModule& process_module() {
  static ProcessModule* module = new ProcessModule;  // never destroyed: models may outlive statics
  return *module;
}

// A failed load is remembered, so after one failure every later call throws here again without
// another attempt.
const ClipModuleApi& required_module() {
  const ClipModuleApi* api = clip_module();
  if (!api) throw VisionDependencyMissing("libtorch", install_command());
  return *api;
}

// A model made inside the module; calls and the end of its life go through the module's table.
class ModuleClipModel final : public ClipModel {
 public:
  ModuleClipModel(const ClipModuleApi& api, ClipModuleModel* model, const ClipConfig& config)
      : api_(api), model_(model), config_(config) {}
  // ClipModuleModel is an incomplete type on this side, so the pointer can be released only
  // through the table.
  ~ModuleClipModel() override { api_.destroy(model_); }
  // A copy would hold the same pointer and destroy the model twice.
  ModuleClipModel(const ModuleClipModel&) = delete;
  ModuleClipModel& operator=(const ModuleClipModel&) = delete;

  const ClipConfig& config() const override { return config_; }

  std::vector<std::vector<float>> encode_images(const std::vector<PreparedImage>& images) override {
    std::vector<std::vector<float>> out;
    ClipModuleFailure failure;
    if (!api_.encode_images(model_, images, out, failure)) rethrow_clip_module_failure(failure);
    return out;
  }

  std::vector<std::vector<float>> encode_texts(
      const std::vector<std::vector<std::int64_t>>& tokens) override {
    std::vector<std::vector<float>> out;
    ClipModuleFailure failure;
    if (!api_.encode_texts(model_, tokens, out, failure)) rethrow_clip_module_failure(failure);
    return out;
  }

 private:
  const ClipModuleApi& api_;
  ClipModuleModel* model_;
  ClipConfig config_;
};

// Takes over the raw pointer a factory of the table returned. Until the wrapper exists nothing
// else owns it, so a failed allocation must destroy it here; afterwards the wrapper's destructor
// does.
std::unique_ptr<ClipModel> adopt(const ClipModuleApi& api, ClipModuleModel* model,
                                 const ClipConfig& config) {
  try {
    return std::make_unique<ModuleClipModel>(api, model, config);
  } catch (...) {
    api.destroy(model);
    throw;
  }
}

}  // namespace

std::vector<fs::path> clip_module_candidates() {
  return util::module_file_candidates(kClipModuleFileName, LUMATROVE_MODULE_BUILD_COPY);
}

void prepare_openmp_environment() {
  util::prepare_openmp_environment();
}

ClipModuleLoad load_clip_module(const std::vector<fs::path>& candidates) {
  ClipModuleLoad result;
  try {
    bool prepared = false;
    for (const fs::path& path : candidates) {
      // Absent files leave no trace in `error`, which is how the end of the function tells "none
      // found" from "found but unusable".
      if (!regular_file(path)) continue;
      // Done before the first dlopen, since loading can initialise the OpenMP runtime, and skipped
      // when no candidate exists, leaving the environment untouched.
      if (!prepared) {
        prepare_openmp_environment();
        prepared = true;
      }
      std::string failure;
      ::dlerror();
      // RTLD_NOW makes an unresolved symbol fail here, where the next candidate can still be
      // tried, rather than in the middle of a later call. RTLD_LOCAL keeps the module's symbols
      // out of the lookups of libraries loaded afterwards.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        failure = dlerror_text();
      } else if (void* entry = ::dlsym(handle, kClipModuleEntryName); !entry) {
        failure = dlerror_text();
      } else {
        const ClipModuleApi* api = reinterpret_cast<ClipModuleEntry>(entry)();
        if (api && layout_matches(*api)) {
          result.api = api;
          result.path = path;
          // Drops the failures of earlier candidates: a success carries no error text.
          result.error.clear();
          return result;
        }
        failure = path.string() + ": built for another version of this program";
      }
      // A handle that loaded stays open: its runtime may have started threads.
      result.error += (result.error.empty() ? "" : "; ") + failure;
    }
    if (result.error.empty()) {
      std::string places;
      for (const fs::path& path : candidates) {
        places += (places.empty() ? "" : ", ") + path.parent_path().string();
      }
      result.error = std::string(kClipModuleFileName) + " is not in " +
                     (places.empty() ? std::string("any folder searched") : places);
    }
  } catch (const std::exception& e) {
    // Copying the path can throw after `api` was set; the reset keeps a result with an error from
    // also carrying a table.
    result.api = nullptr;
    result.error = e.what();
  }
  return result;
}

const ClipModuleApi* clip_module() {
  ProcessModule& module = process_module();
  std::call_once(module.once, [&module] {
    module.load = load_clip_module(clip_module_candidates());
    if (module.load.api) {
      logging::get_logger("vision").debug("CLIP module loaded from " + module.load.path.string());
    } else {
      logging::get_logger("vision").warning("the CLIP model cannot be made: " + module.load.error);
    }
    // The release store comes after `load` is complete and pairs with the acquire in
    // clip_module_present(), so a thread that sees true also sees the finished result.
    module.tried.store(true, std::memory_order_release);
  });
  return module.load.api;
}

// The answer can change once: a file that exists but does not load gives true before the first
// load attempt and false after it.
bool clip_module_present() {
  ProcessModule& module = process_module();
  if (module.tried.load(std::memory_order_acquire)) return module.load.api != nullptr;
  // Looks at the disk once per process; a file added later goes unnoticed here until a load is
  // tried.
  static const bool found = [] {
    try {
      for (const fs::path& path : clip_module_candidates()) {
        if (regular_file(path)) return true;
      }
    } catch (const std::exception&) {
      util::log_swallowed_failure(logging::get_logger("vision"), "looking for the CLIP module",
                                  "counted as absent", logging::Level::DEBUG);
    }
    return false;
  }();
  return found;
}

// The kind travels as text and is matched by exact name. An empty or unlisted kind becomes a
// RuntimeError with its message kept, while "MemoryError" loses its message because bad_alloc
// carries none.
void rethrow_clip_module_failure(const ClipModuleFailure& failure) {
  const std::string& kind = failure.kind;
  const std::string& message = failure.message;
  if (kind == "ValueError") throw ValueError(message);
  if (kind == "SafetensorsError") throw SafetensorsError(message);
  if (kind == "OSError") throw OsError(message);
  if (kind == "LookupError") throw LookupError(message);
  if (kind == "FileNotFoundError") throw FileNotFoundError(message);
  if (kind == "MemoryError") throw std::bad_alloc();
  throw RuntimeError(message);  // RuntimeError, and the runtime's own exceptions
}

// The three factories share one order: get the table or throw, let the module fill `model`, then
// hand it to adopt() at once so that no throwing step comes between creation and ownership.
std::unique_ptr<ClipModel> ClipModel::load(const SafetensorsFile& file, const ClipConfig& config) {
  const ClipModuleApi& api = required_module();
  ClipModuleModel* model = nullptr;
  ClipModuleFailure failure;
  if (!api.load(file, config, &model, failure)) rethrow_clip_module_failure(failure);
  return adopt(api, model, config);
}

std::unique_ptr<ClipModel> ClipModel::load_archive(const fs::path& path,
                                                   const ClipConfig& config) {
  const ClipModuleApi& api = required_module();
  ClipModuleModel* model = nullptr;
  ClipModuleFailure failure;
  if (!api.load_archive(path, config, &model, failure)) rethrow_clip_module_failure(failure);
  return adopt(api, model, config);
}

std::unique_ptr<ClipModel> ClipModel::with_random_weights(const ClipConfig& config,
                                                          std::uint64_t seed) {
  const ClipModuleApi& api = required_module();
  ClipModuleModel* model = nullptr;
  ClipModuleFailure failure;
  if (!api.with_random_weights(config, seed, &model, failure)) rethrow_clip_module_failure(failure);
  return adopt(api, model, config);
}

}  // namespace lumatrove::vision
