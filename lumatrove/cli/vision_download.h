// The vision model's one-time download as the commands that may start it show it: a heading, a
// progress line redrawn in place, and the file names when they are in place.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "lumatrove/vision/model_download.h"

namespace lumatrove::cli {

// "  Vision model: 12.5 MB of 337.6 MB (3%)  ViT-B-32.pt", or "... checking ViT-B-32.pt" while
// a file's digest is computed.
std::string download_progress_line(const vision::DownloadProgressSnapshot& progress);

// For a command the user asked vision of (scan --enable-vision, enrich vision): fetches what the
// model lacks into the user model folder, printing to `out` unless `quiet`. Does nothing when
// nothing is missing, or when the vision components are absent (there is nothing to run the model
// with; the command reports that itself). Throws vision::VisionDownloadError.
void fetch_vision_model(std::ostream& out, bool quiet,
                        const vision::VisionDownloadSettings& settings = {},
                        vision::DownloadOptions options = {});

// The download step a command runs; tests replace it.
using FetchVisionModel = std::function<void(std::ostream& out, bool quiet)>;
FetchVisionModel default_vision_fetch();

}  // namespace lumatrove::cli
