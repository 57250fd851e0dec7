// Builds the file-details location payload from already fetched rows, resolving places on demand.
#include "lumatrove/location/location_payload.h"

#include <exception>
#include <string>

#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::location {
namespace {

const logging::Logger& logger() {
  static const logging::Logger log = logging::named_logger("lumatrove.location.location_payload");
  return log;
}

// The members apply_place copies; a record's "admin2" and "resolver" do not reach the payload.
constexpr const char* kPlaceMembers[] = {"display_name", "locality", "region", "country",
                                         "country_code"};

// Returns a reference into the row, or to a static null when the row or key is absent, so the row
// must outlive the result.
const Json& member(const std::optional<Row>& row, const char* key) {
  static const Json null_value;
  if (!row || !row->is_object()) return null_value;
  auto it = row->find(key);
  return it == row->end() ? null_value : *it;
}

bool is_nonempty_text(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Consulted only when there is no metadata row: these statuses then mean "no location metadata"
// rather than "not indexed yet".
bool counts_as_extracted(const std::string& status) {
  return status == "skipped" || status == "extracted" || status == "unsupported";
}

bool counts_as_unreadable(const std::string& status) {
  return status == "error" || status == "timeout" || status == "io_error";
}

Json number_or_null(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Copies a place's members into the payload and marks it resolved.
void apply_place(Row& payload, const Row& place) {
  payload["state"] = kStateResolved;
  payload["message"] = nullptr;
  payload["resolved"] = true;
  // Each listed member is overwritten, with null where the place lacks it, so a display name taken
  // earlier from the search text cannot remain beside another place's data. Coordinates, source
  // and search text are left alone.
  for (const char* key : kPlaceMembers) {
    auto it = place.find(key);
    payload[key] = it == place.end() ? Json(nullptr) : *it;
  }
  auto precision = place.find("precision");
  payload["precision"] = precision != place.end() && is_nonempty_text(*precision)
                             ? *precision
                             : Json(kPrecisionNearestSettlement);
}

}  // namespace

std::optional<std::string_view> location_state_message(std::string_view state) {
  if (state == kStateUnresolved) return "Coordinates available \u2014 place name not resolved";
  if (state == kStateLookupUnavailable) return "Location lookup unavailable";
  if (state == kStateNoMetadata) return "No location metadata present";
  if (state == kStateNotIndexed) return "Location metadata has not been indexed yet";
  if (state == kStateUnreadable) return "Location information could not be read from this file";
  return std::nullopt;
}

std::optional<Row> parse_location_place(const Json& raw) {
  if (!is_nonempty_text(raw)) return std::nullopt;
  try {
    Json place = util::parse_json(raw.get_ref<const std::string&>());
    if (!place.is_object()) return std::nullopt;
    auto name = place.find("display_name");
    if (name == place.end() || !is_nonempty_text(*name)) return std::nullopt;
    // Only "display_name" has been checked; other members may be missing or of another type, so
    // readers must test them.
    return place;
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "parse_location_place");
    return std::nullopt;
  }
}

// Decides the state in a fixed order. With both coordinates, a stored place record wins over
// stored search text, and only without either does the geocoder's availability matter. Without
// both coordinates, the metadata row and then the file's status decide.
Row build_location_payload(const std::optional<Row>& file_row,
                           const std::optional<Row>& metadata_row,
                           std::optional<bool> geocoder_available, Geocoder& geocoder) {
  const Json& status_value = member(file_row, "status");
  // A missing or non-text status becomes empty, which matches neither status group and so ends as
  // "not indexed" when there is no metadata row.
  const std::string status = status_value.is_string()
                                 ? util::to_lower_ascii(status_value.get_ref<const std::string&>())
                                 : "";

  const auto lat = coordinate_value(member(metadata_row, "gps_lat"));
  const auto lon = coordinate_value(member(metadata_row, "gps_lon"));
  const auto alt = coordinate_value(member(metadata_row, "gps_altitude"));
  // Tests whether the values exist, not whether they are nonzero, so latitude 0 with longitude 0
  // counts as present. With only a latitude of 48.858 the payload still shows it, but the position
  // counts as absent.
  const bool present = lat && lon;
  const Json& stored_text = member(metadata_row, "gps_location");
  const Json search_text = is_nonempty_text(stored_text) ? stored_text : Json(nullptr);
  const auto place = parse_location_place(member(metadata_row, "location_place"));

  Row payload = Row::object();
  // Every key is set up front, so a payload has the same keys in every state.
  payload["state"] = nullptr;
  payload["message"] = nullptr;
  payload["display_name"] = nullptr;
  payload["locality"] = nullptr;
  payload["region"] = nullptr;
  payload["country"] = nullptr;
  payload["country_code"] = nullptr;
  payload["latitude"] = number_or_null(lat);
  payload["longitude"] = number_or_null(lon);
  payload["altitude"] = number_or_null(alt);
  payload["coordinates_present"] = present;
  payload["resolved"] = false;
  payload["source"] = present ? Json(kLocationSourceExifGps) : Json(nullptr);
  payload["precision"] = nullptr;
  payload["search_text"] = search_text;

  std::string state;
  if (present) {
    if (place) {
      apply_place(payload, *place);
      state = kStateResolved;
    } else if (!search_text.is_null()) {
      state = kStateResolved;
      // Only the text is known here, so "locality" stays null; resolve_and_payload takes that as
      // the sign to look the place up.
      payload["resolved"] = true;
      payload["display_name"] = search_text;
      payload["precision"] = kPrecisionNearestSettlement;
    } else {
      bool available = false;
      if (geocoder_available) {
        available = *geocoder_available;
      } else {
        try {
          available = geocoder.is_available();
        } catch (const std::exception&) {
          util::log_swallowed_failure(logger(), "build_location_payload");
          available = false;
        }
      }
      state = available ? kStateUnresolved : kStateLookupUnavailable;
    }
  } else if (metadata_row || counts_as_extracted(status)) {
    // A metadata row is enough whatever the status: "error" with a row but no coordinates gives
    // this state, not "unreadable".
    state = kStateNoMetadata;
  } else if (counts_as_unreadable(status)) {
    state = kStateUnreadable;
  } else {
    state = kStateNotIndexed;
  }
  payload["state"] = state;
  const auto message = location_state_message(state);
  payload["message"] = message ? Json(std::string(*message)) : Json(nullptr);
  return payload;
}

std::pair<Row, std::optional<Row>> resolve_and_payload(const std::optional<Row>& file_row,
                                                       const std::optional<Row>& metadata_row,
                                                       Geocoder& geocoder) {
  Row payload = build_location_payload(file_row, metadata_row, std::nullopt, geocoder);
  try {
    const std::string state = payload["state"].get<std::string>();
    // The other states either lack coordinates or found the geocoder unavailable, so a lookup is
    // pointless. Both states that pass have a numeric latitude and longitude.
    if (state != kStateUnresolved && state != kStateResolved)
      return {std::move(payload), std::nullopt};
    // Resolved with a locality is final; resolved from search text alone, or from a record without
    // a locality, goes on to a lookup.
    if (state == kStateResolved && is_nonempty_text(payload["locality"])) {
      return {std::move(payload), std::nullopt};
    }
    auto place = geocoder.reverse_geocode_place(payload["latitude"], payload["longitude"]);
    // A failed lookup keeps the payload as built, so a name taken from stored text is not lost.
    if (!place) return {std::move(payload), std::nullopt};
    // Must precede the return, which moves the record out to the caller.
    apply_place(payload, *place);
    return {std::move(payload), std::move(place)};
  } catch (const std::exception&) {
    util::log_swallowed_failure(logger(), "resolve_and_payload");
    return {std::move(payload), std::nullopt};
  }
}

}  // namespace lumatrove::location
