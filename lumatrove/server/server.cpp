// serve: banner, state, catalog check, logging, start-up workers, listener, serve loop, shut-down.
#include "lumatrove/server/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/scan_history_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_folder.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/system/paths.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/server/routes/browse.h"
#include "lumatrove/server/routes/collections.h"
#include "lumatrove/server/routes/duplicates.h"
#include "lumatrove/server/routes/enrichment.h"
#include "lumatrove/server/routes/events.h"
#include "lumatrove/server/routes/feedback.h"
#include "lumatrove/server/routes/files.h"
#include "lumatrove/server/routes/media.h"
#include "lumatrove/server/routes/open.h"
#include "lumatrove/server/routes/people.h"
#include "lumatrove/server/routes/pictures.h"
#include "lumatrove/server/routes/previews.h"
#include "lumatrove/server/routes/relationships.h"
#include "lumatrove/server/routes/repositories.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/server/routes/saved_searches.h"
#include "lumatrove/server/routes/search.h"
#include "lumatrove/server/routes/setup.h"
#include "lumatrove/server/routes/benchmark.h"
#include "lumatrove/server/routes/similar.h"
#include "lumatrove/server/routes/timeline.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/signals.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {
namespace fs = std::filesystem;

namespace {

// Runs the local web server from its first console line to its shut-down report. serve refuses any
// host that is not loopback, builds the shared LumatroveServer, opens the catalog, sets up
// logging, starts the background work and then listens, answering 503 until the access secret has
// been published. It next blocks on a stop signal that the shutdown route or an interrupt sets,
// closes the listener and stops the workers. Catalog and logging failures are recorded and the
// start goes on, whereas a bad host or an unwritable secret file ends it with an exception. The
// router holds references into the server object, which must outlive it.
const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("server");
  return logger;
}

// Three outcomes rather than two: a value that is not known is logged as None, not as False.
const char* py_bool(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "True" : "False";
}

// Opens and migrates the catalog once, recording the outcome on the state, and opens the
// connections requests use.
void check_catalog_migrating(LumatroveServer& srv, const std::string& db_path) {
  std::error_code ec;
  // Asked before open_db, which creates a missing file; afterwards the question would always be
  // answered yes. A probe that fails also counts as not existing.
  const bool existed = fs::exists(db_path, ec);
  try {
    db::Connection conn = db::open_db(db_path);
    db::apply_schema(conn);
    // The migrating connection is closed before the shared catalog warms up its own.
    conn.close();
    srv.catalogs().catalog()->warm_up();
    // Set last, so a failure in opening, migrating or warming up ends in the handler, which
    // records the database as unavailable with the reason. The server still starts and can report
    // that.
    srv.catalogs().set_db_state(true, std::nullopt);
    if (!existed) {
      srv.instance().add_startup_warning("database did not exist and was created empty");
    }
  } catch (const std::exception& e) {
    util::log_swallowed_failure(log(), "start-up catalog check", "served without a database");
    srv.catalogs().set_db_state(false, std::string(e.what()));
    srv.instance().add_startup_warning(std::string("database could not be opened: ") + e.what());
  }
}

// The log file (in the data folder when one is set, else beside the catalog) and the start-up
// lines; false when logging is not set up.
bool start_logging(LumatroveServer& srv, const ServeOptions& options) {
  try {
    const auto data_dir =
        options.data_dir ? options.data_dir : logging::catalog_log_data_dir(options.db_path);
    // A false result here, like an exception below, makes serve skip the closing log line too.
    if (!logging::configure_logging(data_dir)) return false;
    const Row& build = srv.instance().build();
    auto text = [&](const char* key) {
      // A build field that is absent or not text is logged as "unknown", so incomplete build
      // details do not cost the start-up lines.
      return build.contains(key) && build[key].is_string() ? build[key].get<std::string>()
                                                           : std::string("unknown");
    };
    logging::log_startup(text("app_version"), text("build_commit"), srv.vision().enable_vision(),
                         options.host + ":" + std::to_string(options.port));
    util::DumpOptions sorted;
    // Sorted keys keep the capabilities in the same order from one start to the next, which makes
    // two log files easy to compare.
    sorted.sort_keys = true;
    std::error_code ec;
    const fs::path absolute = fs::absolute(options.db_path, ec);
    std::optional<bool> ready;
    // Anything but a boolean leaves ready unset, and the line then reads db_ready=None. This is
    // why the catalog check has to run before logging is started.
    if (const Row health = srv.health_payload(); health["database"]["connected"].is_boolean()) {
      ready = health["database"]["connected"].get<bool>();
    }
    // If the absolute path cannot be worked out, the path is logged as it was given.
    logging::get_logger().info(
        "startup: db=" + (ec ? options.db_path : absolute.string()) +
        " safe_mode=" + py_bool(srv.instance().safe_mode()) + " db_ready=" + py_bool(ready) +
        " capabilities=" + util::dumps(srv.vision().runtime_capabilities(), sorted));
    return true;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "start-up logging", "no log file");
    return false;
  }
}

// "presence-detect": scans left running by an earlier run, then the drive presence sweep.
util::Thread start_presence_detect(const std::string& db_path, std::shared_ptr<Console> console) {
  // The path and the shared console are copied into the thread, which works on its own connection
  // and not on those that serve requests.
  return util::Thread("presence-detect", [db_path, console](std::stop_token) {
    try {
      db::Connection conn = db::open_db(db_path);
      db::apply_schema(conn);
      // Has a handler of its own so that a failure to tidy old scans is reported without costing
      // the presence sweep that follows.
      try {
        const std::int64_t fixed = db::reconcile_interrupted_scans(conn);
        if (fixed > 0) {
          console->line("[scans] " + std::to_string(fixed) +
                        " interrupted scan(s) from an earlier run recorded");
        }
      } catch (const std::exception& e) {
        util::log_swallowed_failure(log(), "interrupted-scan check", "left as recorded");
        console->line(std::string("[scans] interrupted-scan check failed: ") + e.what());
      }
      const auto results = repository::PresenceDetector(conn).run();
      conn.close();
      // With three repositories of which two have the status ONLINE, the line reads "[presence] 3
      // repositories: 2 online".
      const auto online = std::count_if(results.begin(), results.end(),
                                        [](const auto& r) { return r.status == "ONLINE"; });
      console->line("[presence] " + std::to_string(results.size()) +
                    " repositories: " + std::to_string(online) + " online");
    } catch (const std::exception& e) {
      util::log_swallowed_failure(log(), "start-up presence detection", "statuses left as stored");
      console->line(std::string("[presence] startup detection failed: ") + e.what());
    }
  });
}

}  // namespace

// Decides from the text alone, without a name lookup: "localhost" in any letter case is the one
// name accepted, and everything else must parse as a numeric address.
bool is_loopback_host(const std::string& host) {
  if (util::to_lower_ascii(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// Has to be called before the catalog is opened, because opening creates a missing file and the
// warning about it would no longer appear.
std::vector<std::string> db_startup_banner(const std::string& db_path) {
  std::vector<std::string> lines;
  std::error_code ec;
  const fs::path absolute = fs::absolute(db_path, ec);
  lines.push_back("[database] path: " + (ec ? db_path : absolute.string()));
  try {
    // This probe and file_size may throw; the handler below then leaves just the path line, since
    // a banner must not stop the start.
    if (!fs::exists(db_path)) {
      lines.push_back(
          "[database] WARNING: database file does not exist -- a new EMPTY catalog will be "
          "created at this path. If you expected an existing catalog, stop the server (Ctrl-C) "
          "and restart with --db pointing at the correct file.");
    } else if (const auto size = fs::file_size(db_path); size == 0) {
      lines.push_back(
          "[database] WARNING: database file is ZERO BYTES -- this is almost certainly not the "
          "catalog you intended to open. Stop the server (Ctrl-C) and restart with --db pointing "
          "at the correct file.");
    } else {
      lines.push_back("[database] size: " + util::thousands(static_cast<std::int64_t>(size)) +
                      " bytes");
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "catalog banner: file probe", "no size line",
                                logging::Level::DEBUG);
  }
  return lines;
}

Router build_router(LumatroveServer& srv, const fs::path& page_file) {
  // The one place that hands each route the services it uses. Rows are tried in the order they
  // are added: the GET rows, then POST, PATCH and DELETE, each particular pattern before a braced
  // one that would also take its requests (Router::add refuses the other order).
  CatalogService& catalogs = srv.catalogs();
  // These references are captured by the handlers below, so the LumatroveServer must live longer
  // than the returned router. serve arranges this by creating the server first.
  InstanceService& instance = srv.instance();
  ScanService& scans = srv.scans();
  PreviewJobService& previews = srv.previews();
  VisionService& vision = srv.vision();
  SetupService& setup = srv.setup();
  UserStoreService& user_stores = srv.user_stores();
  // The setup question is passed as a function and not as a value, so the router gets the current
  // answer whenever it asks.
  Router router([&setup] { return setup.setup_required(); }, instance.host());
  router.require_secret(instance.access());
  // The page path is captured by value, because the parameter is a reference that need not outlive
  // this call.
  router.add(
      "GET", "/", [page_file](const Request&) { return serve_page(page_file); }, Effect::reads,
      Gate::page);
  router.add("GET", "/status", [&scans, &catalogs, &vision, &instance](const Request&) {
    return serve_status(scans, catalogs, vision, instance);
  });
  // The handler works out for itself whether the request has been granted access and passes that
  // on, since this row's gate is open.
  router.add(
      "GET", "/health",
      [&setup, &catalogs, &vision, &instance](const Request& request) {
        return serve_health(setup, catalogs, vision, instance, instance.access()->granted(request));
      },
      Effect::reads, Gate::open);
  add_setup_status_route(router, setup, catalogs);
  router.add("GET", "/diagnostics/manifest",
             [](const Request&) { return serve_diagnostics_manifest(); });
  add_fulltext_search_route(router, catalogs, &user_stores);
  add_repository_list_routes(router, catalogs);
  add_repository_reveal_route(router, catalogs, instance);
  add_repository_detail_routes(router, catalogs);
  add_picture_routes(router, catalogs, previews);
  add_media_routes(router, catalogs);
  add_spectrogram_get_route(router, catalogs);
  add_vision_debug_route(router, catalogs, vision);
  add_file_routes(router, catalogs);
  add_people_routes(router, catalogs, srv.faces());
  add_people_tag_routes(router, catalogs);
  add_scan_history_routes(router, catalogs, scans);
  add_duplicates_routes(router, catalogs);
  add_open_routes(router, catalogs, instance);
  router.add("GET", "/browse", [](const Request& request) { return serve_browse(request); });
  add_overview_routes(router, catalogs);
  add_browse_routes(router, catalogs);
  add_unified_search_routes(router, catalogs, vision, &user_stores);
  add_similar_routes(router, catalogs, vision);
  add_benchmark_routes(router, catalogs, vision);
  add_enrichment_get_routes(router, catalogs, vision);
  add_preview_job_get_routes(router, previews, catalogs);
  add_saved_search_get_routes(router, catalogs, vision, &user_stores);
  add_collection_get_routes(router, user_stores, catalogs);
  add_relationship_routes(router, catalogs, user_stores);
  add_feedback_get_routes(router, user_stores);
  add_event_get_routes(router, catalogs, user_stores);
  add_timeline_get_routes(router, catalogs);
  // The failure table is chained onto what add returns, so it belongs to this row; a row placed
  // between the two calls would take it over.
  router
      .add("POST", "/scan",
           [&scans, &catalogs](const Request& request) {
             return handle_scan_start(scans, catalogs, request);
           })
      .answering(scan_start_failures());
  add_adopt_icon_route(router, catalogs);
  router.add("POST", "/scan/stop", [&scans](const Request&) { return handle_scan_stop(scans); });
  add_setup_catalogue_route(router, setup);
  router.add("POST", "/shutdown",
             [&instance](const Request& request) { return handle_shutdown(instance, request); });
  router
      .add("POST", "/diagnostics/export",
           [&catalogs, &instance](const Request& request) {
             return handle_diagnostics_export(catalogs, instance, request);
           })
      .answering(diagnostics_export_failures());
  router.add("POST", "/diagnostics/reveal-last",
             [&instance](const Request&) { return handle_diagnostics_reveal_last(instance); });
  router
      .add("POST", "/enrichment/preview/start",
           [&previews, &catalogs](const Request& request) {
             return handle_preview_job_start(previews, catalogs, request);
           })
      .answering(preview_job_start_failures());
  add_vision_enrichment_start_route(router, vision);
  router.add("POST", "/enrichment/preview/cancel", [&previews, &catalogs](const Request&) {
    return handle_preview_job_cancel(previews, catalogs);
  });
  add_spectrogram_post_route(router, catalogs);
  add_detect_route(router, catalogs);
  add_repository_update_route(router, catalogs);
  add_saved_search_post_routes(router, catalogs);
  add_collection_post_routes(router, user_stores, catalogs);
  add_feedback_post_routes(router, user_stores);
  add_event_post_routes(router, catalogs, user_stores);
  add_timeline_post_routes(router, catalogs);
  add_saved_search_delete_routes(router, catalogs);
  add_collection_delete_routes(router, user_stores);
  add_timeline_delete_routes(router, catalogs);
  return router;
}

// The map is ordered by name, so the workers are listed alphabetically. Entries b=stopped and
// a=idle give "[shutdown] workers: a=idle, b=stopped", and an empty map gives "none running".
std::string shutdown_report_line(const std::map<std::string, std::string>& report) {
  std::string entries;
  for (const auto& [name, state] : report) {
    if (!entries.empty()) entries += ", ";
    entries += name + "=" + state;
  }
  return "[shutdown] workers: " + (entries.empty() ? std::string("none running") : entries);
}

namespace {

// The page's address as the person who started the server is told it. The keyed address opens
// the archive, so it goes only to a terminal (a file or a pipe may be read by others); anywhere
// else the plain address and the owner-only page that opens it.
std::string address_lines(const std::string& host, std::uint16_t port, const std::string& secret,
                          const ServeSeams& seams) {
  // An explicit seam value wins. Without one, a caller's own stream counts as not a terminal, and
  // standard output is examined only when no stream was supplied.
  const bool terminal =
      seams.out_is_terminal.value_or(seams.out == nullptr && ::isatty(STDOUT_FILENO) == 1);
  if (terminal) return "Lumatrove UI: " + page_address(host, port, secret);
  std::string text = "Lumatrove UI: " + page_address(host, port, std::nullopt);
  try {
    // Only this page receives the keyed address; the text returned names the page's path, so the
    // key stays out of redirected output.
    const fs::path page = write_open_page(page_address(host, port, secret));
    text += "\nOpen it through " + page.string() + " (readable by you only)";
  } catch (const std::exception& e) {
    log().warning(std::string("the page that opens Lumatrove could not be written: ") + e.what());
    // Failing to write the page does not stop the server. The plain address is still shown, with
    // another way to open it.
    text += "\nOpen it with `lumatrove launch` or the Lumatrove app";
  }
  return text;
}

}  // namespace

void serve(const ServeOptions& options, const ServeSeams& seams) {
  // Comes before anything is opened or created, so a refused host leaves no new catalog or log
  // behind.
  if (!is_loopback_host(options.host)) {
    throw ValueError("refusing to serve on " + options.host +
                     ": only a loopback address (127.0.0.1, ::1 or localhost) keeps the archive "
                     "off the network");
  }
  // The name is replaced by a literal address so that binding does not depend on how this machine
  // resolves it. Other accepted hosts, such as ::1, are used as given.
  const std::string bind_host =
      util::to_lower_ascii(options.host) == "localhost" ? "127.0.0.1" : options.host;
  // One allocator arena a core rather than glibc's eight: the handler threads come and go with
  // the load, and each arena they touched would keep its freed memory after the load is over.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  auto console = std::make_shared<Console>(seams.out ? *seams.out : std::cout);
  // Workers that outlive this call must not write to a stream the caller may have closed.
  struct CloseConsole {
    std::shared_ptr<Console> console;
    // Locals are destroyed in reverse order, so this runs after presence_detect has been joined,
    // and also when serve leaves by an exception.
    ~CloseConsole() { console->close(); }
  } close_console{console};

  // In setup mode no catalog has been chosen, so there is no path to describe.
  if (!options.setup_mode) {
    for (const std::string& line : db_startup_banner(options.db_path)) console->line(line);
  }
  ServerOptions state_options;
  state_options.host = bind_host;
  state_options.port = options.port;
  state_options.db_path = options.db_path;
  state_options.enable_vision = options.enable_vision;
  state_options.allow_vision_download = options.allow_vision_download;
  state_options.safe_mode = options.safe_mode;
  state_options.instance_token = options.instance_token;
  state_options.vision_disabled_reason = options.vision_disabled_reason;
  auto srv = std::make_shared<LumatroveServer>(state_options, console, seams.state);
  if (options.setup_mode) {
    // Setup mode takes the place of the catalog check: nothing is opened or created until a
    // catalog has been chosen.
    srv->setup().enter_setup(options.setup_reason, options.setup_prior_catalogue,
                             options.setup_prior_state, options.vision_after_setup);
  } else {
    check_catalog_migrating(*srv, options.db_path);
  }
  // With the seam off, start_logging is not called at all, and logging_ready also suppresses the
  // shut-down entry at the end.
  const bool logging_ready = seams.configure_logging && start_logging(*srv, options);

  // Joined when serve returns, before the console closes.
  util::Thread presence_detect;
  // Safe mode is tested first, so a start that is both safe and in setup mode prints only the
  // safe-mode line. In either mode presence_detect stays an empty thread.
  if (options.safe_mode) {
    console->line("[safe-mode] optional components disabled (no vision, no presence detection)");
  } else if (options.setup_mode) {
    console->line("[setup] first-run setup mode: no catalog opened yet");
  } else {
    presence_detect = start_presence_detect(options.db_path, console);
  }
  srv->vision().start_vision_if_enabled();

  // Declared after srv and before http, so on the way out the listener goes first, then the
  // routes, then the server they refer to.
  const Router router = build_router(*srv, seams.page.value_or(default_page_file()));
  ListenerOptions listener;
  listener.host = bind_host;
  listener.port = static_cast<std::uint16_t>(options.port);
  listener.idle_timeout_secs = seams.idle_timeout_secs;
  listener.request_deadline_secs = seams.request_deadline_secs;
  listener.max_body_bytes = seams.max_body_bytes;
  // Until the secret's file is written no one could have proved anything: answer "not yet", so
  // that a caller polling for readiness reads the file only once it is there.
  std::atomic<bool> secret_published{false};
  // The handler holds the router and the flag by reference; both are declared earlier and so
  // outlive the listener that calls it.
  HttpServer http(listener, [&router, &secret_published](const Request& request) {
    if (!secret_published.load()) return error_response(503, "Lumatrove is starting.");
    return router.handle(request);
  });
  // Listening begins before the secret is published because the published file is tied to the port
  // read back from the listener. Requests arriving in between get the 503 above.
  http.start();
  // The secret reaches the owner's other programs only through a file no one else can read.
  const std::shared_ptr<Access>& access = srv->instance().access();
  // The access check learns its port before the flag opens the routes, so no routed request is
  // judged without it.
  access->set_port(http.port());
  PublishedSecret published;
  try {
    published = publish_instance_secret(http.port(), access->secret(), options.data_dir);
  } catch (const std::exception& e) {
    // Closed by hand before the error leaves, so the port is not still answering while the failure
    // is reported.
    http.close();
    throw RuntimeError(std::string("cannot write the server's secret file: ") + e.what());
  }
  // Set when the data folder copy failed but the secret was still written elsewhere; this is worth
  // a warning on both log and console, not an end to the start.
  if (published.data_folder_failure) {
    // A full or read-only data folder still serves its catalog; the owner's programs find the
    // secret in the owner-only runtime folder.
    const std::string line = "[secret] the data folder cannot be written (" +
                             *published.data_folder_failure + "); the secret is kept in " +
                             published.file.string();
    log().warning(line);
    console->line(line);
  }
  // From here requests reach the router. It must stay after publish_instance_secret, or a caller
  // could be told the server is ready and then find no secret file.
  secret_published.store(true);
  // Shared with whoever may still call it after this returns (a late shutdown request).
  auto stop = std::make_shared<util::Signal>();
  // The callback owns a share of the signal, so a copy that is called late still sets a live
  // object, which by then nobody waits on.
  srv->instance().set_stop_serving([stop] { stop->set(); });
  {
    // Subscribed before anyone learns the address, so no interrupt finds the program unprepared.
    std::optional<util::SignalSubscription> interrupts;
    if (seams.stop_on_signals) {
      // Any other signal delivered to the subscription is ignored. The handler does nothing but
      // set the same signal the shutdown route uses, so both ways of stopping follow one path.
      interrupts.emplace([stop](int sig) {
        if (sig == SIGINT || sig == SIGTERM) stop->set();
      });
    }
    // Shows the host as it was typed, so someone who asked for localhost sees localhost, although
    // the listener is bound to 127.0.0.1.
    console->line(address_lines(options.host, http.port(), access->secret(), seams));
    if (seams.on_listening) seams.on_listening(*srv, http.port());
    // serve spends its working life here. When it wakes, the end of this block drops the interrupt
    // subscription before the shut-down steps begin.
    stop->wait();
  }

  // The listener closes before the workers are stopped, so that no new request can start work on
  // services that are being taken down.
  http.close();
  // The stop callback is withdrawn once there is no serve loop left to end.
  srv->instance().set_stop_serving({});
  try {
    // stop_work is called for its effect as well as its report: it stops the workers, and the map
    // it returns becomes the line printed. The console is still open at this point.
    console->line(shutdown_report_line(srv->stop_work()));
  } catch (...) {  // the report is best effort; serve still returns normally
    util::log_swallowed_failure(log(), "shut-down report", "no report line");
  }
  // Written last, and only if start_logging succeeded, so a log that has this run's start-up lines
  // also gets its closing entry on a normal exit.
  if (logging_ready) logging::log_shutdown("serve loop exited");
}

}  // namespace lumatrove::server
