/*
 * Checks the token figures and waiting answers that pi_session_context_stats_of_text gives for
 * small sessions built in memory. Small builders make the entries, chain() turns them into the
 * text of one unbranched session, and available() or waiting() builds the whole JSON answer, so a
 * comparison also catches a wrong model name or estimated flag. The first two tests run tables of
 * named cases. The last one writes its lines by hand, because it needs two entries under one
 * parent, which chain() cannot make.
 */
#include "transcripts/pi_context_stats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

const std::string kHeader = R"({"type":"session","version":3,"id":"s1","cwd":"/"})"
                            "\n";

// Entries chained in the order given, ids e0, e1, ...
std::string chain(const std::vector<json>& entries) {
  // The order of the list is the shape of the session: the last entry is the leaf and the whole
  // list is its branch. Cases refer to entries by index, so putting one in front shifts the ids
  // that a compaction or an edit names.
  std::string text = kHeader;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json line = entries[i];
    line["id"] = "e" + std::to_string(i);
    // The first entry gets no parentId, which makes it the root.
    if (i > 0) line["parentId"] = "e" + std::to_string(i - 1);
    text += line.dump() + "\n";
  }
  return text;
}

json msg(json body) { return json{{"type", "message"}, {"message", std::move(body)}}; }

json user(std::string text) { return msg({{"role", "user"}, {"content", std::move(text)}}); }

// The default text "ok" is short but not free: it costs 1 token wherever the reply is estimated
// and not measured by its usage.
json reply(json usage, std::string stop = "stop", std::string text = "ok") {
  return msg({{"role", "assistant"},
              {"provider", "P"},
              {"model", "M"},
              {"stopReason", stop},
              {"usage", std::move(usage)},
              {"content", json::array({{{"type", "text"}, {"text", text}}})}});
}

// `estimated` is false just where the usage report is the whole answer; one message after the
// report makes it true.
json available(std::uint64_t tokens, std::string provider_model, bool estimated) {
  return json{{"status", "available"},
              {"snapshot",
               {{"tokens", tokens}, {"providerModel", provider_model}, {"estimated", estimated}}}};
}

json waiting(std::string reason) {
  return json{{"status", "waiting"}, {"reason", reason}, {"snapshot", nullptr}};
}

TEST(PiContextStats, UsageAndEstimates) {
  const json image =
      msg({{"role", "user"}, {"content", json::array({{{"type", "image"}, {"data", "AAAA"}}})}});
  // It keeps e0, so a case using it must put the entry to be kept at index 0.
  const json compaction =
      json{{"type", "compaction"}, {"summary", "s"}, {"firstKeptEntryId", "e0"}};
  // It has neither provider nor model, so the answer's providerModel is empty. The arguments count
  // as their JSON, {"a":1}, which is 7 characters; 8 + 4 + 7 = 19, rounded up to 5 tokens.
  const json thinking_call =
      msg({{"role", "assistant"},
           {"stopReason", "toolUse"},
           {"content",
            json::array({{{"type", "thinking"}, {"thinking", "12345678"}},
                         {{"type", "toolCall"}, {"name", "bash"}, {"arguments", {{"a", 1}}}}})}});
  struct Case {
    std::string name;
    std::string text;
    json answer;
  };
  // Each message is rounded up by itself: after the compaction the 1, 2 and 10 characters give 1 +
  // 1 + 3 = 5, where one division of all 13 would give 4. In the fallback sum the negative
  // cacheRead is left out, so 10 + 5 = 15. A reply whose usage does not count can still supply the
  // model name.
  const std::vector<Case> cases = {
      {"header only", kHeader, waiting("first_usage_pending")},
      {"ten bytes of user text", chain({user("0123456789")}), available(3, "", true)},
      {"an image counts 1,200 tokens", chain({image}), available(1200, "", true)},
      {"usage then eight bytes", chain({reply({{"totalTokens", 1000}}), user("12345678")}),
       available(1002, "P/M", true)},
      {"usage alone", chain({user("hi"), reply({{"totalTokens", 1000}})}),
       available(1000, "P/M", false)},
      {"a zero total falls back to the sum",
       chain({reply({{"totalTokens", 0}, {"input", 10}, {"output", 5}, {"cacheRead", -3}})}),
       available(15, "P/M", false)},
      {"no figure: the reply is only estimated",
       chain({reply({{"totalTokens", 0}, {"input", 0}}, "stop", "12345")}),
       available(2, "P/M", true)},
      {"aborted and error replies never anchor",
       chain({reply({{"totalTokens", 500}}, "aborted", "1234"),
              reply({{"totalTokens", 700}}, "error", "1234")}),
       available(2, "P/M", true)},
      {"thinking and tool calls are measured", chain({thinking_call}),
       available(5, "", true)},  // 8 + 4 + 7 bytes
      // What Pi sends next: the summary (1), the kept reply (1) and the new words (3).
      {"after a compaction, what Pi sends next is estimated",
       chain({reply({{"totalTokens", 1000}}), compaction, user("more words")}),
       available(5, "P/M", true)},
      {"usage after the compaction",
       chain({reply({{"totalTokens", 1000}}), compaction, user("q"), reply({{"totalTokens", 40}})}),
       available(40, "P/M", false)},
      {"usage before any provider is known",
       chain({msg({{"role", "assistant"}, {"usage", {{"totalTokens", 9}}}, {"content", "x"}})}),
       waiting("first_usage_pending")},
      {"bad and blank lines are passed over",
       kHeader + "not json\n\n" + chain({user("12345678")}).substr(kHeader.size()) +
           R"({"type":"message","id":"torn)",
       available(2, "", true)},
  };
  // The case name goes into both messages, since the line number is the same for the whole table.
  for (const Case& c : cases) {
    auto answer = pi_session_context_stats_of_text(c.text);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
}

// The estimate counts as Pi counts: characters as JavaScript's `length` has them, Pi's
// context edits applied, and, once a report no longer stands, every message of what Pi
// sends, its system prompt included.
TEST(PiContextStats, CountsWhatPiSends) {
  // A null replacement drops the target from what is sent; an object supplies its new content.
  const auto edit = [](std::string target, json replacement) {
    return json{{"type", "context_edit"}, {"targetId", target}, {"replacement", replacement}};
  };
  // The section "gone" is null and adds nothing to the 4 + 14 characters counted, which round up
  // to 5 tokens before the user's 1.
  const json system = msg({{"role", "system"},
                           {"content", ""},
                           {"sections", {{"a", "1234"}, {"gone", nullptr}}},
                           {"toolsAdded", json::array({{{"name", "t"}}})},
                           {"timestamp", 0}});
  struct Case {
    std::string name;
    std::string text;
    json answer;
  };
  // Where the edit removes e1, the model name goes with it, so the expected providerModel is empty
  // although that reply named one.
  const std::vector<Case> cases = {
      // Ten bytes but five characters; four characters in sixteen bytes; six in eighteen.
      {"accented text", chain({user("\u00e9\u00e9\u00e9\u00e9\u00e9")}), available(2, "", true)},
      {"emoji", chain({user("\U0001F600\U0001F600")}), available(1, "", true)},
      {"Chinese", chain({user("\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587")}), available(2, "", true)},
      {"typed after the last answer",
       chain({user("hi"), reply({{"totalTokens", 100}}), user("\u00e9\u00e9\u00e9\u00e9")}),
       available(101, "P/M", true)},
      // The edit comes after the report, which no longer stands: e0 (2) and e3 (1) remain.
      {"an edit leaves its target out",
       chain({user("12345678"), reply({{"totalTokens", 1000}}), edit("e1", nullptr), user("1234")}),
       available(3, "", true)},
      {"an edit replaces its target's content",
       chain({user("12"), edit("e0", {{"content", "1234567890123456"}})}), available(4, "", true)},
      {"a report after the edit stands",
       chain({user("12"), edit("e0", nullptr), user("hi"), reply({{"totalTokens", 40}})}),
       available(40, "P/M", false)},
      // "1234" and ["{"name":"t"}"] (14 characters) of the system prompt, and "1234".
      {"the system prompt is estimated with the rest", chain({system, user("1234")}),
       available(6, "", true)},
  };
  for (const Case& c : cases) {
    auto answer = pi_session_context_stats_of_text(c.text);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
}

TEST(PiContextStats, BranchAndDamagedText) {
  // The leaf is the last entry: e2 replaces e1 on the branch.
  const std::string branched =
      kHeader +
      R"({"type":"message","id":"a","message":{"role":"user","content":"1234"}})"
      "\n" +
      R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"12345678"}})"
      "\n" +
      R"({"type":"message","id":"c","parentId":"a","message":{"role":"user","content":"1234"}})"
      "\n";
  // "a" and "c" give 1 + 1. Counting all three lines in file order would give 4, and following "b"
  // would give 3, so 2 shows that the parents were followed.
  EXPECT_EQ(*pi_session_context_stats_of_text(branched), available(2, "", true));

  // A line that is not UTF-8 is a damaged line like any other: passed over.
  EXPECT_EQ(*pi_session_context_stats_of_text(branched + "{\"id\":\"\xFF\"}\n"),
            available(2, "", true));
}

}  // namespace
}  // namespace tesselin::transcripts
