// Catalog resolution and the six-state check.
#include "lumatrove/db/catalog_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lumatrove/db/connection.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/util/logging_setup.h"

namespace lumatrove::db {

namespace {

// Decides which catalog path a launch uses and sorts the file there into one of six states. The
// path and source from resolve_db_argument are in the form check_db takes, and check_db copies
// them unchanged into its result. The check runs a chain of tests and returns at the first that
// fails, so each test may rely on the ones before it. Failures of the file system end up as a
// state with a detail text, and the probes can replace the two write-access tests.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

// Asks the system whether this process may open the file for writing, without opening it: a
// descriptor of ours, closed, would drop the locks the process's connections hold on it.
std::optional<std::string> open_for_update(const fs::path& path) {
  // AT_EACCESS tests the effective user and group, which are also what a real open would be judged
  // by.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

bool dir_writable(const fs::path& dir) {
  return ::access(dir.c_str(), W_OK) == 0;
}

DbResolution result(const std::string& path, const std::string& source, const char* state,
                    std::int64_t size, std::string detail) {
  return DbResolution{path, source, state, size, std::move(detail)};
}

}  // namespace

std::pair<std::string, std::string> resolve_db_argument(const std::optional<std::string>& db_arg,
                                                        const Env& env) {
  if (db_arg && !db_arg->empty()) return {absolute_text(*db_arg), "--db"};
  if (auto from_env = env_nonempty(env, kEnvDb)) return {absolute_text(*from_env), "env"};
  return {absolute_text(paths::db_path_for(logging::default_data_dir(env)).string()), "default"};
}

DbResolution check_db(const std::string& path, const std::string& source,
                      const CheckProbes& probes) {
  std::error_code ec;
  const fs::path file(path);
  const fs::file_status status = fs::symlink_status(file, ec);
  // The status describes a link itself, so a dangling link still seems to exist; the second exists
  // call follows the link and reports its absent target as missing.
  if (ec || !fs::exists(status) || (fs::is_symlink(status) && !fs::exists(file, ec))) {
    return result(path, source, kDbMissing, 0, "database file does not exist");
  }
  std::int64_t size = 0;
  if (fs::is_directory(file, ec)) {
    // A folder has no file size; its reported size decides as it would for a file.
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) {
      return result(path, source, kDbUnreadable, 0, std::strerror(errno));
    }
    size = static_cast<std::int64_t>(info.st_size);
  } else {
    const auto bytes = fs::file_size(file, ec);
    if (ec) return result(path, source, kDbUnreadable, 0, ec.message());
    size = static_cast<std::int64_t>(bytes);
  }
  // This has to precede the header test, which would otherwise call a zero-byte file not-sqlite.
  if (size == 0) return result(path, source, kDbEmpty, 0, "database file is zero bytes");

  std::string header;
  try {
    header = read_file_head(file, 16);
  } catch (const std::system_error& e) {
    return result(path, source, kDbUnreadable, size, "cannot read: " + e.code().message());
  }
  static constexpr char kMagic[] = "SQLite format 3";
  // The array holds 15 characters and a terminating zero, so 15 bytes are compared. The length
  // test comes first to keep memcmp from reading past the end of a shorter header.
  if (header.size() < sizeof kMagic - 1 ||
      std::memcmp(header.data(), kMagic, sizeof kMagic - 1) != 0) {
    return result(path, source, kDbNotSqlite, size, "file exists but is not a SQLite database");
  }
  const auto open_error =
      probes.open_for_update ? probes.open_for_update(file) : open_for_update(file);
  if (open_error) {
    return result(path, source, kDbNotWritable, size, "file is not writable: " + *open_error);
  }
  if (current_platform() != Platform::windows) {
    // SQLite creates its journal files beside the database, so a writable file in a read-only
    // folder is not enough. A bare name such as "a.db" has an empty parent path, which stands for
    // the current folder.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const bool writable = probes.dir_writable ? probes.dir_writable(folder) : dir_writable(folder);
    if (!writable) return result(path, source, kDbNotWritable, size, "directory is not writable");
  }
  return result(path, source, kDbOk, size, "");
}

std::string shorten(const std::string& path, bool verbose, const std::optional<fs::path>& home) {
  if (verbose) return path;
  const std::string base = home.value_or(user_home()).string();
  // The path must be longer than the home folder for the slash test to have a character to read.
  // That slash marks a real folder boundary: with home "/home/u", "/home/u/a.db" becomes "~/a.db",
  // while "/home/u2/a.db" and "/home/u" itself stay unchanged.
  if (base.empty() || path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/') {
    return path;
  }
  return "~" + path.substr(base.size());
}

}  // namespace lumatrove::db
