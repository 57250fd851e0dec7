// One PDF page render per child process: the child renders and writes raw pixels, the parent
// waits with a time-out that kills the child's whole process group.
#include "lumatrove/preview/pdf_page_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/process.h"

namespace lumatrove::preview {

namespace {

constexpr int kAnswered = 0;
constexpr int kMalformed = 2;
constexpr int kFailed = 3;
// The largest page the parent takes: 2000 x 2000 pixels of four bands with room to spare.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of text: tabs and line ends inside it become blanks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

RenderAnswer failed(std::string kind, std::string text) {
  return {std::nullopt, RenderError{std::move(kind), std::move(text)}};
}

std::string seconds_text(double timeout) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", timeout);
  return buf;
}

bool parse_count(std::string_view text, long long& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// "page W H B\n" and W * H * B bytes, or "error KIND\tTEXT\n".
RenderAnswer read_answer(const std::string& out) {
  const auto newline = out.find('\n');
  if (newline == std::string::npos) return failed("WorkerError", "the renderer gave no answer");
  const std::string_view head(out.data(), newline);
  if (head.starts_with("error ")) {
    const std::string_view rest = head.substr(6);
    const auto tab = rest.find('\t');
    if (tab == std::string_view::npos) return failed("WorkerError", std::string(rest));
    return failed(std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1)));
  }
  std::vector<long long> dims;
  std::string_view rest = head;
  if (!rest.starts_with("page "))
    return failed("WorkerError", "the renderer's answer is unreadable");
  rest.remove_prefix(5);
  while (!rest.empty() && dims.size() < 4) {
    const auto blank = rest.find(' ');
    long long value = 0;
    if (!parse_count(rest.substr(0, blank), value) || value < 1 || value > 100000) {
      return failed("WorkerError", "the renderer's answer is unreadable");
    }
    dims.push_back(value);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  if (dims.size() != 3 || dims[2] > 4) {
    return failed("WorkerError", "the renderer's answer is unreadable");
  }
  const auto bytes = static_cast<std::size_t>(dims[0] * dims[1] * dims[2]);
  if (out.size() - newline - 1 != bytes) {
    return failed("WorkerError", "the renderer's answer is incomplete");
  }
  if (!imaging::ensure_image_library()) {
    return failed("VError", "the image library is unavailable");
  }
  VipsImage* raw = vips_image_new_from_memory_copy(
      out.data() + newline + 1, bytes, static_cast<int>(dims[0]), static_cast<int>(dims[1]),
      static_cast<int>(dims[2]), VIPS_FORMAT_UCHAR);
  if (!raw) return failed("VError", imaging::take_image_error());
  try {
    vips::VImage image(raw);
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return {image, std::nullopt};
  } catch (const vips::VError&) {
    return failed("VError", imaging::take_image_error());
  }
}

}  // namespace

int render_page_main(int argc, char** argv) noexcept {
  // Ends with the thread that started it, and shows in the process list as what it does.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, PDF_RENDER_PROCESS_NAME);
  long long max_px = 0;
  if (argc != 4 || std::strcmp(argv[1], RENDER_PAGE_OPTION) != 0 || !parse_count(argv[3], max_px) ||
      max_px < 1 || max_px > 100000) {
    return kMalformed;
  }
  // The answer gets its own descriptor; whatever a library prints goes to standard error.
  const int answer_fd = ::dup(STDOUT_FILENO);
  if (answer_fd < 0) return kMalformed;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  try {
    if (!imaging::ensure_image_library()) {
      write_all(answer_fd, "error VError\tthe image library is unavailable\n");
      return kFailed;
    }
    const RenderAnswer answer = render_first_page(argv[2], static_cast<int>(max_px));
    if (!answer.image) {
      const RenderError error =
          answer.error ? *answer.error : RenderError{"ValueError", "no image"};
      write_all(answer_fd, "error " + one_line(error.kind) + "\t" + one_line(error.text) + "\n");
      return kFailed;
    }
    vips::VImage image = *answer.image;
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    const std::string head = "page " + std::to_string(image.width()) + " " +
                             std::to_string(image.height()) + " " + std::to_string(image.bands()) +
                             "\n";
    const bool written =
        write_all(answer_fd, head) &&
        write_all(answer_fd, std::string_view(static_cast<const char*>(pixels), size));
    g_free(pixels);
    return written ? kAnswered : kFailed;
  } catch (const vips::VError&) {
    write_all(answer_fd, "error VError\t" + one_line(imaging::take_image_error()) + "\n");
  } catch (const std::exception& e) {
    write_all(answer_fd, "error InternalError\t" + one_line(e.what()) + "\n");
  } catch (...) {
    write_all(answer_fd, "error InternalError\tunknown failure\n");
  }
  return kFailed;
}

RenderAnswer render_with_timeout(const fs::path& path, int max_px, double timeout,
                                 const std::optional<fs::path>& renderer) {
  // A separate process, killed at the time-out: a thread cannot be stopped inside poppler, and
  // one abandoned there would keep a core busy for as long as the page takes.
  try {
    if (!renderer) return failed("WorkerError", "the page renderer program is missing");
    util::RunOptions options;
    options.timeout_secs = std::max(timeout, 0.0);
    options.max_stdout_bytes = kMaxAnswerBytes;
    const util::RunResult run = util::run_process(
        {renderer->string(), RENDER_PAGE_OPTION, path.string(), std::to_string(max_px)}, options);
    if (run.timed_out) {
      return failed("TimeoutError",
                    "rendering the first page took longer than " + seconds_text(timeout) + " s");
    }
    if (run.start_failed) return failed("WorkerError", run.error);
    if (run.stdout_truncated) return failed("WorkerError", "the rendered page is too large");
    if (!run.exit_code) return failed("WorkerError", "the renderer was " + run.error);
    if (*run.exit_code != kAnswered && *run.exit_code != kFailed) {
      return failed("WorkerError",
                    "the renderer exited with status " + std::to_string(*run.exit_code));
    }
    return read_answer(run.stdout_text);
  } catch (const std::exception& e) {
    return failed(error_kind_name(e), e.what());
  }
}

}  // namespace lumatrove::preview
