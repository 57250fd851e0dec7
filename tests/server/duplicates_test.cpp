// The duplicate routes: parameter refusals, the classic and workspace listings, the workspace
// cache and its stamp, borrowed previews, and one group's detail.
#include "lumatrove/server/routes/duplicates.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::server {
namespace {

using testing::CatalogFixture;

// Checks the duplicate listings and group detail by calling the handlers with hand-made requests,
// against groups written into a temporary catalog. A plain listing gives the classic answer, while
// a smart sort, a media filter or the technical switch selects the workspace answer with its
// totals and representative cards. The fixture and the server use the same catalog file through
// separate objects, so rows changed by direct SQL are committed before a request. Workspace
// classifications are cached for the whole process, so tests compare counter differences, not
// absolute values. One last test goes over HTTP to cover the route table.
class DuplicateRoutes : public ::testing::Test {
 protected:
  DuplicateRoutes() {
    ServerOptions options;
    options.db_path = fx.db_path().string();
    srv = std::make_shared<LumatroveServer>(options, std::make_shared<Console>(out));
  }

  // Makes a group of two equal files named after the digest, such as pic-0.jpg and pic-1.jpg. With
  // a size of 10 the group occupies 20 live bytes and 10 of them are recoverable, which is where
  // the totals in the tests come from.
  std::int64_t group(const std::string& digest, const std::string& folder, std::int64_t size,
                     const std::string& ext = ".jpg", const std::string& mime = "image/jpeg") {
    std::vector<std::int64_t> files;
    for (int i = 0; i < 2; ++i) {
      files.push_back(fx.add_file({.path = folder + "/" + digest + "-" + std::to_string(i) + ext,
                                   .size_bytes = size,
                                   .mime_type = mime}));
    }
    return fx.add_group(digest, files);
  }

  Response list(std::map<std::string, std::string> query) {
    Request request{"GET", "/duplicates", std::move(query), {}, ""};
    return serve_duplicate_list(srv->catalogs(), request);
  }
  // A wrong status is recorded without stopping, because a fatal assertion cannot be used in a
  // function that returns a value. Parsing then goes on with whatever body came back.
  Json list_json(std::map<std::string, std::string> query) {
    const Response r = list(std::move(query));
    EXPECT_EQ(r.status, 200) << r.body;
    return util::parse_json(r.body);
  }
  // Takes the id as text so that malformed ids can be passed just as a URL would carry them.
  Response detail(const std::string& id) {
    return serve_duplicate_group_detail(srv->catalogs(),
                                        Request{"GET", "/duplicates/" + id, {}, {}, ""});
  }

  // Members are destroyed in reverse order, so the server goes before the stream its console
  // writes to and before the catalog it reads. Keep it declared last.
  CatalogFixture fx;
  std::ostringstream out;
  std::shared_ptr<LumatroveServer> srv;
};

TEST_F(DuplicateRoutes, BadParametersAreRefusedWithTheirMessages) {
  // The expected texts also pin how a value is echoed: the media value comes back trimmed and in
  // lower case, so " Photos " is reported as 'photos'. A negative offset is refused here, whereas
  // an offset that is not a number is accepted by the listing test below.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"offset", "-1"}}, "offset must be a non-negative integer, got -1"},
      {{{"repository_id", "abc"}}, "Invalid repository_id 'abc': must be an integer."},
      {{{"repository_id", "0"}}, "repository_id must be a positive integer, got '0'"},
      {{{"sort", "size"}},
       "Invalid sort 'size'. Must be one of: ['group_id', 'member_count', 'smart', "
       "'wasted_space']"},
      {{{"media", " Photos "}},
       "Invalid media 'photos'. Must be one of: ['archives', 'audio', 'code', 'documents', "
       "'images', 'other', 'pdfs', 'system', 'technical', 'videos'] or 'all'"},
  };
  for (const auto& [query, message] : cases) {
    const Response r = list(query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(util::parse_json(r.body)["error"], message);
  }
}

TEST_F(DuplicateRoutes, LimitIsClampedAndTheClassicListingHasNoWorkspaceMembers) {
  group("a", "/vol/default/pics", 10);
  group("b", "/vol/default/pics", 20);
  // A limit of 0 is raised to 1 rather than refused. With two groups, one is returned, the total
  // stays 2 and more remain.
  const Json page = list_json({{"limit", "0"}});
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["sort"], "wasted_space");
  EXPECT_EQ(page["groups"][0]["rep_thumbnail_url"],
            "/thumbnail/" + std::to_string(page["groups"][0]["rep_file_id"].get<std::int64_t>()));
  EXPECT_EQ(page["groups"][0]["rep_has_preview"], false);
  // These keys belong to the workspace answer. Their absence shows that paging parameters alone do
  // not switch the listing to it.
  for (const char* key : {"grand_total", "category_counts", "clutter_hidden", "recoverable_total",
                          "media", "show_technical"}) {
    EXPECT_FALSE(page.contains(key)) << key;
  }
  EXPECT_FALSE(page["groups"][0].contains("representative"));
  // Unreadable numbers fall back to defaults instead of an error. Both groups come back, so the
  // fallback offset skips nothing.
  EXPECT_EQ(list_json({{"limit", "x"}, {"offset", "y"}})["count"], 2);
}

TEST_F(DuplicateRoutes, WorkspaceHidesClutterUnlessAskedAndCountsEveryCategory) {
  group("pic", "/vol/default/pics", 10);
  group("mod", "/vol/default/app/node_modules/lib", 50, ".js", "text/javascript");
  // The representative card reports its repository's status, and the ONLINE expected below depends
  // on the drive being marked connected.
  fx.conn().execute("UPDATE drives SET is_connected = 1");
  fx.conn().commit();

  // The group under node_modules is clutter, so one of two groups is listed. The recoverable total
  // covers just the listed one, 10 rather than 60, while the grand total and the category counts
  // still include the hidden group. A category without groups is reported as 0, not left out.
  const Json all = list_json({{"media", "all"}});
  EXPECT_EQ(all["media"], "all");
  EXPECT_EQ(all["total"], 1);
  EXPECT_EQ(all["grand_total"], 2);
  EXPECT_EQ(all["clutter_hidden"], 1);
  EXPECT_EQ(all["recoverable_total"], 10);
  EXPECT_EQ(all["category_counts"]["technical"], 1);
  EXPECT_EQ(all["category_counts"]["images"], 1);
  EXPECT_EQ(all["category_counts"]["videos"], 0);
  const Json& card = all["groups"][0]["representative"];
  EXPECT_EQ(card["is_representative"], true);
  EXPECT_EQ(card["duplicate_group_id"], all["groups"][0]["group_id"]);
  EXPECT_EQ(card["repository_status"], "ONLINE") << card.dump();

  // "yes" is not a true value: the workspace is used, clutter stays hidden.
  const Json yes = list_json({{"show_technical", "yes"}});
  EXPECT_EQ(yes["show_technical"], false);
  EXPECT_EQ(yes["clutter_hidden"], 1);
  // Asking for technical groups brings the hidden one back into the total, and nothing is counted
  // as hidden any more.
  const Json shown = list_json({{"show_technical", "1"}});
  EXPECT_EQ(shown["total"], 2);
  EXPECT_EQ(shown["clutter_hidden"], 0);
  const Json images = list_json({{"media", "Images"}});
  EXPECT_EQ(images["media"], "images");
  EXPECT_EQ(images["total"], 1);
}

TEST_F(DuplicateRoutes, SmartSortPutsPicturesBeforeCodeAtEqualWaste) {
  // The code group is created first and so has the lowest id: ordering by waste and id alone would
  // put it first. The second picture is created before the first, so the expected order also fails
  // if ties are broken by name instead of id.
  const auto code = group("code", "/vol/default/src", 10, ".py", "text/x-python");
  const auto second_pic = group("pic2", "/vol/default/pics", 10);
  const auto first_pic = group("pic1", "/vol/default/pics", 10);
  const Json page = list_json({{"sort", "smart"}});
  ASSERT_EQ(page["groups"].size(), 3u);
  EXPECT_EQ(page["groups"][0]["group_id"], second_pic);  // lower id among equal categories
  EXPECT_EQ(page["groups"][1]["group_id"], first_pic);
  EXPECT_EQ(page["groups"][2]["group_id"], code);
  // Sorting by smart is enough to get the workspace answer, without a media or technical
  // parameter.
  EXPECT_TRUE(page.contains("grand_total"));
}

TEST_F(DuplicateRoutes, WorkspaceClassifiesOnceUntilTheCatalogChanges) {
  group("a", "/vol/default/pics", 10);
  auto& cache = duplicate_workspace_cache();
  // The cache outlives a single test, so earlier tests may already have raised this counter. Only
  // the increase from here is meaningful.
  const auto before = cache.classifications();
  list_json({{"sort", "smart"}});
  list_json({{"media", "all"}});
  // Two requests with different sort and media values share one classification, so those choices
  // are applied to the cached result.
  EXPECT_EQ(cache.classifications(), before + 1);
  group("b", "/vol/default/pics", 20);
  // The new group must show up in the total as well as in the counter; a stale entry would still
  // answer 1.
  EXPECT_EQ(list_json({{"sort", "smart"}})["total"], 2);
  EXPECT_EQ(cache.classifications(), before + 2);
  // A repository filter is its own entry.
  list_json({{"sort", "smart"}, {"repository_id", std::to_string(fx.default_drive())}});
  EXPECT_EQ(cache.classifications(), before + 3);
}

TEST_F(DuplicateRoutes, AMemberWithAThumbnailLendsItUnlessTheGroupIsPartial) {
  const auto whole = group("w", "/vol/default/pics", 10);
  const auto partial = group("p", "/vol/default/pics", 10);
  fx.conn().execute("UPDATE duplicate_groups SET is_partial_hash = 1 WHERE id = ?", {partial});
  fx.conn().commit();
  std::map<std::int64_t, std::int64_t> second;  // group id -> its second member by path
  // Each group's files are inserted in order, so the highest id is its second member. Only that
  // member gets a thumbnail, which leaves the representative without one and makes borrowing the
  // only way to a preview.
  for (const Row& row :
       fx.conn().query("SELECT duplicate_group_id AS g, MAX(id) AS id FROM files GROUP BY g")) {
    second[row["g"].get<std::int64_t>()] = row["id"].get<std::int64_t>();
    fx.add_meta(row["id"].get<std::int64_t>(), {{"thumbnail_path", "/thumbs/x.jpg"}});
  }
  const Json page = list_json({{"sort", "smart"}});
  for (const Json& g : page["groups"]) {
    if (g["group_id"] == whole) {
      EXPECT_EQ(g["rep_preview_borrowed_from"], second[whole]);
      // The thumbnail address carries the lender's id, not the representative's, and the lender is
      // also named in its own field.
      EXPECT_EQ(g["rep_thumbnail_url"], "/thumbnail/" + std::to_string(second[whole]));
      EXPECT_EQ(g["rep_has_preview"], true);
      EXPECT_EQ(g["representative"]["has_preview"], true);
    } else {
      // A partial hash does not confirm that the members are identical, so another member's
      // picture could show something else. The group stays without a preview although its second
      // member has one.
      EXPECT_FALSE(g.contains("rep_preview_borrowed_from"));
      EXPECT_EQ(g["rep_has_preview"], false);
    }
  }
  // The classic listing never borrows.
  const Json classic = list_json({});
  for (const Json& g : classic["groups"]) EXPECT_FALSE(g.contains("rep_preview_borrowed_from"));
}

TEST_F(DuplicateRoutes, DetailListsRemovedMembersButNeverMakesThemRepresentative) {
  const auto g = group("d", "/vol/default/pics", 10);
  fx.add_file({.path = "/vol/default/pics/d-2.jpg", .size_bytes = 10, .mime_type = "image/jpeg"});
  // The helper makes groups of two, so the third file is added alone and joined to the group by
  // hand.
  fx.conn().execute(
      "UPDATE files SET duplicate_group_id = ? WHERE path = '/vol/default/pics/d-2.jpg'", {g});
  // Removes the first file, which would otherwise be the likely choice for representative. All
  // three members are still listed, but the live count is 2 and the role passes to the next file.
  fx.conn().execute("UPDATE files SET status = 'removed' WHERE path LIKE '%d-0.jpg'");
  fx.conn().commit();
  const Response r = detail(std::to_string(g));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = util::parse_json(r.body);
  EXPECT_EQ(body["group"]["live_member_count"], 2);
  ASSERT_EQ(body["members"].size(), 3u);
  EXPECT_EQ(body["members"][0]["status"], "removed");
  EXPECT_EQ(body["members"][0]["is_representative"], false);
  EXPECT_EQ(body["members"][1]["is_representative"], true);
  EXPECT_EQ(body["members"][2]["is_representative"], false);
  EXPECT_EQ(body["members"][1]["duplicate_group_id"], g);
  EXPECT_EQ(body["members"][1]["repo_display_name"], "Default");
  EXPECT_EQ(body["members"][1]["thumbnail_url"],
            "/thumbnail/" + std::to_string(body["members"][1]["file_id"].get<std::int64_t>()));

  EXPECT_EQ(util::parse_json(detail("abc").body)["error"],
            "Invalid group id 'abc': must be an integer.");
  EXPECT_EQ(util::parse_json(detail("0").body)["error"],
            "Group id must be a positive integer, got 0");
  // A well-formed id without a group is a 404, unlike the malformed and non-positive ids above,
  // which get their own messages.
  const Response missing = detail("999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(util::parse_json(missing.body)["error"], "No duplicate group with id=999");
}

TEST_F(DuplicateRoutes, UnconfirmedGroupOffersNoCopyForRemovalAndWastesNothing) {
  const auto confirmed = group("c", "/vol/default/pics", 10);
  const auto unconfirmed = group("u", "/vol/default/video", 700);
  fx.conn().execute("UPDATE duplicate_groups SET is_partial_hash = 1 WHERE id = ?", {unconfirmed});
  fx.conn().commit();

  for (const Json& g : list_json({{"sort", "smart"}})["groups"]) {
    const bool is_unconfirmed = g["group_id"] == unconfirmed;
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(g["confirmed"], !is_unconfirmed);
    // The confirmed group has two files of 10 bytes: 20 live, 10 wasted. The unconfirmed one has
    // two of 700: 1400 live, yet nothing counts as wasted until the match is certain.
    EXPECT_EQ(g["wasted_bytes"], is_unconfirmed ? 0 : 10);
    EXPECT_EQ(g["live_size_bytes"], is_unconfirmed ? 1400 : 20);
  }
  // The 700 bytes that the unconfirmed group might free are left out of the overall total too.
  EXPECT_EQ(list_json({{"sort", "smart"}})["recoverable_total"], 10);
  for (const Json& g : list_json({})["groups"]) EXPECT_LE(g["wasted_bytes"], g["live_size_bytes"]);

  const Json sure = util::parse_json(detail(std::to_string(confirmed)).body);
  EXPECT_EQ(sure["group"]["confirmed"], true);
  EXPECT_EQ(sure["members"][0]["removal_offered"], false) << "the copy to keep";
  // Of two confirmed copies, the representative is kept and only the other is offered for removal.
  // In the unconfirmed group below neither copy is offered.
  EXPECT_EQ(sure["members"][1]["removal_offered"], true);
  const Json unsure = util::parse_json(detail(std::to_string(unconfirmed)).body);
  EXPECT_EQ(unsure["group"]["confirmed"], false);
  EXPECT_EQ(unsure["group"]["wasted_bytes"], 0);
  for (const Json& m : unsure["members"]) EXPECT_EQ(m["removal_offered"], false);
}

TEST(DuplicateRoutesServed, GroupPathsReachTheDetailThroughTheRouteTable) {
  testing::TempDir dir;
  ServeOptions options;
  options.db_path = (dir / "c.db").string();
  testing::RunningServer server(options);
  EXPECT_EQ(testing::get(server.port(), "/duplicates").json()["total"], 0);
  EXPECT_EQ(testing::get(server.port(), "/duplicates/12").status, 404);
  // Everything after the prefix, including a further slash, reaches the detail handler as the id.
  // The request is therefore refused as a bad id instead of missing the route.
  EXPECT_EQ(testing::get(server.port(), "/duplicates/x/y").json()["error"],
            "Invalid group id 'x/y': must be an integer.");
}

}  // namespace
}  // namespace lumatrove::server
