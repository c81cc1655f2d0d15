// A Journey thread's lifecycle: provisioning its first generation and restarting it into
// the next, each a Pi session and a companion conversation. Every operation reserves its
// ids in an operation record before any child runs, so the next call after an interruption
// (a crash included) takes the same ids up again and ends with one thread record, one Pi
// session file and one companion conversation per generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "journeys/journey_provisioning_state.h"
#include "journeys/journey_threads.h"
#include "support/result.h"

namespace tesselin::journeys {

inline constexpr std::string_view kJourneyProvisioningEvent = "tesselin-journey-provisioning";
inline constexpr std::string_view kJourneyRestartEvent = "tesselin-journey-restart";
inline constexpr std::string_view kPiSessionsFolderName = "pi-sessions";

// The first `limit` characters at most: as many of the base's as leave room for the
// suffix (at least one), trimmed, then the whole suffix. Characters are Unicode scalars.
std::string truncate_name_with_suffix(std::string_view base, std::string_view suffix,
                                      std::size_t limit);

struct JourneyGenerationNames {
  std::string pi_session;           // at most 80 characters
  std::string ostrel_conversation;  // at most 100 characters
};

// The Journey name's words joined by single spaces ("Journey" when there are none) and
// " · Tesselin · Generation <n>".
JourneyGenerationNames journey_generation_names(std::string_view journey_name,
                                                std::uint64_t generation);

// The Pi session a generation asks for, and what Pi reported making.
struct ThreadPiSessionRequest {
  std::string session_id;
  std::string session_name;
  std::filesystem::path session_folder;
};
struct ThreadPiSession {
  std::string session_id;
  std::string session_file;
};

// Where an operation may be stopped by a test build, named after what is durable by then.
namespace lifecycle_step {
inline constexpr std::string_view provisioning_reserved = "provisioning-reserved";
inline constexpr std::string_view provisioning_pi_session = "provisioning-pi-session";
inline constexpr std::string_view provisioning_conversation = "provisioning-conversation";
inline constexpr std::string_view provisioning_published = "provisioning-published";
inline constexpr std::string_view restart_reserved = "restart-reserved";
inline constexpr std::string_view restart_pi_session = "restart-pi-session";
inline constexpr std::string_view restart_conversation = "restart-conversation";
inline constexpr std::string_view restart_published = "restart-published";
}  // namespace lifecycle_step

// What the lifecycle uses of the rest of the program. Every member must be set except
// `reached`.
struct JourneyLifecycleServices {
  std::filesystem::path app_data_root;
  // Makes (or takes up again) the Pi session; blocking, bounded in time.
  std::function<support::Result<ThreadPiSession, std::string>(const ThreadPiSessionRequest&)>
      make_pi_session;
  // The companion conversation of the session file; the same file gives the same one.
  std::function<support::Result<std::string, std::string>(
      std::string_view session_file, std::string_view journey_id, std::string_view title)>
      ensure_conversation;
  // A phase of the operation beginning, for the page's progress `event`.
  std::function<void(std::string_view event, std::string_view journey_id, std::string_view phase)>
      announce;
  ThreadChannelCheck check_channel;
  // Finishes a deletion of the Journey's id that was cut short, before its thread is
  // touched; called with the Journey's place held. Its failure stops the operation.
  std::function<support::Result<void, std::string>(std::string_view journey_id)>
      finish_pending_deletion;
  // This build's channel, "user" or "development", once its binding resolves.
  std::function<support::Result<std::string, std::string>()> channel_name;
  // Told each step once it is durable; a test build may end the process there.
  std::function<void(std::string_view step)> reached;
  // Nanoseconds since 1970 (0 before it); the system clock when empty.
  std::function<std::uint64_t()> now_nanos;
};

// Gives the Journey its thread (generation 1), or the stored one when it has a record.
// The answer is the record's "thread" object.
support::Result<nlohmann::json, std::string> provision_journey_thread(
    const JourneyLifecycleServices& services, JourneyProvisioningState& state,
    std::string_view journey_id, std::string_view journey_name);

// Moves the Journey's thread to its next generation and answers the thread.
support::Result<nlohmann::json, std::string> restart_journey_thread(
    const JourneyLifecycleServices& services, JourneyProvisioningState& state,
    std::string_view journey_id, std::string_view journey_name);

}  // namespace tesselin::journeys
