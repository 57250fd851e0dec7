// The photo extractor: metadata from generated images, safety limits, thumbnails, failures, OCR.
#include "lumatrove/extractors/photo.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/extractors/ocr.h"
#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/location/geocoder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/imaging/image_library.h"
#include "lumatrove/imaging/orientation.h"
#include "lumatrove/imaging/exif.h"
#include "lumatrove/util/fs.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::marked_image;
using lumatrove::testing::mean_of;
using lumatrove::testing::save_image;
using lumatrove::testing::ScopedEnv;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_exif;
namespace isc = ImageSafetyClassification;

// GoogleTest builds a new fixture object for each test, so the folder, the settings and the
// recorded lookups start fresh. The place lookup is a stub with one fixed answer, which leaves the
// tests free to check when it is called rather than what a gazetteer holds.
class PhotoExtractorTest : public ::testing::Test {
 protected:
  // The lambda keeps a pointer to this fixture and touches geocode_calls_ when a photo is
  // extracted. extractor_ is declared last, so the vector is built before it and destroyed after
  // it; keep that order.
  PhotoExtractorTest()
      : extractor_({.geocode = [this](double lat, double lon) {
          // Recording the pair before answering lets a test prove that no lookup took place, which
          // the returned metadata alone could not show.
          geocode_calls_.push_back({lat, lon});
          return GeocodeAnswer{"Paris Ile-de-France France",
                               R"({"locality": "Paris", "display_name": "Paris, France"})"};
        }}) {
    // The fixture names this folder but does not create it, so a thumbnail found there also shows
    // that the extractor made the folder itself.
    config_.thumbnail_dir = (dir_ / "thumbs").string();
  }

  // The id decides the thumbnail name: id 7 ends up as thumbs/7.jpg. A test that needs the
  // thumbnails of several files kept apart must pass different ids.
  models::HashedRecord record(const fs::path& path, std::string mime, std::int64_t id = 7) {
    models::HashedRecord rec;
    rec.path = path.string();
    rec.filename = path.filename().string();
    rec.mime_type = std::move(mime);
    rec.handler = Handler::kPhoto;
    rec.file_id = id;
    return rec;
  }

  // Uses the default id 7, so repeated runs within one test share one thumbnail path. Settings go
  // in by pointer, so a change to config_ counts from the next call on.
  models::ExtractResult run(const fs::path& path, const std::string& mime) {
    return extractor_.extract(record(path, mime), &config_);
  }

  // A 400 x 300 JPEG with the bright block at the stored top left.
  fs::path jpeg(const std::string& name, std::optional<int> orientation = std::nullopt) {
    // The same name is written over on a second call. Tags beyond the orientation are added
    // afterwards with write_exif, on the finished file.
    const fs::path path = dir_ / name;
    save_image(marked_image(400, 300), path, orientation);
    return path;
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the extractor and the
  // settings that name paths inside it.
  TempDir dir_;
  models::ScanConfig config_;
  std::vector<std::pair<double, double>> geocode_calls_;
  PhotoMetadataExtractor extractor_;
};

TEST_F(PhotoExtractorTest, CameraPhotoYieldsExifGpsPlaceAndUprightThumbnail) {
  const fs::path path = jpeg("IMG_0001.JPG");
  // GPS values are EXIF fractions for degrees, minutes and seconds: 296/10 is 29.6 seconds, so the
  // latitude is 48 + 51/60 + 29.6/3600, about 48.85822. Orientation 6 means that the stored pixels
  // need a quarter turn clockwise to stand upright.
  write_exif(path, {{"Exif.Image.Make", "Canon"},
                    {"Exif.Image.Model", "Canon EOS 5D"},
                    {"Exif.Image.Orientation", "6"},
                    {"Exif.Photo.DateTimeOriginal", "2023:07:14 10:30:00"},
                    {"Exif.Photo.ISOSpeedRatings", "400"},
                    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 296/10"},
                    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"},
                    {"Exif.GPSInfo.GPSAltitudeRef", "0"},
                    {"Exif.GPSInfo.GPSAltitude", "35/1"}});
  const models::ExtractResult r = run(path, "image/jpeg");
  ASSERT_TRUE(r.success);
  EXPECT_FALSE(r.unsupported);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.file_id, 7);
  const models::FileMetadata& md = r.metadata;
  EXPECT_EQ(md.exif_orientation, 6);
  // The stored file is 400 x 300. Orientation 6 swaps the sides, and the metadata reports the size
  // as seen, 300 x 400.
  EXPECT_EQ(md.photo_width, 300);
  EXPECT_EQ(md.photo_height, 400);
  EXPECT_EQ(md.camera_make, "Canon");
  EXPECT_EQ(md.camera_model, "Canon EOS 5D");
  EXPECT_EQ(md.iso, 400);
  // The sums contain thirds that binary floating point cannot hold exactly, hence the tolerance.
  // value() throws on an empty optional, so a missing coordinate fails the test instead of being
  // read as a number.
  EXPECT_NEAR(md.gps_lat.value(), 48 + 51 / 60.0 + 29.6 / 3600, 1e-9);
  EXPECT_NEAR(md.gps_lon.value(), 2 + 17 / 60.0 + 40.2 / 3600, 1e-9);
  EXPECT_DOUBLE_EQ(md.gps_altitude.value(), 35.0);
  EXPECT_EQ(md.gps_location, "Paris Ile-de-France France");
  EXPECT_EQ(md.location_place, R"({"locality": "Paris", "display_name": "Paris, France"})");
  // Make and model are joined with a space and nothing is removed, so a model that already begins
  // with the make repeats it.
  EXPECT_EQ(md.insight_text, "Canon Canon EOS 5D");
  EXPECT_EQ(md.insight_source, "exif");
  // One lookup has to supply both the search text and the JSON place; a second call for the same
  // photo would fail here.
  ASSERT_EQ(geocode_calls_.size(), 1u);
  EXPECT_FALSE(md.title.has_value());
  EXPECT_FALSE(md.extracted_text.has_value());

  const fs::path thumb = dir_ / "thumbs" / "7.jpg";
  EXPECT_EQ(md.thumbnail_path, thumb.string());
  const vips::VImage t = vips::VImage::new_from_file(thumb.c_str());
  // The longer side is brought down to 160: 400 x 0.4 = 160 and 300 x 0.4 = 120, measured after
  // the turn.
  EXPECT_EQ(t.width(), 120);
  EXPECT_EQ(t.height(), 160);
  // The pixels have already been turned, so a tag left in the thumbnail would make a viewer turn
  // them a second time.
  EXPECT_EQ(lumatrove::imaging::orientation_of(t), std::nullopt);
  // libvips answers 0 for a field that does not exist. This shows that the EXIF block, with the
  // GPS position in it, was not carried into the thumbnail.
  EXPECT_EQ(vips_image_get_typeof(t.get_image(), VIPS_META_EXIF_NAME), 0u);
  // Upright: the stored top-left block shows at the top right.
  EXPECT_GT(mean_of(t, 70, 5, 40, 60), 200);
  // The top left must be dark as well: a thumbnail that was resized but not turned would still
  // have its bright block here.
  EXPECT_LT(mean_of(t, 5, 5, 40, 60), 60);
  for (const auto& entry : fs::directory_iterator(dir_ / "thumbs")) {
    EXPECT_EQ(entry.path().filename(), "7.jpg");  // no temporary file left behind
  }
}

// An explicit tag of 1 is stored as 1, which keeps it distinct from a photo with no usable tag,
// where the field stays empty.
TEST_F(PhotoExtractorTest, NormalPhotoRecordsOrientationOneAndKeepsItsSize) {
  const fs::path path = jpeg("plain.jpg");
  write_exif(path, {{"Exif.Image.Orientation", "1"}});
  const models::ExtractResult r = run(path, "image/jpeg");
  EXPECT_EQ(r.metadata.exif_orientation, 1);
  EXPECT_EQ(r.metadata.photo_width, 400);
  EXPECT_EQ(r.metadata.photo_height, 300);
  EXPECT_FALSE(r.metadata.insight_text.has_value());  // no camera: the file-name insight stays
}

// The thumbnail is far smaller than the source (2000 x 0.08 = 160), yet the recorded size must be
// that of the full image, 1500 x 2000 after the turn, not of any reduced decode.
TEST_F(PhotoExtractorTest, LargeJpegKeepsFullSizeFactsAndStillCatchesBrokenData) {
  const fs::path big = dir_ / "big.jpg";
  save_image(marked_image(2000, 1500), big, 6);
  const models::ExtractResult r = run(big, "image/jpeg");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.metadata.photo_width, 1500);
  EXPECT_EQ(r.metadata.photo_height, 2000);
  const vips::VImage t = vips::VImage::new_from_file((dir_ / "thumbs" / "7.jpg").c_str());
  EXPECT_EQ(t.width(), 120);
  EXPECT_EQ(t.height(), 160);
  EXPECT_GT(mean_of(t, 70, 5, 40, 60), 200);

  // Two thirds of the bytes keep the JPEG header at the front intact, so the size can still be
  // read and the damage shows up only once pixels are decoded. A reduced decode that stopped early
  // would miss it.
  const std::string bytes = *util::read_file(big);
  const fs::path cut = dir_ / "cut.jpg";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  const models::ExtractResult broken = run(cut, "image/jpeg");
  EXPECT_EQ(broken.error_type, isc::kImageCorrupt);
}

// References S and W make the coordinates negative, and altitude reference 1 means below sea
// level. 20 + 15/60 + 36/3600 is 20.26, stored as -20.26; 125/10 becomes -12.5.
TEST_F(PhotoExtractorTest, GpsEdgeCases) {
  const fs::path below = jpeg("below.jpg");
  write_exif(below, {{"Exif.GPSInfo.GPSLatitudeRef", "S"},
                     {"Exif.GPSInfo.GPSLatitude", "10/1 30/1 0/1"},
                     {"Exif.GPSInfo.GPSLongitudeRef", "W"},
                     {"Exif.GPSInfo.GPSLongitude", "20/1 15/1 36/1"},
                     {"Exif.GPSInfo.GPSAltitudeRef", "1"},
                     {"Exif.GPSInfo.GPSAltitude", "125/10"}});
  models::FileMetadata md = run(below, "image/jpeg").metadata;
  EXPECT_DOUBLE_EQ(md.gps_lat.value(), -10.5);
  EXPECT_DOUBLE_EQ(md.gps_lon.value(), -20.26);
  EXPECT_DOUBLE_EQ(md.gps_altitude.value(), -12.5);
  // This reader works from the path alone and must agree with the full extraction. Comparing the
  // dumped text also fixes the key order and the number format.
  std::optional<Row> gps = read_gps_metadata(below);
  ASSERT_TRUE(gps);
  EXPECT_EQ(gps->dump(), R"({"gps_lat":-10.5,"gps_lon":-20.26,"gps_altitude":-12.5})");

  // The first photo has already caused a lookup. Without this the empty check further down would
  // fail whatever the second photo did.
  geocode_calls_.clear();
  const fs::path half = jpeg("half.jpg");
  write_exif(half, {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
                    {"Exif.GPSInfo.GPSLatitude", "10/1 30/1 0/1"},
                    {"Exif.GPSInfo.GPSLongitude", "20/1 15/1 36/1"}});  // no longitude reference
  md = run(half, "image/jpeg").metadata;
  // The half that can be read is kept, but a place needs both coordinates, so neither a lookup nor
  // a location follows.
  EXPECT_DOUBLE_EQ(md.gps_lat.value(), 10.5);
  EXPECT_FALSE(md.gps_lon.has_value());
  EXPECT_FALSE(md.gps_location.has_value());
  EXPECT_TRUE(geocode_calls_.empty());
  // Unlike extract, which keeps the lone latitude, this reader returns nothing at all unless the
  // position is complete. The last check covers a photo without any GPS tags.
  EXPECT_EQ(read_gps_metadata(half), std::nullopt);
  EXPECT_EQ(read_gps_metadata(jpeg("none.jpg")), std::nullopt);
}

TEST_F(PhotoExtractorTest, RealGeocoderNamesThePlace) {
  const fs::path gazetteer = dir_ / "gazetteer.bin";
  // The photo lies at about 48.858, 2.2945, close to the Paris entry. Lyon is there so that the
  // geocoder has a wrong answer to choose from.
  location::write_gazetteer_file(
      gazetteer, {"test data",
                  {{"Paris", 48.85341, 2.3488, "Île-de-France", "Paris", "FR"},
                   {"Lyon", 45.74846, 4.84671, "Auvergne-Rhône-Alpes", "Rhône", "FR"}}});
  // Declared before the extractor that uses it, so it is also destroyed after it.
  location::Geocoder geocoder(gazetteer);
  const PhotoMetadataExtractor extractor({.geocode = geocode_with(geocoder)});
  const fs::path path = jpeg("tower.jpg");
  write_exif(path, {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
                    {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 296/10"},
                    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                    {"Exif.GPSInfo.GPSLongitude", "2/1 17/1 402/10"}});
  const models::FileMetadata md = extractor.extract(record(path, "image/jpeg"), &config_).metadata;
  EXPECT_EQ(md.gps_location, "Paris Île-de-France France");
  const Row place = util::parse_json(md.location_place.value());
  EXPECT_EQ(place["locality"], "Paris");
  EXPECT_EQ(place["display_name"], "Paris, Île-de-France, France");
  // Parsing would turn a JSON escape back into the same letter, so the comparisons above cannot
  // tell the two forms apart. Only the raw text shows which one was stored.
  EXPECT_NE(md.location_place.value().find("Île"), std::string::npos);  // unescaped
  EXPECT_EQ(geocoder.query_count(), 1u);  // the place lookup reused the text lookup's cell
}

// Minutes count as 1/60 and seconds as 1/3600 of a degree, and S or W flips the sign. Parts absent
// from the end count as zero, so {5, 30} gives 5.5. An empty list, or a gap within it, gives no
// value rather than a partly correct one.
TEST(DmsToDegrees, ConvertsSequencesAndSingleNumbers) {
  EXPECT_DOUBLE_EQ(*lumatrove::imaging::exif::dms_to_degrees({10.0, 30.0, 0.0}, "N"), 10.5);
  EXPECT_DOUBLE_EQ(*lumatrove::imaging::exif::dms_to_degrees({20.0, 15.0, 36.0}, "W"), -20.26);
  EXPECT_DOUBLE_EQ(*lumatrove::imaging::exif::dms_to_degrees({12.25}, "S"), -12.25);
  EXPECT_DOUBLE_EQ(*lumatrove::imaging::exif::dms_to_degrees({5.0, 30.0}, "E"), 5.5);
  EXPECT_EQ(lumatrove::imaging::exif::dms_to_degrees({}, "N"), std::nullopt);
  EXPECT_EQ(lumatrove::imaging::exif::dms_to_degrees({10.0, std::nullopt, 0.0}, "N"), std::nullopt);
}

// Blanks are trimmed from both ends before the test for emptiness. Three spaces thus leave no
// title at all instead of an empty one, while the blanks between words stay.
TEST_F(PhotoExtractorTest, BlankDescriptionGivesNullTitle) {
  const fs::path spaces = jpeg("spaces.jpg");
  write_exif(spaces, {{"Exif.Image.ImageDescription", "   "}});
  const models::FileMetadata md = run(spaces, "image/jpeg").metadata;
  EXPECT_FALSE(md.title.has_value());
  const fs::path titled = jpeg("titled.jpg");
  write_exif(titled, {{"Exif.Image.ImageDescription", "  Harbour at dusk "}});
  EXPECT_EQ(run(titled, "image/jpeg").metadata.title, "Harbour at dusk");
}

// A small JPEG whose frame header claims width x height.
fs::path forged_jpeg(const fs::path& path, int width, int height) {
  // libvips has to be initialised before any of its operations run, and this helper can be the
  // first code in the process to use it.
  lumatrove::imaging::ensure_image_library();
  void* buf = nullptr;
  size_t len = 0;
  // libvips allocates the buffer and hands it to the caller, so the bytes are copied into a string
  // before g_free releases it.
  marked_image(16, 16).write_to_buffer(".jpg", &buf, &len);
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  // FF C0 opens the baseline frame header. Two length bytes and one precision byte follow the
  // marker, so the height sits at offset 5 and the width at offset 7, both with the high byte
  // first. A width of 30000 is stored as 75 30, and each side can be at most 65535.
  const std::size_t sof = bytes.find("\xFF\xC0");
  // Without this check npos + 5 would wrap round to a small index and overwrite bytes at the start
  // of the file. The exception fails the test with a clear reason.
  if (sof == std::string::npos) throw std::runtime_error("no frame header");
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height & 0xFF);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 0xFF);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// ru_maxrss is the highest memory use of the process so far, in kilobytes on Linux, and it never
// falls. The difference of two readings is therefore growth beyond the earlier peak, not current
// use.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PhotoExtractorTest, ForgedHeaderOfSixHundredMegapixelsIsSkippedWithoutDecoding) {
  const fs::path path = forged_jpeg(dir_ / "bomb.jpg", 30000, 20000);
  const long before = peak_rss_kb();
  const models::ExtractResult r = run(path, "image/jpeg");
  // An image refused for its size still counts as handled: success stays true, the reason goes
  // into error and error_type, and the metadata stays empty.
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.unsupported);
  EXPECT_EQ(r.error_type, isc::kImageTooLarge);
  EXPECT_EQ(r.error, "image exceeds safe pixel limit (600,000,000 px > 500,000,000 limit)");
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_FALSE(fs::exists(dir_ / "thumbs" / "7.jpg"));
  // A decode would need 1.8 GB of pixels; the header read needs next to nothing.
  EXPECT_LT(peak_rss_kb() - before, 200 * 1024);
}

// 65536 x 1 is one step beyond the side limit but has very few pixels, so the dimension rule alone
// can refuse it. The small photo then passes both size rules and fails on memory: 400 x 300 x 4
// bytes is 480,000, against a limit of 1,000.
TEST_F(PhotoExtractorTest, DimensionAndMemoryLimits) {
  const fs::path wide = dir_ / "wide.png";
  save_image(vips::VImage::black(65536, 1) + 50, wide);
  models::ExtractResult r = run(wide, "image/png");
  EXPECT_EQ(r.error_type, isc::kImageTooLarge);
  EXPECT_EQ(r.error, "image exceeds safe dimension limit (65536×1 > 65535 max)");

  const fs::path small = jpeg("small.jpg");
  config_.image_max_memory_bytes = 1000;
  r = run(small, "image/jpeg");
  EXPECT_EQ(r.error_type, isc::kImageTooLarge);
  EXPECT_EQ(r.error, "image exceeds safe memory limit (estimated 480,000 bytes > 1,000 limit)");
}

// The fields are width, height, bands, bytes per sample and extra decoder bytes per pixel. The
// result is pixels x (max(4, bands x sample bytes) + extra). For the progressive JPEG that is
// 10,000 x (4 + 6) = 100,000. The last case would overflow 64 bits and must stop at the maximum
// instead of wrapping to a small or negative number.
TEST(EstimatedDecodeBytes, CountsBandsSampleSizeAndDecoderBuffers) {
  const struct {
    DecodeFootprint footprint;
    std::int64_t expected;
  } cases[] = {
      // A 3.7 MB 16-bit RGBA PNG that used to pass as 4 bytes a pixel and take 3.87 GB.
      {{22000, 22000, 4, 2, 0}, 3872000000},
      {{22000, 22000, 3, 1, 0}, 1936000000},  // never below 4 bytes a pixel
      {{100, 100, 1, 1, 0}, 40000},
      {{100, 100, 3, 4, 0}, 120000},  // float RGB
      {{100, 100, 3, 1, 6}, 100000},  // progressive JPEG: its coefficients too
      {{100, 100, 3, 1, 4}, 80000},   // lossless WebP: its ARGB buffer too
      {{2147483647, 2147483647, 16, 8, 0}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(estimated_decode_bytes(c.footprint), c.expected);
  }
  // 22000 x 22000 is 484,000,000 pixels, which stays under the 500,000,000 pixel limit, so for
  // such a file it is the default memory limit that has to step in.
  EXPECT_GT(estimated_decode_bytes({22000, 22000, 4, 2, 0}), kDefaultImageMaxMemoryBytes);
}

// Here the footprint comes from real files instead of being typed in. Every image has 60,000
// pixels: the 16-bit RGBA PNG needs 8 bytes each, the progressive JPEG 4 + 6 and the lossless WebP
// 4 + 4.
TEST_F(PhotoExtractorTest, MemoryEstimateReadsSampleSizeAndDecoderFromTheHeader) {
  const vips::VImage rgb = marked_image(300, 200);
  // For the deep PNG the multiplication yields floating point samples, so the image is cast back
  // to 16 bits and labelled RGB16 before it is saved.
  const struct {
    const char* name;
    vips::VImage image;
    const char* save_options;
    const char* mime;
    std::optional<std::string> estimate;  // nothing: within the limit
  } cases[] = {
      {"deep.png",
       (marked_image(300, 200, 4).cast(VIPS_FORMAT_USHORT) * 256)
           .cast(VIPS_FORMAT_USHORT)
           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       "", "image/png", "480,000"},
      {"progressive.jpg", rgb, "[interlace]", "image/jpeg", "600,000"},
      {"lossless.webp", rgb, "[lossless]", "image/webp", "480,000"},
      {"lossy.webp", rgb, "", "image/webp", std::nullopt},
      {"plain.png", rgb, "", "image/png", std::nullopt},
  };
  // Chosen to lie between the plain estimate, 60,000 x 4 = 240,000, and the smallest raised one,
  // 480,000. A file is refused only if its sample size or its decoder buffer was noticed.
  config_.image_max_memory_bytes = 300000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    // libvips takes a bracketed suffix of a file name as save options, so the file on disk is
    // called c.name without the brackets.
    c.image.write_to_file((path.string() + c.save_options).c_str());
    const models::ExtractResult r = run(path, c.mime);
    EXPECT_TRUE(r.success);
    if (c.estimate) {
      EXPECT_EQ(r.error_type, isc::kImageTooLarge);
      EXPECT_EQ(r.error, "image exceeds safe memory limit (estimated " + *c.estimate +
                             " bytes > 300,000 limit)");
    } else {
      EXPECT_EQ(r.error, std::nullopt);
      EXPECT_EQ(r.metadata.photo_width, 300);
    }
  }
}

// No orientation tag is set, so the sides stay as stored: 2000 x 1500 is reported in full and the
// thumbnail is 160 x 120, a reduction by 12.5.
TEST_F(PhotoExtractorTest, LargeImagesOfOtherFormatsAreReducedWhileDecoding) {
  const struct {
    const char* name;
    const char* mime;
    bool cut_is_corrupt;  // a TIFF cut short loses its directory and is not recognised at all
  } cases[] = {{"big.png", "image/png", true},
               {"big.webp", "image/webp", true},
               {"big.tif", "image/tiff", false}};
  // Raised before each use, so the formats get ids 201 to 203 and separate thumbnails. One format
  // cannot pass on a thumbnail left by the one before.
  std::int64_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    save_image(marked_image(2000, 1500), path);
    const models::ExtractResult r = extractor_.extract(record(path, c.mime, ++id), &config_);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.metadata.photo_width, 2000);
    EXPECT_EQ(r.metadata.photo_height, 1500);
    const vips::VImage t = vips::VImage::new_from_file(r.metadata.thumbnail_path.value().c_str());
    EXPECT_EQ(t.width(), 160);
    EXPECT_EQ(t.height(), 120);
    // The bright block must still be at the top left and the lower right must be dark, which rules
    // out a blank or wrongly turned result.
    EXPECT_GT(mean_of(t, 5, 5, 60, 40), 200);
    EXPECT_LT(mean_of(t, 100, 80, 50, 30), 60);

    if (!c.cut_is_corrupt) continue;
    // The reduced decode still reads every pixel, so a cut-off file is still caught.
    const std::string bytes = *util::read_file(path);
    const fs::path cut = dir_ / (std::string("cut-") + c.name);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    EXPECT_EQ(run(cut, c.mime).error_type, isc::kImageCorrupt);
  }
}

// 300 x 200 scales to 160 x 106.67, rounded to 107, and loses its alpha band. The grey image
// already fits into 160 and is neither enlarged nor given colour bands. CMYK has four bands as
// well, but its thumbnail comes out with three.
TEST_F(PhotoExtractorTest, ThumbnailColoursAndSizes) {
  const struct {
    const char* name;
    vips::VImage image;
    int width, height, bands;
  } cases[] = {
      {"alpha.png", marked_image(300, 200, 4), 160, 107, 3},
      {"grey.png", marked_image(100, 50, 1), 100, 50, 1},
      {"cmyk.jpg",
       marked_image(200, 200, 4)
           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
       160, 160, 3},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    save_image(c.image, path);
    const models::ExtractResult r = extractor_.extract(
        record(path, std::string(c.name).ends_with(".png") ? "image/png" : "image/jpeg", ++id),
        &config_);
    ASSERT_TRUE(r.success);
    // Checks the size of the source, which differs from the thumbnail size asserted below except
    // for the small grey image.
    EXPECT_EQ(r.metadata.photo_width, c.image.width());
    const vips::VImage t = vips::VImage::new_from_file(r.metadata.thumbnail_path.value().c_str());
    EXPECT_EQ(t.width(), c.width);
    EXPECT_EQ(t.height(), c.height);
    EXPECT_EQ(t.bands(), c.bands);
  }
}

// A regular file occupies the folder's path, so no folder can be created there. Unlike removed
// write permission, this also holds when the tests run as root.
TEST_F(PhotoExtractorTest, UnwritableThumbnailFolderLeavesThePathOut) {
  config_.thumbnail_dir = dir_.write("not-a-folder", "x").string();
  const models::ExtractResult r = run(jpeg("a.jpg"), "image/jpeg");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.error, std::nullopt);
  // A thumbnail that cannot be written is not an error of the photo: the path is left out and the
  // other facts stay.
  EXPECT_FALSE(r.metadata.thumbnail_path.has_value());
  EXPECT_EQ(r.metadata.photo_width, 400);
}

// A null settings pointer is allowed. With no folder to write to, the thumbnail is skipped while
// the size is still read.
TEST_F(PhotoExtractorTest, NoSettingsMeansDefaultLimitsAndNoThumbnail) {
  const models::ExtractResult r = extractor_.extract(record(jpeg("b.jpg"), "image/jpeg"), nullptr);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.metadata.photo_width, 400);
  EXPECT_FALSE(r.metadata.thumbnail_path.has_value());
}

// The bodies are mostly a bare opening tag, so the size must be found without a complete XML
// document. Fractions are cut off, 99.9 to 99, and 0.5 is refused because it would become 0.
// Percentages, em units and a viewBox give no size. Neither svgfoo nor stroke-width may be
// mistaken for the real tag or attribute.
TEST_F(PhotoExtractorTest, SvgDeclaredSize) {
  const struct {
    const char* body;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="120px" height='80'>)",
       std::pair{120, 80}},
      {"<SVG\n  width = \" 99.9 \"\n  height=\"10.2px\"\n>", std::pair{99, 10}},
      {R"(<svg width="100%" height="80">)", std::nullopt},
      {R"(<svg viewBox="0 0 100 50">)", std::nullopt},
      {R"(<svg width="0.5" height="80">)", std::nullopt},
      {R"(<svg width="3em" height="80">)", std::nullopt},
      {R"(<svgfoo width="10" height="10"><svg stroke-width="4" width="7" height="8">)",
       std::pair{7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const fs::path path = dir_.write("pic.svg", c.body);
    const models::ExtractResult r = run(path, kSvgMimeType);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    if (c.size) {
      EXPECT_EQ(r.metadata.photo_width, c.size->first);
      EXPECT_EQ(r.metadata.photo_height, c.size->second);
    } else {
      // One usable side is not enough: width="100%" with height="80" must leave the height out
      // too.
      EXPECT_TRUE(r.metadata.empty());
    }
  }
}

TEST_F(PhotoExtractorTest, RawAndPhotoshopAreCataloguedWithoutMetadata) {
  for (const char* mime : {"image/x-canon-cr2", "image/vnd.adobe.photoshop"}) {
    SCOPED_TRACE(mime);
    const fs::path raw = dir_ / "raw.cr2";
    // The content is a perfectly decodable JPEG, so the empty metadata proves that the MIME type
    // alone decides. The second pass writes to the same name, hence the overwrite option.
    fs::copy_file(jpeg("raw.jpg"), raw, fs::copy_options::overwrite_existing);
    const models::ExtractResult r = run(raw, mime);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.unsupported);
    EXPECT_EQ(r.duration_ms, 0);
    EXPECT_TRUE(r.metadata.empty());
    EXPECT_FALSE(fs::exists(dir_ / "thumbs" / "7.jpg"));
  }
}

// Two kinds of failure are kept apart. Bad content leaves success true and sets an image error
// type, while a path that cannot be read as a file gives success false and OSError.
TEST_F(PhotoExtractorTest, BrokenAndUnreadableFiles) {
  void* buf = nullptr;
  size_t len = 0;
  marked_image(400, 300).write_to_buffer(".jpg", &buf, &len);
  const std::string good(static_cast<const char*>(buf), len);
  g_free(buf);
  // garbled.jpg begins with the bytes of a JPEG and therefore counts as corrupt, whereas plain
  // words and an empty file match no format and count as unsupported. An empty string still
  // creates a file; only an absent value leaves the path missing.
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: leave the path absent; "/": make a folder
    bool success;
    std::optional<std::string> error_type;
    std::optional<std::string> error_start;
  } cases[] = {
      {"truncated.jpg", good.substr(0, good.size() / 2), true, isc::kImageCorrupt,
       "image could not be decoded"},
      {"garbled.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, '\x13'), true,
       isc::kImageCorrupt, "image could not be decoded"},
      {"notes.jpg", "these are plain words, not pixels", true, isc::kImageUnsupported,
       "image format not recognised or not supported"},
      {"empty.jpg", "", true, isc::kImageUnsupported,
       "image format not recognised or not supported"},
      {"gone.jpg", std::nullopt, false, "OSError", "No such file or directory"},
      {"folder.jpg", "/", false, "OSError", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    if (c.content == "/") {
      fs::create_directories(path);
    } else if (c.content) {
      std::ofstream(path, std::ios::binary) << *c.content;
    }
    const models::ExtractResult r = run(path, "image/jpeg");
    EXPECT_EQ(r.success, c.success);
    EXPECT_FALSE(r.unsupported);
    EXPECT_EQ(r.error_type, c.error_type);
    // The next line dereferences the error, so the test has to stop here if there is none.
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with(*c.error_start)) << *r.error;
    EXPECT_TRUE(r.metadata.empty());
  }
}

TEST_F(PhotoExtractorTest, FileSwappedForPipeOrDeviceFailsWithoutBlocking) {
  // Both used to hang: open() waits for a writer on a pipe, and /dev/zero never ends.
  const fs::path pipe = dir_ / "swapped.jpg";
  // Nothing ever opens the pipe for writing, so a plain blocking open would wait without end. The
  // test has no time limit of its own: a regression shows as a hang, not as a failed check.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero.jpg";
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& path : {pipe, zero}) {
    SCOPED_TRACE(path.filename().string());
    const models::ExtractResult r = run(path, "image/jpeg");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error_type, "OSError");
    // The SVG route reports such a path differently: it succeeds and simply finds no size.
    const models::ExtractResult svg = run(path, kSvgMimeType);
    EXPECT_TRUE(svg.success);
    EXPECT_TRUE(svg.metadata.empty());
    // These helpers open the path on their own instead of going through extract, so each of them
    // has to refuse pipes and devices itself.
    EXPECT_EQ(read_gps_metadata(path), std::nullopt);
    EXPECT_FALSE(is_heif_content(path));
    EXPECT_TRUE(lumatrove::imaging::exif::read_exif_file(path).empty);
    EXPECT_FALSE(lumatrove::imaging::effective_orientation(path).readable);
    EXPECT_EQ(ocr::ocr_image_file(path, 1000000), std::nullopt);
  }
}

// 0 and 9 lie just outside the valid range on either side. The field must stay empty and the sides
// unswapped, and TIFF is covered besides JPEG.
TEST_F(PhotoExtractorTest, OrientationOutsideOneToEightCountsAsNone) {
  // The image library reads these as 1, which used to be stored as "normal".
  for (const char* name : {"nine.jpg", "zero.jpg", "nine.tif"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / name;
    save_image(marked_image(400, 300), path);
    write_exif(path, {{"Exif.Image.Orientation", name[0] == 'z' ? "0" : "9"}});
    const models::ExtractResult r =
        run(path, path.extension() == ".tif" ? "image/tiff" : "image/jpeg");
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_FALSE(r.metadata.exif_orientation.has_value());
    EXPECT_EQ(r.metadata.photo_width, 400);
    EXPECT_EQ(r.metadata.photo_height, 300);
    const lumatrove::imaging::EffectiveOrientation header =
        lumatrove::imaging::effective_orientation(path);
    // readable separates a file whose tag is unusable from one that could not be read at all;
    // file_tag is empty here although the file itself is fine.
    EXPECT_TRUE(header.readable);
    EXPECT_EQ(header.file_tag, std::nullopt);
  }
}

TEST_F(PhotoExtractorTest, ExifTextsAreStoredAsCleanUtf8) {
  // A colour escape in a Make tag reached the terminal through search output.
  const fs::path path = jpeg("escapes.jpg");
  // The values mix escape, bell and delete bytes, a lone FF that is not UTF-8, and C2 9B, which is
  // valid UTF-8 for a control character. Controls are dropped, the FF becomes a replacement
  // character, and tab and line feed stay, so a CR LF pair ends up as LF.
  write_exif(path, {{"Exif.Image.Make", "\x1b[31mCan\xffon\x07"},
                    {"Exif.Image.Model", "EOS\t5D\xc2\x9b"},
                    {"Exif.Image.ImageDescription", "Harbour\r\nat dusk\x7f"}});
  const models::FileMetadata md = run(path, "image/jpeg").metadata;
  EXPECT_EQ(md.camera_make, "[31mCan\uFFFDon");
  EXPECT_EQ(md.camera_model, "EOS\t5D");
  EXPECT_EQ(md.title, "Harbour\nat dusk");
  // The insight must be built from the cleaned texts; joining the raw tags would bring the control
  // bytes back.
  EXPECT_EQ(md.insight_text, "[31mCan\uFFFDon EOS\t5D");
}

TEST(ExifCleanText, KeepsValidTextAndDropsControls) {
  // std::string is used for the input because one case holds a NUL byte, which would end a plain C
  // string. An incomplete sequence gives one replacement character, even when two of its three
  // bytes are present. The last input is split in two because the e of "end" would otherwise be
  // read as part of the hex escape.
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"Canon", "Canon"},
      {"Grüße\tKöln\n", "Grüße\tKöln\n"},
      {"\x1b[0mNikon\x1b[K", "[0mNikon[K"},
      {std::string("A\0B", 3), "AB"},
      {"bad\xc3", "bad\uFFFD"},
      {"\xe2\x82 euro", "\uFFFD euro"},
      {"C1\xc2\x85\xc2\x9f"
       "end",
       "C1end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lumatrove::imaging::exif::clean_text(c.bytes), c.expected);
  }
}

TEST_F(PhotoExtractorTest, DecoderWarningsGoToTheLogNotStandardError) {
  const fs::path path = dir_.write("warn.jpg", lumatrove::testing::corrupt_jpeg_bytes());
  // Clears any logging set up earlier in the process, so that the messages of this test go to the
  // file configured next.
  logging::reset_logging();
  const std::optional<fs::path> log_file =
      logging::configure_logging(dir_ / "data", dir_ / "logs", logging::kDefaultMaxBytes,
                                 logging::kDefaultBackups, logging::Level::DEBUG);
  ASSERT_TRUE(log_file);
  std::string printed;
  models::ExtractResult r;
  {
    // The capture spans the extraction alone, and its text is fetched before the scope ends.
    // Failure messages from the checks below still reach the real standard error.
    lumatrove::testing::CapturedStderr err;
    r = run(path, "image/jpeg");
    printed = err.text();
  }
  logging::reset_logging();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(printed, "");
  const std::string log = util::read_file(*log_file).value_or("");
  // This is libjpeg's own wording for damage it can get past, which fits the success above.
  // Finding it in the log shows that the warning was redirected and not merely silenced.
  EXPECT_NE(log.find("Corrupt JPEG data"), std::string::npos) << log;
}

// libvips would read the bracketed end of this name as a load option and halve the image to a
// width of 200. A width of 400 shows that the name was taken literally.
TEST_F(PhotoExtractorTest, BracketsInFileNamesAreNotLoadOptions) {
  const fs::path path = dir_ / "scan[shrink=2]";
  fs::copy_file(jpeg("plain.jpg"), path);
  const models::ExtractResult r = run(path, "image/jpeg");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.metadata.photo_width, 400);
  EXPECT_TRUE(lumatrove::imaging::effective_orientation(path).readable);
}

// An HEIF file starts with a 4-byte box length, then "ftyp", then a 4-byte brand. "isom" is a
// brand used by MP4 video, "ftyp" by itself is too short, and a missing file gives false. The
// explicit length of 4 keeps the leading NUL bytes in the string.
TEST_F(PhotoExtractorTest, HeifContentSniff) {
  const fs::path heic = dir_.write("x.bin", std::string("\0\0\0\x18", 4) + "ftypheic" + "more");
  EXPECT_TRUE(is_heif_content(heic));
  EXPECT_FALSE(is_heif_content(dir_.write("y.bin", std::string("\0\0\0\x18", 4) + "ftypisom1234")));
  EXPECT_FALSE(is_heif_content(dir_.write("z.bin", "ftyp")));
  EXPECT_FALSE(is_heif_content(dir_ / "missing"));
}

TEST_F(PhotoExtractorTest, HeicIsTurnedOnceByItsDecoder) {
  if (!heif_decoder_available()) GTEST_SKIP() << "no HEIF decoder";
  const fs::path path = dir_ / "phone.jpg";  // HEIC content under a JPEG name
  try {
    vips::VImage img = marked_image(64, 48);
    // libvips picks the encoder from the suffix, so the image is written as .heic first and
    // renamed afterwards. Without an encoder the write throws, and the test is skipped.
    img.write_to_file((dir_ / "tmp.heic").c_str());
    fs::rename(dir_ / "tmp.heic", path);
  } catch (const vips::VError&) {
    GTEST_SKIP() << "no HEIF encoder";
  }
  const models::ExtractResult r = run(path, "image/jpeg");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.metadata.photo_width, 64);
  EXPECT_EQ(r.metadata.photo_height, 48);
  const vips::VImage t = vips::VImage::new_from_file((dir_ / "thumbs" / "7.jpg").c_str());
  EXPECT_EQ(t.width(), 64);
}

// The counterpart of the test above: depending on the build, one of the two is skipped. The
// content is a single letter, so the declared type has to be what leads to this answer.
TEST_F(PhotoExtractorTest, HeifTypeWithoutDecoderIsUnsupported) {
  if (heif_decoder_available()) GTEST_SKIP() << "HEIF decoder present";
  const models::ExtractResult r = run(dir_.write("a.heic", "x"), "image/heic");
  EXPECT_TRUE(r.unsupported);
}

class OcrPhotoTest : public PhotoExtractorTest {
 protected:
  // Availability is reset on both sides of a test because these tests change PATH, and an answer
  // found under one PATH must not carry over. Locals such as ScopedEnv are destroyed before
  // TearDown, so the last reset happens with the old PATH restored.
  void SetUp() override { ocr::reset_availability(); }
  void TearDown() override { ocr::reset_availability(); }
};

TEST_F(OcrPhotoTest, RecognisesRenderedInvoiceText) {
  std::optional<vips::VImage> text = lumatrove::testing::rendered_text("INVOICE 4711");
  if (!text) GTEST_SKIP() << "text rendering unavailable";
  if (!ocr::is_available()) GTEST_SKIP() << "tesseract not installed";
  const fs::path path = dir_ / "scan.png";
  save_image(*text, path);
  config_.enable_ocr = true;
  const models::ExtractResult r = run(path, "image/png");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.metadata.extracted_text, "INVOICE 4711");
  EXPECT_EQ(r.metadata.word_count, 2);
  EXPECT_EQ(r.metadata.insight_text, "INVOICE 4711");
  EXPECT_EQ(r.metadata.insight_source, "ocr");

  // Above the pixel cap nothing is recognised, yet the thumbnail is written.
  config_.ocr_max_image_pixels = 100;
  const models::ExtractResult capped = run(path, "image/png");
  EXPECT_FALSE(capped.metadata.extracted_text.has_value());
  EXPECT_TRUE(capped.metadata.thumbnail_path.has_value());
}

TEST_F(OcrPhotoTest, MissingTesseractLeavesExtractionSucceeding) {
  // With PATH reduced to an empty folder tesseract cannot be found, even on a machine that has it
  // installed.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_FALSE(ocr::is_available());
  config_.enable_ocr = true;
  const models::ExtractResult r = run(jpeg("c.jpg"), "image/jpeg");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.metadata.extracted_text.has_value());
  EXPECT_TRUE(r.metadata.thumbnail_path.has_value());
}

TEST_F(OcrPhotoTest, CameraInsightWinsOverRecognisedText) {
  TempDir bin;
  lumatrove::testing::write_script(bin.path(), "tesseract",
                                   "[ \"$1\" = --version ] && exit 0\necho 'Hello there. More'");
  ScopedEnv path("PATH", bin.path().c_str());
  const fs::path photo = jpeg("d.jpg");
  write_exif(photo, {{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS 5D"}});
  config_.enable_ocr = true;
  const models::ExtractResult r = run(photo, "image/jpeg");
  EXPECT_EQ(r.metadata.extracted_text, "Hello there. More");
  EXPECT_EQ(r.metadata.word_count, 3);
  EXPECT_EQ(r.metadata.insight_text, "Canon Canon EOS 5D");
  EXPECT_EQ(r.metadata.insight_source, "exif");

  // The second photo has no camera tags, so its insight comes from the recognised text. The stored
  // text is cut to 5 characters, but the word count of 3 and the insight "Hello there." show that
  // both are taken from the full text before the cut.
  config_.max_extracted_text_chars = 5;
  const models::ExtractResult cut = run(jpeg("e.jpg"), "image/jpeg");
  EXPECT_EQ(cut.metadata.extracted_text, "Hello");
  EXPECT_EQ(cut.metadata.word_count, 3);
  EXPECT_EQ(cut.metadata.insight_text, "Hello there.");
  EXPECT_EQ(cut.metadata.insight_source, "ocr");

  // Other image types are never recognised.
  const fs::path webp = dir_ / "f.webp";
  // The stub would return text for any image it was given, so an empty result means that it was
  // not asked.
  save_image(marked_image(40, 30), webp);
  EXPECT_FALSE(run(webp, "image/webp").metadata.extracted_text.has_value());
}

}  // namespace
}  // namespace lumatrove::extractors
