// The staged durable publish every conversation store writes through, and the Journey
// stripes that order one Journey's read-modify-write cycles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/poisonable_mutex.h"
#include "support/result.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::conversations {

// The one code of every failed publish; the front end acts on it, so the cause is not kept.
inline constexpr std::string_view kDedicatedProjectionUnavailable =
    "dedicated_projection_unavailable";

// Replaces the file at `target` by `bytes`: the missing folders are made, the bytes go to
// "<file name>.<sequence>.tmp" beside the target, are synced, and the temporary file is
// renamed over the target (the folder is synced too). A reader sees the old document or
// the new one, never part of one; on failure the target is as it was and no temporary
// file is left. A temporary file of that name left by a killed run is removed and the
// publish goes on, so a crash does not make a later, unrelated save fail.
// `sequence` comes from next_publish_sequence() just before the call.
support::Result<void, std::string> durably_publish_json(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        std::uint64_t sequence);

// The stripe of (Journey, value): value 0 for the work on a Journey as a whole, the
// generation for the save of a dedicated conversation. "stripe_poisoned" once a panic
// unwound through a holder; it stays so until the program ends.
support::Result<platform::PoisonableMutex<>::Guard> lock_journey_projection_stripe(
    turn_journal::JourneyProjectionPersistenceState& state, std::string_view journey_id,
    std::uint64_t value);

}  // namespace tesselin::conversations
