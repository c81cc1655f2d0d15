#include "desktop/pi_provider_commands.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "platform/panic_boundary.h"
#include "platform/window_shell.h"
#include "runtime_binding/runtime_binding.h"
#include "runtime_binding/runtime_child_spec.h"
#include "toolchain/global_pi_extensions.h"
#include "toolchain/pi_auth.h"
#include "toolchain/pi_model_catalog.h"

namespace tesselin::desktop {
namespace {

using Helper = support::Result<toolchain::PiAuthHelper, std::string>;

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
  remove_child_variable(*command, "PI_OFFLINE");
  command->environment.emplace_back("PI_OFFLINE=1");
  return command;
}

std::function<Helper()> helper_locator(CommandContext& context) {
  return [&context]() -> Helper {
    auto app_data_root = command_app_data_folder(context);
    if (!app_data_root) return std::unexpected(std::move(app_data_root).error());
    auto runtime = command_host_config(context).locate();
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return toolchain::locate_pi_auth_helper(*app_data_root, *runtime);
  };
}

toolchain::PiSignInOptions sign_in_options(CommandContext& context) {
  platform::WindowShell& shell = context.shell;
  toolchain::PiSignInOptions options;
  options.sink = [&shell](const toolchain::SignInEvent& event) {
    shell.emit(toolchain::kPiLoginEvent, toolchain::sign_in_event_to_json(event));
  };
  return options;
}

// The run on this task's thread, with a panic reported as the command's own sentence.
template <class Run>
CommandOutcome guarded(std::string_view name, std::string_view stopped, Run run) {
  try {
    return run();
  } catch (...) {
    const auto panic = platform::describe_current_exception("command " + std::string(name));
    platform::report_panic(panic);
    return command_failure(std::string(stopped) + panic.message);
  }
}

}  // namespace

CommandOutcome list_pi_models_command(CommandContext& context, const CommandArgs&) {
  std::optional<platform::ChildSpec> plain;
  std::optional<platform::ChildSpec> ours;
  {
    auto scope = CommandScope::enter(context);
    if (!scope) return command_failure(std::move(scope).error());
    auto place = runtime_binding::this_program_place(app_identifier());
    if (!place) return command_failure(std::move(place).error());
    auto resolved = runtime_binding::resolve_runtime_binding_at(
        scope->app_data_root(), place->program_folder, place->base_identifier);
    if (!resolved) return command_failure(std::move(resolved.error().message));
    auto first = pi_model_catalog_command(resolved->binding);
    if (!first) return command_failure(std::move(first).error());
    auto second = pi_model_catalog_command(resolved->binding);
    if (!second) return command_failure(std::move(second).error());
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
  auto reachable = toolchain::read_pi_model_catalog(std::move(*ours));
  if (!reachable) return command_failure(std::move(reachable).error());
  return toolchain::pi_model_rows_to_json(toolchain::merge_pi_model_catalogs(*listed, *reachable));
}

CommandOutcome start_pi_login_command(CommandContext& context, const CommandArgs& args) {
  auto provider = args.required<std::string>("provider");
  if (!provider) return command_failure(std::move(provider).error());
  auto login_type = args.required<std::string>("loginType");
  if (!login_type) return command_failure(std::move(login_type).error());
  auto session = toolchain::start_pi_login(*provider, *login_type, helper_locator(context),
                                           sign_in_options(context));
  if (!session) return command_failure(std::move(session).error());
  return *session;
}

CommandOutcome answer_pi_login_command(CommandContext&, const CommandArgs& args) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  auto prompt_id = args.required<std::string>("promptId");
  if (!prompt_id) return command_failure(std::move(prompt_id).error());
  auto value = args.required<std::string>("value");
  if (!value) return command_failure(std::move(value).error());
  auto answered = toolchain::answer_pi_login(*session, *prompt_id, *value);
  if (!answered) return command_failure(std::move(answered).error());
  return nullptr;
}

CommandOutcome cancel_pi_login_command(CommandContext&, const CommandArgs& args) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  auto cancelled = toolchain::cancel_pi_login(*session);
  if (!cancelled) return command_failure(std::move(cancelled).error());
  return nullptr;
}

CommandOutcome inspect_pi_providers_command(CommandContext& context, const CommandArgs&) {
  return guarded("inspect_pi_providers", "Pi's provider status stopped: ", [&]() -> CommandOutcome {
    auto rows = toolchain::inspect_pi_providers(helper_locator(context));
    if (!rows) return command_failure(std::move(rows).error());
    return *rows;
  });
}

CommandOutcome disconnect_pi_provider_command(CommandContext& context, const CommandArgs& args) {
  auto provider = args.required<std::string>("provider");
  if (!provider) return command_failure(std::move(provider).error());
  return guarded("disconnect_pi_provider", "Disconnecting stopped: ", [&]() -> CommandOutcome {
    auto ready = toolchain::disconnect_pi_provider(*provider, helper_locator(context));
    if (!ready) return command_failure(std::move(ready).error());
    if (!*ready) return nullptr;
    return toolchain::sign_in_ready_to_json(**ready);
  });
}

}  // namespace tesselin::desktop
