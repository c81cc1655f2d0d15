// The page's commands that change the Journey tree, preview a deletion, lay a new
// Journey's documentation ground and list its workspace's documentation.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome mutate_journey_registry_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_journey_deletion_command(CommandContext& context, const CommandArgs& args);
CommandOutcome list_journey_documentation_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_journey_ground_command(CommandContext& context, const CommandArgs& args);
CommandOutcome prepare_journey_ground_command(CommandContext& context, const CommandArgs& args);
CommandOutcome settle_journey_ground_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
