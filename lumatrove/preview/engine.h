// What every preview engine shares: the result record, preview names and temporary files,
// containment, the source read probe, message trimming, image validation and the leftover sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <vips/vips8>

#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/state.h"

namespace lumatrove::preview {

namespace fs = std::filesystem;

inline constexpr std::size_t kPreviewMessageLimit = 200;

inline constexpr const char* kOutsideCacheMessage =
    "refusing to write a preview outside the preview cache directory";

// The outcome of one preview attempt.
struct GenerationResult {
  bool ok = false;
  std::optional<std::string> output_path{};  // the promoted file; set only when ok
  std::optional<std::string> error_category{};
  std::string error_message{};  // one line of at most 200 characters
  std::int64_t bytes_written = 0;

  // ok false, `category`, and `message` trimmed by concise().
  static GenerationResult failure(std::string_view category, std::string_view message);
  static GenerationResult success(const fs::path& output, std::int64_t bytes);
};

// <preview_dir>/<file_id>.jpg.
fs::path preview_path_for(const fs::path& preview_dir, std::int64_t file_id);

// True when `child` (absolute, symbolic links followed) is `parent` (likewise resolved) or lies
// below it; false when either cannot be resolved. Never throws.
bool inside(const fs::path& child, const fs::path& parent) noexcept;

// True when `target_dir` may receive previews of `preview_dir`: inside it or textually equal.
bool target_dir_allowed(const fs::path& target_dir, const fs::path& preview_dir) noexcept;

// `message` with every run of white space made one blank and the ends trimmed; longer than
// `limit` code points, its first limit - 1 followed by "…". Never throws.
std::string concise(std::string_view message, std::size_t limit = kPreviewMessageLimit) noexcept;

// Nothing when the source reads (one byte) or does not exist; otherwise a message naming the
// cause (access denied, or "the file could not be read: ..."). Never throws.
std::optional<std::string> probe_source_readable(const fs::path& path) noexcept;

// What a full decode of a generated image file found.
struct GeneratedImage {
  int width = 0;
  int height = 0;
  std::string format;              // "JPEG", "PNG", ... or empty when unknown
  std::optional<int> orientation;  // the EXIF orientation it carries
};

// Decodes every pixel of the generated file; on a failure the message of the first failed check,
// worded with `noun` ("cannot stat generated <noun>", "generated <noun> does not exist", ...) and
// `subject` ("the image library is not available to validate <subject>"). Throws only on
// allocation failure.
std::variant<GeneratedImage, std::string> inspect_generated_image(const fs::path& path,
                                                                  std::string_view noun,
                                                                  std::string_view subject);

// (true, "") for a written JPEG preview that decodes, is at most 160 px a side and carries no
// orientation; otherwise false and the first failed check's message. Never throws.
std::pair<bool, std::string> validate_preview_file(const fs::path& path) noexcept;

// Creates "<prefix><file_id>-<random><suffix>" exclusively in `dir`, closes it and answers its
// path. Throws std::filesystem::filesystem_error.
fs::path create_temp_file(const fs::path& dir, std::string_view prefix, std::int64_t file_id,
                          std::string_view suffix);

// Removes `path` when it exists; every failure is ignored. Never throws.
void remove_quietly(const fs::path& path) noexcept;

// Deletes every entry of `dir` whose name starts with `prefix` and ends with `suffix`; answers
// how many went (0 for an unreadable folder; undeletable entries are skipped). Never throws.
int remove_abandoned_temps(const fs::path& dir, std::string_view prefix, std::string_view suffix);

// The raster engine's sweep (".lt-preview-" ... ".jpg.tmp"). Never throws.
int cleanup_abandoned_temps(const fs::path& preview_dir);

// Converts `image` to RGB unless it is RGB or greyscale, shrinks it with Lanczos to fit
// 160 x 160 (never enlarging) and saves it to `path` as JPEG, quality 85, optimised, without
// metadata. Throws vips::VError.
void save_preview_jpeg(const vips::VImage& image, const fs::path& path);

// Reads `temp`'s size (0 on failure) and renames it over `target`. On a failed rename removes
// `temp` and fails with "write" and `promote_prefix` + ": " + the reason.
GenerationResult promote_temp(const fs::path& temp, const fs::path& target,
                              std::string_view promote_prefix);

// Writes `image` as the preview JPEG into a temporary file named by `temp_prefix` and `file_id` in
// `preview_dir`, validates it and promotes it to `target`; the image is released once written. A
// write failure is kCategoryWrite, a validation failure kCategoryValidate; no temporary file stays.
GenerationResult write_jpeg_preview(vips::VImage image, const fs::path& preview_dir,
                                    std::string_view temp_prefix, std::int64_t file_id,
                                    const fs::path& target);

}  // namespace lumatrove::preview
