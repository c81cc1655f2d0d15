// The page's commands that read a conversation's Pi session: the transcript, its summary,
// the leaf, the user entries and the context statistics. Each passes the inspection gate
// first and reads only through the handle the gate checked.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_dedicated_pi_transcript_command(CommandContext& context,
                                                    const CommandArgs& args);
CommandOutcome inspect_dedicated_pi_transcript_command(CommandContext& context,
                                                       const CommandArgs& args);
CommandOutcome inspect_pi_session_leaf_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_dedicated_pi_user_entries_command(CommandContext& context,
                                                      const CommandArgs& args);
CommandOutcome read_pi_session_context_stats_command(CommandContext& context,
                                                     const CommandArgs& args);

}  // namespace tesselin::desktop
