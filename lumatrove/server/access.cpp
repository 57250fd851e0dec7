// The per-instance secret, its owner-only file and the checks of a request against it.
#include "lumatrove/server/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lumatrove/system/paths.h"
#include "lumatrove/util/crypto.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/html.h"
#include "lumatrove/util/text.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// make_secret turns these 32 bytes into 64 hex characters; with the newline from
// write_instance_secret the file holds 65 bytes, well under kSecretFileLimit.
constexpr std::size_t kSecretBytes = 32;
// Far above a secret's length; a longer file is not one of ours.
constexpr std::size_t kSecretFileLimit = 256;

}  // namespace

// Hex digits need no escaping, so the same text can go into a file, a cookie and a URL query
// unchanged.
std::string make_secret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  util::random_bytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(bytes.size() * 2);
  // High half first: 0xa7 gives "a", then "7".
  for (const unsigned char b : bytes) {
    secret.push_back(kHex[b >> 4]);
    secret.push_back(kHex[b & 0x0f]);
  }
  ::explicit_bzero(bytes.data(), bytes.size());
  return secret;
}

// The port in the name keeps instances on different ports from overwriting each other's secret;
// port 8080 gives "instance-8080.secret".
fs::path instance_secret_path(int port, const std::optional<fs::path>& data_dir) {
  const fs::path dir = data_dir ? *data_dir : paths::app_support_dir();
  return dir / ("instance-" + std::to_string(port) + ".secret");
}

// Owner-only mode is required, not just tidy: secret_in ignores a file with any group or other
// permission bit. The trailing newline is trimmed off again there.
void write_instance_secret(const fs::path& file, const std::string& secret) {
  const fs::path dir = file.parent_path();
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!dir.empty()) util::create_private_directories(dir);
  util::AtomicWriteOptions options;
  options.owner_only = true;
  util::atomic_write_file(file, secret + "\n", options);
}

// The fallback folder for secrets and open pages, created when needed. Every failure, exceptions
// included, comes back as nothing, so callers need handle only one case.
std::optional<fs::path> private_runtime_dir() {
  try {
    fs::path base;
    std::string name = "lumatrove";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value would point to a different folder depending on the working directory, so it
    // counts as unset.
    if (runtime && *runtime && fs::path(runtime).is_absolute()) {
      base = runtime;
    } else {
      // /tmp is shared by all accounts, so the user id goes into the name: user 1000 gets
      // "lumatrove-1000".
      base = "/tmp";
      name += "-" + std::to_string(::geteuid());
    }
    const fs::path dir = base / name;
    // A folder that already exists is normal after an earlier run; the checks below decide whether
    // it may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Someone else may have made it first (in /tmp anyone can): only a real folder of this
    // account that no one else may enter keeps a secret.
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link to a folder fails S_ISDIR. Mode 0700
    // passes, 0750 does not.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return std::nullopt;
    }
    return dir;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes to the usual folder first and to the runtime folder only when that throws. The second
// member of the result is empty on the normal path and holds the first error's text after a
// fallback.
PublishedSecret publish_instance_secret(int port, const std::string& secret,
                                        const std::optional<fs::path>& data_dir) {
  const fs::path primary = instance_secret_path(port, data_dir);
  const std::string name = primary.filename().string();
  const std::optional<fs::path> runtime = private_runtime_dir();
  std::error_code ec;
  try {
    write_instance_secret(primary, secret);
    // Drops a fallback copy left by an earlier run. The error_code form keeps a missing file or a
    // failed removal from throwing into the handler below.
    if (runtime) fs::remove(*runtime / name, ec);
    return {primary, std::nullopt};
  } catch (const std::exception& e) {
    // With nowhere to fall back to, the caller gets the original error.
    if (!runtime) throw;
    const std::string failure = e.what();
    // Written before the primary file is removed; if this throws too, the error reaches the caller
    // and the primary file stays as it was.
    write_instance_secret(*runtime / name, secret);
    fs::remove(primary, ec);  // an earlier run's file there would name a stale secret
    return {*runtime / name, failure};
  }
}

namespace {

// The secret in `file` with its modification time, or nothing (see read_instance_secret).
std::optional<std::pair<std::string, struct timespec>> secret_in(const fs::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the file itself. The checks below use the open
  // descriptor, so the file checked is the file read, even if the path is replaced meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  util::FileDescriptor owned(fd);
  struct stat st {};
  // Only a file of this account that no one else can read holds a secret worth sending.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::nullopt;
  }
  std::string text;
  try {
    // One byte over the limit is requested so that an oversized file shows as 257 bytes and is
    // refused, not silently cut to 256.
    text = owned.read_at_most(kSecretFileLimit + 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.size() > kSecretFileLimit) return std::nullopt;
  std::string secret = util::trim(text);
  if (secret.empty()) return std::nullopt;
  return std::make_pair(std::move(secret), st.st_mtim);
}

}  // namespace

// Gathers the places publish_instance_secret may have used and returns the most recently modified
// usable secret, since a stale copy may remain in the other one.
std::optional<std::string> read_instance_secret(int port, const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> files;
  try {
    files.push_back(instance_secret_path(port, data_dir));
    if (!data_dir) {
      if (const auto runtime = private_runtime_dir()) {
        files.push_back(*runtime / files.front().filename());
      }
    }
  } catch (const std::exception&) {
    // If only the runtime lookup failed, the primary path is already in the list and is still
    // tried.
    if (files.empty()) return std::nullopt;
  }
  std::optional<std::pair<std::string, struct timespec>> newest;
  for (const fs::path& file : files) {
    auto found = secret_in(file);
    if (!found) continue;
    const auto& t = found->second;
    // Seconds are compared first, nanoseconds only on a tie: 10 s 500 ns beats 10 s 200 ns. Equal
    // times keep the earlier entry, the primary file.
    if (!newest || t.tv_sec > newest->second.tv_sec ||
        (t.tv_sec == newest->second.tv_sec && t.tv_nsec > newest->second.tv_nsec)) {
      newest = std::move(found);
    }
  }
  if (!newest) return std::nullopt;
  return newest->first;
}

// Writes an owner-only page that sends the browser straight on to the keyed address, with a link
// in case the refresh does not happen. Throws ValueError when the address has no usable port.
fs::path write_open_page(const std::string& keyed_url, const std::optional<fs::path>& data_dir) {
  const auto port = port_of_address(keyed_url);
  if (!port) throw ValueError("no port in the page's address");
  const std::string name = "open-" + std::to_string(*port) + ".html";
  // The address lands inside quoted attributes, where a raw quote or ampersand would break the
  // markup.
  const std::string target = util::html_escape(keyed_url);
  const std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\">"
      "<title>Lumatrove</title></head>\n<body><p><a href=\"" +
      target + "\">Open Lumatrove</a></p></body></html>\n";
  util::AtomicWriteOptions options;
  options.owner_only = true;
  auto write_in = [&](const fs::path& dir) {
    util::create_private_directories(dir);
    util::atomic_write_file(dir / name, html, options);
    return dir / name;
  };
  // A folder named by the caller has no fallback; its failure is passed on.
  if (data_dir) return write_in(*data_dir);
  try {
    return write_in(paths::app_support_dir());
  } catch (const std::exception&) {
    const auto runtime = private_runtime_dir();
    if (!runtime) throw;
    return write_in(*runtime);
  }
}

std::string page_address(const std::string& host, int port,
                         const std::optional<std::string>& secret) {
  std::string address = "http://" + host + ":" + std::to_string(port) + "/";
  if (secret && !secret->empty()) address += std::string("?") + kPageKeyParam + "=" + *secret;
  return address;
}

std::optional<int> port_of_address(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  // The authority ends at the first slash, question mark or hash, so a colon later in the URL is
  // never taken for the port's.
  const auto end = url.find_first_of("/?#", kScheme.size());
  const std::string authority = url.substr(
      kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  // The last colon is the one before the port, which lets "[::1]:8080" work; "[::1]" alone fails
  // at the bracket in the digit loop.
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || colon + 1 >= authority.size()) return std::nullopt;
  int port = 0;
  for (std::size_t i = colon + 1; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    // Checked after every digit, so the number stays below 655360 and cannot overflow on a long
    // run of digits.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return port;
}

// Returns the URL unchanged when it has no port, no secret can be read, or it already carries a
// key.
std::string with_page_key(const std::string& url, const std::optional<fs::path>& data_dir) {
  const auto port = port_of_address(url);
  if (!port) return url;
  const auto secret = read_instance_secret(*port, data_dir);
  if (!secret) return url;
  // The key must go before the fragment, because browsers do not send what follows the hash.
  const auto hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string tail = hash == std::string::npos ? std::string() : url.substr(hash);
  const auto query = head.find('?');
  if (query != std::string::npos) {
    // The added ampersand lets the first parameter match like the others, and keeps a longer name
    // that merely ends in the key's name from matching.
    const std::string params = "&" + head.substr(query + 1);
    if (params.find(std::string("&") + kPageKeyParam + "=") != std::string::npos) return url;
  }
  if (head.find('/', 7) == std::string::npos && query == std::string::npos) head += "/";
  head += (query == std::string::npos ? "?" : "&");
  head += std::string(kPageKeyParam) + "=" + *secret;
  return head + tail;
}

std::string without_page_key(const std::string& url) {
  const auto query = url.find('?');
  if (query == std::string::npos) return url;
  const auto hash = url.find('#', query);
  const std::string tail = hash == std::string::npos ? std::string() : url.substr(hash);
  const std::string params =
      url.substr(query + 1, hash == std::string::npos ? std::string::npos : hash - query - 1);
  std::string kept;
  for (const std::string& param : util::split(params, '&')) {
    // Drops every occurrence of the key, with or without a value, and empty parameters too:
    // "a=1&&b=2" becomes "a=1&b=2".
    if (param.empty() || param.starts_with(std::string(kPageKeyParam) + "=") ||
        param == kPageKeyParam) {
      continue;
    }
    kept += (kept.empty() ? "" : "&") + param;
  }
  return url.substr(0, query) + (kept.empty() ? "" : "?" + kept) + tail;
}

// Browsers share cookies between ports of one host, so the port in the name keeps instances from
// replacing each other's cookie.
std::string access_cookie_name(int port) {
  return "lumatrove_key_" + std::to_string(port);
}

bool secret_matches(const std::string& given, const std::string& expected) noexcept {
  return util::secrets_match(given, expected);
}

std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name) {
  std::size_t pos = 0;
  // For "a=1; b=2" (8 characters) the parts end at 3 and 8; pos then becomes 9 and the loop stops.
  while (pos <= cookie_header.size()) {
    const std::size_t end = std::min(cookie_header.find(';', pos), cookie_header.size());
    const std::string pair = util::trim(std::string_view(cookie_header).substr(pos, end - pos));
    if (const auto eq = pair.find('='); eq != std::string::npos) {
      if (util::trim(std::string_view(pair).substr(0, eq)) == name) {
        std::string value = util::trim(std::string_view(pair).substr(eq + 1));
        // The size test keeps a lone quote, which is both first and last character, from being
        // treated as a pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The header, when present, decides alone: a wrong one is not rescued by a good cookie. Missing
// means neither carried a secret, so callers can tell that from a wrong one.
Access::Verdict Access::check(const Request& request) const {
  if (const auto header = request.header(kSecretHeader)) {
    return secret_matches(*header, secret_) ? Verdict::granted : Verdict::wrong;
  }
  if (const auto cookies = request.header("Cookie")) {
    if (const auto value = cookie_value(*cookies, access_cookie_name(port()))) {
      return secret_matches(*value, secret_) ? Verdict::granted : Verdict::wrong;
    }
  }
  return Verdict::missing;
}

Access::Verdict Access::check_page_key(const Request& request) const {
  const auto key = request.param(kPageKeyParam);
  if (!key) return Verdict::missing;
  return secret_matches(*key, secret_) ? Verdict::granted : Verdict::wrong;
}

// HttpOnly hides the secret from page scripts, and SameSite=Strict keeps the browser from sending
// it with requests started by other sites. Without an expiry it is a session cookie.
std::string Access::cookie() const {
  return access_cookie_name(port()) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace lumatrove::server
