/*
 * Pins the writer's exact text for strings, numbers, key order and layout by comparing it with
 * literals. Some checks also pass written text through parse_json_strict, so that reader and
 * writer stay in step.
 */
#include "support/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace tesselin::support {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWriterTest, EscapesExactlyWhatJsonRequires) {
  const struct {
    // The row with a NUL gives its length of 6, because a plain literal would end at the first
    // byte; `written` includes the surrounding quotes.
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e\x1a\x1f", 6), R"("\u0000\u0001\u000b\u000e\u001a\u001f")"},
      {" /\x7F", "\" /\x7F\""},
      {"\xC3\xA9\xE2\x80\xA8\xEF\xBB\xBF\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x80\xA8\xEF\xBB\xBF\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json_compact(json(c.text)), c.written);
    EXPECT_EQ(write_json_compact(ordered_json(c.text)), c.written);
    EXPECT_EQ(write_json_pretty(json(c.text)), c.written);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(write_json_compact(json{{"a\nb\x01", 1}}), R"({"a\nb\u0001":1})");
}

TEST(JsonWriterTest, EveryControlCharacterRoundTrips) {
  std::string all;
  // An int counter, since a signed char could not reach 0x80 to end the loop.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  const std::string written = write_json_compact(json(all));
  for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  const auto read = parse_json_strict(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, all);
}

TEST(JsonWriterTest, InvalidUtf8IsReplacedNotThrown) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    // Some literals are split after \xFF or \x82 because a hex escape would take a following b or
    // c as another digit.
    std::string text;
    // The number of U+FFFD follows how far a run of bytes could still begin a character: E2 82
    // could, so it gives one, while ED cannot be followed by A0, so ED, A0 and 80 give one each.
    std::string written;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\xE2\x82"
       "c",
       "\"" + fffd + "c\""},                               // truncated sequence
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong '/'
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a UTF-8 surrogate
      {"end\xF0\x9F\x98", "\"end" + fffd + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json_compact(json(c.text)), c.written);
    // A list holding one pair led by a string builds an object, so this checks key and value at
    // once.
    EXPECT_EQ(write_json_compact(json{{c.text, c.text}}), "{" + c.written + ":" + c.written + "}");
  }
}

TEST(JsonWriterTest, NumbersKeepTheirKind) {
  // The C++ argument type picks the stored kind: 0u is unsigned, -1 signed, 1.0 a double.
  const std::pair<json, std::string> cases[] = {
      {json(0u), "0"},
      {json(UINT64_MAX), "18446744073709551615"},
      {json(INT64_MIN), "-9223372036854775808"},
      {json(-1), "-1"},
      {json(1.0), "1.0"},
      {json(0.1), "0.1"},
      {json(-0.0), "-0.0"},
      {json(1e300), "1e+300"},
      {json(1e-7), "1e-07"},
      {json(5e-324), "5e-324"},
      {json(1.5e17), "1.5e+17"},
      {json(123456.789), "123456.789"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [value, written] : cases) EXPECT_EQ(write_json_compact(value), written);
  // What the writer puts out, the reader reads back as the same kind.
  EXPECT_TRUE(parse_json_strict(write_json_compact(json(1.0)))->is_number_float());
  EXPECT_TRUE(parse_json_strict(write_json_compact(json(UINT64_MAX)))->is_number_unsigned());
}

TEST(JsonWriterTest, ObjectKeysSortByUnsignedByteUnlessOrdered) {
  json sorted;
  ordered_json declared;
  for (const char* key : {"\xC3\xA9", "z", "\x7F", "B", "a", "", "aa"}) {
    sorted[key] = 1;
    declared[key] = 1;
  }
  // Bytes compare as unsigned: 0x7F comes before 0xC3, which as a signed char would be -61 and
  // sort ahead of the letters.
  EXPECT_EQ(write_json_compact(sorted),
            "{\"\":1,\"B\":1,\"a\":1,\"aa\":1,\"z\":1,\"\x7F\":1,"
            "\"\xC3\xA9\":1}");
  EXPECT_EQ(write_json_compact(declared),
            "{\"\xC3\xA9\":1,\"z\":1,\"\x7F\":1,\"B\":1,\"a\":1,"
            "\"\":1,\"aa\":1}");
}

TEST(JsonWriterTest, PrettyLayout) {
  ordered_json record;
  record["name"] = "n";
  record["empty"] = ordered_json::object();
  record["none"] = ordered_json::array();
  // The braces make an array, because the elements are not all pairs led by a string.
  record["list"] = {1, ordered_json{{"k", nullptr}}, true};
  EXPECT_EQ(write_json_pretty(record),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    },\n"
            "    true\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_json_compact(record),
            R"({"name":"n","empty":{},"none":[],"list":[1,{"k":null},true]})");
  EXPECT_EQ(write_json_pretty(json::object()), "{}");
  EXPECT_EQ(write_json_pretty(json::array()), "[]");
  EXPECT_EQ(write_json_pretty(json("x")), "\"x\"");
  // b is given first but written second, since plain json sorts its keys.
  EXPECT_EQ(write_json_pretty(json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

}  // namespace
}  // namespace tesselin::support
