// The Conversation Segments of a thread generation as stored: the manifest that says how its
// Pi session is cut, the projections of its segments that the page publishes, and the
// receipt that binds those files to the exact bytes of the manifest.
//
//   <homeData>/conversation-segments/<journeyId>/<threadId>/generation-<n>.json   manifest
//   <homeData>/conversation-segments/<journeyId>/<threadId>/generation-<n>.segments/
//       segment-<k>.json   one projection per segment, as the page sent it
//       complete.json      the receipt
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversations/pi_session_inspection_gate.h"
#include "support/result.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::conversations {

inline constexpr std::string_view kConversationSegmentsFolderName = "conversation-segments";
inline constexpr std::string_view kSegmentReceiptFileName = "complete.json";
inline constexpr std::uint64_t kSegmentManifestMaxBytes = 1'048'576;
inline constexpr std::uint64_t kSegmentProjectionMaxBytes = 134'217'728;
inline constexpr std::uint64_t kSegmentBundleMaxBytes = 268'435'456;
inline constexpr std::size_t kSegmentBundleMaxProjections = 256;

inline constexpr std::string_view kSegmentGenerationMustBePositive =
    "Conversation Segment generation must be positive.";

// The manifest's path; the ids are checked first, then the generation, then the per-home
// data folder is resolved (its sentence passes unchanged).
support::Result<std::filesystem::path, std::string> conversation_segment_manifest_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view thread_id, std::uint64_t generation);

// The manifest's path with the extension "segments".
std::filesystem::path conversation_segment_projection_dir(const std::filesystem::path& manifest);

// Cuts the session again, with the turns of the generation's dedicated conversation, and
// replaces the manifest; answers the manifest written.
support::Result<nlohmann::json, std::string> refresh_conversation_segments(
    const std::filesystem::path& app_data_root, const RecordChannelCheck& check_channel,
    turn_journal::JourneyProjectionPersistenceState& state,
    const PiSessionInspectionRequest& request);

// The stored manifest of (Journey, thread, generation, session), or nothing before the
// first refresh.
support::Result<std::optional<nlohmann::json>, std::string> load_conversation_segments(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view thread_id, std::uint64_t generation, std::string_view session_id);

struct SegmentProjectionPayload {
  std::string segment_id;
  std::string status;  // "closed" or "current"
  std::string payload;
};

// Stores the projections the manifest declares and the receipt over them; answers the
// conversation's message count in all.
support::Result<std::uint64_t, std::string> publish_conversation_segment_projections(
    const std::filesystem::path& app_data_root, const RecordChannelCheck& check_channel,
    turn_journal::JourneyProjectionPersistenceState& state,
    const PiSessionInspectionRequest& request,
    const std::vector<SegmentProjectionPayload>& projections);

// The current segment's projection text once the receipt vouches for it; nothing before the
// first publish, or when the conversation has a turn the last publish did not see.
support::Result<std::optional<std::string>, std::string>
load_current_conversation_segment_projection(const std::filesystem::path& app_data_root,
                                             const RecordChannelCheck& check_channel,
                                             const PiSessionInspectionRequest& request);

// Every segment's projection, in manifest order, each verified against the receipt:
// [{"segmentId", "status", "payload"}].
support::Result<nlohmann::json, std::string> load_conversation_segment_projections(
    const std::filesystem::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request);

}  // namespace tesselin::conversations
