// The per-Journey log of turn timing records in the bound home's data folder: checked,
// appended, bounded and written back whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "turn_journal/run_journal.h"

namespace tesselin::pi_runtime {

inline constexpr std::string_view kSettlementTimingSchemaVersion = "0.1.0";
inline constexpr std::size_t kSettlementTimingMaxRecords = 256;
inline constexpr std::size_t kSettlementTimingMaxDocumentBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kSettlementTimingMaxRecordBytes = 32 * 1024;

// Appends `record` to "settlement-timings/<journeyId>.json" in the bound home's data folder
// under the Journey's stripe (generation 0): the newest 256 records are kept, then the oldest
// go until the compact document fits 2 MiB. An existing document that is not JSON, or has no
// "records" array, starts the list afresh; one that cannot be read at all (a link, a folder,
// an oversized or unreadable file) is left alone and the append refused. Errors are the
// codes "settlement_timing_unavailable", "settlement_timing_record_invalid",
// "settlement_timing_record_journey_mismatch" and "settlement_timing_record_oversized", or
// the sentence of an invalid Journey id.
support::Result<void, std::string> append_settlement_timing_record(
    const turn_journal::TurnJournalAccess& access, std::string_view journey_id,
    const nlohmann::json& record);

}  // namespace tesselin::pi_runtime
