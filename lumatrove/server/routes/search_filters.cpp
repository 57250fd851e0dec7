// Query-term filters of the search routes.
#include "lumatrove/server/routes/search_filters.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "lumatrove/collection_resolution/resolve.h"
#include "lumatrove/db/file_access_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/events/reconstruction.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/search/query_terms.h"
#include "lumatrove/search/result_filters.h"
#include "lumatrove/search/similarity.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/server/answer_memo.h"
#include "lumatrove/server/event_cache.h"
#include "lumatrove/server/routes/collections.h"
#include "lumatrove/server/routes/graph_conns.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/similar.h"
#include "lumatrove/term_resolution/term_resolver.h"
#include "lumatrove/timeline/explorer.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

// Takes the query terms out of a search text and turns them into file ids that limit the search. A
// unified search parses its type lists and id list, then lets a resolver built for that request
// answer each kind of term from the catalog, the collections store, the event cache or the
// similarity engine. The resolver also records what happened on the way, so its similar-image
// context and applied flags are read only after the terms have been applied. Full-text searches
// share the same sources but use the plain catalog resolver.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.search_filters");
  return logger;
}

// Neighbours the similar: terms ask for: the `limit` parameter (the page size of the search too),
// with its own default and bound.
constexpr std::int64_t kSimilarTermDefaultLimit = 48;
constexpr std::int64_t kSimilarTermMaxLimit = 200;

// A seed reference: digits give that id unchecked; otherwise the highest id of a file with
// exactly that name.
std::optional<std::int64_t> resolve_seed_ref(db::Connection& conn, const std::string& ref) {
  const std::string text = util::trim(ref);
  // Must come before the digit test, because all_of is true for an empty text.
  if (text.empty()) return std::nullopt;
  // Digits are read as an id first, so a file whose whole name is "2024" cannot be reached by that
  // name.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return parse_int_text(text);
  }
  try {
    // A failed lookup is caught here, for this reference alone, so the other references can still
    // supply seeds.
    if (const auto id = db::newest_file_named(conn, text)) return id;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "similar seed lookup", "the reference is skipped");
  }
  return std::nullopt;
}

// Resolves the kinds of terms against the stores of this server (the shared catalog resolver over
// the server's catalog readers, collections store and event cache), and similar: terms through
// the server's similarity engine.
class ServerTermResolver : public term_resolution::CatalogTermResolver {
 public:
  // Keeps references to the services and the request, so it must not outlive the call that handles
  // them.
  ServerTermResolver(CatalogService& catalogs, const VisionService& vision, const Request& request,
                     UserStoreService* stores)
      : CatalogTermResolver(server_term_sources(catalogs, stores)),
        catalogs_(catalogs),
        vision_(vision),
        request_(request) {}

  // The result has three meanings. A list holds the neighbours, most similar first; an empty list
  // means the terms were understood but match nothing, because no seed was found or no neighbour
  // came back; no value means the lookup failed and the terms are searched as words. The context
  // gets a message in each case except when neighbours were found.
  std::optional<std::vector<std::int64_t>> resolve_similar(
      const std::vector<std::string>& refs) override {
    SimilarContext ctx;
    ctx.seed_refs = refs;
    // The first parameter present wins, so `min_score` is ignored whenever `threshold` is given,
    // whatever its value.
    for (const char* name : {"threshold", "min_score"}) {
      if (const auto raw = request_.param(name)) {
        ctx.threshold = search::resolve_threshold(*raw);
        break;
      }
    }
    std::optional<std::vector<std::int64_t>> outcome;
    try {
      // Taken inside the try block, so a reader that cannot be had ends in the same fallback as a
      // failed similarity search.
      ReadHandle read = catalogs_.catalog()->reader();
      db::Connection& conn = read.conn();
      for (const std::string& ref : refs) {
        // References that resolve to nothing are dropped silently: with two given and one found,
        // the search goes on with a single seed.
        if (const auto id = resolve_seed_ref(conn, ref)) ctx.seed_ids.push_back(*id);
      }
      if (ctx.seed_ids.empty()) {
        ctx.message = kSimilarSeedNotFound;
        outcome = std::vector<std::int64_t>{};
      } else {
        std::int64_t limit = kSimilarTermDefaultLimit;
        if (const auto raw = request_.param("limit")) {
          // A limit of 500 gives 200 neighbours, 0 gives 1, and text that is not a number gives
          // 48.
          limit = std::clamp<std::int64_t>(parse_int_text(*raw).value_or(kSimilarTermDefaultLimit), 1,
                                           kSimilarTermMaxLimit);
        }
        const auto provider = similarity_provider_of(vision_);
        // One seed asks for its own neighbours; several seeds ask for the neighbours they have in
        // common.
        const search::Neighbors found =
            ctx.seed_ids.size() == 1
                ? provider->find_neighbors(conn, ctx.seed_ids.front(), limit, ctx.threshold)
                : search::find_common_neighbors(*provider, conn, ctx.seed_ids, limit,
                                                ctx.threshold);
        for (const search::SimilarNeighbor& n : found.first) {
          ctx.ordered_ids.push_back(n.file_id);
          ctx.sim_by_id[n.file_id] = n.similarity;
        }
        if (ctx.ordered_ids.empty()) ctx.message = kSimilarNotIndexed;
        outcome = ctx.ordered_ids;
      }
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "similar filter", "terms searched as words");
      ctx.message = kSimilarUnavailable;
      // Seeds may already have been found when the failure came; they are cleared so that the
      // context does not report seeds for a search that was not made. The references as typed and
      // the threshold stay.
      ctx.seed_ids.clear();
    }
    // Stored on failure too, since the message in it tells the page why there are no similar
    // images.
    similar = std::move(ctx);
    return outcome;
  }

  // Stays empty unless resolve_similar ran, and is moved out by unified_filter_params.
  std::optional<SimilarContext> similar;

 private:
  CatalogService& catalogs_;
  const VisionService& vision_;
  const Request& request_;
};

Json ids_json(const std::vector<std::int64_t>& ids) {
  return Json(ids);
}

}  // namespace

Json SimilarContext::to_json() const {
  Json sims = Json::object();
  // The map runs in id order, so these keys say nothing about rank; readers needing the order of
  // similarity must use ordered_ids.
  for (const auto& [id, sim] : sim_by_id) sims[std::to_string(id)] = sim;
  Json out = Json::object();
  out["ordered_ids"] = ids_json(ordered_ids);
  out["sim_by_id"] = sims;
  out["seed_ids"] = ids_json(seed_ids);
  out["seed_refs"] = seed_refs;
  out["threshold"] = threshold ? Json(*threshold) : Json(nullptr);
  out["message"] = message ? Json(*message) : Json(nullptr);
  return out;
}

Json SimilarContext::browse_block() const {
  Json out = Json::object();
  out["seed_ids"] = ids_json(seed_ids);
  out["seed_refs"] = seed_refs;
  out["threshold"] = threshold ? Json(*threshold) : Json(nullptr);
  out["message"] = message ? Json(*message) : Json(nullptr);
  return out;
}

Response kept_search_answer(CatalogService& catalogs, const Request& request,
                            const std::string& more_key,
                            const std::function<Response()>& answer) {
  const std::string q = request.param("q").value_or("");
  // One term of any of these four kinds is enough to bypass the memo. Date terms are not among
  // them, so a text with only words and a date can still be remembered.
  const bool catalog_only = search::parse_person_terms(q).values.empty() &&
                            search::parse_collection_terms(q).values.empty() &&
                            search::parse_event_terms(q).values.empty() &&
                            search::parse_similar_terms(q).values.empty();
  if (!catalog_only) return answer();
  // The line break keeps the request key and the extra key apart, so that two different pairs do
  // not run together into one key.
  return remembered_answer(*catalogs.catalog(), request_key(request) + "\n" + more_key, answer);
}

UnifiedFilters unified_filter_params(CatalogService& catalogs, const VisionService& vision,
                                     const Request& request, const std::string& q,
                                     UserStoreService* stores) {
  UnifiedFilters out;
  // The view points into a temporary string that lives until the end of this statement, long
  // enough for the call. The next statement relies on the same rule.
  out.include_types =
      search::normalize_type_filters(std::string_view(request.param("include_types").value_or("")));
  out.exclude_types =
      search::normalize_type_filters(std::string_view(request.param("exclude_types").value_or("")));
  // Without the parameter this stays unset, meaning no restriction, which differs from a list that
  // parsed to nothing.
  std::optional<std::vector<std::int64_t>> within;
  if (const auto raw = request.param("within_ids"))
    within = search::parse_id_list(std::string_view(*raw));
  out.scope = request.param("scope");

  ServerTermResolver resolver(catalogs, vision, request, stores);
  search::QueryTermRestriction r = search::apply_query_terms(q, resolver, std::move(within));
  out.text = std::move(r.text);
  out.within_ids = std::move(r.within_ids);
  out.browse_ids = std::move(r.browse_ids);
  out.person_ids = std::move(r.person_ids);
  // Has to follow apply_query_terms, because the context is filled while the terms are being
  // resolved.
  out.similar = std::move(resolver.similar);
  out.term_filters = search::query_filters_of(
      std::move(r.persons), std::move(r.collections), std::move(r.events),
      r.date ? r.date->year : std::nullopt, r.date ? r.date->month : std::nullopt,
      r.date ? r.date->day : std::nullopt);
  out.collections_applied = resolver.collections_applied();
  // A collection reason only where the collection terms restricted the results.
  if (!out.collections_applied) out.term_filters.collections.clear();
  // Likewise the event reason.
  if (!resolver.events_applied()) out.term_filters.events.clear();
  // The person reason holds only for the files the person restriction let through.
  if (out.person_ids) {
    out.term_filters.person_files.emplace(out.person_ids->begin(), out.person_ids->end());
  }
  return out;
}

term_resolution::TermSources server_term_sources(CatalogService& catalogs,
                                                 UserStoreService* stores) {
  term_resolution::TermSources sources;
  // The handle lives just as long as the callback, so a reader is held only during the read and
  // the callback must not keep the connection.
  sources.with_catalog = [&catalogs](const std::function<void(db::Connection&)>& read) {
    ReadHandle handle = catalogs.catalog()->reader();
    read(handle.conn());
  };
  sources.catalog_path = catalogs.db_path();
  // Without stores the opener is left unset, which is how collection: terms become unavailable.
  if (stores) sources.open_collections = [stores] { return stores->open_collections(); };
  // These callbacks hold the services by reference or pointer, so both must outlive the returned
  // sources.
  sources.events = [&catalogs, stores] {
    GraphConns conns = open_graph_conns(catalogs, stores);
    // Throwing marks the events as unreadable, where an empty list would look like a catalog
    // without events.
    if (!conns.catalog) throw RuntimeError("the catalog cannot be read");
    return event_cache().events(conns, catalogs.db_path());
  };
  return sources;
}

term_resolution::ResolvedTerms fulltext_terms(CatalogService& catalogs, const std::string& q,
                                              std::optional<std::vector<std::int64_t>> within,
                                              UserStoreService* stores) {
  // The base resolver is used on purpose of scope: it has no link to the vision service or the
  // request, which similar: terms would need.
  term_resolution::CatalogTermResolver resolver(server_term_sources(catalogs, stores));
  term_resolution::ResolvedTerms terms =
      term_resolution::resolve_terms(q, resolver, std::move(within));
  for (const std::string& notice : terms.notices) log().info(notice);
  return terms;
}

std::string raw_query_param(const Request& request) {
  // Looks in the parsed query map directly; a missing key and an empty value give the same empty
  // text.
  const auto it = request.query.find("q");
  return it == request.query.end() ? std::string() : it->second;
}

}  // namespace lumatrove::server
