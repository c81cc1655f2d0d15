/*
 * Checks the strict reader through parse_json_strict, mostly with tables that pair a JSON text
 * with the value, number kind or error it must give. Errors are compared as one string, code and
 * context together, so a wrong byte offset fails a test as surely as a wrong code. Offsets count
 * bytes from 0 in the text the caller passed, and changing a sample text means counting its offset
 * again. The later tests vary one option at a time: duplicate keys, depth, then lone surrogates.
 */
#include "support/json_reader.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::support {
namespace {

using nlohmann::json;

// Error has no printer; compare it as text so a failure shows both fields.
std::string text(const Error& error) { return error.code + " @ " + error.context; }
using ::testing::HasSubstr;
using ::testing::Not;

// The brackets open at offsets 0 to depth - 1, so the one that opens level n sits at byte n - 1.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The text is a std::string rather than a char pointer so that it can hold a NUL; such rows pass
// their length, since a plain literal would be cut at the NUL.
struct Refusal {
  std::string text;
  std::string code;
};

TEST(JsonReaderTest, RefusesWhatIsNotExactlyOneDocument) {
  const Refusal cases[] = {
      {"", "json_syntax"},
      {" \t\r\n", "json_syntax"},
      {"\xEF\xBB\xBF{}", "json_byte_order_mark"},
      {" \xEF\xBB\xBF{}", "json_syntax"},  // after white space: just a bad byte
      {"\xEF\xBB{}", "json_syntax"},
      {"{} x", "json_syntax"},
      {"{}{}", "json_syntax"},
      {"1 2", "json_syntax"},
      {"{}\f", "json_syntax"},        // form feed is not JSON white space
      {"\xC2\xA0{}", "json_syntax"},  // nor is U+00A0
      {"// note\n{}", "json_syntax"},
      {"{} /* note */", "json_syntax"},
      {"[1, /* two */ 2]", "json_syntax"},
      {"NaN", "json_syntax"},
      {"[Infinity]", "json_syntax"},
      {"-Infinity", "json_syntax"},
      {"[1,]", "json_syntax"},
      {"{\"a\":1,}", "json_syntax"},
      {"{'a':1}", "json_syntax"},
      {"{a:1}", "json_syntax"},
      {"01", "json_syntax"},
      {"+1", "json_syntax"},
      {".5", "json_syntax"},
      {"1.", "json_syntax"},
      {"0x10", "json_syntax"},
      {"True", "json_syntax"},
      {"\"\xFF\"", "json_syntax"},          // not UTF-8 at all
      {"\"\xC0\xAF\"", "json_syntax"},      // overlong encoding of '/'
      {"\"\xED\xA0\x80\"", "json_syntax"},  // a surrogate encoded as UTF-8
      {"\"\xE2\x82\"", "json_syntax"},      // truncated sequence
      {"\"a\tb\"", "json_syntax"},          // unescaped control character
      {"\"a\nb\"", "json_syntax"},
      {"\"\\x41\"", "json_syntax"},
      {"\"\\u00G1\"", "json_syntax"},
      {"\"open", "json_syntax"},
      {"1e400", "json_number_out_of_range"},
      {"[-1e400]", "json_number_out_of_range"},
      {std::string("1\0", 2), "json_syntax"},  // nlohmann stops at a NUL
      {std::string("1\0 2", 4), "json_syntax"},
      {std::string("[\"a\0\"]", 6), "json_syntax"},
      {"\"\\ud800\"", "json_lone_surrogate"},
  };
  for (const Refusal& c : cases) {
    const auto result = parse_json_strict(c.text);
    ASSERT_FALSE(result.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().code, c.code) << c.text << " -> " << result.error().context;
  }
}

TEST(JsonReaderTest, AcceptsDocumentsWithJsonWhiteSpaceAround) {
  const std::pair<std::string, json> cases[] = {
      {" \t\r\n{} \t\r\n", json::object()},
      {"[]", json::array()},
      {"null", nullptr},
      {"true", true},
      {"\"\"", ""},
      {"\"\\u00e9\\n\\\\\\/\"", "\xC3\xA9\n\\/"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // a pair is one character
      {"\"\xF0\x9F\x98\x80\x7F\"", "\xF0\x9F\x98\x80\x7F"},
      {"{\"a\":[1,{\"b\":null}]}", json{{"a", {1, {{"b", nullptr}}}}}},
  };
  // This `text` hides the helper function of the same name inside the loop, so the failure message
  // streams the two error fields itself.
  for (const auto& [text, expected] : cases) {
    const auto result = parse_json_strict(text);
    ASSERT_TRUE(result.has_value())
        << text << " -> " << result.error().code << " " << result.error().context;
    EXPECT_EQ(*result, expected) << text;
  }
}

TEST(JsonReaderTest, SyntaxErrorsSayWhereWithoutQuotingTheDocument) {
  // The control character is the single byte 0x01: the value's opening quote is at byte 10, its
  // twelve letters fill 11 to 22, and the bad byte is 23.
  const auto result = parse_json_strict("{\"token\": \"secret-value\u0001\"}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "json_syntax");
  EXPECT_THAT(result.error().context, HasSubstr("byte 23"));
  EXPECT_THAT(result.error().context, HasSubstr("control character"));
  EXPECT_THAT(result.error().context, Not(HasSubstr("secret")));

  // The object ends at byte 14 and the stray x is at 16. The context still names the expected
  // token, because the reader keeps that part of the message when it matches a fixed token name
  // exactly.
  const auto trailing = parse_json_strict("{\"a\": \"secret\"} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_THAT(trailing.error().context, HasSubstr("byte 16"));
  EXPECT_THAT(trailing.error().context, HasSubstr("expected end of input"));
  EXPECT_THAT(trailing.error().context, Not(HasSubstr("secret")));
}

// Documents that hold what nlohmann writes around its quote of the document, so a cut
// made by looking for those texts would land inside the secret.
TEST(JsonReaderTest, SyntaxErrorsNeverCarryDocumentBytes) {
  // The offset is that of the last byte read, not of the token's start: the stray string after
  // {"k": 1} opens at byte 9 but is reported at its closing quote, 32. Running out of input counts
  // as one more read, so the unclosed string of 32 bytes gives byte 32. A number's lookahead is
  // put back, so the 1 in the last row is reported at its own place, 26.
  const struct {
    std::string text;
    const char* context;
  } cases[] = {
      {"\"'; expected hunter2\x01\"",
       "byte 20: syntax error while parsing value - invalid string: control character must be "
       "escaped"},
      {"\"hunter2'; expected end of input",
       "byte 32: syntax error while parsing value - invalid string: missing closing quote"},
      {"[\"x'; last read: 'hunter2'; expected ']'\x02\"]",
       "byte 40: syntax error while parsing value - invalid string: control character must be "
       "escaped"},
      {"{\"a\": \"hunter2\\q\"}",
       "byte 15: syntax error while parsing value - invalid string: forbidden character after "
       "backslash"},
      {"\"hunter2\xFF\"",
       "byte 8: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"[\"hunter2\\u12\"]",
       "byte 13: syntax error while parsing value - invalid string: '\\u' must be followed by 4 "
       "hex digits"},
      {"{\"a\": hunter2}", "byte 6: syntax error while parsing value - invalid literal"},
      {"[-hunter2]",
       "byte 2: syntax error while parsing value - invalid number; expected digit after '-'"},
      {"{\"k\": 1} \"hunter2'; expected ']'\"",
       "byte 32: syntax error while parsing value - unexpected string literal; expected end of "
       "input"},
      {"{\"hunter2'; expected ']'\" 1}",
       "byte 26: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
  };
  for (const auto& c : cases) {
    const auto result = parse_json_strict(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(text(result.error()), text({"json_syntax", c.context})) << c.text;
    // The exact comparison above implies this one; when that fails, this tells whether document
    // text got into the context or only the wording changed.
    EXPECT_THAT(result.error().context, Not(HasSubstr("hunter2")));
  }
}

enum class Kind { unsigned_integer, signed_integer, floating };

TEST(JsonReaderTest, NumbersKeepTheirKind) {
  // The rows sit on both sides of each limit: 2^64 - 1 is the last unsigned value and -2^63 the
  // last signed one, and one step beyond either becomes a float. A minus sign alone makes "-0"
  // signed, and a fraction or exponent makes a float even of a whole number.
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0", Kind::unsigned_integer},
      {"1", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"-1", Kind::signed_integer},
      {"-0", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"1.0", Kind::floating},
      {"1e3", Kind::floating},
      {"1E+3", Kind::floating},
      {"0.5", Kind::floating},
      {"-0.0", Kind::floating},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
      {"123456789012345678901234567890", Kind::floating},
  };
  for (const auto& c : cases) {
    const auto result = parse_json_strict(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(result->is_number_unsigned(), c.kind == Kind::unsigned_integer) << c.text;
    // nlohmann answers true to is_number_integer() for unsigned values too, so the signed kind has
    // to be told apart by excluding them.
    EXPECT_EQ(result->is_number_integer() && !result->is_number_unsigned(),
              c.kind == Kind::signed_integer)
        << c.text;
    EXPECT_EQ(result->is_number_float(), c.kind == Kind::floating) << c.text;
  }
  // The loop has already asserted that these three texts parse, so the results are dereferenced
  // without another check. 2^64 is a power of two, which a double holds exactly, so the last
  // comparison needs no tolerance.
  EXPECT_EQ(parse_json_strict("18446744073709551615")->get<std::uint64_t>(),
            UINT64_C(18446744073709551615));
  EXPECT_EQ(parse_json_strict("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse_json_strict("18446744073709551616")->get<double>(), 18446744073709551616.0);
}

TEST(JsonReaderTest, DuplicateKeysAreRefusedWithTheirPath) {
  // A path joins keys with dots and gives array positions from 0 in brackets, with no dot before a
  // bracket: the fourth record is records[3]. The last row shows a path that starts with an index
  // because the root is an array.
  const struct {
    const char* text;
    const char* context;
  } cases[] = {
      {"{\"a\":1,\"a\":2}", "a"},
      {"{\"a\":1,\"b\":{\"c\":1,\"c\":1}}", "b.c"},
      {"{\"records\":[{},{},{},{\"auth\":{\"runId\":1,\"runId\":2}}]}", "records[3].auth.runId"},
      {"[[{\"x\":[],\"x\":[]}]]", "[0][0].x"},
  };
  for (const auto& c : cases) {
    const auto result = parse_json_strict(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(text(result.error()), text({"json_duplicate_key", c.context})) << c.text;
  }
  // Same key in sibling objects, and keys that differ only in case or escaping of
  // other characters, are not duplicates.
  EXPECT_TRUE(parse_json_strict("[{\"a\":1},{\"a\":2}]").has_value());
  EXPECT_TRUE(parse_json_strict("{\"a\":1,\"A\":2,\"a \":3}").has_value());
  // An escape that spells the same key is the same key.
  EXPECT_FALSE(parse_json_strict("{\"a\":1,\"\\u0061\":2}").has_value());
}

TEST(JsonReaderTest, KeepLastTakesTheLaterMember) {
  const JsonReadOptions keep_last{.duplicate_keys = DuplicateKeys::keep_last};
  // The later value replaces the earlier one whole, with no merging: nothing of "deep" may remain.
  // The second document goes the other way, from a number to an object, so the container must land
  // in the member that already exists.
  const auto result =
      parse_json_strict("{\"a\":{\"deep\":[1,2]},\"b\":0,\"a\":\"later\"}", keep_last);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (json{{"a", "later"}, {"b", 0}}));

  const auto container_wins = parse_json_strict("{\"a\":1,\"a\":{\"x\":[true]}}", keep_last);
  ASSERT_TRUE(container_wins.has_value());
  EXPECT_EQ(*container_wins, (json{{"a", {{"x", {true}}}}}));
}

TEST(JsonReaderTest, DepthIsBoundedAtTheLimit) {
  EXPECT_TRUE(parse_json_strict(nested_arrays(256)).has_value());
  // The 257th bracket is the first one too deep, and 256 brackets stand before it, at bytes 0 to
  // 255.
  const auto over = parse_json_strict(nested_arrays(257));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "json_too_deep");
  EXPECT_THAT(over.error().context, HasSubstr("byte 256"));

  // Objects count as well, and brackets inside strings do not.
  const JsonReadOptions two{.max_depth = 2};
  EXPECT_TRUE(parse_json_strict("{\"a\":[\"[[[{{{\"]}", two).has_value());
  // The third object opens at byte 13. Both keys hold a bracket, and the second has an escaped
  // quote before it: if that quote ended the string, the bracket at byte 10 would count as level 3
  // and be reported instead.
  const auto objects = parse_json_strict("{\"[\":{\"a\\\"[\":{}}}", two);
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(text(objects.error()), text({"json_too_deep", "byte 13: deeper than 2"}));

  // Depth is checked only when a container opens, so a limit of 0 still lets a scalar through.
  const JsonReadOptions scalars_only{.max_depth = 0};
  EXPECT_TRUE(parse_json_strict("1", scalars_only).has_value());
  EXPECT_EQ(parse_json_strict("[]", scalars_only).error().code, "json_too_deep");
}

TEST(JsonReaderTest, DeepDocumentIsRefusedWithoutOverflowingTheStack) {
  const auto result = parse_json_strict(std::string(2'000'000, '['));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "json_too_deep");

  // With the limit raised, all 200,000 levels are really built, and the temporary result is
  // destroyed at the end of the statement. Both building and freeing must therefore work without a
  // call per level.
  const JsonReadOptions unbounded{.max_depth = 200'000};
  EXPECT_TRUE(parse_json_strict(nested_arrays(200'000), unbounded).has_value());
}

TEST(JsonReaderTest, LoneSurrogatesAreRefusedByDefault) {
  const struct {
    const char* text;
    const char* context;
  } cases[] = {
      {"\"\\ud800\"", "byte 1"},
      {"\"\\uDBFF\"", "byte 1"},
      {"\"\\udc00\"", "byte 1"},
      {"[\"ok\",\"x\\ud800\\u0041\"]", "byte 8"},
      {"{\"\\ud800\":1}", "byte 2"},
      {"\"\\udc00\\ud800\"", "byte 1"},  // low before high is no pair
  };
  for (const auto& c : cases) {
    const auto result = parse_json_strict(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(text(result.error()), text({"json_lone_surrogate", c.context})) << c.text;
  }
}

TEST(JsonReaderTest, LoneSurrogatesCanReadAsReplacementCharacter) {
  const JsonReadOptions replace{.lone_surrogates = LoneSurrogates::replace};
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, json> cases[] = {
      {"\"\\ud800\"", fffd},
      {"\"a\\uDFFFb\"", "a" + fffd + "b"},
      {"\"\\ud800\\ud800\\udc00\"", fffd + "\xF0\x90\x80\x80"},
      {"\"\\udc00\\ud800\"", fffd + fffd},
      {"\"\\ud800\\u0041\"", fffd + "A"},
      {"\"\\ud800\\n\"", fffd + "\n"},
      {"{\"\\udbff\":[\"\\ud83d\\ude00\"]}", json{{fffd, {"\xF0\x9F\x98\x80"}}}},
      // An escaped backslash before "u" is text, not an escape.
      {"\"\\\\ud800\"", "\\ud800"},
      {"\"\\\\\\ud800\"", "\\" + fffd},
      {"[\"\\\"\\ud800\"]", json{"\"" + fffd}},
      {"\"\\u0041\"", "A"},
  };
  for (const auto& [text, expected] : cases) {
    const auto result = parse_json_strict(text, replace);
    ASSERT_TRUE(result.has_value()) << text << " -> " << result.error().code;
    EXPECT_EQ(*result, expected) << text;
  }
}

TEST(JsonReaderTest, ReplacingSurrogatesKeepsOtherRefusalsAndOffsets) {
  const JsonReadOptions replace{.lone_surrogates = LoneSurrogates::replace};
  // Text outside strings is never rewritten into something valid.
  EXPECT_EQ(parse_json_strict("\\ud800", replace).error().code, "json_syntax");
  // The x stays at byte 11 because the six-byte escape is swapped for another six-byte escape.
  // Putting in the three UTF-8 bytes of U+FFFD would move it to byte 8.
  EXPECT_EQ(text(parse_json_strict("[\"\\ud800\", x]", replace).error()),
            text({"json_syntax", "byte 11: syntax error while parsing value - invalid literal"}));
  // Keys are compared after the replacement, so two that held lone surrogates can collide, and the
  // path shows the replaced key.
  EXPECT_EQ(text(parse_json_strict("{\"\\ud800\":1,\"\\ud800\":2}", replace).error()),
            text({"json_duplicate_key", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace tesselin::support
