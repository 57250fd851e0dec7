// The preview engines by name: the format table names each format's engine, and the preview
// module registers the engines, with what else it brings, when it loads. The program loads it the
// first time an engine is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/raster_engine.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::preview {

// What an engine is asked to make: the source, the file, the preview folder, and the options of
// the engines that take any (the others use their defaults).
struct EngineRequest {
  fs::path source;
  std::int64_t file_id = 0;
  fs::path preview_dir;
  RasterEngineOptions raster{};
  PdfEngineOptions pdf{};
};

// One engine: its name as the format table gives it, how it makes a preview (never throws), and
// how it sweeps the temporary files an interrupted run left in a preview folder (null: it leaves
// none of its own).
struct PreviewEngineRow {
  const char* engine;
  GenerationResult (*generate)(const EngineRequest& request);
  int (*sweep)(const fs::path& preview_dir);
};

// What the preview module registers: its engines, the decoding check of a generated PNG, and the
// page-render process's main.
struct PreviewModuleRows {
  std::span<const PreviewEngineRow> engines;
  std::pair<bool, std::string> (*validate_png)(const fs::path& path) noexcept = nullptr;
  int (*render_page_main)(int argc, char** argv) noexcept = nullptr;
};

// Adds the module's rows. Called from the module's entry. Thread-safe.
void register_preview_rows(const PreviewModuleRows& rows);

// The preview of `request` by the engine named `engine`; a failure with kCategoryUnknown when the
// preview module cannot be loaded (the loader's message) or no engine has that name. Never throws.
GenerationResult generate_with_engine(std::string_view engine, const EngineRequest& request);

// Every registered engine's sweep of `preview_dir`; how many files went in all. 0 without the
// module: none of its engines can have left anything. Never throws.
int sweep_engine_temps(const fs::path& preview_dir);

// (true, "") when the PNG at `path` decodes whole, else false and why (the waveform's messages);
// false with the loader's message without the module. Never throws.
std::pair<bool, std::string> validate_generated_png(const fs::path& path) noexcept;

// The page-render process (the worker program run with kRenderPageOption): its exit code; 3,
// with one line on standard error, when the module cannot be loaded. Never throws.
int run_page_render_process(int argc, char** argv) noexcept;

// The preview module, and whether its code or its file is there, without loading it. Never
// throws.
const util::ModuleInfo& preview_module();
bool preview_module_present();

}  // namespace lumatrove::preview
