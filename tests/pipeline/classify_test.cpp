/*
 * Runs the classify stage over in-memory queues and a fixture catalog, and checks the three things
 * it produces: the rows in the files table, the records passed on, and the events. A test builds
 * file records, feeds them to the input queue, runs the stage, then drains the output and compares
 * all three. Rows added to the catalog beforehand stand for earlier scans and decide whether a
 * file counts as new, changed or unchanged. The last tests cover failure and stopping, where the
 * end marker still has to reach the output.
 */
#include "lumatrove/pipeline/stages/classify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "lumatrove/system/constants.h"
#include "lumatrove/extractors/version.h"
#include "lumatrove/pipeline/stages/stage_queries.h"
#include "lumatrove/util/text.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;
using testing::CatalogFixture;
using testing::StageHarness;

TEST(ClassifyTables, ExtensionTableIsWellFormed) {
  std::set<std::string> extensions;
  std::set<std::string> mimes;
  for (const auto& [ext, mime] : kExtensionToMime) {
    const std::string e = ext;
    EXPECT_TRUE(e.size() > 1 && e[0] == '.') << e;
    EXPECT_EQ(e, util::to_lower_ascii(e));
    extensions.insert(e);
    mimes.insert(mime);
  }
  // The set drops repeats, so equal sizes mean that no extension is listed twice.
  EXPECT_EQ(extensions.size(), kExtensionToMime.size());
  // Several extensions may share a type, so this counts distinct types; a table entry that brings
  // in a new type needs the number raised.
  EXPECT_EQ(mimes.size(), 88u);
}

TEST(ClassifyTables, MimeAndHandler) {
  struct Case {
    const char* ext;
    const char* mime;
    const char* handler;
  };
  // Each row checks two lookups in turn, extension to type and type to handler. An unknown or
  // empty extension falls back to application/octet-stream, which goes to the generic handler.
  const Case cases[] = {
      {".ts", "video/mp2t", "video"},
      {"", "application/octet-stream", "generic"},
      {".unknownext", "application/octet-stream", "generic"},
      {".JPG", "application/octet-stream", "generic"},  // extensions arrive lower-cased
      {".jfif", "image/jpeg", "photo"},
      {".svg", "image/svg+xml", "photo"},
      {".psd", "image/vnd.adobe.photoshop", "photo"},
      {".json", "application/json", "document"},
      {".toml", "application/toml", "document"},
      {".xml", "text/xml", "document"},
      {".conf", "text/plain", "document"},
      {".epub", "application/epub+zip", "document"},
      {".odp", "application/vnd.oasis.opendocument.presentation", "document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "document"},
      {".aif", "audio/aiff", "audio"},
      {".midi", "audio/midi", "audio"},
      {".3gp", "video/3gpp", "video"},
      {".bz2", "application/x-bzip2", "archive"},
      {".deb", "application/vnd.debian.binary-package", "archive"},
      {".pkg", "application/x-apple-installer", "archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(extension_to_mime(c.ext), c.mime);
    EXPECT_EQ(mime_to_handler(c.mime), c.handler);
  }
  // The handler depends on the exact type: .xml maps to text/xml and so becomes a document, while
  // application/xml does not. Any text/ subtype tried here counts as a document, even an invented
  // one.
  EXPECT_EQ(mime_to_handler("application/xml"), "generic");
  EXPECT_EQ(mime_to_handler("text/anything"), "document");
  EXPECT_EQ(mime_to_handler("application/x-rar"), "generic");
}

// What one run of the stage left behind. The ended flag tells whether the end marker came out
// after the records.
struct ClassifyRun {
  std::vector<models::ClassifiedRecord> records;
  std::vector<models::ScanEvent> events;
  bool ended = false;
};

class ClassifyStageTest : public ::testing::Test {
 protected:
  // Builds the record a scan would hand over for a file on the default drive. The extension runs
  // from the last dot and is lower-cased, so "Clip.TS" gives ".ts" and a name without a dot gives
  // an empty one. The times carry fractions on purpose, since the catalog stores whole seconds.
  models::FileRecord record(const std::string& name, std::int64_t size = 10,
                            double mtime = 1700000000.75) {
    models::FileRecord r;
    r.path = "/vol/default/" + name;
    r.filename = name;
    const auto dot = name.rfind('.');
    r.extension = dot == std::string::npos ? "" : util::to_lower_ascii(name.substr(dot));
    r.size_bytes = size;
    r.mtime = mtime;
    r.ctime = 1600000000.5;
    r.inode = 77;
    r.drive_id = cat.default_drive();
    r.scan_id = scan_id;
    return r;
  }

  // Feeding, running and draining follow one another on this thread, so the queues must take
  // everything without blocking; capacity 0 gives them no bound. The harness receives the
  // fixture's config at the call, so a test has to set it beforehand.
  ClassifyRun classify(std::vector<models::FileRecord> records) {
    StageHarness h(&cat.conn());
    h.config = config;
    RecordQueue<models::FileRecord> in(0);
    RecordQueue<models::ClassifiedRecord> out(0);
    testing::feed(in, std::move(records));
    ClassifyStage().run(in, out, h.ctx());
    auto drained = testing::drain(out);
    return {std::move(drained.records), h.take_events(), drained.ended};
  }

  // The result is dereferenced unchecked, so the id must belong to an existing row.
  Row row(std::int64_t id) {
    return *cat.conn().query_one(
        "SELECT scan_id, path, filename, extension, size_bytes, modified_at, created_at, inode, "
        "mime_type, handler, status FROM files WHERE id = ?",
        {id});
  }

  // Members are initialised in order of declaration, and scan_id is obtained from the catalog, so
  // cat has to stay above it.
  CatalogFixture cat;
  std::int64_t scan_id = cat.add_scan();
  models::ScanConfig config;
};

TEST_F(ClassifyStageTest, NewFileGetsACatalogedRowAndFileFound) {
  const ClassifyRun run = classify({record("Clip.TS")});
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.records.size(), 1u);
  const auto& rec = run.records[0];
  EXPECT_EQ(rec.mime_type, "video/mp2t");
  EXPECT_EQ(rec.handler, "video");
  EXPECT_FALSE(rec.incremental_skip);
  const Row stored = row(rec.file_id);
  EXPECT_EQ(stored["status"], "cataloged");
  EXPECT_EQ(stored["modified_at"], 1700000000);  // fraction dropped
  EXPECT_EQ(stored["created_at"], 1600000000);
  EXPECT_EQ(stored["inode"], 77);
  EXPECT_EQ(stored["mime_type"], "video/mp2t");
  ASSERT_EQ(run.events.size(), 1u);
  const auto& ev = run.events[0];
  EXPECT_EQ(ev.event_type, EventType::FILE_FOUND);
  EXPECT_EQ(ev.file_id, rec.file_id);
  EXPECT_EQ(ev.extension, ".ts");
  EXPECT_EQ(ev.mime_type, "video/mp2t");
  EXPECT_EQ(ev.handler, "video");
  // The event keeps the exact time of the record, unlike the row, which holds 1700000000.
  EXPECT_EQ(ev.mtime, 1700000000.75);
  EXPECT_EQ(ev.size_bytes, 10);
}

// Each case stores one earlier row, then scans the same path with size 10 and time 1700000000.75.
// A stored time of 1700000000 counts as equal because the comparison ignores the fraction, while
// 1690000000 means the file was touched. FILE_FOUND comes in every case; what varies is the event
// before it and whether the record is marked to be skipped.
TEST_F(ClassifyStageTest, RescanEventsByStoredStatusAndDigests) {
  const std::string b3(64, 'a');
  const std::string sha(64, 'b');
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::string> blake3;
    std::int64_t stored_mtime;
    bool incremental;
    std::optional<EventType> first;  // the event before FILE_FOUND, if any
    bool skip;
    // Where the last failure happened and the extractor version it is remembered under.
    const char* error_stage = nullptr;
    const char* failure_version = nullptr;
  };
  const char* const version = extractors::kExtractorsVersion;
  const Case cases[] = {
      {"unchanged.jpg", "extracted", b3, 1700000000, true, EventType::FILE_UNCHANGED, true},
      // Left "hashed" by an interrupted scan: processed again, and modified only if touched.
      {"hashed.jpg", "hashed", b3, 1700000000, true, std::nullopt, false},
      {"hashed-touched.jpg", "hashed", b3, 1690000000, true, EventType::FILE_MODIFIED, false},
      {"touched.jpg", "extracted", b3, 1690000000, true, EventType::FILE_MODIFIED, false},
      {"io_error.jpg", "io_error", b3, 1700000000, true, std::nullopt, false},
      {"unsupported.jpg", "unsupported", b3, 1700000000, true, std::nullopt, false},
      {"skipped.jpg", "skipped", b3, 1700000000, true, std::nullopt, false},
      {"removed.jpg", "removed", b3, 1700000000, true, std::nullopt, false},
      // Fingerprinting failed last time: never unchanged without digests.
      {"nodigest.jpg", "extracted", std::nullopt, 1700000000, true, EventType::FILE_MODIFIED,
       false},
      {"not-incremental.jpg", "extracted", b3, 1700000000, false, std::nullopt, false},
      // The extractor failed on this content before, in this version: not tried again.
      {"timed-out.pdf", "timeout", b3, 1700000000, true, EventType::FILE_UNCHANGED, true, "extract",
       version},
      {"crashed.pdf", "error", b3, 1700000000, true, EventType::FILE_UNCHANGED, true, "extract",
       version},
      {"refused.pdf", "io_error", b3, 1700000000, true, EventType::FILE_UNCHANGED, true, "extract",
       version},
      // A new extractor version, new content, or a failure to read the file: tried again.
      {"old-version.pdf", "timeout", b3, 1700000000, true, std::nullopt, false, "extract", "0"},
      {"timed-out-touched.pdf", "timeout", b3, 1690000000, true, std::nullopt, false, "extract",
       version},
      {"unreadable.pdf", "io_error", b3, 1700000000, true, std::nullopt, false, "extract"},
      {"hash-failed.pdf", "io_error", b3, 1700000000, true, std::nullopt, false, "hash", version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FileSpec spec;
    spec.path = "/vol/default/" + std::string(c.name);
    spec.size_bytes = 10;
    spec.modified_at = c.stored_mtime;
    spec.status = c.status;
    spec.blake3 = c.blake3;
    // The two digests are stored together or not at all, so the case without blake3 has no digest
    // to fall back on.
    if (c.blake3) spec.sha256 = sha;
    spec.is_partial_hash = true;
    const std::int64_t id = cat.add_file(spec);
    // An empty Json binds as NULL, which is how a row without a remembered failure looks. The
    // "unreadable.pdf" case relies on it: the stage is "extract" but no version is recorded, so
    // the file is tried again.
    cat.conn().execute(
        "UPDATE files SET last_error_stage = ?, extractor_failure_version = ? WHERE id = ?",
        {c.error_stage ? Json(c.error_stage) : Json(), c.failure_version ? Json(c.failure_version)
                                                                          : Json(),
         id});
    cat.conn().commit();
    config.incremental = c.incremental;
    // The row from the case before stays in the catalog, which does no harm because every case has
    // its own path.
    const ClassifyRun run = classify({record(c.name)});
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].file_id, id);
    EXPECT_EQ(run.records[0].incremental_skip, c.skip);
    std::vector<EventType> kinds;
    for (const auto& e : run.events) kinds.push_back(e.event_type);
    std::vector<EventType> expected;
    if (c.first) expected.push_back(*c.first);
    expected.push_back(EventType::FILE_FOUND);
    EXPECT_EQ(kinds, expected);
    // A skipped record has to carry the stored digests and the partial flag, as nothing has
    // computed them in this run. Its first event is FILE_UNCHANGED, which must name the same row.
    if (c.skip) {
      EXPECT_EQ(run.records[0].blake3, b3);
      EXPECT_EQ(run.records[0].sha256, sha);
      EXPECT_EQ(run.records[0].is_partial_hash, true);
      EXPECT_EQ(run.events[0].file_id, id);
      EXPECT_EQ(run.events[0].size_bytes, 10);
    }
    // The refresh keeps the status, whatever was decided.
    EXPECT_EQ(row(id)["status"], c.status);
    // The time is refreshed even where the status is kept: a touched row goes from 1690000000 to
    // 1700000000.
    EXPECT_EQ(row(id)["modified_at"], 1700000000);
  }
}

// The refreshed row is committed before the file is fingerprinted again; a scan that ends there
// leaves it for the next scan, which must not take the new content as the one catalogued.
TEST_F(ClassifyStageTest, ChangedFileInterruptedBeforeItsHashIsNotTakenAsUnchangedNextTime) {
  testing::FileSpec spec;
  spec.path = "/vol/default/notes.txt";
  spec.size_bytes = 10;
  spec.status = FileStatus::kExtracted;
  spec.blake3 = std::string(64, 'a');
  spec.sha256 = std::string(64, 'b');
  const std::int64_t id = cat.add_file(spec);
  config.incremental = true;
  // The row says 10 bytes and the file now has 25, so this run refreshes the row to the new size.
  // Nothing here fingerprints the file afterwards, which plays the part of the interruption.
  ASSERT_EQ(classify({record("notes.txt", 25)}).records.size(), 1u);

  // record() reads the member, so the next record belongs to a new scan. Its size now equals the
  // stored one, and a check of size and time alone would call the file unchanged.
  scan_id = cat.add_scan();
  const ClassifyRun next = classify({record("notes.txt", 25)});
  ASSERT_EQ(next.records.size(), 1u);
  EXPECT_EQ(next.records[0].file_id, id);
  EXPECT_FALSE(next.records[0].incremental_skip);
  ASSERT_FALSE(next.events.empty());
  EXPECT_EQ(next.events[0].event_type, EventType::FILE_MODIFIED);
}

TEST_F(ClassifyStageTest, FilesLookedUpTogetherEachFindTheirOwnRow) {
  // More files than one lookup takes, with a tail that is not a power of two: every third file
  // was catalogued unchanged before, every third changed since, the rest are new.
  const int n = 600;
  std::vector<models::FileRecord> records;
  std::map<std::string, std::int64_t> known_ids;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    records.push_back(record(name));
    // No row is stored for these, so f2.txt, f5.txt and so on arrive as new files.
    if (i % 3 == 2) continue;
    testing::FileSpec spec;
    spec.path = records.back().path;
    // The scanned size is 10 throughout: f0.txt matches its row and is skipped, f1.txt has 11
    // stored and counts as modified.
    spec.size_bytes = i % 3 == 0 ? 10 : 11;
    spec.status = "extracted";
    spec.blake3 = std::string(64, 'a');
    spec.sha256 = std::string(64, 'b');
    known_ids[name] = cat.add_file(spec);
  }
  const ClassifyRun run = classify(records);
  ASSERT_EQ(run.records.size(), static_cast<std::size_t>(n));
  std::set<std::int64_t> ids;
  for (int i = 0; i < n; ++i) {
    const auto& rec = run.records[static_cast<std::size_t>(i)];
    SCOPED_TRACE(rec.filename);
    // Records must leave in the order they came in, although they are looked up in groups.
    EXPECT_EQ(rec.filename, "f" + std::to_string(i) + ".txt");
    EXPECT_EQ(rec.incremental_skip, i % 3 == 0);
    if (i % 3 != 2) {
      EXPECT_EQ(rec.file_id, known_ids.at(rec.filename));
    }
    // Reading the row back by the returned id shows that ids were not swapped within a group; the
    // size shows that the stored 11 was replaced.
    EXPECT_EQ(row(rec.file_id)["path"], rec.path);
    EXPECT_EQ(row(rec.file_id)["size_bytes"], 10);
    ids.insert(rec.file_id);
  }
  // A set as large as the input means no two files were given the same row.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  std::map<EventType, int> kinds;
  for (const auto& e : run.events) ++kinds[e.event_type];
  // Of 600 files, 200 are unchanged and 200 modified; the 200 new ones add nothing but their
  // FILE_FOUND, which all 600 get.
  EXPECT_EQ(kinds[EventType::FILE_UNCHANGED], n / 3);
  EXPECT_EQ(kinds[EventType::FILE_MODIFIED], n / 3);
  EXPECT_EQ(kinds[EventType::FILE_FOUND], n);
}

// Rows of a batch are inserted together; the catalog must hold what writing them one by one gives,
// ids included: a file of another drive amid them, a row known before.
TEST_F(ClassifyStageTest, RowsWrittenTogetherEqualRowsWrittenOneByOne) {
  for (const bool incremental : {true, false}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    CatalogFixture one_by_one;
    CatalogFixture together;
    std::vector<models::FileRecord> records;
    for (int i = 0; i < 300; ++i) records.push_back(record("f" + std::to_string(i) + ".md"));
    // Known from another scan: one changed since, one unchanged but for its scan.
    testing::FileSpec changed;
    changed.path = records[20].path;
    changed.size_bytes = 5;
    testing::FileSpec same;
    same.path = records[30].path;
    same.size_bytes = 10;
    same.inode = 77;
    same.mime_type = "text/markdown";
    same.handler = "document";
    // Both catalogs go through the same calls in the same order, so drives, scans and files get
    // equal ids in each. That is what lets one list of records serve both, and the assertions stop
    // the test if the ids drift from those already in the records.
    for (CatalogFixture* c : {&one_by_one, &together}) {
      ASSERT_EQ(c->default_drive(), cat.default_drive());
      ASSERT_EQ(c->add_scan(), scan_id);
      records[10].drive_id = c->add_drive("/vol/other");
      changed.scan_id = same.scan_id = c->add_scan();
      c->add_file(changed);
      c->add_file(same);
    }
    // As the stage wrote rows before: a row known at lookup is refreshed, any other written.
    for (const auto& rec : records) {
      const std::string mime = extension_to_mime(rec.extension);
      const auto fields = catalog_fields(rec, mime, mime_to_handler(mime));
      // The lookup is made per drive as well as per path, so the file moved to the other drive is
      // searched for there.
      const auto known = stage_queries::known_files(one_by_one.conn(), rec.drive_id, {rec.path});
      if (incremental && !known.empty()) {
        stage_queries::refresh_file_row(one_by_one.conn(), known.begin()->second, fields);
      } else {
        db::write_file_record(one_by_one.conn(), fields, false);
      }
    }
    one_by_one.conn().commit();
    StageHarness h(&together.conn());
    h.config = config;
    h.config.incremental = incremental;
    RecordQueue<models::FileRecord> in(0);
    RecordQueue<models::ClassifiedRecord> out(0);
    testing::feed(in, records);
    ClassifyStage().run(in, out, h.ctx());
    const auto run = testing::drain(out);
    ASSERT_EQ(run.records.size(), records.size());

    // The ids are compared along with the contents, so a batch that inserted the right rows in a
    // different order would fail.
    const char* sql =
        "SELECT id, drive_id, scan_id, path, filename, extension, size_bytes, modified_at, "
        "created_at, inode, mime_type, handler, status FROM files ORDER BY id";
    const auto got = together.conn().query(sql);
    const auto want = one_by_one.conn().query(sql);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
    // The trigram search index is filled alongside the files table and has to agree too, row id by
    // row id.
    EXPECT_EQ(
        together.conn().query("SELECT rowid, filename, path FROM files_trigram ORDER BY 1"),
        one_by_one.conn().query("SELECT rowid, filename, path FROM files_trigram ORDER BY 1"));
  }
}

TEST_F(ClassifyStageTest, CatalogFailureEscapesAfterTheEndMarker) {
  StageHarness h(&cat.conn());
  RecordQueue<models::FileRecord> in(0);
  RecordQueue<models::ClassifiedRecord> out(0);
  testing::feed(in, {record("a.txt")});
  // Closing the connection after feeding makes the stage's first use of the catalog fail.
  cat.conn().close();
  EXPECT_ANY_THROW(ClassifyStage().run(in, out, h.ctx()));
  // Whoever reads the output waits for the end marker, so the stage has to send it even when it
  // leaves by an exception.
  EXPECT_TRUE(testing::drain(out).ended);
}

TEST_F(ClassifyStageTest, StopWhileTheOutputIsFullEndsTheStage) {
  StageHarness h(&cat.conn());
  RecordQueue<models::FileRecord> in(0);
  // Room for a single record: a.txt fills it, and since nothing drains the queue until the stage
  // has ended, the put of b.txt has to block.
  RecordQueue<models::ClassifiedRecord> out(1);
  testing::feed(in, {record("a.txt"), record("b.txt"), record("c.txt")});
  std::thread stage([&] { ClassifyStage().run(in, out, h.ctx()); });
  // b.txt's FILE_FOUND goes out just before its put, which cannot fit while a.txt fills `out`.
  for (int found = 0; found < 2;) {
    const auto event = h.events.get();
    // The comparison adds 1 for a FILE_FOUND and 0 for anything else, so other events are read and
    // passed over.
    found += event && event->event_type == EventType::FILE_FOUND;
  }
  // What the scan's stop does: the signal, then the queues closed.
  h.stop.set();
  out.close();
  stage.join();  // a put that a close did not wake would leave this waiting for ever
  const auto drained = testing::drain(out);
  // b.txt was still waiting to be put and is dropped, and c.txt is not passed on. What was queued
  // before the close can still be drained.
  ASSERT_EQ(drained.records.size(), 1u);
  EXPECT_EQ(drained.records[0].filename, "a.txt");
  EXPECT_TRUE(drained.ended);
}

TEST_F(ClassifyStageTest, StopEndsTheStageWithTheEndMarker) {
  StageHarness h(&cat.conn());
  RecordQueue<models::FileRecord> in(0);
  RecordQueue<models::ClassifiedRecord> out(0);
  testing::feed(in, {record("a.txt"), record("b.txt")}, false);
  // The stop is in force before the stage starts, so it must take nothing: both records are still
  // in the input afterwards.
  h.stop.set();
  ClassifyStage().run(in, out, h.ctx());
  const auto drained = testing::drain(out);
  EXPECT_TRUE(drained.records.empty());
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(in.size(), 2u);
}

}  // namespace
}  // namespace lumatrove::pipeline
