// Tests of the lexical providers over small catalogs with enough filler for bm25() to rank.
#include "lumatrove/search/providers.h"

#include <gtest/gtest.h>

#include "tests/search/log_capture.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using Tokens = std::vector<std::string>;

// Reads the ids in the map's own iteration order, so comparing the result checks ranking and not
// just membership.
std::vector<std::int64_t> ids_of(const FileScores& scores) {
  std::vector<std::int64_t> out;
  for (const auto& [id, score] : scores) out.push_back(id);
  return out;
}

SearchRequest req(const std::string& query, std::int64_t limit = 50) {
  SearchRequest r;
  r.query = query;
  r.limit = limit;
  return r;
}

class ProvidersTest : public ::testing::Test {
 protected:
  // Filler keeps the tested words rare. FTS5 derives a word's weight from ln((N - n + 0.5) / (n +
  // 0.5)): with 62 rows and 2 hits that is ln(60.5 / 2.5), about 3.2, but with 2 rows and 2 hits
  // it would be negative and be replaced by a tiny constant. New tests should avoid the filler
  // words (lorem, Lyon, France, Filler song) unless they want these 60 files in the results.
  ProvidersTest() {
    for (int i = 0; i < 60; ++i) {
      const auto id = file("/vol/default/filler/notes-" + std::to_string(i) + ".txt");
      cat.add_meta(id, {{"extracted_text", "lorem ipsum dolor sit amet " + std::to_string(i)},
                        {"gps_location", "Lyon Auvergne-Rhone-Alpes France"},
                        {"track_title", "Filler song"}});
      cat.add_fts(id, "lorem ipsum dolor sit amet " + std::to_string(i), "Filler", "Someone",
                  "ordinary file", "Lyon Auvergne-Rhone-Alpes France");
    }
  }

  // Adds the catalog row alone. Metadata and full-text content are separate steps, which lets a
  // test create a file that can be found by its name only.
  std::int64_t file(const std::string& path, const std::string& status = "extracted") {
    FileSpec spec;
    spec.path = path;
    spec.status = status;
    return cat.add_file(spec);
  }

  // A file with document text, indexed the way the extract stage indexes it.
  std::int64_t doc(const std::string& path, const std::string& text,
                   const std::string& place = "") {
    const auto id = file(path);
    // Text and place go into both the metadata and the full-text row, so that what a search finds
    // and what the match detail shows agree.
    cat.add_meta(id, {{"extracted_text", text}, {"gps_location", place}});
    cat.add_fts(id, text, "", "", "", place);
    return id;
  }

  // A member, so it exists before the constructor body adds the filler, and GoogleTest builds a
  // new fixture for every test.
  CatalogFixture cat;
};

TEST_F(ProvidersTest, BlankOrHyphenOnlyQueriesFindNothingAnywhere) {
  doc("/vol/default/a.txt", "anything at all");
  FilenameSearchProvider filename;
  OCRSearchProvider ocr;
  GPSSearchProvider gps;
  AudioSearchProvider audio;
  ArchiveMemberProvider archive;
  // None of these leaves a token after trimming and splitting. The result must be empty, not the
  // whole catalog, although the catalog holds plenty of files.
  for (const char* query : {"", "   ", "---", " - -"}) {
    SCOPED_TRACE(query);
    for (SearchProvider* p :
         std::vector<SearchProvider*>{&filename, &ocr, &gps, &audio, &archive}) {
      EXPECT_TRUE(p->search(cat.conn(), req(query)).empty()) << p->name();
    }
  }
}

TEST_F(ProvidersTest, OcrRanksTheFileWhoseTextHoldsTheWordFirst) {
  // Added before the stronger file, so it has the lower id; plain id order would give the opposite
  // of the expected result.
  const auto weak = doc("/vol/default/b.txt",
                        "a long text that mentions invoice once among many "
                        "other words about gardening and weather and travel");
  const auto strong = doc("/vol/default/a.txt", "invoice invoice total invoice");
  OCRSearchProvider ocr;
  const auto scores = ocr.search(cat.conn(), req("invoice"));
  ASSERT_EQ(ids_of(scores), (std::vector<std::int64_t>{strong, weak}));
  // Scores express position, not the size of the bm25 value: the first hit gets 1/1 and the second
  // 1/2.
  EXPECT_DOUBLE_EQ(scores.at(strong), 1.0);
  EXPECT_DOUBLE_EQ(scores.at(weak), 0.5);
}

TEST_F(ProvidersTest, OcrMatchesStemmedFormsAndPrefixQueries) {
  const auto id = doc("/vol/default/q3.txt", "quarterly forecast for the budgetary year");
  OCRSearchProvider ocr;
  // Stemming brings forecasting and forecast to one form. It does not cut budgetary down to
  // budget, which is why the bare word below finds nothing and only the star reaches the file.
  EXPECT_EQ(ids_of(ocr.search(cat.conn(), req("forecasting"))), std::vector<std::int64_t>{id});
  EXPECT_EQ(ids_of(ocr.search(cat.conn(), req("budget*"))), std::vector<std::int64_t>{id});
  EXPECT_TRUE(ocr.search(cat.conn(), req("budget")).empty());
  // Several tokens are OR-ed.
  EXPECT_EQ(ids_of(ocr.search(cat.conn(), req("forecasting nonexistentword"))),
            std::vector<std::int64_t>{id});
}

TEST_F(ProvidersTest, OcrNeverPassesQuerySyntaxThrough) {
  const auto id = doc("/vol/default/q3.txt", "the forecast for next year");
  OCRSearchProvider ocr;
  // Operator syntax typed into one word is matched as the plain word, never parsed.
  for (const char* query : {"forecast:", "\"forecast", "forecast)", "^forecast", "(forecast"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ids_of(ocr.search(cat.conn(), req(query))), std::vector<std::int64_t>{id});
  }
  // FTS5 knows its operators only in capitals, so the lowercased near is an ordinary word. A
  // trailing star on a single word survives as a prefix search with the word itself quoted, while
  // stars alone leave nothing to search for.
  EXPECT_EQ(plain_fts_expression("NEAR(a b)"), "near OR a OR b");
  EXPECT_EQ(plain_fts_expression("word*"), "\"word\" *");
  EXPECT_EQ(plain_fts_expression("***"), "");
}

TEST_F(ProvidersTest, OcrRanksNameOnlyMatchesAfterTextMatches) {
  // Has the lower id and an empty full-text row, so only its name can match, and only the ranking
  // can put it second.
  const auto by_name = file("/vol/default/zebra.jpg");
  cat.add_fts(by_name, "", "", "", "", "");
  const auto by_text = doc("/vol/default/zoo.txt", "a zebra and a giraffe");
  OCRSearchProvider ocr;
  EXPECT_EQ(ids_of(ocr.search(cat.conn(), req("zebra"))),
            (std::vector<std::int64_t>{by_text, by_name}));
  const auto detail = ocr.term_match_detail("zebra giraffe", by_name, cat.conn());
  // The detail looks at the text and not the name, so both terms are missing here even though the
  // search returned this file.
  EXPECT_EQ(detail.missing_terms, (Tokens{"zebra", "giraffe"}));
  EXPECT_EQ(detail.match_field, "extracted_text");
  EXPECT_FALSE(detail.raw_text_snippet.has_value());
  const auto text_detail = ocr.term_match_detail("zebra giraffe", by_text, cat.conn());
  EXPECT_EQ(text_detail.matched_terms, (Tokens{"zebra", "giraffe"}));
  // Both words are present but not next to each other, so no phrase is reported.
  EXPECT_EQ(text_detail.phrases_matched, Tokens{});
  // The looked-at text is body, title and insight joined by blanks, empty parts included.
  EXPECT_EQ(text_detail.raw_text_snippet, "a zebra and a giraffe  ");
}

TEST_F(ProvidersTest, FilenameScoresNameOverFolderAndNormalisesToTheBest) {
  const auto both = file("/vol/default/trips/beach-sunset.jpg");
  const auto one = file("/vol/default/trips/beach.jpg");
  const auto folder = file("/vol/default/sunset/img_0001.jpg");
  FilenameSearchProvider provider;
  const auto scores = provider.search(cat.conn(), req("beach sunset"));
  // A folder hit is worth half a name hit. Two name hits, one name hit and one folder hit stand as
  // 2 : 1 : 0.5, and dividing by the best gives 1.0, 0.5 and 0.25.
  ASSERT_EQ(ids_of(scores), (std::vector<std::int64_t>{both, one, folder}));
  EXPECT_DOUBLE_EQ(scores.at(both), 1.0);
  EXPECT_DOUBLE_EQ(scores.at(one), 0.5);
  EXPECT_DOUBLE_EQ(scores.at(folder), 0.25);

  // Without any name match the best folder-only file becomes 1.0.
  const auto only_folder = provider.search(cat.conn(), req("trips"));
  EXPECT_EQ(ids_of(only_folder), (std::vector<std::int64_t>{both, one}));
  EXPECT_DOUBLE_EQ(only_folder.at(both), 1.0);
  EXPECT_DOUBLE_EQ(only_folder.at(one), 1.0);
}

TEST_F(ProvidersTest, FilenameFindsSaintMaloThroughTheAbbreviation) {
  const auto id = file("/vol/default/Photos/Saint-Malo/IMG_2041.JPG");
  FilenameSearchProvider provider;
  // The typed st has to be widened to saint to match the folder, as the file name holds neither
  // word.
  const auto scores = provider.search(cat.conn(), req("st malo"));
  ASSERT_EQ(ids_of(scores), std::vector<std::int64_t>{id});
  const auto detail = provider.term_match_detail("st malo", id, cat.conn());
  // Tokens are reported as typed and not as the variant that matched. The snippet is the
  // lowercased file name even when the hit was in the folder.
  EXPECT_EQ(detail.matched_terms, (Tokens{"st", "malo"}));
  EXPECT_EQ(detail.match_field, "folder");
  EXPECT_EQ(detail.raw_text_snippet, "img_2041.jpg");
  EXPECT_EQ(provider.explain("st malo", id, 1.0), "Filename or folder matched 'st', 'malo'");
}

TEST_F(ProvidersTest, FilenameDetailTellsNameFromFolder) {
  const auto id = file("/vol/default/Paris/eiffel tower.jpg");
  FilenameSearchProvider provider;
  const auto detail = provider.term_match_detail("eiffel tower paris rome", id, cat.conn());
  EXPECT_EQ(detail.matched_terms, (Tokens{"eiffel", "tower", "paris"}));
  EXPECT_EQ(detail.missing_terms, Tokens{"rome"});
  // eiffel and tower come from the name and paris from the folder, so both fields are named. Only
  // the neighbouring pair found in the text counts as a phrase; tower paris does not.
  EXPECT_EQ(detail.match_field, "filename+folder");
  EXPECT_EQ(detail.phrases_matched, Tokens{"eiffel tower"});
  // With no match at all the field falls back to filename.
  EXPECT_EQ(provider.term_match_detail("rome", id, cat.conn()).match_field, "filename");
  // A missing row gives a detail that only names the provider.
  const auto none = provider.term_match_detail("rome", 999999, cat.conn());
  EXPECT_EQ(none.provider, "filename");
  EXPECT_TRUE(none.missing_terms.empty());
  EXPECT_TRUE(none.match_field.empty());
}

TEST_F(ProvidersTest, FilenameUnderscoreActsAsOneCharacterWildcard) {
  const auto literal = file("/vol/default/img_1234.jpg");
  const auto dashed = file("/vol/default/img-1234.jpg");
  FilenameSearchProvider provider;
  // The search treats the underscore as SQL LIKE does, as any single character, so the hyphenated
  // name is found too. The detail compares literally and therefore lists the token as missing for
  // that file.
  EXPECT_EQ(ids_of(provider.search(cat.conn(), req("img_1234"))),
            (std::vector<std::int64_t>{literal, dashed}));
  EXPECT_EQ(provider.term_match_detail("img_1234", dashed, cat.conn()).missing_terms,
            Tokens{"img_1234"});
}

TEST_F(ProvidersTest, FilenameSkipsRemovedFilesAndKeepsFailedOnes) {
  const auto removed = file("/vol/default/report-a.pdf", "removed");
  // A file that could not be read still has a usable name, so only the removed status hides it
  // from this provider.
  const auto failed = file("/vol/default/report-b.pdf", "io_error");
  FilenameSearchProvider provider;
  const auto scores = provider.search(cat.conn(), req("report"));
  EXPECT_FALSE(scores.contains(removed));
  EXPECT_TRUE(scores.contains(failed));
}

// Regression: marking a file removed leaves its full-text row, which kept it among the results.
TEST_F(ProvidersTest, FullTextProvidersSkipRemovedFiles) {
  const auto live = doc("/vol/default/harbour-a.txt", "harbour lighthouse", "Saint-Malo Bretagne");
  const auto gone = doc("/vol/default/harbour-b.txt", "harbour lighthouse", "Saint-Malo Bretagne");
  const auto failed =
      doc("/vol/default/harbour-c.txt", "harbour lighthouse", "Saint-Malo Bretagne");
  // The status is changed after indexing, so the full-text row stays behind and the provider must
  // check the files table. A status of error does not exclude a file here.
  cat.conn().execute("UPDATE files SET status = ? WHERE id = ?", {"removed", gone});
  cat.conn().execute("UPDATE files SET status = ? WHERE id = ?", {"error", failed});
  cat.conn().commit();
  OCRSearchProvider ocr;
  GPSSearchProvider gps;
  EXPECT_EQ(ids_of(ocr.search(cat.conn(), req("lighthouse"))),
            (std::vector<std::int64_t>{live, failed}));
  EXPECT_EQ(ids_of(gps.search(cat.conn(), req("st malo"))),
            (std::vector<std::int64_t>{live, failed}));
}

TEST_F(ProvidersTest, ResultsStayWithinTheCandidateBudget) {
  for (int i = 0; i < 10; ++i) file("/vol/default/holiday-" + std::to_string(i) + ".jpg");
  FilenameSearchProvider provider;
  // A limit of 1 still yields four candidates, cut from ten matching names here and from the sixty
  // filler texts below.
  EXPECT_EQ(provider.search(cat.conn(), req("holiday", 1)).size(), 4u);
  OCRSearchProvider ocr;
  EXPECT_EQ(ocr.search(cat.conn(), req("lorem", 1)).size(), 4u);
}

TEST_F(ProvidersTest, GpsMatchesOnlyPlaceTextWithAbbreviationsAndFolding) {
  const auto malo = doc("/vol/default/p1.jpg", "", "Saint-Malo Bretagne France");
  const auto mount = doc("/vol/default/p2.jpg", "", "Mount Vernon Virginia United States");
  // Holds Vernon in its body but has no place text, so a place search must not return it.
  const auto text_only = doc("/vol/default/p3.txt", "we talked about Vernon all day");
  GPSSearchProvider gps;
  EXPECT_EQ(ids_of(gps.search(cat.conn(), req("st malo"))), std::vector<std::int64_t>{malo});
  // mt is widened to mount, just as st is widened to saint in the line above.
  EXPECT_EQ(ids_of(gps.search(cat.conn(), req("mt vernon"))), std::vector<std::int64_t>{mount});
  EXPECT_FALSE(gps.search(cat.conn(), req("vernon")).contains(text_only));

  const auto detail = gps.term_match_detail("st malo", malo, cat.conn());
  EXPECT_EQ(detail.matched_terms, (Tokens{"st", "malo"}));
  EXPECT_EQ(detail.match_field, "gps_location");
  EXPECT_EQ(detail.raw_text_snippet, "Saint-Malo Bretagne France");
  EXPECT_EQ(gps.explain("st malo", malo, 1.0), "GPS location matched 'st', 'malo'");
}

// love is in both title and album of a.mp3 but only in the title of b.mp3. That is two hits
// against one, and scaling by the best gives 1.0 and 0.5. Lovely counts because a token may match
// inside a longer word.
TEST_F(ProvidersTest, AudioScoresTagHitsOverFourChecksPerToken) {
  const auto both = file("/vol/default/a.mp3");
  cat.add_meta(
      both,
      {{"track_title", "Love Song"}, {"track_album", "Love Letters"}, {"track_artist", "Band"}});
  const auto title = file("/vol/default/b.mp3");
  cat.add_meta(title, {{"track_title", "Lovely Day"}});
  // This provider leaves out files with an error status, unlike the filename and full-text
  // providers.
  const auto errored = file("/vol/default/c.mp3", "error");
  cat.add_meta(errored, {{"track_title", "Love"}});
  AudioSearchProvider audio;
  const auto scores = audio.search(cat.conn(), req("love"));
  ASSERT_EQ(ids_of(scores), (std::vector<std::int64_t>{both, title}));
  EXPECT_DOUBLE_EQ(scores.at(both), 1.0);
  EXPECT_DOUBLE_EQ(scores.at(title), 0.5);
  const auto detail = audio.term_match_detail("love band jazz", both, cat.conn());
  EXPECT_EQ(detail.matched_terms, (Tokens{"love", "band"}));
  EXPECT_EQ(detail.missing_terms, Tokens{"jazz"});
  EXPECT_EQ(detail.match_field, "audio_metadata");
}

TEST_F(ProvidersTest, ArchiveScoresByFileIdOrderWhateverTheContent) {
  std::vector<std::int64_t> archives;
  // The lists differ in letter case, in folders and in how often readme occurs, and the last one
  // even holds it twice. None of that matters: the scores are 1/1, 1/2 and 1/3 in id order.
  for (const char* members : {"docs/readme.txt\nsrc/main.c", "readme.md", "x/README\nreadme2"}) {
    const auto id = file("/vol/default/a" + std::to_string(archives.size()) + ".zip");
    cat.add_meta(id, {{"archive_member_list", members}});
    archives.push_back(id);
  }
  ArchiveMemberProvider archive;
  const auto scores = archive.search(cat.conn(), req("readme"));
  ASSERT_EQ(ids_of(scores), archives);
  EXPECT_DOUBLE_EQ(scores.at(archives[0]), 1.0);
  EXPECT_DOUBLE_EQ(scores.at(archives[1]), 0.5);
  EXPECT_NEAR(scores.at(archives[2]), 1.0 / 3, 1e-12);
  // Matched terms follow the order of the query, not that of the member list.
  EXPECT_EQ(archive.term_match_detail("main readme", archives[0], cat.conn()).matched_terms,
            (Tokens{"main", "readme"}));
}

TEST_F(ProvidersTest, ExplanationsQuoteTheFirstFourTokens) {
  const std::string query = "one two three four five";
  // The unique_ptr makes each case move-only, so the loop below has to take it by reference.
  const struct {
    std::unique_ptr<SearchProvider> provider;
    const char* prefix;
  } cases[] = {
      {std::make_unique<FilenameSearchProvider>(), "Filename or folder matched "},
      {std::make_unique<OCRSearchProvider>(), "OCR/extracted text matched "},
      {std::make_unique<GPSSearchProvider>(), "GPS location matched "},
      {std::make_unique<AudioSearchProvider>(), "Audio metadata (title/artist/album) matched "},
      {std::make_unique<ArchiveMemberProvider>(), "Archive member list contained "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider->name());
    // explain gets no connection and quotes the query alone, so the id 1 and the score need not
    // belong to a real match. The fifth token is left out.
    EXPECT_EQ(c.provider->explain(query, 1, 0.5),
              std::string(c.prefix) + "'one', 'two', 'three', 'four'");
  }
}

TEST_F(ProvidersTest, AFailingQueryGivesAnEmptyMapAndOneLogLine) {
  // Removing the table makes both full-text queries fail inside SQLite, which must not reach the
  // caller as an exception.
  cat.conn().execute_script("DROP TABLE fts_index");
  OCRSearchProvider ocr;
  GPSSearchProvider gps;
  // Must be created before the searches, since it redirects the log to a temporary folder, and
  // must still be alive when text() reads the file; its destructor resets logging.
  lumatrove::testing::LogCapture log;
  EXPECT_TRUE(ocr.search(cat.conn(), req("lorem")).empty());
  EXPECT_TRUE(gps.search(cat.conn(), req("lyon")).empty());
  const std::string text = log.text();
  for (const char* where : {"ocr provider search", "gps provider search"}) {
    SCOPED_TRACE(where);
    const auto at = text.find(std::string(where) + " failed (no candidates): SqliteError: ");
    ASSERT_NE(at, std::string::npos) << text;
    // The search starts at the provider's own prefix, so the reason has to come after it in the
    // log.
    EXPECT_NE(text.find("no such table: fts_index", at), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumatrove::search
