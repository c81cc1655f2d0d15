// A Desktop Conversation's lifecycle: creation, reset into a new generation and deletion.
// Each touches three stores that cannot change together (Pi's session files, the companion
// home, the Journey's catalog), so each first writes an operation record beside the catalog
// that fixes every id it will use, advances it phase by phase, and removes it only once the
// catalog holds the result. The recoveries finish an interrupted operation from its record
// with the same ids; the catalog load runs them before it lists the catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "journeys/conversation_space_files.h"
#include "journeys/journey_provisioning_state.h"
#include "journeys/journey_thread_lifecycle.h"
#include "ostrel_host/host_calls.h"
#include "support/result.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::conversations {

using journeys::kPendingCreationFileName;
using journeys::kPendingDeletionFileName;
using journeys::kPendingResetFileName;

// Where an operation may be stopped by a test build, named after what is durable by then.
namespace conversation_step {
inline constexpr std::string_view creation_reserved = "creation-reserved";
inline constexpr std::string_view creation_pi_session = "creation-pi-session";
inline constexpr std::string_view creation_conversation = "creation-conversation";
inline constexpr std::string_view creation_provisioned = "creation-provisioned";
inline constexpr std::string_view creation_published = "creation-published";
inline constexpr std::string_view reset_reserved = "reset-reserved";
inline constexpr std::string_view reset_provisioned = "reset-provisioned";
inline constexpr std::string_view reset_published = "reset-published";
inline constexpr std::string_view deletion_reserved = "deletion-reserved";
inline constexpr std::string_view deletion_companion = "deletion-companion";
inline constexpr std::string_view deletion_receipt = "deletion-receipt";
inline constexpr std::string_view deletion_companions_deleted = "deletion-companions-deleted";
inline constexpr std::string_view deletion_catalog = "deletion-catalog";
inline constexpr std::string_view deletion_storage = "deletion-storage";
}  // namespace conversation_step

// What the lifecycle uses of the rest of the program. Every function must be set except
// `reached` and `now_nanos`.
struct DesktopConversationServices {
  ostrel_host::HostAccess host;
  turn_journal::JourneyProjectionPersistenceState& persistence;
  journeys::JourneyProvisioningState& provisioning;
  // Makes (or takes up again) a Pi session; blocking, bounded in time.
  std::function<support::Result<journeys::ThreadPiSession, std::string>(
      const journeys::ThreadPiSessionRequest&)>
      make_pi_session;
  // This build's channel, "user" or "development", once its binding resolves.
  std::function<support::Result<std::string, std::string>()> channel_name;
  // Whether a Pi turn of the Journey is working; nothing when the registry cannot tell.
  std::function<std::optional<bool>(std::string_view journey_id)> journey_working;
  // Whether a Pi turn or a compaction of the conversation's thread is under way; nothing when
  // that cannot be told.
  std::function<std::optional<bool>(std::string_view journey_id, std::string_view thread_id)>
      thread_working;
  // Drops the deleted thread's turns still waiting for the home; the failure's sentence.
  std::function<support::Result<void, std::string>(std::string_view journey_id,
                                                   std::string_view thread_id)>
      discard_outbox_items;
  // Runs a deletion's local removals (the catalog entry, the thread's storage, its waiting
  // turns) while no command that takes the desktop command lock runs: under that lock, or
  // at once for a caller that holds it already.
  std::function<support::Result<void, std::string>(
      const std::function<support::Result<void, std::string>()>& steps)>
      with_commands_held;
  // Finishes a deletion of the Journey's id that was cut short, before any of its
  // conversations is touched; called with the Journey's place held. Its failure stops the
  // operation.
  std::function<support::Result<void, std::string>(std::string_view journey_id)>
      finish_pending_deletion;
  // Told each step once it is durable; a test build may end the process there.
  std::function<void(std::string_view step)> reached;
  // Nanoseconds since 1970 (0 before it); the system clock when empty.
  std::function<std::uint64_t()> now_nanos;
};

struct DesktopConversationCreation {
  std::string_view journey_id;
  std::string_view journey_name;
  std::string_view title;
  std::optional<std::string> source_conversation_id;
  std::optional<std::uint64_t> source_message_limit;
};

// Adds a conversation at the front of the Journey's catalog and answers its entry. An
// interrupted creation of the Journey is finished first and answered instead.
support::Result<nlohmann::json, std::string> create_desktop_conversation(
    const DesktopConversationServices& services, const DesktopConversationCreation& request);

// Moves the conversation's thread to a new generation and answers its entry; refused while
// a turn or a compaction of the conversation is under way.
support::Result<nlohmann::json, std::string> restart_desktop_conversation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view conversation_id);

// Deletes the conversation's companion conversations (each only after the home took and
// checked a copy of itself), its entry, its local storage and its waiting turns; answers
// {"conversationId", "journeyId", "backups", "alreadyGone"}, and "outboxProblem" when its
// waiting turns could not be dropped. The caller holds the command lock.
support::Result<nlohmann::json, std::string> delete_desktop_conversation(
    const DesktopConversationServices& services, std::string_view journey_id,
    std::string_view conversation_id);

// The three recoveries, for a Journey the caller has reserved. Nothing when there is no
// record; otherwise what the finished operation answers.
support::Result<std::optional<nlohmann::json>, std::string>
recover_pending_desktop_conversation_creation(const DesktopConversationServices& services,
                                              std::string_view journey_id);
support::Result<std::optional<nlohmann::json>, std::string>
recover_pending_desktop_conversation_reset(const DesktopConversationServices& services,
                                           std::string_view journey_id);
support::Result<std::optional<nlohmann::json>, std::string>
recover_pending_desktop_conversation_deletion(const DesktopConversationServices& services,
                                              std::string_view journey_id);

// The catalog load's part: unless another lifecycle operation holds the Journey, reserves
// it and runs the creation, reset and deletion recoveries in that order; the first failure
// is answered and the later ones do not run.
support::Result<void, std::string> recover_desktop_conversation_operations(
    const DesktopConversationServices& services, std::string_view journey_id);

// The form of the ids a creation reserves, for a Journey and a time stamp.
struct CreationIds {
  std::string conversation_id;
  std::string thread_id;
  std::string pi_session_id;
};
CreationIds creation_ids(std::string_view journey_id, std::uint64_t stamp);

// The Pi session id a reset into `next_generation` reserves.
std::string reset_pi_session_id(std::string_view journey_id, std::uint64_t next_generation,
                                std::uint64_t stamp);

// The Pi session name of a new conversation: the first 36 characters of each name.
std::string creation_pi_session_name(std::string_view journey_name, std::string_view title);

}  // namespace tesselin::conversations
