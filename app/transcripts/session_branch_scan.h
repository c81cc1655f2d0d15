// One pass over a Pi session file for the readers that keep little of it: every entry's
// parsed line is handed to the caller with its place in the file, only the ids and
// parents are held, and the active branch comes back as the entries' numbers. The line
// rules are the session reader's (session_line_rule.h): a line that is not one JSON value
// is passed over as Pi passes it over, and an unterminated last one that does not parse is
// one Pi has not finished writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_line_rule.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

// Where an entry's line lies: its first byte and the byte after its line ending, counted
// from where the scan started.
struct SessionLinePlace {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

struct SessionBranchScan {
  // Entry numbers (0-based, in file order) of the active branch, root first. Entries of
  // the message role "system" are left out, as the session reader leaves them out.
  std::vector<std::uint32_t> branch;
  std::uint64_t scanned_bytes = 0;  // up to the end of the last line taken
  SkippedLines skipped;
};

// Called once per entry, with its number.
using SessionEntryVisitor =
    std::function<void(const SessionLineFields&, const SessionLinePlace&, std::uint32_t)>;

// Reads `source` from its start to its end with the reader's bounds and messages. With
// `from_id`, the ancestry answered is that of the entry with this id instead of the
// leaf's (none when no entry has it).
support::Result<SessionBranchScan, std::string> scan_session_branch(
    SessionSource& source, const SessionLineWants& wants, const SessionEntryVisitor& visit,
    std::optional<std::string_view> from_id = std::nullopt);

// The entry record of a parsed line, by the reader's rules for each form (the full form
// keeps "message"."content" as JSON text when the line was parsed with native content).
PiSessionEntry session_entry_from_fields(const SessionLineFields& fields, PiSessionEntryForm form);

// The message of a line cutter that stopped early.
std::string session_lines_message(SessionLinesError error);

}  // namespace tesselin::transcripts
