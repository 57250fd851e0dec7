// Offline reverse geocoder: nearest gazetteer settlement, place records, searchable location text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumatrove/location/country_names.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::location {

namespace fs = std::filesystem;

inline constexpr const char* kPrecisionNearestSettlement = "nearest_settlement";
inline constexpr const char* kGeocoderResolver = "lumatrove-kdtree/cities1000";
inline constexpr std::size_t kCellCacheMaxCells = 20000;
inline constexpr const char* kGazetteerFileName = "gazetteer.bin";

// What the gazetteer says of the settlement nearest a cell: parts trimmed, missing ones empty, the
// country code upper-cased.
struct RawPlace {
  std::string name;
  std::string admin1;
  std::string admin2;
  std::string country_code;
  bool operator==(const RawPlace&) const = default;
};

// The searchable text of a place record: the words of "locality", "admin2", "region" and the
// country's search name, each kept at the first occurrence of its lower-case form; nothing for an
// absent or empty record or when no word remains. Never throws.
std::optional<std::string> searchable_location_text(const std::optional<Row>& place);

// A place record as the catalog stores it: ", " and ": " separators, non-ASCII unescaped.
std::string place_record_text(const Row& place);

// A coordinate value from a catalog row or a caller: a finite number, or text that converts to one
// whole; nothing for anything else (booleans, null, NaN and infinities included).
std::optional<double> coordinate_value(const Json& value);

// Where the converted gazetteer is looked for, in order: `exe_dir`/data (the build folder's
// layout), `exe_dir`/../share/lumatrove (an installed copy), then the bundle resource folder's data
// folder.
std::vector<fs::path> gazetteer_candidates(const fs::path& exe_dir, bool frozen);

// The first candidate that is a file, else the first candidate (so messages name where the data
// belongs). `exe_dir` defaults to the running executable's folder. Never throws.
fs::path default_gazetteer_path(const std::optional<fs::path>& exe_dir = {},
                                bool frozen = paths::is_frozen());

class GazetteerView;
class SettlementTree;

// The geocoder over one gazetteer file, with its cell cache. The gazetteer is loaded once, on the
// first query that needs it; every member is thread-safe.
class Geocoder {
 public:
  explicit Geocoder(fs::path gazetteer_path);
  ~Geocoder();
  Geocoder(const Geocoder&) = delete;
  Geocoder& operator=(const Geocoder&) = delete;

  const fs::path& gazetteer_path() const { return path_; }

  // True while the gazetteer file exists and has not failed to load; loads nothing.
  bool is_available() const;

  // The place record of a position, or nothing when the geocoder is unavailable, a value does not
  // convert, the gazetteer has no answer or every display part is empty. Never throws.
  std::optional<Row> reverse_geocode_place(double lat, double lon);
  std::optional<Row> reverse_geocode_place(const Json& lat, const Json& lon);

  // searchable_location_text of reverse_geocode_place's record; nothing without a record.
  std::optional<std::string> reverse_geocode(double lat, double lon);
  std::optional<std::string> reverse_geocode(const Json& lat, const Json& lon);

  // The cell's cached answer or one gazetteer query for it, stored in the cache; nothing for "no
  // answer" and when unavailable (then nothing is cached). Never throws.
  std::optional<RawPlace> lookup_cell(double lat, double lon);

  // Drops every cached cell.
  void clear_cache();
  // Number of cached cells, "no answer" cells included.
  std::size_t cache_size() const;
  // Gazetteer queries made so far (cache misses that reached the gazetteer).
  std::uint64_t query_count() const { return queries_.load(); }
  // True once the gazetteer has been loaded successfully.
  bool is_loaded() const { return load_state_.load() == kLoaded; }
  // Settlements in the loaded gazetteer; 0 before loading.
  std::size_t settlement_count() const;

 private:
  enum LoadState : int { kNotLoaded, kLoaded, kFailed };
  struct CellKey {
    std::int64_t lat_milli, lon_milli;
    bool operator==(const CellKey&) const = default;
  };
  struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept;
  };

  // The loaded index, loading it on first use; throws what loading throws.
  const SettlementTree& index();
  std::optional<RawPlace> query_gazetteer(double lat, double lon);

  fs::path path_;
  std::atomic<int> load_state_{kNotLoaded};
  std::mutex load_mutex_;
  std::unique_ptr<const GazetteerView> gazetteer_;  // the mapped file the index points into
  std::unique_ptr<SettlementTree> index_;
  std::atomic<std::uint64_t> queries_{0};
  mutable std::mutex cache_mutex_;  // guards cache_ only; never held during a gazetteer query
  std::unordered_map<CellKey, std::optional<RawPlace>, CellKeyHash> cache_;
};

// The process-wide geocoder over default_gazetteer_path(), created on first use. Thread-safe.
Geocoder& default_geocoder();

// Whether the process-wide geocoder can be used; loads nothing; a failure counts as false.
bool is_available();
// The process-wide geocoder's place record for a position (numbers or numeric text). Never throws.
std::optional<Row> reverse_geocode_place(const Json& lat, const Json& lon);
// The process-wide geocoder's searchable text for a position. Never throws.
std::optional<std::string> reverse_geocode(const Json& lat, const Json& lon);
// Drops every cell of the process-wide geocoder's cache.
void clear_location_cache();

}  // namespace lumatrove::location
