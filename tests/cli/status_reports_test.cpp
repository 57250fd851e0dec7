// Tests of `vision-status` and `location-status`: the exact reports over small catalogs, the
// verdicts, the place probe, and catalogs that are missing or are no catalog at all.
#include "lumatrove/cli/status_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/cli/app.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/vision/dependencies.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::run_cli;
using lumatrove::testing::RunOutput;
using lumatrove::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds small catalogs, runs the two status commands on them in process and compares the printed
// reports. A test first adds files and their embeddings, coordinates or place text, then calls
// `run`, which passes the catalog's path to a fresh registry holding both commands. What the
// reports ask of the computer, such as missing model files, a geocoder or a HEIC decoder, comes
// through hooks, so the results do not depend on what is installed. Embedding tests hinge on the
// model name and the byte length, never on the vector's values.
constexpr const char* kCurrent = "ViT-B-32/openai";

// A catalog to fill and report on. Each test, or each case of a table, makes its own, so rows from
// one never change the counts of another.
class ReportCatalog : public CatalogFixture {
 public:
  // Returns the file's id, which `embed`, `gps` and `add_meta` need. The MIME type may be left
  // out, to test files known only by their extension.
  std::int64_t add(const std::string& path, std::optional<std::string> mime,
                   const std::string& status, std::int64_t drive = 0) {
    return add_file({.drive_id = drive, .path = path, .mime_type = mime, .status = status});
  }
  // Stores a vector of `bytes` zero bytes. The report takes four bytes for each dimension, so 2048
  // bytes give 512 dimensions; a length that is not a multiple of four is malformed.
  void embed(std::int64_t file_id, const std::string& model, std::size_t bytes) {
    conn().execute(
        "INSERT INTO vision_embeddings (file_id, model_name, embedding, created_at) "
        "VALUES (?, ?, zeroblob(?), '2026-01-01')",
        {file_id, model, static_cast<std::int64_t>(bytes)});
    // The command gets the catalog by path, so the row has to be committed before another
    // connection can see it.
    conn().commit();
  }
  // Without `place` the file has coordinates only, the state the location report counts as
  // awaiting a place name.
  void gps(std::int64_t file_id, std::optional<std::string> place = {}) {
    Json meta = {{"gps_lat", 38.72}, {"gps_lon", -9.14}};
    if (place) meta["gps_location"] = *place;
    add_meta(file_id, meta);
  }
  // The vision report's probes answer "everything in place" unless a test says otherwise.
  RunOutput run(const std::string& command, std::vector<std::string> args = {},
                LocationStatusHooks hooks = {},
                VisionStatusHooks vision_hooks = {[] { return vision::DownloadPlan{}; },
                                                  [] { return std::vector<std::string>{}; }}) const {
    // The command name and `--db` go in front, so a test passes just the options it adds.
    args.insert(args.begin(), {command, "--db", db_path().string()});
    // Both commands are registered whichever one runs; the hooks of the other are simply not used.
    CommandRegistry registry;
    registry.add(vision_status_command(std::move(vision_hooks)));
    registry.add(location_status_command(std::move(hooks)));
    return run_cli(args, registry);
  }
};

// Fixed answers for the two probes, in the order the hooks expect: geocoder first, then HEIC
// decoder.
LocationStatusHooks services(bool geocoder, bool heif) {
  return {[geocoder] { return geocoder; }, [heif] { return heif; }};
}

// Seven files are added and the removed one drops out, which leaves 6. Two different sets of 4
// follow: by MIME type a, b, c.png and e.jpg; by eligibility a, b, c.png and d.HEIC. The skipped
// PNG is eligible, whereas e.jpg, still only cataloged, is not.
TEST(VisionStatus, ReportsEmbeddingsByModelOverASmallCatalog) {
  ReportCatalog c;
  const std::int64_t a = c.add("/vol/default/a.jpg", "image/jpeg", "extracted");
  const std::int64_t b = c.add("/vol/default/b.jpg", "image/jpeg", "extracted");
  const std::int64_t png = c.add("/vol/default/c.png", "image/png", "skipped");
  c.add("/vol/default/d.HEIC", std::nullopt, "unsupported");  // eligible by its extension
  c.add("/vol/default/e.jpg", "image/jpeg", "cataloged");     // not yet eligible
  c.add("/vol/default/f.jpg", "image/jpeg", "removed");
  const std::int64_t txt = c.add("/vol/default/g.txt", "text/plain", "extracted");
  c.add_meta(a, {{"insight_text", "a yellow tram"}});
  c.add_meta(b, {{"insight_text", ""}});
  c.add_meta(txt, {{"insight_text", "not an image"}});
  c.embed(a, kCurrent, 2048);
  // 1536 bytes are 384 dimensions against 512 for the first image, so the current model's line
  // shows a range and MIXED. Both rows still count as compatible and searchable.
  c.embed(b, kCurrent, 1536);
  // Three bytes do not fill one four-byte value, hence dim 0. The row is counted twice in the
  // report, under other models and under malformed, but only once in the total of 3.
  c.embed(png, "RN50/openai", 3);  // malformed

  const RunOutput r = c.run("vision-status");
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole text is compared, so a change in spacing, order or wording of the report has to be
  // made here too. The verdict divides 2 searchable images by 4 eligible ones, giving 50.0%.
  EXPECT_EQ(r.out,
            "Lumatrove vision-search readiness (read-only)\n" + std::string(56, '=') +
                "\n"
                "Database:                    " +
                c.db_path().string() +
                "\n"
                "Configured query model:      ViT-B-32/openai\n\n"
                "Total indexed files:         6\n"
                "Image files (by MIME):       4\n"
                "Vision-eligible image files: 4\n"
                "Images with descriptions:    1\n\n"
                "Stored embeddings (total):   3\n"
                "  compatible with current model: 2\n"
                "  produced by other models:      1\n"
                "  malformed (bad byte length):   1\n"
                "Searchable vision candidates:  2\n\n"
                "Embeddings by model:\n"
                "  ViT-B-32/openai: 2 rows, dims 384..512 (MIXED)  (current)\n"
                "  RN50/openai: 1 rows, dim 0\n\n"
                "Verdict: Partially indexed: 2 of 4 eligible images (50.0%) are searchable.\n\n"
                "Note: whether the query model can LOAD is a server property (see the search "
                "screen or server log); this report covers the catalog only.\n\n"
                "Vision model files:          in place\n");
}

TEST(VisionStatus, NamesWhatTheModelLacksAndWhatTheDownloadFetches) {
  ReportCatalog c;
  // A plan is a target folder and the files still to fetch; one with no files reads as "in place".
  vision::DownloadPlan plan{"/data/models/clip", {}};
  const vision::VisionDownloadSettings defaults;
  // Taken from the default settings, so the names and sizes in the expected text follow those
  // defaults: 1.3 MB and 337.6 MB add up to the 338.9 MB of the download hint.
  plan.files = {defaults.vocabulary, defaults.weights};
  // `components` and `plan` are what the two probes answer, and `tail` is how the report must end.
  struct Case {
    const char* what;
    std::vector<std::string> components;
    vision::DownloadPlan plan;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"both files missing", {}, plan,
       "\nVision model files:          missing bpe_simple_vocab_16e6.txt.gz (1.3 MB), "
       "ViT-B-32.pt (337.6 MB)\n"
       "  --vision on, scan --enable-vision and enrich vision download them once: 338.9 MB into "
       "/data/models/clip\n"},
      {"the components missing as well", {"libtorch", "clip"}, vision::DownloadPlan{},
       "\nVision components:           missing libtorch, clip (install with: " +
           vision::install_command() + ")\nVision model files:          in place\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const RunOutput r = c.run("vision-status", {}, {},
                              {[&] { return k.plan; }, [&] { return k.components; }});
    EXPECT_EQ(r.code, 0) << r.err;
    // Matching the end shows that nothing follows the tail. It also shows that no components line
    // appears when only files are missing, since the note comes directly before.
    EXPECT_THAT(r.out, ::testing::EndsWith("this report covers the catalog only.\n" + k.tail));
  }
}

TEST(VisionStatus, VerdictsFollowTheCounts) {
  // `arrange` fills an empty catalog, `verdict` is the full verdict line and `also` is further
  // text the same report must contain.
  struct Case {
    const char* name;
    std::function<void(ReportCatalog&)> arrange;
    std::string verdict;
    std::string also;
  };
  const Case cases[] = {
      {"no eligible image",
       [](ReportCatalog& c) { c.add("/vol/default/a.txt", "text/plain", "extracted"); },
       "No eligible images: vision search has nothing to index.", ""},
      {"no embedding",
       [](ReportCatalog& c) { c.add("/vol/default/a.jpg", "image/jpeg", "extracted"); },
       "No usable embeddings: vision search cannot return results until images are enriched.", ""},
      {"all from another model",
       [](ReportCatalog& c) {
         // 4096 bytes make a well-formed vector of 1024 dimensions, so the model name alone makes
         // these rows incompatible.
         c.embed(c.add("/vol/default/a.jpg", "image/jpeg", "extracted"), "RN50/openai", 4096);
         c.embed(c.add("/vol/default/b.jpg", "image/jpeg", "extracted"), "RN50/openai", 4096);
       },
       "Stored embeddings are INCOMPATIBLE with the configured model: vision search will return "
       "nothing until images are re-enriched with the current model.",
       "  compatible with current model: 0\n  produced by other models:      2\n"},
      {"three of four",
       [](ReportCatalog& c) {
         for (int i = 0; i < 4; ++i) {
           const std::int64_t id =
               c.add("/vol/default/" + std::to_string(i) + ".jpg", "image/jpeg", "extracted");
           // The last image gets no embedding, so 3 of 4 are searchable, or 75.0%.
           if (i < 3) c.embed(id, kCurrent, 2048);
         }
       },
       "Partially indexed: 3 of 4 eligible images (75.0%) are searchable.", ""},
      {"every image",
       [](ReportCatalog& c) {
         // With one length among the rows the report prints a single dim, not a range: 2048 / 4 =
         // 512.
         c.embed(c.add("/vol/default/a.jpg", "image/jpeg", "extracted"), kCurrent, 2048);
       },
       "Ready: every eligible image has a searchable embedding.",
       "  ViT-B-32/openai: 1 rows, dim 512  (current)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCatalog catalog;
    c.arrange(catalog);
    const RunOutput r = catalog.run("vision-status");
    EXPECT_EQ(r.code, 0) << r.err;
    // The line breaks on both sides pin the entire verdict line, so extra words after the expected
    // text would fail.
    EXPECT_THAT(r.out, HasSubstr("\nVerdict: " + c.verdict + "\n"));
    EXPECT_THAT(r.out, HasSubstr(c.also));
  }
}

// The drive's display name comes before its label. A stored blank name still counts as present, so
// that drive's line starts with a bare colon and its label is not used.
TEST(VisionStatus, DetailedCoverageNamesDrivesByTheirFirstPresentName) {
  ReportCatalog c;
  const std::int64_t named = c.add_drive("/vol/photos", "PHOTOS");
  const std::int64_t blank = c.add_drive("/vol/blank", "BLANKLABEL");
  c.conn().execute("UPDATE drives SET display_name = ? WHERE id = ?", {"Holiday disk", named});
  c.conn().execute("UPDATE drives SET display_name = '' WHERE id = ?", {blank});
  // Direct updates need their own commit before `run` can see them.
  c.conn().commit();
  for (int i = 0; i < 3; ++i) {
    const std::int64_t id =
        c.add("/vol/photos/" + std::to_string(i) + ".jpg", "image/jpeg", "extracted", named);
    // One image of three is embedded, which gives "1 of 3". This count ignores the model, unlike
    // the searchable count, so a row of another model with just 8 bytes is enough.
    if (i == 0) c.embed(id, "RN50/openai", 8);  // any model counts as embedded
  }
  c.add("/vol/blank/x.jpg", "image/jpeg", "extracted", blank);

  const RunOutput r = c.run("vision-status", {"--detailed"});
  EXPECT_THAT(r.out, HasSubstr("\nPer-repository embedding coverage:\n"
                               "  Holiday disk: 1 of 3 images embedded\n"
                               "  : 0 of 1 images embedded\n"));

  // With no drives the section keeps its heading and says so, instead of disappearing.
  ReportCatalog empty;
  EXPECT_THAT(empty.run("vision-status", {"--detailed"}).out,
              HasSubstr("Per-repository embedding coverage:\n  (no repositories)\n"));
}

// The two cases end differently: a path with no file is an error with exit 1, while a file that
// exists but is not a database gives a report of zeros with exit 0.
TEST(StatusReports, MissingCatalogIsAnErrorAndAFileThatIsNoCatalogReportsZeros) {
  TempDir dir;
  const fs::path missing = dir / "none" / "lumatrove.db";
  for (const char* command : {"vision-status", "location-status"}) {
    SCOPED_TRACE(command);
    const RunOutput r = run_cli({command, "--db", missing.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ERROR: database not found: " + missing.string() + "\n");
    // A report must not create what it looks for, not even the parent folder.
    EXPECT_FALSE(fs::exists(missing.parent_path()));
  }

  const fs::path text = dir.write("notes.db", "these are notes, not a catalog\n");
  const RunOutput vision = run_cli({"vision-status", "--db", text.string()});
  EXPECT_EQ(vision.code, 0) << vision.err;
  EXPECT_THAT(vision.out, HasSubstr("Total indexed files:         0\n"));
  EXPECT_THAT(vision.out, HasSubstr("Verdict: No eligible images"));
  const RunOutput location = run_cli({"location-status", "--db", text.string()});
  EXPECT_EQ(location.code, 0) << location.err;
  // With no images there is nothing to divide by, so the share is given as n/a.
  EXPECT_THAT(location.out, HasSubstr("Images with GPS coords:               0  (n/a)\n"));
  EXPECT_THAT(location.out, HasSubstr("\nVerdict: no image files cataloged yet.\n"));
  // The file must come through both reports unchanged, with no database written over it.
  EXPECT_EQ(util::read_file(text), "these are notes, not a catalog\n");
}

// Of six files the removed one is left out of the total of 5, and the text note is left out of the
// 4 images. Three of those have coordinates, so coverage is 75.0%: two with a place and one
// without.
TEST(LocationStatus, ReportsCoverageOverASmallCatalog) {
  ReportCatalog c;
  const std::int64_t lisbon = c.add("/vol/default/lisbon.jpg", "image/jpeg", "extracted");
  const std::int64_t porto = c.add("/vol/default/porto.JPEG", "image/jpeg", "extracted");
  const std::int64_t bare = c.add("/vol/default/bare.heic", "image/heic", "extracted");
  // An unsupported file is still an image: it lowers the coverage and gives TIFF its 0 of 1.
  c.add("/vol/default/plain.tif", "image/tiff", "unsupported");
  const std::int64_t note = c.add("/vol/default/note.txt", "text/plain", "extracted");
  const std::int64_t gone = c.add("/vol/default/gone.jpg", "image/jpeg", "removed");
  c.gps(lisbon, "Lisbon, Lisboa, Portugal");
  c.gps(porto, "Porto, Portugal");
  c.gps(bare);  // coordinates awaiting a place name
  c.gps(gone, "Lisbon, Lisboa, Portugal");
  // Place text on a file without coordinates, and not even an image; this is the 1 under "Location
  // text, no coords".
  c.add_meta(note, {{"gps_location", "Lisbon, Lisboa, Portugal"}});
  // Copies the id and scan id from the file's own row, so the error belongs to a real file and
  // scan. Only bare.heic matches the pattern, hence one image with read errors.
  c.conn().execute(
      "INSERT INTO file_errors (file_id, scan_id, stage, error_type, occurred_at) "
      "SELECT id, scan_id, 'extract', 'ValueError', 1 FROM files WHERE path LIKE '%.heic'");
  c.conn().commit();

  const RunOutput r = c.run("location-status", {}, services(true, true));
  EXPECT_EQ(r.code, 0) << r.err;
  // The type table groups .jpg with .JPEG. The verdict turns on the one image without a place: as
  // the geocoder is available, it suggests the repair and not an installation.
  EXPECT_EQ(r.out, "Lumatrove location status\n" + std::string(56, '=') +
                       "\n"
                       "Database:                  " +
                       c.db_path().string() +
                       "\n"
                       "Total files:                          5\n"
                       "Image files:                          4\n\n"
                       "Images with GPS coords:               3  (75.0%)\n"
                       "  \u2026 with resolved place:              2\n"
                       "  \u2026 coords, no place name:            1\n"
                       "Location text, no coords:             1\n\n"
                       "GPS coverage by file type\n"
                       "  HEIC/HEIF:           1 of          1  (100.0%)\n"
                       "  JPEG:                2 of          2  (100.0%)\n"
                       "  TIFF:                0 of          1  (0.0%)\n\n"
                       "Images with recorded read errors:          1\n"
                       "Images marked unsupported:                 1\n"
                       "Repositories with GPS images:              1\n"
                       "Reverse geocoder available:         yes\n"
                       "HEIC decoder (libheif):             yes\n\n"
                       "Most common resolved places\n"
                       "         2  Lisbon, Lisboa, Portugal\n"
                       "         1  Porto, Portugal\n\n"
                       "Verdict: 1 images have coordinates awaiting\n"
                       "place-name resolution.  Targeted repair will resolve them:\n"
                       "  lumatrove enrich location --dry-run\n");
}

// The verdict depends on both the catalog and the hooks. Two of the catalogs are used again with
// other hooks, which shows that the missing service alone changes the advice.
TEST(LocationStatus, VerdictsNameTheNextStep) {
  struct Case {
    const char* name;
    std::function<void(ReportCatalog&)> arrange;
    LocationStatusHooks hooks;
    std::string verdict;
  };
  // One HEIC image without coordinates. With no decoder the report blames the decoder; with one it
  // can only suggest reading the metadata again.
  const auto heic_without_gps = [](ReportCatalog& c) {
    c.add("/vol/default/a.heic", "image/heic", "extracted");
  };
  // One image with coordinates and no place, the state in which the geocoder matters.
  const auto awaiting_place = [](ReportCatalog& c) {
    c.gps(c.add("/vol/default/a.jpg", "image/jpeg", "extracted"));
  };
  const Case cases[] = {
      {"no image", [](ReportCatalog&) {}, services(true, true),
       "Verdict: no image files cataloged yet.\n"},
      {"HEIC without a decoder", heic_without_gps, services(true, false),
       "Verdict: HEIC files are present but none have GPS \u2014 the HEIC\n"
       "decoder (libheif) is not installed, so their metadata was\n"
       "never read.  Install libheif, then run the targeted repair:\n"},
      {"HEIC with a decoder", heic_without_gps, services(true, true),
       "Verdict: no GPS coordinates indexed.  If your photos carry GPS\n"
       "metadata, run the targeted repair to re-read it:\n"
       "  lumatrove enrich location --dry-run\n"},
      {"no geocoder", awaiting_place, services(false, true),
       "Verdict: 1 images have coordinates but no\n"
       "place name, and the offline reverse geocoder is not installed.\n"
       "  make setup\n"
       "  lumatrove enrich location --dry-run\n"},
      {"a service that cannot be asked",
       awaiting_place,
       {[]() -> bool { throw std::runtime_error("no gazetteer"); }, [] { return true; }},
       "Verdict: 1 images have coordinates but no\n"
       "place name, and the offline reverse geocoder is not installed.\n"},
      {"healthy",
       [](ReportCatalog& c) {
         // The only image already has its place, so the verdict is healthy even though this case
         // reports both services as absent.
         c.gps(c.add("/vol/default/a.jpg", "image/jpeg", "extracted"), "Porto, Portugal");
       },
       services(false, false),
       "Verdict: location index looks healthy \u2014 1 images\n"
       "carry coordinates and place search is available.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCatalog catalog;
    c.arrange(catalog);
    // `run` takes the hooks by value, so the case keeps its own. The hook that throws must not end
    // the command: the report treats that service as not available and still exits with 0.
    const RunOutput r = catalog.run("location-status", {}, c.hooks);
    EXPECT_EQ(r.code, 0) << r.err;
    // The verdict must follow a blank line. Its end is left open, so a case may give just the
    // opening lines of a longer text.
    EXPECT_THAT(r.out, HasSubstr("\n\n" + c.verdict));
  }
}

// The probe searches the indexed place text, whereas the breakdown counts files with coordinates
// for each drive. The two can differ, so the files here differ in which of these they have.
TEST(LocationStatus, PlaceProbeAndDetailedBreakdown) {
  ReportCatalog c;
  const std::int64_t drive = c.add_drive("/vol/trip", "TRIP2021");
  // Has no label, so the breakdown falls back to "repository #" and the id.
  const std::int64_t unlabeled = c.add_drive("/vol/other");
  const std::int64_t lisbon = c.add("/vol/trip/a.jpg", "image/jpeg", "extracted", drive);
  c.gps(lisbon, "Lisbon, Lisboa, Portugal");
  // The place text is the last of the five text arguments; the ones before it stay empty so that
  // the match can come from nowhere else.
  c.add_fts(lisbon, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            "Lisbon, Lisboa, Portugal");
  const std::int64_t other = c.add("/vol/trip/b.jpg", "image/jpeg", "extracted", drive);
  c.add_fts(other, "a postcard from Lisbon");  // not place text: never counted
  // The breakdown counts this file although it is marked removed, unlike the file totals of the
  // report.
  c.gps(c.add("/vol/other/c.jpg", "image/jpeg", "removed", unlabeled));

  const RunOutput hit =
      c.run("location-status", {"--place", "lisbon", "--detailed"}, services(true, true));
  // The expected terms come from the same function that builds search queries, so the probe is
  // held to the rules of the search itself. The query is also echoed as typed.
  EXPECT_THAT(hit.out,
              HasSubstr("\nPlace probe: 'lisbon'\n  Normalized query terms:  " +
                        search::build_fts_query("lisbon") + "\n  Indexed location matches: 1\n\n"));
  EXPECT_THAT(hit.out, HasSubstr("\nGPS-bearing images per repository\n"
                                 "         1  TRIP2021\n"
                                 "         1  repository #" +
                                 std::to_string(unlabeled) + "\n"));

  // Nothing in this query survives normalization. The probe then reports (none) and 0 matches with
  // its explanation, and the command does not fail.
  const RunOutput none = c.run("location-status", {"--place", "  !!  "}, services(true, true));
  EXPECT_THAT(none.out, HasSubstr("\nPlace probe: '  !!  '\n"
                                  "  Normalized query terms:  (none)\n"
                                  "  Indexed location matches: 0\n"
                                  "  Note: 0 matches can be correct \u2014 the offline gazetteer\n"
                                  "  resolves coordinates to the NEAREST LISTED SETTLEMENT,\n"
                                  "  so landmark names may not appear in stored place text.\n"
                                  "  Nearby-GPS cluster expansion in Search covers this case.\n"));
  // The breakdown belongs to `--detailed`, which this run leaves out.
  EXPECT_THAT(none.out, ::testing::Not(HasSubstr("GPS-bearing")));
}

TEST(StatusReports, AreListedInTheHelpInTheirOrder) {
  // No registry is passed, so this help lists the commands `run_cli` uses by default, not just the
  // two that `ReportCatalog::run` registers.
  const RunOutput r = run_cli({"--help"});
  const auto vision = r.out.find("vision-status");
  const auto location = r.out.find("location-status");
  const auto preview = r.out.find("preview-status");
  ASSERT_NE(vision, std::string::npos) << r.out;
  // Positions in the help text stand for the order of the commands.
  EXPECT_LT(vision, location);
  EXPECT_LT(location, preview);
  EXPECT_THAT(run_cli({"location-status", "--help"}).out, HasSubstr("--place QUERY"));
}

}  // namespace
}  // namespace lumatrove::cli
