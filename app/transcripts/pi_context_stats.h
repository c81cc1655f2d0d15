// How many tokens the agent's context of a conversation holds now, from its Pi session:
// the usage the provider last reported on the active branch plus an estimate (4 bytes a
// token, 1,200 an image) of what came after it. The reading is lenient: a line that does
// not parse is passed over, whatever it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/read_only_file.h"
#include "support/result.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

inline constexpr std::string_view kContextStatsUnreadablePrefix =
    "Could not read the mapped Pi session: ";

// {status, reason?, snapshot} for the session open in `file`, read from its end where the
// file's order allows (holding the ids' hashes and a few figures), else from its start
// (holding ids, parents and a few figures per entry).
support::Result<nlohmann::json, std::string> read_pi_session_context_stats(
    platform::ReadOnlyFile& file);

// The same over a text in memory.
support::Result<nlohmann::json, std::string> pi_session_context_stats_of_text(
    std::string_view text);
// The same over any source.
support::Result<nlohmann::json, std::string> pi_session_context_stats_of_source(
    SessionSource& source, SessionReadPath path = SessionReadPath::fastest);

}  // namespace tesselin::transcripts
