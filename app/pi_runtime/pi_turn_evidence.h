// Where a turn's Pi session stood when the turn began; the exchange written after it is
// read by the append outbox's turn evidence.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

// The id of the newest entry of the session file as it stands; none when the file cannot be
// read, does not parse or holds no entry.
std::optional<std::string> read_pi_session_baseline(const std::filesystem::path& session_file);

}  // namespace tesselin::pi_runtime
