/*
 * Appending is a read, trim and rewrite of the whole file. append_jsonl_record checks the new
 * record, loads the old lines through read_log, puts the record at the back, drops lines from the
 * front until both limits hold, and hands the joined text to write_file_staged. Reading goes
 * through the same read_log, so both see the same lines. No lock is taken here between the read
 * and the write, so appends to one path must come one at a time.
 */
#include "platform/jsonl_log.h"

#include <deque>
#include <utility>

#include "support/check.h"

namespace tesselin::platform {
namespace {

// Complete lines only: the part after the last line feed was cut short by a crash.
std::deque<std::string> complete_lines(std::string_view text) {
  std::deque<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed never enters the loop body: "a\n\nb" gives only "a".
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       start = end + 1, end = text.find('\n', start)) {
    if (end > start) lines.emplace_back(text.substr(start, end - start));
  }
  return lines;
}

support::Result<std::deque<std::string>> read_log(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  auto text = read_file_bounded(path, max_bytes);
  if (!text) {
    if (text.error().code == "file_missing") return std::deque<std::string>{};
    return std::unexpected(std::move(text.error()));
  }
  return complete_lines(*text);
}

}  // namespace

support::Status append_jsonl_record(const std::filesystem::path& path, std::string_view record_line,
                                    std::size_t keep_newest, std::uint64_t max_file_bytes,
                                    const StagedWriteOptions& write_options) {
  TESSELIN_CHECK(keep_newest >= 1);
  if (record_line.empty()) return support::fail("record_empty", path.string());
  if (record_line.find('\n') != std::string_view::npos) {
    return support::fail("record_has_line_feed", path.string());
  }
  // The extra byte is the line feed. Passing this check means the record fits alone, which the
  // trimming below relies on.
  if (record_line.size() + 1 > max_file_bytes) {
    return support::fail("record_too_large",
                         path.string() + ": " + std::to_string(record_line.size()) + " bytes");
  }

  auto lines = read_log(path, max_file_bytes);
  if (!lines) return std::unexpected(std::move(lines.error()));
  lines->emplace_back(record_line);

  std::uint64_t total = 0;
  for (const auto& line : *lines) total += line.size() + 1;
  // The new record is never dropped, so front() always has a line: one line satisfies both limits.
  // With three 8-byte lines, a fourth makes 32; under a limit of 24 one goes.
  while (lines->size() > keep_newest || total > max_file_bytes) {
    total -= lines->front().size() + 1;
    lines->pop_front();
  }

  std::string content;
  content.reserve(static_cast<std::size_t>(total));
  for (const auto& line : *lines) {
    content += line;
    content += '\n';
  }
  return write_file_staged(path, content, write_options);
}

support::Result<std::vector<std::string>> read_jsonl_lines(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes) {
  auto lines = read_log(path, max_bytes);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return std::vector<std::string>(std::make_move_iterator(lines->begin()),
                                  std::make_move_iterator(lines->end()));
}

}  // namespace tesselin::platform
