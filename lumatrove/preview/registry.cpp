/*
 * Answers which file formats can have a preview, which engine and version makes it, and whether
 * that engine can run on this machine. One constant table of capabilities is the source for
 * everything: lookups go through hash indexes that point into it, while listings walk it in order.
 * Availability comes from probes of the installed libraries and tools, each run on first need and
 * then remembered in an atomic. The version functions compare a recorded JSON value with the
 * current engine versions to tell which previews are stale.
 */
#include "lumatrove/preview/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lumatrove/imaging/imaging_libraries.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/worker_program.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::preview {
namespace {

// Leaves the engine, its version and the output type at the struct's defaults; with_engine
// replaces them for rows made by another engine.
PreviewCapability raster(std::string key, std::string label, std::vector<std::string> mimes,
                         std::vector<std::string> extensions,
                         std::optional<std::string> plugin = std::nullopt) {
  PreviewCapability cap;
  cap.format_key = std::move(key);
  cap.label = std::move(label);
  cap.mimes = std::move(mimes);
  cap.extensions = std::move(extensions);
  cap.plugin = std::move(plugin);
  return cap;
}

PreviewCapability with_engine(PreviewCapability cap, const char* engine, int version,
                              const char* output_type, std::optional<std::string> plugin) {
  cap.engine = engine;
  cap.engine_version = version;
  cap.output_type = output_type;
  // Overwrites whatever plugin the row had, so it has to be passed here, not to raster.
  cap.plugin = std::move(plugin);
  return cap;
}

PreviewCapability audio(std::string key, std::string label, std::vector<std::string> mimes,
                        std::vector<std::string> extensions) {
  // The plugin name is for display in the payload: available() decides these rows by their engine.
  return with_engine(
      raster(std::move(key), std::move(label), std::move(mimes), std::move(extensions)),
      kEngineFfmpegWaveform, kWaveformEngineVersion, kWaveformOutputType, "ffmpeg");
}

PreviewCapability video(std::string key, std::string label, std::vector<std::string> mimes,
                        std::vector<std::string> extensions) {
  return with_engine(
      raster(std::move(key), std::move(label), std::move(mimes), std::move(extensions)),
      kEngineFfmpegFrame, kFrameEngineVersion, "image/jpeg", "ffmpeg");
}

// Row order is visible outside: listings and accepted format keys follow it, and the first row
// wins if two claim the same MIME type or extension. Keys, types and extensions must be lower
// case, and extensions need their dot, because lookups lower-case the query and compare exactly.
std::vector<PreviewCapability> build_table() {
  return {
      raster("jpeg", "JPEG", {"image/jpeg", "image/pjpeg"}, {".jpg", ".jpeg", ".jpe"}),
      raster("png", "PNG", {"image/png"}, {".png"}),
      raster("gif", "GIF", {"image/gif"}, {".gif"}),
      raster("bmp", "BMP", {"image/bmp", "image/x-ms-bmp"}, {".bmp"}),
      raster("webp", "WebP", {"image/webp"}, {".webp"}),
      raster("tiff", "TIFF", {"image/tiff"}, {".tif", ".tiff"}),
      raster("heic", "HEIC",
             {"image/heic", "image/heif", "image/heic-sequence", "image/heif-sequence"},
             {".heic", ".heif"}, "libheif"),
      with_engine(raster("svg", "SVG", {"image/svg+xml"}, {".svg"}), kEngineRsvgSvg,
                  kSvgEngineVersion, kSvgOutputType, std::nullopt),
      with_engine(raster("pdf", "PDF", {"application/pdf"}, {".pdf"}), kEnginePdfiumPage,
                  kPdfEngineVersion, "image/jpeg", "pdfium"),
      audio("wav", "WAV", {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"},
            {".wav", ".wave"}),
      audio("aiff", "AIFF", {"audio/aiff", "audio/x-aiff"}, {".aiff", ".aif", ".aifc"}),
      audio("mp3", "MP3", {"audio/mpeg", "audio/mp3", "audio/mpeg3"}, {".mp3"}),
      audio("m4a", "M4A", {"audio/mp4", "audio/x-m4a", "audio/m4a", "audio/x-m4b"},
            {".m4a", ".m4b"}),
      audio("aac", "AAC", {"audio/aac", "audio/aacp", "audio/x-aac"}, {".aac"}),
      audio("flac", "FLAC", {"audio/flac", "audio/x-flac"}, {".flac"}),
      audio("ogg", "OGG", {"audio/ogg", "audio/vorbis", "audio/x-vorbis+ogg"}, {".ogg", ".oga"}),
      audio("opus", "Opus", {"audio/opus"}, {".opus"}),
      audio("wma", "WMA", {"audio/x-ms-wma", "audio/wma"}, {".wma"}),
      video("mp4", "MP4", {"video/mp4", "video/x-m4v"}, {".mp4", ".m4v"}),
      video("mov", "QuickTime", {"video/quicktime"}, {".mov"}),
      video("webm", "WebM", {"video/webm"}, {".webm"}),
      video("mkv", "Matroska", {"video/x-matroska"}, {".mkv"}),
      video("avi", "AVI", {"video/x-msvideo", "video/avi"}, {".avi"}),
      video("mpeg", "MPEG", {"video/mpeg"}, {".mpg", ".mpeg"}),
  };
}

// The pointers refer to rows of the static table, which is constant once built, so they stay valid
// until the program ends.
struct Indexes {
  std::unordered_map<std::string, const PreviewCapability*> by_mime;
  std::unordered_map<std::string, const PreviewCapability*> by_extension;
  std::unordered_map<std::string, const PreviewCapability*> by_key;
};

const Indexes& indexes() {
  static const Indexes built = [] {
    Indexes ix;
    for (const auto& cap : preview_capabilities()) {
      // emplace leaves an existing entry alone, which is what gives the earlier row priority.
      for (const auto& mime : cap.mimes) ix.by_mime.emplace(mime, &cap);
      for (const auto& ext : cap.extensions) ix.by_extension.emplace(ext, &cap);
      ix.by_key.emplace(cap.format_key, &cap);
    }
    return ix;
  }();
  return built;
}

std::string normalize(std::string_view text) {
  return util::to_lower(util::trim(text));
}

// Probe answers: -1 unknown, else 0 or 1. Racing first probes store the same answer.
enum Probe : std::size_t { kImageLibrary, kHeif, kFfmpeg, kRsvg, kPdf, kProbeCount };
// One -1 per probe: a probe added to the enum without another -1 here would start at 0 and count
// as unavailable without being asked.
std::array<std::atomic<int>, kProbeCount> probe_answers = {-1, -1, -1, -1, -1};
std::mutex probes_mutex;
// Callers hold probes_mutex, since a test may replace the functions while another thread reads
// them.
AvailabilityProbes& current_probes() {
  static AvailabilityProbes probes = default_availability_probes();
  return probes;
}

// An answer is remembered until reset_probe_cache_for_test, so a tool installed while the program
// runs is not noticed. Two threads may both run a probe that has no answer yet.
bool probe(Probe which) {
  const int known = probe_answers[which].load();
  if (known >= 0) return known == 1;
  std::function<bool()> fn;
  {
    std::lock_guard lock(probes_mutex);
    const auto& p = current_probes();
    // Must list the functions in the order of the Probe enum, which is the index into it.
    const std::array<const std::function<bool()>*, kProbeCount> all = {
        &p.image_library, &p.heif_decoder, &p.ffmpeg, &p.rsvg_convert, &p.pdf_renderer};
    // Copied under the lock and called after it is released, so a slow search for a tool does not
    // hold up other probes and a replaced function stays alive during its call.
    fn = *all[which];
  }
  bool answer = false;
  try {
    // An empty function counts as unavailable.
    answer = fn && fn();
  } catch (...) {
    util::log_swallowed_failure(logging::named_logger("lumatrove.preview.registry"),
                                "availability probe", "counted as unavailable");
    answer = false;
  }
  probe_answers[which].store(answer ? 1 : 0);
  return answer;
}

}  // namespace

// Every engine needs the image library, so it is asked first and the second probe is skipped when
// it is missing. Of the plugin names, just "libheif" has a say here.
bool PreviewCapability::available() const {
  if (engine == kEngineFfmpegWaveform || engine == kEngineFfmpegFrame) {
    return probe(kImageLibrary) && probe(kFfmpeg);
  }
  if (engine == kEngineRsvgSvg) return probe(kImageLibrary) && probe(kRsvg);
  if (engine == kEnginePdfiumPage) return probe(kImageLibrary) && probe(kPdf);
  if (!probe(kImageLibrary)) return false;
  if (plugin == "libheif") return probe(kHeif);
  return true;
}

const std::vector<PreviewCapability>& preview_capabilities() {
  static const std::vector<PreviewCapability> table = build_table();
  return table;
}

std::optional<std::string> read_extension(std::optional<std::string_view> path_or_ext) {
  if (!path_or_ext) return std::nullopt;
  const std::string text = util::trim(*path_or_ext);
  if (text.empty()) return std::nullopt;
  // A bare word is taken as the extension itself: "JPG" gives ".jpg". A file name without a dot is
  // read the same way, so "README" gives ".readme", which matches no row.
  if (text.find_first_of("/\\.") == std::string::npos) return util::to_lower("." + text);
  const auto sep = text.find_last_of("/\\");
  // Looking at the last path component alone keeps a dot in a folder name from counting:
  // "/photos.d/readme" has no extension.
  const std::string component = sep == std::string::npos ? text : text.substr(sep + 1);
  const auto dot = component.rfind('.');
  // "a.tar.GZ" gives ".gz". A dot in first place marks a hidden file, not an extension, so
  // "/home/.png" gives nothing.
  if (dot != std::string::npos && dot > 0) return util::to_lower(component.substr(dot));
  // Lets a caller pass an extension with its dot, such as ".JPG", which the test above skipped.
  if (text.front() == '.') return util::to_lower(text);
  return std::nullopt;
}

const PreviewCapability* capability_for(std::optional<std::string_view> mime_type,
                                        std::optional<std::string_view> path_or_ext) {
  const auto& ix = indexes();
  const std::string mime = mime_type ? normalize(*mime_type) : std::string();
  if (!mime.empty()) {
    const auto it = ix.by_mime.find(mime);
    // A MIME type that is not blank decides alone: "application/octet-stream" with "a.jpg" finds
    // nothing, and the extension is not tried. It counts when the type is missing or blank.
    return it == ix.by_mime.end() ? nullptr : it->second;
  }
  const auto ext = read_extension(path_or_ext);
  if (!ext) return nullptr;
  const auto it = ix.by_extension.find(*ext);
  return it == ix.by_extension.end() ? nullptr : it->second;
}

const PreviewCapability* capability_for_key(std::string_view format_key) {
  const std::string key = normalize(format_key);
  if (key.empty()) return nullptr;
  const auto& ix = indexes();
  const auto it = ix.by_key.find(key);
  return it == ix.by_key.end() ? nullptr : it->second;
}

bool is_supported(std::optional<std::string_view> mime_type,
                  std::optional<std::string_view> path_or_ext) {
  return capability_for(mime_type, path_or_ext) != nullptr;
}

// Asking for available formats may run the probes on first use, which can mean searching for
// tools.
std::vector<const PreviewCapability*> supported_formats(bool only_available) {
  std::vector<const PreviewCapability*> out;
  for (const auto& cap : preview_capabilities()) {
    if (!only_available || cap.available()) out.push_back(&cap);
  }
  return out;
}

std::vector<std::string> format_keys() {
  std::vector<std::string> keys;
  for (const auto& cap : preview_capabilities()) keys.push_back(cap.format_key);
  return keys;
}

// Returns the accepted keys in table order and the rejected ones in input order, both trimmed and
// lower-cased: {" PDF", "xyz", "jpeg", "pdf"} gives {"jpeg", "pdf"} and {"xyz"}. Blank keys are
// dropped from both.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_format_keys(
    const std::vector<std::string>& keys) {
  std::set<std::string> seen;
  std::set<std::string> accepted;
  std::vector<std::string> rejected;
  for (const auto& raw : keys) {
    const std::string key = normalize(raw);
    // Marks the key as seen whether or not it is known, so a repeated unknown key is reported
    // once.
    if (key.empty() || !seen.insert(key).second) continue;
    if (capability_for_key(key)) {
      accepted.insert(key);
    } else {
      rejected.push_back(key);
    }
  }
  std::vector<std::string> ordered;
  for (const auto& cap : preview_capabilities()) {
    if (accepted.count(cap.format_key)) ordered.push_back(cap.format_key);
  }
  return {ordered, rejected};
}

// Unknown keys are skipped silently, and a key given twice adds its types twice; callers wanting
// neither run validate_format_keys first.
std::vector<std::string> mimes_for_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (const auto* cap = capability_for_key(key)) {
      out.insert(out.end(), cap->mimes.begin(), cap->mimes.end());
    }
  }
  return out;
}

std::vector<std::string> extensions_for_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (const auto* cap = capability_for_key(key)) {
      out.insert(out.end(), cap->extensions.begin(), cap->extensions.end());
    }
  }
  return out;
}

std::vector<std::string> all_preview_mimes() {
  std::vector<std::string> out = mimes_for_keys(format_keys());
  // Sorted by text, so the result does not depend on the order of the table.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> all_preview_extensions() {
  std::vector<std::string> out = extensions_for_keys(format_keys());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> engine_version_for(std::optional<std::string_view> mime_type,
                                      std::optional<std::string_view> path_or_ext) {
  const auto* cap = capability_for(mime_type, path_or_ext);
  if (!cap) return std::nullopt;
  return cap->engine_version;
}

// Accepts integers, floats cut toward zero (2.9 reads as 2) and decimal strings. Null, booleans,
// arrays and objects give nothing, which the callers below interpret each in their own way.
std::optional<long long> read_recorded_version(const Json& recorded_version) {
  if (recorded_version.is_number_integer()) return recorded_version.get<long long>();
  if (recorded_version.is_number_float()) {
    const double value = recorded_version.get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return static_cast<long long>(std::trunc(value));
  }
  if (recorded_version.is_string()) {
    std::string text = util::trim(recorded_version.get<std::string>());
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text has to be the number: "3a" and "2.0" give nothing, as does a number too large
    // for the type.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool is_outdated_version(const Json& recorded_version) {
  const auto version = read_recorded_version(recorded_version);
  // An unreadable version does not count as outdated; is_orientation_unverified_version takes the
  // opposite view.
  return version && *version < kPreviewEngineVersion;
}

bool is_outdated_version_for(const PreviewCapability* capability, const Json& recorded_version) {
  if (!capability) return false;
  const auto version = read_recorded_version(recorded_version);
  // Compares with the version of the format's own engine, so raising one engine's version leaves
  // the previews of the others current.
  return version && *version < capability->engine_version;
}

bool is_orientation_unverified_version(const Json& recorded_version) {
  const auto version = read_recorded_version(recorded_version);
  // Missing or unreadable counts as unverified, since nothing then shows that the preview came
  // from the current engine.
  return !version || *version < kPreviewEngineVersion;
}

Json capability_payload(bool only_available) {
  Json out = Json::array();
  for (const auto* cap : supported_formats(only_available)) {
    Json item = Json::object();
    item["format_key"] = cap->format_key;
    item["label"] = cap->label;
    item["engine"] = cap->engine;
    item["engine_version"] = cap->engine_version;
    item["output_type"] = cap->output_type;
    item["retry_meaningful"] = cap->retry_meaningful;
    item["requires_original_online"] = cap->requires_original_online;
    item["available"] = cap->available();
    // A row without a plugin still carries the field, as null, so each item has the same fields.
    item["plugin"] = cap->plugin ? Json(*cap->plugin) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

AvailabilityProbes default_availability_probes() {
  // Every engine lives in the preview module: without its file no format can be made.
  return {
      [] { return preview_module_present() && imaging::image_library_ready(); },
      [] { return imaging::heif_opener_ready(); },
      [] { return tools::find_tool("ffmpeg").has_value(); },
      [] { return tools::find_tool("rsvg-convert").has_value(); },
      // Pages are rendered by the worker program, in a process of their own.
      [] { return preview_module_present() && find_worker_executable().has_value(); },
  };
}

void set_availability_probes_for_test(AvailabilityProbes probes) {
  {
    std::lock_guard lock(probes_mutex);
    // Probes left empty fall back to the real ones, not to those set by an earlier call, so tests
    // do not inherit each other's replacements.
    const AvailabilityProbes defaults = default_availability_probes();
    auto& current = current_probes();
    current.image_library = probes.image_library ? probes.image_library : defaults.image_library;
    current.heif_decoder = probes.heif_decoder ? probes.heif_decoder : defaults.heif_decoder;
    current.ffmpeg = probes.ffmpeg ? probes.ffmpeg : defaults.ffmpeg;
    current.rsvg_convert = probes.rsvg_convert ? probes.rsvg_convert : defaults.rsvg_convert;
    current.pdf_renderer = probes.pdf_renderer ? probes.pdf_renderer : defaults.pdf_renderer;
  }
  // Comes after the swap: cleared earlier, the cache could be filled again by an old function.
  reset_probe_cache_for_test();
}

void reset_probe_cache_for_test() {
  for (auto& answer : probe_answers) answer.store(-1);
}

}  // namespace lumatrove::preview
