/*
 * Checks that reading a session in parsed batches gives the same lines and the same error as one
 * parser working through it alone, and that no thread is left once the reader is destroyed.
 * mixed_session() builds the input for both tests. one_by_one() and in_batches() each turn a text
 * into a list of Seen, which owns its strings, so the two lists can be compared after their
 * readers are gone.
 */
#include "transcripts/session_line_batches.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

// Lines of every kind the parse treats apart, many batches of them, and a line larger
// than a batch.
std::string mixed_session() {
  std::string text;
  // Each turn appends exactly one line, and the nine kinds take turns, so lines that parse and
  // lines that do not are mixed throughout the text.
  for (int i = 0; i < 4000; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 9) {
      case 0:
        text += R"({"type":"message","id":")" + id +
                R"(","parentId":"p","timestamp":"t",)"
                R"("message":{"role":"user","content":[{"type":"text","text":")" +
                std::string(1500, 'u') +
                R"("},{"type":"text","text":"more"}]}})"
                "\n";
        break;
      case 1:
        // The only kind that ends in CR LF, which makes its expected ending 2 bytes instead of 1.
        text += R"({"type":"message","id":")" + id +
                R"(","message":{"role":"toolResult",)"
                R"("toolCallId":"c","toolName":"bash","isError":true,"content":"out"}})"
                "\r\n";
        break;
      case 2:
        // Taken the slow way: a lone surrogate and an integer past 64 bits.
        text += R"({"type":"message","id":")" + id +
                R"(","n":123456789012345678901234567890,)"
                R"("message":{"role":"assistant","content":"x\udc00","stopReason":"stop"}})"
                "\n";
        break;
      case 3:
        // Well-formed JSON, but the repeated key makes the strict rules refuse it, so it counts as
        // not parsed.
        text += R"({"type":"message","id":")" + id +
                R"(","id":"twice"})"
                "\n";
        break;
      case 4:
        // A lone scalar is a valid JSON value: the line counts as parsed while is_object stays
        // false.
        text += "42\n";
        break;
      case 5:
        text += R"({"type":"custom_message","id":")" + id +
                R"(","customType":"ostrel-context","content":"=== ostrel context"})"
                "\n";
        break;
      case 6:
        text += R"({"type":"compaction","id":")" + id +
                R"(","summary":"s","firstKeptEntryId":"k"})"
                "\n";
        break;
      case 7:
        // 3013 is 9 * 334 + 7, so it does reach this case; a new number here must also leave 7
        // when divided by 9, or the large line disappears. The other turns give an object that
        // stops after its colon and does not parse.
        text += i == 3013 ? R"({"id":"big","pad":")" + std::string(600'000, 'b') + "\"}\n"
                          : std::string("{\"id\":\n");
        break;
      default:
        text += "\n";
        break;
    }
  }
  // The last line has neither a closing brace nor a line feed, so it is both unparsed and
  // unterminated.
  return text + R"({"type":"message","id":"last")";
}

// What is compared of one line. The strings are copies because the parser's views die with the
// next line, and the defaulted comparison covers every member, so one added here is checked
// without further code.
struct Seen {
  bool parsed = false;
  bool terminated = true;
  std::size_t text_bytes = 0;
  std::size_t ending_bytes = 0;
  std::vector<std::optional<std::string>> views;
  std::vector<std::string> texts;
  std::optional<bool> is_error;
  bool is_object = false;
  bool message_is_object = false;
  bool operator==(const Seen&) const = default;
};

Seen seen(bool parsed, bool terminated, std::size_t text_bytes, std::size_t ending_bytes,
          const SessionLineFields* fields) {
  Seen line{parsed, terminated, text_bytes, ending_bytes, {}, {}, {}, false, false};
  // Must come before any use of `fields`, which is null for an unparsed line from the batches and
  // holds unspecified values after a refused parse in one_by_one().
  if (!parsed) return line;
  for (const auto* view :
       {&fields->id, &fields->parent_id, &fields->type, &fields->timestamp,
        &fields->first_kept_entry_id, &fields->summary, &fields->custom_type, &fields->role,
        &fields->stop_reason, &fields->error_message, &fields->tool_call_id, &fields->tool_name,
        &fields->provider, &fields->model}) {
    // An absent member stays distinct from an empty string, and the fixed order of the list ties
    // each position to one field.
    line.views.push_back(*view ? std::optional<std::string>(std::string(**view)) : std::nullopt);
  }
  line.texts = {fields->line_content_text, fields->message_text, fields->native_content_json};
  line.is_error = fields->is_error;
  line.is_object = fields->is_object;
  line.message_is_object = fields->message_is_object;
  return line;
}

// Every line as one parser on this thread reads it, then the cutting error if any.
std::vector<Seen> one_by_one(std::string_view text, std::size_t max_line,
                             const SessionLineWants& wants,
                             std::optional<SessionLinesError>& error) {
  SessionLines lines(text, max_line);
  SessionLineParser parser;
  SessionLineFields fields;
  std::vector<Seen> all;
  for (;;) {
    auto next = lines.next();
    if (!next) {
      error = next.error();
      return all;
    }
    if (!*next) return all;
    const SessionLine& line = **next;
    std::size_t ending = 0;
    // The byte just past the text is either the CR of a CR LF or the LF itself: "42\n" gives 1,
    // the same line with CR LF would give 2. It is looked at only when the line is terminated,
    // since otherwise the text may end there.
    if (line.terminated) ending = line.text.data()[line.text.size()] == '\r' ? 2 : 1;
    const bool parsed = parser.parse(line.text, line.readable_after, wants, fields);
    // Copies the fields before the next turn parses into the same parser and overwrites them.
    all.push_back(seen(parsed, line.terminated, line.text.size(), ending, &fields));
  }
}

std::vector<Seen> in_batches(std::string_view text, std::size_t max_line,
                             const SessionLineWants& wants,
                             std::optional<SessionLinesError>& error) {
  SessionLines lines(text, max_line);
  ParsedSessionLines parsed(lines, wants);
  std::vector<Seen> all;
  for (;;) {
    auto next = parsed.next();
    if (!next) {
      error = next.error();
      // The error stays.
      EXPECT_FALSE(parsed.next().has_value());
      return all;
    }
    if (!*next) return all;
    const ParsedSessionLine& line = **next;
    all.push_back(
        seen(line.parsed, line.terminated, line.text_bytes, line.ending_bytes, line.fields));
  }
}

TEST(ParsedSessionLines, AgreeWithOneParserLineByLine) {
  const std::string text = mixed_session();
  SessionLineWants light;
  light.message_text_of_turns_only = true;
  SessionLineWants full;
  full.native_content = true;
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_line;
    SessionLineWants wants;
  };
  const std::vector<Case> cases = {
      {"light", text, 1u << 20, light},
      {"full", text, 1u << 20, full},
      // The line larger than a batch is past the bound: every line before it, then the
      // error.
      {"cut by the line bound", text, 100'000, full},
      {"one batch", text.substr(0, 20'000), 1u << 20, full},
      {"nothing", "", 1u << 20, full},
  };
  for (const Case& c : cases) {
    std::optional<SessionLinesError> expected_error;
    std::optional<SessionLinesError> error;
    const std::vector<Seen> expected = one_by_one(c.text, c.max_line, c.wants, expected_error);
    const std::vector<Seen> got = in_batches(c.text, c.max_line, c.wants, error);
    EXPECT_EQ(error, expected_error) << c.name;
    // Stops the test on a difference, because the loop below indexes `expected` by the size of
    // `got`.
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << c.name << ", line " << i;
    }
  }
}

// Linux lists one directory entry here for each thread of the process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ParsedSessionLines, NoWorkerOutlivesTheRead) {
  const std::string text = mixed_session();
  const std::size_t before = thread_count();
  // Out of 4001 lines, the reader is dropped after the first, about halfway, and after the end,
  // where the break below leaves the loop. The first two destroy it with lines still unread.
  for (const std::size_t taken : {std::size_t{1}, std::size_t{2000}, SIZE_MAX}) {
    SessionLines lines(text, 1u << 20);
    {
      // The inner scope destroys the reader before the threads are counted, while `lines`, which
      // it reads from, is still alive.
      ParsedSessionLines parsed(lines, SessionLineWants{});
      for (std::size_t i = 0; i < taken; ++i) {
        auto next = parsed.next();
        ASSERT_TRUE(next.has_value());
        if (!*next) break;
      }
    }
    EXPECT_EQ(thread_count(), before) << "after " << taken << " lines";
  }
}

}  // namespace
}  // namespace tesselin::transcripts
