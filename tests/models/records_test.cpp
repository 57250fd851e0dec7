// Tests of the scan records: event kinds, the event's JSON form and the stage-to-stage copies.
#include "lumatrove/models/records.h"

#include <gtest/gtest.h>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/time.h"

namespace lumatrove::models {
namespace {

// Each event type's numeric value is also its index in kEventTypes, so an enumerator added in the
// middle shifts all the later ones. The text comes from the expected list and not from the
// enumerator's name.
TEST(EventTypeTest, ValuesInDeclarationOrderRoundTrip) {
  const std::vector<std::string> expected = {
      "file_found",        "file_extracted",      "file_unchanged",  "file_modified",
      "file_missing",      "file_vision_indexed", "duplicate_found", "insight",
      "stage_change",      "scan_stats",          "error",           "drive_disconnected",
      "drive_reconnected", "scan_paused",         "scan_resumed",    "scan_stopped",
      "scan_complete"};
  // This check is fatal because the loop indexes kEventTypes by positions of the expected list;
  // with a shorter table it would read past the end.
  ASSERT_EQ(kEventTypes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // Pins the number to the position, so reordering the enum without the table, or the table
    // without the enum, fails here.
    EXPECT_EQ(static_cast<std::size_t>(kEventTypes[i]), i);
    EXPECT_EQ(to_string(kEventTypes[i]), expected[i]);
    EXPECT_EQ(parse_event_type(expected[i]), kEventTypes[i]);
  }
}

// Parsing neither trims nor folds case. "scan_stage_change" is refused although the enumerator is
// SCAN_STAGE_CHANGE, because its text is "stage_change"; lower-casing an enumerator's name is
// therefore no way to get its text.
TEST(EventTypeTest, ParseIsExactAndCaseSensitive) {
  for (const char* bad : {"SCAN_COMPLETE", "Scan_complete", "scan_stage_change", "", " error"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_event_type(bad), ValueError);
  }
  EXPECT_NE(to_string(EventType::SCAN_STAGE_CHANGE), "scan_stage_change");
}

TEST(ScanEventTest, FactoryStampsNowAndLeavesEverythingElseAbsent) {
  // Two readings of the same clock enclose the factory call, so the stamp can be checked without
  // knowing its exact value.
  const double before = util::epoch_now();
  const ScanEvent e = ScanEvent::make(EventType::SCAN_COMPLETE, 7, 3);
  const double after = util::epoch_now();
  EXPECT_EQ(e.event_type, EventType::SCAN_COMPLETE);
  EXPECT_EQ(e.scan_id, 7);
  EXPECT_EQ(e.drive_id, 3);
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  // Only the common four members: every optional field stayed absent.
  const Row j = to_json(e);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j["event_type"], "scan_complete");
  EXPECT_EQ(j["scan_id"], 7);
  EXPECT_EQ(j["drive_id"], 3);
  EXPECT_DOUBLE_EQ(j["timestamp"].get<double>(), e.timestamp);
}

// Keys follow a fixed field order, whatever order the members were set in: mount_path is assigned
// first and comes out last, while gps_lat is assigned last and comes out ahead of the two
// duplicate fields.
TEST(ScanEventTest, JsonKeepsFieldOrderAndOmitsAbsentFields) {
  ScanEvent e{.event_type = EventType::DUPLICATE_FOUND, .scan_id = 1, .drive_id = 2};
  e.timestamp = 100.5;
  e.mount_path = "/mnt/a";  // last field, set first
  e.file_id = 9;
  e.duplicate_classification = DuplicateClassification::kScanDuplicate;
  e.duplicate_match_path = "";  // empty text is present, not absent
  e.gps_lat = 1.25;
  const Row j = to_json(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "scan_id", "drive_id", "timestamp",
                                            "file_id", "gps_lat", "duplicate_classification",
                                            "duplicate_match_path", "mount_path"}));
  EXPECT_EQ(j["duplicate_match_path"], "");
  EXPECT_EQ(j["event_type"], "duplicate_found");
}

// The two times have fractions of a quarter and a half, which a double holds exactly, so the
// copies can be compared with plain equality. They also differ from each other, so a copy that
// swapped mtime and ctime would show.
FileRecord sample_file(std::string extension = ".jpg") {
  FileRecord f;
  f.path = "/data/a/IMG_1" + extension;
  f.filename = "IMG_1" + extension;
  f.extension = extension;
  f.size_bytes = 4096;
  f.mtime = 1700000000.25;
  f.ctime = 1700000001.5;
  f.inode = 77;
  f.drive_id = 2;
  f.scan_id = 5;
  return f;
}

// The discovery time is read from the monotonic clock at construction, unlike an event's
// timestamp, which is epoch time. The two must not be compared or subtracted.
TEST(FileRecordTest, DiscoveryTimeIsMonotonicAndExtensionNeverAbsent) {
  const double before = util::monotonic_now();
  const FileRecord f;
  EXPECT_GE(f.discovered_at, before);
  EXPECT_LE(f.discovered_at, util::monotonic_now());
  EXPECT_EQ(f.extension, "");
  // A file without an extension carries empty text through classification, so later stages can
  // read the member without testing for presence.
  const auto c = ClassifiedRecord::from_file_record(sample_file(""), "application/octet-stream",
                                                    Handler::kGeneric, 1);
  EXPECT_EQ(c.extension, "");
}

TEST(FileRecordTest, CopiesCarryEveryFieldThroughTheStages) {
  const FileRecord f = sample_file();
  // The handler goes in as an enum value and is stored as its text, here "photo"; the later stages
  // copy that text.
  const auto c = ClassifiedRecord::from_file_record(f, "image/jpeg", Handler::kPhoto, 41);
  EXPECT_EQ(c.path, f.path);
  EXPECT_EQ(c.filename, f.filename);
  EXPECT_EQ(c.extension, ".jpg");
  EXPECT_EQ(c.size_bytes, 4096);
  EXPECT_EQ(c.mtime, f.mtime);
  EXPECT_EQ(c.ctime, f.ctime);
  EXPECT_EQ(c.inode, 77);
  EXPECT_EQ(c.drive_id, 2);
  EXPECT_EQ(c.scan_id, 5);
  EXPECT_EQ(c.discovered_at, f.discovered_at);
  EXPECT_EQ(c.mime_type, "image/jpeg");
  EXPECT_EQ(c.handler, "photo");
  EXPECT_EQ(c.file_id, 41);
  EXPECT_FALSE(c.incremental_skip);
  // Classification leaves both digests absent. A new file gets them only when the hashed record is
  // built.
  EXPECT_FALSE(c.blake3 || c.sha256 || c.is_partial_hash);

  // Built from the classified record and not from the file record, so a field lost in one copy is
  // lost to every stage after it.
  const auto h = HashedRecord::from_classified(c, "b3hex", "shahex", true, 12);
  EXPECT_EQ(h.path, f.path);
  EXPECT_EQ(h.ctime, f.ctime);
  EXPECT_EQ(h.discovered_at, f.discovered_at);
  EXPECT_EQ(h.mime_type, "image/jpeg");
  EXPECT_EQ(h.handler, "photo");
  EXPECT_EQ(h.file_id, 41);
  EXPECT_EQ(h.blake3, "b3hex");
  EXPECT_EQ(h.sha256, "shahex");
  EXPECT_TRUE(h.is_partial_hash);
  EXPECT_EQ(h.hash_duration_ms, 12);
  EXPECT_FALSE(h.incremental_skip);

  // The inode and scan id are not checked on the hashed record; finding them here proves that both
  // copies carried them.
  const auto x = ExtractedRecord::from_hashed(h, 1700000500.75);
  EXPECT_EQ(x.path, f.path);
  EXPECT_EQ(x.inode, 77);
  EXPECT_EQ(x.scan_id, 5);
  EXPECT_EQ(x.file_id, 41);
  EXPECT_EQ(x.blake3, "b3hex");
  EXPECT_EQ(x.sha256, "shahex");
  EXPECT_TRUE(x.is_partial_hash);
  EXPECT_EQ(x.hash_duration_ms, 12);
  EXPECT_EQ(x.extracted_at, 1700000500.75);
  EXPECT_FALSE(x.incremental_skip);
}

// An unchanged file still travels through the hash and extract records, marked by
// incremental_skip. The mark has to survive both copies, or the last stage would see an ordinary
// file.
TEST(FileRecordTest, UnchangedFileKeepsIncrementalSkipThroughHashAndExtract) {
  auto c = ClassifiedRecord::from_file_record(sample_file(), "image/jpeg", Handler::kPhoto, 41);
  c.incremental_skip = true;
  c.blake3 = "stored-b3";
  c.sha256 = "stored-sha";
  c.is_partial_hash = false;
  // The digests are arguments and are not taken from the classified record, so the stored ones are
  // handed over explicitly. Dereferencing them is valid because both were set just above. The
  // duration is 0 as nothing was hashed.
  const auto h = HashedRecord::from_classified(c, *c.blake3, *c.sha256, false, 0);
  EXPECT_TRUE(h.incremental_skip);
  EXPECT_EQ(h.hash_duration_ms, 0);
  const auto x = ExtractedRecord::from_hashed(h, 1.0);
  EXPECT_TRUE(x.incremental_skip);
}

// Success means that the error is absent, whatever else is set. Missing digests still count as
// success, full digests with "boom" as failure, and so does an error that is present but empty.
// Code reporting success must leave the error unset and not assign "".
TEST(HashResultTest, OnlyTheErrorTextDecidesSuccess) {
  HashResult empty_digests{.file_id = 1};
  EXPECT_TRUE(empty_digests.success());
  HashResult failed{.file_id = 1, .blake3 = "abc", .sha256 = "def", .error = "boom"};
  EXPECT_FALSE(failed.success());
  HashResult empty_error{.file_id = 1, .error = ""};
  EXPECT_FALSE(empty_error.success());
}

TEST(ExtractResultTest, DefaultsAreAnEmptyMetadataObjectAndSupported) {
  const ExtractResult r{.file_id = 3, .handler = "generic", .success = true};
  EXPECT_FALSE(r.unsupported);
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_FALSE(r.error || r.error_type || r.extracted_text || r.insight_text || r.insight_source);
}

// Merging overwrites member by member, and only with members present in the argument. Here
// insight_source goes from "filename" to "exif", while insight_text stays "A" because the argument
// has none. A latitude of 0.0 is a present value and is taken over.
TEST(FileMetadataTest, MergeNeverLetsAnEmptyMemberEraseAValue) {
  FileMetadata merged{.insight_text = "A", .insight_source = "filename"};
  merged.merge({.title = "T", .gps_lat = 0.0, .insight_source = "exif"});
  EXPECT_EQ(merged.to_json().dump(),
            R"({"title":"T","gps_lat":0.0,"insight_text":"A","insight_source":"exif"})");
}

// A null column and an unknown one are skipped without error, and an integer is accepted for a
// floating-point column, so 5 is written back as 5.0. The output follows the field order, with iso
// last although it was read first.
TEST(FileMetadataTest, ReadsColumnsOfTheRightTypeOnly) {
  const FileMetadata m = FileMetadata::from_json(
      Json::parse(R"({"iso": 200, "gps_lat": 5, "title": "T", "camera_make": null, "x": 1})"));
  EXPECT_EQ(m.to_json().dump(), R"({"title":"T","gps_lat":5.0,"iso":200})");
  // Nothing is rounded, wrapped or converted from text: 2.5 is not whole, and 1e300 and
  // 18446744073709551615 (2^64 - 1) lie beyond a signed 64-bit integer. The last input is valid
  // JSON but not an object.
  for (const char* bad :
       {R"({"iso": 2.5})", R"({"iso": 1e300})", R"({"iso": "200"})",
        R"({"iso": 18446744073709551615})", R"({"title": 7})", R"({"gps_lat": "north"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(FileMetadata::from_json(Json::parse(bad)), ValueError);
  }
}

}  // namespace
}  // namespace lumatrove::models
