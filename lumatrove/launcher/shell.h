// The window shell: the packaged app's own native window around the page. The app entry runs on a
// backend thread; the window opens once it hands over the page's address, and every quit goes
// through the server's token-guarded shutdown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/launcher/app_entry.h"
#include "lumatrove/launcher/launch.h"
#include "lumatrove/launcher/port_plan.h"
#include "lumatrove/util/json_fwd.h"
#include "lumatrove/window/toolkit.h"

namespace lumatrove::launcher {

inline constexpr const char* kAppTitle = "Lumatrove";
inline constexpr double kReadyTimeout = 120.0;
inline constexpr double kJoinTimeout = 15.0;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
inline constexpr int kExitNoRenderer = 9;
inline constexpr const char* kStoppingBusy = "Stopping the scan and closing Lumatrove\u2026";
inline constexpr const char* kStoppingIdle = "Closing Lumatrove\u2026";
inline constexpr const char* kCrashTitle = "Lumatrove stopped unexpectedly";
inline constexpr const char* kStartupTitle = "Lumatrove could not start";
inline constexpr const char* kWaitingTitle = "Opening Lumatrove\u2026";
inline constexpr const char* kQuitTitle = "Quit Lumatrove?";
inline constexpr const char* kQuitMessage =
    "A scan or background job is still running. Quit stops it safely \u2014 the catalog keeps "
    "everything finished so far. Cancel keeps Lumatrove open and the work going.";
inline constexpr const char* kHelpUrl = "https://help.lumatrove.app/";
inline constexpr const char* kWebview2DownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The runtime notice of a Windows without WebView2.
std::string webview2_missing_message();
// The crash notice naming the logs folder.
std::string crash_message(const std::string& logs_dir);
// The self-contained page shown while a closing copy finishes (title and `message` escaped).
std::string waiting_page(const std::string& message);

// A layer's answer to the application's quit request.
enum class TerminateReply { now, cancel, later };

// The platform's part of the shell (macOS or Windows); an empty member is one the layer lacks,
// and the shell then takes its own fallback.
struct ShellLayer {
  std::function<bool()> runtime_available{};
  std::function<bool(const std::string& key)> claim_single_instance{};
  bool close_quits_app = false;
  std::function<void(std::function<TerminateReply()> on_terminate, std::function<void()> on_reopen,
                     const std::string& help_url)>
      install{};
  std::function<void()> after_start{};
  std::function<bool(const std::string& title, const std::string& message)> confirm_quit{};
  std::function<void(const std::string& title, const std::string& message,
                     std::function<void(bool)> callback)>
      confirm_quit_async{};
  std::function<void()> cancel_terminate{};
  std::function<void()> finish_terminate{};
  std::function<void()> show_window{};
  std::function<bool()> activate_running_instance{};
  std::function<void(const std::string& title, const std::string& message)> alert_error{};
};

// The layer of the running system: macOS's or Windows', nothing elsewhere (or when it fails to
// build).
std::optional<ShellLayer> platform_layer();

// True when /status's scan `state` (lower-cased) is "running", or else when
// /enrichment/preview/status answers a true `running`. `base_url` ends with "/". Never throws.
bool work_running(const std::string& base_url, const HttpGet& http_get);

using HttpPost = std::function<std::optional<Json>(const std::string& url, const Json& body)>;

// Every side effect of the shell; empty members take the real ones.
struct ShellSeams {
  window::Toolkit* toolkit = nullptr;  // required: the loaded toolkit
  std::function<int(const std::vector<std::string>&, const AppMainSeams&)>
      entry_main{};  // app_main
  std::function<int(const LaunchOptions&, const LaunchSeams&)> run_launch{};
  std::function<int(const AppOptions&, const StartDecision&, const SetupSeams&)> run_setup{};
  HttpGet http_get{};            // http_get_json with a 2 s time-out
  HttpPost http_post{};          // http_post_json with a 5 s time-out
  UrlCallback notifier{};        // startup notices: the layer's alert, else notify_user
  UrlCallback crash_notifier{};  // the crash notice: the layer's alert, else notify_user
  double ready_timeout = kReadyTimeout;
  double join_timeout = kJoinTimeout;
  std::optional<fs::path> storage_path{};  // app_support_dir()/"webview"
  // The platform layer: `layer` when set; else platform_layer() unless `platform_default` is off.
  std::optional<ShellLayer> layer{};
  bool platform_default = true;
  std::function<void(int)> leave{};  // when set, a deferred quit ends the process through it
};

// Runs the app in its window; returns the process exit code (9 without a web renderer). Runs the
// toolkit's event loop on the calling thread, which must be the main thread. Never throws.
int run_shell(const std::vector<std::string>& argv, const ShellSeams& seams);

}  // namespace lumatrove::launcher
