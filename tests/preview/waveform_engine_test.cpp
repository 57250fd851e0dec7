// Waveforms: folding samples, column resampling, drawing, validation, real decodes and decoders
// that flood their error output, hang or give nothing.
#include "lumatrove/preview/waveform_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "tests/preview/media_fixtures.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::fake_program;
using lumatrove::testing::have_ffmpeg;
using lumatrove::testing::make_media;
using lumatrove::testing::TempDir;

// Packs values as signed 16-bit little-endian bytes, the s16le layout that the decoder is asked
// for. For example, -200 is 0xFF38 and is stored as 38 FF.
std::string samples(const std::vector<std::int16_t>& values) {
  std::string bytes;
  for (std::int16_t v : values) {
    // Shifting the signed value would carry its sign along; the unsigned copy makes the shift
    // yield the plain high byte.
    const auto u = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// A file that cannot be opened gives an empty string, so a log that was never written shows up as
// missing text in the checks.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PeakAccumulator, FoldsSamplesIntoPeakAndRmsBuckets) {
  // Two samples go into a bucket and at most ten buckets are kept. Samples are divided by 32768,
  // so 16384 counts as 0.5 and 8192 as 0.25.
  PeakAccumulator acc(2, 10);
  acc.feed(samples({-32768, 0, 16384, 16384, 8192}));
  EXPECT_EQ(acc.samples_seen(), 5u);
  const std::vector<PeakRms> buckets = acc.finish_buckets();
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_DOUBLE_EQ(buckets[0].peak, 1.0);  // the most negative sample is exactly full scale
  // The bucket holds 1.0 and 0.0, and the root of their mean square is sqrt((1 + 0) / 2).
  EXPECT_DOUBLE_EQ(buckets[0].rms, std::sqrt(0.5));
  EXPECT_EQ(buckets[1], (PeakRms{0.5, 0.5}));
  EXPECT_EQ(buckets[2], (PeakRms{0.25, 0.25}));  // the partly filled bucket is closed
}

TEST(PeakAccumulator, ASampleSplitAcrossChunksIsNotLost) {
  const std::string bytes = samples({100, -200, 300, -32768, 5});
  PeakAccumulator whole(400, 10);
  whole.feed(bytes);
  PeakAccumulator split(400, 10);
  // Ten bytes arrive as 3, 3, 3 and 1, which cuts the second and the fifth sample between their
  // low and high byte. The odd byte has to be carried into the next feed, or the samples after it
  // would be read out of step.
  for (std::size_t at = 0; at < bytes.size(); at += 3) split.feed(bytes.substr(at, 3));
  EXPECT_EQ(split.samples_seen(), 5u);
  EXPECT_EQ(split.finish_buckets(), whole.finish_buckets());
}

TEST(PeakAccumulator, StopsAtTheBucketLimit) {
  // Two buckets of two samples are full after four. The other three samples are dropped and are
  // not counted as seen either.
  PeakAccumulator acc(2, 2);
  acc.feed(samples({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(acc.samples_seen(), 4u);
  EXPECT_EQ(acc.finish().size(), 2u);
}

TEST(WaveformColumns, EachColumnTakesTheLargestOfItsBuckets) {
  std::vector<PeakRms> pairs;
  for (int i = 0; i < 10; ++i) pairs.push_back({i / 10.0, i / 20.0});
  // A column spans 10 / 4 = 2.5 buckets, with its start rounded down and its end rounded up.
  // Neighbours can therefore share a bucket, and a short peak on a border is not lost.
  const auto columns = resample_columns(pairs, 4);  // covers [0,3) [2,5) [5,8) [7,10)
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_DOUBLE_EQ(columns[0].peak, 0.2);
  EXPECT_DOUBLE_EQ(columns[1].peak, 0.4);
  EXPECT_DOUBLE_EQ(columns[2].peak, 0.7);
  // The rms is the largest in the range as well: bucket 9 gives 9 / 20 = 0.45.
  EXPECT_DOUBLE_EQ(columns[3].rms, 0.45);
  // Fewer pairs than columns: each pair repeats.
  const auto wide = resample_columns({{0.1, 0.1}, {0.9, 0.5}}, 4);
  EXPECT_EQ(wide[0], wide[1]);
  EXPECT_EQ(wide[2], (PeakRms{0.9, 0.5}));
  // No pairs still yield the requested number of columns, filled with zeros, so index 2 can be
  // read.
  EXPECT_EQ(resample_columns({}, 3)[2], (PeakRms{}));
}

class WaveformDrawing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imaging::ensure_image_library()); }
  // Rows of column 0 that are not transparent.
  int drawn_rows(const fs::path& png) {
    vips::VImage image = vips::VImage::new_from_file(png.c_str());
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Band 3 is the alpha value, so this needs an image with four bands.
      if (image.getpoint(0, y)[3] > 0) ++rows;
    }
    return rows;
  }
  TempDir tmp;
};

// A column reaches h rows above and below the centre row, so 2h + 1 rows are drawn, with h at most
// 78. Quiet recordings are stretched to that span, but below a floor they are not, which keeps
// near silence from looking loud.
TEST_F(WaveformDrawing, ScalesOnlyAboveTheFloor) {
  struct Case {
    double peak;
    int rows;  // 2h + 1
  } cases[] = {
      {0.0, 1},           // silence: the centre line only
      {0.2, 2 * 78 + 1},  // scaled by 5 to the full half span
      {0.04, 2 * 3 + 1},  // below the floor: drawn as is, round(0.04 x 78) = 3
  };
  for (const Case& c : cases) {
    const fs::path out = tmp / "w.png";
    // All the peaks are equal, so column 0 can speak for the whole image.
    render_waveform_png(std::vector<double>(20, c.peak), out);
    EXPECT_EQ(drawn_rows(out), c.rows) << c.peak;
    const auto [ok, message] = validate_waveform_file(out);
    EXPECT_TRUE(ok) << message;
  }
  // The loop writes over one file, so this reads the last case, the peak of 0.04.
  vips::VImage image = vips::VImage::new_from_file((tmp / "w.png").c_str());
  EXPECT_EQ(image.width(), 640);
  EXPECT_EQ(image.height(), 160);
  EXPECT_EQ(image.bands(), 4);
  // Even a full column begins at row 80 - 78 = 2, so row 0 has to stay empty.
  EXPECT_EQ(image.getpoint(5, 0)[3], 0.0);  // transparent background
}

TEST_F(WaveformDrawing, TheRmsBodyIsSolidInsideThePeakOutline) {
  const fs::path out = tmp / "w.png";
  // One pair fills all the columns, and a peak of 1.0 needs no stretching. The body then covers
  // rows 41 to 119 and the outline rows 2 to 158.
  render_waveform_png(std::vector<PeakRms>{{1.0, 0.5}}, out);
  vips::VImage image = vips::VImage::new_from_file(out.c_str());
  EXPECT_EQ(image.getpoint(0, 80)[3], 235.0);       // body
  EXPECT_EQ(image.getpoint(0, 80 - 39)[3], 235.0);  // body edge, round(0.5 x 78)
  EXPECT_EQ(image.getpoint(0, 80 - 40)[3], 96.0);   // outline
  EXPECT_EQ(image.getpoint(0, 80 + 78)[3], 96.0);
  EXPECT_EQ(image.getpoint(0, 80 + 79)[3], 0.0);
}

TEST_F(WaveformDrawing, ValidationNamesTheFirstFailure) {
  // The checks run from the cheapest to the dearest: existence, size, format, then a full decode.
  // Each file here gets past the checks before the one it fails.
  EXPECT_EQ(validate_waveform_file(tmp / "none.png").second, "generated waveform does not exist");
  EXPECT_EQ(validate_waveform_file(tmp.write("empty.png", "")).second,
            "generated waveform is empty");
  const fs::path jpeg = tmp / "x.png";
  // JPEG data under a .png name shows that the format is told by the content.
  vips::VImage::black(4, 4).jpegsave(jpeg.c_str());
  EXPECT_EQ(validate_waveform_file(jpeg).second, "generated waveform is JPEG, expected PNG");
  // The opening bytes look like PNG, so the format check lets the file through and only the decode
  // can refuse it.
  EXPECT_TRUE(validate_waveform_file(tmp.write("junk.png", "\x89PNG not really"))
                  .second.starts_with("generated waveform does not decode: "));
}

TEST(WaveformArgs, DecodesMonoSamplesToStandardOutput) {
  // One channel at 4000 samples per second and two bytes per sample, cut at 3600 s, comes to no
  // more than 28,800,000 bytes on standard output.
  EXPECT_EQ(
      decode_args("ff", "/a b.wav"),
      (std::vector<std::string>{"ff", "-v", "error", "-nostdin", "-i", "/a b.wav", "-map", "0:a:0",
                                "-ac", "1", "-ar", "4000", "-f", "s16le", "-t", "3600", "-"}));
  // The third argument drops -ar, so the samples keep the source's own rate. This is the form used
  // for the second pass.
  EXPECT_EQ(decode_args("ff", "/a.wav", true),
            (std::vector<std::string>{"ff", "-v", "error", "-nostdin", "-i", "/a.wav", "-map",
                                      "0:a:0", "-ac", "1", "-f", "s16le", "-t", "3600", "-"}));
}

class WaveformGeneration : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path cache() const { return tmp / "thumbs"; }
};

TEST_F(WaveformGeneration, DrawsARealRecording) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path source = tmp / "tone.wav";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=10", source.string()}));
  const PeaksAnswer peaks = extract_peaks(source);
  ASSERT_TRUE(peaks.peaks) << peaks.error;
  // Ten seconds at 4000 per second are 40000 samples, or 400 to a bucket.
  EXPECT_EQ(peaks.peaks->size(), 100u);  // one bucket per 0.1 s
  const GenerationResult result = generate_waveform(source, 7, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "7.png").string());
  EXPECT_GT(result.bytes_written, 0);
  EXPECT_EQ(cleanup_abandoned_wave_temps(cache()), 0);
}

TEST_F(WaveformGeneration, ARejectedContainerReportsTheDecoderError) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const GenerationResult result =
      generate_waveform(tmp.write("bad.mp3", std::string(4096, 'z')), 8, cache());
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("ffmpeg could not decode this audio: "))
      << result.error_message;
  EXPECT_LE(result.error_message.size(), 200u + 2);
  EXPECT_FALSE(fs::exists(cache() / "8.png"));
}

TEST_F(WaveformGeneration, ADecoderFloodingItsErrorOutputIsNotMistakenForAHang) {
  // Far more than a pipe buffer of error output, then a failing exit.
  const fs::path fake = fake_program(
      tmp, "ffmpeg", "head -c 500000 /dev/zero | tr '\\000' 'e' >&2\necho ' broken' >&2\nexit 1");
  // If nobody emptied the error pipe, the script would block while writing and run into the 60 s
  // limit. Getting the decode message, with the first letters of the flood, shows that the pipe is
  // read while the process runs.
  const GenerationResult result =
      generate_waveform(tmp.write("a.wav", "RIFF"), 9, cache(), fake, 60);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("ffmpeg could not decode this audio: eee"))
      << result.error_message;
}

TEST_F(WaveformGeneration, AHungDecoderIsKilledAtTheDeadline) {
  // As exec replaces the shell, the kill reaches the sleep directly.
  const fs::path fake = fake_program(tmp, "ffmpeg", "exec sleep 600");
  const GenerationResult result =
      generate_waveform(tmp.write("a.wav", "RIFF"), 10, cache(), fake, 0.3);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message, "waveform decode timed out after 0.3s");
}

TEST_F(WaveformGeneration, NoSamplesAtEitherRateIsAFailure) {
  const fs::path log = tmp / "calls.log";
  // The script adds one line with its arguments for a call, prints no samples and ends with
  // success, so the failure can only come from the empty output.
  const fs::path fake = fake_program(tmp, "ffmpeg", "echo \"$*\" >> '" + log.string() + "'");
  const GenerationResult result =
      generate_waveform(tmp.write("a.wav", "RIFF"), 11, cache(), fake, 30);
  EXPECT_EQ(result.error_message, "the decoder produced no audio samples");
  const std::string calls = read_all(log);
  // Pass 1 at 4000 per second, pass 2 at the source's own rate.
  EXPECT_NE(calls.find("-ar 4000"), std::string::npos);
  // The first and the last match are the same, so the rate was given in exactly one of the two
  // calls.
  EXPECT_EQ(calls.find("-ar 4000"), calls.rfind("-ar 4000"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);
}

TEST_F(WaveformGeneration, ADecoderThatCannotStartIsADecodeFailure) {
  // The program path does not exist, so the failure comes from starting the process and is filed
  // under the same category as a bad file.
  const GenerationResult result =
      generate_waveform(tmp.write("a.wav", "RIFF"), 12, cache(), tmp / "bin" / "nothing");
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("cannot run ffmpeg: ")) << result.error_message;
}

}  // namespace
}  // namespace lumatrove::preview
