// The full-text surfaces of the server (GET /search, the saved-search run and export) leave files
// a scan marked removed out, and take the query-language terms out of the text before the index
// sees it: date terms resolve, terms they cannot resolve are searched as words, and none of them
// fails as a column filter of the index.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/db/saved_searches.h"
#include "lumatrove/people/face_store.h"
#include "tests/server/archive_server.h"

namespace lumatrove::server {
namespace {

using testing::ArchiveServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kJuly2021 = 1625097600;
constexpr std::int64_t kJuly2022 = 1656633600;

class SearchTermsEverywhere : public ::testing::Test {
 protected:
  void SetUp() override {
    people::delete_faces_db();
    drive = srv.online_drive();
  }
  void TearDown() override { people::delete_faces_db(); }

  std::int64_t doc(const std::string& name, const std::string& text, std::int64_t modified,
                   const std::string& status = "extracted") {
    testing::FileSpec spec;
    spec.drive_id = drive;
    spec.path = "/vol/t/" + name;
    spec.mime_type = "text/plain";
    spec.modified_at = modified;
    spec.status = status;
    const std::int64_t id = srv.catalog.add_file(spec);
    srv.catalog.add_fts(id, text);
    return id;
  }
  std::vector<std::int64_t> ids(const Json& page) {
    auto out = testing::result_ids(page);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t saved(const std::string& query) {
    return db::create_saved_search(srv.catalog.conn(), "s " + query, query);
  }
  std::string export_txt(std::int64_t id) {
    const auto reply =
        testing::get(srv.port(), "/saved-searches/" + std::to_string(id) + "/export?format=txt");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  ArchiveServer srv;
  std::int64_t drive = 0;
};

TEST_F(SearchTermsEverywhere, ARemovedFileNeverAppearsInSearchRunsOrExports) {
  const auto live = doc("live.txt", "fox", kJuly2021);
  // Ranked above the live file: the removed one says the word more often.
  const auto gone = doc("gone.txt", "fox fox fox fox", kJuly2021, "removed");

  EXPECT_EQ(ids(srv.ok("/search?q=fox")), (std::vector<std::int64_t>{live}));
  EXPECT_EQ(ids(srv.ok("/search?q=fox&collapse_duplicates=true")),
            (std::vector<std::int64_t>{live}));
  // Asked for by status, removed files are what is listed.
  EXPECT_EQ(ids(srv.ok("/search?q=fox&status=removed")), (std::vector<std::int64_t>{gone}));

  const std::int64_t id = saved("fox");
  EXPECT_EQ(export_txt(id), "/vol/t/live.txt\n");
  const Json run = srv.ok("/saved-searches/" + std::to_string(id) + "/results");
  EXPECT_EQ(ids(run), (std::vector<std::int64_t>{live}));
  // The run and the export record the same count.
  EXPECT_EQ(db::count_saved_search_results(srv.catalog.conn(), "fox"), 1);
  EXPECT_EQ(db::get_saved_search(srv.catalog.conn(), id)->last_result_count, 1);
}

TEST_F(SearchTermsEverywhere, DateTermsResolveInTheFullTextSearchAndTheExport) {
  const auto fox21 = doc("fox21.txt", "fox", kJuly2021);
  const auto fox22 = doc("fox22.txt", "fox", kJuly2022);
  const auto hare21 = doc("hare21.txt", "hare", kJuly2021);

  EXPECT_EQ(ids(srv.ok("/search?q=year%3A2021%20fox")), (std::vector<std::int64_t>{fox21}));
  // Only the term: the files of that year.
  EXPECT_EQ(ids(srv.ok("/search?q=year%3A2021")), (std::vector<std::int64_t>{fox21, hare21}));
  EXPECT_EQ(ids(srv.ok("/search?q=date%3A2022-07-01%20fox")), (std::vector<std::int64_t>{fox22}));
  EXPECT_EQ(ids(srv.ok("/unified-search?q=year%3A2021%20fox")),
            (std::vector<std::int64_t>{fox21}));

  EXPECT_EQ(export_txt(saved("year:2021 fox")), "/vol/t/fox21.txt\n");
  EXPECT_EQ(export_txt(saved("year:2021")), "/vol/t/fox21.txt\n/vol/t/hare21.txt\n");
  const Json run = srv.ok("/saved-searches/" + std::to_string(saved("year:2022 fox")) + "/results");
  EXPECT_EQ(ids(run), (std::vector<std::int64_t>{fox22}));
}

TEST_F(SearchTermsEverywhere, TermsNothingResolvesAreSearchedAsWordsNeverAsColumns) {
  doc("fox.txt", "fox", kJuly2021);
  // A malformed date, a similar-image seed (not resolved by the full-text search) and an empty
  // quoted person: none of them may reach the index as a column filter.
  for (const char* q : {"month%3A13%20fox", "year%3A99999%20fox", "similar%3A1%20fox",
                        "person%3A%22%22%20fox", "event%3A%22%22%20fox", "month%3A13"}) {
    SCOPED_TRACE(q);
    const auto reply = testing::get(srv.port(), std::string("/search?q=") + q);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(reply.body, Not(HasSubstr("no such column")));
  }
  // The answer says plainly what it could not use.
  const Json page = srv.ok("/search?q=similar%3A1%20month%3A13%20fox");
  EXPECT_EQ(page["notices"],
            (Json{"similar: terms are not available in this search; searched as words.",
                  "\"month:13\" is not a date term (year:YYYY, month:M or date:YYYY-MM-DD); "
                  "searched as words."}));
  EXPECT_FALSE(srv.ok("/search?q=fox").contains("notices"));
  const std::int64_t id = saved("month:13 fox");
  const auto reply =
      testing::get(srv.port(), "/saved-searches/" + std::to_string(id) + "/export?format=txt");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}

}  // namespace
}  // namespace lumatrove::server
