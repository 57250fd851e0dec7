// The start-up readiness report.
#include "lumatrove/launcher/diagnose.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "lumatrove/admin/doctor.h"
#include "lumatrove/db/catalog_check.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/extractors/photo.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/system/version.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"

namespace lumatrove::launcher {

namespace {

// Collects the state of database, port, core parts, vision, optional parts and log folder into one
// JSON object and prints it as JSON or as text. run_diagnose has build_diagnose_report fill the
// object, and both output forms and the exit code are taken from it, so they cannot disagree. Most
// yes-or-no checks run through this wrapper, which turns anything thrown into false, so a broken
// component shows as absent instead of ending the report. Members set in the seams replace the
// real checks.
bool probe(const std::function<bool()>& check) {
  try {
    return check();
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("launch"), "diagnose probe",
                                "reported as absent");
    return false;
  }
}

Json default_optional(const ToolFinder& which) {
  const bool images = probe([] { return imaging::image_library_ready(); });
  Json optional = Json::object();
  // HEIC previews build on the image library, so the decoder is asked about only when that is
  // ready; "heic_previews" is never true while "previews" is false.
  optional["heic_previews"] = images && probe([] { return extractors::heif_decoder_available(); });
  optional["previews"] = images;
  // Text recognition needs both the extractor and the tesseract program; the program is not looked
  // for when the extractor is unavailable.
  optional["ocr"] = probe([] { return extractors::ocr::is_available(); }) &&
                    probe([&] { return which("tesseract"); });
  optional["video_metadata"] = probe([&] { return which("ffprobe"); });
  optional["geocoder"] = probe([] { return location::is_available(); });
  return optional;
}

std::string schema_state(const std::string& path) {
  try {
    // Opened read-only, so that looking at the catalogue cannot create or change it.
    db::Connection conn = db::open_db_uri_readonly(db::read_only_uri(path), 1000);
    const Json n = conn.scalar(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('files', 'scans')");
    // Table names are unique in a database, so the count is 2 when both tables exist; 1 or 0 gives
    // "incomplete". The type is tested first because get would throw for a value that is not a
    // number.
    return n.is_number_integer() && n.get<std::int64_t>() >= 2 ? "present" : "incomplete";
  } catch (const std::exception& e) {
    util::log_swallowed_failure(logging::get_logger("launch"), "diagnose schema check",
                                "reported as unreadable", logging::Level::DEBUG);
    return std::string("unreadable (") + e.what() + ")";
  }
}

// The compiler and standard library the program was built with, as its "runtime".
std::string runtime_name() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested for before GCC.
  return "Clang";
#elif defined(__GNUC__)
  return "GCC";
#else
  return "C++";
#endif
}

// Tests in the same order as runtime_name, so that name and version describe the same compiler.
std::string runtime_version() {
#if defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "0.0.0";
#endif
}

// Only the boolean true gives "yes"; null, text or another value gives "no" instead of an
// exception.
std::string yes_no(const Json& value) {
  return value == true ? "yes" : "no";
}

// Text is taken as it is, because dumps would put quotes around it; other values, such as the port
// number, are printed as JSON.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : util::dumps(value);
}

}  // namespace

bool logs_dir_writable(const fs::path& log_dir) {
  std::error_code ec;
  // A folder that does not exist counts as not writable, and the write check is then not called.
  return fs::is_directory(log_dir, ec) && doctor::default_writable(log_dir);
}

// Names only what departs from the defaults: port 9000 and a database not given by --db lead to
// "lumatrove launch --port 9000", if 9000 is not the default. A database found in another way is
// left out.
std::string likely_command(const std::string& db_source, const std::string& db_path,
                           const LaunchOptions& options) {
  std::vector<std::string> words = {"lumatrove", "launch"};
  if (db_source == "--db") words.push_back("--db " + db_path);
  if (options.port != kDefaultPort) words.push_back("--port " + std::to_string(options.port));
  return util::join(words, " ");
}

Json build_diagnose_report(const LaunchOptions& options, const DiagnoseSeams& seams) {
  // An empty seam would throw when called, so this and the next two fall back to the real function
  // here, once for all later uses.
  const HttpGet get = seams.http_get
                          ? seams.http_get
                          : HttpGet([](const std::string& url) { return http_get_json(url); });
  const PortProbe port_free = seams.port_free ? seams.port_free : PortProbe(port_available);
  const ToolFinder which = seams.which ? seams.which : ToolFinder([](const std::string& name) {
    return tools::find_tool(name).has_value();
  });
  const Row build = lumatrove::build_info(false);

  const auto [db_path, source] = db::resolve_db_argument(options.db);
  const db::DbResolution db = db::check_db(db_path, source);
  Json database = Json::object();
  // The shortened path is for display only; the schema check, the comparison with a running
  // instance and the likely command use the full db.path.
  database["path"] = db::shorten(db.path, options.verbose, seams.home);
  database["source"] = db.source;
  database["state"] = db.state;
  database["size_bytes"] = db.size;
  // The schema is queried only for a database that passed check_db, so a missing file reads
  // "not-checked" and not as an opening error.
  database["schema"] = db.state == db::kDbOk ? schema_state(db.path) : "not-checked";

  Json port = Json::object();
  port["host"] = options.host;
  port["port"] = options.port;
  // Two questions in turn: is the port free, and if not, does a Lumatrove answer there. A port
  // check that throws counts as not free, so the second question then decides. A free port is not
  // asked for an instance.
  if (probe([&] { return port_free(options.host, options.port); })) {
    port["state"] = "free";
  } else if (const auto answer = probe_instance(options.host, options.port, get)) {
    // A running instance is told apart by whether it serves the database resolved above, which
    // decides between the same and another catalogue.
    port["state"] = serves_catalog(*answer, db.path) ? "lumatrove-running-same-catalogue"
                                                     : "lumatrove-running-other-catalogue";
  } else {
    port["state"] = "occupied-by-non-lumatrove";
  }

  Json core = Json::object();
  core["sqlite_fts5"] = probe(seams.fts5_fn ? seams.fts5_fn : doctor::fts5_available);
  std::error_code ec;
  // With ec given, a page file that cannot be examined reads as missing instead of throwing.
  core["ui_assets"] =
      fs::is_regular_file(seams.page_file.value_or(server::default_page_file()), ec);

  const std::vector<std::string> missing = vision_missing_deps(seams.find_spec);
  // The cache is looked at only when the components are there to use a model.
  const bool cached = missing.empty() && probe(seams.model_cached_fn ? seams.model_cached_fn : [] {
                        return vision_model_cached();
                      });
  Json vision = Json::object();
  vision["dependencies"] = missing.empty() ? "present" : "missing: " + util::join(missing, ", ");
  // "not-found" also appears when components are missing, because the cache was not looked at
  // then.
  vision["model_cache"] = cached ? "cached" : "not-found";
  vision["auto_would_enable"] = missing.empty() && cached;

  Json optional = seams.optional_fn ? seams.optional_fn() : default_optional(which);

  const fs::path data_dir = options.data_dir.value_or(default_data_dir());
  const fs::path log_dir = data_dir / kLogDirName;
  Json logs = Json::object();
  logs["path"] = db::shorten(log_dir.string(), options.verbose, seams.home);
  logs["writable"] =
      seams.logs_writable ? seams.logs_writable(log_dir) : logs_dir_writable(log_dir);

  Json report = Json::object();
  report["schema"] = kDiagnoseSchema;
  // A missing build entry becomes empty text, so the key is present in the report in either case.
  report["app_version"] = build.value("app_version", Json(""));
  report["build_commit"] = build.value("build_commit", Json(""));
  report["runtime_version"] = runtime_version();
  report["database"] = database;
  report["port"] = port;
  report["core"] = core;
  report["vision"] = vision;
  report["optional"] = optional;
  report["logs_dir"] = logs;
  report["safe_mode_available"] = true;
  report["likely_command"] = likely_command(db.source, db.path, options);
  return report;
}

// Expects the sections that build_diagnose_report writes and reads their keys directly; operator[]
// on a constant object does not add a missing key, so a key renamed there has to be renamed here
// too.
std::string format_diagnose_text(const Json& report) {
  const Json& db = report["database"];
  const Json& port = report["port"];
  const Json& core = report["core"];
  const Json& vision = report["vision"];
  const Json& optional = report["optional"];
  const Json& logs = report["logs_dir"];
  const std::string title = "Lumatrove startup diagnostics";
  std::vector<std::string> lines;
  lines.push_back(title);
  // The underline is as long as the title, 29 characters; counting bytes is right because the
  // title is plain ASCII.
  lines.push_back(std::string(title.size(), '='));
  lines.push_back("Lumatrove " + text_of(report["app_version"]) + " (commit " +
                  text_of(report["build_commit"]) + ")  ·  " + runtime_name() + " " +
                  text_of(report["runtime_version"]));
  lines.push_back("");
  lines.push_back("Catalog: " + text_of(db["path"]) + "  [" + text_of(db["source"]) + "]");
  lines.push_back("  state:  " + text_of(db["state"]) + "  (" +
                  util::thousands(db["size_bytes"].get<std::int64_t>()) + " bytes)");
  lines.push_back("  schema: " + text_of(db["schema"]));
  lines.push_back("");
  lines.push_back("Port " + text_of(port["host"]) + ":" + text_of(port["port"]) + ": " +
                  text_of(port["state"]));
  lines.push_back("");
  lines.push_back("Core:      FTS5 " + yes_no(core["sqlite_fts5"]) + " · UI assets " +
                  yes_no(core["ui_assets"]));
  lines.push_back("Vision:    dependencies " + text_of(vision["dependencies"]) + " · model cache " +
                  text_of(vision["model_cache"]) +
                  " · auto would enable: " + yes_no(vision["auto_would_enable"]));
  // These keys are read with a default of false, since a replaced optional_fn may leave some out;
  // they then print as "no".
  lines.push_back("Optional:  previews " + yes_no(optional.value("previews", Json(false))) +
                  " · HEIC " + yes_no(optional.value("heic_previews", Json(false))) + " · OCR " +
                  yes_no(optional.value("ocr", Json(false))) + " · video metadata " +
                  yes_no(optional.value("video_metadata", Json(false))) + " · geocoder " +
                  yes_no(optional.value("geocoder", Json(false))));
  lines.push_back("Logs dir:  " + text_of(logs["path"]) +
                  " (writable: " + yes_no(logs["writable"]) + ")");
  lines.push_back("");
  lines.push_back("Likely startup command: " + text_of(report["likely_command"]));
  lines.push_back("");
  lines.push_back(
      "This diagnostic performed no writes, started no server, and made no network request.");
  // Joining puts no line end after the last line; run_diagnose adds it.
  return util::join(lines, "\n");
}

int run_diagnose(const LaunchOptions& options, bool json_output, const DiagnoseSeams& seams) {
  std::ostream& out = seams.out ? *seams.out : std::cout;
  try {
    const Json report = build_diagnose_report(options, seams);
    if (json_output) {
      util::DumpOptions pretty;
      // Sorted keys and a fixed indent keep the layout the same from run to run, which makes two
      // reports easy to compare.
      pretty.indent = 2;
      pretty.sort_keys = true;
      pretty.ensure_ascii = false;
      out << util::dumps(report, pretty) << '\n';
    } else {
      out << format_diagnose_text(report) << '\n';
    }
    out.flush();
    const std::string state = report["database"]["state"].get<std::string>();
    // Only these four states block a start; another state does not by itself change the exit code.
    const bool blocked = state == db::kDbMissing || state == db::kDbUnreadable ||
                         state == db::kDbNotWritable || state == db::kDbNotSqlite;
    // The exit code is 1 for a blocked database, missing FTS5 or a missing page file. A busy port,
    // absent vision or optional parts and an unwritable log folder are reported but still give 0.
    if (blocked || report["core"]["sqlite_fts5"] != true || report["core"]["ui_assets"] != true) {
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // A failure while building or formatting the report becomes one line on the same stream and
    // exit code 1, so the caller sees no standard exception from that work.
    out << "Lumatrove startup diagnostics failed: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace lumatrove::launcher
