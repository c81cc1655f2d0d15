// The changes of one catalog entry in place (a new title; the page's view of a
// conversation's activity) and the catalog load that sets a damaged catalog aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::ostrel_host {
struct HostAccess;
}

namespace tesselin::conversations {

inline constexpr std::string_view kDesktopConversationTitleInvalid =
    "Desktop Conversation title is invalid.";
inline constexpr std::string_view kCatalogMutationUnavailable =
    "Desktop Conversation catalog mutation is unavailable.";
inline constexpr std::string_view kRenameTargetUnavailable =
    "Desktop Conversation rename target is unavailable.";
inline constexpr std::string_view kCatalogMetadataInvalid =
    "Desktop Conversation catalog metadata is invalid.";
inline constexpr std::string_view kCatalogAuthorityUnavailable =
    "Desktop Conversation catalog authority is unavailable.";
inline constexpr std::string_view kCatalogGenerationMismatch =
    "Desktop Conversation catalog generation authority mismatch.";
inline constexpr std::uint64_t kReconciledMessageCountMax = 1'000'000;

// The first entry of `entries` whose "conversationId" and "journeyId" are these strings and
// whose "kind" is "desktop_conversation"; null when none is, or `entries` is no array.
nlohmann::json* find_desktop_conversation_entry(nlohmann::json& entries,
                                                std::string_view conversation_id,
                                                std::string_view journey_id);

// Gives the conversation the normalized title, which no other conversation of the Journey
// (Desktop or the companion's own) may carry; answers the changed entry.
support::Result<nlohmann::json, std::string> rename_desktop_conversation(
    const ostrel_host::HostAccess& host, turn_journal::JourneyProjectionPersistenceState& state,
    std::string_view journey_id, std::string_view conversation_id, std::string_view title);

struct CatalogReconciliation {
  std::string_view journey_id;
  std::string_view thread_id;
  std::uint64_t generation = 0;
  std::string_view updated_at;  // stored exactly as received
  std::uint64_t message_count = 0;
};

// Records the page's "updatedAt" and "messageCount" on the entry of the thread, whose active
// generation must be the given one; answers the changed entry.
support::Result<nlohmann::json, std::string> reconcile_desktop_conversation_catalog_entry(
    const std::filesystem::path& app_data_root,
    turn_journal::JourneyProjectionPersistenceState& state, const CatalogReconciliation& change);

// The key of the page's listing that reports the entries left out of it (see
// LeftOutCatalogEntry); absent when none is.
inline constexpr std::string_view kLeftOutEntriesKey = "leftOutEntries";

// The catalog as the page lists it: the entries that pass, and under "leftOutEntries" those
// that break a rule. A catalog whose content is damaged as a whole (a link or folder in its
// place, too large, not JSON, the wrong Journey) answers the reader's sentence and is moved
// aside beside itself (".unreadable-<stamp>"), under the Journey's stripe, so the Journey
// can go on and nothing is ever written over the damaged file; one of a newer version, or
// one that cannot be looked at or read, is only reported.
support::Result<nlohmann::json, std::string> load_desktop_conversation_catalog_document(
    const std::filesystem::path& app_data_root,
    turn_journal::JourneyProjectionPersistenceState& state, std::string_view journey_id);

}  // namespace tesselin::conversations
