/*
 * Exercises the briefing code without a host. The answer check gets hand-made JSON, the tool
 * runner gets real /bin/sh scripts in place of the companion's command line, and the write gets a
 * Fake that scripts its reads and its tool and counts both. The counts show what was never
 * reached, such as a tool that must not run. A shell is needed, and the test of the time limit
 * looks into /proc.
 */
#include "journeys/journey_briefing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using ::testing::UnorderedElementsAre;

TEST(BriefingAnswer, TakesTheFourTextsOfTheJourneyAskedFor) {
  // The extra member is there to be ignored; only the four texts are required.
  const json good = {
      {"id", "trip"}, {"name", "Trip"}, {"content", "# Trip"}, {"updatedAt", "t1"}, {"extra", 1}};
  auto read = read_journey_briefing_answer(good, "trip");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->content, "# Trip");
  EXPECT_EQ(briefing_to_json(*read, true).dump(),
            R"({"content":"# Trip","id":"trip","name":"Trip","updatedAt":"t1","written":true})");

  // Collects 12 answers to refuse: two that are no objects, each of the four members once missing
  // and once a number, an empty id and another Journey's id.
  std::vector<json> refused = {json::array(), json("x")};
  for (const char* key : {"id", "name", "content", "updatedAt"}) {
    json missing = good;
    missing.erase(key);
    refused.push_back(missing);
    json number = good;
    number[key] = 5;
    refused.push_back(number);
  }
  json empty_id = good;
  empty_id["id"] = "";
  refused.push_back(empty_id);
  // Another Journey's briefing is never shown as this one's.
  json other = good;
  other["id"] = "work";
  refused.push_back(other);
  for (const auto& answer : refused) {
    auto outcome = read_journey_briefing_answer(answer, "trip");
    ASSERT_FALSE(outcome) << answer.dump();
    EXPECT_EQ(outcome.error(), kBriefingAnswerInvalid);
  }
}

// A tool made of a shell script; `script` sees the text on its standard input.
platform::ChildSpec shell_tool(const std::string& script) {
  // Only the input is set to a pipe here; the other streams keep the defaults of ChildSpec.
  platform::ChildSpec tool;
  tool.program = "/bin/sh";
  tool.args = {"-c", script};
  tool.stdin_mode = platform::StreamMode::pipe;
  return tool;
}

// Content and limits have defaults, so a case that is only about the exit or the error stream
// needs no more than its script.
std::optional<std::string> run(const std::string& script, std::string_view content = "text",
                               BriefingToolLimits limits = {}) {
  return run_briefing_tool(shell_tool(script), content, limits);
}

TEST(BriefingTool, ItsStandardInputIsTheWholeText) {
  TempFolder folder;
  // More than a Linux pipe usually holds (64 KiB), so the write has to go on while the tool reads.
  // The two-byte letter at the end and the missing last newline show that the text arrives byte
  // for byte.
  const std::string text = std::string(300'000, 'x') + "\nlast line é";
  EXPECT_EQ(run("cat > '" + (folder / "got").string() + "'", text), std::nullopt);
  EXPECT_EQ(read_text(folder / "got"), text);
}

TEST(BriefingTool, ARefusalIsTheFirstLineWithTextOfItsErrorStream) {
  struct Case {
    std::string script;
    std::string error;
  };
  // An empty `error` stands for success. "Error: early" and its newline are 13 bytes: 20,000
  // blanks after it push it out of the 16,384 kept, while 13 + 16,000 = 16,013 still fit. The last
  // script would hang on a full pipe if nobody read its output.
  const std::vector<Case> cases = {
      {"printf '\\n  \\r\\nError: Error: no such Journey \\r\\nmore\\n' >&2; exit 1",
       "Ostrel refused to write the briefing: no such Journey"},
      {"printf '  \\n\\n' >&2; exit 3", "Ostrel refused to write the briefing (exit code: 3)."},
      {"exit 255", "Ostrel refused to write the briefing (exit code: 255)."},
      {"kill -9 $$", "Ostrel refused to write the briefing (signal: 9)."},
      // Only the last 16 KiB are kept: a reason before them is lost.
      {"echo 'Error: early' >&2; head -c 20000 /dev/zero | tr '\\0' ' ' >&2; exit 2",
       "Ostrel refused to write the briefing (exit code: 2)."},
      {"echo 'Error: early' >&2; head -c 16000 /dev/zero | tr '\\0' ' ' >&2; exit 2",
       "Ostrel refused to write the briefing: early"},
      // Its output is read and dropped, however much there is.
      {"head -c 1000000 /dev/zero; exit 0", ""},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.script);
    EXPECT_EQ(outcome.value_or(""), c.error) << c.script;
  }
}

TEST(BriefingTool, AProgramThatCannotStartIsNamed) {
  platform::ChildSpec tool = shell_tool("");
  tool.program = "/nonexistent/node";
  const auto outcome = run_briefing_tool(tool, "x", {});
  // Only the beginning of the sentence is compared, as the rest comes from the platform's own
  // error.
  ASSERT_TRUE(outcome);
  EXPECT_THAT(*outcome,
              ::testing::StartsWith("Tesselin could not run Ostrel to write the briefing: "));
}

TEST(BriefingTool, OverItsTimeTheWholeGroupIsKilledAndItsReadersJoined) {
  TempFolder folder;
  const auto pid_file = (folder / "grandchild").string();
  // A grandchild that holds both pipes open, and a tool that never reads its input.
  const std::string script = "sleep 300 & echo $! > '" + pid_file + "'; exec sleep 300";
  // Time enough for the script to name its grandchild before it is stopped.
  const BriefingToolLimits limits{.time_limit = std::chrono::seconds(2),
                                  .poll_interval = std::chrono::milliseconds(20),
                                  .reader_grace = std::chrono::milliseconds(200)};
  const auto started = std::chrono::steady_clock::now();
  // One MiB that nobody reads fills the pipe, so the write itself runs into the time limit before
  // the tool is watched at all.
  const auto outcome = run(script, std::string(1 << 20, 'x'), limits);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.value_or(""),
            "Ostrel took more than 2 s to write the briefing, so Tesselin stopped it.");
  // Bounded by the limit and the graces, not by the children's minutes.
  EXPECT_LT(took, std::chrono::seconds(30));
  // Written by the script before it turns into the long sleep, so the file can be read once the
  // run is over.
  const int grandchild = std::stoi(read_text(pid_file));
  // Reaped by nobody here, so it may linger as a zombie; it must not be running.
  EXPECT_TRUE(platform::for_testing::eventually([grandchild] {
    // In /proc the state letter follows the program's name in parentheses, so ") Z " marks a
    // zombie. The check is repeated because a killed process may take a moment to go.
    const fs::path status = "/proc/" + std::to_string(grandchild) + "/stat";
    return !fs::exists(status) || read_text(status).find(") Z ") != std::string::npos;
  }));
}

// The write, with reads and a tool of the test's own.
struct Fake {
  // The answers by read number; reads beyond the end get the last one again. It must not be empty,
  // or the first successful read throws.
  std::vector<JourneyBriefing> reads;
  std::vector<std::string> read_failures;  // by read number, "" for none
  std::string tool_script = "exit 0";
  std::optional<std::string> tool_failure;
  // Counts failed reads as well, so a test can tell "not asked" from "asked and refused".
  int reads_made = 0;
  int tools_made = 0;

  BriefingWriteServices services() {
    // Both functions hold a pointer to this Fake, so it has to stay in place and alive while the
    // services are used.
    return {
        .reread = [this]() -> support::Result<JourneyBriefing, std::string> {
          const int at = reads_made++;
          if (at < static_cast<int>(read_failures.size()) && !read_failures[at].empty()) {
            return std::unexpected(read_failures[at]);
          }
          // A failed read uses up its number too: with failures {"", "gone"} the first read takes
          // entry 0 and the second never gets here.
          return reads.at(std::min<std::size_t>(at, reads.size() - 1));
        },
        .tool = [this]() -> support::Result<platform::ChildSpec, std::string> {
          // Counted before the failure is given, so a tool that could not be prepared counts as
          // asked for.
          ++tools_made;
          if (tool_failure) return std::unexpected(*tool_failure);
          return shell_tool(tool_script);
        },
    };
  }
};

// Id and name are fixed. The default time "t1" is the one outcome_of expects by default, so such a
// write passes the check for a newer version.
JourneyBriefing briefing(std::string content, std::string updated_at = "t1") {
  return {"trip", "Trip", std::move(content), std::move(updated_at)};
}

Fake fake(std::vector<JourneyBriefing> reads, std::string tool_script = "exit 0",
          std::vector<std::string> read_failures = {},
          std::optional<std::string> tool_failure = std::nullopt) {
  Fake made;
  made.reads = std::move(reads);
  made.tool_script = std::move(tool_script);
  made.read_failures = std::move(read_failures);
  made.tool_failure = std::move(tool_failure);
  return made;
}

std::string outcome_of(Fake& fake, std::string_view content, std::string_view expected = "t1") {
  // Uses the default limits; success and failure come back as one string, so a case needs just one
  // comparison.
  auto written = write_journey_briefing_with_cli(fake.services(), content, expected);
  return written ? written->dump() : "error: " + written.error();
}

TEST(BriefingWrite, RefusesBeforeRunningAnything) {
  Fake blank = fake({briefing("old")});
  EXPECT_EQ(outcome_of(blank, " \n\t\r\n "), "error: A briefing cannot be empty.");
  // Blank text is refused before even the first read.
  EXPECT_EQ(blank.reads_made, 0);

  Fake stale = fake({briefing("old", "t2")});
  EXPECT_EQ(outcome_of(stale, "new", "t1 "), "error: " + std::string(kBriefingChanged));
  EXPECT_EQ(stale.tools_made, 0);

  // The text is already there, so this is a success with `written` false and the tool is not asked
  // for.
  Fake same = fake({briefing("same")});
  EXPECT_EQ(outcome_of(same, "same"),
            R"({"content":"same","id":"trip","name":"Trip","updatedAt":"t1","written":false})");
  EXPECT_EQ(same.tools_made, 0);

  // The first read fails, and its error is handed on unchanged.
  Fake unreadable = fake({briefing("x")}, "exit 0", {"Ostrel is not running."});
  EXPECT_EQ(outcome_of(unreadable, "new"), "error: Ostrel is not running.");
  EXPECT_EQ(unreadable.tools_made, 0);
}

TEST(BriefingWrite, TheReadBackDecides) {
  struct Case {
    std::string name;
    Fake fake;
    std::string outcome;
  };
  // The time "t2" exists only in the second read, so a match proves that the answer is built from
  // the read-back and not from the first read.
  const std::string kWritten =
      R"({"content":"new","id":"trip","name":"Trip","updatedAt":"t2","written":true})";
  const std::string kLocked = "echo 'Error: locked' >&2; exit 1";
  const std::string kMissing = "Tesselin is missing its Ostrel host runtime. Reinstall the app.";
  // The cases pair a clean run, a refusal or a tool that cannot be prepared with a second read
  // that holds the new text, holds the old one or fails. In {"", "gone"} the first read succeeds
  // and the second fails.
  std::vector<Case> cases = {
      {"written and confirmed", fake({briefing("old"), briefing("new", "t2")}), kWritten},
      {"exit 0 but the home holds other text", fake({briefing("old"), briefing("old")}),
       "error: " + std::string(kBriefingNotHeld)},
      {"a refusal, and the text is not there", fake({briefing("old"), briefing("old")}, kLocked),
       "error: Ostrel refused to write the briefing: locked"},
      {"a refusal, yet the text arrived", fake({briefing("old"), briefing("new", "t2")}, kLocked),
       kWritten},
      {"a refusal, then the read-back fails", fake({briefing("old")}, kLocked, {"", "gone"}),
       "error: Ostrel refused to write the briefing: locked"},
      {"the read-back fails after a clean run", fake({briefing("old")}, "exit 0", {"", "gone"}),
       "error: gone"},
      {"the runtime fails its pin",
       fake({briefing("old"), briefing("old")}, "exit 0", {}, kMissing),
       "error: Tesselin could not run Ostrel to write the briefing: " + kMissing},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcome_of(c.fake, "new"), c.outcome) << c.name;
    // Two reads in every case: even a tool that was never started is followed by the read-back.
    EXPECT_EQ(c.fake.reads_made, 2) << c.name;
  }
}

TEST(BriefingTool, TheChildIsTheRuntimesNodeWithExactlyTheHomesVariables) {
  // The paths are only values here; nothing is started and none of them needs to exist.
  const ostrel_home::HostRuntime runtime{"/opt/t/ostrel-host", "/opt/t/ostrel-host/node/bin/node",
                                         "/opt/t/ostrel-host/host.mjs"};
  const ostrel_home::BoundOstrelHome home{"/home/ana/Ostrel", "h1", "t",
                                          "/home/ana/Ostrel/memory.db"};
  const auto child = briefing_tool_child(runtime, home, "trip-1");
  EXPECT_EQ(child.program, "/opt/t/ostrel-host/node/bin/node");
  // The script is found through the runtime's root folder; the host.mjs path above plays no part
  // in the command.
  EXPECT_EQ(child.args, (std::vector<std::string>{"/opt/t/ostrel-host/ostrel-cli.mjs", "identity",
                                                  "set", "journey", "trip-1"}));
  EXPECT_EQ(child.working_folder, fs::path("/home/ana/Ostrel"));
  // The matcher demands exactly these four in whatever order, so a variable inherited from the
  // test's own environment would fail it.
  EXPECT_THAT(child.environment,
              UnorderedElementsAre(
                  "OSTREL_HOME=/home/ana/Ostrel", "OSTREL_USER=Ostrel",
                  "DB_PATH=/home/ana/Ostrel/memory.db",
                  "XDG_CONFIG_HOME=/home/ana/Ostrel/.ostrel-desktop/no-user-configuration"));
  EXPECT_EQ(child.stdin_mode, platform::StreamMode::pipe);
}

}  // namespace
}  // namespace tesselin::journeys
