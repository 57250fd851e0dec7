// Video frame probing, seek selection, frame grabs and generation.
#include "lumatrove/preview/video_frame_engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "lumatrove/preview/ffmpeg_messages.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::preview {

namespace {

// Made once: frame_stats logs from noexcept code.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.video_frame");
  return logger;
}

// Average and standard deviation of a frame's grey levels: the first tells how bright it is, the
// second how much it varies.
struct FrameStats {
  double mean = 0.0;
  double deviation = 0.0;
};

// Nothing is returned when the frame cannot be measured, and the two callers below treat that
// differently: is_near_black answers false, frame_score answers -1.
std::optional<FrameStats> frame_stats(const fs::path& path) noexcept {
  try {
    if (!imaging::ensure_image_library()) return std::nullopt;
    // No sequential access is requested, because avg() and deviate() each read the whole image.
    vips::VImage image = imaging::open_image(path);
    // Alpha is blended away first so that transparent pixels do not distort the grey levels.
    if (image.has_alpha()) image = image.flatten();
    const vips::VImage grey = image.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0);
    return FrameStats{grey.avg(), grey.deviate()};
  } catch (...) {
    util::log_swallowed_failure(log(), "frame statistics", "the frame is not judged",
                                logging::Level::DEBUG);
    imaging::clear_image_error();
    return std::nullopt;
  }
}

// One decode into `out`; nothing on success, else the failure message.
std::optional<std::string> grab(const std::string& exe, const fs::path& source, double seek,
                                const fs::path& out, double timeout) {
  util::RunOptions options;
  options.timeout_secs = timeout;
  const util::RunResult run = util::run_process(frame_args(exe, source, seek, out), options);
  if (run.timed_out) return "frame decode timed out after " + detail::seconds_text(timeout) + "s";
  if (run.start_failed) return detail::trim("cannot run ffmpeg: " + run.error);
  std::error_code ec;
  // An exit code of 0 is not enough: ffmpeg can succeed without writing a frame, for instance when
  // the seek lies past the end. The final !ec matters because a failed file_size returns the
  // largest value, which would pass the > 0 test.
  const bool written = fs::exists(out, ec) && fs::file_size(out, ec) > 0 && !ec;
  if (!run.ok() || !written) {
    std::string text = detail::error_detail(run.stderr_text, kFrameErrorDetail);
    if (text.empty()) text = detail::exit_status_text(run);
    return detail::trim("ffmpeg could not decode a frame: " + text);
  }
  return std::nullopt;
}

// Negative times are raised to 0 and the rest is given in milliseconds, so 12.34567 becomes
// "12.346".
std::string seek_text(double seconds) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.3f", std::max(0.0, seconds));
  return buffer;
}

}  // namespace

fs::path frame_path_for(const fs::path& preview_dir, std::int64_t file_id) {
  return preview_dir / (std::to_string(file_id) + ".jpg");
}

std::optional<fs::path> ffprobe_path() {
  return tools::find_tool("ffprobe");
}

// Best effort: without ffprobe, or when its run or output is unusable, an empty probe is returned
// and generate_frame carries on with an unknown duration.
VideoProbe probe_video(const fs::path& source_path, const std::optional<fs::path>& ffprobe_exe,
                       double timeout) {
  try {
    const std::optional<fs::path> exe = ffprobe_exe ? ffprobe_exe : ffprobe_path();
    if (!exe) return {};
    util::RunOptions options;
    options.timeout_secs = timeout;
    const util::RunResult run =
        util::run_process({exe->string(), "-v", "error", "-print_format", "json", "-show_streams",
                           "-show_format", source_path.string()},
                          options);
    if (!run.ok() || run.stdout_text.empty()) return {};
    // The false argument makes malformed JSON come back as a discarded value instead of an
    // exception.
    const nlohmann::json doc = nlohmann::json::parse(run.stdout_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    VideoProbe probe;
    if (auto streams = doc.find("streams");
        streams != doc.end() && streams->is_array() && !streams->empty()) {
      // Set only when ffprobe listed at least one stream; a missing or empty list leaves the field
      // at its default, so it is not taken as proof of an audio-only file.
      probe.has_video = std::any_of(streams->begin(), streams->end(), [](const auto& stream) {
        if (!stream.is_object()) return false;
        auto type = stream.find("codec_type");
        return type != stream.end() && type->is_string() &&
               type->template get<std::string>() == "video";
      });
    }
    if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
      if (auto d = format->find("duration"); d != format->end()) {
        std::optional<double> value;
        if (d->is_number()) value = d->get<double>();
        // ffprobe prints the container duration as a string such as "12.345000". Text like "N/A"
        // makes stod throw, and the length check rejects a number followed by other characters.
        // Either way the duration stays unknown.
        if (d->is_string()) {
          try {
            std::size_t used = 0;
            const std::string text = d->get<std::string>();
            const double parsed = std::stod(text, &used);
            if (used == text.size()) value = parsed;
          } catch (const std::exception&) {
            util::log_swallowed_failure(log(), "video duration read", source_path.string(),
                                        "no duration", logging::Level::DEBUG);
          }
        }
        if (value && *value > 0.0) probe.duration = value;
      }
    }
    return probe;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "video probe", source_path.string(), "nothing known",
                                logging::Level::DEBUG);
    return {};
  }
}

std::pair<double, double> select_seek_times(std::optional<double> duration) {
  // The negated comparison also catches NaN, which would pass a plain <= 0 test.
  if (!duration || !(*duration > 0.0)) return {kFrameUnknownPrimarySeconds, 0.0};
  // Keeps both seeks clear of the end, where there may be no frame left to decode. A clip no
  // longer than the margin gets an upper bound of 0, so both times become 0.
  const double upper = std::max(0.0, *duration - kFrameEndMarginSeconds);
  const double primary = std::min(*duration * kFramePrimaryFraction, upper);
  double alternate = std::min(*duration * kFrameAlternateFraction, upper);
  // If the alternate is not later than the primary, twice the primary is tried, at least 0.1 s: a
  // primary of 0.03 gives 0.1, or the upper bound if that is lower. The two times can still end up
  // equal.
  if (!(alternate > primary)) alternate = std::min(upper, std::max(primary * 2.0, 0.1));
  return {primary, alternate};
}

std::vector<std::string> frame_args(const std::string& exe, const fs::path& source_path,
                                    double seek_seconds, const fs::path& out_path) {
  char filter[96];
  std::snprintf(filter, sizeof filter, "scale=w=%d:h=%d:force_original_aspect_ratio=decrease",
                kPreviewMaxPx, kPreviewMaxPx);
  // Having -ss before -i seeks in the input rather than decoding everything up to that time. The
  // format is named because ".jpg.tmp" does not reveal it, -update 1 takes the output name
  // literally, and -y permits overwriting a file already there.
  return {exe,         "-v",
          "error",     "-nostdin",
          "-ss",       seek_text(seek_seconds),
          "-i",        source_path.string(),
          "-map",      "0:v:0",
          "-frames:v", "1",
          "-vf",       filter,
          "-q:v",      "4",
          "-f",        "image2",
          "-update",   "1",
          "-y",        out_path.string()};
}

bool is_near_black(const fs::path& path) noexcept {
  const auto stats = frame_stats(path);
  // Both values must be low, so a dark scene with bright details is kept. A frame that could not
  // be measured is not called black.
  return stats && stats->mean < kBlackMeanThreshold && stats->deviation < kBlackStdThreshold;
}

double frame_score(const fs::path& path) noexcept {
  const auto stats = frame_stats(path);
  // Mean and deviation are never negative, so -1 ranks an unmeasured frame below a measured one.
  return stats ? stats->mean + stats->deviation : -1.0;
}

// Grabs one frame and tries a second time point only if the first grab fails or looks black. The
// better file is validated and promoted, and the other is removed.
GenerationResult generate_frame(const fs::path& source_path, std::int64_t file_id,
                                const fs::path& preview_dir,
                                const std::optional<fs::path>& ffmpeg_exe,
                                const std::optional<fs::path>& ffprobe_exe, double timeout) {
  // Declared before the try so that the handler can remove whichever files exist; an empty path
  // means that file was never created.
  fs::path first;
  fs::path second;
  try {
    const fs::path target = frame_path_for(preview_dir, file_id);
    if (!target_dir_allowed(target.parent_path(), preview_dir)) {
      return GenerationResult::failure(
          kCategoryWrite, "refusing to write a frame outside the preview cache directory");
    }
    const std::optional<fs::path> exe = ffmpeg_exe ? ffmpeg_exe : ffmpeg_path();
    std::error_code ec;
    if (!exe || !fs::exists(*exe, ec)) {
      return GenerationResult::failure(
          kCategoryDecode, "ffmpeg is not installed (required for video frame previews)");
    }
    if (auto problem = probe_source_readable(source_path)) {
      return GenerationResult::failure(kCategoryIo, *problem);
    }
    const VideoProbe probe = probe_video(source_path, ffprobe_exe, kFrameProbeTimeoutSeconds);
    if (probe.has_video == false) {
      return GenerationResult::failure(kCategoryDecode,
                                       "this container has no video stream (audio-only)");
    }
    util::create_private_directories(preview_dir, ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create preview directory: " + ec.message());
    }
    const auto [primary, alternate] = select_seek_times(probe.duration);
    first = create_temp_file(preview_dir, ".lt-frame-", file_id, ".jpg.tmp");
    const auto first_error = grab(exe->string(), source_path, primary, first, timeout);
    fs::path chosen;
    if (!first_error && !is_near_black(first)) {
      chosen = first;
    } else {
      second = create_temp_file(preview_dir, ".lt-frame-", file_id, ".jpg.tmp");
      const auto second_error = grab(exe->string(), source_path, alternate, second, timeout);
      if (!first_error && !second_error) {
        // Two decoded frames are compared by score: 3 + 2 for the first loses to 40 + 30 for the
        // second. On a tie the first stays.
        chosen = frame_score(second) > frame_score(first) ? second : first;
      } else if (!first_error) {
        chosen = first;
      } else if (!second_error) {
        chosen = second;
      } else {
        remove_quietly(first);
        remove_quietly(second);
        // The later error is reported unless its text is empty.
        return GenerationResult::failure(kCategoryDecode,
                                         second_error->empty() ? *first_error : *second_error);
      }
    }
    // The losing file goes before validation, so from here on only the chosen one needs cleaning
    // up.
    if (chosen != first) remove_quietly(first);
    if (!second.empty() && chosen != second) remove_quietly(second);
    if (auto [ok, message] = validate_preview_file(chosen); !ok) {
      remove_quietly(chosen);
      return GenerationResult::failure(kCategoryValidate, message);
    }
    return promote_temp(chosen, target, "cannot promote frame");
  } catch (const std::exception& e) {
    if (!first.empty()) remove_quietly(first);
    if (!second.empty()) remove_quietly(second);
    return GenerationResult::failure(kCategoryWrite, e.what());
  }
}

int cleanup_abandoned_frame_temps(const fs::path& preview_dir) {
  // Must match the prefix and suffix used for both temporary frames in generate_frame.
  return remove_abandoned_temps(preview_dir, ".lt-frame-", ".jpg.tmp");
}

}  // namespace lumatrove::preview
