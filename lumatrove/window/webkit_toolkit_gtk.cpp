// The window toolkit over WebKitGTK, built into the window module (the only binary that links
// GTK). Every GTK call runs on the thread of the event loop; calls from other threads are posted
// to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lumatrove/window/module.h"

namespace lumatrove::window {

namespace {

// Runs `fn` on the event loop's thread at its next turn (also before the loop has started: the
// default main context keeps the call until then).
void post(std::function<void()> fn) {
  // The function moves to the heap because GLib carries only a raw pointer; the destroy callback
  // below frees it once the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<std::function<void()>*>(data);
        try {
          (*call)();
        } catch (...) {
          // A failing call must not end the event loop; the caller's seams log their own.
        }
        // Removing the source makes the call run once; keeping it would repeat the call on every
        // turn.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_loop_thread() {
  // A thread owns the default context while it iterates it, as gtk_main does, so this holds inside
  // callbacks of the running loop.
  return g_main_context_is_owner(g_main_context_default());
}

// The bridge script: `window.lumatrove.NAME()` posts NAME to the native side and resolves to its
// answer.
std::string bridge_script(const WindowSpec& spec) {
  std::string names;
  for (const auto& [name, fn] : spec.bridge) {
    (void)fn;
    // Builds a JavaScript list: bridge entries `pick` and `save` give `"pick", "save"`, in the
    // map's sorted order.
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  }
  // The page sends only the name, so bridge functions take no arguments. postMessage returns a
  // promise because build() registers the handler with a reply.
  return "(function(){ window.lumatrove = window.lumatrove || {}; [" + names +
         "].forEach(function(n){ window.lumatrove[n] = function(){ return "
         "window.webkit.messageHandlers.lumatrove.postMessage(n); }; }); })();";
}

class GtkToolkit;

// One window, whose widgets exist from build() until GTK destroys them. Public calls post a lambda
// holding a shared pointer, so the object outlives the queue, while GTK signals carry a plain
// `this` and rely on the toolkit's list to keep it alive. The object must be owned by a
// shared_ptr, as create_window() arranges, or shared_from_this() throws.
class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkToolkit& toolkit, WindowSpec spec, WindowEvents events)
      : toolkit_(toolkit), spec_(std::move(spec)), events_(std::move(events)) {}

  void load_url(const std::string& url) override {
    auto self = shared_from_this();
    // A call made before run() stays queued, so build() loads the page from the spec first and
    // this address replaces it once the loop turns.
    post([self, url] {
      self->spec_.url = url;
      if (self->view_ && !self->destroyed_) webkit_web_view_load_uri(self->view_, url.c_str());
    });
  }

  std::optional<std::string> evaluate_script(const std::string& script,
                                             double timeout_secs) override {
    if (on_loop_thread()) return std::nullopt;
    // Shared by the waiting caller and the loop's callback. Either may finish first: after a
    // time-out the callback still writes its late answer here, and the last holder frees it.
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> answer;
      void finish(std::optional<std::string> value) {
        std::lock_guard lock(mu);
        answer = std::move(value);
        done = true;
        cv.notify_all();
      }
    };
    auto pending = std::make_shared<Pending>();
    auto self = shared_from_this();
    post([self, script, pending] {
      // Answering at once spares the caller the full time-out when there is no page to ask.
      if (!self->view_ || self->destroyed_) {
        pending->finish(std::nullopt);
        return;
      }
      // The length -1 marks a null-terminated script, and the null world name selects the page's
      // own script world, where its globals are visible.
      webkit_web_view_evaluate_javascript(
          self->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::optional<std::string> answer;
            if (value) {
              char* json = jsc_value_to_json(value, 0);
              // A value with no JSON form, such as undefined, becomes the text `null`, which keeps
              // it apart from a failed script, where the optional stays empty.
              answer = json ? std::string(json) : std::string("null");
              g_free(json);
              g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*holder)->finish(std::move(answer));
            // The callback's C interface takes one raw pointer, so a heap copy of the shared
            // pointer travels through it and is deleted here.
            delete holder;
          },
          new std::shared_ptr<Pending>(pending));
    });
    std::unique_lock lock(pending->mu);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // On a time-out the answer is still empty, and it is read with the lock held.
    pending->cv.wait_for(lock, std::chrono::duration<double>(timeout_secs),
                         [&] { return pending->done; });
    return pending->answer;
  }

  void show() override {
    auto self = shared_from_this();
    post([self] {
      if (self->window_ && !self->destroyed_) {
        // GTK 3 widgets start hidden, so the web view must be shown along with its window;
        // presenting then brings the window to the front.
        gtk_widget_show_all(self->window_);
        gtk_window_present(GTK_WINDOW(self->window_));
      }
    });
  }

  void hide() override {
    auto self = shared_from_this();
    post([self] {
      if (self->window_ && !self->destroyed_) gtk_widget_hide(self->window_);
    });
  }

  void close() override {
    auto self = shared_from_this();
    post([self] { self->request_close(); });
  }

  // Builds the widgets; on the loop's thread, inside run().
  void build(WebKitWebContext* context);

 private:
  // Runs the closing event and destroys the window when it agrees. A close asked while the
  // event runs (its modal question turns the loop) is taken up again once it has answered.
  void request_close() {
    if (!window_ || destroyed_) return;
    // A nested close only leaves a note. Running the handler again here would stack a second
    // question on the one already open.
    if (in_closing_) {
      close_again_ = true;
      return;
    }
    bool agreed = true;
    // Example: the question is open, close() arrives and sets the flag, and the user cancels; the
    // handler is then asked once more. A refusal with no new request ends the loop and keeps the
    // window.
    do {
      close_again_ = false;
      in_closing_ = true;
      try {
        agreed = events_.closing ? events_.closing() : true;
      } catch (...) {
        agreed = true;  // a failing handler never keeps a window open for good
      }
      in_closing_ = false;
    } while (!agreed && close_again_ && !destroyed_);
    // The handler may have turned the event loop, so the window can already be gone by now.
    if (agreed && !destroyed_) gtk_widget_destroy(window_);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    self->request_close();
    return TRUE;  // request_close destroys the window itself when the close goes ahead
  }

  static void on_destroy(GtkWidget*, gpointer data);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // WebKit also reports a finished load after a failed one, so the event alone does not prove
    // that the page arrived.
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkWindowImpl*>(data);
    if (!self->events_.loaded) return;
    const char* uri = webkit_web_view_get_uri(view);
    try {
      self->events_.loaded(uri ? uri : "");
    } catch (...) {
      // an observer's failure is the observer's
    }
  }

  // Answers one bridge call from the page. The message is looked up as a name in the spec's
  // bridge, and the function runs right here, so a slow one holds up the event loop. An unknown
  // name still resolves, with the text `unsupported`, while a standard exception rejects the
  // page's promise with its message.
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkWindowImpl*>(data);
    std::string answer = "unsupported";
    if (value && jsc_value_is_string(value)) {
      char* name = jsc_value_to_string(value);
      const auto it = self->spec_.bridge.find(name ? name : "");
      g_free(name);
      if (it != self->spec_.bridge.end() && it->second) {
        try {
          answer = it->second();
        } catch (const std::exception& e) {
          webkit_script_message_reply_return_error_message(reply, e.what());
          // TRUE tells WebKit that the reply has been dealt with here.
          return TRUE;
        }
      }
    }
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
  }

  GtkToolkit& toolkit_;
  WindowSpec spec_;
  WindowEvents events_;
  // Not cleared on destruction, so code that uses it must check `destroyed_` as well.
  GtkWidget* window_ = nullptr;
  // Owned by the window's container; null before build() and again after destruction.
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
  // True while the closing handler runs, which is how a nested request is recognised.
  bool in_closing_ = false;
  bool close_again_ = false;
};

class GtkToolkit final : public Toolkit {
 public:
  std::shared_ptr<Window> create_window(const WindowSpec& spec, WindowEvents events) override {
    auto window = std::make_shared<GtkWindowImpl>(*this, spec, std::move(events));
    std::lock_guard lock(mu_);
    // Only recorded here, since this may be any thread; run() builds the widgets. The list holds
    // the window for the toolkit's lifetime, even after it is closed.
    windows_.push_back(window);
    return window;
  }

  void run(const RunOptions& options) override {
    WebKitWebsiteDataManager* manager = nullptr;
    // Private mode wins over a storage path: with both set, nothing is kept on disk.
    if (options.private_mode) {
      manager = webkit_website_data_manager_new_ephemeral();
    } else if (!options.storage_path.empty()) {
      const std::string data = options.storage_path.string();
      const std::string cache = (options.storage_path / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
    }
    WebKitWebContext* context = manager ? webkit_web_context_new_with_website_data_manager(manager)
                                        : webkit_web_context_get_default();
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    {
      // The list is copied so that the lock is not held while widgets are built.
      std::lock_guard lock(mu_);
      windows = windows_;
    }
    for (const auto& window : windows) window->build(context);
    // The loop ends when the last window closes, so with none open gtk_main() would never return.
    // The start hook does not run in this case either.
    if (open_windows_ == 0) return;
    // Joined once the event loop has ended. A plain jthread: this module links nothing of the
    // program's own.
    std::jthread start_hook;
    if (options.on_start) {
      // The hook is copied into the thread. It may start before gtk_main() does; calls it posts
      // wait for the loop, and a hook still busy after the loop delays the return of run().
      start_hook = std::jthread([hook = options.on_start] {
        try {
          hook();
        } catch (...) {
          // the hook's failure is its own
        }
      });
    }
    gtk_main();
  }

  bool confirm(const std::string& title, const std::string& message) override {
    GtkWindow* parent = nullptr;
    for (GList* it = gtk_window_list_toplevels(); it; it = it->next) {
      // The dialog is modal to the active window; with none active it has no parent.
      if (gtk_window_is_active(GTK_WINDOW(it->data))) parent = GTK_WINDOW(it->data);
    }
    // The `%s` format keeps a percent sign in the caller's text from being read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Quit",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(dialog), "Lumatrove");
    // This runs a nested event loop, so posted calls, another close() among them, still execute
    // while the question is open. Escape or closing the dialog gives another response and counts
    // as Cancel.
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer == GTK_RESPONSE_ACCEPT;
  }

  void window_opened() { ++open_windows_; }
  void window_closed() {
    // With two windows the count goes from 2 to 1 and the loop goes on; the second close reaches 0
    // and ends it.
    if (--open_windows_ == 0) gtk_main_quit();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  int open_windows_ = 0;  // the loop's thread only
};

// Runs when GTK destroys the window. The flag is set and the view dropped before the toolkit is
// told, so lambdas still in the queue find nothing to touch.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  self->destroyed_ = true;
  self->view_ = nullptr;
  self->toolkit_.window_closed();
}

// Creates the content manager, view and window, in that order, because the view accepts its
// content manager and context only at construction. Signals are connected before the page starts
// loading, so its load events are seen.
void GtkWindowImpl::build(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!spec_.bridge.empty() &&
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumatrove",
                                                                             nullptr)) {
    // The signal's detail, the registered handler name and the name in the bridge script must stay
    // the same, or messages from the page reach nobody.
    g_signal_connect(content, "script-message-with-reply-received::lumatrove",
                     G_CALLBACK(on_bridge_message), this);
    // Injected at document start, so the functions exist before the page's own scripts run, and
    // again for later pages of this view. Frames inside the page do not get them.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(spec_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!spec_.text_select) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "* { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view holds its own reference, so the local one is released.
  g_object_unref(content);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
  GdkGeometry geometry{};
  geometry.min_width = spec_.min_width;
  geometry.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Must be counted before run() checks for open windows; the destroy handler takes it back.
  toolkit_.window_opened();
  // The address wins when both are set; the HTML is shown only without one.
  if (!spec_.url.empty()) {
    webkit_web_view_load_uri(view_, spec_.url.c_str());
  } else {
    webkit_web_view_load_html(view_, spec_.html.c_str(), nullptr);
  }
  gtk_widget_show_all(window_);
}

bool open_toolkit(std::unique_ptr<Toolkit>& toolkit, std::string& error) noexcept {
  try {
    // Unlike gtk_init(), this reports a missing display instead of ending the process, so the
    // loader can pass the reason on.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      // An unset variable is null, which std::string must not be given. With only DISPLAY set to
      // `:0`, the text ends in `(DISPLAY=:0, WAYLAND_DISPLAY=)`.
      error = std::string("cannot open a display (DISPLAY=") + (display ? display : "") +
              ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ")";
      return false;
    }
    toolkit = std::make_unique<GtkToolkit>();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the program; each one becomes
    // a false result instead.
    error = "the window toolkit could not start";
  }
  return false;
}

// The sizes are computed in this module's own build, so a differing structure shows up when the
// program compares tables. The shared layout leaves `open` null, which the loader rejects, so it
// is filled here.
constexpr WindowModuleApi make_api() {
  WindowModuleApi api = window_module_api_layout();
  api.open = open_toolkit;
  return api;
}

constexpr WindowModuleApi kApi = make_api();

}  // namespace

}  // namespace lumatrove::window

// C linkage keeps the symbol name unmangled for dlsym, and default visibility exports it even from
// a build that hides symbols. The name must match `kWindowModuleEntryName`.
extern "C" __attribute__((visibility("default"))) const lumatrove::window::WindowModuleApi*
lumatrove_window_module() {
  return &lumatrove::window::kApi;
}
