// A running server over a catalog fixture, with verbs for drives that are online or offline and
// files whose bytes lie in the test's folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumatrove/util/json.h"
#include "tests/server/server_harness.h"
#include "tests/support/catalog_fixture.h"

namespace lumatrove::testing {

// The file ids of a result page, in page order.
inline std::vector<std::int64_t> result_ids(const Json& page) {
  std::vector<std::int64_t> out;
  for (const Json& r : page["results"]) out.push_back(r["file_id"]);
  return out;
}

// The keys of a JSON object, in their order.
inline std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Writes `content` to `path` as it is.
inline void write_bytes(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class ArchiveServer {
 public:
  // Safe mode keeps the start-up presence sweep from rewriting the drives the test lays out.
  ArchiveServer() {
    server::ServeOptions options;
    options.db_path = catalog.db_path().string();
    options.safe_mode = true;
    server_ = std::make_unique<RunningServer>(options);
  }

  CatalogFixture catalog;
  std::uint16_t port() const { return server_->port(); }
  // The JSON body of a GET that must answer 200.
  Json ok(const std::string& target) const {
    const HttpReply reply = get(port(), target);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    return reply.json();
  }
  server::LumatroveServer& state() { return server_->state(); }
  const std::filesystem::path& files() const { return catalog.dir().path(); }

  // A drive recorded as connected, at `root` when given (the file routes read only files inside
  // their drive's root), else at a made-up path.
  std::int64_t online_drive(const std::filesystem::path& root = {}) {
    const std::int64_t id = catalog.add_drive(root.string());
    catalog.conn().execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {id});
    catalog.conn().commit();
    return id;
  }
  // A drive recorded as not connected that was seen before.
  std::int64_t offline_drive() {
    const std::int64_t id = catalog.add_drive();
    catalog.conn().execute("UPDATE drives SET is_connected = 0, last_seen_at = ? WHERE id = ?",
                           {1700000000, id});
    catalog.conn().commit();
    return id;
  }
  // A file row for `path` on `drive`; the bytes are the caller's business.
  std::int64_t add_file(std::int64_t drive, const std::filesystem::path& path,
                        std::optional<std::string> mime) {
    FileSpec spec;
    spec.drive_id = drive;
    spec.path = path.string();
    spec.mime_type = std::move(mime);
    return catalog.add_file(spec);
  }

 private:
  std::unique_ptr<RunningServer> server_;
};

}  // namespace lumatrove::testing
