/*
 * Pins down how run authorities and turn correlations are decoded, encoded and checked. The
 * fixtures build one valid correlation and one valid authority around it; a test takes a fresh
 * copy, changes one thing and looks at the result, so a failure points at that change. The array
 * fixtures are derived from the object ones, which lets both forms be compared value by value.
 * Form errors are tried through the readers, content errors through the check functions on records
 * that decoded well.
 */
#include "turn_journal/run_authority.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace tesselin::turn_journal {
namespace {

using nlohmann::json;

// A fixture that does not parse is reported with its text and becomes null, so the test goes on
// and usually fails again in the reader.
json parse(std::string_view text) {
  auto value = support::parse_json_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json());
}

// Holds all 12 members, the optional ones included, so that a test can take one away.
json correlation_object() {
  return parse(R"({"schemaVersion":"0.2.0","journeyId":"travel","threadId":"thread-1",
    "harnessConversationId":"thread-1","piSessionId":"session-1","generation":3,
    "activationReceiptActivatedAt":"2026-01-02T03:04:05.678Z","turnId":"turn-1",
    "runId":"run-1","harnessUserMessageId":"user-1","harnessAssistantMessageId":"assistant-1",
    "ostrelConversationId":"companion-1"})");
}

json authority_object() {
  json a = parse(R"({"schemaVersion":"0.1.0","journeyId":"travel","runId":"run-1",
    "turnId":"turn-1","threadId":"thread-1","harnessConversationId":"thread-1","generation":3,
    "piSessionId":"session-1","piSessionFile":"/home/u/.pi/agent/sessions/x.jsonl",
    "ostrelConversationId":"companion-1",
    "activationReceiptActivatedAt":"2026-01-02T03:04:05.678Z","harnessUserMessageId":"user-1",
    "harnessAssistantMessageId":"assistant-1"})");
  // The authority repeats the correlation's values, which the agreement check compares. Changing a
  // value in one fixture means changing it in the other.
  a["correlation"] = correlation_object();
  return a;
}

// The order comes from the caller's list, written out by hand instead of taken from the decoder's
// table, so reordering that table breaks the array tests. A key the object lacks makes at() throw.
json as_array(const json& object, std::initializer_list<std::string_view> keys) {
  json out = json::array();
  for (auto key : keys) out.push_back(object.at(std::string(key)));
  return out;
}

json correlation_array() {
  return as_array(correlation_object(),
                  {"schemaVersion", "journeyId", "threadId", "harnessConversationId", "piSessionId",
                   "generation", "activationReceiptActivatedAt", "turnId", "runId",
                   "harnessUserMessageId", "harnessAssistantMessageId", "ostrelConversationId"});
}

json authority_array() {
  return as_array(authority_object(),
                  {"schemaVersion", "correlation", "journeyId", "runId", "turnId", "threadId",
                   "harnessConversationId", "generation", "piSessionId", "piSessionFile",
                   "ostrelConversationId", "activationReceiptActivatedAt", "harnessUserMessageId",
                   "harnessAssistantMessageId"});
}

TEST(RunAuthorityDecode, FullObjectWithExtraKeysDecodes) {
  json a = authority_object();
  a["eventAuthority"] = {{"anything", 1}};
  // Differs from journeyId in case only, so it counts as an unknown key; were it matched, its null
  // would fail the decode.
  a["JourneyId"] = nullptr;
  a["correlation"]["extra"] = json::array();
  auto decoded = read_run_authority(a);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().code << " " << decoded.error().context;
  EXPECT_EQ(decoded->journey_id, "travel");
  EXPECT_EQ(decoded->generation, 3u);
  EXPECT_EQ(decoded->pi_session_file, "/home/u/.pi/agent/sessions/x.jsonl");
  EXPECT_EQ(decoded->correlation.thread_id, "thread-1");
  EXPECT_EQ(decoded->correlation.ostrel_conversation_id, "companion-1");
  EXPECT_TRUE(check_run_authority_correlation(*decoded).has_value());
}

TEST(RunAuthorityDecode, ArrayFormMatchesObjectForm) {
  auto from_object = read_run_authority(authority_object());
  auto from_array = read_run_authority(authority_array());
  ASSERT_TRUE(from_object && from_array);
  EXPECT_EQ(*from_object, *from_array);

  json mixed = authority_array();
  // Element 1 is the correlation. An array nested in an array must give the same record as the
  // object form.
  mixed[1] = correlation_array();
  auto with_array_correlation = read_run_authority(mixed);
  ASSERT_TRUE(with_array_correlation.has_value());
  EXPECT_EQ(*with_array_correlation, *from_object);
}

TEST(RunAuthorityDecode, EveryKeyIsRequiredAndNonNull) {
  const json full = authority_object();
  for (const auto& [key, _] : full.items()) {
    json missing = authority_object();
    missing.erase(key);
    auto decoded = read_run_authority(missing);
    ASSERT_FALSE(decoded.has_value()) << key;
    EXPECT_EQ(decoded.error().code, "json_missing_key");
    // The context is the bare key, because a top-level field gets no path in front. Going through
    // the fixture's own keys covers correlation as well as the plain fields.
    EXPECT_EQ(decoded.error().context, key);

    json null_value = authority_object();
    null_value[key] = nullptr;
    EXPECT_FALSE(read_run_authority(null_value).has_value()) << key;
  }
}

TEST(RunAuthorityDecode, RefusedShapes) {
  struct Case {
    const char* name;
    json value;
  };
  json wrong_case = authority_object();
  // The value is present under the wrong case, yet the decode must fail because journeyId itself
  // is missing.
  wrong_case.erase("journeyId");
  wrong_case["JourneyId"] = "travel";
  json short_array = authority_array();
  short_array.erase(short_array.size() - 1);
  json long_array = authority_array();
  long_array.push_back("extra");
  json bad_correlation = authority_object();
  bad_correlation["correlation"] = "text";
  json string_generation = authority_object();
  string_generation["generation"] = "7";
  const Case cases[] = {
      {"wrong-case key", wrong_case},
      {"13 elements", short_array},
      {"15 elements", long_array},
      {"empty object", json::object()},
      {"empty array", json::array()},
      {"null", json()},
      {"number", json(1)},
      {"string", json("x")},
      {"boolean", json(true)},
      {"correlation string", bad_correlation},
      {"generation string", string_generation},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_run_authority(c.value).has_value()) << c.name;
}

TEST(RunAuthorityDecode, KeyMatchingIsExact) {
  // The numbers are positions in the key tables, which the array form shares; a change here
  // changes the array layout.
  EXPECT_EQ(match_run_authority_key("journeyId"), 2u);
  EXPECT_EQ(match_run_authority_key("JourneyId"), std::nullopt);
  EXPECT_EQ(match_run_authority_key(" journeyId"), std::nullopt);
  EXPECT_EQ(match_turn_correlation_key("ostrelConversationId"), 11u);
  EXPECT_EQ(match_turn_correlation_key("piSessionFile"), std::nullopt);
}

TEST(TurnCorrelationDecode, GenerationBounds) {
  // 18446744073709551615 is the largest 64-bit unsigned value and must pass. One more no longer
  // fits and is read as floating point, which is refused like 1.0 and 1e3, even though those are
  // whole numbers.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},    {"18446744073709551615", true},  {"-1", false},    {"1.0", false},
      {"1e3", false}, {"18446744073709551616", false}, {"\"7\"", false}, {"null", false},
  };
  for (const auto& [text, ok] : cases) {
    json c = correlation_object();
    c["generation"] = parse(text);
    auto decoded = read_turn_correlation(c);
    EXPECT_EQ(decoded.has_value(), ok) << text;
    if (ok && decoded) {
      EXPECT_EQ(decoded->generation, parse(text).get<std::uint64_t>());
    }
  }
}

TEST(TurnCorrelationDecode, OptionalMembersMayBeAbsentOrNull) {
  for (const char* key : {"threadId", "activationReceiptActivatedAt", "ostrelConversationId"}) {
    for (bool as_null : {false, true}) {
      json c = correlation_object();
      if (as_null) {
        c[key] = nullptr;
      } else {
        c.erase(key);
      }
      auto decoded = read_turn_correlation(c);
      ASSERT_TRUE(decoded.has_value()) << key;
      // Says something only in the threadId rounds, where the member must be empty; for the other
      // two keys the second half is true by itself.
      EXPECT_TRUE(!decoded->thread_id || std::string_view(key) != "threadId");
    }
    json wrong = correlation_object();
    wrong[key] = 5;
    EXPECT_FALSE(read_turn_correlation(wrong).has_value()) << key;
  }
  json null_required = correlation_object();
  null_required["harnessConversationId"] = nullptr;
  EXPECT_FALSE(read_turn_correlation(null_required).has_value());
}

TEST(TurnCorrelationDecode, ArrayPositions) {
  json thread_null = correlation_array();
  // Position 2 is threadId, where null means absent. Position 3, tried next, is
  // harnessConversationId, which is required and so refuses null.
  thread_null[2] = nullptr;
  auto decoded = read_turn_correlation(thread_null);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->thread_id.has_value());

  json conversation_null = correlation_array();
  conversation_null[3] = nullptr;
  EXPECT_FALSE(read_turn_correlation(conversation_null).has_value());

  json eleven = correlation_array();
  // Drops the last element, which is optional in an object. An array has no way to leave a place
  // out, so the missing key is still reported.
  eleven.erase(11);
  auto short_decode = read_turn_correlation(eleven);
  ASSERT_FALSE(short_decode.has_value());
  EXPECT_EQ(short_decode.error().context, "ostrelConversationId");

  json thirteen = correlation_array();
  // The surplus element is refused for the count alone; being null does not excuse it.
  thirteen.push_back(nullptr);
  EXPECT_FALSE(read_turn_correlation(thirteen).has_value());
}

TEST(TurnCorrelationDecode, StringsAreKeptExactly) {
  json c = correlation_object();
  // Empty text and outer spaces must survive decoding unchanged, since trimming would alter an
  // identity that is later compared exactly.
  c["turnId"] = "";
  c["runId"] = "  run 1 ";
  auto decoded = read_turn_correlation(c);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->turn_id, "");
  EXPECT_EQ(decoded->run_id, "  run 1 ");
  // Blank values are refused by the content check, not the decoder.
  EXPECT_FALSE(check_turn_correlation_authority(*decoded).has_value());
}

TEST(TurnCorrelationEncode, CompactDeclaredOrder) {
  auto c = read_turn_correlation(correlation_object());
  ASSERT_TRUE(c.has_value());
  // One character per escaping rule: quote, backslash, control character and newline must come out
  // escaped, while the two UTF-8 bytes of the accented letter and the slash must come out as they
  // are.
  c->harness_user_message_id = "q\"\\\x01\n\xc3\xa9/";
  EXPECT_EQ(encode_turn_correlation(*c),
            R"({"schemaVersion":"0.2.0","journeyId":"travel","threadId":"thread-1",)"
            R"("harnessConversationId":"thread-1","piSessionId":"session-1","generation":3,)"
            R"("activationReceiptActivatedAt":"2026-01-02T03:04:05.678Z","turnId":"turn-1",)"
            R"("runId":"run-1","harnessUserMessageId":"q\"\\\u0001\n)"
            "\xc3\xa9/"
            R"(","harnessAssistantMessageId":"assistant-1","ostrelConversationId":"companion-1"})");

  c->thread_id.reset();
  c->ostrel_conversation_id.reset();
  c->generation = 18446744073709551615ULL;
  const std::string text = encode_turn_correlation(*c);
  EXPECT_EQ(text.find("threadId"), std::string::npos);
  EXPECT_EQ(text.find("ostrelConversationId"), std::string::npos);
  // The largest generation must be written as plain digits; in floating-point form the reader
  // would refuse it on the way back.
  EXPECT_NE(text.find("\"generation\":18446744073709551615,"), std::string::npos);
  auto round_trip = read_turn_correlation(parse(text));
  ASSERT_TRUE(round_trip.has_value());
  EXPECT_EQ(*round_trip, *c);
}

TEST(RunAuthorityCheck, CorrelationMustAgreeAndBeComplete) {
  auto base = read_run_authority(authority_object());
  ASSERT_TRUE(base.has_value());
  const std::string mismatch = "Run authority does not match its turn correlation.";
  const std::string incomplete = "Turn correlation does not match the active Journey/Pi authority.";
  struct Case {
    const char* name;
    void (*change)(RunAuthority&);
    std::string expected;
  };
  // Changing one side only breaks the agreement and gives the mismatch text. To reach the
  // completeness check, a field with two copies must change in both, as the blank turn does; the
  // correlation's schema version has no copy to agree with, so changing it alone is enough.
  const Case cases[] = {
      {"schema", [](RunAuthority& a) { a.schema_version = "0.1.1"; }, mismatch},
      {"run id", [](RunAuthority& a) { a.run_id = "run-2"; }, mismatch},
      {"thread absent", [](RunAuthority& a) { a.correlation.thread_id.reset(); }, mismatch},
      {"generation", [](RunAuthority& a) { a.generation = 4; }, mismatch},
      {"blank session file", [](RunAuthority& a) { a.pi_session_file = " \t"; }, mismatch},
      {"correlation schema", [](RunAuthority& a) { a.correlation.schema_version = "1.0.0"; },
       incomplete},
      {"blank turn", [](RunAuthority& a) { a.turn_id = a.correlation.turn_id = "  "; }, incomplete},
      {"bad journey id", [](RunAuthority& a) { a.journey_id = a.correlation.journey_id = "../x"; },
       ""},
  };
  for (const auto& c : cases) {
    RunAuthority a = *base;
    c.change(a);
    auto checked = check_run_authority_correlation(a);
    ASSERT_FALSE(checked.has_value()) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(checked.error(), c.expected) << c.name;
    }
  }
}

TEST(RunAuthorityDecode, OptionalArgument) {
  json null_value;
  EXPECT_FALSE(read_optional_run_authority(nullptr).value().has_value());
  auto from_null = read_optional_run_authority(&null_value);
  ASSERT_TRUE(from_null.has_value());
  EXPECT_FALSE(from_null->has_value());
  // An empty object is a value that was given, so it must fail on its missing keys and not pass as
  // no argument.
  json malformed = json::object();
  EXPECT_FALSE(read_optional_run_authority(&malformed).has_value());
  json good = authority_object();
  auto present = read_optional_run_authority(&good);
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->has_value());
}

}  // namespace
}  // namespace tesselin::turn_journal
