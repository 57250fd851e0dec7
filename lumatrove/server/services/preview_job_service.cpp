// The preview job and face-scan slots and the orientation memo.
#include "lumatrove/server/services/preview_job_service.h"

#include "lumatrove/server/preview_jobs.h"

namespace lumatrove::server {

PreviewJobService::PreviewJobService(const std::filesystem::path& db_path)
    : preview_jobs_(std::make_shared<PreviewJobs>(db_path)) {}

void PreviewJobService::set_preview_jobs(std::shared_ptr<util::CatalogJobs> jobs) {
  std::lock_guard lock(mu_);
  preview_jobs_ = std::move(jobs);
}

void PreviewJobService::set_face_scans(std::shared_ptr<util::CatalogJobs> jobs) {
  std::lock_guard lock(mu_);
  face_scans_ = std::move(jobs);
}

std::shared_ptr<util::CatalogJobs> PreviewJobService::preview_jobs() const {
  std::lock_guard lock(mu_);
  return preview_jobs_;
}

std::shared_ptr<util::CatalogJobs> PreviewJobService::face_scans() const {
  std::lock_guard lock(mu_);
  return face_scans_;
}

// The look-up, the making and the storing share one lock, so two first callers at the same time
// get the same PreviewJobs. `db_path` counts only when one is made; a PreviewJobs already in the
// slot keeps the catalog it has.
PreviewJobs& PreviewJobService::preview_jobs_or_make(const std::filesystem::path& db_path) {
  std::lock_guard lock(mu_);
  // The cast gives null for an empty slot and for another kind of manager alike, so the one test
  // below covers both.
  auto jobs = std::dynamic_pointer_cast<PreviewJobs>(preview_jobs_);
  if (!jobs) {
    jobs = std::make_shared<PreviewJobs>(db_path);
    preview_jobs_ = jobs;
  }
  return *jobs;
}

void PreviewJobService::retarget(const std::filesystem::path& path) {
  // These copies keep both managers alive through the calls below, even if a setter replaces a
  // slot meanwhile.
  std::shared_ptr<util::CatalogJobs> previews, faces;
  {
    std::lock_guard lock(mu_);
    previews = preview_jobs_;
    faces = face_scans_;
  }
  if (faces) faces->retarget(path);
  if (previews) previews->retarget(path);
}

std::vector<std::pair<std::string, std::shared_ptr<util::CatalogJobs>>> PreviewJobService::workers()
    const {
  std::vector<std::pair<std::string, std::shared_ptr<util::CatalogJobs>>> filled;
  // One lock over both slots makes the list a picture of a single moment.
  std::lock_guard lock(mu_);
  if (preview_jobs_) filled.emplace_back("previews", preview_jobs_);
  if (face_scans_) filled.emplace_back("faces", face_scans_);
  return filled;
}

}  // namespace lumatrove::server
