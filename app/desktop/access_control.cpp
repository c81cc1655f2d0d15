#include "desktop/access_control.h"

#include <algorithm>

#include "desktop/app_config.h"

namespace tesselin::desktop {

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::string> admit_page_call(const platform::PageCall& call) {
  if (call.origin != kOwnOrigin) return not_allowed_text(call.command);
  if (!is_plugin_command(call.command)) return std::nullopt;
  if (call.window_label != kMainWindowLabel) return not_allowed_text(call.command);
  const bool granted = std::find(kGrantedPluginCommands.begin(), kGrantedPluginCommands.end(),
                                 call.command) != kGrantedPluginCommands.end();
  if (!granted) return not_allowed_text(call.command);
  return std::nullopt;
}

}  // namespace tesselin::desktop
