// The current catalog's path, handles, start-up outcome and model-count cache.
#include "lumatrove/server/services/catalog_service.h"

namespace lumatrove::server {

// Keeps one catalog path together with the handles, start-up outcome and model count, guarded by
// one mutex. Handles are built lazily: switch_to changes the path and drops the old ones, and the
// next catalog() call builds their replacements. Getters hand out copies or a shared_ptr, so
// callers work on without the lock.
CatalogService::CatalogService(std::string db_path, CatalogOpeners openers)
    : openers_(std::move(openers)), db_path_(std::move(db_path)) {}

std::string CatalogService::db_path() const {
  std::lock_guard lock(mu_);
  return db_path_;
}

std::shared_ptr<CatalogHandles> CatalogService::catalog() {
  std::lock_guard lock(mu_);
  if (!catalog_ || catalog_->path() != db_path_) {
    catalog_ = std::make_shared<CatalogHandles>(db_path_, openers_);
  }
  return catalog_;
}

void CatalogService::set_db_state(std::optional<bool> ready, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  db_state_.ready = ready;
  db_state_.schema_ready = ready;
  db_state_.error = std::move(error);
}

CatalogService::DbState CatalogService::db_state() const {
  std::lock_guard lock(mu_);
  return db_state_;
}

CatalogService::Facts CatalogService::facts() const {
  std::lock_guard lock(mu_);
  return {db_path_, db_state_};
}

void CatalogService::switch_to(const std::string& path) {
  std::lock_guard lock(mu_);
  db_path_ = path;
  catalog_.reset();
  db_state_.ready = true;
  db_state_.schema_ready = true;
  db_state_.error.reset();
}

std::optional<std::int64_t> CatalogService::cached_model_count(std::int64_t total,
                                                               const std::string& model) {
  std::lock_guard lock(mu_);
  // After storing total 500, model "m" and count 120, a lookup of 500 and "m" gives 120, while 501
  // and "m" gives nothing.
  if (model_count_ && model_count_->total == total && model_count_->model == model) {
    return model_count_->count;
  }
  return std::nullopt;
}

void CatalogService::store_model_count(std::int64_t total, const std::string& model,
                                       std::int64_t count) {
  std::lock_guard lock(mu_);
  // There is a single entry, so storing a second model's count displaces the first.
  model_count_ = ModelCount{total, model, count};
}

}  // namespace lumatrove::server
