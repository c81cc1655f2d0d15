/*
 * Hands out a session's lines one at a time, either as views into a text the caller holds or
 * through a buffer refilled from a file. next() looks for a line feed between begin_ and end_ and
 * calls fill() when there is none and the file may hold more. In streamed mode a returned line
 * points into the buffer, which fill() moves and may reallocate, so it must be used before next()
 * is called again.
 */
#include "transcripts/session_lines.h"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

namespace tesselin::transcripts {
namespace {

// Reads are large enough to cost few calls; the parsers' batches hold lines besides.
constexpr std::size_t kChunkBytes = 1u << 20;
// This many bytes stay free behind the data in the buffer, so a streamed line can be parsed in
// place.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

}  // namespace

// With eof_ set from the start, next() does not reach fill(), which needs a file.
SessionLines::SessionLines(std::string_view text, std::size_t max_line_bytes)
    : text_(text), end_(text.size()), eof_(true), max_line_bytes_(max_line_bytes) {}

SessionLines::SessionLines(platform::ReadOnlyFile& file, std::uint64_t max_bytes,
                           std::size_t max_line_bytes)
    : file_(&file), max_bytes_(max_bytes), max_line_bytes_(max_line_bytes) {
  buffer_.resize(std::min(kChunkBytes, max_line_bytes + 1) + kPadding);
}

// Reads more into the buffer, moving the unfinished line to its front and growing it
// while a line needs more room. False at the end of the file.
support::Result<bool, SessionLinesError> SessionLines::fill() {
  // next() has set scanned_ to end_ before this call, so taking begin_ off it cannot wrap below
  // zero.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ <= kPadding) {
    const std::size_t limit = max_line_bytes_ + 2 + kPadding;  // the line, CR and LF
    if (buffer_.size() >= limit) return std::unexpected(SessionLinesError::line_too_long);
    buffer_.resize(std::min(limit, buffer_.size() * 2));
  }
  const std::size_t room = buffer_.size() - end_ - kPadding;
  auto got = file_->read(buffer_.data() + end_, room);
  if (!got) return std::unexpected(SessionLinesError::unreadable);
  if (*got == 0) return false;
  total_ += *got;
  // A file of exactly max_bytes_ passes; the first byte beyond it is refused.
  if (total_ > max_bytes_) return std::unexpected(SessionLinesError::too_large);
  end_ += *got;
  return true;
}

support::Result<std::optional<SessionLine>, SessionLinesError> SessionLines::next() {
  const char* base = file_ != nullptr ? buffer_.data() : text_.data();
  for (;;) {
    if (file_ != nullptr) base = buffer_.data();
    // Bytes searched before are passed over, so a line that arrives in many reads is not searched
    // again from its start.
    const std::size_t from = std::max(scanned_, begin_);
    const void* lf = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
    if (lf != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      std::size_t length = at - begin_;
      if (length > 0 && base[at - 1] == '\r') --length;
      if (length > max_line_bytes_) return std::unexpected(SessionLinesError::line_too_long);
      SessionLine line;
      line.text = std::string_view(base + begin_, length);
      const std::size_t held = file_ != nullptr ? buffer_.size() : text_.size();
      // Counted from the end of the line's text, so its own ending is included: for "ab" in the
      // text "ab\r\ncd" this is 6 - 2 = 4.
      line.readable_after = held - (begin_ + length);
      begin_ = at + 1;
      scanned_ = begin_;
      return line;
    }
    scanned_ = end_;
    if (end_ - begin_ > max_line_bytes_) return std::unexpected(SessionLinesError::line_too_long);
    if (!eof_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (*more) continue;
      eof_ = true;
      base = buffer_.data();
    }
    // Text that ends in a line feed has no further empty line after it: "a\n" gives one line.
    if (begin_ == end_) return std::optional<SessionLine>();
    SessionLine line;
    line.text = std::string_view(base + begin_, end_ - begin_);
    const std::size_t held = file_ != nullptr ? buffer_.size() : text_.size();
    line.readable_after = held - end_;
    line.terminated = false;
    begin_ = end_;
    return line;
  }
}

}  // namespace tesselin::transcripts
