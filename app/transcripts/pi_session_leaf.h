// The last entry of a Pi session found from the file's end, and the user entries of its
// active branch, each read without holding the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"
#include "transcripts/pi_transcript.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

inline constexpr std::string_view kLeafUnavailable = "Dedicated Pi session JSONL is unavailable.";
inline constexpr std::string_view kLeafNotPlainFile =
    "Dedicated Pi session JSONL exceeds its inspection bound.";
inline constexpr std::string_view kLeafLineBound =
    "Dedicated Pi session leaf exceeds its inspection bound.";
inline constexpr std::size_t kLeafFirstWindow = 64u << 10;
inline constexpr std::size_t kLeafLastWindow = 64u << 20;

// {entryId, entryType, role, stopReason, timestamp} of one line, or null for a session
// header; "Dedicated Pi session JSONL is invalid." when the line is not one JSON value.
support::Result<nlohmann::json, std::string> parse_pi_session_leaf(std::string_view line);

// The leaf of the session open in `file` (`session_file` is the path as it was sent,
// which must be the file itself, not a link), or null for a file without entries. Reads
// a window at the end that doubles from 64 KiB until it holds a whole last line, up to
// 64 MiB. The leaf line is the last one that is one JSON value: an unfinished last line
// (one Pi is writing), blank and damaged lines are passed over (session_line_rule.h).
support::Result<nlohmann::json, std::string> inspect_pi_session_leaf(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file);

inline constexpr std::string_view kUserEntriesAnswerBound =
    "Dedicated Pi user entries exceed their answer bound.";
// The user entries are answered whole only up to this many bytes of text; a page holds
// about kUserEntriesPageBytes.
inline constexpr std::uint64_t kUserEntriesMaxBytes = 64ULL << 20;
inline constexpr std::uint64_t kUserEntriesPageBytes = 1ULL << 20;

// With `paged`, the answer is the newest page, {userEntries, earlierCursor}; with `before`
// (a cursor of an earlier answer), the page of the entries above the cursor's. A page is
// in branch order; earlierCursor is null when nothing lies above it.
struct PiUserEntriesPaging {
  bool paged = false;
  std::optional<std::string> before;
};

// [{userEntryId, userText, recordedAt}] for the user entries of the active branch that
// have words, read from the file's end (forward where the file's order asks for it);
// only the entries answered and the ids' hashes are held.
support::Result<nlohmann::json, std::string> load_dedicated_pi_user_entries(
    platform::ReadOnlyFile& file, const PiUserEntriesPaging& paging = {});
support::Result<nlohmann::json, std::string> load_pi_user_entries_source(
    SessionSource& source, const PiUserEntriesPaging& paging = {},
    SessionReadPath path = SessionReadPath::fastest);

}  // namespace tesselin::transcripts
