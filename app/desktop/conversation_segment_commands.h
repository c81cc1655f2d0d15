// The page's commands on the Conversation Segments of a thread generation: the manifest,
// the projections it publishes, and their verified loads.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome refresh_conversation_segments_command(CommandContext& context,
                                                     const CommandArgs& args);
CommandOutcome load_conversation_segments_command(CommandContext& context, const CommandArgs& args);
CommandOutcome publish_conversation_segment_projections_command(CommandContext& context,
                                                                const CommandArgs& args);
CommandOutcome load_current_conversation_segment_projection_command(CommandContext& context,
                                                                    const CommandArgs& args);
CommandOutcome load_conversation_segment_projections_command(CommandContext& context,
                                                             const CommandArgs& args);

}  // namespace tesselin::desktop
