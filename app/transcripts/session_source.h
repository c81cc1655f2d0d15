// Where the bytes of a Pi session come from: the file the inspection gate opened, or a
// text in memory (what a caller already read, tests, the fuzzer). Readers ask for bytes by
// offset, so one source serves reading forward and reading from the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/read_only_file.h"
#include "support/result.h"

namespace tesselin::transcripts {

// Which way a reader reads: from the end where that answers as the forward reader would
// (and forward where it would not), or forward only (the reader by the letter, which the
// tests and the fuzzer hold the other to).
enum class SessionReadPath { fastest, forward };

// Why cutting a session into lines stopped early.
enum class SessionLinesError { too_large, line_too_long, unreadable };

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // Up to `capacity` bytes at `offset`; fewer only at the end.
  virtual support::Result<std::size_t, SessionLinesError> read_at(std::uint64_t offset, char* into,
                                                                  std::size_t capacity) = 0;
  // How many bytes there are now (a file grows while Pi appends).
  virtual support::Result<std::uint64_t, SessionLinesError> size() = 0;
};

class FileSessionSource final : public SessionSource {
 public:
  explicit FileSessionSource(platform::ReadOnlyFile& file) : file_(file) {}
  support::Result<std::size_t, SessionLinesError> read_at(std::uint64_t offset, char* into,
                                                          std::size_t capacity) override;
  support::Result<std::uint64_t, SessionLinesError> size() override;

 private:
  platform::ReadOnlyFile& file_;
};

class TextSessionSource final : public SessionSource {
 public:
  explicit TextSessionSource(std::string_view text) : text_(text) {}
  support::Result<std::size_t, SessionLinesError> read_at(std::uint64_t offset, char* into,
                                                          std::size_t capacity) override;
  support::Result<std::uint64_t, SessionLinesError> size() override { return text_.size(); }

 private:
  std::string_view text_;
};

}  // namespace tesselin::transcripts
