// How many tokens the agent's context of a conversation holds now, from its Pi session, as
// Pi itself counts them to decide when it compacts: what Pi will send next (the context
// after the last compaction, with Pi's context edits applied), measured by the usage the
// provider last reported plus an estimate of what came after it (4 characters a token as
// JavaScript counts them, 1,200 a picture), or estimated whole when an edit or a
// compaction came after that report. A line that does not parse is passed over, as every
// reader passes it over.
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
