/*
 * Splits text into views of the caller's buffer without copying, so the results are usable only
 * while that buffer lives.
 */
#include "support/text_lines.h"

#include "support/unicode.h"

namespace tesselin::support {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // After "a\n" nothing remains, and the loop ends without adding an empty line.
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view last_non_blank_line(std::string_view text) {
  std::string_view last;
  for (const std::string_view line : split_lines(text)) {
    if (const std::string_view trimmed = trim_white_space(line); !trimmed.empty()) last = trimmed;
  }
  return last;
}

}  // namespace tesselin::support
