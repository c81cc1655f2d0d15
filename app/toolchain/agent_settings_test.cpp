/*
 * Fixes the validator's messages, their order and the limits at their exact edges, then uses the
 * settings store to test loading and saving through a folder. The rule cases start from one valid
 * document, change a copy and compare the resulting message, with empty text standing for
 * acceptance. The store test builds on its own earlier steps: the folder made by the first save is
 * the one the link later points at.
 */
#include "toolchain/agent_settings.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Each call parses a new document, so a case can change its copy without touching the next one. It
// has to stay valid, since every case relies on its own change being the only cause of a refusal.
ordered_json valid_settings() {
  return ordered_json::parse(R"({
    "schemaVersion": "1.1.0",
    "globalProfile": {"model": {"provider": "anthropic", "model": "claude-x"},
                      "thinkingLevel": "pi-default", "invocationMode": "raw"},
    "journeyOverrides": {},
    "conversationOverrides": {}
  })");
}

// Folds the result into one text so that accepted and refused cases share one comparison. This
// works because no refusal of the validator has an empty message.
std::string check(const ordered_json& document) {
  auto checked = validate_agent_settings(document.dump(2));
  return checked ? "" : checked.error();
}

// A new rule needs a row here. Where a row breaks two rules at once, the expected message shows
// which is checked first.
TEST(AgentSettingsTest, EachRuleHasItsMessageInTheOrderTheyAreChecked) {
  // The longest slug allowed. A lambda in the table captures it by reference, so it must be
  // declared before the table and outlive the loop.
  const std::string long_slug(80, 'a');
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"as sent", [](ordered_json&) {}, ""},
      {"1.0.0 with conversation overrides", [](ordered_json& d) { d["schemaVersion"] = "1.0.0"; },
       ""},
      {"unknown key before a bad version",
       [](ordered_json& d) {
         // A number is a bad version by itself, so the expected message proves that the extra key
         // is noticed first.
         d["schemaVersion"] = 2;
         d["extra"] = true;
       },
       "Agent settings root contains unsupported fields."},
      {"another version", [](ordered_json& d) { d["schemaVersion"] = "1.2.0"; },
       "Agent settings schema version is unsupported."},
      {"no version", [](ordered_json& d) { d.erase("schemaVersion"); },
       "Agent settings schema version is unsupported."},
      {"profile key", [](ordered_json& d) { d["globalProfile"]["x"] = 1; },
       "Agent settings global profile contains unsupported fields."},
      {"no thinking level", [](ordered_json& d) { d["globalProfile"].erase("thinkingLevel"); },
       "Agent settings thinking level is invalid."},
      {"a capital level", [](ordered_json& d) { d["globalProfile"]["thinkingLevel"] = "High"; },
       "Agent settings thinking level is invalid."},
      {"xhigh", [](ordered_json& d) { d["globalProfile"]["thinkingLevel"] = "xhigh"; }, ""},
      {"mode", [](ordered_json& d) { d["globalProfile"]["invocationMode"] = "pi"; },
       "Agent settings invocation mode is invalid."},
      {"model ids may start with ~ or :",
       [](ordered_json& d) {
         // The library reads a list of pairs that start with a text as an object, so this replaces
         // the whole model. The slash in ":m/x" is allowed because it is in the model, not the
         // provider.
         d["globalProfile"]["model"] = {{"provider", "~p"}, {"model", ":m/x"}};
       },
       ""},
      {"a provider with /",
       [](ordered_json& d) { d["globalProfile"]["model"]["provider"] = "a/b"; },
       "Agent settings model selection is invalid."},
      {"an empty provider", [](ordered_json& d) { d["globalProfile"]["model"].erase("provider"); },
       "Agent settings model selection is invalid."},
      {"a model of 161 bytes",
       [](ordered_json& d) { d["globalProfile"]["model"]["model"] = std::string(161, 'm'); },
       "Agent settings model selection is invalid."},
      {"a model key", [](ordered_json& d) { d["globalProfile"]["model"]["x"] = "y"; },
       "Agent settings model contains unsupported fields."},
      {"no Journey overrides", [](ordered_json& d) { d.erase("journeyOverrides"); },
       "Agent settings Journey overrides are invalid."},
      {"no conversation overrides", [](ordered_json& d) { d.erase("conversationOverrides"); }, ""},
      {"Journey keys of 2 and 80 bytes",
       [&](ordered_json& d) {
         // Both ends of the permitted length, each with an empty override, which is valid because
         // its members are optional.
         d["journeyOverrides"]["ab"] = ordered_json::object();
         d["journeyOverrides"][long_slug] = ordered_json::object();
       },
       ""},
      {"an override with a mode",
       [](ordered_json& d) {
         // The mode is a valid one for the global profile; it is refused here because overrides do
         // not know the key.
         d["journeyOverrides"]["ab"] = {{"invocationMode", "raw"}};
       },
       "Agent settings Journey override contains unsupported fields."},
      {"an override that is a text", [](ordered_json& d) { d["journeyOverrides"]["ab"] = "x"; },
       "Agent settings Journey override is invalid."},
      {"a conversation override that is a list",
       [](ordered_json& d) { d["conversationOverrides"]["ab|"] = ordered_json::array(); },
       "Agent settings conversation override is invalid."},
      {"conversation keys with and without a thread",
       [](ordered_json& d) {
         // An empty thread part is accepted after the bar.
         d["conversationOverrides"]["ab|"] = {{"thinkingLevel", "off"}};
         // The thread "cd" has the smallest permitted length, 2 bytes. The extra braces make the
         // model an object inside the override.
         d["conversationOverrides"]["ab|cd"] = {{"model", {{"provider", "p"}, {"model", "m"}}}};
       },
       ""},
  };
  for (const auto& c : cases) {
    ordered_json document = valid_settings();
    c.change(document);
    EXPECT_EQ(check(document), c.message) << c.name;
  }
  // In turn: 1 byte where 2 are needed, 81 where 80 are allowed, a leading and a trailing "-", a
  // capital and an underscore. The empty override is valid, so only the key can fail.
  for (const std::string& key : {std::string("a"), std::string(81, 'a'), std::string("-ab"),
                                 std::string("ab-"), std::string("aB"), std::string("a_b")}) {
    ordered_json document = valid_settings();
    document["journeyOverrides"][key] = ordered_json::object();
    EXPECT_EQ(check(document), "Agent settings Journey ID is invalid.") << key;
  }
  // A thread id as long as the longest the program mints passes; one byte more does not.
  const std::string longest(shell::kThreadIdMaxBytes, 't');
  {
    ordered_json document = valid_settings();
    document["conversationOverrides"]["ab|" + longest] = ordered_json::object();
    EXPECT_EQ(check(document), "");
  }
  // In turn: no bar, two bars, an empty slug, a thread of 1 byte and a thread one byte too long.
  for (const std::string& key : {std::string("ab"), std::string("ab|cd|ef"), std::string("|cd"),
                                 std::string("ab|c"), "ab|" + longest + "t"}) {
    ordered_json document = valid_settings();
    document["conversationOverrides"][key] = ordered_json::object();
    EXPECT_EQ(check(document), "Agent settings conversation key is invalid.") << key;
  }
}

TEST(AgentSettingsTest, TheTextIsBoundedAndReadAsExactlyOneJsonValue) {
  const std::string text = valid_settings().dump();
  // Spaces after the value are legal JSON, so the padding brings the text exactly to the limit
  // without changing its meaning. One more space then breaks the size rule alone.
  const std::string exactly = text + std::string(kAgentSettingsMaxBytes - text.size(), ' ');
  EXPECT_TRUE(validate_agent_settings(exactly));
  EXPECT_EQ(validate_agent_settings(exactly + " ").error(),
            "Agent settings exceed the storage limit.");
  // A byte order mark, a second value after the first, and an object that is never closed.
  for (const std::string& bad : {"\xEF\xBB\xBF" + text, text + " {}", std::string("{")}) {
    EXPECT_EQ(validate_agent_settings(bad).error(), "Agent settings contain malformed JSON.");
  }
  // A repeated key keeps its last value.
  std::string repeated = text;
  // Position 1 is just after the opening brace, so the bad version comes first and the valid
  // "1.1.0" later. Keeping the first value instead would refuse the document.
  repeated.insert(1, R"("schemaVersion":"0.0.1",)");
  EXPECT_TRUE(validate_agent_settings(repeated));
  // Nesting: 128 levels parse (and are no document), 129 do not.
  EXPECT_EQ(validate_agent_settings(std::string(128, '[') + std::string(128, ']')).error(),
            "Agent settings root is invalid.");
  // The two messages come from different steps: 128 levels get through the parser and fail as a
  // root that is no object, while 129 fail in the parser.
  EXPECT_EQ(validate_agent_settings(std::string(129, '[') + std::string(129, ']')).error(),
            "Agent settings contain malformed JSON.");
}

TEST(DocumentStoreTest, ALinkInPlaceOfTheFolderIsRefusedAndAMissingOneIsMadeOnlyBySaving) {
  platform::for_testing::TempFolder temp("tesselin-store");
  const std::string text = valid_settings().dump(2);
  const fs::path folder = temp / "data" / "app";
  // A missing folder is a success without a document, not an error.
  EXPECT_EQ(load_store_document(folder, kAgentSettingsStore).value(), std::nullopt);
  // Looks at the parent, to show that loading did not create even the first level of the path.
  EXPECT_FALSE(fs::exists(temp / "data"));
  // Makes both missing levels. The test stops here on failure, because the steps below need the
  // saved folder.
  ASSERT_TRUE(save_store_document(folder, kAgentSettingsStore, text));
  // The indented text comes back byte for byte, not written anew from the parsed tree.
  EXPECT_EQ(load_store_document(folder, kAgentSettingsStore).value(), text);

  // The target is a real folder with a valid document in it, so only the link can be the reason
  // for the refusals below.
  fs::create_directory_symlink(folder, temp / "link");
  EXPECT_EQ(load_store_document(temp / "link", kAgentSettingsStore).error(),
            "Agent settings directory is unsafe.");
  EXPECT_EQ(save_store_document(temp / "link", kAgentSettingsStore, text).error(),
            "Agent settings directory is unsafe.");
  // A payload that fails makes nothing, not even the folder.
  EXPECT_EQ(save_store_document(temp / "other", kAgentSettingsStore, "[]").error(),
            "Agent settings root is invalid.");
  // Shows that the payload is validated before the folder is made.
  EXPECT_FALSE(fs::exists(temp / "other"));
}

}  // namespace
}  // namespace tesselin::toolchain
