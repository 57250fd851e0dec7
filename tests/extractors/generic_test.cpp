/*
 * Checks the fallback that turns a file name into insight text, then the result shapes extractors
 * share and the routing of files to them. A name loses its extension, is split into words and is
 * cut to a maximum length, and the generic extractor stores what is left with its source. The
 * shape tests fix which outcomes count as success. The routing test walks the registry in order
 * and takes the first row matching handler and MIME type.
 */
#include "lumatrove/extractors/generic.h"

#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/extractors/registry.h"

namespace lumatrove::extractors {
namespace {

TEST(GenericExtractor, FileNameInsights) {
  struct Case {
    const char* name;
    std::optional<std::string> insight;
  };
  // Only the last extension goes, so "a.tar.gz" keeps "a.tar". Underscores, hyphens and runs of
  // spaces become one space. A word also starts at a capital after a small letter or digit, and at
  // the last capital of a run before a small letter: "GPSTrackLogJune" gives "GPS Track Log June".
  // Names with nothing left, or only a leading dot and no further extension, give no insight.
  const Case cases[] = {
      {"IMG_2041.JPG", "IMG 2041"},
      {"my-holiday__photos.png", "my holiday photos"},
      {"GPSTrackLogJune.csv", "GPS Track Log June"},
      {"iPhone12ProMax.mov", "i Phone12 Pro Max"},
      {"JPEGPhoto.jpg", "JPEG Photo"},
      {"MyVacation", "My Vacation"},
      {"report2023Final.pdf", "report2023 Final"},
      {"a.tar.gz", "a.tar"},
      {"  spaced  out .txt", "spaced out"},
      {"___.txt", std::nullopt},
      {".profile", std::nullopt},
      {".DS_Store", std::nullopt},
      {".", std::nullopt},
      {".hidden.txt", ".hidden"},
      {"Ünïcode_Ärger.txt", "Ünïcode Ärger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filename_insight(c.name), c.insight);
  }
}

TEST(GenericExtractor, LongStemIsCutTo120Characters) {
  const std::string stem(300, 'x');
  const auto insight = filename_insight(stem + ".txt");
  // Stops the test before the dereference below if no insight came back.
  ASSERT_TRUE(insight);
  EXPECT_EQ(*insight, std::string(kMaxInsightTextLen, 'x'));
}

TEST(GenericExtractor, AnswersExtractedWithTheSourceWordEvenForANullInsight) {
  GenericExtractor generic;
  models::HashedRecord rec;
  rec.file_id = 42;
  rec.handler = "generic";
  rec.filename = ".profile";
  const models::ExtractResult r = generic.extract(rec);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.unsupported);
  EXPECT_EQ(r.file_id, 42);
  EXPECT_EQ(r.handler, "generic");
  EXPECT_EQ(r.duration_ms, 0);
  // The source is stored even though insight_text is absent, so a name without usable words still
  // shows where its insight was sought.
  EXPECT_EQ(r.metadata.to_json().dump(), R"({"insight_source":"filename"})");

  rec.filename = "Summer_Trip.jpg";
  EXPECT_EQ(generic.extract(rec).metadata.insight_text, "Summer Trip");
}

TEST(ExtractorResultShapes, EachShapeSetsItsFields) {
  models::HashedRecord rec;
  rec.file_id = 7;
  rec.handler = "photo";
  const auto ok = extracted_result(rec, {.title = "T"}, 3);
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.metadata.title, "T");
  EXPECT_EQ(ok.duration_ms, 3);
  // A skipped file counts as a success without metadata; the reason is kept as a word in
  // error_type.
  const auto skipped = skipped_result(rec, "Too big.", ImageSafetyClassification::kImageTooLarge);
  EXPECT_TRUE(skipped.success);
  EXPECT_EQ(*skipped.error_type, "IMAGE_TOO_LARGE");
  EXPECT_TRUE(skipped.metadata.empty());
  const auto unsupported = unsupported_result(rec);
  // Unsupported is also a success, so callers must test the unsupported flag to tell it from an
  // extracted file.
  EXPECT_TRUE(unsupported.success && unsupported.unsupported);
  const auto failed = failed_result(rec, "boom", "OSError");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(*failed.error, "boom");
  EXPECT_EQ(failed.file_id, 7);
  EXPECT_EQ(failed.handler, "photo");
}

TEST(ExtractorRegistry, FirstMatchingRowByHandlerAndMime) {
  // Returns the name of the first matching row, so the order of the registry decides when several
  // match. An empty string means no row took the file.
  auto route = [](std::string_view handler, std::string_view mime) -> std::string {
    for (const auto& reg : extractor_registry()) {
      if (registration_matches(reg, handler, mime)) return reg.name;
    }
    return "";
  };
  struct Case {
    const char* handler;
    const char* mime;
    const char* expected;
  };
  // Both parts must match: "application/msword" finds no row although its handler is "document",
  // as other types under that handler do.
  const Case cases[] = {
      {"photo", "image/heic", "photo"},
      {"video", "video/mp2t", "video"},
      {"audio", "audio/midi", "audio"},
      {"archive", "application/x-rpm", "archive"},
      {"document", "text/x-tex", "text_document"},
      {"document", "application/xml", "text_document"},
      {"document", "application/pdf", "pdf"},
      {"document", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "office_document"},
      {"document", "application/msword", ""},
      {"document", "application/vnd.oasis.opendocument.text", ""},
      {"document", "application/rtf", ""},
      {"document", "application/epub+zip", ""},
      {"generic", "application/octet-stream", ""},
      {"generic", "text/plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " " + c.mime);
    EXPECT_EQ(route(c.handler, c.mime), c.expected);
  }
}

}  // namespace
}  // namespace lumatrove::extractors
