// The dedicated Journey conversation files: one document per thread generation, kept as
// the front end saved it. Where each lies, the two loads and the metadata view.
//
// This header includes nlohmann's full json.hpp (the metadata view is built on the document).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tesselin::conversations {

// Below the per-home data folder:
//   dedicated-journey-conversations/<journeyId>/generation-<n>.json   the Journey thread
//   dedicated-journey-conversations/<journeyId>/threads/<threadId>/generation-<n>.json
inline constexpr std::string_view kDedicatedConversationsFolderName =
    "dedicated-journey-conversations";
inline constexpr std::string_view kDedicatedConversationThreadsFolderName = "threads";
inline constexpr std::uint64_t kDedicatedConversationMaxBytes = 134'217'728;

// Codes the front end acts on.
inline constexpr std::string_view kDedicatedProjectionInvalid = "dedicated_projection_invalid";
inline constexpr std::string_view kGenerationMustBePositive =
    "Dedicated conversation generation must be positive.";

// <homeData>/dedicated-journey-conversations/<journeyId>/generation-<n>.json, the file of
// the thread the Journey thread record names. Builds the path only.
support::Result<std::filesystem::path, std::string> dedicated_conversation_path_for_thread(
    const std::filesystem::path& home_data_dir, std::string_view journey_id,
    std::uint64_t generation);

// The file of (Journey, thread, generation) in the home bound under `app_data_root`: the
// Journey-level file when the Journey thread record names this thread, else the thread's
// own folder under "threads". A Journey without a thread record maps every thread into
// "threads"; a record that is there but cannot be read or is not a valid record answers
// its sentence, so a damaged record never sends the Journey thread's saves elsewhere.
// Builds the path only; no folder is made.
support::Result<std::filesystem::path, std::string> dedicated_conversation_generation_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view thread_id, std::uint64_t generation);

// The stored document's text exactly as saved (it is not parsed), or nothing when there is
// no file (a link whose target is missing counts as no file). A folder, a link, anything
// but a regular file, or a file over 128 MiB is "dedicated_projection_invalid"; a file
// that is there but cannot be read or is not UTF-8 is "dedicated_projection_unavailable".
support::Result<std::optional<std::string>, std::string> load_dedicated_journey_conversation(
    const std::filesystem::path& app_data_root, std::string_view journey_id,
    std::string_view thread_id, std::uint64_t generation);

// The metadata view of the stored document as compact JSON, or nothing when there is no
// file; the file is read as above, then text that is not JSON is
// "dedicated_projection_invalid".
support::Result<std::optional<std::string>, std::string>
load_dedicated_journey_conversation_metadata(const std::filesystem::path& app_data_root,
                                             std::string_view journey_id,
                                             std::string_view thread_id, std::uint64_t generation);

// {"conversation": {createdAt, id, journeyId, liveIdentity, messages: [], reconciliation},
// "savedAt", "schemaVersion"}: the conversation's members copied when present, the two
// document members null when absent. A document whose "conversation" is not an object is
// "dedicated_projection_invalid".
support::Result<nlohmann::json, std::string> read_dedicated_conversation_metadata(
    const nlohmann::json& document);

}  // namespace tesselin::conversations
