/*
 * Keeps a whole-document save from losing what the stored file already holds: older messages,
 * action evidence, committed delivery receipts and the delivery checkpoint. The two carry-forward
 * functions read the stored document, edit the incoming one in place and return whether they
 * changed it, or a refusal code. They share the comparisons above them, which decide when two JSON
 * values or two turns count as the same. An incoming document may already be partly edited when an
 * error comes back, so it must be dropped then and not written.
 */
#include "conversations/dedicated_save_carry_forward.h"

#include <initializer_list>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/dedicated_conversation_file.h"
#include "support/json_members.h"

namespace tesselin::conversations {
using support::at;

namespace {

using nlohmann::json;

using Merge = support::Result<bool, std::string>;

// Copies the code into an owned string, the error type of every result here.
Merge fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Equal as JSON values: 1 and 1.0 differ, an integer read signed or unsigned does not.
bool same_json(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // The library's own == converts between number types and would hold 1 equal to 1.0, which is
    // why numbers are compared by hand.
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      // The sign is tested before the cast: -1 cast to unsigned becomes 2^64 - 1 and would
      // otherwise equal that number.
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b is enough to prove that b has no extra key.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// An optional member compared: two absent members are equal.
bool same_member(const json& a, const json& b, std::initializer_list<std::string_view> keys) {
  const json* x = at(a, keys);
  const json* y = at(b, keys);
  // One side is null here, so the pointers are equal only when both members are absent; a present
  // member never equals an absent one.
  if (x == nullptr || y == nullptr) return x == y;
  return same_json(*x, *y);
}

// turnId is left out because callers have already paired the turns by it. What remains catches a
// turn id reused for another run or other messages.
bool same_turn_identity(const json& a, const json& b) {
  return same_member(a, b, {"runId"}) && same_member(a, b, {"harness", "userMessageId"}) &&
         same_member(a, b, {"harness", "assistantMessageId"});
}

// Returns the first turn with this id, or null. The pointer goes into the array and holds only
// while no turn is added or removed.
json* incoming_turn(json& turns, const std::string& turn_id) {
  for (json& turn : turns) {
    const json* id = at(turn, {"turnId"});
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == turn_id) {
      return &turn;
    }
  }
  return nullptr;
}

bool is_committed(const json& turn) {
  const json* state = at(turn, {"ostrel", "state"});
  return state != nullptr && state->is_string() &&
         state->get_ref<const std::string&>() == "committed";
}

}  // namespace

// Puts stored messages in front of the incoming ones. From its first message on, the incoming list
// decides: stored m1 m2 m3 with incoming m2 m4 gives m1 m2 m4. If that first message is not
// stored, every stored message whose id was not sent goes in front; an empty incoming list takes
// the whole stored one.
Merge carry_forward_conversation_messages(const json& stored, json& incoming) {
  json* messages = at(incoming, {"conversation", "messages"});
  if (messages == nullptr || !messages->is_array()) return fail(kDedicatedProjectionInvalid);
  // Collected before any merging, so the set names only messages the front end sent; the evidence
  // step below depends on that.
  std::unordered_set<std::string> ids;
  for (const json& message : *messages) {
    const json* id = at(message, {"id"});
    if (id != nullptr && id->is_string()) ids.insert(id->get<std::string>());
  }
  const auto carried_id = [&ids](const json& message) {
    const json* id = at(message, {"id"});
    return id != nullptr && id->is_string() && ids.contains(id->get_ref<const std::string&>());
  };

  bool changed = false;
  const json* kept = at(stored, {"conversation", "messages"});
  if (kept != nullptr && kept->is_array() && !kept->empty()) {
    std::optional<json> merged;
    if (messages->empty()) {
      merged = *kept;
    } else {
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < kept->size(); ++i) {
        if (same_member((*kept)[i], messages->front(), {"id"})) {
          first = i;
          break;
        }
      }
      if (!first) {
        merged = json::array();
        for (const json& message : *kept) {
          if (!carried_id(message)) merged->push_back(message);
        }
      } else if (*first > 0) {
        merged = json::array();
        for (std::size_t i = 0; i < *first; ++i) merged->push_back((*kept)[i]);
      }
      if (merged) {
        for (const json& message : *messages) merged->push_back(message);
      }
    }
    // The merged list ends with the whole incoming list, so equal sizes mean nothing was added and
    // the document is reported as unchanged.
    if (merged && merged->size() != messages->size()) {
      *messages = std::move(*merged);
      changed = true;
    }
  }

  const json* evidence = at(stored, {"conversation", "terminalAgentActionEvidence"});
  if (evidence != nullptr && evidence->is_object()) {
    json& conversation = incoming["conversation"];
    const json* present = at(conversation, {"terminalAgentActionEvidence"});
    // Works on a copy that is written back only if an entry was added. Messages just carried
    // forward are not in ids, so their stored evidence comes along with them.
    json result = present != nullptr && present->is_object() ? *present : json::object();
    bool added = false;
    for (auto it = evidence->begin(); it != evidence->end(); ++it) {
      // The incoming document decides the evidence of every message it carries.
      if (ids.contains(it.key()) || result.contains(it.key())) continue;
      result[it.key()] = *it;
      added = true;
    }
    if (added) {
      conversation["terminalAgentActionEvidence"] = std::move(result);
      changed = true;
    }
  }
  return changed;
}

// Checks every stored turn before copying anything, so a missing or altered turn is refused with
// incoming untouched. The excluded turn is skipped entirely: it may be absent or differ, and its
// receipt is not carried.
Merge carry_forward_reconciliation_receipts(const json& stored, json& incoming,
                                            std::optional<std::string_view> excluded_turn_id) {
  const json* stored_turns = at(stored, {"conversation", "reconciliation", "turns"});
  if (stored_turns == nullptr || !stored_turns->is_array()) return false;
  json* turns = at(incoming, {"conversation", "reconciliation", "turns"});
  if (turns == nullptr || !turns->is_array()) return fail(kDedicatedProjectionTurnRegression);

  std::vector<const json*> committed;
  for (const json& turn : *stored_turns) {
    const json* id = at(turn, {"turnId"});
    if (id == nullptr || !id->is_string()) return fail(kDedicatedProjectionTurnRegression);
    const std::string& turn_id = id->get_ref<const std::string&>();
    if (excluded_turn_id && turn_id == *excluded_turn_id) continue;
    const json* match = incoming_turn(*turns, turn_id);
    if (match == nullptr || !same_turn_identity(turn, *match)) {
      return fail(kDedicatedProjectionTurnRegression);
    }
    if (is_committed(turn)) committed.push_back(&turn);
  }
  // Without a committed receipt to carry, the checkpoint is left alone as well.
  if (committed.empty()) return false;

  bool changed = false;
  for (const json* turn : committed) {
    json* match = incoming_turn(*turns, (*turn)["turnId"].get<std::string>());
    if (match == nullptr || !same_turn_identity(*turn, *match)) {
      return fail(kDedicatedProjectionReceiptRegression);
    }
    // A committed receipt is final: the incoming copy must equal it in full, so even another
    // committedAt is a conflict. Any other incoming receipt, or none, is replaced by the stored
    // one.
    if (is_committed(*match)) {
      if (!same_json((*match)["ostrel"], (*turn)["ostrel"])) {
        return fail(kDedicatedProjectionReceiptConflict);
      }
      continue;
    }
    (*match)["ostrel"] = (*turn)["ostrel"];
    changed = true;
  }

  const json* checkpoint = at(stored, {"conversation", "reconciliation", "checkpoints", "ostrel"});
  if (checkpoint != nullptr) {
    const json* count = at(*checkpoint, {"messageCount"});
    json* reconciliation = at(incoming, {"conversation", "reconciliation"});
    if (count == nullptr || !count->is_number_unsigned() || reconciliation == nullptr ||
        !reconciliation->is_object()) {
      return fail(kDedicatedProjectionReceiptRegression);
    }
    json& checkpoints = (*reconciliation)["checkpoints"];
    if (checkpoints.is_null()) checkpoints = json::object();
    if (!checkpoints.is_object()) return fail(kDedicatedProjectionReceiptRegression);
    const json* present = at(checkpoints, {"ostrel"});
    const json* present_count = present == nullptr ? nullptr : at(*present, {"messageCount"});
    // The checkpoint must not move back. With 10 stored, an incoming 12 stays and 8 is replaced;
    // an incoming 10 stays only if the rest is identical, otherwise the stored one wins the tie.
    const bool keep = present_count != nullptr && present_count->is_number_unsigned() &&
                      (present_count->get<std::uint64_t>() > count->get<std::uint64_t>() ||
                       (present_count->get<std::uint64_t>() == count->get<std::uint64_t>() &&
                        same_json(*present, *checkpoint)));
    if (!keep) {
      checkpoints["ostrel"] = *checkpoint;
      changed = true;
    }
  }
  return changed;
}

// Needs only the text, so it can run before parsing; a payload of exactly the bound passes.
support::Result<void, std::string> check_dedicated_save_size(std::string_view payload) {
  if (payload.size() > kDedicatedConversationMaxBytes) {
    return std::unexpected(std::string(kDedicatedProjectionInvalid));
  }
  return {};
}

}  // namespace tesselin::conversations
