// What the search routes share.
#include "lumatrove/server/routes/search_engine.h"

#include <algorithm>

#include "lumatrove/search/ranking.h"
#include "lumatrove/search/vision_search.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

// Turns request parameters into what a search needs and gives each request its own engine. A route
// reads the page size and ranking mode, builds the engine, passes it the switched request and
// measures the time around that work. Bad switches and page sizes fall back to usable values,
// whereas an unknown ranking mode yields a ready 400 answer that the caller must check for in the
// variant. The engine is new each time, but the vision provider and embedding cache behind it come
// from the service.
std::unique_ptr<search::SearchFusionEngine> build_request_engine(const VisionService& vision) {
  // The provider is there only once the model is ready; before that the vision source reports
  // "provider_unavailable", which the routes explain with the load state.
  return search::build_default_engine(std::make_shared<search::VisionSearchProvider>(
      vision.vision_provider(), std::nullopt, vision.embedding_cache()));
}

bool switch_param(const Request& request, const char* name, bool fallback) {
  const auto raw = request.param(name);
  if (!raw) return fallback;
  const std::string lowered = util::to_lower_ascii(*raw);
  // Only these two spellings switch off, so "no" or "off" still leaves the provider on.
  return lowered != "false" && lowered != "0";
}

search::SearchRequest switched_request(const Request& request, std::string query,
                                       std::int64_t limit, std::int64_t offset) {
  search::SearchRequest r;
  r.query = std::move(query);
  r.limit = limit;
  r.offset = offset;
  r.enable_filename = switch_param(request, "enable_filename");
  r.enable_ocr = switch_param(request, "enable_ocr");
  r.enable_gps = switch_param(request, "enable_gps");
  r.enable_audio = switch_param(request, "enable_audio");
  r.enable_vision = switch_param(request, "enable_vision");
  r.enable_archive = switch_param(request, "enable_archive");
  return r;
}

std::int64_t page_limit_param(const Request& request) {
  const auto raw = request.param("limit");
  const std::int64_t value =
      raw ? parse_int_text(*raw).value_or(kSearchDefaultLimit) : kSearchDefaultLimit;
  // Out-of-range numbers are pulled to the nearest bound instead of refused: 0 becomes 1 and 500
  // becomes 200, while "abc" has already become 50.
  return std::clamp<std::int64_t>(value, 1, kSearchMaxLimit);
}

std::variant<std::string, Response> ranking_mode_param(const Request& request) {
  const auto raw = request.param("ranking_mode");
  // A blank value is treated like an absent one, so an empty form field does not lead to a 400.
  if (!raw || util::trim(*raw).empty()) return std::string(search::kDefaultRankingMode);
  if (!search::is_valid_ranking_mode(raw)) {
    return error_response(
        400, "Invalid ranking_mode '" + *raw + "'. Must be one of: classic, intent_aware, auto.");
  }
  return search::coerce_ranking_mode(raw);
}

double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  // A floating-point duration keeps the fraction of a millisecond, which whole milliseconds would
  // lose before the rounding.
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return util::round_half_even(spent.count(), 1);
}

}  // namespace lumatrove::server
