// The gate for page calls: which shell operations the page may use, and from where.
#pragma once

#include <string>
#include <string_view>

#include "platform/window_shell.h"
#include "support/result.h"

namespace tesselin::desktop {

// The program's own page, as the shell reports its origin.
inline constexpr std::string_view kOwnOrigin = "tesselin://localhost";
inline constexpr std::string_view kPluginPrefix = "plugin:";

inline bool is_plugin_command(std::string_view command) {
  return command.starts_with(kPluginPrefix);
}

// "Command {command} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// Succeeds when the call may go on (to the shell's operations or the dispatcher), else
// fails with the refusal it is rejected with. Own commands need only our own origin;
// shell operations must be in the table of plugin operations and come from the window
// "main".
support::Result<void, std::string> admit_page_call(const platform::PageCall& call);

}  // namespace tesselin::desktop
