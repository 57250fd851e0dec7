// `lumatrove vision-status` and `lumatrove location-status`: read-only catalog reports built from
// aggregate queries alone.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "lumatrove/cli/command.h"

namespace lumatrove::cli {

// The model the default scan settings embed with, "ViT-B-32/openai".
std::string current_vision_model();

// The optional services the location report asks about; empty members ask the real ones. One that
// cannot be asked (throws) counts as unavailable.
struct LocationStatusHooks {
  std::function<bool()> geocoder_available{};  // location::is_available
  std::function<bool()> heif_available{};      // extractors::heif_decoder_available
};

// Both open `--db` (default ~/.lumatrove/lumatrove.db) through a "file:...?mode=ro" address, so
// the catalog is never created, migrated or written; a failing count is 0. Exit 0 after the
// report; 1 with an "ERROR: " line on `err` when the catalog is missing or cannot be opened.
int cmd_vision_status(const ParsedArgs& options, std::ostream& out, std::ostream& err);
int cmd_location_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                        const LocationStatusHooks& hooks = {});

Command vision_status_command();
Command location_status_command(LocationStatusHooks hooks = {});

}  // namespace lumatrove::cli
