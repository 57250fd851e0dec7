// SVG previews through rsvg-convert: good, malformed and empty drawings, the size bound, a
// missing program and one that hangs.
#include "lumatrove/preview/svg_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/fs.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::TempDir;
using lumatrove::testing::write_script;

// The 100 by 50 size gives a 2:1 shape whose scaled result is easy to predict. The tests that need
// a valid source share it, so a failure there cannot come from the drawing.
const char* const kWideSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\">"
    "<rect width=\"100\" height=\"50\" fill=\"#c00\"/></svg>";

class SvgEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imaging::ensure_image_library()); }
  TempDir tmp;
  // This only names the preview folder. A test that needs something in it beforehand has to create
  // it first.
  fs::path cache() const { return tmp / "thumbs"; }

  // The lookup answers with the program given here, whatever is installed, and nullopt plays the
  // part of a machine without one. The lambda copies the argument because it is called after this
  // function has returned.
  static SvgEngineOptions with_renderer(std::optional<fs::path> program, double timeout = 20.0) {
    SvgEngineOptions options;
    options.timeout = timeout;
    options.find_renderer = [program] { return program; };
    return options;
  }
};

TEST_F(SvgEngine, RendersWithinTheBoxKeepingTheAspect) {
  const auto program = find_rsvg_convert();
  if (!program) GTEST_SKIP() << "rsvg-convert is not installed";
  const GenerationResult result =
      generate_svg_preview(tmp.write("wide.svg", kWideSvg), 21, cache());
  // A fatal check, because output_path is an optional that is dereferenced below.
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "21.png").string());
  EXPECT_GT(result.bytes_written, 0);
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  // The width grows from 100 to 640, a factor of 6.4, and the same factor turns 50 into 320.
  EXPECT_EQ(out.width(), 640);
  EXPECT_EQ(out.height(), 320);
  // The cleanup returns how many temporary files it found, so zero shows that the run left none
  // behind.
  EXPECT_EQ(cleanup_abandoned_svg_temps(cache()), 0);
}

TEST_F(SvgEngine, UnparsableDrawingsFailAsDecodeAndKeepTheOldPreview) {
  const auto program = find_rsvg_convert();
  if (!program) GTEST_SKIP() << "rsvg-convert is not installed";
  fs::create_directories(cache());
  // The file carries the id used below, so a failed run that wrote straight to the final name
  // would destroy it.
  tmp.write("thumbs/22.png", "old");
  for (const char* name : {"broken.svg", "empty.svg"}) {
    SCOPED_TRACE(name);
    const fs::path source =
        tmp.write(name, std::string(name) == "broken.svg" ? "<svg><rect width=\"1\"" : "");
    const GenerationResult result = generate_svg_preview(source, 22, cache());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_category, "decode");
    EXPECT_TRUE(result.error_message.starts_with("rsvg-convert could not render this SVG: "))
        << result.error_message;
    // A text cut to 199 one-byte characters plus the ellipsis comes to 199 + 3 = 202 bytes, the
    // most allowed here.
    EXPECT_LE(result.error_message.size(), 200u + 2);  // "…" takes three bytes
  }
  EXPECT_EQ(lumatrove::util::read_file(cache() / "22.png"), "old");
  EXPECT_EQ(cleanup_abandoned_svg_temps(cache()), 0);
}

TEST_F(SvgEngine, RefusesOversizedSourcesAndMissingProgram) {
  const fs::path big = tmp.write("big.svg", "<svg/>");
  // Growing the file avoids writing real data: 25 x 1024 x 1024 is the 26214400 in the message,
  // and the bound of 20971520 is 20 x 1024 x 1024.
  fs::resize_file(big, 25LL * 1024 * 1024);
  // A program that would leave a mark if it ever ran.
  const fs::path marker = tmp / "ran";
  const fs::path fake =
      write_script(tmp / "bin", "rsvg-convert", "touch '" + marker.string() + "'");
  GenerationResult result = generate_svg_preview(big, 23, cache(), with_renderer(fake));
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message,
            "SVG source is 26214400 bytes; refusing to decode above the 20971520 byte bound");
  // No mark means that the size was checked before the renderer was started.
  EXPECT_FALSE(fs::exists(marker));

  // The source is small and well formed this time, which leaves the absent program as the only
  // cause of failure.
  result =
      generate_svg_preview(tmp.write("a.svg", kWideSvg), 23, cache(), with_renderer(std::nullopt));
  EXPECT_EQ(result.error_category, "unknown");
  EXPECT_EQ(result.error_message,
            "rsvg-convert is not installed; SVG previews are unavailable on this machine");
}

TEST_F(SvgEngine, FakeProgramFailuresAreReportedByKind) {
  // The first body only exits with a failing code. The second walks its arguments until it meets
  // --output, takes the next one as the file to write and puts plain text there. It ends with
  // success, so only the check of the finished file can reject it.
  const struct {
    const char* label;
    const char* body;
    const char* category;
    const char* message;
  } cases[] = {
      {"silent failure", "exit 3", "decode", "rsvg-convert could not render this SVG: exit code 3"},
      {"non-PNG output",
       "while [ $# -gt 1 ]; do [ \"$1\" = --output ] && out=$2; shift; "
       "done\necho text > \"$out\"",
       "validate", "produced SVG preview failed validation: "},
  };
  const fs::path source = tmp.write("a.svg", kWideSvg);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as a folder name, so one case's script does not overwrite the other's.
    const fs::path fake = write_script(tmp / c.label, "rsvg-convert", c.body);
    const GenerationResult result = generate_svg_preview(source, 24, cache(), with_renderer(fake));
    EXPECT_EQ(result.error_category, c.category);
    EXPECT_TRUE(result.error_message.starts_with(c.message)) << result.error_message;
    EXPECT_EQ(cleanup_abandoned_svg_temps(cache()), 0);
  }
}

// A renderer that never ends is killed at the time-out, and its temporary file goes with it.
TEST_F(SvgEngine, HangingProgramIsKilledAtTheTimeLimit) {
  // With exec the sleep takes the place of the shell, so killing the started process ends the
  // sleep itself and leaves no child running.
  write_script(tmp / "bin", "rsvg-convert", "exec sleep 600");
  // The fake folder comes first so that it wins over an installed renderer. The old entries stay
  // because the script still has to find sleep.
  const std::string path_var = (tmp / "bin").string() + ":" + std::getenv("PATH");
  lumatrove::testing::ScopedEnv path("PATH", path_var.c_str());
  const auto program = find_rsvg_convert();
  ASSERT_EQ(program, tmp / "bin" / "rsvg-convert");
  const GenerationResult result =
      generate_svg_preview(tmp.write("a.svg", kWideSvg), 25, cache(), with_renderer(program, 0.2));
  EXPECT_EQ(result.error_category, "decode");
  // The limit of 0.2 is printed in whole seconds, hence 0s.
  EXPECT_EQ(result.error_message, "rsvg-convert exceeded the 0s time limit");
  EXPECT_EQ(cleanup_abandoned_svg_temps(cache()), 0);
  EXPECT_FALSE(fs::exists(cache() / "25.png"));
}

}  // namespace
}  // namespace lumatrove::preview
