#include "desktop/claude_commands.h"

#include <chrono>
#include <string>
#include <utility>

#include "desktop/command_scope.h"
#include "desktop/installer_test_settings.h"
#include "ostrel_host/host_client.h"
#include "platform/environment.h"
#include "platform/panic_boundary.h"
#include "platform/window_shell.h"
#include "toolchain/anthropic_install.h"
#include "toolchain/claude_code.h"
#include "toolchain/claude_sign_in.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kAnthropicInstallProgressEvent = "anthropic-install-progress";
constexpr std::chrono::seconds kUpdateWait{600};

toolchain::AnthropicInstallOptions anthropic_install_options() {
  toolchain::AnthropicInstallOptions options;
#ifdef TESSELIN_TEST_BUILD
  // Only a build for the tests runs another installer, and only one the test that started it
  // named.
  if (auto script = platform::env_var("TESSELIN_TEST_ANTHROPIC_INSTALLER");
      script && !script->empty()) {
    options.installer_for_testing = std::filesystem::path(*script);
  }
#endif
  auto settings = installer_test_settings();
  options.test_environment = std::move(settings.environment);
  if (settings.idle) options.limits.idle = *settings.idle;
  return options;
}

toolchain::InstallProgressSink progress_to(platform::WindowShell& shell) {
  return [&shell](const toolchain::InstallProgress& report) {
    shell.emit(kAnthropicInstallProgressEvent, toolchain::install_progress_to_json(report));
  };
}

// The failure of a run that ended abnormally, with the panic reported as every task's is.
std::string stopped(std::string_view boundary, std::string_view sentence_start) {
  const auto panic = platform::describe_current_exception(boundary);
  platform::report_panic(panic);
  return std::string(sentence_start) + panic.message;
}

using Location = support::Result<toolchain::ClaudeCodeLocation, std::string>;

std::function<Location()> claude_code_locator(CommandContext& context) {
  return [&context]() -> Location {
    auto app_data_root = command_app_data_folder(context);
    if (!app_data_root) return std::unexpected(std::move(app_data_root).error());
    auto runtime = command_host_config(context).locate();
    if (!runtime) return std::unexpected(std::move(runtime).error());
    return toolchain::locate_claude_code(*app_data_root, *runtime);
  };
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

support::Result<void, std::string> update_claude_models_for_turn(
    platform::WindowShell& shell, const std::filesystem::path& app_data_root,
    const ostrel_home::HostRuntime& runtime) {
  try {
    auto updated = toolchain::ensure_anthropic_provider_current(
        app_data_root, runtime, kUpdateWait, anthropic_install_options(), progress_to(shell));
    if (!updated) return std::unexpected(std::move(updated).error());
  } catch (...) {
    return std::unexpected(stopped("Claude models update", "The update of Claude Code stopped: "));
  }
  return {};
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

CommandOutcome start_claude_login_command(CommandContext& context, const CommandArgs&) {
  platform::WindowShell& shell = context.shell;
  toolchain::ClaudeSignInOptions options;
  options.sink = [&shell](const toolchain::SignInEvent& event) {
    shell.emit(toolchain::kPiLoginEvent, toolchain::sign_in_event_to_json(event));
  };
  auto session = toolchain::start_claude_login(claude_code_locator(context), std::move(options));
  if (!session) return command_failure(std::move(session).error());
  return *session;
}

CommandOutcome answer_claude_login_command(CommandContext&, const CommandArgs& args) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  auto prompt_id = args.required<std::string>("promptId");
  if (!prompt_id) return command_failure(std::move(prompt_id).error());
  auto value = args.required<std::string>("value");
  if (!value) return command_failure(std::move(value).error());
  auto answered = toolchain::answer_claude_login(*session, *prompt_id, *value);
  if (!answered) return command_failure(std::move(answered).error());
  return nullptr;
}

CommandOutcome cancel_claude_login_command(CommandContext&, const CommandArgs& args) {
  auto session = args.required<std::uint64_t>("session");
  if (!session) return command_failure(std::move(session).error());
  auto cancelled = toolchain::cancel_claude_login(*session);
  if (!cancelled) return command_failure(std::move(cancelled).error());
  return nullptr;
}

CommandOutcome sign_out_of_claude_command(CommandContext& context, const CommandArgs&) {
  try {
    auto status = toolchain::sign_out_of_claude(claude_code_locator(context));
    if (!status) return command_failure(std::move(status).error());
    return toolchain::claude_sign_in_status_to_json(*status);
  } catch (...) {
    return command_failure(
        stopped("command sign_out_of_claude", "Signing out of Claude stopped: "));
  }
}

CommandOutcome inspect_claude_sign_in_command(CommandContext& context, const CommandArgs&) {
  try {
    auto location = claude_code_locator(context)();
    if (!location) return command_failure(std::move(location).error());
    auto status = toolchain::read_claude_sign_in_status(
        toolchain::claude_code_command(*location, {"auth", "status", "--json"}));
    if (!status) return command_failure(std::move(status).error());
    return toolchain::claude_sign_in_status_to_json(*status);
  } catch (...) {
    return command_failure(
        stopped("command inspect_claude_sign_in", "Asking Claude Code stopped: "));
  }
}

}  // namespace tesselin::desktop
