// The native window toolkit that the window shell drives: one window around the web page, script
// run in the page, native functions the page may call, the closing veto and confirmation, and the
// event loop of the main thread with the page's persistent web storage.
//
// The real toolkit lives in a module loaded at start (window/module.h), so the programs that never
// open a window do not link a graphical toolkit. Both sides are built from one tree by one
// compiler; nothing thrown inside the module is of this project's own types, only std::exception's.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace lumatrove::window {

namespace fs = std::filesystem;

struct WindowSpec {
  std::string title;
  std::string url;   // the page's address; empty when `html` is shown instead
  std::string html;  // a self-contained page shown when there is no address yet
  int width = 1280;
  int height = 860;
  int min_width = 900;
  int min_height = 600;
  bool text_select = true;
  // Native functions the page may call as `window.lumatrove.NAME()`, which resolves to the text
  // they answer. Called on the event loop's thread.
  std::map<std::string, std::function<std::string()>> bridge{};
};

struct WindowEvents {
  // The user or close() asks the window to close; answering false keeps it. Runs on the event
  // loop's thread and may block there (a modal question, a quit that waits for the server).
  std::function<bool()> closing{};
  // A page finished loading (its address). Event loop's thread.
  std::function<void(const std::string& url)> loaded{};
};

// One window. Every member may be called from any thread, before or during the event loop.
class Window {
 public:
  virtual ~Window() = default;
  virtual void load_url(const std::string& url) = 0;
  // Runs `script` in the page and waits up to `timeout_secs` for the JSON text of its value;
  // nothing on a failure, a time-out or a call on the event loop's thread (whose turn the answer
  // needs, so waiting there could never end).
  virtual std::optional<std::string> evaluate_script(const std::string& script,
                                                     double timeout_secs) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Asks the window to close, which runs the closing event first.
  virtual void close() = 0;
};

struct RunOptions {
  fs::path storage_path{};  // persistent web storage; empty: the toolkit's own default
  bool private_mode = false;
  // Called once on a worker thread after the toolkit has built its application.
  std::function<void()> on_start{};
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // The window, built on the screen once the event loop runs. Any thread.
  virtual std::shared_ptr<Window> create_window(const WindowSpec& spec, WindowEvents events) = 0;
  // Runs the event loop on the calling thread (the process's main thread) until every window is
  // closed. Called once.
  virtual void run(const RunOptions& options) = 0;
  // A modal Quit/Cancel question; true for Quit. The event loop's thread only.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
};

}  // namespace lumatrove::window
