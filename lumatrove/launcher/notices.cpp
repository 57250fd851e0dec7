// Native notices.
#include "lumatrove/launcher/notices.h"

#include "lumatrove/system/paths.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumatrove::launcher {

namespace {

// Escapes text for an AppleScript string literal, where a bare quote would end the literal early.
// For example, a\b becomes a\\b, and a CR LF pair becomes a space followed by the two characters
// \n.
std::string quote_for_script(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += ' ';
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. As the length is passed explicitly, `n` counts no terminator and
  // the string gets no stray zero at its end.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
#endif

}  // namespace

void show_message_box(const std::string& message, const std::string& title, unsigned style) {
#ifdef _WIN32
  MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), style);
#else
  (void)message;
  (void)title;
  (void)style;
#endif
}

std::vector<std::string> dialog_args(const std::string& message, const std::string& title) {
  return {"-e", "display dialog \"" + quote_for_script(message) + "\" with title \"" +
                    quote_for_script(title) +
                    "\" buttons {\"OK\"} default button \"OK\" with icon caution"};
}

void notify_user(const std::string& message, const std::string& title, Platform platform,
                 const NoticeRunner& runner, std::optional<bool> frozen,
                 const MessageBoxShower& message_box) {
  try {
    // A given `frozen` overrides the detected state, so a caller can force the notice on or off.
    if (!frozen.value_or(paths::is_frozen())) return;
    if (platform == Platform::windows) {
      (message_box ? message_box : show_message_box)(message, title, kWindowsNoticeStyle);
      return;
    }
    if (platform != Platform::macos) return;
    std::vector<std::string> argv = {"osascript"};
    for (std::string& a : dialog_args(message, title)) argv.push_back(std::move(a));
    if (runner) {
      runner(argv);
    } else {
      util::RunOptions options;
      // The dialog stays open until someone answers it, so the time-out limits how long an
      // unattended one can last.
      options.timeout_secs = 30.0;
      util::run_process(argv, options);
    }
  } catch (...) {
    // Failures of a supplied `runner` or `message_box` end here as well, so a notice that cannot
    // be shown does not stop the caller.
    util::log_swallowed_failure(logging::get_logger("launch"), "desktop notice",
                                "the notice is not shown");
  }
}

}  // namespace lumatrove::launcher
