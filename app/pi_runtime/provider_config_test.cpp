/*
 * Tests of how a provider configuration is read, classified and checked before a launch. A record
 * goes through read_provider_config, which turns JSON into a ProviderConfig or an error code. The
 * mode, command and argument checks then take the struct directly, so those tests build it by
 * position: command, args, stdin switch, safe test switch, invocation mode. Most tests are tables
 * whose rows pair one input with the exact code or sentence expected.
 */
#include "pi_runtime/provider_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::pi_runtime {
namespace {

using nlohmann::json;

// The inner two-string list becomes a JSON array and not an object, because the library makes an
// object only when every element of the list is itself a pair that starts with a string.
json config_object() {
  return {{"command", "pi"},
          {"args", {"--model", "fixture/canned"}},
          {"useStdin", false},
          {"safeTestMode", false},
          {"invocationMode", "ostrel"}};
}

// Both switches are off and the mode is "ostrel", which is RPC mode, so Pi's own option rules
// apply to whatever arguments a case passes.
ProviderConfig with_args(std::vector<std::string> args) {
  return ProviderConfig{"pi", std::move(args), false, false, "ostrel"};
}

TEST(ProviderConfigTest, ObjectAndArrayFormsReadTheSameRecord) {
  const ProviderConfig expected{"pi", {"--model", "fixture/canned"}, false, false, "ostrel"};
  // An unknown key must not make the object form fail, nor change the record that is read.
  json extra = config_object();
  extra["unknown"] = {{"ignored", true}};
  for (const json& value :
       {config_object(), extra,
        json::array({"pi", {"--model", "fixture/canned"}, false, false, "ostrel"})}) {
    auto read = read_provider_config(value);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(read.has_value()) << value.dump() << " " << read.error().code;
    EXPECT_EQ(*read, expected);
  }
}

TEST(ProviderConfigTest, AMalformedRecordIsRefused) {
  struct Case {
    const char* name;
    json value;
    const char* code;
  };
  // Each call starts from a fresh valid object, so a case differs from a good record in exactly
  // one key.
  auto without = [](const char* key) {
    json value = config_object();
    value.erase(key);
    return value;
  };
  // Passing nullptr stores a JSON null under the key. The key is then present with the wrong type,
  // which has another code than a missing key.
  auto replaced = [](const char* key, json by) {
    json value = config_object();
    value[key] = std::move(by);
    return value;
  };
  // The array form is strict about length in both directions: four elements lack the invocation
  // mode, six have one too many. The number 0 does not stand in for false, nor the string "false"
  // for a boolean.
  const std::vector<Case> cases = {
      {"missing useStdin", without("useStdin"), "json_missing_key"},
      {"null invocationMode", replaced("invocationMode", nullptr), "json_wrong_type"},
      {"a number among the args", replaced("args", {"--model", 7}), "json_wrong_type"},
      {"args as a string", replaced("args", "--model x"), "json_wrong_type"},
      {"safeTestMode as a string", replaced("safeTestMode", "false"), "json_wrong_type"},
      {"four elements", json::array({"pi", json::array(), false, false}), "json_missing_key"},
      {"six elements", json::array({"pi", json::array(), false, false, "ostrel", 1}),
       "json_too_many_elements"},
      {"an array with a wrong element", json::array({"pi", json::array(), 0, false, "ostrel"}),
       "json_wrong_type"},
      {"a string", "pi", "json_not_object"},
      {"null", nullptr, "json_not_object"},
  };
  for (const Case& c : cases) {
    auto read = read_provider_config(c.value);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
  }
}

// Safe test mode wins over the invocation mode, as the first two lines show with "ostrel" and
// "plain". Without it, only the exact lower-case "ostrel" gives RPC here; "Ostrel" and an empty
// mode both fall to plain.
TEST(ProviderConfigTest, TheModeFollowsTheTwoSwitches) {
  EXPECT_EQ(run_mode_of({"pi", {}, false, true, "ostrel"}), PiRunMode::safe_test);
  EXPECT_EQ(run_mode_of({"pi", {}, true, true, "plain"}), PiRunMode::safe_test);
  EXPECT_EQ(run_mode_of({"pi", {}, false, false, "ostrel"}), PiRunMode::rpc);
  EXPECT_EQ(run_mode_of({"pi", {}, false, false, "Ostrel"}), PiRunMode::plain);
  EXPECT_EQ(run_mode_of({"pi", {}, false, false, ""}), PiRunMode::plain);
}

TEST(ProviderConfigTest, TheCommandMustNameAProgramWithoutClimbing) {
  struct Case {
    const char* command;
    const char* refusal;  // nullptr: accepted
  };
  // A command of nothing but blanks counts as missing, and the ideographic space U+3000 is a blank
  // too. Two dots are refused even inside a file name such as "pi..exe", not just as a path
  // component.
  const std::vector<Case> cases = {
      {"pi", nullptr},
      {"/usr/bin/cat", nullptr},
      {"", "Provider command is required."},
      {" \t\u3000", "Provider command is required."},
      {"../bin/pi", "Provider command must not contain parent-directory traversal."},
      {"pi..exe", "Provider command must not contain parent-directory traversal."},
  };
  for (const Case& c : cases) {
    auto checked = check_provider_command({c.command, {}, false, false, "ostrel"});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.command;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.command;
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

TEST(ProviderConfigTest, ConfiguredArgumentsMayNotLoadExtensionsMoveTheSessionOrCarryKeys) {
  // The sentences are compared whole, so a change of wording in the checks has to be made here as
  // well.
  const std::string extension =
      "Provider arguments must not load an extension (%); Pi extensions come only from your "
      "global Pi settings.";
  const std::string session =
      "Provider arguments must not choose the Pi session (%); Tesselin gives every turn its own.";
  const std::string secret =
      "Provider arguments must not carry a key or other secret (%); sign in to the provider "
      "instead.";
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted; % stands for the option's name
    std::string option;
  };
  // Both spellings of an option, "--extension x" and "--extension=x", must be refused under the
  // bare name, without the text after "=". Every row needs at least one argument, because the
  // failure messages read args.front().
  const std::vector<Case> cases = {
      {{"--model", "anthropic/claude", "--thinking", "high", "--mode", "json", "-p"}, "", ""},
      // The session options the launch replaces itself are taken out there, not refused.
      {{"--session", "/x.jsonl", "--session-id", "abc"}, "", ""},
      {{"--extension", "/tmp/evil.ts"}, extension, "--extension"},
      {{"-e", "/tmp/evil.ts"}, extension, "-e"},
      {{"--extension=/tmp/evil.ts"}, extension, "--extension"},
      {{"--session-dir", "/tmp"}, session, "--session-dir"},
      {{"--no-session"}, session, "--no-session"},
      {{"-c"}, session, "-c"},
      {{"--resume"}, session, "--resume"},
      {{"--fork", "abc"}, session, "--fork"},
      {{"--model", "m", "--api-key", "sk-live-1234567890"}, secret, "--api-key"},
      {{"--api-key=sk-live-1234567890"}, secret, "--api-key"},
      {{"--openrouter-token", "x"}, secret, "--openrouter-token"},
  };
  for (const Case& c : cases) {
    auto checked = check_provider_args(with_args(c.args));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.args.front();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.args.front();
    std::string expected = c.refusal;
    // A refusal without a "%" would make replace throw, since find would return npos. For "--fork"
    // the session sentence comes to hold "(--fork)".
    expected.replace(expected.find('%'), 1, c.option);
    EXPECT_EQ(checked.error(), expected);
    // The value of a secret option is never repeated.
    EXPECT_EQ(checked.error().find("sk-live"), std::string::npos);
  }
}

// Pi's options mean something else to another program: "-c" and "-e" run code there.
TEST(ProviderConfigTest, PisOptionRulesApplyWherePiRuns) {
  struct Case {
    ProviderConfig config;
    bool accepted;
  };
  // The same "-c" is accepted for "sh" in a raw mode and refused for "/opt/other-pi" in RPC mode,
  // so the decision rests on program and mode together. The secret rule does not depend on the
  // program, but safe test mode lifts even that one.
  const std::vector<Case> cases = {
      {{"sh", {"-c", "cat"}, true, false, "raw"}, true},
      {{"python3", {"-c", "print(1)"}, true, false, "raw"}, true},
      {{"node", {"-e", "1", "--resume"}, false, false, "raw"}, true},
      // A key stays out of the arguments of any program.
      {{"node", {"-e", "1", "--api-key", "sk-live-1"}, false, false, "raw"}, false},
      // The runtime's own Pi in plain mode, and whatever runs in RPC mode, are Pi.
      {{"pi", {"-e", "/tmp/evil.ts"}, true, false, "raw"}, false},
      {{"/opt/other-pi", {"-c"}, false, false, "ostrel"}, false},
      // Safe test mode runs "cat" with no arguments at all.
      {{"pi", {"-e", "/tmp/evil.ts", "--api-key", "k"}, false, true, "ostrel"}, true},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    EXPECT_EQ(check_provider_args(c.config).has_value(), c.accepted)
        << c.config.command << " " << c.config.args.front() << " " << c.config.invocation_mode;
  }
}

}  // namespace
}  // namespace tesselin::pi_runtime
