// The vision model's one-time download against a loopback server: files renamed into place only
// when whole and right, nothing left behind by a wrong digest, a cut connection or no server,
// resumption of a partial file, HTTPS only outside the tests' allowance, and the plan of what is
// missing.
#include "lumatrove/vision/model_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "lumatrove/util/json.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/vision/dependencies.h"
#include "lumatrove/vision/model_cache.h"
#include "lumatrove/vision/openclip_provider.h"
#include "lumatrove/vision/weight_pins.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_archive.h"

namespace lumatrove::vision {
namespace {

using ::testing::HasSubstr;
using testing::ModelServer;
using testing::Serve;
using testing::TempDir;

// The content is written to a scratch file at the top of the temporary folder, outside the model
// folder, so it does not show in the folder listings the tests compare. Each call overwrites the
// last.
std::string sha256_of(const TempDir& dir, const std::string& content) {
  return file_sha256_hex(dir.write("digest-input", content));
}

// Bytes that are not all alike, so a misplaced range shows in the digest.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The first term alone repeats every 256 bytes; adding i / 251 breaks that. With seed 1, byte 0
  // is 7 and byte 256 is 8, so a block put at the wrong offset changes the digest.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return out;
}

class VisionDownload : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a server that did not start is
  // reported once instead of as a string of failed downloads.
  void SetUp() override { ASSERT_TRUE(server_.running()); }
  fs::path home() const { return dir_ / "home"; }
  // Home and data folder both lie in the temporary folder, so the tests can delete the model
  // folder freely without touching a real one.
  Env env() const {
    return Env{{"HOME", home().string()}, {"LUMATROVE_DATA_DIR", (dir_ / "data").string()}};
  }
  fs::path target() const { return user_model_dir(env(), home()); }
  // Settings whose two files the server holds.
  VisionDownloadSettings serve(const std::string& weights, const std::string& vocabulary,
                               Serve how = Serve::ranges) {
    // Sizes and digests are computed from the very bytes served, so the settings are right as
    // returned. Tests that want a failure change one field afterwards. The serving mode applies to
    // both files, while the redirect in front of the vocabulary stays the same.
    VisionDownloadSettings s;
    s.weights = {kDefaultWeightsFileName, server_.put("/models/ViT-B-32.pt", weights, how),
                 static_cast<std::int64_t>(weights.size()), sha256_of(dir_, weights)};
    // The vocabulary is reached through a redirect.
    server_.put("/vocab/bpe.txt.gz", vocabulary, how);
    s.vocabulary = {kTokenizerFileName,
                    server_.put("/moved/bpe.txt.gz", "/vocab/bpe.txt.gz", Serve::redirect),
                    static_cast<std::int64_t>(vocabulary.size()), sha256_of(dir_, vocabulary)};
    return s;
  }
  // The options point to members of the fixture, so they must not outlive it. The progress object
  // and the list of reports are shared by all downloads of one test and are not reset between
  // them.
  DownloadOptions options() {
    DownloadOptions o;
    o.progress = &progress_;
    o.loopback_http_for_tests = true;
    o.retries = 1;
    o.report = [this](const DownloadProgressSnapshot& snap) { reports_.push_back(snap); };
    return o;
  }
  // Every entry of the model folder (empty when it does not exist).
  std::vector<std::string> model_folder() const {
    std::vector<std::string> names;
    // With an error code, a missing folder gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to be comparable. Capitals sort
    // first, which puts ViT-B-32.pt before the vocabulary.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempDir dir_;
  ModelServer server_;
  DownloadProgress progress_;
  std::vector<DownloadProgressSnapshot> reports_;
};

TEST_F(VisionDownload, FetchesWhatIsMissingAndRenamesItIntoPlace) {
  // The tiny archive of the published kind where it can be written, else bytes of its size.
  const fs::path archive = dir_ / "made" / "ViT-B-32.pt";
  std::string weights = pattern(300000, 1);
  const bool real_archive =
      testing::write_tiny_archive(archive, dir_ / "made" / "plain.safetensors");
  if (real_archive) weights = read(archive);
  // The vocabulary is a real gzip file with merges in it, because the provider at the end has to
  // tokenize a sentence with it.
  const std::string vocabulary = [&] {
    testing::write_gzip(dir_ / "made" / kTokenizerFileName, testing::kTinyMerges);
    return read(dir_ / "made" / kTokenizerFileName);
  }();
  const VisionDownloadSettings settings = serve(weights, vocabulary);

  // The plan is made before anything is fetched and kept, so its total can be compared with the
  // progress once the files are there.
  const DownloadPlan plan = plan_vision_download(settings, home(), env());
  ASSERT_EQ(plan.files.size(), 2u);
  EXPECT_EQ(plan.target_dir, target());
  EXPECT_EQ(plan.total_bytes(), static_cast<std::int64_t>(weights.size() + vocabulary.size()));

  ensure_vision_model(settings, options(), home(), env());
  // Comparing the whole listing, not just looking for two names, also proves that no partial file
  // stayed behind.
  EXPECT_EQ(model_folder(), (std::vector<std::string>{"ViT-B-32.pt", kTokenizerFileName}));
  EXPECT_EQ(read(target() / "ViT-B-32.pt"), weights);
  EXPECT_EQ(read(target() / kTokenizerFileName), vocabulary);
  const DownloadProgressSnapshot done = progress_.snapshot();
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.bytes_done, plan.total_bytes());
  EXPECT_EQ(done.bytes_total, plan.total_bytes());
  ASSERT_FALSE(reports_.empty());
  // The byte count runs across both files and must not drop back when the second one starts.
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_GE(reports_[i].bytes_done, reports_[i - 1].bytes_done);
  }
  EXPECT_EQ(reports_.back().state, "done");

  // With both files in place nothing is missing and nothing is fetched again.
  const std::size_t requests = server_.requests().size();
  EXPECT_TRUE(plan_vision_download(settings, home(), env()).empty());
  EXPECT_TRUE(ensure_vision_model(settings, options(), home(), env()).empty());
  EXPECT_EQ(server_.requests().size(), requests);

  if (real_archive && component_present("libtorch")) {
    OpenCLIPOptions o;
    o.home = home();
    o.env = env();
    o.archive_config = testing::tiny_config();
    // The archive was made by this test, so its own digest is given as the pin under which the
    // provider may load it.
    o.pins = WeightPins{{"ViT-B-32.pt", settings.weights.sha256}};
    OpenCLIPProvider provider(kDefaultModelArch, kDefaultPretrained, std::nullopt, o);
    EXPECT_EQ(provider.resolved_weight(), target() / "ViT-B-32.pt");
    EXPECT_EQ(provider.embed_text("a photo of a cat").size(), 2048u);
  }
}

TEST_F(VisionDownload, AFileThatIsNotWholeAndRightLeavesNothingBehind) {
  struct Case {
    const char* what;
    // The settings are built by a function because serve changes what the server holds. Called
    // while the table is filled, the last case would decide how all of them are served.
    std::function<VisionDownloadSettings()> settings;
    std::string expected;
    bool cancelled = false;
  };
  const std::string weights = pattern(200000, 2);
  const std::string vocabulary = pattern(5000, 3);
  const std::vector<Case> cases = {
      {"a wrong digest",
       [&] {
         VisionDownloadSettings s = serve(weights, vocabulary);
         s.weights.sha256 = std::string(64, '0');
         return s;
       },
       "its SHA-256 is " + sha256_of(dir_, weights) + ", not the expected " + std::string(64, '0')},
      {"a cut connection", [&] { return serve(weights, vocabulary, Serve::cut_half); },
       "ended after"},
      {"a file longer than announced",
       [&] {
         VisionDownloadSettings s = serve(weights, vocabulary);
         // The settings now announce 199,990 bytes while 200,000 are sent, so the download must
         // stop at the surplus even though the content itself is right.
         s.weights.size -= 10;
         return s;
       },
       "the server sent more than"},
      {"a short file",
       [&] {
         VisionDownloadSettings s = serve(weights, vocabulary);
         // Now 200,010 bytes are announced and the connection ends normally after 200,000, so only
         // the count can tell that the file is not whole.
         s.weights.size += 10;
         return s;
       },
       "is shorter than the 200,010 bytes expected (200,000 arrived)"},
      {"no server",
       [&] {
         VisionDownloadSettings s = serve(weights, vocabulary);
         // Only the vocabulary's address is changed, and the expected message names that address,
         // though the weights could be fetched.
         s.vocabulary.url = "http://127.0.0.1:1/bpe.txt.gz";
         return s;
       },
       "no connection to the server of http://127.0.0.1:1/bpe.txt.gz"},
      {"a cancelled download", [&] { return serve(weights, vocabulary); },
       "the download of bpe_simple_vocab_16e6.txt.gz was cancelled", true},
      {"a missing file",
       [&] {
         VisionDownloadSettings s = serve(weights, vocabulary);
         s.weights.url = server_.url("/nothing-here");
         return s;
       },
       "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the folder comes before the plan: a vocabulary kept from the last case would drop
    // out of the plan and the case would test something else.
    fs::remove_all(target());
    const VisionDownloadSettings settings = c.settings();
    const DownloadPlan plan = plan_vision_download(settings, home(), env());
    // The flag is set before the start, so the cancellation is noticed at the first file of the
    // plan, which is the vocabulary named in the expected message.
    const std::atomic<bool> cancel{c.cancelled};
    DownloadOptions o = options();
    o.cancel = &cancel;
    try {
      download_vision_files(plan, o);
      // Reaching this line means that nothing was thrown, which fails the case. An exception of
      // another type is not caught below and fails the test too.
      ADD_FAILURE() << "the download succeeded";
    } catch (const VisionDownloadError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
      EXPECT_THAT(e.what(),
                  HasSubstr("Nothing of it was kept. To place the files by hand, download"));
      // The advice for placing files by hand lists the weights even when the vocabulary failed,
      // with the size and digest from the settings, including values altered by the case. The size
      // is written with thousands separators.
      EXPECT_THAT(e.what(),
                  HasSubstr(settings.weights.url + " (" + util::thousands(settings.weights.size) +
                            " bytes, SHA-256 " + settings.weights.sha256 + ")"));
      EXPECT_THAT(e.what(), HasSubstr(" into " + target().string()));
    }
    // The weights never stay, neither whole nor partial; a vocabulary fetched right may.
    const std::vector<std::string> left = model_folder();
    EXPECT_THAT(left, ::testing::Not(::testing::Contains("ViT-B-32.pt")));
    EXPECT_THAT(left, ::testing::Not(::testing::Contains("ViT-B-32.pt.part")));
    EXPECT_THAT(left,
                ::testing::Not(::testing::Contains(std::string(kTokenizerFileName) + ".part")));
    // A vocabulary that was kept does not make a model on its own.
    EXPECT_FALSE(model_available(home(), env()));
    EXPECT_EQ(progress_.snapshot().state, "failed");
  }
}

TEST_F(VisionDownload, ResumesAPartialFile) {
  const std::string weights = pattern(150000, 4);
  const std::string vocabulary = pattern(4000, 5);
  // Both servers get the same range request. One answers with the remaining bytes, the other with
  // the whole file, which must then replace the partial content rather than be appended to it.
  for (const Serve how : {Serve::ranges, Serve::ignore_ranges}) {
    SCOPED_TRACE(how == Serve::ranges ? "a server that sends the rest" : "one that sends it all");
    fs::remove_all(target());
    const VisionDownloadSettings settings = serve(weights, vocabulary, how);
    // A download that was stopped part-way (a process ended) left the first third.
    fs::create_directories(target());
    { std::ofstream(target() / "ViT-B-32.pt.part", std::ios::binary) << weights.substr(0, 50000); }
    // With the vocabulary in place only the weights are missing, which is what makes the exact
    // request count below possible.
    dir_.write(fs::relative(target() / kTokenizerFileName, dir_.path()).string(), vocabulary);
    EXPECT_FALSE(model_available(home(), env()));  // a partial file is no model

    const std::size_t before = server_.requests().size();
    const DownloadPlan plan = ensure_vision_model(settings, options(), home(), env());
    ASSERT_EQ(plan.files.size(), 1u);  // the vocabulary was already there
    EXPECT_EQ(read(target() / "ViT-B-32.pt"), weights);
    EXPECT_EQ(model_folder(), (std::vector<std::string>{"ViT-B-32.pt", kTokenizerFileName}));
    const std::vector<std::string> requests = server_.requests();
    // Exactly one more request is allowed. A server that ignores the range has already sent
    // everything, so asking a second time would be waste.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), "GET /models/ViT-B-32.pt range=bytes=50000-");
  }
}

TEST_F(VisionDownload, OnlyHttpsOutsideTheLoopbackAllowance) {
  // Everything is served correctly and the weights keep their address in every case; only the
  // vocabulary's address is exchanged, so a refusal can be traced to it.
  const VisionDownloadSettings served = serve(pattern(1000, 6), pattern(100, 7));
  struct Case {
    const char* what;
    std::string url;
    bool allowance;
  };
  const std::vector<Case> cases = {
      {"loopback http without the allowance", served.vocabulary.url, false},
      {"http of another host name with it", "http://localhost:1/bpe.txt.gz", true},
      {"plain ftp", "ftp://127.0.0.1/bpe.txt.gz", true},
  };
  // The first address belongs to the running server and would answer, so only the missing
  // allowance stops it. The other two show that the allowance covers neither another host name nor
  // another scheme.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisionDownloadSettings settings = served;
    settings.vocabulary.url = c.url;
    DownloadOptions o = options();
    o.loopback_http_for_tests = c.allowance;
    const std::size_t before = server_.requests().size();
    try {
      ensure_vision_model(settings, o, home(), env());
      ADD_FAILURE() << "fetched";
    } catch (const VisionDownloadError& e) {
      EXPECT_THAT(e.what(), HasSubstr("only https:// addresses are fetched, not " + c.url));
    }
    // An unchanged count shows that the refusal comes before any contact with the server, so the
    // weights are not fetched either.
    EXPECT_EQ(server_.requests().size(), before);
  }
  // The published addresses are HTTPS.
  const VisionDownloadSettings defaults;
  EXPECT_THAT(defaults.weights.url, ::testing::StartsWith("https://"));
  EXPECT_THAT(defaults.vocabulary.url, ::testing::StartsWith("https://"));
}

TEST(DownloadSnapshot, TellsThePageWhatIsMissingAndHowFarTheDownloadIs) {
  const VisionDownloadSettings defaults;
  DownloadProgress progress;
  // The text is compared as a whole, so the order of the keys counts as well as the values. The
  // missing files appear in the plan's order and the byte count is the sum of their sizes; an idle
  // progress has an error of null, not an empty text.
  EXPECT_EQ(download_snapshot(DownloadPlan{"/m/clip", {defaults.vocabulary, defaults.weights}},
                              progress.snapshot())
                .dump(),
            R"({"missing":["bpe_simple_vocab_16e6.txt.gz","ViT-B-32.pt"],"bytes":355333439,)"
            R"("target_dir":"/m/clip","progress":{"state":"idle","file":"","bytes_done":0,)"
            R"("bytes_total":0,"error":null}})");
  // The failure comes in the middle of a file, and the snapshot must keep the file name and the 40
  // of 100 bytes reached beside the error.
  progress.start(100);
  progress.update("downloading", "ViT-B-32.pt", 40);
  progress.fail("cut");
  // An empty plan gives an empty list and 0 bytes even after a failure, because what is missing
  // comes from the plan and the rest from the progress.
  const Row failed = download_snapshot(DownloadPlan{"/m/clip", {}}, progress.snapshot());
  EXPECT_EQ(failed["missing"], Json::array());
  EXPECT_EQ(failed["bytes"], 0);
  EXPECT_EQ(failed["progress"], Json::parse(R"({"state":"failed","file":"ViT-B-32.pt",
      "bytes_done":40,"bytes_total":100,"error":"cut"})"));
}

TEST_F(VisionDownload, ThePlanNamesOnlyWhatNoModelFolderHolds) {
  // The real settings can be used because a plan fetches nothing.
  const VisionDownloadSettings defaults;
  const fs::path elsewhere = dir_ / "elsewhere";
  Env with_cache = env();
  // The extra folder is added through the environment, so the search has two places the cases
  // fill: this one and the user folder.
  with_cache[kVisionCacheEnv] = elsewhere.string();
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative to `elsewhere`, or "USER/" for the user folder
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {kTokenizerFileName, "ViT-B-32.pt"}},
      {"weights without a vocabulary", {"open_clip_model.safetensors"}, {kTokenizerFileName}},
      {"both elsewhere", {"open_clip_model.safetensors", kTokenizerFileName}, {}},
      {"weights elsewhere, the vocabulary in the user folder",
       {"open_clip_model.safetensors", std::string("USER/") + kTokenizerFileName},
       {}},
      {"only a partial archive", {"USER/ViT-B-32.pt.part"}, {kTokenizerFileName, "ViT-B-32.pt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(elsewhere);
    fs::remove_all(target());
    for (const std::string& file : c.files) {
      const fs::path path =
          file.rfind("USER/", 0) == 0 ? target() / file.substr(5) : elsewhere / file;
      // Each file holds a single byte and still counts as present, so the plan goes by names and
      // does not check size or digest. Weights under another known name also spare the archive.
      dir_.write(fs::relative(path, dir_.path()).string(), "x");
    }
    const DownloadPlan plan = plan_vision_download(defaults, home(), with_cache);
    std::vector<std::string> names;
    // The sizes are added up here as well, so total_bytes is checked against the listed files and
    // not against itself.
    std::int64_t bytes = 0;
    for (const ModelFileSource& f : plan.files) {
      names.push_back(f.file_name);
      bytes += f.size;
    }
    EXPECT_EQ(names, c.missing);
    EXPECT_EQ(plan.total_bytes(), bytes);
  }
  // The last case left only a partial archive in the user folder, and without the extra folder
  // nothing else is found, so both files count in full.
  EXPECT_EQ(plan_vision_download(defaults, home(), env()).total_bytes(),
            kDefaultWeightsSize + kDefaultVocabularySize);
}

}  // namespace
}  // namespace lumatrove::vision
