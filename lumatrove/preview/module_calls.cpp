// The preview functions the rest of the program calls, forwarded to the module; the module's own
// files define the same functions, so a program that links those files never uses these. The
// engines never throw: a missing module is their failure to generate.
#include <iostream>

#include "lumatrove/preview/module.h"
#include "lumatrove/preview/pdf_page_process.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"

namespace lumatrove::preview {

namespace {

// Runs one generator call against the loaded module. A ModuleMissing, thrown while the module is
// fetched or during the call itself, becomes a failed result carrying the exception's text, so
// callers handle it like a file that could not be rendered. Other exception types are not caught
// here, so the module's functions must turn their own errors into results.
template <typename Call>
GenerationResult generated(Call&& call) {
  try {
    return call(preview_module());
  } catch (const util::ModuleMissing& e) {
    return GenerationResult::failure(CATEGORY_UNKNOWN, e.what());
  }
}

// The cleanup counterpart of generated: the same catch, but with a number as the answer, so a
// missing module reads as nothing removed and a sweep goes on to its next step.
template <typename Call>
int swept(Call&& call) {
  try {
    return call(preview_module());
  } catch (const util::ModuleMissing&) {
    return 0;  // no engine of the module can have left anything behind here
  }
}

}  // namespace

// The lambda may capture the arguments by reference because generated runs it before returning and
// keeps no copy. The other forwarders here rely on the same.
GenerationResult generate_preview(const fs::path& source_path, std::int64_t file_id,
                                  const fs::path& preview_dir, const RasterEngineOptions& options) {
  return generated([&](const PreviewModuleApi& api) {
    return api.generate_preview(source_path, file_id, preview_dir, options);
  });
}

GenerationResult generate_pdf_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const PdfEngineOptions& options) {
  return generated([&](const PreviewModuleApi& api) {
    return api.generate_pdf_preview(source_path, file_id, preview_dir, options);
  });
}

GenerationResult generate_svg_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const SvgEngineOptions& options) {
  return generated([&](const PreviewModuleApi& api) {
    return api.generate_svg_preview(source_path, file_id, preview_dir, options);
  });
}

GenerationResult generate_waveform(const fs::path& source_path, std::int64_t file_id,
                                   const fs::path& preview_dir,
                                   const std::optional<fs::path>& ffmpeg_exe, double timeout) {
  return generated([&](const PreviewModuleApi& api) {
    return api.generate_waveform(source_path, file_id, preview_dir, ffmpeg_exe, timeout);
  });
}

GenerationResult generate_frame(const fs::path& source_path, std::int64_t file_id,
                                const fs::path& preview_dir,
                                const std::optional<fs::path>& ffmpeg_exe,
                                const std::optional<fs::path>& ffprobe_exe, double timeout) {
  return generated([&](const PreviewModuleApi& api) {
    return api.generate_frame(source_path, file_id, preview_dir, ffmpeg_exe, ffprobe_exe, timeout);
  });
}

// Catches every std::exception, not only ModuleMissing, because the function is noexcept and
// anything that escaped would end the process. A module that cannot be loaded therefore reads as
// an invalid file, with the exception's text as the reason.
std::pair<bool, std::string> validate_waveform_file(const fs::path& path) noexcept {
  try {
    return preview_module().validate_waveform_file(path);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

int cleanup_abandoned_pdf_temps(const fs::path& preview_dir) {
  return swept(
      [&](const PreviewModuleApi& api) { return api.cleanup_abandoned_pdf_temps(preview_dir); });
}

int cleanup_abandoned_svg_temps(const fs::path& preview_dir) {
  return swept(
      [&](const PreviewModuleApi& api) { return api.cleanup_abandoned_svg_temps(preview_dir); });
}

int cleanup_abandoned_wave_temps(const fs::path& preview_dir) {
  return swept(
      [&](const PreviewModuleApi& api) { return api.cleanup_abandoned_wave_temps(preview_dir); });
}

int cleanup_abandoned_frame_temps(const fs::path& preview_dir) {
  return swept(
      [&](const PreviewModuleApi& api) { return api.cleanup_abandoned_frame_temps(preview_dir); });
}

// Not wrapped like the generators: ModuleMissing reaches the caller, so an empty result is the
// module's own answer and is not mixed up with a module that is absent. find_rsvg_convert below
// behaves the same way.
std::optional<fs::path> ffmpeg_path() {
  return preview_module().ffmpeg_path();
}

std::optional<fs::path> find_rsvg_convert() {
  return preview_module().find_rsvg_convert();
}

// Forwards the arguments unchanged and returns the module's exit status. A std::exception, whether
// from loading or from the run, gives status 3 and one line on standard error.
int render_page_main(int argc, char** argv) noexcept {
  try {
    return preview_module().render_page_main(argc, argv);
  } catch (const std::exception& e) {
    // The parent meets the ended process at its first request.
    std::cerr << "the preview module could not be loaded: " << e.what() << '\n' << std::flush;
    return 3;
  }
}

}  // namespace lumatrove::preview
