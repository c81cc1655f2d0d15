// The page's commands that read the dedicated Journey conversation files.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_dedicated_journey_conversation_command(CommandContext& context,
                                                           const CommandArgs& args);
CommandOutcome load_dedicated_journey_conversation_metadata_command(CommandContext& context,
                                                                    const CommandArgs& args);

}  // namespace tesselin::desktop
