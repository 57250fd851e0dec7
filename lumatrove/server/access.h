// Who may talk to a running server: its per-instance secret, the owner-only file that hands it to
// the command line, the launcher and the window shell, and the cookie the page trades it for.
//
// The server listens on the loopback address, which every account of the machine reaches, so the
// address alone proves nothing. Each start makes a fresh secret and writes it to a file only its
// owner can read; a caller proves it is that owner by sending the secret in kSecretHeader, or, for
// the page, by the HttpOnly cookie the page's first load set from the address's "key" parameter.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "lumatrove/server/http.h"

namespace lumatrove::server {

// The header the command line, the launcher and the window shell send the secret in.
inline constexpr const char* kSecretHeader = "X-Lumatrove-Secret";
// The page address's query parameter that carries the secret on the page's first load.
inline constexpr const char* kPageKeyParam = "key";

inline constexpr const char* kSecretRequiredMessage =
    "Request refused: open Lumatrove through the address it printed when it started.";
inline constexpr const char* kSecretInvalidMessage =
    "Request refused: the secret does not belong to this Lumatrove server.";

// A fresh secret: 32 random bytes from the system's generator as 64 lower-case hex digits. Throws
// RuntimeError when the generator fails.
std::string make_secret();

// The owner-only file of the server on `port`: "instance-PORT.secret" in `data_dir` (default: the
// application-support directory). One file per port, so servers of two catalogs side by side
// keep theirs apart.
std::filesystem::path instance_secret_path(
    int port, const std::optional<std::filesystem::path>& data_dir = {});

// Writes the secret to its file, mode 0600, replacing any older one in one atomic rename; creates
// the folder (mode 0700 when new). Throws std::filesystem::filesystem_error on failure.
void write_instance_secret(const std::filesystem::path& file, const std::string& secret);

// The owner-only folder that keeps the server's own small files when the data folder cannot be
// written (full, read-only): "lumatrove" in $XDG_RUNTIME_DIR when that is set to an absolute
// path, else "lumatrove-UID" in /tmp. Made 0700 when missing. Trusted only when it is a folder
// itself (not a link) that belongs to this account and that no other account may enter or list;
// nothing otherwise. Never throws.
std::optional<std::filesystem::path> private_runtime_dir();

// The files of the server on `port` that the owner's other programs read, and where they went.
struct PublishedSecret {
  std::filesystem::path file;
  // Set when the data folder could not take it: why (the write's failure).
  std::optional<std::string> data_folder_failure;
};

// Writes the secret of the server on `port` to instance_secret_path(port, data_dir), else, when
// that fails, to the same name in private_runtime_dir(); the file of that port left in the other
// place, from an earlier run, is removed so that no stale secret is found. Throws the data
// folder's failure when neither place can be written.
PublishedSecret publish_instance_secret(int port, const std::string& secret,
                                        const std::optional<std::filesystem::path>& data_dir = {});

// The secret of the server on `port` as its file holds it (trimmed), or nothing when the file is
// missing, unreadable, empty, not a regular file or readable by others than its owner. Without
// `data_dir`, the file is looked for in the application-support directory and in
// private_runtime_dir(), and the newer one counts. Never throws.
std::optional<std::string> read_instance_secret(
    int port, const std::optional<std::filesystem::path>& data_dir = {});

// Writes the owner-only page "open-PORT.html" that forwards a browser to `keyed_url` (the page's
// address with its key, which must never sit in a command line or a shared log), in `data_dir`
// (default: the application-support directory, else private_runtime_dir() when that cannot be
// written), and answers its path. Throws std::filesystem::filesystem_error or ValueError (no
// port in the address).
std::filesystem::path write_open_page(const std::string& keyed_url,
                                      const std::optional<std::filesystem::path>& data_dir = {});

// The page's address with the secret for its first load: "http://HOST:PORT/?key=SECRET"; the
// plain address without a secret.
std::string page_address(const std::string& host, int port,
                         const std::optional<std::string>& secret);

// `url` ("http://HOST:PORT/..." of a server of this system) with the "key" parameter of the
// secret that server's file holds, before any "#" part; unchanged when no secret is readable for
// that port, the address is not of that form or already carries a key.
std::string with_page_key(const std::string& url,
                          const std::optional<std::filesystem::path>& data_dir = {});

// `url` without its "key" parameter, for a line that is logged or shown; a "?" left empty goes too.
std::string without_page_key(const std::string& url);

// The port of "http://HOST:PORT..." or nothing.
std::optional<int> port_of_address(const std::string& url);

// The name of the page's cookie for the server on `port`. Browsers keep cookies per host, not per
// port, so the name carries the port: two servers' pages stay signed in side by side.
std::string access_cookie_name(int port);

// Equal texts, compared in constant time for equal sizes; an empty `given` never matches.
bool secret_matches(const std::string& given, const std::string& expected) noexcept;

// One server's secret and the checks against it. Thread-safe: the secret is fixed; the port is set
// once the listener is bound.
class Access {
 public:
  enum class Verdict { granted, missing, wrong };

  Access(std::string secret, int port) : secret_(std::move(secret)), port_(port) {}

  const std::string& secret() const { return secret_; }
  int port() const { return port_.load(); }
  void set_port(int port) { port_.store(port); }

  // The secret header, else the page's cookie: granted when it holds the secret, wrong when it
  // holds anything else, missing when neither is sent.
  Verdict check(const Request& request) const;
  bool granted(const Request& request) const { return check(request) == Verdict::granted; }
  // The page's "key" parameter: missing when absent or empty.
  Verdict check_page_key(const Request& request) const;

  // The Set-Cookie value that signs the page in: HttpOnly, SameSite=Strict, for every path.
  std::string cookie() const;

 private:
  const std::string secret_;
  std::atomic<int> port_;
};

// The value of the cookie `name` in a Cookie header, or nothing. Of a repeated name the first
// counts.
std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name);

}  // namespace lumatrove::server
