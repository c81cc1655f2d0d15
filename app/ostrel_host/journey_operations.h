// Journey changes asked of the bound home's host, and the sentences for its refusals.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_calls.h"
#include "ostrel_host/host_client.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

// The error name of the host's refusals of a Journey method.
inline constexpr std::string_view kJourneyRefusalName = "JourneyCallRejectedError";

// Sends {"request": request} as `method` ("addJourney", "updateJourney", "moveJourney",
// "deleteJourneyWithRecords", "setJourneyProjectPath", "previewJourneyDeletion") for the
// bound home and answers the host's answer unchanged; a failure is
// journey_rejection_message of it, or the binding's sentence.
support::Result<nlohmann::json, std::string> call_ostrel_journey_operation(
    const HostAccess& host, std::string_view method, const nlohmann::json& request);

// A failed Journey method: its sentence, and whether the host may have made the change all
// the same (it took the request and then ran out of time, stopped or broke the protocol).
struct JourneyCallFailure {
  std::string text;
  bool outcome_uncertain = false;
};

// call_ostrel_journey_operation, telling a failure after which the change may have
// happened from one after which it certainly did not.
support::Result<nlohmann::json, JourneyCallFailure> call_ostrel_journey_operation_checked(
    const HostAccess& host, std::string_view method, const nlohmann::json& request);

// The user's sentence for a failed Journey method: the host's reason read for a
// JourneyCallRejectedError, ostrel_host_error_text for every other failure.
std::string journey_rejection_message(const OstrelHostError& error);

// Every "," becomes ", ".
std::string space_after_commas(std::string_view text);

// True when `object` has a key that is not one of `allowed` (compared exactly).
bool has_key_outside(const nlohmann::json& object, std::initializer_list<std::string_view> allowed);

}  // namespace tesselin::ostrel_host
