// The companion's durable record of a turn: the commit and context entries that the Pi side
// left in the turn's Pi session file, picked out, checked and trimmed for the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

// The turn a session line must name to count.
struct CommitEvidenceTurn {
  std::string journey_id;
  std::string turn_id;
  std::string run_id;
};

// The compact JSON text (keys sorted) a commit or context line of this turn gives, or none
// for any other line.
std::optional<std::string> read_ostrel_context_entries(const CommitEvidenceTurn& turn,
                                                       std::string_view line);

// The texts of this turn's commit and context records, in the order of their lines in the
// turn's own session file: the one its run authority names, which the admission verified.
// Only the lines after `baseline` (the entry the session ended at when the turn began) are
// read, from the file's end, within the one session bound of every reader; without a
// baseline the whole file is. A file not written yet holds none. The failure is the cause
// for "Could not read durable Ostrel commit evidence: ".
support::Result<std::vector<std::string>, std::string> read_ostrel_commit_evidence(
    const turn_journal::RunAuthority& authority, std::optional<std::string_view> baseline);

}  // namespace tesselin::pi_runtime
