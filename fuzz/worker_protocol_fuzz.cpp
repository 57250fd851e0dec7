// What a scan and its extraction worker exchange: the input as one request line and as one answer
// line (each either refused with ValueError or read, and then written and read back the same), and
// as the whole stream a worker serves (settings line, then request lines) over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "lumatrove/pipeline/extract_worker/protocol.h"

namespace {

namespace worker = lumatrove::pipeline::extract_worker;

void round_trip_request(std::string_view line) {
  worker::Request request;
  try {
    request = worker::parse_request(line);
  } catch (const lumatrove::ValueError&) {
    return;
  }
  const std::string written = worker::request_line(request.extractor, request.record);
  const worker::Request again = worker::parse_request(written);
  if (worker::request_line(again.extractor, again.record) != written) std::abort();
}

void round_trip_answer(std::string_view line) {
  worker::Answer answer;
  try {
    answer = worker::parse_answer(line);
  } catch (const lumatrove::ValueError&) {
    return;
  }
  const std::string written = worker::answer_line(answer);
  if (worker::answer_line(worker::parse_answer(written)) != written) std::abort();
}

// The worker's loop over the input as its socket's whole stream, with no extractor known.
void serve_stream(std::string_view stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread parent([&stream, fd = fds[0]] {
    std::thread drain([fd] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    std::string_view rest = stream;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    drain.join();
  });
  const int code = worker::serve(fds[1], [](std::string_view) { return nullptr; });
  if (code != 0 && code != 2) std::abort();
  ::close(fds[1]);
  parent.join();
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip_request(input);
  round_trip_answer(input);
  serve_stream(input);
  return 0;
}
