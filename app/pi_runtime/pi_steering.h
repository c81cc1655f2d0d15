// Steering: one more message of the user handed to the Pi of a running turn, and Pi's
// answer to it. The work is cut in two so the desktop command lock can be let go before the
// wait for Pi's answer, which would otherwise hold every other command for up to 2 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "pi_runtime/pi_process_state.h"
#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

struct PiRpcResponseWaiters;  // pi_rpc_channel.h

struct SteeringRequest {
  std::string schema_version;
  std::string request_id;
  std::uint64_t sequence = 0;
  std::string text;
  turn_journal::RunAuthority run_authority;
};

// The object form, or an array of the five values in declared order; unknown keys are
// ignored. A sequence beyond 8 bits fails here.
support::Result<SteeringRequest> read_steering_request(const nlohmann::json& value);

enum class SteeringStatus { waiting, pending, accepted };

// The line went to Pi (now or by an earlier request with the same id): its answer is
// awaited on these waiters.
struct SteeringSent {
  std::shared_ptr<PiRpcResponseWaiters> waiters;
};
using SteeringStart = std::variant<SteeringStatus, SteeringSent>;

// Everything up to and including the write: the contract, the authority (the conversations'
// check, given by the caller), the line, the registry lookup and the exact turn. The caller
// holds the desktop command lock.
support::Result<SteeringStart, std::string> start_pi_steering(
    PiProcessState& state, const SteeringRequest& request,
    const std::function<support::Result<void, std::string>(const turn_journal::RunAuthority&)>&
        verify_authority);

// Waits at most `timeout` for Pi's answer to the request id. The answer stays stored, so a
// repeated request answers from it at once. Takes no lock but the waiters'.
support::Result<SteeringStatus, std::string> await_pi_steering_answer(
    PiRpcResponseWaiters& waiters, const std::string& request_id,
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

// {requestId, sequence, status}.
nlohmann::ordered_json steering_result(const SteeringRequest& request, SteeringStatus status);

}  // namespace tesselin::pi_runtime
