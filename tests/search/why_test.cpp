// Tests of the result reasons and the match-context labels.
#include "lumatrove/search/why.h"

#include <gtest/gtest.h>

#include "lumatrove/search/match_context.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::search {
namespace {

// Keeps the order of the reasons, so the comparisons below check their sequence as well as their
// wording.
std::vector<std::string> sentences(const Json& why) {
  std::vector<std::string> out;
  for (const Json& r : why["reasons"]) out.push_back(r["reason"].get<std::string>());
  return out;
}

// Drives build_why with a catalog row and checks the exact sentences, since these are what a user
// reads. Fields not named in a row keep their defaults and yield no reason.
TEST(BuildWhyTest, CatalogTextReasons) {
  struct Case {
    const char* name;
    std::string query;
    Json item;
    db::ResultRow row;
    std::vector<std::string> reasons;
  };
  // Words are found inside longer ones: "jazz" matches "Jazzcam". The quoted phrase is lowercased
  // and its double space collapsed, and "blue" goes unmentioned because the filename lacks it. For
  // "st tropez" the literal "tropez" is reported alone; "st" is matched through "Saint" only in
  // the next case, where no query word appears literally. The "index only" sentences are a
  // fallback for a source that matched although its stored text contains none of the words.
  const std::vector<Case> cases = {
      {"filename word",
       "paris",
       {{"matched_sources", {"filename"}}},
       {.path = "/p/Paris_2019.jpg", .filename = "Paris_2019.jpg"},
       {"Filename contains the word 'paris'"}},
      {"filename phrase",
       "\"red  Car\" blue",
       {{"matched_sources", {"filename"}}},
       {.path = "/p/my red car.jpg", .filename = "my red car.jpg"},
       {"Filename contains the words 'red', 'car' and contains the phrase 'red car'"}},
      {"folder only: no filename reason",
       "st tropez",
       {{"matched_sources", {"filename"}}},
       {.path = "/photos/Saint-Tropez/IMG_1.jpg", .filename = "IMG_1.jpg"},
       {"Folder name contains the word 'tropez'"}},
      {"folder through a spelling variant",
       "st",
       {{"matched_sources", {"filename"}}},
       {.path = "/photos/Saint/IMG_1.jpg", .filename = "IMG_1.jpg"},
       {"Folder name contains the word 'st'"}},
      {"filename index only",
       "holiday",
       {{"matched_sources", {"filename"}}},
       {.path = "/photos/IMG_1.jpg", .filename = "IMG_1.jpg"},
       {"Matched through the filename index (the exact query words do not appear verbatim in "
        "the filename)"}},
      {"extension",
       "pdf",
       {{"matched_sources", {"filename"}}},
       {.path = "/d/report.PDF", .filename = "report.PDF", .extension = ".PDF"},
       {"Filename contains the word 'pdf'", "File extension matches '.pdf'"}},
      {"pdf text, title and summary",
       "budget",
       {{"matched_sources", {"ocr"}}},
       {.path = "/a.pdf",
        .filename = "a.pdf",
        .mime_type = "application/pdf",
        .insight_source = "vision_caption",
        .title = "Budget plan",
        .extracted_text = "The budget for 2024",
        .insight_text = "A budget summary"},
       {"Title contains the word 'budget'", "PDF text contains the word 'budget'",
        "Extracted summary contains the word 'budget'"}},
      {"ocr index only",
       "invoice",
       {{"matched_sources", {"ocr"}}},
       {.path = "/s.png",
        .filename = "s.png",
        .mime_type = "image/png",
        .extracted_text = "unrelated words"},
       {"Matched through the full-text index (the exact query words do not appear verbatim in "
        "the stored text)"}},
      {"audio, archive, camera",
       "jazz",
       {{"matched_sources", {"audio"}}},
       {.path = "/x",
        .filename = "x",
        .camera_make = " Jazzcam ",
        .track_genre = "Jazz",
        .archive_member_list = "a.txt\njazz1.mp3, jazz2.mp3;jazz3.mp3\njazz4.mp3"},
       {"Genre tag contains the word 'jazz'",
        "An archived file inside this archive contains the word 'jazz'",
        "Camera matches the word 'jazz'"}},
      {"gps literal, variant and index",
       "paris",
       {{"matched_sources", {"gps"}}},
       {.path = "/x", .filename = "x", .gps_location = "Paris, France"},
       {"Location matches the word 'paris'"}},
      {"gps index only",
       "lutetia",
       {{"matched_sources", {"gps"}}},
       {.path = "/x", .filename = "x", .gps_location = "Paris, France"},
       {"Matched through the location index (the exact query words do not appear verbatim in "
        "the stored location)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is passed by pointer because it is optional; a later test passes null for a result
    // without a catalog row.
    const Json why = build_why(c.query, c.item, &c.row);
    EXPECT_EQ(sentences(why), c.reasons);
    // Callers can show the count without walking the list, so it has to agree with the number of
    // reasons.
    EXPECT_EQ(why["count"], c.reasons.size());
  }
}

// Three reasons arise from two sources, since the title and genre tags both belong to audio
// metadata. The first is compared as a whole, which fixes the payload's keys, their order and the
// nulls for parts that don't apply.
TEST(BuildWhyTest, RecordMembersSnippetsAndBadges) {
  const db::ResultRow row = {
      .path = "/x",
      .filename = "x",
      .track_title = "Jazz",
      .track_genre = "jazz",
      .archive_member_list = "a.txt\njazz1.mp3, Jazz2.mp3;jazz3.mp3\njazz4.mp3"};
  const Json why = build_why("jazz", {{"matched_sources", {"audio", "archive"}}}, &row);
  ASSERT_EQ(why["reasons"].size(), 3u);
  EXPECT_EQ(why["reasons"][0].dump(),
            R"({"source":"audio_metadata","label":"Audio metadata","reason":"Track title tag )"
            R"(contains the word 'jazz'","matched_text":"Jazz","matched_terms":["jazz"],)"
            R"("snippet":null,"detail":null})");
  // Members are split at newlines, commas and semicolons. "a.txt" doesn't match, and the list
  // stops after three names, so jazz4.mp3 is missing here although the snippet still shows it.
  EXPECT_EQ(why["reasons"][2]["matched_text"], "jazz1.mp3, Jazz2.mp3, jazz3.mp3");
  // The snippet comes from the stored text, not from the split members: newlines become spaces,
  // other separators stay, and every hit is marked in its original case.
  EXPECT_EQ(why["reasons"][2]["snippet"],
            "a.txt **jazz**1.mp3, **Jazz**2.mp3;**jazz**3.mp3 **jazz**4.mp3");
  // Badges name each source once, so the two audio reasons share one. The ranking sentence counts
  // sources in the same way and says 2, not 3.
  EXPECT_EQ(why["badges"].dump(), R"([{"source":"audio_metadata","label":"Audio metadata"},)"
                                  R"({"source":"archive","label":"Archive contents"}])");
  EXPECT_EQ(why["ranking"],
            Json({"Matched in 2 different sources: audio metadata, archive contents"}));
}

// With a null row, reasons can come only from the result itself, the filters and the similarity
// data. "filename" is among the matched sources but gives no sentence, because there is no stored
// filename to check it against.
TEST(BuildWhyTest, SignalsWithoutACatalogRow) {
  const Json item = {{"file_id", 5},
                     {"matched_sources", {"vision", "location_cluster", "filename"}},
                     {"raw_similarity", 0.3141},
                     {"location_cluster", {{"distance_km", 1.25}}}};
  QueryFilters filters;
  filters.people = {"Ann"};
  filters.person_files = std::set<std::int64_t>{5};  // the person terms restricted to this file
  filters.collections = {"Trips"};
  filters.events = {"Wedding"};
  filters.date_label = "2024, month 3";
  // JSON object keys are strings, so the similarity of file 5 is stored under "5". Seed 10 has no
  // entry in the filename map passed below and is therefore shown as "file #10".
  const Json similar = {{"seed_ids", {9, 10}}, {"sim_by_id", {{"5", 0.87}}}};
  const Json why = build_why("paris", item, nullptr, filters, similar, {{9, "beach.jpg"}}, {},
                             std::vector<std::string>{"video", "image"});
  // The order of the sentences is fixed: visual and location signals, then the filters, the
  // similar-file reason and last the file types. The types were given as video, image but are
  // listed as image, video.
  EXPECT_EQ(sentences(why),
            (std::vector<std::string>{
                "Visually similar to your query (matched holistically by image embedding, not "
                "by literal words)",
                "Taken at the same place as this search's other matches (GPS coordinates in the "
                "same local area)",
                "Date matches your filter (2024, month 3)", "Tagged with person 'Ann'",
                "In collection 'Trips'", "Part of the event 'Wedding'",
                "87% visually similar to beach.jpg, file #10",
                "Matched your file-type filter (image, video)"}));
  // The details are rounded for display: 0.3141 becomes 0.31 and 1.25 km becomes 1.2, as the value
  // lies exactly halfway and goes to the even digit. The similarity 0.87 appears as 87% in the
  // sentence and 0.870 here.
  EXPECT_EQ(why["reasons"][0]["detail"], "visual similarity 0.31 (raw cosine)");
  EXPECT_EQ(why["reasons"][1]["detail"], "about 1.2 km from the cluster of matches");
  EXPECT_EQ(why["reasons"][6]["detail"], "cosine similarity 0.870");
  // Only seeds with a known filename go into matched_text, so the placeholder for file 10 is left
  // out.
  EXPECT_EQ(why["reasons"][6]["matched_text"], "beach.jpg");
  // Without included types, a category other than "all" is named.
  const Json by_category = build_why("", Json::object(), nullptr, {}, nullptr, {}, {}, std::nullopt,
                                     std::string("photos"));
  EXPECT_EQ(sentences(by_category),
            std::vector<std::string>{"Matched the 'photos' category you selected"});
  // The category "all" narrows nothing, so it is no reason for a match and the payload stays
  // empty.
  EXPECT_EQ(build_why("", Json::object(), nullptr, {}, nullptr, {}, {}, std::nullopt,
                      std::string("all"))["count"],
            0);
}

TEST(BuildWhyTest, DuplicatesInTheSameResponse) {
  // The index maps a duplicate group to the files of that group in the current response. The
  // result itself is among them and has to be left out, or a file would be called a duplicate of
  // itself.
  const DuplicateIndex index = {{3, {{1, "self.jpg"}, {2, "a.jpg"}, {4, "b.jpg"}, {6, "c.jpg"}}}};
  const db::ResultRow grouped = {.file_id = 1, .duplicate_group_id = 3};
  const Json why = build_why("", {{"file_id", 1}}, &grouped, {}, nullptr, {}, index);
  // Of the three other files two are named and the rest only counted, which keeps the sentence
  // short for large groups.
  EXPECT_EQ(sentences(why),
            std::vector<std::string>{
                "Exact duplicate of a.jpg, b.jpg and 1 more (also in these results)"});
  // When the file is the only member of its group in the response, leaving it out empties the
  // list, and no reason is given.
  const Json alone =
      build_why("", {{"file_id", 1}}, &grouped, {}, nullptr, {}, {{3, {{1, "self.jpg"}}}});
  EXPECT_EQ(alone["count"], 0);
}

TEST(BuildRankingReasonsTest, SentencesInOrder) {
  // The filename is taken from the result here, since the row passed below is null. An empty
  // adjustment_reason must not leave empty brackets behind the last sentence.
  const Json item = {{"filename", "Red Car.jpg"},
                     {"matched_sources", {"filename", "vision", "gps"}},
                     {"raw_similarity", 0.256},
                     {"ranking_adjustment", {{"rank_delta", -1}, {"adjustment_reason", ""}}}};
  // Both words occur in "Red Car.jpg", and side by side, so the full-match and phrase sentences
  // both appear. The delta of -1 gives "down" and the singular "place".
  EXPECT_EQ(build_ranking_reasons(item, {"red", "car"}, {}, nullptr),
            (std::vector<std::string>{
                "Matched in 3 different sources: filename, visual similarity, location",
                "Strong filename match \u2014 every query word appears in the filename",
                "Exact phrase 'red car' found",
                "Semantic visual similarity contributed (raw cosine 0.26)",
                "Moved down 1 place by the active ranking mode"}));
  // A rank delta stored as the string "3" is read like a number. A positive delta means up, and a
  // non-empty reason is added in brackets.
  const Json up = {{"ranking_adjustment", {{"rank_delta", "3"}, {"adjustment_reason", "recent"}}}};
  EXPECT_EQ(build_ranking_reasons(up, {}, {}, nullptr),
            std::vector<std::string>{"Moved up 3 places by the active ranking mode (recent)"});
  // Reason sources replace the matched sources; only content sources count.
  EXPECT_TRUE(build_ranking_reasons(item, {"redx"}, {}, nullptr,
                                    std::vector<std::string>{"filename", "people"})
                  .size() == 2);
}

// Names are trimmed and compared without regard to case, and unknown or empty ones are dropped.
// The output follows a fixed display order, so "filename" precedes "vision" although it was given
// second.
TEST(DescribeMatchSourcesTest, LabelsOnceInDisplayOrder) {
  EXPECT_EQ(describe_match_sources({"vision", " FileName ", "mystery", ""}),
            (std::vector<std::string>{"filename", "vision"}));
  // "gps" and "location" share one label, which appears once, while "location_cluster" keeps its
  // own.
  EXPECT_EQ(describe_match_sources({"location_cluster", "gps", "location", "text", "ocr"},
                                   "insight_text"),
            (std::vector<std::string>{"document text", "vision", "location", "nearby location"}));
  EXPECT_TRUE(describe_match_sources().empty());
}

TEST(ParseQueryFiltersTest, FilterTermsAndDateLabel) {
  // Quotes keep "Road trips" together as one value. The date is spelled out part by part, and
  // "beach", a plain search word, enters none of the filters.
  const QueryFilters f =
      parse_query_filters("person:Ann collection:\"Road trips\" event:party date:2024-3-5 beach");
  EXPECT_EQ(f.people, std::vector<std::string>{"Ann"});
  EXPECT_EQ(f.collections, std::vector<std::string>{"Road trips"});
  EXPECT_EQ(f.events, std::vector<std::string>{"party"});
  EXPECT_EQ(f.date_label, "2024, month 3, day 5");
  EXPECT_EQ(parse_query_filters("beach").date_label, std::nullopt);
}

TEST(FetchWhyRowsTest, ReadsEveryChunkAndCapsTheText) {
  testing::CatalogFixture catalog;
  const auto first = catalog.add_file({.path = "/vol/a.txt"});
  const auto last = catalog.add_file({.path = "/vol/b.txt"});
  catalog.add_meta(last, {{"extracted_text", std::string(kTextCap + 50, 'z')}});
  // "junk" and null can't be read as ids and are skipped without failing the whole read. The 450
  // ids after them match no file; they only make the list long enough to need a second query.
  std::vector<Json> ids = {first, "junk", nullptr};
  for (std::int64_t i = 0; i < 450; ++i) ids.emplace_back(100000 + i);
  ids.emplace_back(std::to_string(last));  // lands in the second chunk
  const auto rows = fetch_why_rows(catalog.conn(), ids);
  // Ids without a catalog row are absent from the map, so callers have to look them up instead of
  // assuming an entry.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(first).filename, "a.txt");
  // A file without metadata gets an empty text, while the long text of the other is cut from
  // kTextCap + 50 characters to the cap.
  EXPECT_EQ(rows.at(first).extracted_text, "");
  EXPECT_EQ(rows.at(last).extracted_text.size(), kTextCap);
  EXPECT_EQ(fetch_filenames(catalog.conn(), {last, "x"}),
            (std::map<std::int64_t, std::string>{{last, "b.txt"}}));
}

TEST(AttachWhyTest, OneReadPerPageAndEveryMappingGetsAPayload) {
  testing::CatalogFixture catalog;
  const auto a = catalog.add_file({.path = "/vol/beach/a.jpg", .mime_type = "image/jpeg"});
  const auto b = catalog.add_file({.path = "/vol/b.jpg", .mime_type = "image/jpeg"});
  const auto c = catalog.add_file({.path = "/vol/c.jpg", .mime_type = "image/jpeg"});
  catalog.add_meta(b, {{"extracted_text", "sunny beach"}});
  catalog.add_group("h", {a, b});
  // Results are changed in place. The page mixes a numeric id, a string id, an id unknown to the
  // catalog, an element that is no object and a result without matched sources.
  std::vector<Json> results = {
      {{"file_id", a}, {"matched_sources", {"filename"}}},
      {{"file_id", std::to_string(b)}, {"matched_sources", {"ocr"}}},
      {{"file_id", 99999}, {"matched_sources", {"vision"}}},
      "not a mapping",
      {{"file_id", c}},
  };
  // The person terms restricted the search to a, c and 99999: b gets no person reason.
  attach_why(catalog.conn(), results, "beach", "beach person:Ann", nullptr, std::nullopt,
             std::nullopt, std::vector<std::int64_t>{a, c, 99999});
  // The folder, not the filename, contains "beach". The duplicate sentence appears because b
  // shares group "h" with a and is on the same page, found even though its id is a string.
  EXPECT_EQ(
      sentences(results[0]["why"]),
      (std::vector<std::string>{"Folder name contains the word 'beach'", "Tagged with person 'Ann'",
                                "Exact duplicate of b.jpg (also in these results)"}));
  EXPECT_EQ(results[1]["why"]["reasons"][0]["reason"],
            "Text recognised in this image (OCR) contains the word 'beach'");
  EXPECT_EQ(results[1]["why"]["reasons"][0]["snippet"], "sunny **beach**");
  for (const auto& sentence : sentences(results[1]["why"])) {
    EXPECT_FALSE(sentence.starts_with("Tagged with person")) << sentence;
  }
  // File 99999 has no catalog row, yet its visual match and the person filter still explain it.
  EXPECT_EQ(sentences(results[2]["why"]),
            (std::vector<std::string>{"Visually similar to your query (matched holistically by "
                                      "image embedding, not by literal words)",
                                      "Tagged with person 'Ann'"}));
  EXPECT_EQ(results[3], "not a mapping");
  // Nothing about c matches "beach" and it has no sources, so the person filter supplies its
  // single reason.
  EXPECT_EQ(results[4]["why"]["count"], 1);

  std::vector<Json> none;
  attach_why(catalog.conn(), none, "x");
  EXPECT_TRUE(none.empty());

  // A closed catalog: rows are missing, yet every mapping is answered.
  catalog.conn().close();
  // The payload equals empty_why() because the folder name that explained this file above can no
  // longer be read. The closed connection serves nothing after this point, so this check has to
  // stay last.
  std::vector<Json> offline = {{{"file_id", a}, {"matched_sources", {"filename"}}}};
  attach_why(catalog.conn(), offline, "beach");
  EXPECT_EQ(offline[0]["why"], empty_why());
}

}  // namespace
}  // namespace lumatrove::search
