// The content class: an informational label of what a file is, from its MIME type, name and a
// few stored metadata fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/util/json.h"

namespace lumatrove::search {

// Class -> display label: photo, screenshot, diagram, graphic_design, scanned_document,
// document.
extern const std::vector<std::pair<std::string, std::string>> kContentClasses;

// The class of a file, or nothing; `filename` may be a path; `meta` may hold "camera_make",
// "camera_model" and "pdf_classification" (other members are ignored). Pure, never throws.
std::optional<std::string> classify_content(const std::optional<std::string>& mime_type,
                                            std::string_view filename = {},
                                            const Json& meta = nullptr);
// The members of a page row that classify_content reads: {"camera_make", "camera_model",
// "pdf_classification", "insight_source"}, null where absent.
Json content_meta(const db::ResultRow& row);
// The label of a class; nothing for an empty or unlisted one.
std::optional<std::string> display_label(std::string_view content_class);

}  // namespace lumatrove::search
