// The content class of a file from its MIME type, name and stored camera and PDF facts.
#include "lumatrove/search/content_class.h"

#include <set>

#include "lumatrove/util/json_null.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Sorts a file into a content class from its MIME type first, then from its base name and stored
// facts where the type alone does not settle it. content_meta packs a result row into the JSON
// that classify_content reads, and classify_content returns a key from this table or nothing.
// display_label then turns that key into the text to show. A key returned by classify_content but
// not listed here would have no label, so the two must change together.
const std::vector<std::pair<std::string, std::string>> kContentClasses = {
    {"photo", "Photo"},
    {"screenshot", "Screenshot"},
    {"diagram", "Diagram"},
    {"graphic_design", "Graphic"},
    {"scanned_document", "Scanned document"},
    {"document", "Document"},
};

namespace {

// Looked up with the trimmed, lower-cased type and matched whole, so entries must be lower case.
// Types under text/ and PDF need no entry because classify_content tests them separately.
const std::set<std::string, std::less<>> kDocumentMimeTypes = {
    "application/rtf",
    "application/x-tex",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

// The first group matches anywhere in the name with at most one separator, so "my
// screen-shot2.png" counts. "screencap" must stand as a whole word: "screencap.png" matches,
// "screencaps.png" does not.
bool looks_like_screenshot(std::string_view base_name) {
  // "\w" follows Unicode with UCP, so the whole-word test treats letters of any script as word
  // characters.
  static const char* kPattern =
      R"((?:screen[\s_-]?shot|screen[\s_-]?capture|scrn[\s_-]?shot|screen[\s_-]?recording)"
      R"(|(?<!\w)(?:screenshot|screencap)(?!\w)))";
  return util::cached_regex(kPattern, util::kRegexCaseless).contains(base_name);
}

// A value that is neither null nor a string counts as present; an empty string does not.
bool has_text(const Json& meta, const char* key) {
  if (!meta.is_object()) return false;
  const auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return false;
  return !it->is_string() || !it->get<std::string>().empty();
}

// A missing or non-string member becomes an empty string, so the caller can compare it without a
// type error.
std::string text_member(const Json& meta, const char* key) {
  if (!meta.is_object()) return {};
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json content_meta(const db::ResultRow& row) {
  Json meta = Json::object();
  meta["camera_make"] = util::or_null(row.camera_make);
  meta["camera_model"] = util::or_null(row.camera_model);
  meta["pdf_classification"] = util::or_null(row.pdf_classification);
  meta["insight_source"] = util::or_null(row.insight_source);
  return meta;
}

// The first rule that applies wins, so the order of the tests below is part of the result.
std::optional<std::string> classify_content(const std::optional<std::string>& mime_type,
                                            std::string_view filename, const Json& meta) {
  // Without a type there is no class, however telling the file name is.
  if (!mime_type || util::trim(*mime_type).empty()) return std::nullopt;
  const std::string mime = util::to_lower(util::trim(*mime_type));
  // Both separators are cut so that a folder name cannot decide the class:
  // "C:\Screenshots\cat.png" is judged as "cat.png".
  std::string_view base = filename;
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  if (const auto back = base.rfind('\\'); back != std::string_view::npos) {
    base = base.substr(back + 1);
  }
  if (mime.starts_with("image/")) {
    const std::string_view subtype = std::string_view(mime).substr(6);
    // Tested before the name, so "screenshot.svg" is a diagram.
    if (subtype == "svg+xml" || subtype == "svg") return "diagram";
    if (!base.empty() && looks_like_screenshot(base)) return "screenshot";
    // Either camera field is enough, and this comes before the GIF rule, so a GIF with a camera
    // make is a photo.
    if (has_text(meta, "camera_make") || has_text(meta, "camera_model")) return "photo";
    if (subtype == "gif") return "graphic_design";
    return std::nullopt;
  }
  if (mime == "application/pdf") {
    const std::string kind = text_member(meta, "pdf_classification");
    // A PDF with no stored classification yields an empty kind and falls to "document".
    return kind == "image_only_pdf" || kind == "mixed_pdf" ? "scanned_document" : "document";
  }
  if (mime.starts_with("text/") || kDocumentMimeTypes.contains(mime)) return "document";
  return std::nullopt;
}

std::optional<std::string> display_label(std::string_view content_class) {
  for (const auto& [cls, label] : kContentClasses) {
    if (cls == content_class) return label;
  }
  return std::nullopt;
}

}  // namespace lumatrove::search
