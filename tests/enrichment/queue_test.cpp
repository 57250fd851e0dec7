/*
 * Checks how the enrichment queue sorts files into states from their progress rows. The fixture
 * stores files in every state, and the tests read that same data through counts, a full snapshot,
 * per-state listings and the list of files to try next, so these views have to agree. The last
 * test covers the state names alone and needs no catalog.
 */
#include "lumatrove/enrichment/queue.h"

#include <gtest/gtest.h>

#include "tests/enrichment/enrichment_fixture.h"

namespace lumatrove::enrichment {
namespace {

using testing::add_bulk_files;
using testing::add_progress;
using testing::add_session;
using testing::CatalogFixture;

std::vector<std::int64_t> ids_of(const std::vector<QueueRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) out.push_back(row.file_id);
  return out;
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = add_bulk_files(cat_, 8, ".jpg");
    // Gets no progress row, which makes it the one pending file; inserted after the images, it has
    // a higher id and comes last in listings.
    psd_ = add_bulk_files(cat_, 1, ".psd", "extracted", 0, "layer")[0];
    removed_ = add_bulk_files(cat_, 1, ".jpg", "removed", 0, "gone")[0];
    session_ = add_session(cat_.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
    // statuses[i] belongs to images_[i]. "weird" is no known status and has to land in the `other`
    // state, not vanish from the counts.
    const char* statuses[] = {"success",    "success",        "failed", "skipped",
                              "ineligible", "missing_source", "weird",  "weird"};
    for (int i = 0; i < 8; ++i)
      add_progress(cat_.conn(), images_[i], "vision", statuses[i], session_);
    // A success row on a removed file: were removed files counted, complete would be 3 and
    // eligible 10.
    add_progress(cat_.conn(), removed_, "vision", "success", session_);
  }

  CatalogFixture cat_;
  std::vector<std::int64_t> images_;
  std::int64_t psd_ = 0;
  std::int64_t removed_ = 0;
  std::int64_t session_ = 0;
};

TEST_F(Queue, CountsPartitionTheEligibleFiles) {
  const QueueCounts all = queue_counts(cat_.conn(), "vision");
  // The seven states add up to eligible: 1 + 2 + 1 + 1 + 1 + 1 + 2 = 9. attempt_next leaves out
  // complete and missing_source, so 9 - 2 - 1 = 6.
  EXPECT_EQ(all.as_dict().dump(),
            R"({"enricher_name":"vision","eligible":9,"pending":1,"complete":2,"failed":1,)"
            R"("skipped":1,"ineligible":1,"missing_source":1,"other":2,"attempt_next":6})");

  // The padded, capitalised name must still find the vision scope.
  const QueueScope vision{.extensions = extension_scope_for(" Vision ")};
  const QueueCounts scoped = queue_counts(cat_.conn(), "vision", vision);
  EXPECT_EQ(scoped.eligible, 8) << "the PSD is outside the vision scope";
  EXPECT_EQ(scoped.pending, 0);

  const QueueCounts never = queue_counts(cat_.conn(), "location");
  EXPECT_EQ(never.pending, 9);
  EXPECT_EQ(never.attempt_next(), never.eligible);
  EXPECT_FALSE(extension_scope_for("location"));
}

TEST_F(Queue, EmptyStatusesOrScopeMatchNothing) {
  // An empty list is a filter that nothing passes, unlike an absent extension list, which means no
  // restriction.
  for (const QueueScope& scope :
       {QueueScope{.statuses = {}}, QueueScope{.extensions = std::vector<std::string>{}}}) {
    EXPECT_EQ(queue_counts(cat_.conn(), "vision", scope).eligible, 0);
    EXPECT_TRUE(queue_snapshot(cat_.conn(), "vision", scope).empty());
    EXPECT_TRUE(pending_files(cat_.conn(), "vision", scope).empty());
  }
}

TEST_F(Queue, ListingsFollowTheirStateInFileOrder) {
  const auto& i = images_;
  struct Case {
    QueueState state;
    std::optional<std::int64_t> limit;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {QueueState::PENDING, {}, {psd_}},     {QueueState::COMPLETE, {}, {i[0], i[1]}},
      {QueueState::FAILED, {}, {i[2]}},      {QueueState::SKIPPED, {}, {i[3]}},
      {QueueState::INELIGIBLE, {}, {i[4]}},  {QueueState::MISSING_SOURCE, {}, {i[5]}},
      {QueueState::OTHER, {}, {i[6], i[7]}}, {QueueState::OTHER, 1, {i[6]}},
      {QueueState::COMPLETE, 1, {i[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state_value(c.state)) + (c.limit ? " limited" : ""));
    const auto rows = files_in_state(cat_.conn(), "vision", c.state, {}, c.limit);
    EXPECT_EQ(ids_of(rows), c.expected);
    for (const auto& row : rows) EXPECT_EQ(row.state, c.state);
  }
  EXPECT_EQ(ids_of(complete_files(cat_.conn(), "vision")), (std::vector<std::int64_t>{i[0], i[1]}));
  EXPECT_EQ(ids_of(failed_files(cat_.conn(), "vision")), (std::vector<std::int64_t>{i[2]}));
  // Same rule as attempt_next: i[0] and i[1] succeeded and i[5] has no source, which leaves six
  // files in id order.
  EXPECT_EQ(ids_of(next_candidates(cat_.conn(), "vision")),
            (std::vector<std::int64_t>{i[2], i[3], i[4], i[6], i[7], psd_}));

  const auto snapshot = queue_snapshot(cat_.conn(), "vision");
  ASSERT_EQ(snapshot.size(), 9u);
  EXPECT_EQ(snapshot[0].file_status, "extracted");
  EXPECT_EQ(snapshot[0].processed_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(snapshot.back().file_id, psd_);
  EXPECT_EQ(snapshot.back().processed_at, std::nullopt);
  EXPECT_EQ(snapshot.back().path, "/bulk/layer1.psd");
}

TEST(QueueStates, ParseRoundTrips) {
  for (const char* word :
       {"pending", "complete", "failed", "skipped", "ineligible", "missing_source", "other"}) {
    const auto state = parse_queue_state(word);
    ASSERT_TRUE(state) << word;
    EXPECT_STREQ(state_value(*state), word);
  }
  // "success" is the word in the progress table; the matching queue state is called "complete".
  EXPECT_FALSE(parse_queue_state("success"));
}

}  // namespace
}  // namespace lumatrove::enrichment
