/*
 * Lists the models Pi offers and carries the page's requests for Pi's provider sign-ins to the
 * toolchain. The listing prepares two child commands under the command lock, runs them one after
 * the other once it is released, and merges what they report. The sign-in commands read their
 * arguments and hand the toolchain a locator for the auth helper, or only a session number when a
 * sign-in is already under way. Progress of a login reaches the page through the event sink, not
 * through the command's result.
 */
#include "desktop/pi_provider_commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/command_guard.h"
#include "desktop/command_scope.h"
#include "desktop/sign_in_commands.h"
#include "desktop/this_build_binding.h"
#include "runtime_binding/runtime_child_spec.h"
#include "toolchain/global_pi_extensions.h"
#include "toolchain/pi_auth.h"
#include "toolchain/pi_model_catalog.h"

namespace tesselin::desktop {
namespace {

// Erases each entry for the name, duplicates included, and does nothing if there is none. The "="
// in the prefix makes the match exact: for "PI_OFFLINE" it removes "PI_OFFLINE=0" but would keep
// "PI_OFFLINE_X=1".
void remove_child_variable(platform::ChildSpec& spec, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(spec.environment,
                [&](const std::string& entry) { return entry.starts_with(prefix); });
}

// "--list-models" with Pi offline and without a turn's correlation.
support::Result<platform::ChildSpec, std::string> pi_model_catalog_command(
    const runtime_binding::RuntimeChannelBinding& binding) {
  auto command = runtime_binding::runtime_channel_command(binding, "pi");
  if (!command) return std::unexpected(std::move(command).error());
  remove_child_variable(*command, "TESSELIN_TURN_CORRELATION_V1");
  command->args.emplace_back("--list-models");
  // An inherited value goes first, so the child gets exactly one PI_OFFLINE entry. With two
  // entries, the value it sees would depend on how it searches its environment.
  remove_child_variable(*command, "PI_OFFLINE");
  command->environment.emplace_back("PI_OFFLINE=1");
  return command;
}

// Gives the toolchain a function to call, not a helper already found. A helper that can't be
// located shows up as the error of that call.
std::function<support::Result<toolchain::PiAuthHelper, std::string>()> helper_locator(
    CommandContext& context) {
  return sign_in_locator(context, &toolchain::locate_pi_auth_helper);
}

}  // namespace

CommandOutcome list_pi_models_command(CommandContext& context, const CommandArgs&) {
  // Both specs are declared outside the block so that they outlive the scope. Every failure inside
  // the block returns from the command, so past it both are set and can be dereferenced.
  std::optional<platform::ChildSpec> plain;
  std::optional<platform::ChildSpec> ours;
  {
    auto scope = CommandScope::enter(context);
    if (!scope) return command_failure(std::move(scope).error());
    auto resolved = resolve_this_build_binding(scope->app_data_root());
    if (!resolved) return command_failure(std::move(resolved).error());
    auto first = pi_model_catalog_command(resolved->binding);
    if (!first) return command_failure(std::move(first).error());
    auto second = pi_model_catalog_command(resolved->binding);
    if (!second) return command_failure(std::move(second).error());
    // Up to here the two commands are built alike. Only this one gets --no-extensions, followed by
    // arguments for the extensions collected from Pi's agent folder and this build's provider
    // state.
    second->args.emplace_back("--no-extensions");
    const auto extensions = toolchain::collect_global_pi_extensions(
        toolchain::pi_agent_folder(resolved->binding.home_dir), resolved->anthropic);
    for (auto& argument : toolchain::pi_extension_args(extensions.entries)) {
      second->args.push_back(std::move(argument));
    }
    plain = std::move(*first);
    ours = std::move(*second);
  }
  auto listed = toolchain::read_pi_model_catalog(std::move(*plain));
  if (!listed) return command_failure(std::move(listed).error());
  // The second listing starts only after the first has succeeded, and both are needed for the
  // merge: one failed run fails the command, with no partial list.
  auto reachable = toolchain::read_pi_model_catalog(std::move(*ours));
  if (!reachable) return command_failure(std::move(reachable).error());
  return toolchain::pi_model_rows_to_json(toolchain::merge_pi_model_catalogs(*listed, *reachable));
}

CommandOutcome start_pi_login_command(CommandContext& context, const CommandArgs& args) {
  auto provider = args.required<std::string>("provider");
  if (!provider) return command_failure(std::move(provider).error());
  auto login_type = args.required<std::string>("loginType");
  if (!login_type) return command_failure(std::move(login_type).error());
  toolchain::PiSignInOptions options;
  options.sink = sign_in_events_to(context.shell);
  return command_outcome(toolchain::start_pi_login(*provider, *login_type, helper_locator(context),
                                                   std::move(options)));
}

CommandOutcome answer_pi_login_command(CommandContext&, const CommandArgs& args) {
  // The shared sign-in code reads the arguments; the lambda only points it at Pi's own sessions.
  // Cancelling works the same way.
  return answer_sign_in_command(
      args, [](std::uint64_t session, std::string_view prompt_id, std::string_view value) {
        return toolchain::answer_pi_login(session, prompt_id, value);
      });
}

CommandOutcome cancel_pi_login_command(CommandContext&, const CommandArgs& args) {
  return cancel_sign_in_command(
      args, [](std::uint64_t session) { return toolchain::cancel_pi_login(session); });
}

CommandOutcome inspect_pi_providers_command(CommandContext& context, const CommandArgs&) {
  return guarded_command("inspect_pi_providers",
                         "Pi's provider status stopped: ", [&]() -> CommandOutcome {
                           auto rows = toolchain::inspect_pi_providers(helper_locator(context));
                           if (!rows) return command_failure(std::move(rows).error());
                           return *rows;
                         });
}

CommandOutcome disconnect_pi_provider_command(CommandContext& context, const CommandArgs& args) {
  auto provider = args.required<std::string>("provider");
  if (!provider) return command_failure(std::move(provider).error());
  return guarded_command(
      "disconnect_pi_provider", "Disconnecting stopped: ", [&]() -> CommandOutcome {
        auto ready = toolchain::disconnect_pi_provider(*provider, helper_locator(context));
        if (!ready) return command_failure(std::move(ready).error());
        // Success has two forms: an empty optional becomes null for the page, a filled one becomes
        // JSON. The double dereference below opens the Result first, then the optional.
        if (!*ready) return nullptr;
        return toolchain::sign_in_ready_to_json(**ready);
      });
}

}  // namespace tesselin::desktop
