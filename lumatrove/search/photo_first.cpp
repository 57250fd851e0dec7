// The photo-first result policy over paths, MIME types and result mappings.
#include "lumatrove/search/photo_first.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Decides what kind of file a search result is from its path, MIME type and stored fields, then
// ranks, filters, counts and names results so that photographs come first. classify_apple_photos
// finds the role of a path inside a photo library, and result_category combines that role with
// extension and MIME type; the other steps build on these two. annotate_result writes the refined
// category into a result in place. The filter and the counts use a stored category when their key
// finds one and otherwise compute the unrefined one, so annotation has to run first for
// refinements to show there.
const std::vector<std::string> kResultCategories = {
    "photo", "document", "design", "video", "audio", "other", "internal_resource"};
const std::vector<std::string> kResultGroupOrder = {"Photos", "Documents", "Design",
                                                    "Video",  "Audio",     "Other"};
const std::vector<std::string> kValidCategorySelectors = {"all",   "photos", "documents", "design",
                                                          "video", "audio",  "other"};

namespace {

// Made once: a result's unreadable number is logged per item.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.photo_first");
  return logger;
}

using NameSet = std::set<std::string, std::less<>>;

// These strings also leave the code as "apple_photos_kind" in annotated results, except
// kNotApplePhotos, which becomes null there.
const char* kOriginal = "apple_photos_original";
const char* kDerivative = "apple_photos_derivative";
const char* kMetadata = "apple_photos_metadata";
const char* kResource = "apple_photos_resource";
const char* kNotApplePhotos = "not_apple_photos";

// Searched from top to bottom with the first match winning. Entries must be lower-case and start
// with a dot, because category_for_extension brings its key into that form. PNG, GIF, BMP and WebP
// count as design, not photo.
const std::vector<std::pair<std::string, NameSet>> kExtensionTables = {
    {"photo",
     {".arw", ".cr2", ".cr3", ".dng", ".heic", ".heif", ".jfif", ".jpeg", ".jpg", ".nef", ".orf",
      ".raf", ".rw2", ".tif", ".tiff"}},
    {"design",
     {".afdesign", ".afphoto", ".ai", ".bmp", ".eps", ".gif", ".hed", ".ico", ".indd", ".png",
      ".psd", ".sketch", ".svg", ".webp", ".xcf"}},
    {"document",
     {".csv", ".doc", ".docx", ".epub", ".htm", ".html", ".log", ".md",  ".odp", ".ods", ".odt",
      ".pdf", ".ppt", ".pptx", ".rst",  ".rtf", ".tex",  ".tsv", ".txt", ".xls", ".xlsx"}},
    {"video",
     {".3gp", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".webm", ".wmv"}},
    {"audio",
     {".aac", ".aif", ".aiff", ".flac", ".m4a", ".mid", ".midi", ".mp3", ".ogg", ".opus", ".wav",
      ".wma"}},
};

// Photo extensions that refine_photo_category may still move to design. Camera raw and HEIC files
// are in the photo table but not here, so they stay photos.
const NameSet kRefinablePhotoExtensions = {".jpg", ".jpeg", ".jfif", ".tif", ".tiff"};
constexpr std::int64_t kMaxIconSide = 256;

// "all" has no entry because result_passes_photo_first answers it before using this table.
// Internal resources have no selector either; only their own flag lets them through.
const std::vector<std::pair<std::string, std::string>> kSelectorCategory = {
    {"photos", "photo"}, {"documents", "document"}, {"design", "design"},
    {"video", "video"},  {"audio", "audio"},        {"other", "other"},
};

const std::vector<std::pair<std::string, std::string>> kCategoryGroup = {
    {"photo", "Photos"},
    {"document", "Documents"},
    {"design", "Design"},
    {"video", "Video"},
    {"audio", "Audio"},
    {"other", "Other"},
    {"internal_resource", kInternalGroup},
};

// Makes Windows and Unix paths split alike.
std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The non-empty pieces between slashes, in their own case.
std::vector<std::string> raw_components(std::string_view path) {
  std::vector<std::string> parts;
  // Dropping empty pieces makes leading, doubled and trailing slashes harmless: "/a//b/" gives "a"
  // and "b".
  for (auto& piece : util::split(slashed(path), '/')) {
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  return parts;
}

// Lower-cased for matching folder names. Code that builds a name for display uses raw_components
// instead, to keep the case.
std::vector<std::string> components(std::string_view path) {
  auto parts = raw_components(path);
  for (auto& part : parts) part = util::to_lower(part);
  return parts;
}

// The last component's extension from its last dot, as written; none for a name that only
// begins with a dot.
std::string raw_extension(std::string_view path) {
  const auto parts = raw_components(path);
  if (parts.empty()) return {};
  const std::string& name = parts.back();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string extension_of(std::string_view path) {
  return util::to_lower(raw_extension(path));
}

// Follows the same dot rule as raw_extension, so stem and extension together give back the name:
// "a.b.JPG" splits into "a.b" and ".JPG", while ".profile" is all stem.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool is_internal_kind(std::string_view kind) {
  return kind == kDerivative || kind == kMetadata || kind == kResource;
}

// A missing key and a value of another type look the same to callers. path_of turns both into an
// empty path, which belongs to no library and has no extension.
std::optional<std::string> string_member(const Json& item, std::string_view key) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string path_of(const Json& item, std::string_view path_key) {
  return string_member(item, path_key).value_or("");
}

// The stored category when set, else the one computed from path and MIME type.
std::string category_of(const Json& item, std::string_view category_key,
                        std::string_view path_key) {
  // An empty stored category counts as unset.
  if (auto stored = string_member(item, category_key); stored && !stored->empty()) return *stored;
  return result_category(path_of(item, path_key), string_member(item, "mime_type"));
}

std::optional<double> as_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = util::trim(value.get_ref<const std::string&>());
      const double parsed = std::stod(text, &used);
      // stod accepts a number followed by other text, so the length check is what makes "0.8x"
      // count as missing instead of 0.8.
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "number of a result", value.get_ref<const std::string&>(),
                                  "counted as missing", logging::Level::DEBUG);
    }
  }
  return std::nullopt;
}

// A whole number from an integer, a float or digit text; nothing when it cannot be read.
std::optional<std::int64_t> as_whole(const Json& value) {
  // Null means an unknown size here and gives 0, which the icon check in refine_photo_category
  // rejects.
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string text = util::trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off before parsing and put back on the result, so the parser sees only
    // what follows it.
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const auto n = util::parse_decimal_digits(digits);
    if (!n) return std::nullopt;
    return negative ? -*n : *n;
  }
  return std::nullopt;
}

// Looks for artwork words anywhere in the path, folders included. A word must not follow a letter
// or digit and must not run on into another letter: "my_logo2.jpg" and "Icons/a.jpg" match,
// "mylogo.jpg" and "iconic.jpg" do not. Separators inside words are optional, so "clipart",
// "clip-art" and "clip art" are all found.
bool matches_artwork_vocabulary(std::string_view path) {
  static const char* kPattern =
      R"((?<![\p{L}\p{N}]))"
      R"((?:(?:logo|logotype|wordmark|icon|favicon|clip[ _-]?art|silhouette|vector|illustration)"
      R"(|sticker|emoji|sprite|glyph|watermark|mockup|infographic|diagram|cartoon|drawing)"
      R"(|line[ _-]?art|painting|render|screen[ _-]?shot|screencap)s?)"
      R"(|vectorized|illustrated|rendered|rendering))"
      R"((?!\p{L}))";
  return util::cached_regex(kPattern, util::kRegexCaseless).contains(path);
}

// The order of the keys is the order of preference. Blank text and values that are not strings are
// passed over, so a later key can still supply the answer.
std::optional<std::string> first_text(const Json& meta, std::initializer_list<const char*> keys) {
  if (!meta.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) continue;
    std::string text = util::trim(it->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace

// Uses the first component ending in ".photoslibrary" and looks only at names below it; a folder
// called "originals" outside a library means nothing.
std::string classify_apple_photos(std::string_view path) {
  const auto parts = components(path);
  const auto lib = std::find_if(parts.begin(), parts.end(), [](const std::string& part) {
    return part.ends_with(".photoslibrary");
  });
  if (lib == parts.end()) return kNotApplePhotos;
  // A set is enough because depth and order below the library do not matter. It is empty when the
  // path is the library itself, which counts as a resource.
  const NameSet after(lib + 1, parts.end());
  if (after.empty()) return kResource;
  auto any_of = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return after.contains(name); });
  };
  // The order of the tests settles paths with several known names: "originals" beats
  // "derivatives", which beats "private". For example,
  // "Photos.photoslibrary/resources/derivatives/a.jpg" is a derivative, and with "resources" alone
  // it would fall through to the resource kind.
  if (any_of({"originals"})) return kOriginal;
  if (any_of({"derivatives", "renders", "adjustments"})) return kDerivative;
  if (any_of({"database", "scopes", "private"})) return kMetadata;
  return kResource;
}

std::optional<std::string> apple_photos_kind(std::string_view path) {
  std::string kind = classify_apple_photos(path);
  if (kind == kNotApplePhotos) return std::nullopt;
  return kind;
}

bool is_internal_resource(std::string_view path) {
  return is_internal_kind(classify_apple_photos(path));
}

std::string category_for_extension(std::string_view ext) {
  std::string key = util::to_lower(util::trim(ext));
  if (key.empty()) return "other";
  // Lets callers pass "JPG" as well as ".jpg".
  if (key.front() != '.') key.insert(key.begin(), '.');
  for (const auto& [category, extensions] : kExtensionTables) {
    if (extensions.contains(key)) return category;
  }
  return "other";
}

std::string result_category(std::string_view path, const std::optional<std::string>& mime_type) {
  const std::string kind = classify_apple_photos(path);
  // Must come before the extension is looked at, or a JPEG preview inside the library would count
  // as a photo.
  if (is_internal_kind(kind)) return "internal_resource";
  const std::string ext = extension_of(path);
  const std::string by_extension = ext.empty() ? "other" : category_for_extension(ext);
  // An original with an unknown or missing extension is taken for a photo, but a known one still
  // decides: a .mov original is a video.
  if (kind == kOriginal) return by_extension == "other" ? "photo" : by_extension;
  if (by_extension != "other") return by_extension;
  // The MIME type is consulted only when the extension settles nothing, so a .jpg file reported as
  // "text/plain" remains a photo.
  if (mime_type) {
    const std::string mime = util::to_lower(util::trim(*mime_type));
    if (mime == "application/pdf") return "document";
    if (mime.starts_with("video/")) return "video";
    if (mime.starts_with("audio/")) return "audio";
    if (mime.starts_with("text/")) return "document";
    // An image that cannot be confirmed as a photograph is never called a photo.
    if (mime.starts_with("image/")) return "design";
  }
  return "other";
}

// A category missing from the table lands in "Other", so each result has a group.
std::string group_for_category(std::string_view category) {
  for (const auto& [cat, group] : kCategoryGroup) {
    if (cat == category) return group;
  }
  return "Other";
}

// Added to the score by apply_photo_first_ranking. An original at 0.60 becomes 0.63 and overtakes
// a derivative at 0.90, which drops to 0.60.
double ranking_bias(std::string_view path) {
  const std::string kind = classify_apple_photos(path);
  if (kind == kOriginal) return 0.03;
  if (kind == kDerivative) return -0.3;
  if (kind == kResource) return -0.6;
  if (kind == kMetadata) return -0.8;
  return 0.0;
}

std::vector<Json> apply_photo_first_ranking(const std::vector<Json>& results,
                                            std::string_view path_key) {
  // Sorts pairs of biased score and index, so the JSON items are copied just once, at the end. The
  // "score" stored in an item is not changed by the bias.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& item = results[i];
    // A missing or unreadable score counts as 0.0, and the bias for the path still applies.
    double score = 0.0;
    if (item.is_object()) {
      if (const auto it = item.find("score"); it != item.end())
        score = as_number(*it).value_or(0.0);
    }
    order.emplace_back(score + ranking_bias(path_of(item, path_key)), i);
  }
  // Stable, so results with equal biased scores keep the order in which they came in.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  out.reserve(results.size());
  for (const auto& [effective, index] : order) out.push_back(results[index]);
  return out;
}

std::vector<Json> prefer_apple_original(const std::vector<Json>& results, std::string_view path_key,
                                        std::string_view hash_key) {
  auto hash_of = [&](const Json& item) {
    return util::trim(string_member(item, hash_key).value_or(""));
  };
  // Hashes are gathered in a pass of their own because an original may stand after its derivative
  // in the list.
  std::set<std::string, std::less<>> original_hashes;
  for (const Json& item : results) {
    if (!item.is_object()) continue;
    const std::string hash = hash_of(item);
    // Blank hashes stay out of the set; otherwise one original without a hash would remove each
    // internal item that lacks one.
    if (!hash.empty() && classify_apple_photos(path_of(item, path_key)) == kOriginal) {
      original_hashes.insert(hash);
    }
  }
  std::vector<Json> out;
  for (const Json& item : results) {
    // Drops an internal file only when an original with the same hash is among these results.
    // Originals and files outside a library are kept, even if they share a hash with each other.
    if (item.is_object() && is_internal_resource(path_of(item, path_key)) &&
        original_hashes.contains(hash_of(item))) {
      continue;
    }
    out.push_back(item);
  }
  return out;
}

std::string normalize_category_selector(const std::optional<std::string>& value) {
  if (!value) return "all";
  const std::string selector = util::to_lower(util::trim(*value));
  if (std::find(kValidCategorySelectors.begin(), kValidCategorySelectors.end(), selector) !=
      kValidCategorySelectors.end()) {
    return selector;
  }
  // An unknown selector widens the result to everything instead of leaving it empty.
  return "all";
}

bool result_passes_photo_first(const std::optional<std::string>& category, std::string_view ext,
                               std::string_view selector, bool include_png, bool include_design,
                               bool include_internal, bool include_other) {
  const std::string cat = category.value_or("other");
  // Tested before the selector, so even "all" does not show library internals unless
  // include_internal is set.
  if (cat == "internal_resource") return include_internal;
  const std::string sel = normalize_category_selector(std::string(selector));
  if (sel == "all") return true;
  for (const auto& [name, selected] : kSelectorCategory) {
    if (name == sel && selected == cat) return true;
  }
  // The flags add to the chosen category. With selector "photos", a ".PNG" design passes under
  // include_png, while an ".svg" needs include_design.
  if (cat == "design" && (include_design || (include_png && util::to_lower(ext) == ".png"))) {
    return true;
  }
  return cat == "other" && include_other;
}

bool path_passes_photo_first(std::string_view category, std::string_view path,
                             std::string_view selector, bool include_png, bool include_design,
                             bool include_internal, bool include_other) {
  return result_passes_photo_first(std::string(category), extension_of(path), selector,
                                   include_png, include_design, include_internal, include_other);
}

std::vector<Json> filter_photo_first(const std::vector<Json>& results,
                                     const std::optional<std::string>& selector, bool include_png,
                                     bool include_design, bool include_internal, bool include_other,
                                     std::string_view category_key, std::string_view path_key) {
  const std::string sel = normalize_category_selector(selector);
  std::vector<Json> out;
  for (const Json& item : results) {
    // Items that are not objects cannot be judged and are kept.
    if (!item.is_object() ||
        result_passes_photo_first(category_of(item, category_key, path_key),
                                  extension_of(path_of(item, path_key)), sel, include_png,
                                  include_design, include_internal, include_other)) {
      out.push_back(item);
    }
  }
  return out;
}

Json category_counts(const std::vector<Json>& results, std::string_view category_key,
                     std::string_view path_key) {
  Json counts = Json::object();
  // Starting each group at 0 keeps empty groups in the answer and gives the increment below a
  // number to read. A group added to kCategoryGroup needs a start value here too.
  for (const std::string& group : kResultGroupOrder) counts[group] = 0;
  counts[kInternalGroup] = 0;
  for (const Json& item : results) {
    if (!item.is_object()) continue;
    Json& count = counts[group_for_category(category_of(item, category_key, path_key))];
    count = count.get<std::int64_t>() + 1;
  }
  return counts;
}

// Accepts at least 12 characters, all hex digits, with dashes allowed only from the ninth on.
// "1A2B3C4D-5E6F" passes; "2021-03-04-05" fails at its first dash, and "IMG_1234" is too short.
// Twelve plain digits pass as well.
bool looks_like_uuid_name(std::string_view stem) {
  const std::string text = util::trim(stem);
  if (text.size() < 12) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c) && (i < 8 || c != '-')) return false;
  }
  return true;
}

std::optional<std::string> friendly_display_name(std::string_view path, const Json& meta) {
  const auto parts = raw_components(path);
  if (parts.empty()) return std::nullopt;
  // A recorded original name wins whatever the file is called now. Only without one does the shape
  // of the current name matter.
  if (auto original = first_text(meta, {"original_filename", "orig_filename"})) return original;
  if (!looks_like_uuid_name(stem_of(parts.back()))) return std::nullopt;
  const auto date =
      first_text(meta, {"capture_date", "exif_datetime", "created_time", "date_taken"});
  if (!date) return std::nullopt;
  // The extension keeps its written case: a date of "2023-05-01" and a file ending in ".HEIC" give
  // "Photo 2023-05-01.HEIC".
  return "Photo " + util::cp_cut(*date, 10) + raw_extension(path);
}

// Falls back step by step: friendly name, stored filename unless blank, last path component, and
// empty text for a path without components.
std::string display_filename(std::string_view path, const Json& filename, const Json& meta) {
  if (auto friendly = friendly_display_name(path, meta)) return *friendly;
  if (filename.is_string() && !util::trim(filename.get_ref<const std::string&>()).empty()) {
    return filename.get<std::string>();
  }
  const auto parts = raw_components(path);
  return parts.empty() ? std::string() : parts.back();
}

// Moves photos that look like artwork to design and returns the reason as the second value, which
// is empty when nothing changed. Other categories and library originals are never touched.
std::pair<std::string, std::optional<std::string>> refine_photo_category(
    std::string_view category, std::string_view path,
    const std::optional<std::string>& content_class, const Json& width, const Json& height,
    const std::optional<std::string>& apple_kind) {
  const std::string unchanged(category);
  if (category != "photo" || apple_kind == kOriginal) return {unchanged, std::nullopt};
  const std::string ext = extension_of(path);
  if (!ext.empty() && !kRefinablePhotoExtensions.contains(ext)) return {unchanged, std::nullopt};
  // Stands before the word and size tests so that a content class of "photo" overrules them:
  // "logo/a.jpg" then stays a photo.
  if (content_class == "photo") return {unchanged, std::nullopt};
  if (content_class == "screenshot") return {"design", "screenshot_content_class"};
  if (matches_artwork_vocabulary(path)) return {"design", "artwork_vocabulary"};
  auto w = as_whole(width);
  auto h = as_whole(height);
  // One unreadable side clears both, so half a size cannot pass as a square.
  if (!w || !h) w = h = 0;
  // Only squares up to the limit count as icons: 128 by 128 and 256 by 256 do, 257 by 257 and 128
  // by 96 do not.
  if (*w == *h && *w > 0 && *w <= kMaxIconSide) return {"design", "icon_dimensions"};
  return {unchanged, std::nullopt};
}

Json& annotate_result(Json& item, const Json& meta, std::string_view path_key,
                      std::string_view filename_key) {
  if (!item.is_object()) return item;
  const std::string path = path_of(item, path_key);
  const auto kind = apple_photos_kind(path);
  // Computed afresh, ignoring any category already stored in the item, so annotating again does
  // not build on an earlier refinement.
  const std::string base = result_category(path, string_member(item, "mime_type"));
  const auto refined =
      refine_photo_category(base, path, string_member(item, "content_class"),
                            item.value("width", Json()), item.value("height", Json()), kind);
  item["result_category"] = refined.first;
  item["is_internal_resource"] = is_internal_resource(path);
  item["apple_photos_kind"] = kind ? Json(*kind) : Json(nullptr);
  item["result_group"] = group_for_category(refined.first);
  const auto name = item.find(filename_key);
  // A missing filename is passed as null, which makes display_filename fall back to the path when
  // no friendly name exists.
  item["display_filename"] = display_filename(path, name != item.end() ? *name : Json(), meta);
  return item;
}

}  // namespace lumatrove::search
