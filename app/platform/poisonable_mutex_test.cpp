/*
 * Exercises the lock through its public calls, with exceptions thrown at chosen points in a
 * guard's life. A shared helper abandons a change half-way, which gives the poisoned state that
 * the refusal and take-over cases start from. Other cases run guards inside handlers and
 * destructors, move them between owners, and contend for them across threads. Each test builds its
 * own mutex, so poison never carries over between tests.
 */
#include "platform/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tesselin::platform {
namespace {

// The two fields are meant to change together, so a balance of 10 with 0 entries shows an
// interrupted change.
struct Account {
  int balance = 0;
  int entries = 0;
};

// Starts a change, then fails half-way through it: the state a poisoned lock protects.
void fail_half_way(PoisonableMutex<Account>& mutex) {
  auto guard = mutex.lock();
  // A failed ASSERT only returns from this helper; the caller's EXPECT_THROW then fails because
  // nothing was thrown.
  ASSERT_TRUE(guard.has_value());
  (*guard)->balance += 10;
  // The guard recorded 0 uncaught exceptions at entry and sees 1 when unwinding destroys it, so it
  // sets the poison before unlocking.
  throw std::runtime_error("interrupted before the entry was written");
}

TEST(PoisonableMutexTest, AnExceptionEscapingTheGuardedScopePoisons) {
  PoisonableMutex<Account> mutex;
  EXPECT_THROW(fail_half_way(mutex), std::runtime_error);

  EXPECT_TRUE(mutex.is_poisoned());
  auto again = mutex.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Poisoned{});
  auto tried = mutex.try_lock();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error(), TryLockError::poisoned);
  // A refusal does not leave the lock held.
  EXPECT_EQ(mutex.lock_taking_over()->balance, 10);
}

TEST(PoisonableMutexTest, NormalExitAndExceptionsCaughtInsideLeaveItClean) {
  PoisonableMutex<Account> mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->balance = 5;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    // The handler sits inside the guard's scope, so the count is back to 0 before the guard is
    // released.
    try {
      throw std::runtime_error("handled here");
    } catch (const std::runtime_error&) {
      (*guard)->entries = 1;
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // A guard taken and released inside a handler of an earlier exception.
  try {
    throw std::runtime_error("earlier");
  } catch (const std::runtime_error&) {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->balance, 5);
  EXPECT_EQ((*guard)->entries, 1);
}

TEST(PoisonableMutexTest, TakingOverKeepsThePoisonUntilCleared) {
  PoisonableMutex<Account> mutex;
  EXPECT_THROW(fail_half_way(mutex), std::runtime_error);
  {
    // The block ends this guard before the lock() below: the underlying std::mutex is not
    // recursive, so one thread must not lock it twice.
    auto guard = mutex.lock_taking_over();
    EXPECT_EQ(guard->balance, 10);
    EXPECT_EQ(guard->entries, 0);
    guard->entries = 1;  // the taker repairs what it can
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock().has_value());

  mutex.clear_poison();
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->entries, 1);
}

// Runs its cleanup from a destructor, which may be called while another
// exception unwinds the stack.
struct CleanupOnExit {
  PoisonableMutex<int>& mutex;
  bool fail_inside;
  // Destructors are noexcept by default, so the failure must be caught in here or the program
  // terminates.
  ~CleanupOnExit() {
    try {
      auto guard = mutex.lock_taking_over();
      ++*guard;
      if (fail_inside) throw std::runtime_error("cleanup failed");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST(PoisonableMutexTest, AGuardInADestructorRunDuringUnwindingIsJudgedByItsOwnScope) {
  struct Case {
    bool fail_inside;
    bool poisoned;
  };
  // The unrelated exception makes the count 1 when the cleanup's guard is taken. A normal release
  // compares 1 with 1 and leaves the lock unpoisoned; a throw inside compares 2 with 1 and poisons
  // it.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.fail_inside ? "cleanup throws while holding" : "cleanup succeeds");
    PoisonableMutex<int> mutex;
    try {
      CleanupOnExit cleanup{mutex, c.fail_inside};
      throw std::runtime_error("unrelated");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unrelated");
    }
    EXPECT_EQ(mutex.is_poisoned(), c.poisoned);
    EXPECT_EQ(*mutex.lock_taking_over(), 1);
  }
}

PoisonableMutex<std::string>::Guard take(PoisonableMutex<std::string>& mutex) {
  auto guard = mutex.lock();
  if (!guard) throw std::runtime_error("poisoned");
  // Guards cannot be copied. Moving empties the one inside the result, so its destructor releases
  // nothing on return.
  return std::move(*guard);
}

TEST(PoisonableMutexTest, AMovedGuardKeepsTheLockUntilItsLastOwnerReleasesIt) {
  PoisonableMutex<std::string> mutex("first");
  auto guard = take(mutex);
  guard->append(" second");

  auto moved = std::move(guard);
  auto blocked_elsewhere = [&] {
    bool would_block = false;
    // Trying a std::mutex the same thread already holds is undefined, so another thread probes it;
    // the join makes the plain bool readable afterwards.
    std::thread([&] {
      auto tried = mutex.try_lock();
      would_block = !tried.has_value() && tried.error() == TryLockError::would_block;
    }).join();
    return would_block;
  };
  EXPECT_TRUE(blocked_elsewhere());

  moved.unlock();
  EXPECT_FALSE(blocked_elsewhere());
  auto last = mutex.try_lock();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(**last, "first second");
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutexTest, ConcurrentLockersSerialise) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  PoisonableMutex<long> counter;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = counter.lock();
        if (!guard) return;
        // A previous count other than 0 means another thread was inside the lock too.
        if (holders.fetch_add(1) != 0) overlapped = true;
        **guard += 1;
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(*counter.lock_taking_over(), long{kThreads} * kRounds);
}

TEST(PoisonableMutexTest, ALockWithoutDataGuardsAScope) {
  PoisonableMutex<> lock;
  try {
    // The guard needs a name: a temporary would be released before the throw and leave no poison.
    auto guard = lock.lock_taking_over();
    throw std::runtime_error("while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
}

}  // namespace
}  // namespace tesselin::platform
