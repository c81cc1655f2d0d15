/*
 * Drives the home commands in-process on a headless shell, a temporary profile and real shared
 * states. The run() helper builds a new context for each call over the same shell, states and host
 * configuration, so what one command binds, or a test puts into the states, is what the next
 * command meets. Folder dialogs take their answers from a queue filled beforehand. Refusals are
 * compared by their text, and some tests also check that a refusal left the binding or the disk as
 * it was.
 */
#include "desktop/home_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/managed_states.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/home_commands.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::HeadlessWindowShell;
using platform::for_testing::TempFolder;

// The page's home and persona commands on the headless shell, with the real host runtime
// and the states the program shares, so a registered Pi turn is a real registry entry.
class HomeCommandPageTest : public ::testing::Test {
 protected:
  // HOME has to point into the temporary folder before a command runs, because a home created with
  // a null folder goes under the profile. Without this a test would write into the real profile of
  // whoever runs it.
  HomeCommandPageTest() {
    environment_.set("HOME", (root_ / "profile").string());
    fs::create_directories(root_ / "profile");
    shell_.set_app_data_folder(app_data());
  }

  // The name passed here is the one the argument errors quote, so it must match the command the
  // pointer names.
  CommandOutcome run(CommandOutcome (*command)(CommandContext&, const CommandArgs&),
                     std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    CommandContext context{shell_, states_, &config_};
    return command(context, CommandArgs(name, args, false));
  }

  // A success is turned into text as well, since error() may only be asked of a failed outcome. An
  // unexpected success then shows its JSON in the failed comparison.
  std::string failure(const CommandOutcome& outcome) {
    return outcome ? "(succeeded: " + outcome->dump() + ")" : outcome.error();
  }

  // The guard lives until this helper returns, so the registry is free again when the next command
  // looks at it. A failed ASSERT leaves only this helper, not the test that called it.
  void register_turn() {
    auto registry = states_.pi_process.registry.lock();
    ASSERT_TRUE(registry.has_value());
    pi_runtime::PiInvocationEntry entry;
    entry.authority.journey_id = "travel";
    entry.authority.run_id = "run-1";
    entry.lease_phase = pi_runtime::PiLeasePhase::running;
    (*registry)->invocations[pi_runtime::pi_invocation_key("travel", "thread-1")] =
        std::move(entry);
  }

  // The identity check wants the folder named by the identifier.
  fs::path app_data() const { return root_ / "data" / app_identifier(); }

  // Declared first and so destroyed last, after the members that may still refer to paths inside
  // it.
  TempFolder root_{"home-command-page"};
  platform::for_testing::ScopedEnvironment environment_;
  HeadlessWindowShell shell_;
  ManagedStates states_;
  ostrel_host::for_testing::HostRuntimeCopy runtime_;
  // Initialised from runtime_, so it must stay declared below it: members are built in declaration
  // order.
  ostrel_host::OstrelHostConfig config_ = runtime_.config();
};

// Both homes are created while nothing runs, which leaves bo bound and ana as a home to switch
// back to. Only then is the turn registered, so the refusals that follow can come from nothing but
// the turn.
TEST_F(HomeCommandPageTest, ARegisteredTurnHoldsOffASwitchToAnotherHome) {
  auto first = run(&create_ostrel_home_command, "create_ostrel_home",
                   {{"userName", "ana"}, {"folder", nullptr}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["appDataRoot"], (app_data()).string());
  fs::create_directories(root_ / "other");
  auto second = run(&create_ostrel_home_command, "create_ostrel_home",
                    {{"userName", "bo"}, {"folder", (root_ / "other").string()}});
  ASSERT_TRUE(second.has_value()) << second.error();
  // Read before the refused switch, to show afterwards that the binding did not move.
  const auto bo = ostrel_home::current_bound_home_id(app_data());

  register_turn();
  // Ana was created with a null folder, so her home is looked for under the profile and not beside
  // bo's.
  const std::string ana = (root_ / "profile" / "Ostrel Homes" / "ana").string();
  EXPECT_EQ(failure(run(&bind_ostrel_home_command, "bind_ostrel_home", {{"homePath", ana}})),
            ostrel_host::kHomeBusySentence);
  EXPECT_EQ(ostrel_home::current_bound_home_id(app_data()), bo);
  EXPECT_EQ(failure(run(&create_ostrel_home_command, "create_ostrel_home",
                        {{"userName", "cy"}, {"folder", nullptr}})),
            ostrel_host::kHomeBusySentence);

  // A compaction or a Journey operation in flight counts the same; a poisoned registry too.
  states_.pi_process.registry.lock().value()->invocations.clear();
  // The baseline for what follows: each source of work is emptied before the next is filled, so a
  // true answer can only come from the one just set.
  EXPECT_FALSE(home_work_in_flight(states_));
  // The guard is a temporary that dies with this statement. Kept in a variable, it would still
  // hold the lock that the next line has to take.
  states_.compaction.in_flight.lock().value()->insert({"travel", "thread-1"});
  EXPECT_TRUE(home_work_in_flight(states_));
  states_.compaction.in_flight.lock().value()->clear();
  states_.journey_provisioning.journeys.lock().value()->insert("travel");
  EXPECT_TRUE(home_work_in_flight(states_));
  states_.journey_provisioning.journeys.lock().value()->clear();
  // The guard has to be alive when the exception unwinds, for that is what poisons the lock. The
  // registry was emptied above, so the busy answer comes from the poisoning and not from an entry.
  try {
    auto guard = states_.pi_process.registry.lock();
    throw std::runtime_error("a panic while the registry is held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(home_work_in_flight(states_));
}

// The inner braces make the JSON array ["a", 1]. Its first element is a string, so the error is
// about the 1, yet it names the whole key and gives no index. A key left out gets a different
// sentence from one of the wrong type.
TEST_F(HomeCommandPageTest, ArgumentsAreReadWithTheBridgesTexts) {
  EXPECT_EQ(failure(run(&adopt_ostrel_home_command, "adopt_ostrel_home",
                        {{"homePath", "/h"}, {"expectedPending", {"a", 1}}})),
            "invalid args `expectedPending` for command `adopt_ostrel_home`: invalid type: "
            "integer `1`, expected a string");
  EXPECT_EQ(failure(run(&adopt_ostrel_home_command, "adopt_ostrel_home", {{"homePath", "/h"}})),
            "command adopt_ostrel_home missing required key expectedPending");
  // A null folder is accepted in the test above, so the key may be null or a string, but not a
  // number.
  EXPECT_EQ(failure(run(&create_ostrel_home_command, "create_ostrel_home",
                        {{"userName", "ana"}, {"folder", 5}})),
            "invalid args `folder` for command `create_ostrel_home`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(HomeCommandPageTest, ChoosingAFolder) {
  fs::create_directories(root_ / "chosen");
  fs::create_directory_symlink(root_ / "chosen", root_ / "link");
  // An unknown kind is refused before a dialog opens, which the empty list of titles confirms.
  EXPECT_EQ(failure(run(&choose_runtime_directory_command, "choose_runtime_directory",
                        {{"kind", "other"}})),
            "Runtime directory kind is unsupported.");
  EXPECT_TRUE(shell_.dialog_titles().empty());

  // No answer is queued, which the headless shell treats as a cancelled dialog. Cancelling is a
  // success with null, not a failure.
  auto cancelled =
      run(&choose_runtime_directory_command, "choose_runtime_directory", {{"kind", "ostrelHome"}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());

  // The answer ends in a dot and a trailing separator, and comes back as the canonical path of the
  // folder.
  shell_.queue_dialog_answer(std::vector<fs::path>{root_ / "chosen" / "." / ""});
  auto chosen = run(&choose_runtime_directory_command, "choose_runtime_directory",
                    {{"kind", "homeFolder"}, {"title", "Escolher a pasta"}});
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, fs::canonical(root_ / "chosen").string());

  // The link leads to a folder that was accepted a moment ago, so it is the link itself that is
  // refused.
  shell_.queue_dialog_answer(std::vector<fs::path>{root_ / "link"});
  EXPECT_EQ(failure(run(&choose_runtime_directory_command, "choose_runtime_directory",
                        {{"kind", "ostrelHome"}})),
            "Selected runtime path is not a safe directory.");
  // The sentence ends with the system's own error text, so only its beginning is compared.
  shell_.queue_dialog_answer(std::vector<fs::path>{root_ / "missing"});
  EXPECT_TRUE(failure(run(&choose_runtime_directory_command, "choose_runtime_directory",
                          {{"kind", "ostrelHome"}}))
                  .starts_with("Could not inspect selected runtime directory: "));
  // Four dialogs for five calls: the unsupported kind opened none, while the cancelled and refused
  // answers still count. The title given by the page replaces the default only in the second.
  EXPECT_EQ(
      shell_.dialog_titles(),
      (std::vector<std::string>{"Open an existing Ostrel home", "Escolher a pasta",
                                "Open an existing Ostrel home", "Open an existing Ostrel home"}));
}

// Unescaped, the path reads \\wsl$\Ubuntu\home\me\home. The refusal must come before anything is
// created, hence the look for the homes folder.
TEST_F(HomeCommandPageTest, WslCopyIsRefusedWhereTheSystemHasNoShare) {
  EXPECT_EQ(failure(run(&copy_wsl_home_to_windows_command, "copy_wsl_home_to_windows",
                        {{"homePath", "\\\\wsl$\\Ubuntu\\home\\me\\home"}})),
            "Only an Ostrel home inside WSL is copied this way.");
  EXPECT_FALSE(fs::exists(root_ / "profile" / "Ostrel Homes"));
}

}  // namespace
}  // namespace tesselin::desktop
