// The audio extractor: tag mapping and insight, tagged tones in each container checked against
// ffprobe, the waveform seam, real system sounds, and damaged files that still end extracted.
#include "lumatrove/extractors/audio.h"

#include <glob.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "lumatrove/preview/registry.h"
#include "lumatrove/util/text.h"
#include "tests/extractors/media_samples.h"
#include "tests/support/file_metadata.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::have_ffmpeg;
using lumatrove::testing::make_tone;
using lumatrove::testing::media_record;
using lumatrove::testing::TempDir;

// Each case compares the whole metadata object, so a field set by mistake fails as surely as a
// missing one. The insight joins album and genre when either is there, and falls back to artist
// then title when both are lacking.
TEST(AudioMetadata, MapsTagsOntoTrackColumnsTitleAuthorAndInsight) {
  struct Case {
    const char* name;
    AudioFileTags tags;
    const char* expected;
  };
  // The number after the tags is the length in milliseconds, stored as whole seconds: 125000 gives
  // 125 and 59900 gives 59, not 60. Lengths under a second, such as 400 and 999, leave
  // duration_secs out instead of storing 0. With no usable tag, insight_source is left out along
  // with the insight.
  const Case cases[] = {
      {"full set: album and genre make the insight",
       {{{"TITLE", {"Yesterday"}},
         {"ARTIST", {"The Band"}},
         {"ALBUM", {"Help"}},
         {"DATE", {"1965-08-06"}},
         {"GENRE", {"Pop"}}},
        125000},
       R"({"track_title": "Yesterday", "title": "Yesterday", "track_artist": "The Band",
           "author": "The Band", "track_album": "Help", "track_year": 1965, "track_genre": "Pop",
           "duration_secs": 125, "insight_text": "Help Pop", "insight_source": "taglib"})"},
      {"title and artist only: artist first",
       {{{"TITLE", {"Song"}}, {"ARTIST", {"Singer"}}}, 0},
       R"({"track_title": "Song", "title": "Song", "track_artist": "Singer", "author": "Singer",
           "insight_text": "Singer Song", "insight_source": "taglib"})"},
      {"a blank first member gives way to the next; values are trimmed",
       {{{"ALBUM", {"  ", " Live "}}}, 0},
       R"({"track_album": "Live", "insight_text": "Live", "insight_source": "taglib"})"},
      {"a date that is no year still leaves the genre",
       {{{"DATE", {"c. 1999"}}, {"GENRE", {"Jazz"}}}, 400},
       R"({"track_genre": "Jazz", "insight_text": "Jazz", "insight_source": "taglib"})"},
      {"length cut toward zero", {{}, 59900}, R"({"duration_secs": 59})"},
      {"nothing at all", {{{"COMMENT", {"only a comment"}}, {"TITLE", {" "}}}, 999}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_metadata(c.tags), lumatrove::testing::metadata_of(c.expected));
  }
}

TEST(AudioMetadata, InsightIsCutTo120Characters) {
  const std::string album(100, 'a');
  // The accented letter takes two bytes in UTF-8, so a limit counted in bytes would end the
  // insight one character early. The genre has 41 characters and must be cut.
  const std::string genre = "é" + std::string(40, 'g');
  const models::FileMetadata meta = audio_metadata({{{"ALBUM", {album}}, {"GENRE", {genre}}}, 0});
  const std::string insight = meta.insight_text.value_or("");
  EXPECT_EQ(util::cp_count(insight), 120u);
  // 100 album characters and the joining space leave room for 19 of the genre: the accented letter
  // and 18 of the g's. That is 120 characters but 121 bytes.
  EXPECT_EQ(insight, album + " " + util::cp_cut(genre, 19));
}

TEST(AudioMetadata, YearIsTheFirstFourCharactersAsAWholeNumber) {
  // Trimming comes before the cut: " 1999 " gives 1999, where cutting first would leave " 199".
  // What remains must be a number from end to end, so "19x9" and "1 99" give nothing, while a sign
  // is accepted if digits follow it. "20041130" is cut to "2004" before it is read.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2004-11-30", 2004},   {"69", 69},         {" 1999 ", 1999},   {"c. 1999", std::nullopt},
      {"19x9", std::nullopt}, {"", std::nullopt}, {"+123", 123},      {"-12", -12},
      {"1 99", std::nullopt}, {"20041130", 2004}, {"-", std::nullopt}};
  for (const auto& [date, year] : cases) {
    SCOPED_TRACE(date);
    EXPECT_EQ(year_of(date), year);
  }
}

// Records each waveform request and answers a fixed path.
struct WaveformSpy {
  // One "path|id|folder" string per request, in call order, so a single comparison checks both the
  // arguments and the number of calls.
  std::vector<std::string> calls;
  PreviewWriter writer() {
    // The lambda holds a pointer to this spy, so the spy must outlive every extractor given the
    // writer and must stay where it is. It writes no file, which is why the tests can pass a
    // folder that need not exist.
    return [this](const std::string& path, std::int64_t id, const std::string& dir) {
      calls.push_back(path + "|" + std::to_string(id) + "|" + dir);
      return std::optional<std::string>(dir + "/" + std::to_string(id) + ".png");
    };
  }
};

class AudioFiles : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so each test built on this fixture is
  // skipped when either tool is missing, even one that makes no tone.
  void SetUp() override {
    if (!have_ffmpeg() || !lumatrove::testing::have_ffprobe()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and measure the tones";
    }
  }
  // The framework builds a new fixture for each test, so files made by one test do not show up in
  // another.
  TempDir dir_;
};

TEST_F(AudioFiles, TaggedTonesInEveryContainerReadAsFfprobeReportsThem) {
  const lumatrove::testing::Tags tags = {{"title", "Yesterday"},
                                         {"artist", "The Band"},
                                         {"album", "Help"},
                                         {"genre", "Pop"},
                                         {"date", "1965-08-06"}};
  for (const char* ext : {"mp3", "flac", "ogg", "m4a"}) {
    SCOPED_TRACE(ext);
    const fs::path path = dir_ / (std::string("tone.") + ext);
    // Fatal on purpose: without the tone, the later checks would report tag errors for a file that
    // was never made.
    ASSERT_TRUE(make_tone(path, 3.5, tags));
    const auto probed = lumatrove::testing::ffprobe_duration(path);
    ASSERT_TRUE(probed);

    const models::ExtractResult r =
        AudioMetadataExtractor().extract(media_record(path, "audio"), nullptr);
    ASSERT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    const models::FileMetadata& md = r.metadata;
    EXPECT_EQ(md.track_title, "Yesterday");
    EXPECT_EQ(md.author, "The Band");
    EXPECT_EQ(md.track_album, "Help");
    EXPECT_EQ(md.track_genre, "Pop");
    EXPECT_EQ(md.track_year, 1965);
    // Title and artist are present too, but album and genre take precedence in the insight.
    EXPECT_EQ(md.insight_text, "Help Pop");
    // Both readers estimate the length of compressed streams in their own way.
    ASSERT_TRUE(md.duration_secs.has_value()) << md.to_json().dump();
    // The stored value is in whole seconds, so the probed length is rounded down before comparing.
    // For a 3.5 second tone probed as 3.5, the floor is 3 and 2, 3 or 4 passes.
    EXPECT_NEAR(static_cast<double>(*md.duration_secs), std::floor(*probed), 1.0);
    EXPECT_FALSE(md.thumbnail_path.has_value());  // no settings, no waveform
  }
}

TEST_F(AudioFiles, UntaggedWavGetsItsWaveformAndNoTrackFields) {
  const fs::path wav = dir_ / "plain.wav";
  ASSERT_TRUE(make_tone(wav, 2.0));
  models::ScanConfig config;
  // The test does not create this folder, so the built-in waveform writer has to make it before it
  // can store the picture.
  config.thumbnail_dir = (dir_ / "previews").string();
  const models::ExtractResult r =
      AudioMetadataExtractor().extract(media_record(wav, "audio", 42), &config);
  ASSERT_TRUE(r.success);
  const fs::path expected = dir_ / "previews" / "42.png";
  // Comparing the complete JSON also proves that no title, insight or insight_source was made up
  // for a file without tags. The picture is named after the file id, 42.
  EXPECT_EQ(r.metadata.to_json(),
            Row({{"duration_secs", 2}, {"thumbnail_path", expected.string()}}));
  EXPECT_TRUE(fs::is_regular_file(expected));
}

TEST_F(AudioFiles, WaveformFollowsTheRegistryAndTheThumbnailFolder) {
  const fs::path mp3 = dir_ / "song.mp3";
  ASSERT_TRUE(make_tone(mp3, 1.5, {{"title", "Song"}}));
  // The same bytes under a name the preview registry does not know.
  fs::copy_file(mp3, dir_ / "song.unknownext");
  models::ScanConfig with_dir;
  with_dir.thumbnail_dir = "/previews";

  WaveformSpy spy;
  // Only the waveform writer is replaced; the tag reader keeps its default and reads the real MP3.
  const AudioMetadataExtractor extractor({.write_waveform = spy.writer()});
  EXPECT_EQ(extractor.extract(media_record(mp3, "audio", 5), &with_dir).metadata.thumbnail_path,
            "/previews/5.png");
  EXPECT_FALSE(extractor.extract(media_record(mp3, "audio", 6), nullptr)
                   .metadata.thumbnail_path.has_value());
  // A config whose thumbnail_dir is left at its default must act like no config at all.
  const models::ScanConfig without_dir;
  EXPECT_FALSE(extractor.extract(media_record(mp3, "audio", 7), &without_dir)
                   .metadata.thumbnail_path.has_value());
  EXPECT_FALSE(extractor.extract(media_record(dir_ / "song.unknownext", "audio", 8), &with_dir)
                   .metadata.thumbnail_path.has_value());
  // Only id 5 got through. Ids 6, 7 and 8 were turned away before the writer was called, which the
  // missing thumbnail_path alone would not prove, since a failing writer leaves it missing too.
  EXPECT_EQ(spy.calls, std::vector<std::string>{mp3.string() + "|5|/previews"});

  // A writer that throws or fails leaves the tags in place.
  for (PreviewWriter failing :
       {PreviewWriter(
            [](auto&&...) -> std::optional<std::string> { throw std::runtime_error("x"); }),
        PreviewWriter([](auto&&...) { return std::optional<std::string>(); })}) {
    // The exception has to be stopped around the waveform step. If it left extract, the tags
    // already read would be lost with it.
    const auto r = AudioMetadataExtractor({.write_waveform = failing})
                       .extract(media_record(mp3, "audio"), &with_dir);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.metadata.track_title, "Song");
    EXPECT_FALSE(r.metadata.thumbnail_path.has_value());
  }
}

TEST_F(AudioFiles, WithoutTheTagReaderOnlyTheWaveformIsStored) {
  const fs::path mp3 = dir_ / "song.mp3";
  ASSERT_TRUE(make_tone(mp3, 1.5, {{"title", "Song"}}));
  models::ScanConfig config;
  config.thumbnail_dir = "/previews";
  WaveformSpy spy;
  // An empty read_tags turns tag reading off, while the waveform is still requested on its own.
  const auto r = AudioMetadataExtractor({.read_tags = {}, .write_waveform = spy.writer()})
                     .extract(media_record(mp3, "audio", 3), &config);
  ASSERT_TRUE(r.success);
  // The track length comes from the tag reader as well, so duration_secs is missing here along
  // with the title.
  EXPECT_EQ(r.metadata.to_json(), Row({{"thumbnail_path", "/previews/3.png"}}));
  EXPECT_EQ(r.duration_ms, 0);
}

// An MP3 with an ID3v2.4 tag of three text frames: a UTF-16 title holding a lone surrogate, a
// Latin-1 artist, and an album that claims UTF-8 but holds stray bytes.
std::string mp3_with_mixed_text_frames(const fs::path& plain) {
  // ID3v2.4 sizes carry seven bits per byte with the top bit clear, so they cannot be mistaken for
  // an MPEG sync pattern. A size of 300 becomes 0, 0, 2, 44, as 2 * 128 + 44 = 300. Four such
  // bytes hold sizes below 2^28.
  const auto syncsafe = [](std::size_t n) {
    return std::string{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                       static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
  };
  // A frame is a four-letter id, the size, two flag bytes and the text. The size counts the
  // encoding byte at the start of the text but not the ten header bytes.
  const auto frame = [&](const char* id, const std::string& text) {
    return id + syncsafe(text.size()) + std::string(2, '\0') + text;
  };
  // The first text byte names the encoding: 1 is UTF-16 with a byte order mark, 0 Latin-1 and 3
  // UTF-8. The lengths 9 and 5 are given because the texts hold zero bytes, where a plain literal
  // would end. The literals are split after hex escapes because a following B or C would be read
  // as another hex digit.
  const std::string frames = frame("TIT2", std::string("\x01\xff\xfe"
                                                       "A\0\0\xd8"
                                                       "B\0",
                                                       9)) +
                             frame("TPE1", std::string("\0"
                                                       "Caf\xe9",
                                                       5)) +
                             frame("TALB",
                                   "\x03"
                                   "Caf\xc3\xa9 \xff\xfe bar");
  // The tag header's size covers the frames alone, not its own ten bytes. The audio follows
  // directly, so the plain file must not bring a tag of its own.
  return std::string("ID3\x04\x00\x00", 6) + syncsafe(frames.size()) + frames +
         util::read_file(plain).value();
}

TEST_F(AudioFiles, TagTextIsStoredAsValidUtf8WhateverItsEncoding) {
  const fs::path plain = dir_ / "plain.mp3";
  // ffmpeg is told to write no ID3v2 tag and no Xing header, so the hand-made tag put in front is
  // the one the reader meets.
  ASSERT_TRUE(
      lumatrove::testing::make_media({"-f", "lavfi", "-i", "sine=duration=1", "-id3v2_version", "0",
                                      "-write_xing", "0", plain.string()}));
  const fs::path mp3 = dir_ / "mixed.mp3";
  lumatrove::testing::write_bytes(mp3, mp3_with_mixed_text_frames(plain));
  const auto r = AudioMetadataExtractor().extract(media_record(mp3, "audio"), nullptr);
  ASSERT_TRUE(r.success);
  // The Latin-1 artist is converted; the two malformed frames are dropped by the tag reader
  // rather than stored as broken text, and cost the file nothing else.
  EXPECT_EQ(r.metadata, lumatrove::testing::metadata_of(R"({"track_artist": "Caf\u00e9",
      "author": "Caf\u00e9", "duration_secs": 1, "insight_text": "Caf\u00e9",
      "insight_source": "taglib"})"));
}

TEST_F(AudioFiles, DamagedAndMislabelledFilesEndExtracted) {
  const auto bad = lumatrove::testing::bad_audio(dir_ / "work");
  // An empty list means the source files could not be made, and the loop below would then pass
  // without testing anything.
  ASSERT_FALSE(bad.empty());
  models::ScanConfig config;
  config.thumbnail_dir = (dir_ / "previews").string();
  std::int64_t id = 100;
  for (const auto& sample : bad) {
    SCOPED_TRACE(sample.name);
    const fs::path path = dir_ / sample.name;
    lumatrove::testing::write_bytes(path, sample.bytes);
    // The id rises with each sample, starting at 101, so a preview made for one cannot be taken
    // for another's.
    const auto r = AudioMetadataExtractor().extract(media_record(path, "audio", ++id), &config);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    // The message is evaluated only when the check fails, which is when error holds a value to
    // dereference.
    EXPECT_FALSE(r.error) << *r.error;
    // Damage may leave a tag readable or destroy it, so no particular text is expected, only that
    // whatever is stored is valid UTF-8.
    for (const auto& text : {r.metadata.track_title, r.metadata.track_artist}) {
      if (text) EXPECT_TRUE(util::is_valid_utf8(*text));
    }
  }
  // A file that is gone, and a folder in its place: no tags, no failure.
  for (const fs::path& path : {dir_ / "missing.mp3", dir_.path()}) {
    // read_audio_tags throws for a missing file, so this shows that the extractor absorbs the
    // exception and still answers with a success.
    const auto r = AudioMetadataExtractor().extract(media_record(path, "audio"), nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.metadata.empty());
  }
}

TEST_F(AudioFiles, TagReaderFindsNothingInAnUnrecognisedFile) {
  const fs::path text = dir_ / "notes.xyz";
  lumatrove::testing::write_bytes(text, "plain words\n");
  // An empty answer means the file was opened but not recognised; a file that cannot be opened
  // raises an exception instead.
  EXPECT_EQ(read_audio_tags(text.string()), std::nullopt);
  EXPECT_THROW(read_audio_tags((dir_ / "missing.ogg").string()), std::system_error);
}

// Sound files the system installs, or none.
std::vector<fs::path> system_sounds() {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a missing folder yields a failed start instead of an exception; the loop
  // is then not entered and the list stays empty.
  fs::recursive_directory_iterator it("/usr/share/sounds", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // The comparison is case-sensitive, so a name ending in .OGG is passed over.
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file(ec) &&
        (ext == ".ogg" || ext == ".oga" || ext == ".wav" || ext == ".flac" || ext == ".mp3")) {
      found.push_back(it->path());
    }
    // Twenty files bound the running time. Directory order is unspecified, so which twenty are
    // taken can differ between machines.
    if (found.size() >= 20) break;
  }
  return found;
}

TEST_F(AudioFiles, SystemSoundsMatchFfprobe) {
  const std::vector<fs::path> sounds = system_sounds();
  if (sounds.empty()) GTEST_SKIP() << "no sound files under /usr/share/sounds";
  for (const fs::path& sound : sounds) {
    SCOPED_TRACE(sound.string());
    const auto probe = lumatrove::testing::ffprobe_of(sound);
    ASSERT_TRUE(probe);
    const auto r = AudioMetadataExtractor().extract(media_record(sound, "audio"), nullptr);
    ASSERT_TRUE(r.success);
    // Ogg and FLAC keep their comments on the stream, other containers on the format.
    Json tags = (*probe)["format"].value("tags", Json::object());
    if (probe->contains("streams") && !(*probe)["streams"].empty()) {
      // Where both places hold the same key, the first stream's value replaces the format's.
      tags.update((*probe)["streams"][0].value("tags", Json::object()));
    }
    for (const auto& [name, value] : tags.items()) {
      // Key case differs between containers, as in TITLE and title. Blank titles are passed over
      // because the extractor stores none.
      if (util::to_lower_ascii(name) == "title" && !util::trim(value.get<std::string>()).empty()) {
        EXPECT_EQ(r.metadata.track_title.value_or(""), util::trim(value.get<std::string>()));
      }
    }
    // ffprobe writes the duration as a string; a missing one reads as 0 and falls below the limit,
    // so the length check is left out.
    const double seconds = std::stod((*probe)["format"].value("duration", "0"));
    if (seconds >= 1.5) {
      EXPECT_NEAR(static_cast<double>(r.metadata.duration_secs.value_or(0)), std::floor(seconds),
                  1.0);
    }
  }
}

}  // namespace
}  // namespace lumatrove::extractors
