/*
 * Each call to next looks for a line feed in the buffered bytes and reads another chunk only when
 * there is none. begin_ and scanned_ are offsets into pending_ with begin_ <= scanned_, so bytes
 * already searched are not searched again. Length and UTF-8 errors go through stop, which closes
 * the source and is remembered; a failed read is returned without being remembered, so a later
 * call tries again.
 */
#include "platform/line_reader.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "support/unicode.h"

namespace tesselin::platform {

LineReader::LineReader(PipeReader source, std::size_t max_line_bytes, FinalLine final_line)
    : source_(std::move(source)), max_line_bytes_(max_line_bytes), final_line_(final_line) {}

support::Result<std::optional<std::string>> LineReader::next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (failure_) return std::unexpected(*failure_);

  auto stop = [this](std::string code) -> support::Result<std::optional<std::string>> {
    std::string context;
    if (code == "line_too_long") {
      context = "a line is longer than " + std::to_string(max_line_bytes_) + " bytes";
    }
    failure_ = support::Error{std::move(code), std::move(context)};
    pending_.clear();
    source_.close();
    return std::unexpected(*failure_);
  };
  // Length is what the caller gets, consumed also covers the CR and LF. The limit is checked here
  // as well because a whole line may arrive in one read: with a limit of 5, "123456\n" never
  // reaches the partial check below.
  auto answer = [&](std::size_t length,
                    std::size_t consumed) -> support::Result<std::optional<std::string>> {
    if (length > max_line_bytes_) return stop("line_too_long");
    std::string line = pending_.substr(begin_, length);
    if (!support::is_valid_utf8(line)) return stop("line_invalid_utf8");
    begin_ += consumed;
    scanned_ = begin_;
    return std::optional<std::string>(std::move(line));
  };

  for (;;) {
    auto lf = pending_.find('\n', scanned_);
    if (lf != std::string::npos) {
      std::size_t length = lf - begin_;
      // The length test keeps an empty line from looking at the byte before begin_, which belongs
      // to an earlier line or lies outside the buffer.
      if (length > 0 && pending_[lf - 1] == '\r') --length;
      return answer(length, lf + 1 - begin_);
    }
    scanned_ = pending_.size();
    const std::size_t partial = pending_.size() - begin_;
    // Still no LF: one byte more than the limit may be a CR that an LF will drop.
    if (partial > max_line_bytes_ + 1 ||
        (partial == max_line_bytes_ + 1 && pending_.back() != '\r')) {
      return stop("line_too_long");
    }
    // Checked only after the search, so complete lines still buffered are answered before the end
    // is.
    if (ended_) {
      if (partial == 0) return std::optional<std::string>();
      if (final_line_ == FinalLine::dropped) {
        begin_ += partial;
        scanned_ = begin_;
        return std::optional<std::string>();
      }
      return answer(partial, partial);
    }
    // Answered lines are dropped only here, once per read, so a read holding many
    // short lines costs one move rather than one per line.
    pending_.erase(0, begin_);
    scanned_ -= begin_;
    begin_ = 0;
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t kept = pending_.size();
    pending_.resize(kept + kChunk);
    auto got = source_.read_some(std::span<char>(pending_).subspan(kept), deadline);
    // Cuts the buffer back to real bytes. After a timeout it holds exactly the partial line from
    // before, and the next call goes on from there.
    pending_.resize(kept + (got ? *got : 0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) ended_ = true;
  }
}

}  // namespace tesselin::platform
