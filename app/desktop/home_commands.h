// The page's commands that choose, open, adopt, create and copy an Ostrel home, and the
// rule that keeps a change of home from cutting off work in the bound one.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/command_args.h"
#include "ostrel_host/host_client.h"
#include "support/result.h"

namespace tesselin::desktop {

// The host settings commands start the shared client with: the context's, else the
// runtime beside the program.
const ostrel_host::OstrelHostConfig& command_host_config(const CommandContext& context);

// The application data folder, made and checked against this build's identity; the
// failure is the sentence for the user.
support::Result<std::filesystem::path, std::string> ensure_app_data_root(
    platform::WindowShell& shell);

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
