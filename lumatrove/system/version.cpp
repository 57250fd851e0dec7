// Build identifier resolution: environment, then the recorded identifier, then (on request) git.
#include "lumatrove/system/version.h"

#include "lumatrove/system/paths.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"

namespace lumatrove {

namespace {

// Picks a build identifier by trying sources in a fixed order and stopping at the first usable
// text. build_info and version_string both go through resolve_build_commit, which calls
// git_short_commit, the one step that starts a program, only when allow_lookup is set. A failure
// is logged and ends in "unknown" instead of reaching the caller. The result is not kept, so each
// call goes through the sources again.
const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.version");
  return log;
}

std::optional<std::string> git_short_commit(const BuildCommitSources& sources) {
  try {
    // Passed to git with -C, which makes it work from this folder instead of the process's current
    // one.
    const std::filesystem::path dir =
        sources.package_dir ? *sources.package_dir : paths::bundle_resource_dir() / "lumatrove";
    util::RunOptions opts;
    opts.timeout_secs = sources.timeout_secs;
    opts.max_stdout_bytes = 4096;
    opts.max_stderr_bytes = 4096;
    // run_process starts programs without a console on every system it supports, so the no-window
    // flags of tools::no_window_kwargs() have nothing to add here.
    const auto result = util::run_process(
        {sources.git_program, "-C", dir.string(), "rev-parse", "--short", "HEAD"}, opts);
    // git exits with an error when the folder belongs to no repository; the caller then falls back
    // to "unknown".
    if (!result.ok()) return std::nullopt;
    std::string out = util::trim(result.stdout_text);
    // A zero exit with no output names no commit.
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    util::log_swallowed_failure(logger(), "git_short_commit");
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_build_commit(bool allow_lookup, const Env& env,
                                 const BuildCommitSources& sources) {
  try {
    if (auto v = env_get(env, "LUMATROVE_BUILD_COMMIT")) {
      std::string trimmed = util::trim(*v);
      // A variable holding only blanks trims to nothing and falls through to the recorded
      // identifier.
      if (!trimmed.empty()) return trimmed;
    }
    const std::string recorded =
        util::trim(sources.recorded ? *sources.recorded : std::string(recorded_build_commit()));
    // The comparison is exact and case-sensitive after trimming, so "Unknown" would be returned as
    // an identifier.
    if (!recorded.empty() && recorded != "unknown") return recorded;
    if (allow_lookup) {
      if (auto commit = git_short_commit(sources)) return *commit;
    }
  } catch (...) {
    util::log_swallowed_failure(logger(), "resolve_build_commit");
  }
  return "unknown";
}

Row build_info(bool allow_lookup, const Env& env, const BuildCommitSources& sources) {
  Row out = Row::object();
  out["app_version"] = kAppVersion;
  out["build_commit"] = resolve_build_commit(allow_lookup, env, sources);
  return out;
}

std::string version_string(bool allow_lookup, const Env& env, const BuildCommitSources& sources) {
  return std::string("Lumatrove ") + kAppVersion + " (commit " +
         resolve_build_commit(allow_lookup, env, sources) + ")";
}

}  // namespace lumatrove
