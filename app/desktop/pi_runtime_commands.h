// The Pi runtime's commands.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Appends the page's timing record to the Journey's settlement timings in the bound home.
CommandOutcome append_settlement_timing_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
