// Waveform decoding, folding, drawing and generation.
#include "lumatrove/preview/waveform_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <variant>

#include <vips/vips8>

#include "lumatrove/util/errors.h"
#include "lumatrove/preview/ffmpeg_messages.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/utf8.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::preview {

namespace {

using Clock = std::chrono::steady_clock;

// Turns an audio file into a waveform PNG. extract_peaks runs ffmpeg through decode_pass, and
// PeakAccumulator folds the raw samples into peak and RMS buckets. render_waveform_png squeezes
// those buckets into one column per pixel, scales them and draws two mirrored bars around the
// middle row. generate_waveform joins the steps: it decodes before it touches the preview
// directory, draws into a temporary file there, and promotes that file only once it validates.
// Rendering reports trouble by throwing, the other steps by an error text, and generate_waveform
// turns both into a GenerationResult.
struct Rgba {
  unsigned char r, g, b, a;
};
// The three colours are one blue at different alphas. put overwrites pixels instead of blending
// them, so the order of drawing decides which alpha stays.
constexpr Rgba kPeakColour{88, 166, 255, 96};
constexpr Rgba kBodyColour{88, 166, 255, 235};
constexpr Rgba kCentreColour{88, 166, 255, 90};

using detail::seconds_text;
using detail::trim;

// A pass that worked has an accumulator and an empty error; a failed one has no accumulator and
// the reason in error.
struct PassAnswer {
  std::optional<PeakAccumulator> accumulator{};
  std::string error{};
};

// One decode within `deadline`. util::run_process polls both pipes while ffmpeg runs, so a decoder
// that floods its error output cannot block on a full pipe; output past `max_bytes` is dropped.
PassAnswer decode_pass(const std::vector<std::string>& args, Clock::time_point deadline,
                       double timeout, std::size_t max_bytes) {
  util::RunOptions options;
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  // The floor gives a late second pass a short positive limit: with 0.05 s left it gets 0.1 s, and
  // after the deadline it still gets 0.1 s, not a negative time.
  options.timeout_secs = std::max(0.1, left);
  options.max_stdout_bytes = max_bytes;
  options.max_stderr_bytes = kWaveformStderrKept;
  const util::RunResult run = util::run_process(args, options);
  if (run.start_failed) return {std::nullopt, trim("cannot run ffmpeg: " + run.error)};
  if (run.timed_out)
    return {std::nullopt, "waveform decode timed out after " + seconds_text(timeout) + "s"};
  PeakAccumulator accumulator;
  const std::string_view out = run.stdout_text;
  // substr shortens the last piece by itself, and an odd byte at its end waits in the
  // accumulator's carry.
  for (std::size_t at = 0; at < out.size(); at += kWaveformReadChunk) {
    accumulator.feed(out.substr(at, kWaveformReadChunk));
  }
  // A decoder stopped at the byte cap counts as clean whatever its exit status.
  if (!run.stdout_truncated && !run.ok()) {
    std::string text = trim(util::decode_utf8_replacing(run.stderr_text));
    if (text.empty()) {
      text = detail::exit_status_text(run);
    }
    return {std::nullopt, trim("ffmpeg could not decode this audio: " + text)};
  }
  return {std::move(accumulator), ""};
}

// Checks no bounds, so x and y must lie inside the image. With a width of 640, x = 3 and y = 2
// start at byte (2 * 640 + 3) * 4 = 5132.
void put(std::vector<unsigned char>& pixels, int width, int x, int y, Rgba colour) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
  pixels[at] = colour.r;
  pixels[at + 1] = colour.g;
  pixels[at + 2] = colour.b;
  pixels[at + 3] = colour.a;
}

// Both ends are inclusive and are cut to the image's rows; x is not checked.
void vertical(std::vector<unsigned char>& pixels, int width, int height, int x, int top, int bottom,
              Rgba colour) {
  for (int y = std::max(0, top); y <= std::min(height - 1, bottom); ++y) {
    put(pixels, width, x, y, colour);
  }
}

}  // namespace

// Zero is raised to 1. With a span of 0 the count of an open bucket would never equal the span, so
// no bucket would fill up.
PeakAccumulator::PeakAccumulator(std::size_t span, std::size_t limit)
    : span_(std::max<std::size_t>(1, span)), limit_(std::max<std::size_t>(1, limit)) {}

// Needs at least one sample in the open bucket, or the mean would be 0 / 0. Two samples of
// magnitude 0.5 and 0 give a peak of 0.5 and an RMS of sqrt(0.25 / 2), about 0.354.
void PeakAccumulator::close_bucket() {
  buckets_.push_back({open_peak_, std::sqrt(open_sum_squares_ / static_cast<double>(open_count_))});
  open_peak_ = 0.0;
  open_sum_squares_ = 0.0;
  open_count_ = 0;
}

// Pieces may split a sample anywhere. Feeding 3 bytes folds one sample and carries a byte; feeding
// 5 more joins that byte to the first of them and folds two further samples, with nothing carried.
void PeakAccumulator::feed(std::string_view data) {
  if (data.empty()) return;
  std::size_t at = 0;
  std::size_t end = data.size();
  const bool had_carry = carry_.has_value();
  unsigned char first[2] = {0, 0};
  if (had_carry) {
    first[0] = *carry_;
    first[1] = static_cast<unsigned char>(data[0]);
    carry_.reset();
    at = 1;
  }
  if ((end - at) % 2 == 1) {
    carry_ = static_cast<unsigned char>(data[end - 1]);
    --end;
  }
  // Once the limit is reached further input is dropped, and samples_seen_ stops counting too.
  if (buckets_.size() >= limit_) return;
  auto fold = [&](unsigned char lo, unsigned char hi) {
    // The low byte comes first: 0x00 0x80 becomes 0x8000, which is -32768 and gives a magnitude of
    // exactly 1.0. Taking the absolute value as a double avoids overflow for that sample.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    const double magnitude = std::abs(static_cast<double>(sample)) / 32768.0;
    open_peak_ = std::max(open_peak_, magnitude);
    open_sum_squares_ += magnitude * magnitude;
    ++open_count_;
    ++samples_seen_;
    if (open_count_ == span_) close_bucket();
    return buckets_.size() < limit_;
  };
  if (had_carry && !fold(first[0], first[1])) return;
  for (; at < end; at += 2) {
    if (!fold(static_cast<unsigned char>(data[at]), static_cast<unsigned char>(data[at + 1]))) {
      return;
    }
  }
}

// A short last bucket divides by its own sample count, so its RMS is not diluted. Closing it
// resets the count, so a second call returns the same buckets.
std::vector<PeakRms> PeakAccumulator::finish_buckets() {
  if (open_count_ > 0 && buckets_.size() < limit_) close_bucket();
  return buckets_;
}

std::vector<double> PeakAccumulator::finish() {
  std::vector<double> peaks;
  for (const PeakRms& bucket : finish_buckets()) peaks.push_back(bucket.peak);
  return peaks;
}

fs::path waveform_path_for(const fs::path& preview_dir, std::int64_t file_id) {
  return preview_dir / (std::to_string(file_id) + ".png");
}

std::vector<std::string> decode_args(const std::string& exe, const fs::path& source_path,
                                     bool native_rate) {
  // "-nostdin" keeps ffmpeg from reading this process's input, and "-v error" limits its messages
  // to those decode_pass can quote. "0:a:0" takes the first audio stream and ignores video or
  // cover art.
  std::vector<std::string> args{exe,    "-v",    "error", "-nostdin", "-i", source_path.string(),
                                "-map", "0:a:0", "-ac",   "1"};
  if (!native_rate) {
    args.emplace_back("-ar");
    args.emplace_back(std::to_string(kWaveformSampleRate));
  }
  // The hour here, the byte cap and the bucket limit belong together: 3600 s * 4000 samples * 2
  // bytes is 28,800,000 bytes, one read chunk below kWaveformMaxBytes, and 36000 buckets of 400
  // samples cover the same hour.
  for (const char* tail : {"-f", "s16le", "-t", "3600", "-"}) args.emplace_back(tail);
  return args;
}

PeaksAnswer extract_peaks(const fs::path& source_path, const std::optional<fs::path>& ffmpeg_exe,
                          double timeout, std::size_t max_bytes) {
  try {
    const std::optional<fs::path> exe = ffmpeg_exe ? ffmpeg_exe : ffmpeg_path();
    if (!exe) return {std::nullopt, "ffmpeg is not installed (required for audio waveforms)"};
    // Set once, so that both passes together share the one time limit.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.1, timeout)));
    PassAnswer pass =
        decode_pass(decode_args(exe->string(), source_path), deadline, timeout, max_bytes);
    if (!pass.accumulator) return {std::nullopt, pass.error};
    // Only a decode that succeeded without giving a sample is retried; a failed one returns its
    // error above.
    if (pass.accumulator->samples_seen() == 0) {
      pass =
          decode_pass(decode_args(exe->string(), source_path, true), deadline, timeout, max_bytes);
      if (!pass.accumulator) return {std::nullopt, pass.error};
    }
    std::vector<PeakRms> pairs = pass.accumulator->finish_buckets();
    if (pairs.empty() || pass.accumulator->samples_seen() == 0) {
      return {std::nullopt, "the decoder produced no audio samples"};
    }
    return {std::move(pairs), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, trim(std::string("cannot run ffmpeg: ") + e.what())};
  }
}

std::vector<PeakRms> resample_columns(const std::vector<PeakRms>& pairs, int width) {
  std::vector<PeakRms> columns(static_cast<std::size_t>(std::max(0, width)));
  const std::size_t n = pairs.size();
  if (n == 0) return columns;
  for (int x = 0; x < width; ++x) {
    // The start rounds down and the end rounds up, so no pair is skipped and neighbours may share
    // one. Three pairs in two columns give 0..2 and 1..3, ends excluded. With fewer pairs than
    // columns, lo + 1 makes each column take at least one pair, so pairs repeat.
    const std::size_t lo = static_cast<std::size_t>(x) * n / width;
    const std::size_t ceil = (static_cast<std::size_t>(x + 1) * n + width - 1) / width;
    const std::size_t hi = std::min(n, std::max(ceil, lo + 1));
    PeakRms column;
    for (std::size_t i = lo; i < hi; ++i) {
      column.peak = std::max(column.peak, pairs[i].peak);
      column.rms = std::max(column.rms, pairs[i].rms);
    }
    columns[x] = column;
  }
  return columns;
}

void render_waveform_png(const std::vector<PeakRms>& peaks, const fs::path& out_path, int width,
                         int height) {
  std::vector<PeakRms> clamped;
  clamped.reserve(peaks.size());
  for (const PeakRms& pair : peaks) {
    const double peak = std::clamp(pair.peak, 0.0, 1.0);
    clamped.push_back({peak, std::clamp(pair.rms, 0.0, peak)});
  }
  const std::vector<PeakRms> columns = resample_columns(clamped, width);
  double loudest = 0.0;
  for (const PeakRms& column : columns) loudest = std::max(loudest, column.peak);
  // The loudest column fills the height: a loudest peak of 0.25 gives a scale of 4. Below the
  // floor the scale stays 1, so near silence is not blown up into a loud picture.
  const double scale = loudest >= kNormalizeFloor ? 1.0 / loudest : 1.0;

  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0);
  const int mid = height / 2;
  for (int x = 0; x < width; ++x) put(pixels, width, x, mid, kCentreColour);
  // At a height of 160 the middle row is 80 and the span 78, so a full peak covers rows 2 to 158.
  const int half_span = height / 2 - 2;
  for (int x = 0; x < width; ++x) {
    const double p = columns[x].peak * scale;
    if (p == 0.0) continue;
    // At least one row each way, so a faint sound still differs from silence, which leaves only
    // the centre line.
    int h = std::max(1, static_cast<int>(std::nearbyint(p * half_span)));
    vertical(pixels, width, height, x, mid - h, mid + h, kPeakColour);
    // Drawn second, so the denser body replaces the inner part of the peak bar. With p = 0.5 and a
    // body of 0.125 the peak covers rows 41 to 119 and the body rows 70 to 90.
    const double body = std::min(columns[x].rms * scale, p);
    if (body > 0.0) {
      h = std::max(1, static_cast<int>(std::nearbyint(body * half_span)));
      vertical(pixels, width, height, x, mid - h, mid + h, kBodyColour);
    }
  }
  if (!imaging::ensure_image_library()) throw std::runtime_error("the image library is not available");
  // libvips takes its own copy of the pixels, and the VImage then owns the reference and releases
  // it.
  VipsImage* raw = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 4,
                                                   VIPS_FORMAT_UCHAR);
  if (raw == nullptr) throw vips::VError();
  vips::VImage image(raw);
  // Marks the four bands as RGB with alpha; raw memory carries no such meaning.
  image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // pngsave writes PNG whatever the file name ends in, which the temporary name ending in ".tmp"
  // relies on.
  image.pngsave(out_path.string().c_str(),
                vips::VImage::option()->set("compression", 9)->set("strip", true));
}

void render_waveform_png(const std::vector<double>& peaks, const fs::path& out_path, int width,
                         int height) {
  std::vector<PeakRms> pairs;
  pairs.reserve(peaks.size());
  for (double value : peaks) {
    const double v = std::clamp(value, 0.0, 1.0);
    // The body bar then covers the peak bar exactly, so the wave shows in the body colour alone.
    pairs.push_back({v, v});
  }
  render_waveform_png(pairs, out_path, width, height);
}

std::pair<bool, std::string> validate_waveform_file(const fs::path& path) noexcept {
  try {
    auto inspected = inspect_generated_image(path, "waveform", "the waveform");
    if (auto* message = std::get_if<std::string>(&inspected)) return {false, std::move(*message)};
    const GeneratedImage& image = std::get<GeneratedImage>(inspected);
    if (image.format != "PNG") {
      return {false, "generated waveform is " +
                         (image.format.empty() ? std::string("unknown") : image.format) +
                         ", expected PNG"};
    }
    if (image.width <= 0 || image.height <= 0) {
      return {false, "generated waveform has no dimensions"};
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("generated waveform does not decode: ") + e.what()};
  }
}

GenerationResult generate_waveform(const fs::path& source_path, std::int64_t file_id,
                                   const fs::path& preview_dir,
                                   const std::optional<fs::path>& ffmpeg_exe, double timeout) {
  try {
    const fs::path target = waveform_path_for(preview_dir, file_id);
    if (!target_dir_allowed(target.parent_path(), preview_dir)) {
      return GenerationResult::failure(
          kCategoryWrite, "refusing to write a waveform outside the preview cache directory");
    }
    // Checked before ffmpeg runs, so an unreadable source is reported as an I/O failure and not as
    // a decoding one.
    if (auto problem = probe_source_readable(source_path)) {
      return GenerationResult::failure(kCategoryIo, *problem);
    }
    PeaksAnswer peaks = extract_peaks(source_path, ffmpeg_exe, timeout);
    if (!peaks.peaks) return GenerationResult::failure(kCategoryDecode, peaks.error);
    std::error_code ec;
    util::create_private_directories(preview_dir, ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create preview directory: " + ec.message());
    }
    // Declared outside the try so that the handlers can remove it; it is still empty if creating
    // the file is what failed.
    fs::path temp;
    try {
      temp = create_temp_file(preview_dir, ".lt-wave-", file_id, ".png.tmp");
      render_waveform_png(*peaks.peaks, temp);
    } catch (const vips::VError&) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot render waveform: VError: " + imaging::take_image_error());
    } catch (const std::exception& e) {
      remove_quietly(temp);
      return GenerationResult::failure(
          kCategoryWrite, "cannot render waveform: " + error_kind_name(e) + ": " + e.what());
    }
    if (auto [ok, message] = validate_waveform_file(temp); !ok) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryValidate, message);
    }
    return promote_temp(temp, target, "cannot promote waveform");
  } catch (const std::exception& e) {
    return GenerationResult::failure(kCategoryUnknown, e.what());
  }
}

int cleanup_abandoned_wave_temps(const fs::path& preview_dir) {
  // The prefix and suffix must stay equal to those generate_waveform gives create_temp_file, or
  // leftovers are not found.
  return remove_abandoned_temps(preview_dir, ".lt-wave-", ".png.tmp");
}

}  // namespace lumatrove::preview
