// Spectrogram rendering through ffmpeg and the process-wide single-flight guard.
#include "lumatrove/preview/spectrogram_engine.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "lumatrove/preview/engines.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/preview/ffmpeg_messages.h"
#include "lumatrove/util/process.h"
#include "lumatrove/util/fs.h"

namespace lumatrove::preview {

namespace {

using Clock = std::chrono::steady_clock;

// A remembered failure: when it happened and what to tell later callers. The time comes from a
// steady clock, so changes to the system time don't alter its age.
struct Memo {
  Clock::time_point at;
  std::string message;
};

// One mutex guards all the other members. A file id sits in in_flight while its render runs;
// failures holds the recent errors by file id; an empty clock means the steady clock.
struct RuntimeState {
  std::mutex lock;
  std::set<std::int64_t> in_flight;
  std::map<std::int64_t, Memo> failures;
  SpectrogramClock clock;
};

// A function-local static is built on first use, once even with several threads, and is then
// shared by the whole process.
RuntimeState& state() {
  static RuntimeState instance;
  return instance;
}

// Read under the lock.
Clock::time_point now_locked(const RuntimeState& s) {
  // A replacement clock runs with the mutex held, so it must not call back into functions that
  // take the lock.
  return s.clock ? s.clock() : Clock::now();
}

}  // namespace

fs::path spectrogram_path_for(const fs::path& preview_dir, std::int64_t file_id) {
  return preview_dir / "spec" / (std::to_string(file_id) + ".png");
}

std::vector<std::string> spectrogram_args(const std::string& exe, const fs::path& source_path,
                                          const fs::path& out_path) {
  // The fixed text takes 50 characters and two ints at most 11 each, 72 in all, so 96 leaves room
  // for the terminator.
  char filter[96];
  std::snprintf(filter, sizeof filter, "showspectrumpic=s=%dx%d:legend=0:fscale=log:color=cool",
                kSpectrogramWidth, kSpectrogramHeight);
  // The temp name ends in .png.tmp, which tells ffmpeg nothing about the format, hence the
  // explicit muxer and codec. -update 1 writes a single image instead of a numbered sequence, -y
  // lets it overwrite the temp file, and -t placed before -i limits how much input is read.
  return {exe,       "-v",
          "error",   "-nostdin",
          "-t",      std::to_string(kSpectrogramMaxDecodeSeconds),
          "-i",      source_path.string(),
          "-lavfi",  filter,
          "-f",      "image2",
          "-c:v",    "png",
          "-update", "1",
          "-y",      out_path.string()};
}

GenerationResult generate_spectrogram(const fs::path& source_path, std::int64_t file_id,
                                      const fs::path& preview_dir,
                                      const std::optional<fs::path>& ffmpeg_exe, double timeout) {
  // Declared outside the try so the outer handler can delete it; it stays empty until the temp
  // file exists.
  fs::path temp;
  try {
    const fs::path target = spectrogram_path_for(preview_dir, file_id);
    // "spec" lies textually inside the preview directory; once it exists it must also resolve
    // there.
    std::error_code exists_ec;
    const bool spec_exists = fs::exists(target.parent_path(), exists_ec);
    // Before "spec" exists it cannot be resolved, so the preview directory itself is checked
    // instead. Both checks come before anything is created on disk.
    if (spec_exists ? !inside(target.parent_path(), preview_dir)
                    : !target_dir_allowed(preview_dir, preview_dir)) {
      return GenerationResult::failure(kCategoryWrite,
                                       "refusing to write a spectrogram outside the preview cache");
    }
    const std::optional<fs::path> exe = ffmpeg_exe ? ffmpeg_exe : ffmpeg_path();
    std::error_code ec;
    if (!exe || !fs::exists(*exe, ec)) {
      return GenerationResult::failure(kCategoryDecode,
                                       "ffmpeg is not installed (required for spectrograms)");
    }
    if (auto problem = probe_source_readable(source_path)) {
      return GenerationResult::failure(kCategoryIo, *problem);
    }
    util::create_private_directories(target.parent_path(), ec);
    if (ec) {
      return GenerationResult::failure(kCategoryWrite,
                                       "cannot create spectrogram directory: " + ec.message());
    }
    try {
      // Placed in the target's own directory, so promotion stays on one filesystem, and an
      // existing spectrogram is untouched until the new one has passed validation.
      temp = create_temp_file(target.parent_path(), ".lt-spec-", file_id, ".png.tmp");
    } catch (const std::exception& e) {
      return GenerationResult::failure(kCategoryWrite, error_kind_name(e) + ": " + e.what());
    }
    util::RunOptions options;
    options.timeout_secs = timeout;
    const util::RunResult run =
        util::run_process(spectrogram_args(exe->string(), source_path, temp), options);
    if (run.timed_out) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryDecode, "spectrogram generation timed out after " +
                                                            detail::seconds_text(timeout) + "s");
    }
    if (run.start_failed) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryDecode,
                                       detail::trim("cannot run ffmpeg: " + run.error));
    }
    // An exit status of success isn't enough: a missing or empty output counts as a failed render.
    const bool written = fs::exists(temp, ec) && fs::file_size(temp, ec) > 0 && !ec;
    if (!run.ok() || !written) {
      remove_quietly(temp);
      std::string text = detail::error_detail(run.stderr_text, kSpectrogramErrorDetail);
      if (text.empty()) text = detail::exit_status_text(run);
      return GenerationResult::failure(kCategoryDecode,
                                       "ffmpeg could not render a spectrogram: " + text);
    }
    if (auto [ok, message] = validate_generated_png(temp); !ok) {
      remove_quietly(temp);
      return GenerationResult::failure(kCategoryValidate, message);
    }
    return promote_temp(temp, target, "cannot promote spectrogram");
  } catch (const std::exception& e) {
    if (!temp.empty()) remove_quietly(temp);
    return GenerationResult::failure(kCategoryWrite, e.what());
  }
}

std::optional<std::string> memoized_failure(std::int64_t file_id) {
  RuntimeState& s = state();
  std::lock_guard guard(s.lock);
  const auto found = s.failures.find(file_id);
  if (found == s.failures.end()) return std::nullopt;
  const double age = std::chrono::duration<double>(now_locked(s) - found->second.at).count();
  // A memo exactly kSpecRetrySeconds old still answers; once older it is erased here, and the next
  // render may run.
  if (age > kSpecRetrySeconds) {
    s.failures.erase(found);
    return std::nullopt;
  }
  return found->second.message;
}

// Answers from the memo first, then claims the file id, renders, and records the outcome. A second
// caller for the same file gets kInFlight at once instead of waiting.
SpectrogramAnswer generate_spectrogram_single_flight(const fs::path& source_path,
                                                     std::int64_t file_id,
                                                     const fs::path& preview_dir,
                                                     const std::optional<fs::path>& ffmpeg_exe,
                                                     double timeout) {
  if (auto remembered = memoized_failure(file_id)) {
    return GenerationResult::failure(kCategoryDecode, *remembered);
  }
  RuntimeState& s = state();
  {
    std::lock_guard guard(s.lock);
    // insert reports false when the id is already claimed. The lock is released before rendering,
    // so other files can render in parallel.
    if (!s.in_flight.insert(file_id).second) return kInFlight;
  }
  GenerationResult result =
      generate_spectrogram(source_path, file_id, preview_dir, ffmpeg_exe, timeout);
  std::lock_guard guard(s.lock);
  if (!result.ok) {
    // At the limit the whole map is emptied rather than the oldest entry evicted; the forgotten
    // files may simply be tried again sooner.
    if (s.failures.size() >= kSpecMemoSize) s.failures.clear();
    s.failures[file_id] =
        Memo{now_locked(s), result.error_message.empty() ? "failed" : result.error_message};
  }
  // Done under the same lock hold as the memo, so the id is never released with its failure still
  // unrecorded.
  s.in_flight.erase(file_id);
  return result;
}

void reset_runtime_state_for_test() {
  RuntimeState& s = state();
  std::lock_guard guard(s.lock);
  s.in_flight.clear();
  s.failures.clear();
  s.clock = nullptr;
}

// Memo ages subtract times from whichever clock is set, so set it before the failures whose age is
// to be measured.
void set_spectrogram_clock_for_test(SpectrogramClock clock) {
  RuntimeState& s = state();
  std::lock_guard guard(s.lock);
  s.clock = std::move(clock);
}

}  // namespace lumatrove::preview
