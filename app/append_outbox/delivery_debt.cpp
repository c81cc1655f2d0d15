/*
 * Settles the turns that one Journey's journal still holds open and then lists the Journey's
 * queued outbox items. For each open record the Pi session is read and a decision made: completed
 * with one particular turn, interrupted, or left open with a reason. A decision is written only
 * after the record has been read again under the journal stripe. Reasons for records left open go
 * to a skips log, and one record's failure does not stop the others. The delivery probe must
 * succeed before the listing is read.
 */
#include "append_outbox/delivery_debt.h"

#include "append_outbox/outbox_listings.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "append_outbox/delivery_probe.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_listings.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "append_outbox/pi_backed_items.h"
#include "append_outbox/pi_turn_evidence.h"
#include "platform/files.h"
#include "transcripts/pi_transcript.h"
#include "turn_journal/run_journal.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::append_outbox {

namespace {

using nlohmann::json;
using turn_journal::TurnJournalPhase;
using turn_journal::TurnJournalRecord;
using Instant = std::chrono::system_clock::time_point;

constexpr std::string_view kJournalUnavailable = "turn_journal_unavailable";

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

support::Result<Instant, std::string> instant(std::string_view text) {
  auto parsed = support::parse_rfc3339(text);
  if (!parsed) return refuse(kRecoveryTimestampInvalid);
  return *parsed;
}

// An empty text is blank too, since the search then finds nothing.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The Journey is not compared, because both records come from the journal of a single Journey.
bool same_session(const TurnJournalRecord& a, const TurnJournalRecord& b) {
  return a.authority.thread_id == b.authority.thread_id &&
         a.authority.generation == b.authority.generation &&
         a.authority.pi_session_id == b.authority.pi_session_id;
}

// The phase alone is not enough: a record still marked running but already carrying an outcome
// counts as closed.
bool still_open(const TurnJournalRecord& record) {
  return (record.phase == TurnJournalPhase::admitted ||
          record.phase == TurnJournalPhase::running) &&
         !record.terminal_outcome;
}

// How one open record is settled: completed with a turn of its session, or interrupted.
struct Settlement {
  std::optional<transcripts::PiTranscriptTurn> completed;
  std::string session_path;  // the file the turn was read from
};

// Looks for the one user entry that can have started the record's turn: not claimed, not blank,
// and written from the record's creation up to, but not including, the next turn of the session.
// For a record created at 10:00 with the next at 10:05, an entry at 10:02 qualifies and one at
// 10:05 does not. One qualifying entry with an answer completes the record; several are ambiguous
// and refused.
support::Result<Settlement, std::string> decide(const OutboxContext& context,
                                                const TurnJournalRecord& record,
                                                const std::vector<TurnJournalRecord>& journal) {
  auto session = open_pi_delivery_session(context, record);
  if (!session) return std::unexpected(std::move(session).error());
  if (!session->read.entries) return refuse(kRecoveryTranscriptInvalid);
  const auto& entries = *session->read.entries;
  const auto turns = transcripts::collect_completed_pi_turns(entries);

  // User entries that the loaded journal already names as evidence for a turn of this session, and
  // which therefore cannot stand for this record.
  std::vector<std::string> claimed;
  for (const TurnJournalRecord& sibling : journal) {
    if (!same_session(sibling, record)) continue;
    if (sibling.terminal_evidence && sibling.terminal_evidence->pi_execution) {
      claimed.push_back(sibling.terminal_evidence->pi_execution->user_entry_id);
    }
  }
  auto created = instant(record.created_at);
  if (!created) return std::unexpected(std::move(created).error());
  // Where the next turn of the same session began.
  std::optional<Instant> frontier;
  for (const TurnJournalRecord& sibling : journal) {
    if (!same_session(sibling, record) || sibling.authority == record.authority) continue;
    auto at = instant(sibling.created_at);
    if (!at) return std::unexpected(std::move(at).error());
    // Keeps the earliest of the later starts. With siblings at 10:05 and 10:20 and this record at
    // 10:00, the frontier is 10:05; a sibling created at the same instant sets none.
    if (*at > *created && (!frontier || *at < *frontier)) frontier = *at;
  }

  // One slot for each qualifying request. An empty slot is a request for which no completed turn
  // was found, and it still counts when the candidates are numbered.
  std::vector<std::optional<transcripts::PiTranscriptTurn>> candidates;
  for (const transcripts::PiSessionEntry& entry : entries) {
    if (entry.role != "user") continue;
    if (std::find(claimed.begin(), claimed.end(), entry.id) != claimed.end()) continue;
    // The time is parsed before the window is applied, so an unreadable time on any unclaimed user
    // entry refuses the record, even where that entry lies outside the window.
    auto at = instant(entry.timestamp);
    if (!at) return std::unexpected(std::move(at).error());
    if (is_blank(entry.text) || *at < *created || (frontier && *at >= *frontier)) continue;
    std::optional<transcripts::PiTranscriptTurn> paired;
    for (const auto& turn : turns) {
      if (turn.user_entry_id == entry.id) {
        paired = turn;
        break;
      }
    }
    candidates.push_back(std::move(paired));
  }

  if (candidates.empty()) {
    // A later turn shows that the session has moved on, so a request that never appeared is
    // settled as interrupted. Without a later turn nothing shows that, and the record stays open
    // with a reason.
    if (frontier) return Settlement{};
    return refuse(kRecoveryRequestMissing);
  }
  if (candidates.size() > 1) return refuse(kRecoveryAmbiguous);
  if (!candidates[0]) {
    // The same rule for a request without an answer: interrupted once a later turn exists,
    // otherwise possibly still being answered.
    if (frontier) return Settlement{};
    return refuse(kRecoveryRequestOpen);
  }
  auto committed = instant(candidates[0]->committed_at);
  if (!committed) return std::unexpected(std::move(committed).error());
  // An answer committed after the next turn began does not fit the order of the journal, so it is
  // refused rather than recorded. A commit at exactly the frontier is accepted.
  if (frontier && *committed > *frontier) return refuse(kRecoveryFrontierMismatch);
  return Settlement{std::move(candidates[0]), session->path};
}

turn_journal::TurnTerminalEvidence completion_evidence(const transcripts::PiTranscriptTurn& turn,
                                                       const support::Clock& clock) {
  turn_journal::TurnTerminalEvidence evidence;
  // The time of this recovery; when the turn itself ran is kept apart in started_at and
  // committed_at.
  evidence.captured_at = support::format_rfc3339_millis(clock.now());
  turn_journal::TurnPiExecutionEvidence pi;
  pi.user_entry_id = turn.user_entry_id;
  pi.assistant_entry_id = turn.assistant_entry_id;
  pi.leaf_entry_id = turn.assistant_entry_id;
  pi.entry_count = turn.entry_count;
  pi.assistant_text = cut_to_char_boundary(turn.assistant_text);
  // The flag comes from comparing lengths: if the cut removed anything, the kept text is shorter
  // than the turn's.
  pi.assistant_text_truncated = pi.assistant_text.size() < turn.assistant_text.size();
  pi.started_at = turn.started_at;
  pi.committed_at = turn.committed_at;
  evidence.pi_execution = std::move(pi);
  return evidence;
}

// Writes one decision to the journal in two steps: a fresh read that supplies the expected
// revision and phase, then the transition that depends on them. A completed turn has its session
// file and folder synced before either step.
support::Result<void, std::string> settle(const OutboxContext& context,
                                          const TurnJournalRecord& record,
                                          const Settlement& settlement) {
  turn_journal::TurnTransitionRequest request;
  if (settlement.completed) {
    // Pi never syncs its session file: what the turn was read from is made durable before
    // the journal says the turn is, or a power cut could leave a record of a turn the
    // session no longer holds.
    if (auto synced = platform::sync_file(settlement.session_path); !synced) {
      return refuse(kDeliverySessionUnavailable);
    }
    if (auto synced =
            platform::sync_folder(std::filesystem::path(settlement.session_path).parent_path());
        !synced) {
      return refuse(kDeliverySessionUnavailable);
    }
    request.terminal_evidence = completion_evidence(*settlement.completed, context.clock);
    request.next_phase = TurnJournalPhase::terminal_durable;
    // Derived from the run id alone, so another attempt at the same record asks with the same
    // receipt id. The interrupted branch has its own prefix, which keeps the two outcomes apart.
    request.receipt_id = std::string(kRecoveryReceiptPrefix) + record.authority.run_id;
    request.terminal_outcome = turn_journal::TurnTerminalOutcome::completed;
    request.recovery_disposition = turn_journal::TurnRecoveryDisposition::resume_outbox;
  } else {
    request.next_phase = TurnJournalPhase::interrupted;
    request.receipt_id = std::string(kRecoveryInterruptedReceiptPrefix) + record.authority.run_id;
    request.recovery_disposition = turn_journal::TurnRecoveryDisposition::interrupted;
  }
  const turn_journal::TurnJournalAuthority authority = record.authority;
  auto path = turn_journal::turn_journal_path(context.app_data_root, authority.journey_id);
  if (!path) return std::unexpected(journal_error_text(path.error()));
  {
    // Held only for this block. The transition below is handed the same stripes and takes the lock
    // itself, so it must be free by then.
    auto stripe = turn_journal::lock_turn_journal_stripe(context.stripes, authority.journey_id);
    if (!stripe) return refuse(kJournalUnavailable);
    auto journal = turn_journal::load_turn_journal(*path, context.clock);
    if (!journal) return std::unexpected(journal_error_text(journal.error()));
    auto current = turn_journal::find_turn_journal_record(std::move(journal->records), authority);
    if (!current) return refuse("turn_journal_record_missing");
    // The decision rests on an earlier copy of the journal, and the turn may have finished in the
    // meantime; such a record is left alone and reported as stale.
    if (!still_open(*current)) return refuse(kRecoveryRecordStale);
    // Taken from the record just read, not from the copy the decision used, whose revision may be
    // older.
    request.expected_revision = current->revision;
    request.expected_phase = current->phase;
  }
  // The transition re-reads the journal under the stripe and refuses a record that moved
  // on since it was read here.
  auto moved = turn_journal::transition_turn_journal_record_at(context.stripes, *path, authority,
                                                               request, context.clock);
  if (!moved) return std::unexpected(journal_error_text(moved.error()));
  return {};
}

// One line per (run, reason) in a row: a reason already the newest for its run is not
// written again.
void record_skips(const std::filesystem::path& outbox_path, std::string_view journey_id,
                  const std::vector<std::pair<std::string, std::string>>& skipped,
                  std::size_t settled, const support::Clock& clock) {
  const auto log = outbox_sibling(outbox_path, kRecoverySkipsLogName);
  std::vector<json> records = read_jsonl_records(log);
  // Marks where the new records begin. Only those from this index on are handed to the log, and an
  // unchanged length means there is nothing to write.
  const std::size_t existing = records.size();
  const std::string now = support::format_rfc3339_millis(clock.now());
  for (const auto& [run_id, reason] : skipped) {
    const json* newest = nullptr;
    // Searched from the back because only the latest reason counts. If a run's reasons were A and
    // then B, a new B is dropped, while a new A is written again.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (string_is(*it, "journeyId", journey_id) && string_is(*it, "runId", run_id)) {
        newest = &*it;
        break;
      }
    }
    if (newest != nullptr && string_is(*newest, "reason", reason)) continue;
    records.push_back({{"journeyId", journey_id},
                       {"reason", reason},
                       {"recordedAt", now},
                       {"recoveredInSameAttempt", settled},
                       {"runId", run_id},
                       {"schemaVersion", "1.0.0"}});
  }
  if (records.size() == existing) return;
  append_bounded_jsonl_record(
      log,
      std::vector<json>(records.begin() + static_cast<std::ptrdiff_t>(existing), records.end()),
      kLogRecordsKept);
}

}  // namespace

support::Result<json, std::string> reconcile_pi_backed_delivery_debt(const OutboxContext& context,
                                                                     std::string_view journey_id) {
  // A copy taken under the stripe, which is released before any session is read. Settling takes
  // the same stripe for each record, so it cannot be held across the loop.
  std::vector<TurnJournalRecord> journal;
  {
    auto stripe = turn_journal::lock_turn_journal_stripe(context.stripes, journey_id);
    if (!stripe) return refuse(kJournalUnavailable);
    auto path = turn_journal::turn_journal_path(context.app_data_root, journey_id);
    if (!path) return std::unexpected(journal_error_text(path.error()));
    auto loaded = turn_journal::load_turn_journal(*path, context.clock);
    if (!loaded) return std::unexpected(journal_error_text(loaded.error()));
    journal = std::move(loaded->records);
  }

  std::size_t settled = 0;
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const TurnJournalRecord& record : turn_journal::list_open_turn_records(journal)) {
    // The whole journal is passed along with the open record, because closed siblings also claim
    // entries and mark where the next turn began.
    auto settlement = decide(context, record, journal);
    support::Result<void, std::string> done =
        settlement ? settle(context, record, *settlement)
                   : support::Result<void, std::string>(std::unexpected(settlement.error()));
    if (done) {
      ++settled;
    } else {
      // A refusal from either step ends up here, so the log does not say whether deciding or
      // settling failed beyond what the code itself tells.
      skipped.emplace_back(record.authority.run_id, std::move(done).error());
    }
  }

  // From here on an error ends the call, but the settlements made above are already in the journal
  // and stay there.
  auto outbox_path = append_outbox_path(context.app_data_root);
  if (!outbox_path) return std::unexpected(std::move(outbox_path).error());
  if (!skipped.empty()) record_skips(*outbox_path, journey_id, skipped, settled, context.clock);

  // Only a failure of the probe matters here; its answer is not part of the result.
  auto probed = probe_delivery_reconciliation(context, journey_id);
  if (!probed) return std::unexpected(std::move(probed).error());

  return read_append_outbox(
      context,
      [&](const OstrelAppendOutbox& outbox,
          const std::filesystem::path&) -> support::Result<json, std::string> {
        // Starts as an array, so a Journey without queued items gets an empty list and not null.
        json listing = json::array();
        for (const json& item : outbox.items()) {
          if (string_is(item, "journeyId", journey_id)) {
            listing.push_back(summarize_append_item(item));
          }
        }
        return listing;
      });
}

}  // namespace tesselin::append_outbox
