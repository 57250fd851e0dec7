// The face cluster store: schema, cluster and face writes, the people views' aggregates, person
// term resolution and the face scan's records.
#include "lumatrove/people/face_store.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>

#include "lumatrove/people/row_values.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::people {

namespace {

using detail::int_of;
using detail::int_or_none;
using detail::or_null;
using detail::text_of;
using detail::text_or_none;

// Creates and queries a SQLite store that groups faces found in files into clusters, which may
// carry a person's name. A cluster is created first, faces are then added under its id, and
// face_scans notes which files a model has looked at. The reads aggregate face_instances, counting
// distinct files and not faces, and get_cluster_detail is put together from the smaller queries. A
// person term is resolved to a cluster id and then to file ids, which are intersected when several
// people are asked for.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS face_clusters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    unknown_seq INTEGER NOT NULL,
    name TEXT,
    model_name TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_cluster_seq ON face_clusters(unknown_seq);
CREATE TABLE IF NOT EXISTS face_instances (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cluster_id INTEGER NOT NULL REFERENCES face_clusters(id),
    file_id INTEGER NOT NULL,
    file_path TEXT,
    drive_id INTEGER,
    appeared_at INTEGER,
    bbox TEXT,
    embedding BLOB,
    is_representative INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_face_inst_cluster ON face_instances(cluster_id);
CREATE INDEX IF NOT EXISTS idx_face_inst_file ON face_instances(file_id);
CREATE TABLE IF NOT EXISTS face_scans (
    file_id INTEGER NOT NULL,
    model_name TEXT NOT NULL,
    scanned_at TEXT NOT NULL,
    faces_found INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (file_id, model_name)
);
)sql";

// The preferred picture: marked faces first, then dated before undated, the earliest, the
// lowest file id.
constexpr const char* kRepresentativeSql =
    "SELECT file_id, file_path FROM face_instances WHERE cluster_id = ?"
    " ORDER BY is_representative DESC, appeared_at IS NULL, appeared_at, file_id, id LIMIT 1";

struct Representative {
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> file_path{};
};

Representative representative_of(db::Connection& conn, std::int64_t cluster_id) {
  // `appeared_at IS NULL` sorts as 0 for dated and 1 for undated faces; without it SQLite would
  // put the null times first. A cluster without faces has no row, and both members stay absent.
  const auto row = conn.query_one(kRepresentativeSql, {cluster_id});
  if (!row) return {};
  return {int_or_none(*row, "file_id"), text_or_none(*row, "file_path")};
}

// Blank text counts as no name: "  " gives nothing and " Ann " gives "Ann". create_cluster and
// assign_name store names through this, and display_name_for applies it again on reading, so a
// blank name in a row is still shown as a number.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string trimmed = util::trim(*name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The statement must select a non-null integer id as its first column; other columns are ignored.
std::set<std::int64_t> id_set(db::Connection& conn, std::string_view sql,
                              const db::Params& params) {
  std::set<std::int64_t> ids;
  conn.for_each(sql, params, [&](const Row& row) { ids.insert(row.front().get<std::int64_t>()); });
  return ids;
}

// Every decimal digit of `text` (any script), in order, as one number; nothing without a digit
// or when the number does not fit.
struct DigitScan {
  // Separates text without a digit from digits too large to fit. `value` is absent in both cases,
  // but resolve_cluster_by_name goes on to compare names in the first and gives up in the second.
  bool any = false;
  std::optional<std::int64_t> value{};
};

DigitScan digits_of(std::string_view text) {
  std::string digits;
  // Code points are tested one at a time, and those that are not digits are dropped without ending
  // the number, so "#1 2" reads as 12.
  for (const char32_t cp : util::utf8_to_u32(text)) {
    std::string one;
    util::append_utf8(one, cp);
    if (util::parse_decimal_digits(one)) digits += one;
  }
  if (digits.empty()) return {};
  return {true, util::parse_decimal_digits(digits)};
}

template <typename Entry>
Json array_of(const std::vector<Entry>& entries) {
  // An explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.to_json());
  return out;
}

}  // namespace

fs::path resolve_faces_db_path(const std::optional<fs::path>& path, const Env& env) {
  // An empty path counts as not given. Opening and deleting both resolve through here, so the same
  // argument names the same file for both.
  if (path && !path->empty()) return *path;
  return paths::app_support_dir(env) / kFacesDbFileName;
}

db::Connection open_faces_db(const std::optional<fs::path>& path) {
  // The schema's statements all say IF NOT EXISTS, so running them on an existing store leaves its
  // tables as they are; for the same reason a column added to the text does not reach a table that
  // already exists.
  return open_store(resolve_faces_db_path(path), kSchema);
}

bool delete_faces_db(const std::optional<fs::path>& path) {
  return delete_store_files(resolve_faces_db_path(path));
}

std::string display_name_for(const std::optional<std::string>& name, std::int64_t unknown_seq) {
  // A blank name with number 7 shows as "Unknown #7", a form that resolve_cluster_by_name accepts
  // back.
  if (auto trimmed = trimmed_or_none(name)) return *trimmed;
  return "Unknown #" + std::to_string(unknown_seq);
}

Row ClusterSummary::to_json() const {
  // Absent values are written as null, so the set of keys is the same for each cluster.
  return Row{{"cluster_id", cluster_id},
             {"name", or_null(name)},
             {"display_name", display_name},
             {"image_count", image_count},
             {"first_seen", or_null(first_seen)},
             {"last_seen", or_null(last_seen)},
             {"representative_file_id", or_null(representative_file_id)},
             {"representative_file_path", or_null(representative_file_path)}};
}

Row YearCount::to_json() const {
  return Row{{"year", year}, {"count", count}};
}

Row RepositoryCount::to_json() const {
  return Row{{"drive_id", drive_id}, {"count", count}};
}

Row CoOccurrence::to_json() const {
  return Row{{"cluster_id", cluster_id}, {"display_name", display_name}, {"count", count}};
}

Row ClusterFile::to_json() const {
  return Row{{"file_id", file_id},
             {"file_path", or_null(file_path)},
             {"appeared_at", or_null(appeared_at)}};
}

Row ClusterDetail::to_json() const {
  return Row{{"cluster_id", cluster_id},
             {"name", or_null(name)},
             {"display_name", display_name},
             {"image_count", image_count},
             {"representative_file_id", or_null(representative_file_id)},
             {"representative_file_path", or_null(representative_file_path)},
             {"files", array_of(files)},
             {"timeline", array_of(timeline)},
             {"repositories", array_of(repositories)},
             {"co_occurring", array_of(co_occurring)}};
}

// The new number is one above the highest in the table, or 1 when it is empty: after 1, 2 and 5
// comes 6, and gaps are not filled. MAX without GROUP BY gives exactly one row even for an empty
// table, so the SELECT always supplies a row to insert.
std::int64_t create_cluster(db::Connection& conn, const std::optional<std::string>& name,
                            const std::optional<std::string>& model_name) {
  const std::string now = util::utc_iso_now();
  // The number is taken inside the insert, under its write lock, so two scans of one store never
  // draw the same one.
  conn.execute(
      "INSERT INTO face_clusters (unknown_seq, name, model_name, created_at, updated_at)"
      " SELECT COALESCE(MAX(unknown_seq), 0) + 1, ?, ?, ?, ? FROM face_clusters",
      {or_null(trimmed_or_none(name)), or_null(model_name), now, now});
  // Has to be read before another insert on this connection replaces it.
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

std::int64_t add_face_instance(db::Connection& conn, const NewFaceInstance& face) {
  Json bbox = nullptr;
  if (face.bbox) {
    // Stored as "x,y,w,h", for example "10,20,64,64"; face_box_in_file splits this text again, so
    // the two must change together.
    bbox = std::to_string(face.bbox->x) + "," + std::to_string(face.bbox->y) + "," +
           std::to_string(face.bbox->w) + "," + std::to_string(face.bbox->h);
  }
  Json embedding = nullptr;
  // Wrapped as binary, since cluster_centroids passes over any embedding that does not read back
  // as binary.
  if (face.embedding) embedding = Json::binary(*face.embedding);
  conn.execute(
      "INSERT INTO face_instances (cluster_id, file_id, file_path, drive_id, appeared_at, bbox,"
      " embedding, is_representative, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {face.cluster_id, face.file_id, or_null(face.file_path), or_null(face.drive_id),
       or_null(face.appeared_at), bbox, embedding, face.representative ? 1 : 0,
       util::utc_iso_now()});
  const std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

// An absent or blank name clears the stored one, and the cluster is shown by its number again. The
// result is false only when no row has this id; giving the same name again still counts, because
// SQLite counts matched rows.
bool assign_name(db::Connection& conn, std::int64_t cluster_id,
                 const std::optional<std::string>& name) {
  const auto changed =
      conn.execute("UPDATE face_clusters SET name = ?, updated_at = ? WHERE id = ?",
                   {or_null(trimmed_or_none(name)), util::utc_iso_now(), cluster_id});
  conn.commit();
  return changed > 0;
}

std::optional<FaceCluster> get_cluster_row(db::Connection& conn, std::int64_t cluster_id) {
  const auto row = conn.query_one(
      "SELECT id, unknown_seq, name, model_name, created_at, updated_at FROM face_clusters"
      " WHERE id = ?",
      {cluster_id});
  if (!row) return std::nullopt;
  // The values are positional, so their order must follow the members of FaceCluster; two swapped
  // values of the same type would still compile.
  return FaceCluster{int_of(*row, "id"),          int_of(*row, "unknown_seq"),
                     text_or_none(*row, "name"),  text_or_none(*row, "model_name"),
                     text_of(*row, "created_at"), text_of(*row, "updated_at")};
}

std::vector<ClusterSummary> list_clusters(db::Connection& conn, std::string_view sort) {
  std::vector<ClusterSummary> clusters;
  // The LEFT JOIN keeps clusters that have no faces: their count is 0 and both dates are absent.
  conn.for_each(
      "SELECT c.id AS id, c.name AS name, c.unknown_seq AS unknown_seq,"
      " COUNT(DISTINCT i.file_id) AS image_count, MIN(i.appeared_at) AS first_seen,"
      " MAX(i.appeared_at) AS last_seen"
      " FROM face_clusters c LEFT JOIN face_instances i ON i.cluster_id = c.id"
      " GROUP BY c.id ORDER BY c.id",
      {}, [&](const Row& row) {
        ClusterSummary s;
        s.cluster_id = int_of(row, "id");
        s.name = text_or_none(row, "name");
        s.display_name = display_name_for(s.name, int_of(row, "unknown_seq"));
        s.image_count = int_of(row, "image_count");
        s.first_seen = int_or_none(row, "first_seen");
        s.last_seen = int_or_none(row, "last_seen");
        clusters.push_back(std::move(s));
      });
  // The preferred picture needs an ordering of its own, so it takes one more query per cluster,
  // run after the listing has been read to its end.
  for (auto& s : clusters) {
    const auto rep = representative_of(conn, s.cluster_id);
    s.representative_file_id = rep.file_id;
    s.representative_file_path = rep.file_path;
  }

  // Sort keys are lower-cased once and paired with pointers into `clusters`, so nothing may be
  // added to or removed from that vector until the entries are moved out below. Rows arrived by id
  // and the sorts are stable, so full ties stay in id order.
  std::vector<std::pair<std::string, ClusterSummary*>> keyed;
  keyed.reserve(clusters.size());
  for (auto& s : clusters) keyed.emplace_back(util::to_lower(s.display_name), &s);
  const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Dated before undated; among dated, `earlier_first` says which way.
  const auto by_date = [](const std::optional<std::int64_t>& a,
                          const std::optional<std::int64_t>& b, bool earlier_first) -> int {
    // Undated entries are settled before any direction applies, which puts them last for both
    // "newest" and "oldest". For times 100 and 200 the result is -1 when earlier comes first, and
    // 1 otherwise.
    if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
    if (!a || *a == *b) return 0;
    return (*a < *b) == earlier_first ? -1 : 1;
  };
  if (sort == "alphabetical") {
    std::stable_sort(keyed.begin(), keyed.end(), by_name);
  } else if (sort == "newest" || sort == "oldest") {
    const bool oldest = sort == "oldest";
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      // The two orders use different ends of the range: "oldest" goes by first appearance and
      // "newest" by the last, so one is not simply the reverse of the other. Equal dates fall back
      // to the name.
      const int c = oldest ? by_date(a.second->first_seen, b.second->first_seen, true)
                           : by_date(a.second->last_seen, b.second->last_seen, false);
      return c != 0 ? c < 0 : a.first < b.first;
    });
  } else {
    // Any other sort word, a misspelt one included, lands here: most files first, then by name.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second->image_count != b.second->image_count) {
        return a.second->image_count > b.second->image_count;
      }
      return a.first < b.first;
    });
  }
  std::vector<ClusterSummary> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, s] : keyed) sorted.push_back(std::move(*s));
  return sorted;
}

std::set<std::int64_t> file_ids_for_cluster(db::Connection& conn, std::int64_t cluster_id) {
  return id_set(conn, "SELECT DISTINCT file_id FROM face_instances WHERE cluster_id = ?",
                {cluster_id});
}

std::vector<YearCount> cluster_timeline(db::Connection& conn, std::int64_t cluster_id) {
  std::vector<YearCount> years;
  // Years are cut in UTC, so a picture taken late on 31 December west of Greenwich can count for
  // the next year. A time that strftime cannot express gives a null year, which HAVING drops. A
  // file whose faces are dated in two years counts in both.
  conn.for_each(
      "SELECT strftime('%Y', appeared_at, 'unixepoch') AS year, COUNT(DISTINCT file_id) AS count"
      " FROM face_instances WHERE cluster_id = ? AND appeared_at IS NOT NULL"
      " GROUP BY year HAVING year IS NOT NULL ORDER BY year",
      {cluster_id}, [&](const Row& row) {
        years.push_back({text_of(row, "year"), int_of(row, "count")});
      });
  return years;
}

std::vector<RepositoryCount> cluster_repositories(db::Connection& conn, std::int64_t cluster_id) {
  std::vector<RepositoryCount> repositories;
  // Faces without a drive are left out, so the counts can add up to less than the cluster's image
  // count.
  conn.for_each(
      "SELECT drive_id, COUNT(DISTINCT file_id) AS count FROM face_instances"
      " WHERE cluster_id = ? AND drive_id IS NOT NULL"
      " GROUP BY drive_id ORDER BY count DESC, drive_id",
      {cluster_id}, [&](const Row& row) {
        repositories.push_back({int_of(row, "drive_id"), int_of(row, "count")});
      });
  return repositories;
}

std::vector<CoOccurrence> co_occurring_clusters(db::Connection& conn, std::int64_t cluster_id,
                                                std::int64_t limit) {
  std::vector<CoOccurrence> others;
  // The id is bound twice, once to leave the cluster itself out and once to select its files. A
  // negative limit becomes 0, since SQLite would take it as no limit.
  conn.for_each(
      "SELECT o.cluster_id AS cluster_id, c.name AS name, c.unknown_seq AS unknown_seq,"
      " COUNT(DISTINCT o.file_id) AS count"
      " FROM face_instances o JOIN face_clusters c ON c.id = o.cluster_id"
      " WHERE o.cluster_id != ?"
      " AND o.file_id IN (SELECT file_id FROM face_instances WHERE cluster_id = ?)"
      " GROUP BY o.cluster_id ORDER BY count DESC, c.unknown_seq LIMIT ?",
      {cluster_id, cluster_id, std::max<std::int64_t>(limit, 0)}, [&](const Row& row) {
        others.push_back({int_of(row, "cluster_id"),
                          display_name_for(text_or_none(row, "name"), int_of(row, "unknown_seq")),
                          int_of(row, "count")});
      });
  return others;
}

// An unknown id ends here before the other queries run. image_count covers all files of the
// cluster while `files` stops at file_limit, so the count may exceed the length of the list.
std::optional<ClusterDetail> get_cluster_detail(db::Connection& conn, std::int64_t cluster_id,
                                                std::int64_t file_limit) {
  const auto cluster = get_cluster_row(conn, cluster_id);
  if (!cluster) return std::nullopt;
  ClusterDetail detail;
  detail.cluster_id = cluster->id;
  detail.name = cluster->name;
  detail.display_name = display_name_for(cluster->name, cluster->unknown_seq);
  detail.image_count =
      conn.scalar("SELECT COUNT(DISTINCT file_id) FROM face_instances WHERE cluster_id = ?",
                  {cluster_id})
          .get<std::int64_t>();
  const auto rep = representative_of(conn, cluster_id);
  detail.representative_file_id = rep.file_id;
  detail.representative_file_path = rep.file_path;
  // Grouping gives one entry per file however many faces it holds. MAX skips nulls, so a path is
  // found if any of those faces has one, and the entry is dated by the earliest of them.
  conn.for_each(
      "SELECT file_id, MAX(file_path) AS file_path, MIN(appeared_at) AS appeared_at"
      " FROM face_instances WHERE cluster_id = ? GROUP BY file_id"
      " ORDER BY MIN(appeared_at) IS NULL, MIN(appeared_at), file_id LIMIT ?",
      {cluster_id, std::max<std::int64_t>(file_limit, 0)}, [&](const Row& row) {
        detail.files.push_back({int_of(row, "file_id"), text_or_none(row, "file_path"),
                                int_or_none(row, "appeared_at")});
      });
  detail.timeline = cluster_timeline(conn, cluster_id);
  detail.repositories = cluster_repositories(conn, cluster_id);
  detail.co_occurring = co_occurring_clusters(conn, cluster_id, kCoOccurringDefaultLimit);
  return detail;
}

std::optional<std::int64_t> resolve_cluster_by_name(db::Connection& conn, std::string_view name) {
  const std::string term = util::to_lower(util::trim(name));
  if (term.empty()) return std::nullopt;
  // "Unknown #7" finds the cluster numbered 7 even if it has been given a name since. Without any
  // digit, as in "unknown #x", the term is compared with the stored names like any other.
  if (term.starts_with("unknown #") || term.starts_with("unknown#")) {
    const DigitScan digits = digits_of(term);
    if (digits.any) {
      // A numbered term names that number only: a cluster that happens to be named so is not
      // tried.
      if (!digits.value) return std::nullopt;
      const Json id =
          conn.scalar("SELECT id FROM face_clusters WHERE unknown_seq = ?", {*digits.value});
      if (!id.is_number_integer()) return std::nullopt;
      return id.get<std::int64_t>();
    }
  }
  // Both sides go through normalize_person_name, which SQL cannot apply, so the named clusters are
  // all read and compared here.
  const std::string wanted = normalize_person_name(term);
  std::optional<std::int64_t> found;
  conn.for_each("SELECT id, name FROM face_clusters WHERE name IS NOT NULL ORDER BY id", {},
                [&](const Row& row) {
                  // The read does not stop at a match; testing `found` keeps the first one, so the
                  // lowest id wins when several clusters share a name.
                  if (!found && normalize_person_name(text_of(row, "name")) == wanted) {
                    found = int_of(row, "id");
                  }
                });
  return found;
}

std::set<std::int64_t> file_ids_for_person(db::Connection& conn, std::string_view name) {
  const auto cluster = resolve_cluster_by_name(conn, name);
  if (!cluster) return {};
  return file_ids_for_cluster(conn, *cluster);
}

std::optional<std::set<std::int64_t>> file_ids_for_persons(db::Connection& conn,
                                                           const std::vector<std::string>& names) {
  std::vector<std::string> terms;
  for (const auto& name : names) {
    if (!util::trim(name).empty()) terms.push_back(name);
  }
  // No usable name gives an absent result, meaning no restriction by person; an empty set, by
  // contrast, means that no file matches.
  if (terms.empty()) return std::nullopt;
  std::optional<std::set<std::int64_t>> common;
  for (const auto& term : terms) {
    const auto ids = file_ids_for_person(conn, term);
    // The first person's files seed the result, since intersecting with an initially empty set
    // would leave nothing. {1, 2, 3} and then {2, 3, 5} give {2, 3}; set_intersection needs sorted
    // input, which std::set provides.
    if (!common) {
      common = ids;
    } else {
      std::set<std::int64_t> both;
      std::set_intersection(common->begin(), common->end(), ids.begin(), ids.end(),
                            std::inserter(both, both.end()));
      common = std::move(both);
    }
    // An empty intersection cannot grow again, so the remaining names need no lookup.
    if (common->empty()) break;
  }
  return common;
}

std::optional<FaceBox> face_box_in_file(db::Connection& conn, std::int64_t cluster_id,
                                        std::int64_t file_id) {
  // Marked faces are tried first, then the lowest id; a row whose box does not parse is passed
  // over in favour of the next.
  for (const Row& row : conn.query(
           "SELECT bbox FROM face_instances WHERE cluster_id = ? AND file_id = ?"
           " AND bbox IS NOT NULL ORDER BY is_representative DESC, id",
           {cluster_id, file_id})) {
    const auto parts = util::split(text_of(row, "bbox"), ',');
    if (parts.size() != 4) continue;
    std::int64_t v[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      const std::string_view part = parts[i];
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
      // The number must use up its whole part: "12x" parses as 12 but stops before the x and is
      // refused. from_chars does not skip spaces either, so "10, 20,30,40" is no valid box.
      ok = ec == std::errc() && end == part.data() + part.size();
    }
    if (ok) return FaceBox{v[0], v[1], v[2], v[3]};
  }
  return std::nullopt;
}

std::set<std::int64_t> scanned_file_ids(db::Connection& conn, std::string_view model_name) {
  // Scans count per model, so a file looked at by one model is still unscanned for another.
  return id_set(conn, "SELECT file_id FROM face_scans WHERE model_name = ?",
                {std::string(model_name)});
}

void record_scan(db::Connection& conn, std::int64_t file_id, std::string_view model_name,
                 std::int64_t faces_found) {
  // The key is file and model together, so a repeated scan replaces the earlier row. A file with
  // no faces gets its row as well, with 0, and is then returned by scanned_file_ids. No commit is
  // made here, unlike in the cluster and face writes above.
  conn.execute(
      "INSERT OR REPLACE INTO face_scans (file_id, model_name, scanned_at, faces_found)"
      " VALUES (?, ?, ?, ?)",
      {file_id, std::string(model_name), util::utc_iso_now(), faces_found});
}

std::vector<ClusterCentroid> cluster_centroids(db::Connection& conn, std::string_view model_name) {
  // Running total per cluster, summed in double although the descriptors are floats; `count` holds
  // only the faces that were really added.
  struct Sum {
    std::vector<double> total;
    std::int64_t count = 0;
  };
  std::map<std::int64_t, Sum> sums;
  // Clusters that name no model are taken in along with those of the wanted one. The order by face
  // id makes the choice of the first descriptor, and with it the result, repeatable.
  conn.for_each(
      "SELECT i.cluster_id AS cluster_id, i.embedding AS embedding"
      " FROM face_instances i JOIN face_clusters c ON c.id = i.cluster_id"
      " WHERE i.embedding IS NOT NULL AND (c.model_name IS NULL OR c.model_name = ?)"
      " ORDER BY i.cluster_id, i.id",
      {std::string(model_name)}, [&](const Row& row) {
        const Json& blob = row["embedding"];
        if (!blob.is_binary()) return;
        std::vector<float> values;
        try {
          values = models::decode_embedding(blob.get_binary());
        } catch (const ValueError&) {
          return;  // not whole floats: this face never shaped the mean
        }
        Sum& sum = sums[int_of(row, "cluster_id")];
        // The first readable descriptor fixes the length for its cluster, so this must come before
        // the size check. Later ones of another length are left out of both total and count: [1,
        // 0], [0, 1] and a three-value one give the mean [0.5, 0.5].
        if (sum.count == 0) sum.total.assign(values.size(), 0.0);
        if (values.size() != sum.total.size()) return;
        for (std::size_t k = 0; k < values.size(); ++k) sum.total[k] += values[k];
        ++sum.count;
      });
  std::vector<ClusterCentroid> centroids;
  for (auto& [cluster_id, sum] : sums) {
    if (sum.count == 0) continue;
    // This is the plain mean and is not scaled to unit length, so a caller must not assume a
    // normalised vector.
    for (double& v : sum.total) v /= static_cast<double>(sum.count);
    centroids.push_back({cluster_id, std::move(sum.total)});
  }
  return centroids;
}

}  // namespace lumatrove::people
