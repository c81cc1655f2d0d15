// Pi's model catalog and Pi's provider sign-ins: list_pi_models, start_pi_login,
// answer_pi_login, cancel_pi_login, inspect_pi_providers and disconnect_pi_provider.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Holds the command lock only while it prepares the two listings, not while Pi runs.
CommandOutcome list_pi_models_command(CommandContext& context, const CommandArgs& args);

// The sign-in commands take no command lock: sign-ins are kept apart by their own slots.
CommandOutcome start_pi_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome answer_pi_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome cancel_pi_login_command(CommandContext& context, const CommandArgs& args);
CommandOutcome inspect_pi_providers_command(CommandContext& context, const CommandArgs& args);
CommandOutcome disconnect_pi_provider_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
