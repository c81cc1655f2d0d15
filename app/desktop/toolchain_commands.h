// The Pi install and the page's agent settings and model intents documents.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Takes no command lock: installs are kept apart by their own, and refused rather than
// queued while one runs.
CommandOutcome install_pi_command(CommandContext& context, const CommandArgs& args);

CommandOutcome load_agent_settings_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_agent_settings_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_model_intents_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_model_intents_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
