/*
 * Checks the block readers against a plain reference that cuts and parses the same text line by
 * line with one parser. A generated session goes through one_by_one, forward and backward, and
 * each turns the lines into Seen values that own their text, so the three lists can be compared
 * member by member. The backward reading also checks that its lines join without gap or overlap. A
 * second test counts the process's threads around readings that stop early or run to the end.
 */
#include "transcripts/session_blocks.h"

#include "transcripts/session_line_batches.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

// Lines of every kind the parse treats apart, many blocks of them, and lines larger than
// a block.
std::string mixed_session() {
  std::string text;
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
      // The key "id" comes twice in one object, so all the readings must settle on the same one of
      // the two values.
      case 3:
        text += R"({"type":"message","id":")" + id +
                R"(","id":"twice"})"
                "\n";
        break;
      case 4:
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
        // Both numbers must leave 7 when divided by 9 (1006 = 9 * 111 + 7, 3013 = 9 * 334 + 7);
        // any other number would never reach this case, and the long lines would silently drop out
        // of the test.
        if (i == 3013) {
          text += R"({"id":"big","pad":")" + std::string(600'000, 'b') + "\"}\n";
        } else if (i == 1006) {
          // Longer than two blocks.
          text += R"({"id":"huge","pad":")" + std::string(2'500'000, 'h') + "\"}\r\n";
        } else {
          // Broken JSON that still ends in LF: unparsed but terminated, unlike the tail added
          // after the loop.
          text += "{\"id\":\n";
        }
        break;
      default:
        text += "\n";
        break;
    }
  }
  // The tail lacks both its closing brace and its LF, so the text ends with a line that is neither
  // parsed nor terminated.
  return text + R"({"type":"message","id":"last")";
}

// What one reading made of one line, held in owned copies because the readers reuse their
// SessionLineFields from line to line. For an unparsed line the members after ending_bytes keep
// their empty values.
struct Seen {
  bool parsed = false;
  bool terminated = true;
  std::size_t text_bytes = 0;
  std::size_t ending_bytes = 0;
  // An absent field is nullopt and an empty one is "", so a reader that confuses the two fails the
  // comparison.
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
  // Returns before `fields` is touched: backward passes a null pointer for an unparsed line.
  if (!parsed) return line;
  for (const auto* view :
       {&fields->id, &fields->parent_id, &fields->type, &fields->timestamp,
        &fields->first_kept_entry_id, &fields->summary, &fields->custom_type, &fields->role,
        &fields->stop_reason, &fields->error_message, &fields->tool_call_id, &fields->tool_name,
        &fields->provider, &fields->model}) {
    line.views.push_back(*view ? std::optional<std::string>(std::string(**view)) : std::nullopt);
  }
  line.texts = {std::string(fields->line_content_text), std::string(fields->message_text),
                std::string(fields->native_content_json)};
  line.is_error = fields->is_error;
  line.is_object = fields->is_object;
  line.message_is_object = fields->message_is_object;
  return line;
}

// Every line as one parser on this thread reads it, cut the plain way, then the cutting
// error if any.
std::vector<Seen> one_by_one(std::string_view text, std::size_t max_line,
                             const SessionLineWants& wants,
                             std::optional<SessionLinesError>& error) {
  SessionLineParser parser;
  SessionLineFields fields;
  std::vector<Seen> all;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    std::size_t length = (lf == std::string_view::npos ? text.size() : lf) - at;
    std::size_t ending = lf == std::string_view::npos ? 0 : 1;
    // A CR belongs to the ending only when an LF follows it: "ab\r\n" has length 2 and ending 2,
    // while "ab\r" at the end of the text has length 3 and ending 0.
    if (ending == 1 && length > 0 && text[at + length - 1] == '\r') {
      --length;
      ending = 2;
    }
    // Measured without the line ending, so a line of exactly max_line bytes passes. The lines
    // gathered before the long one are still returned beside the error.
    if (length > max_line) {
      error = SessionLinesError::line_too_long;
      return all;
    }
    const std::string line(text.substr(at, length));
    // `line` lives for this round only, so seen copies the fields before the next round replaces
    // it.
    const bool parsed = parser.parse(line, 0, wants, fields);
    all.push_back(seen(parsed, ending != 0, length, ending, &fields));
    // A text that ends in LF leaves `at` at its size, so no empty line is added after the last
    // one.
    at = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return all;
}

std::vector<Seen> forward(std::string_view text, std::size_t max_line,
                          const SessionLineWants& wants, std::optional<SessionLinesError>& error) {
  TextSessionSource source(text);
  ParsedSessionLines parsed(source, 0, UINT64_MAX, max_line, wants);
  std::vector<Seen> all;
  for (;;) {
    auto next = parsed.next();
    // next has three outcomes: an error, a null value at the end of the text, or a line.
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

// Read from the end, then put back in file order.
std::vector<Seen> backward(std::string_view text, std::size_t max_line,
                           const SessionLineWants& wants, std::optional<SessionLinesError>& error) {
  TextSessionSource source(text);
  ParsedBlocks blocks(source,
                      BlockReadOptions{.direction = ReadDirection::backward,
                                       .until = text.size(),
                                       .max_bytes = UINT64_MAX,
                                       .max_line_bytes = max_line},
                      strict_line_decoder(wants));
  std::vector<Seen> all;
  SessionLineFields fields;
  // Where the line met next must end. It starts at the end of the text and moves to the start of
  // each line read, so a line left out or read twice breaks the chain.
  std::uint64_t next_offset = text.size();
  for (;;) {
    auto next = blocks.next();
    if (!next) {
      error = next.error();
      break;
    }
    if (*next == nullptr) break;
    const ParsedBlock& block = **next;
    // Blocks come from the end but number their lines in file order, so the index counts down: a
    // block of 3 lines gives 2, 1, 0, and an empty block gives none.
    for (std::size_t at = block.size(); at-- > 0;) {
      const BlockLine& line = block.line(at);
      // The lines meet end to end.
      EXPECT_EQ(line.end(), next_offset);
      next_offset = line.offset;
      EXPECT_EQ(block.text(at), text.substr(line.offset, line.text_bytes));
      if (line.record.parsed) block.fields(at, fields);
      all.push_back(seen(line.record.parsed, line.terminated(), line.text_bytes, line.ending_bytes,
                         line.record.parsed ? &fields : nullptr));
    }
  }
  // A reading that ended in an error did not reach the start of the text, so the chain is checked
  // down to 0 only without one.
  if (!error) {
    EXPECT_EQ(next_offset, 0u);
  }
  std::reverse(all.begin(), all.end());
  return all;
}

TEST(ParsedBlocks, ForwardAndBackwardAgreeWithOneParserLineByLine) {
  const std::string text = mixed_session();
  SessionLineWants light;
  light.message_text = MessageTextOf::turns;
  SessionLineWants full;
  full.content = ContentForm::compact;
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_line;
    SessionLineWants wants;
  };
  const std::vector<Case> cases = {
      {"light", text, 4u << 20, light},
      {"full", text, 4u << 20, full},
      // The lines larger than a block are past the bound: every line before the first of
      // them, then the error (from the end, only the error).
      {"cut by the line bound", text, 100'000, full},
      {"one block", text.substr(0, 20'000), 4u << 20, full},
      {"ends with LF", text.substr(0, text.rfind('\n') + 1), 4u << 20, full},
      {"nothing", "", 4u << 20, full},
  };
  for (const Case& c : cases) {
    std::optional<SessionLinesError> expected_error;
    const std::vector<Seen> expected = one_by_one(c.text, c.max_line, c.wants, expected_error);
    std::optional<SessionLinesError> error;
    const std::vector<Seen> got = forward(c.text, c.max_line, c.wants, error);
    EXPECT_EQ(error, expected_error) << c.name;
    // The sizes must agree before the loop, which indexes both lists with one counter.
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << c.name << ", line " << i;
    }
    std::optional<SessionLinesError> back_error;
    const std::vector<Seen> back = backward(c.text, c.max_line, c.wants, back_error);
    EXPECT_EQ(back_error, expected_error) << c.name << ", from the end";
    // The two directions meet different long lines first, 1006 from the start and 3013 from the
    // end, so after an error the lines gathered are not comparable.
    if (expected_error) continue;
    ASSERT_EQ(back.size(), expected.size()) << c.name << ", from the end";
    for (std::size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i], expected[i]) << c.name << ", from the end, line " << i;
    }
  }
}

// Linux lists one directory per live thread of the process under /proc/self/task.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ParsedBlocks, NoWorkerOutlivesTheRead) {
  const std::string text = mixed_session();
  const std::size_t before = thread_count();
  // The session has 4001 lines, so these stop after the first line, stop about halfway, and run to
  // the end, where the null value breaks the loop.
  for (const std::size_t taken : {std::size_t{1}, std::size_t{2000}, SIZE_MAX}) {
    TextSessionSource source(text);
    {
      // The inner scope destroys the reader before the threads are counted. The count matches only
      // if its workers are gone by the time the destructor returns.
      ParsedSessionLines parsed(source, 0, UINT64_MAX, 4u << 20, SessionLineWants{});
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
