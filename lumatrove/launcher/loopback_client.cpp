/*
 * Carries out one HTTP exchange through libcurl, with a fresh handle for each call, so that
 * concurrent callers share only the one-time global set-up. The request is turned into handle
 * options, the transfer runs to its end on the calling thread, and a callback gathers the body in
 * a bounded buffer. A failed transfer yields nothing, never a partial body.
 */
#include "lumatrove/launcher/loopback_client.h"

#include <curl/curl.h>

#include <memory>

namespace lumatrove::launcher {

namespace {

struct Received {
  std::string body;
  std::size_t bound = 0;
};

// The body never grows past `bound`: with a bound of 10 and 8 bytes held, a chunk of 3 is refused
// whole. A bound of 0 therefore accepts only an empty body.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t length = size * count;
  // Returning less than was given makes libcurl end the transfer with an error.
  if (received->body.size() + length > received->bound) return 0;
  received->body.append(data, length);
  return length;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlLoopbackClient final : public LoopbackClient {
 public:
  std::optional<LoopbackAnswer> exchange(const LoopbackRequest& request) const override;
};

}  // namespace

const LoopbackClient& curl_loopback_client() {
  static const CurlLoopbackClient client;
  return client;
}

std::optional<LoopbackAnswer> CurlLoopbackClient::exchange(const LoopbackRequest& request) const {
  // Runs once, even when several threads arrive together; a failure is remembered, so later
  // exchanges return nothing too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::nullopt;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::nullopt;
  CURL* handle = easy.get();
  const bool ipv6 = request.host.find(':') != std::string::npos;
  const std::string url = "http://" + (ipv6 ? "[" + request.host + "]" : request.host) + ":" +
                          std::to_string(request.port) + request.path;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // The loopback address is never reached through a proxy, and only HTTP is spoken.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const long timeout_ms = static_cast<long>(request.timeout_secs * 1000.0);
  // libcurl reads 0 as its own long default, hence the minimum of 1 ms.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  // A reply that stalls for the time-out ends the exchange, as a connection that never opens does.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, at least 1: a time-out of 0.25 gives 250 ms to connect but 1 s of stalling.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.timeout_secs < 1.0 ? 1.0 : request.timeout_secs));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::nullopt;
    // Appending to a non-empty list returns the same head, so ownership is released first; a plain
    // reset would free the list just extended.
    headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" pause before a POST body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(grown);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must outlive the transfer; the
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  Received received;
  received.bound = request.max_answer_bytes;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  // An HTTP error such as 404 is still an answer here; the caller judges the status.
  if (curl_easy_perform(handle) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return LoopbackAnswer{static_cast<int>(status), std::move(received.body)};
}

}  // namespace lumatrove::launcher
