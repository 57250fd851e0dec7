// GET /setup/status and POST /setup/catalogue.
#include "lumatrove/server/routes/setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "lumatrove/db/catalog_counts.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/database_copy.h"
#include "lumatrove/db/migrations.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/host.h"
#include "lumatrove/db/catalog_check.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/system/platform_labels.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// The length is given because the header's sixteenth byte is a NUL: built from the bare literal,
// the view would stop at 15 characters and never equal a 16-byte file head.
constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);
constexpr int kBusyTimeoutMs = 5000;

// The static is built on the first call, so no logger is needed during program start-up.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server.setup");
  return logger;
}

// Read through db::read_file_head: the candidate may be a catalog this process has open.
bool has_sqlite_header(const fs::path& path) {
  try {
    // The comparison covers length as well as bytes, so a head shorter than 16 bytes is no match.
    return db::read_file_head(path, kSqliteHeader.size()) == kSqliteHeader;
  } catch (const std::system_error&) {
    util::log_swallowed_failure(log(), "setup: reading a found file's header", path.string(),
                                "not offered as a catalog", logging::Level::DEBUG);
    return false;
  }
}

// The fraction keeps files written within the same second in order: 1700000000 s and 500000000 ns
// give 1700000000.5.
double modified_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Live files of a catalog opened read-only; null when they cannot be counted.
Json live_file_count(const fs::path& path) {
  try {
    return db::count_live_files_at(path, kBusyTimeoutMs);
  } catch (const db::SqliteError&) {
    // A file can carry the SQLite header and still lack what the count reads. Null keeps it in the
    // list with an unknown count, where 0 would claim an empty catalog. Other exceptions pass to
    // the caller, which drops the entry.
    util::log_swallowed_failure(log(), "setup: counting a found catalog's files", "count null",
                                logging::Level::DEBUG);
    return nullptr;
  }
}

// A member's text: missing, null or false give "", other values their JSON text.
std::string member_text(const Json& body, const char* key) {
  // Asking for a string outright would throw on other types. As text, an action of 12 becomes "12"
  // and fails the ordinary comparison in the handler.
  const auto it = body.find(key);
  if (it == body.end() || !truth_value(*it)) return "";
  return it->is_string() ? it->get<std::string>() : util::dumps(*it);
}

fs::path absolute_expanded(const std::string& text) {
  fs::path path(text);
  // "~/a/b.db" drops two characters and joins "a/b.db" to the home folder; for a lone "~" the min
  // gives 1, an empty remainder. "~name/x" is not expanded and counts as a relative path.
  if (text == "~" || text.starts_with("~/"))
    path = user_home() / text.substr(std::min<std::size_t>(2, text.size()));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // If the absolute form cannot be found, the path as typed is used. Normalising works on the text
  // alone, so "/a/../b/./c.db" becomes "/b/c.db" without the disk being read or links being
  // followed.
  return (ec ? path : absolute).lexically_normal();
}

// The link itself is looked at, not its target, so a dangling symbolic link also counts as taken,
// both for a new catalog and for a backup name.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The answer for a catalog that the check finds unusable, or nothing for "ok".
std::optional<Response> check_refusal(const db::DbResolution& check) {
  const std::string& state = check.state;
  if (state == db::kDbOk) return std::nullopt;
  if (state == db::kDbMissing)
    return error_response(404, "No file exists at this path.", "missing");
  if (state == db::kDbNotSqlite) {
    return error_response(400, "This file is not an Lumatrove catalog (not a SQLite database).",
                          "wrong-type");
  }
  if (state == db::kDbEmpty) {
    return error_response(
        400,
        "This file is empty (zero bytes) \u2014 almost certainly not the catalog you intended.",
        "empty");
  }
  if (state == db::kDbUnreadable || state == db::kDbNotWritable) {
    return error_response(400, "The catalog exists but cannot be used: " + check.detail,
                          "inaccessible");
  }
  // A state not handled above is refused too, with the state itself as the error code.
  return error_response(400, "The catalog cannot be opened (" + state + ").", state);
}

// A consistent copy of the catalog, what its log still holds included, with its times and
// permission bits, unless something is already there.
void copy_before_migration(const fs::path& catalog, int version) {
  // "/x/cat.db" at version 7 is copied to "/x/cat.db.pre-migration-v7.backup". The name does not
  // end in ".db", so found_catalogues leaves the copy out of its list.
  const fs::path backup =
      catalog.string() + ".pre-migration-v" + std::to_string(version) + ".backup";
  // A copy already made for this version stays, so a repeated attempt does not overwrite it.
  if (anything_at(backup)) return;
  db::copy_database(catalog, backup);
}

// Opening an existing catalog: the check, a read-only look at it, and the copy taken before an
// older schema is migrated.
std::optional<Response> prepare_open(const fs::path& path) {
  // Refusals of the check are returned, while a failed version read is thrown as an HttpError. An
  // empty result tells the handler to go on and open the file.
  if (auto refused = check_refusal(db::check_db(path.string(), "setup"))) return refused;
  std::optional<int> version;
  try {
    version = db::recorded_schema_version_at(path, kBusyTimeoutMs);
  } catch (const db::SqliteError& e) {
    throw HttpError(400, std::string("This SQLite file appears to be corrupt: ") + e.what(),
                    "corrupt");
  }
  // With a newest version of 12, a catalog at 9 is copied and one at 12 is not, nor is one without
  // a recorded version. A failed copy is logged and does not stop the opening.
  if (version && *version >= 1 && *version < db::newest_schema_version()) {
    try {
      copy_before_migration(path, *version);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "setup: pre-migration copy", "migrating without it");
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: each entry gets a cheap stat, then the newest, up to the limit, are read
// and counted. Files dropped in the second pass are not replaced, so the list may be shorter than
// the limit.
std::vector<Row> found_catalogues(const fs::path& dir) {
  struct Candidate {
    fs::path path;
    double modified = 0;
  };
  std::vector<Candidate> candidates;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || !util::to_lower_ascii(name).ends_with(".db")) continue;
      struct stat st {};
      // stat follows links, so a link to a regular file qualifies; a folder named "x.db" or a file
      // that has just vanished does not.
      if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      candidates.push_back({entry.path(), modified_seconds(st)});
    }
  } catch (const std::exception&) {
    // A failure partway through also discards the candidates gathered so far.
    util::log_swallowed_failure(log(), "setup: listing catalogs in " + dir.string(), "none found");
    return {};
  }
  // Sorting uses the times captured above, so the order stays consistent even if a file is written
  // meanwhile. Equal times keep their listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  if (candidates.size() > kFoundCatalogueLimit) candidates.resize(kFoundCatalogueLimit);

  std::vector<Row> found;
  for (const Candidate& candidate : candidates) {
    // The try sits inside the loop so that one bad file costs its own entry and not the whole
    // list.
    try {
      if (!has_sqlite_header(candidate.path)) continue;
      struct stat st {};
      // Read again so that size and time describe the same moment; a file gone since the first
      // pass is skipped.
      if (::stat(candidate.path.c_str(), &st) != 0) continue;
      Row entry = Row::object();
      entry["name"] = candidate.path.filename().string();
      // Links are resolved here but not in the name, so the two can end differently. A path that
      // no longer resolves throws, and the entry is skipped.
      entry["path"] = fs::canonical(candidate.path).string();
      entry["size"] = static_cast<std::int64_t>(st.st_size);
      entry["modified"] = modified_seconds(st);
      entry["file_count"] = live_file_count(candidate.path);
      found.push_back(std::move(entry));
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "setup: found catalog " + candidate.path.string(),
                                  "skipped", logging::Level::DEBUG);
    }
  }
  return found;
}

Response serve_setup_status(const SetupService& setup, const CatalogService& catalogs) {
  Json found = Json::array();
  try {
    // The guard here also covers finding the folder itself, which happens before found_catalogues
    // can catch anything.
    for (Row& entry : found_catalogues(paths::app_support_dir())) found.push_back(std::move(entry));
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "setup: found catalogs", "none offered");
  }
  std::string suggestion;
  try {
    suggestion = paths::default_catalogue_path().string();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "setup: default catalog path", "none suggested");
  }
  // Taken once, so the reason, the prior catalog and the null or filled catalogue_path below agree
  // with setup_required.
  const SetupService::Facts facts = setup.facts();
  const bool required = facts.required;
  Row doc = Row::object();
  doc["schema"] = kSetupStatusSchema;
  doc["found_catalogues"] = found;
  doc["setup_required"] = required;
  doc["setup_reason"] = facts.reason;
  doc["default_catalogue"] = suggestion;
  doc["catalogue_path"] = required ? Json(nullptr) : Json(catalogs.db_path());
  doc["prior_catalogue"] = util::or_null(facts.prior_catalogue);
  doc["prior_state"] = facts.prior_state;
  doc["platform"] = platform_labels::payload();
  return json_response(200, doc);
}

// Checks run from cheapest to most lasting: the request, the consent to switch, running work, then
// the file. The catalog in use changes after the chosen one has been opened and its schema
// applied.
Response handle_setup_catalogue(SetupService& setup, const Request& request) {
  Json body = Json::object();
  if (!request.body.empty()) {
    body = parse_body_json(request.body);
    if (!body.is_object()) body = Json::object();  // read as carrying neither member
  }
  const std::string action = util::to_lower_ascii(util::trim(member_text(body, "action")));
  const std::string path_text = util::trim(member_text(body, "path"));
  if (action != "create" && action != "open") {
    return error_response(400, "'action' must be 'create' or 'open'.");
  }
  if (path_text.empty()) return error_response(400, "'path' is required.");
  // Once a catalog is open, choosing another is a switch the caller must ask for, and never one
  // made under work that would go on writing the old catalog.
  if (!setup.setup_required() && !(body.contains("switch") && truth_value(body["switch"]))) {
    return error_response(409,
                          "A catalog is already open. To change to another catalog, ask for a "
                          "switch (\"switch\": true).",
                          "switch-not-requested");
  }
  // Asked before any folder, copy or schema is written, so this refusal leaves the disk as it was.
  if (const auto busy = setup.running_work()) return error_response(409, *busy, "busy");
  const fs::path path = absolute_expanded(path_text);

  if (action == "create") {
    if (anything_at(path)) {
      return error_response(
          409,
          "A file already exists at this location. Choose 'Open existing catalog' to "
          "use it, or pick a different name.",
          "exists");
    }
    try {
      if (path.has_parent_path()) util::create_private_directories(path.parent_path());
    } catch (const fs::filesystem_error& e) {
      throw HttpError(400, std::string("Cannot create the folder for the catalog: ") + e.what(),
                      "parent-unwritable");
    }
  } else if (auto refused = prepare_open(path)) {
    return std::move(*refused);
  }

  try {
    // Both actions meet here: a new file gets its tables, an older one is brought up to date. The
    // connection is closed before the switch.
    db::Connection conn = db::open_db(path);
    db::apply_schema(conn);
    conn.close();
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("The catalog could not be initialised: ") + e.what(),
                    "init-failed");
  }
  // Work may have started while the catalog was being checked and migrated.
  if (const auto busy = setup.running_work()) return error_response(409, *busy, "busy");
  // A busy answer just above leaves the prepared file on disk and the current catalog in use.
  setup.switch_catalogue(path.string());
  // The switch has already happened, so a failure to record the choice is reported as persisted
  // false and not as an error.
  bool persisted = false;
  try {
    paths::record_catalogue_choice(path);
    persisted = true;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "setup: recording the catalog choice", "not persisted");
  }
  Row answer = Row::object();
  answer["ok"] = true;
  answer["action"] = action;
  answer["catalogue_path"] = path.string();
  answer["persisted"] = persisted;
  return json_response(200, answer);
}

void add_setup_status_route(Router& router, const SetupService& setup,
                            const CatalogService& catalogs) {
  // The handler holds references, so both services must outlive the router.
  router.add("GET", "/setup/status",
             [&setup, &catalogs](const Request&) { return serve_setup_status(setup, catalogs); });
}

void add_setup_catalogue_route(Router& router, SetupService& setup) {
  router.add("POST", "/setup/catalogue",
             [&setup](const Request& request) { return handle_setup_catalogue(setup, request); });
}

}  // namespace lumatrove::server
