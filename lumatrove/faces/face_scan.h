// The face scan: the face provider run over the catalog's images, each face with a descriptor
// filed into a person cluster of the face store. Clustering is incremental, so clusters keep their
// numbers and names: a new face joins the closest existing cluster of its model when it is close
// enough, else starts a new "Unknown #N". One scan runs at a time on the thread "face-scan"; it
// stops after the current file when cancelled and resumes where it stopped, since every file the
// provider really looked at is recorded per model.
//
// Beside it, the two pure clustering functions: cosine similarity and a batch form of greedy
// online clustering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumatrove/people/face_provider.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::faces {

namespace fs = std::filesystem;

// The smallest cosine similarity at which a face joins an existing cluster during a scan.
inline constexpr double kMatchThreshold = 0.6;
inline constexpr double kBatchMatchThreshold = 0.5;

// Their dot product over the product of their norms, computed in double; 0.0 when either is
// empty, their lengths differ or either has zero length. Pure.
double cosine_similarity(std::span<const double> a, std::span<const double> b);
double cosine_similarity(std::span<const float> a, std::span<const float> b);

struct ClusterAssignment {
  std::size_t index = 0;        // the embedding's place in the input
  std::size_t cluster_key = 0;  // 0, 1, ... in order of creation
  bool is_new = false;          // the embedding started its cluster
};

struct ClusteringResult {
  std::vector<ClusterAssignment> assignments;  // in input order
  std::size_t n_clusters = 0;
};

// Greedy online clustering: each embedding in input order (an absent one counts as empty) joins
// the centroid of highest similarity (the first wins a tie) when that reaches `threshold`, moving
// it to the exact running mean, else starts a new cluster. Deterministic. Pure.
ClusteringResult assign_to_clusters(const std::vector<std::optional<std::vector<float>>>& embeddings,
                                    double threshold = kBatchMatchThreshold);

// What status() answers.
struct FaceScanStatus {
  std::string state = "never-run";  // "never-run", "running", "done", "cancelled", "failed"
  std::int64_t total = 0;
  std::int64_t processed = 0;
  std::int64_t faces_found = 0;
  std::int64_t clusters_touched = 0;
  std::optional<std::string> model_name{};
  std::optional<double> started_at{};  // epoch seconds
  std::optional<std::string> error{};

  // {"state", "total", "processed", "faces_found", "clusters_touched", "model_name",
  //  "started_at", "error"}, absent values null.
  Row to_json() const;
};

// How delete_face_data went.
enum class FaceDataDeletion { deleted, busy };

// The server's one face-scan manager. Every member is thread-safe. start, retarget, the provider
// change, clear_history and delete_face_data take the manager's lock, so no two scans start
// together and face data is never cleared under a running scan; cancel only sets a flag the
// worker reads before each file; status reads fields the worker writes as atomics or under the
// lock.
class FaceScanManager : public util::CatalogJobs {
 public:
  // `faces_db_path` absent: the face store's default location.
  FaceScanManager(fs::path db_path, std::optional<fs::path> faces_db_path,
                  std::shared_ptr<people::FaceProvider> provider);
  ~FaceScanManager() override;
  FaceScanManager(const FaceScanManager&) = delete;
  FaceScanManager& operator=(const FaceScanManager&) = delete;

  // Whether the worker thread is alive.
  bool running() const;
  // The catalog of later scans.
  void retarget(const fs::path& db_path) override;
  fs::path db_path() const;
  // The engine of later scans (null: none). A running scan keeps its own.
  void set_provider(std::shared_ptr<people::FaceProvider> provider);
  std::shared_ptr<people::FaceProvider> provider() const;
  // The face store this manager writes.
  fs::path faces_db_path() const;

  // Starts a scan on "face-scan"; false, with the error that status() shows, when one runs, no
  // provider is set ("no face provider configured") or the provider is unavailable (its own
  // reason, else "the face provider is not available"). A refused start changes nothing else.
  bool start();
  // The scan stops before its next file.
  void cancel();
  // Back to "never-run" with zero counters and no error; false while a scan runs.
  bool clear_history();
  // Deletes the face store with its journal companions and clears the history, both while no
  // scan runs (busy otherwise, nothing touched). Throws std::filesystem::filesystem_error when a
  // file cannot be removed (the history is then kept).
  FaceDataDeletion delete_face_data();

  FaceScanStatus status() const;

  // Shut-down: cancel, thread alive, wait.
  void request_stop() override { cancel(); }
  bool thread_alive() const override { return running(); }
  bool join_for(std::chrono::milliseconds limit) override;
  // Calls `hook` on join_for's thread each time it begins waiting for a live worker (a test
  // seam: shut-down now waits for the scan).
  void on_waiting_to_join(std::function<void()> hook);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lumatrove::faces
