// Offline reverse geocoder over the compact gazetteer, with its cell cache.
#include "lumatrove/location/geocoder.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/location/kd_tree.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::location {
namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.location.geocoder");
  return log;
}

// A cell coordinate in its shortest round-trip form, always with a fraction ("48.858", "2.0").
std::string float_text(double v) {
  return Json(v).dump();
}

// A missing key and a value that is not text, such as the null reverse_geocode_place writes for an
// empty part, both come back as empty text, so callers handle one form of "no value".
std::string text_member(const Row& place, const char* key) {
  auto it = place.find(key);
  if (it == place.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> searchable_location_text(const std::optional<Row>& place) {
  try {
    if (!place || !place->is_object() || place->empty()) return std::nullopt;
    // The country's words come from the code through country_search_name, not from the record's
    // "country"; a code without a search name adds no words.
    const std::string country =
        country_search_name(text_member(*place, "country_code")).value_or("");
    const std::string parts[] = {text_member(*place, "locality"), text_member(*place, "admin2"),
                                 text_member(*place, "region"), country};
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    for (const auto& part : parts) {
      for (auto& word : util::split_whitespace(part)) {
        // Lower case serves only the comparison, and the first spelling met is kept: "New York",
        // "New York County" and "New York" give "New York County". The move is harmless because
        // to_lower has already read the word.
        if (seen.insert(util::to_lower(word)).second) kept.push_back(std::move(word));
      }
    }
    if (kept.empty()) return std::nullopt;
    return util::join(kept, " ");
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "searchable_location_text");
    return std::nullopt;
  }
}

std::string place_record_text(const Row& place) {
  util::DumpOptions options;
  options.ensure_ascii = false;
  return util::dumps(place, options);
}

std::optional<double> coordinate_value(const Json& value) {
  double d;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = util::trim(value.get_ref<const std::string&>());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here; blank text
    // and a lone "+" then both end at the empty check below.
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // Parsing must consume the whole text: "48.85N" stops at the N and "48,85" at the comma, since
    // from_chars ignores the locale, and both are refused. A number out of double's range sets ec.
    if (ec != std::errc() || ptr != last) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN and infinities would poison the nearest-neighbour search and cannot be written as JSON.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::vector<fs::path> gazetteer_candidates(const fs::path& exe_dir, bool frozen) {
  return {exe_dir / "data" / kGazetteerFileName,
          (exe_dir / ".." / "share" / "lumatrove" / kGazetteerFileName).lexically_normal(),
          paths::bundle_resource_dir(frozen, exe_dir) / "data" / kGazetteerFileName};
}

fs::path default_gazetteer_path(const std::optional<fs::path>& exe_dir, bool frozen) {
  const auto candidates =
      gazetteer_candidates(exe_dir ? *exe_dir : paths::executable_dir(), frozen);
  for (const fs::path& candidate : candidates) {
    // The error_code overload makes a folder that cannot be examined count as "not here", so the
    // search moves on to the next candidate instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return candidates.front();
}

Geocoder::Geocoder(fs::path gazetteer_path) : path_(std::move(gazetteer_path)) {}

// Defined here because the header only forward-declares GazetteerView and SettlementTree, and
// unique_ptr needs the complete types to delete them. Members go in reverse order of declaration,
// so index_ is destroyed before the gazetteer_ it points into; keep that order.
Geocoder::~Geocoder() = default;

std::size_t Geocoder::CellKeyHash::operator()(const CellKey& k) const noexcept {
  // The multiplication binds before the XOR. A plain XOR would give swapped pairs the same hash,
  // and 0 to each cell whose two coordinates are equal.
  return std::hash<std::int64_t>()(k.lat_milli) * 1000003u ^ std::hash<std::int64_t>()(k.lon_milli);
}

// Once loaded, the disk is no longer consulted, and a failed load is final. Before loading, only
// the file's existence is checked, so a damaged file reports true until the first query tries to
// open it.
bool Geocoder::is_available() const {
  const int state = load_state_.load();
  if (state == kLoaded) return true;
  if (state == kFailed || path_.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path_, ec);
}

std::size_t Geocoder::settlement_count() const {
  return is_loaded() ? index_->size() : 0;
}

const SettlementTree& Geocoder::index() {
  // Fast path without the mutex: kLoaded is stored only after index_ and gazetteer_ are set, so a
  // thread that sees it can use both.
  if (load_state_.load() == kLoaded) return *index_;
  std::lock_guard lock(load_mutex_);
  // Read again under the lock, because another thread may have finished or failed the load while
  // this one waited.
  const int state = load_state_.load();
  if (state == kLoaded) return *index_;
  if (state == kFailed) throw RuntimeError("the gazetteer failed to load earlier");
  try {
    // The file is read in place: its names are not copied, and its pages are shared with every
    // other process reading the gazetteer (each extraction worker loads its own geocoder).
    auto gazetteer = GazetteerView::open(path_);
    // The tree may keep a pointer to the view. Moving the owning pointer into gazetteer_
    // afterwards does not move the view itself, so that pointer stays good.
    index_ = std::make_unique<SettlementTree>(*gazetteer);
    gazetteer_ = std::move(gazetteer);
  } catch (...) {
    // A broken file stays broken for this process: later calls report the geocoder unavailable.
    load_state_.store(kFailed);
    throw;
  }
  // This store must come last, as it is what lets other threads skip the lock.
  load_state_.store(kLoaded);
  return *index_;
}

std::optional<RawPlace> Geocoder::query_gazetteer(double lat, double lon) {
  // Counted before index() runs, so a query whose load throws is counted as well.
  queries_.fetch_add(1);
  try {
    const std::optional<std::uint32_t> hit = index().nearest_index(lat, lon);
    if (!hit) return std::nullopt;
    // Valid only after index() has returned, since that call is what fills gazetteer_. The
    // RawPlace built from it owns its strings, so a cached answer does not depend on the mapped
    // file.
    const GazetteerView& g = *gazetteer_;
    return RawPlace{util::trim(g.name(*hit)), util::trim(g.admin1(*hit)),
                    util::trim(g.admin2(*hit)), util::to_upper_ascii(util::trim(g.country_code(*hit)))};
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    logger().debug("reverse_geocode failed for (" + float_text(lat) + ", " + float_text(lon) +
                   ")\n" + (err ? err->kind() : "std::exception") + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<RawPlace> Geocoder::lookup_cell(double lat, double lon) {
  try {
    // Runs before the cache is touched, so an unavailable geocoder stores nothing. NaN and
    // infinities must be stopped here because llround has no defined result for them.
    if (!std::isfinite(lat) || !std::isfinite(lon) || !is_available()) return std::nullopt;
    // Positions are grouped into cells of 0.001 degree: (48.85837, 2.29448) becomes (48.858,
    // 2.294) with key (48858, 2294). The rounded position is also what gets queried, so an answer
    // depends on the cell alone and not on which position in it came first. Integer keys avoid
    // comparing doubles, and llround absorbs the small error of the multiplication.
    const double cell_lat = util::round_half_even(lat, 3);
    const double cell_lon = util::round_half_even(lon, 3);
    const CellKey key{std::llround(cell_lat * 1000.0), std::llround(cell_lon * 1000.0)};
    {
      std::lock_guard lock(cache_mutex_);
      auto it = cache_.find(key);
      // A stored "no answer" is a hit too and is returned without another query.
      if (it != cache_.end()) return it->second;
    }
    // The query runs unlocked; two threads missing one cell both ask and store the same answer.
    std::optional<RawPlace> answer = query_gazetteer(cell_lat, cell_lon);
    {
      std::lock_guard lock(cache_mutex_);
      // A full cache is emptied rather than trimmed: at 20000 cells it drops to none and then
      // holds just this one, so it does not grow past the limit.
      if (cache_.size() >= kCellCacheMaxCells) cache_.clear();
      cache_.insert_or_assign(key, answer);
    }
    return answer;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "lookup_cell");
    return std::nullopt;
  }
}

std::optional<Row> Geocoder::reverse_geocode_place(double lat, double lon) {
  try {
    auto raw = lookup_cell(lat, lon);
    if (!raw) return std::nullopt;
    const auto country = country_display_name(raw->country_code);
    std::vector<std::string> display;
    // The display name runs from settlement to country and leaves admin2 out. Empty parts are
    // skipped, so "Lyon", no admin1 and "France" give "Lyon, France" without a stray comma.
    for (const std::string& part : {raw->name, raw->admin1, country.value_or("")}) {
      if (!part.empty()) display.push_back(part);
    }
    // A place known only by its admin2 or by a code without a display name yields no record.
    if (display.empty()) return std::nullopt;
    auto or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    Row place = Row::object();
    // These keys are the ones searchable_location_text and the location payload read back, so a
    // renamed key must change there too.
    place["locality"] = or_null(raw->name);
    place["region"] = or_null(raw->admin1);
    place["admin2"] = or_null(raw->admin2);
    place["country"] = country ? Json(*country) : Json(nullptr);
    place["country_code"] = or_null(raw->country_code);
    place["display_name"] = util::join(display, ", ");
    place["precision"] = kPrecisionNearestSettlement;
    place["resolver"] = kGeocoderResolver;
    return place;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "reverse_geocode_place");
    return std::nullopt;
  }
}

std::optional<Row> Geocoder::reverse_geocode_place(const Json& lat, const Json& lon) {
  const auto la = coordinate_value(lat);
  const auto lo = coordinate_value(lon);
  if (!la || !lo) return std::nullopt;
  return reverse_geocode_place(*la, *lo);
}

std::optional<std::string> Geocoder::reverse_geocode(double lat, double lon) {
  auto place = reverse_geocode_place(lat, lon);
  if (!place) return std::nullopt;
  return searchable_location_text(place);
}

std::optional<std::string> Geocoder::reverse_geocode(const Json& lat, const Json& lon) {
  auto place = reverse_geocode_place(lat, lon);
  if (!place) return std::nullopt;
  return searchable_location_text(place);
}

// Only the cells go: the loaded gazetteer, a failed load and the query count stay. A query already
// running may still store its cell afterwards.
void Geocoder::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::size_t Geocoder::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

Geocoder& default_geocoder() {
  // The path is chosen once, on the first call, and kept for the life of the process.
  // Initialization of a local static is thread-safe, and if it throws, the next call tries again.
  static Geocoder geocoder(default_gazetteer_path());
  return geocoder;
}

bool is_available() {
  try {
    return default_geocoder().is_available();
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "is_available");
    return false;
  }
}

std::optional<Row> reverse_geocode_place(const Json& lat, const Json& lon) {
  return default_geocoder().reverse_geocode_place(lat, lon);
}

std::optional<std::string> reverse_geocode(const Json& lat, const Json& lon) {
  return default_geocoder().reverse_geocode(lat, lon);
}

void clear_location_cache() {
  default_geocoder().clear_cache();
}

}  // namespace lumatrove::location
