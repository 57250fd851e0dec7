// Collections turned into catalog file ids: a static snapshot, a dynamic query re-run against the
// catalog, a virtual built-in computed from it, and the intersection of named collections that
// the search's collection: term asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/search/query_terms.h"

namespace lumatrove::collection_resolution {

// The cap of every catalog dimension (full text, types, and the "Duplicates", "Unsupported Files"
// and "Unsorted" built-ins), and the size of "Recent Imports".
inline constexpr std::int64_t kBuiltinLimit = 50000;
inline constexpr std::int64_t kRecentLimit = 500;

// The active file ids whose effective date satisfies the filter.
using DateResolver = std::function<std::vector<std::int64_t>(const search::DateFilter&)>;
// The file ids in which every named person appears.
using PersonResolver = std::function<std::vector<std::int64_t>(const std::vector<std::string>&)>;

// Both optional; without one its terms restrict nothing. A resolver that throws restricts
// nothing either.
struct Resolvers {
  DateResolver date;
  PersonResolver person;
};

// The outcome of a resolution, with what the caller may want to tell the user.
struct Resolution {
  std::vector<std::int64_t> file_ids;  // ascending, each once
  // Dimensions whose catalog read or resolver failed (logged): a catalog read then matches
  // nothing, a resolver restricts nothing.
  std::vector<std::string> failed;
  // Dimensions cut at their cap (logged): files beyond it are left out.
  std::vector<std::string> capped;
  // Ids recorded under another catalog were not applied to this one's files.
  bool other_catalog = false;
};

// The collection's files now. Nothing (or a nameless collection) gives no ids; a dynamic
// definition that restricts nothing gives no ids, never every file. Catalog failures do not
// raise (see Resolution::failed); errors of the collections store reach the caller.
Resolution resolve_file_ids(collections::CollectionStore& store, db::Connection& catalog,
                            const std::optional<collections::Collection>& collection,
                            const Resolvers& resolvers = {});

// The files common to every named collection (stored by name in any folder, else a virtual
// built-in); an unknown name gives no ids. Nothing when no name is left after dropping blank
// ones: no restriction at all.
std::optional<Resolution> resolve_names_to_ids(collections::CollectionStore& store,
                                               db::Connection& catalog,
                                               const std::vector<std::string>& names,
                                               const Resolvers& resolvers = {});

// The person resolver while no face store can be read: every list of names matches no file
// (logged once a call).
PersonResolver unavailable_person_resolver();

}  // namespace lumatrove::collection_resolution
