// The picture routes over a real server: thumbnails with their folder check, validators and lazy
// orientation repair, large previews of online originals, and spectrograms.
#include "lumatrove/server/routes/pictures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/preview/spectrogram_engine.h"
#include "lumatrove/util/fs.h"
#include "tests/preview/media_fixtures.h"
#include "tests/server/archive_server.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::server {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveServer;
using testing::get;
using testing::post;

// Gives the message of a JSON refusal. A reply without an "error" string makes get() throw, so a
// test that expects a refusal but receives a picture still fails.
std::string error_of(const testing::HttpReply& reply) {
  return reply.json()["error"].get<std::string>();
}

// libvips keeps a pointer into `bytes` instead of copying it, so the string must outlive the
// returned image; pass the body of a reply held in a local, not a temporary. Width and height come
// from the header, while pixels are decoded only when something asks for them.
vips::VImage decoded(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
}

// Each test gets a new fixture object and with it a new server and catalog, so ids and remembered
// failures do not carry over from one test to the next through them.
class PictureRoutes : public ::testing::Test {
 protected:
  // The runtime state of the previews is reset before and after each test because it does not
  // belong to `archive` and would outlive it. A failed assertion here keeps the test body from
  // running at all.
  void SetUp() override {
    ASSERT_TRUE(imaging::ensure_image_library());
    preview::reset_runtime_state_for_test();
  }
  void TearDown() override { preview::reset_runtime_state_for_test(); }

  // Worked out from the catalog's path on each call, so the tests look in the folder that belongs
  // to the served catalog.
  fs::path preview_dir() const { return preview::catalog_preview_dir(archive.catalog.db_path()); }

  // A cataloged JPEG whose cached thumbnail is `thumb` (written as a small JPEG when it does not
  // exist yet), with its preview state at `engine_version` when given.
  std::int64_t file_with_thumbnail(const fs::path& thumb, std::optional<int> engine_version = 2,
                                   std::int64_t drive = 0) {
    // A drive of 0 means none was given, and the online one is used. Only the catalog row for
    // source.jpg is made here; the file itself is not written.
    const std::int64_t id = archive.add_file(drive ? drive : archive.online_drive(),
                                             archive.files() / "source.jpg", "image/jpeg");
    // An existing file is left alone, which lets a test pass a path it has prepared itself, such
    // as a symbolic link. fs::exists follows links, so a link to a real file counts as existing
    // and its target is not overwritten.
    if (!fs::exists(thumb)) {
      fs::create_directories(thumb.parent_path());
      testing::save_image(testing::marked_image(40, 30), thumb);
    }
    archive.catalog.add_meta(id, {{"thumbnail_path", thumb.string()}});
    // With std::nullopt no state is recorded, which is how a test gets a thumbnail whose
    // orientation is still unverified. The commit matters: rows in an open transaction cannot be
    // seen through another connection.
    if (engine_version) {
      preview::StateFields fields;
      fields.engine_version = *engine_version;
      preview::record_preview_state(archive.catalog.conn(), id, "available", fields);
      archive.catalog.conn().commit();
    }
    return id;
  }

  ArchiveServer archive;
};

TEST_F(PictureRoutes, IdsThatAreNotNumbersOrNameNothing) {
  // This row exists but has no thumbnail path, so its request gets past the id checks and ends at
  // the third kind of refusal.
  const std::int64_t bare = archive.add_file(archive.online_drive(), "/x/a.jpg", "image/jpeg");
  struct Case {
    std::string target;
    long status;
    std::string error;
  };
  // Text that is no number is a malformed request, 400. Zero and negative numbers parse but can
  // name no row, so they get 404 with a general message, while a positive id that is merely
  // absent, 999, is repeated in the message.
  const std::vector<Case> cases = {
      {"/thumbnail/abc", 400, "Invalid file id: 'abc'"},
      {"/thumbnail/0", 404, "No file with that id"},
      {"/thumbnail/-3", 404, "No file with that id"},
      {"/thumbnail/" + std::to_string(bare), 404, "No thumbnail for this file"},
      {"/preview/large/x1", 400, "Invalid file id: 'x1'"},
      {"/preview/large/0", 404, "No file with that id"},
      {"/preview/large/999", 404, "No file with id=999"},
      {"/spectrogram/abc", 400, "Invalid file id: 'abc'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = get(archive.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(error_of(reply), c.error);
  }
}

TEST_F(PictureRoutes, ThumbnailIsServedWithAWeakValidatorAndRevalidates) {
  const fs::path thumb = preview_dir() / "1.jpg";
  const std::int64_t id = file_with_thumbnail(thumb);
  const std::string target = "/thumbnail/" + std::to_string(id);

  const auto first = get(archive.port(), target);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(first.headers.at("cache-control"), "private, no-cache");
  // The bytes equal the cached file, so the route passes the thumbnail on without encoding it
  // again.
  EXPECT_EQ(first.body, *util::read_file(thumb));
  const std::string tag = first.headers.at("etag");
  // The expected tag comes from the same function on the same file, so this holds only while the
  // thumbnail is unchanged between the request and this line.
  EXPECT_EQ(tag, *weak_validator(thumb));
  EXPECT_TRUE(tag.starts_with("W/\"")) << tag;

  // The blanks around the tag are deliberate: the header's value has to be trimmed before it is
  // compared, or this request would get the whole picture again.
  const auto again = get(archive.port(), target, {"", {"If-None-Match:  " + tag + " "}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.headers.at("etag"), tag);

  // The same time with another size, a list of tags and the wildcard do not match.
  const std::string other_size = tag.substr(0, tag.rfind('-')) + "-1\"";
  for (const std::string& sent : {other_size, tag + ", W/\"1-1\"", std::string("*")}) {
    SCOPED_TRACE(sent);
    // Only one exact tag revalidates. Anything else falls back to the full answer, which costs a
    // transfer but never leaves the browser with an old picture.
    EXPECT_EQ(get(archive.port(), target, {"", {"If-None-Match: " + sent}}).status, 200);
  }
}

TEST_F(PictureRoutes, ThumbnailOutsideThePreviewFoldersIsRefused) {
  // Inside: the catalog's own folder and the legacy shared one, a PNG served as a PNG.
  const std::int64_t legacy =
      file_with_thumbnail(preview::legacy_preview_dir(archive.catalog.db_path()) / "7.png");
  const auto served = get(archive.port(), "/thumbnail/" + std::to_string(legacy));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.at("content-type"), "image/png");

  const fs::path outside = archive.files() / "elsewhere" / "secret.jpg";
  // The link below needs its parent folder, and so far only the legacy folder has been made by
  // this test.
  fs::create_directories(preview_dir());
  const fs::path link = preview_dir() / "link.jpg";
  // This call also writes secret.jpg. It has to come before the helper is given the link, which
  // then finds an existing target and leaves it as it is.
  const std::int64_t direct = file_with_thumbnail(outside);
  fs::create_symlink(outside, link);
  const std::int64_t linked = file_with_thumbnail(link);
  // As text this path begins with the preview folder, but the ".." leads to a sibling of it. A
  // check that compares prefixes without resolving the path would let it through.
  const std::int64_t climbing = file_with_thumbnail(preview_dir() / ".." / "elsewhere" / "x.jpg");
  // All three files exist and can be read, so the 404 comes from where they really lie. The
  // message does not tell the client that there is a file.
  for (const std::int64_t id : {direct, linked, climbing}) {
    SCOPED_TRACE(id);
    const auto reply = get(archive.port(), "/thumbnail/" + std::to_string(id));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error_of(reply), "Thumbnail not found");
  }

  // The helper creates the file and records its path; removing it afterwards leaves a catalog row
  // that points at nothing. The path lies inside the folder, so the answer is the other message,
  // about a missing file.
  const std::int64_t gone = file_with_thumbnail(preview_dir() / "gone.jpg");
  fs::remove(preview_dir() / "gone.jpg");
  const auto missing = get(archive.port(), "/thumbnail/" + std::to_string(gone));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Thumbnail file not found");
}

TEST_F(PictureRoutes, LazyOrientationCheckStampsOnceAndRemembersOfflineFiles) {
  // Checked already: no check, nothing written.
  const std::int64_t current = file_with_thumbnail(preview_dir() / "a.jpg", 2);
  // Unverified, with the source on an offline drive: served, remembered, no state written.
  const std::int64_t offline =
      file_with_thumbnail(preview_dir() / "b.jpg", std::nullopt, archive.offline_drive());
  // Unverified with a recorded orientation: stamped current by the request itself.
  const std::int64_t recorded = file_with_thumbnail(preview_dir() / "c.jpg", std::nullopt);
  // Orientation 1 is the EXIF value for an upright picture. This test never writes source.jpg, so
  // the check has to rest on the recorded value and not on reading the original.
  archive.catalog.add_meta(
      recorded, {{"thumbnail_path", (preview_dir() / "c.jpg").string()}, {"exif_orientation", 1}});

  // The requests come before the checks below because the check is lazy: serving the thumbnail is
  // what triggers it. All three are served, whatever the check finds.
  for (const std::int64_t id : {current, offline, recorded}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(get(archive.port(), "/thumbnail/" + std::to_string(id)).status, 200);
  }
  // The memo lives in the server's state in this same process, so the test can read it directly.
  // Only the offline file is in it: one was already current and the other was settled in the
  // catalog.
  const OrientationMemo& memo = archive.state().previews().orientation_memo();
  EXPECT_TRUE(memo.contains(offline));
  EXPECT_FALSE(memo.contains(current));
  EXPECT_FALSE(memo.contains(recorded));
  // Gives null when the file has no state row, which is what the offline file must show after its
  // request.
  auto version_of = [&](std::int64_t id) {
    return archive.catalog.conn().scalar(
        "SELECT engine_version FROM preview_state WHERE file_id = ?", {id});
  };
  EXPECT_TRUE(version_of(offline).is_null());  // a GET never records "offline"
  EXPECT_EQ(version_of(recorded), preview::kPreviewEngineVersion);
}

TEST(OrientationMemoTest, FailuresAreRetriedAfterFiveMinutesAndTheFullMemoIsEmptied) {
  using namespace std::chrono_literals;
  OrientationMemo memo;
  // The times are passed in, so five minutes go by without any waiting. Starting an hour after the
  // clock's epoch keeps the values clear of zero.
  const auto t0 = OrientationMemo::Clock::time_point{} + 1h;
  memo.record_failure(1, t0);
  // The interval excludes its end: 299 seconds after the failure the file is still held back, and
  // at exactly 300 it may be tried again. File 2 was never recorded and so is free at once.
  EXPECT_TRUE(memo.recently_failed(1, t0 + 299s));
  EXPECT_FALSE(memo.recently_failed(1, t0 + 300s));
  EXPECT_FALSE(memo.recently_failed(2, t0));
  memo.forget(1);
  EXPECT_FALSE(memo.contains(1));

  // forget() left the memo empty, so ids 1 up to the maximum fill it exactly. Reaching the limit
  // drops nothing yet.
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(kLazyOrientMemoMax); ++id) {
    memo.record_failure(id, t0);
  }
  EXPECT_EQ(memo.size(), kLazyOrientMemoMax);
  // Id 5000 lies outside the range just filled, so it needs a new entry. The full memo is emptied
  // first and then takes it, leaving a size of 1; the entries share one time, so age plays no
  // part.
  memo.record_failure(5000, t0);  // the 4097th distinct file
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.contains(5000));
}

// Values are held between 320 and 2000, and 1400 is used when there is no usable number. "-5" does
// parse, so it is raised to 320 and does not get the default; blanks around a number are ignored.
TEST(LargePreviewEdge, DefaultsAndClamps) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 1400}, {"abc", 1400},  {"10", 320}, {"800", 800},
      {"5000", 2000},       {" 640 ", 640}, {"-5", 320},
  };
  for (const auto& [param, edge] : cases) {
    SCOPED_TRACE(param.value_or("(none)"));
    EXPECT_EQ(large_preview_edge(param), edge);
  }
}

// A PNG whose header claims a size its data does not hold; only the header is ever read.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // The CRC-32 that PNG chunks carry, worked out bit by bit: it starts with all bits set and is
  // inverted at the end. Reading the bytes as unsigned char keeps values above 127 from being
  // sign-extended into the upper bits.
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char c : bytes) {
      crc ^= c;
      // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is applied just when a one is shifted out, without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  // PNG stores its numbers with the highest byte first, whatever the machine does: 12000, or
  // 0x2EE0, becomes 00 00 2E E0.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length counts the data alone, while the checksum covers the type and the data. A wrong
  // checksum could get the file refused as damaged before its size is looked at.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  // Width and height come first in this chunk. The explicit length 5 is needed because the literal
  // holds zero bytes, at which a plain C string would end.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // One stored deflate block of 16 zero bytes: the pixel data never gets read.
  std::string idat("\x78\x01\x01\x10\x00\xef\xff", 7);
  // Lengths are given here for the same reason: the last literal starts with a zero byte and would
  // otherwise add nothing.
  idat += std::string(16, '\0') + std::string("\x00\x10\x00\x01", 4);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

TEST_F(PictureRoutes, LargePreviewOfAnOnlineImageFitsTheEdgeWithoutEnlarging) {
  const fs::path photo = archive.files() / "wide.jpg";
  testing::save_image(testing::marked_image(1000, 500), photo);
  // The drive is rooted at the folder that holds the photo, so the route can reach the original
  // and build the preview from it.
  const std::int64_t id = archive.add_file(archive.online_drive(archive.files()), photo, "image/jpeg");
  const std::string target = "/preview/large/" + std::to_string(id);

  // The edge of 1400 is longer than the photo's 1000 pixels, so its size has to stay as it is.
  const auto full = get(archive.port(), target + "?max=1400");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(full.headers.at("cache-control"), "private, max-age=300");
  EXPECT_EQ(decoded(full.body).width(), 1000);
  EXPECT_EQ(decoded(full.body).height(), 500);

  // The requested 10 is raised to the minimum of 320. The long side goes from 1000 to 320, and the
  // short one follows in proportion: 500 * 320 / 1000 = 160.
  const auto small = get(archive.port(), target + "?max=10");
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(decoded(small.body).width(), 320);
  EXPECT_EQ(decoded(small.body).height(), 160);

  // The orientation is applied: a photo stored sideways comes out upright.
  const fs::path turned = archive.files() / "turned.jpg";
  // Orientation 6 asks for a quarter turn on display, so 600 x 400 stored pixels come out as 400 x
  // 600. No edge is given, and both sides fit the default of 1400.
  testing::save_image(testing::marked_image(600, 400), turned, 6);
  const std::int64_t turned_id = archive.add_file(archive.online_drive(archive.files()), turned, "image/jpeg");
  const auto upright = get(archive.port(), "/preview/large/" + std::to_string(turned_id));
  ASSERT_EQ(upright.status, 200);
  EXPECT_EQ(decoded(upright.body).width(), 400);
  EXPECT_EQ(decoded(upright.body).height(), 600);
}

TEST_F(PictureRoutes, LargePreviewRefusalsAllAnswer404) {
  const fs::path photo = archive.files() / "here.jpg";
  testing::save_image(testing::marked_image(64, 48), photo);
  const std::int64_t online = archive.online_drive(archive.files());
  const fs::path over_budget = archive.files() / "huge.png";
  // Writing only a header gives a picture of enormous claimed size in a tiny file, so the test
  // needs neither the memory nor the time for real pixels.
  testing::write_bytes(over_budget, png_header_only(12000, 10001));  // 120,012,000 pixels
  const fs::path empty_pdf = archive.files() / "empty.pdf";
  testing::write_bytes(empty_pdf, "");
  // A folder with a picture's name and type passes the check of the catalogued type and is stopped
  // only when the path itself is looked at.
  fs::create_directories(archive.files() / "folder.jpg");
  // A picture elsewhere on the computer, reached by a link in the drive.
  testing::TempDir elsewhere;
  testing::save_image(testing::marked_image(64, 48), elsewhere / "private.jpg");
  fs::create_symlink(elsewhere / "private.jpg", archive.files() / "link.jpg");
  struct Case {
    std::string name;
    std::int64_t id;
    std::string error;
  };
  // Each row is set up to fail for a single reason. The offline case uses the photo that does
  // exist, so its refusal comes from the drive's state and not from the disk.
  const std::vector<Case> cases = {
      {"offline drive, path present",
       archive.add_file(archive.offline_drive(), photo, "image/jpeg"), "Original not available"},
      {"missing original", archive.add_file(online, archive.files() / "no.jpg", "image/jpeg"),
       "Original not available"},
      {"not a picture", archive.add_file(online, archive.files() / "a.txt", "text/plain"),
       "Not an image or PDF file"},
      {"a folder", archive.add_file(online, archive.files() / "folder.jpg", "image/jpeg"),
       "Not a regular file"},
      {"over the pixel budget", archive.add_file(online, over_budget, "image/png"),
       "Preview unavailable: image exceeds the large-preview pixel budget"},
      {"empty PDF", archive.add_file(online, empty_pdf, "application/pdf"),
       "Preview unavailable: PDF size out of bounds"},
      {"link out of the drive", archive.add_file(online, archive.files() / "link.jpg", "image/jpeg"),
       "Original not available"},
  };
  // The row was added above, but the file has to exist before the requests start, so that the
  // refusal is about its type and not about a missing original.
  testing::write_bytes(archive.files() / "a.txt", "text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(archive.port(), "/preview/large/" + std::to_string(c.id));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(error_of(reply), c.error);
  }
}

TEST_F(PictureRoutes, LargePreviewOfAPdfIsRenderedInAChildProcess) {
  // One blank letter-size page; the reader rebuilds the missing cross-reference table.
  const fs::path letter = archive.files() / "letter.pdf";
  testing::write_bytes(letter,
                       "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                       "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
                       "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>> endobj\n"
                       "trailer <</Root 1 0 R>>\n%%EOF\n");
  // It starts like a PDF but holds no objects, so there is no page to rebuild or to draw.
  const fs::path damaged = archive.files() / "damaged.pdf";
  testing::write_bytes(damaged, "%PDF-1.4\nnot a document at all\n");
  const std::int64_t online = archive.online_drive(archive.files());

  const auto page =
      get(archive.port(), "/preview/large/" +
                              std::to_string(archive.add_file(online, letter, "application/pdf")) +
                              "?max=800");
  // The body is printed on failure because a refusal carries its reason there.
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.at("content-type"), "image/jpeg");
  // A 612 x 792 point page: 800 px high, its width in proportion.
  EXPECT_EQ(decoded(page.body).height(), 800);
  // 612 * 800 / 792 is about 618.2; the margin of 2 allows for rounding in the renderer and in the
  // scaling.
  EXPECT_NEAR(decoded(page.body).width(), 618, 2);

  const auto refused =
      get(archive.port(),
          "/preview/large/" + std::to_string(archive.add_file(online, damaged, "application/pdf")));
  // A page that cannot be rendered becomes an ordinary refusal with a message, and the server goes
  // on answering.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(error_of(refused), "Preview unavailable: the PDF's first page could not be rendered");
}

TEST_F(PictureRoutes, SvgAndPdfNamedJpgAreNotDecodedByTheServer) {
  const std::int64_t online = archive.online_drive(archive.files());
  // One file a row: the catalog keeps one row a path.
  auto svg_named = [&](const std::string& name) {
    const fs::path svg = archive.files() / name;
    testing::write_bytes(svg,
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
                         "<rect width=\"64\" height=\"48\" fill=\"red\"/></svg>\n");
    return svg;
  };
  const fs::path pdf = archive.files() / "letter.jpg";
  testing::write_bytes(pdf,
                       "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                       "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
                       "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>> endobj\n"
                       "trailer <</Root 1 0 R>>\n%%EOF\n");
  // Two letters and 60 zero bytes, 62 in all. The refusal comes from the catalogued type, so the
  // rest need not form a picture.
  const fs::path bmp = archive.files() / "old.bmp";
  testing::write_bytes(bmp, std::string("BM") + std::string(60, '\0'));
  struct Case {
    std::string name;
    std::int64_t id;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      // Catalogued by their names: only the JPEG loader may read them, and it refuses.
      {"SVG typed as JPEG", archive.add_file(online, svg_named("drawing.jpg"), "image/jpeg"),
       "Preview unavailable: "},
      {"PDF typed as JPEG", archive.add_file(online, pdf, "image/jpeg"), "Preview unavailable: "},
      {"SVG typed as SVG", archive.add_file(online, svg_named("vector.jpg"), "image/svg+xml"),
       "Preview unavailable: no trusted decoder for this image format"},
      {"unknown picture type", archive.add_file(online, svg_named("odd.jpg"), "image/x-unknown"),
       "Preview unavailable: "},
      {"BMP", archive.add_file(online, bmp, "image/bmp"),
       "Preview unavailable: no trusted decoder for this image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(archive.port(), "/preview/large/" + std::to_string(c.id));
    EXPECT_EQ(reply.status, 404);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text. Some cases give just the common beginning, because the rest depends
    // on what the loader reports.
    EXPECT_EQ(error_of(reply).rfind(c.error_start, 0), 0u) << error_of(reply);
  }
  // A PDF catalogued as one takes the child-process renderer whatever its name.
  const fs::path typed_pdf = archive.files() / "typed.jpg";
  // A copy under a new name is needed because letter.jpg already has its row as a JPEG, and here
  // the same bytes must be catalogued as a PDF.
  fs::copy_file(pdf, typed_pdf);
  const auto page = get(archive.port(), "/preview/large/" +
                                            std::to_string(archive.add_file(online, typed_pdf,
                                                                            "application/pdf")) +
                                            "?max=800");
  ASSERT_EQ(page.status, 200) << page.body;
  // The page is 792 points high, so a height of 800 shows that it was rendered for the requested
  // edge.
  EXPECT_EQ(decoded(page.body).height(), 800);
}

TEST_F(PictureRoutes, AnImageTypedFileNamedPdfTakesTheImageRoad) {
  const fs::path picture = archive.files() / "scan.pdf";
  testing::save_image(testing::marked_image(50, 40), archive.files() / "scan.png");
  // Saved under a .png name and then renamed, so the content is a PNG while the name claims a PDF.
  // The catalogued type has to decide; going by the name would send it to the PDF renderer.
  fs::rename(archive.files() / "scan.png", picture);
  const std::int64_t id = archive.add_file(archive.online_drive(archive.files()), picture, "image/png");
  const auto reply = get(archive.port(), "/preview/large/" + std::to_string(id));
  ASSERT_EQ(reply.status, 200);
  // The original width comes back, since 50 pixels lie below the default edge and pictures are not
  // enlarged.
  EXPECT_EQ(decoded(reply.body).width(), 50);
}

TEST_F(PictureRoutes, CachedSpectrogramIsServedAndRevalidated) {
  // The cache path follows from the folder and the id alone. This test adds no file 5 to the
  // catalog, so what it sees depends on whether the cached picture is there.
  const fs::path spec = preview::spectrogram_path_for(preview_dir(), 5);
  // Asked before the picture exists. The code "missing" tells a client that one could still be
  // generated, while id 0 gets "unknown" because it can name no file.
  const auto none = get(archive.port(), "/spectrogram/5");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["code"], "missing");
  EXPECT_EQ(error_of(none), "No spectrogram has been generated for this file yet.");
  EXPECT_EQ(get(archive.port(), "/spectrogram/0").json()["code"], "unknown");

  fs::create_directories(spec.parent_path());
  testing::save_image(testing::marked_image(96, 32), spec);
  const auto found = get(archive.port(), "/spectrogram/5");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.headers.at("content-type"), "image/png");
  EXPECT_EQ(found.body, *util::read_file(spec));
  const auto again =
      get(archive.port(), "/spectrogram/5", {"", {"If-None-Match: " + found.headers.at("etag")}});
  EXPECT_EQ(again.status, 304);

  // A link out of the folder is never followed.
  testing::save_image(testing::marked_image(8, 8), archive.files() / "out.png");
  // The link has the right name for file 6 and leads to a real PNG, so only the fact that it
  // leaves the folder can explain the refusal.
  fs::create_symlink(archive.files() / "out.png", preview::spectrogram_path_for(preview_dir(), 6));
  const auto linked = get(archive.port(), "/spectrogram/6");
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(error_of(linked), "Spectrogram not found");
}

TEST_F(PictureRoutes, SpectrogramGenerationChecksComeBeforeAnyProgram) {
  const std::int64_t online = archive.online_drive(archive.files());
  const fs::path song = archive.files() / "song.flac";
  // The content is no audio on purpose. A request that got as far as decoding would fail with
  // another code, and the checks are meant to answer first.
  testing::write_bytes(song, "not really audio");
  struct Case {
    std::string name;
    std::string target;
    long status;
    std::string code;
  };
  // The codes keep apart what a client can do about each case. As the song exists on disk,
  // "offline" can only come from its drive, while gone.flac sits on the online drive and is simply
  // "missing". None of this needs ffmpeg, so the test is never skipped.
  const std::vector<Case> cases = {
      {"no such file", "/spectrogram/999", 404, "unknown"},
      {"not audio",
       "/spectrogram/" +
           std::to_string(archive.add_file(online, archive.files() / "a.jpg", "image/jpeg")),
       415, "unsupported"},
      {"offline drive",
       "/spectrogram/" +
           std::to_string(archive.add_file(archive.offline_drive(), song, "audio/flac")),
       404, "offline"},
      {"missing file",
       "/spectrogram/" +
           std::to_string(archive.add_file(online, archive.files() / "gone.flac", "audio/flac")),
       404, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post(archive.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["code"], c.code);
  }
}

TEST_F(PictureRoutes, FailedSpectrogramIsRememberedAndAGoodOneIsMade) {
  // GTEST_SKIP returns from the test, so nothing below runs on a machine without the program.
  if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::int64_t online = archive.online_drive(archive.files());
  const fs::path broken = archive.files() / "broken.flac";
  testing::write_bytes(broken, "not really audio");
  const std::string target =
      "/spectrogram/" + std::to_string(archive.add_file(online, broken, "audio/flac"));
  const auto first = post(archive.port(), target);
  EXPECT_EQ(first.status, 422);
  EXPECT_EQ(first.json()["code"], "failed");
  // The second attempt must give the same status and the same message as the first, which is how a
  // remembered failure looks from outside.
  const auto second = post(archive.port(), target);
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(error_of(second), error_of(first));

  const fs::path tone = archive.files() / "tone.wav";
  // ffmpeg makes the sound itself, one second of a 440 Hz tone, so no audio file has to be kept
  // with the tests.
  ASSERT_TRUE(
      testing::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", tone.string()}));
  const std::int64_t id = archive.add_file(online, tone, "audio/wav");
  const auto made = post(archive.port(), "/spectrogram/" + std::to_string(id));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["ok"], true);
  // The POST makes the picture and the GET then finds it, so both must agree on the cache path for
  // this id.
  EXPECT_EQ(get(archive.port(), "/spectrogram/" + std::to_string(id)).status, 200);
}

}  // namespace
}  // namespace lumatrove::server
