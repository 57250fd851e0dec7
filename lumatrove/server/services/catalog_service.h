// Catalog access for the routes: the current catalog's path, its reader pool and writer, the
// start-up outcome of opening it, and the per-model count cache of /status.
//
// The server's services all take this form: one class in server/services/, owning its own fields
// behind its own mutex, never calling into another service while holding that mutex, and stating
// for every member what it returns, what it throws and whether it is thread-safe. LumatroveServer
// constructs and wires them; a route receives only the services it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumatrove/server/catalog_handles.h"

namespace lumatrove::server {

class CatalogService {
 public:
  // The start-up outcome of opening the catalog: unset before serve has checked it.
  struct DbState {
    std::optional<bool> ready;
    std::optional<bool> schema_ready;
    std::optional<std::string> error;
  };

  CatalogService(std::string db_path, CatalogOpeners openers);
  CatalogService(const CatalogService&) = delete;
  CatalogService& operator=(const CatalogService&) = delete;

  // The current catalog's path (in setup mode the suggested one). Never throws; thread-safe.
  std::string db_path() const;

  // The reader pool and writer of the current catalog, made on first use after start-up or a
  // switch; they apply no schema (serve and the setup route migrate first). Never null; opens
  // nothing itself, so it throws only what allocation throws. Thread-safe.
  std::shared_ptr<CatalogHandles> catalog();

  // Records the catalog's start-up outcome (ready doubles as schema readiness). Never throws;
  // thread-safe.
  void set_db_state(std::optional<bool> ready, std::optional<std::string> error);
  // A copy of the start-up outcome, taken whole. Never throws; thread-safe.
  DbState db_state() const;
  // The path and the start-up outcome together, as one switch left them. Never throws;
  // thread-safe.
  struct Facts {
    std::string db_path;
    DbState db_state;
  };
  Facts facts() const;

  // Makes `path` the current catalog, ready and without error; the handles to the old one are
  // dropped (requests holding them finish on them). Never throws; thread-safe.
  void switch_to(const std::string& path);

  // The per-model embedding count of /status, recomputed only when the total or model changes:
  // the stored count for exactly this total and model, else nothing. Never throws; thread-safe.
  std::optional<std::int64_t> cached_model_count(std::int64_t total, const std::string& model);
  // Replaces the stored count. Never throws; thread-safe.
  void store_model_count(std::int64_t total, const std::string& model, std::int64_t count);

 private:
  const CatalogOpeners openers_;

  mutable std::mutex mu_;
  std::string db_path_;
  std::shared_ptr<CatalogHandles> catalog_;
  DbState db_state_;
  struct ModelCount {
    std::int64_t total = 0;
    std::string model;
    std::int64_t count = 0;
  };
  std::optional<ModelCount> model_count_;
};

}  // namespace lumatrove::server
