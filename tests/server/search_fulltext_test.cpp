// GET /search through a running server: parameter refusals, the newest-first listing, ranked and
// over-fetched pages, the duplicate collapse and its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "lumatrove/people/face_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;

// Fills a server's catalog with small indexed documents and checks which ids a search returns, in
// what order and with what paging fields. `doc` writes the row and its index text and returns the
// id, `ok` fetches a page, and `ids` reduces it to its file ids in page order. Tests that care
// only about membership sort those ids first; the expected lists are then in order of insertion.
// Rows that `doc` cannot express, such as removed files or missing times, are made by direct SQL
// followed by a commit.
class FulltextSearchRoute : public ::testing::Test {
 protected:
  // A file on `drive` whose indexed text is `text`.
  std::int64_t doc(std::int64_t drive, const std::string& name, const std::string& text,
                   std::optional<std::string> mime = "text/plain",
                   std::int64_t modified = 1700000000) {
    testing::FileSpec spec;
    spec.drive_id = drive;
    // The drive id is part of the path, so equal names on two drives stay apart. Documents share
    // one modification time unless a test passes its own.
    spec.path = "/vol/" + std::to_string(drive) + "/" + name;
    spec.mime_type = std::move(mime);
    spec.modified_at = modified;
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  Json ok(const std::string& target) { return srv.ok(target); }
  static std::vector<std::int64_t> ids(const Json& page) { return testing::result_ids(page); }

  ArchiveServer srv;
};

TEST_F(FulltextSearchRoute, BadParametersAreRefusedInOrderWithTheirMessages) {
  // The messages quote the value as the server reads it: "%20-5%20" comes back trimmed as '-5' and
  // "Maybe" in lower case. In the last case `offset` stands first in the URL but `repository_id`
  // is reported, so the order is that of the server's checks, not of the query string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"repository_id=abc", "Invalid repository_id 'abc': must be an integer."},
      {"repository_id=0", "repository_id must be a positive integer, got '0'"},
      {"status=gone",
       "Invalid status 'gone'. Must be one of: ['cataloged', 'embedded', 'error', 'extracted', "
       "'hashed', 'io_error', 'removed', 'skipped', 'timeout', 'unsupported']"},
      {"file_type=pics",
       "Invalid file_type 'pics'. Must be one of: ['archive', 'audio', 'document', 'image', "
       "'other', 'video']"},
      {"offset=x", "Invalid offset 'x': must be a non-negative integer."},
      {"offset=-1", "offset must be a non-negative integer, got -1"},
      {"modified_after=%20-5%20",
       "Invalid modified_after '-5': must be a Unix timestamp (integer) or ISO-8601 date "
       "(YYYY-MM-DD)."},
      {"modified_before=2024-13-01",
       "Invalid modified_before '2024-13-01': must be a Unix timestamp (integer) or ISO-8601 "
       "date (YYYY-MM-DD)."},
      {"collapse_duplicates=Maybe",
       "Invalid collapse_duplicates 'maybe': must be 'true' or "
       "'false'."},
      // The first failing check answers.
      {"offset=-1&repository_id=abc", "Invalid repository_id 'abc': must be an integer."},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    const auto reply = testing::get(srv.port(), "/search?q=x&" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error"], message);
  }
}

TEST_F(FulltextSearchRoute, EmptyTextWithoutFilterAnswersAtOnceWithTheFacetEcho) {
  // A file is present, so the empty page comes from the empty query and not from an empty catalog.
  doc(srv.online_drive(), "a.txt", "alpha");
  const Json page = ok("/search?offset=7&limit=5");
  EXPECT_EQ(page["results"], Json::array());
  EXPECT_EQ(page["count"], 0);
  EXPECT_EQ(page["offset"], 7);
  // No hit was consumed, so the next offset is the one asked for, 7, and not 7 plus the limit.
  EXPECT_EQ(page["next_offset"], 7);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["collapsed_count"], 0);
  EXPECT_EQ(page["facets"]["scope"], "global");
  EXPECT_TRUE(page["facets"]["within_count"].is_null());
}

TEST_F(FulltextSearchRoute, EmptyTextWithARepositoryListsItsLiveFilesNewestFirst) {
  const std::int64_t drive = srv.online_drive();
  const std::int64_t other = srv.online_drive();
  const std::int64_t old_file = doc(drive, "old.txt", "x", "text/plain", 1000);
  const std::int64_t new_file = doc(drive, "new.txt", "x", "text/plain", 3000);
  // The removed file gets the latest time of this drive, so it would head the list if its status
  // were ignored.
  const std::int64_t removed = doc(drive, "gone.txt", "x", "text/plain", 4000);
  srv.catalog.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {removed});
  // `doc` takes a plain integer, so the missing time is set here, replacing the 1000 given above.
  srv.catalog.conn().execute("UPDATE files SET modified_at = NULL WHERE id = ?", {old_file});
  srv.catalog.conn().commit();
  // Added after new.txt but older than it, so ordering by newest id instead of by time would swap
  // the two and fail.
  const std::int64_t middle = doc(drive, "mid.txt", "x", "text/plain", 2000);
  // Has the default time, far later than the others, and would come first if the repository filter
  // were dropped.
  doc(other, "elsewhere.txt", "x");

  const Json page = ok("/search?repository_id=" + std::to_string(drive) + "&limit=2");
  // Three live files remain and the limit is 2, so one is left for the page at offset 2.
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{new_file, middle}));
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["next_offset"], 2);
  const Json& row = page["results"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // Compares the full list in order, so an added, missing or moved key fails. The order is not
  // alphabetical, which means `Json` must keep keys as they were inserted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "file_id", "filename", "path", "size_bytes", "mime_type", "status", "modified_at",
                "duplicate_group_id", "repository_id", "repo_display_name", "repo_location",
                "repo_type", "repo_root_path", "image_path", "snippet", "snippet_source"}));
  // With no text to search there is nothing to mark, but the key is still there.
  EXPECT_TRUE(row["snippet"].is_null());

  // Files without a modification time come last.
  const Json rest = ok("/search?repository_id=" + std::to_string(drive) + "&offset=2");
  EXPECT_EQ(ids(rest), (std::vector<std::int64_t>{old_file}));
  EXPECT_EQ(rest["has_more"], false);
}

TEST_F(FulltextSearchRoute, DateBoundsTakeTimestampsAndIsoDatesAtMidnightUtc) {
  const std::int64_t drive = srv.online_drive();
  // april.txt is one second before midnight UTC on 1 May 2024 and may.txt exactly at it; jan.txt
  // is midnight on 1 January. These edges show that `modified_after` includes its bound and
  // `modified_before` leaves it out.
  const std::int64_t april = doc(drive, "april.txt", "x", "text/plain", 1714521599);
  const std::int64_t may = doc(drive, "may.txt", "x", "text/plain", 1714521600);
  const std::int64_t new_year = doc(drive, "jan.txt", "x", "text/plain", 1704067200);
  // No query text is sent: a date bound alone is enough to get the listing. 2024-W01-1 and
  // 2024W011 both mean Monday 1 January 2024. Read as seconds, 20240501 falls in 1970, so that
  // bound lets all three files through, newest first.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"modified_after=2024-05-01", {may}},
      // A whole number is a timestamp first, so the basic date form only counts with a week.
      {"modified_after=20240501", {may, april, new_year}},
      {"modified_after=2024W011&modified_before=2024-01-02", {new_year}},
      {"modified_after=1714521600", {may}},
      {"modified_before=2024-05-01&modified_after=2024-W01-1", {april, new_year}},
      {"modified_before=2024-W01-1", {}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ids(ok("/search?" + query)), expected);
  }
}

TEST_F(FulltextSearchRoute, RankedRowsCarryMarkedSnippetsAndAvailability) {
  const std::int64_t online = srv.online_drive();
  const std::int64_t offline = srv.offline_drive();
  // Sits on the offline drive: such files are still found, and only their status tells them apart.
  const std::int64_t a = doc(offline, "a.txt", "the quarterly report on harbour fees");
  const std::int64_t b = doc(online, "b.txt", "report");
  doc(online, "c.txt", "nothing here");

  // Two texts match, so a limit of 1 leaves one for the next page. Which of them comes first is
  // not checked.
  const Json page = ok("/search?q=report&limit=1");
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["next_offset"], 1);
  EXPECT_EQ(page["query"], "report");
  const Json both = ok("/search?q=report");
  ASSERT_EQ(both["count"], 2);
  // Keyed by id so that the checks below do not depend on the ranking.
  std::map<std::int64_t, Json> by_id;
  for (const Json& r : both["results"]) by_id[r["file_id"]] = r;
  EXPECT_EQ(by_id[a]["repository_status"], "OFFLINE");
  EXPECT_EQ(by_id[b]["repository_status"], "ONLINE");
  EXPECT_NE(by_id[a]["snippet"].get<std::string>().find("**report**"), std::string::npos);
  EXPECT_EQ(by_id[a]["snippet_source"], "extracted_text");
  // The count belongs to collapsed pages only; here the key is absent, not null or zero.
  EXPECT_FALSE(by_id[a].contains("duplicate_count"));
}

TEST_F(FulltextSearchRoute, LimitIsClampedAndNonNumbersSearchWithFifty) {
  const std::int64_t drive = srv.online_drive();
  for (int i = 0; i < 3; ++i) doc(drive, "f" + std::to_string(i) + ".txt", "word");
  // Pairs of the limit sent and the limit used: zero and negative numbers rise to 1, 1000 drops to
  // 200, and text that is no number falls back to 50.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0", 1}, {"-4", 1}, {"abc", 50}, {"1000", 200}};
  for (const auto& [limit, used] : cases) {
    SCOPED_TRACE(limit);
    const Json page = ok("/search?q=word&limit=" + limit);
    EXPECT_EQ(page["limit"], used);
    // Three files match, so a limit of 1 gives one row and the larger limits give three.
    EXPECT_EQ(page["count"], std::min<std::int64_t>(used, 3));
  }
}

TEST_F(FulltextSearchRoute, FilteredSearchOverFetchesAndResumesAtTheRawHitPosition) {
  const std::int64_t drive = srv.online_drive();
  // Equal texts rank by file id, so hit positions follow insertion order; every fifth is a photo.
  for (int i = 0; i < 60; ++i) {
    // Photos fall at positions 4, 9, 14 and so on up to 59, twelve in all.
    doc(drive, "n" + std::to_string(i), "harbour", i % 5 == 4 ? "image/jpeg" : "text/plain");
  }
  const Json page = ok("/search?q=harbour&file_type=image&limit=10");
  EXPECT_EQ(page["count"], 10);
  // The tenth photo is at position 4 + 9 * 5 = 49, so the next page starts at 50. Counting
  // returned rows would give 10, and the next page would repeat photos already shown.
  EXPECT_EQ(page["next_offset"], 50);
  EXPECT_EQ(page["has_more"], true);
  const Json rest = ok("/search?q=harbour&file_type=image&limit=10&offset=50");
  // Positions 54 and 59 are the two photos left, and the scan ends after all 60 hits.
  EXPECT_EQ(rest["count"], 2);
  EXPECT_EQ(rest["next_offset"], 60);
  EXPECT_EQ(rest["has_more"], false);
}

TEST_F(FulltextSearchRoute, FilteredSearchStopsAtTheScanCap) {
  const std::int64_t drive = srv.online_drive();
  // These take positions 0 to 44, leaving position 45 for the photo.
  for (int i = 0; i < 45; ++i) doc(drive, "d" + std::to_string(i), "pier");
  const std::int64_t photo = doc(drive, "late.jpg", "pier", "image/jpeg");
  // limit 2: at most 40 hits are scanned, so the photo at position 45 is never reached.
  const Json page = ok("/search?q=pier&file_type=image&limit=2");
  EXPECT_EQ(page["count"], 0);
  EXPECT_EQ(page["has_more"], false);
  // An empty page still moves forward: the offset counts scanned hits, and asking again from 40
  // reaches the photo.
  EXPECT_EQ(page["next_offset"], 40);
  EXPECT_EQ(ids(ok("/search?q=pier&file_type=image&limit=2&offset=40")),
            (std::vector<std::int64_t>{photo}));
}

TEST_F(FulltextSearchRoute, TypeFiltersWithinIdsAndOtherKeepTheRightFiles) {
  const std::int64_t drive = srv.online_drive();
  const std::int64_t text = doc(drive, "t.txt", "kite");
  // A file without a MIME type falls under "other".
  const std::int64_t untyped = doc(drive, "blob", "kite", std::nullopt);
  const std::int64_t photo = doc(drive, "p.jpg", "kite", "image/jpeg");
  EXPECT_EQ(ids(ok("/search?q=kite&file_type=other")), (std::vector<std::int64_t>{untyped}));
  EXPECT_EQ(ids(ok("/search?q=kite&include_types=image")), (std::vector<std::int64_t>{photo}));
  // Excluding two types leaves the plain text file, which shows that the value is read as a
  // comma-separated list.
  EXPECT_EQ(ids(ok("/search?q=kite&exclude_types=image,other")), (std::vector<std::int64_t>{text}));
  const Json within = ok("/search?q=kite&within_ids=" + std::to_string(photo) + ",99999");
  EXPECT_EQ(ids(within), (std::vector<std::int64_t>{photo}));
  EXPECT_EQ(within["facets"]["scope"], "within_results");
  // Counts the ids sent, not the files found: 99999 has no row but is still one of the two.
  EXPECT_EQ(within["facets"]["within_count"], 2);
  // A within-set that yields no id restricts to nothing, while the text is still searched.
  const Json none = ok("/search?q=kite&within_ids=abc");
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["facets"]["within_count"], 0);
}

TEST_F(FulltextSearchRoute, CollapsedRowTakesEveryFactFromTheMemberItNames) {
  const std::int64_t offline = srv.offline_drive();
  const std::int64_t online = srv.online_drive();
  // Different display names let the checks below tell which drive a collapsed row describes.
  srv.catalog.conn().execute("UPDATE drives SET display_name = 'Old disk' WHERE id = ?", {offline});
  srv.catalog.conn().execute("UPDATE drives SET display_name = 'Laptop' WHERE id = ?", {online});
  srv.catalog.conn().commit();
  // The two live copies differ in drive, name and time, so a row that mixed facts of both would
  // fail at least one check.
  const std::int64_t generic = doc(offline, "IMG_0001.JPG", "lighthouse", "image/jpeg", 1600000000);
  const std::int64_t named =
      doc(online, "lighthouse-at-dusk.jpg", "lighthouse", "image/jpeg", 1650000000);
  // The third member is marked removed below and lacks the searched word, so it must neither
  // appear nor be counted.
  const std::int64_t gone = doc(online, "copy.jpg", "nothing", "image/jpeg");
  const std::int64_t other = doc(online, "notes.txt", "lighthouse keeper");
  srv.catalog.add_group("abc", {generic, named, gone});
  srv.catalog.conn().execute("UPDATE files SET status = 'removed' WHERE id = ?", {gone});
  srv.catalog.conn().commit();

  const Json page = ok("/search?q=lighthouse&collapse_duplicates=true");
  // One row was folded away: the offline copy went into the online one, leaving the group and the
  // notes file.
  EXPECT_EQ(page["collapsed_count"], 1);
  ASSERT_EQ(page["count"], 2);
  const Json& row = page["results"][0];
  EXPECT_EQ(row["file_id"], named);
  EXPECT_EQ(row["filename"], "lighthouse-at-dusk.jpg");
  EXPECT_EQ(row["modified_at"], 1650000000);
  EXPECT_EQ(row["repository_id"], online);
  EXPECT_EQ(row["repo_display_name"], "Laptop");
  // Read back from the drive's row, so the expected path follows whatever mount path the drive was
  // given.
  EXPECT_EQ(row["repo_root_path"],
            srv.catalog.conn().scalar("SELECT mount_path FROM drives WHERE id = ?", {online}));
  EXPECT_EQ(row["repository_status"], "ONLINE");
  // Of three group members two are live, and the row itself is one of those two.
  EXPECT_EQ(row["duplicate_count"], 2);
  EXPECT_EQ(page["results"][1]["file_id"], other);
  // A file outside any group gets no count, even on a collapsed page.
  EXPECT_FALSE(page["results"][1].contains("duplicate_count"));

  // The listing collapses too: the newest member represents the group.
  const Json listing = ok("/search?file_type=image&collapse_duplicates=1");
  ASSERT_EQ(listing["count"], 1);
  // The value "1" is accepted as true here. The type filter leaves out notes.txt, so the two live
  // photos become a single row.
  EXPECT_EQ(listing["collapsed_count"], 1);
  EXPECT_EQ(listing["results"][0]["file_id"], named);
  EXPECT_EQ(listing["results"][0]["duplicate_count"], 2);
}

// The full-text query language reaches the index as typed (every hyphen a blank), on the plain
// and on the filtered road; a phrase is marked as one span.
TEST_F(FulltextSearchRoute, QueryLanguageReachesTheIndex) {
  const std::int64_t drive = srv.online_drive();
  // Each text separates two readings of a query. shoes.txt has "new" and "york" apart, so it
  // matches AND but neither the phrase nor NEAR with distance 0. "backup" and "tax return" occur
  // only in file names, so those queries must match the name column.
  const auto trip = doc(drive, "trip.txt", "photos from kyoto and osaka");
  const auto backup = doc(drive, "backup.txt", "kyoto zip archive");
  const auto city = doc(drive, "city.txt", "we flew to New York in may");
  const auto shoes = doc(drive, "shoes.txt", "new shoes, york ham");
  const auto tax = doc(drive, "tax-return.txt", "filed late");
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"%22new%20york%22", {city}},
      {"new%20AND%20york", {city, shoes}},
      {"new%20OR%20osaka", {trip, city, shoes}},
      {"kyoto%20NOT%20zip", {trip}},
      {"NEAR(new%20york,%200)", {city}},
      {"osa*", {trip}},
      {"(kyoto%20OR%20ham)%20NOT%20zip", {trip, shoes}},
      {"filename:backup", {backup}},
      {"tax-return", {tax}},
  };
  // All five files are plain text, which counts as a document, so the filter removes nothing and
  // the filtered search must give the same ids.
  for (const char* filters : {"", "&file_type=document"}) {
    for (const auto& [q, expected] : cases) {
      SCOPED_TRACE(std::string(q) + filters);
      auto found = ids(ok(std::string("/search?q=") + q + filters));
      // Ranking may differ between queries; only the set of files is compared.
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected);
    }
  }
  const Json phrase = ok("/search?q=%22new%20york%22");
  // The marks enclose both words together and keep the capitals of the text, although the query is
  // in lower case.
  EXPECT_EQ(phrase["results"][0]["snippet"], "we flew to **New York** in may");
  // The echo still has its quotes.
  EXPECT_EQ(phrase["query"], "\"new york\"");
}

// A text the index cannot parse answers 500 with the index's own message, filtered or not.
TEST_F(FulltextSearchRoute, TextTheIndexCannotParseAnswersItsError) {
  doc(srv.online_drive(), "a.txt", "alpha");
  // Each text breaks the index's grammar in its own way: an open quote, an operator with nothing
  // after it (hence the empty token in the message), an unknown column and a leading star. The
  // open quote is tried with a filter as well.
  const std::pair<const char*, const char*> cases[] = {
      {"%22alpha", "unterminated string"},
      {"alpha%20AND", "fts5: syntax error near \"\""},
      {"place:alpha", "no such column: place"},
      {"%22alpha&file_type=document", "unterminated string"},
      {"*id", "fts5: syntax error near \"*\""},
  };
  for (const auto& [target, message] : cases) {
    SCOPED_TRACE(target);
    const auto reply = testing::get(srv.port(), std::string("/search?q=") + target);
    EXPECT_EQ(reply.status, 500);
    const Json body = reply.json();
    EXPECT_EQ(body["error"], message);
    // The error body keeps the shape of a page, so a client reading `results` and `count` finds an
    // empty list and zero.
    EXPECT_EQ(body["results"], Json::array());
    EXPECT_EQ(body["count"], 0);
  }
}

// The search's own terms of stores that cannot be read stay in the text, searched as words: read
// as column filters they would fail every search that names a person or a collection.
TEST_F(FulltextSearchRoute, TermsOfMissingStoresAreSearchedAsWords) {
  // A folder where the face store should be: the store cannot be read.
  const auto faces = people::resolve_faces_db_path();
  // Any existing store has to go first, because the folder takes its exact path; a database cannot
  // be opened where a directory stands.
  people::delete_faces_db();
  std::filesystem::create_directories(faces);
  // Removes the folder when the test ends, also when a line below throws.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{faces};
  const auto plain = doc(srv.online_drive(), "a.txt", "alpha");
  const auto person = doc(srv.online_drive(), "b.txt", "notes on person x and alpha");
  // As words, "person:x" needs both "person" and "x", which only b.txt has. With OR, a.txt joins
  // through "alpha". No text holds the words of the collection term, so it finds nothing, but it
  // is not an error either.
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      {"person:x", {person}},
      {"person:x%20alpha", {person}},
      {"person:x%20OR%20alpha", {plain, person}},
      {"collection:Trips", {}},
  };
  for (const auto& [q, expected] : cases) {
    SCOPED_TRACE(q);
    auto found = ids(ok(std::string("/search?q=") + q));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
}

// Both searches keep their answers between commits; a commit, or a term that reads another store,
// is never answered from what was kept.
TEST_F(FulltextSearchRoute, KeptAnswersGiveWayToACommitAndToTermsOfOtherStores) {
  const std::int64_t drive = srv.online_drive();
  const std::int64_t first = doc(drive, "a.txt", "lighthouse keeper");
  // Each route is asked the same thing twice, so that the second answer may come from what was
  // kept and must equal the first.
  for (const std::string route : {"/search", "/unified-search"}) {
    SCOPED_TRACE(route);
    const std::string target = route + "?q=lighthouse";
    EXPECT_EQ(ok(target)["count"], 1);
    EXPECT_EQ(ok(target)["count"], 1);
  }
  const std::int64_t second = doc(drive, "b.txt", "a lighthouse at dusk");  // a commit
  for (const std::string route : {"/search", "/unified-search"}) {
    SCOPED_TRACE(route);
    auto found = ids(ok(route + "?q=lighthouse"));
    std::sort(found.begin(), found.end());
    // A kept answer from before the commit would still hold `first` alone.
    EXPECT_EQ(found, (std::vector<std::int64_t>{first, second}));
  }

  // person:x over an unreadable face store is searched as words; once the store can be read
  // and names nobody "x", the same search finds nothing, with no commit to the catalog between.
  const std::int64_t words = doc(drive, "c.txt", "notes on person x");
  const auto faces = people::resolve_faces_db_path();
  people::delete_faces_db();
  std::filesystem::create_directories(faces);
  // By the end of the test the folder has been replaced by a real store, so the store's own delete
  // function is used here.
  struct Cleanup {
    ~Cleanup() { people::delete_faces_db(); }
  } cleanup;
  for (const std::string route : {"/search", "/unified-search"}) {
    SCOPED_TRACE(route);
    const std::vector<std::int64_t> found = ids(ok(route + "?q=person:x"));
    // Only the presence of the file is required; other hits would not fail the test.
    EXPECT_NE(std::find(found.begin(), found.end(), words), found.end());
  }
  // The folder must be gone before the store is opened, since both use the same path. The opened
  // store is new and holds no names.
  std::filesystem::remove_all(faces);
  people::open_faces_db();
  for (const std::string route : {"/search", "/unified-search"}) {
    SCOPED_TRACE(route);
    // The catalog has not changed since the last round, so an answer kept by commit alone would
    // still return the file.
    EXPECT_EQ(ids(ok(route + "?q=person:x")), std::vector<std::int64_t>{});
  }
}

TEST_F(FulltextSearchRoute, AnOffsetBeyondAnyIndexGivesAnEmptyPageOnEveryPath) {
  const std::int64_t drive = srv.online_drive();
  for (int i = 0; i < 3; ++i) doc(drive, "f" + std::to_string(i) + ".txt", "word");
  // The largest 64-bit value: adding even one to it overflows, so the page end cannot be computed
  // as plain offset plus limit.
  const std::string offset = std::to_string(std::numeric_limits<std::int64_t>::max());
  // The plain, filtered and collapsed searches are each tried with the same offset.
  for (const char* filters : {"", "&file_type=document", "&collapse_duplicates=true"}) {
    SCOPED_TRACE(filters);
    const Json page = ok("/search?q=word&offset=" + offset + filters);
    EXPECT_EQ(page["count"], 0);
    EXPECT_EQ(page["offset"], std::numeric_limits<std::int64_t>::max());
    // With no hits the next offset stays where it was instead of wrapping to a negative number.
    EXPECT_EQ(page["next_offset"], std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(page["has_more"], false);
  }
}

TEST_F(FulltextSearchRoute, ALongPastedPhraseIsCutToTheSearchBoundsBeforeTheIndexSeesIt) {
  // 8,000 words as one quoted phrase: 7,999 cycling through 40 distinct ones, then one that no
  // text holds, far past the bounds.
  std::vector<std::string> words;
  // Four first letters times ten second letters give the 40 distinct words, "aa" to "dj".
  for (char a = 'a'; a < 'e'; ++a) {
    for (char b = 'a'; b < 'k'; ++b) words.push_back(std::string{a, b});
  }
  std::string phrase;
  // The plus signs are decoded as blanks in the URL. The words start over after every 40, a
  // sequence no text here contains, so a literal phrase search would find nothing.
  for (int i = 0; i < 7999; ++i) phrase += words[static_cast<std::size_t>(i) % 40] + "+";
  phrase += "zz";
  std::string text;
  for (const std::string& word : words) text += word + " ";
  // Holds all 40 words once but not "zz", so it is found only if that last word is dropped.
  const auto holder = doc(srv.online_drive(), "all.txt", text);
  // Has "zz" but just three of the 40 words. It would turn up if any single word were enough, so
  // its absence shows that all of them are required.
  doc(srv.online_drive(), "some.txt", "aa ab ac zz");
  // As in the unified search, what lies past the bounds is dropped: the distinct words of the
  // phrase's head are searched, all of them in one text.
  const Json page = ok("/search?q=%22" + phrase + "%22");
  EXPECT_EQ(ids(page), std::vector<std::int64_t>{holder});
  // The echo is not cut: 8,000 words of two letters, 7,999 blanks between them and two quotes make
  // 24,001 characters, which is 8,000 * 3 + 1.
  EXPECT_EQ(page["query"].get<std::string>().size(), 8000u * 3 + 1);
}

}  // namespace
}  // namespace lumatrove::server
