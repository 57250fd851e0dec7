// The Windows layer of the window shell; its naming and version rules build everywhere.
#include "lumatrove/launcher/shell_windows.h"

#include <cctype>
#include <vector>

#include "lumatrove/util/crypto.h"
#include "lumatrove/util/unicode.h"

#if defined(_WIN32)
#include <commctrl.h>
#include <shobjidl.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "lumatrove/launcher/shell.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#endif

namespace lumatrove::launcher {

namespace {

// Checks for a usable WebView2 runtime, detects a copy that is already running and shows native
// dialogs, with portable rules for versions, paths and object names beneath. claim_single_instance
// creates an event and a mutex named after a normalised key; a later copy finds the mutex, sets
// the event and gives up. install starts the listener thread if the claim has stored an event, so
// the claim comes first. The listener waits on the event, runs the reopen callback and raises the
// window, until release stops it. One lock guards the callbacks, handles and release flag.
std::string trim_blanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::optional<std::vector<long long>> version_parts(const std::string& text) {
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    // Twelve digits fit easily in a long long, so std::stoll below cannot overflow and throw.
    if (part.empty() || part.size() > 12) return std::nullopt;
    for (const char c : part) {
      // The cast matters because isdigit is undefined for negative values, which a plain char may
      // hold for non-ASCII bytes.
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    parts.push_back(std::stoll(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// Accepts exactly four numeric parts that are not all zero and are at least kMinRuntimeVersion.
// Surrounding blanks are ignored.
bool runtime_version_usable(const std::string& pv) {
  const auto parts = version_parts(trim_blanks(pv));
  if (!parts || parts->size() != 4) return false;
  bool all_zero = true;
  for (const long long part : *parts) all_zero = all_zero && part == 0;
  if (all_zero) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((*parts)[i] != kMinRuntimeVersion[i]) return (*parts)[i] > kMinRuntimeVersion[i];
  }
  // All four parts are equal, and the minimum itself is good enough.
  return true;
}

// Gives the machine-wide key first, in the 32-bit part of the registry, then the current user's.
// Either one is enough for runtime_available_with.
std::array<std::pair<std::string, std::string>, 2> webview2_registry_keys() {
  return {
      {{"HKLM", std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") +
                    kWebview2RuntimeKey},
       {"HKCU", std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kWebview2RuntimeKey}}};
}

// The directory test and the registry read are passed in, so the decision itself needs no Windows
// calls.
bool runtime_available_with(const std::optional<std::string>& fixed_runtime_path,
                            const std::function<bool(const std::string& path)>& is_directory,
                            const std::function<std::optional<std::string>(
                                const std::string& hive, const std::string& key)>& read_pv) {
  // A fixed path settles the question alone: if its directory is missing the answer is false, even
  // when the registry lists a usable runtime. An empty path counts as none.
  if (fixed_runtime_path && !fixed_runtime_path->empty()) return is_directory(*fixed_runtime_path);
  for (const auto& [hive, key] : webview2_registry_keys()) {
    std::optional<std::string> pv;
    try {
      pv = read_pv(hive, key);
    } catch (...) {
      continue;  // a failing read is skipped
    }
    if (pv && runtime_version_usable(*pv)) return true;
  }
  return false;
}

// Works on the text alone and does not look at the disk, so links are not resolved and a relative
// path stays relative. "C:/App/./bin/../Data/" becomes "c:\app\data": the dot is dropped, ".."
// removes "bin", and the trailing separator adds no part.
std::string normalise_windows_path(const std::string& path) {
  std::string text = path;
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  // The prefix that ".." never climbs above: a drive ("C:"), a UNC share ("\\server\share"), and
  // the root separator after it.
  std::string prefix;
  std::size_t pos = 0;
  // A drive without a separator after it stays relative to that drive, so "C:x" and "C:\x" remain
  // different.
  if (text.size() >= 2 && text[1] == ':') {
    prefix = text.substr(0, 2);
    pos = 2;
  } else if (text.rfind("\\\\", 0) == 0) {
    const auto server_end = text.find('\\', 2);
    const auto share_end =
        server_end == std::string::npos ? std::string::npos : text.find('\\', server_end + 1);
    // In "\\server\share\x" the server ends at index 8 and the share at 14, so the first 14
    // characters form the prefix. With no separator after the share, the whole text is the prefix
    // and pos is at its end.
    prefix = text.substr(0, share_end);
    pos = share_end == std::string::npos ? text.size() : share_end;
  }
  bool rooted = false;
  // Swallows a run of separators as one, so "C:\\\x" and "C:\x" agree.
  while (pos < text.size() && text[pos] == '\\') {
    rooted = true;
    ++pos;
  }
  std::vector<std::string> parts;
  // The bound includes text.size(), where substr still gives an empty part; that part is skipped
  // and the loop ends.
  while (pos <= text.size()) {
    const auto next = text.find('\\', pos);
    const std::string part = text.substr(pos, next == std::string::npos ? next : next - pos);
    if (part == "..") {
      // Removes the last real part. With nothing to remove, a rooted path drops the "..", so
      // "C:\..\b" becomes "c:\b", while a relative one keeps it, so "a\..\..\b" becomes "..\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  // Left empty when a relative path cancels itself out, as in "a\..", or when the input was empty.
  if (out.empty()) out = ".";
  return util::to_lower(out);
}

// Derives both names from the key alone, so two copies started with different spellings of one
// path agree on them.
InstanceNames instance_names(const std::string& key) {
  // A bare root such as "C:\" keeps its separator through normalisation; the loop below removes
  // it, so "C:\" and "C:" share their names.
  std::string text = normalise_windows_path(key);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  text = util::to_lower(text);
  // A backslash is not allowed in an object name after its "Local\" prefix, and a path can be too
  // long for one. Hashing gives 24 hexadecimal digits for any key.
  const std::string digits = util::sha256_hex(text).substr(0, 24);
  InstanceNames names;
  // "Local\" limits the name to the login session, so another user's session can run its own copy.
  names.mutex = "Local\\Lumatrove-shell-" + digits;
  names.event = names.mutex + "-activate";
  return names;
}

#if defined(_WIN32)

namespace {

logging::Logger layer_log() {
  return logging::get_logger("shell");
}

void warn(const std::string& line) noexcept {
  try {
    layer_log().warning(line);
  } catch (...) {
    // a failure to log is ignored
  }
}

// Converts in two calls, the first asking for the length. Empty text returns early because the
// function reports a zero length as an error. The length is given explicitly, so no terminator is
// counted in the result.
std::wstring widen(const std::string& text) {
  if (text.empty()) return L"";
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of widen, with the same early return and the same two calls.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// A missing key, a value that is not a string and one too long for the buffer all give nothing,
// which runtime_available_with treats as no runtime there.
std::optional<std::string> read_registry_pv(const std::string& hive, const std::string& key) {
  const HKEY root = hive == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  wchar_t buffer[256];
  // RegGetValueW counts bytes, not characters, so 256 wide characters are passed as 512.
  DWORD size = sizeof(buffer);
  const LSTATUS status =
      RegGetValueW(root, widen(key).c_str(), L"pv", RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return narrow(std::wstring(buffer));
}

constexpr int kIdQuit = 100;
// Equals IDCANCEL, the id a task dialog reports for Escape or its close box, so dismissing it
// gives the same answer as Cancel.
constexpr int kIdCancel = 2;

// Owns the named handles and the listener thread. Public methods run on the shell's threads and
// listen on its own, so their shared fields are used under mu_.
class WindowsLayer {
 public:
  bool runtime_available() {
    std::optional<std::string> fixed;
    // A variable that is set but empty counts as unset, so the registry is searched.
    if (const char* value = std::getenv("WEBVIEW2_RUNTIME_PATH"); value && *value) fixed = value;
    return runtime_available_with(
        fixed,
        [](const std::string& path) {
          std::error_code ec;
          // With an error code the test does not throw on a file system error; such a path counts
          // as no directory.
          return std::filesystem::is_directory(std::filesystem::u8path(path), ec);
        },
        read_registry_pv);
  }

  // Returns true when this process should go on starting. The mutex is not locked by anyone: its
  // existence under that name is the whole signal, so the handle must stay open.
  bool claim_single_instance(const std::string& key) {
    const InstanceNames names = instance_names(key);
    // Created before the mutex, so a copy that finds the mutex can also reach the event. It resets
    // itself after waking one wait, and a signal sent before the listener starts is kept until it
    // waits.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, widen(names.event).c_str());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, widen(names.mutex).c_str());
    // Read straight after CreateMutexW, since a later call could overwrite it. Opening an existing
    // mutex succeeds too, and only this code tells the two cases apart.
    const DWORD error = GetLastError();
    if (!mutex) {
      warn("single-instance mutex unavailable (" + std::to_string(error) + ")");
      if (event) CloseHandle(event);
      // Without a mutex nothing can be detected, so the start goes on instead of being refused.
      return true;
    }
    if (error == ERROR_ALREADY_EXISTS) {
      // Closed at once so that this copy does not keep the name alive after the first one ends.
      CloseHandle(mutex);
      if (event) {
        // Windows limits which process may take the foreground. This copy passes its right on
        // before setting the event, so the first copy's SetForegroundWindow can take effect when
        // it wakes.
        AllowSetForegroundWindow(ASFW_ANY);
        SetEvent(event);
        CloseHandle(event);
      }
      return false;
    }
    std::lock_guard lock(mu_);
    mutex_ = mutex;
    event_ = event;
    return true;
  }

  // Stores the callbacks, names the application for the taskbar and starts the listener. The lock
  // is released during the taskbar call and then taken again.
  void install(std::function<TerminateReply()> on_terminate, std::function<void()> on_reopen,
               const std::string& help_url, bool set_app_id = true) {
    {
      std::lock_guard lock(mu_);
      on_terminate_ = std::move(on_terminate);
      on_reopen_ = std::move(on_reopen);
      help_url_ = help_url;
    }
    if (set_app_id) {
      const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(widen(kAppUserModelId).c_str());
      if (FAILED(hr)) warn("could not set the AppUserModelID (HRESULT " + std::to_string(hr) + ")");
    }
    std::lock_guard lock(mu_);
    // Without an event there is nothing to wait for. The second test keeps a repeated install from
    // starting another thread; the running listener picks up the new callback at its next wake.
    if (event_ && !listener_.joinable()) {
      listener_ = util::Thread("lt-activate", [this](std::stop_token) { listen(); });
    }
  }

  // Finds this process's own visible window by its exact title and raises it; without a match it
  // does nothing.
  void bring_to_front() {
    struct Search {
      DWORD pid;
      HWND found;
    } search{GetCurrentProcessId(), nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD pid = 0;
          GetWindowThreadProcessId(hwnd, &pid);
          // TRUE continues the enumeration. Windows of other processes and hidden ones are passed
          // over before the title is read.
          if (pid != s->pid || !IsWindowVisible(hwnd)) return TRUE;
          wchar_t title[128] = {0};
          GetWindowTextW(hwnd, title, 128);
          if (std::wstring(title) != L"Lumatrove") return TRUE;
          s->found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) return;
    // A minimised window must be restored first, as taking the foreground alone does not reopen
    // it.
    if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
      if (event_) SetEvent(event_);
    }
    // The event wakes the listener, which then sees the release; the wait takes no lock, as the
    // listener takes it on its way out.
    const bool ended = listener_.wait_for(std::chrono::seconds(2));
    std::lock_guard lock(mu_);
    if (ended) {
      listener_ = util::Thread();
    } else {
      listener_.leave_to_end();
    }
    if (mutex_) CloseHandle(mutex_);
    if (event_) CloseHandle(event_);
    mutex_ = nullptr;
    event_ = nullptr;
  }

  // Tries the task dialog, then a message box. The box can offer only Yes and No, so its text
  // spells out what each one does.
  bool confirm_quit(const std::string& title, const std::string& message) {
    try {
      return task_dialog_confirm(title, message);
    } catch (const std::exception& e) {
      warn(std::string("task dialog unavailable (") + e.what() + "); using a message box");
    }
    try {
      const std::string text = title + "\n\n" + message +
                               "\n\nYes: quit Lumatrove now.\nNo: keep Lumatrove open and the "
                               "work going.";
      const int answer =
          MessageBoxW(nullptr, widen(text).c_str(), L"Lumatrove",
                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON1 | MB_SETFOREGROUND | MB_TOPMOST);
      return answer == IDYES;
    } catch (...) {
      // If neither question can be shown, the quit goes ahead.
      return true;
    }
  }

  void alert_error(const std::string& title, const std::string& message) {
    MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  }

  // Throws when any step fails, which sends confirm_quit to its message box; a returned value is
  // the user's own answer.
  bool task_dialog_confirm(const std::string& title, const std::string& message) {
    const char* root = std::getenv("SystemRoot");
    const std::wstring shell32 =
        widen(std::string(root && *root ? root : "C:\\Windows") + "\\System32\\shell32.dll");
    // TaskDialogIndirect exists only in version 6 of the common controls, which a process gets
    // through a manifest. The activation context borrows one from the resources of shell32.dll, so
    // LoadLibraryW below resolves to that version.
    ACTCTXW context{};
    context.cbSize = sizeof(context);
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = shell32.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(124);
    HANDLE actctx = CreateActCtxW(&context);
    if (actctx == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("CreateActCtxW failed (" + std::to_string(GetLastError()) + ")");
    }
    ULONG_PTR cookie = 0;
    if (!ActivateActCtx(actctx, &cookie)) {
      // Saved before the context is released, since that call may change the last error.
      const DWORD error = GetLastError();
      ReleaseActCtx(actctx);
      throw std::runtime_error("ActivateActCtx failed (" + std::to_string(error) + ")");
    }
    // Undoes the activation on every way out, including the throws below. The context is
    // deactivated before its handle is released.
    struct Restore {
      HANDLE ctx;
      ULONG_PTR cookie;
      ~Restore() {
        DeactivateActCtx(0, cookie);
        ReleaseActCtx(ctx);
      }
    } restore{actctx, cookie};
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    auto task_dialog =
        comctl
            ? reinterpret_cast<TaskDialogIndirectFn>(GetProcAddress(comctl, "TaskDialogIndirect"))
            : nullptr;
    if (!task_dialog) throw std::runtime_error("comctl32 v6 did not load");
    // Kept in named variables because the configuration stores bare pointers that must stay valid
    // until the dialog closes.
    const std::wstring wtitle = widen(title);
    const std::wstring wmessage = widen(message);
    const TASKDIALOG_BUTTON buttons[] = {{kIdQuit, L"Quit"}, {kIdCancel, L"Cancel"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.hwndParent = GetActiveWindow();
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = L"Lumatrove";
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = wtitle.c_str();
    config.pszContent = wmessage.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = kIdQuit;
    config.pfCallback = [](HWND, UINT, WPARAM, LPARAM, LONG_PTR) -> HRESULT { return 0; };
    int pressed = 0;
    const HRESULT hr = task_dialog(&config, &pressed, nullptr, nullptr);
    // The pressed button means nothing after a failure, so this is checked before it is read.
    if (FAILED(hr)) {
      char text[64];
      std::snprintf(text, sizeof(text), "TaskDialogIndirect failed (HRESULT 0x%08x)",
                    static_cast<unsigned>(hr));
      throw std::runtime_error(text);
    }
    return pressed == kIdQuit;
  }

 private:
  // Runs on the listener thread and serves one request per wake.
  void listen() {
    while (true) {
      HANDLE event;
      {
        std::lock_guard lock(mu_);
        if (released_ || !event_) return;
        // The handle is copied so that the endless wait below runs without the lock; otherwise
        // install and release would block on it.
        event = event_;
      }
      if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
      std::function<void()> reopen;
      {
        std::lock_guard lock(mu_);
        // release sets the same event to wake this thread, so the flag tells a shutdown from a
        // request by another copy.
        if (released_) return;
        reopen = on_reopen_;
      }
      try {
        // Runs without the lock, and before the window is searched for, so a window the callback
        // brings back can be found.
        if (reopen) reopen();
        bring_to_front();
      } catch (...) {
        util::log_swallowed_failure(layer_log(), "could not bring the window to the front");
      }
    }
  }

  // Guards the fields below against use by the shell's threads and the listener at once.
  std::mutex mu_;
  std::function<TerminateReply()> on_terminate_;
  std::function<void()> on_reopen_;
  std::string help_url_;
  HANDLE mutex_ = nullptr;
  HANDLE event_ = nullptr;
  bool released_ = false;
  util::Thread listener_;
};

}  // namespace

ShellLayer make_windows_layer() {
  // Created on the first call and shared by later ones. Being static, it can be used by the
  // lambdas below without a capture.
  static WindowsLayer* layer = new WindowsLayer;  // lives with the process, as its handles do
  ShellLayer out;
  out.close_quits_app = true;
  out.runtime_available = [] { return layer->runtime_available(); };
  out.claim_single_instance = [](const std::string& key) {
    return layer->claim_single_instance(key);
  };
  out.install = [](std::function<TerminateReply()> on_terminate, std::function<void()> on_reopen,
                   const std::string& help_url) {
    layer->install(std::move(on_terminate), std::move(on_reopen), help_url);
  };
  out.confirm_quit = [](const std::string& title, const std::string& message) {
    return layer->confirm_quit(title, message);
  };
  out.alert_error = [](const std::string& title, const std::string& message) {
    layer->alert_error(title, message);
  };
  return out;
}

#endif

}  // namespace lumatrove::launcher
