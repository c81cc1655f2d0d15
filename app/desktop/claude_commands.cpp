#include "desktop/claude_commands.h"

#include <chrono>
#include <string>
#include <utility>

#include "desktop/command_scope.h"
#include "ostrel_host/host_client.h"
#include "platform/environment.h"
#include "platform/panic_boundary.h"
#include "platform/window_shell.h"
#include "support/json_convert.h"
#include "toolchain/anthropic_install.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kAnthropicInstallProgressEvent = "anthropic-install-progress";
constexpr std::chrono::seconds kUpdateWait{600};

toolchain::AnthropicInstallOptions anthropic_install_options() {
  toolchain::AnthropicInstallOptions options;
#ifdef TESSELIN_TEST_BUILD
  // Only a build for the tests runs another installer or points the runtime's own at a
  // package server of the test, and only as the test that started it said.
  if (auto script = platform::env_var("TESSELIN_TEST_ANTHROPIC_INSTALLER");
      script && !script->empty()) {
    options.installer_for_testing = std::filesystem::path(*script);
  }
  if (auto registry = platform::env_var("OSTREL_INSTALLER_TEST_REGISTRY");
      registry && !registry->empty()) {
    options.test_environment.push_back("OSTREL_INSTALLER_TEST_REGISTRY=" + *registry);
  }
#endif
  return options;
}

toolchain::InstallProgressSink progress_to(platform::WindowShell& shell) {
  return [&shell](const toolchain::InstallProgress& report) {
    shell.emit(kAnthropicInstallProgressEvent,
               support::to_plain_json(toolchain::install_progress_to_json(report)));
  };
}

// The failure of a run that ended abnormally, with the panic reported as every task's is.
std::string stopped(std::string_view boundary, std::string_view sentence_start) {
  const auto panic = platform::describe_current_exception(boundary);
  platform::report_panic(panic);
  return std::string(sentence_start) + panic.message;
}

}  // namespace

CommandOutcome install_anthropic_provider_command(CommandContext& context, const CommandArgs&) {
  // First, before anything is looked at: a second install is told so at once.
  auto claim = toolchain::AnthropicInstallClaim::take();
  if (!claim) return command_failure(std::string(toolchain::kClaudeCodeAlreadyInstalling));
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto runtime = command_host_config(context).locate();
  if (!runtime) return command_failure(std::move(runtime).error());
  try {
    auto installed = toolchain::install_anthropic_provider_package(
        *app_data_root, *runtime, anthropic_install_options(), progress_to(context.shell));
    if (!installed) return command_failure(std::move(installed).error());
  } catch (...) {
    return command_failure(
        stopped("command install_anthropic_provider", "The installer for Claude Code stopped: "));
  }
  return nullptr;
}

CommandOutcome update_anthropic_provider_command(CommandContext& context, const CommandArgs&) {
  auto app_data_root = command_app_data_folder(context);
  if (!app_data_root) return command_failure(std::move(app_data_root).error());
  auto runtime = command_host_config(context).locate();
  if (!runtime) return command_failure(std::move(runtime).error());
  try {
    // Answers null whether or not an installer ran; the page inspects the binding after.
    auto updated = toolchain::update_anthropic_provider_package(
        *app_data_root, *runtime, kUpdateWait, anthropic_install_options(),
        progress_to(context.shell));
    if (!updated) return command_failure(std::move(updated).error());
  } catch (...) {
    return command_failure(
        stopped("command update_anthropic_provider", "The update of Claude Code stopped: "));
  }
  return nullptr;
}

}  // namespace tesselin::desktop
