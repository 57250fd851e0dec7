// The photo-first result policy: result categories and display groups, Photos-library packages,
#include "lumatrove/search/photo_first.h"

#include "lumatrove/errors.h"

namespace lumatrove::search {

std::string classify_apple_photos(std::string_view path) {
  throw RuntimeError("not built");
}

std::optional<std::string> apple_photos_kind(std::string_view path) {
  throw RuntimeError("not built");
}

bool is_internal_resource(std::string_view path) {
  throw RuntimeError("not built");
}

std::string category_for_extension(std::string_view ext) {
  throw RuntimeError("not built");
}

std::string result_category(std::string_view path, const std::optional<std::string>& mime_type) {
  throw RuntimeError("not built");
}

std::string group_for_category(std::string_view category) {
  throw RuntimeError("not built");
}

double ranking_bias(std::string_view path) {
  throw RuntimeError("not built");
}

std::vector<Json> apply_photo_first_ranking(const std::vector<Json>& results,
                                            std::string_view path_key) {
  throw RuntimeError("not built");
}

std::vector<Json> prefer_apple_original(const std::vector<Json>& results, std::string_view path_key,
                                        std::string_view hash_key) {
  throw RuntimeError("not built");
}

std::string normalize_category_selector(const std::optional<std::string>& value) {
  throw RuntimeError("not built");
}

bool result_passes_photo_first(const std::optional<std::string>& category, std::string_view ext,
                               std::string_view selector, bool include_png, bool include_design,
                               bool include_internal, bool include_other) {
  throw RuntimeError("not built");
}

std::vector<Json> filter_photo_first(const std::vector<Json>& results,
                                     const std::optional<std::string>& selector, bool include_png,
                                     bool include_design, bool include_internal, bool include_other,
                                     std::string_view category_key, std::string_view path_key) {
  throw RuntimeError("not built");
}

Json category_counts(const std::vector<Json>& results, std::string_view category_key,
                     std::string_view path_key) {
  throw RuntimeError("not built");
}

bool looks_like_uuid_name(std::string_view stem) {
  throw RuntimeError("not built");
}

std::optional<std::string> friendly_display_name(std::string_view path, const Json& meta) {
  throw RuntimeError("not built");
}

std::string display_filename(std::string_view path, const Json& filename, const Json& meta) {
  throw RuntimeError("not built");
}

std::pair<std::string, std::optional<std::string>> refine_photo_category(
    std::string_view category, std::string_view path,
    const std::optional<std::string>& content_class, const Json& width, const Json& height,
    const std::optional<std::string>& apple_kind) {
  throw RuntimeError("not built");
}

Json& annotate_result(Json& item, const Json& meta, std::string_view path_key,
                      std::string_view filename_key) {
  throw RuntimeError("not built");
}
}  // namespace lumatrove::search
