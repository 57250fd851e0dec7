// The preview engines the preview module registers, looked up by name.
#include "lumatrove/preview/engines.h"

#include <iostream>
#include <mutex>
#include <vector>

// Defined when the preview module's code is linked into this program (the tests, the
// benchmarks); the programs load it from its file instead.
LUMATROVE_MODULE_ENTRY __attribute__((weak)) std::uint32_t lumatrove_preview_module_init(
    std::uint32_t program_abi_version);

namespace lumatrove::preview {

namespace {

// What the module has registered so far. Readers copy a function pointer out under the mutex and
// call it after letting go, so a slow preview never holds up another lookup.
struct Registered {
  std::mutex mutex;
  std::vector<PreviewEngineRow> engines;
  std::pair<bool, std::string> (*validate_png)(const fs::path&) noexcept = nullptr;
  int (*render_page_main)(int, char**) noexcept = nullptr;
};

Registered& registered() {
  static Registered* table = new Registered;  // the rows stay as long as their module does
  return *table;
}

// The registered rows, the module loaded first. Throws util::ModuleMissing.
Registered& loaded() {
  // Call this before taking the table's mutex: the module's entry calls register_preview_rows,
  // which locks the same non-recursive mutex, so loading with it held would deadlock.
  util::load_module(preview_module());
  return registered();
}

}  // namespace

const util::ModuleInfo& preview_module() {
  // The entry is a weak symbol, so its address is null unless the module's code is linked into
  // this program. That lets one table describe both the linked and the loaded case.
  static const util::ModuleInfo module{"lumatrove-preview.so",      "lumatrove_preview_module_init",
                                       "libvips and poppler",       "are needed to make previews",
                                       LUMATROVE_MODULE_BUILD_COPY, &lumatrove_preview_module_init};
  return module;
}

bool preview_module_present() {
  return util::module_present(preview_module());
}

void register_preview_rows(const PreviewModuleRows& rows) {
  Registered& table = registered();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Rows are appended, and generate_with_engine stops at the first match, so of two rows with the
  // same name the earlier one wins. A null pointer in `rows` keeps the function registered before
  // it.
  table.engines.insert(table.engines.end(), rows.engines.begin(), rows.engines.end());
  if (rows.validate_png) table.validate_png = rows.validate_png;
  if (rows.render_page_main) table.render_page_main = rows.render_page_main;
}

GenerationResult generate_with_engine(std::string_view engine, const EngineRequest& request) {
  GenerationResult (*generate)(const EngineRequest&) = nullptr;
  try {
    Registered& table = loaded();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const PreviewEngineRow& row : table.engines) {
      if (engine == row.engine) {
        generate = row.generate;
        break;
      }
    }
  } catch (const util::ModuleMissing& e) {
    return GenerationResult::failure(kCategoryUnknown, e.what());
  }
  if (!generate) {
    return GenerationResult::failure(kCategoryUnknown,
                                     "no preview engine named " + std::string(engine));
  }
  // The lock ended with the try block, so several threads can make previews at the same time.
  return generate(request);
}

int sweep_engine_temps(const fs::path& preview_dir) {
  // The sweeps are gathered under the lock and run after it, since they work on the disk. Rows
  // with a null sweep are left out.
  std::vector<int (*)(const fs::path&)> sweeps;
  try {
    Registered& table = loaded();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const PreviewEngineRow& row : table.engines) {
      if (row.sweep) sweeps.push_back(row.sweep);
    }
  } catch (const util::ModuleMissing&) {
    return 0;  // the loader has logged why
  }
  int removed = 0;
  for (auto sweep : sweeps) removed += sweep(preview_dir);
  return removed;
}

std::pair<bool, std::string> validate_generated_png(const fs::path& path) noexcept {
  try {
    Registered& table = loaded();
    std::pair<bool, std::string> (*validate)(const fs::path&) noexcept = nullptr;
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      validate = table.validate_png;
    }
    // The module can load and still bring no check; that counts as a failed validation, never as a
    // pass.
    if (!validate) return {false, "the preview module registered no image check"};
    return validate(path);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// The exit code is the renderer's own once one is found. 3 covers both a module that did not load
// and one that registered no renderer, told apart by the line on standard error.
int run_page_render_process(int argc, char** argv) noexcept {
  try {
    Registered& table = loaded();
    int (*main_of)(int, char**) noexcept = nullptr;
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      main_of = table.render_page_main;
    }
    if (main_of) return main_of(argc, argv);
    std::cerr << "the preview module registered no page renderer\n" << std::flush;
  } catch (const std::exception& e) {
    // The parent meets the ended process at its first request.
    std::cerr << "the preview module could not be loaded: " << e.what() << '\n' << std::flush;
  }
  return 3;
}

}  // namespace lumatrove::preview
