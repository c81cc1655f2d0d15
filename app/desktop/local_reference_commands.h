// The page's commands for file references in chat: which of them name local files, how one
// sorts in a Journey's chat, and opening one with the desktop's chosen program.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome inspect_local_references_command(CommandContext& context, const CommandArgs& args);
CommandOutcome open_local_reference_command(CommandContext& context, const CommandArgs& args);
CommandOutcome classify_chat_local_reference_command(CommandContext& context,
                                                     const CommandArgs& args);

}  // namespace tesselin::desktop
