// The page's commands that read and save the dedicated Journey conversation files.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_dedicated_journey_conversation_command(CommandContext& context,
                                                           const CommandArgs& args);
CommandOutcome load_dedicated_journey_conversation_metadata_command(CommandContext& context,
                                                                    const CommandArgs& args);

// Saves the whole document of one thread generation in one of the four modes of a turn's
// way to the companion; null, or the code or sentence of the first refused check.
CommandOutcome save_dedicated_journey_conversation_command(CommandContext& context,
                                                           const CommandArgs& args);

}  // namespace tesselin::desktop
