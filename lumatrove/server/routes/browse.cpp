// The overview, facet browse and timeline browse routes. They only read the catalog.
#include "lumatrove/server/routes/browse.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <map>

#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/db/overview_queries.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/result_facts.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/timeline/calendar.h"
#include "lumatrove/timeline/explorer.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Turns catalog queries into JSON answers. A handler checks its parameters, opens a reader, runs
// its queries on that one connection and builds the answer field by field. Bad parameters are
// refused before the catalog is opened, so they cost no database work. File cards take two passes:
// the first collects the ids of the page, the second joins the facts fetched for all of them in
// one call. For the timeline, the number of path segments picks the level. No state is kept
// between requests, but the routes hold the CatalogService by reference, so it must outlive the
// router.
constexpr std::int64_t kBrowseDefaultLimit = 50;
constexpr std::int64_t kBrowseMaxLimit = 200;
// Of the timeline levels only the day pages its files; the levels above it ignore limit and
// offset.
constexpr std::int64_t kDayDefaultLimit = 500;
constexpr std::int64_t kDayMaxLimit = 2000;
// dispatch_timeline_browse cuts this many characters off the request path, so the text must stay
// equal to the start of the registered timeline routes.
constexpr std::string_view kTimelinePrefix = "/browse/timeline";

// part / whole * 100 to one decimal place, halves to the even neighbour; 0.0 for no whole.
double percent(std::int64_t part, std::int64_t whole) {
  // Without this an empty catalog would divide zero by zero and give NaN, which JSON cannot
  // express.
  if (whole == 0) return 0.0;
  // Scaling by 1000 instead of 100 keeps the wanted decimal as a whole unit: 1 of 3 gives 333.33,
  // which rounds to 333 and ends as 33.3.
  const double scaled = static_cast<double>(part) * 1000.0 / static_cast<double>(whole);
  // nearbyint follows the current rounding mode, by default nearest with ties to even: 1 of 16
  // scales to 62.5 and ends as 6.2, while 3 of 16 scales to 187.5 and ends as 18.8.
  return std::nearbyint(scaled) / 10.0;
}

// Copies the fixed array into strings, the form in which the error messages hand their choices to
// sorted_choices.
template <std::size_t N>
std::vector<std::string> names(const std::array<const char*, N>& values) {
  return {values.begin(), values.end()};
}

// The comparison is by content, since one side is a std::string, and it is exact: callers trim or
// lower-case beforehand where they want to be lenient.
template <std::size_t N>
bool is_one_of(const std::array<const char*, N>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The result is the error text, so a returned value means failure and nullopt means the dimension
// may be used.
std::optional<std::string> check_dimension(const std::string& dimension) {
  if (is_one_of(db::kBrowseDimensions, dimension)) return std::nullopt;
  return "Invalid or missing dimension " + util::py_repr(dimension) +
         ". Must be one of: " + sorted_choices(names(db::kBrowseDimensions));
}

// The parameter as an integer: `fallback` when absent or not an integer.
std::int64_t int_param(const Request& request, const char* name, std::int64_t fallback) {
  // No range is applied here, so callers clamp the result themselves. A text such as "abc" gives
  // the fallback and not a 400.
  const auto text = request.param(name);
  return text ? parse_int_text(*text).value_or(fallback) : fallback;
}

// Three of the fields are held as Json already, so a null can go into the answer without another
// check.
struct DrivePresence {
  std::string status;
  Json root_path;
  Json repository_type;
  Json image_path;
};

// Keyed by repository id, so serve_overview can join it to its totals. A repository without an
// entry here is reported there as MISSING.
std::map<std::int64_t, DrivePresence> drive_presence(db::Connection& conn) {
  std::map<std::int64_t, DrivePresence> out;
  for (const db::DriveReach& place : db::list_drive_places(conn)) {
    out[place.id] = DrivePresence{db::derive_repository_status(place.connected, place.seen),
                                  util::or_null(place.mount_path),
                                  util::or_null(place.repository_type),
                                  util::or_null(place.image_path)};
  }
  return out;
}

// Shared by the overview and the top timeline level, so both answer a span in the same shape. An
// absent year becomes null and cannot be mistaken for a real one.
Row span_json(const timeline::Span& span) {
  Row out = Row::object();
  out["oldest_year"] = span.oldest_year ? Json(*span.oldest_year) : Json(nullptr);
  out["newest_year"] = span.newest_year ? Json(*span.newest_year) : Json(nullptr);
  out["dated_files"] = span.dated_files;
  out["undated_files"] = span.undated_files;
  out["total_files"] = span.total_files;
  return out;
}

// {file_id, thumbnail_url} of each thumbnail id, in order.
Json thumb_urls(const std::vector<std::int64_t>& ids) {
  // Starting from an explicit array makes an empty id list come out as [] and not as null.
  Json out = Json::array();
  for (const std::int64_t id : ids) {
    Row thumb = Row::object();
    thumb["file_id"] = id;
    thumb["thumbnail_url"] = "/thumbnail/" + std::to_string(id);
    out.push_back(std::move(thumb));
  }
  return out;
}

// A date the calendar cannot hold, or a day its month does not have, is the caller's mistake.
template <typename Fn>
void check_date(Fn&& compute) {
  // Only ValueError is turned into a 400; any other exception passes through unchanged. Whatever
  // compute works out is dropped, because the call is made for its check alone.
  try {
    compute();
  } catch (const ValueError& e) {
    throw HttpError(400, e.what());
  }
}

// The top level, reached when the path names no year. The span and the year list come from two
// separate queries on the same connection.
Response timeline_overview(db::Connection& conn) {
  Json years = Json::array();
  for (const timeline::YearEntry& y : timeline::timeline_years(conn)) {
    Row entry = Row::object();
    entry["year"] = y.year;
    entry["file_count"] = y.file_count;
    entry["total_size"] = y.total_size;
    years.push_back(std::move(entry));
  }
  // The size has to be read before years is moved into the answer below.
  const auto count = static_cast<std::int64_t>(years.size());
  Row answer = Row::object();
  answer["span"] = span_json(timeline::timeline_span(conn));
  answer["years"] = std::move(years);
  answer["count"] = count;
  return json_response(200, answer);
}

// Expects a year that timeline_level has already checked. The count in the answer is the number of
// month entries, not of files.
Response timeline_year(db::Connection& conn, std::int64_t year) {
  Json months = Json::array();
  for (timeline::MonthEntry& m : timeline::timeline_months(conn, year)) {
    Row entry = Row::object();
    entry["month"] = m.month;
    entry["label"] = m.label;
    entry["file_count"] = m.file_count;
    entry["total_size"] = m.total_size;
    entry["thumbnails"] = thumb_urls(m.thumbnails);
    months.push_back(std::move(entry));
  }
  Row answer = Row::object();
  answer["year"] = year;
  const auto count = static_cast<std::int64_t>(months.size());
  answer["months"] = std::move(months);
  answer["count"] = count;
  return json_response(200, answer);
}

// Expects a year and month that timeline_level has already checked, so month_name is not asked for
// a month outside the calendar.
Response timeline_month(db::Connection& conn, std::int64_t year, std::int64_t month) {
  Json days = Json::array();
  for (timeline::DayEntry& d : timeline::timeline_days(conn, year, month)) {
    Row entry = Row::object();
    entry["day"] = d.day;
    entry["date"] = d.date;
    entry["weekday"] = d.weekday;
    entry["file_count"] = d.file_count;
    entry["total_size"] = d.total_size;
    entry["thumbnails"] = thumb_urls(d.thumbnails);
    days.push_back(std::move(entry));
  }
  Row answer = Row::object();
  answer["year"] = year;
  answer["month"] = month;
  answer["label"] = timeline::month_name(month);
  // Taken before days is moved away on the next line.
  const auto count = static_cast<std::int64_t>(days.size());
  answer["days"] = std::move(days);
  answer["count"] = count;
  return json_response(200, answer);
}

// Walks the hour groups twice: once to gather the file ids, once to build the cards after the
// facts for the whole page have arrived. This avoids a fact query for every file.
Response timeline_day(db::Connection& conn, std::int64_t year, std::int64_t month,
                      std::int64_t day, std::int64_t limit, std::int64_t offset) {
  const timeline::DayFiles page = timeline::timeline_day_files(conn, year, month, day, limit, offset);
  std::vector<std::int64_t> ids;
  for (const timeline::HourGroup& g : page.groups) {
    for (const timeline::DayFile& f : g.files) ids.push_back(f.file_id);
  }
  // One call returns both the fact records and the content classes. A file may be absent from
  // either, so the look-ups below allow for a missing entry.
  const auto [facts, classes] = fetch_card_facts(conn, ids, card_content_classifier());
  Json groups = Json::array();
  for (const timeline::HourGroup& g : page.groups) {
    Json files = Json::array();
    for (const timeline::DayFile& f : g.files) {
      // Held as Json because the same value serves as a card field and as the argument that
      // unified_thumb uses to choose the address.
      const Json mime = f.mime_type ? Json(*f.mime_type) : Json(nullptr);
      Row card = Row::object();
      card["file_id"] = f.file_id;
      card["filename"] = f.filename;
      card["path"] = f.path;
      card["mime_type"] = mime;
      card["size_bytes"] = f.size_bytes;
      card["effective_ts"] = f.effective_ts;
      card["time"] = f.time;
      card["is_image"] = f.is_image;
      card["thumbnail_url"] = unified_thumb(f.file_id, mime);
      // truth_value reduces the fact, which may be null, to a yes or no.
      card["has_preview"] = truth_value(fact_or_null(facts, f.file_id, "has_preview"));
      card["preview_status"] = fact_or_null(facts, f.file_id, "preview_status");
      card["repo_display_name"] = fact_or_null(facts, f.file_id, "repo_display_name");
      card["repo_root_path"] = fact_or_null(facts, f.file_id, "repo_root_path");
      card["repo_location"] = fact_or_null(facts, f.file_id, "repo_location");
      // A file without a fact record is reported as MISSING. For a file that has one, the recorded
      // status goes through as it is, even when it is null.
      card["repository_status"] = facts.count(f.file_id)
                                      ? fact_or_null(facts, f.file_id, "repository_status")
                                      : Json("MISSING");
      const auto cls = classes.find(f.file_id);
      card["content_class"] = cls != classes.end() ? Json(cls->second) : Json(nullptr);
      files.push_back(std::move(card));
    }
    Row group = Row::object();
    group["hour"] = g.hour;
    group["label"] = g.label;
    group["files"] = std::move(files);
    groups.push_back(std::move(group));
  }
  Row answer = Row::object();
  answer["date"] = page.date;
  answer["file_count"] = page.file_count;
  answer["returned"] = page.returned;
  answer["groups"] = std::move(groups);
  answer["limit"] = limit;
  answer["offset"] = offset;
  // With 1200 files, offset 500 and 500 returned, 1000 is below 1200 and there is more; at offset
  // 1000 with 200 returned, 1200 is not below 1200 and the page is the last.
  answer["has_more"] = offset + page.returned < page.file_count;
  return json_response(200, answer);
}

// The size of numbers, zero to three, selects the level. The range functions are called only so
// that a bad date throws inside check_date; the queries work out their own ranges from the same
// numbers.
Response timeline_level(CatalogService& srv, const Request& request,
                        const std::vector<std::int64_t>& numbers) {
  // Dates are checked before the catalog is opened.
  if (numbers.size() == 1) check_date([&] { timeline::year_range(numbers[0]); });
  if (numbers.size() == 2) check_date([&] { timeline::month_range(numbers[0], numbers[1]); });
  if (numbers.size() == 3) {
    check_date([&] { timeline::day_range(numbers[0], numbers[1], numbers[2]); });
  }
  // Out-of-range limits are pulled to the nearest bound and not refused: 0 becomes 1 and 9000
  // becomes 2000. The day answer reports the clamped value, so the page sees what was really used.
  const std::int64_t limit =
      std::clamp<std::int64_t>(int_param(request, "limit", kDayDefaultLimit), 1, kDayMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(0, int_param(request, "offset", 0));
  // The connection is borrowed from this handle, so the handle must stay alive until the answer
  // has been built.
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  switch (numbers.size()) {
    case 0:
      return timeline_overview(conn);
    case 1:
      return timeline_year(conn, numbers[0]);
    case 2:
      return timeline_month(conn, numbers[0], numbers[1]);
    // Stands for exactly three numbers. The dispatcher refuses longer paths, and without that rule
    // the extra numbers would be ignored here.
    default:
      return timeline_day(conn, numbers[0], numbers[1], numbers[2], limit, offset);
  }
}

}  // namespace

// Runs its queries first, all through one reader, then shapes the results. The category totals are
// the base for the percentages of both categories and repositories.
Response serve_overview(CatalogService& srv) {
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  // One read of the live totals gives the category, repository and dominant-type totals.
  const db::CollectionOverview overview = db::collection_overview(conn);
  // A list parallel to kOverviewCategories, without keys of its own; the loop below pairs the two
  // by position.
  const db::OverviewCounts& counts = overview.counts;
  const auto& by_repository = overview.by_repository;
  const auto& details = overview.repository_details;
  const std::int64_t repository_count = overview.repository_count;
  const std::int64_t unsupported = db::count_unsupported_files(conn);
  const auto years = db::collection_timeline_by_year(conn);
  const auto cameras = db::collection_top_cameras(conn, 10);
  const auto presence = drive_presence(conn);

  // The whole is summed from the category counts, so the category shares refer to exactly the
  // files listed. The unsupported count has its own query and is not added here.
  std::int64_t total_files = 0;
  std::int64_t total_size = 0;
  for (const db::CategoryTotal& total : counts) {
    total_files += total.count;
    total_size += total.size_bytes;
  }
  Json categories = Json::array();
  // Entry i of counts belongs to key i, so a change to the order or length of one list must be
  // made in the other too.
  for (std::size_t i = 0; i < db::kOverviewCategories.size(); ++i) {
    const char* key = db::kOverviewCategories[i];
    const std::int64_t count = counts[i].count;
    Row entry = Row::object();
    entry["key"] = key;
    entry["label"] = db::overview_category_label(key);
    entry["count"] = count;
    entry["size_bytes"] = counts[i].size_bytes;
    // Each share is rounded by itself, so the shares need not add up to 100: three equal
    // categories give 33.3 each, 99.9 together.
    entry["pct"] = percent(count, total_files);
    categories.push_back(std::move(entry));
  }
  Json repositories = Json::array();
  for (const db::OverviewRepository& repo : by_repository) {
    const std::int64_t id = repo.repository_id;
    const std::int64_t files = repo.total_files;
    Row entry = Row::object();
    entry["repository_id"] = id;
    // An unnamed repository still needs a label, so id 7 is shown as "Repository 7".
    entry["name"] = repo.name.empty() ? "Repository " + std::to_string(id) : repo.name;
    entry["total_files"] = files;
    entry["total_size_bytes"] = repo.total_size_bytes;
    entry["pct"] = percent(files, total_files);
    // A repository without a detail record keeps this default one, whose empty members turn into
    // nulls below.
    db::RepositoryDetail detail;
    if (const auto it = details.find(id); it != details.end()) detail = it->second;
    entry["dominant_type"] = detail.dominant_type ? Json(*detail.dominant_type) : Json(nullptr);
    entry["dominant_type_label"] = detail.dominant_type
                                       ? Json(db::overview_category_label(*detail.dominant_type))
                                       : Json(nullptr);
    entry["last_scan_at"] = detail.last_scan_at ? Json(*detail.last_scan_at) : Json(nullptr);
    // Looked up once and tested through known, because the iterator may only be followed when an
    // entry was found.
    const auto drive = presence.find(id);
    const bool known = drive != presence.end();
    entry["status"] = known ? drive->second.status : std::string("MISSING");
    entry["root_path"] = known ? drive->second.root_path : Json(nullptr);
    entry["repository_type"] = known ? drive->second.repository_type : Json(nullptr);
    entry["image_path"] = known ? drive->second.image_path : Json(nullptr);
    repositories.push_back(std::move(entry));
  }
  // The largest year is the base for the bars. With counts of 40 and 200 they become 20.0 and
  // 100.0; with no years the peak stays 0 and the loop below has nothing to do.
  std::int64_t peak = 0;
  for (const db::YearCount& y : years) peak = std::max(peak, y.count);
  Json timeline = Json::array();
  for (const db::YearCount& y : years) {
    Row entry = Row::object();
    // A bucket without a year is kept with null as its year, and it also counts towards the peak.
    entry["year"] = y.year ? Json(*y.year) : Json(nullptr);
    entry["count"] = y.count;
    entry["pct_of_peak"] = percent(y.count, peak);
    timeline.push_back(std::move(entry));
  }
  Json camera_rows = to_json_list(cameras);

  Row answer = Row::object();
  answer["total_files"] = total_files;
  answer["total_size_bytes"] = total_size;
  answer["categories"] = std::move(categories);
  answer["repositories"] = std::move(repositories);
  answer["repository_count"] = repository_count;
  answer["unsupported_files"] = unsupported;
  answer["timeline"] = std::move(timeline);
  answer["timeline_span"] = span_json(timeline::timeline_span(conn));
  answer["cameras"] = std::move(camera_rows);
  return json_response(200, answer);
}

// The kind is matched exactly as sent, without the trimming that the browse routes give to a
// dimension. A missing kind is treated as an empty text.
Response serve_overview_breakdown(CatalogService& srv, const Request& request) {
  const std::string kind = request.param("kind").value_or("");
  if (!is_one_of(db::kBreakdownKinds, kind)) {
    return error_response(400, "Unknown breakdown kind: " + util::py_repr(kind) +
                                   ". Supported: " + sorted_choices(names(db::kBreakdownKinds)));
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  return json_response(200, to_json(db::overview_breakdown_extensions(conn, kind, 12)));
}

// Returns the buckets of one dimension. Two members depend on the case: "place" appears only for
// locations and "context" only when no bucket was found.
Response serve_browse_facets(CatalogService& srv, const Request& request) {
  const std::string dimension = util::trim(request.param("dimension").value_or(""));
  if (const auto error = check_dimension(dimension)) return error_response(400, *error);
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  const auto facets = db::browse_facets(conn, dimension, 500);
  Row answer = Row::object();
  answer["dimension"] = dimension;
  // Place texts gain their stored place record, so the page can group them by country, region
  // and locality.
  std::map<std::string, db::PlaceParts> places;
  // The texts are gathered first so that all places come from one look-up, not one for every
  // bucket.
  if (dimension == "location") {
    std::vector<std::string> values;
    for (const db::FacetBucket& f : facets) {
      // A bucket without a value has no text to look up; it is skipped here and gets a null place
      // below.
      if (f.value) values.push_back(*f.value);
    }
    places = db::location_facet_places(conn, values);
  }
  Json list = Json::array();
  for (const db::FacetBucket& f : facets) {
    Json facet = to_json(f);
    if (dimension == "location") {
      // The test on f.value guards the dereference. Both ways of finding nothing end at
      // places.end(), so the next line needs only one check.
      const auto found = f.value ? places.find(*f.value) : places.end();
      facet["place"] = found == places.end() ? Json(nullptr) : to_json(found->second);
    }
    list.push_back(std::move(facet));
  }
  answer["facets"] = std::move(list);
  answer["count"] = static_cast<std::int64_t>(facets.size());
  // The additional query runs only for an empty list, so clients must treat "context" as optional.
  if (facets.empty()) answer["context"] = to_json(db::browse_dimension_context(conn, dimension));
  return json_response(200, answer);
}

// Checks all parameters, then fetches one page and adds facts, categories and copy groups to its
// files. A bad filter is refused with a 400, while a bad limit or offset falls back quietly.
Response serve_browse_files(CatalogService& srv, const Request& request) {
  const std::string dimension = util::trim(request.param("dimension").value_or(""));
  if (const auto error = check_dimension(dimension)) return error_response(400, *error);
  const auto value = request.param("value");
  // Only absence is an error. An empty value is passed on as it is, and so are surrounding spaces,
  // because the text must match a stored bucket.
  if (!value) return error_response(400, "Missing required parameter: value");
  const std::int64_t limit = std::clamp<std::int64_t>(
      int_param(request, "limit", kBrowseDefaultLimit), 1, kBrowseMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(0, int_param(request, "offset", 0));
  // Stays unset for no media filter. An absent parameter, a blank one and "all" in any letter case
  // lead to that, and the answer then reports "all".
  std::optional<std::string> media;
  if (const auto text = request.param("media")) {
    const std::string wanted = util::to_lower_ascii(util::trim(*text));
    if (!wanted.empty() && wanted != "all") {
      if (!models::is_media_category(wanted)) {
        return error_response(400, "Invalid media " + util::py_repr(wanted) + ". Must be one of: " +
                                       sorted_choices(models::kMediaCategories) + " or 'all'");
      }
      media = wanted;
    }
  }
  std::string scope = util::to_lower_ascii(util::trim(request.param("scope").value_or("")));
  // The default is filled in before the check, so a blank scope counts as not given and is no
  // error.
  if (scope.empty()) scope = "direct";
  if (!is_one_of(db::kBrowseFolderScopes, scope)) {
    return error_response(400, "Invalid scope " + util::py_repr(scope) + ". Must be one of: " +
                                   sorted_choices(names(db::kBrowseFolderScopes)));
  }
  // A blank text means no filter, but a text that is no positive integer is refused: ignoring it
  // would quietly show files from other repositories.
  std::optional<std::int64_t> repository_id;
  if (const auto text = request.param("repository_id"); text && !util::trim(*text).empty()) {
    repository_id = parse_int_text(*text);
    if (!repository_id || *repository_id <= 0) {
      return error_response(
          400, "Invalid repository_id " + util::py_repr(*text) + ": must be a positive integer.");
    }
  }
  ReadHandle read = srv.catalog()->reader();
  db::Connection& conn = read.conn();
  db::BrowseOptions options;
  options.limit = limit;
  options.offset = offset;
  options.media_category = media;
  options.folder_scope = scope;
  options.repository_id = repository_id;
  const db::BrowsePage page = db::browse_files(conn, dimension, *value, options);
  std::vector<std::int64_t> ids;
  for (const db::BrowseFile& f : page.files) ids.push_back(f.file_id);
  // Fetched once for the whole page, then joined by file id in the loop.
  const auto [facts, classes] = fetch_card_facts(conn, ids, card_content_classifier());

  Json results = Json::array();
  for (const db::BrowseFile& f : page.files) {
    const std::int64_t id = f.file_id;
    const Json mime = f.mime_type ? Json(*f.mime_type) : Json(nullptr);
    Row card = Row::object();
    card["file_id"] = id;
    card["filename"] = f.filename;
    card["path"] = f.path;
    card["mime_type"] = mime;
    card["size_bytes"] = f.size_bytes;
    card["modified_at"] = f.modified_at ? Json(*f.modified_at) : Json(nullptr);
    card["thumbnail_url"] = unified_thumb(id, mime);
    card["has_preview"] = truth_value(fact_or_null(facts, id, "has_preview"));
    card["repo_display_name"] = fact_or_null(facts, id, "repo_display_name");
    card["repo_root_path"] = fact_or_null(facts, id, "repo_root_path");
    card["repo_location"] = fact_or_null(facts, id, "repo_location");
    card["repository_status"] =
        facts.count(id) ? fact_or_null(facts, id, "repository_status") : Json("MISSING");
    const auto cls = classes.find(id);
    card["content_class"] = cls != classes.end() ? Json(cls->second) : Json(nullptr);
    // The category is worked out from type, name and path for each file. The views point into f,
    // which outlives the call, and a missing type is passed as nullopt and not as an empty text.
    card["media_category"] = models::categorize_media(
        f.mime_type ? std::optional<std::string_view>(*f.mime_type) : std::nullopt,
        std::string_view(f.filename), std::string_view(f.path));
    card["width"] = fact_or_null(facts, id, "width");
    card["height"] = fact_or_null(facts, id, "height");
    card["duration_secs"] = fact_or_null(facts, id, "duration_secs");
    card["page_count"] = fact_or_null(facts, id, "page_count");
    results.push_back(std::move(card));
  }
  // Exact copies of one file carry their group, so the page can show them as one card.
  {
    // add_copy_facts works on a vector of rows, so the cards are copied out, extended together and
    // put back as the new result list.
    std::vector<Row> cards(results.begin(), results.end());
    add_copy_facts(conn, cards);
    results = Json(std::move(cards));
  }
  // Read after the cards were put back and before results is moved into the answer.
  const auto count = static_cast<std::int64_t>(results.size());
  const std::int64_t total = page.total;
  // A next offset given by the query wins. Otherwise the next page starts after the returned
  // cards: offset 50 with 50 cards gives 100.
  const std::int64_t next_offset = page.next_offset.value_or(offset + count);
  Row answer = Row::object();
  answer["dimension"] = dimension;
  answer["value"] = *value;
  answer["results"] = std::move(results);
  answer["count"] = count;
  answer["total"] = total;
  answer["offset"] = offset;
  answer["limit"] = limit;
  // The query's own has_more counts only together with its own next offset. Otherwise the total
  // decides: 100 is below 120, so there is more, but 120 is not.
  answer["has_more"] = page.next_offset ? page.has_more : next_offset < total;
  answer["next_offset"] = next_offset;
  answer["scan_capped"] = page.next_offset && page.scan_capped;
  answer["media"] = media.value_or("all");
  answer["scope"] = scope;
  answer["repository_id"] = repository_id ? Json(*repository_id) : Json(nullptr);
  return json_response(200, answer);
}

// Reads the numbers from the path itself: "/browse/timeline/2021/5/" is cut to "2021/5" and
// becomes the numbers 2021 and 5.
Response dispatch_timeline_browse(CatalogService& srv, const Request& request) {
  // Relies on the path starting with the prefix, which both registered routes ensure; substr
  // throws if the path is shorter than the prefix.
  std::string rest = request.path.substr(kTimelinePrefix.size());
  const auto first = rest.find_first_not_of('/');
  // A rest made only of slashes becomes empty, so "/browse/timeline/" gives the same top level as
  // the path without a slash.
  rest = first == std::string::npos ? std::string() : rest.substr(first);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::vector<std::int64_t> numbers;
  if (!rest.empty()) {
    const auto segments = util::split(rest, '/');
    // A fourth segment names no level and is a 404, whereas a segment that is no number is a 400.
    // This also keeps numbers within the three that timeline_level can handle.
    if (segments.size() > 3) return error_response(404, "Not found: /browse/timeline/" + rest);
    for (const std::string& segment : segments) {
      const auto number = parse_int_text(segment);
      if (!number) {
        return error_response(400, "Timeline path segments must be integers (year[/month[/day]]).");
      }
      numbers.push_back(*number);
    }
  }
  return timeline_level(srv, request, numbers);
}

// The handlers capture srv by reference and run long after this function has returned, so the
// service must live as long as the router.
void add_overview_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/overview", [&srv](const Request&) { return serve_overview(srv); });
  router.add("GET", "/overview/breakdown",
             [&srv](const Request& request) { return serve_overview_breakdown(srv, request); });
}

void add_browse_routes(Router& router, CatalogService& srv) {
  router.add("GET", "/browse/facets",
             [&srv](const Request& request) { return serve_browse_facets(srv, request); });
  router.add("GET", "/browse/files",
             [&srv](const Request& request) { return serve_browse_files(srv, request); });
  // "/browse/timeline" itself and every path below it.
  router.add("GET", "/browse/timeline",
             [&srv](const Request& request) { return dispatch_timeline_browse(srv, request); });
  // Shares its handler with the route above, because the handler looks at the full path and not at
  // the captured part.
  router.add("GET", "/browse/timeline/{rest}",
             [&srv](const Request& request) { return dispatch_timeline_browse(srv, request); });
}

}  // namespace lumatrove::server
