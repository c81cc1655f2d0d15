/*
 * Holds the session line parser to a strict JSON reader and pins down what it keeps of an accepted
 * line. The first test runs one table of texts through both readers and expects the same stated
 * verdict from each; the session parser is asked twice, once told that nothing after the line may
 * be read and once with 64 readable bytes there. The other two tests look at the fields an
 * accepted line fills in, above all the message text and the content kept as compact JSON.
 */
#include "transcripts/session_line_json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace tesselin::transcripts {
namespace {

// Gives `depth` arrays, one inside the other, with nothing in the innermost: nested(3) is [[[]]].
// The text is well formed for a depth of one or more, so only a depth limit can refuse it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object of `count` distinct keys; with `repeat`, its last key is its first again.
std::string many_keys(std::size_t count, bool repeat) {
  std::string line = "{";
  for (std::size_t i = 0; i < count; ++i) {
    // Each member written here ends in a comma, so the object stays open until the return below
    // adds one more member. many_keys(2, true) gives {"k0":0,"k1":1,"k0":0}.
    line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // The repeated key carries the same value as the first time, so the line has to be refused for
  // the key alone. Without `repeat` the closing key is a new one, which makes count + 1 distinct
  // keys.
  return line + (repeat ? "\"k0\":0}" : "\"last\":0}");
}

// `depth` must be at least 2: with 2 the value of "usage" is one empty array, with 1 nothing would
// stand after the colon.
std::string nested_in_line(std::size_t depth) {
  // The line object is level 1; the arrays of "usage" make the rest.
  return R"({"id":"a","usage":)" + nested(depth - 1) + "}";
}

// One table for both readers: a session line is valid exactly when the strict JSON
// reader (with lone surrogates read as U+FFFD) accepts it.
struct Case {
  std::string name;
  // May hold NUL bytes. The table gives such lines an explicit length, since a string made from a
  // plain literal would end at the first NUL.
  std::string line;
  bool valid;
};

// Many entries come in pairs that differ in one thing, so a limit is held from both sides. For
// depth in a content part, the line object, the message, the content array and the part take four
// levels: nested(252) inside them reaches 256 and is accepted, nested(253) reaches 257 and is
// refused.
std::vector<Case> cases() {
  return {
      {"object", R"({"id":"a","type":"message"})", true},
      {"scalar", "42", true},
      {"string", R"("x")", true},
      {"null", "null", true},
      {"spaces around", " \t{} \r", true},
      {"a literal then spaces", "true    ", true},
      {"null then a tab", "null\t", true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"two values", "{} {}", false},
      {"trailing scalar", "1 2", false},
      {"trailing comma", R"({"a":1,})", false},
      {"duplicate key", R"({"id":"a","id":"b"})", false},
      {"duplicate key deep", R"({"id":"a","usage":{"n":1,"n":2}})", false},
      {"duplicate key in content part",
       R"({"id":"a","message":{"content":[{"type":"text","type":"text"}]}})", false},
      {"duplicate through escape", R"({"id":"a","\u0069d":"b"})", false},
      {"same key in two objects", R"({"a":{"k":1},"b":{"k":1}})", true},
      {"many keys", many_keys(40, false), true},
      {"many keys, one twice", many_keys(40, true), false},
      {"a hundred thousand keys", many_keys(100'000, false), true},
      {"a hundred thousand keys, one twice", many_keys(100'000, true), false},
      {"a hundred thousand keys, one twice, deep",
       R"({"id":"a","usage":[)" + many_keys(100'000, true) + "]}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"NUL after value", std::string("{}\0", 3), false},
      {"NUL in string", std::string("{\"a\":\"\0\"}", 9), false},
      {"raw tab in string", "{\"a\":\"\t\"}", false},
      {"bad escape in skipped string", R"({"x":"\q"})", false},
      {"bad escape in kept string", R"({"id":"\q"})", false},
      {"lone high surrogate", R"({"id":"a","x":"\ud800"})", true},
      {"lone low surrogate in kept text", R"({"id":"a","message":{"content":"\udc00"}})", true},
      {"paired surrogates", R"({"x":"\ud83d\ude00"})", true},
      {"escaped backslash then u", R"({"x":"\\ud800"})", true},
      {"invalid UTF-8", "{\"x\":\"\xC3\x28\"}", false},
      {"overlong UTF-8", "{\"x\":\"\xC0\xAF\"}", false},
      {"leading zero", R"({"n":01})", false},
      {"bare minus", R"({"n":-})", false},
      {"fraction without digits", R"({"n":1.})", false},
      {"huge integer", R"({"n":123456789012345678901234567890})", true},
      {"beyond double", R"({"n":1e400})", false},
      {"negative zero", R"({"n":-0})", true},
      {"exponent with many zeros", R"({"id":"a","n":7.5E000000000000000000001})", true},
      {"exponent with many zeros, top", "1E0000000000000000000000001", true},
      {"exponent with many zeros, too large", "[1E00000000000000000000000000000000400]", false},
      {"tiny", R"({"n":1e-400})", true},
      {"bad literal", R"({"n":nul})", false},
      {"bad literal top", "nul", false},
      {"bad true", R"({"n":tru})", false},
      {"literal run on, top", "falsef", false},
      {"literal run on, top null", "nullx", false},
      {"literal run on, top true", "true1", false},
      {"literal run on, inside", "[falsef]", false},
      {"literal run on, member", R"({"n":truex})", false},
      {"null run on, member", R"({"n":nullx})", false},
      {"number run on, top", "1x", false},
      {"number run on, inside", "[1x]", false},
      {"string run on, top", R"("a"x)", false},
      {"literal then space", "false ", true},
      {"null then space", "null ", true},
      {"null run on past a space", "null x", false},
      {"null then tab", "null\t", true},
      {"unclosed", R"({"id":"a")", false},
      {"unclosed string", R"({"id":"a)", false},
      {"missing colon", R"({"a" 1})", false},
      {"colon in an array", R"([[[["a":null[[;":1"]]]]]]])", false},
      {"colon after an array element", R"(["a":1])", false},
      {"depth 256", nested_in_line(256), true},
      {"depth 257", nested_in_line(257), false},
      {"top array depth 256", nested(256), true},
      {"top array depth 257", nested(257), false},
      {"content array depth",
       R"({"id":"a","message":{"content":[{"type":"text","text":"x","d":)" + nested(252) + "}]}}",
       true},
      {"content array too deep",
       R"({"id":"a","message":{"content":[{"type":"text","text":"x","d":)" + nested(253) + "}]}}",
       false},
  };
}

TEST(SessionLineJson, AgreesWithTheStrictReaderOnEveryCase) {
  // One parser and one set of fields serve the whole table, so a refused line or a very large one
  // comes before others that must still get the right verdict.
  SessionLineParser parser;
  SessionLineFields fields;
  support::JsonReadOptions strict;
  strict.lone_surrogates = support::LoneSurrogates::replace;
  for (const Case& c : cases()) {
    // Checking the strict reader against the table too means that a wrong entry in the table shows
    // up here, and is not taken for a mistake of the session reader.
    const bool by_strict = support::parse_json_strict(c.line, strict).has_value();
    EXPECT_EQ(by_strict, c.valid) << "strict reader: " << c.name;
    // Once with no room after the line (it is copied) and once straight from a buffer.
    EXPECT_EQ(parser.parse(c.line, 0, {}, fields), c.valid) << "session reader: " << c.name;
    // The view passed below ends where the line ends, while the 64 spaces stay behind it in the
    // same string. The number given to the parser must not exceed them, as it is a promise about
    // memory that may be read.
    std::string padded = c.line + std::string(64, ' ');
    EXPECT_EQ(parser.parse(std::string_view(padded).substr(0, c.line.size()), 64, {}, fields),
              c.valid)
        << "session reader, in place: " << c.name;
  }
}

TEST(SessionLineJson, KeepsTheMembersTheReadersUse) {
  SessionLineParser parser;
  SessionLineFields f;
  SessionLineWants wants;
  wants.content = ContentForm::compact;
  // Besides plain strings the line holds a null parentId, a number as provider and a lone
  // surrogate, none of which may make the parser refuse it.
  const std::string line =
      R"({"type":"message","id":"e1","parentId":null,"timestamp":"2025-01-01T00:00:00.000Z",)"
      R"("message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
      R"({"type":"text","text":"a"},{"type":"text","text":"b\ud800"}] ,"isError":false,)"
      R"("stopReason":"stop","provider":7,"model":"m"},"summary":"s"})";
  ASSERT_TRUE(parser.parse(line, 0, wants, f));
  EXPECT_TRUE(f.is_object);
  EXPECT_EQ(f.id, "e1");
  EXPECT_FALSE(f.parent_id.has_value());
  EXPECT_EQ(f.type, "message");
  EXPECT_EQ(f.role, "assistant");
  EXPECT_EQ(f.message_text, "a\nb\xEF\xBF\xBD");
  EXPECT_EQ(f.is_error, false);
  // A member of the wrong type counts as absent; the line around it is still accepted.
  EXPECT_FALSE(f.provider.has_value());
  EXPECT_EQ(f.model, "m");
  EXPECT_EQ(f.summary, "s");
  // Compared as parsed values, so spacing and escapes do not matter here. Unlike the message text,
  // this form keeps the thinking part.
  EXPECT_EQ(
      nlohmann::json::parse(f.native_content_json),
      nlohmann::json::parse(R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":"a"},)"
                            R"({"type":"text","text":"b\ufffd"}])"));
}

// The content kept as JSON is the line's own value, compact.
TEST(SessionLineJson, NativeContentIsTheSameValue) {
  SessionLineParser parser;
  SessionLineFields f;
  SessionLineWants wants;
  wants.content = ContentForm::compact;
  support::JsonReadOptions strict;
  strict.lone_surrogates = support::LoneSurrogates::replace;
  // Each pair is the content as written in the line and the compact form expected of it. The two
  // long integers are the largest unsigned and the smallest signed 64-bit values, which would lose
  // digits if they passed through a double.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( "plain" )", R"("plain")"},
      {R"("q\"b\\s\/ \b\f\n\r\t \u0001\u001f \u00e9\u2028")",
       "\"q\\\"b\\\\s/ \\b\\f\\n\\r\\t \\u0001\\u001f \xC3\xA9\xE2\x80\xA8\""},
      {R"([ {"type" : "text", "text" : "a"} , {"n": [1, -2, 18446744073709551615, -9223372036854775808]} ])",
       R"([{"type":"text","text":"a"},{"n":[1,-2,18446744073709551615,-9223372036854775808]}])"},
      {R"([0.1, -0.0, 1e300, 2.5E-8, 1.0, true, false, null, {}, []])", ""},
      {R"({"\u0000k": "\ud800"})", R"({"\u0000k":"\ufffd"})"},
  };
  for (const auto& [content, compact] : cases) {
    const std::string line = R"({"id":"a","message":{"content":)" + content + "}}";
    ASSERT_TRUE(parser.parse(line, 0, wants, f)) << content;
    auto kept = support::parse_json_strict(f.native_content_json, strict);
    ASSERT_TRUE(kept.has_value()) << f.native_content_json;
    EXPECT_EQ(*kept, *support::parse_json_strict(content, strict)) << content;
    if (!compact.empty()) {
      EXPECT_EQ(*kept, *support::parse_json_strict(compact, strict)) << content;
      // Where the expected text spells U+FFFD as an escape, the comparison of values above has to
      // do, since the same character can also be written as its own bytes.
      if (compact.find("fffd") == std::string::npos) {
        EXPECT_EQ(f.native_content_json, compact);
      }
    }
  }
}

}  // namespace
}  // namespace tesselin::transcripts
