// The page's commands about the companion's own conversations and its learning.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_ostrel_conversation_catalog_command(CommandContext& context,
                                                        const CommandArgs& args);
CommandOutcome rename_ostrel_conversation_command(CommandContext& context, const CommandArgs& args);
CommandOutcome open_ostrel_conversation_in_terminal_command(CommandContext& context,
                                                            const CommandArgs& args);
// Takes no lock but the status's own: the learning pass never holds up the page.
CommandOutcome ostrel_learning_status_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
