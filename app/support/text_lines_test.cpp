/*
 * Table tests for split_lines and last_non_blank_line, centred on line endings and blank lines.
 */
#include "support/text_lines.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace tesselin::support {
namespace {

TEST(SplitLines, EndsOfLinesAndTheLastLine) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // One "\r" at most is removed from a line's end: "a\r\r\n" keeps its first, and the one inside
  // "a\rb\r" stays.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\rb\r", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing case can be read.
    EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
  }
}

TEST(LastNonBlankLine, TrimsAndPassesOverBlankLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"first\nsecond", "second"},
      {"first\n  second  \r\n\n \n", "second"},
      {"only\r", "only"},
  };
  for (const auto& [text, last] : cases) {
    EXPECT_EQ(last_non_blank_line(text), last) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tesselin::support
