/*
 * Exercises TaskPool from outside: how it grows, queues at its limit, reuses and retires workers,
 * outlives a panicking task, and ends by shutdown or abandon_within. The tests steer the workers
 * through counters: a task raises one to say it has started, then waits on another used as a gate
 * until the test opens it. That makes a state such as a busy worker with a task queued behind it
 * certain, not a matter of timing. The counters are declared before the pool, so the pool's
 * destructor joins the workers before they go.
 */
#include "platform/task_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/panic_boundary.h"
#include "platform/poisonable_mutex.h"
#include "support/check.h"

namespace tesselin::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A count that tests wait on, with a deadline. Opening a gate is raising it past
// zero; a gate left shut by a failed assertion still lets its waiters go at the
// deadline, so the pool can join them.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mutex_);
    value_ += n;
    changed_.notify_all();
  }
  // Returns false when the count is still below n at the deadline, so a test can assert on the
  // answer instead of hanging.
  bool wait_for_at_least(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return value_ >= n; });
  }
  void wait_open() { wait_for_at_least(1); }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
};

// Commands that wait minutes on one process-wide lock must not hold up those
// that take none.
TEST(TaskPoolTest, TasksBlockedOnALockDoNotStarveTasksThatTakeNone) {
  constexpr int kBlocked = 100;
  PoisonableMutex<int> desktop_lock;
  Counter entered_lock;
  Counter independent_ran;
  TaskPool pool;
  // Taken before the tasks are posted, so all 100 of them block in lock(). The default limit of
  // 512 threads still leaves room for one more worker, which the independent task needs.
  auto held = desktop_lock.lock_taking_over();

  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.post([&] {
                      auto guard = desktop_lock.lock();
                      if (!guard) return;
                      ++**guard;
                      entered_lock.add();
                    })
                    .has_value());
  }
  ASSERT_TRUE(pool.post([&] { independent_ran.add(); }).has_value());

  EXPECT_TRUE(independent_ran.wait_for_at_least(1));
  // Zero here shows that the independent task ran while the others were still waiting, not after
  // them.
  EXPECT_EQ(entered_lock.value(), 0);
  EXPECT_EQ(*held, 0);
  held.unlock();
  EXPECT_TRUE(entered_lock.wait_for_at_least(kBlocked));
  EXPECT_EQ(*desktop_lock.lock_taking_over(), kBlocked);
}

TEST(TaskPoolTest, BeyondMaxThreadsTasksQueueUntilAWorkerIsFree) {
  Counter gate;
  Counter started;
  Counter queued_ran;
  TaskPool pool({.max_threads = 2, .idle_timeout = 10s, .thread_name = "bounded"});

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.post([&] {
                      started.add();
                      gate.wait_open();
                    })
                    .has_value());
  }
  // Both workers are now held by the gate, so the third task can neither find an idle worker nor
  // start a new one and has to queue.
  ASSERT_TRUE(started.wait_for_at_least(2));
  ASSERT_TRUE(pool.post([&] { queued_ran.add(); }).has_value());
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(queued_ran.value(), 0);

  gate.add();
  EXPECT_TRUE(queued_ran.wait_for_at_least(1));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(TaskPoolTest, APanickingTaskIsReportedAndItsWorkerGoesOn) {
  std::mutex mutex;
  std::vector<PanicInfo> reports;
  PanicHook previous = set_panic_hook([&](const PanicInfo& info) {
    std::lock_guard lock(mutex);
    reports.push_back(info);
  });
  Counter after;
  std::set<std::thread::id> workers;
  {
    // The inner scope destroys the pool, which joins its worker, before the hook is restored and
    // before the results are read below. With one thread allowed, the two inserts into the
    // unlocked set cannot overlap.
    TaskPool pool({.max_threads = 1, .idle_timeout = 10s, .thread_name = "panicky"});
    ASSERT_TRUE(pool.post([&] {
                      workers.insert(std::this_thread::get_id());
                      support::panic("task broke");
                    })
                    .has_value());
    ASSERT_TRUE(pool.post([&] {
                      workers.insert(std::this_thread::get_id());
                      after.add();
                    })
                    .has_value());
    EXPECT_TRUE(after.wait_for_at_least(1));
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  set_panic_hook(previous);

  EXPECT_EQ(workers.size(), 1u) << "the same worker ran both";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "task broke");
  EXPECT_EQ(reports[0].boundary, "task");
  EXPECT_EQ(reports[0].thread_name, "panicky");
}

TEST(TaskPoolTest, IdleWorkersAreReusedAndRetireAfterTheIdleTimeout) {
  constexpr int kBurst = 16;
  Counter gate;
  Counter started;
  Counter done;
  TaskPool pool({.max_threads = 512, .idle_timeout = 50ms, .thread_name = "shrinking"});

  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pool.post([&] {
                      started.add();
                      gate.wait_open();
                      done.add();
                    })
                    .has_value());
  }
  ASSERT_TRUE(started.wait_for_at_least(kBurst));
  EXPECT_EQ(pool.thread_count(), std::size_t{kBurst});
  gate.add();
  // The workers finish, stay idle for 50 ms and end, so waiting for zero live threads also waits
  // for all 16 tasks.
  EXPECT_TRUE(pool.wait_for_threads_for_testing(0, 0, kDeadline));
  EXPECT_EQ(done.value(), kBurst);

  // One task at a time needs one thread, however many are posted.
  TaskPool steady({.max_threads = 512, .idle_timeout = 60s, .thread_name = "steady"});
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(steady.post([&] { done.add(); }).has_value());
    // The next post must find the worker on the idle list; posted sooner, it could start a second
    // thread because the first was still busy. The 60 s timeout keeps the worker from retiring
    // between rounds.
    ASSERT_TRUE(steady.wait_for_threads_for_testing(1, 1, kDeadline)) << "round " << i;
  }
}

TEST(TaskPoolTest, ShutdownRunsEveryAcceptedTaskThenRefuses) {
  Counter gate;
  Counter started;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  TaskPool pool({.max_threads = 1, .idle_timeout = 10s, .thread_name = "draining"});
  ASSERT_TRUE(pool.post([&] {
                    started.add();
                    gate.wait_open();
                  })
                  .has_value());
  ASSERT_TRUE(started.wait_for_at_least(1));

  // shutdown() blocks until the gated task ends, so it runs on its own thread while this one goes
  // on posting.
  std::thread stopper([&] { pool.shutdown(); });
  // Keep queueing behind the blocked task until the pool stops accepting.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    // The first refusal shows that shutdown has begun. Only a successful post is counted, so
    // accepted equals the number of tasks the pool still has to run.
    if (!pool.post([&] { ran.fetch_add(1); }).has_value()) break;
    accepted.fetch_add(1);
  }
  auto refused = pool.post([] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "task_pool_shut_down");

  gate.add();
  stopper.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(pool.thread_count(), 0u);
}

// The exit does not wait for a task stuck behind a host: it waits a moment, runs no
// queued task, and says whether the running ones ended.
TEST(TaskPoolTest, AbandonDropsQueuedTasksAndWaitsOnlyTheGrace) {
  Counter gate;
  Counter started;
  std::atomic<int> ran{0};
  // Counts its own destruction, which shows when the pool lets go of a queued task's captures.
  struct Dropped {
    std::atomic<int>* count;
    ~Dropped() {
      if (count != nullptr) count->fetch_add(1);
    }
  };
  std::atomic<int> dropped{0};
  TaskPool pool({.max_threads = 1, .idle_timeout = 10s, .thread_name = "abandoned"});
  ASSERT_TRUE(pool.post([&] {
                    started.add();
                    gate.wait_open();
                  })
                  .has_value());
  ASSERT_TRUE(started.wait_for_at_least(1));
  auto queued = std::make_shared<Dropped>();
  queued->count = &dropped;
  ASSERT_TRUE(pool.post([&, queued] { ran.fetch_add(1); }).has_value());
  // Leaves the queued task with the last reference, so dropping that task destroys the object and
  // raises the count to 1.
  queued.reset();

  const auto before = std::chrono::steady_clock::now();
  // False because the gated task outlasts the 50 ms; its worker is still alive, so the pool must
  // not be destroyed yet.
  EXPECT_FALSE(pool.abandon_within(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, kDeadline);
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_FALSE(pool.post([] {}).has_value());

  gate.add();
  // With the gate open, the second call waits until the worker has ended, after which the pool can
  // be destroyed.
  EXPECT_TRUE(pool.abandon_within(kDeadline));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace tesselin::platform
