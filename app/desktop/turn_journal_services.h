// The turn journal's commands and the services it asks of the rest of the application.
#pragma once

#include "desktop/command_args.h"
#include "turn_journal/commands.h"

namespace tesselin::pi_runtime {
struct PiProcessState;
}

namespace tesselin::desktop {

// The registered Pi invocations, sorted by Journey id and then thread id and cut to the
// registry's global limit; none when the registry lock is poisoned.
std::optional<std::vector<turn_journal::ActiveInvocationSnapshot>> snapshot_active_invocations(
    pi_runtime::PiProcessState& state);

// The check on a run's staged turn: the conversations' own, with this build's channel. The
// outbox's item is the append outbox's check (`make_turn_journal_services` wires it).
support::Result<void, std::string> verify_staged_turn_authority(
    const std::filesystem::path& app_data_root, const turn_journal::RunAuthority& run);

turn_journal::TurnJournalServices make_turn_journal_services(
    ManagedStates& states, const std::filesystem::path& app_data_root);

// The page's commands: arguments are read before the desktop command lock is taken.
CommandOutcome list_turn_journal_command(CommandContext& context, const CommandArgs& args);
CommandOutcome transition_turn_journal_command(CommandContext& context, const CommandArgs& args);
CommandOutcome interrupt_inactive_turn_journal_command(CommandContext& context,
                                                       const CommandArgs& args);

}  // namespace tesselin::desktop
