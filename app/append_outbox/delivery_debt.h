// Delivery debt: turns whose journal record is still admitted or running while no Pi
// invocation of the Journey holds a lease, so their end was never recorded and their
// messages cannot reach the outbox. Each is settled from its Pi session (completed with
// the evidence found there, or interrupted when a later turn of the session superseded
// it) or left open with its reason in the recovery-skip log; then the delivery probe
// brings the completed turns into the outbox.
//
// The caller has checked that no Pi invocation of the Journey holds an active lease (the
// registry lies above this library). Errors are bare codes or the journal's texts.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_context.h"
#include "support/result.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kRecoveryActiveLease = "ostrel_append_pi_recovery_active_lease";
inline constexpr std::string_view kRecoveryOccupancyUnavailable =
    "ostrel_append_pi_recovery_occupancy_unavailable";
inline constexpr std::string_view kRecoveryTranscriptInvalid =
    "ostrel_append_pi_recovery_transcript_invalid";
inline constexpr std::string_view kRecoveryTimestampInvalid =
    "ostrel_append_pi_recovery_timestamp_invalid";
inline constexpr std::string_view kRecoveryRequestMissing =
    "ostrel_append_pi_recovery_request_missing";
inline constexpr std::string_view kRecoveryAmbiguous = "ostrel_append_pi_recovery_ambiguous";
inline constexpr std::string_view kRecoveryRequestOpen = "ostrel_append_pi_recovery_request_open";
inline constexpr std::string_view kRecoveryFrontierMismatch =
    "ostrel_append_pi_recovery_frontier_mismatch";
inline constexpr std::string_view kRecoveryRecordStale = "ostrel_append_pi_recovery_record_stale";
inline constexpr std::string_view kRecoveryReceiptPrefix = "pi-delivery-recovery-";
inline constexpr std::string_view kRecoveryInterruptedReceiptPrefix = "pi-recovery-interrupted-";

// Settles the Journey's debts, runs the probe and answers the Journey's outbox items as
// the listing's summaries (seven members each, in outbox order).
support::Result<nlohmann::json, std::string> reconcile_pi_backed_delivery_debt(
    const OutboxContext& context, std::string_view journey_id);

}  // namespace tesselin::append_outbox
