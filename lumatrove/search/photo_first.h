// The photo-first result policy: result categories and display groups, Photos-library packages,
// score nudges, category filters and truthful display names. Pure functions over paths, MIME
// types and result mappings; never touches a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/util/json.h"

namespace lumatrove::search {

// photo, document, design, video, audio, other, internal_resource.
extern const std::vector<std::string> kResultCategories;
// Photos, Documents, Design, Video, Audio, Other ("Internal" comes after them).
extern const std::vector<std::string> kResultGroupOrder;
inline constexpr const char* kInternalGroup = "Internal";
// all, photos, documents, design, video, audio, other.
extern const std::vector<std::string> kValidCategorySelectors;

// "apple_photos_original", "_derivative", "_metadata", "_resource" or "not_apple_photos".
std::string classify_apple_photos(std::string_view path);
// The kind, or nothing outside a library package.
std::optional<std::string> apple_photos_kind(std::string_view path);
// True for the derivative, metadata and resource kinds.
bool is_internal_resource(std::string_view path);

// The category of an extension ("jpg" or ".JPG"); "other" for an empty or unknown one.
std::string category_for_extension(std::string_view ext);
// The full category of a file.
std::string result_category(std::string_view path,
                            const std::optional<std::string>& mime_type = std::nullopt);
// The display group of a category; "Other" for a value that is no category.
std::string group_for_category(std::string_view category);
// The score nudge of the path's library kind (0 outside a library).
double ranking_bias(std::string_view path);

// A new list sorted by score plus bias, highest first, ties in order; mappings unchanged.
std::vector<Json> apply_photo_first_ranking(const std::vector<Json>& results,
                                            std::string_view path_key = "path");
// A new list without library internals whose content hash a library original in the list has.
std::vector<Json> prefer_apple_original(const std::vector<Json>& results,
                                        std::string_view path_key = "path",
                                        std::string_view hash_key = "content_hash");

// A valid selector, trimmed and lower-cased; "all" for nothing, empty or unknown text.
std::string normalize_category_selector(const std::optional<std::string>& value);
// The filter's test for one classified result (absent category: other; `ext` with its dot).
bool result_passes_photo_first(const std::optional<std::string>& category, std::string_view ext,
                               std::string_view selector, bool include_png = false,
                               bool include_design = false, bool include_internal = false,
                               bool include_other = false);
// The filter's test for a row of `category` at `path` (its extension taken from the path).
bool path_passes_photo_first(std::string_view category, std::string_view path,
                             std::string_view selector, bool include_png = false,
                             bool include_design = false, bool include_internal = false,
                             bool include_other = false);
// The results that pass, in order; non-mappings pass untouched.
std::vector<Json> filter_photo_first(const std::vector<Json>& results,
                                     const std::optional<std::string>& selector = "all",
                                     bool include_png = false, bool include_design = false,
                                     bool include_internal = false, bool include_other = false,
                                     std::string_view category_key = "result_category",
                                     std::string_view path_key = "path");
// Group name -> count over every group, "Internal" last.
Json category_counts(const std::vector<Json>& results,
                     std::string_view category_key = "result_category",
                     std::string_view path_key = "path");

// True for a stem of at least 12 characters, 8 hex digits then hex digits or hyphens.
bool looks_like_uuid_name(std::string_view stem);
// A stored original file name, else for a UUID-like name "Photo <capture date> <ext>"; nothing
// otherwise.
std::optional<std::string> friendly_display_name(std::string_view path, const Json& meta = nullptr);
// The friendly name, else `filename` when non-blank, else the path's base name.
std::string display_filename(std::string_view path, const Json& filename = nullptr,
                             const Json& meta = nullptr);

// (category, refinement reason): photo may turn into design for screenshots, artwork names and
// icon-sized squares; any other category comes back unchanged.
std::pair<std::string, std::optional<std::string>> refine_photo_category(
    std::string_view category, std::string_view path,
    const std::optional<std::string>& content_class = std::nullopt, const Json& width = nullptr,
    const Json& height = nullptr, const std::optional<std::string>& apple_kind = std::nullopt);

// Writes result_category, is_internal_resource, apple_photos_kind, result_group and
// display_filename into `item` (a mapping; anything else is left untouched) and returns it.
Json& annotate_result(Json& item, const Json& meta = nullptr, std::string_view path_key = "path",
                      std::string_view filename_key = "filename");

}  // namespace lumatrove::search
