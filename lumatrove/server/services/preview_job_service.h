// Preview jobs for the routes: the preview job slot, the face-scan slot and the thumbnail
// route's memory of failed orientation checks.
//
// A service of the server (see catalog_service.h for the form they share): the two slots behind
// its own mutex; the jobs in them are called only outside it. The memo holds its own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lumatrove/server/orientation_memo.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::server {

class PreviewJobs;

class PreviewJobService {
 public:
  // The preview slot starts with this server's one preview job manager (a PreviewJobs) for the
  // catalog at `db_path`; the face-scan slot starts empty.
  explicit PreviewJobService(const std::filesystem::path& db_path);
  PreviewJobService(const PreviewJobService&) = delete;
  PreviewJobService& operator=(const PreviewJobService&) = delete;

  // Fill or empty a slot (the preview-job and face-scan managers, tests). Never throw;
  // thread-safe.
  void set_preview_jobs(std::shared_ptr<util::CatalogJobs> jobs);
  void set_face_scans(std::shared_ptr<util::CatalogJobs> jobs);
  // What the slot holds now (null when empty). Never throw; thread-safe.
  std::shared_ptr<util::CatalogJobs> preview_jobs() const;
  std::shared_ptr<util::CatalogJobs> face_scans() const;
  // The server's one preview job manager: the PreviewJobs in the preview slot, or, when the slot
  // holds none (empty or another kind of job manager), a new one for the catalog at `db_path`
  // put in the slot. The reference stays valid while the slot keeps it. Throws only what
  // allocation throws; thread-safe.
  PreviewJobs& preview_jobs_or_make(const std::filesystem::path& db_path);

  // Points the face scans, then the preview jobs, at the catalog at `path`; an empty slot is
  // skipped. Throws what a job manager's retarget throws; thread-safe.
  void retarget(const std::filesystem::path& path);

  // The filled slots as shut-down stops them: {"previews", ...}, {"faces", ...}, in that order,
  // empty ones left out. Never throws; thread-safe.
  std::vector<std::pair<std::string, std::shared_ptr<util::CatalogJobs>>> workers() const;

  // The thumbnail route's memo of failed orientation checks; thread-safe itself, lives as long
  // as the service.
  OrientationMemo& orientation_memo() { return orientation_memo_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<util::CatalogJobs> preview_jobs_;
  std::shared_ptr<util::CatalogJobs> face_scans_;

  OrientationMemo orientation_memo_;
};

}  // namespace lumatrove::server
