// The companion's durable record of a turn: the commit and context entries that the Pi side
// left in the turn's Pi session file, picked out, checked and trimmed for the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_binding/runtime_channel_binding.h"
#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

// The turn a session line must name to count.
struct CommitEvidenceTurn {
  std::string journey_id;
  std::string turn_id;
  std::string run_id;
};

// The folder the turn's session file is looked for in: PI_CODING_AGENT_SESSION_DIR itself
// when it is set and not empty, else "sessions/--<slug>--" in Pi's agent folder, the slug
// made from the bound home's folder. A "~" is expanded as Pi expands it. The failure is the
// sentence for the turn.
support::Result<std::filesystem::path, std::string> pi_commit_sessions_folder(
    const runtime_binding::RuntimeChannelBinding& binding);

// "--" + the folder with its leading separators removed and "/", ":", "\" made "-" + "--".
std::string pi_session_folder_slug(const std::filesystem::path& folder);

// The entry whose name ends with `suffix` and was written last (a later listed one winning a
// tie); entries that cannot be read are skipped.
std::optional<std::filesystem::path> find_newest_file_with_suffix(
    const std::filesystem::path& folder, std::string_view suffix);

// The compact JSON text (keys sorted) a commit or context line of this turn gives, or none
// for any other line.
std::optional<std::string> read_ostrel_context_entries(const CommitEvidenceTurn& turn,
                                                       std::string_view line);

// The texts of this turn's commit and context records, in the order of the session file
// "*_<piSessionId>.jsonl" written last in the sessions folder; none when there is no such
// file. The failure is the cause for "Could not read durable Ostrel commit evidence: ".
support::Result<std::vector<std::string>, std::string> read_ostrel_commit_evidence(
    const runtime_binding::RuntimeChannelBinding& binding,
    const turn_journal::RunAuthority& authority);

}  // namespace tesselin::pi_runtime
