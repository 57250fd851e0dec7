// The PDF page engine: a JPEG preview of a PDF's first page, rendered under a hard time-out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <vips/vips8>

#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/worker_program.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr const char* kPdfEngine = "pdfium-page";
inline constexpr std::int64_t kPdfMaxSourceBytes = 536870912;
inline constexpr double kPdfTimeoutSeconds = 20.0;
// The name of the process that renders one page.
inline constexpr const char* kPdfRenderProcessName = "lt-pdf-page";

// Why a render stopped: the error's kind ("PasswordError", "PdfFormatError", "TimeoutError",
// "ValueError", ...) and its text.
struct RenderError {
  std::string kind;
  std::string text;
};

// A rendered first page or the error that stopped it (exactly one is set).
struct RenderAnswer {
  std::optional<vips::VImage> image{};
  std::optional<RenderError> error{};
};

// Renders page 1 of the PDF at `path` with its longer side `max_px` pixels, as an sRGB image held
// in memory. Runs on the calling thread, with no time limit: callers outside the worker program
// use render_with_timeout. Never throws.
RenderAnswer render_first_page(const fs::path& path, int max_px);

// Renders as render_first_page does, in a process "lt-pdf-page" of the worker program `renderer`
// (nothing: none is installed, a "WorkerError"), waiting at most `timeout` seconds; past that the
// process is killed and the answer is a "TimeoutError" ("rendering the first page took longer than
// 20 s"). Nothing of the render outlives the call. Never throws.
RenderAnswer render_with_timeout(const fs::path& path, int max_px, double timeout,
                                 const std::optional<fs::path>& renderer);

// The text after "cannot render the first page: " for `error`.
std::string describe_render_failure(const RenderError& error);

struct PdfEngineOptions {
  double timeout = kPdfTimeoutSeconds;
  // The program that renders (the worker program); nothing when none is installed.
  std::optional<fs::path> renderer = find_worker_executable();
};

// Writes <preview_dir>/<file_id>.jpg from the first page of the PDF at `source_path` (rendered at
// 320 px, shrunk to 160), validated and renamed into place. Keeps no state; never throws.
GenerationResult generate_pdf_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const PdfEngineOptions& options = {});

// The sweep for ".lt-pdf-" ... ".jpg.tmp". Never throws.
int cleanup_abandoned_pdf_temps(const fs::path& preview_dir);

}  // namespace lumatrove::preview
