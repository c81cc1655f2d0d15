// The Claude models provider's install and update, and the Claude sign-in.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/command_args.h"
#include "ostrel_home/host_runtime_location.h"
#include "support/result.h"

namespace tesselin::desktop {

// Brings an outdated Claude models install up to date before a turn that needs it, waiting
// up to ten minutes for an install already under way; its progress goes to the page as the
// update command's does.
support::Result<void, std::string> update_claude_models_for_turn(
    platform::WindowShell& shell, const std::filesystem::path& app_data_root,
    const ostrel_home::HostRuntime& runtime);

// Neither takes the command lock: installs are kept apart by their own flag. The install is
// refused at once while another runs; the update waits for it.
CommandOutcome install_anthropic_provider_command(CommandContext& context, const CommandArgs& args);
CommandOutcome update_anthropic_provider_command(CommandContext& context, const CommandArgs& args);

// The Claude sign-in through the install's Claude Code; none takes the command lock. The
// events go to the page as "pi-login-event".
CommandOutcome start_claude_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome answer_claude_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome cancel_claude_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome sign_out_of_claude_command(CommandContext& context, const CommandArgs& args);
CommandOutcome inspect_claude_sign_in_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
