// The page's command that asks Pi for a Desktop Conversation's title.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome suggest_desktop_conversation_title_command(CommandContext& context,
                                                          const CommandArgs& args);

}  // namespace tesselin::desktop
