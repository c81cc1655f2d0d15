// The Pi runtime's commands.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/command_args.h"
#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {
struct PiTurnServices;
}

namespace tesselin::desktop {

class CommandScope;

// The checks of a run's authority before its turn or a save that names it: the home and
// data folders, this build's binding, then the run's thread generation and Pi session.
support::Result<void, std::string> verify_pi_run_authority(
    const std::filesystem::path& app_data_root, const turn_journal::RunAuthority& run);

// Appends the page's timing record to the Journey's settlement timings in the bound home.
CommandOutcome append_settlement_timing_command(CommandContext& context, const CommandArgs& args);

// What a turn started in this scope uses of the application: the conversations' check of
// its authority, the Journey's folder, the companion's context, the runtime binding.
std::shared_ptr<pi_runtime::PiTurnServices> make_pi_turn_services(CommandContext& context,
                                                                  const CommandScope& scope);

// The same without a scope, for a command that does not take the desktop command lock.
std::shared_ptr<pi_runtime::PiTurnServices> make_pi_turn_services_at(
    CommandContext& context, const std::filesystem::path& app_data_root);

// Admits one turn and starts its worker; answers null, and the rest comes as events.
CommandOutcome start_pi_invocation_command(CommandContext& context, const CommandArgs& args);

// Stops one turn at the user's request; its worker settles it as cancelled.
CommandOutcome cancel_pi_invocation_command(CommandContext& context, const CommandArgs& args);

// Settles a turn whose Pi exited while its entry still shows it running; never kills.
CommandOutcome reap_exited_pi_child_command(CommandContext& context, const CommandArgs& args);

// Lets go of a finished turn's entry.
CommandOutcome release_pi_invocation_lease_command(CommandContext& context,
                                                   const CommandArgs& args);

// Hands one steering message to a running turn's Pi; answers {requestId, sequence, status}.
CommandOutcome steer_pi_invocation_command(CommandContext& context, const CommandArgs& args);

// Compacts the Pi session of a conversation thread's active generation with a one-shot Pi;
// answers Pi's summary, the first kept entry and the token counts.
CommandOutcome compact_pi_session_command(CommandContext& context, const CommandArgs& args);

// The registry's leases, each child asked whether it still runs.
CommandOutcome inspect_pi_invocations_command(CommandContext& context, const CommandArgs& args);

}  // namespace tesselin::desktop
