// Derived preview states, row mapping, per-file reads, counts and the engine kept on failures.
#include "lumatrove/preview/state.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;

TEST(PreviewStateDerivation, FirstMatchingRuleWins) {
  using S = PreviewState;
  using Opt = std::optional<std::string_view>;
  // The rules apply in this order: an unsupported format, an existing preview, a recorded
  // generating, queued or failed state, a disconnected drive, then never attempted. With a
  // preview, only the version matters, so a failed record at version 2 reads as available and at
  // version 1 as outdated. Moving a rule changes the cases that match two of them.
  const struct {
    const char* name;
    Opt mime;
    Opt path;
    bool has_preview;
    Opt recorded;
    // Kept as Json because the column may hold null or text that is no number. Neither makes a
    // preview outdated.
    Json version;
    bool connected;
    S expected;
  } cases[] = {
      {"raw with a failure is unsupported", "image/x-canon-cr2", "/a/x.jpg", false, "failed",
       nullptr, true, S::unsupported},
      {"unsupported even with a preview", std::nullopt, "/a/x.docx", true, "available", 2, true,
       S::unsupported},
      {"preview beats a failure record", "image/jpeg", "/a/x.jpg", true, "failed", 2, true,
       S::available},
      {"preview without a record", "image/jpeg", "/a/x.jpg", true, std::nullopt, nullptr, true,
       S::available},
      {"tiff at version 1 is outdated", "image/tiff", "/a/x.tif", true, "available", 1, true,
       S::outdated},
      {"waveform at version 2 is current", "audio/mpeg", "/a/x.mp3", true, "available", 2, true,
       S::available},
      {"svg at version 1 is current", "image/svg+xml", "/a/x.svg", true, "available", 1, true,
       S::available},
      {"unreadable version is not outdated", "image/png", "/a/x.png", true, "available", "abc",
       true, S::available},
      {"outdated even when offline", "image/png", "/a/x.png", true, "failed", 1, false,
       S::outdated},
      {"generating", "image/png", "/a/x.png", false, "generating", nullptr, false, S::generating},
      {"queued", "image/png", "/a/x.png", false, " QUEUED", nullptr, true, S::queued},
      {"failed, mixed case and blanks", "image/png", "/a/x.png", false, " Failed ", nullptr, true,
       S::failed},
      {"failed on an offline drive", "image/png", "/a/x.png", false, "failed", nullptr, false,
       S::failed},
      {"never attempted, drive offline", "image/png", "/a/x.png", false, std::nullopt, nullptr,
       false, S::original_offline},
      {"never attempted, drive online", "image/png", "/a/x.png", false, std::nullopt, nullptr, true,
       S::never_attempted},
      {"recorded offline, drive back", "image/png", "/a/x.png", false, "offline", nullptr, true,
       S::never_attempted},
      {"recorded available without a preview", "image/png", "/a/x.png", false, "available", 2, true,
       S::never_attempted},
      {"blank recorded state", "image/png", "/a/x.png", false, "  ", nullptr, true,
       S::never_attempted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the names instead of the enum values makes a failure readable.
    EXPECT_EQ(
        to_string(derive_state(c.mime, c.path, c.has_preview, c.recorded, c.version, c.connected)),
        to_string(c.expected));
  }
}

TEST(PreviewRecordMapping, MissingMembersAndNullsReadAsDefaults) {
  // A row with no members must map without throwing. With neither MIME type nor path there is no
  // format, so the derived state is unsupported.
  const PreviewRecord bare = record_from_row(Row::object());
  EXPECT_EQ(bare.file_id, 0);
  EXPECT_EQ(bare.state, PreviewState::unsupported);
  EXPECT_FALSE(bare.supported);
  EXPECT_FALSE(bare.engine.has_value());
  EXPECT_EQ(bare.retry_count, 0);
  EXPECT_FALSE(bare.original_online);

  // The null MIME type leaves the choice to the .flac path. The connection flag is the integer 1,
  // as a database column would give it, and the extra blake3 member must do no harm.
  Row row = {{"file_id", 7},
             {"path", "/v/a.flac"},
             {"mime_type", nullptr},
             {"thumbnail_path", ""},
             {"ps_state", "failed"},
             {"ps_engine", nullptr},
             {"ps_engine_version", nullptr},
             {"ps_error_category", "decode"},
             {"ps_error_message", "bad"},
             {"ps_retry_count", 3},
             {"ps_attempted_at", "T"},
             {"is_connected", 1},
             {"blake3", "ignored"}};
  const PreviewRecord rec = record_from_row(row);
  EXPECT_EQ(rec.file_id, 7);
  // The empty thumbnail path counts as no preview, so the failure record decides. A real path here
  // would have made the result available.
  EXPECT_EQ(rec.state, PreviewState::failed);
  EXPECT_TRUE(rec.supported);
  EXPECT_EQ(rec.format_key, "flac");
  EXPECT_EQ(rec.engine, "ffmpeg-waveform");  // the format's engine when none is recorded
  EXPECT_FALSE(rec.has_preview);             // an empty path is no preview
  EXPECT_TRUE(rec.original_online);
  // The recorded text is kept beside the derived state, since the two can differ, as they do for
  // an outdated preview recorded as available.
  EXPECT_EQ(rec.recorded_state, "failed");
  EXPECT_EQ(rec.error_category, "decode");
  EXPECT_EQ(rec.error_message, "bad");
  EXPECT_EQ(rec.retry_count, 3);
  EXPECT_EQ(rec.attempted_at, "T");
}

class PreviewStateCatalog : public ::testing::Test {
 protected:
  // Leaving the drive at 0 puts the file on the fixture's default drive, which the join test
  // relies on when it connects that drive.
  std::int64_t add(const std::string& path, std::optional<std::string> mime,
                   const std::string& status = "extracted", std::int64_t drive = 0) {
    FileSpec spec;
    spec.path = path;
    spec.mime_type = std::move(mime);
    spec.status = status;
    spec.drive_id = drive;
    return cat.add_file(spec);
  }
  // Engine and version are Json so that a test can store nulls. Replacing an existing row lets a
  // test record a second state for the same file.
  void record(std::int64_t file_id, const std::string& state, const Json& engine,
              const Json& version) {
    cat.conn().execute(
        "INSERT OR REPLACE INTO preview_state (file_id, state, engine, engine_version, "
        "retry_count) VALUES (?, ?, ?, ?, 1)",
        {file_id, state, engine, version});
    cat.conn().commit();
  }
  void connect(std::int64_t drive_id) {
    cat.conn().execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {drive_id});
    cat.conn().commit();
  }
  CatalogFixture cat;
};

TEST_F(PreviewStateCatalog, RecordForFileJoinsMetadataStateAndDrive) {
  const auto id = add("/vol/a/p.tif", "image/tiff");
  cat.add_meta(id, {{"thumbnail_path", "/thumbs/1.jpg"}});
  // Version 1 is behind for a TIFF. With the thumbnail path stored above, the derived state is
  // outdated although the row says available.
  record(id, "available", "image-raster", 1);
  auto rec = record_for_file(cat.conn(), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, PreviewState::outdated);
  EXPECT_EQ(rec->engine_version, 1);
  EXPECT_FALSE(rec->original_online);  // drives start disconnected

  connect(cat.default_drive());
  // The record is read again because the earlier one is a copy taken while the drive was
  // disconnected.
  EXPECT_TRUE(record_for_file(cat.conn(), id)->original_online);
  EXPECT_FALSE(record_for_file(cat.conn(), id + 100).has_value());
}

TEST_F(PreviewStateCatalog, CountsCoverEveryStateOverEligibleFiles) {
  // Every state is listed even when the catalogue is empty, so a caller can show zeros without
  // filling gaps. The order of the list is part of the contract, hence the checks on its first and
  // last entries.
  auto empty = state_counts(cat.conn());
  ASSERT_EQ(empty.size(), 8u);
  for (const auto& [state, n] : empty) EXPECT_EQ(n, 0) << to_string(state);
  EXPECT_EQ(empty.front().first, PreviewState::never_attempted);
  EXPECT_EQ(empty.back().first, PreviewState::outdated);

  const auto other = cat.add_drive("/vol/other");
  connect(other);
  // This file has no preview and no record, and the default drive is disconnected, so it counts as
  // original_offline rather than never_attempted.
  add("/vol/a/1.jpg", "image/jpeg");
  // The file statuses unsupported and skipped belong to the counted population, while cataloged
  // does not.
  add("/vol/a/2.docx", std::nullopt, "unsupported");
  add("/vol/a/3.jpg", "image/jpeg", "cataloged");  // not in the population
  const auto failed = add("/vol/o/4.png", "image/png", "skipped", other);
  record(failed, "failed", nullptr, nullptr);

  auto counts = state_counts(cat.conn());
  auto count_of = [](const auto& all, PreviewState s) {
    for (const auto& [state, n] : all) {
      if (state == s) return n;
    }
    // A value no real count can have, so a state missing from the list is not mistaken for a count
    // of 0.
    return std::int64_t{-1};
  };
  EXPECT_EQ(count_of(counts, PreviewState::original_offline), 1);
  EXPECT_EQ(count_of(counts, PreviewState::unsupported), 1);
  EXPECT_EQ(count_of(counts, PreviewState::failed), 1);
  // If 3.jpg were counted, it would turn up under original_offline, because its drive is
  // disconnected too. The count of 1 there and the 0 here together show that it was left out.
  EXPECT_EQ(count_of(counts, PreviewState::never_attempted), 0);
  // The drive argument narrows the population: only 4.png is on the second drive, so the failure
  // stays and the offline file drops out.
  auto on_other = state_counts(cat.conn(), other);
  EXPECT_EQ(count_of(on_other, PreviewState::failed), 1);
  EXPECT_EQ(count_of(on_other, PreviewState::original_offline), 0);
}

// A failed or offline rebuild of an outdated preview must not erase the recorded engine version,
// or the preview reads as current and is never selected for a rebuild again.
TEST_F(PreviewStateCatalog, FailedRebuildKeepsTheOutdatedEngineVersion) {
  const auto id = add("/vol/a/old.jpg", "image/jpeg");
  cat.add_meta(id, {{"thumbnail_path", "/thumbs/9.jpg"}});
  record(id, "available", "image-raster", 1);

  // The state is compared without regard to case or surrounding blanks, so " Failed " has to
  // protect the version as well.
  for (const char* state : {"failed", "offline", " Failed "}) {
    SCOPED_TRACE(state);
    // The caller passes no engine and no version, so both values checked below can only come from
    // the stored row.
    const EngineFields kept =
        engine_fields_to_record(cat.conn(), id, state, EngineFields{std::nullopt, std::nullopt});
    EXPECT_EQ(kept.engine, "image-raster");
    EXPECT_EQ(kept.engine_version, 1);
  }
  record(id, "failed", "image-raster", 1);
  // The preview is still there and version 1 was kept, so the file reads as outdated despite the
  // failure. With a null version the same row would read as available and drop out of later
  // rebuilds.
  EXPECT_EQ(record_for_file(cat.conn(), id)->state, PreviewState::outdated);

  const EngineFields fresh{"image-raster", 2};
  // A successful run replaces the stored version 1 with the caller's 2, which is what ends the
  // outdated state.
  const EngineFields on_success = engine_fields_to_record(cat.conn(), id, "available", fresh);
  EXPECT_EQ(on_success.engine_version, 2);
  // Without an earlier version the caller's fields stand.
  const auto other = add("/vol/a/new.jpg", "image/jpeg");
  EXPECT_FALSE(engine_fields_to_record(cat.conn(), other, "failed", {}).engine_version);
  // This overload takes the earlier fields directly instead of reading them from the catalogue.
  // The missing version decides: the earlier engine "x" has none, so it is not kept and the
  // caller's engine stands.
  EXPECT_EQ(engine_fields_to_record("offline", fresh, EngineFields{"x", std::nullopt}).engine,
            "image-raster");
}

}  // namespace
}  // namespace lumatrove::preview
