// The per-Journey turn journal file: where it lives, how it is read, bounded and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/poisonable_mutex.h"
#include "support/result.h"
#include "support/time.h"
#include "turn_journal/persistence_stripes.h"
#include "turn_journal/records.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {

inline constexpr std::size_t kTurnJournalMaxRecords = 64;
inline constexpr std::uint64_t kTurnJournalMaxBytes = 8'388'608;

// Error codes:
//   journey_id_invalid               the Journey id is refused; the context is the sentence
//   turn_journal_unavailable         no home data folder, a poisoned stripe, or the file
//                                    cannot be read or written
//   turn_journal_invalid             the file is a link or folder, too large, not a journal
//                                    document, or breaks a bound or a record invariant
//   turn_journal_authority_invalid   a stored or given authority breaks the identity rule
//   turn_journal_authority_conflict  the run id is already admitted with another authority
//   turn_journal_full                over a bound with nothing that may be retired

// <home data folder>/turn-journal/<journeyId>.json, the id checked before any path is made.
support::Result<std::filesystem::path> turn_journal_path(const std::filesystem::path& app_data_root,
                                                         std::string_view journey_id);

// A Journey without a file has the empty journal; reading it writes nothing.
support::Result<TurnJournalDocument> load_turn_journal(
    const std::filesystem::path& path,
    const support::Clock& clock = support::SystemClock::instance());

// The Journey and thread of a run being admitted: its unfinished predecessors on the same
// thread may make room for it.
struct TurnAdmissionContext {
  std::string journey_id;
  std::string thread_id;
};

// The record to retire to make room, or none when every record must stay.
std::optional<std::size_t> pick_retirable_turn_record(const std::vector<TurnJournalRecord>& records,
                                                      std::string_view run_being_written,
                                                      const TurnAdmissionContext* admission);

// Stamps savedAt, retires records until the file form fits both bounds, then replaces the
// file through "<journeyId>.json.tmp". On failure the file keeps its previous content.
support::Status persist_turn_journal(
    const std::filesystem::path& path, TurnJournalDocument& document,
    std::string_view run_being_written, const std::optional<TurnAdmissionContext>& admission,
    const support::Clock& clock = support::SystemClock::instance());

// Admits a turn, or answers the record already admitted with the same authority. The
// caller holds the Journey's stripe.
support::Result<TurnJournalRecord> admit_turn(
    const std::filesystem::path& path, const TurnJournalAuthority& authority,
    const support::Clock& clock = support::SystemClock::instance());

// The Journey's stripe; "turn_journal_unavailable" once a panic has poisoned it.
support::Result<platform::PoisonableMutex<>::Guard> lock_turn_journal_stripe(
    JourneyProjectionPersistenceState& state, std::string_view journey_id);

// A change of a Journey's loaded records: it answers the record it concerns and whether it
// changed anything, or an error, which leaves the file as it was.
using TurnJournalChange =
    std::function<support::Result<TurnTransitionResult>(std::vector<TurnJournalRecord>&)>;

// The one read-modify-write of a Journey's journal, which every writer goes through: under
// the Journey's stripe, the load, the change, and the write only when the change says it
// changed something (records retired to make room are never the authority's run). Answers
// the record the change names, as it now stands.
support::Result<TurnJournalRecord> change_turn_journal_record(
    JourneyProjectionPersistenceState& state, const std::filesystem::path& app_data_root,
    const TurnJournalAuthority& authority, const TurnJournalChange& change,
    const support::Clock& clock = support::SystemClock::instance());

// The change as one transition request: the request's own checks first, then the load, the
// transition, and the write unless the request replays the last receipt.
support::Result<TurnJournalRecord> transition_turn_journal_record(
    JourneyProjectionPersistenceState& state, const std::filesystem::path& app_data_root,
    const TurnJournalAuthority& authority, const TurnTransitionRequest& request,
    const support::Clock& clock = support::SystemClock::instance());

// The same for a journal path the caller has already made with turn_journal_path.
support::Result<TurnJournalRecord> transition_turn_journal_record_at(
    JourneyProjectionPersistenceState& state, const std::filesystem::path& journal_path,
    const TurnJournalAuthority& authority, const TurnTransitionRequest& request,
    const support::Clock& clock = support::SystemClock::instance());

}  // namespace tesselin::turn_journal
