// A window toolkit that records what the shell asks of it. Its event loop runs on the caller's
// thread and takes posted work (closes, scripted user actions) until the window is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumatrove/util/queue.h"
#include "lumatrove/window/toolkit.h"

namespace lumatrove::testing {

class FakeToolkit;

struct ScriptCall {
  std::string script;
  std::thread::id thread;
};

class FakeWindow final : public window::Window {
 public:
  FakeWindow(FakeToolkit& toolkit, window::WindowSpec spec, window::WindowEvents events)
      : spec(std::move(spec)), events(std::move(events)), toolkit_(toolkit) {}

  void load_url(const std::string& url) override;
  std::optional<std::string> evaluate_script(const std::string& script, double) override;
  void show() override { count(shows); }
  void hide() override { count(hides); }
  void close() override;

  // The user's close button: the same road as close().
  void user_close() { close(); }
  // The same, handled at once; on the loop's thread only.
  void user_close_now() {
    if (!destroyed.is_set() && (!events.closing || events.closing())) destroyed.set();
  }

  std::vector<std::string> loads() {
    std::lock_guard lock(mu);
    return loads_;
  }
  std::vector<ScriptCall> scripts() {
    std::lock_guard lock(mu);
    return scripts_;
  }

  window::WindowSpec spec;
  window::WindowEvents events;
  std::mutex mu;
  int shows = 0;
  int hides = 0;
  util::Signal loaded;     // a page address was loaded
  util::Signal destroyed;  // the closing event agreed

 private:
  void count(int& counter) {
    std::lock_guard lock(mu);
    ++counter;
  }
  FakeToolkit& toolkit_;
  std::vector<std::string> loads_;
  std::vector<ScriptCall> scripts_;
};

class FakeToolkit final : public window::Toolkit {
 public:
  std::shared_ptr<window::Window> create_window(const window::WindowSpec& spec,
                                                window::WindowEvents events) override {
    auto created = std::make_shared<FakeWindow>(*this, spec, std::move(events));
    std::lock_guard lock(mu_);
    windows.push_back(created);
    return created;
  }

  void run(const window::RunOptions& options) override {
    loop_thread = std::this_thread::get_id();
    run_options = options;
    running.set();
    if (options.on_start) std::thread(options.on_start).detach();
    for (auto& action : at_start) post(action);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!window()->destroyed.is_set()) {
      if (std::chrono::steady_clock::now() > give_up) {
        loop_timed_out = true;  // the shell never let its window go
        return;
      }
      if (auto task = tasks_.get_for(std::chrono::milliseconds(50))) (*task)();
    }
  }

  bool confirm(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    confirms.push_back(title + "|" + message);
    const bool answer = confirm_answers.empty() ? true : confirm_answers.front();
    if (!confirm_answers.empty()) confirm_answers.erase(confirm_answers.begin());
    return answer;
  }

  // Work for the loop's thread, in order.
  void post(std::function<void()> task) { tasks_.put(std::move(task)); }

  std::shared_ptr<FakeWindow> window() {
    std::lock_guard lock(mu_);
    return windows.empty() ? nullptr : windows.front();
  }
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<std::function<void()>> at_start;  // posted when the loop starts
  std::vector<bool> confirm_answers;            // the toolkit's question; true once they run out
  std::vector<std::string> confirms;
  std::optional<window::RunOptions> run_options;
  std::thread::id loop_thread;
  util::Signal running;
  bool loop_timed_out = false;

 private:
  std::mutex mu_;
  util::BoundedQueue<std::function<void()>> tasks_;
};

inline void FakeWindow::load_url(const std::string& url) {
  {
    std::lock_guard lock(mu);
    loads_.push_back(url);
  }
  loaded.set();
}

inline std::optional<std::string> FakeWindow::evaluate_script(const std::string& script, double) {
  std::lock_guard lock(mu);
  scripts_.push_back({script, std::this_thread::get_id()});
  // The real toolkit would wait for the loop's thread here, which never comes on that thread.
  if (toolkit_.on_loop_thread()) return std::nullopt;
  return "\"stopping\"";
}

inline void FakeWindow::close() {
  toolkit_.post([this] {
    if (destroyed.is_set()) return;
    if (!events.closing || events.closing()) destroyed.set();
  });
}

}  // namespace lumatrove::testing
