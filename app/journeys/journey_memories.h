// What the companion remembers of a Journey, fetched from the host on request and cleaned.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_host/host_calls.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kMemoriesAnswerInvalid =
    "Ostrel answered without this Journey's memories.";
// How many memories are asked of the host.
inline constexpr int kJourneyMemoriesLimit = 200;

// The host's answer checked and cleaned: its `journeyId` must be the Journey asked for,
// `memories` a list; each memory that is an object with a non-empty text `id` and text
// `memoryType`, `title`, `content` and `createdAt` is kept, reduced to the fixed fields (in
// ascending key order), the others are left out. {journeyId, memories, truncated}.
support::Result<nlohmann::ordered_json, std::string> read_journey_memories_answer(
    const nlohmann::json& answer, std::string_view journey_id);

// "listJourneyMemories" {"request": {"journeyId", "limit": 200}} for the bound home.
support::Result<nlohmann::ordered_json, std::string> list_journey_memories(
    const ostrel_host::HostAccess& host, std::string_view journey_id);

}  // namespace tesselin::journeys
