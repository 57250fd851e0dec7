// Offline reverse geocoder over the compact gazetteer, with its k-d tree and cell cache.
#include "lumatrove/location/geocoder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumatrove/errors.h"
#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/logging_setup.h"
#include "lumatrove/paths.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

#ifndef LUMATROVE_GAZETTEER_FILE
#define LUMATROVE_GAZETTEER_FILE ""
#endif

namespace lumatrove::location {
namespace {

struct CountryName {
  std::string_view code;
  std::string_view name;
};

// Common English names, in code order; ten entries carry search aliases after the name.
constexpr CountryName SEARCH_NAMES[] = {
    {"AD", "Andorra"},
    {"AE", "United Arab Emirates UAE"},
    {"AF", "Afghanistan"},
    {"AG", "Antigua and Barbuda"},
    {"AL", "Albania"},
    {"AM", "Armenia"},
    {"AO", "Angola"},
    {"AQ", "Antarctica"},
    {"AR", "Argentina"},
    {"AS", "American Samoa"},
    {"AT", "Austria"},
    {"AU", "Australia"},
    {"AZ", "Azerbaijan"},
    {"BA", "Bosnia and Herzegovina"},
    {"BB", "Barbados"},
    {"BD", "Bangladesh"},
    {"BE", "Belgium"},
    {"BF", "Burkina Faso"},
    {"BG", "Bulgaria"},
    {"BH", "Bahrain"},
    {"BI", "Burundi"},
    {"BJ", "Benin"},
    {"BM", "Bermuda"},
    {"BN", "Brunei"},
    {"BO", "Bolivia"},
    {"BR", "Brazil"},
    {"BS", "Bahamas"},
    {"BT", "Bhutan"},
    {"BW", "Botswana"},
    {"BY", "Belarus"},
    {"BZ", "Belize"},
    {"CA", "Canada"},
    {"CD", "Democratic Republic of the Congo"},
    {"CF", "Central African Republic"},
    {"CG", "Republic of the Congo"},
    {"CH", "Switzerland"},
    {"CI", "Ivory Coast"},
    {"CL", "Chile"},
    {"CM", "Cameroon"},
    {"CN", "China"},
    {"CO", "Colombia"},
    {"CR", "Costa Rica"},
    {"CU", "Cuba"},
    {"CV", "Cape Verde"},
    {"CY", "Cyprus"},
    {"CZ", "Czech Republic Czechia"},
    {"DE", "Germany"},
    {"DJ", "Djibouti"},
    {"DK", "Denmark"},
    {"DM", "Dominica"},
    {"DO", "Dominican Republic"},
    {"DZ", "Algeria"},
    {"EC", "Ecuador"},
    {"EE", "Estonia"},
    {"EG", "Egypt"},
    {"ER", "Eritrea"},
    {"ES", "Spain"},
    {"ET", "Ethiopia"},
    {"FI", "Finland"},
    {"FJ", "Fiji"},
    {"FO", "Faroe Islands"},
    {"FR", "France"},
    {"GA", "Gabon"},
    {"GB", "United Kingdom UK Great Britain"},
    {"GD", "Grenada"},
    {"GE", "Georgia"},
    {"GH", "Ghana"},
    {"GI", "Gibraltar"},
    {"GL", "Greenland"},
    {"GM", "Gambia"},
    {"GN", "Guinea"},
    {"GQ", "Equatorial Guinea"},
    {"GR", "Greece"},
    {"GS", "South Georgia"},
    {"GT", "Guatemala"},
    {"GU", "Guam"},
    {"GY", "Guyana"},
    {"HK", "Hong Kong"},
    {"HN", "Honduras"},
    {"HR", "Croatia"},
    {"HT", "Haiti"},
    {"HU", "Hungary"},
    {"ID", "Indonesia"},
    {"IE", "Ireland"},
    {"IL", "Israel"},
    {"IN", "India"},
    {"IQ", "Iraq"},
    {"IR", "Iran"},
    {"IS", "Iceland"},
    {"IT", "Italy"},
    {"JM", "Jamaica"},
    {"JO", "Jordan"},
    {"JP", "Japan"},
    {"KE", "Kenya"},
    {"KG", "Kyrgyzstan"},
    {"KH", "Cambodia"},
    {"KI", "Kiribati"},
    {"KP", "North Korea"},
    {"KR", "South Korea Korea"},
    {"KW", "Kuwait"},
    {"KZ", "Kazakhstan"},
    {"LA", "Laos"},
    {"LB", "Lebanon"},
    {"LI", "Liechtenstein"},
    {"LK", "Sri Lanka"},
    {"LR", "Liberia"},
    {"LS", "Lesotho"},
    {"LT", "Lithuania"},
    {"LU", "Luxembourg"},
    {"LV", "Latvia"},
    {"LY", "Libya"},
    {"MA", "Morocco"},
    {"MC", "Monaco"},
    {"MD", "Moldova"},
    {"ME", "Montenegro"},
    {"MG", "Madagascar"},
    {"MK", "North Macedonia"},
    {"ML", "Mali"},
    {"MM", "Myanmar Burma"},
    {"MN", "Mongolia"},
    {"MO", "Macau"},
    {"MQ", "Martinique"},
    {"MR", "Mauritania"},
    {"MT", "Malta"},
    {"MU", "Mauritius"},
    {"MV", "Maldives"},
    {"MW", "Malawi"},
    {"MX", "Mexico"},
    {"MY", "Malaysia"},
    {"MZ", "Mozambique"},
    {"NA", "Namibia"},
    {"NC", "New Caledonia"},
    {"NE", "Niger"},
    {"NG", "Nigeria"},
    {"NI", "Nicaragua"},
    {"NL", "Netherlands Holland"},
    {"NO", "Norway"},
    {"NP", "Nepal"},
    {"NZ", "New Zealand"},
    {"OM", "Oman"},
    {"PA", "Panama"},
    {"PE", "Peru"},
    {"PF", "French Polynesia"},
    {"PG", "Papua New Guinea"},
    {"PH", "Philippines"},
    {"PK", "Pakistan"},
    {"PL", "Poland"},
    {"PR", "Puerto Rico"},
    {"PS", "Palestine"},
    {"PT", "Portugal"},
    {"PY", "Paraguay"},
    {"QA", "Qatar"},
    {"RO", "Romania"},
    {"RS", "Serbia"},
    {"RU", "Russia"},
    {"RW", "Rwanda"},
    {"SA", "Saudi Arabia"},
    {"SC", "Seychelles"},
    {"SD", "Sudan"},
    {"SE", "Sweden"},
    {"SG", "Singapore"},
    {"SI", "Slovenia"},
    {"SJ", "Svalbard"},
    {"SK", "Slovakia"},
    {"SL", "Sierra Leone"},
    {"SM", "San Marino"},
    {"SN", "Senegal"},
    {"SO", "Somalia"},
    {"SR", "Suriname"},
    {"SS", "South Sudan"},
    {"ST", "Sao Tome and Principe"},
    {"SV", "El Salvador"},
    {"SY", "Syria"},
    {"SZ", "Eswatini Swaziland"},
    {"TC", "Turks and Caicos Islands"},
    {"TD", "Chad"},
    {"TG", "Togo"},
    {"TH", "Thailand"},
    {"TJ", "Tajikistan"},
    {"TL", "East Timor Timor-Leste"},
    {"TM", "Turkmenistan"},
    {"TN", "Tunisia"},
    {"TO", "Tonga"},
    {"TR", "Turkey Turkiye"},
    {"TT", "Trinidad and Tobago"},
    {"TV", "Tuvalu"},
    {"TW", "Taiwan"},
    {"TZ", "Tanzania"},
    {"UA", "Ukraine"},
    {"UG", "Uganda"},
    {"US", "United States USA America"},
    {"UY", "Uruguay"},
    {"UZ", "Uzbekistan"},
    {"VA", "Vatican City"},
    {"VC", "Saint Vincent and the Grenadines"},
    {"VE", "Venezuela"},
    {"VG", "British Virgin Islands"},
    {"VI", "US Virgin Islands"},
    {"VN", "Vietnam"},
    {"VU", "Vanuatu"},
    {"WF", "Wallis and Futuna"},
    {"WS", "Samoa"},
    {"YE", "Yemen"},
    {"ZA", "South Africa"},
    {"ZM", "Zambia"},
    {"ZW", "Zimbabwe"},
};

// The names without aliases, for the ten codes whose search name carries some.
constexpr CountryName DISPLAY_OVERRIDES[] = {
    {"AE", "United Arab Emirates"},
    {"CZ", "Czech Republic"},
    {"GB", "United Kingdom"},
    {"KR", "South Korea"},
    {"MM", "Myanmar"},
    {"NL", "Netherlands"},
    {"SZ", "Eswatini"},
    {"TL", "East Timor"},
    {"TR", "Turkey"},
    {"US", "United States"},
};

template <std::size_t N>
std::optional<std::string> find_country(const CountryName (&table)[N], std::string_view code) {
  const auto* end = table + N;
  const auto* it = std::lower_bound(
      table, end, code, [](const CountryName& c, std::string_view k) { return c.code < k; });
  if (it == end || it->code != code) return std::nullopt;
  return std::string(it->name);
}

const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.location.geocoder");
  return log;
}

// A cell coordinate in its shortest round-trip form, always with a fraction ("48.858", "2.0").
std::string float_text(double v) {
  return Json(v).dump();
}

std::string text_member(const Row& place, const char* key) {
  auto it = place.find(key);
  if (it == place.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::array<double, 3> unit_vector(double lat, double lon) {
  constexpr double rad = std::numbers::pi / 180.0;
  const double phi = lat * rad, lambda = lon * rad;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

}  // namespace

// Settlements as points on the unit sphere in an implicit k-d tree: the node of a range [lo, hi)
// is its middle element, its left range holds no larger coordinate on the node's axis and its
// right range no smaller one. Straight-line distance between unit vectors grows with the
// great-circle distance, so the nearest point is the nearest settlement everywhere, across the
// 180th meridian and near the poles included, which a tree over raw latitude and longitude misses.
class Geocoder::Index {
 public:
  explicit Index(Gazetteer gazetteer) : entries_(std::move(gazetteer.entries)) {
    nodes_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      nodes_.push_back(
          {unit_vector(entries_[i].lat, entries_[i].lon), static_cast<std::uint32_t>(i), 0});
    }
    build(0, nodes_.size());
  }

  std::size_t size() const { return entries_.size(); }

  // The nearest entry; ties go to the entry listed first. Nothing for an empty gazetteer.
  const GazetteerEntry* nearest(double lat, double lon) const {
    if (nodes_.empty()) return nullptr;
    Search s{unit_vector(lat, lon)};
    search(0, nodes_.size(), s);
    return &entries_[s.best];
  }

 private:
  struct Node {
    std::array<double, 3> p;
    std::uint32_t entry;
    std::uint8_t axis;
  };
  struct Search {
    std::array<double, 3> q;
    double best_d2 = std::numeric_limits<double>::infinity();
    std::uint32_t best = 0;
  };

  void build(std::size_t lo, std::size_t hi) {
    if (hi - lo <= 1) return;
    // Split on the axis of widest spread, which keeps cells compact on the sphere.
    std::array<double, 3> mn{1e9, 1e9, 1e9}, mx{-1e9, -1e9, -1e9};
    for (std::size_t i = lo; i < hi; ++i) {
      for (int a = 0; a < 3; ++a) {
        mn[a] = std::min(mn[a], nodes_[i].p[a]);
        mx[a] = std::max(mx[a], nodes_[i].p[a]);
      }
    }
    std::uint8_t axis = 0;
    for (std::uint8_t a = 1; a < 3; ++a) {
      if (mx[a] - mn[a] > mx[axis] - mn[axis]) axis = a;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(nodes_.begin() + lo, nodes_.begin() + mid, nodes_.begin() + hi,
                     [axis](const Node& a, const Node& b) {
                       return a.p[axis] < b.p[axis] ||
                              (a.p[axis] == b.p[axis] && a.entry < b.entry);
                     });
    nodes_[mid].axis = axis;
    build(lo, mid);
    build(mid + 1, hi);
  }

  void search(std::size_t lo, std::size_t hi, Search& s) const {
    if (lo >= hi) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    const Node& n = nodes_[mid];
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double d = s.q[a] - n.p[a];
      d2 += d * d;
    }
    if (d2 < s.best_d2 || (d2 == s.best_d2 && n.entry < s.best)) {
      s.best_d2 = d2;
      s.best = n.entry;
    }
    if (hi - lo == 1) return;
    const double diff = s.q[n.axis] - n.p[n.axis];
    const bool left_first = diff < 0;
    if (left_first) {
      search(lo, mid, s);
      if (diff * diff <= s.best_d2) search(mid + 1, hi, s);
    } else {
      search(mid + 1, hi, s);
      if (diff * diff <= s.best_d2) search(lo, mid, s);
    }
  }

  std::vector<GazetteerEntry> entries_;
  std::vector<Node> nodes_;
};

std::optional<std::string> country_search_name(std::string_view cc) {
  return find_country(SEARCH_NAMES, util::to_upper_ascii(cc));
}

std::optional<std::string> country_display_name(std::string_view cc) {
  if (cc.empty()) return std::nullopt;
  const std::string code = util::to_upper_ascii(cc);
  if (auto name = find_country(DISPLAY_OVERRIDES, code)) return name;
  return find_country(SEARCH_NAMES, code);
}

std::optional<std::string> searchable_location_text(const std::optional<Row>& place) {
  try {
    if (!place || !place->is_object() || place->empty()) return std::nullopt;
    const std::string country =
        country_search_name(text_member(*place, "country_code")).value_or("");
    const std::string parts[] = {text_member(*place, "locality"), text_member(*place, "admin2"),
                                 text_member(*place, "region"), country};
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    for (const auto& part : parts) {
      for (auto& word : util::split_whitespace(part)) {
        if (seen.insert(util::to_lower(word)).second) kept.push_back(std::move(word));
      }
    }
    if (kept.empty()) return std::nullopt;
    return util::join(kept, " ");
  } catch (const std::exception&) {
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
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN and infinities would poison the nearest-neighbour search and cannot be written as JSON.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

fs::path default_gazetteer_path() {
  if (paths::is_frozen()) return paths::bundle_resource_dir(true) / "data" / GAZETTEER_FILE_NAME;
  return fs::path(LUMATROVE_GAZETTEER_FILE);
}

Geocoder::Geocoder(fs::path gazetteer_path) : path_(std::move(gazetteer_path)) {}

Geocoder::~Geocoder() = default;

std::size_t Geocoder::CellKeyHash::operator()(const CellKey& k) const noexcept {
  return std::hash<std::int64_t>()(k.lat_milli) * 1000003u ^ std::hash<std::int64_t>()(k.lon_milli);
}

bool Geocoder::is_available() const {
  const int state = load_state_.load();
  if (state == LOADED) return true;
  if (state == FAILED || path_.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path_, ec);
}

std::size_t Geocoder::settlement_count() const {
  return is_loaded() ? index_->size() : 0;
}

const Geocoder::Index& Geocoder::index() {
  if (load_state_.load() == LOADED) return *index_;
  std::lock_guard lock(load_mutex_);
  const int state = load_state_.load();
  if (state == LOADED) return *index_;
  if (state == FAILED) throw RuntimeError("the gazetteer failed to load earlier");
  try {
    index_ = std::make_unique<Index>(read_gazetteer_file(path_));
  } catch (...) {
    // A broken file stays broken for this process: later calls report the geocoder unavailable.
    load_state_.store(FAILED);
    throw;
  }
  load_state_.store(LOADED);
  return *index_;
}

std::optional<RawPlace> Geocoder::query_gazetteer(double lat, double lon) {
  queries_.fetch_add(1);
  try {
    const GazetteerEntry* hit = index().nearest(lat, lon);
    if (!hit) return std::nullopt;
    return RawPlace{util::trim(hit->name), util::trim(hit->admin1), util::trim(hit->admin2),
                    util::to_upper_ascii(util::trim(hit->country_code))};
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    logger().debug("reverse_geocode failed for (" + float_text(lat) + ", " + float_text(lon) +
                   ")\n" + (err ? err->kind() : "std::exception") + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<RawPlace> Geocoder::lookup_cell(double lat, double lon) {
  try {
    if (!std::isfinite(lat) || !std::isfinite(lon) || !is_available()) return std::nullopt;
    const double cell_lat = util::round_half_even(lat, 3);
    const double cell_lon = util::round_half_even(lon, 3);
    const CellKey key{std::llround(cell_lat * 1000.0), std::llround(cell_lon * 1000.0)};
    {
      std::lock_guard lock(cache_mutex_);
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
    }
    // The query runs unlocked; two threads missing one cell both ask and store the same answer.
    std::optional<RawPlace> answer = query_gazetteer(cell_lat, cell_lon);
    {
      std::lock_guard lock(cache_mutex_);
      if (cache_.size() >= CELL_CACHE_MAX_CELLS) cache_.clear();
      cache_.insert_or_assign(key, answer);
    }
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Row> Geocoder::reverse_geocode_place(double lat, double lon) {
  try {
    auto raw = lookup_cell(lat, lon);
    if (!raw) return std::nullopt;
    const auto country = country_display_name(raw->country_code);
    std::vector<std::string> display;
    for (const std::string& part : {raw->name, raw->admin1, country.value_or("")}) {
      if (!part.empty()) display.push_back(part);
    }
    if (display.empty()) return std::nullopt;
    auto or_null = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    Row place = Row::object();
    place["locality"] = or_null(raw->name);
    place["region"] = or_null(raw->admin1);
    place["admin2"] = or_null(raw->admin2);
    place["country"] = country ? Json(*country) : Json(nullptr);
    place["country_code"] = or_null(raw->country_code);
    place["display_name"] = util::join(display, ", ");
    place["precision"] = PRECISION_NEAREST_SETTLEMENT;
    place["resolver"] = GEOCODER_RESOLVER;
    return place;
  } catch (const std::exception&) {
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

void Geocoder::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::size_t Geocoder::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

Geocoder& default_geocoder() {
  static Geocoder geocoder(default_gazetteer_path());
  return geocoder;
}

bool is_available() {
  try {
    return default_geocoder().is_available();
  } catch (const std::exception&) {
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
