/*
 * Answers the page's commands for installing Pi and for loading and saving two documents, the
 * agent settings and the model intents. The install goes through the shared install runner, which
 * is given a claim type, the texts to use and a callback that does the work. The four document
 * commands differ just in the store they pass to one load and one save helper, both of which enter
 * a command scope to get the application's folder before they touch the store.
 */
#include "desktop/toolchain_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/command_scope.h"
#include "desktop/install_command.h"
#include "desktop/installer_test_settings.h"
#include "toolchain/agent_settings.h"
#include "toolchain/model_intents.h"
#include "toolchain/pi_install.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kPiInstallProgressEvent = "pi-install-progress";

toolchain::PiInstallOptions pi_install_options() {
  toolchain::PiInstallOptions options;
  apply_installer_test_settings(options, "TESSELIN_TEST_PI_INSTALLER");
  return options;
}

CommandOutcome load_document(CommandContext& context, const toolchain::DocumentStore& store) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto loaded = toolchain::load_store_document(scope->app_data_root(), store);
  if (!loaded) return command_failure(std::move(loaded).error());
  // Two layers are unwrapped: a failed read is a failure, while a store with no document answers
  // null, so the page can tell the two apart.
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

CommandOutcome save_document(CommandContext& context, const CommandArgs& args,
                             const toolchain::DocumentStore& store) {
  // The payload is read before the scope is entered, so a missing or mistyped argument is refused
  // without taking the command lock.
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
  return run_install_command<toolchain::PiInstallClaim>(
      context, "install_pi", toolchain::kPiAlreadyInstalling, "Pi's installer stopped: ",
      [&](const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
        return toolchain::install_pi_package(
            app_data_root, runtime, pi_install_options(),
            install_progress_to(context.shell, kPiInstallProgressEvent));
      });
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
