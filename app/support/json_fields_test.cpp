/*
 * Tests the declarative record readers by parsing small JSON texts and checking either the filled
 * targets or the exact error code and path. A nested Marker, Entry and Authority model covers
 * records within arrays within records, with each reader passed as a callback to the one above it.
 * Later tests use loose local targets to pin down number kinds, defaults, containers and the
 * handling of callback errors. Text goes through the strict parser first, so the number kinds seen
 * here are the ones that parser produces.
 */
#include "support/json_fields.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_reader.h"

namespace tesselin::support {
namespace {

using nlohmann::json;

// Error has no printer; compare it as text so a failure shows both fields.
std::string text(const Error& error) { return error.code + " @ " + error.context; }

struct Authority {
  std::string run_id;
  std::optional<std::uint64_t> attempt;
};

// Serves both as the callback of a required field and, through map_of, as the element reader of a
// map. Its errors name paths relative to the authority object; the callers add the rest.
Result<Authority> read_authority(const json& v) {
  Authority a;
  if (auto s = read_record(v, UnknownKeys::refuse, required("runId", a.run_id),
                           optional("attempt", a.attempt));
      !s)
    return std::unexpected(s.error());
  return a;
}

struct Entry {
  std::string id;
  Authority authority;
};

Result<Entry> read_entry(const json& v) {
  Entry e;
  if (auto s = read_record(v, UnknownKeys::refuse, required("id", e.id),
                           required("authority", e.authority, read_authority));
      !s)
    return std::unexpected(s.error());
  return e;
}

struct Marker {
  std::string line;
  std::optional<std::string> created_at;
  // Differs from the fallback of 7 in read_marker, so a test can tell an applied default from an
  // untouched member.
  std::uint64_t count = 0;
  std::vector<Entry> records;
};

// The declaration order decides which error is reported when several fields are bad: line,
// createdAt, count, then records.
Result<Marker> read_marker(const json& v) {
  Marker m;
  if (auto s = read_record(v, UnknownKeys::refuse, required("line", m.line),
                           optional("createdAt", m.created_at), optional_or("count", m.count, 7),
                           required("records", m.records, array_of(read_entry)));
      !s)
    return std::unexpected(s.error());
  return m;
}

// A text that does not parse is recorded as a failure but does not stop the test; the caller goes
// on with a null value, which read_record refuses as json_not_object.
json parse(std::string_view text) {
  auto value = parse_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json());
}

TEST(JsonFieldsTest, ReadsARecordWithNestedRecordsAndArrays) {
  const auto marker = read_marker(parse(R"({
    "line": "l1", "createdAt": null, "records": [
      {"id": "a", "authority": {"runId": "r1"}},
      {"id": "b", "authority": {"runId": "r2", "attempt": 3}}]})"));
  // Must be fatal, because the lines below dereference the result.
  ASSERT_TRUE(marker.has_value()) << marker.error().code << " " << marker.error().context;
  EXPECT_EQ(marker->line, "l1");
  EXPECT_EQ(marker->created_at, std::nullopt);
  EXPECT_EQ(marker->count, 7u);
  ASSERT_EQ(marker->records.size(), 2u);
  EXPECT_EQ(marker->records[0].authority.attempt, std::nullopt);
  EXPECT_EQ(marker->records[1].id, "b");
  EXPECT_EQ(marker->records[1].authority.run_id, "r2");
  EXPECT_EQ(marker->records[1].authority.attempt, 3u);

  // An empty string, a zero and an empty array are present values: count has to stay 0 here and
  // not turn into the fallback 7.
  const auto given = read_marker(parse(R"({"line":"","createdAt":"t","count":0,"records":[]})"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->created_at, "t");
  EXPECT_EQ(given->count, 0u);
}

TEST(JsonFieldsTest, ErrorsNameTheKeyAndPath) {
  // Cases with more than one fault pin the order of checks. With three empty entries ahead of a
  // bad runId, reading stops at records[0].id. A null authority is json_wrong_type because the
  // required field refuses null before calling read_authority, whereas the 5 in records reaches
  // read_entry and comes back as json_not_object.
  const struct {
    const char* text;
    Error error;
  } cases[] = {
      {R"([])", {"json_not_object", ""}},
      {R"("line")", {"json_not_object", ""}},
      {R"({"records":[]})", {"json_missing_key", "line"}},
      {R"({"line":null,"records":[]})", {"json_wrong_type", "line"}},
      {R"({"line":1,"records":[]})", {"json_wrong_type", "line"}},
      {R"({"line":"","createdAt":5,"records":[]})", {"json_wrong_type", "createdAt"}},
      {R"({"line":"","count":"3","records":[]})", {"json_wrong_type", "count"}},
      {R"({"line":"","records":{}})", {"json_wrong_type", "records"}},
      {R"({"line":"","records":[],"extra":1})", {"json_unknown_key", "extra"}},
      {R"({"line":"","records":[{"id":"a","authority":{"runId":"r"}},5]})",
       {"json_not_object", "records[1]"}},
      {R"({"line":"","records":[{"id":"a","authority":null}]})",
       {"json_wrong_type", "records[0].authority"}},
      {R"({"line":"","records":[{},{},{},{"id":"a","authority":{"runId":2}}]})",
       {"json_missing_key", "records[0].id"}},
      {R"({"line":"","records":[{"id":"a","authority":{}},{}]})",
       {"json_missing_key", "records[0].authority.runId"}},
      {R"({"line":"","records":[{"id":"0","authority":{"runId":""}},
           {"id":"1","authority":{"runId":""}},{"id":"2","authority":{"runId":""}},
           {"id":"3","authority":{"runId":true}}]})",
       {"json_wrong_type", "records[3].authority.runId"}},
      {R"({"line":"","records":[{"id":"a","authority":{"runId":"","attempt":-1}}]})",
       {"json_wrong_type", "records[0].authority.attempt"}},
      {R"({"line":"","records":[{"id":"a","authority":{"runId":"","by":"x"}}]})",
       {"json_unknown_key", "records[0].authority.by"}},
  };
  for (const auto& c : cases) {
    const auto marker = read_marker(parse(c.text));
    ASSERT_FALSE(marker.has_value()) << c.text;
    // Compares code and context together, so a right code with a wrong path still fails.
    EXPECT_EQ(text(marker.error()), text(c.error)) << c.text;
  }
}

TEST(JsonFieldsTest, UnknownKeysCanBeIgnored) {
  std::string name;
  const json v = parse(R"({"name":"n","later":{"anything":[1]}})");
  // The key check runs before any field is read, so the valid name does not save the record.
  EXPECT_EQ(text(read_record(v, UnknownKeys::refuse, required("name", name)).error()),
            text({"json_unknown_key", "later"}));
  EXPECT_TRUE(read_record(v, UnknownKeys::ignore, required("name", name)).has_value());
  EXPECT_EQ(name, "n");
  // With no fields declared the key list is empty and the fold over the fields does nothing, which
  // leaves a default, successful Status.
  EXPECT_TRUE(read_record(parse("{}"), UnknownKeys::refuse).has_value());
}

// What each built-in target accepts, by the kind of value the reader produced.
TEST(JsonFieldsTest, BuiltInTargetsAcceptOnlyTheirKind) {
  // 9223372036854775807 and 9223372036854775808 sit on either side of the signed limit, and
  // 18446744073709551615 is the unsigned one. 1.0 and 1e3 are whole in value but written as
  // floats.
  const char* const values[] = {"1",
                                "0",
                                "18446744073709551615",
                                "9223372036854775807",
                                "9223372036854775808",
                                "-1",
                                "-0",
                                "1.0",
                                "1e3",
                                "0.5",
                                "\"1\"",
                                "true",
                                "null",
                                "[1]",
                                "{}"};
  // The second argument is passed for its type alone; what is read into the copy is dropped. The
  // value is wrapped in an object because read_record takes nothing else at the top.
  const auto accepts = [](const char* text, auto target) {
    const json v = parse(std::string("{\"v\":") + text + "}");
    return read_record(v, UnknownKeys::refuse, required("v", target)).has_value();
  };
  std::map<std::string, std::vector<std::string>> accepted;
  // Keeps the order of the values table, so each expected list below has to follow it too.
  for (const char* text : values) {
    if (accepts(text, std::uint64_t{})) accepted["uint64"].push_back(text);
    if (accepts(text, std::int64_t{})) accepted["int64"].push_back(text);
    if (accepts(text, double{})) accepted["double"].push_back(text);
    if (accepts(text, bool{})) accepted["bool"].push_back(text);
    if (accepts(text, std::string{})) accepted["string"].push_back(text);
    if (accepts(text, json{})) accepted["json"].push_back(text);
  }
  using V = std::vector<std::string>;
  // "-0" is absent here but present for int64: the parser does not store it as an unsigned number.
  EXPECT_EQ(accepted["uint64"],
            (V{"1", "0", "18446744073709551615", "9223372036854775807", "9223372036854775808"}));
  // 9223372036854775808 is missing because it is one above the largest std::int64_t.
  EXPECT_EQ(accepted["int64"], (V{"1", "0", "9223372036854775807", "-1", "-0"}));
  EXPECT_EQ(accepted["double"], (V{"1", "0", "18446744073709551615", "9223372036854775807",
                                   "9223372036854775808", "-1", "-0", "1.0", "1e3", "0.5"}));
  EXPECT_EQ(accepted["bool"], (V{"true"}));
  EXPECT_EQ(accepted["string"], (V{"\"1\""}));
  // A required field refuses null for other targets, but lets it through when the target is json
  // itself.
  EXPECT_EQ(accepted["json"], V(std::begin(values), std::end(values)));  // null included
}

TEST(JsonFieldsTest, IntegerValuesArriveExactly) {
  std::uint64_t big = 0;
  std::int64_t low = 0;
  std::int64_t from_unsigned = 0;
  double ratio = 0;
  const json v =
      parse(R"({"big":18446744073709551615,"low":-9223372036854775808,"u":42,"ratio":3})");
  ASSERT_TRUE(read_record(v, UnknownKeys::refuse, required("big", big), required("low", low),
                          required("u", from_unsigned), required("ratio", ratio))
                  .has_value());
  // A detour through double would round this value up to 18446744073709551616.
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(low, INT64_MIN);
  // The parser stores 42 as unsigned, so this takes the range-checked branch of the signed reader.
  EXPECT_EQ(from_unsigned, 42);
  EXPECT_EQ(ratio, 3.0);
}

TEST(JsonFieldsTest, OptionalAndDefaultedFields) {
  // Starts out filled, so that the first read proves an absent key clears the target instead of
  // leaving it alone.
  std::optional<std::string> note = "stale";
  std::uint64_t limit = 0;
  std::optional<json> extra;
  // The targets are captured by reference and keep their values from one call to the next, so each
  // call also shows that older contents are replaced.
  const auto read = [&](std::string_view text) {
    return read_record(parse(text), UnknownKeys::refuse, optional("note", note),
                       optional_or("limit", limit, 10), optional("extra", extra));
  };
  ASSERT_TRUE(read("{}").has_value());
  EXPECT_EQ(note, std::nullopt);  // absent clears what was there
  EXPECT_EQ(limit, 10u);
  EXPECT_EQ(extra, std::nullopt);

  ASSERT_TRUE(read(R"({"note":null,"limit":null,"extra":null})").has_value());
  EXPECT_EQ(note, std::nullopt);
  EXPECT_EQ(limit, 10u);
  // The optional field tests for null before its reader runs, so even a json target ends up empty
  // instead of holding a JSON null.
  EXPECT_EQ(extra, std::nullopt);

  ASSERT_TRUE(read(R"({"note":"n","limit":3,"extra":[false]})").has_value());
  EXPECT_EQ(note, "n");
  EXPECT_EQ(limit, 3u);
  EXPECT_EQ(extra, json::array({false}));

  // 3.0 is a float to the parser, and the unsigned reader goes by kind, not by whether the value
  // is whole.
  EXPECT_EQ(text(read(R"({"limit":3.0})").error()), text({"json_wrong_type", "limit"}));
  EXPECT_EQ(text(read(R"({"note":false})").error()), text({"json_wrong_type", "note"}));
}

TEST(JsonFieldsTest, ArraysAndMapsOfBuiltInsAndCallbacks) {
  std::vector<std::string> tags;
  // This map uses the default comparator while the map reader yields one with std::less<>. The
  // types are not assignable, so the result is rebuilt from its iterator range.
  std::map<std::string, std::uint64_t> counts;
  // No reader is named: the default one is derived layer by layer, an array reader around another
  // array reader around the integer leaf.
  std::optional<std::vector<std::vector<std::int64_t>>> grid;
  std::map<std::string, Authority> by_home;
  const auto read = [&](std::string_view text) {
    return read_record(parse(text), UnknownKeys::refuse, required("tags", tags),
                       required("counts", counts), optional("grid", grid),
                       optional_or("byHome", by_home, {}, map_of(read_authority)));
  };
  ASSERT_TRUE(read(R"({"tags":["a","b"],"counts":{"x":1,"y":2},"grid":[[1,-2],[]],
                       "byHome":{"h":{"runId":"r"}}})")
                  .has_value());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(grid, (std::vector<std::vector<std::int64_t>>{{1, -2}, {}}));
  ASSERT_EQ(by_home.size(), 1u);
  EXPECT_EQ(by_home["h"].run_id, "r");

  EXPECT_EQ(text(read(R"({"tags":["a",null],"counts":{}})").error()),
            text({"json_wrong_type", "tags[1]"}));
  EXPECT_EQ(text(read(R"({"tags":[],"counts":{"x":1,"y":-1}})").error()),
            text({"json_wrong_type", "counts.y"}));
  // The inner array reader reports "[1]", the outer one puts its own "[1]" in front, and the field
  // adds "grid", giving grid[1][1].
  EXPECT_EQ(text(read(R"({"tags":[],"counts":{},"grid":[[],[0,"1"]]})").error()),
            text({"json_wrong_type", "grid[1][1]"}));
  // Map keys join the path with dots like record fields, so "h" cannot be told from a member name.
  EXPECT_EQ(text(read(R"({"tags":[],"counts":{},"byHome":{"h":{"runId":"r","x":0}}})").error()),
            text({"json_unknown_key", "byHome.h.x"}));
}

TEST(JsonFieldsTest, CallbackErrorsGetAPathOnlyForFieldCodes) {
  // Fails with an empty context, as a leaf callback should: the array adds "[1]" and the field
  // adds "roles".
  const auto read_role = [](const json& v) -> Result<std::string> {
    if (!v.is_string()) return fail("json_wrong_type");
    if (v != "user" && v != "assistant") return fail("json_bad_value");
    return v.get<std::string>();
  };
  // Its code is not one of the five that carry a path, so the context must arrive as given,
  // without "at" in front.
  const auto read_stamp = [](const json&) -> Result<std::string> {
    return fail("time_unparsable", "2024-13-01");
  };
  std::vector<std::string> roles;
  std::string stamp;
  EXPECT_EQ(text(read_record(parse(R"({"roles":["user","robot"]})"), UnknownKeys::ignore,
                             required("roles", roles, array_of(read_role)))
                     .error()),
            text({"json_bad_value", "roles[1]"}));
  EXPECT_EQ(text(read_record(parse(R"({"at":"x"})"), UnknownKeys::ignore,
                             required("at", stamp, read_stamp))
                     .error()),
            text({"time_unparsable", "2024-13-01"}));
}

}  // namespace
}  // namespace tesselin::support
