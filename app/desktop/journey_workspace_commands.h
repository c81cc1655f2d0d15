// The page's commands of a Journey's workspace: its briefing and memories, the preview of a
// document, where the Journey works, and opening, revealing and choosing folders with the
// desktop's own tools.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome read_journey_briefing_command(CommandContext& context, const CommandArgs& args);
CommandOutcome write_journey_briefing_command(CommandContext& context, const CommandArgs& args);
CommandOutcome list_journey_memories_command(CommandContext& context, const CommandArgs& args);
CommandOutcome read_journey_document_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_journey_workspace_command(CommandContext& context, const CommandArgs& args);
CommandOutcome open_journey_workspace_command(CommandContext& context, const CommandArgs& args);
CommandOutcome open_journey_folder_command(CommandContext& context, const CommandArgs& args);
CommandOutcome open_journey_document_command(CommandContext& context, const CommandArgs& args);
CommandOutcome reveal_journey_artifact_command(CommandContext& context, const CommandArgs& args);
CommandOutcome choose_project_directory_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
