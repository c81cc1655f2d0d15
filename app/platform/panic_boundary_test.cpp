/*
 * The hook is process-wide, so each test that installs one puts the previous one back, by hand or
 * through PanicRecorder. The tests panic on purpose inside run_guarded and then look at what the
 * hook received or at the captured standard error. Thread names stay with their thread, so tests
 * that set one do it on a thread of its own and leave the test's thread unnamed.
 */
#include "platform/panic_boundary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/check.h"

namespace tesselin::platform {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// An upper bound for waits that normally end at once; reaching it fails the test.
constexpr auto kDeadline = std::chrono::seconds(10);

// Records every report while installed, and puts the previous hook back after.
class PanicRecorder {
 public:
  PanicRecorder() : previous_(set_panic_hook([this](const PanicInfo& info) { record(info); })) {}
  // Runs before the members are destroyed, so later reports no longer go to them.
  ~PanicRecorder() { set_panic_hook(previous_); }

  // Answers false if the deadline passes first. Reports that came before the call count too, since
  // the condition is checked before waiting.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return reports_.size() >= count; });
  }
  // A copy made under the lock, because other threads may still be adding reports.
  std::vector<PanicInfo> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Called on the thread that panicked, hence the lock and the wake-up for wait_for.
  void record(const PanicInfo& info) {
    std::lock_guard lock(mutex_);
    reports_.push_back(info);
    changed_.notify_all();
  }

  PanicHook previous_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PanicInfo> reports_;
};

// What the kernel calls the calling thread.
std::string os_thread_name() {
  // thread-self gives the calling thread; /proc/self would give the process's main thread.
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(PanicBoundaryTest, EachKindOfExceptionIsDescribed) {
  PanicRecorder recorder;
  std::uint32_t check_line = 0;
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
    bool has_place;
    bool is_text;
  };
  const std::vector<Case> cases = {
      {"invariant check",
       [&] {
         // Must stay directly above the check: the line it stores is the one the report has to
         // name. It also makes the value nonzero, so the check fails.
         check_line = __LINE__ + 1;
         TESSELIN_CHECK(check_line == 0);
       },
       "check failed: check_line == 0", true, true},
      {"standard exception", [] { throw std::out_of_range("index 7 of 3"); }, "index 7 of 3", false,
       true},
      {"owned text", [] { throw std::string("owned"); }, "owned", false, true},
      {"fixed text", [] { throw "fixed"; }, "fixed", false, true},
      {"anything else", [] { throw 42; }, "an exception that is not a std::exception", false,
       false},
      {"empty body", std::function<void()>(), "bad_function_call", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(run_guarded("command sample", c.body));
  }
  // Reports arrive in the order of the cases because run_guarded reports on the calling thread
  // before it returns.
  const std::vector<PanicInfo> reports = recorder.reports();
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const PanicInfo& info = reports[i];
    EXPECT_EQ(info.message, cases[i].message);
    EXPECT_EQ(info.message_is_text, cases[i].is_text);
    EXPECT_EQ(info.boundary, "command sample");
    EXPECT_EQ(info.thread_name, std::nullopt);
    if (cases[i].has_place) {
      EXPECT_THAT(info.file, EndsWith("panic_boundary_test.cpp"));
      EXPECT_EQ(info.line, check_line);
      EXPECT_GT(info.column, 0u);
      EXPECT_THAT(info.function, Not(::testing::IsEmpty()));
    } else {
      // Only a Panic knows its source place; for the rest the fields keep their defaults.
      EXPECT_EQ(info.file, "");
      EXPECT_EQ(info.line, 0u);
      EXPECT_EQ(info.column, 0u);
      EXPECT_EQ(info.function, "");
    }
  }
}

TEST(PanicBoundaryTest, ABodyThatReturnsIsNotReported) {
  PanicRecorder recorder;
  bool ran = false;
  EXPECT_TRUE(run_guarded("task", [&] {
    // The exception is caught before it reaches the boundary, so it is no panic.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
      ran = true;
    }
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(recorder.reports().empty());
}

TEST(PanicBoundaryTest, ALaterHookCanPassReportsOnToTheOneItReplaced) {
  PanicRecorder first;
  std::vector<std::string> seen_by_second;
  // Declared apart from its assignment because the hook captures it by reference and calls it. It
  // is filled before the first panic below.
  PanicHook previous;
  previous = set_panic_hook([&](const PanicInfo& info) {
    seen_by_second.push_back(info.message);
    previous(info);
  });
  // Goes to the second hook, which passes it on, so both see it. The panic after the removal
  // reaches the recorder alone.
  run_guarded("task", [] { support::panic("chained"); });
  set_panic_hook(previous);
  run_guarded("task", [] { support::panic("after removal"); });

  EXPECT_EQ(seen_by_second, std::vector<std::string>{"chained"});
  ASSERT_EQ(first.reports().size(), 2u);
  EXPECT_EQ(first.reports()[0].message, "chained");
  EXPECT_EQ(first.reports()[1].message, "after removal");
}

TEST(PanicBoundaryTest, CodeThatCatchesOnItsOwnReportsThroughTheSameHook) {
  PanicRecorder recorder;
  try {
    support::panic("caught by the dispatcher");
  } catch (...) {
    // Must run inside the catch block, where the exception is still the current one.
    report_panic(describe_current_exception("command open"));
  }
  ASSERT_EQ(recorder.reports().size(), 1u);
  EXPECT_EQ(recorder.reports()[0].message, "caught by the dispatcher");
  EXPECT_EQ(recorder.reports()[0].boundary, "command open");
  EXPECT_THAT(recorder.reports()[0].file, EndsWith("panic_boundary_test.cpp"));
}

TEST(PanicBoundaryTest, TheDefaultHookWritesOneLineToStandardError) {
  // An empty hook selects the default one; the recorder's kind of hook would leave standard error
  // silent.
  PanicHook previous = set_panic_hook({});
  ::testing::internal::CaptureStderr();
  // Joined before the capture is read, so the whole report has been written.
  std::thread([] {
    set_current_thread_name("worker");
    run_guarded("task", [] { throw std::runtime_error("first\nsecond"); });
  }).join();
  std::string written = ::testing::internal::GetCapturedStderr();
  set_panic_hook(previous);

  EXPECT_THAT(written, EndsWith("\n"));
  // The first line feed is also the last byte: the one inside the message was written as a
  // backslash and an n.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_THAT(written, HasSubstr("in task"));
  EXPECT_THAT(written, HasSubstr("'worker'"));
  EXPECT_THAT(written, HasSubstr("first\\nsecond"));
}

TEST(PanicBoundaryTest, AHookThatFailsIsContained) {
  struct Case {
    const char* name;
    PanicHook hook;
    std::string written;
  };
  // A hook that throws makes the report fall back to standard error, so "outer" is written. In the
  // second case the nested report is written directly, its boundary swallows the panic and the
  // hook returns normally, so "inner" is what appears.
  const std::vector<Case> cases = {
      {"throws", [](const PanicInfo&) { throw std::runtime_error("hook broke"); }, ": outer"},
      // Reports again from inside the hook: must neither deadlock nor recurse.
      {"panics through a boundary of its own",
       [](const PanicInfo&) { run_guarded("hook", [] { support::panic("inner"); }); }, ": inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanicHook previous = set_panic_hook(c.hook);
    ::testing::internal::CaptureStderr();
    bool returned = run_guarded("task", [] { support::panic("outer"); });
    std::string written = ::testing::internal::GetCapturedStderr();
    set_panic_hook(previous);
    EXPECT_FALSE(returned);
    EXPECT_THAT(written, HasSubstr(c.written));
  }
}

TEST(PanicBoundaryTest, ReportsFromManyThreadsReachTheHookOneAtATime) {
  constexpr int kThreads = 8;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> delivered{0};
  PanicHook previous = set_panic_hook([&](const PanicInfo&) {
    // fetch_add answers the count before adding, so anything but 0 means another thread is in the
    // hook at that moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Gives other threads a chance to enter, so that a missing lock would be more likely to show.
    std::this_thread::yield();
    inside.fetch_sub(1);
    delivered.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (int round = 0; round < 50; ++round) run_guarded("task", [] { support::panic("x"); });
    });
  }
  // The hook refers to this test's counters, so the threads must finish before it is removed and
  // the counters go away.
  for (auto& thread : threads) thread.join();
  set_panic_hook(previous);
  // 8 threads with 50 panics each: all 400 must arrive, none dropped while another is being
  // reported.
  EXPECT_EQ(delivered.load(), kThreads * 50);
  EXPECT_FALSE(overlapped.load());
}

TEST(ThreadNameTest, ANameServesReportsInFullAndTheKernelAsFarAsItAllows) {
  struct Case {
    std::string name;
    std::string kernel_name;
  };
  const std::vector<Case> cases = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-longer-than-the-kernel-keeps", "a-name-longer-t"},
      // Eight two-byte letters: the cut falls inside the eighth, so it is dropped whole.
      {"\u03c9\u03c9\u03c9\u03c9\u03c9\u03c9\u03c9\u03c9",
       "\u03c9\u03c9\u03c9\u03c9\u03c9\u03c9\u03c9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string in_kernel;
    // A fresh thread for each case, so that no name is set beforehand.
    std::thread([&] {
      before = current_thread_name();
      set_current_thread_name(c.name);
      after = current_thread_name();
      in_kernel = os_thread_name();
    }).join();
    EXPECT_EQ(before, std::nullopt);
    EXPECT_THAT(after, Optional(c.name));
    // Reports keep the full name while the kernel gets at most 15 bytes. Eight two-byte letters
    // are 16, and cutting at a character boundary leaves seven, or 14 bytes.
    EXPECT_EQ(in_kernel, c.kernel_name);
  }
}

TEST(ThreadNameTest, ANamedThreadRunsItsBodyUnderTheBoundary) {
  PanicRecorder recorder;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> seen_name;
  std::string in_kernel;
  bool finished = false;

  ASSERT_TRUE(start_named_thread("turn-worker", [&] {
                {
                  // The thread is detached, so this lock and flag stand in for a join. The block
                  // ends before the panic, and the body touches none of the test's variables after
                  // it.
                  std::lock_guard lock(mutex);
                  seen_name = current_thread_name();
                  in_kernel = os_thread_name();
                  finished = true;
                  done.notify_all();
                }
                support::panic("turn failed");
              }).has_value());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kDeadline, [&] { return finished; }));
  }
  // A second wait is needed because finished is set before the panic, and the report may come
  // later.
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_THAT(seen_name, Optional(std::string("turn-worker")));
  EXPECT_EQ(in_kernel, "turn-worker");
  const PanicInfo info = recorder.reports()[0];
  EXPECT_EQ(info.message, "turn failed");
  EXPECT_THAT(info.thread_name, Optional(std::string("turn-worker")));
}

}  // namespace
}  // namespace tesselin::platform
