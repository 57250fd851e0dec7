// The scans and repositories routes.
#include "lumatrove/server/routes/repositories.h"
#include "lumatrove/server/routes/picture_images.h"
#include "lumatrove/server/routes/routes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/scan_history_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/server/routes/route_ids.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Must equal the fixed start of the repository patterns registered at the end, since middle() cuts
// by its length to find the id.
constexpr std::string_view kRepositoriesPrefix = "/repositories/";

// "['a', 'b']" of the values in sorted order.
template <std::size_t N>
std::string sorted_list(const std::array<const char*, N>& values) {
  // Sorts a copy, so the order of the constant list itself is not changed. The messages then read
  // the same however that list is arranged.
  std::vector<std::string> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += ", ";
    text += util::py_repr(sorted[i]);
  }
  return text + "]";
}

template <std::size_t N>
bool one_of(const std::array<const char*, N>& values, const std::string& value) {
  // `value` is a std::string, so == compares the characters and not the pointers. The match is
  // exact, including case.
  return std::any_of(values.begin(), values.end(), [&](const char* v) { return value == v; });
}

// The one source of the 404 text. serve_repository_status_single throws it, and missing_repository
// turns it into a returned answer, so both ways read the same.
HttpError no_such_repository(std::int64_t id) {
  return HttpError(404, "No repository with id=" + std::to_string(id));
}

Response missing_repository(std::int64_t id) {
  const HttpError missing = no_such_repository(id);
  return error_response(missing.status, missing.what());
}

// How a route refuses an id below 0.
enum class NegativeId { positive_message, at_least_zero_message, not_found };

// The id of a route's path text, or the refusal.
std::variant<std::int64_t, Response> repository_id_of(const std::string& text, NegativeId rule) {
  // An id that comes back is greater than 0. Under positive_message, "abc" gives 400, "-3" gives
  // 400 with the "positive integer" text and "0" gives 404. Callers test for the Response
  // alternative first.
  const std::optional<std::int64_t> id = parse_route_id(text);
  if (!id) return error_response(400, "Invalid repository id: " + util::py_repr(text));
  if (*id < 0) {
    switch (rule) {
      case NegativeId::positive_message:
        return error_response(
            400, "Repository id must be a positive integer, got " + std::to_string(*id));
      case NegativeId::at_least_zero_message:
        return error_response(400, "Repository id must be >= 0, got " + std::to_string(*id));
      case NegativeId::not_found:
        return missing_repository(*id);
    }
  }
  // Zero is a plain 404 under each rule, including the one whose message allows ">= 0": it is well
  // formed but is not looked up.
  if (*id == 0) return missing_repository(0);
  return *id;
}

template <class Record>
Json rows_json(const std::vector<Record>& rows) {
  Json list = Json::array();
  for (const Record& row : rows) {
    // Rows that are Json already are appended as they are, and records go through their to_json
    // overload. The choice is made at compile time, so a record type without an overload fails to
    // build.
    if constexpr (std::is_same_v<Record, Row>) {
      list.push_back(row);
    } else {
      list.push_back(to_json(row));
    }
  }
  return list;
}

// A listing that failed keeps the listing's shape, so the page shows no repositories.
FailureRules list_failures() {
  // Catches std::exception, so a failure while listing gives 500 with an empty "repositories"
  // list, a count of 0 and the message under "error".
  return {.kinds = {{&is_kind<std::exception>, 500}},
          .body = [](const FailureAnswer& failed) {
            Row body = Row::object();
            body["error"] = failed.message;
            body["repositories"] = Json::array();
            body["count"] = 0;
            return body;
          }};
}

// The text between `prefix` and `suffix` of a path that matched "prefix{id}suffix".
std::string middle(const std::string& path, std::string_view prefix, std::string_view suffix) {
  // For "/repositories/12/status" the lengths are 23 - 14 - 7 = 2, which gives "12". The
  // subtraction is unsigned and would wrap on a path shorter than prefix and suffix together, so
  // the arguments must match the route's pattern.
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failed open, before another call can change it.
  if (!in) throw RuntimeError(util::os_error_text(errno, path.string()));
  std::ostringstream bytes;
  // For an empty file nothing is inserted, which sets the fail bit on `bytes` and not on `in`, so
  // the result is an empty string and not an error.
  bytes << in.rdbuf();
  if (in.bad()) throw RuntimeError("read failed: " + util::py_repr(path.string()));
  return bytes.str();
}

// Reads four bytes, most significant first: 00 00 01 08 gives 264. The step through unsigned char
// matters because a plain char of 0x80 or more may be negative and would fill the upper bits with
// ones. The caller must make sure that at + 3 is inside `bytes`.
std::uint32_t big_endian_u32(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The icon's picture fitted in kVolumeIconPx square, as RGBA PNG bytes.
std::string icon_png(const std::string& icns) {
  return picture_images_slot().get().fitted_rgba_png(largest_icns_picture(icns), kVolumeIconPx);
}

// Writes `bytes` to `target` through a temporary file beside it and one rename.
void write_atomically(const fs::path& target, const std::string& bytes) {
  // The process id and this counter go into the temporary name, for example "7.png.4321.0.tmp", so
  // two requests writing the same icon at once do not share a temporary file.
  static std::atomic<std::uint64_t> serial{0};
  util::create_private_directories(target.parent_path());
  const fs::path temporary =
      target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(serial.fetch_add(1)) + ".tmp");
  try {
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out) throw RuntimeError(util::os_error_text(errno, temporary.string()));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // The stream is closed before it is tested, because buffered bytes may not be written until
      // then. A full disk can show up here and not at write().
      out.close();
      if (!out) throw RuntimeError("write failed: " + util::py_repr(temporary.string()));
    }
    // The temporary lies in the target's own folder, so the rename stays on one file system and
    // replaces an older icon in one step. Readers see the old picture or the new one, not a
    // half-written file.
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    // The error code keeps a failed clean-up from throwing, so the original exception is the one
    // that goes on to the caller.
    fs::remove(temporary, ignored);
    throw;
  }
}

std::string first_chars(const std::string& text, std::size_t count) {
  return util::cp_cut(text, count);
}

// Where the pictures of repositories live: "repo_icons" beside the catalog. Only pictures in here
// are ever served, so that a picture's path never opens the rest of the machine.
fs::path icon_folder(const CatalogService& srv) {
  std::error_code ec;
  // The path is made absolute so that the folder does not depend on how the catalog was named. If
  // that fails, the path is used as it was given.
  const fs::path catalog = fs::absolute(fs::path(srv.db_path()), ec);
  return (ec ? fs::path(srv.db_path()) : catalog).parent_path() / kRepoIconsDir;
}

// Whether `path` lies below `folder`; both already resolved.
bool lies_inside(const fs::path& folder, const fs::path& path) {
  // Compares component by component, not as text: "/x/repo_icons2/a.png" begins with the
  // characters of "/x/repo_icons" but is not inside it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  // Something must remain after the folder's own components, so the folder does not count as lying
  // inside itself.
  return p != path.end() && !p->empty();
}

// The chosen picture path with every link resolved, when it names a place inside the icon
// folder; a file that does not exist yet is judged by its folder.
std::optional<fs::path> chosen_icon_place(const CatalogService& srv, const std::string& chosen) {
  std::error_code ec;
  // The folder is resolved in the same way as the picture. If it were reached through a link and
  // left unresolved, pictures inside it would not compare as inside.
  const fs::path folder = fs::weakly_canonical(icon_folder(srv), ec);
  if (ec) return std::nullopt;
  // weakly_canonical resolves the part that exists and normalises the rest, so ".." steps are gone
  // before the comparison. A relative path is taken from the server's working directory.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(chosen), ec), ec);
  if (ec || !lies_inside(folder, resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

// Expects the suffix in lower case with its dot, as serve_repository_image passes it. An empty
// result means the type is not shown, so this list also decides which pictures can be served.
std::optional<std::string> image_mime_for_suffix(const std::string& suffix) {
  if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
  if (suffix == ".png") return "image/png";
  if (suffix == ".gif") return "image/gif";
  if (suffix == ".webp") return "image/webp";
  return std::nullopt;
}

// Walks the entries of an Apple icon file and returns the PNG or JPEG 2000 data that is largest in
// bytes, which is not measured in pixels. Throws ValueError when the header is wrong or no such
// picture is found.
std::string largest_icns_picture(const std::string& icns) {
  if (icns.size() < 8 || icns.compare(0, 4, "icns") != 0) {
    throw ValueError("not an Apple icon file");
  }
  // The header states the file's length itself. Taking the smaller of that and the real size keeps
  // the walk inside the bytes that were read.
  const std::size_t total = std::min<std::size_t>(big_endian_u32(icns, 4), icns.size());
  static const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
  // The length is given because this signature contains zero bytes. Without it, the string would
  // end at the first one and be empty, and starts_with would then match everything.
  static const std::string jp2_signature("\0\0\0\x0cjP  ", 8);
  static const std::string j2k_signature("\xff\x4f\xff\x51", 4);
  std::string best;
  // The condition leaves room for an entry's 8-byte head, so reading its length field stays in
  // range.
  for (std::size_t at = 8; at + 8 <= total;) {
    const std::size_t length = big_endian_u32(icns, at + 4);
    // An entry's length includes its head, so less than 8 is malformed, and 0 would keep the loop
    // in place for ever. A malformed or cut-off entry ends the walk, but a picture found earlier
    // is still used.
    if (length < 8 || at + length > total) break;
    // An entry at 8 with length 108 has 100 bytes of data starting at 16, and the next entry
    // starts at 116.
    const std::string data = icns.substr(at + 8, length - 8);
    // Entries in other encodings are passed over by their first bytes; the entry's type code is
    // not consulted. With equal sizes the earlier picture stays.
    if ((data.starts_with(png_signature) || data.starts_with(jp2_signature) ||
         data.starts_with(j2k_signature)) &&
        data.size() > best.size()) {
      best = data;
    }
    at += length;
  }
  if (best.empty()) throw ValueError("the icon file holds no PNG or JPEG 2000 picture");
  return best;
}

namespace {

// A scan row as the server's own state tells it: a row still "running" for the scan this server
// ran, which has ended in an error or complete, takes that end ("failed" or "complete", the
// catalog's words) and its message. A scan that stops on a full disk or a failing drive cannot
// write its own end into the catalog; the state it ended in is kept by the server.
void with_live_end(Row& row, const Row& live) {
  // `live` is const, so its "scan_id", "state" and "error_message" must exist: operator[] on a
  // const object does not add a missing key. A row for another scan is left alone.
  if (!row.contains("scan_id") || row["scan_id"] != live["scan_id"]) return;
  // An end that the catalog has recorded wins over the server's state.
  if (row["status"] != "running") return;
  const std::string state = live["state"].get<std::string>();
  // While the scan is in some other state, the row stays "running".
  if (state != "error" && state != "complete") return;
  row["status"] = state == "error" ? "failed" : "complete";
  // Fills in a message just where the catalog has none. The contains test comes first because
  // operator[] on this non-const row would add the key.
  if (row.contains("error_summary") && row["error_summary"].is_null() &&
      live["error_message"].is_string()) {
    row["error_summary"] = live["error_message"];
  }
}

}  // namespace

Response serve_scan_list(CatalogService& srv, const ScanService& scans, const Request& request) {
  db::ScanListOptions options;
  if (const auto limit = request.param("limit")) {
    const auto value = parse_route_id(*limit);
    // An unreadable limit falls back to the default, unlike repository_id and status, which are
    // refused. The result is clamped, so "0" gives 1 and "9999" gives 500.
    options.limit = std::clamp<std::int64_t>(value.value_or(db::kScanListDefaultLimit), 1, 500);
  }
  if (const auto repository = request.param("repository_id")) {
    const auto value = parse_route_id(*repository);
    // Refused and not ignored, since dropping a bad filter would list the scans of every
    // repository as if they had been asked for.
    if (!value) {
      return error_response(
          400, "Invalid repository_id " + util::py_repr(*repository) + ": must be an integer.");
    }
    if (*value <= 0) {
      return error_response(
          400, "repository_id must be a positive integer, got " + util::py_repr(*repository));
    }
    options.repository_id = *value;
  }
  if (const auto status = request.param("status")) {
    if (!one_of(kValidScanStatuses, *status)) {
      return error_response(400, "Invalid status " + util::py_repr(*status) +
                                     ". Must be one of: " + sorted_list(kValidScanStatuses));
    }
    options.status = *status;
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  // Taken once before the loop, so the rows are compared with one state even if the scan ends
  // meanwhile.
  const Row live = scans.snapshot();
  std::vector<Row> rows;
  for (const db::ScanListEntry& entry : db::list_scans(conn, options)) {
    Row row = to_json(entry);
    with_live_end(row, live);
    // A status filter reads the status as shown.
    if (options.status && row["status"] != *options.status) continue;
    rows.push_back(std::move(row));
  }
  Row answer = Row::object();
  answer["scans"] = rows_json(rows);
  // Counts the rows that are sent, after the filter above, and not the total in the catalog.
  answer["count"] = rows.size();
  return json_response(200, answer);
}

// Answers one scan with its details. A text that is no integer and an id below 1 get 400, and an
// unknown id gets 404.
Response serve_scan_detail(CatalogService& srv, const ScanService& scans,
                           const std::string& path_id) {
  const auto id = parse_route_id(path_id);
  if (!id) {
    return error_response(400,
                          "Invalid scan id " + util::py_repr(path_id) + ": must be an integer.");
  }
  if (*id <= 0) {
    return error_response(400, "Scan id must be a positive integer, got " + std::to_string(*id));
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::optional<db::ScanDetail> found = db::get_scan_detail(conn, *id);
  if (!found) return error_response(404, "No scan with id=" + std::to_string(*id));
  std::optional<Row> detail = to_json(*found);
  if (detail->contains("scan") && (*detail)["scan"].is_object()) {
    // The scan's own row sits under "scan" and gets the same correction as in serve_scan_list, so
    // the list and the detail agree on how a scan ended.
    with_live_end((*detail)["scan"], scans.snapshot());
  }
  return json_response(200, *detail);
}

Response serve_repositories(CatalogService& srv, const Request& request) {
  const std::string sort = request.param("sort").value_or(db::kRepoDefaultSort);
  // The sort key is checked against the known ones before it reaches the query, and the refusal
  // lists them. The answer repeats the key that was used, default included.
  if (!one_of(db::kRepoSortKeys, sort)) {
    return error_response(400, "Invalid sort " + util::py_repr(sort) +
                                   ". Must be one of: " + sorted_list(db::kRepoSortKeys));
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::vector<db::RepositoryRow> rows = db::list_repositories_sorted(conn, sort);
  Row answer = Row::object();
  answer["repositories"] = rows_json(rows);
  answer["count"] = rows.size();
  answer["sort"] = sort;
  return json_response(200, answer);
}

// The order is the query's own, as this listing takes no sort key, and its answer has no "sort"
// member.
Response serve_repository_status_all(CatalogService& srv) {
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::vector<db::RepositoryStatusRow> rows = db::list_repositories_with_status(conn);
  Row answer = Row::object();
  answer["repositories"] = rows_json(rows);
  answer["count"] = rows.size();
  return json_response(200, answer);
}

Response serve_repository_status_single(CatalogService& srv, const std::string& path_id) {
  const auto checked = repository_id_of(path_id, NegativeId::not_found);
  if (const auto* refusal = std::get_if<Response>(&checked)) return *refusal;
  const std::int64_t id = std::get<std::int64_t>(checked);
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  std::string status;
  try {
    // Signals an unknown id with LookupError, which is turned into the 404 that missing_repository
    // also gives. Other exceptions pass through.
    status = db::repository_status(conn, id);
  } catch (const LookupError&) {
    throw no_such_repository(id);
  }
  const std::optional<db::RepositoryRow> repository = db::get_repository(conn, id);
  Row answer = Row::object();
  answer["repository_id"] = id;
  answer["status"] = status;
  // An absent record becomes an empty object, so "repository" stays an object for the reader.
  answer["repository"] = repository ? to_json(*repository) : Row::object();
  return json_response(200, answer);
}

Response serve_repository_detail(CatalogService& srv, const std::string& path_id) {
  const auto checked = repository_id_of(path_id, NegativeId::positive_message);
  if (const auto* refusal = std::get_if<Response>(&checked)) return *refusal;
  const std::int64_t id = std::get<std::int64_t>(checked);
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::optional<db::RepositoryRow> repository = db::get_repository(conn, id);
  if (!repository) return missing_repository(id);
  const std::optional<db::RepositoryStats> stats = db::get_repository_stats(conn, id);
  Row answer = Row::object();
  answer["repository"] = to_json(*repository);
  // Missing stats give an empty object and not an error, because the repository itself was found.
  answer["stats"] = stats ? to_json(*stats) : Row::object();
  return json_response(200, answer);
}

// Runs the presence check and answers with the fresh listing. "count" is the number of listed
// rows, while "online", "offline" and "missing" are counted from the results of this run.
Response handle_detect_presence(CatalogService& srv) {
  WriteHandle write = srv.catalog()->writer();
  db::Connection& conn = write.conn();
  const std::vector<repository::PresenceResult> results = repository::PresenceDetector(conn).run();
  // Listed after the run and on the same connection, so the rows include what the run wrote.
  const std::vector<db::RepositoryStatusRow> rows = db::list_repositories_with_status(conn);
  auto counted = [&](const char* status) {
    return std::count_if(results.begin(), results.end(),
                         [&](const auto& result) { return result.status == status; });
  };
  Row answer = Row::object();
  answer["repositories"] = rows_json(rows);
  answer["count"] = rows.size();
  answer["online"] = counted(RepositoryStatus::kOnline);
  answer["offline"] = counted(RepositoryStatus::kOffline);
  answer["missing"] = counted(RepositoryStatus::kMissing);
  return json_response(200, answer);
}

// Applies the fields present in the body to one repository. The id, the body and the values are
// checked before the writer is opened, so a refused request holds no write handle.
Response handle_repository_update(CatalogService& srv, const std::string& path_id,
                                  const Request& request) {
  const auto checked = repository_id_of(path_id, NegativeId::at_least_zero_message);
  if (const auto* refusal = std::get_if<Response>(&checked)) return *refusal;
  const std::int64_t id = std::get<std::int64_t>(checked);
  auto parsed = required_body_object(request);
  if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
  Json body = std::move(std::get<Json>(parsed));

  std::optional<std::string> repository_type;
  // A null type counts as not sent, so a body with nothing else is refused below as having no
  // recognised field.
  if (body.contains("repository_type") && !body["repository_type"].is_null()) {
    const Json& value = body["repository_type"];
    const std::string text = value.is_string() ? value.get<std::string>() : util::dumps(value);
    // A value that is not text is refused even if its JSON text would fit, and is shown without
    // quotes: 5, not '5'.
    if (!value.is_string() || !one_of(RepositoryType::kAll, text)) {
      return error_response(400, "Invalid repository_type " +
                                     (value.is_string() ? util::py_repr(text) : text) +
                                     ". Must be one of: " + sorted_list(RepositoryType::kAll));
    }
    repository_type = text;
  }
  db::RepositoryMetadata metadata;
  bool any_metadata = false;
  for (const char* field : kPatchMetadataFields) {
    if (!body.contains(field)) continue;
    // Set before the null test, so {"description": null} counts as a recognised field although it
    // leaves the metadata member unset.
    any_metadata = true;
    const Json& value = body[field];
    if (value.is_null()) continue;
    // Values that are not text are kept as their JSON text, so the number 12 is stored as "12".
    const std::string text = value.is_string() ? value.get<std::string>() : util::dumps(value);
    const std::string_view name(field);
    // A new field needs a line here as well as an entry in kPatchMetadataFields. With the entry
    // alone it would be accepted and then dropped. The message below also lists the names by hand.
    if (name == "display_name") metadata.display_name = text;
    if (name == "description") metadata.description = text;
    if (name == "physical_location") metadata.physical_location = text;
    if (name == "appearance_notes") metadata.appearance_notes = text;
    if (name == "image_path") metadata.image_path = text;
  }
  if (!any_metadata && !repository_type) {
    return error_response(400,
                          "No recognised fields in body. Supported: display_name, description, "
                          "physical_location, appearance_notes, image_path, repository_type.");
  }
  // An empty image_path passes, and serve_repository_image treats it as no picture. For other
  // values the text is stored as sent and not in resolved form, so the place is checked again when
  // the picture is served.
  if (metadata.image_path && !metadata.image_path->empty() &&
      !chosen_icon_place(srv, *metadata.image_path)) {
    return error_response(400, "image_path must name a picture in Lumatrove's icon folder (" +
                                   icon_folder(srv).string() + ").");
  }
  WriteHandle write = srv.catalog()->writer();
  db::Connection& conn = write.conn();
  // Looked up first so that an unknown id gives 404. A LookupError from the updates themselves
  // would give 400.
  if (!db::get_repository(conn, id)) return missing_repository(id);
  try {
    if (any_metadata) db::update_repository_metadata(conn, id, metadata);
    if (repository_type) db::set_repository_type(conn, id, *repository_type);
  } catch (const ValueError& e) {
    throw HttpError(400, e.what());
  } catch (const LookupError& e) {
    throw HttpError(400, e.what());
  }
  // Read again after the updates, so the answer shows what the catalog now holds and not what the
  // request asked for.
  const std::optional<db::RepositoryRow> repository = db::get_repository(conn, id);
  Row answer = Row::object();
  answer["repository"] = repository ? to_json(*repository) : Row::object();
  return json_response(200, answer);
}

// Reads the icon file from the drive's root, converts it to PNG, writes it to the icon folder and
// then records its path. That order means a failed conversion or write leaves the record as it
// was.
Response handle_adopt_drive_icon(CatalogService& srv, const std::string& path_id) {
  const auto checked = repository_id_of(path_id, NegativeId::not_found);
  if (const auto* refusal = std::get_if<Response>(&checked)) return *refusal;
  const std::int64_t id = std::get<std::int64_t>(checked);
  // Checked before the catalog and the drive are touched, since nothing further can work without
  // the image library.
  if (!imaging::image_library_ready()) {
    return error_response(503, "libvips is not installed, so the volume icon cannot be converted.");
  }
  WriteHandle write = srv.catalog()->writer();
  db::Connection& conn = write.conn();
  const std::optional<db::RepositoryRow> repository = db::get_repository(conn, id);
  if (!repository) return missing_repository(id);
  const std::optional<std::string>& root = repository->root_path;
  if (!root || root->empty()) {
    return error_response(404,
                          "Repository has no mount path recorded, so there is no volume to read "
                          "an icon from.");
  }
  const fs::path icon_file = fs::path(*root) / kVolumeIconFile;
  std::error_code ec;
  // With the error code, a drive that is not mounted or cannot be read gives the same 404 as a
  // drive without an icon.
  if (!fs::is_regular_file(icon_file, ec)) {
    return error_response(404,
                          "No volume icon (.VolumeIcon.icns) found on this drive. You can still "
                          "set an image manually in Edit.");
  }
  std::string png;
  try {
    // The size is tested before the file is read into memory. file_size throws if the file has
    // vanished since the check above, and the catch then answers 422.
    if (fs::file_size(icon_file) > static_cast<std::uintmax_t>(kVolumeIconMaxBytes)) {
      return error_response(422, "Volume icon file is unexpectedly large; refusing to decode it.");
    }
    png = icon_png(read_whole(icon_file));
  } catch (const std::exception& e) {
    // Covers reading, choosing the picture and converting it. The library's text may be long, so
    // 200 characters of it are kept.
    throw HttpError(422, "Volume icon could not be decoded: " + first_chars(e.what(), 200));
  }
  // The name is the repository's id, such as "7.png", so adopting again replaces the earlier icon
  // and does not add another file.
  const fs::path target =
      fs::path(srv.db_path()).parent_path() / kRepoIconsDir / (std::to_string(id) + ".png");
  try {
    write_atomically(target, png);
  } catch (const std::exception& e) {
    throw HttpError(500, "Could not write the icon: " + first_chars(e.what(), 200));
  }
  db::RepositoryMetadata metadata;
  // image_path is the sole member set, and the other optional members stay empty.
  metadata.image_path = target.string();
  db::update_repository_metadata(conn, id, metadata);
  Row answer = Row::object();
  answer["repository_id"] = id;
  answer["image_path"] = target.string();
  answer["message"] = "Adopted the drive's volume icon.";
  return json_response(200, answer);
}

// Sends the recorded picture's bytes. The recorded path is not relied on: it is resolved, and the
// place, kind, suffix and size are checked before the file is read.
Response serve_repository_image(CatalogService& srv, const std::string& path_id) {
  const auto checked = repository_id_of(path_id, NegativeId::at_least_zero_message);
  if (const auto* refusal = std::get_if<Response>(&checked)) return *refusal;
  const std::int64_t id = std::get<std::int64_t>(checked);
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const std::optional<db::RepositoryRow> repository = db::get_repository(conn, id);
  if (!repository) return missing_repository(id);
  const std::optional<std::string>& image = repository->image_path;
  if (!image || image->empty()) {
    return error_response(404, "Repository has no image configured");
  }
  std::error_code ec;
  // status() follows links, so the tests below concern the file a link leads to, and a link with
  // no target counts as not found.
  const fs::file_status status = fs::status(fs::path(*image), ec);
  if (!fs::exists(status)) return error_response(404, "Image file not found");
  // Read where every link leads, and only inside the icon folder, whatever the record says.
  const fs::path path = fs::canonical(fs::path(*image), ec);
  // A separate code, because the call below would otherwise overwrite the result of resolving the
  // picture's path, and both have to be tested.
  std::error_code folder_ec;
  const fs::path folder = fs::canonical(icon_folder(srv), folder_ec);
  if (ec || folder_ec || !lies_inside(folder, path)) {
    return error_response(404, "Image file is not in Lumatrove's icon folder");
  }
  // A folder with a picture-like name would pass the suffix test, so the kind of file is tested on
  // its own.
  if (!fs::is_regular_file(status)) return error_response(404, "Image path is not a file");
  // The suffix comes from the resolved path, so a link "a.png" that leads to "b.txt" is refused.
  // Lower-casing lets ".JPG" through.
  const std::optional<std::string> mime =
      image_mime_for_suffix(util::to_lower_ascii(path.extension().string()));
  if (!mime) {
    return error_response(404,
                          "Image type is not accepted (only .jpg, .jpeg, .png, .gif and "
                          ".webp pictures are shown)");
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  // The limit is the one used for volume icons. The figure in the message is written by hand and
  // has to be changed together with the constant.
  if (ec || size > static_cast<std::uintmax_t>(kVolumeIconMaxBytes)) {
    return error_response(404, "Image file is too large to show (over 20971520 bytes)");
  }
  Response response;
  try {
    response.body = read_whole(path);
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("Could not read image: ") + e.what());
  }
  response.status = 200;
  // The body holds raw picture bytes and not JSON, so the type is set from the suffix checked
  // above.
  response.content_type = *mime;
  return response;
}

// The two listings get list_failures, so their errors keep the list's shape. The status of a
// single repository has no list in its answer and goes without that rule.
void add_repository_list_routes(Router& router, CatalogService& srv) {
  router
      .add("GET", "/repositories",
           [&srv](const Request& request) { return serve_repositories(srv, request); })
      .answering(list_failures());
  router
      .add("GET", "/repositories/status",
           [&srv](const Request&) { return serve_repository_status_all(srv); })
      .answering(list_failures());
  router.add("GET", "/repositories/{id}/status", [&srv](const Request& request) {
    // The suffix given to middle() has to be the tail of the pattern, or part of it would be left
    // in the id and the id refused.
    return serve_repository_status_single(srv,
                                          middle(request.path, kRepositoriesPrefix, "/status"));
  });
}

// Nothing follows the id in these two patterns, so middle() gets an empty suffix and returns the
// rest of the path.
void add_repository_detail_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/repositories/{id}", [&srv](const Request& request) {
    return serve_repository_detail(srv, middle(request.path, kRepositoriesPrefix, ""));
  });
  router.add("GET", "/repository-image/{id}", [&srv](const Request& request) {
    return serve_repository_image(srv, middle(request.path, "/repository-image/", ""));
  });
}

// Takes the scan service besides the catalog because both handlers compare rows with the server's
// live scan. The lambdas refer to both, so they must outlive the router.
void add_scan_history_routes(Router& router, CatalogService& srv, const ScanService& scans) {
  router.add("GET", "/scans", [&srv, &scans](const Request& request) {
    return serve_scan_list(srv, scans, request);
  });
  router.add("GET", "/scans/{id}", [&srv, &scans](const Request& request) {
    return serve_scan_detail(srv, scans, middle(request.path, "/scans/", ""));
  });
}

void add_adopt_icon_route(Router& router, CatalogService& srv) {
  router.add("POST", "/repositories/{id}/adopt-drive-icon", [&srv](const Request& request) {
    // The id is what remains between the two fixed parts; the request's body is not used.
    return handle_adopt_drive_icon(srv,
                                   middle(request.path, kRepositoriesPrefix, "/adopt-drive-icon"));
  });
}

void add_detect_route(Router& router, CatalogService& srv) {
  router.add("POST", "/repositories/detect",
             [&srv](const Request&) { return handle_detect_presence(srv); });
}

void add_repository_update_route(Router& router, CatalogService& srv) {
  // The handler needs the id from the path and the changes from the body, so the whole request is
  // passed along with the id.
  router.add("PATCH", "/repositories/{id}", [&srv](const Request& request) {
    return handle_repository_update(srv, middle(request.path, kRepositoriesPrefix, ""), request);
  });
}

}  // namespace lumatrove::server
