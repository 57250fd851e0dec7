// Format lookups, key validation, version tests and availability of the preview format registry.
#include "lumatrove/preview/registry.h"
#include "lumatrove/util/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace lumatrove::preview {
namespace {

TEST(PreviewRegistry, TableHasTwentyFourFormatsAndDisjointIndexes) {
  const auto& table = preview_capabilities();
  ASSERT_EQ(table.size(), 24u);
  EXPECT_EQ(table.front().format_key, "jpeg");
  EXPECT_EQ(table.back().format_key, "mpeg");
  std::set<std::string> mimes, exts;
  std::size_t mime_count = 0, ext_count = 0;
  for (const auto& cap : table) {
    // Each list is counted twice, once in a set and once as a plain sum. A MIME type or extension
    // claimed by two formats would raise the sum but not the set, so 46 and 46, then 35 and 35,
    // prove that the lookup indexes have no conflicts.
    mimes.insert(cap.mimes.begin(), cap.mimes.end());
    exts.insert(cap.extensions.begin(), cap.extensions.end());
    mime_count += cap.mimes.size();
    ext_count += cap.extensions.size();
    SCOPED_TRACE(cap.format_key);
    EXPECT_TRUE(cap.retry_meaningful);
    EXPECT_TRUE(cap.requires_original_online);
  }
  EXPECT_EQ(mime_count, 46u);
  EXPECT_EQ(mimes.size(), 46u);
  EXPECT_EQ(ext_count, 35u);
  EXPECT_EQ(exts.size(), 35u);
  EXPECT_EQ(all_preview_mimes().size(), 46u);
  const auto sorted_exts = all_preview_extensions();
  EXPECT_TRUE(std::is_sorted(sorted_exts.begin(), sorted_exts.end()));

  const auto* wav = capability_for_key("wav");
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->engine, "ffmpeg-waveform");
  EXPECT_EQ(wav->engine_version, 2);
  EXPECT_EQ(wav->output_type, "image/png");
  // Blanks around the key and its letter case are ignored, so " SVG " finds the same entry as
  // "svg".
  const auto* svg = capability_for_key(" SVG ");
  ASSERT_NE(svg, nullptr);
  EXPECT_EQ(svg->engine, "rsvg-svg");
  EXPECT_EQ(svg->output_type, "image/png");
  EXPECT_FALSE(svg->plugin.has_value());
  EXPECT_EQ(capability_for_key("pdf")->plugin, "pdfium");
  EXPECT_EQ(capability_for_key("heic")->plugin, "libheif");
  EXPECT_EQ(capability_for_key("mov")->engine_version, 1);
  EXPECT_EQ(capability_for_key(""), nullptr);
  EXPECT_EQ(capability_for_key("raw"), nullptr);
}

TEST(PreviewRegistry, LookupLetsARecordedMimeTypeDecideAlone) {
  using Opt = std::optional<std::string_view>;
  // A MIME type that is not blank decides without the path: the Canon type stays unsupported
  // beside a .jpg name, and audio/x-m4b gives m4a beside x.mp3. An absent or blank type falls back
  // to the path. A bare "MOV" or ".mov" counts as an extension there, while "/photos/.mov" is a
  // file name that has none.
  const struct {
    Opt mime;
    Opt path;
    const char* key;  // nullptr: unsupported
  } cases[] = {
      {"image/x-canon-cr2", "/photos/IMG_1.jpg", nullptr},
      {" IMAGE/JPEG ", std::nullopt, "jpeg"},
      {"", "/a/b.png", "png"},
      {"   ", "/a/b.png", "png"},
      {std::nullopt, "/photos/clip.MOV", "mov"},
      {std::nullopt, "MOV", "mov"},
      {std::nullopt, "mov", "mov"},
      {std::nullopt, ".mov", "mov"},
      {std::nullopt, " .MOV ", "mov"},
      {std::nullopt, "backup.tar.gz", nullptr},
      {std::nullopt, "/photos/noext", nullptr},
      {std::nullopt, "/photos/.mov", nullptr},
      {std::nullopt, "C:\\Music\\song.FLAC", "flac"},
      {std::nullopt, std::nullopt, nullptr},
      {std::nullopt, "", nullptr},
      {"audio/x-m4b", "x.mp3", "m4a"},
  };
  for (const auto& c : cases) {
    // The placeholder keeps an absent value apart from an empty string in the failure output,
    // since both occur in the table.
    SCOPED_TRACE(std::string(c.mime.value_or("<none>")) + " | " +
                 std::string(c.path.value_or("<none>")));
    const auto* cap = capability_for(c.mime, c.path);
    // The three entry points must agree: an unsupported pair gives a null capability, false and an
    // empty optional, not a version of 0.
    if (c.key == nullptr) {
      EXPECT_EQ(cap, nullptr);
      EXPECT_FALSE(is_supported(c.mime, c.path));
      EXPECT_FALSE(engine_version_for(c.mime, c.path).has_value());
    } else {
      ASSERT_NE(cap, nullptr);
      EXPECT_EQ(cap->format_key, c.key);
      EXPECT_EQ(engine_version_for(c.mime, c.path), cap->engine_version);
    }
  }
}

TEST(PreviewRegistry, KeyValidationSortsAcceptedAndKeepsRejectedOrder) {
  // "PNG" and "png" fold into one accepted key, and accepted keys come back sorted. Rejected keys
  // keep their input order, so "zzz" stays before "raw". The empty and the blank key appear in
  // neither list.
  const auto [accepted, rejected] =
      validate_format_keys({"PNG", "zzz", "jpeg", "png", "raw", "", "  "});
  EXPECT_EQ(accepted, (std::vector<std::string>{"jpeg", "png"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"zzz", "raw"}));

  // An unknown key adds nothing and raises no error.
  EXPECT_EQ(mimes_for_keys({"wav", "nope"}),
            (std::vector<std::string>{"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}));
  // The output follows the order of the keys passed in, so tiff comes first here although jpeg
  // leads the table.
  EXPECT_EQ(extensions_for_keys({"tiff", "jpeg"}),
            (std::vector<std::string>{".tif", ".tiff", ".jpg", ".jpeg", ".jpe"}));
  EXPECT_EQ(format_keys().size(), 24u);
}

TEST(PreviewRegistry, VersionTestsTreatAbsentAndUnreadableByTheirPolarity) {
  const auto* svg = capability_for_key("svg");
  const auto* tiff = capability_for_key("tiff");
  const auto* wav = capability_for_key("wav");
  // The same recorded value can differ by format: 1 is outdated for tiff and wav but current for
  // svg, which becomes outdated only at 0. For null and "abc" the two general tests part ways: the
  // version is not outdated, yet its orientation is unverified. The string "1" reads as the number
  // 1.
  const struct {
    Json recorded;
    bool outdated;
    bool unverified;
    bool outdated_svg;
    bool outdated_tiff;
    bool outdated_wav;
  } cases[] = {
      {nullptr, false, true, false, false, false}, {"abc", false, true, false, false, false},
      {1, true, true, false, true, true},          {"1", true, true, false, true, true},
      {2, false, false, false, false, false},      {0, true, true, true, true, true},
      {3, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded.dump());
    EXPECT_EQ(is_outdated_version(c.recorded), c.outdated);
    EXPECT_EQ(is_orientation_unverified_version(c.recorded), c.unverified);
    EXPECT_EQ(is_outdated_version_for(svg, c.recorded), c.outdated_svg);
    EXPECT_EQ(is_outdated_version_for(tiff, c.recorded), c.outdated_tiff);
    EXPECT_EQ(is_outdated_version_for(wav, c.recorded), c.outdated_wav);
    EXPECT_FALSE(is_outdated_version_for(nullptr, c.recorded));
  }
}

class PreviewAvailability : public ::testing::Test {
 protected:
  // Injected probes would outlive the test that set them, so they are replaced here, which
  // GoogleTest does even after a failed assertion.
  void TearDown() override { set_availability_probes_for_test({}); }
  // The probe keeps a raw pointer to the counter, so the caller's int must stay alive for as long
  // as the probe can be called.
  static std::function<bool()> answer(bool value, int* calls = nullptr) {
    return [value, calls] {
      if (calls) ++*calls;
      return value;
    };
  }
};

TEST_F(PreviewAvailability, MissingComponentsMarkTheirFormatsUnavailable) {
  // Probes are matched by position: the first stands for the image library, the second for libheif
  // and the third for ffmpeg. The two false answers therefore take out heic and the audio and
  // video formats, 1 + 9 + 6 = 16, and leave 8 of 24.
  set_availability_probes_for_test(
      {answer(true), answer(false), answer(false), answer(true), answer(true)});
  std::vector<std::string> unavailable;
  for (const auto& cap : preview_capabilities()) {
    if (!cap.available()) unavailable.push_back(cap.format_key);
  }
  EXPECT_EQ(unavailable.size(), 16u);  // heic, nine audio and six video formats
  EXPECT_EQ(unavailable.front(), "heic");
  EXPECT_FALSE(capability_for_key("mp4")->available());
  EXPECT_TRUE(capability_for_key("svg")->available());

  const auto only = supported_formats(true);
  EXPECT_EQ(only.size(), 8u);
  for (const auto* cap : only) EXPECT_NE(cap->format_key, "heic");

  const Json payload = capability_payload();
  ASSERT_EQ(payload.size(), 24u);
  const Json& heic = payload[6];
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ(heic.dump(),
            R"({"format_key":"heic","label":"HEIC","engine":"image-raster","engine_version":2,)"
            R"("output_type":"image/jpeg","retry_meaningful":true,)"
            R"("requires_original_online":true,"available":false,"plugin":"libheif"})");
  // A format without a plugin still carries the member, as null.
  EXPECT_TRUE(payload[0]["plugin"].is_null());
  EXPECT_EQ(capability_payload(true).size(), 8u);
}

TEST_F(PreviewAvailability, NoImageLibraryMeansNothingIsAvailable) {
  set_availability_probes_for_test(
      {answer(false), answer(true), answer(true), answer(true), answer(true)});
  // Even formats whose own component answers true need the image library, so one false answer
  // empties the filtered list. The unfiltered list still has all 24.
  EXPECT_TRUE(supported_formats(true).empty());
  EXPECT_EQ(supported_formats().size(), 24u);
}

TEST_F(PreviewAvailability, ProbesRunOnceUntilReset) {
  int ffmpeg_calls = 0;
  set_availability_probes_for_test(
      {answer(true), answer(true), answer(true, &ffmpeg_calls), answer(true), answer(true)});
  // wav and mkv share the ffmpeg probe, so the second question is answered from the cache and the
  // count stays at 1. The reset drops the cached answer but keeps the injected probe, which is why
  // the count then reaches 2.
  EXPECT_TRUE(capability_for_key("wav")->available());
  EXPECT_TRUE(capability_for_key("mkv")->available());
  EXPECT_EQ(ffmpeg_calls, 1);
  reset_probe_cache_for_test();
  EXPECT_TRUE(capability_for_key("wav")->available());
  EXPECT_EQ(ffmpeg_calls, 2);
}

}  // namespace
}  // namespace lumatrove::preview
