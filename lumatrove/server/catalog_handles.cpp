// Pooled readers and the one writer of a catalog file.
#include "lumatrove/server/catalog_handles.h"

#include "lumatrove/logging_setup.h"
#include "lumatrove/util/log_failure.h"

namespace lumatrove::server {

ReadHandle::~ReadHandle() {
  if (pool_) pool_->check_in(std::move(conn_));
}

WriteHandle::WriteHandle(WriteHandle&& other) noexcept
    : lock_(std::move(other.lock_)), conn_(std::exchange(other.conn_, nullptr)) {}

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
      pool_(db::ReadPool::make_private(path_, openers_.reader)) {}

CatalogHandles::~CatalogHandles() = default;

ReadHandle CatalogHandles::reader() {
  return ReadHandle(pool_, pool_->check_out());
}

WriteHandle CatalogHandles::writer() {
  std::unique_lock lock(writer_mutex_);
  if (!writer_ || !writer_->is_open()) {
    writer_ = std::make_unique<db::Connection>(openers_.writer(path_));
  }
  return WriteHandle(std::move(lock), writer_.get());
}

void CatalogHandles::warm_up() {
  { ReadHandle first = reader(); }
  { WriteHandle opened = writer(); }
}

}  // namespace lumatrove::server
