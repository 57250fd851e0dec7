// The query-language terms resolved for every search surface.
#include "lumatrove/term_resolution/term_resolver.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <system_error>

#include "lumatrove/db/fts_queries.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/people/store_file.h"
#include "lumatrove/timeline/explorer.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::term_resolution {

namespace fs = std::filesystem;

namespace {

// Turns the named terms of a search into file ids and rewrites the terms that stay in the text as
// quoted words. resolve_terms drives it: search::apply_query_terms works through a
// CatalogTermResolver, then full_text_safe treats the remaining text, and the notices are gathered
// last. Throughout, an absent result means the term was not resolved, while an empty list is a
// real answer that matches no file. The resolver keeps its notices and applied flags between
// calls, so one object belongs to one search.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.term_resolution");
  return logger;
}

constexpr const char* kAsWords = "; searched as words.";

// The face store when its file exists and holds this catalog's faces (or none yet); nothing when
// there is no store file (nobody is tagged). Throws what opening it throws.
std::optional<db::Connection> existing_face_store(const std::string& catalog_path) {
  // With an error code, fs::exists also returns false when the path cannot be examined, so that
  // case counts as no store.
  std::error_code ec;
  if (!fs::exists(people::resolve_faces_db_path(), ec)) return std::nullopt;
  db::Connection conn = people::open_faces_db();
  if (people::belongs_to_other_catalog(conn, people::catalog_identity_of(catalog_path))) {
    // This must throw rather than return nothing: person_term_ids reads nothing as "no one is
    // tagged" and would answer with an empty list. Ids from another catalog would name unrelated
    // files here.
    throw RuntimeError("the face store holds another catalog's faces");
  }
  return conn;
}

// The cast matters because std::isalnum is undefined for negative values, which bytes above 127
// have where char is signed.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Only the text is lowered, so `word` must already be lower case: "Year:" in the text matches
// "year:". `at` must not exceed text.size(), or the unsigned subtraction wraps around and the
// length check passes.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string collections_catalog_identity(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  // Resolves links and dots in the part of the path that exists and accepts a missing rest, so
  // different spellings of one path give the same identity.
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute.lexically_normal() : canonical).string();
}

std::optional<std::vector<std::int64_t>> person_term_ids(const std::vector<std::string>& names,
                                                         const std::string& catalog_path) {
  try {
    std::optional<db::Connection> conn = existing_face_store(catalog_path);
    if (!conn) {
      // No store yet: no one is tagged, so a named person is in no file.
      bool any = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.find_first_not_of(" \t\r\n") != std::string::npos;
      });
      // Blank names ask for no one and give no restriction, whereas a single real name gives an
      // empty list, which matches no file.
      if (!any) return std::nullopt;
      return std::vector<std::int64_t>{};
    }
    const auto ids = people::file_ids_for_persons(*conn, names);
    if (!ids) return std::nullopt;
    return std::vector<std::int64_t>(ids->begin(), ids->end());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "person terms: the face store", "terms searched as words");
    // Nothing, not an empty list: an empty list would hide every file because of a store that
    // could not be read.
    return std::nullopt;
  }
}

std::optional<std::vector<std::int64_t>> event_term_ids(const events::Events& all,
                                                        const std::vector<std::string>& names) {
  std::optional<std::set<std::int64_t>> common;
  for (const std::string& name : names) {
    std::set<std::int64_t> ids = events::file_ids_for_event_name(all, name);
    if (common) {
      // std::set_intersection needs sorted inputs, which std::set provides, and an output that
      // does not overlap them, hence the separate set. For example, {1, 2, 5} and {2, 5, 9} leave
      // {2, 5}.
      std::set<std::int64_t> both;
      std::set_intersection(common->begin(), common->end(), ids.begin(), ids.end(),
                            std::inserter(both, both.end()));
      ids = std::move(both);
    }
    common = std::move(ids);
    // Once empty, the intersection cannot grow again. `common` still holds a value here, so the
    // caller gets an empty list and not nothing.
    if (common->empty()) break;
  }
  if (!common) return std::nullopt;
  return std::vector<std::int64_t>(common->begin(), common->end());
}

collection_resolution::Resolvers collection_resolvers(db::Connection& catalog) {
  // Holds the catalog by reference, so the returned resolvers must not be used after that
  // connection is gone.
  collection_resolution::DateResolver by_date = [&catalog](const search::DateFilter& filter) {
    return timeline::resolve_file_ids(catalog, filter.year, filter.month, filter.day,
                                      timeline::kResolveDefaultLimit);
  };
  return collection_resolution::Resolvers{std::move(by_date),
                                          collection_resolution::unavailable_person_resolver()};
}

TermSources TermSources::over(db::Connection& catalog, const std::string& catalog_path) {
  TermSources sources;
  // The connection is borrowed and must outlive the returned sources, while catalog_path is
  // copied. `events` stays unset, which makes resolve_events reconstruct the events itself.
  sources.with_catalog = [&catalog](const std::function<void(db::Connection&)>& read) {
    read(catalog);
  };
  sources.catalog_path = catalog_path;
  // The store is opened on each call and not here, so a failure to open it arises inside the
  // resolver methods, which catch it.
  sources.open_collections = [catalog_path] {
    return collections::open_collections_db(collections::resolve_collections_db_path(),
                                            collections_catalog_identity(catalog_path));
  };
  return sources;
}

CatalogTermResolver::CatalogTermResolver(TermSources sources) : sources_(std::move(sources)) {}

// With a reason the text reads "person: terms are not available here: the face store cannot be
// read; searched as words."; without one it says "in this search". Whole texts are compared, so a
// repeated failure adds no second notice.
void CatalogTermResolver::note_unavailable(std::string_view keyword, std::string_view reason) {
  std::string text = std::string(keyword) + " terms are not available ";
  text += reason.empty() ? std::string("in this search") : "here: " + std::string(reason);
  text += kAsWords;
  if (std::find(notices_.begin(), notices_.end(), text) == notices_.end()) notices_.push_back(text);
}

std::optional<std::vector<std::int64_t>> CatalogTermResolver::resolve_similar(
    const std::vector<std::string>&) {
  note_unavailable("similar:");
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> CatalogTermResolver::resolve_persons(
    const std::vector<std::string>& names) {
  auto ids = person_term_ids(names, sources_.catalog_path);
  if (!ids) note_unavailable("person:", "the face store cannot be read");
  return ids;
}

std::optional<std::vector<std::int64_t>> CatalogTermResolver::resolve_date(
    const search::DateFilter& filter) {
  try {
    // Filled from inside the callback. If with_catalog returns without running it, this stays
    // absent and the notice below is recorded, just as after an exception.
    std::optional<std::vector<std::int64_t>> ids;
    sources_.with_catalog([&](db::Connection& conn) {
      ids = timeline::resolve_file_ids(conn, filter.year, filter.month, filter.day,
                                       timeline::kResolveDefaultLimit);
    });
    if (ids) return ids;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "date terms", "terms searched as words");
  }
  note_unavailable("Date", "the catalog's dates cannot be read");
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> CatalogTermResolver::resolve_collections(
    const std::vector<std::string>& names) {
  // Checked first because calling an empty std::function throws, which would be reported as a
  // store that cannot be read.
  if (!sources_.open_collections) {
    note_unavailable("collection:");
    return std::nullopt;
  }
  try {
    collections::CollectionStore store = sources_.open_collections();
    std::optional<std::vector<std::int64_t>> ids;
    // Tells a callback that ran and found nothing to apply from one that never ran. The first
    // returns nothing without a notice; the second goes on to the notice below.
    bool resolved = false;
    sources_.with_catalog([&](db::Connection& conn) {
      auto found = collection_resolution::resolve_names_to_ids(store, conn, names,
                                                               collection_resolvers(conn));
      resolved = true;
      if (found) ids = std::move(found->file_ids);
    });
    if (resolved) {
      collections_applied_ = ids.has_value();
      return ids;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "collection terms", "terms searched as words");
  }
  note_unavailable("collection:", "the collections cannot be read");
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> CatalogTermResolver::resolve_events(
    const std::vector<std::string>& names) {
  try {
    std::shared_ptr<const events::Events> all;
    if (sources_.events) {
      all = sources_.events();
    } else {
      sources_.with_catalog([&](db::Connection& conn) {
        // Faces and collections are optional inputs, each with its own catch, so losing one still
        // lets the events be reconstructed from the rest. An absent one is passed as a null
        // pointer.
        std::optional<db::Connection> faces;
        try {
          faces = existing_face_store(sources_.catalog_path);
        } catch (const std::exception&) {
          util::log_swallowed_failure(log(), "event terms: the face store", "events without people");
        }
        std::optional<collections::CollectionStore> store;
        if (sources_.open_collections) {
          try {
            store.emplace(sources_.open_collections());
          } catch (const std::exception&) {
            util::log_swallowed_failure(log(), "event terms: the collections store",
                                        "events without collections");
          }
        }
        all = std::make_shared<const events::Events>(events::reconstruct_events(
            {&conn, faces ? &*faces : nullptr, store ? &*store : nullptr}));
      });
    }
    // A source that returns a null pointer is treated like a failed one and ends in the notice.
    if (all) {
      auto ids = event_term_ids(*all, names);
      events_applied_ = ids.has_value();
      return ids;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "event terms", "terms searched as words");
  }
  note_unavailable("event:", "the catalog's events cannot be read");
  return std::nullopt;
}

std::string full_text_safe(std::string_view text, std::vector<std::string>* malformed_dates) {
  std::string out(text);
  // These terms go first, so that their quoted replacements are already in place when the date
  // scan below tracks quotes.
  for (const char* keyword : {"similar", "person", "collection", "event"}) {
    out = search::replace_named_terms(
        out, keyword, [](std::string_view term) { return db::literal_fts_query(term); });
  }
  // Date keywords at the start of a word, outside the index's quoted strings.
  std::string safe;
  // Date keywords inside quotes are left alone, so text quoted by the pass above is neither quoted
  // twice nor reported as malformed. A doubled quote inside a string flips this twice and leaves
  // it unchanged.
  bool quoted = false;
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c == '"') {
      quoted = !quoted;
      safe += c;
      ++i;
      continue;
    }
    // "year:2020" and "(year:2020" qualify, but "birthyear:2020" does not, because a letter stands
    // before the keyword.
    const bool word_start = i == 0 || !word_char(out[i - 1]);
    if (!quoted && word_start &&
        (starts_with_ci(out, i, "year:") || starts_with_ci(out, i, "month:") ||
         starts_with_ci(out, i, "date:"))) {
      std::size_t end = i;
      while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end]))) ++end;
      const std::string term = out.substr(i, end - i);
      // A date term that does parse is quoted too but not listed, since it is well formed and
      // merely unresolved.
      if (malformed_dates && !search::parse_date_terms(term).second) {
        malformed_dates->push_back(term);
      }
      safe += db::literal_fts_query(term);
      // Continues after the whole term. The new quotes went into `safe`, not `out`, so the quote
      // tracking is unaffected.
      i = end;
      continue;
    }
    safe += c;
    ++i;
  }
  return safe;
}

ResolvedTerms resolve_terms(std::string_view query, CatalogTermResolver& resolver,
                            std::optional<std::vector<std::int64_t>> within_ids) {
  ResolvedTerms out;
  out.terms = search::apply_query_terms(query, resolver, std::move(within_ids));
  std::vector<std::string> malformed;
  out.full_text = full_text_safe(out.terms.text, &malformed);
  // Read only after apply_query_terms, whose calls to the resolver record the notices.
  out.notices = resolver.notices();
  // Unlike the resolver's notices, these are not deduplicated: a malformed term written twice is
  // reported twice.
  for (const std::string& term : malformed) {
    out.notices.push_back("\"" + term +
                          "\" is not a date term (year:YYYY, month:M or date:YYYY-MM-DD); "
                          "searched as words.");
  }
  return out;
}

}  // namespace lumatrove::term_resolution
