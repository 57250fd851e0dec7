// Preview operations: names, classification, the candidate query and its prefilter, estimates.
#include "lumatrove/preview/operations.h"

#include <gtest/gtest.h>

#include "tests/support/catalog_fixture.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FileSpec;
using E = Eligibility;
using O = Operation;
using S = PreviewState;

// Surrounding blanks and letter case are ignored, so " Retry_Failed " is accepted, while an empty
// or unknown name gives no value instead of falling back to some operation.
TEST(PreviewOperations, NamesLabelsAndGroups) {
  EXPECT_EQ(valid_operation(" Retry_Failed "), O::retry_failed);
  EXPECT_FALSE(valid_operation("").has_value());
  EXPECT_FALSE(valid_operation("rescan").has_value());
  std::vector<std::string> order;
  for (const auto op : kOperationOrder) order.emplace_back(to_string(op));
  EXPECT_EQ(order, (std::vector<std::string>{"generate_missing", "retry_failed", "rebuild_outdated",
                                             "refresh_formats", "repair_locations",
                                             "repair_orientation"}));
  EXPECT_EQ(operation_label(O::repair_orientation), "Repair image thumbnails");
  EXPECT_EQ(operation_description(O::retry_failed),
            "Re-attempts previews that failed before - useful after granting disk access or "
            "installing a missing tool.");
  EXPECT_EQ(operation_group(O::retry_failed), "everyday");
  EXPECT_EQ(operation_group_label(operation_group(O::repair_locations)), "Maintenance & repair");
  // Accepting formats and requiring them are separate answers: repair_orientation can be narrowed
  // but demands no list, whereas refresh_formats does. classify still applies a list to
  // generate_missing, as a case below shows, although that operation is not format-scoped.
  EXPECT_TRUE(is_format_scoped(O::repair_orientation));
  EXPECT_FALSE(is_format_scoped(O::generate_missing));
  EXPECT_TRUE(is_format_required(O::refresh_formats));
  EXPECT_FALSE(is_format_required(O::repair_orientation));
  EXPECT_FALSE(requires_original_online(O::repair_locations));
  EXPECT_TRUE(requires_original_online(O::rebuild_outdated));
}

// Builds a record without a database. An unsupported state leaves the format key unset, so `key`
// matters only for other states; a missing version means that none was recorded. has_preview and
// online are not derived from the state, so callers must pass a combination that fits.
PreviewRecord rec(S state, bool has_preview, bool online, const char* key = "jpeg",
                  std::optional<long long> version = std::nullopt) {
  PreviewRecord r;
  r.state = state;
  r.supported = state != S::unsupported;
  if (r.supported) r.format_key = key;
  r.has_preview = has_preview;
  r.original_online = online;
  r.engine_version = version;
  return r;
}

TEST(PreviewOperations, ClassifyDecidesEachOperationsWork) {
  const FormatKeys png = std::vector<std::string>{"png"};
  // The rows pin which verdict wins when several could apply: an unsupported record under a png
  // scope gives skip_unsupported, not skip_format, and a gif under repair_orientation gives
  // skip_format even without a scope. The queued record is passed as offline yet stays actionable,
  // so generate_missing does not skip on that flag alone, while retry_failed skips a failed record
  // because of it.
  const struct {
    const char* name;
    PreviewRecord record;
    O op;
    FormatKeys formats;
    E expected;
  } cases[] = {
      {"unsupported before all", rec(S::unsupported, false, true), O::retry_failed, std::nullopt,
       E::skip_unsupported},
      {"unsupported even in scope", rec(S::unsupported, false, true), O::refresh_formats, png,
       E::skip_unsupported},
      {"outside the formats", rec(S::available, true, true), O::refresh_formats, png,
       E::skip_format},
      {"outside the formats, generate", rec(S::never_attempted, false, true), O::generate_missing,
       png, E::skip_format},
      {"an empty selection is every format", rec(S::available, true, true), O::refresh_formats,
       std::vector<std::string>{}, E::actionable},
      {"generate: has preview", rec(S::available, true, true), O::generate_missing, std::nullopt,
       E::skip_has_preview},
      {"generate: outdated", rec(S::outdated, true, true), O::generate_missing, std::nullopt,
       E::skip_has_preview},
      {"generate: failed", rec(S::failed, false, true), O::generate_missing, std::nullopt,
       E::skip_not_failed},
      {"generate: offline", rec(S::original_offline, false, false), O::generate_missing,
       std::nullopt, E::skip_offline},
      {"generate: never attempted", rec(S::never_attempted, false, true), O::generate_missing,
       std::nullopt, E::actionable},
      {"generate: queued", rec(S::queued, false, false), O::generate_missing, std::nullopt,
       E::actionable},
      {"retry: has a preview now", rec(S::available, true, true), O::retry_failed, std::nullopt,
       E::skip_not_failed},
      {"retry: offline", rec(S::failed, false, false), O::retry_failed, std::nullopt,
       E::skip_offline},
      {"retry: failed", rec(S::failed, false, true), O::retry_failed, std::nullopt, E::actionable},
      {"refresh: offline drive", rec(S::available, true, false), O::refresh_formats, std::nullopt,
       E::skip_offline},
      {"refresh: any state", rec(S::failed, false, true), O::refresh_formats, std::nullopt,
       E::actionable},
      {"rebuild: current", rec(S::available, true, true), O::rebuild_outdated, std::nullopt,
       E::skip_current_engine},
      {"rebuild: no preview", rec(S::never_attempted, false, true), O::rebuild_outdated,
       std::nullopt, E::skip_no_preview},
      {"rebuild: outdated offline", rec(S::outdated, true, false), O::rebuild_outdated,
       std::nullopt, E::skip_offline},
      {"rebuild: outdated", rec(S::outdated, true, true), O::rebuild_outdated, std::nullopt,
       E::actionable},
      {"locations: online", rec(S::available, true, true), O::repair_locations, std::nullopt,
       E::skip_online},
      {"locations: offline", rec(S::original_offline, false, false), O::repair_locations,
       std::nullopt, E::actionable},
      {"orientation: gif", rec(S::available, true, true, "gif"), O::repair_orientation,
       std::nullopt, E::skip_format},
      {"orientation: no preview", rec(S::never_attempted, false, true), O::repair_orientation,
       std::nullopt, E::skip_no_preview},
      {"orientation: version 2", rec(S::available, true, true, "jpeg", 2), O::repair_orientation,
       std::nullopt, E::skip_current_engine},
      {"orientation: offline", rec(S::available, true, false, "jpeg", 1), O::repair_orientation,
       std::nullopt, E::skip_offline},
      {"orientation: unrecorded", rec(S::available, true, true), O::repair_orientation,
       std::nullopt, E::actionable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing names instead of enum values makes a mismatch print readable text.
    EXPECT_EQ(to_string(classify(c.record, c.op, c.formats)), to_string(c.expected));
  }
}

// With nothing actionable the offline count is not mentioned, so 0 and 5 give the plain text.
// Otherwise the offline part appears only above zero, noun and verb agree with the count, and
// thousands are grouped.
TEST(PreviewOperations, SummaryCountsWithCommas) {
  const struct {
    std::int64_t actionable;
    std::int64_t offline;
    const char* expected;
  } cases[] = {
      {0, 5, "No files currently need this repair."},
      {1, 0, "1 file qualifies"},
      {1, 3, "1 file qualifies; 3 skipped because the original drive is offline"},
      {14218, 1200, "14,218 files qualify; 1,200 skipped because the original drive is offline"},
  };
  for (const auto& c : cases) {
    Estimate est;
    est.actionable = c.actionable;
    est.offline = c.offline;
    EXPECT_EQ(est.summary(), c.expected);
  }
}

// A catalog with a file of every kind that the operations tell apart.
class PreviewOperationsCatalog : public ::testing::Test {
 protected:
  // Sets up the drives alone; each test calls populate() itself. Only the first drive is marked
  // connected, so the drive id given to add() decides whether a file's original is online.
  PreviewOperationsCatalog() {
    online = cat.add_drive("/vol/on");
    offline = cat.add_drive("/vol/off");
    cat.conn().execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {online});
    cat.conn().commit();
  }
  // Writes only the rows that the arguments ask for. No thumbnail means no metadata, which differs
  // from an empty string: that stores an empty thumbnail_path. No state means no preview_state
  // row, and engine and version are then ignored. Both are Json so that null, a number or text can
  // go into the same column.
  std::int64_t add(std::int64_t drive, const std::string& name, std::optional<std::string> mime,
                   std::optional<std::string> thumb = std::nullopt,
                   std::optional<std::string> state = std::nullopt, Json engine = nullptr,
                   Json version = nullptr, const std::string& status = "extracted") {
    FileSpec spec;
    spec.drive_id = drive;
    spec.path = (drive == online ? "/vol/on/" : "/vol/off/") + name;
    spec.mime_type = std::move(mime);
    spec.status = status;
    const auto id = cat.add_file(spec);
    if (thumb) cat.add_meta(id, {{"thumbnail_path", *thumb}});
    if (state) {
      cat.conn().execute(
          "INSERT INTO preview_state (file_id, state, engine, engine_version) VALUES (?, ?, ?, ?)",
          {id, *state, engine, version});
      cat.conn().commit();
    }
    return id;
  }
  // Adds 22 files, of which the candidate query sees 21: waiting.jpg has the status cataloged and
  // is left out. Of the 21, 17 are on the connected drive and 4 on the other. The exact counts in
  // the tests below rest on this list, so a change here shifts them.
  void populate() {
    add(online, "new.jpg", "image/jpeg");
    add(offline, "new-off.jpg", "image/jpeg");
    add(online, "fail.png", "image/png", std::nullopt, "failed", "image-raster", 2);
    // Blanks and capitals in the MIME type and state must not hide this file: it still counts as a
    // recorded failure of a supported format.
    add(offline, "fail-off.png", " IMAGE/PNG ", std::nullopt, " Failed ");
    add(online, "raw.cr2", "image/x-canon-cr2", std::nullopt, "failed");
    // The MIME type outranks the extension: despite .jpg this file counts as unsupported, like
    // raw.cr2 and doc.docx.
    add(online, "disguised.jpg", "image/x-canon-cr2");
    add(online, "old.jpg", "image/jpeg", "/t/1.jpg", "available", "image-raster", 1);
    add(online, "old2.tif", "image/tiff", "/t/2.jpg", "available", "image-raster", 1);
    // Stored as failed but with a thumbnail, so it passes the retry prefilter and is then not
    // classified as a failure.
    add(offline, "old-off2.tif", "image/tiff", "/t/2b.jpg", "failed", "image-raster", 1);
    add(online, "cur.jpg", "image/jpeg", "/t/3.jpg", "available", "image-raster", 2);
    add(online, "unrec.heic", "image/heic", "/t/4.jpg");
    // A version that is not a number must not stop the query; repair_orientation still picks this
    // file.
    add(online, "odd.webp", "image/webp", "/t/5.jpg", "available", "image-raster", "abc");
    add(online, "page.pdf", "application/pdf", "/t/6.jpg", "available", "pdfium-page", 1);
    add(online, "draw.svg", std::nullopt, "/t/7.png", "available", "rsvg-svg", 1);
    add(online, "song.mp3", "audio/mpeg", "/t/8.png", "available", "ffmpeg-waveform", 1);
    add(online, "song2.flac", std::nullopt, "/t/9.png", "available", "ffmpeg-waveform", 2);
    // With a blank MIME type the format has to come from the extension, here in capitals.
    add(offline, "clip.MOV", "", std::nullopt, "offline");
    add(online, "clip2.mkv", "video/x-matroska", "/t/10.jpg", "available", "ffmpeg-frame", 0);
    add(online, "anim.gif", "image/gif", "/t/11.jpg");
    add(online, "empty-thumb.bmp", "image/bmp", "", "queued");
    add(online, "waiting.jpg", "image/jpeg", std::nullopt, "cataloged-only", nullptr, nullptr,
        "cataloged");
    add(online, "doc.docx", std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr,
        "unsupported");
  }
  // Keeps the ids in the order in which the query delivers them, so comparing two results compares
  // their order too. The check in the callback ties the raw row to the record built from it.
  std::vector<std::int64_t> actionable(O op, const FormatKeys& formats, bool prefilter,
                                       std::optional<std::int64_t> repo = std::nullopt) {
    std::vector<std::int64_t> ids;
    iter_actionable(cat.conn(), op, repo, formats, prefilter,
                    [&](const Row& row, const PreviewRecord& record) {
                      EXPECT_EQ(row["file_id"], record.file_id);
                      ids.push_back(record.file_id);
                    });
    return ids;
  }
  CatalogFixture cat;
  std::int64_t online = 0;
  std::int64_t offline = 0;
};

TEST_F(PreviewOperationsCatalog, PrefilterNeverChangesTheActionableSet) {
  populate();
  // Six operations, five scopes and two drive choices make 60 comparisons. The prefilter is a
  // shortcut ahead of classify: a file it wrongly dropped would vanish from the work without an
  // error. The empty list is tried as well because it means every format, as no list does.
  const std::vector<FormatKeys> scopes = {
      std::nullopt,
      std::vector<std::string>{"jpeg", "png"},
      std::vector<std::string>{"tiff", "mov", "svg", "pdf"},
      std::vector<std::string>{"mp3", "flac", "mkv", "webp", "heic"},
      std::vector<std::string>{},
  };
  std::size_t total = 0;
  for (const auto op : kOperationOrder) {
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      for (const std::optional<std::int64_t> repo :
           {std::optional<std::int64_t>{}, std::optional<std::int64_t>{online}}) {
        SCOPED_TRACE(std::string(to_string(op)) + " scope " + std::to_string(i) +
                     (repo ? " on one drive" : ""));
        const auto with = actionable(op, scopes[i], true, repo);
        EXPECT_EQ(with, actionable(op, scopes[i], false, repo));
        EXPECT_TRUE(std::is_sorted(with.begin(), with.end()));
        total += with.size();
      }
    }
  }
  // If all the lists were empty, the comparisons above would hold and prove nothing.
  EXPECT_GT(total, 0u);

  // The prefilter does cut rows: only the three recorded failures of supported files remain.
  for (const bool prefilter : {true, false}) {
    int rows = 0;
    iter_candidate_records(cat.conn(), O::retry_failed, std::nullopt, std::nullopt, prefilter,
                           [&](const Row&, const PreviewRecord&) { ++rows; });
    // The three are fail.png, fail-off.png and old-off2.tif; raw.cr2 is also stored as failed but
    // is unsupported. Without the prefilter the 21 visible files come through, whatever their
    // verdict.
    EXPECT_EQ(rows, prefilter ? 3 : 21);
  }
}

TEST_F(PreviewOperationsCatalog, OrientationScopeWithoutExifFormatsQueriesNothing) {
  populate();
  int rows = 0;
  // repair_orientation handles neither format, so nothing of the scope remains. That must give no
  // rows; mistaken for an empty selection, it would mean every format.
  iter_candidate_records(cat.conn(), O::repair_orientation, std::nullopt,
                         std::vector<std::string>{"gif", "svg"}, true,
                         [&](const Row&, const PreviewRecord&) { ++rows; });
  EXPECT_EQ(rows, 0);
  // Without formats: the unrecorded HEIC, the unreadable WebP and the old JPEG and TIFF.
  EXPECT_EQ(actionable(O::repair_orientation, std::nullopt, true).size(), 4u);
}

TEST_F(PreviewOperationsCatalog, EstimateCountsEveryVerdict) {
  populate();
  // Each visible file lands in exactly one count: 2 + 2 + 3 + 2 + 12 = 21.
  const Estimate gen = estimate(cat.conn(), O::generate_missing);
  EXPECT_EQ(gen.actionable, 2);  // new.jpg and the queued BMP with an empty thumbnail path
  EXPECT_EQ(gen.offline, 2);     // new-off.jpg and clip.MOV
  EXPECT_EQ(gen.unsupported, 3);
  // These are fail.png and fail-off.png; the second is on the unconnected drive, but its failure
  // is decided before the offline check.
  EXPECT_EQ(gen.not_failed, 2);
  // The files with a non-empty thumbnail path, old-off2.tif among them despite its failed state.
  EXPECT_EQ(gen.already_current, 12);

  // An estimate has to look at rows that the retry prefilter would drop, or the unsupported files
  // could not be counted.
  const Estimate retry = estimate(cat.conn(), O::retry_failed);
  EXPECT_EQ(retry.actionable, 1);
  EXPECT_EQ(retry.offline, 1);
  EXPECT_EQ(retry.unsupported, 3);  // the raw file's failure is never counted as a failure

  const Estimate scoped =
      estimate(cat.conn(), O::refresh_formats, online, std::vector<std::string>{"png"});
  EXPECT_EQ(scoped.actionable, 1);
  // Of the 17 visible files on this drive 3 are unsupported and 1 is the png, which leaves 13.
  EXPECT_EQ(scoped.out_of_format_scope, 13);
  const Json payload = scoped.to_payload();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"operation", "operation_label", "repository_id", "formats",
                                      "actionable", "offline", "unsupported", "already_current",
                                      "not_failed", "out_of_format_scope",
                                      "requires_original_online", "stages_not_run", "summary"}));
  EXPECT_EQ(payload["operation_label"], "Refresh previews for selected formats");
  EXPECT_EQ(payload["repository_id"], online);
  EXPECT_EQ(payload["summary"], "1 file qualifies");
  EXPECT_EQ(payload["stages_not_run"].size(), 5u);

  const Estimate locations = estimate(cat.conn(), O::repair_locations);
  EXPECT_FALSE(locations.requires_original_online);
  // The four files on the unconnected drive, with or without a preview.
  EXPECT_EQ(locations.actionable, 4);
  EXPECT_TRUE(locations.formats.empty());
}

}  // namespace
}  // namespace lumatrove::preview
