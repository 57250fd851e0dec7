// Pooled readers and the one writer of a catalog file.
#include "lumatrove/server/catalog_handles.h"

#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::server {

ReadHandle::~ReadHandle() {
  if (pool_) pool_->check_in(std::move(conn_));
}

WriteHandle::WriteHandle(WriteHandle&& other) noexcept
    : slot_(std::move(other.slot_)),
      lock_(std::move(other.lock_)),
      conn_(std::exchange(other.conn_, nullptr)) {}

WriteHandle::~WriteHandle() {
  // What the holder did not commit is not left for the next request to commit.
  if (!conn_ || !conn_->is_open() || !conn_->in_transaction()) return;
  try {
    conn_->rollback();
  } catch (const std::exception&) {
    util::log_swallowed_failure(logging::get_logger("server"), "catalog writer: rollback",
                                "the transaction stays open");
  }
}

CatalogHandles::CatalogHandles(std::string path, CatalogOpeners openers)
    : path_(std::move(path)),
      openers_(std::move(openers)),
      pool_(db::ReadPool::make_private(path_, openers_.reader)),
      pool_file_(db::file_identity(path_)) {}

CatalogHandles::~CatalogHandles() = default;

std::shared_ptr<db::ReadPool> CatalogHandles::current_pool() {
  const std::optional<db::FileIdentity> file = db::file_identity(path_);
  std::lock_guard lock(pool_mutex_);
  // Readers of a file that is no longer at the path would go on answering from it.
  if (file != pool_file_) {
    pool_ = db::ReadPool::make_private(path_, openers_.reader);
    pool_file_ = file;
  }
  return pool_;
}

ReadHandle CatalogHandles::reader() {
  std::shared_ptr<db::ReadPool> pool = current_pool();
  db::Connection conn = pool->check_out();
  return ReadHandle(std::move(pool), std::move(conn));
}

WriteHandle CatalogHandles::writer() {
  std::unique_lock lock(writer_->mutex);
  std::unique_ptr<db::Connection>& conn = writer_->conn;
  if (conn && conn->is_open() && db::file_identity(path_) != writer_->file) conn.reset();
  if (!conn || !conn->is_open()) {
    conn = std::make_unique<db::Connection>(openers_.writer(path_));
    writer_->file = db::file_identity(path_);
  }
  return WriteHandle(writer_, std::move(lock));
}

void CatalogHandles::warm_up() {
  { ReadHandle first = reader(); }
  { WriteHandle opened = writer(); }
}

}  // namespace lumatrove::server
