/*
 * Seeds a catalog with groups of equal files and checks what the duplicate listings, counts and
 * details report about them. Groups are made through the fixture, some members are then marked
 * removed, and the results are mostly read in their JSON form, so key order and value types are
 * tested too. Figures for a group come from its live members, and a group needs two of them to be
 * listed. The last test compares the paged listing with a straightforward SQL query over the same
 * data.
 */
#include "lumatrove/db/duplicate_queries.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "lumatrove/server/catalog_json.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::db {
namespace {

using testing::CatalogFixture;

// The listings in the JSON forms the routes answer with.
Json listed(Connection& conn, const DuplicateListOptions& options = {}) {
  return server::to_json_list(list_duplicate_groups(conn, options));
}
Json workspace(Connection& conn, const DuplicateWorkspaceOptions& options = {}) {
  return server::to_json(list_duplicate_groups_workspace(conn, options));
}
// An unknown group id gives an empty optional, which callers must test before dereferencing.
std::optional<Json> detail_of(Connection& conn, std::int64_t group_id) {
  const auto detail = get_duplicate_group_detail(conn, group_id);
  return detail ? std::optional<Json>(server::to_json(*detail)) : std::nullopt;
}

std::vector<std::int64_t> group_ids(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["group_id"].get<std::int64_t>());
  return out;
}

class DuplicateQueries : public ::testing::Test {
 protected:
  // A group of `count` live files of `size` bytes under `folder` on `drive`.
  std::int64_t group(const std::string& digest, int count, std::int64_t size,
                     const std::string& folder = "/vol/default/pics", std::int64_t drive = 0,
                     const std::string& ext = ".jpg") {
    std::vector<std::int64_t> files;
    // Names run from digest-0 upwards, so the first file made also sorts first by path as long as
    // there are ten or fewer.
    for (int i = 0; i < count; ++i) {
      files.push_back(fx.add_file({.drive_id = drive,
                                   .path = folder + "/" + digest + "-" + std::to_string(i) + ext,
                                   .size_bytes = size}));
    }
    return fx.add_group(digest, files);
  }
  // Takes an SQL LIKE pattern, where % matches any run of characters. The rows stay and keep their
  // group; only their status changes, which is why a removed member still shows in the group's
  // detail.
  void remove(const std::string& path_like) {
    fx.conn().execute("UPDATE files SET status = 'removed' WHERE path LIKE ?", {path_like});
    fx.conn().commit();
  }
  CatalogFixture fx;
};

TEST_F(DuplicateQueries, WastedBytesComeFromLiveMembersNotTheStoredTotal) {
  const auto g = group("aaa", 3, 10);
  // The stored total grows whenever a member is (re-)added and is never lowered.
  fx.conn().execute("UPDATE duplicate_groups SET total_size_bytes = 90 WHERE id = ?", {g});
  fx.conn().commit();
  auto rows = listed(fx.conn());
  ASSERT_EQ(rows.size(), 1u);
  // Three live files of 10 bytes make 30, less the one copy worth keeping: 20. Working from the
  // stored total of 90 would give 80.
  EXPECT_EQ(rows[0]["wasted_bytes"], 20);
  EXPECT_EQ(rows[0]["live_member_count"], 3);

  // Two live files are left, so 10 bytes are wasted. The listing, the workspace and the detail
  // must agree on that.
  remove("%aaa-2.jpg");
  rows = listed(fx.conn());
  EXPECT_EQ(rows[0]["wasted_bytes"], 10);
  const auto ws = workspace(fx.conn());
  EXPECT_EQ(ws["recoverable_total"], 10);
  EXPECT_EQ(ws["groups"][0]["wasted_bytes"], 10);
  EXPECT_EQ((*detail_of(fx.conn(), g))["group"]["wasted_bytes"], 10);
}

TEST_F(DuplicateQueries, GroupWithOneLiveMemberIsOnlyInItsDetail) {
  const auto g = group("bbb", 3, 10);
  group("ccc", 2, 5);
  // Leaves bbb with one live file, no longer a duplicate, while ccc still has two. The lists and
  // counts therefore see one group.
  remove("%bbb-1.jpg");
  remove("%bbb-2.jpg");
  EXPECT_EQ(group_ids(listed(fx.conn())).size(), 1u);
  EXPECT_EQ(count_duplicate_groups(fx.conn()), 1);
  EXPECT_EQ(collect_duplicate_groups_classified(fx.conn()).size(), 1u);
  EXPECT_EQ(workspace(fx.conn())["grand_total"], 1);
  const auto detail = *detail_of(fx.conn(), g);
  EXPECT_EQ(detail["group"]["live_member_count"], 1);
  EXPECT_EQ(detail["group"]["wasted_bytes"], 0);
  EXPECT_EQ(detail["group"]["is_partial_hash"], false);
  // The detail keeps removed members, unlike the live count of 1 above.
  ASSERT_EQ(detail["members"].size(), 3u);
  EXPECT_EQ(detail["members"][2]["status"], "removed");
  EXPECT_EQ(detail["members"][0]["repository_name"], "Default");
  EXPECT_FALSE(detail_of(fx.conn(), 999));
}

TEST_F(DuplicateQueries, PlainListingOrdersPagesAndRepresents) {
  const auto small = group("s", 2, 10);
  const auto big = group("b", 2, 100);
  const auto many = group("m", 4, 5);
  const auto ordered = [&](const std::string& sort) {
    DuplicateListOptions o;
    o.sort = sort;
    return group_ids(listed(fx.conn(), o));
  };
  // Wasted bytes are 100 for big, 4 * 5 - 5 = 15 for many and 10 for small. An unknown sort name
  // falls back to this order.
  EXPECT_EQ(ordered("wasted_space"), (std::vector<std::int64_t>{big, many, small}));
  EXPECT_EQ(ordered("nonsense"), ordered("wasted_space"));
  // The groups small and big tie at two members, so the lower group id goes first.
  EXPECT_EQ(ordered("member_count"), (std::vector<std::int64_t>{many, small, big}));
  EXPECT_EQ(ordered("group_id"), (std::vector<std::int64_t>{small, big, many}));

  DuplicateListOptions page;
  page.limit = 1;
  page.offset = 1;
  // The default order is big, many, small; skipping one and taking one leaves many.
  EXPECT_EQ(group_ids(listed(fx.conn(), page)), (std::vector<std::int64_t>{many}));

  const auto row = listed(fx.conn())[0];
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "group_id", "blake3", "group_type", "is_partial_hash", "total_size_bytes",
                "created_at", "updated_at", "live_member_count", "wasted_bytes", "live_size_bytes",
                "rep_file_id", "rep_filename", "rep_mime_type", "confirmed"}));
  EXPECT_EQ(row["rep_filename"], "b-0.jpg");  // the live member whose path sorts first
  EXPECT_TRUE(row["rep_mime_type"].is_null());
}

TEST_F(DuplicateQueries, RepositoryFilterKeepsWholeGroups) {
  const auto other = fx.add_drive("/vol/other");
  const auto mixed = group("mix", 2, 10);
  fx.add_file({.drive_id = other, .path = "/vol/other/mix.jpg", .size_bytes = 10});
  const auto on_other = fx.conn().scalar("SELECT id FROM files WHERE path = '/vol/other/mix.jpg'");
  // Joins the file on the other drive to the existing group, giving it members on two drives. Both
  // the digest and the group id are set, so the row looks like any other member.
  fx.conn().execute("UPDATE files SET blake3 = 'mix', duplicate_group_id = ? WHERE id = ?",
                    {mixed, on_other});
  fx.conn().commit();
  group("home-only", 2, 10);

  DuplicateListOptions o;
  o.repository_id = other;
  const auto rows = listed(fx.conn(), o);
  ASSERT_EQ(rows.size(), 1u);
  // The filter picks groups with a member on the drive but does not trim them: the two files on
  // the default drive are still counted.
  EXPECT_EQ(rows[0]["live_member_count"], 3);
  EXPECT_EQ(count_duplicate_groups(fx.conn(), other), 1);
  DuplicateWorkspaceOptions w;
  w.repository_id = other;
  EXPECT_EQ(workspace(fx.conn(), w)["grand_total"], 1);
}

TEST_F(DuplicateQueries, WorkspaceHidesClutterAndCountsCategories) {
  const auto photo = group("p", 2, 10);
  const auto code = group("c", 2, 10, "/vol/default/src", 0, ".py");
  const auto modules = group("n", 2, 50, "/vol/default/app/node_modules/lib", 0, ".js");

  auto ws = workspace(fx.conn());
  EXPECT_EQ(group_ids(ws["groups"]), (std::vector<std::int64_t>{photo, code}));  // images first
  // The node_modules group is held back as clutter. It is missing from total but still counted in
  // grand_total and in its category, technical.
  EXPECT_EQ(ws["clutter_hidden"], 1);
  EXPECT_EQ(ws["total"], 2);
  EXPECT_EQ(ws["grand_total"], 3);
  EXPECT_EQ(ws["category_counts"]["technical"], 1);
  EXPECT_EQ(ws["category_counts"]["images"], 1);
  // Categories without any group are listed too, so the object has the same ten keys in a fixed
  // order, images first.
  EXPECT_EQ(ws["category_counts"].size(), 10u);
  EXPECT_EQ(ws["category_counts"].begin().key(), "images");

  DuplicateWorkspaceOptions technical;
  // Asking for this category by name shows its clutter without include_clutter, so nothing is
  // reported as hidden.
  technical.media_category = "technical";
  ws = workspace(fx.conn(), technical);
  EXPECT_EQ(group_ids(ws["groups"]), (std::vector<std::int64_t>{modules}));
  EXPECT_EQ(ws["clutter_hidden"], 0);
  EXPECT_EQ(ws["groups"][0]["is_clutter"], true);

  DuplicateWorkspaceOptions all;
  all.include_clutter = true;
  all.media_category = "no-such-category";  // ignored
  all.sort = "bogus";                       // smart
  all.limit = 1;
  ws = workspace(fx.conn(), all);
  EXPECT_EQ(group_ids(ws["groups"]), (std::vector<std::int64_t>{modules}));
  EXPECT_EQ(ws["total"], 3);
  // The three groups waste 10, 10 and 50 bytes.
  EXPECT_EQ(ws["recoverable_total"], 70);  // every filtered group, not only the page

  // A limit of zero means an empty page, not an unlimited one, and the totals stay as they were.
  all.limit = 0;
  ws = workspace(fx.conn(), all);
  EXPECT_TRUE(ws["groups"].empty());
  EXPECT_EQ(ws["total"], 3);
  EXPECT_EQ(ws["recoverable_total"], 70);
}

TEST_F(DuplicateQueries, WorkspaceLeavesPreCollectedGroupsUntouched) {
  group("x", 2, 1);
  group("y", 3, 100);
  const auto collected = collect_duplicate_groups_classified(fx.conn());
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_LT(collected[0].group_id, collected[1].group_id);
  const auto before = server::to_json(collected[0]).dump() + server::to_json(collected[1]).dump();
  DuplicateWorkspaceOptions o;
  // Passed as a pointer, so the list has to outlive the call. The workspace must sort without
  // reordering it: y wastes 200 bytes and x wastes 1, so y comes first in the result although x
  // has the lower id.
  o.pre_collected = &collected;
  o.sort = "wasted_space";
  // With every file removed, a fresh query would find no groups, so any result proves that the
  // given list was used.
  fx.conn().execute("UPDATE files SET status = 'removed'");  // ignored: the list is used
  fx.conn().commit();
  const auto ws = workspace(fx.conn(), o);
  EXPECT_EQ(ws["groups"][0]["group_id"], collected[1].group_id);
  EXPECT_EQ(server::to_json(collected[0]).dump() + server::to_json(collected[1]).dump(), before);
  EXPECT_EQ(ws["groups"][0]["rep_path"], "/vol/default/pics/y-0.jpg");
  EXPECT_EQ(ws["groups"][0]["media_category"], "images");
}

// The page and total of the plain listing, every sort and page with and without a drive, equal
// the plain form: statistics joined to every group, ordered, then cut; the total counted apart.
TEST_F(DuplicateQueries, PlainPageAnswersAsItsPlainForm) {
  const auto other = fx.add_drive("/vol/other");
  // Ties in wasted space and in member count, so the group id settles the order.
  for (int i = 0; i < 9; ++i) {
    // Member counts cycle through 2, 3 and 4, sizes alternate between 10 and 20, and i = 0, 4 and
    // 8 go to the other drive. Groups g0 and g6, for example, both hold two files of 10 bytes and
    // tie at 10 wasted.
    group("g" + std::to_string(i), 2 + i % 3, 10 * (1 + i % 2),
          "/vol/default/f" + std::to_string(i), i % 4 == 0 ? other : 0);
  }
  remove("%/f1/%-1.jpg");  // a group left with one live member
  // Removes the file whose path sorts first in its group, so the representative has to move on to
  // g2-1.
  remove("%/f2/%-0.jpg");
  // on_drive is 1 when at least one live member is on the bound drive, so filtering on it
  // afterwards keeps whole groups. Putting the drive into the WHERE clause instead would drop the
  // members elsewhere from the counts and sums.
  const std::string stats =
      "SELECT duplicate_group_id AS gid, COUNT(*) AS live, MIN(size_bytes) AS min_size,"
      " SUM(size_bytes) AS sum_size, MAX(drive_id = ?) AS on_drive FROM files"
      " WHERE duplicate_group_id IS NOT NULL AND status != 'removed'"
      " GROUP BY duplicate_group_id HAVING COUNT(*) >= 2";
  const std::map<std::string, std::string> orders = {
      {"wasted_space", "wasted_bytes DESC, group_id ASC"},
      {"member_count", "live_member_count DESC, group_id ASC"},
      {"group_id", "group_id ASC"}};
  // Limit and offset pairs: the start, a middle page, a page larger than the whole list, and one
  // past its end, which is empty while the total stays the same.
  const std::vector<std::pair<std::int64_t, std::int64_t>> pages = {
      {2, 0}, {3, 2}, {100, 0}, {5, 100}};
  for (const auto& [sort, order] : orders) {
    for (const std::optional<std::int64_t> drive :
         {std::optional<std::int64_t>(), std::optional(other)}) {
      // The parameter is part of the statistics query even without a drive filter, so something
      // must be bound. The 0 has no effect then, because on_drive is not tested.
      const Json on = drive ? Json(*drive) : Json(0);
      const std::string where = drive ? " WHERE s.on_drive = 1" : "";
      for (const auto& [limit, offset] : pages) {
        SCOPED_TRACE(sort + " limit " + std::to_string(limit) + " offset " +
                     std::to_string(offset) + (drive ? " on the other drive" : ""));
        // The drive's placeholder sits in the inner query and so comes first in the text, ahead of
        // limit and offset; the bound values follow that order.
        auto expected = fx.conn().query(
            "SELECT g.id AS group_id, g.blake3 AS blake3, g.group_type AS group_type,"
            " g.is_partial_hash AS is_partial_hash, COALESCE(g.total_size_bytes, 0) AS"
            " total_size_bytes, g.created_at AS created_at, g.updated_at AS updated_at,"
            " s.live AS live_member_count, s.sum_size - s.min_size AS wasted_bytes,"
            " (SELECT x.id FROM files x WHERE x.duplicate_group_id = g.id AND x.status != 'removed'"
            " ORDER BY x.path, x.id LIMIT 1) AS rep_file_id FROM (" +
                stats +
                ") s"
                " JOIN duplicate_groups g ON g.id = s.gid" +
                where + " ORDER BY " + order + " LIMIT ? OFFSET ?",
            {on, limit, offset});
        const auto total = fx.conn().scalar("SELECT COUNT(*) FROM (" + stats + ") s" + where, {on});
        const DuplicateGroupPage page = list_duplicate_group_page(
            fx.conn(), {.limit = limit, .offset = offset, .repository_id = drive, .sort = sort});
        EXPECT_EQ(page.total, total.get<std::int64_t>());
        ASSERT_EQ(page.groups.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          // Goes through the keys of the plain query, so fields found only in the listing, such as
          // rep_filename, are not compared here.
          for (const auto& [key, value] : expected[i].items()) {
            SCOPED_TRACE(key);
            // SQLite returns this flag as an integer while the JSON form holds a boolean, so it is
            // compared with false, the value for the groups made here.
            EXPECT_EQ(server::to_json(page.groups[i])[key],
                      key == "is_partial_hash" ? Json(false) : value);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumatrove::db
