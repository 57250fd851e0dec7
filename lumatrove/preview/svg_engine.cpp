// SVG previews through the rsvg-convert program.
#include "lumatrove/preview/svg_engine.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "lumatrove/util/errors.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::preview {

namespace {

// Rounds to whole seconds for messages, so 20.0 gives "20".
std::string seconds_text(double timeout) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", timeout);
  return buf;
}

// Empty when `path` holds a fully decodable PNG of at least 1 x 1; otherwise the reason.
std::string png_problem(const fs::path& path) {
  if (!imaging::ensure_image_library()) return "the image library is not available";
  // Clears text left by an earlier image operation, so that the message taken in the handler below
  // belongs to this file.
  imaging::clear_image_error();
  try {
    // Sequential access suits the single top-to-bottom pass made by avg(). Failing on warnings
    // turns a truncated or damaged PNG into an exception instead of a partly filled picture.
    vips::VImage image = imaging::open_image(path, vips::VImage::option()
                                              ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                              ->set("fail_on", VIPS_FAIL_ON_WARNING));
    const char* loader = nullptr;
    // The format is judged by the loader that libvips picked from the content, since the temporary
    // name ends in ".tmp" and proves nothing.
    const bool png = vips_image_get_string(image.get_image(), "vips-loader", &loader) == 0 &&
                     loader && imaging::format_name_of_loader(loader) == "PNG";
    if (!png || image.width() < 1 || image.height() < 1) {
      return "produced file is not a valid PNG render";
    }
    (void)image.avg();  // decodes every pixel
    return {};
  } catch (const vips::VError&) {
    const std::string text = imaging::take_image_error();
    return text.empty() ? "produced file is not a valid PNG render" : text;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

fs::path svg_path_for(const fs::path& preview_dir, std::int64_t file_id) {
  return preview_dir / (std::to_string(file_id) + ".png");
}

// Cheap refusals come first, then rsvg-convert renders into a temporary file, which is checked and
// only then promoted to the final name. Each failure after the temporary file is created removes
// it before returning, so an earlier preview is not replaced by a failed render.
GenerationResult generate_svg_preview(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const SvgEngineOptions& options) {
  try {
    const fs::path target = svg_path_for(preview_dir, file_id);
    if (!target_dir_allowed(target.parent_path(), preview_dir)) {
      return GenerationResult::failure(kCategoryWrite, kOutsideCacheMessage);
    }
    // Calling an empty std::function would throw, so an unset finder is treated as no program
    // found.
    const std::optional<fs::path> program =
        options.find_renderer ? options.find_renderer() : std::nullopt;
    if (!program) {
      return GenerationResult::failure(
          kCategoryUnknown,
          "rsvg-convert is not installed; SVG previews are unavailable on this "
          "machine");
    }
    if (auto unreadable = probe_source_readable(source_path)) {
      return GenerationResult::failure(kCategoryIo, *unreadable);
    }
    std::error_code ec;
    // The error_code overload reports a failed stat as an io failure here; the throwing one would
    // end in the outer handler as unknown.
    const auto size = fs::file_size(source_path, ec);
    if (ec) return GenerationResult::failure(kCategoryIo, "cannot stat original: " + ec.message());
    // The bound is 20 MiB (20 x 1024 x 1024), and a source of exactly that size is still accepted.
    if (size > static_cast<std::uintmax_t>(kSvgMaxSourceBytes)) {
      return GenerationResult::failure(kCategoryDecode,
                                       "SVG source is " + std::to_string(size) +
                                           " bytes; refusing to decode above the " +
                                           std::to_string(kSvgMaxSourceBytes) + " byte bound");
    }
    util::create_private_directories(preview_dir, ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create preview directory: " + ec.message());
    }

    // Declared outside the inner try so that its handler can still remove the file.
    fs::path temp;
    try {
      temp = create_temp_file(preview_dir, ".lt-svg-", file_id, ".png.tmp");
      util::RunOptions run;
      run.timeout_secs = options.timeout;
      run.max_stdout_bytes = 0;
      // Width and height with --keep-aspect-ratio form a box to fit into: a 1000 x 500 drawing
      // becomes 640 x 320. The picture goes to the --output file, so standard output is not read
      // for it.
      run.max_stderr_bytes = kSvgStderrKeptBytes;
      // The runner starts no console window on any platform, as tools::no_window_kwargs asks.
      const util::RunResult result = util::run_process(
          {program->string(), "--width", std::to_string(kSvgMaxPx), "--height",
           std::to_string(kSvgMaxPx), "--keep-aspect-ratio", "--no-keep-image-data", "--output",
           temp.string(), source_path.string()},
          run);
      // Tested before the exit code, because a process killed on time-out may have none and would
      // otherwise be reported as ended by a signal.
      if (result.timed_out) {
        remove_quietly(temp);
        return GenerationResult::failure(
            kCategoryDecode,
            "rsvg-convert exceeded the " + seconds_text(options.timeout) + "s time limit");
      }
      // Past this test exit_code holds a value, which the dereference below needs.
      if (result.start_failed || !result.exit_code) {
        remove_quietly(temp);
        const std::string why = result.start_failed
                                    ? result.error
                                    : "terminated by signal " + std::to_string(result.term_signal);
        return GenerationResult::failure(kCategoryUnknown,
                                         "cannot run rsvg-convert: OSError: " + why);
      }
      if (*result.exit_code != 0) {
        remove_quietly(temp);
        // Cutting at a byte count can split a UTF-8 character, so the replacing decoder runs after
        // the cut. If nothing readable is left, the exit code serves as the detail.
        std::string detail = concise(util::decode_utf8_replacing(
            std::string_view(result.stderr_text).substr(0, kSvgStderrKeptBytes)));
        if (detail.empty()) detail = "exit code " + std::to_string(*result.exit_code);
        return GenerationResult::failure(kCategoryDecode,
                                         "rsvg-convert could not render this SVG: " + detail);
      }
    } catch (const std::exception& e) {
      remove_quietly(temp);
      return GenerationResult::failure(
          kCategoryUnknown, "cannot run rsvg-convert: " + error_kind_name(e) + ": " + e.what());
    }

    // A zero exit code alone is not accepted as proof of a usable picture.
    if (const std::string problem = png_problem(temp); !problem.empty()) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryValidate,
                                       "produced SVG preview failed validation: " + problem);
    }
    return promote_temp(temp, target, "cannot promote SVG preview");
  } catch (const std::exception& e) {
    return GenerationResult::failure(kCategoryUnknown, error_kind_name(e) + ": " + e.what());
  } catch (...) {
    return GenerationResult::failure(kCategoryUnknown, "unknown failure");
  }
}

int cleanup_abandoned_svg_temps(const fs::path& preview_dir) {
  // The prefix and suffix must stay the same as those given to create_temp_file above, or
  // leftovers would not be matched.
  return remove_abandoned_temps(preview_dir, ".lt-svg-", ".png.tmp");
}

}  // namespace lumatrove::preview
