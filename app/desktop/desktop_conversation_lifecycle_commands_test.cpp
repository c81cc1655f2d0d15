/*
 * Checks that the reset command refuses a conversation with an open turn and gets past that
 * refusal once the turn is finished. The fixture keeps the profile and the application data in a
 * temporary folder and gives each command a new context over the same shared states. The test
 * creates a home, writes a catalog with one conversation, plants a turn directly in the registry
 * and then resets, so no Pi process has to run.
 */
#include "desktop/desktop_conversation_lifecycle_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversations/desktop_conversation_catalog.h"
#include "desktop/app_config.h"
#include "desktop/home_commands.h"
#include "desktop/managed_states.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;

// The catalog and the planted turn share these ids. The refusal depends on it, because the working
// check compares both the Journey and the thread.
constexpr std::string_view kJourney = "travel";
constexpr std::string_view kThread = "desktop-thread-travel-1";

// A conversation's reset on the headless shell with the real host runtime and the states
// the program shares: a turn of the conversation is a real registry entry.
class ConversationResetGateTest : public ::testing::Test {
 protected:
  ConversationResetGateTest() {
    // Set before a command runs, so that whatever is derived from HOME falls inside the temporary
    // folder.
    environment_.set("HOME", (root_ / "profile").string());
    fs::create_directories(root_ / "profile");
    // write_catalog builds this same path. If the two differed, the command would look for the
    // catalog in another folder.
    shell_.set_app_data_folder(root_ / "data" / app_identifier());
  }

  // The context is new for each call while states_ and the folders carry over, so a turn
  // registered between two calls is seen by the second.
  CommandOutcome run(CommandOutcome (*command)(CommandContext&, const CommandArgs&),
                     std::string_view name, const json& args) {
    CommandContext context{shell_, states_, &config_};
    return command(context, CommandArgs(name, args, false));
  }

  // One conversation of one generation in the Journey's catalog.
  void write_catalog() {
    const fs::path app_data = root_ / "data" / app_identifier();
    // The program's own function picks the path, so the test keeps no second copy of the naming
    // rule.
    const fs::path file =
        conversations::desktop_conversation_catalog_path(app_data, kJourney).value();
    const std::string at = "2026-01-01T00:00:00.000Z";
    // The receipt repeats the generation's number, session, host conversation and activation time;
    // a change to one of them belongs in both places.
    const json receipt{{"schemaVersion", "1.0.0"},
                       {"journeyId", kJourney},
                       {"threadId", kThread},
                       {"generation", 1},
                       {"piSessionId", "desktop-travel-1"},
                       {"ostrelConversationId", "conversation-1"},
                       {"mode", "ostrel"},
                       {"commandAuthority", "installed"},
                       {"runtimeChannel", "user"},
                       {"activatedAt", at}};
    // The session file is only named here, beside the catalog; this helper does not create it.
    const json generation{{"generation", 1},
                          {"status", "ready"},
                          {"piSessionId", "desktop-travel-1"},
                          {"piSessionFile", (file.parent_path() / "s.jsonl").string()},
                          {"ostrelConversationId", "conversation-1"},
                          {"createdAt", at},
                          {"activatedAt", at},
                          {"activationReceipt", receipt}};
    // activeGeneration has to name a generation in the list, here the single one numbered 1. The
    // two null fields mark a conversation made without a source.
    const json entry{{"schemaVersion", "1.0.0"},
                     {"journeyId", kJourney},
                     {"kind", "desktop_conversation"},
                     {"conversationId", "desktop-conversation-travel-1"},
                     {"threadId", kThread},
                     {"title", "Trip"},
                     {"updatedAt", at},
                     {"messageCount", 0},
                     {"availability", "ready"},
                     {"authority",
                      {{"activeGeneration", 1},
                       {"runtimeChannel", "user"},
                       {"generations", json::array({generation})}}},
                     {"sourceConversationId", nullptr},
                     {"sourceMessageLimit", nullptr}};
    fs::create_directories(file.parent_path());
    // The inner braces around `entry` make a JSON array of one element, so the catalog lists a
    // single conversation.
    platform::for_testing::write_text(
        file, support::write_json_pretty(
                  json{{"schemaVersion", "1.0.0"}, {"journeyId", kJourney}, {"entries", {entry}}}));
  }

  // The map key is made of the Journey and the thread, so a second call replaces the first entry:
  // the same turn goes from open to completed rather than a second one appearing. A failed ASSERT
  // leaves this helper only, not the test that called it.
  void register_turn(pi_runtime::PiInvocationTerminalState terminal) {
    auto registry = states_.pi_process.registry.lock();
    ASSERT_TRUE(registry.has_value());
    pi_runtime::PiInvocationEntry entry;
    entry.authority.journey_id = kJourney;
    entry.authority.thread_id = kThread;
    entry.authority.run_id = "run-1";
    entry.terminal = terminal;
    // The capacity follows the outcome, so an open turn fails neither half of the working check
    // and a finished one fails both.
    entry.capacity = terminal == pi_runtime::PiInvocationTerminalState::open
                         ? pi_runtime::PiProcessCapacityState::running
                         : pi_runtime::PiProcessCapacityState::released;
    (*registry)->invocations[pi_runtime::pi_invocation_key(kJourney, kThread)] = std::move(entry);
  }

  // Success and failure are folded into one string, so both expectations can compare with the same
  // message; the text for success cannot be mistaken for it.
  std::string reset() {
    auto outcome =
        run(&restart_desktop_conversation_command, "restart_desktop_conversation",
            {{"journeyId", kJourney}, {"conversationId", "desktop-conversation-travel-1"}});
    return outcome ? "(succeeded)" : outcome.error();
  }

  // Members are made in this order and destroyed in reverse: root_ outlives the environment and
  // shell that point into it, and runtime_ exists before config_ is taken from it.
  TempFolder root_{"conversation-reset-gate"};
  platform::for_testing::ScopedEnvironment environment_;
  platform::for_testing::HeadlessWindowShell shell_;
  ManagedStates states_;
  ostrel_host::for_testing::HostRuntimeCopy runtime_;
  ostrel_host::OstrelHostConfig config_ = runtime_.config();
};

TEST_F(ConversationResetGateTest, AConversationIsNotResetWhileItsTurnRuns) {
  // The home is made while the registry is still empty. The home commands carry a check that
  // counts every registry entry as work in flight, so a turn planted earlier could stand in their
  // way.
  auto home = run(&create_ostrel_home_command, "create_ostrel_home",
                  {{"userName", "ana"}, {"folder", nullptr}});
  ASSERT_TRUE(home.has_value()) << home.error();
  write_catalog();
  register_turn(pi_runtime::PiInvocationTerminalState::open);
  EXPECT_EQ(reset(), "A Conversation cannot be reset while it is working.");
  // A finished turn does not hold the reset back: it goes on to what it needs next (here
  // the Pi install this test has not made).
  register_turn(pi_runtime::PiInvocationTerminalState::completed);
  EXPECT_NE(reset(), "A Conversation cannot be reset while it is working.");
}

}  // namespace
}  // namespace tesselin::desktop
