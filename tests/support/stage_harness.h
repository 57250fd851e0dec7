// Drives one scan stage directly through its queues: signals, settings, the locked catalog and
// helpers that feed and drain record and event queues.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::testing {

// What a drained record queue held: the records, and whether the queue was closed.
template <typename T>
struct Drained {
  std::vector<T> records;
  bool ended = false;
};

// Takes everything queued now (never waits).
template <typename T>
Drained<T> drain(pipeline::RecordQueue<T>& q) {
  Drained<T> out;
  while (auto item = q.try_get()) out.records.push_back(std::move(*item));
  out.ended = q.closed();
  return out;
}

// Queues `records` and, when `end` is set, closes the queue (it must be unbounded or big enough).
template <typename T>
void feed(pipeline::RecordQueue<T>& q, std::vector<T> records, bool end = true) {
  for (auto& r : records) q.put(std::move(r));
  if (end) q.close();
}

struct StageHarness {
  util::Signal stop;
  util::Signal pause;
  models::ScanConfig config;
  pipeline::EventQueue events{0};
  pipeline::ScanActivity activity;
  std::unique_ptr<pipeline::LockedDb> db;

  explicit StageHarness(db::Connection* conn = nullptr) {
    if (conn) db = std::make_unique<pipeline::LockedDb>(*conn);
  }

  pipeline::StageContext ctx() {
    return pipeline::StageContext{db.get(), &events, &stop, &pause, &config, &activity};
  }

  // Every queued event, in order.
  std::vector<models::ScanEvent> take_events() {
    std::vector<models::ScanEvent> out;
    while (auto item = events.try_get()) out.push_back(std::move(*item));
    return out;
  }
};

}  // namespace lumatrove::testing
