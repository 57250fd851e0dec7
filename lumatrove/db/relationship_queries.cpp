// Catalog reads of the relationship views.
#include "lumatrove/db/relationship_queries.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "lumatrove/db/place_label.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::db {

namespace {

// The queries below count chunk by chunk and add up, so an id repeated in two chunks would count
// twice: {5, 3, 5} must become {3, 5} before it is split.
std::vector<std::int64_t> unique_sorted(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// "?,?,...": one marker per value of the chunk [start, end), each value appended to `params`.
template <class T>
std::string markers(const std::vector<T>& values, std::size_t start, std::size_t end,
                    Params& params) {
  std::string out;
  for (std::size_t i = start; i < end; ++i) {
    // Three values give "?,?,?". The values are bound rather than written into the SQL, so a quote
    // inside a place text cannot change the statement.
    out += i == start ? "?" : ",?";
    params.emplace_back(values[i]);
  }
  return out;
}

// Calls `run(sql_markers, params)` once per chunk of `values`.
template <class T, class Run>
void for_each_chunk(const std::vector<T>& values, Run run) {
  // SQLite limits the parameters of one statement, hence the chunks: with a chunk of 2, five
  // values would run as 2, 2 and 1. An empty list never calls `run`, so callers need no case for
  // it.
  for (std::size_t start = 0; start < values.size(); start += kRelationshipChunk) {
    const std::size_t end = std::min(values.size(), start + kRelationshipChunk);
    Params params;
    params.reserve(end - start);
    const std::string list = markers(values, start, end, params);
    run(list, std::move(params));
  }
}

// A missing column, a NULL and a value of another type all come back as nothing, so callers choose
// their own default.
std::optional<std::string> text_or_none(const Row& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A floating-point value also counts as nothing; it is not rounded.
std::optional<std::int64_t> int_or_none(const Row& row, const char* column) {
  const auto it = row.find(column);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The locality of a place record, "" without one.
std::string record_locality(const Json& location_place) {
  // The empty second argument turns off the first-word fallback, so a non-empty result surely came
  // from the record and may be voted as such.
  return location_place.is_string() ? place_label_of_texts(location_place.get<std::string>(), "")
                                    : std::string();
}

// The label most votes give, ties to the first met; place-record localities outvote first words.
class LabelVote {
 public:
  void add(const std::string& label, bool from_record) {
    if (label.empty()) return;
    auto& tally = from_record ? records_ : words_;
    // order_ advances on every vote, but a label keeps the number of its first one: votes A, A, B
    // leave A with 0 and B with 2. Gaps don't matter, since only the order is compared.
    auto [it, inserted] = tally.try_emplace(label, Tally{0, order_++});
    ++it->second.votes;
  }
  std::string best() const {
    // A single record label silences all first words: one "San Diego" from a record beats five
    // votes for "San".
    const auto& tally = records_.empty() ? words_ : records_;
    const std::pair<const std::string, Tally>* winner = nullptr;
    for (const auto& entry : tally) {
      // The map iterates alphabetically, so a tie has to be settled by `first`, not by which entry
      // comes up earlier.
      if (!winner || entry.second.votes > winner->second.votes ||
          (entry.second.votes == winner->second.votes &&
           entry.second.first < winner->second.first)) {
        winner = &entry;
      }
    }
    return winner ? winner->first : std::string();
  }

 private:
  struct Tally {
    std::int64_t votes = 0;
    std::int64_t first = 0;
  };
  std::map<std::string, Tally> records_;
  std::map<std::string, Tally> words_;
  std::int64_t order_ = 0;
};

// The effective date's strftime `format` per distinct active, dated file of the set, counted.
std::map<std::string, std::int64_t> effective_date_counts(Connection& conn,
                                                          const std::vector<std::int64_t>& file_ids,
                                                          const char* format) {
  std::map<std::string, std::int64_t> counts;
  // Each id must fall in one chunk only, because COUNT(DISTINCT) removes repeats within a single
  // statement, not across them.
  for_each_chunk(unique_sorted(file_ids), [&](const std::string& list, Params params) {
    // The format fills the first marker of the statement, so it goes ahead of the ids.
    Params all{format};
    all.insert(all.end(), params.begin(), params.end());
    conn.for_each(
        "SELECT strftime(?, COALESCE(f.modified_at, s.started_at), 'unixepoch') AS k,"
        " COUNT(DISTINCT f.id) AS n FROM files f LEFT JOIN scans s ON s.id = f.scan_id"
        " WHERE f.id IN (" + list + ") AND f.status != 'removed'"
        " AND COALESCE(f.modified_at, s.started_at) IS NOT NULL GROUP BY k",
        all, [&](const Row& row) {
          const auto key = text_or_none(row, "k");
          const auto n = int_or_none(row, "n");
          // The same key can come back from several chunks, so counts are added: 3 files of 2019
          // in one and 2 in the next make 5. A date strftime cannot format gives a NULL key and is
          // skipped.
          if (key && n) counts[*key] += *n;
        });
  });
  return counts;
}

}  // namespace

// Both sides of place_matches must pass through here, since it compares bytes: "  New   YORK"
// becomes "new york".
std::string place_match_form(std::string_view text) {
  return util::join(util::split_whitespace(util::case_fold(text)), " ");
}

bool place_matches(std::string_view place_form, std::string_view name_form) {
  if (name_form.empty() || place_form.size() < name_form.size()) return false;
  if (place_form.substr(0, name_form.size()) != name_form) return false;
  // The name must end where a word of the place ends: "san" matches "san diego" but not "santa
  // fe". The length check above keeps this index in range.
  return place_form.size() == name_form.size() || place_form[name_form.size()] == ' ';
}

PlaceFiles files_at_place(Connection& conn, std::string_view name, std::size_t max) {
  PlaceFiles out;
  const std::string trimmed = util::trim(name);
  const std::string wanted = place_match_form(trimmed);
  if (wanted.empty()) return out;
  // Folding happens here rather than in SQL, over each distinct place text once.
  std::vector<std::string> texts;
  conn.for_each("SELECT DISTINCT gps_location AS t FROM file_metadata WHERE gps_location IS NOT NULL",
                {}, [&](const Row& row) {
                  const auto text = text_or_none(row, "t");
                  // The text is kept as stored, not folded, because the next query looks it up by
                  // exact equality.
                  if (text && place_matches(place_match_form(*text), wanted)) texts.push_back(*text);
                });
  struct Found {
    std::int64_t id;
    Json place;
    std::string text;
  };
  std::vector<Found> files;
  for_each_chunk(texts, [&](const std::string& list, Params params) {
    // for_each_chunk cannot be stopped early, so once `max` files are found the remaining chunks
    // do nothing.
    if (files.size() >= max) return;
    // Bound last, for the LIMIT marker that ends the statement: with max 100 and 70 files found,
    // this chunk may add 30.
    params.emplace_back(static_cast<std::int64_t>(max - files.size()));
    conn.for_each(
        "SELECT f.id AS id, m.location_place AS place, m.gps_location AS text FROM file_metadata m"
        " JOIN files f ON f.id = m.file_id WHERE f.status != 'removed'"
        " AND m.gps_location IN (" + list + ") ORDER BY f.id LIMIT ?",
        params, [&](const Row& row) {
          if (const auto id = int_or_none(row, "id")) {
            files.push_back({*id, row.at("place"), text_or_none(row, "text").value_or("")});
          }
        });
  });
  // Each chunk is ordered by id but their concatenation is not. Sorting here returns ascending ids
  // and lets the lowest file id settle tied labels.
  std::sort(files.begin(), files.end(),
            [](const Found& a, const Found& b) { return a.id < b.id; });
  LabelVote vote;
  for (const Found& found : files) {
    out.file_ids.push_back(found.id);
    const std::string locality = record_locality(found.place);
    if (!locality.empty()) {
      vote.add(locality, true);
    } else {
      vote.add(place_label_of_texts("", found.text), false);
    }
  }
  out.label = vote.best();
  // Without a usable vote, as when no file matched, the label is the first word of the requested
  // name, in the caller's own spelling.
  if (out.label.empty()) out.label = place_label_of_texts("", trimmed);
  return out;
}

std::vector<PlaceCount> place_counts_of_files(Connection& conn,
                                              const std::vector<std::int64_t>& file_ids) {
  struct Group {
    std::int64_t count = 0;
    LabelVote label;
  };
  std::map<std::string, Group> groups;
  for_each_chunk(unique_sorted(file_ids), [&](const std::string& list, const Params& params) {
    // Ids ascend within and across chunks, so rows arrive in file id order and a tied label goes
    // to the lowest id.
    conn.for_each(
        "SELECT file_id, gps_location, location_place FROM file_metadata WHERE file_id IN (" +
            list + ") ORDER BY file_id",
        params, [&](const Row& row) {
          const auto text = text_or_none(row, "gps_location");
          if (!text) return;
          const std::string location = util::trim(*text);
          if (location.empty()) return;
          // Groups are keyed by the trimmed text with its case kept: " Paris" and "Paris" share a
          // group, "paris" has its own. The map also returns the groups in text order.
          Group& group = groups[location];
          ++group.count;
          const std::string locality = record_locality(row.at("location_place"));
          if (!locality.empty()) {
            group.label.add(locality, true);
          } else {
            group.label.add(place_label_of_texts("", location), false);
          }
        });
  });
  std::vector<PlaceCount> out;
  out.reserve(groups.size());
  for (const auto& [location, group] : groups) {
    out.push_back({location, group.label.best(), group.count});
  }
  return out;
}

std::vector<YearFileCount> effective_year_counts(Connection& conn,
                                                 const std::vector<std::int64_t>& file_ids) {
  std::vector<YearFileCount> out;
  // Four-digit years sort as text in the order of time, so the map's order is already
  // chronological.
  for (const auto& [year, count] : effective_date_counts(conn, file_ids, "%Y")) {
    out.push_back({year, count});
  }
  return out;
}

std::vector<MonthFileCount> effective_month_counts(Connection& conn,
                                                   const std::vector<std::int64_t>& file_ids) {
  std::vector<MonthFileCount> out;
  for (const auto& [month, count] : effective_date_counts(conn, file_ids, "%m")) {
    // "07" gives 7, as atoi reads base ten despite the leading zero. Years are pooled: March 2019
    // and March 2021 both count under 3.
    const int number = std::atoi(month.c_str());
    if (number >= 1 && number <= 12) out.push_back({number, count});
  }
  return out;
}

std::vector<DuplicateGroupSize> largest_duplicate_groups(Connection& conn, std::int64_t limit) {
  std::vector<DuplicateGroupSize> out;
  // A NULL member_count fails the WHERE test, so such groups are left out. The id keeps groups of
  // equal size in a fixed order.
  conn.for_each(
      "SELECT id, group_type, COALESCE(member_count, 0) AS member_count,"
      " COALESCE(total_size_bytes, 0) AS total_size_bytes FROM duplicate_groups"
      " WHERE member_count >= 2 ORDER BY member_count DESC, id ASC LIMIT ?",
      {std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        out.push_back({int_or_none(row, "id").value_or(0),
                       text_or_none(row, "group_type").value_or(""),
                       int_or_none(row, "member_count").value_or(0),
                       int_or_none(row, "total_size_bytes").value_or(0)});
      });
  return out;
}

std::vector<StoredEventSize> largest_timeline_events(Connection& conn, std::int64_t limit) {
  std::vector<StoredEventSize> out;
  // SQLite takes a negative LIMIT as no limit, so a negative `limit` is raised to 0 and returns
  // nothing. A NULL file_count sorts last and reads as 0, while missing dates stay absent instead
  // of becoming "".
  conn.for_each(
      "SELECT id, title, start_date, end_date, file_count, confidence FROM timeline_events"
      " ORDER BY file_count DESC, id ASC LIMIT ?",
      {std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        out.push_back({int_or_none(row, "id").value_or(0), text_or_none(row, "title").value_or(""),
                       text_or_none(row, "start_date"), text_or_none(row, "end_date"),
                       int_or_none(row, "file_count").value_or(0),
                       text_or_none(row, "confidence").value_or("")});
      });
  return out;
}

}  // namespace lumatrove::db
