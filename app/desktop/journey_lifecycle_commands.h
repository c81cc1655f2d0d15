// The page's commands that make a Journey's thread and move it to a new generation.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

// Neither takes the desktop command lock: each runs Pi and the companion host for a while,
// and the Journey's lifecycle reservation alone keeps other operations of it out.
CommandOutcome provision_journey_thread_command(CommandContext& context, const CommandArgs& args);
CommandOutcome restart_journey_thread_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
