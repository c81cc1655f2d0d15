// The turn journal as the Pi runtime, the conversations and the outbox reach it while a run lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/time.h"
#include "turn_journal/persistence_stripes.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::turn_journal {

// What every journal operation needs from the running application: the stripes that order
// writes per Journey and the application data folder the bound home's data lives under.
struct TurnJournalAccess {
  JourneyProjectionPersistenceState& stripes;
  std::filesystem::path app_data_root;
  const support::Clock& clock = support::SystemClock::instance();
};

// The text a failure is answered with: the code, except for a refused Journey id, whose
// sentence is what the user should read.
std::string turn_journal_error_text(const support::Error& error);

// Copies the run's own identity fields (never its correlation's); checks nothing.
TurnJournalAuthority turn_journal_authority_from_run(const RunAuthority& run);

// Admits the run's turn, or answers the record admitted before with the same authority.
// A run id no receipt id could be built from is "turn_journal_run_id_unusable".
support::Result<TurnJournalRecord, std::string> admit_turn_journal_record(
    const TurnJournalAccess& access, const RunAuthority& run);

// "turn_journal_full" becomes the sentence the start of a run fails with; other texts pass.
std::string describe_turn_journal_full(std::string_view error_text);

// The end kind of a Pi invocation: 0 open, 1 completed, 2 cancelled, 3 spawn failed,
// 4 process died.
using PiInvocationEndKind = std::uint8_t;

// Success means the outcome and this evidence are on disk. Recording the same outcome again
// writes nothing when its evidence agrees on what the turn did (the same execution entries,
// or none claimed); a contradicting one, or another outcome, is
// "turn_journal_terminal_conflict". An end kind outside 1..5 is
// "turn_journal_terminal_invalid" before anything is read.
support::Result<void, std::string> record_turn_terminal_outcome(
    const TurnJournalAccess& access, const TurnJournalAuthority& authority,
    PiInvocationEndKind end_kind, const TurnTerminalEvidence& evidence);

// The run loop's first write: admitted becomes running ("running-" + run id, resume
// execution); a record already running is left as it is. Any other phase is
// "turn_journal_transition_invalid"; no record is "turn_journal_record_missing".
support::Result<void, std::string> mark_turn_journal_running(const TurnJournalAccess& access,
                                                             const TurnJournalAuthority& authority);

// Cancellation's durable intent: the record's phase stays, its intent becomes "requested"
// ("cancellation-" + run id, resume execution); nothing is written when it is requested
// already. A record past running is "turn_journal_cancellation_stale".
support::Result<void, std::string> record_turn_cancellation_intent(
    const TurnJournalAccess& access, const TurnJournalAuthority& authority);

// A turn the program's exit ended before it had an outcome: admitted or running becomes
// interrupted ("interrupted-" + run id, recovery disposition interrupted), with no outcome,
// since nothing of it finished; a record already interrupted is left as it is. Any other
// phase is "turn_journal_transition_invalid".
support::Result<void, std::string> record_turn_interrupted_by_exit(
    const TurnJournalAccess& access, const TurnJournalAuthority& authority);

// Success when the turn's record is running, or completed with Pi execution evidence;
// otherwise "turn_journal_agent_start_not_running". Writes nothing.
support::Result<void, std::string> require_running_turn_record(
    const TurnJournalAccess& access, std::string_view journey_id,
    const TurnJournalAuthority& authority);

inline constexpr std::size_t kProviderFailureMaxBytes = 2048;

// One line of Pi's error stream: the last line that reads as a provider failure (and does
// not start with "warning") ends up in the slot, trimmed and cut to a bounded size.
void capture_provider_failure_line(std::optional<TurnProviderFailureEvidence>& slot,
                                   std::string_view line);

// Copies, in journal order, of the turns still admitted or running with no outcome and no
// cancellation asked for.
std::vector<TurnJournalRecord> list_open_turn_records(
    const std::vector<TurnJournalRecord>& records);

}  // namespace tesselin::turn_journal
