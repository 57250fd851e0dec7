// The application version and the build identifier that the server, the tools and `--version`
// report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove {

inline constexpr const char* kAppVersion = "1.1.8";

// The short commit recorded by the build step, or "unknown"; defined in the generated build file.
const char* recorded_build_commit();

// Where the build identifier may come from; defaults describe this process.
struct BuildCommitSources {
  // The identifier recorded at build time (default: recorded_build_commit()).
  std::optional<std::string> recorded;
  // The checkout's package folder that git is asked about (default:
  // bundle_resource_dir()/"lumatrove").
  std::optional<std::filesystem::path> package_dir;
  std::string git_program = "git";
  double timeout_secs = 3.0;
};

// LUMATROVE_BUILD_COMMIT (trimmed, when not empty), else the recorded identifier unless empty or
// "unknown", else — only when `allow_lookup` — the checkout's short commit from git, else
// "unknown". Starts no program unless `allow_lookup`. Never throws.
std::string resolve_build_commit(bool allow_lookup = false, const Env& env = process_env(),
                                 const BuildCommitSources& sources = {});

// {"app_version", "build_commit"} in that order. Never throws.
Row build_info(bool allow_lookup = false, const Env& env = process_env(),
               const BuildCommitSources& sources = {});

// "Lumatrove <version> (commit <identifier>)". Never throws.
std::string version_string(bool allow_lookup = false, const Env& env = process_env(),
                           const BuildCommitSources& sources = {});

}  // namespace lumatrove
