/*
 * Runs the extraction stage on records backed by rows of a test catalog, then reads back each
 * file's status, metadata, search text and error entries along with the events sent. The fixture's
 * routes decide which handlers get a specialised extractor, usually a fake that gives the test's
 * chosen answer; a handler without a route gets the generic result. Each run queues its whole
 * input, lets the stage finish and drains the output before the catalog is queried. A test can
 * therefore change the settings or routes and run again on the same catalog. The last test stands
 * apart and checks only how many threads a given amount of memory allows.
 */
#include "lumatrove/pipeline/stages/extract.h"

#include "lumatrove/extractors/registry.h"
#include "lumatrove/extractors/version.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;
using testing::CatalogFixture;
using testing::StageHarness;

// A specialised extractor answering whatever the test says.
class FakeExtractor : public extractors::BaseExtractor {
 public:
  explicit FakeExtractor(std::function<models::ExtractResult(const models::HashedRecord&)> answer)
      : answer_(std::move(answer)) {}
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig* config) const override {
    // The stage has to pass its settings on, although the base class takes them as a pointer that
    // could be null.
    EXPECT_NE(config, nullptr);
    ++calls;
    return answer_(rec);
  }
  // It is mutable because the overridden method is const. Tests read it after the run has
  // returned.
  mutable int calls = 0;

 private:
  std::function<models::ExtractResult(const models::HashedRecord&)> answer_;
};

class ExtractStageTest : public ::testing::Test {
 protected:
  // The size goes into both the catalog row and the record, so the two agree when the size limit
  // is tested. Both digests are set, which keeps these files off the path for files that could not
  // be hashed.
  models::HashedRecord record(const std::string& name, const std::string& handler = "photo",
                              const std::string& mime = "image/jpeg", std::int64_t size = 100) {
    testing::FileSpec spec;
    spec.path = "/vol/default/" + name;
    spec.size_bytes = size;
    spec.blake3 = std::string(64, 'a');
    spec.sha256 = std::string(64, 'b');
    const std::int64_t id = cat.add_file(spec);
    models::HashedRecord r;
    r.path = spec.path;
    r.filename = name;
    r.size_bytes = size;
    r.drive_id = cat.default_drive();
    r.scan_id = scan_id;
    r.mime_type = mime;
    r.handler = handler;
    r.file_id = id;
    r.blake3 = *spec.blake3;
    r.sha256 = *spec.sha256;
    return r;
  }

  // Routes every photo to `photo`.
  void route_photos(std::function<models::ExtractResult(const models::HashedRecord&)> answer) {
    // The fixture and the route share this one object, so its call count can still be read after
    // the stage is gone.
    photo = std::make_shared<FakeExtractor>(std::move(answer));
    // The whole table is replaced, so handlers other than photo have no route and get the generic
    // result.
    routes = {{"photo", {}, photo}};
  }

  struct Run {
    std::vector<models::ExtractedRecord> records;
    std::vector<models::ScanEvent> events;
    bool ended = false;
  };

  Run extract(std::vector<models::HashedRecord> records) {
    StageHarness h(&cat.conn());
    h.config = config;
    RecordQueue<models::HashedRecord> in(0);
    RecordQueue<models::ExtractedRecord> out(0);
    testing::feed(in, std::move(records));
    // The stage gets a copy of the routes, which leaves the fixture's own list usable for the next
    // run.
    ExtractStage(routes).run(in, out, h.ctx());
    auto drained = testing::drain(out);
    return {std::move(drained.records), h.take_events(), drained.ended};
  }

  Row file(std::int64_t id) {
    return *cat.conn().query_one(
        "SELECT status, last_error_stage, last_error_message, extracted_scan_id, extracted_at "
        "FROM files WHERE id = ?",
        {id});
  }
  // An empty optional means that there is no metadata row at all, which is different from a row
  // whose columns are null. Several tests depend on that difference.
  std::optional<Row> meta(std::int64_t id) {
    return cat.conn().query_one(
        "SELECT title, camera_make, insight_text, insight_source FROM file_metadata "
        "WHERE file_id = ?",
        {id});
  }
  std::optional<Row> fts(std::int64_t id) {
    return cat.conn().query_one(
        "SELECT filename, extracted_text, title, insight_text FROM fts_index WHERE file_id = ?",
        {id});
  }
  std::vector<Row> errors(std::int64_t id) {
    return cat.conn().query(
        "SELECT stage, error_type, error_message FROM file_errors WHERE file_id = ?", {id});
  }

  CatalogFixture cat;
  std::int64_t scan_id = cat.add_scan();
  // The settings are copied into the harness at each run, so a change made between two runs
  // affects the second one.
  models::ScanConfig config;
  std::vector<ExtractorRoute> routes;
  std::shared_ptr<FakeExtractor> photo;
};

TEST_F(ExtractStageTest, GenericOnlyFilesAreExtractedWithTheirNameInsight) {
  const auto odt =
      record("Meeting_Notes.odt", "document", "application/vnd.oasis.opendocument.text");
  const Run run = extract({odt});
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].file_id, odt.file_id);
  EXPECT_GT(run.records[0].extracted_at, 0.0);
  const Row f = file(odt.file_id);
  EXPECT_EQ(f["status"], "extracted");
  EXPECT_EQ(f["extracted_scan_id"], scan_id);
  // The insight is made from the file name: the extension goes and the underscore becomes a space,
  // so Meeting_Notes.odt gives Meeting Notes.
  EXPECT_EQ(meta(odt.file_id)->at("insight_text"), "Meeting Notes");
  EXPECT_EQ(meta(odt.file_id)->at("insight_source"), "filename");
  const auto text = fts(odt.file_id);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->at("filename"), "Meeting_Notes.odt");
  EXPECT_EQ(text->at("insight_text"), "Meeting Notes");
  // A file without text is indexed with an empty string and not with null, and can still be found
  // by its name and insight.
  EXPECT_EQ(text->at("extracted_text"), "");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].event_type, EventType::FILE_EXTRACTED);
  EXPECT_EQ(run.events[0].filename, "Meeting_Notes.odt");
  EXPECT_EQ(run.events[0].insight_text, "Meeting Notes");
  EXPECT_EQ(run.events[0].insight_source, "filename");
  // This connection would show its own uncommitted rows too, so the checks above could not reveal
  // a missing commit.
  EXPECT_FALSE(cat.conn().in_transaction());
}

TEST_F(ExtractStageTest, TypesWithoutASpecialisedExtractorGetTheGenericResult) {
  const auto jpg = record("IMG_2041.odt", "document", "application/vnd.oasis.opendocument.text");
  StageHarness h(&cat.conn());
  RecordQueue<models::HashedRecord> in(0);
  RecordQueue<models::ExtractedRecord> out(0);
  testing::feed(in, {jpg});
  // The stage is built without arguments and so picks its own routes, where the other tests hand
  // it the fixture's.
  ExtractStage().run(in, out, h.ctx());
  EXPECT_EQ(file(jpg.file_id)["status"], "extracted");
  EXPECT_EQ(meta(jpg.file_id)->at("insight_text"), "IMG 2041");
}

TEST_F(ExtractStageTest, FilesWhoseDecodersModuleIsMissingAreKeptAsUnsupported) {
  // A module that no installation has, reading photos and documents.
  static const util::ModuleInfo absent{
      "lumatrove-absent-readers.so", "lumatrove_absent_readers_module_init",
      "the readers' libraries", "are needed to read photos and documents", nullptr, nullptr};
  static constexpr std::array<const char*, 2> handlers = {Handler::kPhoto, Handler::kDocument};
  const std::array<extractors::ExtractorModule, 1> modules = {{{&absent, handlers}}};
  const extractors::ExtractorTable table = extractors::extractor_table(modules);
  // The one missing module gives an entry for each handler it would have read, in the order in
  // which they were listed.
  ASSERT_EQ(table.unavailable.size(), 2u);
  EXPECT_EQ(table.unavailable[0].handler, Handler::kPhoto);
  EXPECT_NE(table.unavailable[1].reason.find("lumatrove-absent-readers.so is not installed"),
            std::string::npos);
  for (const auto& row : table.rows) EXPECT_EQ(std::string(row.handler), Handler::kVideo);

  // The unavailable handlers must be carried into the routes. A handler that merely had no route
  // would get the generic result and the status extracted, which would hide that its reader is
  // missing.
  routes = extractor_routes(table);
  const auto jpg = record("IMG_1.jpg");
  const auto pdf = record("Report.pdf", "document", "application/pdf");
  const auto zip = record("Backup_2020.zip", "archive", "application/zip");
  const Run run = extract({jpg, pdf, zip});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.records.size(), 3u);
  for (const auto& rec : {jpg, pdf}) {
    SCOPED_TRACE(rec.filename);
    const Row f = file(rec.file_id);
    EXPECT_EQ(f["status"], "unsupported");
    EXPECT_EQ(f["last_error_message"], "format not supported by available decoders");
    // Not even the insight from the file name is stored, and no error is logged: the status and
    // its message are the whole report.
    EXPECT_FALSE(meta(rec.file_id));
    EXPECT_TRUE(errors(rec.file_id).empty());
  }
  // A handler the missing module does not read is untouched by it.
  EXPECT_EQ(file(zip.file_id)["status"], "extracted");
  EXPECT_EQ(meta(zip.file_id)->at("insight_text"), "Backup 2020");
}

TEST_F(ExtractStageTest, SpecialisedMetadataIsLaidOverTheGenericOne) {
  route_photos([](const models::HashedRecord& rec) {
    return extractors::extracted_result(
        rec, {.camera_make = "Canon", .insight_text = "Canon EOS R5", .insight_source = "exif"});
  });
  const auto jpg = record("IMG_1.jpg");
  // This file is entered in the catalog now but is not extracted until the second run, after the
  // routes have changed.
  const auto plain = record("Plain_Name.jpg");
  const auto doc = record("Doc.pdf", "document", "application/pdf");
  const Run run = extract({jpg, doc});
  EXPECT_EQ(photo->calls, 1);  // the PDF has no route here
  const auto m = meta(jpg.file_id);
  EXPECT_EQ(m->at("insight_text"), "Canon EOS R5");
  EXPECT_EQ(m->at("insight_source"), "exif");
  EXPECT_EQ(m->at("camera_make"), "Canon");
  EXPECT_EQ(fts(jpg.file_id)->at("insight_text"), "Canon EOS R5");
  // The events follow the input order, so the first one belongs to the photo and not to the PDF.
  EXPECT_EQ(run.events[0].insight_source, "exif");

  // A specialised result without an insight keeps the file-name one.
  route_photos([](const models::HashedRecord& rec) {
    return extractors::extracted_result(rec, {.camera_make = "X"});
  });
  extract({plain});
  // The overlay works field by field: a field that the specialised result leaves unset keeps its
  // generic value. The text and its source stay together, so the source still says filename.
  EXPECT_EQ(meta(plain.file_id)->at("insight_text"), "Plain Name");
  EXPECT_EQ(meta(plain.file_id)->at("insight_source"), "filename");
}

// A skip decided by the extractor differs from one decided by the size limit: the file still
// counts as extracted and keeps its generic metadata, while a file above the limit gets the status
// skipped and no metadata.
TEST_F(ExtractStageTest, SafetySkipIsStillExtractedWithTheGenericMetadata) {
  route_photos([](const models::HashedRecord& rec) {
    return extractors::skipped_result(rec, "Image is too large.",
                                      ImageSafetyClassification::kImageTooLarge);
  });
  const auto jpg = record("Huge_Panorama.jpg");
  extract({jpg});
  EXPECT_EQ(file(jpg.file_id)["status"], "extracted");
  EXPECT_EQ(meta(jpg.file_id)->at("insight_text"), "Huge Panorama");
  EXPECT_TRUE(errors(jpg.file_id).empty());
}

TEST_F(ExtractStageTest, UnsupportedWritesOnlyTheStatus) {
  route_photos([](const models::HashedRecord& rec) { return extractors::unsupported_result(rec); });
  const auto jpg = record("odd.jpg");
  const Run run = extract({jpg});
  ASSERT_EQ(run.records.size(), 1u);
  const Row f = file(jpg.file_id);
  EXPECT_EQ(f["status"], "unsupported");
  EXPECT_EQ(f["last_error_stage"], "extract");
  EXPECT_EQ(f["last_error_message"], "format not supported by available decoders");
  // The scan is noted even though nothing was extracted, so the row shows which scan reached this
  // verdict.
  EXPECT_EQ(f["extracted_scan_id"], scan_id);
  EXPECT_FALSE(meta(jpg.file_id));
  EXPECT_FALSE(fts(jpg.file_id));
  EXPECT_TRUE(errors(jpg.file_id).empty());
  // The record goes on to the next stage, but no event announces an extraction that did not take
  // place.
  EXPECT_TRUE(run.events.empty());
}

TEST_F(ExtractStageTest, FailuresAreRecordedAndKeepEarlierMetadata) {
  struct Case {
    const char* name;
    std::function<models::ExtractResult(const models::HashedRecord&)> answer;
    const char* status;
    // This is the type stored in the catalog and not the one the extractor gave: a failed result
    // naming ValueError is still logged as OSError. Exceptions are stored by their own kind, with
    // a system error also becoming OSError.
    const char* error_type;
    std::string logged;
    std::string message;
    // The extractor itself failed (remembered with its version, so an unchanged file is not tried
    // again), rather than reading the file.
    bool extractor_fault;
  };
  // At 600 characters this is over the limit of 500 to which both stored messages are cut.
  const std::string long_text(600, 'x');
  const std::string read_error = FileReadError("/x.jpg", "truncated").what();
  // The wording of a system error comes from the platform's library, so it is taken from an equal
  // exception and not written out.
  const std::string system_error =
      std::system_error(std::make_error_code(std::errc::io_error), "read").what();
  const Case cases[] = {
      {"failed",
       [](const auto& rec) { return extractors::failed_result(rec, "bad header", "ValueError"); },
       "io_error", "OSError", "bad header", "bad header", true},
      {"failed without text",
       [](const auto& rec) { return extractors::failed_result(rec, "", "OSError"); }, "io_error",
       "OSError", "extraction failed", "", true},
      {"failed long",
       [&](const auto& rec) { return extractors::failed_result(rec, long_text, "OSError"); },
       "io_error", "OSError", long_text.substr(0, 500), long_text.substr(0, 500), true},
      {"raised read error",
       [](const auto&) -> models::ExtractResult { throw FileReadError("/x.jpg", "truncated"); },
       "io_error", "FileReadError", read_error, read_error, false},
      {"raised system error",
       [](const auto&) -> models::ExtractResult {
         throw std::system_error(std::make_error_code(std::errc::io_error), "read");
       },
       "io_error", "OSError", system_error, system_error, false},
      {"raised other",
       [](const auto&) -> models::ExtractResult { throw std::logic_error("decoder bug"); }, "error",
       "InternalError", "decoder bug", "decoder bug", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route_photos(c.answer);
    // Each case gets a file of its own, so exactly one error entry and a retry count of 1 can be
    // expected every time.
    const auto jpg = record("f" + std::to_string(++n) + ".jpg");
    // Metadata and search text from an earlier success are put in place first; a failure must
    // leave both as they are.
    cat.add_meta(jpg.file_id, Row{{"title", "Earlier"}});
    cat.add_fts(jpg.file_id, std::nullopt, std::string("Earlier"));
    const Run run = extract({jpg});
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_TRUE(run.events.empty());
    const Row f = file(jpg.file_id);
    EXPECT_EQ(f["status"], c.status);
    EXPECT_EQ(f["last_error_stage"], "extract");
    const auto errs = errors(jpg.file_id);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["stage"], "extract");
    EXPECT_EQ(errs[0]["error_type"], c.error_type);
    EXPECT_EQ(errs[0]["error_message"], c.logged);
    EXPECT_EQ(f["last_error_message"], c.message);
    const Row retry = *cat.conn().query_one(
        "SELECT extractor_failure_version, retry_count FROM files WHERE id = ?", {jpg.file_id});
    // A failure to read the file leaves this null, because the cause may be gone by the next scan
    // even if the file and the extractors are the same. The retry count rises for both kinds.
    EXPECT_EQ(retry["extractor_failure_version"],
              c.extractor_fault ? Json(extractors::kExtractorsVersion) : Json(nullptr));
    EXPECT_EQ(retry["retry_count"], 1);
    EXPECT_EQ(meta(jpg.file_id)->at("title"), "Earlier");
    EXPECT_EQ(fts(jpg.file_id)->at("title"), "Earlier");
    EXPECT_FALSE(cat.conn().in_transaction());
  }
}

TEST_F(ExtractStageTest, SizeAboveTheLimitIsSkippedAndTheLimitItselfIsExtracted) {
  // The limit is inclusive: 100 bytes are still extracted and 101 are not. The skipped file is
  // passed on like the other but sends no event.
  config.extract_skip_threshold_bytes = 100;
  const auto over = record("over.bin", "generic", "application/octet-stream", 101);
  const auto at = record("at.bin", "generic", "application/octet-stream", 100);
  const Run run = extract({over, at});
  EXPECT_EQ(run.records.size(), 2u);
  EXPECT_EQ(file(over.file_id)["status"], "skipped");
  EXPECT_FALSE(meta(over.file_id));
  EXPECT_TRUE(errors(over.file_id).empty());
  EXPECT_EQ(file(at.file_id)["status"], "extracted");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].file_id, at.file_id);
}

TEST_F(ExtractStageTest, UnchangedFilesPassUntouchedUnlessReextractionIsForced) {
  auto rec = record("Kept_Name.txt", "document", "text/plain");
  cat.add_meta(rec.file_id, Row{{"title", "Old title"}});
  rec.incremental_skip = true;
  Run run = extract({rec});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_TRUE(run.records[0].incremental_skip);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(meta(rec.file_id)->at("title"), "Old title");
  // This is the status the row had before the run, so the stage has written nothing for the
  // unchanged file.
  EXPECT_EQ(file(rec.file_id)["status"], "hashed");

  // The record is still marked as unchanged; the setting has to outweigh that mark.
  config.force_reextract = true;
  run = extract({rec});
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(file(rec.file_id)["status"], "extracted");
  // The whole metadata row is replaced: a column the new result lacks becomes empty.
  EXPECT_TRUE(meta(rec.file_id)->at("title").is_null());
  // The new row is built from this run's result alone, so the insight from the file name appears
  // where the earlier row had just a title.
  EXPECT_EQ(meta(rec.file_id)->at("insight_text"), "Kept Name");
}

TEST_F(ExtractStageTest, FileWithoutDigestsIsExtractedOnlyWhenItCanBeRead) {
  testing::TempDir dir;
  const std::string readable = dir.write("NoDigest.bin", "bytes").string();
  // The link itself exists, so looking at its own status would succeed; the target is missing, and
  // only trying to reach it shows that.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string path;
    const char* status;  // after extraction; the hash stage left "io_error"
    std::size_t events;
  };
  const Case cases[] = {
      {readable, "extracted", 1},
      {(dir / "dangling").string(), "io_error", 0},
      {(dir / "absent.bin").string(), "io_error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rec = record("NoDigest.bin", "generic", "application/octet-stream");
    cat.conn().execute("UPDATE files SET status = 'io_error' WHERE id = ?", {rec.file_id});
    // The change is committed so that the stage does not start inside a transaction opened by the
    // test.
    cat.conn().commit();
    rec.path = c.path;
    // Empty digests are how a file that could not be hashed arrives here. It gets a second chance:
    // if it can be read now, it is extracted in spite of its earlier error.
    rec.blake3.clear();
    rec.sha256.clear();
    const Run run = extract({rec});
    EXPECT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.events.size(), c.events);
    // A file that still cannot be read keeps the status from the hash stage, yet its record is
    // passed on like any other.
    EXPECT_EQ(file(rec.file_id)["status"], c.status);
  }
}

TEST_F(ExtractStageTest, CatalogFailureOfTheFinalWriteEscapesAfterTheEndMarker) {
  const auto rec = record("a.txt", "document", "text/plain");
  StageHarness h(&cat.conn());
  RecordQueue<models::HashedRecord> in(0);
  RecordQueue<models::ExtractedRecord> out(0);
  testing::feed(in, {rec});
  // Closing the connection before the run makes the stage's catalog work fail, a failure that
  // cannot be recorded in the catalog itself.
  cat.conn().close();
  EXPECT_ANY_THROW(ExtractStage(routes).run(in, out, h.ctx()));
  // The end marker must be queued before the exception leaves run; otherwise a stage waiting on
  // this output would not learn that nothing more is coming.
  EXPECT_TRUE(testing::drain(out).ended);
}

// Four extraction threads in 85 MiB left the kernel reading the scan's own code back in for
// minutes: threads are only as many as the memory left holds.
TEST(ExtractionThreads, OnlyAsManyAsTheMemoryLeftHoldsAndAlwaysOne) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // An unknown amount of room leaves the configured number as it is, within the bounds of 1 and
  // 64. Otherwise the scan's own share is taken off first and the rest is divided by the cost of a
  // thread, rounding down: room for three threads less one byte gives 2. Room below the scan's own
  // share, such as 0, must give 1, so the unsigned subtraction may not be allowed to wrap round to
  // a huge number.
  const struct {
    std::int64_t configured;
    std::optional<std::uint64_t> room;
    std::size_t threads;
  } cases[] = {
      {4, std::nullopt, 4},
      {4, 20480 * kMiB, 4},
      {4, 75 * kMiB, 1},
      {4, kScanOwnMemory + 2 * kExtractionThreadMemory, 2},
      {4, kScanOwnMemory + 3 * kExtractionThreadMemory - 1, 2},
      {4, kScanOwnMemory, 1},
      {4, 0, 1},
      {0, std::nullopt, 1},
      {1000, std::nullopt, 64},
      {1, 20480 * kMiB, 1},
  };
  for (const auto& c : cases) {
    // An unknown room is printed as 0 MiB in the failure text, the same as a room of zero, so the
    // configured number and the expected count help to tell the cases apart.
    EXPECT_EQ(extraction_threads(c.configured, c.room), c.threads)
        << c.configured << " configured, room " << (c.room ? *c.room / kMiB : 0) << " MiB";
  }
}

}  // namespace
}  // namespace lumatrove::pipeline
