// The face cluster store "face_clusters.db": person clusters, the detected faces filed into them,
// and which files each face model has scanned.
//
// Every operation but the path, open, delete and name helpers takes an open store connection
// first; each user opens its own connection. create_cluster, add_face_instance and assign_name
// commit at once; record_scan does not. Database failures throw SqliteError. File ids are the
// catalog's; the store records which catalog they belong to (store_file.h), and a caller applies
// no row to its files while belongs_to_other_catalog answers true.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/people/store_file.h"
#include "lumatrove/util/host.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::people {

inline constexpr const char* kFacesDbFileName = "face_clusters.db";

// The cluster list orders; the first is the default and stands in for any other name.
inline constexpr std::array<const char*, 4> kValidSorts = {"most_photos", "newest", "oldest",
                                                           "alphabetical"};
inline constexpr std::int64_t kCoOccurringDefaultLimit = 20;
inline constexpr std::int64_t kClusterFilesDefaultLimit = 500;

// `path` when given, else kFacesDbFileName in the application-support directory of `env`.
// Creates nothing.
fs::path resolve_faces_db_path(const std::optional<fs::path>& path = std::nullopt,
                               const Env& env = process_env());

// Opens the store at resolve_faces_db_path(path), creating the folder, the file and its tables
// when absent (open_store). Throws what open_store throws.
db::Connection open_faces_db(const std::optional<fs::path>& path = std::nullopt);

// Deletes all face data: the store at resolve_faces_db_path(path) and its companion files
// (delete_store_files); true when anything existed. The next open makes an empty store. Call it
// while no face scan runs. Throws std::filesystem::filesystem_error.
bool delete_faces_db(const std::optional<fs::path>& path = std::nullopt);

// The cluster's name trimmed when it is not blank, else "Unknown #" and `unknown_seq`. Pure.
std::string display_name_for(const std::optional<std::string>& name, std::int64_t unknown_seq);

// One face_clusters row.
struct FaceCluster {
  std::int64_t id = 0;
  std::int64_t unknown_seq = 0;
  std::optional<std::string> name{};
  std::optional<std::string> model_name{};
  std::string created_at;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string updated_at;
};

// A face's box in whole pixels of the image in display orientation; stored as "x,y,w,h".
struct FaceBox {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
};

// One detected face to file into a cluster.
struct NewFaceInstance {
  std::int64_t cluster_id = 0;
  std::int64_t file_id = 0;
  std::optional<std::string> file_path{};
  std::optional<std::int64_t> drive_id{};
  std::optional<std::int64_t> appeared_at{};  // epoch seconds: the file's modification time
  std::optional<FaceBox> bbox{};
  std::optional<models::EmbeddingBlob> embedding{};
  bool representative = false;
};

// A cluster with its statistics, as listed.
struct ClusterSummary {
  std::int64_t cluster_id = 0;
  std::optional<std::string> name{};
  std::string display_name;
  std::int64_t image_count = 0;  // distinct files
  std::optional<std::int64_t> first_seen{};
  std::optional<std::int64_t> last_seen{};
  std::optional<std::int64_t> representative_file_id{};
  std::optional<std::string> representative_file_path{};

  // {"cluster_id", "name", "display_name", "image_count", "first_seen", "last_seen",
  //  "representative_file_id", "representative_file_path"}, absent values null.
  Row to_json() const;
};

// Distinct files of a cluster in one UTC year.
struct YearCount {
  std::string year;  // four digits
  std::int64_t count = 0;
  Row to_json() const;  // {"year", "count"}
};

// Distinct files of a cluster on one repository.
struct RepositoryCount {
  std::int64_t drive_id = 0;
  std::int64_t count = 0;
  Row to_json() const;  // {"drive_id", "count"}
};

// Another cluster seen in the same files, with the number of files shared.
struct CoOccurrence {
  std::int64_t cluster_id = 0;
  std::string display_name;
  std::int64_t count = 0;
  Row to_json() const;  // {"cluster_id", "display_name", "count"}
};

// One distinct file of a cluster.
struct ClusterFile {
  std::int64_t file_id = 0;
  std::optional<std::string> file_path{};     // the largest path among the file's faces
  std::optional<std::int64_t> appeared_at{};  // the earliest appearance
  Row to_json() const;                        // {"file_id", "file_path", "appeared_at"}
};

// Everything the person page shows of one cluster.
struct ClusterDetail {
  std::int64_t cluster_id = 0;
  std::optional<std::string> name{};
  std::string display_name;
  std::int64_t image_count = 0;
  std::optional<std::int64_t> representative_file_id{};
  std::optional<std::string> representative_file_path{};
  std::vector<ClusterFile> files;
  std::vector<YearCount> timeline;
  std::vector<RepositoryCount> repositories;
  std::vector<CoOccurrence> co_occurring;

  // Members in the order of the fields, lists as arrays of their entries.
  Row to_json() const;
};

// A cluster's mean descriptor.
struct ClusterCentroid {
  std::int64_t cluster_id = 0;
  std::vector<double> vec;
};

// A new cluster numbered one above the largest unknown_seq (1 in an empty store), its name
// trimmed (null when blank); returns its id. Commits.
std::int64_t create_cluster(db::Connection& conn,
                            const std::optional<std::string>& name = std::nullopt,
                            const std::optional<std::string>& model_name = std::nullopt);

// Files one face; returns the instance id. Commits.
std::int64_t add_face_instance(db::Connection& conn, const NewFaceInstance& face);

// Stores the trimmed name, or null for an absent or blank one (the cluster shows as "Unknown #N"
// again), and the update time; false when no such cluster exists. Commits.
bool assign_name(db::Connection& conn, std::int64_t cluster_id,
                 const std::optional<std::string>& name);

// The cluster's row, or nothing. Read only.
std::optional<FaceCluster> get_cluster_row(db::Connection& conn, std::int64_t cluster_id);

// Every cluster, also those without faces, in the order of `sort` (one of kValidSorts; any other
// counts as "most_photos"), ties by lower-cased display name. Read only.
std::vector<ClusterSummary> list_clusters(db::Connection& conn,
                                          std::string_view sort = "most_photos");

// The file ids of the cluster's faces. Read only.
std::set<std::int64_t> file_ids_for_cluster(db::Connection& conn, std::int64_t cluster_id);

// Distinct files per UTC year of appearance, ascending; faces without a date are left out.
std::vector<YearCount> cluster_timeline(db::Connection& conn, std::int64_t cluster_id);

// Distinct files per repository, most first, then by drive id; faces without a drive left out.
std::vector<RepositoryCount> cluster_repositories(db::Connection& conn, std::int64_t cluster_id);

// The other clusters with faces in the cluster's files, by shared files descending, then
// unknown_seq; at most `limit` (none below 0).
std::vector<CoOccurrence> co_occurring_clusters(db::Connection& conn, std::int64_t cluster_id,
                                                std::int64_t limit = kCoOccurringDefaultLimit);

// The cluster's detail with at most `file_limit` files (none below 0), or nothing when it does
// not exist. Read only.
std::optional<ClusterDetail> get_cluster_detail(
    db::Connection& conn, std::int64_t cluster_id,
    std::int64_t file_limit = kClusterFilesDefaultLimit);

// The cluster a person term names: "Unknown #N" / "unknown#N" (any case; all digits of the term
// read as one number) selects by number alone; any other term, the first named cluster in id
// order whose normalised name equals the term's. Nothing for a blank term or no match. Read only.
std::optional<std::int64_t> resolve_cluster_by_name(db::Connection& conn, std::string_view name);

// The files of the cluster the name resolves to; empty when it resolves to none. Read only.
std::set<std::int64_t> file_ids_for_person(db::Connection& conn, std::string_view name);

// Nothing (no restriction) when every name is blank or none is given; otherwise the files in
// which every named person appears, empty as soon as one name resolves to no cluster. Read only.
std::optional<std::set<std::int64_t>> file_ids_for_persons(db::Connection& conn,
                                                           const std::vector<std::string>& names);

// The box of the cluster's face in the file (a representative face first, then the first filed),
// or nothing when none of its faces there has a readable box. Read only.
std::optional<FaceBox> face_box_in_file(db::Connection& conn, std::int64_t cluster_id,
                                        std::int64_t file_id);

// The files with a scan record of `model_name`. Read only.
std::set<std::int64_t> scanned_file_ids(db::Connection& conn, std::string_view model_name);

// Inserts or replaces the file's scan record of the model, scanned now. Does not commit.
void record_scan(db::Connection& conn, std::int64_t file_id, std::string_view model_name,
                 std::int64_t faces_found);

// The mean descriptor of each cluster whose model is `model_name` or null, over its faces'
// decodable descriptors (a blob that is not whole little-endian 32-bit floats, or whose length
// differs from the cluster's first, is passed over), in cluster id order; clusters without one are
// left out. Read only.
std::vector<ClusterCentroid> cluster_centroids(db::Connection& conn, std::string_view model_name);

}  // namespace lumatrove::people
