// The page's commands about the Journey registry, the preferences and thread records.
#pragma once

#include "desktop/command_args.h"

namespace tesselin::desktop {

CommandOutcome load_journey_registry_command(CommandContext& context, const CommandArgs& args);
CommandOutcome refresh_journey_registry_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_journey_preferences_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_journey_preferences_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_journey_thread_command(CommandContext& context, const CommandArgs& args);
CommandOutcome save_journey_thread_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
