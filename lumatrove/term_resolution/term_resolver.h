// The query-language terms of a search (similar:, person:, year:/month:/date:, collection:,
// event:) resolved against the catalog and the user's stores, in one place for every surface that
// searches: the command line, the plain full-text route, the unified search and the saved-search
// export. A term is resolved to a set of file ids where its store can be read; otherwise it stays
// in the text as plain words and a notice says so, so that no term reaches the full-text index as
// one of its column filters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/collection_resolution/resolve.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/events/reconstruction.h"
#include "lumatrove/search/query_terms.h"

namespace lumatrove::term_resolution {

// The text that names the catalog at `path` in the collections store: its weakly canonical
// absolute path (the absolute one when that cannot be had). Never throws.
std::string collections_catalog_identity(const std::string& path);

// The files showing every named person (empty when one name matches nobody), from the face store
// at its default path; nothing when the store cannot be read or holds another catalog's faces
// (logged). Never throws.
std::optional<std::vector<std::int64_t>> person_term_ids(const std::vector<std::string>& names,
                                                         const std::string& catalog_path);

// The files common to the events matching every name, ascending (empty as soon as one name leaves
// none); nothing when no name is given. Pure.
std::optional<std::vector<std::int64_t>> event_term_ids(const events::Events& events,
                                                        const std::vector<std::string>& names);

// The resolvers a dynamic collection's own terms use on `catalog`: date terms through the
// catalog's dates; person terms match no file (the collection routes have no face store).
collection_resolution::Resolvers collection_resolvers(db::Connection& catalog);

// Where the kinds of terms are resolved from.
struct TermSources {
  // Runs `read` on a connection to the catalog; throws when the catalog cannot be read.
  std::function<void(const std::function<void(db::Connection&)>& read)> with_catalog;
  std::string catalog_path;
  // Opens the collections store; empty: collection: terms are not available on this surface.
  std::function<collections::CollectionStore()> open_collections;
  // The catalog's events; empty: reconstructed on the catalog with the face store (when it holds
  // this catalog's faces) and the collections store (when there is one).
  std::function<std::shared_ptr<const events::Events>()> events;

  // Over one open catalog connection, with the collections store at its default path.
  static TermSources over(db::Connection& catalog, const std::string& catalog_path);
};

// Resolves through TermSources. A kind whose source is missing or cannot be read answers nothing
// (its terms then stay in the text) and records a notice that tells the user. Serves one search.
class CatalogTermResolver : public search::QueryTermResolver {
 public:
  explicit CatalogTermResolver(TermSources sources);

  // Not resolved here: similar-image terms need the server's similarity engine.
  std::optional<std::vector<std::int64_t>> resolve_similar(
      const std::vector<std::string>& seed_refs) override;
  std::optional<std::vector<std::int64_t>> resolve_persons(
      const std::vector<std::string>& names) override;
  std::optional<std::vector<std::int64_t>> resolve_date(const search::DateFilter& filter) override;
  std::optional<std::vector<std::int64_t>> resolve_collections(
      const std::vector<std::string>& names) override;
  std::optional<std::vector<std::int64_t>> resolve_events(
      const std::vector<std::string>& names) override;

  // What could not be resolved, one plain sentence each, in term order.
  const std::vector<std::string>& notices() const { return notices_; }
  bool collections_applied() const { return collections_applied_; }
  bool events_applied() const { return events_applied_; }

 protected:
  // Records that `keyword` terms are not available here, `reason` saying why when known.
  void note_unavailable(std::string_view keyword, std::string_view reason = {});

  TermSources sources_;

 private:
  std::vector<std::string> notices_;
  bool collections_applied_ = false;
  bool events_applied_ = false;
};

// A search's text with its terms taken out and resolved.
struct ResolvedTerms {
  search::QueryTermRestriction terms;  // text, within-set, browse set and what was parsed
  // terms.text made safe for the full-text index: terms left in it (unresolved, or malformed
  // date terms) become plain quoted words; the rest of the index's query language is kept.
  std::string full_text;
  std::vector<std::string> notices;  // the resolver's, then one per malformed date term
};

// search::apply_query_terms through `resolver`, then the text made safe for the index. Never
// throws.
ResolvedTerms resolve_terms(std::string_view query, CatalogTermResolver& resolver,
                            std::optional<std::vector<std::int64_t>> within_ids = std::nullopt);

// The text with every query-language term left in it turned into plain quoted words (see
// db::literal_fts_query), and the malformed date terms among them. Pure.
std::string full_text_safe(std::string_view text, std::vector<std::string>* malformed_dates = nullptr);

}  // namespace lumatrove::term_resolution
