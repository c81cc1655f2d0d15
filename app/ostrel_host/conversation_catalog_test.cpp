/*
 * Drives the conversation catalog from single rows up to whole commands and compares exact JSON or
 * exact refusal sentences. Most cases run against a canned host: a test sets the answer for a host
 * method, runs a verb, then looks both at the result and at the last request the host received.
 * Bad arguments must fail with the request list still empty, while bad answers must fail after the
 * host was asked. A second fixture repeats the path on a real host runtime, where conversations
 * are created first and then listed, inspected, renamed and rebound. The last test uses no bound
 * home at all.
 */
#include "ostrel_host/conversation_catalog.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/companion_conversations.h"
#include "ostrel_host/testing/canned_host.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using Args = std::vector<std::string>;

// One fixed sentence stands for many different failures, so comparing with it cannot show which
// check refused. The loops below therefore print the input beside each comparison.
const std::string kRejected(kOstrelConversationCatalogFailure);

// Folds both outcomes into one string, so a single comparison covers "it failed" and "with this
// sentence". An unexpected success shows its JSON in the test output instead of reading an error
// that isn't there.
std::string failure(const support::Result<json, std::string>& outcome) {
  return outcome.has_value() ? "succeeded with " + outcome->dump() : outcome.error();
}

// The accepted ids pin the shortest length, 8, and the longest, 256, and show that punctuation is
// fine after the first character, which must be a letter or digit.
TEST(OstrelConversationIdTest, FollowsTheCompanionRule) {
  // 1 + 249 + 6 characters make exactly 256, the longest id that passes. The refused list adds one
  // more "a" to it, giving 257.
  const std::string edge = "a" + std::string(249, 'b') + ":x.y_z";
  ASSERT_EQ(edge.size(), 256u);
  for (const std::string& id :
       {std::string("abcdefgh"), std::string("0-._:xyz"), edge, std::string("Conv:01.2_3-4")}) {
    EXPECT_TRUE(is_ostrel_conversation_id(id)) << id;
  }
  // Each id breaks one part of the rule: seven characters, a leading "-", "." or "_", 257
  // characters, a space, a slash, a letter outside ASCII, and no characters at all.
  for (const std::string& id :
       {std::string("abcdefg"), std::string("-bcdefgh"), std::string(".bcdefgh"),
        std::string("_bcdefgh"), edge + "a", std::string("abcd efgh"), std::string("abcdefg/"),
        std::string("abcdéfgh"), std::string()}) {
    EXPECT_FALSE(is_ostrel_conversation_id(id)) << id;
  }
}

TEST(OstrelConversationCatalogRowTest, RowsBecomeEntries) {
  // The same set goes through the next four calls, as it would for the rows of one answer. Each
  // accepted row must leave its id in it, or the duplicate check further down could not fail.
  std::set<std::string> seen;
  auto full = read_ostrel_conversation_catalog_row(
      json::parse(R"({"conversationId":"conv-0001","title":"Maps","startedAt":"2025-01-02",
                      "messageCount":4,"persona":"guide","extra":true})"),
      seen);
  ASSERT_TRUE(full.has_value()) << full.error();
  // The whole object is compared, so the unknown "extra" key must be dropped, startedAt must come
  // out as updatedAt, and kind and availability must be added.
  EXPECT_EQ(*full, json::parse(R"({"kind":"ostrel_history","conversationId":"conv-0001",
      "title":"Maps","updatedAt":"2025-01-02","messageCount":4,
      "availability":"available_in_ostrel","persona":"guide"})"));

  // Missing or empty parts take their defaults; startedAt is copied whatever it is.
  auto bare = read_ostrel_conversation_catalog_row(
      json::parse(R"({"conversationId":"conv-0002","title":"","messageCount":0,"persona":""})"),
      seen);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ((*bare)["title"], "Untitled conversation");
  EXPECT_TRUE((*bare)["updatedAt"].is_null());
  // An empty persona leaves the key out altogether, whereas a missing startedAt gives a null
  // updatedAt. Readers of an entry have to handle the two differently.
  EXPECT_FALSE(bare->contains("persona"));
  auto odd = read_ostrel_conversation_catalog_row(
      json::parse(R"({"conversationId":"conv-0003","title":5,"startedAt":7,"messageCount":1})"),
      seen);
  ASSERT_TRUE(odd.has_value()) << odd.error();
  EXPECT_EQ((*odd)["title"], "Untitled conversation");
  EXPECT_EQ((*odd)["updatedAt"], 7);

  // This row would pass by itself: the id is well formed and the count is valid. Only the id left
  // in the set by the first call can make it fail.
  EXPECT_EQ(failure(read_ostrel_conversation_catalog_row(
                json::parse(R"({"conversationId":"conv-0001","messageCount":1})"), seen)),
            kRejected)
      << "an id seen earlier in the answer";
  // The count is judged by its JSON type, not its numeric value. nlohmann reads 3.0 as a float and
  // -0 as a signed integer, while a plain 0 is unsigned, so both are refused although 0 was
  // accepted above.
  for (const char* row : {
           R"({"conversationId":"conv-0009","messageCount":3.0})",
           R"({"conversationId":"conv-0009","messageCount":-1})",
           R"({"conversationId":"conv-0009","messageCount":-0})",
           R"({"conversationId":"conv-0009","messageCount":"3"})",
           R"({"conversationId":"conv-0009"})",
           R"({"conversationId":"short","messageCount":1})",
           R"({"conversationId":12345678,"messageCount":1})",
           R"({"messageCount":1})",
           R"(["conv-0009"])",
       }) {
    // A new set for each row keeps the repeated "conv-0009" from being refused as a duplicate,
    // which would hide the fault the row is meant to show.
    std::set<std::string> fresh;
    EXPECT_EQ(failure(read_ostrel_conversation_catalog_row(json::parse(row), fresh)), kRejected)
        << row;
  }
}

class CatalogOperationTest : public ::testing::Test {
 protected:
  // The binding is written before each test body, since an operation finds its home through the
  // app data folder. Without it the verbs would stop before reaching the canned host.
  void SetUp() override { for_testing::bind_fixture_home(app_data.path(), home); }

  void answer(const json& answers) { host.answer(answers); }
  // Wraps a plain result in the shape the canned host takes, so ("m", 1) becomes
  // {"m":{"result":1}}. Tests that need several methods at once, or raw text, use the other
  // overload.
  void answer(std::string_view method, json result) {
    answer(json{{method, {{"result", std::move(result)}}}});
  }

  std::vector<json> requests() { return host.requests(); }
  // With no request recorded this gives a null json. Indexing that yields null again, so the
  // comparison in the test fails instead of reading the back of an empty vector.
  json last_request() {
    auto all = requests();
    return all.empty() ? json() : all.back();
  }

  // Goes through the verb and argument list, the same entry a command line would use. Tests of the
  // typed functions call those directly, because their checks and sentences differ.
  support::Result<json, std::string> run(std::string_view verb, const Args& args,
                                         std::string_view journey = "travel") {
    return run_ostrel_conversation_catalog_operation(access, verb, journey, args);
  }

  // Members are initialized in the order they are declared: config is taken from host, home from
  // homes, and access from state, config and app_data. Moving access or config upwards would use
  // members that do not exist yet.
  for_testing::CannedHost host;
  TempFolder homes{"catalog-canned-homes"};
  TempFolder app_data{"catalog-app-data"};
  fs::path home = homes / "ana";
  OstrelHostState state;
  OstrelHostConfig config = host.config();
  HostAccess access{state, config, app_data.path()};
};

TEST_F(CatalogOperationTest, MalformedOperationsAreRefusedBeforeTheHostIsAsked) {
  // Verbs and flags are matched exactly, including case and the hyphen in "rebind-journey". The
  // two huge limits are 2^64 and 2^64 + 5. A reader that wrapped around would turn the second into
  // 5, a valid limit, so overflow has to be detected. A limit also takes no surrounding spaces, no
  // second sign and no hexadecimal.
  const std::vector<std::pair<std::string, Args>> cases = {
      {"Catalog", {"--limit", "5"}},
      {"list", {"--limit", "5"}},
      {"", {}},
      {"catalog", {}},
      {"catalog", {"--limit"}},
      {"catalog", {"--limit", "0"}},
      {"catalog", {"--limit", "101"}},
      {"catalog", {"--limit", "-1"}},
      {"catalog", {"--limit", "+"}},
      {"catalog", {"--limit", "++7"}},
      {"catalog", {"--limit", "1.5"}},
      {"catalog", {"--limit", ""}},
      {"catalog", {"--limit", " 7"}},
      {"catalog", {"--limit", "7 "}},
      {"catalog", {"--limit", "0x10"}},
      {"catalog", {"--limit", "18446744073709551616"}},
      {"catalog", {"--limit", "18446744073709551621"}},
      {"catalog", {"--Limit", "5"}},
      {"inspect", {}},
      {"inspect", {"--conversation-id"}},
      {"inspect", {"--conversation-id", "short"}},
      {"inspect", {"--conversation-id", "-leading-hyphen"}},
      {"rename", {"--conversation-id", "conv-0001"}},
      {"rename", {"--title", "T", "--conversation-id"}},
      {"rebind-journey", {"--conversation-id", "conv 0001"}},
      {"rebind_journey", {"--conversation-id", "conv-0001"}},
  };
  for (const auto& [verb, args] : cases) {
    EXPECT_EQ(failure(run(verb, args)), kRejected) << verb << " " << json(args).dump();
  }
  // The canned host has no answers here, so the sentence alone could also come from a refused
  // request. The empty request list proves that the arguments were what failed.
  EXPECT_TRUE(requests().empty()) << "no host was asked";
}

TEST_F(CatalogOperationTest, FlagsAndLimitsAreReadAsTheCommandLineWouldBe) {
  // An empty list is a valid answer, so whatever these runs show comes from how the arguments were
  // read.
  answer("listJourneyConversations", json::array());
  // All four spell 7: one plus sign and leading zeros are allowed, a stray argument before the
  // flag is skipped, and the first of two pairs wins over the 9.
  for (const Args& args : {Args{"--limit", "+7"}, Args{"--limit", "007"},
                           Args{"x", "--limit", "7", "--limit", "9"}, Args{"--limit", "+007"}}) {
    auto listed = run("catalog", args);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(last_request()["params"]["request"],
              json::parse(R"({"journeyId":"travel","limit":7})"))
        << json(args).dump();
  }
  // Both ends of the range, 1 and 100, are accepted. The last text has more digits than any 64-bit
  // number, yet its value is 42, so overflow must be judged by value and not by length.
  for (const auto& [text, value] :
       {std::pair{"1", 1}, std::pair{"100", 100}, std::pair{"0000000000000000000000042", 42}}) {
    ASSERT_TRUE(run("catalog", {"--limit", text}).has_value()) << text;
    EXPECT_EQ(last_request()["params"]["request"]["limit"], value);
  }

  // The answer has to repeat the Journey and conversation that were asked for, or inspect fails.
  // Had "conv-second" been picked, this answer would no longer match.
  answer("inspectConversation", {{"journeyId", "travel"}, {"conversationId", "conv-first"}});
  // The flag in last position has no value, so the earlier pair counts; of two pairs the
  // first one does.
  for (const Args& args :
       {Args{"--conversation-id", "conv-first", "--conversation-id"},
        Args{"--conversation-id", "conv-first", "--conversation-id", "conv-second"}}) {
    auto inspected = run("inspect", args);
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    // The inspect request names only the conversation. The Journey is not sent, so it can be
    // compared only with what the host's answer says.
    const json expected = {{"conversationId", "conv-first"}};
    EXPECT_EQ(last_request()["params"]["request"], expected);
  }
}

TEST_F(CatalogOperationTest, ResultsCarryTheFrameAndWhatEachVerbChecked) {
  answer(json{
      {"listJourneyConversations",
       {{"result", json::parse(R"([{"conversationId":"conv-0001","title":"Maps",
             "startedAt":"2025-01-02T00:00:00.000Z","messageCount":2},
             {"conversationId":"conv-0002","messageCount":0},
             {"conversationId":"conv-0003","messageCount":1}])")}}},
      {"inspectConversation",
       {{"result", {{"journeyId", "travel"}, {"conversationId", "conv-0001"}, {"x", 1}}}}},
      {"renameConversation",
       {{"result", {{"journeyId", "travel"}, {"conversationId", "conv-0001"}, {"title", "M"}}}}},
      {"rebindConversationJourney",
       {{"result", {{"journeyId", "travel"}, {"conversationId", "conv-0001"}, {"rebound", true}}}}},
  });
  // Three rows for a limit of one: the host's count is taken as it comes.
  auto catalog = run("catalog", {"--limit", "1"});
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_EQ((*catalog)["schemaVersion"], "1.0.0");
  EXPECT_EQ((*catalog)["operation"], "catalog");
  EXPECT_EQ((*catalog)["status"], "ok");
  EXPECT_EQ((*catalog)["journeyId"], "travel");
  // The limit is sent to the host but not applied again to its answer, so a caller must not size
  // anything by the limit it asked for.
  ASSERT_EQ((*catalog)["entries"].size(), 3u);
  EXPECT_EQ((*catalog)["entries"][1]["title"], "Untitled conversation");
  // The shared frame holds the Journey id for every verb, but a conversation id only where the
  // verb works on one conversation.
  EXPECT_FALSE(catalog->contains("conversationId"));

  auto inspected = run("inspect", {"--conversation-id", "conv-0001"});
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  // The extra "x" in the host's answer is gone: the result is built from checked fields, not by
  // passing the answer through.
  EXPECT_EQ(*inspected, json::parse(R"({"schemaVersion":"1.0.0","operation":"inspect",
      "status":"ok","journeyId":"travel","conversationId":"conv-0001"})"));

  auto renamed = run("rename", {"--title", " Sent as is ", "--conversation-id", "conv-0001"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  // By this route the title keeps its outer spaces. Trimming and collapsing belong to
  // rename_ostrel_conversation, which is tested further down.
  EXPECT_EQ(last_request()["params"]["request"]["title"], " Sent as is ");
  EXPECT_EQ((*renamed)["title"], "M") << "the host's title";

  auto rebound = run("rebind-journey", {"--conversation-id", "conv-0001"});
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  // The host's answer had no previousJourneyId, yet the key is present with null, so callers can
  // read it without testing for it first.
  EXPECT_EQ(*rebound, json::parse(R"({"schemaVersion":"1.0.0","operation":"rebind-journey",
      "status":"ok","journeyId":"travel","conversationId":"conv-0001","rebound":true,
      "previousJourneyId":null})"));
  answer("rebindConversationJourney", {{"journeyId", "travel"},
                                       {"conversationId", "conv-0001"},
                                       {"rebound", false},
                                       {"previousJourneyId", {{"odd", 1}}}});
  rebound = run("rebind-journey", {"--conversation-id", "conv-0001"});
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  // Only rebound is checked for its type. The previous Journey is handed on even when it is an
  // object.
  EXPECT_EQ((*rebound)["previousJourneyId"], json({{"odd", 1}})) << "copied unchanged";
  EXPECT_EQ((*rebound)["rebound"], false);

  answer("listJourneyConversations", json::array());
  auto empty = run("catalog", {"--limit", "5"});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // No conversations must give an empty array, not null or a missing key.
  EXPECT_EQ((*empty)["entries"], json::array());
}

TEST_F(CatalogOperationTest, AnswersThatDoNotMatchTheRequestFail) {
  const json row = {{"conversationId", "conv-0001"}, {"messageCount", 1}};
  // The answer must be an array with distinct ids. An object holding a good row, the same row
  // twice, a string and null all fail.
  for (const json& rows : {json{{"0", row}}, json::array({row, row}), json("rows"), json()}) {
    answer("listJourneyConversations", rows);
    EXPECT_EQ(failure(run("catalog", {"--limit", "5"})), kRejected) << rows.dump();
  }
  // One bad row fails the whole answer.
  for (const char* count : {"3.0", "-1", "1e0"}) {
    // The rows are built as raw text so the number reaches the parser as written. 1e0 equals 1 but
    // is read as a float, so it is refused like 3.0. The first row is good each time.
    const std::string rows = R"([{"conversationId":"conv-0001","messageCount":1},)"
                             R"({"conversationId":"conv-0002","messageCount":)" +
                             std::string(count) + "}]";
    answer(json{{"listJourneyConversations", {{"raw", rows}}}});
    EXPECT_EQ(failure(run("catalog", {"--limit", "5"})), kRejected) << rows;
  }
  const auto named = [](std::string journey, std::string conversation) {
    return json{{"journeyId", std::move(journey)}, {"conversationId", std::move(conversation)}};
  };
  const Args id = {"--conversation-id", "conv-0001"};
  // In turn: another Journey, another conversation, no conversation id, no object, and an id of
  // the wrong type. Both names must be present and equal to the request.
  for (const json& answer_of :
       {named("work", "conv-0001"), named("travel", "conv-0002"), json{{"journeyId", "travel"}},
        json::array(), json{{"journeyId", "travel"}, {"conversationId", 5}}}) {
    answer("inspectConversation", answer_of);
    EXPECT_EQ(failure(run("inspect", id)), kRejected) << answer_of.dump();
  }
  Args rename = id;
  rename.insert(rename.end(), {"--title", "T"});
  // Null stands for "leave the title out" here, so the loop covers a missing title as well as a
  // number and an array.
  for (const json& title : {json(), json(5), json::array()}) {
    json renamed = named("travel", "conv-0001");
    if (!title.is_null()) renamed["title"] = title;
    answer("renameConversation", renamed);
    EXPECT_EQ(failure(run("rename", rename)), kRejected) << renamed.dump();
  }
  // Now the title is fine and only the Journey differs, which shows that rename compares the ids
  // too and not just the title.
  answer("renameConversation",
         {{"journeyId", "work"}, {"conversationId", "conv-0001"}, {"title", "T"}});
  EXPECT_EQ(failure(run("rename", rename)), kRejected);
  // The flag must be a real JSON boolean. Neither the string "true" nor the number 1 is converted,
  // and null again means the key is left out.
  for (const json& rebound : {json(), json("true"), json(1)}) {
    json answer_of = named("travel", "conv-0001");
    if (!rebound.is_null()) answer_of["rebound"] = rebound;
    answer("rebindConversationJourney", answer_of);
    EXPECT_EQ(failure(run("rebind-journey", id)), kRejected) << answer_of.dump();
  }
}

TEST_F(CatalogOperationTest, OnlyTheCatalogPassesTheHostsSentenceOn) {
  // Nothing is answered, so every method is refused with the canned error.
  EXPECT_EQ(failure(run("catalog", {"--limit", "5"})),
            "Ostrel refused the request (CannedError: unanswered).");
  // For the verbs on a single conversation the host's refusal and a malformed answer look the same
  // to the caller: both end in the fixed sentence.
  EXPECT_EQ(failure(run("inspect", {"--conversation-id", "conv-0001"})), kRejected);
  EXPECT_EQ(failure(run("rename", {"--conversation-id", "conv-0001", "--title", "T"})), kRejected);
  EXPECT_EQ(failure(run("rebind-journey", {"--conversation-id", "conv-0001"})), kRejected);
}

TEST_F(CatalogOperationTest, TheLoadCommandChecksItsLimitAndJourneyFirst) {
  answer("listJourneyConversations", json::array());
  // The typed call has its own sentence for a limit outside 1 to 100, where the verb form answers
  // with the general one.
  for (std::uint64_t limit : {0u, 101u, 65535u}) {
    EXPECT_EQ(failure(load_ostrel_conversation_catalog(access, "travel", limit)),
              "Ostrel conversation catalog limit is invalid.")
        << limit;
  }
  // The limit is valid here, so the path-like Journey id is what gets refused, and with the
  // shell's own sentence.
  EXPECT_EQ(failure(load_ostrel_conversation_catalog(access, "../travel", 5)),
            shell::kJourneyIdRefusal);
  // A usable answer was waiting the whole time, so the empty list shows that these refusals came
  // before any request.
  EXPECT_TRUE(requests().empty());
  for (std::uint64_t limit : {1u, 100u}) {
    ASSERT_TRUE(load_ostrel_conversation_catalog(access, "travel", limit).has_value());
    EXPECT_EQ(last_request()["params"]["request"]["limit"], limit);
  }
}

TEST_F(CatalogOperationTest, RenameChecksInOrderAndSendsTheNormalizedTitle) {
  answer("renameConversation",
         {{"journeyId", "travel"}, {"conversationId", "conv-0001"}, {"title", "a b"}});
  struct Check {
    std::string journey, title, conversation;
  };
  std::vector<Check> checks;
  // The callback captures this by reference, so one rename helper can be made to refuse or accept
  // simply by changing it between calls.
  std::optional<std::string> refusal;
  const OstrelConversationTitleCheck check =
      [&](std::string_view journey, std::string_view title,
          std::string_view conversation) -> support::Result<void, std::string> {
    // Every call is recorded before the answer is chosen. The tests can then tell "not asked" from
    // "asked and refused", and see the exact title that was passed in.
    checks.push_back({std::string(journey), std::string(title), std::string(conversation)});
    if (refusal) return std::unexpected(*refusal);
    return {};
  };
  const auto rename = [&](std::string_view journey, std::string_view id, std::string_view title) {
    return rename_ostrel_conversation(access, journey, id, title, check);
  };

  // A "." passes the companion rule but not the Pi session rule that comes first.
  EXPECT_EQ(failure(rename("travel", "conv.0001", "T")), shell::kPiSessionIdRefusal);
  // White space includes Unicode kinds such as U+3000, U+00A0 and U+2028, so those titles count as
  // empty. The last one is still 161 characters long once its leading space is gone.
  for (const std::string& title :
       {std::string(), std::string(" \t\n"), std::string("\u3000\u00a0\u2028"),
        std::string(161, 'x'), std::string(" ") + std::string(161, 'x')}) {
    EXPECT_EQ(failure(rename("travel", "conv-0001", title)),
              "Ostrel conversation title is invalid.")
        << title;
  }
  // A bad id or title is refused before the uniqueness callback, which therefore sees only titles
  // that already passed.
  EXPECT_TRUE(checks.empty());

  refusal = "Another Conversation already uses this title.";
  // The uniqueness check comes before the Journey id is checked.
  EXPECT_EQ(failure(rename("bad journey", "conv-0001", "T")), *refusal);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].conversation, "conv-0001");
  refusal.reset();
  // Same arguments, but the callback now agrees, so the call gets one step further and meets the
  // Journey rule.
  EXPECT_EQ(failure(rename("bad journey", "conv-0001", "T")), shell::kJourneyIdRefusal);
  EXPECT_TRUE(requests().empty());

  // The outer white space goes and the inner run of five mixed spaces becomes one plain space,
  // leaving "a b". The callback and the host must both get this form, or uniqueness would be
  // judged on another title than the one stored.
  auto renamed = rename("travel", "conv-0001", " \u00a0a \t\u3000\u2003 b\n");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(checks.back().title, "a b");
  EXPECT_EQ(checks.back().journey, "travel");
  EXPECT_EQ(last_request()["params"]["request"],
            json::parse(R"({"conversationId":"conv-0001","journeyId":"travel","title":"a b"})"));
  EXPECT_EQ((*renamed)["operation"], "rename");

  // 160 characters of two bytes each, and white space the rule does not count (U+200B).
  const std::string wide = [] {
    std::string text;
    // Each character takes two bytes in UTF-8, so the text is 320 bytes long. It must pass, which
    // shows that the limit of 160 counts characters and not bytes.
    for (int i = 0; i < 160; ++i) text += "\u00e9";
    return text;
  }();
  // With two spaces on each side this is 164 characters, so trimming has to come before counting.
  ASSERT_TRUE(rename("travel", "conv-0001", "  " + wide + "  ").has_value());
  EXPECT_EQ(last_request()["params"]["request"]["title"], wide);
  ASSERT_TRUE(rename("travel", "conv-0001", "\u200bx").has_value());
  EXPECT_EQ(last_request()["params"]["request"]["title"], "\u200bx");
  // One character more makes 161 and is refused, which fixes the limit from above.
  EXPECT_EQ(failure(rename("travel", "conv-0001", wide + "\u00e9")),
            "Ostrel conversation title is invalid.");
}

TEST(OstrelTerminalRecallTest, IsNotAvailable) {
  // The call needs neither a host nor a home; it answers with a fixed error.
  EXPECT_EQ(failure(open_ostrel_conversation_in_terminal()),
            "Terminal recall is not available in Tesselin yet.");
}

// The real host runtime behind the whole path: the conversations the host makes for Pi
// sessions are listed, inspected, renamed and rebound.
class CatalogWithRealHostTest : public ::testing::Test {
 protected:
  // The host must create the marked home before it can be bound. If creation fails, the fatal
  // assertion ends the setup and the test body is not run.
  void SetUp() override {
    auto made = create_marked_home_via_host(state, config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    for_testing::bind_home(app_data.path(), home);
  }

  std::string conversation(std::string_view session, std::string_view journey,
                           std::string_view title) {
    auto id = ensure_ostrel_conversation(access, session, journey, title);
    // This uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the empty id lets the test go on, and it will be reported as failed.
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  // Declared first because config is built from it. Members are destroyed in reverse order, so the
  // runtime copy outlasts the state and config that refer to its host.
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  OstrelHostConfig config = runtime.config();
  TempFolder app_data{"catalog-real-app-data"};
  TempFolder homes{"catalog-real-homes"};
  fs::path home = homes / "ana";
  HostAccess access{state, config, app_data.path()};
};

TEST_F(CatalogWithRealHostTest, TheHostsConversationsPassEveryVerb) {
  const std::string maps = conversation("pi-session-1", "travel", "Maps");
  const std::string trains = conversation("pi-session-2", "travel", "Trains");
  // Belongs to another Journey and its id is not kept: it is there to show that listing "travel"
  // leaves it out.
  conversation("pi-session-3", "work", "Notes");

  auto catalog = load_ostrel_conversation_catalog(access, "travel", 10);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  // Ids are collected in a set because the test makes no demand on the order in which the host
  // lists conversations.
  std::set<std::string> ids;
  for (const json& entry : (*catalog)["entries"]) {
    ids.insert(entry["conversationId"].get<std::string>());
    EXPECT_EQ(entry["messageCount"], 0);
    EXPECT_TRUE(entry["updatedAt"].is_string());
  }
  EXPECT_EQ(ids, (std::set<std::string>{maps, trains}));

  auto inspected = run_ostrel_conversation_catalog_operation(access, "inspect", "travel",
                                                             {"--conversation-id", maps});
  ASSERT_TRUE(inspected.has_value()) << inspected.error();
  EXPECT_EQ(failure(run_ostrel_conversation_catalog_operation(access, "inspect", "work",
                                                              {"--conversation-id", maps})),
            kRejected)
      << "the host found it, in another Journey";

  // Accepts every title, which takes the uniqueness check out of the picture so that normalizing
  // and the host's answer are what is tested.
  const auto same_title = [](std::string_view, std::string_view,
                             std::string_view) -> support::Result<void, std::string> { return {}; };
  auto renamed = rename_ostrel_conversation(access, "travel", maps, "  Old   maps ", same_title);
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)["title"], "Old maps");
  // A rename under the wrong Journey fails, and the last check of this test shows that "X" did not
  // replace the title.
  EXPECT_EQ(failure(rename_ostrel_conversation(access, "work", maps, "X", same_title)), kRejected);

  // The Journey given here is the destination. The host reports where the conversation was before,
  // which is "travel".
  auto rebound = run_ostrel_conversation_catalog_operation(access, "rebind-journey", "work",
                                                           {"--conversation-id", trains});
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  EXPECT_EQ((*rebound)["rebound"], true);
  EXPECT_EQ((*rebound)["previousJourneyId"], "travel");
  // Repeating the same move still succeeds, but reports false and no previous Journey, since
  // nothing had to change.
  rebound = run_ostrel_conversation_catalog_operation(access, "rebind-journey", "work",
                                                      {"--conversation-id", trains});
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  EXPECT_EQ((*rebound)["rebound"], false);
  EXPECT_TRUE((*rebound)["previousJourneyId"].is_null());

  // Only the maps conversation is left in "travel". A limit of one would give one entry anyway, so
  // the title is what identifies it.
  catalog = load_ostrel_conversation_catalog(access, "travel", 1);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  ASSERT_EQ((*catalog)["entries"].size(), 1u);
  EXPECT_EQ((*catalog)["entries"][0]["title"], "Old maps");
}

TEST(CatalogUnboundTest, TheCatalogAnswersTheBindingSentenceTheOthersTheirOwn) {
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  const OstrelHostConfig config = runtime.config();
  TempFolder app_data{"catalog-unbound"};
  // The app data folder is new and nothing is bound in it, so the operations fail when they look
  // for a home.
  const HostAccess access{state, config, app_data.path()};
  EXPECT_EQ(failure(run_ostrel_conversation_catalog_operation(access, "catalog", "travel",
                                                              {"--limit", "5"})),
            ostrel_home::kUnboundSentence);
  EXPECT_EQ(failure(run_ostrel_conversation_catalog_operation(access, "inspect", "travel",
                                                              {"--conversation-id", "conv-0001"})),
            kRejected);
  // The optional client in the shared state is still empty, so the missing binding was noticed
  // before any host process was needed.
  EXPECT_FALSE(state.client.lock().value()->has_value()) << "no host was started";
}

}  // namespace
}  // namespace tesselin::ostrel_host
