// The request frame every route shares: sender checks, the setup-mode gate, dispatch by method
// and path in table order, the 404, 405 and 501 answers, and the answer to a route's exception.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumatrove/server/access.h"
#include "lumatrove/server/http.h"

namespace lumatrove::server {

// Whether a route only reads or also changes something or starts a program. Every route, reading
// or acting, is refused to cross-site senders.
enum class Effect { reads, acts };

// What a route asks of its caller once a server's secret guards the router: the secret (in its
// header or the page's cookie); nothing (a route that decides itself what to show a caller
// without it); or, for the page's own bootstrap, the secret in its address's "key" parameter as
// an alternative, answered with the cookie that signs the page in. A bootstrap with the right key
// is the one request served whatever its Sec-Fetch-Site says: the launcher opens it through an
// owner-only local file (so that the key never shows in a command line), and a browser calls
// every navigation from a file cross-site.
enum class Gate { secret, open, page };

using RouteFn = std::function<Response(const Request&)>;

// Paths served while no catalog has been chosen; HEAD uses the GET list.
inline constexpr std::array<std::string_view, 5> kSetupAllowedGet = {
    "/", "/health", "/setup/status", "/browse", "/diagnostics/manifest"};
inline constexpr std::array<std::string_view, 4> kSetupAllowedPost = {
    "/setup/catalogue", "/shutdown", "/diagnostics/export", "/diagnostics/reveal-last"};

inline constexpr const char* kSetupRequiredMessage =
    "Lumatrove is not set up yet. Choose or create a catalog first.";
inline constexpr const char* kHostRefusedMessage =
    "Request refused: the Host header must name this computer (127.0.0.1 or localhost).";
inline constexpr const char* kCrossSiteRefusedMessage =
    "Request refused: it came from another web site, not from Lumatrove's own page.";

// The answer to an exception that escapes a route: error_response(status, message, code).
struct FailureAnswer {
  int status = 500;
  std::string message;
  std::optional<std::string> code;
  // Not a deliberate client answer: the frame logs it at error level.
  bool unexpected = true;
  // The body the answer takes, where its kind's row names one.
  Json (*body)(const FailureAnswer&) = nullptr;
};

// Whether a failure is (or derives from) `Kind`.
template <class Kind>
bool is_kind(const std::exception& failure) noexcept {
  if constexpr (std::is_same_v<Kind, std::exception>) {
    return true;
  } else {
    return dynamic_cast<const Kind*>(&failure) != nullptr;
  }
}

// Whether a failure is one the route has not answered itself: anything but an HttpError.
inline bool is_unanswered(const std::exception& failure) noexcept {
  return !is_kind<HttpError>(failure);
}

// A route's own row of the failure table: a failure of the kind is answered with this status
// and code, its message after `prefix`, in `body` when given. A status of 500 or more counts as
// unexpected.
struct KindAnswer {
  bool (*matches)(const std::exception&) noexcept;
  int status;
  std::string prefix{};
  std::optional<std::string> code{};
  Json (*body)(const FailureAnswer&) = nullptr;
};

// How one route answers its failures beyond the frame's own table: its kinds, tried in order
// before all others (an HttpError too, unless the row leaves it out, as is_unanswered does); and
// the JSON body its callers read a failure from (error_response's {"error", "code"} when unset;
// a kind's own body wins).
struct FailureRules {
  std::vector<KindAnswer> kinds{};
  std::function<Json(const FailureAnswer&)> body{};
};

// The one table from an exception's kind to its answer: first the route's own kinds; then an
// HttpError gives its own status, message and code; a ScanAlreadyRunningError 409 with its text, a
// missing module 503; anything else 500 with its text (a non-standard exception: nullptr,
// "unknown failure"). Never throws.
FailureAnswer failure_answer(const std::exception* failure,
                             const std::vector<KindAnswer>& own = {}) noexcept;

// One route table. A pattern without braces matches only itself; "/a/{id}/b" matches every path
// that starts with "/a/" and ends with "/b" (the braced part may be empty or hold slashes), and
// "/a/{id}" every path that starts with "/a/". Rows are tried in the order they were added, so a
// pattern goes before any braced one that also matches its paths ("/a/{id}/b" before "/a/{id}");
// add() refuses a row that an earlier one would leave unreached.
// Thread-safe once built: handle() only reads the table.
class Router {
 public:
  // `setup_required` is asked on every request; `bound_host` is accepted in Host beside
  // "127.0.0.1" and "localhost".
  Router(std::function<bool()> setup_required, std::string bound_host);

  // Adds a row for GET, HEAD, POST, DELETE or PATCH. GET rows read unless told otherwise;
  // POST, DELETE and PATCH rows always count as acting. The result gives the row its own failure
  // rules. Throws ValueError for another method, an unclosed brace, or a row that an earlier row
  // of its method takes every request of.
  class Added;
  Added add(const std::string& method, const std::string& pattern, RouteFn route,
            Effect effect = Effect::reads, Gate gate = Gate::secret);

  // From now on every request must prove it knows this secret, as its row's gate says; a path
  // without a row too. Without it the router checks only the senders. Set before serving.
  void require_secret(std::shared_ptr<const Access> access) { access_ = std::move(access); }

  // The whole frame for one request. A route's exception is answered through failure_answer
  // (headers only for HEAD); an unexpected one is logged with the method, the route's pattern and
  // the path. Never throws for a route's failure.
  Response handle(const Request& request) const;

 private:
  struct Row {
    std::string method;
    std::string pattern;
    bool braced = false;
    std::string prefix;
    std::string suffix;
    RouteFn route;
    Effect effect = Effect::reads;
    Gate gate = Gate::secret;
    FailureRules failures;
    bool matches(const std::string& path) const;
  };
  const Row* find(const std::string& method, const std::string& path) const;
  static Response run(const Row& row, const Request& request);
  bool host_allowed(const Request& request) const;
  // `keyed_page`: the page's bootstrap carrying this server's key, which the owner's launcher
  // opens through a local file, so a browser calls it cross-site; only its Origin and Referer
  // still count then.
  static bool same_origin(const Request& request, bool keyed_page);
  std::vector<std::string> exact_methods_for(const std::string& path) const;

  std::function<bool()> setup_required_;
  std::string bound_host_;
  std::shared_ptr<const Access> access_;
  std::vector<Row> rows_;
};

// The row just added, to give it rules of its own for answering its failures.
class Router::Added {
 public:
  Added(Router& router, std::size_t index) : router_(&router), index_(index) {}
  void answering(FailureRules rules) { router_->rows_[index_].failures = std::move(rules); }

 private:
  Router* router_;
  std::size_t index_;
};

// The host part of a Host header value, port aside ("[::1]:80" gives "::1"), lower-cased.
std::string host_without_port(std::string_view host_header);

}  // namespace lumatrove::server
