// The large catalog the browse and catalog-view benchmarks lay out: files over 500 folders on four
// drives, a mix of handlers, a quarter in duplicate pairs, a tenth with camera and place metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/json.h"

namespace lumatrove::bench {

inline constexpr int kLargeCatalogDrives = 4;
// Modified times start here and step by this much per file: 200,000 files span 2011 to 2020.
inline constexpr std::int64_t kLargeCatalogFirstModified = 1300000000;
inline constexpr std::int64_t kLargeCatalogModifiedStep = 1500;

// The mount path of drive `d` (0-based): "/bench/drive<d>"; its folders are "<root>/folder<k>".
inline std::string large_catalog_root(int d) {
  return "/bench/drive" + std::to_string(d);
}

// Lays out `count` files, file i (from 0) with id i + 1 on drive i % 4 in folder i % 500, and
// commits. A few rows take the paths the queries treat apart: every 50th file is removed, every
// 97th has no modified time, a third of the generic files are unsupported, and every tenth file
// from the fifth has coordinates but no place text yet.
inline void build_large_catalog(db::Connection& conn, std::int64_t count) {
  std::vector<std::int64_t> drives, scans;
  for (int d = 0; d < kLargeCatalogDrives; ++d) {
    drives.push_back(db::get_or_create_drive(conn, large_catalog_root(d)));
    scans.push_back(db::create_scan(conn, drives.back(), large_catalog_root(d)));
  }
  static const char* handlers[] = {"photo",    "photo",   "video",  "audio",
                                   "document", "archive", "generic"};
  static const char* exts[] = {".jpg", ".png", ".mp4", ".mp3", ".pdf", ".zip", ".bin"};
  static const char* mimes[] = {"image/jpeg",
                                "image/png",
                                "video/mp4",
                                "audio/mpeg",
                                "application/pdf",
                                "application/zip",
                                "application/octet-stream"};
  std::vector<db::Params> files;
  files.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto k = static_cast<std::size_t>(i % 7);
    const auto d = static_cast<std::size_t>(i % kLargeCatalogDrives);
    const std::string name = "file_" + std::to_string(i) + exts[k];
    const char* status = i % 50 == 49                 ? "removed"
                         : k == 6 && (i / 7) % 3 == 0 ? "unsupported"
                                                      : "extracted";
    files.push_back(
        {i + 1, drives[d], scans[d],
         large_catalog_root(static_cast<int>(d)) + "/folder" + std::to_string(i % 500) + "/" + name,
         name, exts[k], 1000 + (i / 2) % 5000,
         i % 97 == 96 ? Json(nullptr)
                      : Json(kLargeCatalogFirstModified + i * kLargeCatalogModifiedStep),
         handlers[k], mimes[k], i % 8 < 2 ? Json("d" + std::to_string(i / 2)) : Json(nullptr),
         status});
  }
  conn.execute_many(
      "INSERT INTO files (id, drive_id, scan_id, path, filename, extension, size_bytes,"
      " modified_at, handler, mime_type, blake3, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
      " ?)",
      files);
  conn.execute(
      "INSERT INTO duplicate_groups (blake3, member_count, total_size_bytes, created_at,"
      " updated_at) SELECT blake3, COUNT(*), SUM(size_bytes), 0, 0 FROM files"
      " WHERE blake3 IS NOT NULL GROUP BY blake3");
  conn.execute(
      "UPDATE files SET duplicate_group_id = (SELECT g.id FROM duplicate_groups g"
      " WHERE g.blake3 = files.blake3) WHERE blake3 IS NOT NULL");
  conn.execute(
      "INSERT INTO file_metadata (file_id, camera_make, camera_model, gps_lat, gps_lon,"
      " gps_location) SELECT id, 'Canon', 'EOS ' || (id % 20), 48.0, 11.0, 'Place ' || (id % 50)"
      " FROM files WHERE id % 10 = 0");
  conn.execute(
      "INSERT INTO file_metadata (file_id, gps_lat, gps_lon) SELECT id, 45.0, 7.0 FROM files"
      " WHERE id % 10 = 5");
  conn.commit();
}

}  // namespace lumatrove::bench
