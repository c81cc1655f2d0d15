// The Pi segmenter: one session file cut into the Conversation Segments of a thread
// generation at its compaction checkpoints, with the conversation's turns assigned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

inline constexpr std::size_t kPiSegmentMaxCheckpoints = 255;
inline constexpr std::size_t kPiSummaryHeadMaxUtf16 = 400;

// One turn of the dedicated conversation, by its Pi entries.
struct ConversationSegmentTurn {
  std::string turn_id;
  std::string user_entry_id;
  std::string assistant_entry_id;
};

struct PiSegmentRequest {
  std::string journey_id;
  std::string thread_id;
  std::uint64_t generation = 0;
  std::string pi_session_id;
  std::vector<ConversationSegmentTurn> turns;
};

// The manifest document (keys sorted), or the segmenter's message. Reads the whole file,
// from its end where the file's order allows (keeping only the entries the manifest
// names), else from its start.
support::Result<nlohmann::json, std::string> build_pi_segments(platform::ReadOnlyFile& source,
                                                               const PiSegmentRequest& request);
// The same over a text in memory.
support::Result<nlohmann::json, std::string> build_pi_segments_from_text(
    std::string_view text, const PiSegmentRequest& request,
    SessionReadPath path = SessionReadPath::fastest);

// The head of a summary: whole characters while the length in UTF-16 code units stays at
// most 400.
std::string pi_summary_head(std::string_view summary);

}  // namespace tesselin::transcripts
