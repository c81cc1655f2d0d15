/*
 * Serves reads by offset from an open file or from a text in memory, and reports any failure of
 * the file as `unreadable`, so a reader handles both sources alike.
 */
#include "transcripts/session_source.h"

#include <algorithm>
#include <cstring>

namespace tesselin::transcripts {

support::Result<std::size_t, SessionLinesError> FileSessionSource::read_at(std::uint64_t offset,
                                                                           char* into,
                                                                           std::size_t capacity) {
  auto got = file_.read_at(offset, into, capacity);
  if (!got) return std::unexpected(SessionLinesError::unreadable);
  return *got;
}

support::Result<std::uint64_t, SessionLinesError> FileSessionSource::size() {
  auto identity = file_.identity();
  if (!identity) return std::unexpected(SessionLinesError::unreadable);
  return identity->size;
}

support::Result<std::size_t, SessionLinesError> TextSessionSource::read_at(std::uint64_t offset,
                                                                           char* into,
                                                                           std::size_t capacity) {
  // An offset at or past the end answers zero bytes, not an error, and the subtraction below
  // cannot wrap.
  if (offset >= text_.size()) return 0;
  // Ten bytes of text read at offset 7 with capacity 8 give min(8, 3) = 3.
  const std::size_t count = std::min<std::uint64_t>(capacity, text_.size() - offset);
  if (count > 0) std::memcpy(into, text_.data() + offset, count);
  return count;
}

}  // namespace tesselin::transcripts
