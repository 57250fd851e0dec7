// The server's one preview job manager, as the state's preview worker slot holds it.
#pragma once

#include <filesystem>
#include <memory>

#include "lumatrove/preview/job.h"
#include "lumatrove/util/workers.h"

namespace lumatrove::server {

class PreviewJobs : public util::CatalogJobs {
 public:
  explicit PreviewJobs(const std::filesystem::path& db_path) : manager_(db_path) {}

  preview::PreviewJobManager& manager() { return manager_; }

  void request_stop() override { manager_.cancel(); }
  bool thread_alive() const override { return manager_.worker_alive(); }
  bool join_for(std::chrono::milliseconds limit) override {
    return manager_.join_until(std::chrono::steady_clock::now() + limit);
  }
  void retarget(const std::filesystem::path& db_path) override { manager_.retarget(db_path); }

 private:
  preview::PreviewJobManager manager_;
};

}  // namespace lumatrove::server
