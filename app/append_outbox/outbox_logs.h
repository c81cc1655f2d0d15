// The JSON Lines logs beside the append outbox: failed deliveries, recovery skips, item
// conflicts, Journey binding repairs and set-aside notices. Each keeps its newest records
// and is rewritten whole through "<log>.jsonl.tmp" on every append.
//
// The logs are diagnostic: nothing here fails towards the caller. A log is read leniently
// (bytes that are not UTF-8 are replaced, lines that do not parse are skipped) so one bad
// byte never costs the good lines; a log that exists but cannot be read is left as it is
// rather than rewritten with the new record alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/time.h"

namespace tesselin::append_outbox {

inline constexpr std::string_view kFailuresLogName = "ostrel-append-failures.jsonl";
inline constexpr std::string_view kRecoverySkipsLogName = "ostrel-append-recovery-skips.jsonl";
inline constexpr std::string_view kConflictsLogName = "ostrel-append-conflicts.jsonl";
inline constexpr std::string_view kRebindsLogName = "ostrel-append-rebinds.jsonl";
inline constexpr std::string_view kSetAsideLogName = "ostrel-append-set-aside.jsonl";

inline constexpr std::size_t kFailuresKept = 200;
inline constexpr std::size_t kLogRecordsKept = 64;
// A log grown past this by other means is read from its last bytes only.
inline constexpr std::uint64_t kLogReadMaxBytes = 64ULL << 20;
inline constexpr std::size_t kStderrTailBytes = 4'096;

inline constexpr std::string_view kConflictSiteEnqueue = "enqueue";
inline constexpr std::string_view kConflictSiteNormalizeLegacy = "normalize_legacy";
inline constexpr std::string_view kConflictSiteReplaceLegacy = "replace_legacy";

// The log's records in file order; empty when there is none or it cannot be read. Lines are
// split at LF (a CR before it dropped); blank lines and lines that are not one JSON value
// are skipped.
std::vector<nlohmann::json> read_jsonl_records(const std::filesystem::path& log_path);

// Appends the records and keeps the newest `keep`. Failures are swallowed.
void append_bounded_jsonl_record(const std::filesystem::path& log_path,
                                 const std::vector<nlohmann::json>& records, std::size_t keep);

// Records one failed delivery attempt in the failures log beside the outbox and answers
// `code`, for the caller to end the attempt with.
std::string record_append_failure(const std::filesystem::path& outbox_path,
                                  const nlohmann::json& item, std::chrono::nanoseconds elapsed,
                                  std::string_view code, std::string_view diagnostic,
                                  const support::Clock& clock = support::SystemClock::instance());

// Where two items differ: top-level keys (messages left out) in byte order, then per
// message "messages[i].key", or "messages[i]" for a message only one of them has.
std::vector<std::string> differing_item_keys(const nlohmann::json& existing,
                                             const nlohmann::json& candidate);

// Records a refused replacement of an item in the conflicts log beside the outbox.
void record_append_conflict(const std::filesystem::path& outbox_path, std::string_view site,
                            const nlohmann::json& existing, const nlohmann::json& candidate,
                            const support::Clock& clock = support::SystemClock::instance());

// The records that are objects whose "journeyId" is a string equal to the id, in order.
std::vector<nlohmann::json> filter_records_by_journey(const std::vector<nlohmann::json>& records,
                                                      std::string_view journey_id);

}  // namespace tesselin::append_outbox
