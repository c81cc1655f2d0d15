// The gate for page calls: which shell operations the page may use, and from where.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace tesselin::desktop {

// The program's own page, as the shell reports its origin.
inline constexpr std::string_view kOwnOrigin = "tesselin://localhost";
inline constexpr std::string_view kPluginPrefix = "plugin:";

// Exactly the shell operations the page uses, and no more: a page that is taken over can
// reach nothing else of the shell. Granted only to the window "main" showing our own page.
inline constexpr std::array<std::string_view, 14> kGrantedPluginCommands = {
    "plugin:window|show",
    "plugin:window|hide",
    "plugin:window|set_focus",
    "plugin:window|unminimize",
    "plugin:window|close",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:app|version",
    "plugin:app|name",
    "plugin:path|resolve_directory",
    "plugin:clipboard-manager|write_text",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
};

inline bool is_plugin_command(std::string_view command) {
  return command.starts_with(kPluginPrefix);
}

// "Command {command} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// Answers nothing when the call may go on (to the shell's operations or the dispatcher),
// else the refusal it is rejected with. Own commands need only our own origin.
std::optional<std::string> admit_page_call(const platform::PageCall& call);

}  // namespace tesselin::desktop
