#include "platform/testing/headless_window_shell.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesselin::platform::for_testing {
namespace {

using namespace std::chrono_literals;

// A program whose page calls do what the test says; every exit request proceeds unless
// the test holds it back.
class ScriptedProgram final : public WindowShellDelegate {
 public:
  std::function<void(std::shared_ptr<CallReply>)> on_call;
  bool prevent_exit = false;

  support::Result<Menu> build_menu(const Menu& default_menu) override { return default_menu; }
  support::Status on_setup() override { return {}; }
  void on_ready() override {}
  bool on_exit_requested(std::optional<int> code) override { return prevent_exit && !code; }
  void on_close_requested(std::string_view) override {}
  void on_window_event(std::string_view, WindowEvent) override {}
  void on_menu_event(std::string_view) override {}
  void on_second_launch(const std::vector<std::string>&, const std::filesystem::path&) override {}
  void on_page_call(PageCall, std::shared_ptr<CallReply> reply) override {
    on_call(std::move(reply));
  }
  std::optional<Asset> serve_asset(std::string_view) override { return std::nullopt; }
};

class HeadlessSettleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.identifier = "test.headless";
    settings_.window.label = "main";
    running_ = std::thread([this] { shell_.run(settings_, program_); });
    ASSERT_TRUE(shell_.wait_until_ready(10s));
  }
  void TearDown() override {
    shell_.request_exit(0);
    running_.join();
  }

  // An hour: a wait that ran out its time instead of following the loop would hang the
  // test rather than pass it.
  static constexpr std::chrono::milliseconds kPatience = 1h;

  AppSettings settings_;
  ScriptedProgram program_;
  HeadlessWindowShell shell_;
  std::thread running_;
};

TEST_F(HeadlessSettleTest, AnExitPostedBeforeTheAnswerIsSeenHoweverLateItLands) {
  program_.on_call = [this](std::shared_ptr<CallReply> reply) {
    // Slow work ahead of the exit in the loop's queue.
    shell_.event_loop().post([] { std::this_thread::sleep_for(200ms); });
    shell_.request_exit(7);
    reply->resolve(true);
  };
  ASSERT_TRUE(shell_.call("quit").get().ok);
  EXPECT_EQ(shell_.wait_until_settled(kPatience), 7);
}

TEST_F(HeadlessSettleTest, WithoutAnExitItAnswersOnceTheLoopHasCaughtUp) {
  bool slow_work_done = false;
  program_.on_call = [&](std::shared_ptr<CallReply> reply) {
    shell_.event_loop().post([&] {
      std::this_thread::sleep_for(100ms);
      slow_work_done = true;
    });
    reply->resolve(true);
  };
  ASSERT_TRUE(shell_.call("work").get().ok);
  EXPECT_EQ(shell_.wait_until_settled(kPatience), std::nullopt);
  EXPECT_TRUE(slow_work_done);

  // A held-back exit request is no exit either.
  program_.prevent_exit = true;
  shell_.request_close().wait();
  EXPECT_EQ(shell_.wait_until_settled(kPatience), std::nullopt);
  program_.prevent_exit = false;
}

}  // namespace
}  // namespace tesselin::platform::for_testing
