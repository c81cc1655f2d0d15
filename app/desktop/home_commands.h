// The page's commands that choose, open, adopt, create and copy an Ostrel home, and the
// rule that keeps a change of home from cutting off work in the bound one.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/command_args.h"
#include "ostrel_host/host_client.h"
#include "support/result.h"

namespace tesselin::desktop {

// True while a Pi invocation is registered, a compaction runs or a Journey lifecycle
// operation is admitted. Each lock is taken alone and let go at once; a poisoned one
// counts as busy.
bool home_work_in_flight(ManagedStates& states);

CommandOutcome choose_runtime_directory_command(CommandContext& context, const CommandArgs& args);
CommandOutcome bind_ostrel_home_command(CommandContext& context, const CommandArgs& args);
CommandOutcome inspect_home_for_adoption_command(CommandContext& context, const CommandArgs& args);
CommandOutcome adopt_ostrel_home_command(CommandContext& context, const CommandArgs& args);
CommandOutcome create_ostrel_home_command(CommandContext& context, const CommandArgs& args);
CommandOutcome copy_wsl_home_to_windows_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
