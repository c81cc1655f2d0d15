// The front end's side of a turn's registry entry: stopping a turn, settling a turn whose
// Pi exited while its entry still shows it running, and letting go of a finished entry.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pi_runtime/pi_process_state.h"
#include "support/result.h"
#include "turn_journal/run_journal.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::pi_runtime {

// {journeyId, runId, status, exitStatus}: "reaped" with the exit text, "already_terminal",
// or "child_still_running", which is also the answer while the turn's worker is still at
// work on it (it settles the turn itself, with what Pi left). Never kills a child. The
// caller holds the desktop command lock.
support::Result<nlohmann::ordered_json, std::string> reap_exited_pi_child(
    PiProcessState& state, platform::WindowShell& shell,
    const turn_journal::TurnJournalAccess& journal, std::string_view journey_id,
    std::string_view run_id);

// Records the intent in the journal, marks the entry and ends its Pi, if one runs; the
// turn's worker then settles it as cancelled. A repeat changes and emits nothing. The
// caller holds the desktop command lock.
support::Result<void, std::string> cancel_pi_invocation(
    PiProcessState& state, platform::WindowShell& shell,
    const turn_journal::TurnJournalAccess& journal, std::string_view journey_id,
    std::string_view run_id);

// {journeyId, runId, status}: "released" or "already_released". The caller holds the
// desktop command lock.
support::Result<nlohmann::ordered_json, std::string> release_pi_invocation_lease(
    PiProcessState& state, std::string_view journey_id, std::string_view run_id);

}  // namespace tesselin::pi_runtime
