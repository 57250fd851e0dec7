// Spectrograms: the exact ffmpeg run, real and rejected audio, and the single-flight guard with
// its failure memo (a fake ffmpeg held on a FIFO, an injected clock).
#include "lumatrove/preview/spectrogram_engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <vips/vips8>

#include "lumatrove/imaging/image_library.h"
#include "tests/preview/media_fixtures.h"

namespace lumatrove::preview {
namespace {

using lumatrove::testing::fake_program;
using lumatrove::testing::have_ffmpeg;
using lumatrove::testing::make_media;
using lumatrove::testing::TempDir;

class Spectrograms : public ::testing::Test {
 protected:
  // The in-flight guard and the failure memo sit behind free functions and would outlast the
  // fixture, so they are reset on both sides of each test.
  void SetUp() override { reset_runtime_state_for_test(); }
  void TearDown() override { reset_runtime_state_for_test(); }
  TempDir tmp;
  fs::path cache() const { return tmp / "thumbs"; }
  // The fake appends one line for each run, so lines equal runs. A log that was never created
  // counts as 0.
  int runs(const fs::path& log) const {
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(Spectrograms, ArgumentsBoundTheInputAndWriteLiterally) {
  // The limit of 3600 seconds stands before -i and so bounds how much input is read. The .tmp name
  // tells ffmpeg nothing about the format, hence the explicit image2 and png. With -update 1 the %
  // in the output name is not taken as a sequence pattern.
  EXPECT_EQ(spectrogram_args("ff", "/a b.flac", "/c/spec/%.tmp"),
            (std::vector<std::string>{
                "ff", "-v", "error", "-nostdin", "-t", "3600", "-i", "/a b.flac", "-lavfi",
                "showspectrumpic=s=960x256:legend=0:fscale=log:color=cool", "-f", "image2", "-c:v",
                "png", "-update", "1", "-y", "/c/spec/%.tmp"}));
  EXPECT_EQ(spectrogram_path_for("/c", 5), fs::path("/c/spec/5.png"));
}

TEST_F(Spectrograms, RendersARealRecordingUnderSpec) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(imaging::ensure_image_library());
  const fs::path source = tmp / "chirp.wav";
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=880:duration=3", source.string()}));
  const GenerationResult result = generate_spectrogram(source, 21, cache());
  ASSERT_TRUE(result.ok) << result.error_message;
  EXPECT_EQ(result.output_path, (cache() / "spec" / "21.png").string());
  const vips::VImage out = vips::VImage::new_from_file(result.output_path->c_str());
  EXPECT_EQ(out.width(), 960);
  EXPECT_EQ(out.height(), 256);
  EXPECT_FALSE(fs::exists(cache() / "21.png"));  // the waveform's name stays free
}

TEST_F(Spectrograms, RejectedAudioLeavesNoTemporaryFile) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const GenerationResult result =
      generate_spectrogram(tmp.write("bad.ogg", std::string(4096, 'k')), 22, cache());
  EXPECT_EQ(result.error_category, "decode");
  // Only the prefix is compared, because the rest is ffmpeg's own wording.
  EXPECT_TRUE(result.error_message.starts_with("ffmpeg could not render a spectrogram: "))
      << result.error_message;
  // A count of 0 means the sweep found no file with the generator's prefix and suffix left to
  // remove.
  EXPECT_EQ(remove_abandoned_temps(cache() / "spec", ".lt-spec-", ".png.tmp"), 0);
}

TEST_F(Spectrograms, TimeOutAndMissingDecoder) {
  const fs::path source = tmp.write("a.wav", "RIFF");
  // Both calls use id 23. The plain generator does not answer from the failure memo, so the second
  // call still reaches the hung program.
  const GenerationResult missing = generate_spectrogram(source, 23, cache(), tmp / "bin" / "no");
  EXPECT_EQ(missing.error_message, "ffmpeg is not installed (required for spectrograms)");
  // With exec the shell becomes the sleep process, so ending the child ends the sleeper too and
  // leaves no orphan behind.
  const fs::path hung = fake_program(tmp, "ffmpeg", "exec sleep 600");
  const GenerationResult result = generate_spectrogram(source, 23, cache(), hung, 0.3);
  EXPECT_EQ(result.error_category, "decode");
  EXPECT_EQ(result.error_message, "spectrogram generation timed out after 0.3s");
  EXPECT_EQ(remove_abandoned_temps(cache() / "spec", ".lt-spec-", ".png.tmp"), 0);
}

TEST_F(Spectrograms, OneGenerationPerIdAtATime) {
  const fs::path started = tmp / "started";
  const fs::path go = tmp / "go";
  // Opening a FIFO blocks until the other end is open too, so the two pipes order the steps
  // without sleeps.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The fake reports that it runs, then waits for the release. It exits with 3 and prints no error
  // text, which is why the message falls back to the exit status.
  const fs::path held =
      fake_program(tmp, "ffmpeg",
                   "echo up > '" + started.string() + "'\nread x < '" + go.string() + "'\nexit 3");
  const fs::path source = tmp.write("a.wav", "RIFF");
  // The future is declared after the paths its task captures by reference, and its destructor
  // waits for the task, so an early return from the test cannot leave the task with dead
  // references.
  auto first = std::async(std::launch::async, [&] {
    SpectrogramAnswer answer = generate_spectrogram_single_flight(source, 31, cache(), held, 30);
    // Ended without running the fake: wake the reader below instead of leaving it blocked.
    const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK);
    // Without a reader, a non-blocking open for writing fails at once. After a normal run this
    // step is therefore skipped instead of hanging.
    if (fd >= 0) {
      (void)::write(fd, "done\n", 5);
      ::close(fd);
    }
    return answer;
  });
  std::string line;
  {
    std::ifstream wait_started(started);  // opens once a writer has it open
    std::getline(wait_started, line);
  }
  ASSERT_EQ(line, "up") << "the generation ended before running ffmpeg";
  // The first run is still held, so this call must return without starting the fake. A second fake
  // would block on the started pipe, which nobody reads any more.
  EXPECT_TRUE(std::holds_alternative<InFlight>(
      generate_spectrogram_single_flight(source, 31, cache(), held, 30)));
  {
    // This must come before the get below, or the first run would stay blocked until its 30 second
    // limit.
    std::ofstream release(go);
    release << "go\n";
  }
  const SpectrogramAnswer answer = first.get();
  ASSERT_TRUE(std::holds_alternative<GenerationResult>(answer));
  EXPECT_EQ(std::get<GenerationResult>(answer).error_message,
            "ffmpeg could not render a spectrogram: exit status 3");
  // No longer in flight: the remembered failure answers.
  EXPECT_EQ(memoized_failure(31), "ffmpeg could not render a spectrogram: exit status 3");
}

TEST_F(Spectrograms, AFailureIsRememberedForTenMinutes) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so adding to it moves time forward without
  // waiting.
  set_spectrogram_clock_for_test([&now] { return now; });
  const fs::path log = tmp / "calls.log";
  const fs::path failing = fake_program(
      tmp, "ffmpeg", "echo run >> '" + log.string() + "'\necho 'bad data' >&2\nexit 1");
  const fs::path source = tmp.write("a.wav", "RIFF");
  auto ask = [&] {
    return std::get<GenerationResult>(
        generate_spectrogram_single_flight(source, 41, cache(), failing, 30));
  };
  EXPECT_EQ(ask().error_message, "ffmpeg could not render a spectrogram: bad data");
  now += std::chrono::minutes(5);
  // Five minutes in, the memo answers with the same category and text, and the log still shows one
  // run. Six more minutes make 11, past the limit, so the next request runs ffmpeg again.
  const GenerationResult remembered = ask();
  EXPECT_EQ(remembered.error_category, "decode");
  EXPECT_EQ(remembered.error_message, "ffmpeg could not render a spectrogram: bad data");
  EXPECT_EQ(runs(log), 1);
  now += std::chrono::minutes(6);
  EXPECT_FALSE(memoized_failure(41).has_value());
  ask();
  EXPECT_EQ(runs(log), 2);
}

TEST_F(Spectrograms, AFullMemoIsEmptiedByTheNextFailure) {
  // A missing executable fails before any run, so the memo fills quickly.
  const fs::path none = tmp / "bin" / "none";
  const fs::path source = tmp.write("a.wav", "RIFF");
  // Distinct ids fill the memo to exactly 1024 entries, and the last one is still remembered.
  for (std::int64_t id = 1; id <= 1024; ++id) {
    generate_spectrogram_single_flight(source, id, cache(), none, 30);
  }
  EXPECT_TRUE(memoized_failure(1024).has_value());
  // The next new failure finds the memo full, so all older entries are dropped before it is
  // stored. Ids 1 and 1024 are both forgotten, and only 5000 can be looked up.
  generate_spectrogram_single_flight(source, 5000, cache(), none, 30);
  EXPECT_FALSE(memoized_failure(1).has_value());
  EXPECT_FALSE(memoized_failure(1024).has_value());
  EXPECT_EQ(memoized_failure(5000), "ffmpeg is not installed (required for spectrograms)");
}

}  // namespace
}  // namespace lumatrove::preview
