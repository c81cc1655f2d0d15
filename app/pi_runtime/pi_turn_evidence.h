// What a turn's Pi session file says about the turn: the entry it started from, and the
// completed exchange written after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

inline constexpr std::size_t kAssistantEvidenceMaxBytes = 65'536;

// The id of the newest entry of the session file as it stands; none when the file cannot be
// read, does not parse or holds no entry.
std::optional<std::string> read_pi_session_baseline(const std::filesystem::path& session_file);

// The last user message with text followed by an assistant message that stopped with
// "stop" or "length", among the entries after the baseline (all entries when the file does
// not hold the baseline); none when there is no such exchange, the file cannot be read, or
// its leaf is the baseline itself.
std::optional<turn_journal::TurnPiExecutionEvidence> extract_pi_turn_append_evidence(
    const turn_journal::RunAuthority& authority, const std::optional<std::string>& baseline);

}  // namespace tesselin::pi_runtime
