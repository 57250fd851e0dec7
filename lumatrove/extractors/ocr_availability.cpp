// Whether tesseract can run, probed once per process; the program carries it, so that asking
// loads no module.
#include <mutex>

#include "lumatrove/extractors/ocr.h"
#include "lumatrove/system/tools.h"
#include "lumatrove/util/process.h"

namespace lumatrove::extractors::ocr {

namespace {

// The mutex guards the other three fields. An empty answer means no probe has run since the start
// or the last reset, and program holds a path only beside a true answer.
struct Availability {
  std::mutex mutex;
  std::optional<bool> answer;
  std::optional<fs::path> program;
  int probes = 0;
};

Availability& availability() {
  static Availability state;
  return state;
}

}  // namespace

std::optional<fs::path> program_path() {
  // is_available takes the same non-recursive mutex, so it must return before the lock below is
  // taken. A reset between the two steps yields nothing even though the answer was true.
  if (!is_available()) return std::nullopt;
  Availability& a = availability();
  std::lock_guard lock(a.mutex);
  return a.program;
}

bool is_ocr_photo_mime(std::string_view mime) {
  for (const char* m : kOcrPhotoMimes) {
    if (mime == m) return true;
  }
  return false;
}

bool is_available() {
  Availability& a = availability();
  std::lock_guard lock(a.mutex);
  if (a.answer) return *a.answer;
  ++a.probes;
  bool ok = false;
  const std::optional<fs::path> found = tools::find_tool("tesseract");
  if (found) {
    util::RunOptions options;
    options.timeout_secs = kProbeTimeoutSecs;
    options.max_stdout_bytes = 64 * 1024;
    const util::RunResult run = util::run_process({found->string(), "--version"}, options);
    ok = run.ok();
  }
  // A program that was found but failed its version check is cached as unavailable, without its
  // path.
  a.program = ok ? found : std::nullopt;
  a.answer = ok;
  return ok;
}

void reset_availability() {
  Availability& a = availability();
  std::lock_guard lock(a.mutex);
  // The probe counter is kept, so it counts across resets.
  a.answer.reset();
  a.program.reset();
}

int probe_count() {
  Availability& a = availability();
  std::lock_guard lock(a.mutex);
  return a.probes;
}

}  // namespace lumatrove::extractors::ocr
