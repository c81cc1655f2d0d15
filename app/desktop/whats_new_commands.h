// The page's what's-new document, checked and kept verbatim.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_whats_new_state_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_whats_new_state_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
