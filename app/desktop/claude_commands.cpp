/*
 * Connects the page's Claude commands to the toolchain functions that install, update and sign in
 * to Claude Code. The install and both kinds of update run with an app data folder and a host
 * runtime, and report progress through one shared event. The sign-in commands find Claude Code
 * through a common locator; a started sign-in sends events to the page, and later answers and
 * cancels come in as separate calls. An error from the toolchain becomes the failure text of the
 * command or of the turn's update.
 */
#include "desktop/claude_commands.h"

#include <chrono>
#include <string>
#include <utility>

#include "desktop/command_guard.h"
#include "desktop/command_scope.h"
#include "desktop/install_command.h"
#include "desktop/installer_test_settings.h"
#include "desktop/sign_in_commands.h"
#include "platform/window_shell.h"
#include "toolchain/anthropic_install.h"
#include "toolchain/claude_code.h"
#include "toolchain/claude_sign_in.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kAnthropicInstallProgressEvent = "anthropic-install-progress";
// Used by the update command and by the update before a turn, so a change here alters how long
// both may wait.
constexpr std::chrono::seconds kUpdateWait{600};

// Builds new options for each run. The install, the update command and the update before a turn
// all take theirs from here, so the test settings reach all three.
toolchain::AnthropicInstallOptions anthropic_install_options() {
  toolchain::AnthropicInstallOptions options;
  apply_installer_test_settings(options, "TESSELIN_TEST_ANTHROPIC_INSTALLER");
  return options;
}

// One event name serves every install and update here, so the page cannot tell from the name which
// of them is reporting.
toolchain::InstallProgressSink progress_to(platform::WindowShell& shell) {
  return install_progress_to(shell, kAnthropicInstallProgressEvent);
}

}  // namespace

CommandOutcome install_anthropic_provider_command(CommandContext& context, const CommandArgs&) {
  // The callback receives the data folder and the runtime from run_install_command instead of
  // looking them up. It holds the context by reference, so the context must outlive it.
  return run_install_command<toolchain::AnthropicInstallClaim>(
      context, "install_anthropic_provider", toolchain::kClaudeCodeAlreadyInstalling,
      "The installer for Claude Code stopped: ",
      [&](const std::filesystem::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
        return toolchain::install_anthropic_provider_package(
            app_data_root, runtime, anthropic_install_options(), progress_to(context.shell));
      });
}

support::Result<void, std::string> update_claude_models_for_turn(
    platform::WindowShell& shell, const std::filesystem::path& app_data_root,
    const ostrel_home::HostRuntime& runtime) {
  // This runs as part of a turn and not under guarded_command, so it catches exceptions itself and
  // the caller gets a result either way. The report is made inside the handler, while the
  // exception is still the current one.
  try {
    auto updated = toolchain::ensure_anthropic_provider_current(
        app_data_root, runtime, kUpdateWait, anthropic_install_options(), progress_to(shell));
    if (!updated) return std::unexpected(std::move(updated).error());
  } catch (...) {
    return std::unexpected(
        report_stopped_run("Claude models update", "The update of Claude Code stopped: "));
  }
  return {};
}

CommandOutcome update_anthropic_provider_command(CommandContext& context, const CommandArgs&) {
  // Looked up before the guard, so the sentence about a stopped update covers the update alone.
  // The callback below reads this local by reference and must finish before the command returns.
  auto found = command_host_runtime(context);
  if (!found) return command_failure(std::move(found).error());
  return guarded_command("update_anthropic_provider",
                         "The update of Claude Code stopped: ", [&]() -> CommandOutcome {
                           // Answers null whether or not an installer ran; the page inspects the
                           // binding after.
                           auto updated = toolchain::update_anthropic_provider_package(
                               found->app_data_root, found->runtime, kUpdateWait,
                               anthropic_install_options(), progress_to(context.shell));
                           if (!updated) return command_failure(std::move(updated).error());
                           return nullptr;
                         });
}

CommandOutcome start_claude_login_command(CommandContext& context, const CommandArgs&) {
  toolchain::ClaudeSignInOptions options;
  // The sink has to be in place before the options are moved into the start, or the sign-in would
  // have nowhere to send its events. The locator is passed uncalled, which leaves the lookup to
  // start_claude_login.
  options.sink = sign_in_events_to(context.shell);
  return command_outcome(toolchain::start_claude_login(
      sign_in_locator(context, &toolchain::locate_claude_code), std::move(options)));
}

CommandOutcome answer_claude_login_command(CommandContext&, const CommandArgs& args) {
  // The context is not needed: the session number and prompt id from the arguments tie the value
  // to the sign-in and the question it answers.
  return answer_sign_in_command(
      args, [](std::uint64_t session, std::string_view prompt_id, std::string_view value) {
        return toolchain::answer_claude_login(session, prompt_id, value);
      });
}

CommandOutcome cancel_claude_login_command(CommandContext&, const CommandArgs& args) {
  return cancel_sign_in_command(args, toolchain::cancel_claude_login);
}

CommandOutcome sign_out_of_claude_command(CommandContext& context, const CommandArgs&) {
  return guarded_command(
      "sign_out_of_claude", "Signing out of Claude stopped: ", [&]() -> CommandOutcome {
        // Answers with the status after signing out, in the same JSON form as the inspect command,
        // so the page can handle both answers alike.
        auto status =
            toolchain::sign_out_of_claude(sign_in_locator(context, &toolchain::locate_claude_code));
        if (!status) return command_failure(std::move(status).error());
        return toolchain::claude_sign_in_status_to_json(*status);
      });
}

CommandOutcome inspect_claude_sign_in_command(CommandContext& context, const CommandArgs&) {
  return guarded_command(
      "inspect_claude_sign_in", "Asking Claude Code stopped: ", [&]() -> CommandOutcome {
        // The trailing parentheses run the locator at once, because the status command line below
        // is built from the location itself.
        auto location = sign_in_locator(context, &toolchain::locate_claude_code)();
        if (!location) return command_failure(std::move(location).error());
        // Runs Claude Code with "auth status --json". If the status cannot be read, the page gets
        // a failure text and not a made-up status.
        auto status = toolchain::read_claude_sign_in_status(
            toolchain::claude_code_command(*location, {"auth", "status", "--json"}));
        if (!status) return command_failure(std::move(status).error());
        return toolchain::claude_sign_in_status_to_json(*status);
      });
}

}  // namespace tesselin::desktop
