/*
 * Checks the origin first for every command, then lets those without the plugin prefix through;
 * only prefixed ones are held to the window and the table.
 */
#include "desktop/access_control.h"

#include "desktop/app_config.h"
#include "desktop/plugin_commands.h"

namespace tesselin::desktop {

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

support::Result<void, std::string> admit_page_call(const platform::PageCall& call) {
  const auto refuse = [&] { return std::unexpected(not_allowed_text(call.command)); };
  if (call.origin != kOwnOrigin) return refuse();
  // A misspelt own command passes here as well, so an unknown name is left for the dispatcher to
  // handle.
  if (!is_plugin_command(call.command)) return {};
  if (call.window_label != kMainWindowLabel) return refuse();
  if (find_plugin_operation(call.command) == nullptr) return refuse();
  return {};
}

}  // namespace tesselin::desktop
