// `lumatrove enrich`: runs an enricher over the catalog, or inspects enrichment state (status,
// queue, list, errors, report).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "lumatrove/cli/command.h"
#include "lumatrove/cli/vision_download.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::location {
class Geocoder;
}

namespace lumatrove::cli {

// What a run reaches outside the catalog; tests replace them.
struct EnrichHooks {
  // Builds the vision provider (only when `vision` runs).
  std::function<std::shared_ptr<vision::VisionProvider>()> vision_provider = [] {
    return vision::make_default_provider();
  };
  // The location enricher's geocoder (not owned); null for the process-wide one.
  location::Geocoder* geocoder = nullptr;
  // Receives, just before a run starts, what an interrupt does (print the stopping line once and
  // stop after the current file). The stop signals are wired to it as well.
  std::function<void(const std::function<void()>& interrupt)> on_interrupt_ready{};
  // Fetches what the vision model lacks before `vision` runs (the one-time download).
  FetchVisionModel fetch_vision_model = default_vision_fetch();
};

// Whole seconds as "1h 02m 03s", "2m 03s" or "5s".
std::string format_enrich_duration(double seconds);

// The handler: exit 0, or 1 for a catalog that cannot be opened, an unknown word, a missing
// --enricher or catalog for `queue`, an enricher that cannot load, a report that cannot be
// written, and an interrupted run in which a file failed. Runs on the calling thread.
int cmd_enrich(const ParsedArgs& options, std::ostream& out, std::ostream& err,
               const EnrichHooks& hooks = {});

Command enrich_command(EnrichHooks hooks = {});

}  // namespace lumatrove::cli
