// The transcript of a dedicated Pi session as the conversation view shows it: the
// completed turns (each user message with the assistant answer that finished it), and
// the summary of a window of the active branch with its entries, chapter closures and
// counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::transcripts {

inline constexpr std::string_view kTranscriptScopeUnsupported =
    "Pi transcript scope is unsupported.";
inline constexpr std::string_view kTranscriptDetailUnsupported =
    "Pi transcript detail is unsupported.";
inline constexpr std::string_view kTranscriptUnavailable =
    "Dedicated Pi session JSONL is unavailable.";
inline constexpr std::string_view kTranscriptWindowBound =
    "Dedicated Pi session window exceeds its loading bound.";
inline constexpr std::string_view kTranscriptChanged =
    "Dedicated Pi session changed while it was read.";
inline constexpr std::uint64_t kTranscriptMaxWindowBytes = 256ULL << 20;

struct PiTranscriptTurn {
  std::string user_entry_id;
  std::string assistant_entry_id;
  std::string user_text;
  std::string user_prompt_envelope;
  std::string assistant_text;
  std::uint64_t entry_count = 0;  // 1-based branch position of the finishing entry
  std::string started_at;
  std::string committed_at;
};

// One pass over an active branch, root first: a user entry opens a turn, assistant texts
// gather, and the first assistant entry that stops with "stop" or "length" closes it (a
// turn is kept only when both sides have words).
std::vector<PiTranscriptTurn> collect_completed_pi_turns(const std::vector<PiSessionEntry>& branch);

nlohmann::json pi_transcript_turns_json(const std::vector<PiTranscriptTurn>& turns);

// The completed turns of the session, read from the file's start through its handle.
support::Result<nlohmann::json, std::string> load_dedicated_pi_transcript(
    platform::ReadOnlyFile& file);

enum class PiTranscriptScope { complete, current_segment };

// "complete" or "current_segment" (nothing means complete), or the refusal.
support::Result<PiTranscriptScope, std::string> pi_transcript_scope(
    const std::optional<std::string>& scope);

// How much of each entry the summary carries. The view form leaves out what the
// conversation view never reads, which is most of a long session's bytes: the text and
// pictures of tool results (their call id and error flag stay), the content blocks that
// repeat `visibleText` or carry pictures and signatures (only thinking and tool calls
// stay, with the fields the view reads), and the list of completed turns.
enum class PiTranscriptDetail { full, view };

// "full" or "view" (nothing means full), or the refusal.
support::Result<PiTranscriptDetail, std::string> pi_transcript_detail(
    const std::optional<std::string>& detail);

// The summary of the window `scope` asks for. `session_file` is the path as it was sent,
// which must not be a link; the session is read through `file` from its start, once to
// find the branch and once more for the window's entries in full, reading back no more
// than the first pass saw (lines Pi appends in between are not read).
support::Result<nlohmann::json, std::string> inspect_dedicated_pi_transcript(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail = PiTranscriptDetail::full);

}  // namespace tesselin::transcripts
