// The face scan job, its manager and the clustering functions.
#include "lumatrove/faces/face_scan.h"

#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/vision_queries.h"
#include "lumatrove/models/embedding.h"
#include "lumatrove/people/face_store.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"

namespace lumatrove::faces {

namespace {

// Finds faces in a catalog's files on a background thread and groups them into clusters by how
// alike their descriptors are. The manager starts at most one worker at a time and shares a Core
// with it; the worker skips files already scanned with the same model, matches each descriptor
// against centroids held in memory, and writes faces and a record per file to the face store. A
// mutex guards the thread handle, state and error, while the progress counters and the cancel flag
// are atomics that the worker uses without it. The same matching is offered for plain lists of
// descriptors, without a store.
const logging::Logger& logger() {
  static const logging::Logger log = logging::get_logger("faces.scan");
  return log;
}

// The sum of a[i] × b[i] in double, over four running sums (so the additions overlap) added
// at the end; every comparison in this file sums in this one order.
template <typename T>
double dot_of(std::span<const T> a, std::span<const T> b) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  // Only a's length is tested, so both spans must have the same length; callers check this first.
  // With 10 elements, two rounds take the first 8 and the loop below adds the last 2 to s0.
  for (; i + 4 <= a.size(); i += 4) {
    s0 += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    s1 += static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
    s2 += static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
    s3 += static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  for (; i < a.size(); ++i) s0 += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return (s0 + s1) + (s2 + s3);
}

template <typename T>
double cosine_of(std::span<const T> a, std::span<const T> b) {
  // Empty input, unequal lengths and all-zero vectors give 0.0, which avoids reading past the
  // shorter span and dividing by zero.
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  const double na = dot_of(a, a), nb = dot_of(b, b);
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot_of(a, b) / (std::sqrt(na) * std::sqrt(nb));
}

double squared_norm(std::span<const double> v) { return dot_of(v, v); }

double dot(std::span<const double> a, std::span<const double> b) { return dot_of(a, b); }

// A cluster's mean descriptor, with the number of faces it stands for and its squared norm kept
// beside it, so a comparison costs one dot product. The similarity is the very number
// cosine_similarity gives: the same sums in the same order.
struct Centroid {
  // The id of the cluster's row in the store; assign_to_clusters leaves it 0 and identifies
  // clusters by index.
  std::int64_t cluster_id = 0;
  std::vector<double> vec;
  double weight = 1.0;
  // This initialiser runs at construction, when `vec` is usually still empty. Code that fills
  // `vec` afterwards must set `sq` again, or similarity would see 0.0 and never match the cluster.
  double sq = squared_norm(vec);
};

// `vec_sq` must be the squared norm of `vec`; best_match works it out once and reuses it for every
// centroid.
double similarity(const Centroid& c, std::span<const double> vec, double vec_sq) {
  if (c.vec.empty() || vec.empty() || c.vec.size() != vec.size()) return 0.0;
  if (c.sq == 0.0 || vec_sq == 0.0) return 0.0;
  return dot(c.vec, vec) / (std::sqrt(c.sq) * std::sqrt(vec_sq));
}

// The index of the most similar centroid (the first wins a tie) and its similarity; nothing
// when there is no centroid.
std::optional<std::pair<std::size_t, double>> best_match(const std::vector<Centroid>& centroids,
                                                         std::span<const double> vec) {
  const double vec_sq = squared_norm(vec);
  std::optional<std::pair<std::size_t, double>> best;
  double best_sim = -1.0 - 1e-9;  // below every possible similarity
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    const double sim = similarity(centroids[i], vec, vec_sq);
    // The strict comparison keeps the earlier centroid on a tie: similarities of 0.4, 0.7 and 0.7
    // give index 1.
    if (sim > best_sim) {
      best_sim = sim;
      best = std::pair{i, sim};
    }
  }
  return best;
}

// The exact running mean: (old × weight + new) ÷ (weight + 1).
void move_to_mean(Centroid& c, std::span<const double> vec) {
  // With weight 1, an old value of 0.2 and a new one of 0.6 give 0.4; with weight 2, a following
  // 1.0 gives (0.4 × 2 + 1.0) ÷ 3 = 0.6. The weight may rise only after the loop, and the norm is
  // taken last, from the moved vector.
  for (std::size_t i = 0; i < c.vec.size() && i < vec.size(); ++i) {
    c.vec[i] = (c.vec[i] * c.weight + vec[i]) / (c.weight + 1.0);
  }
  c.weight += 1.0;
  c.sq = squared_norm(c.vec);
}

std::optional<people::FaceBox> box_of(const people::FaceDetection& face) {
  if (!face.bbox) return std::nullopt;
  const auto& b = *face.bbox;
  return people::FaceBox{b[0], b[1], b[2], b[3]};
}

constexpr const char* kOtherCatalog =
    "the face data on this computer was made for another catalog; delete all face data to "
    "scan this one";

}  // namespace

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  return cosine_of(a, b);
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  return cosine_of(a, b);
}

// One greedy pass in input order, so another order can give other clusters. With threshold 0.5,
// (1, 0) opens cluster 0, (0, 1) has similarity 0 and opens cluster 1, and (0.9, 0.1) scores about
// 0.99 against cluster 0 and moves its centroid to (0.95, 0.05).
ClusteringResult assign_to_clusters(const std::vector<std::optional<std::vector<float>>>& embeddings,
                                    double threshold) {
  std::vector<Centroid> clusters;
  ClusteringResult result;
  result.assignments.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    std::vector<double> vec;
    // A missing embedding leaves `vec` empty, and its similarity to anything is 0.0; with a
    // threshold above 0 it therefore gets a cluster of its own that no later item joins.
    if (embeddings[i]) vec.assign(embeddings[i]->begin(), embeddings[i]->end());
    const auto best = best_match(clusters, vec);
    if (best && best->second >= threshold) {
      move_to_mean(clusters[best->first], vec);
      result.assignments.push_back({i, best->first, false});
    } else {
      // The size before the push is the index the new cluster is about to take.
      result.assignments.push_back({i, clusters.size(), true});
      Centroid c;
      c.vec = std::move(vec);
      // Taken from `c.vec`, since `vec` has just been moved from.
      c.sq = squared_norm(c.vec);
      clusters.push_back(std::move(c));
    }
  }
  result.n_clusters = clusters.size();
  return result;
}

Row FaceScanStatus::to_json() const {
  // Values that are not set are written as null rather than left out, so the set of keys stays the
  // same in every state.
  Row out = Row::object();
  out["state"] = state;
  out["total"] = total;
  out["processed"] = processed;
  out["faces_found"] = faces_found;
  out["clusters_touched"] = clusters_touched;
  out["model_name"] = model_name ? Json(*model_name) : Json(nullptr);
  out["started_at"] = started_at ? Json(*started_at) : Json(nullptr);
  out["error"] = error ? Json(*error) : Json(nullptr);
  return out;
}

// Owned jointly by the manager and the worker's closure, so it outlives the manager if a scan is
// still running.
struct FaceScanManager::Core {
  Core(fs::path catalog, fs::path store, std::shared_ptr<people::FaceProvider> engine)
      : db_path(std::move(catalog)), faces_db_path(std::move(store)), provider(std::move(engine)) {}

  mutable std::mutex mu;  // start, retarget, provider, history, thread handle, state and error
  fs::path db_path;
  // Never changes after construction, so it may be read without the lock.
  const fs::path faces_db_path;
  std::shared_ptr<people::FaceProvider> provider;
  std::shared_ptr<util::Thread> thread;
  // One of "never-run", "running", "done", "cancelled" or "failed".
  std::string state = "never-run";
  std::optional<std::string> error;
  std::optional<double> started_at;

  std::function<void()> join_hook;

  // Set without the lock by cancel and the manager's destructor, and read by the worker between
  // files.
  std::atomic<bool> cancel_requested{false};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> processed{0};
  std::atomic<std::int64_t> faces_found{0};
  std::atomic<std::int64_t> clusters_touched{0};

  // The caller must hold `mu`, as for clear_locked.
  bool alive_locked() const { return thread && thread->alive(); }
  // Call only when no worker is alive: it also drops a pending cancel request and zeroes counters
  // a running scan would still be raising.
  void clear_locked() {
    cancel_requested.store(false);
    state = "never-run";
    error.reset();
    started_at.reset();
    total.store(0);
    processed.store(0);
    faces_found.store(0);
    clusters_touched.store(0);
  }

  void work(const fs::path& catalog, const std::shared_ptr<people::FaceProvider>& engine) noexcept;
  void scan(const fs::path& catalog, people::FaceProvider& engine);
};

// The outermost frame of the worker: an exception from the scan becomes the "failed" state with
// its message, so none leaves the thread.
void FaceScanManager::Core::work(const fs::path& catalog,
                                 const std::shared_ptr<people::FaceProvider>& engine) noexcept {
  std::string end_state;
  std::optional<std::string> end_error;
  try {
    scan(catalog, *engine);
    // The flag is read after the scan returns, so a request that arrives after the last file still
    // ends as "cancelled".
    end_state = cancel_requested.load() ? "cancelled" : "done";
  } catch (const std::exception& e) {
    end_state = "failed";
    end_error = std::string("face scan failed: ") + e.what();
  } catch (...) {
    end_state = "failed";
    end_error = "face scan failed: unknown error";
  }
  if (end_error) logger().warning("face scan: " + *end_error);
  std::lock_guard lock(mu);
  state = end_state;
  error = end_error;
}

void FaceScanManager::Core::scan(const fs::path& catalog, people::FaceProvider& engine) {
  const std::string model = engine.model_name();
  std::vector<db::FaceScanCandidate> candidates;
  {
    // The block ends the catalog connection's life once the candidates are read, so it is not held
    // during the long detection work.
    db::Connection conn = db::open_db(catalog);
    candidates = db::list_face_scan_candidates(conn);
  }
  db::Connection store = people::open_faces_db(faces_db_path);
  struct Closer {
    db::Connection& conn;
    // Runs on a normal end, a cancel and a throw alike. It is declared after `store`, so it is
    // destroyed while the connection still exists. The commit error is caught because an exception
    // leaving a destructor ends the program.
    ~Closer() {
      try {
        if (conn.in_transaction()) conn.commit();
      } catch (...) {
        logger().warning("face scan: the last commit of the face store failed");
      }
      conn.close();
    }
  } closer{store};

  // The store's file ids must be this catalog's: another catalog's store is never written.
  if (people::bind_store_to_catalog(store, people::catalog_identity_of(catalog)) ==
      people::CatalogBinding::other_catalog) {
    throw RuntimeError(kOtherCatalog);
  }

  // Records are looked up per model, so files scanned with another model are still candidates for
  // this one.
  const std::set<std::int64_t> done = people::scanned_file_ids(store, model);
  std::erase_if(candidates, [&](const db::FaceScanCandidate& c) { return done.contains(c.id); });
  // Counted after the removal: 100 candidates with 30 already scanned give a total of 70.
  total.store(static_cast<std::int64_t>(candidates.size()));

  // Kept in memory for the whole run, so a face can join a cluster opened by an earlier file
  // without reading the store again.
  std::vector<Centroid> centroids;
  for (auto& c : people::cluster_centroids(store, model)) {
    Centroid loaded;
    loaded.cluster_id = c.cluster_id;
    loaded.vec = std::move(c.vec);
    loaded.sq = squared_norm(loaded.vec);
    centroids.push_back(std::move(loaded));
  }

  for (const db::FaceScanCandidate& candidate : candidates) {
    // Checked between files only; a file already begun is finished and committed first.
    if (cancel_requested.load()) break;
    const std::int64_t file_id = candidate.id;
    const std::string& path = candidate.path;
    const std::optional<std::int64_t> drive_id = candidate.drive_id;
    const std::optional<std::int64_t> appeared_at = candidate.modified_at;

    people::FaceLookup lookup = engine.look_for_faces(path);
    if (lookup.failure && !engine.is_available()) {
      // The engine itself stopped working (its models failed to load): every later file would
      // fail too, so the scan ends with the engine's reason.
      const std::string reason = engine.unavailable_reason();
      throw RuntimeError(reason.empty() ? *lookup.failure : reason);
    }
    if (lookup.failure) {
      // Not looked at: no record, so a later scan tries the file again.
      logger().info("face scan: file " + std::to_string(file_id) + " not scanned: " +
                    *lookup.failure);
      // A file that could not be looked at still counts as processed, so progress can reach the
      // total.
      processed.fetch_add(1);
      continue;
    }
    for (const auto& face : lookup.faces) {
      // Without a descriptor there is nothing to compare, so the face is neither stored nor added
      // to faces_found.
      if (!face.embedding || face.embedding->empty()) continue;
      const std::vector<float> floats = models::decode_embedding(*face.embedding);
      const std::vector<double> vec(floats.begin(), floats.end());
      const auto best = best_match(centroids, vec);
      std::int64_t cluster_id = 0;
      if (best && best->second >= kMatchThreshold) {
        Centroid& c = centroids[best->first];
        move_to_mean(c, vec);
        cluster_id = c.cluster_id;
      } else {
        // The row is created first because both the centroid and the face instance need its id.
        cluster_id = people::create_cluster(store, std::nullopt, model);
        Centroid fresh;
        fresh.cluster_id = cluster_id;
        fresh.vec = vec;
        fresh.sq = squared_norm(fresh.vec);
        // Added at once, so a second similar face in the same file can already match this cluster.
        centroids.push_back(std::move(fresh));
        clusters_touched.fetch_add(1);
      }
      people::add_face_instance(store, {.cluster_id = cluster_id,
                                        .file_id = file_id,
                                        .file_path = path,
                                        .drive_id = drive_id,
                                        .appeared_at = appeared_at,
                                        .bbox = box_of(face),
                                        .embedding = face.embedding,
                                        .representative = false});
      faces_found.fetch_add(1);
    }
    // Counts every detected face, also those without a descriptor: with 3 faces of which 1 has
    // none, faces_found rises by 2 and 3 is recorded. A file with no faces is recorded too, so it
    // is not looked at again.
    people::record_scan(store, file_id, model, static_cast<std::int64_t>(lookup.faces.size()));
    // Committing per file keeps finished files recorded when a later one fails or the scan is
    // cancelled.
    store.commit();
    processed.fetch_add(1);
  }
}

FaceScanManager::FaceScanManager(fs::path db_path, std::optional<fs::path> faces_db_path,
                                 std::shared_ptr<people::FaceProvider> provider)
    : core_(std::make_shared<Core>(std::move(db_path), people::resolve_faces_db_path(faces_db_path),
                                   std::move(provider))) {}

// Asks the worker to stop but does not wait for it; a caller that needs the thread finished must
// use join_for first.
FaceScanManager::~FaceScanManager() { core_->cancel_requested.store(true); }

bool FaceScanManager::running() const {
  std::lock_guard lock(core_->mu);
  return core_->alive_locked();
}

// Takes effect at the next start; a running scan keeps the path it was given.
void FaceScanManager::retarget(const fs::path& db_path) {
  std::lock_guard lock(core_->mu);
  core_->db_path = db_path;
}

fs::path FaceScanManager::db_path() const {
  std::lock_guard lock(core_->mu);
  return core_->db_path;
}

void FaceScanManager::set_provider(std::shared_ptr<people::FaceProvider> provider) {
  std::lock_guard lock(core_->mu);
  core_->provider = std::move(provider);
}

std::shared_ptr<people::FaceProvider> FaceScanManager::provider() const {
  std::lock_guard lock(core_->mu);
  return core_->provider;
}

fs::path FaceScanManager::faces_db_path() const { return core_->faces_db_path; }

// On false the previous state and start time stay as they were. The reason is left in `error`,
// except when a scan is already running, where nothing is changed.
bool FaceScanManager::start() {
  std::lock_guard lock(core_->mu);
  if (core_->alive_locked()) return false;
  if (!core_->provider) {
    core_->error = "no face provider configured";
    return false;
  }
  if (!core_->provider->is_available()) {
    const std::string reason = core_->provider->unavailable_reason();
    core_->error = reason.empty() ? "the face provider is not available" : reason;
    return false;
  }
  // Cleared before the thread exists: a flag left over from an earlier cancel would make the new
  // worker stop before its first file.
  core_->cancel_requested.store(false);
  core_->processed.store(0);
  core_->faces_found.store(0);
  core_->clusters_touched.store(0);
  // The closure holds its own copies of the path and the provider pointer, so retarget and
  // set_provider cannot change them under a running scan.
  try {
    // The worker records its end under the lock held here, so it cannot end before "running".
    core_->thread = std::make_shared<util::Thread>(
        "face-scan",
        [core = core_, catalog = core_->db_path, engine = core_->provider](std::stop_token) {
          core->work(catalog, engine);
        });
  } catch (const std::system_error& e) {
    core_->error = std::string("the face scan could not start: ") + e.what();
    return false;
  }
  core_->error.reset();
  core_->state = "running";
  core_->started_at = util::epoch_now();
  return true;
}

// Returns at once, without the lock or a wait. With no scan running the request has no lasting
// effect, since start clears it.
void FaceScanManager::cancel() { core_->cancel_requested.store(true); }

bool FaceScanManager::clear_history() {
  std::lock_guard lock(core_->mu);
  if (core_->alive_locked()) return false;
  core_->clear_locked();
  return true;
}

FaceDataDeletion FaceScanManager::delete_face_data() {
  std::lock_guard lock(core_->mu);
  if (core_->alive_locked()) return FaceDataDeletion::busy;
  // Under the lock, so no scan starts while the files go.
  people::delete_faces_db(core_->faces_db_path);
  // Comes after the deletion, so if that throws, the history is kept.
  core_->clear_locked();
  return FaceDataDeletion::deleted;
}

FaceScanStatus FaceScanManager::status() const {
  FaceScanStatus out;
  std::shared_ptr<people::FaceProvider> engine;
  {
    std::lock_guard lock(core_->mu);
    // A worker that has recorded its end but not yet exited is still reported as "running", in
    // line with start, which refuses until the thread is gone.
    out.state = core_->alive_locked() ? "running" : core_->state;
    out.error = core_->error;
    out.started_at = core_->started_at;
    // The copied pointer keeps the provider alive if set_provider replaces it meanwhile, and lets
    // model_name be called below without the lock.
    engine = core_->provider;
  }
  // Read one by one while a scan may be going on, so the counters can come from slightly different
  // moments.
  out.total = core_->total.load();
  out.processed = core_->processed.load();
  out.faces_found = core_->faces_found.load();
  out.clusters_touched = core_->clusters_touched.load();
  if (engine) out.model_name = engine->model_name();
  return out;
}

bool FaceScanManager::join_for(std::chrono::milliseconds limit) {
  std::shared_ptr<util::Thread> thread;
  std::function<void()> hook;
  {
    std::lock_guard lock(core_->mu);
    // Copied so that the wait happens without the lock: the worker needs `mu` to record its end,
    // and holding it here would block the worker until the limit ran out.
    thread = core_->thread;
    if (core_->alive_locked()) hook = core_->join_hook;
  }
  // Called after the lock is released, so the hook may itself call methods that take it, such as
  // status or cancel.
  if (hook) hook();
  // True when no scan was ever started or the thread ended within the limit.
  return !thread || thread->wait_for(limit);
}

void FaceScanManager::on_waiting_to_join(std::function<void()> hook) {
  std::lock_guard lock(core_->mu);
  core_->join_hook = std::move(hook);
}

}  // namespace lumatrove::faces
