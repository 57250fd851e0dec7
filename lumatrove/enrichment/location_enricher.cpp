// The location enricher.
#include "lumatrove/enrichment/location_enricher.h"

#include <algorithm>
#include <system_error>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::enrichment {

namespace {

namespace fs = std::filesystem;

// Repairs the location data of one image at a time. process_file loads the stored metadata row,
// takes coordinates from it or from the image through the registered GPS reader, passes them to
// resolve, and writes what it found in a single column update. Later steps depend on earlier ones:
// a place needs coordinates, and the full-text row needs the updated metadata. A failed read or
// write becomes a failed outcome, while failed geocoding only leaves the place unresolved and
// keeps the coordinates.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("enrichment.location");
  return logger;
}

// JSON null and "" both count as missing. A string of blanks or a value of another type counts as
// present.
bool is_empty_text(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

}  // namespace

LocationEnricher::LocationEnricher(bool force, location::Geocoder* geocoder)
    : force_(force), geocoder_(geocoder) {}

std::string LocationEnricher::describe() const {
  return "Repair GPS/location metadata: re-read EXIF GPS from image files missing coordinates "
         "and resolve place names offline (jpg, jpeg, tiff, heic, webp).";
}

bool LocationEnricher::is_eligible(const FileRow& row) const {
  const std::string ext = row_extension(row);
  // The list holds lower-case entries with their dot, so "photo.JPG" matches only because
  // row_extension has already lowered ".JPG" to ".jpg".
  return std::find(kLocationImageExts.begin(), kLocationImageExts.end(), ext) !=
         kLocationImageExts.end();
}

std::optional<Row> LocationEnricher::resolve(double lat, double lon) const {
  // An injected geocoder takes precedence. The process-wide function takes JSON values, hence the
  // wrapping below.
  if (geocoder_) return geocoder_->reverse_geocode_place(lat, lon);
  return location::reverse_geocode_place(Json(lat), Json(lon));
}

EnrichmentOutcome LocationEnricher::process_file(db::Connection& conn, const FileRow& row) {
  const std::int64_t file_id = row["id"].get<std::int64_t>();
  try {
    std::optional<Row> meta;
    try {
      meta = conn.query_one(
          "SELECT gps_lat, gps_lon, gps_location, location_place, extracted_text, title, author, "
          "insight_text FROM file_metadata WHERE file_id = ?",
          {file_id});
    } catch (const std::exception& e) {
      return EnrichmentOutcome::failed(file_id, std::string("metadata read failed: ") + e.what());
    }
    // Both stay unset when there is no metadata row. The test below asks whether a value is
    // present, not whether it is non-zero, so latitude 0.0 still counts as a coordinate.
    std::optional<double> stored_lat, stored_lon;
    if (meta) {
      stored_lat = location::coordinate_value((*meta)["gps_lat"]);
      stored_lon = location::coordinate_value((*meta)["gps_lon"]);
    }
    const bool has_coordinates = stored_lat && stored_lon;
    // has_coordinates implies that meta is set, so it must stay first in this condition. A file
    // with coordinates but no place goes on to geocoding.
    if (has_coordinates && !is_empty_text((*meta)["location_place"]) && !force_) {
      return EnrichmentOutcome::skipped(file_id, "coordinates and resolved place already present");
    }

    // The pair to geocode: the stored one first, replaced below if the image yields a new reading.
    std::optional<std::pair<double, double>> working;
    if (has_coordinates) working.emplace(*stored_lat, *stored_lon);
    std::optional<Row> gps_read;
    // The disk is touched only in this branch, so a file with stored coordinates can still get its
    // place when the image is gone, unless force is set.
    if (!has_coordinates || force_) {
      const std::string path = row["path"].is_string() ? row["path"].get<std::string>() : "";
      std::error_code ec;
      // With an error code the check returns false instead of throwing, so an unreadable location
      // also ends as missing_source.
      if (!fs::exists(path, ec)) {
        return EnrichmentOutcome::missing_source(file_id, "source file not found on disk: " + path);
      }
      try {
        gps_read = extractors::registered_gps_reader()(path);
      } catch (const std::exception& e) {
        const FailureInfo info = describe_failure(e);
        return EnrichmentOutcome::failed(file_id,
                                         "GPS read failed: " + info.kind + ": " + info.message);
      }
      // When a forced read finds no GPS, the stored pair stays in working and its place is
      // resolved again.
      if (gps_read) {
        working.emplace((*gps_read)["gps_lat"].get<double>(), (*gps_read)["gps_lon"].get<double>());
      } else if (!has_coordinates) {
        // Success rather than skipped, so a missing-only run does not open the same image again.
        return EnrichmentOutcome::success(file_id, "no GPS metadata present in file");
      }
    }

    std::optional<Row> place;
    std::optional<std::string> place_text;
    if (working) {
      try {
        place = resolve(working->first, working->second);
        if (place) place_text = location::searchable_location_text(place);
      } catch (const std::exception&) {
        util::log_swallowed_failure(log(), "location: reverse geocoding", "place unresolved");
        // Both are cleared because the place may already be set when building its text throws.
        place.reset();
        place_text.reset();
      }
    }

    try {
      // Holds only the columns that change; the altitude is added only when the reader supplied
      // one.
      Json assignments = Json::object();
      if (gps_read) {
        assignments["gps_lat"] = (*gps_read)["gps_lat"];
        assignments["gps_lon"] = (*gps_read)["gps_lon"];
        if (gps_read->contains("gps_altitude")) {
          assignments["gps_altitude"] = (*gps_read)["gps_altitude"];
        }
      }
      // An existing gps_location text is kept, even with force, while location_place is rewritten
      // whenever a place resolves.
      const bool had_place_text = meta && !is_empty_text((*meta)["gps_location"]);
      if (place_text && !had_place_text) assignments["gps_location"] = *place_text;
      if (place) assignments["location_place"] = location::place_record_text(*place);
      // Reached when no new reading was made and no place resolved, for example with stored
      // coordinates and a geocoder that returned nothing.
      if (assignments.empty()) {
        return EnrichmentOutcome::skipped(
            file_id,
            "coordinates present; place could not be resolved (reverse geocoder "
            "unavailable)");
      }
      // Creates a bare row first when there is none; touches only the named columns.
      db::update_file_metadata_columns(conn, file_id, assignments, false);
      // Must follow the update: the call gets only the file id, so the new text has to be in the
      // row already.
      if (place_text && !had_place_text) db::index_file_text(conn, file_id);
    } catch (const std::exception& e) {
      return EnrichmentOutcome::failed(file_id, std::string("metadata update failed: ") + e.what());
    }

    // The parts form the note, such as "GPS extracted; resolved to Oslo", or "place unresolved"
    // alone after a write that brought no place.
    std::vector<std::string> parts;
    if (gps_read) parts.emplace_back("GPS extracted");
    if (place) {
      const Json& name = (*place)["display_name"];
      parts.push_back("resolved to " + (name.is_string() ? name.get<std::string>() : ""));
    } else {
      parts.emplace_back("place unresolved");
    }
    return EnrichmentOutcome::success(file_id, parts.empty() ? "updated" : util::join(parts, "; "));
  } catch (const std::exception& e) {
    const FailureInfo info = describe_failure(e);
    return EnrichmentOutcome::failed(file_id,
                                     "location failed: " + info.kind + ": " + info.message);
  }
}

}  // namespace lumatrove::enrichment
