// The video extractor: labels, ISO 6709 positions, the probe answer's mapping, the metadata
// switch, fake ffprobe programs that fail or hang, real videos checked against ffprobe, and
// damaged files that still end extracted.
#include "lumatrove/extractors/video.h"

#include <gtest/gtest.h>

#include "tests/extractors/media_samples.h"
#include "tests/support/file_metadata.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::fake_program;
using lumatrove::testing::have_ffmpeg;
using lumatrove::testing::have_ffprobe;
using lumatrove::testing::make_video;
using lumatrove::testing::media_record;
using lumatrove::testing::metadata_of;
using lumatrove::testing::TempDir;

// Only the width counts, and a threshold belongs to the label above it: 3840 is 4K while 3839 is
// 1080p, and 640 is SD while 639 has no label. A portrait video 1080 wide is therefore SD, however
// tall it is.
TEST(ResolutionLabel, FollowsTheWidthThresholds) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {7680, "4K"}, {3840, "4K"}, {3839, "1080p"},     {1920, "1080p"},     {1280, "720p"},
      {1080, "SD"}, {640, "SD"},  {639, std::nullopt}, {320, std::nullopt}, {0, std::nullopt}};
  for (const auto& [width, label] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(resolution_label(width), label);
  }
}

TEST(Iso6709, ReadsLatitudeAndLongitudeAndIgnoresTheRest) {
  using Position = std::optional<std::pair<double, double>>;
  // The sign of the longitude is what separates the two numbers, so each number needs a sign and
  // no blank may stand between them. Digits are required before the decimal point but not after
  // it. Blanks around the whole text, an altitude and a reference system name do not matter.
  const std::pair<const char*, Position> cases[] = {
      {"+12.5-070.25/", std::pair{12.5, -70.25}},
      {"-33.5+151.25+025.0/", std::pair{-33.5, 151.25}},
      {"  +48.8584+002.2945CRSWGS_84/ ", std::pair{48.8584, 2.2945}},
      {"+40-074/", std::pair{40.0, -74.0}},
      {"+40.-074.", std::pair{40.0, -74.0}},
      {"12.5-070.25/", std::nullopt},  // no sign on the latitude
      {"+12.5 -070.25/", std::nullopt},
      {"+12.5/", std::nullopt},
      {"+.5-070.25", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, position] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_iso6709(text), position);
  }
}

// A geocoder that records what it was asked and names every position "Somewhere".
struct GeocodeSpy {
  // Calls are kept in order, latitude first, so a test can check both the number of questions and
  // their arguments.
  std::vector<std::pair<double, double>> asked;
  GeocodeFn fn() {
    // The returned function points back at this object, so the spy must stay in place and outlive
    // whatever holds the function.
    return [this](double lat, double lon) {
      asked.emplace_back(lat, lon);
      // The second member is JSON kept as text, and it is expected unparsed in location_place.
      return GeocodeAnswer{"Somewhere", R"({"locality": "Somewhere"})"};
    };
  }
};

TEST(VideoMetadata, MapsTheProbeAnswer) {
  // The expected side lists each field that must be set. Whole metadata objects are compared, so a
  // field set by mistake fails the case just as a missing one does.
  struct Case {
    const char* name;
    const char* probe;
    const char* expected;
  };
  // Durations may be strings or numbers and are cut to whole seconds: 12.9 gives 12 and 0.4 gives
  // 0, which is stored and not treated as absent. Values that are no finite number are dropped.
  // Tags are trimmed, and a blank one counts as missing. Zero sizes and empty codec names are left
  // out too. An insight needs a camera name or a label, so the 320 wide video and the audio file
  // get none.
  const Case cases[] = {
      {"a 4K camera video",
       R"({"streams": [{"codec_type": "audio", "codec_name": "aac"},
                       {"codec_type": "video", "codec_name": "hevc", "width": 3840,
                        "height": 2160}],
           "format": {"duration": "12.900000",
                      "tags": {"Make": " GoPro ", "com.apple.quicktime.model": "HERO9"}}})",
       R"({"video_width": 3840, "video_height": 2160, "video_codec": "hevc",
           "duration_secs": 12, "camera_make": "GoPro", "camera_model": "HERO9",
           "insight_text": "GoPro HERO9 4K", "insight_source": "ffprobe"})"},
      {"the first of two video streams; an unreadable duration",
       R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 1920,
                        "height": 1080},
                       {"codec_type": "video", "codec_name": "mjpeg", "width": 320,
                        "height": 240}],
           "format": {"duration": "N/A"}})",
       R"({"video_width": 1920, "video_height": 1080, "video_codec": "h264",
           "insight_text": "1080p", "insight_source": "ffprobe"})"},
      {"a portrait phone video",
       R"({"streams": [{"codec_type": "video", "width": 1080, "height": 1920}],
           "format": {"duration": 0.4}})",
       R"({"video_width": 1080, "video_height": 1920, "duration_secs": 0,
           "insight_text": "SD", "insight_source": "ffprobe"})"},
      {"too narrow for a label; a sizeless codec",
       R"({"streams": [{"codec_type": "video", "codec_name": "", "width": 320, "height": 0}]})",
       R"({"video_width": 320})"},
      {"audio only",
       R"({"streams": [{"codec_type": "audio", "codec_name": "mp3"}],
           "format": {"duration": "3.5", "tags": {"model": "  "}}})",
       R"({"duration_secs": 3})"},
      {"malformed members are skipped",
       R"({"streams": {"codec_type": "video"}, "format": {"duration": "inf", "tags": [1]}})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeocodeSpy spy;
    EXPECT_EQ(video_metadata(Json::parse(c.probe), spy.fn()), metadata_of(c.expected));
    // None of these answers has a position tag, so the geocoder must not be asked at all.
    EXPECT_TRUE(spy.asked.empty());
  }
}

TEST(VideoMetadata, APositionTagIsPlacedThroughTheGeocoder) {
  // Three tag names lead to the same position. The last value also has an altitude, which must
  // neither reach the geocoder nor change the result.
  const std::pair<const char*, const char*> tags[] = {
      {"location", "+12.5-070.25/"},
      {"location-eng", "+12.5-070.25/"},
      {"com.apple.quicktime.location.ISO6709", "+12.5-070.25+010.000/"},
  };
  for (const auto& [name, value] : tags) {
    SCOPED_TRACE(name);
    GeocodeSpy spy;
    const Json probe = {{"format", {{"tags", {{name, value}}}}}};
    EXPECT_EQ(video_metadata(probe, spy.fn()),
              metadata_of(R"({"gps_lat": 12.5, "gps_lon": -70.25, "gps_location": "Somewhere",
                             "location_place": "{\"locality\": \"Somewhere\"}"})"));
    // Exactly one question is allowed per video, with the latitude first.
    EXPECT_EQ(spy.asked, (std::vector<std::pair<double, double>>{{12.5, -70.25}}));
  }
  // A geocoder that fails, or finds nothing, keeps the position alone.
  const Json probe = {{"format", {{"tags", {{"location", "-33.5+151.25+025.0/"}}}}}};
  // The expected result of all three calls below: the coordinates stay, and neither gps_location
  // nor location_place is set.
  const models::FileMetadata position = metadata_of(R"({"gps_lat": -33.5, "gps_lon": 151.25})");
  EXPECT_EQ(video_metadata(probe,
                           [](double, double) -> GeocodeAnswer {
                             // The exception must stay inside video_metadata, because a failed
                             // lookup of the place name may not cost the video its other facts.
                             throw std::runtime_error("gazetteer missing");
                           }),
            position);
  EXPECT_EQ(video_metadata(probe, [](double, double) { return GeocodeAnswer{}; }), position);
  // An empty function stands for having no geocoder.
  EXPECT_EQ(video_metadata(probe, GeocodeFn{}), position);
}

// Records each frame request and answers a fixed path.
struct FrameSpy {
  // The ids show which records asked for a frame, and how often.
  std::vector<std::int64_t> ids;
  PreviewWriter writer() {
    // No image is written and the video path is ignored, so the tests can use clips that do not
    // exist. The answer is built from the directory and the id: "/previews" and 9 give
    // "/previews/9.jpg". The function points back at this spy, which must outlive it.
    return [this](const std::string&, std::int64_t id, const std::string& dir) {
      ids.push_back(id);
      return std::optional<std::string>(dir + "/" + std::to_string(id) + ".jpg");
    };
  }
};

// Holds the directory and the frame spy that the extractors of a test point to. An extractor made
// here must not outlive the fixture.
class VideoFiles : public ::testing::Test {
 protected:
  // An extractor whose ffprobe is the script `body`, killed after 0.5 s.
  VideoMetadataExtractor with_fake_ffprobe(const std::string& body) {
    // The script is requested under the same name in the same directory each time, so finish with
    // one extractor before making the next.
    const fs::path exe = fake_program(dir_, "ffprobe", body);
    // The path is captured by value because the extractor calls this function after the local
    // variable is gone.
    return VideoMetadataExtractor({.find_ffprobe = [exe] { return std::optional(exe); },
                                   .probe_timeout_secs = 0.5,
                                   .geocode = {},
                                   .write_frame = frames_.writer()});
  }
  // The metadata switch is off by default, so tests that expect a probe have to start from these
  // settings. No preview directory is set here; a test that wants a frame adds it.
  models::ScanConfig metadata_on() const {
    models::ScanConfig config;
    config.enable_video_metadata = true;
    return config;
  }

  TempDir dir_;
  FrameSpy frames_;
};

TEST_F(VideoFiles, ProbesWithTheDocumentedArgumentsAndReadsItsAnswer) {
  // The fake reports its own arguments as the camera make.
  const auto extractor =
      with_fake_ffprobe(R"(printf '{"streams": [], "format": {"tags": {"make": "%s"}}}' "$*")");
  // The clip is never created: the fake only prints its arguments and opens nothing.
  const fs::path clip = dir_ / "clip.mp4";
  const auto config = metadata_on();
  const auto r = extractor.extract(media_record(clip, "video"), &config);
  ASSERT_TRUE(r.success);
  // The shell joins the arguments with single spaces, so this checks their order as well, with the
  // path last.
  EXPECT_EQ(r.metadata.camera_make,
            "-v quiet -print_format json -show_streams -show_format " + clip.string());
}

TEST_F(VideoFiles, StrayBytesInTheProbeAnswerAreRepaired) {
  // Container tags reach ffprobe's JSON byte for byte.
  const auto extractor =
      with_fake_ffprobe(R"(printf '{"format": {"tags": {"make": "Caf\351 "}}}')");
  // In the script, octal 351 is the byte E9, which is no complete UTF-8 character when a blank
  // follows. It must turn into one U+FFFD before the answer is used as JSON text, and the blank
  // after it is trimmed from the tag.
  const auto config = metadata_on();
  const auto r = extractor.extract(media_record(dir_ / "clip.mp4", "video"), &config);
  EXPECT_EQ(r.metadata.camera_make, "Caf\xef\xbf\xbd");
  EXPECT_EQ(r.metadata.insight_text, "Caf\xef\xbf\xbd");
}

TEST_F(VideoFiles, AFailingOrHangingProbeLeavesOnlyTheFrame) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // The first and the last script print a usable duration before they fail, so a good answer must
  // be thrown away when the exit code is not zero or the time runs out. The exec replaces the
  // shell with sleep, so killing the started process ends the sleep itself and leaves no child
  // behind.
  const std::pair<const char*, std::string> cases[] = {
      {"non-zero exit", R"(echo '{"format": {"duration": "5"}}'; exit 1)"},
      {"no output", "exit 0"},
      {"not JSON", "echo 'Input #0, garbage'"},
      {"not an object", "echo '[1, 2]'"},
      {"empty streams and format", R"(echo '{"streams": [], "format": {}}')"},
      {"hangs past the time-out", R"(echo '{"format": {"duration": "5"}}'; exec sleep 30)"},
  };
  models::ScanConfig config = metadata_on();
  config.thumbnail_dir = "/previews";
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto r =
        with_fake_ffprobe(body).extract(media_record(dir_ / "clip.mkv", "video", 9), &config);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    // The whole row is compared, so a duration taken from a failed probe would show up here.
    EXPECT_EQ(r.metadata.to_json(), Row({{"thumbnail_path", "/previews/9.jpg"}}));
  }
}

TEST_F(VideoFiles, TheSwitchAndTheSettingsDecideWhatRuns) {
  // The registry offers the frame engine only where ffmpeg is installed.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Counts how often the extractor looks for ffprobe. The finder then reports none, so no program
  // is started and the metadata stays empty.
  int probes = 0;
  const VideoMetadataExtractor extractor({.find_ffprobe =
                                              [&probes] {
                                                ++probes;
                                                return std::optional<fs::path>();
                                              },
                                          .write_frame = frames_.writer()});
  const auto rec = media_record(dir_ / "trip.mov", "video", 4);

  models::ScanConfig config;  // the switch is off by default
  config.thumbnail_dir = "/previews";
  // With the switch off, the frame is still made, but ffprobe is not even looked for.
  const auto off = extractor.extract(rec, &config);
  EXPECT_EQ(off.metadata.to_json(), Row({{"thumbnail_path", "/previews/4.jpg"}}));
  EXPECT_EQ(off.duration_ms, 0);
  EXPECT_EQ(probes, 0);

  config.enable_video_metadata = true;
  extractor.extract(rec, &config);
  EXPECT_EQ(probes, 1);

  // Without settings the facts are read and no frame is made.
  EXPECT_TRUE(extractor.extract(rec, nullptr).metadata.empty());
  EXPECT_EQ(probes, 2);
  // The two entries come from the runs with the switch off and on; the run without settings added
  // none.
  EXPECT_EQ(frames_.ids, (std::vector<std::int64_t>{4, 4}));

  // A name the preview registry does not give to the frame engine gets no frame.
  extractor.extract(media_record(dir_ / "trip.unknownext", "video", 5), &config);
  EXPECT_EQ(frames_.ids.size(), 2u);
}

TEST_F(VideoFiles, RealVideosReadAsFfprobeReportsThem) {
  if (!have_ffmpeg() || !have_ffprobe()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  EXPECT_TRUE(VideoMetadataExtractor::is_available());
  // The codec member names the encoder to use, such as libx264, which differs from the name
  // ffprobe reports. The check below therefore compares with the probed stream and not with this
  // member. A null insight means that none may be set.
  struct Case {
    const char* name;
    int width, height;
    double seconds;
    const char* codec;
    lumatrove::testing::Tags tags;
    const char* insight;
  };
  const Case cases[] = {
      {"pattern.mp4", 320, 240, 3.0, "libx264", {}, nullptr},
      {"pattern.mkv", 640, 480, 2.0, "mpeg4", {}, "SD"},
      {"camera.mov",
       1280,
       720,
       1.0,
       "libx264",
       {{"make", "GoPro"}, {"model", "HERO9"}, {"location", "+12.5-070.25/"}},
       "GoPro HERO9 720p"},
  };
  models::ScanConfig config = metadata_on();
  config.thumbnail_dir = (dir_ / "previews").string();
  GeocodeSpy geocoder;
  // Apart from the geocoder the settings keep their defaults, so this runs the real probe and the
  // real frame writer.
  const VideoMetadataExtractor extractor({.geocode = geocoder.fn()});
  // Raised before each use, so the files get the ids 21, 22 and 23. Each id also names the frame
  // file, so a repeated one would point at an earlier frame.
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    ASSERT_TRUE(make_video(path, c.width, c.height, c.seconds, c.codec, c.tags));
    // A second, separate run of ffprobe supplies the reference values, so the test does not depend
    // on how one ffprobe version words its answer.
    const auto probe = lumatrove::testing::ffprobe_of(path);
    ASSERT_TRUE(probe);
    const Json& stream = (*probe)["streams"][0];
    ASSERT_EQ(stream["codec_type"], "video");

    const auto r = extractor.extract(media_record(path, "video", ++id), &config);
    ASSERT_TRUE(r.success);
    const models::FileMetadata& md = r.metadata;
    EXPECT_EQ(md.video_width, stream["width"]);
    EXPECT_EQ(md.video_width, c.width);
    EXPECT_EQ(md.video_height, stream["height"]);
    EXPECT_EQ(md.video_codec, stream["codec_name"]);
    // ffprobe gives the duration as a decimal string, and dropping its fraction must give the
    // stored whole seconds.
    EXPECT_EQ(md.duration_secs, static_cast<std::int64_t>(
                                    std::stod((*probe)["format"]["duration"].get<std::string>())));
    EXPECT_EQ(md.duration_secs, static_cast<std::int64_t>(c.seconds));
    if (c.insight) {
      EXPECT_EQ(md.insight_text, c.insight);
    } else {
      EXPECT_FALSE(md.insight_text.has_value());
    }
    const fs::path frame = dir_ / "previews" / (std::to_string(id) + ".jpg");
    EXPECT_EQ(md.thumbnail_path, frame.string());
    EXPECT_TRUE(fs::is_regular_file(frame));
  }
  // Only camera.mov has a location tag, so the three videos together lead to one question.
  EXPECT_EQ(geocoder.asked, (std::vector<std::pair<double, double>>{{12.5, -70.25}}));
}

TEST_F(VideoFiles, DamagedAndMislabelledFilesEndExtracted) {
  if (!have_ffmpeg() || !have_ffprobe()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  // The samples are prepared in a subdirectory and then written under their own names into the
  // main one, where the extractor reads them.
  const auto bad = lumatrove::testing::bad_video(dir_ / "work");
  ASSERT_FALSE(bad.empty());
  models::ScanConfig config = metadata_on();
  config.thumbnail_dir = (dir_ / "previews").string();
  const VideoMetadataExtractor extractor({.geocode = {}});
  std::int64_t id = 100;
  for (const auto& sample : bad) {
    SCOPED_TRACE(sample.name);
    const fs::path path = dir_ / sample.name;
    lumatrove::testing::write_bytes(path, sample.bytes);
    const auto r = extractor.extract(media_record(path, "video", ++id), &config);
    // Damage is not reported as an error: the record ends as extracted, with whatever facts and
    // frame could be had.
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    // The message is evaluated only if the check fails, which is when there is an error to
    // dereference.
    EXPECT_FALSE(r.error) << *r.error;
  }
  // The mislabelled Matroska file is still described by its content.
  const auto r = extractor.extract(media_record(dir_ / "mkv-named.mp4", "video"), &config);
  EXPECT_EQ(r.metadata.video_codec, "h264");
  EXPECT_EQ(r.metadata.video_width, 320);
}

}  // namespace
}  // namespace lumatrove::extractors
