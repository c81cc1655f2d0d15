#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace tesselin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cat whose output is read as lines while the test feeds its input.
struct Echo {
  Child child;
  LineReader lines;

  explicit Echo(std::size_t max_line_bytes, Child started = start())
      : child(std::move(started)), lines(child.take_stdout(), max_line_bytes) {}

  static Child start() {
    ChildSpec spec;
    spec.program = "/bin/cat";
    spec.stdin_mode = StreamMode::pipe;
    spec.stderr_mode = StreamMode::inherit;
    auto child = spawn_child(spec);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : Child();
  }
};

// What next() answered: a line, "<end>", or "!code".
std::string outcome(const support::Result<std::optional<std::string>>& got) {
  if (!got) return "!" + got.error().code;
  return got->value_or("<end>");
}

// Feeds `input` and closes it from a thread (cat may block on a full pipe), and
// collects outcomes up to and including the first end or error, then one more to
// show the end or error stays.
std::vector<std::string> read_lines(const std::string& input, std::size_t max_line_bytes) {
  Echo echo(max_line_bytes);
  std::jthread feeder([&] {
    // cat dies of SIGPIPE when the reader stops early; that ends the write too.
    (void)echo.child.write_stdin(input);
    echo.child.close_stdin();
  });
  std::vector<std::string> outcomes;
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    outcomes.push_back(outcome(echo.lines.next(deadline)));
    if (outcomes.back() == "<end>" || outcomes.back().starts_with("!")) break;
  }
  outcomes.push_back(outcome(echo.lines.next(deadline)));
  return outcomes;
}

TEST(LineReaderTest, SplitsLinesAndStopsAtBadOnes) {
  using Lines = std::vector<std::string>;
  const std::string big(150'000, 'x');  // spans several reads
  std::string many;                     // many short lines, some cut across reads
  Lines many_lines;
  for (int i = 0; i < 20'000; ++i) {
    many_lines.push_back("line " + std::to_string(i));
    many += many_lines.back() + (i % 2 ? "\r\n" : "\n");
  }
  many_lines.insert(many_lines.end(), {"<end>", "<end>"});
  struct Case {
    std::string name, input;
    std::size_t max;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"LF", "one\ntwo\n", 100, {"one", "two", "<end>", "<end>"}},
      {"CRLF", "one\r\ntwo\r\n", 100, {"one", "two", "<end>", "<end>"}},
      {"lone CR is kept", "a\rb\n", 100, {"a\rb", "<end>", "<end>"}},
      {"CR CR LF drops one", "a\r\r\n", 100, {"a\r", "<end>", "<end>"}},
      {"empty lines", "\n\r\n\n", 100, {"", "", "", "<end>", "<end>"}},
      {"nothing", "", 100, {"<end>", "<end>"}},
      {"last line without LF", "one\nlast", 100, {"one", "last", "<end>", "<end>"}},
      {"last line keeps its CR", "last\r", 100, {"last\r", "<end>", "<end>"}},
      {"exactly the limit", "12345\n", 5, {"12345", "<end>", "<end>"}},
      {"the limit with CRLF", "12345\r\n", 5, {"12345", "<end>", "<end>"}},
      {"one byte over", "ok\n123456\nnext\n", 5, {"ok", "!line_too_long", "!line_too_long"}},
      {"over with CR", "123456\r\n", 5, {"!line_too_long", "!line_too_long"}},
      {"over at the end", "123456", 5, {"!line_too_long", "!line_too_long"}},
      {"long line", big + "\nafter\n", big.size(), {big, "after", "<end>", "<end>"}},
      {"many lines", many, 20, many_lines},
      {"UTF-8", "é € 😀 \u00ff\n", 100, {"é € 😀 \u00ff", "<end>", "<end>"}},
      {"invalid byte",
       "ok\n\xff\nlater\n",
       100,
       {"ok", "!line_invalid_utf8", "!line_invalid_utf8"}},
      {"overlong", "\xc0\xaf\n", 100, {"!line_invalid_utf8", "!line_invalid_utf8"}},
      {"overlong 3", "\xe0\x80\xaf\n", 100, {"!line_invalid_utf8", "!line_invalid_utf8"}},
      {"surrogate", "\xed\xa0\x80\n", 100, {"!line_invalid_utf8", "!line_invalid_utf8"}},
      {"above U+10FFFF", "\xf4\x90\x80\x80\n", 100, {"!line_invalid_utf8", "!line_invalid_utf8"}},
      {"cut sequence", "\xe2\x82\n", 100, {"!line_invalid_utf8", "!line_invalid_utf8"}},
      {"cut at the end", "ok\n\xe2\x82", 100, {"ok", "!line_invalid_utf8", "!line_invalid_utf8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_lines(c.input, c.max), c.expected);
  }
}

TEST(LineReaderTest, ALongLineFailsWithoutWaitingForItsEnd) {
  Echo echo(100);
  ASSERT_TRUE(echo.child.write_stdin(std::string(1000, 'x')).has_value());
  // The input stays open: only the length can end this read.
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 5s)), "!line_too_long");
}

TEST(LineReaderTest, ATimeoutLosesNothing) {
  Echo echo(100);
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 20ms)), "!read_timed_out");
  ASSERT_TRUE(echo.child.write_stdin("hal").has_value());
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 20ms)), "!read_timed_out");
  ASSERT_TRUE(echo.child.write_stdin("f\nwhole\n").has_value());
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 5s)), "half");
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 5s)), "whole");
  echo.child.close_stdin();
  EXPECT_EQ(outcome(echo.lines.next(Clock::now() + 5s)), "<end>");
}

}  // namespace
}  // namespace tesselin::platform
