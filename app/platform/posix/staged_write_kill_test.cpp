// The staged writer against a real crash, and the bounded reader against a real FIFO.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/testing/temp_folder.h"

extern "C" char** environ;

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using for_testing::read_text;
using for_testing::write_text;

class FilesPosixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  // Starts the writer child with its standard output on a pipe we read.
  void start_writer(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<std::string> args = {TESSELIN_TEST_BIN_DIR "/files_staged_writer"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int spawned = ::posix_spawn(&child_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    output_ = pipe_ends[0];
    ASSERT_EQ(spawned, 0) << argv[0];
  }

  // The child's first line, or what it printed before the deadline or its end.
  std::string first_line(std::chrono::milliseconds deadline) {
    std::string text;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{output_, POLLIN, 0};
      int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      char buffer[256];
      ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  int kill_writer() {
    int status = 0;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return status;
  }

  for_testing::TempFolder tmp_{"tesselin-kill"};
  fs::path root_ = tmp_.path();
  pid_t child_ = -1;
  int output_ = -1;
};

struct KillCase {
  const char* name;
  std::optional<std::string> temporary_name;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class StagedWriteKillTest : public FilesPosixTest,
                            public ::testing::WithParamInterface<KillCase> {};

TEST_P(StagedWriteKillTest, AKillBeforeTheRenameLeavesTheOldContentWhole) {
  const fs::path target = root_ / "store.json";
  std::string old_content;
  for (int line = 0; line < 4000; ++line) old_content += "old line " + std::to_string(line) + "\n";
  write_text(target, old_content);
  const std::size_t new_size = 8 << 20;

  std::vector<std::string> arguments = {target.string(), std::to_string(new_size)};
  if (GetParam().temporary_name) arguments.push_back(*GetParam().temporary_name);
  ASSERT_NO_FATAL_FAILURE(start_writer(arguments));
  ASSERT_EQ(first_line(30s), "before_rename\n");
  int status = kill_writer();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_TRUE(read_text(target) == old_content) << "the target was touched";
  // The killed run's temporary file holds the whole new content, synced before the stop.
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path() != target) leftovers.push_back(entry.path());
  }
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(fs::file_size(leftovers[0]), new_size);

  StagedWriteOptions options;
  options.temporary_name = GetParam().temporary_name;
  ASSERT_TRUE(write_file_staged(target, "after the crash", options).has_value());
  EXPECT_EQ(read_text(target), "after the crash");
  if (GetParam().temporary_name) {
    EXPECT_FALSE(fs::exists(leftovers[0])) << "a named leftover is cleared by the next write";
  }
}

INSTANTIATE_TEST_SUITE_P(Names, StagedWriteKillTest,
                         ::testing::Values(KillCase{"unique", std::nullopt},
                                           KillCase{"exact", "store.json.tmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unique temporary files of store.json beside it.
std::vector<std::string> temporaries_of_store(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".store.json.") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST_F(FilesPosixTest, UniqueTemporariesOfKilledWritersDoNotPileUp) {
  const fs::path target = root_ / "store.json";
  write_text(target, "first");
  for (int round = 0; round < 12; ++round) {
    ASSERT_NO_FATAL_FAILURE(start_writer({target.string(), std::to_string(64 << 10)}));
    ASSERT_EQ(first_line(30s), "before_rename\n") << "round " << round;
    kill_writer();
    // Each writer clears what the ones before it left; only the last one's file is here.
    EXPECT_EQ(temporaries_of_store(root_).size(), 1u) << "round " << round;
  }
  EXPECT_EQ(read_text(target), "first");

  // What the sweep must leave alone: other names, a link of the right shape (and what
  // it points to), a fresh file of a live process (pid 1), and a file of this process,
  // whose writer may still be at work on another thread, however old.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  write_text(elsewhere / "kept", "kept");
  const std::string own = ".store.json." + std::to_string(::getpid()) + ".7.tmp";
  const std::vector<std::string> kept = {"store.json.99999999.1.tmp", ".store.json.tmp",
                                         ".store.json.x.1.tmp",       ".store.json.1.2.3.tmp",
                                         ".store.json.1.tmp",         ".other.json.99999999.1.tmp",
                                         ".store.json.1.5.tmp",       own,
                                         ".store.json.99999998.1.tmp"};
  for (const auto& name : kept) {
    if (name != ".store.json.99999998.1.tmp") write_text(root_ / name, "kept");
  }
  fs::create_symlink(elsewhere / "kept", root_ / ".store.json.99999998.1.tmp");
  const auto long_ago = fs::file_time_type::clock::now() - 2h;
  fs::last_write_time(root_ / own, long_ago);
  // What it must take: a file of a process that is gone, and a stale one of a live pid.
  const std::vector<std::string> swept = {".store.json.99999999.1.tmp", ".store.json.1.6.tmp"};
  for (const auto& name : swept) write_text(root_ / name, "stale");
  fs::last_write_time(root_ / ".store.json.1.6.tmp", long_ago);

  ASSERT_TRUE(write_file_staged(target, "last").has_value());
  EXPECT_EQ(read_text(target), "last");
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / name))) << name;
  EXPECT_EQ(read_text(elsewhere / "kept"), "kept");
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(root_ / name)) << name;
  EXPECT_THAT(temporaries_of_store(root_),
              ::testing::UnorderedElementsAre(".store.json.99999998.1.tmp", ".store.json.1.2.3.tmp",
                                              ".store.json.1.tmp", ".store.json.1.5.tmp",
                                              ".store.json.x.1.tmp", ".store.json.tmp", own));
}

TEST_F(FilesPosixTest, BoundedReadOfAFifoNeitherBlocksNorReads) {
  const fs::path fifo = root_ / "planted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_file_bounded(fifo, 1024); });
  if (reading.wait_for(10s) != std::future_status::ready) {
    // Release the blocked open so the test can end, then fail.
    int unblock = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    reading.wait();
    if (unblock >= 0) ::close(unblock);
    FAIL() << "reading a FIFO blocked";
  }
  auto result = reading.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "file_not_regular");

  // Nor may the staged writer replace one.
  EXPECT_EQ(write_file_staged(fifo, "x").error().code, "file_not_regular");
}

}  // namespace
}  // namespace tesselin::platform
