// Tagged tones, test-pattern videos and damaged media made at test time with ffmpeg, and what
// ffprobe reports for a file, for the audio and video extractor tests and the media scan test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/models/records.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/process.h"
#include "tests/preview/media_fixtures.h"
#include "tests/support/document_fixtures.h"

namespace lumatrove::testing {

namespace fs = std::filesystem;

using Tags = std::vector<std::pair<std::string, std::string>>;

inline bool have_ffprobe() {
  return tools::find_tool("ffprobe").has_value();
}

// A sine tone of `seconds` in the container and codec the extension implies, with `tags`.
inline bool make_tone(const fs::path& path, double seconds, const Tags& tags = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "sine=frequency=440:duration=" + std::to_string(seconds)};
  for (const auto& [key, value] : tags) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
  args.push_back(path.string());
  return make_media(args);
}

// A moving test pattern of `width` x `height` and `seconds` with a second of silence beside
// it, encoded with `codec` ("libx264", "mpeg4", ...), with container `tags`.
inline bool make_video(const fs::path& path, int width, int height, double seconds,
                       const std::string& codec, const Tags& tags = {}) {
  std::vector<std::string> args{"-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=" + std::to_string(width) + "x" +
                                    std::to_string(height) +
                                    ":rate=25:duration=" + std::to_string(seconds),
                                "-c:v",
                                codec,
                                "-pix_fmt",
                                "yuv420p"};
  for (const auto& [key, value] : tags) {
    args.push_back("-metadata");
    args.push_back(key + "=" + value);
  }
  args.push_back(path.string());
  return make_media(args);
}

// ffprobe's streams and format for `path`, or nothing.
inline std::optional<Json> ffprobe_of(const fs::path& path) {
  const util::RunResult run = util::run_process({"ffprobe", "-v", "quiet", "-print_format", "json",
                                                 "-show_streams", "-show_format", path.string()});
  if (!run.ok()) return std::nullopt;
  return Json::parse(run.stdout_text, nullptr, false);
}

// The container duration ffprobe reports, in seconds.
inline std::optional<double> ffprobe_duration(const fs::path& path) {
  const auto probe = ffprobe_of(path);
  if (!probe || !probe->contains("format") || !(*probe)["format"].contains("duration")) {
    return std::nullopt;
  }
  return std::stod((*probe)["format"]["duration"].get<std::string>());
}

inline models::HashedRecord media_record(const fs::path& path, std::string handler,
                                         std::int64_t file_id = 7) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.handler = std::move(handler);
  rec.file_id = file_id;
  return rec;
}

// One damaged or mislabelled file to write into a folder.
struct BadMedia {
  std::string name;
  std::string bytes;
};

// The bytes of `good` cut to a third, and the same with everything after the first 64 bytes
// overwritten by a fixed pseudo-random pattern.
inline std::pair<std::string, std::string> truncated_and_corrupt(const fs::path& good) {
  const std::string bytes = util::read_file(good).value();
  std::string corrupt = bytes;
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 64; i < corrupt.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    corrupt[i] = static_cast<char>(state & 0xFF);
  }
  return {bytes.substr(0, bytes.size() / 3), corrupt};
}

// A big-endian 32-bit number.
inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Damaged audio made from good files generated in `work`: truncated and corrupt MP3, FLAC, OGG,
// M4A and WAV, an Ogg file named .mp3, text named .flac, an empty MP3, and tags or headers that
// claim far more bytes than the file holds. Empty when ffmpeg cannot make the sources.
inline std::vector<BadMedia> bad_audio(const fs::path& work) {
  fs::create_directories(work);
  std::vector<BadMedia> out;
  for (const char* ext : {"mp3", "flac", "ogg", "m4a", "wav"}) {
    const fs::path good = work / (std::string("good.") + ext);
    if (!make_tone(good, 2.0, {{"title", "Broken"}, {"artist", "Nobody"}})) return {};
    auto [truncated, corrupt] = truncated_and_corrupt(good);
    out.push_back({std::string("truncated.") + ext, std::move(truncated)});
    out.push_back({std::string("corrupt.") + ext, std::move(corrupt)});
  }
  out.push_back({"ogg-named.mp3", util::read_file(work / "good.ogg").value()});
  out.push_back({"text-named.flac", "not a sound at all, only words\n"});
  out.push_back({"empty.mp3", ""});
  // An ID3v2.4 tag whose syncsafe size claims about 256 MB, in front of a few bytes.
  out.push_back({"huge-tag.mp3", std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + "TIT2" +
                                     std::string("\x7f\x7f\x7f\x7f\x00\x00\x03", 7) + "Short"});
  // A FLAC whose first metadata block claims 16 MB.
  out.push_back({"huge-block.flac", std::string("fLaC\x00\xff\xff\xff", 8) + "tiny"});
  // An M4A whose movie box claims 4 GB.
  out.push_back({"huge-box.m4a", be32(24) + "ftypM4A " + be32(0) + "M4A " + be32(0xFFFFFFF0u) +
                                     "moov" + be32(20) + "udta"});
  return out;
}

// Damaged video made from good files generated in `work`: truncated and corrupt MP4, MKV, MOV and
// AVI, a Matroska file named .mp4, an empty MP4 and an MP4 whose movie box claims 4 GB.
inline std::vector<BadMedia> bad_video(const fs::path& work) {
  fs::create_directories(work);
  std::vector<BadMedia> out;
  const std::pair<const char*, const char*> sources[] = {
      {"mp4", "libx264"}, {"mkv", "libx264"}, {"mov", "mpeg4"}, {"avi", "mpeg4"}};
  for (const auto& [ext, codec] : sources) {
    const fs::path good = work / (std::string("good.") + ext);
    if (!make_video(good, 320, 240, 2.0, codec)) return {};
    auto [truncated, corrupt] = truncated_and_corrupt(good);
    out.push_back({std::string("truncated.") + ext, std::move(truncated)});
    out.push_back({std::string("corrupt.") + ext, std::move(corrupt)});
  }
  out.push_back({"mkv-named.mp4", util::read_file(work / "good.mkv").value()});
  out.push_back({"empty.mp4", ""});
  out.push_back({"huge-box.mp4", be32(24) + "ftypisom" + be32(0) + "isom" + be32(0xFFFFFFF0u) +
                                     "moov" + be32(20) + "mvhd"});
  return out;
}

}  // namespace lumatrove::testing
