// The program's side of the window toolkit module: finding it, checking its table, opening it.
#include "lumatrove/window/module.h"

#include <dlfcn.h>

#include "lumatrove/util/module_loader.h"

namespace lumatrove::window {

namespace fs = std::filesystem;

namespace {

std::string dlerror_text() {
  const char* text = ::dlerror();
  return text ? text : "unknown dynamic-loader error";
}

bool layout_matches(const WindowModuleApi& api) {
  constexpr WindowModuleApi expected = window_module_api_layout();
  // The first two members are read before the size says the rest exists.
  return api.abi_version == expected.abi_version && api.api_size == expected.api_size &&
         api.spec_size == expected.spec_size && api.events_size == expected.events_size &&
         api.run_size == expected.run_size && api.open != nullptr;
}

}  // namespace

std::vector<fs::path> window_module_candidates() {
  return util::module_file_candidates(kWindowModuleFileName, LUMATROVE_MODULE_BUILD_COPY);
}

ToolkitLoad load_toolkit(const std::vector<fs::path>& candidates) {
  ToolkitLoad result;
  try {
    for (const fs::path& path : candidates) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      std::string failure;
      ::dlerror();
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        failure = dlerror_text();
      } else if (void* entry = ::dlsym(handle, kWindowModuleEntryName); !entry) {
        failure = dlerror_text();
      } else {
        const WindowModuleApi* api = reinterpret_cast<WindowModuleEntry>(entry)();
        if (api && layout_matches(*api)) {
          // The module's answer is final: a display that cannot be opened is no reason to try
          // another copy of the same module.
          std::string error;
          if (api->open(result.toolkit, error) && result.toolkit) {
            result.error.clear();
          } else {
            result.toolkit.reset();
            result.error = error.empty() ? "the window toolkit could not start" : error;
          }
          return result;
        }
        failure = path.string() + ": built for another version of this program";
      }
      // A handle that loaded stays open: its libraries may have started threads.
      result.error += (result.error.empty() ? "" : "; ") + failure;
    }
    if (result.error.empty()) {
      std::string places;
      for (const fs::path& path : candidates) {
        places += (places.empty() ? "" : ", ") + path.parent_path().string();
      }
      result.error = std::string(kWindowModuleFileName) + " is not in " +
                     (places.empty() ? std::string("any folder searched") : places);
    }
  } catch (const std::exception& e) {
    result.toolkit.reset();
    result.error = e.what();
  }
  return result;
}

}  // namespace lumatrove::window
