// The libmicrohttpd daemon: request assembly with the body limit, answers.
#include "lumatrove/server/http_listener.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumatrove/server/http_server.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

// The threads that run the handlers. The daemon's own threads only read requests and write
// answers (a streamed body too); a complete request is handed to one of these while its connection
// waits, suspended. A thread is started when every one is busy (up to max_threads(), past which
// requests queue) and ends after kIdleLimit without work, so a burst of requests reuses threads
// instead of starting one for each and leaves none behind once it is over.
class HandlerThreads {
 public:
  static constexpr std::chrono::seconds kIdleLimit{2};
  // How long a thread that ran out of work looks for more before it sleeps.
  static constexpr std::chrono::microseconds kLookAround{200};

  // Four a core, at least 16 (a few slow answers, a preview render or an export, never hold up
  // the page's quick ones) and at most 64: more threads than that only take turns on the cores,
  // each turn a switch, and each keeps memory of its own in the allocator.
  static std::size_t max_threads() {
    static const std::size_t limit =
        std::clamp<std::size_t>(4 * std::size_t{std::thread::hardware_concurrency()}, 16, 64);
    return limit;
  }

  ~HandlerThreads() {
    std::list<util::Thread> ended;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      work_.notify_all();
      ended_.wait(lock, [this] { return threads_ == 0; });
      ended.swap(ended_threads_);
    }
    // Joined here: each has left its loop and holds nothing of this object any more.
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    if (jobs_.size() <= spinning_) return;  // a thread looking for work takes it
    if (jobs_.size() > idle_ && threads_ < max_threads()) {
      // Those that ended since the last start are joined now: none of them takes the lock again.
      ended_threads_.clear();
      ++threads_;
      try {
        threads_running_.emplace_back("lt-request", [this](std::stop_token) { work(); });
      } catch (...) {
        --threads_;
        if (threads_ == 0) throw;
        log().warning("no handler thread could be started; the request waits for a busy one");
      }
    } else {
      work_.notify_one();
    }
  }

  // Waits until every job handed over has run.
  void drain() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        // Under load the next request comes within a fraction of a millisecond: looking for it
        // a little while spares the wake-up of a sleeping thread, which on a virtual machine
        // costs more than the looking.
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookAround;
        while (queued_.load(std::memory_order_acquire) == 0 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        --spinning_;
      }
      ++idle_;
      const bool woken =
          work_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        if (!woken || stopping_) break;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      ++running_;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --running_;
      if (jobs_.empty() && running_ == 0) done_.notify_all();
    }
    --threads_;
    // A thread cannot join itself: it moves its own handle aside, for the next start or the
    // destructor to join. It was put in the list before this loop could take the lock.
    const auto self = std::find_if(threads_running_.begin(), threads_running_.end(),
                                   [](const util::Thread& t) {
                                     return t.id() == std::this_thread::get_id();
                                   });
    if (self != threads_running_.end()) {
      ended_threads_.splice(ended_threads_.end(), threads_running_, self);
    }
    ended_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable work_, done_, ended_;
  std::deque<std::function<void()>> jobs_;
  std::list<util::Thread> threads_running_, ended_threads_;
  std::size_t threads_ = 0, idle_ = 0, running_ = 0, spinning_ = 0;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the threads looking for work
  bool stopping_ = false;
};

// What the daemon's callbacks reach: the server and the handler threads.
struct Listener {
  HttpServer* server = nullptr;
  HandlerThreads threads;
};

std::mutex g_listeners_mutex;
std::map<MHD_Daemon*, std::unique_ptr<Listener>> g_listeners;  // guarded by g_listeners_mutex

// The answer a handler thread makes for a suspended connection.
struct Outcome {
  std::optional<Response> answer;  // nothing when the handler threw
};

// What one connection's request has gathered so far; made when the request line arrives.
struct Pending {
  std::string raw_target;
  bool headers_seen = false;
  bool too_large = false;
  std::string body;
  // Set once the request went to a handler thread; the answer is there when the connection is
  // resumed.
  std::shared_ptr<Outcome> outcome;
};

void* on_request_line(void* cls, const char* uri, MHD_Connection* /*connection*/) {
  static_cast<Listener*>(cls)->server->request_began();
  auto* pending = new Pending;
  pending->raw_target = uri ? uri : "";
  return pending;
}

void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                   MHD_ConnectionNotificationCode code) {
  HttpServer* server = static_cast<Listener*>(cls)->server;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) server->connection_opened(connection, info->connect_fd);
  } else {
    server->connection_closed(connection);
  }
}

void on_completed(void* cls, MHD_Connection* /*connection*/, void** req_cls,
                  MHD_RequestTerminationCode /*code*/) {
  if (*req_cls) static_cast<Listener*>(cls)->server->request_ended();
  delete static_cast<Pending*>(*req_cls);
  *req_cls = nullptr;
}

MHD_Result collect_first(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* into = static_cast<std::map<std::string, std::string>*>(cls);
  if (key) into->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result collect_header(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* into = static_cast<Request*>(cls);
  if (!key) return MHD_YES;
  std::string name = util::to_lower_ascii(key);
  const bool host = name == "host";
  const bool added = into->headers.emplace(std::move(name), value ? value : "").second;
  if (host && !added) into->host_repeated = true;
  return MHD_YES;
}

// Reads the next piece of a streamed body; a short source or a failure ends the answer.
ssize_t read_stream(void* cls, std::uint64_t pos, char* out, size_t max) {
  const auto& stream = *static_cast<std::shared_ptr<StreamedBody>*>(cls);
  try {
    const std::size_t n = stream->read(pos, out, max);
    if (n > 0) return static_cast<ssize_t>(n);
  } catch (const std::exception& e) {
    log().debug(std::string("streamed body failed: ") + e.what());
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_stream(void* cls) {
  delete static_cast<std::shared_ptr<StreamedBody>*>(cls);
}

void free_body(void* cls) {
  delete static_cast<std::string*>(cls);
}

// The answer's body is handed to the response as it is, not copied: an answer can be large (a
// search's) and the copy was a good part of the work of sending it.
MHD_Response* make_response(Response& answer) {
  if (answer.stream) {
    // HEAD answers keep the stream's length; libmicrohttpd never reads the body for them.
    return MHD_create_response_from_callback(
        answer.stream->length, answer.stream->block_size, &read_stream,
        new std::shared_ptr<StreamedBody>(answer.stream), &free_stream);
  }
  // For HEAD, libmicrohttpd sends the Content-Length of this body and not the body itself.
  auto body = std::make_unique<std::string>(std::move(answer.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &free_body, body.get());
  if (response) body.release();
  return response;
}

MHD_Result send(MHD_Connection* connection, Response answer) {
  MHD_Response* response = make_response(answer);
  if (!response) return MHD_NO;
  if (!answer.headers_only || !answer.content_type.empty()) {
    if (!answer.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    }
  }
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // One request per connection.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

Response body_too_large(std::size_t limit) {
  return error_response(
      413, "Request body too large: the limit is " + std::to_string(limit) + " bytes.");
}

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                     void** req_cls) {
  auto* listener = static_cast<Listener*>(cls);
  HttpServer* server = listener->server;
  auto* pending = static_cast<Pending*>(*req_cls);
  if (pending && pending->outcome) {
    // Resumed: the handler thread has answered (or failed, which closes the connection).
    if (!pending->outcome->answer) return MHD_NO;
    return send(connection, std::move(*pending->outcome->answer));
  }
  if (!pending) {
    server->request_began();
    pending = new Pending;
    pending->raw_target = url ? url : "";
    *req_cls = pending;
  }
  const std::size_t limit = server->options().max_body_bytes;
  if (!pending->headers_seen) {
    pending->headers_seen = true;
    // Refuse a declared oversize body before reading any of it; libmicrohttpd then closes the
    // connection instead of reading on.
    if (const char* declared = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      std::uint64_t length = 0;
      const char* end = declared + std::strlen(declared);
      const auto [ptr, ec] = std::from_chars(declared, end, length);
      if (ec == std::errc() && ptr == end && length > limit) {
        server->request_received(connection);
        return send(connection, body_too_large(limit));
      }
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    // A body without a declared length (chunked) is cut off at the limit.
    if (pending->too_large || pending->body.size() + *upload_data_size > limit) {
      pending->too_large = true;
      pending->body.clear();
    } else {
      pending->body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  server->request_received(connection);
  if (pending->too_large) return send(connection, body_too_large(limit));

  Request request;
  request.method = method ? method : "";
  const std::string& target = pending->raw_target;
  request.path = target.substr(0, target.find('?'));
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_first, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &request);
  request.body = std::move(pending->body);
  // The connection waits, suspended, while a handler thread answers; resuming it brings the
  // daemon back here to send the answer.
  auto outcome = std::make_shared<Outcome>();
  pending->outcome = outcome;
  MHD_suspend_connection(connection);
  listener->threads.run([server, connection, outcome, request = std::move(request)] {
    // The router answers a route's own failure; this is the last resort for a handler that
    // throws anyway (a failed allocation while building the answer).
    try {
      outcome->answer = server->handler()(request);
    } catch (const std::exception& e) {
      log().error("request failed: " + request.method + " " + request.path + ": " +
                  error_kind_name(e) + ": " + e.what());
    } catch (...) {
      log().error("request failed: " + request.method + " " + request.path);
    }
    MHD_resume_connection(connection);
  });
  return MHD_YES;
}

class MhdListenerDaemons final : public ListenerDaemons {
 public:
  MHD_Daemon* start(HttpServer& server, int fd, bool ipv6) const override;
  int quiesce(MHD_Daemon* daemon) const override;
  void stop(MHD_Daemon* daemon) const override;
};

}  // namespace

const ListenerDaemons& mhd_listener_daemons() {
  static const MhdListenerDaemons daemons;
  return daemons;
}

MHD_Daemon* MhdListenerDaemons::start(HttpServer& server, int fd, bool ipv6) const {
  // A few event loops read requests and write answers for every connection (a slow client costs
  // a descriptor, not a thread); the handlers run on HandlerThreads. ITC lets close() stop
  // accepting while answers still in progress are written. The loops poll() rather than use
  // epoll: with epoll, quiescing a pool of loops takes the listening socket out of each loop's
  // set from the closing thread while a busy loop may be taking it out too, and the library
  // aborts the process when the second removal fails; with poll() each loop is told through its
  // ITC and drops the socket itself.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ITC;
  if (ipv6) flags |= MHD_USE_IPv6;
  const unsigned loops =
      std::clamp(std::thread::hardware_concurrency() / 2, 1u, kHttpEventLoopsMax);
  auto listener = std::make_unique<Listener>();
  listener->server = &server;
  Listener* cls = listener.get();
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_access, cls, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, loops, MHD_OPTION_CONNECTION_TIMEOUT,
      server.options().idle_timeout_secs, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(server.connection_limit()), MHD_OPTION_URI_LOG_CALLBACK,
      &on_request_line, cls, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, cls,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, cls, MHD_OPTION_END);
  if (!daemon) return nullptr;
  std::lock_guard lock(g_listeners_mutex);
  g_listeners[daemon] = std::move(listener);
  return daemon;
}

int MhdListenerDaemons::quiesce(MHD_Daemon* daemon) const {
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  return listener == MHD_INVALID_SOCKET ? -1 : listener;
}

void MhdListenerDaemons::stop(MHD_Daemon* daemon) const {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard lock(g_listeners_mutex);
    if (const auto found = g_listeners.find(daemon); found != g_listeners.end()) {
      listener = std::move(found->second);
      g_listeners.erase(found);
    }
  }
  // Every handler still at work resumes its connection before the daemon goes (the daemon
  // refuses to stop over a suspended one), as the threads of a connection each were waited for.
  if (listener) listener->threads.drain();
  MHD_stop_daemon(daemon);
}

}  // namespace lumatrove::server
