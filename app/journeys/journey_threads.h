// A Journey's thread record (which Pi session and companion conversation each generation
// of its thread uses) and the path of its lifecycle operation record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "journeys/journey_provisioning_state.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kJourneyThreadsFolderName = "journey-threads";
inline constexpr std::string_view kJourneyThreadOperationsFolderName = "journey-thread-operations";
// An operation record of a thread's lifecycle in that folder.
inline constexpr std::uint64_t kJourneyThreadOperationMaxBytes = 65'536;
inline constexpr std::string_view kJourneyThreadSchemaVersion = "1.0.0";
inline constexpr std::uint64_t kJourneyThreadMaxBytes = 8'388'608;

inline constexpr std::string_view kThreadGenerationsChanged =
    "A saved Journey thread must keep the Pi session and Ostrel conversation of every "
    "generation it had.";

// Succeeds when a record's thread was made by this build's channel, else the sentence.
using ThreadChannelCheck =
    std::function<support::Result<void, std::string>(const nlohmann::json& thread)>;

// <home data folder>/journey-threads/<journeyId>.json, after the id passed its check.
// Nothing is made or looked at.
support::Result<std::filesystem::path, std::string> journey_thread_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id);

// <home data folder>/journey-thread-operations/<journeyId>.json, the same way.
support::Result<std::filesystem::path, std::string> journey_thread_operation_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id);

// The stored record's text as it is, nothing when the Journey has none. A record that is
// there but cannot be read, breaks the format's authority or belongs to the other channel
// fails with its sentence.
support::Result<std::optional<std::string>, std::string> load_journey_thread(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    const ThreadChannelCheck& check_channel);

// Stores `payload` byte for byte once its authority names this Journey and this channel and
// it keeps every stored generation with its Pi session and companion conversation,
// replacing the record whole; a refused or failed save leaves the record as it was. A
// stored record that cannot be loaded refuses the save with the load's sentence, and so
// does a Journey with a lifecycle operation in flight (which replaces the record itself).
support::Result<void, std::string> save_journey_thread(const std::filesystem::path& app_data_root,
                                                       JourneyProvisioningState& lifecycle,
                                                       std::string_view journey_id,
                                                       std::string_view payload,
                                                       const ThreadChannelCheck& check_channel);

}  // namespace tesselin::journeys
