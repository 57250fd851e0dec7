// Native notices.
#include "lumatrove/launcher/notices.h"

#include "lumatrove/paths.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/process.h"

namespace lumatrove::launcher {

namespace {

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

}  // namespace

std::vector<std::string> dialog_args(const std::string& message, const std::string& title) {
  return {"-e", "display dialog \"" + quote_for_script(message) + "\" with title \"" +
                    quote_for_script(title) +
                    "\" buttons {\"OK\"} default button \"OK\" with icon caution"};
}

void notify_user(const std::string& message, const std::string& title, Platform platform,
                 const NoticeRunner& runner, std::optional<bool> frozen) {
  try {
    if (!frozen.value_or(paths::is_frozen())) return;
    if (platform != Platform::macos) return;  // Windows' message box belongs to its shell
    std::vector<std::string> argv = {"osascript"};
    for (std::string& a : dialog_args(message, title)) argv.push_back(std::move(a));
    if (runner) {
      runner(argv);
    } else {
      util::RunOptions options;
      options.timeout_secs = 30.0;
      util::run_process(argv, options);
    }
  } catch (...) {
    util::log_swallowed_failure(logging::get_logger("launch"), "desktop notice",
                                "the notice is not shown");
  }
}

}  // namespace lumatrove::launcher
