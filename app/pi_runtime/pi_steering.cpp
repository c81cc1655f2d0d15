/*
 * Carries a steering message from its JSON form to the Pi child and turns Pi's answer into a
 * result. start_pi_steering checks the request, finds the child under the registry lock and writes
 * the line after letting that lock go. It yields either a status, when there is nothing to wait
 * for, or the waiters to pass to await_pi_steering_answer. The request id ties the written line to
 * the stored answer, so a repeated request meets the same answer.
 */
#include "pi_runtime/pi_steering.h"

#include <nlohmann/json.hpp>

#include "pi_runtime/pi_rpc_channel.h"
#include "support/json_fields.h"

namespace tesselin::pi_runtime {
namespace {

// The array form has no names, so its length must be exactly this and the position alone tells
// which value is which.
constexpr std::size_t kSteeringFields = 5;

// Accepts whole numbers from 0 to 255. 1.5 fails by type, 256 and -1 by value.
support::Result<std::uint64_t> read_sequence(const nlohmann::json& value) {
  if (!value.is_number_integer()) return support::fail("json_wrong_type");
  // Unsigned values get their own branch: one above the signed 64-bit maximum would turn negative
  // if read as signed.
  if (value.is_number_unsigned()) {
    const auto sequence = value.get<std::uint64_t>();
    if (sequence > 255) return support::fail("json_bad_value");
    return sequence;
  }
  // A signed value can be positive too, for example a JSON number built from a C++ int, so both
  // ends are checked here.
  const auto sequence = value.get<std::int64_t>();
  if (sequence < 0 || sequence > 255) return support::fail("json_bad_value");
  return static_cast<std::uint64_t>(sequence);
}

support::Result<std::string> read_text(const nlohmann::json& value) {
  if (!value.is_string()) return support::fail("json_wrong_type");
  return value.get<std::string>();
}

// Puts the array index in front of where the inner reader failed: context "runId" at index 4
// becomes "[4].runId", and an empty context becomes "[4]".
support::Error at_position(std::size_t index, support::Error error) {
  error.context = "[" + std::to_string(index) + "]" +
                  (error.context.empty() ? std::string() : "." + error.context);
  return error;
}

// Compares each id of the turn, not just the run, so a message meant for an earlier turn or
// session is told apart. A held text that is missing or not a string reads as empty.
bool same_turn(const nlohmann::ordered_json& held, const turn_journal::RunAuthority& asked) {
  const auto text = [&](const char* key) -> std::string {
    const auto found = held.find(key);
    return found != held.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto generation = held.find("generation");
  return text("journeyId") == asked.journey_id && text("runId") == asked.run_id &&
         text("turnId") == asked.turn_id && text("threadId") == asked.thread_id &&
         generation != held.end() && generation->is_number_unsigned() &&
         generation->get<std::uint64_t>() == asked.generation &&
         text("piSessionId") == asked.pi_session_id &&
         text("ostrelConversationId") == asked.ostrel_conversation_id &&
         text("harnessUserMessageId") == asked.harness_user_message_id &&
         text("harnessAssistantMessageId") == asked.harness_assistant_message_id;
}

}  // namespace

support::Result<SteeringRequest> read_steering_request(const nlohmann::json& value) {
  SteeringRequest request;
  if (value.is_array()) {
    // The error carries the length found: four values give "json_missing_key" with "[4]", six give
    // "json_too_many_elements" with "[6]".
    if (value.size() != kSteeringFields) {
      return support::fail(
          value.size() > kSteeringFields ? "json_too_many_elements" : "json_missing_key",
          "[" + std::to_string(value.size()) + "]");
    }
    // The values are read in order and the first bad one ends the reading, so the error names the
    // lowest failing position.
    auto version = read_text(value[0]);
    if (!version) return std::unexpected(at_position(0, std::move(version).error()));
    auto id = read_text(value[1]);
    if (!id) return std::unexpected(at_position(1, std::move(id).error()));
    auto sequence = read_sequence(value[2]);
    if (!sequence) return std::unexpected(at_position(2, std::move(sequence).error()));
    auto text = read_text(value[3]);
    if (!text) return std::unexpected(at_position(3, std::move(text).error()));
    auto authority = turn_journal::read_run_authority(value[4]);
    if (!authority) return std::unexpected(at_position(4, std::move(authority).error()));
    return SteeringRequest{std::move(*version), std::move(*id), *sequence, std::move(*text),
                           std::move(*authority)};
  }
  // Fills `request` in place. A failed read returns the error, so a half-filled request does not
  // get out.
  auto read = support::read_record(
      value, support::UnknownKeys::ignore,
      support::required("schemaVersion", request.schema_version),
      support::required("requestId", request.request_id),
      support::required("sequence", request.sequence, read_sequence),
      support::required("text", request.text),
      support::required("runAuthority", request.run_authority, turn_journal::read_run_authority));
  if (!read) return std::unexpected(std::move(read).error());
  return request;
}

support::Result<SteeringStart, std::string> start_pi_steering(
    PiProcessState& state, const SteeringRequest& request,
    const std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&)>&
        verify_authority) {
  // Narrower than the decoding: sequences 0 and 9 are read without error but refused here.
  if (request.schema_version != "0.1.0" || request.sequence < 1 || request.sequence > 8) {
    return std::unexpected(std::string("Steering request contract is invalid."));
  }
  if (auto verified = verify_authority(request.run_authority); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  // Also checks the id and the text, so a request that could not be written fails before the
  // registry is locked.
  auto line = build_pi_steer_command(request.request_id, request.text);
  if (!line) return std::unexpected(std::move(line).error());

  const turn_journal::RunAuthority& asked = request.run_authority;
  const PiInvocationLease lease{asked.journey_id, asked.run_id};
  // Declared outside the block so that the shared handle outlives the registry lock and keeps the
  // child's state alive during the write, even if the entry is removed meanwhile.
  std::shared_ptr<PiChildHandle> child;
  {
    auto registry = state.registry.lock();
    if (!registry) return std::unexpected(std::string("Could not access the Pi process registry."));
    const auto snapshot = snapshot_pi_leases(**registry);
    // Points into `snapshot`, so it must not be used after this block.
    const nlohmann::ordered_json* record = nullptr;
    for (const auto& entry : snapshot["entries"]) {
      // Journey and run alone pick the entry. The other ids are compared afterwards, which gives a
      // wrong turn a different message from a run that is not there.
      if (entry["authority"]["journeyId"] == asked.journey_id &&
          entry["authority"]["runId"] == asked.run_id) {
        record = &entry;
        break;
      }
    }
    // Nothing keeps a message for a run that is not there, so the page must hear that it
    // was lost rather than that it waits.
    if (record == nullptr) {
      return std::unexpected(std::string(find_targeted_pi_invocation(PiLookupFailure::missing)));
    }
    if (!same_turn((*record)["authority"], asked)) {
      return std::unexpected(
          std::string("Steering authority does not match the exact active turn."));
    }
    // An ended or finalizing run is refused before the reserved phase is looked at; otherwise a
    // lease that ended while reserved would be reported as waiting.
    const std::string terminal = (*record)["terminalState"].get<std::string>();
    const std::string phase = (*record)["leasePhase"].get<std::string>();
    if (terminal != to_json_name(PiInvocationTerminalState::open) ||
        phase == to_json_name(PiLeasePhase::finalizing)) {
      return std::unexpected(
          std::string(find_targeted_pi_invocation(PiLookupFailure::not_running)));
    }
    // No line has been written at this point, so the message is not with Pi and the request has to
    // be made again.
    if (phase == to_json_name(PiLeasePhase::reserved)) return SteeringStatus::waiting;
    auto running = running_pi_child(**registry, lease);
    if (!running) return std::unexpected(std::string(find_targeted_pi_invocation(running.error())));
    child = std::move(*running);
  }
  // Written after the registry lock is released, so a slow pipe does not hold up others who need
  // the registry.
  auto sent = send_pi_steer_line(*child, request.request_id, *line);
  if (!sent) return std::unexpected(std::move(sent).error());
  // Both a fresh write and an earlier one with this id go on to the waiters; a repeat therefore
  // awaits the first write's answer and does not send the text twice.
  if (*sent == PiSteerSend::not_yet) return SteeringStatus::waiting;
  return SteeringSent{child->waiters};
}

support::Result<SteeringStatus, std::string> await_pi_steering_answer(
    PiRpcResponseWaiters& waiters, const std::string& request_id,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(waiters.mutex);
  // The condition is tested before sleeping, so a stored answer is found even with a timeout of
  // zero. Answers to other ids wake the wait, fail the test and let it sleep on for the time left.
  const bool answered = waiters.changed.wait_for(
      lock, timeout, [&] { return waiters.responses.contains(request_id); });
  // Running out of time is a status and not an error, since Pi may still answer.
  if (!answered) return SteeringStatus::pending;
  // A reference into the shared map, valid because `lock` is held until the function returns.
  const PiRpcResponse& response = waiters.responses.at(request_id);
  // The command must match as well: a successful response to something else under this id counts
  // as a rejection.
  if (response.command == "steer" && response.success) return SteeringStatus::accepted;
  return std::unexpected(response.error.value_or(std::string("Pi rejected the Steering message.")));
}

nlohmann::ordered_json steering_result(const SteeringRequest& request, SteeringStatus status) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["requestId"] = request.request_id;
  result["sequence"] = request.sequence;
  // Whatever is neither accepted nor pending is written as "waiting".
  result["status"] = status == SteeringStatus::accepted  ? "accepted"
                     : status == SteeringStatus::pending ? "pending"
                                                         : "waiting";
  return result;
}

}  // namespace tesselin::pi_runtime
