/*
 * Hands out a session's lines one at a time from blocks that are already parsed. next() steps
 * through the current block with at_, fetches another when that one is used up, and stores the end
 * or the first error in a member, so every later call gives the same answer.
 */
#include "transcripts/session_line_batches.h"

namespace tesselin::transcripts {

ParsedSessionLines::ParsedSessionLines(SessionSource& source, std::uint64_t from,
                                       std::uint64_t max_bytes, std::size_t max_line_bytes,
                                       const SessionLineWants& wants)
    : blocks_(source,
              BlockReadOptions{.direction = ReadDirection::forward,
                               .from = from,
                               .max_bytes = max_bytes,
                               .max_line_bytes = max_line_bytes},
              strict_line_decoder(wants)) {}

ParsedSessionLines::~ParsedSessionLines() = default;

support::Result<std::optional<ParsedSessionLine>, SessionLinesError> ParsedSessionLines::next() {
  for (;;) {
    if (failed_) return std::unexpected(*failed_);
    if (ended_) return std::optional<ParsedSessionLine>();
    // A block without lines fails this test too and is simply followed by the next fetch.
    if (block_ != nullptr && at_ < block_->size()) {
      const std::size_t at = at_++;
      const BlockLine& line = block_->line(at);
      ParsedSessionLine parsed;
      parsed.parsed = line.record.parsed;
      parsed.terminated = line.terminated();
      parsed.offset = line.offset;
      parsed.text_bytes = line.text_bytes;
      parsed.ending_bytes = line.ending_bytes;
      parsed.text = block_->text(at);
      parsed.readable_after = block_->readable_after(at);
      if (parsed.parsed) {
        // Every parsed line is filled into this one member, so a caller that keeps a line must
        // copy what it needs first.
        block_->fields(at, fields_);
        parsed.fields = &fields_;
      }
      return parsed;
    }
    auto next = blocks_.next();
    if (!next) {
      failed_ = next.error();
      continue;
    }
    block_ = *next;
    at_ = 0;
    if (block_ == nullptr) ended_ = true;
  }
}

}  // namespace tesselin::transcripts
