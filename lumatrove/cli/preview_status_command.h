// `lumatrove preview-status`: a read-only report of preview coverage and of what an orientation
// repair would touch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "lumatrove/cli/command.h"
#include "lumatrove/imaging/imaging_libraries.h"

namespace lumatrove::cli {

// The command the migration hint tells the user to run.
inline constexpr std::string_view kOrientationRepairHint = "lumatrove repair orientation --dry-run";

// Label width of the report's count lines.
inline constexpr std::size_t kStatusLabelWidth = 34;
// How long a count waits for a writer's lock.
inline constexpr int kStatusBusyTimeoutMs = 10000;

struct PreviewStatusHooks {
  // The header-only orientation read of one sampled file.
  std::function<imaging::EffectiveOrientation(const std::filesystem::path&)> read_header =
      imaging::effective_orientation_of;
};

// Prints the report for `--db` (opened read-only through a "file:...?mode=ro" address; never
// created, written or migrated); `--orientation` adds the orientation section, `--sample` header-
// reads at most N candidates through `hooks`, `--detailed` adds zero counts and sampled paths. A
// count whose query fails is 0. Exit 0 after the report, 1 when the catalog is missing or cannot
// be opened. Runs on the calling thread.
int cmd_preview_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const PreviewStatusHooks& hooks = {});

Command preview_status_command();

}  // namespace lumatrove::cli
