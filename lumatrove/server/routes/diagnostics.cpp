// The diagnostics routes: what a support bundle holds, writing one into the logs folder, and
// showing the last one in the file manager.
#include <sys/utsname.h>

#include <filesystem>

#include "lumatrove/admin/support_bundle.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Describes a support bundle, writes one and shows it in the platform's file manager. The export
// builds its options from the request body, the catalog service and the instance, then stores the
// written path in the instance service. The reveal step depends on that stored path, so it answers
// 409 until an export has left a bundle that still exists. Components that fail and a file manager
// that does not start are reported inside a 200 answer.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.diagnostics");
  return logger;
}

}  // namespace

Response serve_diagnostics_manifest() {
  Row answer = Row::object();
  answer["included"] = support_bundle::kIncludedSummary;
  answer["excluded"] = support_bundle::kExcludedSummary;
  // Must agree with the export handler, which redacts paths when the request does not mention
  // them.
  answer["redaction_default"] = true;
  return json_response(200, answer);
}

Response handle_diagnostics_export(const CatalogService& catalogs, InstanceService& instance,
                                   const Request& request) {
  const Json body = body_object_or_empty(request);
  // Redaction is on unless the body holds a false value for the key: an empty object redacts,
  // {"redact_paths": false} does not.
  const bool redact = !body.contains("redact_paths") || truth_value(body["redact_paths"]);
  {
    const fs::path output = paths::logs_dir();
    util::create_private_directories(output);
    support_bundle::BundleOptions options;
    options.output = output;
    options.db_path = catalogs.db_path();
    // An empty host or a port of 0 counts as not set, and the bundle's defaults stand in.
    options.host = instance.host().empty() ? support_bundle::kDefaultHost : instance.host();
    options.port = instance.port() == 0 ? support_bundle::kDefaultPort : instance.port();
    options.redact_paths = redact;
    // Refusing to overwrite is what makes a name clash throw FileExistsError, which drives the
    // retry loop below.
    options.overwrite = false;
    options.now = util::epoch_now();
    // The running server's token shuts it down: it never goes into a bundle.
    options.secrets = {instance.instance_token()};
    support_bundle::BundleResult result;
    // The name carries the time to the second: each second later gives another name, so that
    // bundles asked for within one second, even at once, are named apart.
    constexpr int kNameAttempts = 60;
    // Starting at second t, the attempts use t, t+1 and so on up to t+59; if that sixtieth name is
    // also taken, the exception leaves the handler.
    for (int attempt = 1;; ++attempt) {
      try {
        result = support_bundle::bundle_writer().create_bundle(options);
        break;
      } catch (const support_bundle::FileExistsError&) {
        if (attempt == kNameAttempts) throw;
        *options.now += 1.0;
      }
    }
    // Stored before the file size is read, so the bundle can be revealed even if that read throws.
    instance.set_last_support_bundle_path(result.path.string());
    Json errors = Json::array();
    for (const support_bundle::Component& component : result.components) {
      // A component that failed does not fail the export; it is listed with its error while "ok"
      // stays true.
      if (component.status == "ok") continue;
      Row entry = Row::object();
      entry["component"] = component.arcname;
      entry["error"] = component.error;
      errors.push_back(entry);
    }
    Row answer = Row::object();
    answer["ok"] = true;
    answer["bundle_path"] = result.path.string();
    answer["size_bytes"] = static_cast<std::int64_t>(fs::file_size(result.path));
    answer["component_errors"] = errors;
    return json_response(200, answer);
  }
}

FailureRules diagnostics_export_failures() {
  return {.kinds = {{&is_unanswered, 500, "Diagnostics export failed: "}}};
}

Response handle_diagnostics_reveal_last(InstanceService& instance, Platform platform) {
  // Only the bundle this server wrote is ever revealed, whatever the request carries.
  const std::optional<std::string> bundle = instance.last_support_bundle_path();
  std::error_code ec;
  // With the error code overload, a path that cannot be checked counts as absent instead of
  // throwing.
  if (!bundle || !fs::exists(*bundle, ec)) {
    return error_response(409, "No support report has been created in this session yet.");
  }
  std::vector<std::string> argv;
  std::optional<std::string> note;
  switch (platform) {
    case Platform::macos:
      argv = {"open", "-R", *bundle};
      break;
    case Platform::windows: {
      std::string windows_path = *bundle;
      // Explorer expects backslashes in the path it selects: C:/logs/a becomes C:\logs\a.
      for (char& c : windows_path) {
        if (c == '/') c = '\\';
      }
      argv = {"explorer", "/select,", windows_path};
      break;
    }
    case Platform::linux:
      // xdg-open has no way to select a file, so the folder that holds the bundle is opened and
      // the note says so.
      argv = {"xdg-open", fs::path(*bundle).parent_path().string()};
      note = "Opened parent directory (Linux)";
      break;
    case Platform::other: {
      utsname system{};
      note = std::string(::uname(&system) == 0 ? system.sysname : "this system") +
             " reveal not supported";
      break;
    }
  }
  bool revealed = false;
  // An empty argv marks a platform without a reveal command; its note is already set.
  if (!argv.empty()) {
    try {
      instance.program_starter()(argv);
      revealed = true;
    } catch (const std::exception& e) {
      util::log_swallowed_failure(log(), "diagnostics: revealing the bundle", "not revealed");
      // Replaces an earlier note, so the Linux text about the opened folder is not sent when
      // nothing opened.
      note = e.what();
    }
  }
  Row answer = Row::object();
  answer["revealed"] = revealed;
  answer["bundle_path"] = *bundle;
  if (note) answer["note"] = *note;
  return json_response(200, answer);
}

}  // namespace lumatrove::server
