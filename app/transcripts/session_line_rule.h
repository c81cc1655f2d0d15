// What a line of a Pi session is to every reader of the file, by the rule Pi's own loader
// reads the file back with. Pi skips a blank line and a line it cannot parse, and goes on:
// a line a crash cut short (a kill during a large write, a full disk, a power loss) is
// skipped, and the next time Pi opens the file it ends that line with a line feed and
// appends after it. Every reader here takes the file the same way, and counts the lines
// it skipped so that the conversation can say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesselin::transcripts {

enum class SessionLineKind {
  value,       // one JSON value: the reader's own rules decide what it holds
  blank,       // white space only: nothing was lost, nothing is counted
  damaged,     // a whole line that is not one JSON value: skipped and counted
  unfinished,  // a last line without its line feed that does not parse: one Pi is still
               // writing (or one a crash cut short that Pi has not reopened yet), not read
};

// `parsed`: the line is one JSON value by the strict reader's rules; `terminated`: it ends
// with a line feed; `text`: the line without its ending.
SessionLineKind session_line_kind(bool parsed, bool terminated, std::string_view text);

// The lines a reading skipped.
struct SkippedLines {
  std::uint64_t damaged = 0;

  // Counts a line that is not a value; true when the reader may go on past it (every kind
  // but an unfinished last line, after which nothing is read).
  bool take(SessionLineKind kind) {
    if (kind == SessionLineKind::damaged) ++damaged;
    return kind != SessionLineKind::unfinished;
  }
};

}  // namespace tesselin::transcripts
