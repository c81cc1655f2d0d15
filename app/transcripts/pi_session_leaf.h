// The last entry of a Pi session found from the file's end, and the user entries of its
// active branch, each read without holding the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"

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
// 64 MiB. An unfinished last line (no LF, not one JSON value) is one Pi is writing: the
// line before it is the leaf.
support::Result<nlohmann::json, std::string> inspect_pi_session_leaf(
    platform::ReadOnlyFile& file, const std::filesystem::path& session_file);

// [{userEntryId, userText, recordedAt}] for the user entries of the active branch that
// have words, read from the file's start; only ids and parents are held for the rest.
support::Result<nlohmann::json, std::string> load_dedicated_pi_user_entries(
    platform::ReadOnlyFile& file);

}  // namespace tesselin::transcripts
