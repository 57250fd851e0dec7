// Media streaming over a real server: content types, availability answers, byte ranges, HEAD, and
// bodies that stream in pieces and end cleanly when the file shrinks.
#include "lumatrove/server/routes/media.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveServer;
using testing::get;
using testing::http;

// Byte i is i * 7 plus i / 251, cut to 8 bits. The multiple alone would repeat after 256 bytes;
// the second term breaks that, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1. A slice
// served from the wrong offset therefore compares unequal instead of matching by accident.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST(MediaRange, RangeHeadersOfAThousandByteFile) {
  struct Case {
    std::optional<std::string> header;
    RangeAnswer answer;
  };
  // Spans are inclusive, so the last byte of the 1000 is 999. An end past the file is clamped, and
  // a suffix counts back from the end: -200 starts at 1000 - 200 = 800, while -5000 stops at 0. A
  // start too large to fit an integer is simply past the end and invalid, whereas an end that
  // large clamps to 999. Another unit or a list of ranges yields the whole file rather than an
  // error.
  const std::vector<Case> cases = {
      {std::nullopt, WholeFile{}},
      {"", WholeFile{}},
      {"bytes=0-", ByteSpan{0, 999}},
      {"bytes=500-2000", ByteSpan{500, 999}},
      {"bytes=1000-", InvalidRange{}},
      {"bytes=-200", ByteSpan{800, 999}},
      {"bytes=-5000", ByteSpan{0, 999}},
      {"bytes=-0", InvalidRange{}},
      {"bytes=5-2", InvalidRange{}},
      {"bytes=-", InvalidRange{}},
      {"bytes=a-b", InvalidRange{}},
      {"bytes=1 - 5", InvalidRange{}},
      {"bytes=7", InvalidRange{}},
      {"bytes=0-1,5-9", WholeFile{}},
      {"items=0-5", WholeFile{}},
      {"BYTES=0-9", ByteSpan{0, 9}},
      {"  bytes= 0010-0019 ", ByteSpan{10, 19}},
      {"bytes=99999999999999999999999-", InvalidRange{}},
      {"bytes=0-99999999999999999999999", ByteSpan{0, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(parse_range_header(c.header, 1000), c.answer);
  }
  // With no bytes at all there is no position to start from, so even forms that succeed on any
  // longer file, such as the suffix -5, are invalid here.
  EXPECT_EQ(parse_range_header("bytes=0-", 0), RangeAnswer{InvalidRange{}});
  EXPECT_EQ(parse_range_header("bytes=-5", 0), RangeAnswer{InvalidRange{}});
}

TEST(MediaMime, RecordedAudioOrVideoTypeElseTheExtension) {
  struct Case {
    std::optional<std::string> mime;
    std::string path;
    std::optional<std::string> type;
  };
  // A recorded type wins only when it is audio or video, and it comes back trimmed, in lower case
  // and without parameters. Any other recorded type, or none, falls back to the extension, whose
  // case doesn't matter. A photo has no playable type by either path and yields nothing.
  const std::vector<Case> cases = {
      {"video/x-ms-wmv", "/a/clip.wmv", "video/x-ms-wmv"},
      {" Audio/FLAC; rate=44100", "/a/x.bin", "audio/flac"},
      {"application/octet-stream", "/a/song.OPUS", "audio/ogg"},
      {std::nullopt, "/a/film.mkv", "video/x-matroska"},
      {"application/octet-stream", "/a/notes.txt", std::nullopt},
      {"image/jpeg", "/a/photo.jpg", std::nullopt},
      {std::nullopt, "/a/noext", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_mime_for(c.mime, c.path), c.type);
  }
}

class MediaRoute : public ::testing::Test {
 protected:
  // A cataloged file of `bytes` on an online drive.
  std::string add(const std::string& name, const std::string& bytes,
                  std::optional<std::string> mime = "audio/mpeg") {
    // The bytes are on disk before the row is cataloged, and the id from the catalog becomes the
    // request target.
    const fs::path path = archive.files() / name;
    testing::write_bytes(path, bytes);
    return "/media/" + std::to_string(archive.add_file(online(), path, std::move(mime)));
  }
  // Creates the drive on first use and then hands back the same id, so every file a test adds
  // through it shares one drive rooted at the archive's folder.
  std::int64_t online() {
    if (!online_) online_ = archive.online_drive(archive.files());
    return *online_;
  }

  ArchiveServer archive;
  // Empty until online() first runs; tests that need the drive go through that method, not this
  // field.
  std::optional<std::int64_t> online_;
};

TEST_F(MediaRoute, WholeFileAndSpansCarryTheirHeaders) {
  const std::string bytes = pattern_bytes(1000);
  const std::string target = add("song.mp3", bytes);

  const auto whole = get(archive.port(), target);
  // The checks below look headers up with at(), which throws on a missing name, so a wrong status
  // stops the test here with a clearer message.
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.headers.at("content-type"), "audio/mpeg");
  EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");
  EXPECT_EQ(whole.headers.at("content-length"), "1000");
  EXPECT_EQ(whole.headers.at("cache-control"), "no-store");
  EXPECT_EQ(whole.headers.count("content-range"), 0u);

  struct Case {
    std::string range;
    std::size_t start;
    std::size_t end;
  };
  for (const Case& c : {Case{"bytes=0-", 0, 999}, Case{"bytes=500-2000", 500, 999},
                        Case{"bytes=-200", 800, 999}, Case{"BYTES=0-9", 0, 9}}) {
    SCOPED_TRACE(c.range);
    const auto part = get(archive.port(), target, {"", {"Range: " + c.range}});
    ASSERT_EQ(part.status, 206);
    // Both ends are inclusive, hence the + 1: bytes=-200 gives 999 - 800 + 1 = 200 bytes starting
    // at offset 800.
    EXPECT_EQ(part.body, bytes.substr(c.start, c.end - c.start + 1));
    EXPECT_EQ(part.headers.at("content-range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
    EXPECT_EQ(part.headers.at("content-length"), std::to_string(c.end - c.start + 1));
  }
  // Several ranges and other units are ignored: the whole file.
  for (const std::string range : {"bytes=0-1,5-9", "items=0-5"}) {
    SCOPED_TRACE(range);
    const auto reply = get(archive.port(), target, {"", {"Range: " + range}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), 1000u);
  }
}

TEST_F(MediaRoute, UnsatisfiableRangesAnswer416WithTheSize) {
  const std::string target = add("song.mp3", pattern_bytes(1000));
  for (const std::string range :
       {"bytes=1000-", "bytes=-0", "bytes=5-2", "bytes=-", "bytes=a-b", "bytes=1 - 5"}) {
    SCOPED_TRACE(range);
    const auto reply = get(archive.port(), target, {"", {"Range: " + range}});
    EXPECT_EQ(reply.status, 416);
    // The star stands in for a span, and the number after the slash still tells the client the
    // real size so it can ask again.
    EXPECT_EQ(reply.headers.at("content-range"), "bytes */1000");
    EXPECT_EQ(reply.headers.at("accept-ranges"), "bytes");
    EXPECT_EQ(reply.headers.at("content-length"), "0");
    EXPECT_TRUE(reply.body.empty());
  }
  // An empty file is fine as a whole, with status 200 and length 0, but a range on it is refused
  // because byte 0 doesn't exist.
  const std::string empty = add("empty.mp3", "");
  const auto whole = get(archive.port(), empty);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.at("content-length"), "0");
  const auto refused = get(archive.port(), empty, {"", {"Range: bytes=0-"}});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.headers.at("content-range"), "bytes */0");
}

TEST_F(MediaRoute, FilesThatCannotBePlayedAnswerWithACode) {
  // The file really exists on disk, so the offline answer below can come only from the state of
  // its drive.
  const fs::path present = archive.files() / "away.mp3";
  testing::write_bytes(present, "abc");
  const std::string offline =
      "/media/" + std::to_string(archive.add_file(archive.offline_drive(), present, "audio/mpeg"));
  // The reverse case: the drive is online and the row exists, but nothing was ever written at this
  // path.
  const std::string missing = "/media/" + std::to_string(archive.add_file(
                                              online(), archive.files() / "no.mp3", "audio/mpeg"));
  struct Case {
    std::string target;
    long status;
    std::string error;
    std::optional<std::string> code;
  };
  // Each row reaches a different refusal: an id that isn't a number, ids with no row, a type that
  // can't be played, a drive that is away and a file that is gone. Id 0 gets a message without the
  // number, while 999 is echoed back.
  const std::vector<Case> cases = {
      {"/media/abc", 400, "Invalid file id: 'abc'", std::nullopt},
      {"/media/0", 404, "No file with that id", "unknown"},
      {"/media/999", 404, "No file with id=999", "unknown"},
      {add("notes.txt", "x", "application/octet-stream"), 415,
       "This file is not a playable audio or video file.", "unsupported"},
      {offline, 404, "This file is indexed, but its source drive is currently unavailable.",
       "offline"},
      {missing, 404, "This file may have been moved, renamed, or deleted.", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(archive.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["error"], c.error);
    // The malformed id is the one row without an expected code, so the code is compared only where
    // a row names one.
    if (c.code) {
      EXPECT_EQ(reply.json()["code"], *c.code);
    }
    // HEAD answers the same status and length, without the body.
    const auto head = http(archive.port(), "HEAD", c.target);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(reply.body.size()));
    EXPECT_TRUE(head.body.empty());
  }
  // The recorded type is generic, so the .opus extension decides the content type.
  const auto opus = get(archive.port(), add("voice.opus", "ogg", "application/octet-stream"));
  EXPECT_EQ(opus.headers.at("content-type"), "audio/ogg");
}

TEST_F(MediaRoute, OnlyLiveFilesInsideTheirDriveAreStreamed) {
  const std::string bytes = pattern_bytes(100);
  // A separate temporary folder, so the link's target lies outside the drive root even though the
  // link itself sits inside it.
  testing::TempDir elsewhere;
  const fs::path secret = elsewhere.write("secret.mp3", "not on the drive");
  fs::create_symlink(secret, archive.files() / "shadow.mp3");
  const std::string outside_link =
      "/media/" + std::to_string(archive.add_file(online(), archive.files() / "shadow.mp3",
                                                  "audio/mpeg"));
  // A file marked removed, whose path now holds a link to a file elsewhere.
  const std::string removed = add("gone.mp3", bytes);
  fs::remove(archive.files() / "gone.mp3");
  fs::create_symlink(secret, archive.files() / "gone.mp3");
  // "/media/" is 7 characters long, so substr(7) leaves just the id: "/media/12" gives "12".
  archive.catalog.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?",
                                 {std::stoll(removed.substr(7))});
  archive.catalog.conn().commit();
  // Both cases answer exactly like a file that is gone, and the last check makes sure that no byte
  // of the linked file leaks into the reply.
  for (const std::string& target : {outside_link, removed}) {
    SCOPED_TRACE(target);
    const auto reply = get(archive.port(), target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["code"], "missing");
    EXPECT_EQ(reply.body.find("not on the drive"), std::string::npos);
  }
  // A link that stays inside the drive is its target.
  add("real.mp3", bytes);
  // The cataloged path is a link here too, but it resolves to a file under the same root, so the
  // refusal above depends on where a link leads and not on its being a link.
  fs::create_symlink(archive.files() / "real.mp3", archive.files() / "alias.mp3");
  const auto alias = get(archive.port(), "/media/" + std::to_string(archive.add_file(
                                             online(), archive.files() / "alias.mp3", "audio/mpeg")));
  EXPECT_EQ(alias.status, 200);
  EXPECT_EQ(alias.body, bytes);
}

TEST_F(MediaRoute, HeadGivesTheHeadersOfGetWithoutTheBody) {
  const std::string target = add("clip.mp4", pattern_bytes(1000), "video/mp4");
  const auto head = http(archive.port(), "HEAD", target);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), "1000");
  EXPECT_EQ(head.headers.at("content-type"), "video/mp4");
  EXPECT_TRUE(head.body.empty());
  const auto part = http(archive.port(), "HEAD", target, {"", {"Range: bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.at("content-range"), "bytes 10-19/1000");
  // Another GET route's answer, a refusal too, comes as GET's headers without its body.
  const auto other = http(archive.port(), "HEAD", "/thumbnail/1");
  EXPECT_EQ(other.status, 404);
  // The expected length is measured from a GET of the same target, so the check holds whatever the
  // refusal text says.
  EXPECT_EQ(other.headers.at("content-length"),
            std::to_string(http(archive.port(), "GET", "/thumbnail/1").body.size()));
  EXPECT_TRUE(other.body.empty());
}

TEST_F(MediaRoute, LargeFilesStreamInPiecesAndEndWhenTheFileShrinks) {
  // Three full chunks and 123 bytes more, so the last piece is a partial one.
  const std::string bytes = pattern_bytes(3 * kMediaChunkBytes + 123);
  const std::string target = add("long.mp3", bytes);
  const auto whole = get(archive.port(), target);
  ASSERT_EQ(whole.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large bodies.
  EXPECT_TRUE(whole.body == bytes);
  // The file must be longer than 300000 bytes for this range to exist, which needs
  // kMediaChunkBytes to be at least 99960.
  const auto tail = get(archive.port(), target, {"", {"Range: bytes=300000-"}});
  EXPECT_TRUE(tail.body == bytes.substr(300000));

  // A file far larger than the socket buffers, cut short once the answer has begun: the answer
  // ends early with the connection closed instead of hanging or padding.
  constexpr std::size_t kBig = 64u * 1024 * 1024;
  const fs::path big = archive.files() / "big.mp3";
  {
    // The inner scope closes the stream, so all 64 blocks of 1 MiB are flushed before the file is
    // cataloged and requested.
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'v');
    for (std::size_t i = 0; i < kBig / block.size(); ++i) out << block;
  }
  const std::int64_t id = archive.add_file(online(), big, "audio/mpeg");
  // A plain socket lets the test decide when to read; a helper that collects the whole reply would
  // leave no moment to shrink the file in the middle.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(archive.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Without this receive timeout a server that stalls would block recv forever; with it, recv
  // fails after 60 seconds and closed stays false.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request =
      "GET /media/" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buffer(1 << 16);
  std::size_t received = 0;
  // Waiting for the first bytes proves that the answer has begun. Shrinking the file before that
  // could produce an ordinary, complete reply of the smaller size.
  const ssize_t began = ::recv(fd, buffer.data(), buffer.size(), 0);
  ASSERT_GT(began, 0);
  received += static_cast<std::size_t>(began);
  fs::resize_file(big, 1024 * 1024);
  bool closed = false;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means an orderly close and ECONNRESET an abrupt one, and both count as ended. Any other
    // error, the timeout included, doesn't.
    if (n <= 0) {
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // The count includes the response headers, so staying under kBig shows that the body itself fell
  // short of the full size.
  EXPECT_LT(received, kBig);
}

}  // namespace
}  // namespace lumatrove::server
