/*
 * Raises panics inside platform::run_guarded and compares the lines the trace leaves in a
 * temporary file with what the hook behind it received. The fixture puts a recording hook in force
 * first, so install() stacks the trace in front of it and one panic can be seen at both ends. A
 * test calls install() before it panics, then reads the file back through lines_of() or
 * read_text(). Panics on other threads are joined before the file is read. The last test lets an
 * exception end a forked child process and reads the child's line from the parent.
 */
#include "shell/native_panic_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/panic_boundary.h"
#include "platform/testing/temp_folder.h"
#include "support/check.h"
#include "support/json_reader.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fixed answer from the clock lets a whole line be compared byte for byte.
constexpr char kAt[] = "2025-01-01T00:00:00.000Z";

// Installs the trace in front of a recording hook for one test, and puts back the hook
// that was in force before.
class NativePanicTraceTest : public ::testing::Test {
 protected:
  // The recording hook captures this, so it may be in force only while the fixture lives. before_
  // is the last member declared, which means the mutex and the vector already exist when the hook
  // goes in.
  NativePanicTraceTest()
      : before_(platform::set_panic_hook([this](const platform::PanicInfo& info) {
          // Panics arrive from several threads at once in the concurrent test, so the vector is
          // guarded.
          std::lock_guard lock(mutex_);
          reached_previous_.push_back(info);
        })) {}
  // The context belongs to the thread, not to the fixture, and would otherwise carry over into the
  // next test on this thread. Restoring the hook in the destructor body takes the recorder out of
  // force before the members it uses are destroyed.
  ~NativePanicTraceTest() override {
    clear_panic_context();
    platform::set_panic_hook(before_);
  }

  void install(const fs::path& file) {
    install_native_panic_trace(file, [] { return std::string(kAt); });
  }

  // Returns a copy made under the lock, so callers can inspect it while other threads may still
  // report.
  std::vector<platform::PanicInfo> reached_previous() {
    std::lock_guard lock(mutex_);
    return reached_previous_;
  }

  // Every line of the trace, each parsed strictly; fails the test on a line that is not
  // one JSON object or on text after the last line feed.
  static std::vector<nlohmann::json> lines_of(const fs::path& file) {
    const std::string text = read_text(file);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = support::parse_json_strict(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      // A line that fails to parse is left out, so later indexes shift; tests assert the size
      // before they index.
      if (parsed) lines.push_back(std::move(*parsed));
    }
    return lines;
  }

  // Runs `before` and then one panic on a fresh thread, which starts without a context. An empty
  // name leaves the thread unnamed and a null `before` is skipped. The join keeps the captured
  // references valid and means the report is finished when this returns.
  static void panic_on_a_thread(const std::string& name, const std::function<void()>& before) {
    std::thread([&] {
      if (!name.empty()) platform::set_current_thread_name(name);
      if (before) before();
      platform::run_guarded("task", [] { support::panic("on a thread"); });
    }).join();
  }

  platform::for_testing::TempFolder tmp_{"tesselin-panic-trace"};
  // Built from tmp_, so it has to stay declared after it.
  fs::path file_ = tmp_ / "native-panics.jsonl";

 private:
  std::mutex mutex_;
  std::vector<platform::PanicInfo> reached_previous_;
  platform::PanicHook before_;
};

TEST_F(NativePanicTraceTest, WritesOneCompactLineInKeyOrderThenReportsOn) {
  install(file_);
  std::thread([] {
    platform::set_current_thread_name("turn worker");
    set_panic_context({"journey-1", "run-2", "turn-3"});
    platform::run_guarded("task", [] { support::panic("the \"turn\" broke"); });
  }).join();

  const auto reports = reached_previous();
  ASSERT_EQ(reports.size(), 1u);
  const platform::PanicInfo& info = reports[0];
  EXPECT_EQ(info.message, "the \"turn\" broke");
  // Taken from the recorded report instead of being written out, so moving the panic call within
  // this source does not break the comparison.
  const std::string location =
      info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  EXPECT_THAT(location, HasSubstr("native_panic_trace_test.cpp:"));
  // Comparing the raw text pins what parsing would hide: the key order, the absence of spaces, the
  // escaped quotes and the closing line feed.
  EXPECT_EQ(read_text(file_), std::string("{\"at\":\"") + kAt +
                                  "\",\"journeyId\":\"journey-1\",\"location\":\"" + location +
                                  "\",\"payload\":\"the \\\"turn\\\" broke\",\"runId\":\"run-2\","
                                  "\"schemaVersion\":1,\"thread\":\"turn worker\","
                                  "\"truncated\":false,\"turnId\":\"turn-3\"}\n");
}

// The limit counts characters, not bytes. 2048 euro signs take 3 * 2048 = 6144 bytes and must pass
// whole, while 2049 take 6147 bytes and are cut back to 6144, never inside a character.
TEST_F(NativePanicTraceTest, PayloadsAreCutAtTwoThousandFortyEightCharacters) {
  install(file_);
  std::string euro;
  for (int i = 0; i < 2049; ++i) euro += "\u20ac";
  struct Case {
    const char* name;
    std::string message;
    std::string payload;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"2048 ASCII", std::string(2048, 'a'), std::string(2048, 'a'), false},
      {"2049 ASCII", std::string(2049, 'a'), std::string(2048, 'a'), true},
      {"2048 three-byte", euro.substr(0, 3 * 2048), euro.substr(0, 3 * 2048), false},
      {"2049 three-byte", euro, euro.substr(0, 3 * 2048), true},
  };
  for (const Case& c : cases) {
    platform::run_guarded("task", [&] { throw std::runtime_error(c.message); });
  }
  // One line per case in the order they were thrown, so line i belongs to case i.
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i]["payload"], cases[i].payload);
    EXPECT_EQ(lines[i]["truncated"], cases[i].truncated);
  }
  // The report that follows still gets the whole message.
  EXPECT_EQ(reached_previous().back().message, euro);
}

TEST_F(NativePanicTraceTest, APayloadThatIsNotTextIsNamedAsSuch) {
  install(file_);
  // An int offers no text, so the line carries a fixed phrase, whereas the thrown std::string
  // below is used as it is.
  platform::run_guarded("task", [] { throw 42; });
  platform::run_guarded("task", [] { throw std::string("owned text"); });
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["payload"], "<panic payload was not a string>");
  EXPECT_EQ(lines[0]["truncated"], false);
  // A thrown value brings no source position with it, unlike support::panic, so the location is a
  // placeholder in the same file:line:column shape.
  EXPECT_EQ(lines[0]["location"], "<unknown>:0:0");
  EXPECT_EQ(lines[1]["payload"], "owned text");
}

TEST_F(NativePanicTraceTest, ThreadNameAndContextAppearOnlyWhenTheThreadHasThem) {
  install(file_);
  panic_on_a_thread("", nullptr);
  // A context set on this thread is not another thread's.
  set_panic_context({"j-main", "r-main", "t-main"});
  panic_on_a_thread("reader", nullptr);
  // The second context replaces the first as a whole, so the line must show j2, r2 and t2.
  panic_on_a_thread("worker", [] {
    set_panic_context({"j1", "r1", "t1"});
    set_panic_context({"j2", "r2", "t2"});
  });
  panic_on_a_thread("worker", [] {
    set_panic_context({"j1", "r1", "t1"});
    clear_panic_context();
  });

  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 4u);
  // nlohmann::json keeps object keys sorted, so this list shows which keys are present, not their
  // order in the file.
  auto keys = [](const nlohmann::json& line) {
    std::vector<std::string> names;
    for (const auto& [key, value] : line.items()) names.push_back(key);
    return names;
  };
  EXPECT_THAT(keys(lines[0]),
              ElementsAre("at", "location", "payload", "schemaVersion", "truncated"));
  EXPECT_THAT(keys(lines[1]),
              ElementsAre("at", "location", "payload", "schemaVersion", "thread", "truncated"));
  EXPECT_EQ(lines[1]["thread"], "reader");
  EXPECT_EQ(lines[2]["journeyId"], "j2");
  EXPECT_EQ(lines[2]["runId"], "r2");
  EXPECT_EQ(lines[2]["turnId"], "t2");
  EXPECT_THAT(keys(lines[3]),
              ElementsAre("at", "location", "payload", "schemaVersion", "thread", "truncated"));

  // And the context stays with the thread that set it.
  platform::run_guarded("task", [] { support::panic("on the main thread"); });
  EXPECT_EQ(lines_of(file_).back()["turnId"], "t-main");
  clear_panic_context();
  platform::run_guarded("task", [] { support::panic("after clearing"); });
  EXPECT_FALSE(lines_of(file_).back().contains("journeyId"));
}

TEST_F(NativePanicTraceTest, AMissingFolderIsCreatedWithItsParents) {
  // Neither "data" nor "io.example" exists yet, so both levels have to be made. The second panic
  // then shows that a later line is added after the first.
  const fs::path file = tmp_ / "data" / "io.example" / "native-panics.jsonl";
  install(file);
  platform::run_guarded("task", [] { support::panic("first"); });
  platform::run_guarded("task", [] { support::panic("second"); });
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["payload"], "second");
}

TEST_F(NativePanicTraceTest, ATraceThatCannotBeWrittenStillReachesThePreviousHook) {
  // Three ways to be unwritable: a link to an ordinary file, a folder at the trace's own path, and
  // a plain file where the parent folder should be.
  write_text(tmp_ / "elsewhere", "kept");
  fs::create_symlink(tmp_ / "elsewhere", tmp_ / "linked.jsonl");
  fs::create_directory(tmp_ / "folder.jsonl");
  write_text(tmp_ / "blocker", "");
  std::vector<fs::path> unwritable = {tmp_ / "linked.jsonl", tmp_ / "folder.jsonl",
                                      tmp_ / "blocker" / "native-panics.jsonl"};
  for (const fs::path& file : unwritable) {
    SCOPED_TRACE(file.string());
    // The recorder keeps reports from earlier rounds, so each round checks for growth by exactly
    // one.
    const std::size_t before = reached_previous().size();
    install(file);
    // run_guarded answers false when the body panicked, and a lost line does not change that.
    EXPECT_FALSE(platform::run_guarded("task", [] { support::panic("lost line"); }));
    ASSERT_EQ(reached_previous().size(), before + 1);
    EXPECT_EQ(reached_previous().back().message, "lost line");
  }
  // The failed writes must leave no mark: the link was neither followed nor replaced, and the
  // folder and the blocking file are still empty.
  EXPECT_EQ(read_text(tmp_ / "elsewhere"), "kept");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "linked.jsonl"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "folder.jsonl"));
  EXPECT_EQ(read_text(tmp_ / "blocker"), "");
}

TEST_F(NativePanicTraceTest, AReadOnlyTraceIsLeftAsItWas) {
  write_text(file_, "earlier\n");
  fs::permissions(file_, fs::perms::owner_read);
  // Some users, such as root, can open the file despite its mode. The probe opens for append and
  // writes nothing, so the content stays as it was, and the write permission is put back before
  // skipping.
  if (std::ofstream(file_, std::ios::app).good()) {
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    GTEST_SKIP() << "file permissions do not bind this user";
  }
  install(file_);
  platform::run_guarded("task", [] { support::panic("lost line"); });
  EXPECT_EQ(reached_previous().size(), 1u);
  EXPECT_EQ(read_text(file_), "earlier\n");
}

TEST_F(NativePanicTraceTest, ConcurrentPanicsEachLeaveOneWholeLine) {
  install(file_);
  // 8 threads with 50 panics each must leave 400 lines.
  constexpr int kThreads = 8;
  constexpr int kPanics = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      platform::set_current_thread_name("panicker " + std::to_string(t));
      for (int i = 0; i < kPanics; ++i) {
        // Long payloads make a torn line show as invalid JSON.
        const std::string message = std::to_string(t) + "/" + std::to_string(i) + " " +
                                    std::string(1500, static_cast<char>('a' + t));
        // The message is a little over 1500 characters, below the 2048 limit, so no payload is
        // cut. Thread 3 at i = 7 sends "3/7 " followed by 1500 times 'd'.
        platform::run_guarded("task", [&] { throw std::runtime_error(message); });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPanics));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& line : lines) {
    const std::string thread = line.at("thread");
    // "panicker 3" gives 3, and the payload must then start with "3/", which shows that name and
    // payload on one line come from the same thread.
    const int t = std::stoi(thread.substr(std::string("panicker ").size()));
    ASSERT_EQ(line.at("payload").get<std::string>().rfind(std::to_string(t) + "/", 0), 0u);
    ++per_thread[static_cast<std::size_t>(t)];
  }
  // The total alone would accept 51 lines from one thread and 49 from another.
  EXPECT_THAT(per_thread, ::testing::Each(kPanics));
}

// An exception escaping a thread that no boundary guards ends the process; its line is
// written before the terminate handler that was in force reports it.
TEST_F(NativePanicTraceTest, AnExceptionThatEscapesAThreadIsTracedBeforeTheProcessEnds) {
  // The "fast" style forks and runs the statement directly, so the child writes to this fixture's
  // file_. The "threadsafe" style would run the test again from its start in a new process with a
  // fixture of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  // install() runs only in the child, so the parent's hooks stay untouched. The expected text is
  // what the libstdc++ terminate handler prints to stderr, which shows that the earlier handler
  // still ran.
  EXPECT_DEATH(
      {
        install(file_);
        std::thread([] {
          platform::set_current_thread_name("unguarded");
          throw std::runtime_error("escaped");
        }).join();
      },
      "terminate called after throwing");
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["payload"], "escaped");
  EXPECT_EQ(lines[0]["thread"], "unguarded");
  EXPECT_EQ(lines[0]["at"], kAt);
}

}  // namespace
}  // namespace tesselin::shell
