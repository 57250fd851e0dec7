// The support bundle: a small ZIP of operational diagnostics with paths and secrets redacted.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/module_loader.h"

namespace lumatrove::support_bundle {

namespace fs = std::filesystem;

// Something already exists at the bundle's output path and overwriting was not asked for.
class FileExistsError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "FileExistsError"; }
};

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kManifestSchema = "lumatrove.support-bundle/1";
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8765;
// The permission bits 0644 in the upper half of a member's external attributes.
inline constexpr std::uint32_t kMemberExternalAttributes = 0644u << 16;
// Placeholder of every secret text found in a member.
inline constexpr const char* kSecretPlaceholder = "<SECRET>";
// How the bundle names the runtime this program runs on.
inline constexpr const char* kRuntimeName = "C++ runtime";

// What a bundle holds and what it never holds, in the order the page lists them.
extern const std::array<std::string, 7> kIncludedSummary;
extern const std::array<std::string, 12> kExcludedSummary;

// One member's collection record. `arcname` is "logs/" for the missing-logs record; `status` is
// "ok", "error" or "missing"; `bytes_written` counts the member's UTF-8 bytes after redaction.
struct Component {
  std::string arcname;
  std::string status = "ok";
  std::string error;
  std::int64_t bytes_written = 0;
};

// A written bundle: the ZIP's path, the components in collection order and the manifest as
// written.
struct BundleResult {
  fs::path path;
  std::vector<Component> components;
  Json manifest;
};

// Replaces raw texts by placeholders, longest raw text first, so a root inside the home directory
// becomes its root placeholder rather than "<HOME>" and the rest. Immutable; thread-safe.
class Redactor {
 public:
  using Mapping = std::vector<std::pair<std::string, std::string>>;
  // Drops pairs with an empty raw text; equal lengths keep their given order.
  Redactor(bool enabled, Mapping mapping);
  // `text` unchanged when disabled or empty; otherwise every occurrence of each raw text replaced.
  std::string apply(std::string_view text) const;
  bool enabled() const { return enabled_; }
  const Mapping& mapping() const { return mapping_; }

 private:
  bool enabled_;
  Mapping mapping_;
};

// The bundle's redactor: the distinct non-empty roots in descending code-point order as
// "<ROOT_1>", "<ROOT_2>", ..., then `data_dir` as "<DATA_DIR>" and `home` as "<HOME>" when not
// empty.
Redactor build_redactor(bool enabled, const std::string& home, const std::string& data_dir,
                        const std::vector<std::string>& roots);

// What the doctor is run with when the caller gives no doctor document.
struct DoctorRequest {
  fs::path data_dir;
  fs::path db_path;
  std::string host;
  int port = kDefaultPort;
  bool enable_vision = false;
  Row build_info;
};
// Answers the doctor's JSON document; may throw (the bundle then records "doctor failed: ...").
using DoctorRunner = std::function<Json(const DoctorRequest&)>;

// The inputs of create_bundle; every member is optional. Paths are used as given.
struct BundleOptions {
  // A file or a directory (an existing one, or a text ending in a separator); default the
  // time-stamped name in the current directory.
  std::optional<fs::path> output;
  // Default: LUMATROVE_DATA_DIR when set and not empty, else ".lumatrove" in the home directory.
  std::optional<fs::path> data_dir;
  // Default: "lumatrove.db" in the data directory.
  std::optional<fs::path> db_path;
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  // Recorded only.
  bool enable_vision = false;
  bool redact_paths = true;
  bool overwrite = false;
  // Epoch seconds; names the file and stamps the manifest. Default: now.
  std::optional<double> now;
  // {"app_version", "build_commit"}; default the build information without asking git.
  std::optional<Row> build_info;
  // The doctor's document; default: `run_doctor` (or the built-in doctor when that is empty).
  std::optional<Json> doctor_json;
  DoctorRunner run_doctor;
  // Whether a vision component ("libtorch", "clip") is present; default
  // vision::component_present. Both dependencies.json and the built-in doctor read it, so the two
  // never disagree.
  std::function<bool(const std::string&)> vision_probe;
  // Default: the user's home directory.
  std::optional<fs::path> home;
  // Texts that must never appear in the bundle (the running server's instance token, ...); they
  // are replaced by kSecretPlaceholder whether or not paths are redacted.
  std::vector<std::string> secrets;
};

// Writes the bundle and returns what it holds. A member that cannot be collected becomes an
// "error" component (missing logs a "missing" one) and the rest is still written. Throws
// FileExistsError "refusing to overwrite existing bundle: <path> (use overwrite)" when the output
// path exists and `overwrite` is false (nothing is done then), and also when another writer put a
// file there while this bundle was assembled (that file is kept); failures of the temporary
// directory, the ZIP writer, the output directory or the move propagate
// (std::filesystem::filesystem_error or RuntimeError). The temporary directory is always removed.
// Runs on the caller's thread; calls share no state. Built into the admin module
// (lumatrove-admin.so); the program calls it through bundle_writer().
BundleResult create_bundle(const BundleOptions& options = {});

// What the admin module brings: the bundle's writer over libzip. Thread-safe.
class BundleWriter {
 public:
  virtual ~BundleWriter() = default;
  // create_bundle.
  virtual BundleResult create_bundle(const BundleOptions& options) const = 0;
};

// The writer over libzip; defined in the module alone.
const BundleWriter& zip_bundle_writer();

// The program's slot, where the module's entry registers zip_bundle_writer().
util::ModuleSlot<BundleWriter>& bundle_writer_slot();
// The registered writer, the admin module loaded on first use. Throws util::ModuleMissing.
// Thread-safe.
inline const BundleWriter& bundle_writer() {
  return bundle_writer_slot().get();
}

// "lumatrove-support-<local %Y%m%d-%H%M%S>-<commit>.zip"; the commit ("unknown" when empty) with
// every path separator and blank replaced by "_".
std::string default_bundle_name(std::string_view build_commit, double when);

// No output: the default name in the current directory; an output ending in a separator or naming
// an existing directory: the default name inside it; a name not ending in ".zip" (any case): ".zip"
// appended; otherwise the output unchanged.
fs::path resolve_output_path(const std::optional<fs::path>& output, std::string_view default_name);

}  // namespace lumatrove::support_bundle
