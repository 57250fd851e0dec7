// The entry of lumatrove-preview.so: its table.
#include "lumatrove/preview/module.h"
#include "lumatrove/preview/pdf_page_process.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"

extern "C" __attribute__((visibility("default"))) const lumatrove::util::ModuleStamp*
lumatrove_preview_module() {
  using namespace lumatrove::preview;
  static const PreviewModuleApi api{preview_module_stamp(),
                                    &generate_preview,
                                    &generate_pdf_preview,
                                    &generate_svg_preview,
                                    &generate_waveform,
                                    &generate_frame,
                                    &validate_waveform_file,
                                    &cleanup_abandoned_pdf_temps,
                                    &cleanup_abandoned_svg_temps,
                                    &cleanup_abandoned_wave_temps,
                                    &cleanup_abandoned_frame_temps,
                                    &ffmpeg_path,
                                    &find_rsvg_convert,
                                    &render_page_main};
  return &api.stamp;
}
