// Cutting a Pi session file into lines, from a text in memory or streamed from an open
// file through one buffer, with the byte and line bounds every session reader keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_only_file.h"
#include "support/result.h"

namespace tesselin::transcripts {

struct SessionLine {
  std::string_view text;           // without its LF, and without a CR right before the LF
  std::size_t readable_after = 0;  // bytes after text.end() that may be read
  bool terminated = true;          // false for a last line without LF
};

// Why cutting stopped early.
enum class SessionLinesError { too_large, line_too_long, unreadable };

class SessionLines {
 public:
  // Over a whole text already in memory.
  SessionLines(std::string_view text, std::size_t max_line_bytes);
  // Streamed from the file's current position; more than max_bytes read in all is
  // too_large.
  SessionLines(platform::ReadOnlyFile& file, std::uint64_t max_bytes, std::size_t max_line_bytes);

  // The next line, nothing at the end.
  support::Result<std::optional<SessionLine>, SessionLinesError> next();

 private:
  support::Result<bool, SessionLinesError> fill();

  platform::ReadOnlyFile* file_ = nullptr;
  std::string_view text_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // start of the next line in the buffer (or the text)
  std::size_t end_ = 0;    // end of the bytes held
  std::size_t scanned_ = 0;
  bool eof_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t max_bytes_ = 0;
  std::size_t max_line_bytes_ = 0;
};

}  // namespace tesselin::transcripts
