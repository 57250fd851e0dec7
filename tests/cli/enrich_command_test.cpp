// `lumatrove enrich`: dispatch, runs with a fake vision provider and the test gazetteer, and the
// inspection actions.
#include "lumatrove/cli/enrich_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lumatrove/cli/app.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/location/gazetteer_file.h"
#include "lumatrove/location/geocoder.h"
#include "tests/enrichment/enrichment_fixture.h"
#include "tests/enrichment/fake_vision_provider.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/image_fixtures.h"

namespace lumatrove::cli {
namespace {

namespace fs = std::filesystem;
using lumatrove::testing::CatalogFixture;
using lumatrove::testing::FakeVisionProvider;
using lumatrove::testing::RunOutput;
using ::testing::HasSubstr;
using ::testing::Not;

// A vision runtime that is not there.
class MissingRuntime : public Error {
 public:
  // The message and the kind reach the command separately. ModelThatCannotLoadIsReported throws
  // this error next to a RuntimeError to show that the two get different reports.
  MissingRuntime() : Error("libtorch is not installed") {}
  const char* kind() const noexcept override { return "ImportError"; }
};

// One catalog and one set of hooks shared by all the runs of a test. What one run stores, such as
// embeddings or sessions, is there for the next, and a test may replace a hook or the provider
// between runs.
class EnrichCommand : public ::testing::Test {
 protected:
  // Puts "enrich" in front of the arguments and the fixture's catalog behind them. A test that
  // names its own database passes false, so that --db is not given twice.
  RunOutput run(std::vector<std::string> args, bool with_db = true) {
    args.insert(args.begin(), "enrich");
    if (with_db) {
      args.push_back("--db");
      args.push_back(cat_.db_path().string());
    }
    // Built anew for each call from the hooks as they are now, so a hook replaced between two runs
    // takes effect in the second.
    CommandRegistry registry;
    registry.add(enrich_command(hooks_));
    return lumatrove::testing::run_cli(args, registry);
  }
  // Writes a real file and catalogues it as already extracted, returning its id. The name may have
  // any extension, which is how the tests add files that vision should pass over. The content
  // matters too: the tests that store "BAD" expect the embedding of that file to fail.
  std::int64_t add_image(const std::string& name, const std::string& bytes) {
    const auto path = cat_.dir() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is catalogued or read by a run.
    std::ofstream(path, std::ios::binary) << bytes;
    return cat_.add_file({.path = path.string(), .status = "extracted"});
  }

  CatalogFixture cat_;
  std::shared_ptr<FakeVisionProvider> provider_ = std::make_shared<FakeVisionProvider>();
  int provider_builds_ = 0;
  std::vector<bool> fetches_;  // the quiet flag of each model fetch
  // Both hooks capture the fixture and look at its members when they are called. A test can
  // therefore assign another provider_ after construction and the next run gets that one, while
  // the counters show whether a run reached the fetch or the build at all.
  EnrichHooks hooks_{.vision_provider = [this]() -> std::shared_ptr<vision::VisionProvider> {
                       ++provider_builds_;
                       return provider_;
                     },
                     .fetch_vision_model = [this](std::ostream&, bool quiet) {
                       fetches_.push_back(quiet);
                     }};
};

TEST_F(EnrichCommand, DispatchRefusesAMissingOrUnknownWord) {
  const auto missing = run({});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "lumatrove enrich: missing action or enricher.\n"
            "  Run enrichers:  lumatrove enrich vision\n"
            "  Inspect status: lumatrove enrich status\n"
            "  Inspect queue:  lumatrove enrich queue --enricher vision\n"
            "  List sessions:  lumatrove enrich list\n"
            "  View errors:    lumatrove enrich errors\n"
            "  Export report:  lumatrove enrich report\n");
  const auto unknown = run({"faces"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "lumatrove enrich: unknown enricher 'faces'\n  Available: location, vision\n");
}

TEST_F(EnrichCommand, DryRunCountsEveryEnrichableFileWithoutLoadingAModel) {
  // The dry run counts both of these files, the text file included, whereas
  // VisionRunEmbedsAndPrintsTheSummary expects a real run to leave its notes.txt out of the
  // eligible total.
  add_image("a.jpg", "abc");
  add_image("notes.txt", "words");
  const auto r = run({"vision", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Enricher:  vision\n"
            "Total eligible files: 2\n"
            "Already enriched:     0\n"
            "Remaining:            2\n"
            "\n(dry-run \u2014 nothing processed)\n");
  EXPECT_EQ(provider_builds_, 0);
}

TEST_F(EnrichCommand, VisionRunEmbedsAndPrintsTheSummary) {
  add_image("a.jpg", "abc");
  add_image("b.png", "ab");
  add_image("notes.txt", "words");
  // The enricher name is accepted with surrounding blanks and in any case mix: " Vision " runs and
  // is reported as "vision".
  const auto r = run({" Vision "});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Enriching: vision\n  Database: " + cat_.db_path().string() + "\n"));
  // Three files are catalogued but the total is 2, because the text file is not eligible for a
  // real vision run.
  EXPECT_THAT(r.out, HasSubstr("\n  Vision: 2 / 2  skipped: 0  failed: 0  0s\n"));
  EXPECT_THAT(r.out, HasSubstr("\nEnrich complete  |  enricher: vision  elapsed: "));
  EXPECT_THAT(r.out, HasSubstr("  Eligible:        2\n"
                               "  Processed:       2\n"
                               "  Embedded:        2\n"
                               "  Skipped:         0\n"
                               "  Missing source:  0\n"
                               "  Failed:          0\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Run again")));
  EXPECT_EQ(db::count_vision_embeddings(cat_.conn()), 2);

  // Quiet: the summary alone; an empty catalog would add the hint without --quiet.
  const auto quiet = run({"vision", "--quiet"});
  // The first 16 characters are the newline and "Enrich complete". Finding them at the very start
  // proves that the header and the progress line were held back.
  EXPECT_EQ(quiet.out.substr(0, 16), "\nEnrich complete");
  // Both images got their embedding in the first run, so this one skips 2 instead of embedding
  // them again.
  EXPECT_THAT(quiet.out, HasSubstr("  Skipped:         2\n"));
}

TEST_F(EnrichCommand, EmptyCatalogRunPrintsTheHint) {
  const auto r = run({"vision"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("\n  Hint: 0 eligible files found in " + cat_.db_path().string() +
                               "\n  If your data lives in a different database, pass --db "
                               "<path>:\n    lumatrove enrich vision --db "
                               "/path/to/lumatrove-review.db\n"));
}

// Only a vision run fetches what the model lacks, before the model is built; a download that
// fails ends the run before any model is.
TEST_F(EnrichCommand, VisionRunFetchesTheModelFirst) {
  add_image("a.jpg", "abc");
  // The dry run and the location run come first, while the list of fetches is still empty, so a
  // fetch by either would show up in the check below.
  EXPECT_EQ(run({"vision", "--dry-run"}).code, 0);
  EXPECT_EQ(run({"location", "--quiet"}).code, 0);
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(run({"vision", "--quiet"}).code, 0);
  // A single fetch, and it was handed the run's --quiet flag.
  EXPECT_EQ(fetches_, std::vector<bool>{true});
  EXPECT_EQ(provider_builds_, 1);

  // From here on the fetch throws. The catalog and the build counter carry over from the runs
  // above.
  hooks_.fetch_vision_model = [](std::ostream&, bool) {
    throw vision::VisionDownloadError("the vision model could not be downloaded: cut.");
  };
  const auto r = run({"vision"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "lumatrove enrich vision: model download failed.\n"
            "  Error: the vision model could not be downloaded: cut.\n");
  // Nothing is printed before the fetch succeeds, not even the "Enriching" header.
  EXPECT_EQ(r.out, "");
  // Still 1 from the earlier successful run: the failed download ended this one before the
  // provider was built.
  EXPECT_EQ(provider_builds_, 1);
}

TEST_F(EnrichCommand, ModelThatCannotLoadIsReported) {
  struct Case {
    std::function<std::shared_ptr<vision::VisionProvider>()> build;
    std::string err_start;
  } cases[] = {
      {[]() -> std::shared_ptr<vision::VisionProvider> { throw RuntimeError("no weights found"); },
       "lumatrove enrich vision: model load failed.\n  Error: no weights found\n"},
      {[]() -> std::shared_ptr<vision::VisionProvider> { throw MissingRuntime(); },
       "lumatrove enrich vision: libtorch is not installed.\n  Install with: "},
  };
  for (const auto& c : cases) {
    hooks_.vision_provider = c.build;
    const auto r = run({"vision"});
    EXPECT_EQ(r.code, 1);
    // Only the start is compared, because the second case leaves the text after "Install with: "
    // open.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EnrichCommand, LimitedRunWithAFailureIsInterruptedAndExitsOne) {
  add_image("a.jpg", "BAD");
  add_image("b.jpg", "ab");
  add_image("c.jpg", "abc");
  // The limit stops the run after a.jpg, whose content cannot be embedded, with two files left
  // over. The exit code of 1 comes from the failure and not from the limit: a limited location run
  // without failures exits 0 in LocationRunUsesTheGeocoder.
  const auto failed = run({"vision", "--limit", "1"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.out, HasSubstr("Enriching: vision  limit: 1\n"));
  EXPECT_THAT(failed.out, HasSubstr("\nEnrich interrupted  |"));
  EXPECT_THAT(failed.out, HasSubstr("  (Run again to continue from where this left off.)\n"));
}

TEST_F(EnrichCommand, InterruptStopsAfterTheCurrentFile) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) add_image(name, "abc");
  // Empty until the command passes its interrupt function to the hook below during the run.
  std::function<void()> interrupt;
  hooks_.on_interrupt_ready = [&](const std::function<void()>& f) { interrupt = f; };
  // The provider interrupts twice while it embeds the first file.
  class Interrupting : public FakeVisionProvider {
   public:
    explicit Interrupting(std::function<void()>& f) : f_(f) {}
    vision::EmbeddingBlob embed_image(const std::filesystem::path& path) override {
      f_();
      f_();
      return FakeVisionProvider::embed_image(path);
    }
    // A reference and not a copy, because the provider is made before the run fills the function
    // in. A copy taken then would stay empty, and calling it would throw.
    std::function<void()>& f_;
  };
  provider_ = std::make_shared<Interrupting>(interrupt);
  const auto r = run({"vision"});
  // An interrupt alone is not a failure, so the exit code stays 0 although two files were not
  // reached.
  EXPECT_EQ(r.code, 0);
  // The file in progress is finished and the other two are never started.
  EXPECT_EQ(provider_->image_calls, 1);
  const std::string stopping = "\n  Stopping after current file\u2026";
  const auto at = r.out.find(stopping);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Searching on from one character past the first match shows that the second interrupt added no
  // second message.
  EXPECT_EQ(r.out.find(stopping, at + 1), std::string::npos) << "printed once";
  EXPECT_THAT(r.out, HasSubstr("Enrich interrupted"));
  EXPECT_THAT(r.out, HasSubstr("  Processed:       1\n"));
}

TEST_F(EnrichCommand, LocationRunUsesTheGeocoder) {
  location::write_gazetteer_file(
      cat_.dir() / "g.bin",
      location::Gazetteer{"test", {{"Paris", 48.8566, 2.3522, "Ile-de-France", "", "FR"}}});
  // The hook keeps a plain pointer, so this object has to outlive both runs below.
  location::Geocoder geocoder(cat_.dir() / "g.bin");
  hooks_.geocoder = &geocoder;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    const auto id = add_image(name, "x");
    // The coordinates lie close to the gazetteer's single place, Paris at 48.8566, 2.3522, without
    // matching it exactly.
    cat_.add_meta(id, {{"gps_lat", 48.85}, {"gps_lon", 2.35}});
  }
  add_image("c.png", "x");
  const auto limited = run({"location", "--limit", "1"});
  EXPECT_EQ(limited.code, 0);
  // The total of 3 includes c.png, which has no coordinates.
  EXPECT_THAT(limited.out, HasSubstr("\n  Location: 1 / 3  skipped: 0  failed: 0"));
  EXPECT_THAT(limited.out, HasSubstr("Enrich interrupted"));
  const auto rest = run({"location"});
  EXPECT_THAT(rest.out, HasSubstr("Enrich complete"));
  // The limited run handled one of the two located files, so one is left for this run and both
  // have a place at the end.
  EXPECT_THAT(rest.out, HasSubstr("  Processed:       1\n"));
  EXPECT_EQ(
      cat_.conn().scalar("SELECT COUNT(*) FROM file_metadata WHERE location_place IS NOT NULL"), 2);
}

TEST_F(EnrichCommand, QueueListsEachStateOnceWithTheFirstNMarker) {
  const auto ids = testing::add_bulk_files(cat_, 4);
  // The .psd file appears nowhere in the expected counts: the total is 4 and ineligible is 0.
  testing::add_bulk_files(cat_, 1, ".psd", "extracted", 0, "layer");
  const auto s = testing::add_session(cat_.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
  // Three of the four images fail, which leaves 1 pending. The next attempt covers pending and
  // failed files together, 1 + 3 = 4.
  for (int i = 0; i < 3; ++i) testing::add_progress(cat_.conn(), ids[i], "vision", "failed", s);
  // "failed" is given twice but listed once. With 3 failed files and a limit of 2 the heading says
  // "(first 2)", while a state without files prints "(none)".
  const auto r = run({"queue", "--enricher", " vision ", "--state", "failed", "--state", "failed",
                      "--state", "complete", "--limit", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Enrichment queue: vision\n"
            "pending: 1  complete: 0  failed: 3  skipped: 0  missing_source: 0  ineligible: 0  "
            "total: 4  attempt_next: 4\n"
            "\nfailed files (first 2):\n"
            "  " +
                std::to_string(ids[0]) +
                "\t/bulk/bulk1.jpg\n"
                "  " +
                std::to_string(ids[1]) +
                "\t/bulk/bulk2.jpg\n"
                "\ncomplete: (none)\n");
}

TEST_F(EnrichCommand, QueueNeedsAnEnricherAndAnExistingCatalog) {
  const auto no_name = run({"queue"});
  EXPECT_EQ(no_name.code, 1);
  EXPECT_EQ(no_name.err,
            "lumatrove enrich queue: missing enricher name.\n"
            "  Specify one with --enricher, e.g. lumatrove enrich queue --enricher vision\n");
  const fs::path missing = cat_.dir() / "absent.db";
  // The fixture's own --db is left out here, so the absent path is the only one given.
  const auto r = run({"queue", "--enricher", "vision", "--db", missing.string()}, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lumatrove enrich queue: database not found: " + missing.string() + "\n");
  // Looking at a queue must not create an empty catalog at a mistyped path.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(EnrichCommand, StatusShowsFailedLinesOnlyWhenThereAreFailures) {
  const auto a = add_image("a.jpg", "abc");
  add_image("b.jpg", "abc");
  // An embedding from a model other than the current one. It does not count as completed, so
  // Vision shows 2 missing, but the staleness part separates the two files into 1 stale and 1
  // missing.
  db::upsert_vision_embedding(cat_.conn(), a, "RN50/old", {0}, "t");
  const auto clean = run({"status"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "Repositories total extracted files: 2\n\n"
            "Vision:\n  completed:          0\n  missing:            2\n\n"
            "OCR:\n  completed:          0\n  missing:            0\n\n"
            "Gps:\n  completed:          0\n  missing:            2\n\n"
            "Thumbnail:\n  completed:          0\n  missing:            2\n\n"
            "Staleness (Vision):\n"
            "  current model:    ViT-B-32/openai\n"
            "  current:          0\n"
            "  stale embeddings: 1\n"
            "    RN50/old: 1\n"
            "  missing:          1\n\n");
  const auto s = testing::add_session(cat_.conn(), "vision", "2026-01-01T00:00:00Z", "complete");
  // The failed file moves from missing to failed, so missing drops from 2 to 1 and the failed line
  // appears.
  testing::add_progress(cat_.conn(), a, "vision", "failed", s);
  EXPECT_THAT(run({"status"}).out, HasSubstr("Vision:\n  completed:          0\n  missing:      "
                                             "      1\n  failed:             1\n\n"));
}

TEST_F(EnrichCommand, ListErrorsAndReportReadTheSessions) {
  EXPECT_EQ(run({"list"}).out, "No enrichment sessions found.\n");
  EXPECT_EQ(run({"errors"}).out, "No enrichment errors found.\n");
  add_image("broken.jpg", "BAD");
  add_image("good.jpg", "abc");
  // One file fails and one succeeds, and the listing below still shows the session as complete.
  run({"vision", "--quiet"});

  const auto list = run({"list", "--type", "vision"});
  EXPECT_THAT(list.out,
              HasSubstr("ID      TYPE        STATUS        STARTED             DURATION\n" +
                        std::string(64, '-') + "\n1       vision      complete      "));
  const auto errors = run({"errors"});
  EXPECT_EQ(errors.out, "broken.jpg\nembedding failed: RuntimeError: cannot decode image\n\n");
  // An unknown session id gives the same answer as a catalog without errors, not an error of its
  // own.
  EXPECT_EQ(run({"errors", "--session", "99"}).out, "No enrichment errors found.\n");

  const auto report = run({"report"});
  EXPECT_EQ(report.code, 0);
  // These 41 characters end just before the time of generation, which differs from run to run.
  EXPECT_EQ(report.out.substr(0, 41), "# Lumatrove Enrichment Report\nGenerated: ");
  // The broken file is counted under Failed and not again under Missing.
  EXPECT_THAT(report.out, HasSubstr("| Enricher  | Completed | Missing | Failed |\n"
                                    "|-----------|----------:|--------:|-------:|\n"
                                    "| Vision    |         1 |       0 |      1 |\n"));
  EXPECT_THAT(report.out, HasSubstr("| `ViT-B-32/openai` | 1 | current |\n\n- Current: 1\n"));
  // One of the 2 files has an embedding, hence 50.0%.
  EXPECT_THAT(report.out, HasSubstr("| Default | 2 | 1 | 50.0% |\n"));
  EXPECT_THAT(report.out, HasSubstr("## Recent Errors\n\n- **broken.jpg**: embedding failed: "));

  const fs::path written = cat_.dir() / "report.md";
  const auto to_file = run({"report", "--output", written.string()});
  EXPECT_EQ(to_file.out, "Report written to " + written.string() + "\n");
  EXPECT_TRUE(fs::exists(written));
  // The folders above the report are not created for the user; the command exits 1 instead.
  const auto refused = run({"report", "--output", (cat_.dir() / "no/such/dir/r.md").string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("lumatrove enrich report: cannot write file: ", 0), 0u);
}

// Fractions are cut off, not rounded, so 5.9 gives 5s. Units after the leading one are padded to
// two digits: 3723 is 3600 + 2 * 60 + 3, printed as 1h 02m 03s.
TEST(EnrichDuration, WholeSecondsInHoursMinutesAndSeconds) {
  EXPECT_EQ(format_enrich_duration(5.9), "5s");
  EXPECT_EQ(format_enrich_duration(123), "2m 03s");
  EXPECT_EQ(format_enrich_duration(3723), "1h 02m 03s");
}

}  // namespace
}  // namespace lumatrove::cli
