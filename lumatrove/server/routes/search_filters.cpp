// Query-term filters of the search routes.
#include "lumatrove/server/routes/search_filters.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "lumatrove/collection_resolution/resolve.h"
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
#include "lumatrove/timeline/explorer.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.server.search_filters");
  return logger;
}

// Neighbours the similar: terms ask for: the `limit` parameter (the page size of the search too),
// with its own default and bound.
constexpr std::int64_t kSimilarDefaultLimit = 48;
constexpr std::int64_t kSimilarMaxLimit = 200;

// A seed reference: digits give that id unchecked; otherwise the highest id of a file with
// exactly that name.
std::optional<std::int64_t> resolve_seed_ref(db::Connection& conn, const std::string& ref) {
  const std::string text = util::trim(ref);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return parse_int_text(text);
  }
  try {
    const Json id = conn.scalar("SELECT MAX(id) FROM files WHERE filename = ?", {text});
    if (id.is_number_integer()) return id.get<std::int64_t>();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "similar seed lookup", "the reference is skipped");
  }
  return std::nullopt;
}

// Resolves the kinds of terms against the stores of this server: person terms through the face
// store, collection terms through the collections store when the route has it, event terms
// through the events reconstructed from the catalog.
class ServerTermResolver : public search::QueryTermResolver {
 public:
  ServerTermResolver(CatalogService& catalogs, const VisionService& vision, const Request& request,
                     UserStoreService* stores)
      : catalogs_(catalogs), vision_(vision), request_(request), stores_(stores) {}

  std::optional<std::vector<std::int64_t>> resolve_similar(
      const std::vector<std::string>& refs) override {
    SimilarContext ctx;
    ctx.seed_refs = refs;
    for (const char* name : {"threshold", "min_score"}) {
      if (const auto raw = request_.param(name)) {
        ctx.threshold = search::resolve_threshold(*raw);
        break;
      }
    }
    std::optional<std::vector<std::int64_t>> outcome;
    try {
      ReadHandle read = catalogs_.catalog()->reader();
      db::Connection& conn = read.conn();
      for (const std::string& ref : refs) {
        if (const auto id = resolve_seed_ref(conn, ref)) ctx.seed_ids.push_back(*id);
      }
      if (ctx.seed_ids.empty()) {
        ctx.message = SIMILAR_SEED_NOT_FOUND;
        outcome = std::vector<std::int64_t>{};
      } else {
        std::int64_t limit = kSimilarDefaultLimit;
        if (const auto raw = request_.param("limit")) {
          limit = std::clamp<std::int64_t>(parse_int_text(*raw).value_or(kSimilarDefaultLimit), 1,
                                           kSimilarMaxLimit);
        }
        const auto provider = similarity_provider_of(vision_);
        const search::Neighbors found =
            ctx.seed_ids.size() == 1
                ? provider->find_neighbors(conn, ctx.seed_ids.front(), limit, ctx.threshold)
                : search::find_common_neighbors(*provider, conn, ctx.seed_ids, limit,
                                                ctx.threshold);
        for (const search::SimilarNeighbor& n : found.first) {
          ctx.ordered_ids.push_back(n.file_id);
          ctx.sim_by_id[n.file_id] = n.similarity;
        }
        if (ctx.ordered_ids.empty()) ctx.message = SIMILAR_NOT_INDEXED;
        outcome = ctx.ordered_ids;
      }
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "similar filter", "terms searched as words");
      ctx.message = SIMILAR_UNAVAILABLE;
      ctx.seed_ids.clear();
    }
    similar = std::move(ctx);
    return outcome;
  }

  std::optional<std::vector<std::int64_t>> resolve_persons(
      const std::vector<std::string>& names) override {
    return person_file_ids(names, catalogs_.db_path());
  }

  std::optional<std::vector<std::int64_t>> resolve_date(const search::DateFilter& filter) override {
    try {
      ReadHandle read = catalogs_.catalog()->reader();
      db::Connection& conn = read.conn();
      return timeline::resolve_file_ids(conn, filter.year, filter.month, filter.day,
                                        timeline::RESOLVE_DEFAULT_LIMIT);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "date filter", "terms searched as words");
      return std::nullopt;
    }
  }

  std::optional<std::vector<std::int64_t>> resolve_collections(
      const std::vector<std::string>& names) override {
    if (!stores_) {
      log().info("collection: the collections store is not available; terms searched as words");
      return std::nullopt;
    }
    auto ids = collection_term_ids(*stores_, catalogs_, names);
    collections_applied = ids.has_value();
    return ids;
  }

  std::optional<std::vector<std::int64_t>> resolve_events(
      const std::vector<std::string>& names) override {
    auto ids = event_term_ids(catalogs_, stores_, names);
    events_applied = ids.has_value();
    return ids;
  }

  std::optional<SimilarContext> similar;
  bool collections_applied = false;
  bool events_applied = false;

 private:
  CatalogService& catalogs_;
  const VisionService& vision_;
  const Request& request_;
  UserStoreService* stores_;
};

Json ids_json(const std::vector<std::int64_t>& ids) {
  return Json(ids);
}

}  // namespace

Json SimilarContext::to_json() const {
  Json sims = Json::object();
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
  const bool catalog_only = search::parse_person_terms(q).values.empty() &&
                            search::parse_collection_terms(q).values.empty() &&
                            search::parse_event_terms(q).values.empty() &&
                            search::parse_similar_terms(q).values.empty();
  if (!catalog_only) return answer();
  return remembered_answer(*catalogs.catalog(), request_key(request) + "\n" + more_key, answer);
}

UnifiedFilters unified_filter_params(CatalogService& catalogs, const VisionService& vision,
                                     const Request& request, const std::string& q,
                                     UserStoreService* stores) {
  UnifiedFilters out;
  out.include_types =
      search::normalize_type_filters(std::string_view(request.param("include_types").value_or("")));
  out.exclude_types =
      search::normalize_type_filters(std::string_view(request.param("exclude_types").value_or("")));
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
  out.similar = std::move(resolver.similar);
  out.term_filters = search::query_filters_of(
      std::move(r.persons), std::move(r.collections), std::move(r.events),
      r.date ? r.date->year : std::nullopt, r.date ? r.date->month : std::nullopt,
      r.date ? r.date->day : std::nullopt);
  out.collections_applied = resolver.collections_applied;
  // A collection reason only where the collection terms restricted the results.
  if (!out.collections_applied) out.term_filters.collections.clear();
  // Likewise the event reason.
  if (!resolver.events_applied) out.term_filters.events.clear();
  // The person reason holds only for the files the person restriction let through.
  if (out.person_ids) {
    out.term_filters.person_files.emplace(out.person_ids->begin(), out.person_ids->end());
  }
  return out;
}

std::optional<std::vector<std::int64_t>> person_file_ids(const std::vector<std::string>& names,
                                                         const std::string& catalog_path) {
  try {
    db::Connection conn = people::open_faces_db();
    if (people::belongs_to_other_catalog(conn, people::catalog_identity_of(catalog_path))) {
      log().info("person: the face data belongs to another catalog; terms searched as words");
      return std::nullopt;
    }
    const auto ids = people::file_ids_for_persons(conn, names);
    if (!ids) return std::nullopt;
    return std::vector<std::int64_t>(ids->begin(), ids->end());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "person filter: the face store", "terms searched as words");
    return std::nullopt;
  }
}

std::optional<std::vector<std::int64_t>> collection_term_ids(UserStoreService& stores,
                                                             CatalogService& catalogs,
                                                             const std::vector<std::string>& names) {
  try {
    collections::CollectionStore store = stores.open_collections();
    ReadHandle read = catalogs.catalog()->reader();
    auto resolved = collection_resolution::resolve_names_to_ids(
        store, read.conn(), names, collection_resolvers(read.conn()));
    if (!resolved) return std::nullopt;
    return std::move(resolved->file_ids);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "collection filter", "terms searched as words");
    return std::nullopt;
  }
}

std::pair<std::string, std::optional<std::vector<std::int64_t>>> collection_file_filter(
    UserStoreService& stores, CatalogService& catalogs, const std::string& q) {
  search::NamedTerms terms = search::parse_collection_terms(q);
  if (terms.values.empty()) return {q, std::nullopt};
  auto ids = collection_term_ids(stores, catalogs, terms.values);
  if (!ids) return {q, std::nullopt};
  return {std::move(terms.query), std::move(ids)};
}

std::optional<std::vector<std::int64_t>> event_term_ids(CatalogService& catalogs,
                                                        UserStoreService* stores,
                                                        const std::vector<std::string>& names) {
  try {
    GraphConns conns = open_graph_conns(catalogs, stores);
    if (!conns.catalog) {
      log().info("event: the catalog cannot be read; terms searched as words");
      return std::nullopt;
    }
    const auto all = event_cache().events(conns, catalogs.db_path());
    std::optional<std::set<std::int64_t>> common;
    for (const std::string& name : names) {
      std::set<std::int64_t> ids = events::file_ids_for_event_name(*all, name);
      if (common) {
        std::set<std::int64_t> both;
        std::set_intersection(common->begin(), common->end(), ids.begin(), ids.end(),
                              std::inserter(both, both.end()));
        ids = std::move(both);
      }
      common = std::move(ids);
      if (common->empty()) break;
    }
    if (!common) return std::nullopt;
    return std::vector<std::int64_t>(common->begin(), common->end());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "event filter", "terms searched as words");
    return std::nullopt;
  }
}

std::pair<std::string, std::optional<std::vector<std::int64_t>>> event_file_filter(
    CatalogService& catalogs, UserStoreService* stores, const std::string& q) {
  search::NamedTerms terms = search::parse_event_terms(q);
  if (terms.values.empty()) return {q, std::nullopt};
  auto ids = event_term_ids(catalogs, stores, terms.values);
  if (!ids) return {q, std::nullopt};
  return {std::move(terms.query), std::move(ids)};
}

std::pair<std::string, std::optional<std::vector<std::int64_t>>> person_file_filter(
    const std::string& q, const std::string& catalog_path) {
  const search::NamedTerms terms = search::parse_person_terms(q);
  if (terms.values.empty()) return {q, std::nullopt};
  auto ids = person_file_ids(terms.values, catalog_path);
  if (!ids) return {q, std::nullopt};
  return {terms.query, std::move(ids)};
}

std::string raw_query_param(const Request& request) {
  const auto it = request.query.find("q");
  return it == request.query.end() ? std::string() : it->second;
}

}  // namespace lumatrove::server
