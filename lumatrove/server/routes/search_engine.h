// What the search routes share: the per-request engine, the provider switches, the page-size and
// ranking-mode parameters, and elapsed-time rounding.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lumatrove/search/fusion.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/services/vision_service.h"

namespace lumatrove::server {

inline constexpr std::int64_t kSearchDefaultLimit = 50;
inline constexpr std::int64_t kSearchMaxLimit = 200;

// A fresh engine for one request: the lexical providers and vision over the server's loaded
// vision provider (none until the model is ready) and shared embedding cache.
std::unique_ptr<search::SearchFusionEngine> build_request_engine(const VisionService& vision);

// A switch: its default when absent; false for "false" or "0" in any case; true otherwise.
bool switch_param(const Request& request, const char* name, bool fallback = true);
// The request with the six provider switches read from the parameters.
search::SearchRequest switched_request(const Request& request, std::string query,
                                       std::int64_t limit, std::int64_t offset = 0);
// `limit`: an integer clamped to 1..200; 50 when absent or not an integer.
std::int64_t page_limit_param(const Request& request);
// The normalised ranking mode, or the 400 answer for an unknown one.
std::variant<std::string, Response> ranking_mode_param(const Request& request);

// The search itself failed, once its request was understood: its route answers 500 with the
// message in the shape of its results, so the page shows an empty page beside the error.
class SearchFailed : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "SearchFailed"; }
};

// Milliseconds since `start` on the monotonic clock, rounded to 1 decimal.
double elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace lumatrove::server
