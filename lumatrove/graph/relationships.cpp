// The relationship views.
#include "lumatrove/graph/relationships.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "lumatrove/collections/collection_links.h"
#include "lumatrove/db/relationship_queries.h"
#include "lumatrove/graph/strength.h"
#include "lumatrove/people/face_links.h"
#include "lumatrove/people/face_relationships.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/text.h"

namespace lumatrove::graph {

namespace {

using util::or_null;

// Keeps the order of the entries, so a ranked list stays ranked in the output, and writes an empty
// list as [].
template <class T>
Json list_json(const std::vector<T>& entries) {
  Json out = Json::array();
  for (const T& entry : entries) out.push_back(entry.to_json());
  return out;
}

// Keeps four decimals, for instance 0.66667 becomes 6666.7, then 6667, then 0.6667.
double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

// Ranks by `count_of`, grades relative to the largest count, and keeps at most `limit`.
template <class T, class CountOf>
std::vector<T> graded(std::vector<T> entries, CountOf count_of, std::int64_t limit) {
  // Grading runs on the full list and the cut follows, because the cut keeps the front of the
  // order annotate_strength returns. Cutting first could drop entries with larger counts.
  entries = annotate_strength(std::move(entries), count_of,
                              [](T& entry, Strength label) { entry.strength = std::move(label); });
  // A negative limit is raised to 0 before the cast; converted directly, -1 would become a huge
  // unsigned number and keep everything.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (entries.size() > keep) entries.resize(keep);
  return entries;
}

// A set iterates in ascending order without repeats, so the ids come out sorted and distinct, in
// the vector form the file-set lists take.
std::vector<std::int64_t> as_vector(const std::set<std::int64_t>& ids) {
  return {ids.begin(), ids.end()};
}

// Keeps the order of the rows; year lists are neither ranked, graded nor limited.
std::vector<YearCount> years_of(const std::vector<db::YearFileCount>& rows) {
  std::vector<YearCount> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.year, row.count});
  return out;
}

// ---- file-set lists, shared by the three subjects ----

std::vector<PersonCount> people_of_files(db::Connection& faces,
                                         const std::vector<std::int64_t>& file_ids,
                                         std::int64_t limit) {
  std::vector<PersonCount> entries;
  // The count is the number of file ids returned with the cluster, so it measures its share of the
  // given files and not its overall size. The trailing {} leaves the strength empty until graded
  // fills it.
  for (const auto& cluster : people::clusters_among_files(faces, file_ids)) {
    entries.push_back({cluster.cluster_id, cluster.display_name,
                       static_cast<std::int64_t>(cluster.file_ids.size()), {}});
  }
  return graded(std::move(entries), [](const PersonCount& e) { return e.count; }, limit);
}

std::vector<PlaceCount> places_of_files(db::Connection& catalog,
                                        const std::vector<std::int64_t>& file_ids,
                                        std::int64_t limit) {
  std::vector<PlaceCount> entries;
  // The limit is not passed to the query: all places of the files are fetched, and graded makes
  // the cut after ranking.
  for (const auto& place : db::place_counts_of_files(catalog, file_ids)) {
    entries.push_back({place.location, place.label, place.count, {}});
  }
  return graded(std::move(entries), [](const PlaceCount& e) { return e.count; }, limit);
}

std::vector<CollectionLink> collections_of_files(collections::CollectionStore& store,
                                                 const std::vector<std::int64_t>& file_ids,
                                                 std::int64_t limit) {
  std::vector<CollectionLink> entries;
  // As with places, the query returns all collections sharing the files, and the limit is applied
  // in graded.
  for (const auto& share : collections::collections_among_files(store, file_ids)) {
    entries.push_back({share.collection_id, share.name, share.shared, {}});
  }
  return graded(std::move(entries), [](const CollectionLink& e) { return e.shared_photos; },
                limit);
}

// Reduces the catalog's rows to plain month and count pairs, so that they share seasons_of_months
// with the rows person_seasons gets from the people module.
std::vector<SeasonCount> seasons_of(const std::vector<db::MonthFileCount>& rows) {
  std::vector<std::pair<int, std::int64_t>> months;
  for (const auto& row : rows) months.emplace_back(row.month, row.count);
  return seasons_of_months(months);
}

std::vector<std::int64_t> member_ids(collections::CollectionStore& store, std::int64_t id) {
  return collections::member_file_ids(store, id);
}

}  // namespace

// ---- records ----

Row PersonLink::to_json() const {
  Row out = Row::object();
  out["cluster_id"] = cluster_id;
  out["display_name"] = display_name;
  out["shared_photos"] = shared_photos;
  out["first_seen_together"] = or_null(first_seen_together);
  out["last_seen_together"] = or_null(last_seen_together);
  // The strength is optional and comes out as null for an entry that has not been through graded.
  out["strength"] = or_null(strength);
  return out;
}

Row PersonPair::to_json() const {
  Row out = Row::object();
  out["a_id"] = a_id;
  out["a_name"] = a_name;
  out["b_id"] = b_id;
  out["b_name"] = b_name;
  out["shared_photos"] = shared_photos;
  out["strength"] = or_null(strength);
  return out;
}

Row PersonCount::to_json() const {
  Row out = Row::object();
  out["cluster_id"] = cluster_id;
  out["display_name"] = display_name;
  out["count"] = count;
  out["strength"] = or_null(strength);
  return out;
}

Row PlaceCount::to_json() const {
  Row out = Row::object();
  out["location"] = location;
  out["label"] = label;
  out["count"] = count;
  out["strength"] = or_null(strength);
  return out;
}

Row CollectionLink::to_json() const {
  Row out = Row::object();
  out["collection_id"] = collection_id;
  out["name"] = name;
  out["shared_photos"] = shared_photos;
  out["strength"] = or_null(strength);
  return out;
}

// The two ratios are written as stored; collection_overlaps has already rounded them to four
// decimals.
Row CollectionOverlap::to_json() const {
  Row out = Row::object();
  out["collection_id"] = collection_id;
  out["name"] = name;
  out["shared_photos"] = shared_photos;
  out["jaccard"] = jaccard;
  out["overlap"] = overlap;
  out["strength"] = or_null(strength);
  return out;
}

Row SeasonCount::to_json() const {
  Row out = Row::object();
  out["season"] = season;
  out["count"] = count;
  out["strength"] = or_null(strength);
  return out;
}

// There is no strength here, since year lists do not pass through graded.
Row YearCount::to_json() const {
  Row out = Row::object();
  out["year"] = year;
  out["count"] = count;
  return out;
}

Row NearDuplicateCluster::to_json() const {
  Row out = Row::object();
  out["group_id"] = group_id;
  out["group_type"] = group_type;
  out["member_count"] = member_count;
  out["total_size_bytes"] = total_size_bytes;
  out["strength"] = or_null(strength);
  return out;
}

Row EventCluster::to_json() const {
  Row out = Row::object();
  out["event_id"] = event_id;
  out["title"] = title;
  out["start_date"] = or_null(start_date);
  out["end_date"] = or_null(end_date);
  out["file_count"] = file_count;
  out["confidence"] = confidence;
  out["strength"] = or_null(strength);
  return out;
}

// The locations and collections lists are [] both when nothing was found and when
// person_relationships got no store to look in, so the output does not tell these cases apart.
Row PersonGraph::to_json() const {
  Row out = Row::object();
  out["cluster_id"] = cluster_id;
  out["name"] = or_null(name);
  out["display_name"] = display_name;
  out["image_count"] = image_count;
  out["people"] = list_json(people);
  out["years"] = list_json(years);
  out["seasons"] = list_json(seasons);
  out["locations"] = list_json(locations);
  out["collections"] = list_json(collections);
  return out;
}

// An empty people or collections list may likewise mean that location_relationships was called
// without that store.
Row PlaceGraph::to_json() const {
  Row out = Row::object();
  out["location"] = location;
  out["label"] = label;
  out["photo_count"] = photo_count;
  out["people"] = list_json(people);
  out["collections"] = list_json(collections);
  out["years"] = list_json(years);
  return out;
}

Row CollectionGraph::to_json() const {
  Row out = Row::object();
  out["collection_id"] = collection_id;
  out["name"] = name;
  out["kind"] = kind;
  // Null unless the collection is static; collection_relationships fills it for that kind alone.
  out["member_count"] = or_null(member_count);
  out["overlaps"] = list_json(overlaps);
  out["people"] = list_json(people);
  out["locations"] = list_json(locations);
  out["years"] = list_json(years);
  out["seasons"] = list_json(seasons);
  return out;
}

Row SimilarityGraph::to_json() const {
  Row out = Row::object();
  out["near_duplicate_clusters"] = list_json(near_duplicate_clusters);
  out["event_clusters"] = list_json(event_clusters);
  // These clusters are pushed as they are, without a to_json call, so list_json cannot be used for
  // them.
  Json visual = Json::array();
  for (const auto& cluster : visually_similar_clusters) visual.push_back(cluster);
  out["visually_similar_clusters"] = std::move(visual);
  // Fixed to false, in step with visually_similar_clusters(), which returns an empty list. With
  // the note, it tells a reader that the empty list does not mean a search found nothing.
  out["visually_similar_available"] = false;
  out["note"] = kVisuallySimilarNote;
  return out;
}

// ---- shared ----

std::vector<SeasonCount> seasons_of_months(
    const std::vector<std::pair<int, std::int64_t>>& months) {
  std::vector<SeasonCount> seasons;
  for (const auto& [month, count] : months) {
    const std::string season = season_for_month(month);
    // A month for which season_for_month gives an empty text is left out of all counts.
    if (season.empty()) continue;
    auto it = std::find_if(seasons.begin(), seasons.end(),
                           [&](const SeasonCount& s) { return s.season == season; });
    // Months of one season are merged: counts of 3 and 4 become a single entry of 7. The search is
    // linear, which is fine for a list holding one entry per season.
    if (it == seasons.end()) {
      seasons.push_back({season, count, {}});
    } else {
      it->count += count;
    }
  }
  // Grading waits until all months are merged, as the strengths compare season totals. The limit
  // equals the number of seasons, so the cut does not shorten the list.
  return graded(std::move(seasons), [](const SeasonCount& s) { return s.count; },
                static_cast<std::int64_t>(kSeasons.size()));
}

// ---- person ----

std::vector<PersonLink> person_people(db::Connection& faces, std::int64_t cluster_id,
                                      std::int64_t limit) {
  std::vector<PersonLink> entries;
  // The limit goes to the query as well as to graded, so the strengths are relative to the largest
  // count among the people the query returned.
  for (const auto& other : people::people_seen_with(faces, cluster_id, limit)) {
    entries.push_back({other.cluster_id, other.display_name, other.shared_files, other.first_seen,
                       other.last_seen, {}});
  }
  return graded(std::move(entries), [](const PersonLink& e) { return e.shared_photos; }, limit);
}

// Needs just the faces connection, and keeps the order in which cluster_timeline lists the years.
std::vector<YearCount> person_years(db::Connection& faces, std::int64_t cluster_id) {
  std::vector<YearCount> out;
  for (const auto& year : people::cluster_timeline(faces, cluster_id)) {
    out.push_back({year.year, year.count});
  }
  return out;
}

// Also works without the catalog. Rows may repeat a month, since seasons_of_months adds up
// whatever falls in the same season.
std::vector<SeasonCount> person_seasons(db::Connection& faces, std::int64_t cluster_id) {
  std::vector<std::pair<int, std::int64_t>> months;
  for (const auto& row : people::cluster_month_counts(faces, cluster_id)) {
    months.emplace_back(row.month, row.count);
  }
  return seasons_of_months(months);
}

std::vector<PlaceCount> person_locations(db::Connection& faces, db::Connection& catalog,
                                         std::int64_t cluster_id, std::int64_t limit) {
  // The person's files come from one connection and the places from another, so the two are joined
  // by handing over the file ids.
  return places_of_files(catalog, as_vector(people::file_ids_for_cluster(faces, cluster_id)),
                         limit);
}

std::vector<CollectionLink> person_collections(db::Connection& faces,
                                               collections::CollectionStore& collections,
                                               std::int64_t cluster_id, std::int64_t limit) {
  // Fetches the file ids itself, for callers wanting this list alone; person_relationships fetches
  // them once and shares them between its lists.
  return collections_of_files(collections,
                              as_vector(people::file_ids_for_cluster(faces, cluster_id)), limit);
}

std::optional<PersonGraph> person_relationships(std::int64_t cluster_id, db::Connection& faces,
                                                db::Connection* catalog,
                                                collections::CollectionStore* collections,
                                                std::int64_t limit) {
  const auto row = people::get_cluster_row(faces, cluster_id);
  // An unknown cluster ends here, before the other queries run, so nullopt is distinct from a
  // person with empty lists.
  if (!row) return std::nullopt;
  PersonGraph graph;
  graph.cluster_id = row->id;
  // The name stays optional and is null for an unnamed cluster, while display_name is built from
  // the name and the unknown_seq of the row.
  graph.name = row->name;
  graph.display_name = people::display_name_for(row->name, row->unknown_seq);
  graph.image_count = people::cluster_file_count(faces, cluster_id);
  graph.people = person_people(faces, cluster_id, limit);
  graph.years = person_years(faces, cluster_id);
  graph.seasons = person_seasons(faces, cluster_id);
  // People, years and seasons come from the faces connection; the file ids are needed only for the
  // optional stores, so they are fetched when at least one is given. A null pointer leaves its
  // list empty.
  if (catalog || collections) {
    const auto files = as_vector(people::file_ids_for_cluster(faces, cluster_id));
    if (catalog) graph.locations = places_of_files(*catalog, files, limit);
    if (collections) graph.collections = collections_of_files(*collections, files, limit);
  }
  return graph;
}

std::vector<PersonPair> frequent_pairs(db::Connection& faces, std::int64_t limit) {
  const auto pairs = people::frequent_cluster_pairs(faces, limit);
  // Returns before the display names of all clusters are loaded, which would be wasted work
  // without pairs.
  if (pairs.empty()) return {};
  const auto names = people::all_display_names(faces);
  const auto name_of = [&](std::int64_t id) {
    const auto it = names.find(id);
    // A cluster id without a display name gives "" and the pair is kept, so its count still takes
    // part in the grading.
    return it == names.end() ? std::string() : it->second;
  };
  std::vector<PersonPair> entries;
  entries.reserve(pairs.size());
  for (const auto& pair : pairs) {
    entries.push_back(
        {pair.a_id, name_of(pair.a_id), pair.b_id, name_of(pair.b_id), pair.shared_files, {}});
  }
  return graded(std::move(entries), [](const PersonPair& e) { return e.shared_photos; }, limit);
}

// ---- place ----

std::vector<std::int64_t> location_file_ids(db::Connection& catalog, std::string_view name) {
  // Keeps the ids and drops the label; location_relationships calls files_at_place directly
  // because it needs both.
  return db::files_at_place(catalog, name).file_ids;
}

std::vector<PersonCount> location_people(db::Connection& catalog, db::Connection& faces,
                                         std::string_view name, std::int64_t limit) {
  // The name is passed on as given; trimming and the test for a blank name belong to
  // location_relationships.
  return people_of_files(faces, location_file_ids(catalog, name), limit);
}

std::vector<CollectionLink> location_collections(db::Connection& catalog,
                                                 collections::CollectionStore& collections,
                                                 std::string_view name, std::int64_t limit) {
  return collections_of_files(collections, location_file_ids(catalog, name), limit);
}

std::vector<YearCount> location_years(db::Connection& catalog, std::string_view name) {
  // The place is resolved to file ids first, then the years of those files are counted, all on the
  // catalog connection.
  return years_of(db::effective_year_counts(catalog, location_file_ids(catalog, name)));
}

std::optional<PlaceGraph> location_relationships(std::string_view name, db::Connection& catalog,
                                                 db::Connection* faces,
                                                 collections::CollectionStore* collections,
                                                 std::int64_t limit) {
  const std::string trimmed = util::trim(name);
  // Only a blank name gives nullopt. A place whose file list is empty still gets a graph, with
  // photo_count 0.
  if (trimmed.empty()) return std::nullopt;
  // One lookup supplies the label, the photo count and the ids for all lists, so they describe the
  // same set of files.
  const db::PlaceFiles place = db::files_at_place(catalog, trimmed);
  PlaceGraph graph;
  graph.location = trimmed;
  graph.label = place.label;
  graph.photo_count = static_cast<std::int64_t>(place.file_ids.size());
  if (faces) graph.people = people_of_files(*faces, place.file_ids, limit);
  if (collections) graph.collections = collections_of_files(*collections, place.file_ids, limit);
  // The years are given in full; the limit applies to the people and to the collections,
  // separately.
  graph.years = years_of(db::effective_year_counts(catalog, place.file_ids));
  return graph;
}

// ---- collection ----

std::vector<CollectionOverlap> collection_overlaps(collections::CollectionStore& collections,
                                                   std::int64_t collection_id,
                                                   std::int64_t limit) {
  const auto others = collections::overlapping_collections(collections, collection_id, limit);
  // Without overlaps there is nothing to compare, so the collection's own size is not queried.
  if (others.empty()) return {};
  // The ratios compare sets, so the own size has to count distinct members; a file counted twice
  // would lower them.
  const std::int64_t own = collections::distinct_member_count(collections, collection_id);
  std::vector<CollectionOverlap> entries;
  entries.reserve(others.size());
  for (const auto& other : others) {
    // By the usual definitions, with 10 own members, 6 in the other and 4 shared, the Jaccard
    // index is 4 ÷ 12, stored as 0.3333, and the overlap coefficient is 4 ÷ 6, stored as 0.6667.
    entries.push_back({other.collection_id, other.name, other.shared,
                       round4(jaccard(own, other.size, other.shared)),
                       round4(overlap_coefficient(own, other.size, other.shared)),
                       {}});
  }
  // Ranking and strength follow the number of shared photos, not the ratios, so a large collection
  // sharing many files can precede a small one that is wholly contained.
  return graded(std::move(entries), [](const CollectionOverlap& e) { return e.shared_photos; },
                limit);
}

std::vector<PersonCount> collection_people(collections::CollectionStore& collections,
                                           db::Connection& faces, std::int64_t collection_id,
                                           std::int64_t limit) {
  // Each of these single-list functions reads the member ids anew; collection_relationships reads
  // them once for all its lists.
  return people_of_files(faces, member_ids(collections, collection_id), limit);
}

std::vector<PlaceCount> collection_locations(collections::CollectionStore& collections,
                                             db::Connection& catalog, std::int64_t collection_id,
                                             std::int64_t limit) {
  return places_of_files(catalog, member_ids(collections, collection_id), limit);
}

std::vector<SeasonCount> collection_seasons(collections::CollectionStore& collections,
                                            db::Connection& catalog, std::int64_t collection_id) {
  // The catalog counts the members by month, and seasons_of merges those months into ranked
  // seasons.
  return seasons_of(db::effective_month_counts(catalog, member_ids(collections, collection_id)));
}

std::vector<YearCount> collection_years(collections::CollectionStore& collections,
                                        db::Connection& catalog, std::int64_t collection_id) {
  return years_of(db::effective_year_counts(catalog, member_ids(collections, collection_id)));
}

std::optional<CollectionGraph> collection_relationships(std::int64_t collection_id,
                                                        collections::CollectionStore& collections,
                                                        db::Connection* catalog,
                                                        db::Connection* faces,
                                                        std::int64_t limit) {
  const auto collection = collections::get_collection(collections, collection_id);
  // An unknown id gives nullopt before any list is built; a collection without members still gets
  // a graph.
  if (!collection) return std::nullopt;
  CollectionGraph graph;
  graph.collection_id = collection_id;
  graph.name = collection->name;
  graph.kind = collection->kind;
  // For other kinds the count stays empty and is written as null instead of a number.
  if (collection->kind == collections::kKindStatic) graph.member_count = collection->member_count;
  // Needs the collection store alone, so the overlaps are filled even when both the catalog and
  // the faces are absent.
  graph.overlaps = collection_overlaps(collections, collection_id, limit);
  // Read once, so that people, places, years and seasons are all computed from the same list of
  // members.
  const auto members = member_ids(collections, collection_id);
  if (faces) graph.people = people_of_files(*faces, members, limit);
  if (catalog) {
    graph.locations = places_of_files(*catalog, members, limit);
    graph.years = years_of(db::effective_year_counts(*catalog, members));
    graph.seasons = seasons_of(db::effective_month_counts(*catalog, members));
  }
  return graph;
}

// ---- similarity ----

std::vector<NearDuplicateCluster> near_duplicate_clusters(db::Connection& catalog,
                                                          std::int64_t limit) {
  std::vector<NearDuplicateCluster> entries;
  for (const auto& group : db::largest_duplicate_groups(catalog, limit)) {
    entries.push_back(
        {group.group_id, group.group_type, group.member_count, group.total_size_bytes, {}});
  }
  // Groups are ranked and graded by their number of members; the total size is carried along for
  // display and does not affect the order.
  return graded(std::move(entries), [](const NearDuplicateCluster& e) { return e.member_count; },
                limit);
}

std::vector<EventCluster> event_clusters(db::Connection& catalog, std::int64_t limit) {
  std::vector<EventCluster> entries;
  for (const auto& event : db::largest_timeline_events(catalog, limit)) {
    entries.push_back({event.event_id, event.title, event.start_date, event.end_date,
                       event.file_count, event.confidence, {}});
  }
  // The file count decides the rank and the strength; the event's confidence is passed through
  // without influencing either.
  return graded(std::move(entries), [](const EventCluster& e) { return e.file_count; }, limit);
}

// Returns a constant empty list; a change here also needs the fixed availability flag and the note
// in SimilarityGraph::to_json to change.
std::vector<VisualCluster> visually_similar_clusters() { return {}; }

SimilarityGraph similarity_relationships(db::Connection& catalog, std::int64_t limit) {
  SimilarityGraph graph;
  // The limit applies to each list separately, so a limit of 10 allows up to 10 duplicate groups
  // and 10 events.
  graph.near_duplicate_clusters = near_duplicate_clusters(catalog, limit);
  graph.event_clusters = event_clusters(catalog, limit);
  graph.visually_similar_clusters = visually_similar_clusters();
  return graph;
}

}  // namespace lumatrove::graph
