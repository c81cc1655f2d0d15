/*
 * Saves one conversation document after checking that the save may replace what is stored. The
 * save takes the thread from the payload's live identity, finds the target file, checks what the
 * mode demands, takes the projection stripe, merges with the stored document and publishes the
 * outcome. Lifecycle and pre-frontier saves start from the payload and carry stored parts forward;
 * a post-frontier save puts a run's receipt into the stored document or completes the payload from
 * it. The run checks build on one another: live identity, then the run's turn, then that turn
 * being the last. Load, merge and publish belong under one stripe, or two saves could merge with
 * the same old text and one would lose its changes.
 */
#include "conversations/dedicated_conversation_save.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "conversations/conversation_thread_authority.h"
#include "conversations/dedicated_conversation_file.h"
#include "conversations/dedicated_save_carry_forward.h"
#include "conversations/projection_persistence.h"
#include "platform/files.h"
#include "support/json_members.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "turn_journal/run_journal.h"

namespace tesselin::conversations {
using support::at;
using support::refuse;
using support::string_at;
using support::string_is;

namespace {

using json = nlohmann::json;
using turn_journal::RunAuthority;
using Status = support::Result<void, std::string>;

// An absent member, a negative number, a fraction such as 2.0 or the text "2" all fail; only an
// unsigned integer is compared.
bool unsigned_is(const json& document, std::initializer_list<std::string_view> keys,
                 std::uint64_t expected) {
  const json* node = at(document, keys);
  return node != nullptr && node->is_number_unsigned() && node->get<std::uint64_t>() == expected;
}

// An empty optional never matches, not even an empty expected text.
bool same_optional(const std::optional<std::string>& value, std::string_view expected) {
  return value.has_value() && *value == expected;
}

// A run carries its ids twice, in its own fields and in its correlation. Once both are known to
// agree, the document needs comparing with the run's own fields only.
bool run_matches_correlation(const RunAuthority& run) {
  const turn_journal::TurnCorrelation& c = run.correlation;
  return run.schema_version == turn_journal::kRunAuthoritySchemaVersion &&
         c.schema_version == turn_journal::kTurnCorrelationSchemaVersion &&
         run.journey_id == c.journey_id && run.run_id == c.run_id && run.turn_id == c.turn_id &&
         run.harness_conversation_id == c.harness_conversation_id &&
         run.generation == c.generation && run.pi_session_id == c.pi_session_id &&
         run.harness_user_message_id == c.harness_user_message_id &&
         run.harness_assistant_message_id == c.harness_assistant_message_id &&
         same_optional(c.thread_id, run.thread_id) &&
         same_optional(c.ostrel_conversation_id, run.ostrel_conversation_id) &&
         same_optional(c.activation_receipt_activated_at, run.activation_receipt_activated_at);
}

// The turn's identity: its ids and the harness message ids of the run.
bool turn_is_runs(const json& turn, const RunAuthority& run) {
  return string_is(turn, {"turnId"}, run.turn_id) && string_is(turn, {"runId"}, run.run_id) &&
         string_is(turn, {"harness", "userMessageId"}, run.harness_user_message_id) &&
         string_is(turn, {"harness", "assistantMessageId"}, run.harness_assistant_message_id);
}

// With duplicate ids the first turn wins, and a value that is not an array simply holds no turn.
const json* first_turn_with_id(const json& turns, std::string_view turn_id) {
  if (!turns.is_array()) return nullptr;
  for (const json& turn : turns) {
    if (string_is(turn, {"turnId"}, turn_id)) return &turn;
  }
  return nullptr;
}

json* first_turn_with_id(json& turns, std::string_view turn_id) {
  // Casting const away is allowed because the caller's turns are mutable. The pointer leads into
  // that array, so adding or removing turns can invalidate it.
  return const_cast<json*>(first_turn_with_id(std::as_const(turns), turn_id));
}

Status check_persisted_current_turn(const std::filesystem::path& path, const json& incoming,
                                    const RunAuthority& run) {
  // The incoming document is checked first, so a bad payload keeps its own error and the disk is
  // not read for it.
  if (auto current = check_current_turn(incoming, run); !current) return current;
  auto text = platform::read_file_bounded(path, kDedicatedConversationMaxBytes);
  if (!text) return refuse(kDedicatedProjectionPersistedAuthorityMissing);
  auto stored = support::parse_page_json(*text);
  if (!stored) return refuse(kDedicatedProjectionPersistedAuthorityInvalid);
  // Whatever check fails on the stored document, the caller gets this one code, which tells it
  // apart from a mismatch in the payload.
  if (!check_current_turn(*stored, run)) {
    return refuse(kDedicatedProjectionPersistedCurrentTurnMismatch);
  }
  return {};
}

// Ascending by the member's text as bytes, stably; a missing or non-text key sorts first.
void sort_by_member(json& list, std::string_view key) {
  // The elements are moved out, so the list holds emptied values until the last line puts the
  // sorted ones back.
  std::vector<json> elements(std::make_move_iterator(list.begin()),
                             std::make_move_iterator(list.end()));
  const auto key_of = [key](const json& element) -> std::string_view {
    const std::string* text = string_at(element, {key});
    return text != nullptr ? std::string_view(*text) : std::string_view();
  };
  // Elements with equal keys keep their order, so an incoming element stays ahead of a stored one
  // appended after it. Comparing bytes gives time order as long as the times share one format, as
  // 2025-01-01T00:00:00Z and 2025-01-02T00:00:00Z do.
  std::ranges::stable_sort(elements,
                           [&](const json& a, const json& b) { return key_of(a) < key_of(b); });
  list = json(std::move(elements));
}

// Appends the stored elements whose id the result lacks; every stored element needs one.
Status append_missing(json& result, const json& stored, std::string_view id_key) {
  std::unordered_set<std::string> known;
  // An element of the result without a text id is left in place and just not remembered; only
  // stored elements are refused for that.
  for (const json& element : result) {
    if (const std::string* id = string_at(element, {id_key})) known.insert(*id);
  }
  for (const json& element : stored) {
    const std::string* id = string_at(element, {id_key});
    if (id == nullptr) return refuse(kDedicatedProjectionTurnRegression);
    // insert reports whether the id was new, so an id repeated in the stored list is added once:
    // result a with stored a, b, b becomes a, b.
    if (known.insert(*id).second) result.push_back(element);
  }
  return {};
}

support::Result<json, std::string> merge_into_stored(const json& stored, const json& receipt,
                                                     const json& incoming_checkpoint,
                                                     const RunAuthority& run) {
  // The stored document is the base, and only this turn's receipt and the "ostrel" checkpoint
  // change in it; other differences in the incoming document are not taken over.
  json result = stored;
  // The caller must have found the run's turn in the stored document already. The pointer is used
  // unchecked, and the chained operator[] would insert members if they were absent.
  json* turn = first_turn_with_id(result["conversation"]["reconciliation"]["turns"], run.turn_id);
  const json* ostrel = at(*turn, {"ostrel"});
  const std::string* state = ostrel != nullptr ? string_at(*ostrel, {"state"}) : nullptr;
  // Repeating a commit with the same two message ids returns the document unchanged, so the
  // message count is not raised twice. Different ids mean that another receipt already holds the
  // turn.
  if (state != nullptr && *state == "committed") {
    const auto same_member = [&](std::string_view key) {
      // A member missing on both sides counts as equal; one missing on a single side does not.
      const json* mine = at(*ostrel, {key});
      const json* theirs = at(receipt, {key});
      return (mine == nullptr && theirs == nullptr) ||
             (mine != nullptr && theirs != nullptr && *mine == *theirs);
    };
    if (same_member("userMessageId") && same_member("assistantMessageId")) return result;
    return refuse(kDedicatedProjectionReceiptConflict);
  }
  // A receipt with no text state, or a pending one, may be replaced; any other state is a
  // conflict. The state pointer leads into the old receipt, so it must not be used after the
  // assignment below.
  if (state != nullptr && *state != "pending") return refuse(kDedicatedProjectionReceiptConflict);
  (*turn)["ostrel"] = receipt;

  json checkpoint = incoming_checkpoint;
  // The incoming checkpoint is used whole only when none is stored. Otherwise the stored one is
  // advanced, since its count includes what was recorded before this turn.
  if (const json* kept = at(stored, {"conversation", "reconciliation", "checkpoints", "ostrel"})) {
    if (!string_is(*kept, {"conversationId"}, run.ostrel_conversation_id)) {
      return refuse(kDedicatedProjectionReceiptConflict);
    }
    // The turn adds its user message and its answer, hence two: a stored count of 4 becomes 6 even
    // if the incoming checkpoint says 10. The upper limit keeps the addition from wrapping, as the
    // maximum less one plus two would give 0.
    const json* count = at(*kept, {"messageCount"});
    if (count == nullptr || !count->is_number_unsigned() ||
        count->get<std::uint64_t>() > std::numeric_limits<std::uint64_t>::max() - 2) {
      return refuse(kDedicatedProjectionReceiptRegression);
    }
    // The checkpoint names the last message delivered, which is this turn's answer.
    checkpoint = *kept;
    checkpoint["messageCount"] = count->get<std::uint64_t>() + 2;
    checkpoint["lastMessageId"] = run.harness_assistant_message_id;
    // Without an incoming time the stored updatedAt stays.
    if (const json* updated = at(incoming_checkpoint, {"updatedAt"})) {
      checkpoint["updatedAt"] = *updated;
    }
  }
  json& reconciliation = result["conversation"]["reconciliation"];
  if (!reconciliation.is_object()) return refuse(kDedicatedProjectionReceiptRegression);
  // A missing checkpoints object is created, but a value of another type is refused and not
  // overwritten.
  if (!reconciliation.contains("checkpoints")) reconciliation["checkpoints"] = json::object();
  if (!reconciliation["checkpoints"].is_object()) {
    return refuse(kDedicatedProjectionReceiptRegression);
  }
  reconciliation["checkpoints"]["ostrel"] = std::move(checkpoint);
  return result;
}

support::Result<json, std::string> complete_from_stored(const json& stored, const json& incoming,
                                                        const RunAuthority& run) {
  // The stored document does not know this turn, so the incoming one is the base, and whatever
  // only the stored one has is added to it.
  json result = incoming;
  // The cast is allowed because result is a local mutable copy.
  json* turns = const_cast<json*>(at(result, {"conversation", "reconciliation", "turns"}));
  if (turns == nullptr || !turns->is_array()) return refuse(kDedicatedProjectionTurnRegression);
  // If the stored turns are missing or no array there is nothing to add, whereas the incoming
  // document must have an array.
  if (const json* kept = at(stored, {"conversation", "reconciliation", "turns"});
      kept != nullptr && kept->is_array()) {
    if (auto added = append_missing(*turns, *kept, "turnId"); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  // Appended turns stand at the end until this sort: incoming t3 plus stored t1 gives t3, t1, and
  // then t1, t3 by startedAt.
  sort_by_member(*turns, "startedAt");
  json* messages = const_cast<json*>(at(result, {"conversation", "messages"}));
  if (messages == nullptr || !messages->is_array()) {
    return refuse(kDedicatedProjectionTurnRegression);
  }
  if (const json* kept = at(stored, {"conversation", "messages"});
      kept != nullptr && kept->is_array()) {
    if (auto added = append_missing(*messages, *kept, "id"); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  sort_by_member(*messages, "createdAt");
  if (const json* evidence = at(stored, {"conversation", "terminalAgentActionEvidence"});
      evidence != nullptr && evidence->is_object()) {
    json& conversation = result["conversation"];
    if (!conversation.contains("terminalAgentActionEvidence")) {
      conversation["terminalAgentActionEvidence"] = json::object();
    }
    json& target = conversation["terminalAgentActionEvidence"];
    if (!target.is_object()) return refuse(kDedicatedProjectionTurnRegression);
    for (auto it = evidence->begin(); it != evidence->end(); ++it) {
      // For a key on both sides the incoming evidence stays, and only keys it lacks are copied.
      if (!target.contains(it.key())) target[it.key()] = it.value();
    }
  }
  // This runs on the completed document, after the stored turns have been added. Its value is only
  // tested for an error, because the caller writes the merged document out in any case.
  auto carried = carry_forward_reconciliation_receipts(stored, result, run.turn_id);
  if (!carried) return std::unexpected(std::move(carried).error());
  return result;
}

// The stages of one commit of a turn: a commit that failed may still be committed later
// (a repair from the journal's evidence), a committed one stays committed.
int commit_stage(const json* state) {
  // An absent state, one that is not text, or any other word ranks lowest, so "pending" gives 0,
  // below "failed" with 1 and "committed" with 2.
  if (state == nullptr || !state->is_string()) return 0;
  const std::string& text = state->get_ref<const std::string&>();
  return text == "committed" ? 2 : text == "failed" ? 1 : 0;
}

// A frontier write given up by the page (its wait is bounded) may still land after a newer
// stage of the same turn was written: it must not take the run's turn back from it.
Status check_stage_kept(const json& stored, const json& incoming, const RunAuthority& run) {
  const json* stored_turns = at(stored, {"conversation", "reconciliation", "turns"});
  const json* kept =
      stored_turns != nullptr ? first_turn_with_id(*stored_turns, run.turn_id) : nullptr;
  // A turn the stored document does not have yet has no stage to lose.
  if (kept == nullptr) return {};
  const json* incoming_turns = at(incoming, {"conversation", "reconciliation", "turns"});
  const json* turn =
      incoming_turns != nullptr ? first_turn_with_id(*incoming_turns, run.turn_id) : nullptr;
  // The stored document knows the turn, so a payload without it would drop it and counts as going
  // back.
  if (turn == nullptr) return refuse(kDedicatedProjectionStageRegression);
  // The two sides are compared separately, so progress on one cannot make up for a loss on the
  // other. Stored "committed" against incoming "failed" is 1 < 2 and refused; "failed" followed by
  // "committed" passes, and so does an equal stage.
  for (std::string_view side : {"pi", "harness"}) {
    if (commit_stage(at(*turn, {side, "state"})) < commit_stage(at(*kept, {side, "state"}))) {
      return refuse(kDedicatedProjectionStageRegression);
    }
  }
  return {};
}

Status check_mode_under_stripe(const DedicatedSaveServices& services,
                               const DedicatedSaveRequest& request, std::string_view mode,
                               const std::filesystem::path& target, const json& payload) {
  // Runs while the save holds its stripe and before the stored document is loaded for merging.
  // Success means that the run and outbox values the mode needs are present, which the caller
  // relies on when it dereferences the run.
  const auto& run = request.run_authority;
  if (mode == kSaveModeLifecycle) {
    // A lifecycle save that brings a run or outbox id is refused, so such evidence is not silently
    // ignored.
    if (run || request.outbox_item_id || request.outbox_conversation_id) {
      return refuse(kDedicatedProjectionModeInvalid);
    }
    return {};
  }
  // The checks of this mode were made before the stripe was taken.
  if (mode == kSaveModeAdmittedPreFrontier) return {};
  if (mode == kSaveModeActivePreFrontier) {
    if (!run) return refuse(kDedicatedProjectionAuthorityMissing);
    if (run->journey_id != request.journey_id || run->generation != request.generation) {
      return refuse(kDedicatedProjectionAuthorityMismatch);
    }
    // The comparisons with the request come first, as they need no service call.
    if (auto staged = services.verify_staged_turn(*run); !staged) return staged;
    // This reads the target file, so an active save needs a document already stored with the same
    // current turn; it cannot create the first one.
    return check_persisted_current_turn(target, payload, *run);
  }
  if (mode == kSaveModePostFrontier) {
    // All three values are needed, and the outbox call below dereferences both ids on the strength
    // of this check.
    if (!run || !request.outbox_item_id || !request.outbox_conversation_id) {
      return refuse(kDedicatedProjectionAuthorityMissing);
    }
    if (run->journey_id != request.journey_id || run->generation != request.generation) {
      return refuse(kDedicatedProjectionAuthorityMismatch);
    }
    if (auto correlation = turn_journal::check_turn_correlation_authority(run->correlation);
        !correlation) {
      return correlation;
    }
    // The turn may stand anywhere in the list, not only at the end, so a receipt can still be
    // saved after a later turn has been added.
    if (auto turn = find_reconciliation_turn(payload, *run); !turn) return turn;
    return services.verify_outbox_item(*run, *request.outbox_item_id,
                                       *request.outbox_conversation_id);
  }
  // An unknown mode text ends here, before anything is merged or published.
  return refuse(kDedicatedProjectionModeInvalid);
}

}  // namespace

// The thread id must appear twice in the document, as the conversation's id and as the live
// identity's harnessConversationId. A missing live identity, a run at odds with its correlation
// and a differing member all give the same code.
Status check_live_identity_authority(const json& document, const RunAuthority& run) {
  const json* live = at(document, {"conversation", "liveIdentity"});
  if (live == nullptr || !run_matches_correlation(run)) {
    return refuse(kDedicatedProjectionAuthorityMismatch);
  }
  // This cannot throw, because the lookup above has already gone through "conversation".
  const json& conversation = document.at("conversation");
  const bool matches =
      string_is(conversation, {"journeyId"}, run.journey_id) &&
      string_is(conversation, {"id"}, run.thread_id) &&
      string_is(*live, {"journeyId"}, run.journey_id) &&
      string_is(*live, {"harnessConversationId"}, run.thread_id) &&
      unsigned_is(*live, {"generation"}, run.generation) &&
      string_is(*live, {"piSessionId"}, run.pi_session_id) &&
      string_is(*live, {"piSessionFile"}, run.pi_session_file) &&
      string_is(*live, {"ostrelConversationId"}, run.ostrel_conversation_id) &&
      string_is(*live, {"activationReceiptActivatedAt"}, run.activation_receipt_activated_at);
  if (!matches) return refuse(kDedicatedProjectionAuthorityMismatch);
  return {};
}

Status find_reconciliation_turn(const json& document, const RunAuthority& run) {
  if (auto live = check_live_identity_authority(document, run); !live) return live;
  const json* turns = at(document, {"conversation", "reconciliation", "turns"});
  if (turns == nullptr || !turns->is_array() || turns->empty()) {
    return refuse(kDedicatedProjectionAuthorityMismatch);
  }
  // Only the first turn with the id is tried. If its run id or message ids differ the check fails,
  // even when a later duplicate would match.
  const json* turn = first_turn_with_id(*turns, run.turn_id);
  if (turn == nullptr || !turn_is_runs(*turn, run)) {
    return refuse(kDedicatedProjectionAuthorityMismatch);
  }
  return {};
}

// The current turn is the last array element. With turns t1, t2 a run of t1 is found but refused
// here, and a run of t2 passes.
Status check_current_turn(const json& document, const RunAuthority& run) {
  if (auto found = find_reconciliation_turn(document, run); !found) return found;
  const json& turns = document.at("conversation").at("reconciliation").at("turns");
  if (!turn_is_runs(turns.back(), run)) return refuse(kDedicatedProjectionCurrentTurnMismatch);
  return {};
}

support::Result<json, std::string> merge_dedicated_conversation_receipts(const json& stored,
                                                                         const json& incoming,
                                                                         const RunAuthority& run) {
  // The stored document has to match the run's live identity but may lack its turn; the incoming
  // one must have both.
  if (auto live = check_live_identity_authority(stored, run); !live) {
    return std::unexpected(std::move(live).error());
  }
  if (auto found = find_reconciliation_turn(incoming, run); !found) {
    return std::unexpected(std::move(found).error());
  }
  const json* receipt =
      at(*first_turn_with_id(incoming.at("conversation").at("reconciliation").at("turns"),
                             run.turn_id),
         {"ostrel"});
  // The receipt must be committed and name the run's own two messages, so a receipt of another
  // turn cannot be merged under this turn's id.
  if (receipt == nullptr || !string_is(*receipt, {"state"}, "committed") ||
      !string_is(*receipt, {"userMessageId"}, run.harness_user_message_id) ||
      !string_is(*receipt, {"assistantMessageId"}, run.harness_assistant_message_id) ||
      string_at(*receipt, {"committedAt"}) == nullptr) {
    return refuse(kDedicatedProjectionReceiptAuthorityMismatch);
  }
  const json* checkpoint =
      at(incoming, {"conversation", "reconciliation", "checkpoints", "ostrel"});
  // The incoming checkpoint must end at this run's answer. updatedAt may be missing, but if
  // present it has to be text, since it can be copied into the stored checkpoint.
  if (checkpoint == nullptr ||
      !string_is(*checkpoint, {"conversationId"}, run.ostrel_conversation_id) ||
      !string_is(*checkpoint, {"lastMessageId"}, run.harness_assistant_message_id) ||
      !at(*checkpoint, {"messageCount"}) ||
      !at(*checkpoint, {"messageCount"})->is_number_unsigned() ||
      (at(*checkpoint, {"updatedAt"}) != nullptr && !at(*checkpoint, {"updatedAt"})->is_string())) {
    return refuse(kDedicatedProjectionReceiptAuthorityMismatch);
  }
  const json* stored_turns = at(stored, {"conversation", "reconciliation", "turns"});
  // This test also guarantees the turn that merge_into_stored uses without checking.
  if (stored_turns != nullptr && first_turn_with_id(*stored_turns, run.turn_id) != nullptr) {
    return merge_into_stored(stored, *receipt, *checkpoint, run);
  }
  return complete_from_stored(stored, incoming, run);
}

// A lifecycle save proves nothing about a run, so it may not be what moves the document to
// another Pi session, session file, companion conversation or activation: when the thread's
// authority knows the generation, each of these the live identity names must be its.
Status check_lifecycle_identity(const DedicatedSaveServices& services, std::string_view journey_id,
                                std::string_view thread, std::uint64_t generation,
                                const json& live) {
  auto authority =
      resolve_conversation_thread_authority(services.app_data_root, journey_id, thread);
  if (!authority) return {};  // a thread with no authority has nothing a save could move
  const json* generations = support::member(*authority, "generations");
  const json* entry =
      generations == nullptr ? nullptr : find_generation_entry(generation, *generations);
  // A generation the authority does not list has no recorded identity to compare with, so the save
  // passes.
  if (entry == nullptr) return {};
  const auto same = [&](std::initializer_list<std::string_view> in_live,
                        std::initializer_list<std::string_view> in_entry) {
    const json* stated = at(live, in_live);
    const json* recorded = at(*entry, in_entry);
    // A member the live identity leaves out is accepted; one it states must be recorded with the
    // same value. A stated piSessionFile with none recorded is therefore refused.
    return stated == nullptr || (recorded != nullptr && *stated == *recorded);
  };
  // The activation time is a direct member of the live identity but lies inside activationReceipt
  // in the authority's entry.
  if (!same({"piSessionId"}, {"piSessionId"}) || !same({"piSessionFile"}, {"piSessionFile"}) ||
      !same({"ostrelConversationId"}, {"ostrelConversationId"}) ||
      !same({"activationReceiptActivatedAt"}, {"activationReceipt", "activatedAt"})) {
    return refuse(kDedicatedProjectionAuthorityMismatch);
  }
  return {};
}

Status save_dedicated_journey_conversation(const DedicatedSaveServices& services,
                                           const DedicatedSaveRequest& request) {
  // The size is checked before parsing, so an oversized payload costs no parse.
  if (auto sized = check_dedicated_save_size(request.payload); !sized) return sized;
  auto parsed = support::parse_page_json(request.payload);
  if (!parsed) return refuse(kDedicatedProjectionInvalid);
  json payload = std::move(*parsed);
  const std::string* thread_id =
      string_at(payload, {"conversation", "liveIdentity", "harnessConversationId"});
  if (thread_id == nullptr) return refuse(kDedicatedProjectionAuthorityMissing);
  // A copy is needed because the pointer leads into payload, which the carry-forward steps further
  // down may change.
  const std::string thread = *thread_id;
  // The thread comes from the payload while the Journey and generation come from the request.
  // Building the path also validates both ids.
  auto target = dedicated_conversation_generation_path(services.app_data_root, request.journey_id,
                                                       thread, request.generation);
  if (!target) return std::unexpected(std::move(target).error());
  const json& live = payload.at("conversation").at("liveIdentity");
  // The payload must agree with the request that chose the target, or a document could land in the
  // file of another Journey or generation.
  if (!string_is(live, {"journeyId"}, request.journey_id) ||
      !unsigned_is(live, {"generation"}, request.generation) ||
      string_at(live, {"activationReceiptActivatedAt"}) == nullptr) {
    return refuse(kDedicatedProjectionAuthorityMismatch);
  }
  // A request without a mode gets the lifecycle checks, which allow no run and no outbox ids.
  const std::string mode = request.mode.value_or(std::string(kSaveModeLifecycle));
  if (mode == kSaveModeLifecycle) {
    if (auto kept = check_lifecycle_identity(services, request.journey_id, thread,
                                             request.generation, live);
        !kept) {
      return kept;
    }
  }

  // The journal's stripe of the Journey can be the very stripe of this save, so the run's
  // journal record is looked at before the save's stripe is taken.
  if (mode == kSaveModeAdmittedPreFrontier) {
    const auto& run = request.run_authority;
    if (!run) return refuse(kDedicatedProjectionAuthorityMissing);
    // This mode carries a run but no outbox ids; having either one is treated as a mismatch.
    if (run->journey_id != request.journey_id || run->generation != request.generation ||
        request.outbox_item_id || request.outbox_conversation_id) {
      return refuse(kDedicatedProjectionAuthorityMismatch);
    }
    // The run is verified first, then the payload is held against it, and only then is the journal
    // asked whether the turn is still running.
    if (auto verified = services.verify_run_authority(*run); !verified) return verified;
    if (auto current = check_current_turn(payload, *run); !current) return current;
    const turn_journal::TurnJournalAccess journal{services.stripes, services.app_data_root};
    if (auto running = turn_journal::require_running_turn_record(
            journal, request.journey_id, turn_journal::turn_journal_authority_from_run(*run));
        !running) {
      return running;
    }
  }

  // Held until the function returns, so the stored text read below is still the one being replaced
  // when the new text is published.
  auto stripe =
      lock_journey_projection_stripe(services.stripes, request.journey_id, request.generation);
  if (!stripe) return refuse(kDedicatedProjectionUnavailable);
  if (auto checked = check_mode_under_stripe(services, request, mode, *target, payload); !checked) {
    return checked;
  }

  auto stored_text = load_dedicated_journey_conversation(services.app_data_root, request.journey_id,
                                                         thread, request.generation);
  if (!stored_text) return std::unexpected(std::move(stored_text).error());
  std::string bytes;
  if (!stored_text->has_value()) {
    // With nothing stored there is nothing to merge, and the payload is written byte for byte as
    // it came.
    bytes = request.payload;
  } else {
    auto stored = support::parse_page_json(**stored_text);
    // A stored document that does not parse stops the save, since overwriting it would lose
    // whatever it held.
    if (!stored) return refuse(kDedicatedProjectionInvalid);
    if (mode == kSaveModeAdmittedPreFrontier || mode == kSaveModeActivePreFrontier) {
      // Both pre-frontier modes have been refused without a run by now, so the dereference holds.
      // The check comes before the carry-forward, while payload is still as it was sent.
      if (auto kept = check_stage_kept(*stored, payload, *request.run_authority); !kept) {
        return kept;
      }
    }
    if (mode == kSaveModePostFrontier) {
      auto merged = merge_dedicated_conversation_receipts(*stored, payload, *request.run_authority);
      if (!merged) return std::unexpected(std::move(merged).error());
      bytes = support::write_json_compact(*merged);
    } else {
      // Both steps work on payload in place and report whether they changed it, so both must have
      // run before the text to write is chosen.
      auto messages = carry_forward_conversation_messages(*stored, payload);
      if (!messages) return std::unexpected(std::move(messages).error());
      auto receipts = carry_forward_reconciliation_receipts(*stored, payload, std::nullopt);
      if (!receipts) return std::unexpected(std::move(receipts).error());
      // If neither step changed anything the original text is written, which keeps its spacing and
      // member order; a changed payload is written anew in compact form.
      bytes = (*messages || *receipts) ? support::write_json_compact(payload) : request.payload;
    }
    // Merging can make the document larger than the payload that passed the first check, so the
    // final text is measured again.
    if (auto sized = check_dedicated_save_size(bytes); !sized) return sized;
  }
  // The target is touched only here, so every refusal above leaves the stored document as it was.
  if (auto published =
          durably_publish_json(*target, bytes, services.stripes.next_publish_sequence());
      !published) {
    return refuse(kDedicatedProjectionUnavailable);
  }
  return {};
}

}  // namespace tesselin::conversations
