/*
 * Runs the real start-up against a headless shell and checks what the page, the menu, the close
 * button and the system can make it do. The fixture puts run_app on a thread of its own, while the
 * test thread plays the page and the desktop through the shell and reads back the events, windows
 * and exit code it recorded. The environment has to be set before the run starts, the shell has to
 * be ready before a call is made, and the thread has to be joined before the run's exit code is
 * read. Two tests call run_app themselves: one needs a restart slot, the other expects the setup
 * to fail.
 */
#include "desktop/run_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/plugin_commands.h"
#include "desktop/quit.h"
#include "desktop/updater_commands.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/https_test_server.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

using namespace std::chrono_literals;
using platform::for_testing::Answer;
using platform::for_testing::HeadlessWindowShell;

// The upper bound of each wait, so that a hang becomes a test failure instead of a test run that
// stands still.
constexpr auto kDeadline = 10s;

// The real start-up on the headless shell, with HOME and XDG_DATA_HOME in a temporary folder.
class RunningApp : public ::testing::Test {
 protected:
  // Has to come before run_app, which finds its folders through these variables. The data folder
  // is only named here, not created, so a test can see whether the start-up made the application's
  // folder in it.
  void SetUp() override {
    environment_.set("HOME", home_.path().string());
    environment_.set("XDG_DATA_HOME", (home_ / "data").string());
  }

  // The thread writes code_ when run_app returns, so a test that wants the code joins the thread
  // first. Waiting until the shell is ready keeps a test from calling into a run that is still
  // setting up.
  void start() {
    thread_ = std::thread([this] { code_ = run_app(shell_); });
    ASSERT_TRUE(shell_.wait_until_ready(kDeadline));
  }

  // Ends a run that the test left going. A std::thread destroyed while still joinable terminates
  // the process, so the join must happen here unless the test has already done it.
  void TearDown() override {
    if (thread_.joinable()) {
      // A run that already has an exit code is only joined. Otherwise the exit is requested
      // directly, which does not ask the page, so nobody has to confirm it.
      if (!shell_.exit_code()) shell_.request_exit(0);
      thread_.join();
    }
  }

  // Makes a page call and blocks for its answer. A call that times out records a failure and gives
  // a default Answer, so the test goes on; a fatal assertion is not possible in a function that
  // returns a value.
  Answer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto answer = shell_.call(std::move(command), std::move(args));
    if (answer.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the call was not answered";
      return {};
    }
    return answer.get();
  }

  // For calls whose window label and origin the test sets itself, as the refusal tests do.
  Answer call(platform::PageCall page_call) {
    auto answer = shell_.call(std::move(page_call));
    if (answer.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the call was not answered";
      return {};
    }
    return answer.get();
  }

  // Counts over the whole run so far, not since the last look: a test that saw 1 and triggers
  // another event expects 2. It also checks that each counted event carries a null payload.
  int events_named(std::string_view name) {
    int count = 0;
    for (const auto& event : shell_.events()) {
      if (event.name == name) {
        EXPECT_TRUE(event.payload.is_null());
        ++count;
      }
    }
    return count;
  }
  int quit_events() { return events_named(kQuitRequestedEvent); }
  int close_events() { return events_named(kWindowCloseRequestedEvent); }

  std::filesystem::path app_data() const { return home_ / "data" / app_identifier(); }

  // Members are destroyed in reverse order, so the shell goes first, then the environment is
  // restored, and the temporary folder they refer to is removed last.
  platform::for_testing::TempFolder home_{"tesselin-desktop"};
  platform::for_testing::ScopedEnvironment environment_;
  HeadlessWindowShell shell_;
  std::thread thread_;
  // Stays -1 until run_app returns, so a run that never finished cannot pass for one that exited
  // with 0.
  int code_ = -1;
};

TEST_F(RunningApp, StartsWithTheWindowShownAndOwnQuitItem) {
  start();
  const auto window = shell_.window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->title, "Tesselin for Ostrel");
  EXPECT_EQ(window->frame.width, 1100);
  EXPECT_EQ(window->frame.height, 760);
  const auto icon = app_icon_png();
  EXPECT_EQ(window->icon, std::vector<std::uint8_t>(icon.begin(), icon.end()));
  // Shown last, after the icon and any saved geometry.
  ASSERT_FALSE(window->operations.empty());
  EXPECT_EQ(window->operations.back(), "show");
  EXPECT_TRUE(std::filesystem::is_directory(app_data()));
  // The mask leaves just the read, write and execute bits, which must be exactly 0700: everything
  // for the owner, nothing for the group or others.
  EXPECT_EQ(std::filesystem::status(app_data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The quit item may sit under whichever top-level menu holds it; only its id counts, as that is
  // what the other tests activate.
  bool own_quit = false;
  for (const auto& top : shell_.installed_menu()) {
    for (const auto& entry : top.items) own_quit |= entry.id == kQuitMenuItemId;
  }
  EXPECT_TRUE(own_quit);
}

// The close button is the page's to answer, every time: agent work is never ended by a
// close the user did not confirm in the page.
TEST_F(RunningApp, EveryCloseAsksThePageAndNoneExits) {
  start();
  // The command needs no arguments, and one it does not know does not make it fail.
  EXPECT_EQ(call("desktop_close_quits_app", {{"anything", 1}}).value, true);
  // Each close is waited for, so both have been handled before the events are counted. Two closes
  // give two events: unlike a quit, a close leaves nothing pending that would turn the next one
  // into an exit.
  shell_.request_close().wait();
  shell_.request_close().wait();
  EXPECT_EQ(close_events(), 2);
  EXPECT_EQ(quit_events(), 0);
  EXPECT_FALSE(shell_.exit_code().has_value());
  EXPECT_TRUE(shell_.window("main")->visible);
}

// The system asking the program to end is a quit request: the page asks, and a second
// request while the first waits exits at once.
TEST_F(RunningApp, ASystemExitRequestAsksThePageOnceAndASecondExits) {
  start();
  shell_.request_platform_exit().wait();
  EXPECT_EQ(quit_events(), 1);
  EXPECT_FALSE(shell_.exit_code().has_value());
  shell_.request_platform_exit().wait();
  // Still 1, because the second request took the exit path instead of sending the page another
  // question.
  EXPECT_EQ(quit_events(), 1);
  EXPECT_EQ(shell_.wait_until_exited(kDeadline), 0);
  thread_.join();
  EXPECT_EQ(code_, 0);
}

TEST_F(RunningApp, CancelClearsThePendingQuit) {
  start();
  // Cancelling while no quit is pending is a success with a null value, so the page may cancel
  // without knowing the state.
  const Answer cancelled_idle = call("cancel_desktop_quit");
  EXPECT_TRUE(cancelled_idle.ok);
  EXPECT_TRUE(cancelled_idle.value.is_null());

  shell_.activate_menu(std::string(kQuitMenuItemId)).wait();
  EXPECT_EQ(quit_events(), 1);
  EXPECT_TRUE(call("cancel_desktop_quit").ok);
  // The next request asks anew instead of exiting.
  shell_.request_platform_exit().wait();
  // The count goes from 1 to 2 because the cancel cleared the pending quit. Had it stayed pending,
  // this request would have exited and the count would still be 1.
  EXPECT_EQ(quit_events(), 2);
  EXPECT_FALSE(shell_.exit_code().has_value());
  // An id that is not ours does nothing.
  shell_.activate_menu("ostrel-desktop-quit ").wait();
  // The id above ends in a space, so it is a different id. A quit is pending at this point, so an
  // id matched loosely would have ended the run here.
  EXPECT_EQ(quit_events(), 2);
  // The quit item while a quit is pending exits at once.
  shell_.activate_menu(std::string(kQuitMenuItemId)).wait();
  EXPECT_EQ(shell_.wait_until_exited(kDeadline), 0);
}

TEST_F(RunningApp, ConfirmExitsWithCodeZero) {
  start();
  // No quit was asked for beforehand: the confirmation exits all the same, and the page gets no
  // question.
  const Answer confirmed = call("confirm_desktop_quit");
  EXPECT_TRUE(confirmed.ok);
  EXPECT_TRUE(confirmed.value.is_null());
  EXPECT_EQ(shell_.wait_until_exited(kDeadline), 0);
  thread_.join();
  EXPECT_EQ(code_, 0);
  EXPECT_EQ(quit_events(), 0);
}

TEST_F(RunningApp, AnExitWithACodeProceedsWithoutAsking) {
  start();
  // A system exit request is put to the page first, while this one brings its own code, which
  // comes out unchanged.
  shell_.request_exit(3);
  EXPECT_EQ(shell_.wait_until_exited(kDeadline), 3);
  EXPECT_EQ(quit_events(), 0);
}

TEST_F(RunningApp, SecondLaunchBringsTheWindowBack) {
  start();
  // The window is both minimized and hidden, so the second launch has to undo two separate states
  // before focus can mean anything.
  shell_.set_minimized("main", true).wait();
  ASSERT_TRUE(call("plugin:window|hide").ok);
  shell_.second_launch({"--flag"}, "/").wait();
  const auto window = shell_.window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  // Only the last three operations are compared, since the start-up recorded its own before them.
  // Their order is part of the check: shown, then unminimized, then focused.
  const std::vector<std::string> last(window->operations.end() - 3, window->operations.end());
  EXPECT_EQ(last, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(RunningApp, UnknownAndRefusedCalls) {
  start();
  // Two different refusals: a name the program has no command for is "not found", and names are
  // case-sensitive, so a capital D is enough. A window operation the page may not use is "not
  // allowed by ACL" instead.
  EXPECT_EQ(call("no_such_command").error, "Command no_such_command not found");
  EXPECT_EQ(call("Desktop_close_quits_app").error, "Command Desktop_close_quits_app not found");
  EXPECT_EQ(call("plugin:window|maximize").error,
            "Command plugin:window|maximize not allowed by ACL");
  // The label is the right one and only the origin is foreign. That alone refuses both the
  // program's own command and a plugin command that the page itself may call.
  platform::PageCall foreign;
  foreign.command = "desktop_close_quits_app";
  foreign.window_label = "main";
  foreign.origin = "https://example.test";
  EXPECT_EQ(call(foreign).error, "Command desktop_close_quits_app not allowed by ACL");
  foreign.command = "plugin:app|version";
  EXPECT_EQ(call(foreign).error, "Command plugin:app|version not allowed by ACL");
  // The reverse case: the page's own origin, but a window label other than "main". Origin and
  // label both have to fit.
  platform::PageCall other_window;
  other_window.command = "plugin:window|show";
  other_window.window_label = "other";
  other_window.origin = "tesselin://localhost";
  EXPECT_EQ(call(other_window).error, "Command plugin:window|show not allowed by ACL");
}

TEST_F(RunningApp, ShellOperations) {
  start();
  EXPECT_EQ(call("plugin:app|version").value, "0.4.0-alpha.41");
  EXPECT_EQ(call("plugin:app|name").value, "Tesselin for Ostrel");
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "home"}}).value,
            home_.path().string());
  // Only certain folder names resolve; another one is refused with a sentence that repeats the
  // name.
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "cache"}}).error,
            "The folder cache is not one Tesselin can name.");
  EXPECT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "copied"}}).ok);
  EXPECT_EQ(shell_.clipboard_text(), "copied");
  EXPECT_EQ(call("plugin:clipboard-manager|write_text").error,
            "command plugin:clipboard-manager|write_text missing required key text");
  // Two listeners on the same event get different ids, because unlisten picks the listener by its
  // id and the event name alone would not tell them apart.
  const Answer first = call("plugin:event|listen", {{"event", "x"}});
  const Answer second = call("plugin:event|listen", {{"event", "x"}});
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value, second.value);
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", first.value}}).ok);
  // A build for the tests has no update server of its own: it says it does not update itself
  // and checks nothing.
  EXPECT_EQ(call("inspect_self_update").value, (nlohmann::json{{"updatesItself", false}}));
  EXPECT_EQ(call("plugin:updater|check", {{"timeout", 15000}}).error, kNoSelfUpdateText);
  // The missing key is reported before an offer is looked for. With a rid given, the lookup fails,
  // since no check in this run has produced an offer.
  EXPECT_EQ(call("plugin:updater|download_and_install").error,
            "command plugin:updater|download_and_install missing required key rid");
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", 1}}).error, kUpdateOfferGoneText);

  EXPECT_TRUE(call("plugin:window|hide").ok);
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_TRUE(call("plugin:window|show").ok);
  EXPECT_TRUE(call("plugin:window|unminimize").ok);
  EXPECT_TRUE(call("plugin:window|set_focus").ok);
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_TRUE(shell_.window("main")->focused);
  EXPECT_TRUE(call("plugin:window|hide_tooltips").ok);
  EXPECT_EQ(shell_.window("main")->operations.back(), "hide_tooltips");
  // Closing the window is the close button: the page is asked.
  EXPECT_TRUE(call("plugin:window|close").ok);
  ASSERT_TRUE(call("desktop_close_quits_app").ok);  // runs after the close request
  EXPECT_EQ(close_events(), 1);
  EXPECT_EQ(quit_events(), 0);
}

TEST_F(RunningApp, ARestartEndsTheRunAndNamesTheProgramToStartAgain) {
  std::optional<std::filesystem::path> restart;
  // Not start(), which runs with the default options and so has no place for the restart path. The
  // run writes into this test's local variable, which is read only after the join below.
  thread_ = std::thread([&] { code_ = run_app(shell_, {.restart = &restart}); });
  ASSERT_TRUE(shell_.wait_until_ready(kDeadline));
  EXPECT_TRUE(call("plugin:process|restart").ok);
  thread_.join();
  EXPECT_EQ(code_, 0);
  // Not installed from a release archive: the program starts itself again.
  ASSERT_TRUE(restart.has_value());
  // The running program here is the test binary, so that is the name handed back.
  EXPECT_EQ(restart->filename(), "tesselin_desktop_tests");
}

// The check as the page makes it, against a TLS server of the test's own that the user's
// update settings name: what it offers, and the sentence for each answer that is no release.
TEST_F(RunningApp, TheUpdateCheckFollowsTheUserSettingsAndSaysWhyAnAnswerIsNoRelease) {
  platform::for_testing::HttpsTestServer server;
  // Nothing has run yet, so the application's folder has to be made by hand for the settings file
  // to be in place at the start.
  std::filesystem::create_directories(app_data());
  platform::for_testing::write_text(
      app_data() / "update-settings.json",
      nlohmann::json{{"schemaVersion", "1.0.0"},
                     {"server", server.origin()},
                     {"publicKey", "RWQ2iMaSG0jo6TSnKRq1SfQbVdv0hh0ryyIckLNnK7it3aOrs5WigAb0"},
                     {"caFile", server.ca_file().string()}}
          .dump());
  start();
  EXPECT_EQ(call("inspect_self_update").value, (nlohmann::json{{"updatesItself", true}}));
  const std::string path = "/tesselin/linux-x64/0.4.0-alpha.41/latest.json";
  // Builds a manifest that is complete apart from the version and the download address, the two
  // parts the cases vary.
  const auto manifest = [&](const std::string& version, const std::string& url) {
    return nlohmann::json{{"version", version},
                          {"url", url},
                          {"size", 1000},
                          {"signature", "untrusted comment: x"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"release_reading", {{"title", "T"}}}}
        .dump();
  };
  // Replaces all the server's routes with one at the expected path, so each step sees only its own
  // answer.
  const auto serve = [&](nlohmann::json route) {
    server.set_routes(nlohmann::json{{path, std::move(route)}}.dump());
  };

  // The running version ends in alpha.41, so alpha.42 is newer and is offered.
  serve({{"body", manifest("0.4.0-alpha.42", server.origin() + "/r.tar.zst")}});
  const Answer offer = call("plugin:updater|check", {{"timeout", 15000}});
  ASSERT_TRUE(offer.ok) << offer.error;
  EXPECT_EQ(offer.value["version"], "0.4.0-alpha.42");
  EXPECT_EQ(offer.value["currentVersion"], "0.4.0-alpha.41");
  EXPECT_EQ(offer.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_TRUE(offer.value["body"].is_null());
  // Parts of the manifest that have no field of their own in the offer still reach the page
  // through rawJson.
  EXPECT_EQ(offer.value["rawJson"]["release_reading"]["title"], "T");
  // The build's own folder is no install: the offer cannot be installed from here.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", offer.value["rid"]}}).error,
            kNotInstalledText);

  // One answer of the server and what the check must make of it. An empty error stands for a
  // successful check with a null value, not for a failure without text.
  struct Case {
    std::string what;
    nlohmann::json route;
    std::string error;  // empty: nothing offered
  };
  // Equal and older versions (41 and 40 against the running 41) are no error, just no offer. The
  // oversized body is 1,048,576 spaces before a valid manifest: JSON allows leading white space,
  // so its size alone is the reason to refuse it. The cut-off case likewise starts from a valid
  // manifest, so the sentence must come from the broken transfer.
  const std::vector<Case> cases = {
      {"the running version", {{"body", manifest("0.4.0-alpha.41", server.origin() + "/r")}}, ""},
      {"an older version", {{"body", manifest("0.4.0-alpha.40", server.origin() + "/r")}}, ""},
      {"a page that is not JSON",
       {{"body", "<html>Bad gateway</html>"}},
       "The update server answered with a release manifest Tesselin cannot read, so it was not "
       "used."},
      {"a manifest over its bound",
       {{"body", std::string(1 << 20, ' ') + manifest("0.4.0-alpha.42", server.origin() + "/r")}},
       "The update server's release manifest is larger than Tesselin accepts, so it was not "
       "used."},
      {"an http download",
       {{"body", manifest("0.4.0-alpha.42", "http://127.0.0.1:9/r.tar.zst")}},
       "The release manifest names a download that is not an https address, so it was not used."},
      {"a missing manifest",
       {{"status", 404}},
       "The update server did not answer as expected (HTTP 404). Try again later."},
      {"a manifest cut off",
       {{"body", manifest("0.4.0-alpha.42", server.origin() + "/r")}, {"cutAfter", 20}},
       "The update server's answer was cut off. Try again."},
  };
  // All cases go through the one running program, so a refused answer must not spoil the next
  // check.
  for (const Case& c : cases) {
    serve(c.route);
    const Answer answer = call("plugin:updater|check", {{"timeout", 15000}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok && answer.value.is_null()) << c.what << ": " << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.error) << c.what;
    }
  }
  // Every check asked for the manifest under the template's path, filled with this build's
  // target and version, and under no other.
  for (const std::string& requested : server.requested_paths()) EXPECT_EQ(requested, path);
  // Only the latest offer installs.
  EXPECT_EQ(
      call("plugin:updater|download_and_install", {{"rid", offer.value["rid"].get<int>() + 1}})
          .error,
      kUpdateOfferGoneText);

  // Rewritten while the program runs, and the next check already answers from the new text: the
  // settings are read again for a check, not just at the start.
  platform::for_testing::write_text(app_data() / "update-settings.json", R"({"server":"x"})");
  EXPECT_EQ(call("plugin:updater|check").error,
            "The update settings in update-settings.json are invalid, so Tesselin did not look for "
            "updates.");
}

// Runs on the test's own thread, because a failed setup returns by itself and never becomes ready.
// TearDown then finds no thread to join.
TEST_F(RunningApp, AnAppDataFolderOfAnotherNameFailsTheSetup) {
  const auto folder = home_ / "data" / "io.example.other";
  shell_.set_app_data_folder(folder);
  const int code = run_app(shell_);
  EXPECT_NE(code, 0);
  EXPECT_FALSE(shell_.window("main")->visible);
  // The name is refused before anything is created, so the wrong folder leaves no trace on the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tesselin::desktop
