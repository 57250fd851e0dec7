// The video extractor: the scan-time frame preview, and, when the scan asks for them, the stream
// facts, camera and position that ffprobe reads from the container.
#include "lumatrove/extractors/video.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/text.h"

namespace lumatrove::extractors {

namespace {

// Builds a video's metadata in two steps: a preview frame is written first, then ffprobe is run
// and its JSON mapped to fields. The extractor passes the checked JSON object from run_ffprobe to
// video_metadata, which reads it through small helpers that answer nothing for a missing or
// wrongly typed member. The probe's fields are merged into metadata that already holds the preview
// path, so a failed probe does not cost the preview.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.extractors.video");
  return logger;
}

// Arrays, objects and text count when not empty, numbers and true always; null never.
bool has_content(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  if (value.is_boolean()) return value.get<bool>();
  return true;
}

// The pointer refers into `object` and lasts only as long as that value stays unchanged. A
// non-object and an absent key both give null, so lookups chain without type checks; a key whose
// value is JSON null still gives a pointer.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Takes JSON integers only: 1920 passes, while "1920" as text, 1920.0, zero and negative numbers
// give nothing.
std::optional<std::int64_t> positive_whole(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Tested before the cast, because a value above INT64_MAX would not fit the signed result.
    if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const auto v = value->get<std::int64_t>();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

// A number, or text that holds exactly one ("12.900000"); nothing for "N/A" and the like.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = util::trim(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot read, so "12.9s" ends early and is refused,
  // while "12.900000" is consumed whole. It also reads "inf" and "nan", which is why a caller
  // needs its own finiteness check.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

// A tag's value as text: text itself, a number written out.
std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}

// The first candidate tag with a value that is not blank, trimmed.
std::optional<std::string> first_tag(const std::map<std::string, std::string>& tags,
                                     std::initializer_list<const char*> names) {
  // The order of `names` is the order of preference; a tag that is present but blank falls through
  // to the next name.
  for (const char* name : names) {
    const auto found = tags.find(name);
    if (found == tags.end()) continue;
    std::string trimmed = util::trim(found->second);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// Digits with an optional fraction after a sign, read from `text` at `at`; moves `at` past it.
std::optional<double> signed_degrees(std::string_view text, std::size_t& at) {
  std::size_t i = at;
  if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return std::nullopt;
  ++i;
  const std::size_t digits_from = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // At least one digit must stand before the point, so "+.5" is refused, while "+12." is read as
  // 12. On failure `at` keeps its old value.
  if (i == digits_from) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  const std::string number(text.substr(at, i - at));
  at = i;
  return std::strtod(number.c_str(), nullptr);
}

}  // namespace

// Tested from the widest down, so the first limit reached decides: 1920 gives "1080p" and 1919
// gives "720p". Height plays no part.
std::optional<std::string> resolution_label(std::int64_t width) {
  if (width >= 3840) return "4K";
  if (width >= 1920) return "1080p";
  if (width >= 1280) return "720p";
  if (width >= 640) return "SD";
  return std::nullopt;
}

std::optional<std::pair<double, double>> parse_iso6709(std::string_view text) {
  const std::string trimmed = util::trim(text);
  std::size_t at = 0;
  // Both calls share the cursor `at`. In "+12.5-070.25/" the first reads "+12.5" and leaves `at`
  // at 5, on the minus sign; the second reads "-070.25" as -70.25 and the slash is left unread.
  const std::optional<double> lat = signed_degrees(trimmed, at);
  if (!lat) return std::nullopt;
  const std::optional<double> lon = signed_degrees(trimmed, at);
  if (!lon) return std::nullopt;
  return std::pair{*lat, *lon};
}

std::optional<Json> run_ffprobe(const fs::path& ffprobe, const fs::path& path,
                                double timeout_secs) {
  try {
    util::RunOptions options;
    options.timeout_secs = timeout_secs;
    const util::RunResult run =
        util::run_process({ffprobe.string(), "-v", "quiet", "-print_format", "json",
                           "-show_streams", "-show_format", path.string()},
                          options);
    // Output that was cut short is refused along with failed runs, since a JSON document missing
    // its end cannot be relied on.
    if (!run.ok() || run.stdout_text.empty() || run.stdout_truncated) return std::nullopt;
    // Container tags are copied byte for byte, so their text need not be valid UTF-8.
    Json doc = Json::parse(util::sanitize_utf8(run.stdout_text), nullptr, false);
    // Parsing runs with exceptions turned off, so malformed text arrives here as a discarded value
    // instead of a throw.
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const Json* streams = member(doc, "streams");
    const Json* format = member(doc, "format");
    if (!(streams && has_content(*streams)) && !(format && has_content(*format))) {
      return std::nullopt;
    }
    return doc;
  } catch (...) {
    util::log_swallowed_failure(log(), "ffprobe run", path.string(), "no probe answer",
                                logging::Level::DEBUG);
    return std::nullopt;
  }
}

models::FileMetadata video_metadata(const Json& probe, const GeocodeFn& geocode) {
  models::FileMetadata meta;
  std::optional<std::int64_t> width;
  if (const Json* streams = member(probe, "streams"); streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      const Json* type = member(stream, "codec_type");
      // Other kinds of stream are passed over, so an audio stream listed before the video does no
      // harm.
      if (!type || !type->is_string() || type->get<std::string>() != "video") continue;
      // Also kept outside the loop, because the insight needs the width for its resolution label.
      width = positive_whole(member(stream, "width"));
      meta.video_width = width;
      if (const auto height = positive_whole(member(stream, "height"))) {
        meta.video_height = *height;
      }
      if (const Json* codec = member(stream, "codec_name"); codec && has_content(*codec)) {
        meta.video_codec = text_of(*codec);
      }
      break;  // later video streams (a cover picture, a second angle) are not described
    }
  }

  const Json* format = member(probe, "format");
  if (const Json* duration = format ? member(*format, "duration") : nullptr) {
    const std::optional<double> seconds = number_of(*duration);
    // Converting a double that is not finite or does not fit in 64 bits is undefined, so such
    // durations are dropped; 9.2e18 lies just below the limit of about 9.223e18. A duration of
    // "12.900000" becomes 12.
    if (seconds && std::isfinite(*seconds) && std::fabs(*seconds) < 9.2e18) {
      meta.duration_secs = static_cast<std::int64_t>(std::trunc(*seconds));
    }
  }

  std::map<std::string, std::string> tags;
  if (const Json* container_tags = format ? member(*format, "tags") : nullptr;
      container_tags && container_tags->is_object()) {
    for (const auto& [name, value] : container_tags->items()) {
      // Names are lowered so that the lookups below match any ASCII case. If two names differ only
      // in case, the one visited later wins; null, array and object values are skipped.
      if (auto text = text_of(value)) tags[util::to_lower_ascii(name)] = *text;
    }
  }
  const auto make = first_tag(tags, {"make", "com.apple.quicktime.make"});
  const auto model = first_tag(tags, {"model", "com.apple.quicktime.model"});
  meta.camera_make = make;
  meta.camera_model = model;

  const auto location =
      first_tag(tags, {"location", "location-eng", "com.apple.quicktime.location.iso6709"});
  // A missing or unreadable location leaves the position empty and the geocoder uncalled.
  if (const auto position = location ? parse_iso6709(*location) : std::nullopt) {
    meta.gps_lat = position->first;
    meta.gps_lon = position->second;
    // The coordinates are already stored at this point, so a geocoder exception caught below loses
    // only the place. The test matters because calling an empty std::function throws.
    if (geocode) {
      try {
        const GeocodeAnswer answer = geocode(position->first, position->second);
        if (answer.location_text) {
          meta.gps_location = *answer.location_text;
          meta.location_place = answer.place_json;
        }
      } catch (const std::exception& e) {
        log().debug(std::string("geocoding failed: ") + error_kind_name(e) + ": " + e.what());
      }
    }
  }

  // Parts go in the order make, model, resolution, and absent ones are left out; with no camera
  // tags and a width of 3840 the insight is just "4K".
  std::vector<std::string> insight;
  if (make) insight.push_back(*make);
  if (model) insight.push_back(*model);
  if (width) {
    if (auto label = resolution_label(*width)) insight.push_back(*label);
  }
  if (!insight.empty()) {
    meta.insight_text = util::cp_cut(util::join(insight, " "), kMaxInsightTextLen);
    meta.insight_source = kVideoInsightSource;
  }
  return meta;
}

std::optional<fs::path> find_ffprobe_tool() {
  return tools::find_tool("ffprobe");
}

bool VideoMetadataExtractor::is_available() {
  return find_ffprobe_tool().has_value();
}

VideoMetadataExtractor::VideoMetadataExtractor(VideoExtractorOptions options)
    : options_(std::move(options)) {}

models::ExtractResult VideoMetadataExtractor::extract(const models::HashedRecord& rec,
                                                      const models::ScanConfig* config) const {
  return run_guarded(rec, std::chrono::steady_clock::now(), [&] {
    models::FileMetadata meta;
    if (auto written = scan_time_preview(rec, config, preview::kEngineFfmpegFrame,
                                         options_.write_frame, "frame", log())) {
      meta.thumbnail_path = *written;
    }
    // Only settings that switch the probe off end here; a null `config` goes on to ffprobe. The
    // preview path is still returned, with a time of 0 because no probe was run.
    if (config && !config->enable_video_metadata) return extracted_result(rec, std::move(meta), 0);

    // Started after the preview, so the reported time covers finding and running ffprobe, mapping
    // its answer and geocoding, but not writing the frame.
    const auto start = std::chrono::steady_clock::now();
    std::optional<Json> probe;
    try {
      // An empty finder function counts as no ffprobe, which leaves `probe` empty and the result
      // with the preview alone.
      if (const auto exe = options_.find_ffprobe ? options_.find_ffprobe() : std::nullopt) {
        probe = run_ffprobe(*exe, rec.path, options_.probe_timeout_secs);
      }
    } catch (...) {
      util::log_swallowed_failure(log(), "video probe", rec.path, "no video metadata",
                                  logging::Level::DEBUG);
    }
    // video_metadata sets no thumbnail path, so the two sources fill different fields.
    if (probe) meta.merge(video_metadata(*probe, options_.geocode));
    return extracted_result(rec, std::move(meta), elapsed_ms(start));
  });
}

std::unique_ptr<BaseExtractor> make_video_extractor() {
  return std::make_unique<VideoMetadataExtractor>();
}

}  // namespace lumatrove::extractors
