// The query terms of the search routes (similar:, person:, date, collection:, event:) turned into
// sets of file ids that restrict a search, and the request's similar-image context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/search/why.h"
#include "lumatrove/server/http.h"
#include "lumatrove/server/services/catalog_service.h"
#include "lumatrove/server/services/user_store_service.h"
#include "lumatrove/server/services/vision_service.h"
#include "lumatrove/term_resolution/term_resolver.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::server {

inline constexpr const char* kSimilarSeedNotFound =
    "Could not find the image to match against. Check the id or filename.";
inline constexpr const char* kSimilarUnavailable = "Similar-image search is unavailable right now.";
inline constexpr const char* kSimilarNotIndexed =
    "This image hasn't been indexed for visual similarity yet, or nothing matched at this "
    "threshold.";
inline constexpr const char* kSimilarNoneAtThreshold =
    "No visually similar images found at this threshold. Try a broader match.";

// What a request's similar: terms resolved to; it lives for that one request.
struct SimilarContext {
  std::vector<std::int64_t> ordered_ids;  // neighbours, most similar first
  std::map<std::int64_t, double> sim_by_id;
  std::vector<std::int64_t> seed_ids;  // in term order
  std::vector<std::string> seed_refs;  // as typed
  std::optional<double> threshold;
  std::optional<std::string> message;

  // {"ordered_ids", "sim_by_id", "seed_ids", "seed_refs", "threshold", "message"}; sim_by_id keyed
  // by the id as text.
  Json to_json() const;
  // {"seed_ids", "seed_refs", "threshold", "message"}: the block of the similar browse answer.
  Json browse_block() const;
};

// The query terms of one unified search, taken out of its text.
struct UnifiedFilters {
  std::string text;  // what remains for the engine
  std::vector<std::string> include_types;
  std::vector<std::string> exclude_types;
  // Ascending; nothing for no restriction, empty for "nothing at all".
  std::optional<std::vector<std::int64_t>> within_ids;
  std::optional<std::string> scope;
  // The person set, else the collection, event or date set; nothing when none resolved.
  std::optional<std::vector<std::int64_t>> browse_ids;
  // The files of the person: terms when they restricted the search (for their reasons).
  std::optional<std::vector<std::int64_t>> person_ids;
  std::optional<SimilarContext> similar;
  // The person, collection, event and date terms as parsed, for the explanations.
  search::QueryFilters term_filters;
  // The collection: terms restricted the results (their reasons apply).
  bool collections_applied = false;
};

// A search's answer, kept until the next commit to the catalog (server/answer_memo.h) under the
// request and `more_key` (what else the answer depends on), unless its text has a person:,
// collection:, event: or similar: term, whose answer also depends on the face store, the
// collections store or the vision model: that search is answered afresh. Rethrows what `answer`
// throws.
Response kept_search_answer(CatalogService& catalogs, const Request& request,
                            const std::string& more_key,
                            const std::function<Response()>& answer);

// Normalises the type lists, parses within_ids, then takes out similar:, person:, the date terms,
// collection: and event: in that order, narrowing the within-set after each kind that resolves.
// A kind whose store cannot be read leaves its terms in the text and restricts nothing; without
// `stores` collection: terms are such a kind. Opens and closes its own catalog connections; never
// throws.
UnifiedFilters unified_filter_params(CatalogService& catalogs, const VisionService& vision,
                                     const Request& request, const std::string& q,
                                     UserStoreService* stores = nullptr);

// The sources the query terms of this server's searches resolve from: its catalog readers, the
// collections store of `stores` (without it collection: terms are not available) and the event
// cache.
term_resolution::TermSources server_term_sources(CatalogService& catalogs,
                                                 UserStoreService* stores);

// The person:, date, collection: and event: terms of a full-text search (GET /search, the
// saved-search export) taken out of `q` and resolved, narrowing `within`; similar: terms are not
// available there. Notices are logged. Never throws.
term_resolution::ResolvedTerms fulltext_terms(CatalogService& catalogs, const std::string& q,
                                              std::optional<std::vector<std::int64_t>> within,
                                              UserStoreService* stores);

// The first q value of the request as decoded, untrimmed; "" without one.
std::string raw_query_param(const Request& request);

}  // namespace lumatrove::server
