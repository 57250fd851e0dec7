// The short label of a file's place, shared by every view that names or groups files by place.
#pragma once

#include <string>

#include "lumatrove/util/json_fwd.h"

namespace lumatrove::db {

// The label of a file's place: the "locality" of its stored place record (`location_place`, a JSON
// object as text) when it has one, else the first blank-separated word of its place text
// (`gps_location`); "" when neither gives one. Multi-word towns ("New York", "San Diego") keep
// their whole name that way. Takes the two column values as read (null, text or anything else);
// never throws.
std::string place_label(const Json& location_place, const Json& gps_location);

// The same from the two texts; an empty text counts as absent.
std::string place_label_of_texts(const std::string& location_place,
                                 const std::string& gps_location);

}  // namespace lumatrove::db
