#include "desktop/toolchain_commands.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/command_scope.h"
#include "desktop/installer_test_settings.h"
#include "ostrel_host/host_client.h"
#include "platform/environment.h"
#include "platform/panic_boundary.h"
#include "platform/window_shell.h"
#include "toolchain/agent_settings.h"
#include "toolchain/model_intents.h"
#include "toolchain/pi_install.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kPiInstallProgressEvent = "pi-install-progress";

toolchain::PiInstallOptions pi_install_options() {
  toolchain::PiInstallOptions options;
#ifdef TESSELIN_TEST_BUILD
  // Only a build for the tests runs another installer, and only one the test that
  // started the program named in its environment.
  if (auto script = platform::env_var("TESSELIN_TEST_PI_INSTALLER"); script && !script->empty()) {
    options.installer_for_testing = std::filesystem::path(*script);
  }
#endif
  auto settings = installer_test_settings();
  options.test_environment = std::move(settings.environment);
  if (settings.idle) options.limits.idle = *settings.idle;
  return options;
}

CommandOutcome load_document(CommandContext& context, const toolchain::DocumentStore& store) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto loaded = toolchain::load_store_document(scope->app_data_root(), store);
  if (!loaded) return command_failure(std::move(loaded).error());
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

CommandOutcome save_document(CommandContext& context, const CommandArgs& args,
                             const toolchain::DocumentStore& store) {
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto saved = toolchain::save_store_document(scope->app_data_root(), store, *payload);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

}  // namespace

CommandOutcome install_pi_command(CommandContext& context, const CommandArgs&) {
  // First, before anything is looked at: a second install is told so at once.
  auto claim = toolchain::PiInstallClaim::take();
  if (!claim) return command_failure(std::string(toolchain::kPiAlreadyInstalling));
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto runtime = command_host_config(context).locate();
  if (!runtime) return command_failure(std::move(runtime).error());

  platform::WindowShell& shell = context.shell;
  const auto progress = [&shell](const toolchain::InstallProgress& report) {
    shell.emit(kPiInstallProgressEvent, toolchain::install_progress_to_json(report));
  };
  try {
    auto installed =
        toolchain::install_pi_package(*app_data_root, *runtime, pi_install_options(), progress);
    if (!installed) return command_failure(std::move(installed).error());
  } catch (...) {
    const auto panic = platform::describe_current_exception("command install_pi");
    platform::report_panic(panic);
    return command_failure("Pi's installer stopped: " + panic.message);
  }
  return nullptr;
}

CommandOutcome load_agent_settings_command(CommandContext& context, const CommandArgs&) {
  return load_document(context, toolchain::kAgentSettingsStore);
}

CommandOutcome save_agent_settings_command(CommandContext& context, const CommandArgs& args) {
  return save_document(context, args, toolchain::kAgentSettingsStore);
}

CommandOutcome load_model_intents_command(CommandContext& context, const CommandArgs&) {
  return load_document(context, toolchain::kModelIntentsStore);
}

CommandOutcome save_model_intents_command(CommandContext& context, const CommandArgs& args) {
  return save_document(context, args, toolchain::kModelIntentsStore);
}

}  // namespace tesselin::desktop
