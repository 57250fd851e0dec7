// Collection resolution.
#include "lumatrove/collection_resolution/resolve.h"

#include <algorithm>
#include <iterator>

#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/db/search_route_queries.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::collection_resolution {

namespace {

using collections::Collection;
using collections::CollectionStore;
using Ids = std::vector<std::int64_t>;

// Turns a collection into the catalog file ids it stands for now. resolve_file_ids picks the
// route: virtual names run a fixed catalog read, static ones list their stored members, and
// dynamic ones narrow a set one dimension after another. A Resolution is passed down by reference
// to gather failed and capped dimensions on the way. resolve_names_to_ids runs that route per name
// and intersects the results. Id lists must be ascending wherever two of them are combined.
const logging::Logger& log() {
  static const logging::Logger logger =
      logging::named_logger("lumatrove.collection_resolution.resolve");
  return logger;
}

// Gives a list the form intersect and subtract need: std::set_intersection and std::set_difference
// give meaningless results on unsorted input.
Ids sorted_unique(Ids ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Both lists must be ascending: {2, 5, 9} and {5, 9, 12} give {5, 9}.
Ids intersect(const Ids& a, const Ids& b) {
  Ids out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Ids subtract(const Ids& a, const Ids& b) {
  Ids out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Notes a dimension cut at its cap, with one log line.
void note_cap(Resolution& r, const std::string& collection, const std::string& dimension,
              std::size_t got, std::int64_t cap) {
  // A read limited to the cap cannot tell "exactly full" from "cut", so a count equal to the cap
  // is noted as capped too.
  if (static_cast<std::int64_t>(got) < cap) return;
  r.capped.push_back(dimension);
  log().warning("collection " + util::py_repr(collection) + ": " + dimension +
                " reached its cap of " + std::to_string(cap) + " files; later files are left out");
}

// Runs one catalog read of a dimension; a failure matches nothing and is noted.
template <typename Read>
Ids catalog_dimension(Resolution& r, const std::string& dimension, Read&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "collection " + dimension + " lookup",
                                "the dimension matches no file");
    // The empty list below still counts as a restriction, so in a dynamic collection one failed
    // catalog read empties the whole result.
    r.failed.push_back(dimension);
    return {};
  }
}

Ids resolve_virtual(CollectionStore& store, db::Connection& catalog, const std::string& name,
                    Resolution& r) {
  if (name == "Recent Imports") {
    return catalog_dimension(r, "recent imports",
                             [&] { return db::recent_import_ids(catalog, kRecentLimit); });
  }
  if (name == "Duplicates") {
    Ids ids = catalog_dimension(r, "duplicates",
                                [&] { return db::duplicate_file_ids(catalog, kBuiltinLimit); });
    note_cap(r, name, "duplicates", ids.size(), kBuiltinLimit);
    return ids;
  }
  if (name == "Unsupported Files") {
    Ids ids = catalog_dimension(r, "unsupported files",
                                [&] { return db::unsupported_file_ids(catalog, kBuiltinLimit); });
    note_cap(r, name, "unsupported files", ids.size(), kBuiltinLimit);
    return ids;
  }
  if (name == "Unsorted") {
    // The first files by id that no static collection holds: reading as many more as there are
    // static members makes the cap apply after the subtraction, to a defined set.
    const Ids sorted = collections::all_static_member_ids(store);
    // With 10 static members this asks for 50010 files. Subtracting removes at most 10 of them, so
    // a full read still leaves at least 50000 to return.
    const std::int64_t want = kBuiltinLimit + static_cast<std::int64_t>(sorted.size());
    const Ids active =
        catalog_dimension(r, "unsorted files", [&] { return db::active_file_ids(catalog, want); });
    Ids ids = subtract(active, sorted);
    // Either the read itself was full, or it was not but more than the cap is left because some
    // static members were not among the files read. Both cases are cut to the lowest ids, since
    // both lists ascend.
    if (static_cast<std::int64_t>(active.size()) >= want ||
        static_cast<std::int64_t>(ids.size()) > kBuiltinLimit) {
      ids.resize(std::min<std::size_t>(ids.size(), kBuiltinLimit));
      // The cap is passed as the count as well, so the note is made whatever the size was before
      // the cut.
      note_cap(r, name, "unsorted files", kBuiltinLimit, kBuiltinLimit);
    }
    return ids;
  }
  // A virtual collection under a name not handled above has no files.
  return {};
}

// "within_ids" as ids, or nothing when absent, empty or holding a value that is not a number.
std::optional<Ids> within_ids(const Json& filters) {
  const auto it = filters.find("within_ids");
  if (it == filters.end() || !it->is_array() || it->empty()) return std::nullopt;
  Ids out;
  for (const Json& v : *it) {
    const auto n = util::integer_value(v);
    // Nothing tells the caller to apply no id restriction, which differs from an empty list that
    // would match no file.
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return sorted_unique(std::move(out));
}

// Null stands for a missing key, so callers need no separate test.
Json member(const Json& filters, const char* key) {
  const auto it = filters.find(key);
  return it == filters.end() ? Json(nullptr) : *it;
}

Ids resolve_dynamic(CollectionStore& store, db::Connection& catalog, const Collection& c,
                    const Resolvers& resolvers, Resolution& r) {
  // A dynamic collection never resolves other collections: their names are dropped.
  const search::NamedTerms without_collections = search::parse_collection_terms(c.query);
  const search::NamedTerms people = search::parse_person_terms(without_collections.query);
  const auto [free_text, date] = search::parse_date_terms(people.query);
  const Json filters = c.filters.is_object() ? c.filters : Json::object();

  // No value means nothing has restricted the set yet; an empty list means the restrictions so far
  // match no file. The two must stay apart until the return.
  std::optional<Ids> result;
  // The first dimension becomes the set as it is; later ones are intersected with it. Full text
  // {2, 5, 9} followed by types {5, 9, 12} leaves {5, 9}.
  auto restrict_to = [&](Ids ids) { result = result ? intersect(*result, ids) : std::move(ids); };

  if (!util::trim(free_text).empty()) {
    restrict_to(sorted_unique(catalog_dimension(r, "full text", [&, &free_text = free_text] {
      // The unranked set is the ranked one whenever it fits under the cap; only a larger set
      // needs the ranking to choose its best files.
      Ids ids = db::fts_match_ids(catalog, free_text, kBuiltinLimit + 1);
      if (static_cast<std::int64_t>(ids.size()) > kBuiltinLimit) {
        ids.clear();
        for (const db::FtsHit& hit : db::fts_search(catalog, free_text, kBuiltinLimit, 0)) {
          if (hit.file_id) ids.push_back(*hit.file_id);
        }
        note_cap(r, c.name, "full text", ids.size(), kBuiltinLimit);
      }
      return ids;
    })));
  }

  const auto include = search::normalize_type_filters(member(filters, "include_types"));
  const auto exclude = search::normalize_type_filters(member(filters, "exclude_types"));
  if (!include.empty() || !exclude.empty()) {
    // These ids go on without sorting here, so the later intersections rely on the order in which
    // the query returns them.
    restrict_to(catalog_dimension(r, "types", [&] {
      std::vector<db::SqlCondition> conditions;
      if (auto clause = search::sql_type_include(include)) {
        conditions.push_back({clause->clause, clause->params});
      }
      if (auto clause = search::sql_type_exclude(exclude)) {
        conditions.push_back({clause->clause, clause->params});
      }
      // Checked among the files found so far, the types need no cap of their own.
      if (result) return db::active_file_ids_where(catalog, conditions, kBuiltinLimit, &*result);
      Ids ids = db::active_file_ids_where(catalog, conditions, kBuiltinLimit);
      note_cap(r, c.name, "types", ids.size(), kBuiltinLimit);
      return ids;
    }));
  }

  if (date && resolvers.date) {
    try {
      // The resolver runs before restrict_to is entered, so when it throws the set found so far is
      // unchanged.
      restrict_to(sorted_unique(resolvers.date(*date)));
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "collection date resolver", "the date restricts nothing");
      r.failed.push_back("date");
    }
  }

  if (!people.values.empty() && resolvers.person) {
    try {
      restrict_to(sorted_unique(resolvers.person(people.values)));
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "collection person resolver", "people restrict nothing");
      r.failed.push_back("people");
    }
  }

  if (auto within = within_ids(filters)) {
    if (c.catalog == store.catalog()) {
      restrict_to(std::move(*within));
    } else {
      // Ids of another catalog name unrelated files here.
      log().warning("collection " + util::py_repr(c.name) +
                    ": its file ids belong to another catalog and match no file here");
      r.other_catalog = true;
      // An empty list makes the whole result empty; leaving the restriction out would widen the
      // collection to files its definition excludes.
      restrict_to({});
    }
  }

  return result.value_or(Ids{});
}

}  // namespace

// Tests is_virtual before the kind, because virtual built-ins carry no id to look members up by.
// Their ids are sorted here, so "Recent Imports" comes back by id and not by import order.
Resolution resolve_file_ids(CollectionStore& store, db::Connection& catalog,
                            const std::optional<Collection>& collection,
                            const Resolvers& resolvers) {
  Resolution r;
  if (!collection || (collection->name.empty() && !collection->id)) return r;
  const Collection& c = *collection;
  if (c.is_virtual) {
    r.file_ids = sorted_unique(resolve_virtual(store, catalog, c.name, r));
  } else if (c.kind == collections::kKindStatic) {
    if (c.id) {
      // No sorting is needed: the store reads members by file id, and its primary key allows a
      // file once per collection and catalog.
      r.file_ids = collections::member_file_ids(store, *c.id);
      r.other_catalog = c.other_catalog_member_count > 0;
    }
  } else {
    r.file_ids = resolve_dynamic(store, catalog, c, resolvers, r);
  }
  return r;
}

std::optional<Resolution> resolve_names_to_ids(CollectionStore& store, db::Connection& catalog,
                                               const std::vector<std::string>& names,
                                               const Resolvers& resolvers) {
  std::vector<std::string> usable;
  for (const std::string& name : names) {
    if (!util::trim(name).empty()) usable.push_back(name);
  }
  if (usable.empty()) return std::nullopt;
  Resolution out;
  bool first = true;
  for (const std::string& name : usable) {
    // Stored collections are tried first, so one that a user named "Duplicates" hides the virtual
    // built-in of that name.
    std::optional<Collection> c = collections::resolve_collection_by_name(store, name);
    if (!c) c = collections::virtual_builtin(name);
    // The fresh Resolution also drops the notes gathered from earlier names.
    if (!c) return Resolution{};
    Resolution one = resolve_file_ids(store, catalog, c, resolvers);
    out.failed.insert(out.failed.end(), one.failed.begin(), one.failed.end());
    out.capped.insert(out.capped.end(), one.capped.begin(), one.capped.end());
    out.other_catalog = out.other_catalog || one.other_catalog;
    out.file_ids = first ? std::move(one.file_ids) : intersect(out.file_ids, one.file_ids);
    first = false;
    // An intersection cannot grow again, so the remaining names are not looked up and add no
    // notes.
    if (out.file_ids.empty()) break;
  }
  return out;
}

// Returns an empty list instead of throwing, because a throwing resolver would leave the people
// terms without effect and let unrelated files through.
PersonResolver unavailable_person_resolver() {
  return [](const std::vector<std::string>&) {
    log().info("person: the face store is not available; the names match no file");
    return std::vector<std::int64_t>{};
  };
}

}  // namespace lumatrove::collection_resolution
