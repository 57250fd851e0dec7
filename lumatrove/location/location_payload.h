// The file-details location payload: six states that keep "no data" apart from "lookup failed".
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::location {

inline constexpr const char* kStateResolved = "resolved";
inline constexpr const char* kStateUnresolved = "unresolved";
inline constexpr const char* kStateLookupUnavailable = "lookup_unavailable";
inline constexpr const char* kStateNoMetadata = "no_metadata";
inline constexpr const char* kStateNotIndexed = "not_indexed";
inline constexpr const char* kStateUnreadable = "unreadable";
inline constexpr const char* kLocationSourceExifGps = "EXIF GPS";

// The message shown for a state; nothing for "resolved" and for an unknown state.
std::optional<std::string_view> location_state_message(std::string_view state);

// The place record stored as JSON text; nothing when `raw` is null, not text, empty, not valid
// JSON, not a JSON object, or has no non-empty text "display_name". Never throws.
std::optional<Row> parse_location_place(const Json& raw);

// The payload for a file's catalog row (its "status"; absent when there is none) and its metadata
// row ("gps_lat", "gps_lon", "gps_altitude", "gps_location", "location_place"; absent when the file
// has none). Without `geocoder_available`, `geocoder`'s is_available is asked (a failure counts as
// false); that loads no gazetteer data. Runs no query. Never throws.
Row build_location_payload(const std::optional<Row>& file_row,
                           const std::optional<Row>& metadata_row,
                           std::optional<bool> geocoder_available = std::nullopt,
                           Geocoder& geocoder = default_geocoder());

// The payload, resolving a place through `geocoder` when there are coordinates without a place
// that has a locality; second the newly resolved place record, else nothing. Writes nothing (the
// caller stores the place). Never throws.
std::pair<Row, std::optional<Row>> resolve_and_payload(const std::optional<Row>& file_row,
                                                       const std::optional<Row>& metadata_row,
                                                       Geocoder& geocoder = default_geocoder());

}  // namespace lumatrove::location
