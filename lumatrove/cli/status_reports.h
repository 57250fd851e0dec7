// `lumatrove vision-status` and `lumatrove location-status`: read-only catalog reports built from
// aggregate queries alone.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "lumatrove/cli/command.h"
#include "lumatrove/vision/model_download.h"

namespace lumatrove::cli {

// The model the default scan settings embed with, "ViT-B-32/openai".
std::string current_vision_model();

// The optional services the location report asks about; empty members ask the real ones. One that
// cannot be asked (throws) counts as unavailable.
struct LocationStatusHooks {
  std::function<bool()> geocoder_available{};  // location::is_available
  std::function<bool()> heif_available{};      // extractors::heif_decoder_available
};

// What the vision report asks of this computer; empty members ask the real probes (filesystem
// checks only). One that throws counts as nothing missing.
struct VisionStatusHooks {
  std::function<vision::DownloadPlan()> model_plan{};               // vision::plan_vision_download
  std::function<std::vector<std::string>()> missing_components{};  // vision::missing_deps
};

// Both open `--db` (default ~/.lumatrove/lumatrove.db) through a "file:...?mode=ro" address, so
// the catalog is never created, migrated or written; a failing count is 0. Exit 0 after the
// report; 1 with an "ERROR: " line on `err` when the catalog is missing or cannot be opened.
// The vision report ends with what the model lacks here and what the one-time download fetches.
int cmd_vision_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                      const VisionStatusHooks& hooks = {});
int cmd_location_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                        const LocationStatusHooks& hooks = {});

Command vision_status_command(VisionStatusHooks hooks = {});
Command location_status_command(LocationStatusHooks hooks = {});

}  // namespace lumatrove::cli
