/*
 * Checks validate_model_intents by taking a valid document, changing it and comparing the answer
 * with an exact message. valid_intents gives the starting document, check turns the answer into a
 * string in which empty means accepted, and the table in the first test pairs a change with the
 * message it must bring. Some cases break two rules at once, which pins down the order of the
 * checks as well as their wording. The second test covers the size limit and text that is not a
 * single JSON document.
 */
#include "toolchain/model_intents.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::toolchain {
namespace {

using nlohmann::ordered_json;

ordered_json binding(const std::string& provider, const std::string& level = "low") {
  return {{"model", {{"provider", provider}, {"model", "m-1"}}}, {"thinkingLevel", level}};
}

// Version 2.1.0 is the base because it takes both a provider order and a use text; the cases below
// show 1.0.0 refusing the first and 2.0.0 the second.
ordered_json valid_intents() {
  return {{"schemaVersion", "2.1.0"},
          {"providerOrder", ordered_json::array({"anthropic", "openai"})},
          {"intents",
           ordered_json::array({{{"id", "quick"},
                                 {"label", "Quick"},
                                 {"whenToUse", "For small things."},
                                 {"bindings", ordered_json::array({binding("anthropic")})}}})}};
}

std::string check(const ordered_json& document) {
  auto checked = validate_model_intents(document.dump());
  return checked ? "" : checked.error();
}

TEST(ModelIntentsTest, EachRuleHasItsMessageInTheOrderTheyAreChecked) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string message;  // empty: valid
  };
  // The reference return type is needed: without it the lambda would return a copy and the changes
  // would never reach the document.
  auto intent = [](ordered_json& d) -> ordered_json& { return d["intents"][0]; };
  const std::vector<Case> cases = {
      {"as sent", [](ordered_json&) {}, ""},
      {"1.0.0 with a single model",
       [](ordered_json& d) {
         // Under 1.0.0 an intent carries one model and its thinking level directly, with no
         // bindings list, so the whole document is replaced.
         d = {{"schemaVersion", "1.0.0"},
              {"intents", ordered_json::array({{{"id", "ab"},
                                                {"label", "A"},
                                                {"model", {{"provider", "p"}, {"model", "m"}}},
                                                {"thinkingLevel", "max"}}})}};
       },
       ""},
      {"1.0.0 with a provider order", [](ordered_json& d) { d["schemaVersion"] = "1.0.0"; },
       "Model intents root contains an unsupported field."},
      {"2.0.0 without a provider order",
       [](ordered_json& d) {
         d["schemaVersion"] = "2.0.0";
         d.erase("providerOrder");
       },
       "Model intents root is missing a required field."},
      {"2.0.0 with nothing in it",
       [](ordered_json& d) {
         d = {{"schemaVersion", "2.0.0"},
              {"providerOrder", ordered_json::array()},
              {"intents", ordered_json::array()}};
       },
       ""},
      {"a use text under 2.0.0", [](ordered_json& d) { d["schemaVersion"] = "2.0.0"; },
       "Model intents intent contains an unsupported field."},
      {"a version checked before the keys",
       [](ordered_json& d) {
         // The version and an extra key are both wrong here, and the version's message must win.
         d["schemaVersion"] = "3.0.0";
         d["x"] = 1;
       },
       "Model intents schema version is unsupported."},
      {"thirteen broken intents",
       [](ordered_json& d) {
         d["intents"] = ordered_json::array();
         // The entries are numbers, not intents, so the limit's message shows that the count is
         // checked before the entries themselves.
         for (int i = 0; i < 13; ++i) d["intents"].push_back(1);
       },
       "Model intents reached their limit."},
      {"a repeated id before its bad label",
       [&](ordered_json& d) {
         // The copy keeps the id "quick" and gets an empty label; of the two broken rules, the
         // repeated id must be reported.
         ordered_json copy = intent(d);
         copy["label"] = "";
         d["intents"].push_back(copy);
       },
       "Model intent identity is already used."},
      {"80 characters between spaces",
       [&](ordered_json& d) {
         std::string label = " ";
         // This character takes two bytes in UTF-8, so with its two spaces the label has 162 bytes
         // and 82 characters. That it passes shows that the limit of 80 counts characters, not
         // bytes, and leaves out the outer spaces.
         for (int i = 0; i < 80; ++i) label += "\xC3\xA9";
         intent(d)["label"] = label + " ";
       },
       ""},
      {"81 characters", [&](ordered_json& d) { intent(d)["label"] = std::string(81, 'a'); },
       "Model intent label is invalid."},
      {"spaces only", [&](ordered_json& d) { intent(d)["label"] = "   "; },
       "Model intent label is invalid."},
      {"a trailing line feed", [&](ordered_json& d) { intent(d)["label"] = "Quick\n"; },
       "Model intent label is invalid."},
      {"a line separator", [&](ordered_json& d) { intent(d)["label"] = "a\u2028b"; },
       "Model intent label is invalid."},
      {"a use of 160", [&](ordered_json& d) { intent(d)["whenToUse"] = std::string(160, 'u'); },
       ""},
      {"a use of 161", [&](ordered_json& d) { intent(d)["whenToUse"] = std::string(161, 'u'); },
       "Model intent use is invalid."},
      {"four bindings",
       [&](ordered_json& d) {
         intent(d)["bindings"] = {binding("a"), binding("b"), binding("c"), binding("d")};
       },
       ""},
      {"five bindings",
       [&](ordered_json& d) {
         intent(d)["bindings"] = {binding("a"), binding("b"), binding("c"), binding("d"),
                                  binding("e")};
       },
       "Model intent has too many models."},
      {"no binding", [&](ordered_json& d) { intent(d)["bindings"] = ordered_json::array(); },
       "Model intent needs a model."},
      {"a provider twice with a bad level reports the level",
       [&](ordered_json& d) {
         // Levels are case-sensitive: "Low" is refused where "low" passes, and that is reported
         // before the repeated provider.
         intent(d)["bindings"] = {binding("a"), binding("a", "Low")};
       },
       "Model intent thinking level is invalid."},
      {"a provider twice",
       [&](ordered_json& d) {
         intent(d)["bindings"] = {binding("a"), binding("a")};
       },
       "Model intent uses a provider twice."},
      {"a model with ~",
       [&](ordered_json& d) { intent(d)["bindings"][0]["model"]["model"] = "m~1"; },
       "Model intent model is invalid."},
      {"a provider with /",
       [&](ordered_json& d) { intent(d)["bindings"][0]["model"]["provider"] = "a/b"; },
       "Model intent provider is invalid."},
      {"a model key", [&](ordered_json& d) { intent(d)["bindings"][0]["model"]["x"] = 1; },
       "Model intents intent model contains an unsupported field."},
      {"a binding key", [&](ordered_json& d) { intent(d)["bindings"][0]["x"] = 1; },
       "Model intents intent binding contains an unsupported field."},
      {"a repeated provider in the order",
       [](ordered_json& d) { d["providerOrder"].push_back("openai"); },
       "Model intents provider order is invalid."},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh document, so no change carries over to the next.
    ordered_json document = valid_intents();
    c.change(document);
    EXPECT_EQ(check(document), c.message) << c.name;
  }
  for (const auto& [count, message] : std::vector<std::pair<int, std::string>>{
           {48, ""}, {49, "Model intents provider order is invalid."}}) {
    ordered_json document = valid_intents();
    document["providerOrder"] = ordered_json::array();
    // The names p0, p1 and so on are all different, so 49 of them fail by their number alone and
    // not as repeats, which bring the same message.
    for (int i = 0; i < count; ++i) document["providerOrder"].push_back("p" + std::to_string(i));
    EXPECT_EQ(check(document), message) << count;
  }
}

TEST(ModelIntentsTest, TheTextIsBounded) {
  const std::string text = valid_intents().dump();
  // White space after a JSON document is legal, so padding with spaces reaches exactly 65,536
  // bytes without changing what the text means; one more space then breaks only the size rule.
  const std::string exactly = text + std::string(kModelIntentsMaxBytes - text.size(), ' ');
  EXPECT_TRUE(validate_model_intents(exactly));
  EXPECT_EQ(validate_model_intents(exactly + " ").error(),
            "Model intents exceed the storage limit.");
  // Two documents in a row are far below the size limit, so it is the text after the first one
  // that makes this malformed.
  EXPECT_EQ(validate_model_intents(text + text).error(), "Model intents contain malformed JSON.");
}

}  // namespace
}  // namespace tesselin::toolchain
