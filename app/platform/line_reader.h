// Reads a child's output as bounded lines of UTF-8 text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "support/result.h"

namespace tesselin::platform {

// LF ends a line and a CR right before it is dropped. At the end of the stream a
// last line without LF is answered (as it is, CR included), then the end; or, for a
// reader made with FinalLine::dropped, dropped, so that a line cut off by the writer's
// exit is never taken for a whole one.
// A line longer than the limit or not valid UTF-8 is an error that stops the
// reader for good: what follows it cannot be trusted to start a line.
enum class FinalLine { answered, dropped };

class LineReader {
 public:
  // `max_line_bytes` bounds a line's length without its LF and CR, and so what is
  // buffered while waiting for the LF.
  LineReader(PipeReader source, std::size_t max_line_bytes,
             FinalLine final_line = FinalLine::answered);

  // The next line, or nullopt at the end of the stream. Errors: "line_too_long",
  // "line_invalid_utf8" (both final), "read_timed_out" (the reader stays usable
  // and nothing is lost), "read_failed".
  support::Result<std::optional<std::string>> next(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  PipeReader source_;
  std::size_t max_line_bytes_;
  FinalLine final_line_;
  std::string pending_;                    // bytes read; those before begin_ were answered
  std::size_t begin_ = 0;                  // where the next line starts in pending_
  std::size_t scanned_ = 0;                // pending_ before this holds no LF of the next line
  bool ended_ = false;                     // the source reached its end
  std::optional<support::Error> failure_;  // once set, every call answers it
};

}  // namespace tesselin::platform
