// The doctor: seventeen preflight checks of whether this computer can run Lumatrove, and their
// overall status, exit code, JSON document and text report.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/json.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::doctor {

namespace fs = std::filesystem;

inline constexpr const char* kDoctorSchema = "lumatrove.doctor/1";
inline constexpr std::int64_t kMinFreeDiskBytes = 209715200;  // 200 MiB
inline constexpr const char* kProbeFileName = ".lumatrove-doctor-write-test";
// The catalog engine this program is built on is the runtime whose version the doctor checks:
// SQLite 3.30 or later.
inline constexpr const char* kRuntimeName = "SQLite";
inline constexpr int kMinRuntimeMajor = 3;
inline constexpr int kMinRuntimeMinor = 30;
// The vision libraries, tensor runtime first, under the names the dependency report uses.
inline constexpr const auto& kVisionLibraries = vision::kVisionComponents;

// One check's outcome. `status` is "PASS", "WARN" or "FAIL"; only WARN and FAIL fill `guidance`.
struct CheckResult {
  std::string name;
  std::string status;
  std::string detail{};
  std::string guidance{};
  // {"name", "status", "detail", "guidance"}.
  Row to_json() const;
};

// The runtime and machine facts the checks report.
struct PlatformInfo {
  // SQLite's version with the compiler and C++ library the program was built with.
  std::string runtime_version;
  // SQLite's major, minor and micro numbers.
  std::array<int, 3> runtime_version_info{};
  std::string system;   // uname's system name
  std::string machine;  // uname's machine type
};

// The facts of this process: the linked SQLite, the build's toolchain, uname. Never throws.
PlatformInfo current_platform_info();

// Every outside fact enters through a member; empty members take the real probes and paths.
struct DoctorOptions {
  std::optional<fs::path> data_dir{};  // default: the launcher's data directory
  std::optional<fs::path> db_path{};   // default: data_dir/"lumatrove.db"
  std::string host = lumatrove::kDefaultHost;
  int port = lumatrove::kDefaultPort;
  bool enable_vision = false;
  std::optional<Row> build_info{};  // default: build_info without asking git
  std::optional<PlatformInfo> platform_info{};
  std::function<bool(const fs::path&)> writable_fn{};           // default: default_writable
  std::function<std::int64_t(const fs::path&)> disk_free_fn{};  // default: default_disk_free
  // Whether a vision library is built in and initialises; default: vision::component_present.
  std::function<bool(const std::string&)> find_spec_fn{};
  std::function<bool(const std::string&, int)> port_check_fn{};  // default: port_available
  std::function<bool()> fts5_fn{};                               // default: fts5_available
  // Throws, saying what is missing, when the program's own resources are incomplete; default:
  // default_package_probe.
  std::function<void()> package_probe_fn{};
  std::optional<fs::path> ui_index_path{};  // default: the page the server serves
  // The installed layout: the program that starts the launcher, and the set-up's package list.
  std::optional<fs::path> launcher_path{};      // default: "lumatrove" beside this program
  std::optional<fs::path> requirements_path{};  // default: the launcher's pinned list
};

// Runs the seventeen checks in their fixed order. Its only writes are the writable probe's (which
// creates a missing directory and one probe file it removes). A problem found is a result, never
// an error: never throws for what it finds. Starts no thread, no server, no network request.
std::vector<CheckResult> run_checks(const DoctorOptions& options = {});

// The most severe status of the list ("PASS" when empty; an unknown status counts as PASS).
std::string overall_status(const std::vector<CheckResult>& results);
// 1 when any result is "FAIL", else 0.
int exit_code(const std::vector<CheckResult>& results);
// The "lumatrove.doctor/1" document; `build_info` defaults to build_info without asking git.
Json to_json(const std::vector<CheckResult>& results,
             const std::optional<Row>& build_info = std::nullopt);
// The text report, lines joined by line feeds without a final one.
std::string format_text(const std::vector<CheckResult>& results);

// Creates the directory (and parents), writes and deletes the probe file in it; true when all of
// that worked. Never throws.
bool default_writable(const fs::path& path);
// Free bytes of the file system holding the nearest existing ancestor of `path`; -1 when the
// system refuses. Never throws.
std::int64_t default_disk_free(const fs::path& path);
// Whether an in-memory SQLite database accepts an FTS5 virtual table. Never throws.
bool fts5_available();
// Checks that the page reads, the extraction worker program is there, the image library
// initialises and an installed gazetteer has the gazetteer format; loads no model. Throws
// RuntimeError naming the first missing piece.
void default_package_probe(const fs::path& ui_index_path);

}  // namespace lumatrove::doctor
