// Media categories for routing and clutter hiding, and the filename-quality score.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumatrove::models {

// images, videos, pdfs, documents, audio, archives, code, other, technical, system.
extern const std::vector<std::string> kMediaCategories;
// Sort priority per category ("other" 6 sorts before "code" 7).
extern const std::map<std::string, int, std::less<>> kMediaPriority;
// Display label per category.
extern const std::map<std::string, std::string, std::less<>> kCategoryLabels;
// technical and system: hidden by default in the duplicate workspace.
extern const std::set<std::string, std::less<>> kClutterCategories;

// The priority of `category`; 99 for a name outside the vocabulary.
int media_priority(std::string_view category);
// True when `category` is one of kMediaCategories.
bool is_media_category(std::string_view category);

// The one media category of a file, first rule that fits: system name, technical folder,
// technical name, extension table, MIME type, else "other". Pure, never throws.
std::string categorize_media(std::optional<std::string_view> mime_type,
                             std::optional<std::string_view> filename = std::nullopt,
                             std::optional<std::string_view> path = std::nullopt);
// True for "technical" and "system".
bool is_clutter(std::string_view category);

// How descriptive a file name is; only the order matters (generic camera and scanner names
// score -10). Remembers the 4096 most recently used names; safe to call from many threads.
int score(std::string_view filename);
// The name with the higher score; the first on a tie.
std::string better_representative(std::string_view filename_a, std::string_view filename_b);

}  // namespace lumatrove::models
