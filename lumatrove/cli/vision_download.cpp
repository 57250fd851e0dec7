// The command line's side of the vision model download.
#include "lumatrove/cli/vision_download.h"

#include <memory>
#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/vision_libraries.h"

namespace lumatrove::cli {

// Shows the vision model download on the command line and starts it when it is needed. The fetch
// step plans first and stops when there is nothing to do; otherwise it hands the downloader a
// report callback that turns snapshots into one redrawn line.
std::string download_progress_line(const vision::DownloadProgressSnapshot& progress) {
  std::string line = "  Vision model: " + util::format_bytes(progress.bytes_done) + " of " +
                     util::format_bytes(progress.bytes_total);
  if (progress.bytes_total > 0) {
    // Integer division rounds down, so 2 of 3 bytes shows 66% and 100% waits for the last byte. A
    // total of 0 would divide by zero and gets no percentage.
    line += " (" + std::to_string(progress.bytes_done * 100 / progress.bytes_total) + "%)";
  }
  if (progress.state == "verifying") return line + "  checking " + terminal_text(progress.file);
  if (!progress.file.empty()) line += "  " + terminal_text(progress.file);
  return line;
}

void fetch_vision_model(std::ostream& out, bool quiet,
                        const vision::VisionDownloadSettings& settings,
                        vision::DownloadOptions options) {
  if (!vision::missing_deps().empty()) return;
  const vision::DownloadPlan plan = vision::plan_vision_download(settings);
  if (plan.empty()) return;
  if (!quiet) {
    out << "Downloading the vision model once (" << util::format_bytes(plan.total_bytes())
        << ") into " << terminal_text(plan.target_dir.string()) << '\n';
    out.flush();
    // Shared ownership lets the callback outlive this block and makes its copies draw on the same
    // line.
    auto line = std::make_shared<ProgressLine>(out, is_terminal(out));
    options.report = [line](const vision::DownloadProgressSnapshot& progress) {
      if (progress.state != "failed") line->draw(download_progress_line(progress));
      if (progress.state == "failed" || progress.state == "done") line->finish();
    };
  }
  vision::vision_libraries().download_vision_files(plan, options);
}

FetchVisionModel default_vision_fetch() {
  return [](std::ostream& out, bool quiet) { fetch_vision_model(out, quiet); };
}

}  // namespace lumatrove::cli
