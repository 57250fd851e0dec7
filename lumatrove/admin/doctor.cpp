// The doctor's checks, probes and renderings.
#include "lumatrove/admin/doctor.h"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "lumatrove/db/connection.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/net.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/preview/worker_program.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/system/version.h"
#include "lumatrove/vision/dependencies.h"

namespace lumatrove::doctor {

namespace {

logging::Logger logger() {
  return logging::get_logger("doctor");
}

// Seven letters, so the literal's own terminator is the eighth byte that default_package_probe
// compares; a text of another length would break that eight-byte comparison.
constexpr const char* kGazetteerMagic = "LTGAZET";  // and a zero byte

// Ranks a status so that overall_status can compare two of them. A text outside the vocabulary
// ranks 0, level with PASS, so it can't displace the starting value.
int severity(const std::string& status) {
  if (status == "FAIL") return 2;
  if (status == "WARN") return 1;
  return 0;
}

// A missing key, a value that isn't a string and an empty string all read as "unknown". The order
// of the tests matters: the string is only borrowed once its type is known.
std::string text_or_unknown(const Row& info, const char* key) {
  const auto it = info.find(key);
  if (it == info.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return "unknown";
  }
  return it->get<std::string>();
}

// Keeps a blank fact visible in the report: when uname fails, the platform line reads "? ?"
// instead of being empty.
std::string or_question_mark(const std::string& text) {
  return text.empty() ? "?" : text;
}

// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as GCC.
// The library part is left out when neither macro is defined.
std::string toolchain() {
#if defined(__clang__)
  std::string text = "Clang " __clang_version__;
#elif defined(__GNUC__)
  std::string text = "GCC " __VERSION__;
#else
  std::string text = "unknown compiler";
#endif
#ifdef __GLIBCXX__
  text += ", libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
  return text + ", C++ " + std::to_string(__cplusplus);
}

db::Connection memory_database(const char* label) {
  // The name is only a label: the database lives in memory and nothing touches the disk.
  return db::Connection::open(label,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
}

// Leaves the guidance empty, as a passing check has nothing to advise.
CheckResult pass(std::string name, std::string detail) {
  return {std::move(name), "PASS", std::move(detail), ""};
}

// Asks the given probe once and turns its answer into a result. With default_writable the question
// has an effect: a missing directory is created on the way.
CheckResult writable_check(const std::string& name, const fs::path& path,
                           const std::function<bool(const fs::path&)>& writable,
                           const std::string& guidance) {
  if (writable(path)) return pass(name, path.string());
  return {name, "FAIL", "cannot write to " + path.string(), guidance};
}

// The catalog probe: one query through a read-only address, so it never creates or changes the
// file, whatever characters its folder's name holds.
CheckResult database_check(const fs::path& db_path) {
  const std::string name = "database";
  std::error_code ec;
  // Tested before opening, because a read-only open can't create the file and would turn a plain
  // first run into a FAIL. As a WARN it leaves the exit code at 0.
  if (!fs::exists(db_path, ec)) {
    return {name, "WARN", "no database yet (first run) -- it is created on first scan", ""};
  }
  try {
    db::Connection conn = db::open_db_uri_readonly(db::read_only_uri(db_path), 5000);
    // SQLite opens a file lazily, so a file that isn't a database is usually noticed only by the
    // first read. The query is there to force that read; its answer is not used.
    conn.query_one("SELECT name FROM sqlite_master LIMIT 1");
    conn.close();
  } catch (const db::SqliteError& e) {
    return {name, "FAIL", std::string("database exists but could not be read: ") + e.what(),
            "The database file is unreadable or corrupt. Move it aside and let Lumatrove create "
            "a fresh one, or restore a backup."};
  }
  const auto size = fs::file_size(db_path, ec);
  // The catalog has been read by now, so a size that can't be had doesn't change the verdict; it
  // shows as -1 bytes.
  const std::int64_t bytes = ec ? -1 : static_cast<std::int64_t>(size);
  return pass(name, "opened and read OK (" + std::to_string(bytes) + " bytes)");
}

// Sorts the libraries into present and missing, keeping their listed order in both. One missing
// library is enough for a WARN, but the result is never a FAIL, since vision is optional.
CheckResult vision_deps_check(const std::function<bool(const std::string&)>& installed) {
  std::vector<std::string> present, missing;
  for (const char* library : kVisionLibraries) {
    // Set before the try, so a lookup that throws leaves it false and the loop goes on with the
    // next library.
    bool found = false;
    try {
      found = installed(library);
    } catch (...) {
      util::log_swallowed_failure(logger(), "vision library lookup", "counted as not installed");
    }
    (found ? present : missing).emplace_back(library);
  }
  if (missing.empty()) {
    return pass("vision_deps", "optional vision deps present: " + util::join(present, ", "));
  }
  return {"vision_deps", "WARN", "optional vision deps not installed: " + util::join(missing, ", "),
          "This is expected in the private beta; vision is off by default and these are only "
          "needed to opt in."};
}

CheckResult disk_space_check(std::int64_t free_bytes) {
  const std::string name = "disk_space";
  // Must come before the comparison below: the -1 that stands for "unknown" is also under the
  // minimum and would be reported as low space.
  if (free_bytes < 0) return {name, "WARN", "could not determine free disk space", ""};
  // The minimum itself is enough: 209715199 bytes warn, 209715200 pass.
  if (free_bytes < kMinFreeDiskBytes) {
    return {name, "WARN", "low free disk space: " + std::to_string(free_bytes) + " bytes",
            "Free up space; scanning and indexing need room to grow."};
  }
  return pass(name, std::to_string(free_bytes) + " bytes free");
}

// Looks for both files before answering, so one result can name two missing paths, joined by "; ".
CheckResult launcher_layout_check(const fs::path& launcher, const fs::path& requirements) {
  std::vector<std::string> missing;
  std::error_code ec;
  for (const fs::path& path : {launcher, requirements}) {
    if (!fs::exists(path, ec)) missing.push_back("missing " + path.string());
  }
  if (missing.empty()) return pass("launcher_layout", "launcher + requirements present");
  return {"launcher_layout", "WARN", util::join(missing, "; "),
          "The double-click launcher files were not found. You can still run Lumatrove with "
          "'lumatrove serve'."};
}

}  // namespace

// The guidance is written even when empty, so a reader of the JSON finds the same four keys on
// every check.
Row CheckResult::to_json() const {
  Row row = Row::object();
  row["name"] = name;
  row["status"] = status;
  row["detail"] = detail;
  row["guidance"] = guidance;
  return row;
}

// Each fact falls back on its own. If the SQLite probe fails, the text stays "?", no number is
// parsed, and the version 0.0.0 later fails the runtime check; if uname fails, system and machine
// stay empty.
PlatformInfo current_platform_info() {
  PlatformInfo info;
  std::string sqlite = "?";
  try {
    db::Connection conn = memory_database("version-probe");
    sqlite = conn.scalar("SELECT sqlite_version()").get<std::string>();
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "SQLite version probe", "version shown as ?");
  }
  // The zeros are needed because sscanf leaves the numbers it can't match untouched: "3.30" gives
  // 3, 30, 0 and "?" gives 0, 0, 0.
  int parts[3] = {0, 0, 0};
  std::sscanf(sqlite.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  info.runtime_version_info = {parts[0], parts[1], parts[2]};
  info.runtime_version = std::string(kRuntimeName) + " " + sqlite + " (" + toolchain() + ")";
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.system = names.sysname;
    info.machine = names.machine;
  }
  return info;
}

// First settles every input, from the options or the real probes, then appends one result per
// check. The order is part of the output, and it matters for the effects too: the write checks may
// create the data, log and database folders before the database and disk checks look at them.
std::vector<CheckResult> run_checks(const DoctorOptions& options) {
  const fs::path data_dir = options.data_dir.value_or(logging::default_data_dir());
  // Derived from the data directory settled just above, so an option that moves only the data
  // directory moves the catalog with it.
  const fs::path db_path = options.db_path.value_or(paths::db_path_for(data_dir));
  const Row info = options.build_info.value_or(lumatrove::build_info(false));
  // value_or evaluates its argument in any case, so the real machine is probed even when the
  // options bring their own facts. The same holds for the other defaults given this way.
  const PlatformInfo platform = options.platform_info.value_or(current_platform_info());
  const auto writable = options.writable_fn ? options.writable_fn : default_writable;
  const auto disk_free = options.disk_free_fn ? options.disk_free_fn : default_disk_free;
  const auto installed = options.find_spec_fn
                             ? options.find_spec_fn
                             : std::function<bool(const std::string&)>(vision::component_present);
  const auto port_free =
      options.port_check_fn ? options.port_check_fn : [](const std::string& host, int port) {
        return util::port_available(host, port);
      };
  const auto fts5 = options.fts5_fn ? options.fts5_fn : fts5_available;
  // Settled before the package probe, whose default captures it by value; the page probed there
  // and the page looked for by the ui_assets check are therefore the same.
  const fs::path ui_index = options.ui_index_path.value_or(paths::default_page_file());
  const auto package_probe =
      options.package_probe_fn
          ? options.package_probe_fn
          : std::function<void()>([ui_index] { default_package_probe(ui_index); });
  const fs::path launcher_path =
      options.launcher_path.value_or(paths::executable_dir() / "lumatrove");
  const fs::path requirements =
      options.requirements_path.value_or(paths::pinned_dependency_list());
  const fs::path log_dir = data_dir / paths::kLogDirName;
  // A bare file name such as "x.db" has no parent part, and the folder that then matters is the
  // current one.
  const fs::path db_parent = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  const std::string address = options.host + ":" + std::to_string(options.port);

  std::vector<CheckResult> results;
  results.push_back(pass("version", "Lumatrove " + text_or_unknown(info, "app_version") +
                                        " (commit " + text_or_unknown(info, "build_commit") + ")"));

  const auto& v = platform.runtime_version_info;
  // Pairs compare the major number first and the minor only on a tie: 3.29 fails, 3.30 passes, and
  // 4.0 passes although 0 is below 30. The micro number plays no part.
  if (std::pair(v[0], v[1]) >= std::pair(kMinRuntimeMajor, kMinRuntimeMinor)) {
    results.push_back(pass("runtime_version", or_question_mark(platform.runtime_version)));
  } else {
    const std::string minimum =
        std::to_string(kMinRuntimeMajor) + "." + std::to_string(kMinRuntimeMinor);
    results.push_back({"runtime_version", "FAIL",
                       std::string(kRuntimeName) + " " + std::to_string(v[0]) + "." +
                           std::to_string(v[1]) + "." + std::to_string(v[2]) + " is too old",
                       std::string("Install ") + kRuntimeName + " " + minimum + " or newer."});
  }

  results.push_back(pass(
      "platform", or_question_mark(platform.system) + " " + or_question_mark(platform.machine)));

  try {
    package_probe();
    results.push_back(pass("package_import", "lumatrove importable"));
  } catch (const std::exception& e) {
    results.push_back({"package_import", "FAIL",
                       std::string("could not import lumatrove: ") + e.what(),
                       "Run from the Lumatrove source tree or reinstall."});
  } catch (...) {
    // An injected probe may throw something that isn't a std::exception. Without this clause it
    // would leave run_checks and the remaining checks would be lost.
    results.push_back({"package_import", "FAIL", "could not import lumatrove: unknown error",
                       "Run from the Lumatrove source tree or reinstall."});
  }

  // A plain statement of the path in use, which can't fail; whether it can be written is the next
  // result.
  results.push_back(pass("data_dir", data_dir.string()));
  results.push_back(writable_check(
      "data_dir_writable", data_dir, writable,
      "Fix permissions on the data directory, or set LUMATROVE_DATA_DIR to a writable location."));
  results.push_back(writable_check("log_dir_writable", log_dir, writable,
                                   "Fix permissions on the log directory."));
  results.push_back(writable_check("db_parent_writable", db_parent, writable,
                                   "Fix permissions on the database directory."));
  // Comes after the write check of the parent folder, so on a first run the folder may exist by
  // now while the file still doesn't.
  results.push_back(database_check(db_path));
  results.push_back(pass("server_bind", address));

  // A busy port is a warning, so having another instance running doesn't by itself make the exit
  // code 1.
  if (port_free(options.host, options.port)) {
    results.push_back(pass("port_available", address + " free"));
  } else {
    results.push_back({"port_available", "WARN", address + " is in use",
                       "Another Lumatrove may be running. The launcher will pick a nearby free "
                       "port, or stop the other instance."});
  }

  // Vision switched on is reported as a WARN, which means the overall status of such a run is at
  // least WARN even when nothing is amiss.
  if (options.enable_vision) {
    results.push_back({"vision_default", "WARN", "vision is ENABLED",
                       "Vision was explicitly enabled; expect a one-time model download and "
                       "background image processing."});
  } else {
    results.push_back(pass("vision_default", "disabled by default (no model download)"));
  }
  results.push_back(vision_deps_check(installed));

  if (fts5()) {
    results.push_back(pass("sqlite_fts5", "FTS5 available"));
  } else {
    results.push_back({"sqlite_fts5", "FAIL", "this program's SQLite lacks FTS5",
                       "Full-text search needs SQLite compiled with FTS5. Build Lumatrove "
                       "against an SQLite library that includes the FTS5 module."});
  }

  results.push_back(disk_space_check(disk_free(data_dir)));

  std::error_code ec;
  // With the default package probe, a missing page gives two failures, package_import and this
  // one. A page that exists but is empty fails only the package probe, because just its existence
  // is tested here.
  if (fs::exists(ui_index, ec)) {
    results.push_back(pass("ui_assets", ui_index.string()));
  } else {
    results.push_back({"ui_assets", "FAIL", "UI asset missing: " + ui_index.string(),
                       "The installation is incomplete; re-extract Lumatrove."});
  }
  results.push_back(launcher_layout_check(launcher_path, requirements));
  return results;
}

// Starts at PASS and moves up only on a strictly higher rank: PASS, WARN, FAIL, WARN ends as FAIL.
std::string overall_status(const std::vector<CheckResult>& results) {
  std::string worst = "PASS";
  for (const CheckResult& result : results) {
    if (severity(result.status) > severity(worst)) worst = result.status;
  }
  return worst;
}

// Looks at the results themselves, so a list holding nothing worse than warnings gives 0.
int exit_code(const std::vector<CheckResult>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const CheckResult& r) { return r.status == "FAIL"; })
             ? 1
             : 0;
}

// Pass the build facts that run_checks was given; otherwise the version in the document's head can
// differ from the one in its "version" check.
Json to_json(const std::vector<CheckResult>& results, const std::optional<Row>& build_info) {
  const Row info = build_info.value_or(lumatrove::build_info(false));
  Json doc = Json::object();
  doc["schema"] = kDoctorSchema;
  doc["app_version"] = text_or_unknown(info, "app_version");
  doc["build_commit"] = text_or_unknown(info, "build_commit");
  // Only the overall status is lowered: a document can say "warn" here while its checks say
  // "WARN".
  doc["overall"] = util::to_lower_ascii(overall_status(results));
  Json checks = Json::array();
  for (const CheckResult& result : results) checks.push_back(result.to_json());
  doc["checks"] = checks;
  return doc;
}

// Goes through the results twice, because the widest name must be known before the first line can
// be padded. Widths count code points, not bytes, so names outside ASCII still line up.
std::string format_text(const std::vector<CheckResult>& results) {
  std::size_t width = 0;
  for (const CheckResult& result : results) width = std::max(width, util::cp_count(result.name));
  std::vector<std::string> lines = {"Lumatrove doctor", "==================="};
  int failed = 0, warned = 0;
  for (const CheckResult& result : results) {
    std::string line = "[" + util::cp_pad_right(result.status, 4) + "] " +
                       util::cp_pad_right(result.name, width) + "  " + result.detail;
    // With an empty detail the line would end in the padding. The line starts with "[", so the
    // search finds a character and the erase can't swallow the whole line.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(std::move(line));
    const bool flagged = result.status == "WARN" || result.status == "FAIL";
    if (flagged && !result.guidance.empty()) {
      lines.push_back(std::string(9, ' ') + "-> " + result.guidance);
    }
    // A true comparison adds 1 and a false one 0.
    failed += result.status == "FAIL";
    warned += result.status == "WARN";
  }
  lines.emplace_back("");
  lines.push_back("Overall: " + overall_status(results) + " (" + std::to_string(failed) +
                  " FAIL, " + std::to_string(warned) + " WARN, " + std::to_string(results.size()) +
                  " checks)");
  return util::join(lines, "\n");
}

// Tries a real write instead of reading permission bits, which say nothing about a read-only or
// full file system. A directory created here stays; the probe file doesn't outlive a successful
// call.
bool default_writable(const fs::path& path) {
  try {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The error code decides, not the return value of create_directories, which is also false when
    // the directory was there already.
    if (ec || !fs::is_directory(path, ec)) return false;
    const fs::path probe = path / kProbeFileName;
    {
      std::ofstream file(probe, std::ios::binary | std::ios::trunc);
      if (!file) return false;
      file << "ok";
      // The two bytes may still sit in the stream's buffer, so a full disk can show up only at the
      // close. That is why the stream is tested again afterwards and a half-written probe is
      // removed.
      file.close();
      if (!file) {
        fs::remove(probe, ec);
        return false;
      }
    }
    // The removal counts as part of the test, and it runs before the error code is read. A probe
    // file that has vanished in the meantime also gives false.
    return fs::remove(probe, ec) && !ec;
  } catch (...) {
    util::log_swallowed_failure(logger(), "write probe", "reported as not writable");
    return false;
  }
}

std::int64_t default_disk_free(const fs::path& path) {
  try {
    fs::path current = path;
    std::error_code ec;
    // Climbs until a directory exists: for "/data/a/b" with only "/data" present, it stops at
    // "/data". A relative path can climb to the empty path, which is then measured as ".".
    while (!current.empty() && !fs::is_directory(current, ec)) {
      const fs::path parent = current.parent_path();
      // A root is its own parent; without this exit the loop would not end there.
      if (parent == current) break;
      current = parent;
    }
    const fs::space_info space = fs::space(current.empty() ? fs::path(".") : current, ec);
    if (ec) return -1;
    // The available figure is what an unprivileged process may use, which can be less than the
    // free blocks. The error code left by the climb doesn't matter, as the space call sets it
    // afresh.
    return static_cast<std::int64_t>(space.available);
  } catch (...) {
    util::log_swallowed_failure(logger(), "free-space probe", "free space unknown");
    return -1;
  }
}

// Tries the feature instead of reading build options. The table lives in the in-memory database
// and goes away with the connection.
bool fts5_available() {
  try {
    db::Connection conn = memory_database("fts5-probe");
    conn.execute("CREATE VIRTUAL TABLE _fts5_probe USING fts5(x)");
    return true;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "FTS5 probe", "reported as unavailable");
    return false;
  }
}

// Checks the page, the worker, the modules and then the gazetteer, and stops at the first problem,
// so one call reports one missing piece.
void default_package_probe(const fs::path& ui_index_path) {
  // Reads the whole page and not just its directory entry, so an unreadable or empty page counts
  // as missing.
  const auto page = util::read_file(ui_index_path);
  if (!page || page->empty())
    throw RuntimeError("the page " + ui_index_path.string() + " is missing");
  if (!preview::find_worker_executable()) {
    throw RuntimeError("the extraction worker program is missing");
  }
  // Presence only: loading the modules would cost the check the start-up it is there to vouch for.
  for (const util::ModuleInfo* module :
       {&imaging::imaging_libraries_slot().module(), &preview::preview_module(),
        &extractors::extractors_module()}) {
    if (!util::module_present(*module)) {
      throw util::ModuleMissing(module->file_name, module->libraries, module->purpose, "");
    }
  }
  // The gazetteer is optional; when installed, it must be one this program reads.
  const fs::path gazetteer = location::default_gazetteer_path();
  std::error_code ec;
  if (fs::exists(gazetteer, ec)) {
    std::ifstream file(gazetteer, std::ios::binary);
    char magic[8] = {};
    file.read(magic, sizeof magic);
    // A file shorter than eight bytes puts the stream into a failed state. Both strings are built
    // with an explicit length so that the final zero byte takes part in the comparison.
    if (!file || std::string(magic, 8) != std::string(kGazetteerMagic, 8)) {
      throw RuntimeError("the gazetteer " + gazetteer.string() + " is not in the gazetteer format");
    }
  }
}

}  // namespace lumatrove::doctor
