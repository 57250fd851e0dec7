// Sender checks, the setup gate, table-order dispatch and the answer to a route's exception.
#include "lumatrove/server/frame.h"

#include <algorithm>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/module_loader.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace {

constexpr std::array<std::string_view, 5> kKnownMethods = {"GET", "HEAD", "POST", "DELETE",
                                                           "PATCH"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

bool setup_allows(const std::string& method, const std::string& path) {
  if (method == "GET" || method == "HEAD") return listed(kSetupAllowedGet, path);
  if (method == "POST") return listed(kSetupAllowedPost, path);
  return false;
}

Response headers_only(int status) {
  Response response;
  response.status = status;
  response.content_type.clear();
  response.headers_only = true;
  return response;
}

// The listener's own error page for a method the frame does not serve.
Response unsupported_method(const std::string& method) {
  Response response;
  response.status = 501;
  response.content_type = "text/html;charset=utf-8";
  response.body =
      "<!DOCTYPE HTML>\n<html><head><title>Error response</title></head><body>"
      "<h1>Error response</h1><p>Error code: 501</p><p>Message: Unsupported method.</p>"
      "<p>The method " +
      std::string(method.size() <= 20 ? method : method.substr(0, 20)) +
      " is not served here.</p></body></html>\n";
  return response;
}

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

// The page opened without its key (a bookmark, another browser): a page that says how to open
// Lumatrove, still answered 401.
Response page_without_key(bool head) {
  Response response;
  response.status = 401;
  response.content_type = "text/html; charset=utf-8";
  response.headers_only = head;
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.body =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Lumatrove</title></head>\n<body>\n<h1>Open Lumatrove from its own address</h1>\n"
      "<p>Lumatrove answers only the person who started it. Open it with the Lumatrove app, or "
      "run <code>lumatrove launch</code>, which opens this page with its key. When you started "
      "<code>lumatrove serve</code> yourself, use the address it printed, or the page file it "
      "named.</p>\n</body></html>\n";
  return response;
}

// The kinds that stand for a deliberate answer, tried in order; the first the failure is (or
// derives from) gives the status. Anything unlisted is a server failure.
struct KindRow {
  bool (*matches)(const std::exception&) noexcept;
  int status;
};
constexpr KindRow kKindAnswers[] = {
    {&is_kind<ScanAlreadyRunningError>, 409},
    // A module of the heavy libraries that this installation lacks.
    {&is_kind<util::ModuleMissing>, 503},
};

}  // namespace

FailureAnswer failure_answer(const std::exception* failure,
                             const std::vector<KindAnswer>& own) noexcept {
  FailureAnswer answer;
  if (!failure) {
    answer.message = "unknown failure";
    return answer;
  }
  try {
    answer.message = failure->what();
    for (const KindAnswer& row : own) {
      if (row.matches(*failure)) {
        answer.status = row.status;
        answer.message = row.prefix + answer.message;
        answer.code = row.code;
        answer.unexpected = row.status >= 500;
        answer.body = row.body;
        return answer;
      }
    }
    if (const auto* http = dynamic_cast<const HttpError*>(failure)) {
      answer.status = http->status;
      answer.code = http->code;
      answer.unexpected = http->status >= 500;
      return answer;
    }
    for (const KindRow& row : kKindAnswers) {
      if (row.matches(*failure)) {
        answer.status = row.status;
        answer.unexpected = false;
        return answer;
      }
    }
  } catch (...) {  // only a failed allocation of the message lands here
    answer.message = "unknown failure";
  }
  return answer;
}

std::string host_without_port(std::string_view host_header) {
  std::string_view host = host_header;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return util::to_lower_ascii(host);
}

Router::Router(std::function<bool()> setup_required, std::string bound_host)
    : setup_required_(std::move(setup_required)) {
  // The listener's own address, as a Host header names it without brackets.
  std::string_view host = bound_host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  bound_host_ = util::to_lower_ascii(host);
}

bool Router::Row::matches(const std::string& path) const {
  if (!braced) return path == pattern;
  return path.size() >= prefix.size() + suffix.size() && path.starts_with(prefix) &&
         path.ends_with(suffix);
}

Router::Added Router::add(const std::string& method, const std::string& pattern, RouteFn route,
                          Effect effect, Gate gate) {
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) == kKnownMethods.end()) {
    throw ValueError("no routes for the method " + method);
  }
  Row row;
  row.method = method;
  row.pattern = pattern;
  row.route = std::move(route);
  row.effect = (method == "GET" || method == "HEAD") ? effect : Effect::acts;
  row.gate = gate;
  if (const auto open = pattern.find('{'); open != std::string::npos) {
    const auto close = pattern.find('}', open);
    if (close == std::string::npos) throw ValueError("unclosed brace in route " + pattern);
    row.braced = true;
    row.prefix = pattern.substr(0, open);
    row.suffix = pattern.substr(close + 1);
  }
  // The table states its order: a row that an earlier one would take every request of could
  // never run, so a more particular pattern must come before the braced one around it.
  for (const Row& earlier : rows_) {
    if (earlier.method != method) continue;
    const bool covered =
        row.braced ? earlier.braced && row.prefix.starts_with(earlier.prefix) &&
                         row.suffix.ends_with(earlier.suffix)
                   : earlier.matches(pattern);
    if (covered) {
      throw ValueError("the route " + method + " " + pattern + " is never reached: " +
                       earlier.pattern + ", added before it, takes all its requests");
    }
  }
  rows_.push_back(std::move(row));
  return Added(*this, rows_.size() - 1);
}

Response Router::run(const Row& row, const Request& request) {
  const auto answer = [&](const std::exception* failure) {
    const FailureAnswer failed = failure_answer(failure, row.failures.kinds);
    if (failed.unexpected) {
      log().error("request failed: " + request.method + " " + row.pattern + " (" + request.path +
                  "): " + (failure ? error_kind_name(*failure) : std::string("InternalError")) +
                  ": " + failed.message);
    }
    if (failed.body || row.failures.body) {
      try {
        return json_response(failed.status,
                             failed.body ? failed.body(failed) : row.failures.body(failed));
      } catch (const std::exception&) {
        log().error("request failed: " + row.pattern + ": its failure body could not be made");
      }
    }
    return error_response(failed.status, failed.message, failed.code);
  };
  try {
    return row.route(request);
  } catch (const std::exception& e) {
    return answer(&e);
  } catch (...) {
    return answer(nullptr);
  }
}

const Router::Row* Router::find(const std::string& method, const std::string& path) const {
  for (const Row& row : rows_) {
    if (row.method == method && row.matches(path)) return &row;
  }
  return nullptr;
}

std::vector<std::string> Router::exact_methods_for(const std::string& path) const {
  std::vector<std::string> methods;
  for (const Row& row : rows_) {
    if (!row.braced && row.pattern == path &&
        std::find(methods.begin(), methods.end(), row.method) == methods.end()) {
      methods.push_back(row.method);
      if (row.method == "GET") methods.push_back("HEAD");
    }
  }
  return methods;
}

bool Router::host_allowed(const Request& request) const {
  if (request.host_repeated) return false;
  const auto host_header = request.header("Host");
  if (!host_header || host_header->empty()) return false;
  const std::string_view value = *host_header;
  // The name, brackets kept for an IPv6 address, then nothing or ":" and the port.
  std::size_t name_end = value.find(':');
  if (value.front() == '[') {
    name_end = value.find(']');
    if (name_end == std::string_view::npos) return false;
    ++name_end;
  }
  const std::string name = util::to_lower_ascii(value.substr(0, name_end));
  if (name_end != std::string_view::npos && name_end < value.size()) {
    const std::string_view port = value.substr(name_end);
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    int number = 0;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    const int own = access_ ? access_->port() : 0;
    if (number < 1 || number > 65535 || (own > 0 && number != own)) return false;
  }
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
  if (bound_host_.empty()) return false;
  return name == (bound_host_.find(':') != std::string::npos ? "[" + bound_host_ + "]" : bound_host_);
}

bool Router::same_origin(const Request& request, bool keyed_page) {
  const std::string own_origin = "http://" + request.header("Host").value_or("");
  // Browsers name the sender's origin on every cross-origin request that can change something...
  if (const auto origin = request.header("Origin")) {
    if (*origin != own_origin) return false;
  }
  // ...and say where a request came from on every request, navigations included, which is what
  // covers a GET that a link or an image on another site fires.
  if (const auto site = request.header("Sec-Fetch-Site"); site && !keyed_page) {
    if (*site != "same-origin" && *site != "none") return false;
  }
  // A browser without the fetch-metadata headers still names the page a request came from; a
  // page elsewhere counts as another site whatever else the request says.
  if (const auto referer = request.header("Referer")) {
    const auto scheme_end = referer->find("://");
    if (scheme_end == std::string::npos) return false;
    const auto path_start = referer->find_first_of("/?#", scheme_end + 3);
    const std::string origin = referer->substr(0, path_start);
    if (util::to_lower_ascii(origin) != util::to_lower_ascii(own_origin)) return false;
  }
  return true;
}

Response Router::handle(const Request& request) const {
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), method) == kKnownMethods.end()) {
    return unsupported_method(method);
  }
  const bool head = method == "HEAD";
  if (!host_allowed(request)) {
    if (head) return headers_only(403);
    return error_response(403, kHostRefusedMessage);
  }
  // HEAD is answered as GET would be, without the body.
  const Row* row = find(method, path);
  if (!row && head) row = find("GET", path);
  const bool keyed_page = access_ && row && row->gate == Gate::page &&
                          access_->check_page_key(request) == Access::Verdict::granted;
  if (!same_origin(request, keyed_page)) {
    if (head) return headers_only(403);
    return error_response(403, kCrossSiteRefusedMessage);
  }
  // The cookie that signs the page in, when its address carried the secret.
  std::optional<std::string> sign_in;
  if (access_ && !(row && row->gate == Gate::open)) {
    Access::Verdict verdict = Access::Verdict::missing;
    if (row && row->gate == Gate::page) {
      verdict = access_->check_page_key(request);
      if (verdict == Access::Verdict::granted) sign_in = access_->cookie();
    }
    if (verdict == Access::Verdict::missing) verdict = access_->check(request);
    if (verdict == Access::Verdict::missing) {
      if (row && row->gate == Gate::page) return page_without_key(head);
      if (head) return headers_only(401);
      return error_response(401, kSecretRequiredMessage, "secret-required");
    }
    if (verdict == Access::Verdict::wrong) {
      if (head) return headers_only(403);
      return error_response(403, kSecretInvalidMessage, "secret-invalid");
    }
  }
  if (setup_required_ && setup_required_() && !setup_allows(method, path)) {
    if (head) return headers_only(409);
    return error_response(409, kSetupRequiredMessage, "setup-required");
  }
  if (row) {
    Response response = run(*row, request);
    if (head) response.headers_only = true;
    if (sign_in) response.headers.emplace_back("Set-Cookie", *sign_in);
    if (row->gate == Gate::page) {
      // The page's address may carry its key: no cache keeps it and no link passes it on.
      response.headers.emplace_back("Cache-Control", "no-store");
      response.headers.emplace_back("Referrer-Policy", "no-referrer");
    }
    return response;
  }
  if (head) return headers_only(404);
  if (const auto allowed = exact_methods_for(path); !allowed.empty()) {
    Response response = error_response(405, "Method not allowed: " + method + " " + path);
    response.headers.emplace_back("Allow", util::join(allowed, ", "));
    return response;
  }
  return error_response(404, "Not found: " + path);
}

}  // namespace lumatrove::server
