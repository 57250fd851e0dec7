// The entry of lumatrove-preview.so: the engines over the image and PDF libraries, which it adds
// to the program's engine table as it loads. Adding an engine is its file and one row here.
#include <array>

#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/pdf_page_process.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"

namespace lumatrove::preview {

namespace {

GenerationResult raster(const EngineRequest& r) {
  return generate_preview(r.source, r.file_id, r.preview_dir, r.raster);
}
GenerationResult pdf_page(const EngineRequest& r) {
  return generate_pdf_preview(r.source, r.file_id, r.preview_dir, r.pdf);
}
GenerationResult svg(const EngineRequest& r) {
  return generate_svg_preview(r.source, r.file_id, r.preview_dir);
}
GenerationResult waveform(const EngineRequest& r) {
  return generate_waveform(r.source, r.file_id, r.preview_dir);
}
GenerationResult frame(const EngineRequest& r) {
  return generate_frame(r.source, r.file_id, r.preview_dir);
}

// The raster engine's sweep belongs to the program, which runs it itself.
const std::array<PreviewEngineRow, 5> kEngines = {{
    {kEngineImageRaster, raster, nullptr},
    {kEnginePdfiumPage, pdf_page, cleanup_abandoned_pdf_temps},
    {kEngineRsvgSvg, svg, cleanup_abandoned_svg_temps},
    {kEngineFfmpegWaveform, waveform, cleanup_abandoned_wave_temps},
    {kEngineFfmpegFrame, frame, cleanup_abandoned_frame_temps},
}};

}  // namespace

}  // namespace lumatrove::preview

LUMATROVE_MODULE_ENTRY std::uint32_t lumatrove_preview_module_init(
    std::uint32_t program_abi_version) {
  using namespace lumatrove;
  if (program_abi_version == util::kModuleAbiVersion) {
    preview::register_preview_rows(
        {preview::kEngines, &preview::validate_waveform_file, &preview::render_page_main});
  }
  return util::kModuleAbiVersion;
}
