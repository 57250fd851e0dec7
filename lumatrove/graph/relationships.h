// The relationship views: who appears with a person, the places, collections, years and seasons
// of a person, a place or a collection, the pairs of people seen together most, and the clusters
// of similar files (duplicate groups and stored timeline events).
//
// Three databases take part (the catalog, the face store, the collections store), and nothing
// joins across them: a set of file ids is read from one and counted in another in chunks. The
// caller owns and passes the connections; an optional one that is absent (nullptr) leaves the
// lists that need it empty. Whether a face store applies to the catalog is the caller's question.
// Everything only reads and keeps no state; database failures (SqliteError) reach the caller.
// Ranked lists are largest first and carry a strength label relative to their largest count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::graph {

inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kDefaultClusterLimit = 50;
inline constexpr const char* kVisuallySimilarNote =
    "Visually-similar clustering becomes available once an embedding similarity pass has run; "
    "near-duplicate and event clusters use metadata already present.";

using Strength = std::optional<std::string>;  // nothing: a count of 0

// Another person photographed with the subject.
struct PersonLink {
  std::int64_t cluster_id = 0;
  std::string display_name;
  std::int64_t shared_photos = 0;
  std::optional<std::int64_t> first_seen_together{};  // epoch seconds
  std::optional<std::int64_t> last_seen_together{};
  Strength strength{};
  // {"cluster_id", "display_name", "shared_photos", "first_seen_together",
  //  "last_seen_together", "strength"}
  Row to_json() const;
};

// Two people seen in the same files; a_id < b_id.
struct PersonPair {
  std::int64_t a_id = 0;
  std::string a_name;  // "" for a cluster that no longer exists
  std::int64_t b_id = 0;
  std::string b_name;
  std::int64_t shared_photos = 0;
  Strength strength{};
  Row to_json() const;  // {"a_id", "a_name", "b_id", "b_name", "shared_photos", "strength"}
};

// A person among a set of files.
struct PersonCount {
  std::int64_t cluster_id = 0;
  std::string display_name;
  std::int64_t count = 0;
  Strength strength{};
  Row to_json() const;  // {"cluster_id", "display_name", "count", "strength"}
};

// A place among a set of files.
struct PlaceCount {
  std::string location;
  std::string label;
  std::int64_t count = 0;
  Strength strength{};
  Row to_json() const;  // {"location", "label", "count", "strength"}
};

// A collection holding some of a set of files.
struct CollectionLink {
  std::int64_t collection_id = 0;
  std::string name;
  std::int64_t shared_photos = 0;
  Strength strength{};
  Row to_json() const;  // {"collection_id", "name", "shared_photos", "strength"}
};

// A collection sharing member files with the subject collection.
struct CollectionOverlap {
  std::int64_t collection_id = 0;
  std::string name;
  std::int64_t shared_photos = 0;
  double jaccard = 0.0;  // rounded to 4 decimals
  double overlap = 0.0;  // rounded to 4 decimals
  Strength strength{};
  // {"collection_id", "name", "shared_photos", "jaccard", "overlap", "strength"}
  Row to_json() const;
};

struct SeasonCount {
  std::string season;
  std::int64_t count = 0;
  Strength strength{};
  Row to_json() const;  // {"season", "count", "strength"}
};

// Unranked, ascending by year.
struct YearCount {
  std::string year;
  std::int64_t count = 0;
  Row to_json() const;  // {"year", "count"}
};

struct NearDuplicateCluster {
  std::int64_t group_id = 0;
  std::string group_type;
  std::int64_t member_count = 0;
  std::int64_t total_size_bytes = 0;
  Strength strength{};
  Row to_json() const;  // {"group_id", "group_type", "member_count", "total_size_bytes", "strength"}
};

struct EventCluster {
  std::int64_t event_id = 0;
  std::string title;
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  std::int64_t file_count = 0;
  std::string confidence;
  Strength strength{};
  // {"event_id", "title", "start_date", "end_date", "file_count", "confidence", "strength"}
  Row to_json() const;
};

// A set of visually similar files (as file ids); none are formed yet.
using VisualCluster = std::vector<std::int64_t>;

struct PersonGraph {
  std::int64_t cluster_id = 0;
  std::optional<std::string> name{};  // as stored
  std::string display_name;
  std::int64_t image_count = 0;  // distinct files with the person
  std::vector<PersonLink> people;
  std::vector<YearCount> years;
  std::vector<SeasonCount> seasons;
  std::vector<PlaceCount> locations;
  std::vector<CollectionLink> collections;
  // Members in the order of the fields.
  Row to_json() const;
};

struct PlaceGraph {
  std::string location;  // the name asked for, trimmed
  std::string label;
  std::int64_t photo_count = 0;  // matching active files
  std::vector<PersonCount> people;
  std::vector<CollectionLink> collections;
  std::vector<YearCount> years;
  Row to_json() const;  // members in the order of the fields
};

struct CollectionGraph {
  std::int64_t collection_id = 0;
  std::string name;
  std::string kind;
  std::optional<std::int64_t> member_count{};  // static collections only
  std::vector<CollectionOverlap> overlaps;
  std::vector<PersonCount> people;
  std::vector<PlaceCount> locations;
  std::vector<YearCount> years;
  std::vector<SeasonCount> seasons;
  Row to_json() const;  // members in the order of the fields
};

struct SimilarityGraph {
  std::vector<NearDuplicateCluster> near_duplicate_clusters;
  std::vector<EventCluster> event_clusters;
  std::vector<VisualCluster> visually_similar_clusters;  // always empty
  // {"near_duplicate_clusters", "event_clusters", "visually_similar_clusters",
  //  "visually_similar_available" (false), "note"}
  Row to_json() const;
};

// ---- payloads ----

// The person graph of a face cluster, or nothing when the cluster does not exist. Locations need
// the catalog, collections the collections store.
std::optional<PersonGraph> person_relationships(std::int64_t cluster_id, db::Connection& faces,
                                                db::Connection* catalog = nullptr,
                                                collections::CollectionStore* collections = nullptr,
                                                std::int64_t limit = kDefaultLimit);

// The place graph of a place name, or nothing for a name that is blank after trimming. People
// need the face store, collections the collections store.
std::optional<PlaceGraph> location_relationships(std::string_view name, db::Connection& catalog,
                                                 db::Connection* faces = nullptr,
                                                 collections::CollectionStore* collections = nullptr,
                                                 std::int64_t limit = kDefaultLimit);

// The collection graph, or nothing when the collection does not exist. People need the face
// store; locations, years and seasons the catalog. All of it rests on stored member rows, so a
// dynamic collection has empty lists.
std::optional<CollectionGraph> collection_relationships(std::int64_t collection_id,
                                                        collections::CollectionStore& collections,
                                                        db::Connection* catalog = nullptr,
                                                        db::Connection* faces = nullptr,
                                                        std::int64_t limit = kDefaultLimit);

// The pairs of people seen in the most files, by shared files descending, then a_id, then b_id;
// at most `limit`.
std::vector<PersonPair> frequent_pairs(db::Connection& faces, std::int64_t limit = kDefaultLimit);

// Near-duplicate and event clusters, at most `limit` of each.
SimilarityGraph similarity_relationships(db::Connection& catalog,
                                         std::int64_t limit = kDefaultClusterLimit);

// ---- parts of the person graph ----

// Others in the person's files, by shared files descending, then their sequence number.
std::vector<PersonLink> person_people(db::Connection& faces, std::int64_t cluster_id,
                                      std::int64_t limit = kDefaultLimit);
// The person's distinct files per UTC year of appearance, ascending.
std::vector<YearCount> person_years(db::Connection& faces, std::int64_t cluster_id);
// The person's distinct files per season of the UTC month of appearance.
std::vector<SeasonCount> person_seasons(db::Connection& faces, std::int64_t cluster_id);
// The places of the person's files (place texts read from the catalog).
std::vector<PlaceCount> person_locations(db::Connection& faces, db::Connection& catalog,
                                         std::int64_t cluster_id,
                                         std::int64_t limit = kDefaultLimit);
// The collections holding the person's files.
std::vector<CollectionLink> person_collections(db::Connection& faces,
                                               collections::CollectionStore& collections,
                                               std::int64_t cluster_id,
                                               std::int64_t limit = kDefaultLimit);

// ---- parts of the place graph (a blank name gives empty lists) ----

// The active files whose place text is the name or begins with it and a space (compared without
// regard to case, any script), ascending, at most 200000.
std::vector<std::int64_t> location_file_ids(db::Connection& catalog, std::string_view name);
std::vector<PersonCount> location_people(db::Connection& catalog, db::Connection& faces,
                                         std::string_view name, std::int64_t limit = kDefaultLimit);
std::vector<CollectionLink> location_collections(db::Connection& catalog,
                                                 collections::CollectionStore& collections,
                                                 std::string_view name,
                                                 std::int64_t limit = kDefaultLimit);
// Those files per UTC year of their effective date, ascending.
std::vector<YearCount> location_years(db::Connection& catalog, std::string_view name);

// ---- parts of the collection graph (stored member rows only) ----

std::vector<CollectionOverlap> collection_overlaps(collections::CollectionStore& collections,
                                                   std::int64_t collection_id,
                                                   std::int64_t limit = kDefaultLimit);
std::vector<PersonCount> collection_people(collections::CollectionStore& collections,
                                           db::Connection& faces, std::int64_t collection_id,
                                           std::int64_t limit = kDefaultLimit);
std::vector<PlaceCount> collection_locations(collections::CollectionStore& collections,
                                             db::Connection& catalog, std::int64_t collection_id,
                                             std::int64_t limit = kDefaultLimit);
// Distinct active dated member files per season of the UTC month of their effective date.
std::vector<SeasonCount> collection_seasons(collections::CollectionStore& collections,
                                            db::Connection& catalog, std::int64_t collection_id);
// The same per UTC year, ascending.
std::vector<YearCount> collection_years(collections::CollectionStore& collections,
                                        db::Connection& catalog, std::int64_t collection_id);

// ---- parts of the similarity view ----

// Duplicate groups of at least 2 members, by member count descending, then id.
std::vector<NearDuplicateCluster> near_duplicate_clusters(db::Connection& catalog,
                                                          std::int64_t limit = kDefaultClusterLimit);
// Stored timeline events, by file count descending, then id.
std::vector<EventCluster> event_clusters(db::Connection& catalog,
                                         std::int64_t limit = kDefaultClusterLimit);
// Always empty: no embedding similarity pass forms clusters yet.
std::vector<VisualCluster> visually_similar_clusters();

// ---- shared by the three subjects ----

// (month 1..12, count) rows folded into seasons, summed, ranked (ties in the order met) and
// graded; months outside 1..12 are skipped. Pure.
std::vector<SeasonCount> seasons_of_months(const std::vector<std::pair<int, std::int64_t>>& months);

}  // namespace lumatrove::graph
