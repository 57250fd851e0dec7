// The launcher's native one-button notices, shown only by a packaged app.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/util/host.h"

namespace lumatrove::launcher {

// Runs a program with its arguments (30 s time-out, output captured, exit status ignored).
using NoticeRunner = std::function<void(const std::vector<std::string>& argv)>;

// "-e" and the AppleScript `display dialog` line with the message and title quoted.
std::vector<std::string> dialog_args(const std::string& message,
                                     const std::string& title = "Lumatrove");

// MessageBoxW's style for a warning icon with one OK button.
inline constexpr unsigned kWindowsNoticeStyle = 48;

// Shows a message box without an owner window (message, title, style).
using MessageBoxShower =
    std::function<void(const std::string& message, const std::string& title, unsigned style)>;

// The Windows message box (MessageBoxW, UTF-8 texts widened); on other systems it shows nothing.
void show_message_box(const std::string& message, const std::string& title, unsigned style);

// Shows a native notice in a packaged app (macOS: osascript; Windows: a message box; other
// systems: nothing); a launch from a terminal has printed the sentence already. Never throws.
void notify_user(const std::string& message, const std::string& title = "Lumatrove",
                 Platform platform = current_platform(), const NoticeRunner& runner = {},
                 std::optional<bool> frozen = std::nullopt,
                 const MessageBoxShower& message_box = {});

}  // namespace lumatrove::launcher
