/*
 * Keeps one JSON file of turn records per Journey and makes every change by loading, checking,
 * editing and rewriting the whole document. The Journey's stripe must be held from the load to the
 * write, or two writers could each save a copy lacking the other's change. The change and
 * transition functions take the stripe themselves, while admit_turn and persist_turn_journal rely
 * on their caller for it. A document over its record or byte limit is brought back under it during
 * the write by retiring older turns, never the one being written. Failures carry a code, and some
 * add a context.
 */
#include "turn_journal/store.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "ostrel_home/home_binding.h"
#include "platform/files.h"
#include "shell/identifiers.h"
#include "turn_journal/transitions.h"

namespace tesselin::turn_journal {
namespace {

namespace fs = std::filesystem;
using support::Result;
using support::Status;

// What a Journey without a file starts from. Nothing is written until a change is persisted.
TurnJournalDocument empty_journal(const support::Clock& clock) {
  return TurnJournalDocument{std::string(kTurnJournalSchemaVersion), {}, turn_journal_now(clock)};
}

// Ties the outcome and its evidence to the phase. Unfinished turns have neither, turns from
// terminal_durable on have both with valid evidence, and an interrupted turn may have both or
// neither. One without the other fits no phase.
bool outcome_and_evidence_fit_phase(const TurnJournalRecord& record) {
  const bool outcome = record.terminal_outcome.has_value();
  const bool evidence = record.terminal_evidence.has_value();
  const bool both_valid =
      outcome && evidence && validate_turn_terminal_evidence(*record.terminal_evidence);
  switch (record.phase) {
    case TurnJournalPhase::admitted:
    case TurnJournalPhase::running:
      return !outcome && !evidence;
    case TurnJournalPhase::terminal_durable:
    case TurnJournalPhase::projected:
    case TurnJournalPhase::outbox_enqueued:
    case TurnJournalPhase::settled:
      return both_valid;
    case TurnJournalPhase::interrupted:
      return (!outcome && !evidence) || both_valid;
  }
  return false;
}

// Checks what parsing alone does not settle before any caller sees the records. The first bad
// record refuses the whole document, and the context names its position, for example "records[2]".
Status check_loaded_document(const TurnJournalDocument& document) {
  if (document.schema_version != kTurnJournalSchemaVersion) {
    return support::fail("turn_journal_invalid", "schemaVersion");
  }
  if (document.records.size() > kTurnJournalMaxRecords) {
    return support::fail("turn_journal_invalid", "too many records");
  }
  // The views point into the document's own strings, which stay put because the document is not
  // changed during the loop.
  std::set<std::string_view> run_ids;
  for (std::size_t i = 0; i < document.records.size(); ++i) {
    const TurnJournalRecord& record = document.records[i];
    const std::string where = "records[" + std::to_string(i) + "]";
    if (!validate_turn_journal_authority(record.authority)) {
      return support::fail("turn_journal_authority_invalid", where);
    }
    if (!outcome_and_evidence_fit_phase(record) ||
        record.schema_version != kTurnJournalSchemaVersion || record.revision < 1) {
      return support::fail("turn_journal_invalid", where);
    }
    // Run ids must be unique because lookups such as the one in admit_turn stop at the first
    // match; a second record with the same id would never be reached.
    if (!run_ids.insert(record.authority.run_id).second) {
      return support::fail("turn_journal_invalid", where + ": repeated run id");
    }
  }
  return {};
}

// A record without an outcome compares unequal, so it counts as not completed.
bool is_completed(const TurnJournalRecord& record) {
  return record.terminal_outcome == TurnTerminalOutcome::completed;
}

// Lower goes first.
std::optional<int> retirement_rank(const TurnJournalRecord& record,
                                   const TurnAdmissionContext* admission) {
  // Turns with the least left to do go first. A completed turn cannot be retired until it reaches
  // outbox_enqueued, while a cancelled or failed one already can from terminal_durable. An
  // unfinished turn is given up only as a last resort, and only to admit a new turn in the same
  // Journey and thread.
  switch (record.phase) {
    case TurnJournalPhase::settled:
      return 0;
    case TurnJournalPhase::interrupted:
      return 1;
    case TurnJournalPhase::outbox_enqueued:
      return 2;
    case TurnJournalPhase::projected:
      return is_completed(record) ? std::nullopt : std::optional<int>(3);
    case TurnJournalPhase::terminal_durable:
      return is_completed(record) ? std::nullopt : std::optional<int>(4);
    case TurnJournalPhase::admitted:
    case TurnJournalPhase::running:
      if (admission != nullptr && record.authority.journey_id == admission->journey_id &&
          record.authority.thread_id == admission->thread_id) {
        return 5;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Uses the shared record order, so a newly admitted turn lands where that order puts it and not
// simply at the end.
void sort_records(std::vector<TurnJournalRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const TurnJournalRecord& a, const TurnJournalRecord& b) {
                     return turn_journal_record_order(a, b) < 0;
                   });
}

}  // namespace

// The id is validated before it becomes a file name, and the validated form is the one used.
// "travel" gives turn-journal/travel.json under the bound home's data folder.
Result<fs::path> turn_journal_path(const fs::path& app_data_root, std::string_view journey_id) {
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return support::fail("journey_id_invalid", id.error());
  auto data_dir = ostrel_home::resolve_home_data_dir(app_data_root);
  if (!data_dir) return support::fail("turn_journal_unavailable");
  return *data_dir / "turn-journal" / (*id + ".json");
}

Result<TurnJournalDocument> load_turn_journal(const fs::path& path, const support::Clock& clock) {
  // The kind of entry is settled before reading, because a missing file is a normal start while a
  // link or folder in its place is an error. Neither is replaced with an empty journal.
  switch (platform::inspect_entry(path)) {
    case platform::EntryKind::missing:
      return empty_journal(clock);
    case platform::EntryKind::error:
      return support::fail("turn_journal_unavailable", "metadata");
    case platform::EntryKind::link:
    case platform::EntryKind::folder:
    case platform::EntryKind::other:
      return support::fail("turn_journal_invalid", "not a regular file");
    case platform::EntryKind::regular_file:
      break;
  }
  auto bytes = platform::read_file_bounded(path, kTurnJournalMaxBytes);
  if (!bytes) {
    // The entry can change after it was inspected, so the read may still meet a link or a folder.
    // Those and an oversized file mean the journal itself is wrong; other read failures mean it
    // could not be reached.
    const std::string& code = bytes.error().code;
    if (code == "file_too_large" || code == "file_is_link" || code == "file_is_folder" ||
        code == "file_not_regular") {
      return support::fail("turn_journal_invalid", code);
    }
    return support::fail("turn_journal_unavailable", code);
  }
  auto document = parse_turn_journal_document(*bytes);
  if (!document) {
    // The reader's context is a path inside the document, never its text.
    return support::fail("turn_journal_invalid",
                         document.error().code + " " + document.error().context);
  }
  // The error passes on unchanged, so a bad authority keeps its own code instead of becoming
  // turn_journal_invalid.
  if (Status s = check_loaded_document(*document); !s) return std::unexpected(s.error());
  return std::move(*document);
}

// Answers the index of the record to drop first, or nothing when none may go. Candidates compare
// by rank, then creation time, then run id, so a settled turn (rank 0) goes before an interrupted
// one (rank 1) even if it was created later.
std::optional<std::size_t> pick_retirable_turn_record(const std::vector<TurnJournalRecord>& records,
                                                      std::string_view run_being_written,
                                                      const TurnAdmissionContext* admission) {
  std::optional<std::size_t> best;
  int best_rank = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TurnJournalRecord& record = records[i];
    // The turn being written must survive its own write; otherwise a caller could be told of a
    // success that is not in the file.
    if (record.authority.run_id == run_being_written) continue;
    const auto rank = retirement_rank(record, admission);
    if (!rank) continue;
    if (best) {
      const TurnJournalRecord& current = records[*best];
      // Strictly smaller only, so the earlier of two equal candidates stays chosen.
      if (std::tie(*rank, record.created_at, record.authority.run_id) >=
          std::tie(best_rank, current.created_at, current.authority.run_id)) {
        continue;
      }
    }
    best = i;
    best_rank = *rank;
  }
  return best;
}

// Changes the caller's document: it gets a new saved time and may lose records. When nothing more
// can be retired the answer is turn_journal_full, the file on disk is untouched, and the document
// in memory may already be shorter, so it should be discarded.
Status persist_turn_journal(const fs::path& path, TurnJournalDocument& document,
                            std::string_view run_being_written,
                            const std::optional<TurnAdmissionContext>& admission,
                            const support::Clock& clock) {
  document.saved_at = turn_journal_now(clock);
  const TurnAdmissionContext* context = admission ? &*admission : nullptr;
  std::string bytes = serialize_turn_journal_document(document);
  // One record is dropped per round and the text is built again, since the byte size is known only
  // after serializing. Either limit alone keeps the loop going: two records over the count limit
  // take at least two rounds.
  while (document.records.size() > kTurnJournalMaxRecords || bytes.size() > kTurnJournalMaxBytes) {
    const auto retired = pick_retirable_turn_record(document.records, run_being_written, context);
    if (!retired) return support::fail("turn_journal_full");
    document.records.erase(document.records.begin() + static_cast<std::ptrdiff_t>(*retired));
    bytes = serialize_turn_journal_document(document);
  }
  const fs::path folder = path.parent_path();
  // A bare file name has no parent folder, and a path ending in a separator has no file name.
  // Neither can be written to.
  if (folder.empty() || path.filename().empty()) {
    return support::fail("turn_journal_unavailable", "no folder");
  }
  if (Status s = platform::ensure_folder_tree(folder); !s) {
    return support::fail("turn_journal_unavailable", s.error().code);
  }
  platform::StagedWriteOptions options;
  // The temporary name is fixed per journal, for example "travel.json.tmp", so two writes to the
  // same path must not overlap. Holding the Journey's stripe is what keeps them apart.
  options.temporary_name = path.filename().string() + ".tmp";
  if (Status s = platform::write_file_staged(path, bytes, options); !s) {
    return support::fail("turn_journal_unavailable", s.error().code);
  }
  return {};
}

// Takes no stripe itself, so the caller must hold the one for the authority's Journey. The
// authority is checked first, which keeps an invalid one from ever reaching the file.
Result<TurnJournalRecord> admit_turn(const fs::path& path, const TurnJournalAuthority& authority,
                                     const support::Clock& clock) {
  if (Status s = validate_turn_journal_authority(authority); !s) {
    return support::fail("turn_journal_authority_invalid");
  }
  auto document = load_turn_journal(path, clock);
  if (!document) return std::unexpected(std::move(document.error()));
  for (const TurnJournalRecord& record : document->records) {
    if (record.authority.run_id != authority.run_id) continue;
    // Admission can be repeated: the stored record comes back in whatever phase it has reached,
    // and nothing is written. The same run id with any other authority field changed is a
    // conflict.
    if (turn_journal_authority_eq(record.authority, authority)) return record;
    return support::fail("turn_journal_authority_conflict");
  }
  TurnJournalRecord record;
  record.schema_version = std::string(kTurnJournalSchemaVersion);
  record.authority = authority;
  record.phase = TurnJournalPhase::admitted;
  record.cancellation_intent = TurnCancellationIntent::none;
  record.recovery_disposition = TurnRecoveryDisposition::resume_execution;
  record.revision = 1;
  record.created_at = turn_journal_now(clock);
  record.updated_at = record.created_at;
  // A copy goes into the document and the local record is what gets returned, because sorting and
  // retirement can move or remove entries.
  document->records.push_back(record);
  sort_records(document->records);
  // Passing the admission context is what lets unfinished turns of this thread be retired for the
  // new one. The run id passed before it protects the new record.
  if (Status s = persist_turn_journal(
          path, *document, authority.run_id,
          TurnAdmissionContext{authority.journey_id, authority.thread_id}, clock);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return record;
}

// The guard moves to the caller and the stripe stays locked for as long as the caller keeps it. A
// poisoned stripe is reported as unavailable instead of being used anyway.
Result<platform::PoisonableMutex<>::Guard> lock_turn_journal_stripe(
    JourneyProjectionPersistenceState& state, std::string_view journey_id) {
  auto guard = state.stripe_for(journey_id).lock();
  if (!guard) return support::fail("turn_journal_unavailable", "stripe poisoned");
  return std::move(*guard);
}

namespace {

// The change once the stripe is held and the path made.
Result<TurnJournalRecord> change_under_stripe(const fs::path& path,
                                              const TurnJournalAuthority& authority,
                                              const TurnJournalChange& change,
                                              const support::Clock& clock) {
  auto document = load_turn_journal(path, clock);
  if (!document) return std::unexpected(std::move(document.error()));
  // The callback edits the loaded records in place and answers which one it means and whether
  // anything changed. If it fails, the edited copy is dropped and the file stays as it was.
  auto changed = change(document->records);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Copied before persisting, because retirement may erase earlier records and the index would
  // then point at a different one.
  TurnJournalRecord record = document->records[changed->index];
  if (changed->changed) {
    // No admission context here, so a change to an existing turn can never push out another
    // unfinished one. It fails with turn_journal_full instead.
    if (Status s = persist_turn_journal(path, *document, authority.run_id, std::nullopt, clock);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return record;
}

Result<TurnJournalRecord> transition_under_stripe(const fs::path& path,
                                                  const TurnJournalAuthority& authority,
                                                  const TurnTransitionRequest& request,
                                                  const support::Clock& clock) {
  // The request is checked before the file is read, so a malformed one is refused whatever state
  // the journal is in.
  if (auto checked = check_turn_transition_request(authority, request, false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return change_under_stripe(
      path, authority,
      [&](std::vector<TurnJournalRecord>& records) {
        // The time is read once the records are loaded, so it is taken under the stripe and
        // follows the order of the writes.
        return apply_turn_transition_to_records(records, authority, request, false,
                                                turn_journal_now(clock));
      },
      clock);
}

}  // namespace

Result<TurnJournalRecord> change_turn_journal_record(JourneyProjectionPersistenceState& state,
                                                     const fs::path& app_data_root,
                                                     const TurnJournalAuthority& authority,
                                                     const TurnJournalChange& change,
                                                     const support::Clock& clock) {
  // The guard lives until the function returns, which covers the load, the callback and the write.
  // Releasing it earlier would let another writer's change be overwritten.
  auto guard = lock_turn_journal_stripe(state, authority.journey_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto path = turn_journal_path(app_data_root, authority.journey_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return change_under_stripe(*path, authority, change, clock);
}

// The same order as change_turn_journal_record, with the edit given as a request naming the
// revision and phase it expects instead of as a callback.
Result<TurnJournalRecord> transition_turn_journal_record(JourneyProjectionPersistenceState& state,
                                                         const fs::path& app_data_root,
                                                         const TurnJournalAuthority& authority,
                                                         const TurnTransitionRequest& request,
                                                         const support::Clock& clock) {
  auto guard = lock_turn_journal_stripe(state, authority.journey_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto path = turn_journal_path(app_data_root, authority.journey_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return transition_under_stripe(*path, authority, request, clock);
}

// For callers that already have the path. The stripe is still chosen by the authority's Journey,
// so the path must be that Journey's file; with another one the lock would not order the writes to
// it.
Result<TurnJournalRecord> transition_turn_journal_record_at(
    JourneyProjectionPersistenceState& state, const fs::path& journal_path,
    const TurnJournalAuthority& authority, const TurnTransitionRequest& request,
    const support::Clock& clock) {
  auto guard = lock_turn_journal_stripe(state, authority.journey_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return transition_under_stripe(journal_path, authority, request, clock);
}

}  // namespace tesselin::turn_journal
