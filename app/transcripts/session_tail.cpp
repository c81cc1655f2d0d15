/*
 * Reads blocks from the end of the session and takes each block's lines last to first, until the
 * entry `after_id` turns up or the blocks run out, then turns the collected lines into file order.
 * A failed size or block read drops what was collected and answers only the message.
 */
#include "transcripts/session_tail.h"

#include <algorithm>

#include "transcripts/pi_session_file.h"
#include "transcripts/session_blocks.h"
#include "transcripts/session_branch_scan.h"

namespace tesselin::transcripts {

support::Result<std::vector<std::string>, std::string> session_lines_after(
    SessionSource& source, std::optional<std::string_view> after_id,
    const std::function<bool(std::string_view)>& wanted) {
  // Taken once, as the point the backward read starts from.
  auto size = source.size();
  if (!size) return std::unexpected(session_lines_message(size.error()));
  SessionLineWants wants;
  wants.message_text = MessageTextOf::none;
  ParsedBlocks blocks(source,
                      BlockReadOptions{.direction = ReadDirection::backward,
                                       .until = *size,
                                       .max_bytes = kPiSessionMaxBytes,
                                       .max_line_bytes = kPiSessionMaxLineBytes},
                      strict_line_decoder(wants));
  std::vector<std::string> lines;  // last first
  for (bool reached = false; !reached;) {
    auto next = blocks.next();
    if (!next) return std::unexpected(session_lines_message(next.error()));
    const ParsedBlock* block = *next;
    if (block == nullptr) break;
    for (std::size_t at = block->size(); at-- > 0;) {
      if (!block->line(at).record.parsed) continue;
      // Tested before `wanted`, so the entry itself is never collected; the break leaves only this
      // block, and `reached` ends the outer loop.
      if (after_id && block->view(at, kViewId) == *after_id) {
        reached = true;
        break;
      }
      if (wanted(block->text(at))) lines.emplace_back(block->text(at));
    }
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace tesselin::transcripts
