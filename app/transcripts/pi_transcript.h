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
#include "transcripts/session_source.h"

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
inline constexpr std::string_view kTranscriptAnswerBound =
    "Dedicated Pi transcript exceeds its answer bound.";
inline constexpr std::string_view kTranscriptPageCursorInvalid =
    "Pi transcript page cursor is invalid.";
inline constexpr std::uint64_t kTranscriptMaxWindowBytes = 256ULL << 20;
// The completed turns are answered whole only up to this many bytes of text.
inline constexpr std::uint64_t kTranscriptTurnsMaxBytes = 64ULL << 20;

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

// The completed turns of the session, read from the file's start through its handle;
// refused when their texts pass kTranscriptTurnsMaxBytes.
support::Result<nlohmann::json, std::string> load_dedicated_pi_transcript(
    platform::ReadOnlyFile& file);
support::Result<nlohmann::json, std::string> load_pi_transcript_turns(
    SessionSource& source, SessionReadPath path = SessionReadPath::fastest);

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

// Reading a long session chapter by chapter. With `paged`, the summary's window also
// names `earlierCursor`: null when the window starts at the root, else a cursor for the
// chapter before it. With `before` (a cursor), the answer is the chapter above it:
// {schemaVersion, entries, window: {scope: "chapter", fromEntryId, earlierCursor,
// chapterCount}}, read from the cursor's entry up to the start of its chapter (the entry
// that the first compaction met on the way kept first), so that the pages of a session,
// put together, are its complete branch and each costs only the bytes of its own chapter.
//
// `chapters` asks for that many chapters in one answer, read in the same walk from the
// end: a page of the chapters above the cursor, or a current-chapter summary whose window
// reaches that many chapters back. Each chapter is read as its own page would be (a
// context edit applies within its chapter), so the answer is those pages put together.
// Fewer come back (`chapterCount` says how many) once the entries hold `chapters_bytes`,
// and after a chapter whose first entry stands below its
// compaction (the walk has passed entries of the chapter above it). A summary window of
// more than its current chapter also names where that chapter starts: `currentCursor`,
// and `currentEntryCount`, its entries at the end of `entries`.
//
// `skip` asks a page for chapters further up without the ones between: the first `skip`
// chapters above the cursor are walked past and not answered, and the answer is the
// page that reading above the last of them would give, with `belowCursor` naming that
// cursor. It holds no chapters (`chapterCount` 0, every cursor null) when the walk cannot
// pass them all: the root comes first, or a chapter passed starts below its compaction.
// Where an answer of several chapters stops taking more.
inline constexpr std::uint64_t kTranscriptChaptersAnswerBytes = 16ULL << 20;

struct PiTranscriptPaging {
  bool paged = false;
  std::optional<std::string> before;
  std::size_t chapters = 1;
  std::size_t skip = 0;
  std::uint64_t chapters_bytes = kTranscriptChaptersAnswerBytes;
};

// The summary of the window `scope` asks for. `session_file` is the path as it was sent,
// which must not be a link; the session is read through `file`, in one pass from the
// end where the file allows (Pi's own order), else forward with the window read again.
// Lines Pi appends meanwhile are not read. "damagedLineCount" is how many damaged lines
// of the file were passed over (session_line_rule.h), for the conversation to say so.
support::Result<nlohmann::json, std::string> inspect_dedicated_pi_transcript(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail = PiTranscriptDetail::full,
    const PiTranscriptPaging& paging = {});
// The same over any source (no link check).
support::Result<nlohmann::json, std::string> inspect_pi_transcript_source(
    SessionSource& source, PiTranscriptScope scope, PiTranscriptDetail detail,
    const PiTranscriptPaging& paging = {}, SessionReadPath path = SessionReadPath::fastest);

// The same answers as JSON text, written straight from the session's lines (records with
// their keys in the declared order), for the page: no value is built on the way.
support::Result<std::string, std::string> inspect_dedicated_pi_transcript_text(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file,
    PiTranscriptScope scope, PiTranscriptDetail detail, const PiTranscriptPaging& paging);
support::Result<std::string, std::string> inspect_pi_transcript_text(
    SessionSource& source, PiTranscriptScope scope, PiTranscriptDetail detail,
    const PiTranscriptPaging& paging, SessionReadPath path = SessionReadPath::fastest);

}  // namespace tesselin::transcripts
