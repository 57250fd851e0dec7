// A catalog of photos whose small thumbnails already exist, for the benchmarks that serve them.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"

namespace lumatrove::bench {

// A catalog at `db_path` of `count` photos on one connected drive whose 160 px thumbnails exist
// and are stamped current; the files' ids in order. The image library must be started.
inline std::vector<std::int64_t> lay_out_photos(const std::filesystem::path& db_path, int count) {
  db::Connection conn = db::open_db(db_path);
  db::apply_schema(conn);
  const std::int64_t drive = db::get_or_create_drive(conn, "/vol/bench");
  conn.execute("UPDATE drives SET is_connected = 1 WHERE id = ?", {drive});
  conn.commit();
  const std::int64_t scan = db::create_scan(conn, drive, "/vol/bench");
  const std::filesystem::path thumbs = preview::catalog_preview_dir(db_path);
  std::filesystem::create_directories(thumbs);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < count; ++i) {
    db::FileRecordFields record;
    record.drive_id = drive;
    record.scan_id = scan;
    record.filename = "photo-" + std::to_string(i) + ".jpg";
    record.path = "/vol/bench/" + record.filename;
    record.extension = ".jpg";
    record.size_bytes = 3000000;
    record.mtime = 1700000000.0;
    record.ctime = 1700000000.0;
    record.inode = 10000 + i;
    record.mime_type = "image/jpeg";
    const std::int64_t id = db::write_file_record(conn, record, false);
    const std::filesystem::path thumb = thumbs / (std::to_string(id) + ".jpg");
    vips::VImage::black(160, 120, vips::VImage::option()->set("bands", 3))
        .linear(1.0, 40.0 + (i % 180))
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(thumb.c_str(), vips::VImage::option()->set("Q", 85));
    db::write_file_metadata(conn, id, {{"thumbnail_path", thumb.string()}}, false);
    preview::StateFields fields;
    fields.engine_version = preview::kPreviewEngineVersion;
    preview::record_preview_state(conn, id, "available", fields);
    ids.push_back(id);
  }
  conn.commit();
  return ids;
}

}  // namespace lumatrove::bench
