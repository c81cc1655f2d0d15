/*
 * Runs real processes to check the child process functions: capturing output, starting programs,
 * waiting, killing, moving ownership and searching a PATH value. Most children are a helper tool,
 * a shell script or a small system program such as cat, whose end the test controls through its
 * stdin. What the kernel knows of a child is read from /proc, which tells a running process from a
 * zombie and from one already reaped. Grandchildren report their process id through a file, so a
 * test can check that a group kill reached them too. Where an end is not immediate, the tests poll
 * for it instead of sleeping a fixed time.
 */
#include "platform/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::platform {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand out here beside ExitStatus.
void PrintTo(const ExitStatus& status, std::ostream* out) {
  *out << "{code " << status.code << (status.signaled ? ", signal " : "")
       << (status.signaled ? std::to_string(status.signal) : "") << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must come out as an absolute path, since spawn_child refuses others.
const std::string kTool = TESSELIN_TEST_BIN_DIR "/child_tool";

// Leaves the other fields at their defaults: stdin is the null device, both outputs are pipes and
// the environment is empty.
ChildSpec tool(std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = kTool;
  spec.args = std::move(args);
  return spec;
}

// After "sh -c script", the first positional argument becomes $0 and the second $1. The
// environment is empty, so scripts name their programs by absolute path.
ChildSpec shell(std::string script, std::vector<std::string> positional = {}) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.args.insert(spec.args.end(), positional.begin(), positional.end());
  return spec;
}

// A failed start is reported as a non-fatal failure and gives an empty Child, because the ASSERT
// macros cannot be used in a function that returns a value. Callers that cannot go on with an
// empty one check is_empty().
Child spawn(const ChildSpec& spec) {
  auto child = spawn_child(spec);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().code << ": " << child.error().context;
    return Child();
  }
  return std::move(*child);
}

using for_testing::eventually;

// A file that cannot be opened reads as empty text; process_state relies on this for a process
// that is gone.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state letter of /proc/<pid>/stat, or 0 when the process no longer exists.
char process_state(ProcessId pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so the search is
  // for the last one. In "42 (cat) S 1 42" that is index 7, and the state letter S is at index 9.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// Ended: gone, or a zombie nobody has reaped yet (an orphan waits for init).
bool has_ended(ProcessId pid) {
  char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// A field of /proc/<pid>/status, such as "SigIgn".
std::string status_field(const std::string& pid, const std::string& name) {
  std::istringstream lines(read_text("/proc/" + pid + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) {
      // The line reads like "SigIgn:", a tab, then the value; the cut drops the name and colon,
      // and the next line drops the blanks.
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return {};
}

std::string read_all(PipeReader& reader, Clock::duration limit = 5s) {
  // One deadline covers the whole loop, so a child that keeps sending small pieces cannot stretch
  // the limit.
  auto deadline = Clock::now() + limit;
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    auto got = reader.read_some(buffer, deadline);
    if (!got) {
      ADD_FAILURE() << "read: " << got.error().code;
      return text;
    }
    if (*got == 0) return text;
    text.append(buffer.data(), *got);
  }
}

// The alphabet over and over from `first`: pattern('a', 28) is a to z, then "ab". It matches what
// the helper's "noisy" mode writes, lower case to stdout and upper case to stderr, so lost,
// repeated or mixed-up bytes show.
std::string pattern(char first, std::size_t count) {
  std::string text(count, ' ');
  for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>(first + i % 26);
  return text;
}

using for_testing::TempFolder;

// ---- capture ---------------------------------------------------------------

TEST(ChildCaptureTest, DrainsBothStreamsAndKillsAGrandchildThatHoldsThePipes) {
  TempFolder folder;
  const fs::path pid_file = folder.path() / "grandchild";
  // The background sleep inherits stdout and stderr and outlives the child that
  // writes a mebibyte to each, so the pipes never reach their end by themselves.
  ChildSpec spec = shell(R"(/bin/sleep 30 & echo $! > "$1"; exec "$0" noisy 1048576)",
                         {kTool, pid_file.string()});
  // The script's exec turns the shell into the helper, so the child waited for is the helper
  // itself while the sleep stays in the same process group.
  Child child = spawn(spec);
  ASSERT_FALSE(child.is_empty());

  Captured captured = capture(
      child,
      CaptureLimits{
          .stdout_max = 1 << 20, .stderr_max = 1000, .deadline = 20s, .grace_after_exit = 200ms});

  // The group is killed here because the grace after the child's exit ran out, not because the 20
  // s deadline passed, so this is no timeout and the status is still the child's own success.
  EXPECT_FALSE(captured.timed_out);
  EXPECT_EQ(captured.exit, ExitStatus{});
  EXPECT_EQ(captured.stdout_text.size(), 1u << 20);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two mebibyte strings.
  EXPECT_TRUE(captured.stdout_text == pattern('a', 1 << 20));
  // The helper wrote 1048576 bytes, exactly the limit of 1 << 20, and reaching the limit without
  // passing it drops nothing.
  EXPECT_FALSE(captured.stdout_truncated);
  EXPECT_EQ(captured.stderr_text, pattern('A', 1000));
  EXPECT_TRUE(captured.stderr_truncated);

  std::string grandchild = read_text(pid_file);
  ASSERT_FALSE(grandchild.empty());
  ProcessId grandchild_id = std::stoll(grandchild);
  // The grandchild is not ours to reap, and its end may come a little after the kill, so this
  // polls and accepts a zombie.
  EXPECT_TRUE(eventually([&] { return has_ended(grandchild_id); }))
      << "the grandchild survived the group kill";
}

TEST(ChildCaptureTest, KeepsExactlyTheLimitOfEachStream) {
  // More than the 64 KiB a Linux pipe holds by default, so the child could not finish if reading
  // stopped once the limit was reached.
  constexpr std::size_t kWritten = 100'000;
  struct Case {
    std::size_t stdout_max, stderr_max;
  };
  // The limits run from nothing kept to twice what is written. With 99,999 the last byte is
  // dropped and the stream counts as truncated; with 100,000 and 100,001 everything is kept and it
  // does not.
  for (Case c : {Case{0, kWritten}, Case{1, kWritten - 1}, Case{kWritten, kWritten + 1},
                 Case{2 * kWritten, 0}}) {
    SCOPED_TRACE(testing::Message() << c.stdout_max << " / " << c.stderr_max);
    auto captured = run_and_capture(
        tool({"noisy", std::to_string(kWritten)}),
        CaptureLimits{.stdout_max = c.stdout_max, .stderr_max = c.stderr_max, .deadline = 10s});
    ASSERT_TRUE(captured.has_value());
    EXPECT_TRUE(captured->exit.success());
    EXPECT_EQ(captured->stdout_text, pattern('a', std::min(c.stdout_max, kWritten)));
    EXPECT_EQ(captured->stderr_text, pattern('A', std::min(c.stderr_max, kWritten)));
    EXPECT_EQ(captured->stdout_truncated, c.stdout_max < kWritten);
    EXPECT_EQ(captured->stderr_truncated, c.stderr_max < kWritten);
  }
}

TEST(ChildCaptureTest, KillsTheGroupAtTheDeadline) {
  auto captured = run_and_capture(tool({"sleep"}), CaptureLimits{.deadline = 200ms});
  ASSERT_TRUE(captured.has_value());
  EXPECT_TRUE(captured->timed_out);
  // The kill is SIGKILL, signal 9, so the code is 128 + 9 = 137.
  EXPECT_EQ(captured->exit, (ExitStatus{.code = 137, .signaled = true, .signal = 9}));
}

TEST(ChildCaptureTest, ClosesStdinSoAReaderOfItEnds) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_mode = StreamMode::pipe;
  Child child = spawn(spec);
  ASSERT_TRUE(child.write_stdin("given before capture\n").has_value());
  // cat ends only when its stdin does. If capture left the pipe open, this would run into the
  // deadline and timed_out would be set.
  Captured captured = capture(child, CaptureLimits{.deadline = 10s});
  EXPECT_FALSE(captured.timed_out);
  EXPECT_EQ(captured.stdout_text, "given before capture\n");
  EXPECT_TRUE(captured.exit.success());
}

// ---- spawning ----------------------------------------------------------------

TEST(ChildSpawnTest, TheEnvironmentIsExactlyTheGivenOne) {
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  // The second value holds spaces and another "=", which must pass through unchanged. Comparing
  // the whole output also shows that no variable of this process slipped in.
  spec.environment = {"FIRST=1", "SECOND=two words=and more"};
  auto captured = run_and_capture(spec, CaptureLimits{.deadline = 10s});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->stdout_text, "FIRST=1\nSECOND=two words=and more\n");
}

TEST(ChildSpawnTest, StartsInTheWorkingFolder) {
  TempFolder folder;
  ChildSpec spec = tool({"pwd"});
  spec.working_folder = folder.path();
  auto captured = run_and_capture(spec, CaptureLimits{.deadline = 10s});
  ASSERT_TRUE(captured.has_value());
  // The child reports its folder with symbolic links resolved, so the expected path is resolved as
  // well.
  EXPECT_EQ(captured->stdout_text, fs::canonical(folder.path()).string() + "\n");
}

TEST(ChildSpawnTest, StreamsCanBeTheNullDevice) {
  ChildSpec spec = tool({"noisy", "10000"});
  spec.stdout_mode = StreamMode::null;
  spec.stderr_mode = StreamMode::null;
  Child child = spawn(spec);
  EXPECT_FALSE(child.stdout_pipe().is_open());
  EXPECT_FALSE(child.stderr_pipe().is_open());
  // No stdin mode was set, so stdin is the null device and there is no pipe to write to.
  EXPECT_EQ(child.write_stdin("x").error().code, "stdin_not_open");
  EXPECT_EQ(child.wait_for(5s), ExitStatus{});
}

TEST(ChildSpawnTest, AProgramThatCannotStartIsAnError) {
  TempFolder folder;
  const fs::path plain = folder.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Without an execute bit the file is there but cannot be run, which must read differently from a
  // missing one.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string name;
    ChildSpec spec;
    std::string code;
  };
  ChildSpec missing_folder = tool({"pwd"});
  missing_folder.working_folder = folder.path() / "absent";
  ChildSpec bad_environment = tool({"exit", "0"});
  bad_environment.environment = {"GOOD=1", "NO_EQUALS"};
  ChildSpec nameless_variable = tool({"exit", "0"});
  nameless_variable.environment = {"=value"};
  // The explicit length keeps the NUL in the string. A C argument ends at its first NUL, so the
  // child would otherwise silently get "exit" instead.
  ChildSpec nul_argument = tool({std::string("exit\0", 5)});
  // Both an absent file and a path below a plain file count as not found, while a folder exists
  // but cannot be run. An empty path is not absolute either, so a default ChildSpec is refused as
  // well.
  std::vector<Case> cases = {
      {"missing", ChildSpec{.program = folder.path() / "absent"}, "program_not_found"},
      {"below a file", ChildSpec{.program = plain / "inner"}, "program_not_found"},
      {"not executable", ChildSpec{.program = plain}, "program_not_executable"},
      {"a folder", ChildSpec{.program = folder.path()}, "program_not_executable"},
      {"relative", ChildSpec{.program = "bin/true"}, "program_not_absolute"},
      {"bare name", ChildSpec{.program = "true"}, "program_not_absolute"},
      {"empty", ChildSpec{}, "program_not_absolute"},
      {"missing working folder", missing_folder, "working_folder_missing"},
      {"entry without =", bad_environment, "environment_entry_invalid"},
      {"entry without name", nameless_variable, "environment_entry_invalid"},
      {"argument with NUL", nul_argument, "argument_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_child(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, c.code);
  }
  auto missing = spawn_child(ChildSpec{.program = folder.path() / "absent"});
  EXPECT_THAT(missing.error().context, testing::HasSubstr("No such file or directory"));
  // An entry's text may be a secret: the error names its position only.
  EXPECT_THAT(
      spawn_child(bad_environment).error().context,
      testing::AllOf(testing::HasSubstr("entry 1"), testing::Not(testing::HasSubstr("NO_EQUALS"))));
}

TEST(ChildSpawnTest, ReportsExitCodesAndSignalsAs128PlusN) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"exit", "0"}, {.code = 0}},
           {{"exit", "3"}, {.code = 3}},
           {{"exit", "255"}, {.code = 255}},
           {{"signal", "9"}, {.code = 137, .signaled = true, .signal = 9}},
           {{"signal", "15"}, {.code = 143, .signaled = true, .signal = 15}},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ChildSpec spec = tool(c.args);
    spec.stdout_mode = StreamMode::null;
    spec.stderr_mode = StreamMode::null;
    Child child = spawn(spec);
    ExitStatus status = child.wait();
    EXPECT_EQ(status, c.expected);
    // A death by signal has a code above 128, so in these cases success is the same as code 0.
    EXPECT_EQ(status.success(), c.expected.code == 0);
    EXPECT_EQ(child.try_wait(), c.expected) << "a reaped child keeps its status";
  }
}

TEST(ChildSpawnTest, StartsInItsOwnGroupWithDefaultSignalsAndAnEmptyMask) {
  // An ignored signal stays ignored across exec. Ignoring SIGPIPE here first makes the check on
  // the child mean something: it passes only if spawning put the signal back to its default.
  ignore_sigpipe();
  // The mask is hexadecimal with signal N at bit N - 1, so SIGPIPE, signal 13, is bit 12.
  ASSERT_NE(std::stoull(status_field("self", "SigIgn"), nullptr, 16) & (1ull << (13 - 1)), 0u)
      << "this process should ignore SIGPIPE";

  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_mode = StreamMode::pipe;
  Child child = spawn(spec);
  std::string pid = std::to_string(child.id());

  std::string stat = read_text("/proc/" + pid + "/stat");
  // Skips the program name as process_state does; the fields after it are the state, the parent's
  // id and the process group.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  // A group id equal to its own process id means that the child leads a new group, so a group kill
  // cannot reach this process.
  EXPECT_EQ(group, pid);
  // Signals 1 to 31. glibc's posix_spawn leaves its own two internal real-time
  // signals (32 and 33) ignored in every child; no disposition of ours is involved.
  EXPECT_EQ(std::stoull(status_field(pid, "SigIgn"), nullptr, 16) & 0x7fffffffu, 0u);
  EXPECT_EQ(std::stoull(status_field(pid, "SigBlk"), nullptr, 16), 0u);
  child.close_stdin();
  EXPECT_EQ(child.wait_for(5s), ExitStatus{});
}

TEST(ChildSpawnTest, ChildrenSpawnedAtOnceFromTwoThreadsSeeOnlyTheirOwnPipes) {
  // Each cat runs until its stdin ends. Had one child inherited the other's pipe
  // ends, ending the first child's input would not end its output while the
  // second still runs.
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_mode = StreamMode::pipe;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::array<Child, 2> children;
    // Releases both threads together, so that the two spawns overlap and one may start while the
    // other's pipe ends are open.
    std::barrier start(2);
    {
      // The jthreads join at the end of this block, so both children are in place before the loop
      // below uses them. Each thread writes only its own element.
      std::array<std::jthread, 2> spawners;
      for (int i = 0; i < 2; ++i) {
        spawners[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          children[i] = spawn(spec);
        });
      }
    }
    // A leak might go one way only, so every other round ends the other child's input first.
    if (round % 2 == 1) std::swap(children[0], children[1]);
    for (Child& child : children) {
      ASSERT_FALSE(child.is_empty());
      ASSERT_TRUE(child.write_stdin("echo\n").has_value());
      child.close_stdin();
      // The other child still runs while the first is checked. A leaked write end in it would keep
      // this output from ending, and read_all would fail at its 2 s limit.
      EXPECT_EQ(read_all(child.stdout_pipe(), 2s), "echo\n");
      EXPECT_EQ(child.wait_for(2s), ExitStatus{});
    }
  }
}

// ---- the child's lifetime ------------------------------------------------------

TEST(ChildLifetimeTest, WaitsWithATimeoutAndSignalsTheGroup) {
  Child child = spawn(tool({"sleep"}));
  // A running child gives no status, neither to a poll nor to a wait that runs out, and can still
  // be waited for afterwards.
  EXPECT_EQ(child.try_wait(), std::nullopt);
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  child.terminate_group();
  // SIGTERM is signal 15, hence 128 + 15 = 143.
  EXPECT_EQ(child.wait_for(5s), (ExitStatus{.code = 143, .signaled = true, .signal = 15}));
  child.kill_group();  // harmless once the group is gone
}

TEST(ChildLifetimeTest, WritingToAChildThatClosedStdinIsAnError) {
  ChildSpec spec = tool({"close_stdin"});
  spec.stdin_mode = StreamMode::pipe;
  Child child = spawn(spec);
  std::array<char, 16> buffer;
  // Until the child has closed its stdin, a write would just go into the pipe and succeed. The
  // child's line is awaited first, so the write below cannot come too early.
  auto got = child.stdout_pipe().read_some(buffer, Clock::now() + 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(std::string(buffer.data(), *got), "ready\n");
  auto written = child.write_stdin("anyone there?\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "stdin_closed");
  child.kill_group();
  EXPECT_EQ(child.wait_for(5s), (ExitStatus{.code = 137, .signaled = true, .signal = 9}));

  // The same once the child has ended.
  ChildSpec ended;
  ended.program = "/bin/true";
  ended.stdin_mode = StreamMode::pipe;
  Child gone = spawn(ended);
  EXPECT_EQ(gone.wait_for(5s), ExitStatus{});
  EXPECT_EQ(gone.write_stdin("late\n").error().code, "stdin_closed");
  gone.close_stdin();
  // The error tells who closed the pipe: "stdin_closed" is the child's side, "stdin_not_open" is
  // this side.
  EXPECT_EQ(gone.write_stdin("later\n").error().code, "stdin_not_open");
}

TEST(ChildLifetimeTest, WritingWaitsForRoomButNotPastTheDeadline) {
  const std::string big(1 << 20, 'x');  // far more than a pipe holds

  // A child that never reads: what fits goes at once, even with the deadline passed,
  // then the wait for room ends at the deadline.
  ChildSpec idle = tool({"sleep"});
  idle.stdin_mode = StreamMode::pipe;
  Child stuck = spawn(idle);
  EXPECT_TRUE(stuck.write_stdin("fits\n", Clock::now() - 1s).has_value());
  // The pipe takes some of the mebibyte and then stays full, as the child never reads. Part of the
  // bytes are gone by then, but the Child can still be used.
  auto timed_out = stuck.write_stdin(big, Clock::now() + 200ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, "write_timed_out");

  // Without a deadline the wait ends when the reader goes.
  // (kill_group only reads the process id, which the write leaves alone.)
  std::thread killer([&stuck] {
    // Gives the write below time to fill the pipe and block before its reader is killed.
    std::this_thread::sleep_for(100ms);
    stuck.kill_group();
  });
  auto closed = stuck.write_stdin(big);
  // Joined before the assertion, which may leave the test: destroying a std::thread that is still
  // joinable ends the whole program.
  killer.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, "stdin_closed");
  EXPECT_EQ(stuck.wait_for(5s), (ExitStatus{.code = 137, .signaled = true, .signal = 9}));

  // A child that reads takes all of it, however often the pipe fills.
  ChildSpec reader;
  reader.program = "/bin/cat";
  reader.stdin_mode = StreamMode::pipe;
  // cat copies what it reads to stdout. Nobody reads that here, so a pipe would fill up and stop
  // cat from reading its stdin.
  reader.stdout_mode = StreamMode::null;
  Child cat = spawn(reader);
  EXPECT_TRUE(cat.write_stdin(big + big + big, Clock::now() + 30s).has_value());
  cat.close_stdin();
  EXPECT_EQ(cat.wait_for(5s), ExitStatus{});
}

TEST(ChildLifetimeTest, ReadingHasADeadlineAndAnEnd) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_mode = StreamMode::pipe;
  Child child = spawn(spec);
  PipeReader out = child.take_stdout();
  // Taking the pipe leaves a closed reader behind, while stdin and waiting still work through the
  // Child.
  EXPECT_FALSE(child.stdout_pipe().is_open());
  std::array<char, 16> buffer;
  auto nothing = out.read_some(buffer, Clock::now() + 50ms);
  ASSERT_FALSE(nothing.has_value());
  // The timeout does not use up the stream: the same reader gets "hi" below.
  EXPECT_EQ(nothing.error().code, "read_timed_out");
  ASSERT_TRUE(child.write_stdin("hi").has_value());
  child.close_stdin();
  EXPECT_EQ(read_all(out), "hi");
  EXPECT_EQ(out.read_some(buffer), 0u) << "the end stays the end";
}

TEST(ChildLifetimeTest, DestroyingAnUnwaitedChildKillsItsGroupAndReapsIt) {
  TempFolder folder;
  const fs::path pid_file = folder.path() / "grandchild";
  // The shell waits for its background sleep, so only a kill ends it soon.
  Child child = spawn(shell(R"(/bin/sleep 30 & echo $! > "$1.tmp" && /bin/mv "$1.tmp" "$1"; wait)",
                            {"sh", pid_file.string()}));
  ProcessId child_id = child.id();
  // The script writes the id under a temporary name and then renames it, so once the file exists
  // it holds the whole id.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  ProcessId grandchild_id = std::stoll(read_text(pid_file));
  ASSERT_FALSE(has_ended(grandchild_id));

  // The Child is moved into another thread and destroyed there, so that a destructor that waits
  // for the shell shows as a failure after 5 s. Without a kill the shell would last as long as its
  // 30 s sleep.
  auto destroyed = std::async(std::launch::async, [doomed = std::move(child)]() mutable {
    Child last_owner = std::move(doomed);
  });
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready) << "the destructor waited for it";
  destroyed.wait();
  // The state must be 0 at once, without polling: a zombie would still show Z. The grandchild
  // below may take longer and may remain a zombie for a while, so it is polled with has_ended.
  EXPECT_EQ(process_state(child_id), 0) << "killed and reaped before the destructor returned";
  EXPECT_TRUE(eventually([&] { return has_ended(grandchild_id); }));
}

TEST(ChildLifetimeTest, ForgottenChildrenAreReaped) {
  // A zombie keeps its /proc entry, so the entry vanishing means it was reaped.
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.stdin_mode = StreamMode::pipe;
  Child running = spawn(spec);
  ProcessId running_id = running.id();
  running.forget();  // closes its stdin, so cat ends after this
  EXPECT_TRUE(running.is_empty());

  auto detached = spawn_detached(tool({"exit", "0"}));
  ASSERT_TRUE(detached.has_value());

  // Compares with 0 instead of calling has_ended, which would accept the unreaped zombie this test
  // is meant to rule out.
  EXPECT_TRUE(eventually([&] { return process_state(running_id) == 0; }));
  EXPECT_TRUE(eventually([&] { return process_state(*detached) == 0; }));
}

// Run in a process of its own: once the exit has begun, no child starts again.
TEST(ChildLifetimeDeathTest, TheExitEndsEveryChildGroupAndRefusesNewOnes) {
  // In this style the death test runs the test binary again instead of only forking, so the
  // statement below starts in a fresh process. The refusal to start children therefore stays out
  // of the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  const fs::path pid_file = folder.path() / "grandchild";
  // Exit codes 2 to 5 tell which step failed: the set-up, the end of the owned child, the end of
  // the grandchild and the detached child, or the refusal of a late start. _Exit skips
  // destructors, so no Child cleans up on the way out and hides a process that was left running.
  EXPECT_EXIT(
      {
        Child waited =
            spawn(shell(R"(/bin/sleep 30 & echo $! > "$1.tmp" && /bin/mv "$1.tmp" "$1"; wait)",
                        {"sh", pid_file.string()}));
        auto forgotten = spawn_detached(shell("/bin/sleep 30"));
        if (!forgotten || !eventually([&] { return fs::exists(pid_file); })) std::_Exit(2);
        const ProcessId grandchild = std::stoll(read_text(pid_file));
        end_children_for_exit();
        if (!waited.wait_for(5s)) std::_Exit(3);
        if (!eventually([&] { return has_ended(grandchild) && has_ended(*forgotten); })) {
          std::_Exit(4);
        }
        auto late = spawn_child(shell("exit 0"));
        std::_Exit(!late && late.error().code == "program_exiting" ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildLifetimeTest, MovingAChildMovesOwnership) {
  Child first = spawn(tool({"sleep"}));
  ProcessId id = first.id();
  Child second = std::move(first);
  // The source must be empty after the move; otherwise both objects would own one process, and the
  // first destructor would kill the child of the second.
  EXPECT_TRUE(first.is_empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.id(), id);
  Child third = spawn(tool({"sleep"}));
  ProcessId replaced = third.id();
  third = std::move(second);  // the child third held is killed and reaped
  // Checked without polling, since the assignment has to reap the old child before it returns.
  EXPECT_EQ(process_state(replaced), 0);
  EXPECT_EQ(third.id(), id);
  third.kill_group();
  EXPECT_EQ(third.wait().signal, 9);
}

// ---- finding programs ------------------------------------------------------------

TEST(FindProgramTest, SearchesOnlyTheListedAbsoluteFolders) {
  TempFolder root;
  const fs::path first = root.path() / "first";
  const fs::path second = root.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto make = [](const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  };
  make(first / "tool", false);             // not executable: skipped
  fs::create_directory(first / "folder");  // executable folder: skipped
  make(second / "tool", true);
  make(second / "folder", true);
  // A link to an executable file counts, and the answer is the path of the link, not of its
  // target.
  fs::create_symlink(second / "tool", first / "linked");

  const std::string f = first.string();
  const std::string s = second.string();
  struct Case {
    std::string name, path_list;
    std::optional<fs::path> expected;
  };
  // The empty entries around the colons are passed over, and so is the relative entry, although it
  // leads to the folder that holds the tool. "second/tool" does exist below the root but is
  // refused because a name may not contain a slash. An empty name and ".." are no file names
  // either.
  for (const Case& c : std::vector<Case>{
           {"tool", f + ":" + s, second / "tool"},
           {"tool", "::" + f + "::" + s + ":", second / "tool"},
           {"folder", f + ":" + s, second / "folder"},
           {"linked", f + ":" + s, first / "linked"},
           {"tool", f, std::nullopt},
           {"tool", "", std::nullopt},
           {"tool", fs::relative(second).string() + ":" + f, std::nullopt},
           {"absent", f + ":" + s, std::nullopt},
           {"second/tool", root.path().string(), std::nullopt},
           {"", s, std::nullopt},
           {"..", f, std::nullopt},
       }) {
    SCOPED_TRACE(c.name + " in " + c.path_list);
    EXPECT_EQ(find_program(c.name, c.path_list), c.expected);
  }
  // A listed folder that does not exist is passed over and the search goes on with the next.
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), fs::path("/bin/sh"));
}

}  // namespace
}  // namespace tesselin::platform
