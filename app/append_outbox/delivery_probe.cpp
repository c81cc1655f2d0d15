/*
 * Takes the deliverable records of a Journey from its journal and, for each, makes the outbox hold
 * the matching item before the record moves to outbox_enqueued. The item is built from the record
 * and its Pi session, then inserted, put in place of a legacy item, or passed over for a check of
 * the item already stored. Locks are held only for short separate steps, so what was read may be
 * outdated by the time it is used; the replacement and the journal step therefore look again
 * before they write. A record that fails on the way is passed over, and the loop goes on.
 */
#include "append_outbox/delivery_probe.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "append_outbox/item_authority.h"
#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "append_outbox/pi_backed_items.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::append_outbox {

using nlohmann::json;
using turn_journal::TurnJournalPhase;
using turn_journal::TurnJournalRecord;

namespace {

// What the outbox holds for a turn, as the lookup found it.
enum class Stored { none, legacy, other };

// A Pi-backed item already stored agrees with the record it should be the item of.
bool stored_item_agrees(const json& item, const TurnJournalRecord& record) {
  const turn_journal::TurnJournalAuthority& a = record.authority;
  const json* messages = member(item, "messages");
  // The first two messages are indexed below, so a shorter or missing array must be turned away
  // here.
  if (messages == nullptr || !messages->is_array() || messages->size() < 2) return false;
  bool agrees = string_is(item, "itemId", a.turn_id) &&
                string_is(item, "journeyId", a.journey_id) &&
                string_is(item, "threadId", a.thread_id) &&
                unsigned_member(item, "generation") == a.generation &&
                string_is(item, "conversationId", a.ostrel_conversation_id) &&
                string_is((*messages)[0], "id", a.harness_user_message_id) &&
                string_is((*messages)[1], "id", a.harness_assistant_message_id);
  // Run, session and entry ids are compared only for items of the Pi-backed schema; an item of
  // another version is judged by the members above alone.
  if (agrees && string_is(item, "schemaVersion", kPiBackedItemSchemaVersion)) {
    const auto& evidence = record.terminal_evidence;
    // The evidence and its Pi execution are tested before they are read, so a record without them
    // never agrees with a Pi-backed item.
    agrees = string_is(item, "runId", a.run_id) &&
             string_is(item, "piSessionId", a.pi_session_id) && evidence &&
             evidence->pi_execution &&
             string_is(item, "piUserEntryId", evidence->pi_execution->user_entry_id) &&
             string_is(item, "piAssistantEntryId", evidence->pi_execution->assistant_entry_id);
  }
  return agrees;
}

// Inserts the built item, or replaces the legacy item of the turn by it. False skips the
// record.
bool bring_outbox_in_line(const OutboxContext& context, Stored stored, const json& built) {
  if (stored == Stored::none) {
    return with_outbox_path(context.outbox, context.app_data_root,
                            [&](const std::filesystem::path& path) {
                              return insert_outbox_item(path, built, context.clock);
                            })
        .has_value();
  }
  // Search, comparison and replacement happen inside one outbox change, because the item may have
  // changed since the caller's lookup.
  auto replaced = change_append_outbox<bool>(
      context, [&](OstrelAppendOutbox& outbox, const std::filesystem::path& path) {
        using Change = support::Result<OutboxChange<bool>, std::string>;
        json* found = nullptr;
        for (json& item : outbox.items()) {
          if (same_member(item, built, "itemId")) {
            found = &item;
            break;
          }
        }
        // The legacy item has gone since the lookup. Nothing is inserted here; the record waits
        // for the next run, which will find no item and insert one.
        if (found == nullptr) return Change(OutboxChange<bool>{false});
        // The wanted item is already in place, which counts as success without a change.
        if (json_equal(*found, built)) return Change(OutboxChange<bool>{true});
        // A legacy item that says something else is kept as it is, and both versions go to the
        // conflict log.
        if (!legacy_item_matches_pi_item(*found, built)) {
          record_append_conflict(path, kConflictSiteReplaceLegacy, *found, built, context.clock);
          return Change(OutboxChange<bool>{false});
        }
        *found = built;
        // Only this return sets the second member, as only here were the items altered.
        return Change(OutboxChange<bool>{true, true});
      });
  // A failed change and a refused replacement look the same to the caller: the record is skipped.
  return replaced && *replaced;
}

// Moves the record to outbox_enqueued; true when it stands there now.
bool journal_step(const OutboxContext& context, const TurnJournalRecord& record) {
  const turn_journal::TurnJournalAuthority authority = record.authority;
  auto path = turn_journal::turn_journal_path(context.app_data_root, authority.journey_id);
  if (!path) return false;
  // Declared outside the block so that the stripe is released before the transition, which is
  // given the stripes to lock for itself.
  std::optional<TurnJournalRecord> current;
  {
    auto stripe = turn_journal::lock_turn_journal_stripe(context.stripes, authority.journey_id);
    if (!stripe) return false;
    auto journal = turn_journal::load_turn_journal(*path, context.clock);
    if (!journal) return false;
    current = turn_journal::find_turn_journal_record(std::move(journal->records), authority);
  }
  if (!current) return false;
  // A record already there needs no write, so repeated runs count it again and leave the journal
  // unchanged.
  if (current->phase == TurnJournalPhase::outbox_enqueued) return true;
  turn_journal::TurnTransitionRequest request;
  // Revision and phase come from the read just made, not from the caller's older copy. If the
  // revision is 4 here and no longer 4 at the transition, the step is refused and the record is
  // not counted.
  request.expected_revision = current->revision;
  request.expected_phase = current->phase;
  request.next_phase = TurnJournalPhase::outbox_enqueued;
  // For run-1 this gives delivery-materialized-run-1, the same text on every attempt.
  request.receipt_id = std::string(kDeliveryMaterializedReceiptPrefix) + authority.run_id;
  request.recovery_disposition = turn_journal::TurnRecoveryDisposition::complete;
  // The transition re-reads the journal under the stripe and refuses a record that moved
  // on since it was read here.
  return turn_journal::transition_turn_journal_record_at(context.stripes, *path, authority, request,
                                                         context.clock)
      .has_value();
}

}  // namespace

support::Result<std::size_t, std::string> probe_delivery_reconciliation(
    const OutboxContext& context, std::string_view journey_id) {
  // Records are moved out of the loaded journal so that the stripe is free during the slower work
  // on sessions and the outbox.
  std::vector<TurnJournalRecord> deliverable;
  {
    auto stripe = turn_journal::lock_turn_journal_stripe(context.stripes, journey_id);
    if (!stripe) return std::unexpected(std::string("turn_journal_unavailable"));
    auto path = turn_journal::turn_journal_path(context.app_data_root, journey_id);
    if (!path) return std::unexpected(journal_error_text(path.error()));
    auto journal = turn_journal::load_turn_journal(*path, context.clock);
    if (!journal) return std::unexpected(journal_error_text(journal.error()));
    for (TurnJournalRecord& record : journal->records) {
      if (is_deliverable_record(record)) deliverable.push_back(std::move(record));
    }
  }

  std::size_t count = 0;
  for (const TurnJournalRecord& record : deliverable) {
    // Holds a copy, since the item found belongs to the outbox that is only lent to the callback.
    std::optional<json> stored;
    {
      auto read = read_append_outbox(
          context,
          [&](const OstrelAppendOutbox& outbox,
              const std::filesystem::path&) -> support::Result<void, std::string> {
            if (const json* item = find_outbox_item(outbox, record.authority.turn_id)) {
              stored = *item;
            }
            return {};
          });
      // An unreadable outbox ends the whole run. Records handled before this one keep their
      // changes, but their count is not returned.
      if (!read) return std::unexpected(std::move(read).error());
    }

    // A session that cannot be opened, or that yields no item, skips the record even when the
    // outbox already holds an item for it.
    auto session = open_pi_delivery_session(context, record);
    if (!session) continue;
    auto built = build_pi_backed_append_item(record, session->path, session->read.entries);
    if (!built) continue;

    if (!stored) {
      if (!bring_outbox_in_line(context, Stored::none, *built)) continue;
    } else if (string_is(*stored, "schemaVersion", kLegacyItemSchemaVersion)) {
      if (!bring_outbox_in_line(context, Stored::legacy, *built)) continue;
    } else if (!stored_item_agrees(*stored, record) ||
               !check_append_item_authority(context, *stored)) {
      // An item that disagrees or fails the authority check is neither overwritten nor removed.
      continue;
    }

    // The journal moves last, after the item is known to be in the outbox. If the run stops
    // between the two, the next one finds the item, checks it and only has this step left.
    if (journal_step(context, record)) ++count;
  }
  return count;
}

}  // namespace tesselin::append_outbox
