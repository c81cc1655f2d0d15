// The lines of a Pi session parsed on a few worker threads and handed back in file order.
//
// The reading thread cuts the lines and copies them into batches it owns; a worker
// parses a batch's lines with a parser of its own and writes what the readers keep into
// that batch's buffer, which the reading thread reuses for later batches. The caller
// copies out what it keeps on its own thread, so what outlives a batch never lies in a
// worker's memory pool, and the memory in flight is a few batches whatever the file's
// size. A text that fits in one batch is parsed on the calling thread, without workers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "support/result.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_lines.h"

namespace tesselin::transcripts {

struct ParsedSessionLine {
  bool parsed = false;  // one JSON value by the strict rules
  bool terminated = true;
  std::size_t text_bytes = 0;    // without its line ending
  std::size_t ending_bytes = 0;  // LF, CR LF, or none
  // When parsed: valid until the next call of next().
  const SessionLineFields* fields = nullptr;
};

class ParsedSessionLines {
 public:
  // Reads `lines` (which must outlive this) with `wants`.
  ParsedSessionLines(SessionLines& lines, const SessionLineWants& wants);
  // Stops the workers and waits for them, wherever the reading stopped.
  ~ParsedSessionLines();
  ParsedSessionLines(const ParsedSessionLines&) = delete;
  ParsedSessionLines& operator=(const ParsedSessionLines&) = delete;

  // The next line, nothing at the end; a cutting error comes after every line before it.
  support::Result<std::optional<ParsedSessionLine>, SessionLinesError> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesselin::transcripts
