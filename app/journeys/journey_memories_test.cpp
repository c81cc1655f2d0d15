/*
 * Feeds literal host answers to read_journey_memories_answer and checks either the cleaned
 * document or the refusal text. memory() builds one valid memory with chosen keys changed, and
 * without() builds the same memory lacking one key, so an entry in a test differs from a valid one
 * just where a rule is tried. No host is called.
 */
#include "journeys/journey_memories.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::journeys {
namespace {

using nlohmann::json;

// update() overwrites a key that is there and adds one that is not, so a change can both spoil a
// required field and bring in an optional one.
json memory(const json& changes = json::object()) {
  json value = {{"id", "m1"},
                {"memoryType", "decision"},
                {"title", "Trains"},
                {"content", "We go by train."},
                {"createdAt", "2026-01-02T03:04:05Z"}};
  value.update(changes);
  return value;
}

json without(const char* key) {
  json value = memory();
  value.erase(key);
  return value;
}

// Of the nine entries the first (m1) and the last (m2) survive; the seven between are dropped
// without failing the whole answer.
TEST(JourneyMemories, KeepsTheFixedFieldsInKeyOrderAndDropsWhatBreaksARule) {
  const json answer = {
      {"journeyId", "trip"},
      {"truncated", true},
      {"memories", json::array({
                       memory({{"layer", "core"},
                               {"persona", "guide"},
                               {"conversationId", "c-1"},
                               {"readinessState", "ready"},
                               {"extra", "dropped"}}),
                       memory({{"id", ""}}),
                       without("title"),
                       without("content"),
                       without("memoryType"),
                       without("createdAt"),
                       memory({{"title", 5}}),
                       "not an object",
                       memory({{"id", "m2"},
                               {"memoryType", ""},
                               {"persona", ""},
                               {"conversationId", 7},
                               {"readinessState", json::array()},
                               {"layer", 3}}),
                   })},
  };
  auto cleaned = read_journey_memories_answer(answer, "trip");
  ASSERT_TRUE(cleaned) << cleaned.error();
  // Comparing the dumped text checks the key order as well as the values. m2 shows the fallbacks:
  // an empty memoryType stays, a layer of 3 becomes empty text, and an empty persona, a numeric
  // conversationId and a list as readinessState become null.
  EXPECT_EQ(
      cleaned->dump(),
      R"({"journeyId":"trip","memories":[)"
      R"({"content":"We go by train.","conversationId":"c-1","createdAt":"2026-01-02T03:04:05Z","id":"m1","layer":"core","memoryType":"decision","persona":"guide","readinessState":"ready","title":"Trains"},)"
      R"({"content":"We go by train.","conversationId":null,"createdAt":"2026-01-02T03:04:05Z","id":"m2","layer":"","memoryType":"","persona":null,"readinessState":null,"title":"Trains"}],)"
      R"("truncated":true})");
}

TEST(JourneyMemories, TheAnswerMustBeThisJourneysList) {
  for (const json& answer : {json::array(), json{{"memories", json::array()}},
                             json{{"journeyId", ""}, {"memories", json::array()}},
                             json{{"journeyId", "trip"}, {"memories", json::object()}},
                             // Another Journey's memories are never shown as this one's.
                             json{{"journeyId", "work"}, {"memories", json::array()}}}) {
    auto cleaned = read_journey_memories_answer(answer, "trip");
    ASSERT_FALSE(cleaned) << answer.dump();
    EXPECT_EQ(cleaned.error(), kMemoriesAnswerInvalid);
  }
  // A truncated value that is not a JSON boolean does not refuse the answer: null, the text "true"
  // and 1 each come out as false.
  for (const json& truncated : {json(nullptr), json("true"), json(1)}) {
    json answer = {{"journeyId", "trip"}, {"memories", json::array()}, {"truncated", truncated}};
    EXPECT_EQ(read_journey_memories_answer(answer, "trip")->dump(),
              R"({"journeyId":"trip","memories":[],"truncated":false})");
  }
}

}  // namespace
}  // namespace tesselin::journeys
