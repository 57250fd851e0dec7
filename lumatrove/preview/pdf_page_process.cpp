// PDF page renders in long-lived child processes: each child renders page after page and answers
// with raw pixels; the parent keeps a few of them between renders and kills the one whose render
// runs past its time.
#include "lumatrove/preview/pdf_page_process.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumatrove/imaging/image_library.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/worker_process.h"

namespace lumatrove::preview {

namespace {

constexpr int kMalformed = 2;
// The largest page the parent takes: 2000 x 2000 pixels of four bands with room to spare.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// How often a render process looks whether its parent is still there.
constexpr std::chrono::milliseconds kParentCheck{500};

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

// Bytes as hexadecimal digits, and back (nothing for text that is not such digits).
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || ptr != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// "render MAX_PX HEXPATH\n": the path's bytes as they are, whatever their encoding.
std::string request_line(const fs::path& path, int max_px) {
  return "render " + std::to_string(max_px) + " " + to_hex(path.native()) + "\n";
}

// "page W H B BASE64\n" with W * H * B bytes of pixels, or "error KIND\tTEXT\n".
RenderAnswer read_answer(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.starts_with("error ")) {
    const std::string_view rest = line.substr(6);
    const auto tab = rest.find('\t');
    if (tab == std::string_view::npos) return failed("WorkerError", std::string(rest));
    return failed(std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1)));
  }
  if (!line.starts_with("page ")) {
    return failed("WorkerError", "the renderer's answer is unreadable");
  }
  std::string_view rest = line.substr(5);
  std::vector<long long> dims;
  while (dims.size() < 3) {
    const auto blank = rest.find(' ');
    long long value = 0;
    if (blank == std::string_view::npos || !parse_count(rest.substr(0, blank), value) ||
        value < 1 || value > 100000) {
      return failed("WorkerError", "the renderer's answer is unreadable");
    }
    dims.push_back(value);
    rest.remove_prefix(blank + 1);
  }
  if (dims[2] > 4) return failed("WorkerError", "the renderer's answer is unreadable");
  const auto bytes = static_cast<std::size_t>(dims[0] * dims[1] * dims[2]);
  if (bytes > kMaxAnswerBytes) return failed("WorkerError", "the rendered page is too large");
  const std::string encoded(rest);
  gsize decoded_size = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &decoded_size);
  const std::unique_ptr<guchar, decltype(&g_free)> pixels(decoded, &g_free);
  if (decoded_size != bytes) return failed("WorkerError", "the renderer's answer is incomplete");
  if (!imaging::ensure_image_library()) {
    return failed("VError", "the image library is unavailable");
  }
  VipsImage* raw = vips_image_new_from_memory_copy(
      pixels.get(), bytes, static_cast<int>(dims[0]), static_cast<int>(dims[1]),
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

// One answer line for a request line, in the render process.
std::string answer_for(std::string_view request) {
  if (!request.empty() && request.back() == '\n') request.remove_suffix(1);
  long long max_px = 0;
  std::optional<std::string> path;
  if (request.starts_with("render ")) {
    request.remove_prefix(7);
    const auto blank = request.find(' ');
    if (blank != std::string_view::npos && parse_count(request.substr(0, blank), max_px) &&
        max_px >= 1 && max_px <= 100000) {
      path = from_hex(request.substr(blank + 1));
    }
  }
  if (!path) return "error WorkerError\tmalformed request\n";
  try {
    if (!imaging::ensure_image_library()) {
      return "error VError\tthe image library is unavailable\n";
    }
    const RenderAnswer answer = render_first_page(*path, static_cast<int>(max_px));
    if (!answer.image) {
      const RenderError error =
          answer.error ? *answer.error : RenderError{"ValueError", "no image"};
      return "error " + one_line(error.kind) + "\t" + one_line(error.text) + "\n";
    }
    vips::VImage image = *answer.image;
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    void* pixels = image.write_to_memory(&size);
    gchar* encoded = g_base64_encode(static_cast<const guchar*>(pixels), size);
    g_free(pixels);
    std::string line = "page " + std::to_string(image.width()) + " " +
                       std::to_string(image.height()) + " " + std::to_string(image.bands()) + " " +
                       encoded + "\n";
    g_free(encoded);
    return line;
  } catch (const vips::VError&) {
    return "error VError\t" + one_line(imaging::take_image_error()) + "\n";
  } catch (const std::exception& e) {
    return "error InternalError\t" + one_line(e.what()) + "\n";
  } catch (...) {
    return "error InternalError\tunknown failure\n";
  }
}

// Reads one line from `fd` into `line` (without keeping more than one line in `buffer` beyond
// it); false once the other end is closed.
bool read_line(int fd, std::string& buffer, std::string& line) {
  while (true) {
    const auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line.assign(buffer, 0, newline + 1);
      buffer.erase(0, newline + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The render processes waiting between renders, by the program that runs them.
class RendererPool {
 public:
  static RendererPool& instance() {
    static RendererPool pool;
    return pool;
  }
  // A waiting process of `renderer`, or nothing.
  std::unique_ptr<util::WorkerProcess> take(const fs::path& renderer) {
    const std::lock_guard lock(mutex_);
    auto& idle = idle_[renderer];
    if (idle.empty()) return nullptr;
    auto worker = std::move(idle.back());
    idle.pop_back();
    return worker;
  }
  // Keeps `worker` for the next render; beyond the processes kept, it is ended here.
  void keep(const fs::path& renderer, std::unique_ptr<util::WorkerProcess> worker) {
    {
      const std::lock_guard lock(mutex_);
      auto& idle = idle_[renderer];
      if (idle.size() < kPdfRenderersKept) {
        idle.push_back(std::move(worker));
        return;
      }
    }
    worker.reset();  // killed and reaped outside the lock
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, std::vector<std::unique_ptr<util::WorkerProcess>>> idle_;
};

std::unique_ptr<util::WorkerProcess> new_renderer(const fs::path& renderer) {
  util::WorkerOptions options;
  options.executable = renderer;
  options.leading_arguments = {kRenderPageOption};
  options.settings_line = "{}\n";
  options.limit_includes_start = true;
  return std::make_unique<util::WorkerProcess>(std::move(options));
}

}  // namespace

int render_page_main(int argc, char** argv) noexcept {
  ::prctl(PR_SET_NAME, kPdfRenderProcessName);
  if (argc < 2 || std::strcmp(argv[1], kRenderPageOption) != 0 || argc % 2 != 0) {
    return kMalformed;
  }
  long long parent = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--parent-pid") == 0 && !parse_count(argv[i + 1], parent)) {
      return kMalformed;
    }
  }
  try {
    util::Thread parent_watch;  // stopped and joined when this returns
    if (parent > 0) {
      // A parent gone before this line leaves it orphaned; one that goes later ends it within
      // half a second, even in the middle of a page (an end bound to the parent's starting
      // thread would end it with that thread, and the processes outlive the renders they were
      // started for).
      if (::getppid() != static_cast<pid_t>(parent)) return 0;
      parent_watch = util::Thread("lt-parent-watch", [parent](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        while (::getppid() == static_cast<pid_t>(parent)) {
          if (stopped.wait_for(lock, stop, kParentCheck, [] { return false; }) ||
              stop.stop_requested()) {
            return;
          }
        }
        ::_exit(0);
      });
    }
    // Whatever a library prints must never reach the answers.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int fd = util::kWorkerFd;
    std::string buffer;
    std::string line;
    if (!read_line(fd, buffer, line)) return 0;  // the settings line: none are needed
    if (!util::send_all(fd, "ready\n")) return 0;
    while (read_line(fd, buffer, line)) {
      if (!util::send_all(fd, answer_for(line))) return 0;
    }
  } catch (...) {
    return kMalformed;
  }
  return 0;
}

RenderAnswer render_with_timeout(const fs::path& path, int max_px, double timeout,
                                 const std::optional<fs::path>& renderer) {
  // A separate process, killed at the time-out: a thread cannot be stopped inside poppler, and
  // one abandoned there would keep a core busy for as long as the page takes.
  try {
    if (!renderer) return failed("WorkerError", "the page renderer program is missing");
    using Ms = std::chrono::milliseconds;
    const auto started = std::chrono::steady_clock::now();
    const Ms limit{std::max<long long>(1, std::llround(std::max(timeout, 0.0) * 1000.0))};
    const std::string request = request_line(path, max_px);
    RendererPool& pool = RendererPool::instance();
    std::unique_ptr<util::WorkerProcess> worker = pool.take(*renderer);
    const bool reused = worker != nullptr;
    if (!worker) worker = new_renderer(*renderer);
    util::WorkerReply reply = worker->run(request, limit, nullptr);
    if (reply.fate == util::WorkerReply::Fate::DIED && reused) {
      // A waiting process that ended meanwhile: the render goes to a new one, within its time.
      const Ms left = limit - std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() -
                                                             started);
      worker = new_renderer(*renderer);
      reply = left.count() > 0 ? worker->run(request, left, nullptr)
                               : util::WorkerReply{util::WorkerReply::Fate::TIMED_OUT, {}, {}};
    }
    switch (reply.fate) {
      case util::WorkerReply::Fate::TIMED_OUT:
      case util::WorkerReply::Fate::STOPPED:
        // Already killed and reaped.
        return failed("TimeoutError",
                      "rendering the first page took longer than " + seconds_text(timeout) + " s");
      case util::WorkerReply::Fate::DIED:
        return failed("WorkerError", "the renderer " + reply.death);
      case util::WorkerReply::Fate::ANSWERED:
        break;
    }
    RenderAnswer answer = read_answer(reply.line);
    // A process whose answer could not be read is not trusted with another render.
    if (!answer.error || answer.error->kind != "WorkerError") pool.keep(*renderer, std::move(worker));
    return answer;
  } catch (const std::exception& e) {
    return failed(error_kind_name(e), e.what());
  }
}

}  // namespace lumatrove::preview
