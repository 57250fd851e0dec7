// The macOS layer of the window shell; its window rule builds everywhere. The layer speaks to
// AppKit through the Objective-C runtime's C interface, so it needs no Objective-C compiler.
#include "lumatrove/launcher/shell_cocoa.h"

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>

#include "lumatrove/launcher/shell.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#endif

namespace lumatrove::launcher {

// Decides whether a window must be brought back, and connects the window shell to AppKit: menus,
// application delegate, alerts and the switch to another running copy. One CocoaLayer, reached
// through a static pointer, keeps the shell's callbacks under a mutex, and make_cocoa_layer wraps
// its methods in a ShellLayer. install stores the callbacks; after_start queues the registration
// of the delegate and the building of the menus on the main thread. AppKit's events then arrive in
// plain functions, which fetch a copy of a callback and call it. A quit answered with "later"
// stays open until reply sends the final answer.
bool needs_restore(const std::vector<WindowFacts>& windows) {
  for (const WindowFacts& window : windows) {
    // Tests whether the three answers exist, not what they are; the dereferences on the next line
    // depend on it. A window with one answer missing cannot hold back a restore.
    if (!window.can_become_main || !window.visible || !window.minimized) continue;
    if (*window.can_become_main && *window.visible && !*window.minimized) return false;
  }
  // Reached for an empty list as well, so an application without windows asks for a restore.
  return true;
}

#if defined(__APPLE__)

namespace {

using Id = id;

logging::Logger layer_log() {
  return logging::get_logger("shell");
}

// Called from catch blocks and from functions that AppKit calls, so a logging error has to end
// here instead of replacing the failure being reported.
void warn(const std::string& line) noexcept {
  try {
    layer_log().warning(line);
  } catch (...) {
    // a failure to log is ignored
  }
}

// One message to an object, typed by the call.
template <class R = Id, class... A>
R send(Id target, const char* selector, A... args) {
  // objc_msgSend has to be called through a pointer of the method's exact type, since the calling
  // convention depends on it. The types come from the arguments as passed, which is why callers
  // cast to BOOL or Id: a bare nullptr or bool would deduce another type. A null target answers
  // zero, so a chain of messages that starts from nothing ends in null or 0.
  return reinterpret_cast<R (*)(Id, SEL, A...)>(objc_msgSend)(target, sel_registerName(selector),
                                                              args...);
}

Id cls(const char* name) {
  return reinterpret_cast<Id>(objc_getClass(name));
}

// The text must be UTF-8, and it ends at the first zero byte because only c_str() is passed. The
// string comes back autoreleased, so the caller does not own it.
Id ns_string(const std::string& text) {
  return send(cls("NSString"), "stringWithUTF8String:", text.c_str());
}

std::string utf8(Id string) {
  if (!string) return "";
  const char* text = send<const char*>(string, "UTF8String");
  // Building a std::string from a null pointer is undefined, so a null answer becomes the empty
  // string.
  return text ? text : "";
}

Id app() {
  return send(cls("NSApplication"), "sharedApplication");
}

// These values repeat AppKit's own constants, whose headers need an Objective-C compiler. The
// three terminate replies are what applicationShouldTerminate: may return.
constexpr unsigned long kTerminateCancel = 0;
constexpr unsigned long kTerminateNow = 1;
constexpr unsigned long kTerminateLater = 2;
// AppKit numbers alert buttons from 1000 in the order they were added, so the second one returns
// 1001.
constexpr long kAlertFirstButton = 1000;
constexpr unsigned long kAlertWarning = 0;
constexpr unsigned long kAlertCritical = 2;
constexpr long kFloatingWindowLevel = 3;
constexpr long kActivationPolicyRegular = 0;

// Runs `fn` on the main thread's queue, at its next pass.
void on_main(std::function<void()> fn) {
  try {
    // The queue's C interface carries one untyped pointer, so the callable moves to the heap and
    // the block of work below deletes it after its single run. Being asynchronous, the work runs
    // after the caller has moved on, even when the caller is on the main thread itself.
    auto* heap = new std::function<void()>(std::move(fn));
    dispatch_async_f(dispatch_get_main_queue(), heap, [](void* data) {
      auto* call = static_cast<std::function<void()>*>(data);
      // The queue calls this as a C function, and an exception must not travel out through it.
      try {
        (*call)();
      } catch (...) {
        util::log_swallowed_failure(layer_log(), "main-thread work");
      }
      delete call;
    });
  } catch (...) {
    util::log_swallowed_failure(layer_log(), "could not dispatch to the main thread", "",
                                logging::Level::WARNING);
  }
}

// Holds the shell's callbacks and turns its requests into AppKit messages. Methods that go through
// on_main may be called from other threads; confirm_quit and alert_error talk to AppKit directly
// and so belong on the main thread.
class CocoaLayer {
 public:
  // Stores the callbacks without touching AppKit. A second call replaces them, and the delegate
  // picks up the new ones at its next event, since it fetches them each time.
  void install(std::function<TerminateReply()> on_terminate, std::function<void()> on_reopen,
               const std::string& help_url) {
    std::lock_guard lock(mu_);
    on_terminate_ = std::move(on_terminate);
    on_reopen_ = std::move(on_reopen);
    help_url_ = help_url;
  }

  void after_start() {
    // Capturing the bare pointer relies on the layer living as long as the process, which
    // make_cocoa_layer arranges.
    on_main([this] {
      try {
        install_on_main();
      } catch (...) {
        util::log_swallowed_failure(layer_log(), "menu/delegate installation", "",
                                    logging::Level::WARNING);
      }
    });
  }

  // Blocks in a modal alert until a button is pressed. Quit was added first and returns 1000,
  // giving true; Cancel returns 1001, giving false.
  bool confirm_quit(const std::string& title, const std::string& message) {
    try {
      Id alert = send(send(cls("NSAlert"), "alloc"), "init");
      send<void>(alert, "setMessageText:", ns_string(title));
      send<void>(alert, "setInformativeText:", ns_string(message));
      send<void>(alert, "setAlertStyle:", kAlertWarning);
      send(alert, "addButtonWithTitle:", ns_string("Quit"));
      send(alert, "addButtonWithTitle:", ns_string("Cancel"));
      return send<long>(alert, "runModal") == kAlertFirstButton;
    } catch (...) {
      // When the question cannot be shown, the quit goes ahead, so a broken alert cannot trap the
      // user in the application.
      return true;
    }
  }

  void confirm_quit_async(const std::string& title, const std::string& message,
                          std::function<void(bool)> callback) {
    // The texts and the callback are captured by value because the caller's references may be gone
    // by the time the main thread gets here.
    on_main([this, title, message, callback] {
      const bool answer = confirm_quit(title, message);
      try {
        callback(answer);
      } catch (...) {
        util::log_swallowed_failure(layer_log(), "quit confirmation callback", "",
                                    logging::Level::WARNING);
      }
    });
  }

  // Completes a quit that the delegate answered with kTerminateLater. AppKit holds that quit open
  // until this message arrives: YES ends the application, NO lets it carry on.
  void reply(bool yes) {
    on_main([yes] {
      try {
        send<void>(app(), "replyToApplicationShouldTerminate:", static_cast<BOOL>(yes));
      } catch (...) {
        warn(yes ? "could not complete the deferred quit" : "could not cancel the deferred quit");
      }
    });
  }

  // Gives one entry per window in the application's order, for needs_restore to judge. It queries
  // AppKit in place, so it must run on the main thread; the delegate calls it there.
  static std::vector<WindowFacts> window_facts() {
    std::vector<WindowFacts> out;
    Id windows = send(app(), "windows");
    const unsigned long count = send<unsigned long>(windows, "count");
    for (unsigned long i = 0; i < count; ++i) {
      WindowFacts facts;
      try {
        Id window = send(windows, "objectAtIndex:", i);
        facts.can_become_main = send<BOOL>(window, "canBecomeMainWindow");
        facts.visible = send<BOOL>(window, "isVisible");
        facts.minimized = send<BOOL>(window, "isMiniaturized");
      } catch (...) {
        // Clears answers already stored before the failure. If the first question succeeded and
        // the second threw, the window still counts as unanswered, and the loop goes on with the
        // next one.
        facts = WindowFacts{};
      }
      out.push_back(facts);
    }
    return out;
  }

  // Takes every minimised window out of the Dock, then puts the first window that can become main
  // in front and activates the application. The counts and the outcome go to the log.
  void show_window() {
    on_main([] {
      try {
        Id windows = send(app(), "windows");
        const unsigned long count = send<unsigned long>(windows, "count");
        int minimized = 0, visible = 0;
        Id main_window = nullptr;
        for (unsigned long i = 0; i < count; ++i) {
          Id window = send(windows, "objectAtIndex:", i);
          if (send<BOOL>(window, "isMiniaturized")) {
            ++minimized;
            // The null argument is the message's sender, cast so that it is passed as an object
            // pointer.
            send<void>(window, "deminiaturize:", static_cast<Id>(nullptr));
          }
          if (send<BOOL>(window, "isVisible")) ++visible;
          // Keeps the first match only; panels and other windows that cannot become main are
          // passed over.
          if (!main_window && send<BOOL>(window, "canBecomeMainWindow")) main_window = window;
        }
        if (main_window) send<void>(main_window, "makeKeyAndOrderFront:", static_cast<Id>(nullptr));
        send<void>(app(), "activateIgnoringOtherApps:", static_cast<BOOL>(YES));
        warn("reopen: windows=" + std::to_string(count) +
             " minimized=" + std::to_string(minimized) + " visible=" + std::to_string(visible) +
             " restored=" + (main_window ? "True" : "False"));
      } catch (...) {
        warn("reopen: could not restore the window");
      }
    });
  }

  // Looks for another process with the same bundle identifier and asks the system to open it,
  // which brings it forward. False means no other copy was found or a step threw; true means the
  // request was sent.
  bool activate_running_instance(double wait = 3.0) {
    try {
      Id bundle_id = send(send(cls("NSBundle"), "mainBundle"), "bundleIdentifier");
      // A program run outside a bundle has no identifier to search by.
      if (!bundle_id) return false;
      Id running =
          send(cls("NSRunningApplication"), "runningApplicationsWithBundleIdentifier:", bundle_id);
      Id other = nullptr;
      const unsigned long count = send<unsigned long>(running, "count");
      for (unsigned long i = 0; i < count && !other; ++i) {
        Id candidate = send(running, "objectAtIndex:", i);
        // The list includes this process too, so its own process id is skipped.
        if (send<int>(candidate, "processIdentifier") != ::getpid()) other = candidate;
      }
      if (!other) return false;
      // Not every system has this method, and sending an unknown message would raise an exception,
      // so the application is asked first.
      if (send<BOOL>(app(),
                     "respondsToSelector:", sel_registerName("yieldActivationToApplication:"))) {
        send<void>(app(), "yieldActivationToApplication:", other);
      }
      Id configuration = send(cls("NSWorkspaceOpenConfiguration"), "configuration");
      send<void>(configuration, "setActivates:", static_cast<BOOL>(YES));
      dispatch_semaphore_t done = dispatch_semaphore_create(0);
      // Signals on completion whatever the result, as both arguments are ignored.
      void (^handler)(Id, Id) = ^(Id, Id) {
        dispatch_semaphore_signal(done);
      };
      send<void>(send(cls("NSWorkspace"), "sharedWorkspace"),
                 "openApplicationAtURL:configuration:completionHandler:", send(other, "bundleURL"),
                 configuration, handler);
      // Waits so that the request can finish before the caller goes on. The limit is in
      // nanoseconds, 3.0 becoming 3,000,000,000, and keeps a handler that is not called from
      // blocking this start for good.
      dispatch_semaphore_wait(
          done, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(wait * NSEC_PER_SEC)));
      return true;
    } catch (...) {
      util::log_swallowed_failure(layer_log(), "could not bring the running copy forward", "",
                                  logging::Level::WARNING);
      return false;
    }
  }

  void alert_error(const std::string& title, const std::string& message) {
    try {
      // The notice may come before the application's event loop has run, so the launch is finished
      // by hand and the process made a regular application that can come to the front.
      send<BOOL>(app(), "setActivationPolicy:", kActivationPolicyRegular);
      send<void>(app(), "finishLaunching");
      send<void>(app(), "activateIgnoringOtherApps:", static_cast<BOOL>(YES));
      Id alert = send(send(cls("NSAlert"), "alloc"), "init");
      send<void>(alert, "setMessageText:", ns_string(title));
      send<void>(alert, "setInformativeText:", ns_string(message));
      send<void>(alert, "setAlertStyle:", kAlertCritical);
      send(alert, "addButtonWithTitle:", ns_string("OK"));
      // A floating level keeps the notice above ordinary windows, including those of other
      // applications.
      send<void>(send(alert, "window"), "setLevel:", kFloatingWindowLevel);
      send<long>(alert, "runModal");
    } catch (...) {
      // failures are ignored: the notice is the last thing this start does
    }
  }

  // The delegate's and the menu target's methods reach the layer through this one instance.
  static CocoaLayer* instance;

  // Returns a copy, so the lock is free again before the callback runs; a callback that calls
  // install cannot then deadlock.
  std::function<TerminateReply()> terminate_callback() {
    std::lock_guard lock(mu_);
    return on_terminate_;
  }
  std::function<void()> reopen_callback() {
    std::lock_guard lock(mu_);
    return on_reopen_;
  }
  std::string help_url() {
    std::lock_guard lock(mu_);
    return help_url_;
  }

 private:
  // Registers the two Objective-C classes, creates one object of each and builds the menus. It
  // runs on the main thread by way of after_start.
  void install_on_main() {
    Class object = objc_getClass("NSObject");
    Class delegate_class = objc_getClass("LumatroveAppDelegate");
    // A class name can be registered once per process, so a repeated run reuses the existing
    // class.
    if (!delegate_class) {
      delegate_class = objc_allocateClassPair(object, "LumatroveAppDelegate", 0);
      // The unary plus turns the lambda into a plain function pointer, which the method table
      // needs; it can capture nothing and goes through instance. In "Q@:@" the return type comes
      // first, an unsigned 64-bit number, then the object, the selector and one object argument.
      class_addMethod(delegate_class, sel_registerName("applicationShouldTerminate:"),
                      reinterpret_cast<IMP>(+[](Id, SEL, Id) -> unsigned long {
                        auto callback = instance->terminate_callback();
                        TerminateReply reply = TerminateReply::now;
                        try {
                          if (callback) reply = callback();
                        } catch (...) {
                          // Without a callback, or when it throws, the reply is "now", so a quit
                          // request is still honoured.
                          reply = TerminateReply::now;
                        }
                        if (reply == TerminateReply::later) return kTerminateLater;
                        return reply == TerminateReply::now ? kTerminateNow : kTerminateCancel;
                      }),
                      "Q@:@");
      class_addMethod(delegate_class,
                      sel_registerName("applicationShouldHandleReopen:hasVisibleWindows:"),
                      reinterpret_cast<IMP>(+[](Id, SEL, Id, BOOL) -> BOOL {
                        try {
                          if (auto reopen = instance->reopen_callback()) reopen();
                        } catch (...) {
                          // failures are ignored
                        }
                        // YES lets AppKit go on with its own handling of the reopen as well.
                        return YES;
                      }),
                      "c@:@c");
      class_addMethod(delegate_class, sel_registerName("applicationDidBecomeActive:"),
                      reinterpret_cast<IMP>(+[](Id, SEL, Id) {
                        auto reopen = instance->reopen_callback();
                        // Becoming active is common, so nothing happens while a usable window is
                        // on screen. Without a callback the windows are not even queried.
                        if (!reopen || !needs_restore(window_facts())) return;
                        warn("activate: no visible window; restoring");
                        try {
                          reopen();
                        } catch (...) {
                          // failures are ignored
                        }
                      }),
                      "v@:@");
      class_addMethod(delegate_class, sel_registerName("applicationSupportsSecureRestorableState:"),
                      reinterpret_cast<IMP>(+[](Id, SEL, Id) -> BOOL { return YES; }), "c@:@");
      objc_registerClassPair(delegate_class);
    }
    Class target_class = objc_getClass("LumatroveMenuTarget");
    if (!target_class) {
      target_class = objc_allocateClassPair(object, "LumatroveMenuTarget", 0);
      class_addMethod(
          target_class, sel_registerName("openHelp:"), reinterpret_cast<IMP>(+[](Id, SEL, Id) {
            // The address is read at the click, so a later install takes effect. A null URL, as
            // from malformed text, opens nothing.
            Id url = send(cls("NSURL"), "URLWithString:", ns_string(instance->help_url()));
            if (url) {
              send<BOOL>(send(cls("NSWorkspace"), "sharedWorkspace"), "openURL:", url);
            }
          }),
          "v@:@");
      objc_registerClassPair(target_class);
    }
    delegate_ = send(send(reinterpret_cast<Id>(delegate_class), "alloc"), "init");
    target_ = send(send(reinterpret_cast<Id>(target_class), "alloc"), "init");
    // NSApplication does not retain its delegate, and a menu item does not retain its target, so
    // the references in delegate_ and target_ are what keep both objects usable.
    send<void>(app(), "setDelegate:", delegate_);

    Id main_menu = send(app(), "mainMenu");
    // A menu bar that already exists is extended, not replaced, so its entries stay.
    if (!main_menu) {
      main_menu = send(send(cls("NSMenu"), "alloc"), "init");
      send<void>(app(), "setMainMenu:", main_menu);
    }
    // Makes an entry whose key is combined with Command, so "w" means Command-W; an empty key
    // gives no shortcut. Without a target, the action travels along the responder chain, which is
    // how performClose: finds the key window.
    const auto item = [](const char* title, const char* action, const char* key) {
      return send(send(cls("NSMenuItem"), "alloc"),
                  "initWithTitle:action:keyEquivalent:", ns_string(title),
                  action ? sel_registerName(action) : nullptr, ns_string(key));
    };
    // A menu bar holds items, not menus, so the menu is hung under a holder item. A negative
    // position appends it; others insert it at that index.
    const auto hang = [&](Id menu, const char* title, long position) {
      Id holder = item(title, nullptr, "");
      send<void>(holder, "setSubmenu:", menu);
      if (position >= 0) {
        send<void>(main_menu, "insertItem:atIndex:", holder, position);
      } else {
        send<void>(main_menu, "addItem:", holder);
      }
    };
    const auto menu = [](const char* title) {
      return send(send(cls("NSMenu"), "alloc"), "initWithTitle:", ns_string(title));
    };

    Id file = menu("File");
    send<void>(file, "addItem:", item("Close Window", "performClose:", "w"));
    hang(file, "File", 1);

    Id window = menu("Window");
    send<void>(window, "addItem:", item("Minimize", "performMiniaturize:", "m"));
    send<void>(window, "addItem:", item("Zoom", "performZoom:", ""));
    send<void>(window, "addItem:", send(cls("NSMenuItem"), "separatorItem"));
    send<void>(window, "addItem:", item("Bring All to Front", "arrangeInFront:", ""));
    hang(window, "Window", -1);
    // Names this menu as the one in which AppKit lists the open windows.
    send<void>(app(), "setWindowsMenu:", window);

    Id help = menu("Help");
    Id help_item = item("Lumatrove Help", "openHelp:", "?");
    // openHelp: is implemented by the menu target's class, so the item names that object instead
    // of relying on the responder chain.
    send<void>(help_item, "setTarget:", target_);
    send<void>(help, "addItem:", help_item);
    hang(help, "Help", -1);
    send<void>(app(), "setHelpMenu:", help);
  }

  // Guards the two callbacks and the help address, which install may write while the main thread
  // reads them.
  std::mutex mu_;
  std::function<TerminateReply()> on_terminate_;
  std::function<void()> on_reopen_;
  std::string help_url_;
  Id delegate_ = nullptr;  // held so that they stay alive
  Id target_ = nullptr;
};

CocoaLayer* CocoaLayer::instance = nullptr;

}  // namespace

ShellLayer make_cocoa_layer() {
  // The delegate's functions use this pointer without a check. It is set before the ShellLayer
  // exists, and installation is reached through that.
  if (!CocoaLayer::instance) CocoaLayer::instance = new CocoaLayer;  // lives with the process
  CocoaLayer* layer = CocoaLayer::instance;
  ShellLayer out;
  out.close_quits_app = false;
  out.install = [layer](std::function<TerminateReply()> on_terminate,
                        std::function<void()> on_reopen, const std::string& help_url) {
    layer->install(std::move(on_terminate), std::move(on_reopen), help_url);
  };
  out.after_start = [layer] { layer->after_start(); };
  out.confirm_quit = [layer](const std::string& title, const std::string& message) {
    return layer->confirm_quit(title, message);
  };
  out.confirm_quit_async = [layer](const std::string& title, const std::string& message,
                                   std::function<void(bool)> callback) {
    layer->confirm_quit_async(title, message, std::move(callback));
  };
  // These two end a deferred quit, one with NO and the other with YES; AppKit goes on waiting
  // until one of them is called.
  out.cancel_terminate = [layer] { layer->reply(false); };
  out.finish_terminate = [layer] { layer->reply(true); };
  out.show_window = [layer] { layer->show_window(); };
  out.activate_running_instance = [layer] { return layer->activate_running_instance(); };
  out.alert_error = [layer](const std::string& title, const std::string& message) {
    layer->alert_error(title, message);
  };
  return out;
}

#endif

}  // namespace lumatrove::launcher
