// Video frames: seek points, the exact grab, real videos (bright, dark lead-in, audio-only,
// short, damaged), a preview folder whose name holds "%", and a hung decoder.
#include "lumatrove/preview/video_frame_engine.h"

#include <gtest/gtest.h>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "tests/preview/media_fixtures.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::fake_program;
using lumatrove::testing::have_ffmpeg;
using lumatrove::testing::make_media;
using lumatrove::testing::TempDir;

// The primary seek lies at 10 % of the duration and the alternate at 35 %, so 100 s gives 10 and
// 35. Both stay at least 0.5 s before the end: for 0.6 s the alternate would be 0.21 but is held
// at 0.1, and for 0.4 s both drop to 0.
TEST(FrameSeeks, StayInsideTheVideo) {
  struct Case {
    // An unknown duration and a duration of zero are treated alike, with seeks at 3 s and then at
    // the start.
    std::optional<double> duration;
    double primary, alternate;
  } cases[] = {
      {std::nullopt, 3.0, 0.0}, {0.0, 3.0, 0.0},  {100.0, 10.0, 35.0}, {0.4, 0.0, 0.0},
      {2.0, 0.2, 0.7},          {1.0, 0.1, 0.35}, {0.6, 0.06, 0.1},  // the end margin caps the
                                                                     // alternate
  };
  for (const Case& c : cases) {
    const auto [primary, alternate] = select_seek_times(c.duration);
    // The duration is printed to identify the failing row, with -1 standing for an unknown one.
    EXPECT_NEAR(primary, c.primary, 1e-9) << c.duration.value_or(-1);
    EXPECT_NEAR(alternate, c.alternate, 1e-9) << c.duration.value_or(-1);
  }
}

TEST(FrameArgs, GrabsOneScaledFrameWrittenLiterally) {
  // The seek stands before -i, so it applies to the input and is rounded to milliseconds. The .tmp
  // ending does not tell ffmpeg the format, so -f image2 names it, and -update 1 makes that writer
  // use the output name as it is instead of reading %d as a frame number.
  EXPECT_EQ(frame_args("ff", "/v/a b.mp4", 12.34567, "/c/50%d.jpg.tmp"),
            (std::vector<std::string>{
                "ff",        "-v",
                "error",     "-nostdin",
                "-ss",       "12.346",
                "-i",        "/v/a b.mp4",
                "-map",      "0:v:0",
                "-frames:v", "1",
                "-vf",       "scale=w=160:h=160:force_original_aspect_ratio=decrease",
                "-q:v",      "4",
                "-f",        "image2",
                "-update",   "1",
                "-y",        "/c/50%d.jpg.tmp"}));
  // Index 5 is the value after -ss, and a negative time is raised to zero.
  EXPECT_EQ(frame_args("ff", "a", -2.0, "o")[5], "0.000");
}

class VideoFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests of this fixture need
    // no check of their own.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(imaging::ensure_image_library());
  }
  fs::path video(const std::string& name, const std::string& graph) {
    const fs::path path = tmp / name;
    // A function that returns a value cannot use ASSERT_TRUE, so a failed encode is recorded here
    // and the test goes on with the path.
    EXPECT_TRUE(make_media({"-f", "lavfi", "-i", graph, "-pix_fmt", "yuv420p", path.string()}));
    return path;
  }
  TempDir tmp;
  fs::path cache() const { return tmp / "thumbs"; }
};

TEST_F(VideoFrames, KeepsABrightFrameWithinTheContract) {
  const fs::path source = video("bright.mp4", "testsrc=duration=10:size=640x360:rate=10");
  const GenerationResult result = generate_frame(source, 3, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "3.jpg").string());
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  // 640 by 360 is divided by 4 to fit the 160 box, which gives 160 by 90.
  EXPECT_EQ(out.width(), 160);
  EXPECT_EQ(out.height(), 90);
  EXPECT_FALSE(is_near_black(*result.output_path));
  EXPECT_EQ(cleanup_abandoned_frame_temps(cache()), 0);
}

TEST_F(VideoFrames, ADarkLeadInGivesWayToTheSecondSeek) {
  // Black for the first 2 s of 10: the 1 s frame is black, the 3.5 s frame is not.
  const fs::path source =
      video("lead_in.mp4",
            "color=c=black:size=320x240:rate=10:duration=2[a];"
            "testsrc=size=320x240:rate=10:duration=8[b];[a][b]concat=n=2:v=1:a=0");
  const GenerationResult result = generate_frame(source, 4, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  // A bright result shows that the first frame was thrown away and the alternate one kept.
  EXPECT_FALSE(is_near_black(*result.output_path));
  EXPECT_EQ(cleanup_abandoned_frame_temps(cache()), 0);
}

TEST_F(VideoFrames, ADarkVideoStillGetsAFrame) {
  const fs::path source = video("dark.mp4", "color=c=black:size=320x240:rate=10:duration=4");
  const GenerationResult result = generate_frame(source, 5, cache());
  // At 4 s the seeks fall at 0.4 s and 1.4 s, both black. Darkness only decides whether to try
  // again, so the run still has to succeed with a black frame.
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_TRUE(is_near_black(*result.output_path));
  EXPECT_EQ(cleanup_abandoned_frame_temps(cache()), 0);
}

TEST_F(VideoFrames, AnAudioOnlyContainerFailsWithoutADecode) {
  const fs::path source = tmp / "voice.mp4";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", source.string()}));
  const fs::path never = fake_program(tmp, "ffmpeg", "touch '" + (tmp / "ran").string() + "'");
  const GenerationResult result = generate_frame(source, 6, cache(), never);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message, "this container has no video stream (audio-only)");
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(VideoFrames, WithoutFfprobeAShortClipFallsBackToTheFirstFrame) {
  // No duration: the 3 s seek finds nothing in a 2 s clip, the 0 s seek supplies the frame.
  const fs::path source = video("short.mp4", "testsrc=duration=2:size=320x240:rate=10");
  // The nullopt leaves the choice of ffmpeg to the engine, while the ffprobe path points at
  // nothing, which is how the duration becomes unknown.
  const GenerationResult result =
      generate_frame(source, 7, cache(), std::nullopt, tmp / "bin" / "no-ffprobe");
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(cleanup_abandoned_frame_temps(cache()), 0);
}

TEST_F(VideoFrames, APreviewFolderNamedWithPercentSignsIsWrittenLiterally) {
  const fs::path source = video("bright.mp4", "testsrc=duration=4:size=320x240:rate=10");
  // The signs are in the folder and not in the file name, so the whole output path has to be taken
  // literally.
  const fs::path odd = tmp / "th%dumbs 100%";
  const GenerationResult result = generate_frame(source, 8, odd);
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_TRUE(fs::exists(odd / "8.jpg"));
  EXPECT_EQ(cleanup_abandoned_frame_temps(odd), 0);
}

TEST_F(VideoFrames, ADamagedFileReportsTheDecoderError) {
  // The file exists and is not empty, but 8192 equal letters are no container, so the error text
  // comes from ffmpeg itself.
  const GenerationResult result =
      generate_frame(tmp.write("bad.mp4", std::string(8192, 'q')), 9, cache());
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_TRUE(result.error_message.starts_with("ffmpeg could not decode a frame: "))
      << result.error_message;
  EXPECT_LE(result.error_message.size(), 200u + 2);
  EXPECT_EQ(cleanup_abandoned_frame_temps(cache()), 0);
}

// Outside the fixture on purpose of need: both decoders here are absent or fake, so the test also
// runs where ffmpeg is not installed.
TEST(VideoFrameFailures, MissingOrHungDecoder) {
  TempDir tmp;
  const fs::path source = tmp.write("a.mp4", "data");
  // Neither the source nor the program exists, and the answer names the program.
  const GenerationResult missing =
      generate_frame(tmp / "gone.mp4", 1, tmp / "thumbs", tmp / "bin" / "ffmpeg");
  EXPECT_EQ(missing.error_category, "decode");
  EXPECT_EQ(missing.error_message, "ffmpeg is not installed (required for video frame previews)");

  const fs::path hung = fake_program(tmp, "ffmpeg", "exec sleep 600");
  // Without ffprobe the only process that can hang is the decoder, so the 0.3 s limit is the one
  // being measured.
  const GenerationResult result =
      generate_frame(source, 2, tmp / "thumbs", hung, tmp / "bin" / "no-ffprobe", 0.3);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message, "frame decode timed out after 0.3s");
  EXPECT_EQ(cleanup_abandoned_frame_temps(tmp / "thumbs"), 0);
}

}  // namespace
}  // namespace lumatrove::preview
