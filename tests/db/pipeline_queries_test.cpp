// Tests of the scan's catalog writes: rows, refreshes, counters, commit boundaries, missing files.
#include "lumatrove/db/pipeline_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/server/catalog_json.h"
#include "lumatrove/system/constants.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;

// Builds a complete record so that a test changes only the fields it is about. The filename is
// what follows the last slash, so "/vol/default/a.jpg" gives "a.jpg". For a path without a slash,
// find_last_of returns npos, npos + 1 wraps to 0 and the whole path is the filename.
FileRecordFields record(std::int64_t drive, std::int64_t scan, const std::string& path) {
  FileRecordFields r;
  r.drive_id = drive;
  r.scan_id = scan;
  r.path = path;
  r.filename = path.substr(path.find_last_of('/') + 1);
  r.extension = ".jpg";
  r.size_bytes = 100;
  r.mtime = 1000.75;  // stored as whole seconds
  // Read back later as created_at, which keeps this first value across a rescan.
  r.ctime = 900;
  r.inode = 5;
  r.mime_type = "image/jpeg";
  r.handler = Handler::kPhoto;
  return r;
}

TEST(DriveAndScanRows, KnownMountPathKeepsItsRow) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto id = get_or_create_drive(conn, "/media/usb",
                                      {.label = "USB", .serial_number = "S1", .total_bytes = 64});
  // The mount path alone decides the match. A different label and serial number neither make a
  // second row nor overwrite the stored ones, so the checks below still read "USB", "S1" and 64.
  EXPECT_EQ(get_or_create_drive(conn, "/media/usb", {.label = "Other", .serial_number = "S2"}), id);
  const auto row = conn.query_one("SELECT * FROM drives WHERE id = ?", {id});
  EXPECT_EQ((*row)["label"], "USB");
  EXPECT_EQ((*row)["serial_number"], "S1");
  EXPECT_EQ((*row)["total_bytes"], 64);
  EXPECT_EQ((*row)["repository_type"], RepositoryType::kOther);
  // No transaction is left open, so the caller has nothing to commit after registering a drive.
  EXPECT_FALSE(conn.in_transaction());

  // The root path is stored as given, trailing slash included, although the drive was registered
  // without one.
  const auto scan = create_scan(conn, id, "/media/usb/");
  const auto s = conn.query_one("SELECT * FROM scans WHERE id = ?", {scan});
  EXPECT_EQ((*s)["status"], ScanStatus::kRunning);
  EXPECT_EQ((*s)["root_path"], "/media/usb/");
  EXPECT_TRUE((*s)["config_json"].is_null());
  EXPECT_TRUE((*s)["started_at"].is_number_integer());
}

TEST(DriveAndScanRows, StatusStampsAndSummaries) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto drive = cat.default_drive();
  // One row per final status, with the time stamps it must set. Of the six, "complete" alone fills
  // completed_at and "paused" alone fills paused_at; the other four leave both null.
  struct Case {
    const char* status;
    bool completed;
    bool paused;
  };
  for (const Case c : {Case{"complete", true, false}, Case{"paused", false, true},
                       Case{"failed", false, false}, Case{"stopped", false, false},
                       Case{"partial", false, false}, Case{"interrupted", false, false}}) {
    SCOPED_TRACE(c.status);
    // Each case gets a new scan, so a stamp set by an earlier status can't show up in a later one.
    const auto scan = create_scan(conn, drive, "/vol/default");
    // The summary is 600 characters long, past the limit of 500, so each case also checks the cut.
    update_scan_status(conn, scan, c.status, std::string(600, 'e'));
    const auto row = conn.query_one("SELECT * FROM scans WHERE id = ?", {scan});
    EXPECT_EQ((*row)["status"], c.status);
    EXPECT_EQ(!(*row)["completed_at"].is_null(), c.completed);
    EXPECT_EQ(!(*row)["paused_at"].is_null(), c.paused);
    EXPECT_EQ((*row)["error_summary"], std::string(500, 'e'));
    // Without a summary the stored one stays.
    update_scan_status(conn, scan, "running");
    EXPECT_EQ(conn.scalar("SELECT error_summary FROM scans WHERE id = ?", {scan}),
              std::string(500, 'e'));
  }
  // Cut by characters, not bytes.
  const auto scan = create_scan(conn, drive, "/vol/default");
  // Each "é" takes two bytes in UTF-8, so 510 of them are 1020 bytes. A cut at 500 bytes would
  // leave 250 characters, while the expected 500 characters take 1000 bytes. SQLite's length()
  // counts characters for text, which is why the check is made in SQL and not with size().
  std::string accented;
  for (int i = 0; i < 510; ++i) accented += "é";
  update_scan_status(conn, scan, "failed", accented);
  EXPECT_EQ(conn.scalar("SELECT length(error_summary) FROM scans WHERE id = ?", {scan}), 500);
  // An unknown scan id is not an error: the call returns without throwing.
  EXPECT_NO_THROW(update_scan_status(conn, 9999, "complete"));
}

// Tells a counter that was not given from one given as 0. The first keeps its stored value, the
// second overwrites it.
TEST(DriveAndScanRows, StatsWriteOnlyGivenCounters) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto scan = cat.add_scan();
  // Starts from values other than zero. With fresh counters, an update that wrongly reset the ones
  // left out could not be noticed.
  conn.execute("UPDATE scans SET files_errored = 7, files_hashed = 3 WHERE id = ?", {scan});
  conn.commit();
  update_scan_stats(conn, scan, {});
  EXPECT_EQ(conn.scalar("SELECT files_errored FROM scans WHERE id = ?", {scan}), 7);
  // files_errored goes from 7 to 0 because 0 was given, while files_hashed was left out and stays
  // 3.
  update_scan_stats(conn, scan, {.files_discovered = 12, .files_errored = 0});
  const auto row = conn.query_one("SELECT * FROM scans WHERE id = ?", {scan});
  EXPECT_EQ((*row)["files_discovered"], 12);
  EXPECT_EQ((*row)["files_errored"], 0);
  EXPECT_EQ((*row)["files_hashed"], 3);
  EXPECT_FALSE(conn.in_transaction());
}

// Writes one path three times: new, then with changed size and time, then with only its name
// changed. The row id must stay the same throughout, since other tables refer to the file by it.
TEST(WriteFileRecord, RescanRefreshesDiskFactsAndDropsTheDigestsOfChangedContent) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto drive = cat.default_drive();
  const auto scan1 = cat.add_scan(drive);
  auto r = record(drive, scan1, "/vol/default/a.jpg");
  const auto id = write_file_record(conn, r);
  // Storing the digests also moves the row to "hashed", which the next check reads.
  update_file_hash(conn, id, "b3", "s2", true);
  auto first = conn.query_one("SELECT * FROM files WHERE id = ?", {id});
  EXPECT_EQ((*first)["status"], FileStatus::kHashed);
  EXPECT_EQ((*first)["modified_at"], 1000);

  // The rescan changes every field except drive and path, the two that identify the row.
  const auto scan2 = cat.add_scan(drive);
  r.scan_id = scan2;
  r.size_bytes = 200;
  r.mtime = 2000.5;
  r.ctime = 1900;
  r.inode = 6;
  r.filename = "A.JPG";
  r.extension = ".jpeg";
  r.mime_type = "image/x";
  r.handler = Handler::kGeneric;
  // The same drive and path return the first id, so the row was updated in place and not inserted
  // again.
  EXPECT_EQ(write_file_record(conn, r), id);
  const auto row = conn.query_one("SELECT * FROM files WHERE id = ?", {id});
  EXPECT_EQ((*row)["scan_id"], scan2);
  EXPECT_EQ((*row)["size_bytes"], 200);
  EXPECT_EQ((*row)["modified_at"], 2000);
  EXPECT_EQ((*row)["inode"], 6);
  EXPECT_EQ((*row)["filename"], "A.JPG");
  EXPECT_EQ((*row)["extension"], ".jpeg");
  EXPECT_EQ((*row)["mime_type"], "image/x");
  EXPECT_EQ((*row)["handler"], Handler::kGeneric);
  // ctime was 1900 in this write, yet the stored value stays at 900: created_at is set by the
  // first write and not refreshed.
  EXPECT_EQ((*row)["created_at"], 900);
  // The status isn't put back when the content changes. The emptied digests below are what shows
  // that the file needs hashing again.
  EXPECT_EQ((*row)["status"], FileStatus::kHashed);
  // The digests were of the earlier content: a scan stopped before the file is fingerprinted
  // again must not leave it looking unchanged with them.
  EXPECT_TRUE((*row)["blake3"].is_null());
  EXPECT_TRUE((*row)["sha256"].is_null());
  EXPECT_FALSE(conn.in_transaction());
  // Found again with the same size and time, it keeps the digests it has.
  update_file_hash(conn, id, "b3", "s2", true);
  // Size and time stay at 200 and 2000.5. The row holds 2000, so the comparison has to be made in
  // whole seconds; against the raw 2000.5 the file would look changed and lose its digests.
  r.filename = "a.jpg";
  EXPECT_EQ(write_file_record(conn, r), id);
  const auto same = conn.query_one("SELECT * FROM files WHERE id = ?", {id});
  EXPECT_EQ((*same)["filename"], "a.jpg");
  EXPECT_EQ((*same)["blake3"], "b3");
  EXPECT_EQ((*same)["sha256"], "s2");
  EXPECT_EQ((*same)["is_partial_hash"], 1);
  // The same path on another drive is another file.
  const auto other_drive = cat.add_drive("/vol/other");
  // The path text and the scan are the same as before and only the drive differs, so uniqueness
  // holds per drive and not per path.
  EXPECT_NE(write_file_record(conn, record(other_drive, scan2, "/vol/default/a.jpg")), id);
}

TEST(FileErrors, LoggedErrorStaysPendingUntilTheCallerCommits) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  // A second connection sees committed data only, which makes it the witness for what is still
  // pending on the first.
  Connection reader = cat.open_second();
  const auto id = cat.add_file();
  // The fixture chose a scan for the file, so its id is read back from the row.
  const auto scan = conn.scalar("SELECT scan_id FROM files WHERE id = ?", {id}).get<std::int64_t>();
  log_file_error(conn, id, scan, Stage::kExtract, "FileReadError", std::string(700, 'm'));
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM file_errors"), 0);
  // This call commits, and with it the error row logged above. The two are meant to run in this
  // order, so that the error entry and the file's failed status appear together.
  update_file_error_status(conn, id, Stage::kExtract, "FileReadError", std::string(700, 'm'));
  EXPECT_FALSE(conn.in_transaction());
  const auto err = reader.query_one("SELECT * FROM file_errors");
  EXPECT_EQ((*err)["stage"], Stage::kExtract);
  EXPECT_EQ((*err)["error_type"], "FileReadError");
  // The 700 characters are cut to 500, both here and in the file's own last_error_message. The
  // text is ASCII, so size() in bytes equals the number of characters.
  EXPECT_EQ((*err)["error_message"].get<std::string>().size(), 500u);
  EXPECT_EQ((*err)["retry_count"], 0);
  const auto file = reader.query_one("SELECT * FROM files WHERE id = ?", {id});
  // A "FileReadError" becomes the I/O error status on the file.
  EXPECT_EQ((*file)["status"], FileStatus::kIoError);
  EXPECT_EQ((*file)["last_error_stage"], Stage::kExtract);
  EXPECT_EQ((*file)["last_error_message"].get<std::string>().size(), 500u);
}

// Follows one digest from a pair to a group of three. The group's counts are kept by
// get_or_create_duplicate_group, while link_file_to_duplicate_group sets the file's reference to
// the group.
TEST(Duplicates, GroupGrowsAndLookupsFindOtherFiles) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto a = cat.add_file({.blake3 = "d1", .sha256 = "s"});
  const auto b = cat.add_file({.status = FileStatus::kRemoved, .blake3 = "d1", .sha256 = "s"});
  EXPECT_EQ(find_duplicate_file_id(conn, "d1", a), b) << "removed files match too";
  // The file asking is left out of its own search, so each of the two finds the other. Without
  // that rule a lookup could return the file itself as its duplicate.
  EXPECT_EQ(find_duplicate_file_id(conn, "d1", b), a);
  EXPECT_EQ(find_duplicate_file_id(conn, "zz", a), std::nullopt);
  EXPECT_EQ(get_file_path(conn, a), conn.scalar("SELECT path FROM files WHERE id = ?", {a}));
  EXPECT_EQ(get_file_path(conn, 9999), std::nullopt);

  // Creating the group counts the pair at once: a, which is passed in, and the earlier file with
  // the same digest. That gives 2 members and 2 × 100 = 200 bytes before either file is linked.
  const auto first = get_or_create_duplicate_group(conn, "d1", true, 100, a);
  EXPECT_TRUE(first.created);
  auto g = conn.query_one("SELECT * FROM duplicate_groups WHERE id = ?", {first.group_id});
  EXPECT_EQ((*g)["member_count"], 2);
  EXPECT_EQ((*g)["total_size_bytes"], 200);
  EXPECT_EQ((*g)["group_type"], "exact");
  link_file_to_duplicate_group(conn, a, first.group_id);
  link_file_to_duplicate_group(conn, b, first.group_id);
  EXPECT_EQ(conn.scalar("SELECT duplicate_group_id FROM files WHERE id = ?", {a}), first.group_id);
  // Linking a file id that doesn't exist passes without an error.
  EXPECT_NO_THROW(link_file_to_duplicate_group(conn, 9999, first.group_id));

  const auto c = cat.add_file({.blake3 = "d1", .sha256 = "s"});
  // c isn't linked yet, so it counts as a new member: 2 + 1 = 3 and 200 + 100 = 300. The partial
  // flag passed here is false, but the group keeps the true it was created with.
  const auto second = get_or_create_duplicate_group(conn, "d1", false, 100, c);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.group_id, first.group_id);
  // Linking comes after the count and adds nothing to it: the group still reads 3 members below.
  link_file_to_duplicate_group(conn, c, second.group_id);
  g = conn.query_one("SELECT * FROM duplicate_groups WHERE id = ?", {first.group_id});
  EXPECT_EQ((*g)["member_count"], 3);
  EXPECT_EQ((*g)["total_size_bytes"], 300);
  EXPECT_EQ((*g)["is_partial_hash"], 1) << "the stored partial flag is kept";
  EXPECT_FALSE(conn.in_transaction());
}

// A repeated run may offer a file that is in the group already. Counting it again would raise the
// totals each time, although no file was added.
TEST(Duplicates, AddingAMemberAgainLeavesTheGroupAsItWas) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto a = cat.add_file({.blake3 = "d1", .sha256 = "s"});
  const auto b = cat.add_file({.blake3 = "d1", .sha256 = "s"});
  const auto group = get_or_create_duplicate_group(conn, "d1", false, 100, b);
  // These links are what make the files known members. An unlinked file with the same digest, like
  // c in the test above, would raise the count.
  link_file_to_duplicate_group(conn, a, group.group_id);
  link_file_to_duplicate_group(conn, b, group.group_id);
  // Both members come again, one of them twice. If each call counted, the group would end with 5
  // members and 500 bytes in place of 2 and 200.
  for (const auto member : {a, b, b}) {
    const auto again = get_or_create_duplicate_group(conn, "d1", false, 100, member);
    EXPECT_EQ(again.group_id, group.group_id);
    EXPECT_FALSE(again.created);
  }
  const auto g = conn.query_one("SELECT * FROM duplicate_groups WHERE id = ?", {group.group_id});
  EXPECT_EQ((*g)["member_count"], 2);
  EXPECT_EQ((*g)["total_size_bytes"], 200);
}

// A file may reuse earlier work only if its row is fully extracted and path, drive, size and time
// all agree. Each status is tried with otherwise matching facts, so the status alone decides the
// result.
TEST(FindPriorProcessedFile, OnlyExtractedRowsWithSameFacts) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto drive = cat.default_drive();
  struct Case {
    const char* status;
    bool found;
  };
  int n = 0;
  // A row left "hashed" was interrupted before its extraction: it is not finished.
  for (const Case c : {Case{FileStatus::kHashed, false}, Case{FileStatus::kExtracted, true},
                       Case{FileStatus::kUnsupported, false}, Case{FileStatus::kSkipped, false},
                       Case{FileStatus::kIoError, false}, Case{FileStatus::kCataloged, false},
                       Case{FileStatus::kRemoved, false}}) {
    SCOPED_TRACE(c.status);
    // Each case has a path of its own, p1 to p7, so an extracted row can't answer for another
    // status.
    const std::string path = "/vol/default/p" + std::to_string(++n);
    cat.add_file({.path = path,
                  .size_bytes = 10,
                  .modified_at = 77,
                  .status = c.status,
                  .blake3 = "b",
                  .sha256 = "s",
                  .is_partial_hash = true});
    const auto prior = find_prior_processed_file(conn, path, drive, 10, 77);
    ASSERT_EQ(prior.has_value(), c.found);
    // The remaining checks read the result and need a row; six of the seven cases stop here.
    if (!prior) continue;
    EXPECT_EQ(prior->blake3, "b");
    EXPECT_EQ(prior->sha256, "s");
    EXPECT_TRUE(prior->is_partial_hash);
    // One differing fact is enough to refuse the match: 11 bytes against 10 here, and second 78
    // against 77 below.
    EXPECT_FALSE(find_prior_processed_file(conn, path, drive, 11, 77));
    EXPECT_FALSE(find_prior_processed_file(conn, path, drive, 10, 78));
  }
}

// Guards the link between the C++ record and the SQL table. A column added to one and not the
// other, or put in another position, makes the two lists differ.
TEST(Metadata, TheRecordHasAMemberForEveryColumnInTableOrder) {
  CatalogFixture cat;
  std::vector<std::string> table;
  for (const Row& column : cat.conn().query("PRAGMA table_info(file_metadata)")) {
    // file_id is the row's key and is not among the record's members, so it is left out of the
    // comparison.
    if (column["name"] != "file_id") table.push_back(column["name"]);
  }
  std::vector<std::string> record;
  // The visitor is called with the column's name and a second argument; only the name matters
  // here, and the order of the calls is the order being tested.
  models::FileMetadata::for_each_column(
      [&](const char* column, auto) { record.emplace_back(column); });
  EXPECT_EQ(record, table);
}

// Checks the SQLite storage type as well as the value, because a number bound as text could still
// look right when read back.
TEST(Metadata, ARecordReplacesTheWholeRowWithTypedValues) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto id = cat.add_file();
  write_file_metadata(conn, prepare_file_metadata(id, {.title = "Harbour",
                                                       .word_count = 3,
                                                       .gps_lat = 48.5,
                                                       .gps_lon = 2.0,
                                                       .iso = 400,
                                                       .exif_orientation = 6}));
  const std::string types =
      "SELECT typeof(title) AS title, typeof(word_count) AS words, typeof(gps_lat) AS lat, "
      "typeof(gps_lon) AS lon, typeof(iso) AS iso, typeof(exif_orientation) AS turn, "
      "typeof(author) AS author, confidence FROM file_metadata WHERE file_id = ?";
  // Comparing the dumped row checks names, order and types in one go. gps_lon was given as 2.0 and
  // must stay "real" although it has no fraction. Members not set are stored as null, except
  // confidence, which becomes 0.0.
  EXPECT_EQ(conn.query_one(types, {id})->dump(),
            R"({"title":"text","words":"integer","lat":"real","lon":"real","iso":"integer",)"
            R"("turn":"integer","author":"null","confidence":0.0})");
  EXPECT_EQ(conn.scalar("SELECT gps_lon FROM file_metadata WHERE file_id = ?", {id}), 2.0);

  // The second record sets neither title nor coordinates, so the first record's values must not
  // survive.
  write_file_metadata(conn, prepare_file_metadata(id, {.author = "Kim", .confidence = 0.7}));
  const auto row = conn.query_one("SELECT * FROM file_metadata WHERE file_id = ?", {id});
  EXPECT_TRUE((*row)["title"].is_null()) << "a whole-row write erases the rest";
  EXPECT_EQ((*row)["author"], "Kim");
  EXPECT_EQ((*row)["confidence"], 0.7);
  EXPECT_FALSE(conn.in_transaction());
}

// Contrasts the two ways to write by column name: write_file_metadata replaces the row,
// update_file_metadata_columns touches only the columns it is given. Using the first for a small
// change would lose everything else in the row.
TEST(Metadata, WholeRowWriteVersusTargetedUpdate) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto id = cat.add_file();
  // "bogus" is not a column of the table. Unknown names are skipped without an error and the known
  // ones are still written.
  write_file_metadata(conn, id, {{"camera_make", "Leica"}, {"confidence", 0.7}, {"bogus", 1}});
  write_file_metadata(conn, id, {{"title", "Harbour"}});
  auto row = conn.query_one("SELECT * FROM file_metadata WHERE file_id = ?", {id});
  EXPECT_EQ((*row)["title"], "Harbour");
  EXPECT_TRUE((*row)["camera_make"].is_null()) << "a whole-row write erases the rest";
  // The 0.7 from the first write is gone as well: a confidence that isn't given falls back to 0.0,
  // not to null and not to the old value.
  EXPECT_EQ((*row)["confidence"], 0.0);

  write_file_metadata(conn, id, {{"camera_make", "Leica"}});
  // Only thumbnail_path changes, so camera_make from the write above must still be there. The
  // unknown "nope" is skipped.
  update_file_metadata_columns(conn, id, {{"thumbnail_path", "/t/1.jpg"}, {"nope", 2}});
  row = conn.query_one("SELECT * FROM file_metadata WHERE file_id = ?", {id});
  EXPECT_EQ((*row)["camera_make"], "Leica");
  EXPECT_EQ((*row)["thumbnail_path"], "/t/1.jpg");

  const auto other = cat.add_file();
  // With no known column left there is nothing to write, and no empty metadata row is created for
  // the file.
  update_file_metadata_columns(conn, other, {{"not_a_column", 1}});
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM file_metadata WHERE file_id = ?", {other}), 0);
  // One known column is enough: the file has no metadata row yet, so the update creates it.
  update_file_metadata_columns(conn, other, {{"exif_orientation", 6}});
  EXPECT_EQ(conn.scalar("SELECT exif_orientation FROM file_metadata WHERE file_id = ?", {other}),
            6);
  EXPECT_FALSE(conn.in_transaction());
}

// Prepared metadata rows written together end as writing them one by one leaves them: more than
// one statement's worth and a count that is not a power of two, files indexed already with text
// of their earlier rows, a file written twice (the later row replaces the earlier), and a row of
// another statement text among them. Each row holds its values again afterwards.
TEST(Metadata, RowsWrittenTogetherEqualRowsWrittenOneByOne) {
  // Builds the same files and rows in whichever catalog it is given. Both fixtures start empty and
  // add files in the same order, so their ids agree and whole tables can be compared later.
  auto rows_for = [](CatalogFixture& cat) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < kMetadataRowsBatch + 7; ++i) ids.push_back(cat.add_file());
    // Every second file gets an earlier row and an index entry, so the later writes meet both
    // cases: replacing an indexed row and inserting a new one.
    for (std::size_t i = 0; i < ids.size(); i += 2) {
      write_file_metadata(cat.conn(), prepare_file_metadata(ids[i], {.title = "earlier harbour"}),
                          false);
      index_file_text(cat.conn(), ids[i]);
    }
    cat.conn().commit();
    std::vector<FileMetadataRow> rows;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      models::FileMetadata m;
      m.title = "title " + std::to_string(i);
      // Setting some members only on every third or fifth row mixes nulls with values, and the
      // text length differs from row to row. Values shifted by one row or column would then show
      // in the comparison.
      if (i % 3 == 0) m.extracted_text = std::string(1000 + i, 'x');
      if (i % 5 == 0) m.iso = static_cast<std::int64_t>(i);
      rows.push_back(prepare_file_metadata(ids[i], std::move(m)));
    }
    // A second row for the file of rows[4], placed at the end. It sets only the author, so the
    // title from the first must be gone.
    rows.push_back(prepare_file_metadata(ids[4], {.author = "Kim"}));
    FileMetadataRow odd = prepare_file_metadata(ids[9], {.title = "own text"});
    odd.sql += " ";  // another statement text: written on its own, in its place
    // Position 20 lies behind the ordinary row of ids[9], so this one must win for that file. The
    // insert needs at least 20 rows to be present, which holds if kMetadataRowsBatch is 12 or
    // more. Index 4, used further down, is not shifted by it.
    rows.insert(rows.begin() + 20, std::move(odd));
    return rows;
  };
  CatalogFixture single, together;
  auto single_rows = rows_for(single);
  for (const auto& row : single_rows) write_file_metadata(single.conn(), row, false);
  single.conn().commit();
  auto together_rows = rows_for(together);
  // The pointers refer to elements of together_rows, so that vector must not grow or shrink until
  // the write is done.
  std::vector<FileMetadataRow*> pointers;
  for (auto& row : together_rows) pointers.push_back(&row);
  write_file_metadata_rows(together.conn(), pointers);
  EXPECT_TRUE(together.conn().in_transaction()) << "never commits";
  together.conn().commit();

  for (CatalogFixture* cat : {&single, &together}) {
    for (const Row& file : cat->conn().query("SELECT id FROM files")) {
      // A replaced row is out of the index until it is indexed again, so both catalogs index every
      // file before their search results are compared.
      index_file_text(cat->conn(), file["id"].get<std::int64_t>());
    }
    cat->conn().commit();
    EXPECT_NO_THROW(
        cat->conn().execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
  }
  const std::string all = "SELECT * FROM file_metadata ORDER BY file_id";
  EXPECT_EQ(together.conn().query(all), single.conn().query(all));
  const std::string found = "SELECT rowid FROM fts_index WHERE fts_index MATCH ? ORDER BY rowid";
  // "title" matches many files, "kim" the one row written twice, and "harbour" only text that has
  // since been replaced.
  for (const char* word : {"harbour", "title", "kim"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(together.conn().query(found, {word}), single.conn().query(found, {word}));
  }
  EXPECT_TRUE(together.conn().query(found, {"harbour"}).empty()) << "earlier text is gone";
  // The file written twice keeps its later row alone.
  EXPECT_EQ(together.conn().query_one("SELECT title, author FROM file_metadata WHERE file_id = ?",
                                      {together_rows[4].values[0]})
                ->dump(),
            R"({"title":null,"author":"Kim"})");
  // Compared with the rows of the other catalog, which were written singly and hold the same input
  // values.
  for (std::size_t i = 0; i < together_rows.size(); ++i) {
    EXPECT_EQ(together_rows[i].values, single_rows[i].values) << "row " << i;
  }
}

// Many rows set in one statement end as setting them one by one leaves them: more than one
// statement's worth, and a count that is not a power of two; rows not named stay as they were.
TEST(ExtractedStatus, ManyRowsAtOnceEqualOneByOne) {
  // Adds 45 files more than one statement takes, with two kinds of handler in turn, and then one
  // hashed file whose id isn't put in the list. That last file shows whether the update reaches
  // rows it was not given.
  auto fill = [](CatalogFixture& cat, std::vector<std::int64_t>& ids, std::int64_t& left_alone) {
    const std::int64_t scan = cat.add_scan();
    for (std::size_t i = 0; i < kExtractedStatusBatch + 45; ++i) {
      FileSpec f;
      f.scan_id = scan;
      f.status = FileStatus::kHashed;
      f.handler = i % 2 ? Handler::kDocument : Handler::kPhoto;
      ids.push_back(cat.add_file(f));
    }
    FileSpec other;
    other.status = FileStatus::kHashed;
    left_alone = cat.add_file(other);
  };
  // Reduces the scan id to "equals the file's own scan" and the time to "is set". The two catalogs
  // are filled at different moments, so comparing the raw times could fail without a real
  // difference.
  auto rows = [](CatalogFixture& cat) {
    return cat.conn().query(
        "SELECT id, status, extracted_scan_id = scan_id AS own_scan, extracted_at IS NOT NULL AS "
        "stamped FROM files ORDER BY id");
  };
  CatalogFixture single, batched;
  std::vector<std::int64_t> single_ids, batched_ids;
  std::int64_t single_other = 0, batched_other = 0;
  fill(single, single_ids, single_other);
  fill(batched, batched_ids, batched_other);
  for (const std::int64_t id : single_ids) update_file_extracted_status(single.conn(), id, false);
  single.conn().commit();
  update_files_extracted_status(batched.conn(), batched_ids);
  EXPECT_TRUE(batched.conn().in_transaction()) << "never commits";
  batched.conn().commit();

  const auto expected = rows(single);
  EXPECT_EQ(rows(batched), expected);
  EXPECT_EQ(batched.conn().scalar("SELECT status FROM files WHERE id = ?", {batched_other}),
            FileStatus::kHashed);
  // All statements of one call share a single time stamp. The file left alone has none, and
  // COUNT(DISTINCT) ignores null.
  EXPECT_EQ(batched.conn().scalar("SELECT COUNT(DISTINCT extracted_at) FROM files"), 1);
  // An empty list must not open a transaction, as the caller would then hold one without having
  // written anything.
  update_files_extracted_status(batched.conn(), {});
  EXPECT_FALSE(batched.conn().in_transaction());
}

// The full-text index reads its text from the file's rows, and is told exactly what it indexed on
// every change of them: after many rewrites, updates, renames and removals of rows, in one
// transaction and across commits, the index is whole, holds one row per indexed file and answers
// as a table freshly filled from the same rows does.
TEST(FullTextIndex, FollowsEveryChangeOfTheRowsItIndexes) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  // One file row is deleted with its metadata row in place, which the catalog's own writers never
  // do.
  conn.execute("PRAGMA foreign_keys = OFF");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(cat.add_file());
  // Picks six different words out of eight, in a fixed order for each n. For n = 0 the positions
  // are 0, 3, 6, 1, 4, 7, which gives "harbour ledger north lantern meadow haven". Steps of 3
  // don't repeat within eight, so no word occurs twice in one text.
  const auto words = [](int n) {
    static const std::vector<std::string> pool = {"harbour", "lantern", "quiet", "ledger",
                                                  "meadow",  "copper",  "north", "haven"};
    std::string out;
    for (int i = 0; i < 6; ++i) out += pool[static_cast<std::size_t>((n * 7 + i * 3) % 8)] + " ";
    return out;
  };
  // Tests the index in two ways: FTS5's own integrity check, which raises an error on a damaged
  // index, and a comparison with a new table filled from the same rows. The second also catches
  // statistics that are off while the matches are still right.
  const auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_NO_THROW(conn.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')"));
    // A catalog of its own beside the fixture's, filled again at every check.
    Connection fresh = open_db(cat.dir() / "fresh.db");
    // The database file stays on disk between calls, so the table from the previous check has to
    // go first.
    fresh.execute("DROP TABLE IF EXISTS t");
    fresh.execute(
        "CREATE VIRTUAL TABLE t USING fts5(file_id UNINDEXED, filename, extracted_text, title, "
        "author, insight_text, gps_location, tokenize = 'porter unicode61')");
    // The rowid is copied too, since it breaks ties in the ranking below and both tables must
    // break them alike.
    for (const auto& row : conn.query("SELECT rowid, * FROM fts_index ORDER BY rowid")) {
      fresh.execute("INSERT INTO t (rowid, file_id, filename, extracted_text, title, author, "
                    "insight_text, gps_location) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {row["rowid"], row["file_id"], row["filename"], row["extracted_text"],
                     row["title"], row["author"], row["insight_text"], row["gps_location"]});
    }
    // Covers a plain word, prefixes, searches within one column and an OR. Some match nothing at
    // the first check and only gain results after the changes.
    for (const char* q : {"harbour", "lant*", "title:north", "quiet OR copper", "renamed*",
                          "author:kim", "gps_location:paris"}) {
      SCOPED_TRACE(q);
      // One weight per column in table order, starting with 0.0 for the unindexed file_id. bm25
      // also depends on the number of rows and their lengths, so text removed incorrectly changes
      // the rank even where the same rows match.
      const std::string bm25 = "bm25(%s, 0.0, 10.0, 1.0, 8.0, 5.0, 3.0, 5.0)";
      const auto ranked = [&](Connection& c, const std::string& table) {
        std::vector<Row> out;
        char rank[96];
        std::snprintf(rank, sizeof rank, bm25.c_str(), table.c_str());
        c.for_each("SELECT rowid, " + std::string(rank) + " AS r, snippet(" + table +
                       ", -1, '[', ']', '...', 8) AS s FROM " + table + " WHERE " + table +
                       " MATCH ? ORDER BY r, rowid",
                   {std::string(q)}, [&out](const Row& row) { out.push_back(row); });
        return out;
      };
      EXPECT_EQ(ranked(conn, "fts_index"), ranked(fresh, "t"));
    }
  };
  // Indexed afresh, then a second index call changes nothing.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    write_file_metadata(conn, ids[i],
                        {{"extracted_text", words(static_cast<int>(i))}, {"title", "North " + std::to_string(i)}},
                        false);
    index_file_text(conn, ids[i]);
    index_file_text(conn, ids[i]);
  }
  conn.commit();
  check("indexed");
  // FTS5 keeps one docsize row for each document it has indexed, so this counts what the index
  // itself holds.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fts_index_docsize"), 40);

  // Rows replaced (some indexed again at once, some only later), columns updated, files renamed,
  // metadata rows deleted, a file deleted: some in one transaction, some committed one by one.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t id = ids[i];
    // Gives each file one of six kinds of change. With 40 files, remainders 0 to 3 occur 7 times
    // each, 4 and 5 occur 6 times each. One file is deleted and the six of case 4 stay out of the
    // index for now, which gives the 39 - 6 = 33 expected after the loop.
    switch (i % 6) {
      case 0:
        write_file_metadata(conn, id, {{"extracted_text", words(static_cast<int>(i) + 3)}}, false);
        index_file_text(conn, id);
        break;
      case 1:
        update_file_metadata_columns(conn, id, {{"author", "Kim"}, {"gps_location", "Paris"}}, false);
        update_file_metadata_columns(conn, id, {{"author", "Kim"}}, false);  // no change
        break;
      case 2:
        // A plain UPDATE with no index call after it: the index has to follow the rename by
        // itself. Seven files take this branch, the number that 'renamed*' finds at the end.
        conn.execute("UPDATE files SET filename = ? WHERE id = ?",
                     {"renamed-" + std::to_string(i) + ".txt", id});
        break;
      case 3:
        // The file itself remains, so it stays in the index with its filename, and its text
        // columns read as empty.
        conn.execute("DELETE FROM file_metadata WHERE file_id = ?", {id});
        break;
      case 4:
        write_file_metadata(conn, id, {{"title", "Replaced"}}, false);  // indexed below
        // Updates a row that isn't in the index at this point. Treating it as indexed would remove
        // text that was never added, or bring it back before its writer asked for it.
        update_file_metadata_columns(conn, id, {{"title", "Replaced again"}}, false);
        break;
      default:
        // Of the six files in this branch only number 5 is deleted; the others stay untouched and
        // must come through the changes around them unharmed.
        if (i == 5) conn.execute("DELETE FROM files WHERE id = ?", {id});
        break;
    }
    // Commits after files 0, 4, 8 and so on, so changes of different kinds meet within one
    // transaction.
    if (i % 4 == 0) conn.commit();
  }
  conn.commit();
  // The replaced rows left out until their writer indexes them again.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fts_index_docsize"), 39 - 6);
  // Indexes the six files of case 4, at 4, 10, 16, 22, 28 and 34, which brings the index from 33
  // back to 39.
  for (std::size_t i = 4; i < ids.size(); i += 6) index_file_text(conn, ids[i]);
  conn.commit();
  check("changed");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fts_index_docsize"), 39);
  // The index takes the row as it is at the time of indexing, so it holds the updated title and
  // not "Replaced".
  EXPECT_EQ(conn.scalar("SELECT title FROM fts_index WHERE rowid = ?", {ids[4]}), "Replaced again");
  EXPECT_EQ(conn.scalar("SELECT extracted_text FROM fts_index WHERE rowid = ?", {ids[3]}), "");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fts_index WHERE fts_index MATCH 'renamed*'"), 7);
  // A file the catalog does not hold is never indexed.
  index_file_text(conn, 9999);
  // No error is raised for the unknown id, and no entry is left behind.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fts_index WHERE rowid = 9999"), 0);
}

// The extract stage's writes for one file stay invisible to other connections until its commit.
TEST(CommitBoundaries, ExtractionResultsAppearAllAtOnce) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  Connection reader = cat.open_second();
  // With digests and no status given, the fixture stores the file as hashed; the reader relies on
  // that below.
  const auto id = cat.add_file({.blake3 = "x", .sha256 = "y"});

  // Each of these calls leaves the commit to the caller. If one of them committed, a reader could
  // see metadata for a file whose status still says it isn't extracted.
  write_file_metadata(conn, id, {{"title", "Report"}}, false);
  update_file_metadata_columns(conn, id, {{"author", "Kim"}}, false);
  update_file_extracted_status(conn, id, false);
  index_file_text(conn, id);
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM file_metadata"), 0);
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM fts_index"), 0);
  EXPECT_EQ(reader.scalar("SELECT status FROM files WHERE id = ?", {id}), FileStatus::kHashed);

  conn.commit();
  EXPECT_EQ(reader.scalar("SELECT author FROM file_metadata WHERE file_id = ?", {id}), "Kim");
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM fts_index"), 1);
  const auto file = reader.query_one("SELECT * FROM files WHERE id = ?", {id});
  EXPECT_EQ((*file)["status"], FileStatus::kExtracted);
  // Extraction records the file's current scan as the one that did the work; the unchanged count
  // is based on comparing these two ids.
  EXPECT_EQ((*file)["extracted_scan_id"], (*file)["scan_id"]);
  EXPECT_TRUE((*file)["extracted_at"].is_number_integer());
}

// A committing operation also commits what the caller left pending.
TEST(CommitBoundaries, CommittingOperationCommitsPendingWrites) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  Connection reader = cat.open_second();
  const auto id = cat.add_file();
  index_file_text(conn, id);
  update_file_hash(conn, id, "h", "s", false);
  // The file has no metadata row, yet it gets an index entry: its row in files is enough.
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM fts_index"), 1);
}

// Puts one file of each outcome into a scan and checks every counter, then moves two finished
// files to a second scan to see them counted as unchanged.
TEST(ScanCounts, CountsByStatusAndUnchangedFiles) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto empty_scan = cat.add_scan();
  const auto counts = server::to_json(query_scan_counts(conn, empty_scan));
  std::vector<std::string> keys;
  for (const auto& [k, v] : counts.items()) {
    keys.push_back(k);
    // A scan without files must report 0 for each counter, not null.
    EXPECT_EQ(v, 0) << k;
  }
  // The order of the JSON keys is part of the expectation, not just their presence.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"discovered", "classified", "hashed", "extracted", "errored",
                                      "skipped", "duplicate_groups", "unchanged",
                                      "extracted_now", "timed_out", "retry_next"}));

  // First scan: everything it extracted or marked unsupported was its own work.
  const auto scan1 = cat.add_scan();
  const auto extracted = cat.add_file({.scan_id = scan1, .blake3 = "g", .sha256 = "s"});
  update_file_extracted_status(conn, extracted);
  const auto unsupported = cat.add_file({.scan_id = scan1});
  // Sets the scan that did the work along with the status. Without extracted_scan_id the file
  // would look like one this scan had not handled itself.
  conn.execute("UPDATE files SET status = ?, extracted_scan_id = ? WHERE id = ?",
               {FileStatus::kUnsupported, scan1, unsupported});
  conn.commit();
  cat.add_file({.scan_id = scan1, .status = FileStatus::kIoError});
  cat.add_file({.scan_id = scan1, .status = FileStatus::kError});
  // A time-out is a file not read too; kept failed under an extractor version, it is not retried.
  const auto timed_out = cat.add_file({.scan_id = scan1, .status = FileStatus::kTimeout});
  conn.execute("UPDATE files SET extractor_failure_version = 'v', last_error_stage = 'extract' "
               "WHERE id = ?",
               {timed_out});
  conn.commit();
  cat.add_file({.scan_id = scan1, .status = FileStatus::kSkipped});
  cat.add_file({.scan_id = scan1});  // still cataloged
  // Same digest as the extracted file, but hashed only and never extracted, so it is both the
  // second member of the group and the one unchanged file.
  const auto twin = cat.add_file({.scan_id = scan1, .blake3 = "g", .sha256 = "s"});
  cat.add_group("g", {extracted, twin});
  EXPECT_EQ(count_unchanged_files(conn, scan1), 1) << "only the hashed twin was not extracted";

  const auto c1 = server::to_json(query_scan_counts(conn, scan1));
  // Eight files were added to scan1: extracted, unsupported, two errors, a time-out, skipped,
  // cataloged and the twin.
  EXPECT_EQ(c1["discovered"], 8);
  EXPECT_EQ(c1["classified"], 8);
  // Everything but the file still cataloged: 8 - 1 = 7. Failed and skipped files count here too.
  EXPECT_EQ(c1["hashed"], 7);
  EXPECT_EQ(c1["extracted"], 1);
  EXPECT_EQ(c1["extracted_now"], 1);
  // The I/O error, the plain error and the time-out. The time-out has a failure version stored and
  // is not tried again, so retry_next is 3 - 1 = 2.
  EXPECT_EQ(c1["errored"], 3);
  EXPECT_EQ(c1["timed_out"], 1);
  EXPECT_EQ(c1["retry_next"], 2);
  EXPECT_EQ(c1["skipped"], 1);
  EXPECT_EQ(c1["duplicate_groups"], 1);
  EXPECT_EQ(c1["unchanged"], 1);

  // A rescan that finds the extracted file unchanged.
  const auto scan2 = cat.add_scan();
  // Only scan_id moves on, as when a rescan finds the files again. extracted_scan_id still names
  // scan1, so both the extracted and the unsupported file count as unchanged in scan2.
  conn.execute("UPDATE files SET scan_id = ? WHERE id IN (?, ?)", {scan2, extracted, unsupported});
  conn.commit();
  EXPECT_EQ(count_unchanged_files(conn, scan2), 2);

  // Any query on a closed connection fails, which is how the error path is reached; the function
  // must return 0 there and not throw.
  Connection closed = cat.open_second();
  closed.close();
  EXPECT_EQ(count_unchanged_files(closed, scan2), 0) << "failures count as zero";
}

// Compares a long list of seen paths with the drive's rows. The names hold quotes, percent signs,
// underscores, double spaces and characters outside ASCII, so paths pasted into SQL or matched as
// patterns would mark the wrong files.
TEST(MarkFilesMissing, MarksExactlyTheUnseenFilesOfALargeWalk) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto drive = cat.add_drive("/Volumes/Photo's Drive");
  const auto other = cat.add_drive("/Volumes/Other");
  const auto scan = cat.add_scan(drive);
  const auto other_scan = cat.add_scan(other);
  const std::string names[] = {"it's",   "say \"cheese\"",   "two  spaces",    "naïve café",
                               "日本語", "comma,semi;colon", "percent%_under", "emoji 📷"};

  std::vector<std::string> seen;
  std::vector<std::int64_t> expected_missing;
  conn.execute("BEGIN");
  for (int i = 0; i < 1200; ++i) {
    // For i = 3 this gives "/Volumes/Photo's Drive/naïve café/3 percent%_under.jpg". The number
    // keeps each path unique although the names repeat every eight files.
    const std::string path = "/Volumes/Photo's Drive/" + names[i % 8] + "/" + std::to_string(i) +
                             " " + names[(i + 3) % 8] + ".jpg";
    FileRecordFields r = record(drive, scan, path);
    conn.execute(
        "INSERT INTO files (drive_id, scan_id, path, filename, extension, size_bytes) "
        "VALUES (?, ?, ?, ?, '.jpg', 1)",
        {drive, scan, path, r.filename});
    const auto id = conn.last_insert_rowid();
    // Leaves out files 3, 10, 17 and so on, 171 of the 1200. Their ids are collected in insertion
    // order, which the comparison of the two lists depends on.
    if (i % 7 == 3) {
      expected_missing.push_back(id);
    } else {
      seen.push_back(path);
      // A path listed twice must neither fail the staging nor change the result.
      if (i % 5 == 0) seen.push_back(path);  // listed twice
    }
  }
  conn.commit();
  // Case differs: not the same path.
  const auto upper =
      cat.add_file({.drive_id = drive, .scan_id = scan, .path = "/Volumes/Photo's Drive/CASE.jpg"});
  // The walk reports the lower-case name while the row has "CASE.jpg", so the row counts as
  // missing and joins the 171 as number 172.
  seen.push_back("/Volumes/Photo's Drive/case.jpg");
  expected_missing.push_back(upper);
  // Removed before the walk, so it must not be reported again. It still has the status, which is
  // the + 1 in the count of removed rows below.
  const auto already = cat.add_file({.drive_id = drive,
                                     .scan_id = scan,
                                     .path = "/Volumes/Photo's Drive/old",
                                     .status = "removed"});
  const auto elsewhere = cat.add_file({.drive_id = other, .scan_id = other_scan});

  const auto missing = mark_files_missing(conn, drive, seen);
  EXPECT_EQ(missing, expected_missing);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM files WHERE drive_id = ? AND status = 'removed'", {drive}),
      static_cast<std::int64_t>(expected_missing.size()) + 1);
  EXPECT_EQ(conn.scalar("SELECT status FROM files WHERE id = ?", {elsewhere}),
            FileStatus::kCataloged);
  // Marking changes the status and leaves removed_at null.
  EXPECT_TRUE(conn.scalar("SELECT removed_at FROM files WHERE id = ?", {upper}).is_null());
  // The table for the seen paths has to be gone afterwards, or it would still be there for the
  // next call on this connection.
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM sqlite_temp_master WHERE name = ?", {kSeenPathsTempTable}),
      0);
  (void)already;

  // Again with the same walk: nothing more.
  EXPECT_TRUE(
      mark_files_missing(conn, drive, std::unordered_set<std::string>(seen.begin(), seen.end()))
          .empty());
  // An empty walk removes every live file of the drive, and only of that drive.
  const auto rest = mark_files_missing(conn, drive, std::vector<std::string>{});
  // 1200 - 172 + 1 = 1029. The + 1 is needed because the upper-case file is among the missing but
  // not among the 1200.
  EXPECT_EQ(rest.size(), 1200u - expected_missing.size() + 1);
  EXPECT_EQ(conn.scalar("SELECT status FROM files WHERE id = ?", {elsewhere}),
            FileStatus::kCataloged);
}

// The scan's own rows stand for its seen paths: the same removals as the staged form.
TEST(MarkFilesMissing, UnseenByScanMatchesTheSeenPathForm) {
  // One catalog with its ids. Two are built alike, because each form of the removal changes the
  // rows and can't run on the other's result.
  struct Built {
    CatalogFixture cat;
    std::int64_t drive = 0, other = 0, old_scan = 0, scan = 0;
    std::vector<std::string> recorded;
  };
  auto build = [](Built& b) {
    b.drive = b.cat.add_drive("/Volumes/D");
    b.other = b.cat.add_drive("/Volumes/E");
    b.old_scan = b.cat.add_scan(b.drive);
    b.scan = b.cat.add_scan(b.drive);
    const auto other_scan = b.cat.add_scan(b.other);
    for (int i = 0; i < 40; ++i) {
      // Every third name ends in an apostrophe, so f0 becomes "f0'.jpg" and f1 becomes "f1 x.jpg".
      const std::string path = "/Volumes/D/f" + std::to_string(i) + (i % 3 ? " x.jpg" : "'.jpg");
      // Ten of the 40 files belong to the new scan and so count as seen; the rest still carry the
      // old scan's id. Files 1, 10, 19, 28 and 37 are removed from the start, so already removed
      // rows occur both with and without the new scan.
      const bool recorded = i % 4 == 0;
      b.cat.add_file({.drive_id = b.drive,
                      .scan_id = recorded ? b.scan : b.old_scan,
                      .path = path,
                      .status = i % 9 == 1 ? "removed" : "extracted"});
      if (recorded) b.recorded.push_back(path);
    }
    // Has the same path as f1 but sits on another drive, so a removal matching by path alone would
    // show in the comparison.
    b.cat.add_file({.drive_id = b.other, .scan_id = other_scan, .path = "/Volumes/D/f1 x.jpg"});
  };
  // Listed but not recorded (unreadable), twice, and a path no row has.
  const std::vector<std::string> also_seen = {"/Volumes/D/f1 x.jpg", "/Volumes/D/f2 x.jpg",
                                              "/Volumes/D/f2 x.jpg", "/Volumes/D/none"};
  Built staged, by_scan;
  build(staged);
  build(by_scan);
  // The staged form needs the recorded paths spelled out; the other form finds them through the
  // scan id and is given only the extra ones.
  std::vector<std::string> seen = staged.recorded;
  seen.insert(seen.end(), also_seen.begin(), also_seen.end());
  const auto expected = mark_files_missing(staged.cat.conn(), staged.drive, seen);
  const auto got =
      mark_unseen_files_missing(by_scan.cat.conn(), by_scan.drive, by_scan.scan, also_seen);
  EXPECT_EQ(got, expected);
  // Keeps the test from passing on two empty lists. Of 40 files, 10 are recorded, 4 of the other
  // 30 are removed already and f2 was seen, which leaves 25.
  EXPECT_GT(got.size(), 20u);
  // Reads the files of both drives, so a wrong change outside the returned ids is found as well.
  const char* statuses = "SELECT id, drive_id, status FROM files ORDER BY id";
  EXPECT_EQ(by_scan.cat.conn().query(statuses), staged.cat.conn().query(statuses));
  EXPECT_FALSE(by_scan.cat.conn().in_transaction());
  EXPECT_TRUE(mark_unseen_files_missing(by_scan.cat.conn(), by_scan.drive, by_scan.scan, also_seen)
                  .empty());
}

// The failure comes late on purpose, when the temporary table is filled and the missing files are
// known, so there is something to undo.
TEST(MarkFilesMissing, FailureRollsBackEverythingAndDropsTheTable) {
  CatalogFixture cat;
  auto& conn = cat.conn();
  const auto drive = cat.default_drive();
  const auto keep = cat.add_file();
  // A trigger makes the removal fail after the staging and the selection.
  conn.execute(
      "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF status ON files "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    // The only path listed has no row, so the one file of the drive counts as missing and its
    // update runs into the trigger.
    mark_files_missing(conn, drive, std::vector<std::string>{"/nowhere"});
    FAIL() << "expected SqliteError";
  } catch (const SqliteError& e) {
    // The trigger's own message must reach the caller; an error from the clean-up would hide the
    // cause.
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT status FROM files WHERE id = ?", {keep}), FileStatus::kCataloged);
  EXPECT_EQ(
      conn.scalar("SELECT count(*) FROM sqlite_temp_master WHERE name = ?", {kSeenPathsTempTable}),
      0);
  // Without the trigger the same call succeeds on the same connection, so the failed attempt left
  // nothing that blocks a later one.
  conn.execute("DROP TRIGGER refuse");
  EXPECT_EQ(mark_files_missing(conn, drive, std::vector<std::string>{}),
            (std::vector<std::int64_t>{keep}));
}

// The scan's full-text merge width is stored once (a catalog holding it already is not written
// again), and the index merged in wider steps stays whole through many small commits.
TEST(FtsAutomerge, SetOnceAndTheIndexStaysWhole) {
  CatalogFixture cat;
  Connection& c = cat.conn();
  set_fts_automerge(c);
  // FTS5 keeps its settings in this table beside the index, so they are stored in the database and
  // not just held by the connection.
  EXPECT_EQ(c.scalar("SELECT v FROM fts_index_config WHERE k = 'automerge'"), kFtsAutomerge);
  // total_changes() grows with each row this connection writes. An equal number after the second
  // call shows that it wrote nothing.
  const Json changes = c.scalar("SELECT total_changes()");
  set_fts_automerge(c);
  EXPECT_EQ(c.scalar("SELECT total_changes()"), changes);
  EXPECT_FALSE(c.in_transaction());

  for (int i = 1; i <= 300; ++i) {
    const auto id = cat.add_file();
    write_file_metadata(c, id, {{"extracted_text", "alpha beta word" + std::to_string(i % 7)}},
                        false);
    index_file_text(c, id);
    // One commit per file makes many small additions to the index, which are what automatic
    // merging works on.
    c.commit();
  }
  // FTS5 raises an error here if the index is damaged, and the exception fails the test.
  c.execute("INSERT INTO fts_index (fts_index) VALUES ('integrity-check')");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM fts_index WHERE fts_index MATCH 'alpha'"), 300);
  // i % 7 is 3 for 3, 10, and so on up to 297, which makes 43 of the 300 files.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM fts_index WHERE fts_index MATCH 'word3'"), 43);
}

}  // namespace
}  // namespace lumatrove::db
