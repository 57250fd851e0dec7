// The place label of a file.
#include "lumatrove/db/place_label.h"

#include <nlohmann/json.hpp>

#include "lumatrove/util/text.h"

namespace lumatrove::db {

namespace {

std::string locality_of(const std::string& record_text) {
  if (record_text.empty()) return "";
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the check below turns it into "" instead of a throw.
  const Json record = Json::parse(record_text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return "";
  const auto it = record.find("locality");
  if (it == record.end() || !it->is_string()) return "";
  // Splitting and rejoining reduces every run of blanks to one, so "New   York" becomes "New
  // York". A locality of blanks alone becomes "", which sends the caller on to the first word.
  return util::join(util::split_whitespace(it->get<std::string>()), " ");
}

std::string first_word(const std::string& text) {
  const std::vector<std::string> words = util::split_whitespace(text);
  return words.empty() ? std::string() : words.front();
}

}  // namespace

std::string place_label_of_texts(const std::string& location_place,
                                 const std::string& gps_location) {
  std::string label = locality_of(location_place);
  if (!label.empty()) return label;
  return first_word(gps_location);
}

std::string place_label(const Json& location_place, const Json& gps_location) {
  // get<std::string>() throws on a null or a number, so such values become "" here.
  const std::string record = location_place.is_string() ? location_place.get<std::string>() : "";
  const std::string text = gps_location.is_string() ? gps_location.get<std::string>() : "";
  return place_label_of_texts(record, text);
}

}  // namespace lumatrove::db
