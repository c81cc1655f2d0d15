// The thread authority of a Pi-backed conversation thread (its active generation and, per
// generation, the Pi session, companion conversation and activation receipt), read fresh
// from disk on every call, and the checks that trust a turn or a Pi session only when it
// names the active generation of its thread.
//
// This header includes nlohmann's full json.hpp: the authority is held as the JSON value
// it is stored as, so absent, null and mistyped members stay distinguishable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::conversations {

inline constexpr std::string_view kChildThreadAuthorityMissing =
    "Dedicated child thread authority is missing.";
inline constexpr std::string_view kChildThreadAuthorityIncomplete =
    "Dedicated child thread authority is incomplete.";
inline constexpr std::string_view kChildGenerationMissing =
    "Dedicated child generation is missing.";
inline constexpr std::string_view kChildGenerationHistoryMissing =
    "Dedicated child generation history is missing.";
inline constexpr std::string_view kRunAuthorityHasNoThread = "Run authority has no thread.";
inline constexpr std::string_view kActiveGenerationMissing =
    "Dedicated active generation is missing.";
inline constexpr std::string_view kActivationReceiptMissing =
    "Dedicated activation receipt is missing.";
inline constexpr std::string_view kTurnNoLongerMatchesGeneration =
    "Turn no longer matches the active dedicated generation.";

// Generation records are matched by their "generation" read as an unsigned integer: a
// negative, fractional or non-number "generation" never equals a number.
//
// The first record of `records` (an array; anything else has none) whose "generation"
// equals `generation`.
const nlohmann::json* find_generation_entry(std::uint64_t generation,
                                            const nlohmann::json& records);
// With a generation, as find_generation_entry; without one, the first record whose
// "generation" is missing or not an unsigned integer. For journal records and authorities
// whose own generation may be absent.
const nlohmann::json* find_record_by_generation(std::optional<std::uint64_t> generation,
                                                const nlohmann::json& records);

// The authority of (Journey, thread) in the home bound under `app_data_root`: the Journey
// thread record when it names this thread, else the thread's Desktop Conversation catalog
// entry, as {schemaVersion "1.0.0", threadId, journeyId, runtimeChannel, createdAt,
// activeGeneration, generations}. A missing thread record goes on to the catalog; one that
// is there but cannot be read or is not a valid record answers its sentence.
support::Result<nlohmann::json, std::string> resolve_conversation_thread_authority(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view thread_id);

// The run still names the active generation of its thread, with the same Pi session,
// session file, companion conversation and activation receipt, made by this build's
// channel ("user" or "development"), and its session file lies under one of the allowed
// roots with the right header. Callers run check_run_authority_correlation first.
support::Result<void, std::string> verify_dedicated_pi_session_authority(
    const std::filesystem::path& app_data_root, const std::filesystem::path& agent_sessions_root,
    const turn_journal::RunAuthority& authority, std::string_view channel_name);

// This build's channel name, or the sentence of a binding that does not resolve.
using ChannelNameSource = std::function<support::Result<std::string, std::string>()>;

// The staged turn is already in the stored generation file of its thread: the run authority
// is checked as above, then the stored document's live identity must be the run's and its
// reconciliation must hold the run's turn. The user's home folder, the per-home data folder
// and the channel are resolved in this order, each failure answering its sentence.
support::Result<void, std::string> verify_staged_turn_authority(
    const std::filesystem::path& app_data_root, const std::optional<std::filesystem::path>& home,
    const ChannelNameSource& channel_name, const turn_journal::RunAuthority& authority);

}  // namespace tesselin::conversations
