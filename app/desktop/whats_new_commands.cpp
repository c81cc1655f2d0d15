/*
 * Loads and saves the page's what's-new document as one string under the app data root, inside a
 * command scope held until the command returns.
 */
#include "desktop/whats_new_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/command_scope.h"
#include "platform/window_shell.h"
#include "shell/whats_new_state.h"

namespace tesselin::desktop {

CommandOutcome load_whats_new_state_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::string(shell::kWhatsNewStateUnavailable));
  auto loaded = shell::load_whats_new_state(scope->app_data_root());
  if (!loaded) return command_failure(std::move(loaded).error());
  // The outer result says whether loading worked, the inner one whether there is a document; none
  // answers null, not a failure.
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

CommandOutcome save_whats_new_state_command(CommandContext& context, const CommandArgs& args) {
  // Read before the scope is entered, so a bad argument fails without it.
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::string(shell::kWhatsNewStateUnavailable));
  auto saved = shell::save_whats_new_state(scope->app_data_root(), *payload);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

}  // namespace tesselin::desktop
