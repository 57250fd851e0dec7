// The per-scan digest record of the hash stage, in a scratch SQLite file.
#include "lumatrove/pipeline/seen_digests.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "lumatrove/util/json.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::pipeline {

namespace {

// Inserts between commits: a commit without sync costs little, and dirty pages never pile up
// beyond the cache.
constexpr std::int64_t kCommitEvery = 1024;

// Nothing here needs to survive a crash: no journal, no sync, one user.
constexpr const char* kScratchSettings =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE; "
    "PRAGMA cache_size = -4096; PRAGMA temp_store = FILE;";

db::Connection open_scratch(std::filesystem::path& file) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  try {
    std::string templ = (std::filesystem::temp_directory_path() / "lt-digests-XXXXXX").string();
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), templ);
    ::close(fd);
    file = templ;
    try {
      db::Connection conn = db::Connection::open(file, kFlags);
      conn.execute_script(kScratchSettings);
      return conn;
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      file.clear();
      throw;
    }
  } catch (const std::exception& e) {
    logging::named_logger("lumatrove.pipeline.seen_digests")
        .warning(std::string("no scratch file for the scan's digests, keeping them in memory: ") +
                 e.what());
  }
  return db::Connection::open(":memory:", kFlags);
}

}  // namespace

SeenDigests::SeenDigests() : conn_(open_scratch(file_)) {
  conn_.execute_script(
      "CREATE TABLE seen (blake3 TEXT PRIMARY KEY, file_id INTEGER NOT NULL) WITHOUT ROWID");
}

SeenDigests::~SeenDigests() {
  conn_.close();
  if (!file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
}

std::optional<std::int64_t> SeenDigests::first(const std::string& blake3) {
  const Json id = conn_.scalar("SELECT file_id FROM seen WHERE blake3 = ?", {blake3});
  if (!id.is_number_integer()) return std::nullopt;
  return id.get<std::int64_t>();
}

void SeenDigests::remember(const std::string& blake3, std::int64_t file_id) {
  conn_.execute("INSERT OR IGNORE INTO seen (blake3, file_id) VALUES (?, ?)", {blake3, file_id});
  if (++uncommitted_ >= kCommitEvery) {
    conn_.commit();
    uncommitted_ = 0;
  }
}

}  // namespace lumatrove::pipeline
