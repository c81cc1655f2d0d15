/*
 * Exercises the queue loop with the test's own thread as the loop thread and other threads posting
 * or quitting. Results are recorded by the tasks themselves and read on that same thread, so they
 * need no lock. The tests cover order, batching, panics, waking, deadlines and quitting.
 */
#include "platform/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/panic_boundary.h"
#include "support/check.h"

namespace tesselin::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Bounds the waits that should succeed, so a lost wake-up fails the test after ten seconds instead
// of hanging it.
std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + 10s; }

TEST(QueueEventLoopTest, TasksFromManyThreadsRunOnTheLoopThreadInTheOrderPosted) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  QueueEventLoop loop;
  // Touched only on the loop thread.
  std::map<int, std::vector<int>> seen;
  int ran = 0;
  int off_loop = 0;
  const auto loop_thread = std::this_thread::get_id();

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    // p is captured by value because the loop changes it while the thread is running.
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, p, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_loop;
          seen[p].push_back(i);
          ++ran;
        });
      }
    });
  }
  // The condition holds after 4 * 500 = 2000 tasks. A failure here must not leave the test early:
  // destroying a thread that was not joined ends the program.
  EXPECT_TRUE(loop.run_until([&] { return ran == kPosters * kEach; }, deadline()));
  for (auto& poster : posters) poster.join();

  EXPECT_EQ(off_loop, 0);
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(seen[p].size(), std::size_t{kEach});
    // Order is checked for each poster alone, since the threads may interleave in any way.
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end()));
  }
}

TEST(QueueEventLoopTest, RunPendingRunsWhatWasQueuedAndLeavesWhatThoseTasksPost) {
  QueueEventLoop loop;
  std::vector<std::string> order;
  loop.post([&] {
    order.push_back("first");
    loop.post([&] { order.push_back("posted by first"); });
  });
  loop.post([&] { order.push_back("second"); });

  // The nested post happens while the batch of two is running, so it is counted by the second
  // call.
  EXPECT_EQ(loop.run_pending(), 2u);
  EXPECT_THAT(order, ElementsAre("first", "second"));
  EXPECT_EQ(loop.run_pending(), 1u);
  EXPECT_THAT(order, ElementsAre("first", "second", "posted by first"));
  EXPECT_EQ(loop.run_pending(), 0u);
}

TEST(QueueEventLoopTest, APanickingTaskIsReportedAndTheLoopGoesOn) {
  std::vector<PanicInfo> reports;
  PanicHook previous = set_panic_hook([&](const PanicInfo& info) { reports.push_back(info); });
  QueueEventLoop loop;
  bool later_ran = false;
  loop.post([] { support::panic("reply handler broke"); });
  loop.post([&] { later_ran = true; });
  bool finished = loop.run_until([&] { return later_ran; }, deadline());
  // The hook refers to the local reports, so the previous one goes back before an ASSERT can leave
  // the test.
  set_panic_hook(previous);

  EXPECT_TRUE(finished);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "reply handler broke");
  EXPECT_EQ(reports[0].boundary, "event loop");
}

TEST(QueueEventLoopTest, RunUntilWakesForWorkPostedFromAnotherThread) {
  QueueEventLoop loop;
  bool replied = false;
  std::thread worker([&] { loop.post([&] { replied = true; }); });
  EXPECT_TRUE(loop.run_until([&] { return replied; }, deadline()));
  worker.join();
  // A condition that already holds needs no task.
  EXPECT_TRUE(loop.run_until([] { return true; }, std::chrono::steady_clock::now()));
}

TEST(QueueEventLoopTest, RunUntilGivesUpAtTheDeadline) {
  QueueEventLoop loop;
  const auto until = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(loop.run_until([] { return false; }, until));
  EXPECT_GE(std::chrono::steady_clock::now(), until);
}

TEST(QueueEventLoopTest, QuitEndsARunWithoutDeadlineAndEveryLaterRun) {
  QueueEventLoop loop;
  // quit() may come before or during the wait; the flag stays set, so the run ends either way.
  std::thread quitter([&] { loop.quit(); });
  EXPECT_FALSE(loop.run_until([] { return false; }));
  quitter.join();

  bool ran = false;
  loop.post([&] { ran = true; });
  // The queued task would make the condition true, but the loop sees the quit flag before taking
  // it, so ran stays false.
  EXPECT_FALSE(loop.run_until([&] { return ran; }));
  EXPECT_FALSE(ran);
  // What was posted can still be drained, as at the end of the program.
  EXPECT_EQ(loop.run_pending(), 1u);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tesselin::platform
