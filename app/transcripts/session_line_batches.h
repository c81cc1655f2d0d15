// The lines of a Pi session parsed on a few worker threads and handed back one by one,
// in file order (over ParsedBlocks, which reads and parses them in blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/result.h"
#include "transcripts/session_blocks.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

struct ParsedSessionLine {
  bool parsed = false;  // one JSON value by the strict rules
  bool terminated = true;
  std::uint64_t offset = 0;      // of its first byte in the source
  std::size_t text_bytes = 0;    // without its line ending
  std::size_t ending_bytes = 0;  // LF, CR LF, or none
  // Valid until the next call of next(): the line itself (with `readable_after` bytes after
  // it that may be read, for parsing it again in place) and, when parsed, its fields.
  std::string_view text;
  std::size_t readable_after = 0;
  const SessionLineFields* fields = nullptr;
};

class ParsedSessionLines {
 public:
  // Reads `source` (which must outlive this) from `from` to its end with `wants`; more
  // than `max_bytes` read in all is too_large.
  ParsedSessionLines(SessionSource& source, std::uint64_t from, std::uint64_t max_bytes,
                     std::size_t max_line_bytes, const SessionLineWants& wants);
  ~ParsedSessionLines();
  ParsedSessionLines(const ParsedSessionLines&) = delete;
  ParsedSessionLines& operator=(const ParsedSessionLines&) = delete;

  // The next line, nothing at the end; a cutting error comes after every line before it.
  support::Result<std::optional<ParsedSessionLine>, SessionLinesError> next();

 private:
  ParsedBlocks blocks_;
  const ParsedBlock* block_ = nullptr;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::optional<SessionLinesError> failed_;
  SessionLineFields fields_;
};

}  // namespace tesselin::transcripts
