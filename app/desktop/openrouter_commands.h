// The OpenRouter key commands. None takes the command lock: a check waits on the network
// while every other command goes on.
#pragma once

#include <memory>

#include "desktop/command_args.h"

namespace tesselin::platform {
class SecretKeyring;
}

namespace tesselin::desktop {

CommandOutcome openrouter_key_status_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_openrouter_key_command(CommandContext& context, const CommandArgs& args);
CommandOutcome test_openrouter_key_command(CommandContext& context, const CommandArgs& args);
CommandOutcome decline_openrouter_key_command(CommandContext& context, const CommandArgs& args);
CommandOutcome remove_openrouter_key_command(CommandContext& context, const CommandArgs& args);

// The user's keyring under this program's schema, for every reader of the kept key.
std::unique_ptr<platform::SecretKeyring> openrouter_keyring();

}  // namespace tesselin::desktop
