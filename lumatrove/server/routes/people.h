// The people routes: face clusters as people (list, detail, naming), the face scan (status,
// start, cancel, consent, deleting all face data), and the people tagged on files by hand.
//
// Both stores outlive a catalog switch, while their file ids belong to one catalog: a store that
// records another catalog is never applied to this catalog's files, and the answers say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumatrove/server/frame.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/face_service.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

inline constexpr const char* kOtherCatalogCode = "other-catalog";
inline constexpr const char* kFacesOtherCatalogMessage =
    "The face data on this computer was made for another catalog, so it is not shown for this "
    "one. Delete all face data to start afresh for this catalog.";
inline constexpr const char* kTagsOtherCatalogMessage =
    "The people tags on this computer were made for another catalog, so they are not shown for "
    "this one.";
inline constexpr std::int64_t kFileDetailKnownPeople = 200;

// A whole number above 0, or nothing.
std::optional<std::int64_t> parse_positive_int(const std::string& text);

// The file detail's people members: {"people": the file's tags or null, "people_known": up to
// 200 known people or []}; null and [] when the people-tags store cannot be read, and also when
// it belongs to another catalog (then with "people_notice" saying so). Never throws.
Row file_people_members(const std::string& catalog_path, std::int64_t file_id);

// /people, /people/{id}, /people/{id}/name and /enrichment/faces/{status,start,cancel,consent,
// reset}.
void add_people_routes(Router& router, CatalogService& catalogs, FaceService& faces);
// /people-tags and /file-people/{file_id}[/{person_id}].
void add_people_tag_routes(Router& router, CatalogService& catalogs);

}  // namespace lumatrove::server
