/*
 * Checks how people are named, related and tagged to files, against a database in a temporary
 * directory. Text is cleaned first; the cleaned name is then reduced to a normalised form that
 * identifies the person, and tags join that person's id to a file id. Because the relationship is
 * kept on the person, changing it shows on all the files tagged with them. One test opens a second
 * connection to the same file to make two creations of one person collide.
 */
#include "lumatrove/people/people_tags.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/queue.h"
#include "lumatrove/util/time.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::people {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class PeopleTagsFixture : public ::testing::Test {
 protected:
  TempDir dir;
  // The path is fixed because the concurrency test opens the same file a second time.
  db::Connection conn = open_people_tags_db(dir / "tags.db");

  std::vector<std::string> listed(std::string_view prefix, std::int64_t limit = 200) {
    std::vector<std::string> out;
    for (const auto& p : list_people(conn, prefix, limit)) out.push_back(p.name);
    return out;
  }
};

// Names may have up to 120 characters and relationships up to 80. Runs of spaces and tabs are
// collapsed and the ends trimmed before counting: the 125 characters of the sixty and fifty-nine
// b's shrink to 60 + 1 + 59 = 120 and pass. Characters are counted, not bytes, so 120 two-byte
// letters are accepted. Text that is too long is refused, never cut.
TEST(PeopleTagsText, NamesAndRelationshipsAreCollapsedAndLimitedInCharacters) {
  struct Case {
    std::string input;
    std::optional<std::string> name;
    std::optional<std::string> relationship;
  };
  const std::string e_acute = "\u00E9";  // two bytes, one character
  const std::vector<Case> cases = {
      {"  Mary \t Ann  ", "Mary Ann", "Mary Ann"},
      {repeat("a", 80), repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), repeat("a", 81), std::nullopt},
      {repeat("a", 120), repeat("a", 120), std::nullopt},
      {repeat("a", 121), std::nullopt, std::nullopt},
      {repeat(e_acute, 120), repeat(e_acute, 120), std::nullopt},
      {"  " + repeat("b", 60) + "   " + repeat("b", 59) + " ",
       repeat("b", 60) + " " + repeat("b", 59), std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    EXPECT_EQ(clean_name(tc.input), tc.name);
    EXPECT_EQ(clean_relationship(tc.input), tc.relationship);
  }
}

// The first spelling is kept: a later request in another case finds the person but does not rename
// them. A plain lookup returns nothing for an unknown name and creates no one.
TEST_F(PeopleTagsFixture, ANameDifferingInCaseAndSpacingIsTheSamePerson) {
  const auto first = get_or_create_person(conn, "Grandma");
  EXPECT_TRUE(first.created);
  const auto again = get_or_create_person(conn, "  grandma ");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.name, "Grandma");
  EXPECT_EQ(get_person_by_name(conn, "GRANDMA")->name_norm, "grandma");
  EXPECT_EQ(get_person_by_name(conn, "Grandpa"), std::nullopt);
  EXPECT_EQ(again.to_json(),
            Row::parse(R"({"id": 1, "name": "Grandma", "relationship": null, "created": false})"));
}

TEST_F(PeopleTagsFixture, ARejectedNameRaisesTheValueError) {
  for (const std::string& name : {std::string(), std::string("   "), repeat("a", 121)}) {
    SCOPED_TRACE(name);
    try {
      get_or_create_person(conn, name);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // The message is compared as a whole, so its wording is part of what callers can rely on.
      // The list afterwards shows that a refused name leaves no row behind.
      EXPECT_STREQ(e.what(), "Person name must be 1-120 characters.");
    }
  }
  EXPECT_TRUE(list_people(conn).empty());
}

TEST_F(PeopleTagsFixture, RelationshipBelongsToThePersonAndIsOnlyReplacedByAValidOne) {
  const auto p = get_or_create_person(conn, "Lena", "niece");
  EXPECT_EQ(p.relationship, "niece");
  assign_person_to_file(conn, p.id, 1);
  assign_person_to_file(conn, p.id, 2);

  struct Step {
    std::optional<std::string> given;
    std::string kept;
  };
  // The steps build on each other, each starting from the relationship the previous one left. An
  // unusable value is ignored without an error, unlike an unusable name, which throws.
  const std::vector<Step> steps = {
      {"  god   daughter ", "god daughter"},  // replaces, cleaned
      {std::nullopt, "god daughter"},         // none never clears
      {"   ", "god daughter"},                // blank counts as none
      {repeat("r", 81), "god daughter"},      // too long: ignored, the person still found
      {repeat("r", 80), repeat("r", 80)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.given.value_or("(none)"));
    const auto again = get_or_create_person(conn, "lena", step.given);
    EXPECT_EQ(again.id, p.id);
    EXPECT_EQ(again.relationship, step.kept);
    // Both files were tagged before the changes and still show the new value, since it is read
    // from the person and not copied into the tag.
    for (const std::int64_t file : {1, 2}) {
      EXPECT_EQ(people_for_file(conn, file).at(0).relationship, step.kept);
    }
  }
  EXPECT_EQ(get_or_create_person(conn, "Otto", repeat("r", 81)).relationship, std::nullopt);
}

TEST_F(PeopleTagsFixture, TwoRequestsCreatingOneNewPersonBothGetIt) {
  // Another request has inserted the person and not yet committed when this one asks.
  auto other = open_people_tags_db(dir / "tags.db");
  const auto now = util::utc_iso_now();
  // Written in plain SQL to keep the transaction open: the uncommitted insert holds the write lock
  // that the other request will run into.
  other.execute(
      "INSERT INTO tag_people (name, name_norm, relationship, created_at, updated_at)"
      " VALUES ('Grandma', 'grandma', NULL, ?, ?)",
      {now, now});
  const std::int64_t their_id = other.last_insert_rowid();

  std::optional<ResolvedPerson> mine;
  std::string failure;
  util::Signal waiting;
  // The hook fires when the connection finds the database locked. Committing only after that
  // signal ensures that the request really had to wait, without relying on a sleep.
  conn.set_busy_hook([&] { waiting.set(); });
  std::thread request([&] {
    // An exception leaving a thread's function would end the whole process, so it is kept as text
    // and checked after the join.
    try {
      mine = get_or_create_person(conn, "grandma", "gran");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Not a fatal check: returning here would destroy a thread that has not been joined, which
  // terminates the program.
  EXPECT_TRUE(waiting.wait_for(std::chrono::seconds(30)));  // this request waits for the lock now
  other.commit();
  request.join();
  // Fatal, because after a failure there is no person to dereference below. Both variables are
  // read only after the join, so the two threads never use them at once.
  ASSERT_EQ(failure, "");
  EXPECT_EQ(mine->id, their_id);
  EXPECT_FALSE(mine->created);
  EXPECT_EQ(mine->name, "Grandma");
  // The request finds the other's row, reports it as not created, and still fills in the
  // relationship that row lacked.
  EXPECT_EQ(mine->relationship, "gran");
  EXPECT_EQ(list_people(conn).size(), 1u);
}

// The result says whether anything changed: true for a new tag or a removed one, false for a
// repeat. Tagging commits by itself, so no transaction is left open.
TEST_F(PeopleTagsFixture, ATagIsMadeOnceAndRemovingLeavesThePerson) {
  const auto p = get_or_create_person(conn, "Ann").id;
  EXPECT_TRUE(assign_person_to_file(conn, p, 5));
  EXPECT_FALSE(assign_person_to_file(conn, p, 5));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM tag_assignments"), 1);
  EXPECT_FALSE(conn.in_transaction());

  // The order of the ids differs between the two calls: removal takes the file first, assignment
  // the person first. Both are integers, so the compiler does not notice a swap.
  EXPECT_FALSE(remove_assignment(conn, 6, p));
  EXPECT_TRUE(remove_assignment(conn, 5, p));
  EXPECT_FALSE(remove_assignment(conn, 5, p));
  EXPECT_TRUE(people_for_file(conn, 5).empty());
  EXPECT_EQ(listed(""), std::vector<std::string>{"Ann"});
}

// Ordering by the normalised name puts alice first; the raw names in byte order would start with
// Bob. Alice was created second, hence person id 2, and Zed, tagged on another file, stays out.
TEST_F(PeopleTagsFixture, AFilesPeopleComeByNormalisedNameWhateverTheTaggingOrder) {
  for (const char* name : {"Carl", "alice", "Bob"}) {
    assign_person_to_file(conn, get_or_create_person(conn, name).id, 9);
  }
  assign_person_to_file(conn, get_or_create_person(conn, "Zed").id, 10);
  const auto people = people_for_file(conn, 9);
  std::vector<std::string> names;
  for (const auto& p : people) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("alice", "Bob", "Carl"));
  const Row json = people[0].to_json();
  EXPECT_EQ(json["person_id"], 2);
  EXPECT_TRUE(json["relationship"].is_null());
  std::int64_t when = 0;
  EXPECT_TRUE(util::parse_utc_iso(json["assigned_at"].get<std::string>(), when));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("person_id", "name", "relationship", "assigned_at"));
}

// The prefix is normalised like a name and then matched literally. As a raw LIKE pattern "a_"
// would also find "axb", and "50%" would find "500". "  ANN " becomes "ann" and yields "Ann Lee"
// first, because a space sorts before letters. An empty prefix lists everyone.
TEST_F(PeopleTagsFixture, APrefixMatchesLiterallyEvenWithLikeWildcards) {
  for (const char* name :
       {"a_b", "axb", "50%", "500", "back\\slash", "backxslash", "Ann Lee", "annie", "Anne"}) {
    get_or_create_person(conn, name);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a_", {"a_b"}},
      {"50%", {"50%"}},
      {"5", {"50%", "500"}},
      {"back\\", {"back\\slash"}},
      {"  ANN ", {"Ann Lee", "Anne", "annie"}},
      {"ann   l", {"Ann Lee"}},
      {"%", {}},
      {"_", {}},
  };
  for (const auto& [prefix, expected] : cases) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(listed(prefix), expected);
  }
  EXPECT_EQ(listed("").size(), 9u);
}

// There are 1001 rows so that the cap of 1000 can be seen. Limits below 1 are raised to 1; in
// SQLite a negative LIMIT would otherwise mean no limit. Without a limit, 200 are returned.
TEST_F(PeopleTagsFixture, ListLimitIsClampedToOneThroughAThousand) {
  const auto now = util::utc_iso_now();
  std::vector<db::Params> rows;
  for (int i = 0; i < 1001; ++i) {
    // Starting at 10000 gives all the numbers five digits, so text order equals numeric order and
    // "p10000" comes first.
    const std::string name = "p" + std::to_string(10000 + i);
    rows.push_back({name, name, now, now});
  }
  conn.execute_many(
      "INSERT INTO tag_people (name, name_norm, created_at, updated_at) VALUES (?, ?, ?, ?)", rows);
  conn.commit();
  const std::vector<std::pair<std::int64_t, std::size_t>> cases = {
      {0, 1}, {-5, 1}, {5, 5}, {200, 200}, {5000, 1000}};
  for (const auto& [limit, count] : cases) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(list_people(conn, "", limit).size(), count);
  }
  EXPECT_EQ(list_people(conn).size(), 200u);
  EXPECT_EQ(list_people(conn).front().name, "p10000");
}

}  // namespace
}  // namespace lumatrove::people
