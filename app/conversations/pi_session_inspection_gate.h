// The gate every read of a Pi session file on the front end's behalf passes: the ids, the
// file's place and header, then the thread authority of the conversation, which must name
// exactly this Journey, thread, generation, session and session file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::conversations {

inline constexpr std::string_view kInspectionActiveMismatch =
    "Pi session inspection authority does not match the active Conversation generation.";
inline constexpr std::string_view kRecordedGenerationMissing =
    "Dedicated recorded generation is missing.";
inline constexpr std::string_view kInspectionRecordedMismatch =
    "Pi session inspection authority does not match the recorded Conversation generation.";

// Succeeds when a thread authority was made by this build's channel, else the sentence.
using RecordChannelCheck =
    std::function<support::Result<void, std::string>(const nlohmann::json& record)>;

struct PiSessionInspectionRequest {
  std::string_view journey_id;
  std::string_view thread_id;
  std::uint64_t generation = 0;
  std::string_view session_id;
  std::string_view session_file;  // compared with the authority exactly as sent
};

// The session file opened once and checked, for the caller to read from that handle (so
// a link swapped in after the check cannot make the read escape the allowed roots), once
// the request names the active generation of its thread.
support::Result<transcripts::OpenedPiSession, std::string> check_pi_session_inspection_authority(
    const std::filesystem::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request);

// The same, except that a session file that is gone (nothing at its path, links followed)
// while the active generation's authority names exactly it answers nothing instead of a
// refusal: for the readers to whom a missing file is an answer of its own.
support::Result<std::optional<transcripts::OpenedPiSession>, std::string>
check_pi_session_inspection_authority_or_missing(const std::filesystem::path& app_data_root,
                                                 const RecordChannelCheck& check_channel,
                                                 const PiSessionInspectionRequest& request);

// The same for the requested generation, active or inactive, instead of the active one.
support::Result<transcripts::OpenedPiSession, std::string> check_pi_session_recorded_authority(
    const std::filesystem::path& app_data_root, const RecordChannelCheck& check_channel,
    const PiSessionInspectionRequest& request);

}  // namespace tesselin::conversations
