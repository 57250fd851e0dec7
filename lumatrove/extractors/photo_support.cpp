// What the photo and video extractors share that needs no outside library of its own: the
// geocode seam and the HEIF decoder probe, so that the video extractor runs without loading the
// extractors module.
#include "lumatrove/extractors/photo.h"
#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/location/geocoder.h"

namespace lumatrove::extractors {

GeocodeFn geocode_with(location::Geocoder& geocoder) {
  return [&geocoder](double lat, double lon) {
    GeocodeAnswer answer;
    answer.location_text = geocoder.reverse_geocode(lat, lon);
    if (answer.location_text) {
      // The text lookup filled the cell cache, so this one costs no gazetteer query.
      if (std::optional<Row> place = geocoder.reverse_geocode_place(lat, lon)) {
        answer.place_json = location::place_record_text(*place);
      }
    }
    return answer;
  };
}

GeocodeAnswer default_geocode(double lat, double lon) {
  return geocode_with(location::default_geocoder())(lat, lon);
}

bool heif_decoder_available() {
  static const bool available = imaging::heif_opener_ready();
  return available;
}

}  // namespace lumatrove::extractors
