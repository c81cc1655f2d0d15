// The page's commands that change the Journey tree, preview a deletion, lay a new
// Journey's documentation ground, list its workspace's documentation and read the canvas and
// the projection manifest its agent keeps there.
#pragma once

#include <string>
#include <string_view>

#include "desktop/command_args.h"
#include "support/result.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::desktop {

class CommandScope;
struct ManagedStates;

// For the thread and conversation lifecycle of a Journey, whose place the caller holds: a
// deletion of that id cut short is finished first (the command lock is taken for it unless
// `commands_held`), and its failure stops the operation.
support::Result<void, std::string> finish_cut_short_journey_deletion(
    ManagedStates& states, const ostrel_host::HostAccess& host, std::string_view journey_id,
    bool commands_held);

// After a refresh from the host published `registry_text`: the Journey deletions the host
// may have made without saying so are finished, or dropped when the host still holds the
// Journey. Problems go to standard error; the refresh's answer is not changed.
void finish_interrupted_journey_deletions(const CommandScope& scope,
                                          std::string_view registry_text);

CommandOutcome mutate_journey_registry_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_journey_deletion_command(CommandContext& context, const CommandArgs& args);
CommandOutcome list_journey_documentation_command(CommandContext& context, const CommandArgs& args);
CommandOutcome read_journey_canvas_command(CommandContext& context, const CommandArgs& args);
CommandOutcome load_journey_projections_command(CommandContext& context, const CommandArgs& args);
CommandOutcome preview_journey_ground_command(CommandContext& context, const CommandArgs& args);
CommandOutcome prepare_journey_ground_command(CommandContext& context, const CommandArgs& args);
CommandOutcome settle_journey_ground_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
