/*
 * Checks the lines exchanged with Pi: the commands written to it, the classing of what it prints,
 * the cutting of bytes into lines, and the events the window gets from them. The first tests call
 * the functions directly on literal text. The later ones go through stdout_events_of, which runs a
 * shell script and reads its real pipe, because the grouping of lines into events depends on what
 * lies in the pipe at one moment. A file named "go" gives those scripts a fixed order between what
 * is read first and what is printed next.
 */
#include "pi_runtime/pi_rpc_channel.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pi_runtime/turn_start_timing.h"
#include "platform/child_process.h"
#include "platform/testing/headless_window_shell.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::pi_runtime {
namespace {

TEST(PiRpcLines, CommandLinesAreCompactWithTheirKeysInOrder) {
  // Both ids come from the run id: "run-1" gives "steering-mode-run-1" and "prompt-run-1". The
  // prompt keeps its leading blanks, and its line feed is escaped, since a raw one would cut the
  // command into two lines.
  EXPECT_EQ(*build_pi_start_packet("run-1", "  Hello\nthere"),
            "{\"id\":\"steering-mode-run-1\",\"type\":\"set_steering_mode\",\"mode\":\"one-at-a-"
            "time\"}\n{\"id\":\"prompt-run-1\",\"type\":\"prompt\",\"message\":\"  "
            "Hello\\nthere\"}\n");
  // White space alone counts as empty, although blanks around real text are kept.
  EXPECT_EQ(build_pi_prompt_command("prompt-1", " \n\t").error(), kPiPromptEmpty);
  // Too short, one character too long, and three characters an id may not hold. The 256 letters
  // accepted below show that the upper bound is inclusive.
  for (const std::string& id : {std::string(), std::string(257, 'a'), std::string("a/b"),
                                std::string("a+b"), std::string("a@b")}) {
    EXPECT_EQ(build_pi_prompt_command(id, "hi").error(), kPiCommandIdInvalid) << id;
  }
  EXPECT_TRUE(build_pi_prompt_command(std::string(256, 'a'), "hi").has_value());
  EXPECT_EQ(build_pi_dialog_cancel_line("q-1"),
            "{\"type\":\"extension_ui_response\",\"id\":\"q-1\",\"cancelled\":true}\n");
}

// The class of a line by name, so a table reads as what the turn does with it.
std::string class_of(const PiRpcLine& line) {
  // std::visit needs a matching call operator for each alternative of PiRpcLine, so a new
  // alternative without one here stops the build instead of passing unnoticed.
  struct Name {
    std::string operator()(const PiAgentSettled&) const { return "settled"; }
    std::string operator()(const PiRpcResponse&) const { return "response"; }
    std::string operator()(const PiAgentEnded&) const { return "ended"; }
    std::string operator()(const PiAgentStarted&) const { return "started"; }
    // One alternative carries two facts, the kind of work and whether it begins: compaction with
    // `starts` false becomes "compaction ends".
    std::string operator()(const PiAfterRunWork& work) const {
      return std::string(work.kind == PiAfterRunWork::Kind::compaction ? "compaction" : "retry") +
             (work.starts ? " starts" : " ends");
    }
    std::string operator()(const PiDialogRequest&) const { return "dialog"; }
    std::string operator()(const PiProviderFailureLine&) const { return "failure"; }
    std::string operator()(const PiOtherLine&) const { return "other"; }
  };
  return std::visit(Name{}, line);
}

TEST(PiRpcLines, LinesAreClassedByWhatTheTurnDoesWithThem) {
  struct Case {
    std::string line;
    std::string kind;
  };
  // Rows that look alike but differ in class matter most: an agent_end that will be retried is not
  // an end, a "notify" request opens no dialog, and an error message counts as a failure by its
  // stopReason, not by having an errorMessage. Type names inside other text, or outside a JSON
  // object, decide nothing.
  const std::vector<Case> cases = {
      {R"({"type":"agent_settled","aborted":false})", "settled"},
      {R"({"type":"agent_settled"})"
       "\r\n",
       "settled"},
      {R"({"id":"x","type":"response","command":"steer","success":true})", "response"},
      // Without a boolean "success" it is not a response.
      {R"({"type":"response","id":"x","command":"steer"})", "other"},
      {R"({"type":"response","id":"x","command":"steer","success":"yes"})", "other"},
      {R"({"type":"agent_end","messages":[],"willRetry":false})", "ended"},
      {R"({"type":"agent_end","messages":[],"willRetry":true})", "other"},
      {R"({"type":"agent_start"})", "started"},
      {R"({"type":"compaction_start","reason":"threshold"})", "compaction starts"},
      {R"({"type":"compaction_end","reason":"threshold","aborted":false})", "compaction ends"},
      {R"({"type":"auto_compaction_start"})", "compaction starts"},
      {R"({"type":"auto_retry_start","attempt":1,"delayMs":2000})", "retry starts"},
      {R"({"type":"auto_retry_end","success":true})", "retry ends"},
      {R"({"type":"extension_ui_request","id":"q","method":"confirm"})", "dialog"},
      {R"({"type":"extension_ui_request","id":"q","method":"notify"})", "other"},
      {R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"429"}})",
       "failure"},
      {R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","errorMessage":"x"}})",
       "other"},
      {R"({"type":"message_update","delta":"agent_settled compaction_start"})", "other"},
      {"agent_settled", "other"},
      {"[1,2]", "other"},
  };
  // The line is printed on a mismatch, as the table has no other name for its rows.
  for (const Case& c : cases) EXPECT_EQ(class_of(parse_pi_rpc_line(c.line)), c.kind) << c.line;

  // An "error" that is an object and not a string is read as no error, and the line still counts
  // as a response. The disposition is found one level down, inside "data".
  const auto response = std::get<PiRpcResponse>(parse_pi_rpc_line(
      R"({"id":"prompt-r","type":"response","command":"prompt","success":false,"error":{"code":1},"data":{"disposition":"handled"}})"));
  EXPECT_EQ(response.error, std::nullopt);
  EXPECT_EQ(response.disposition, "handled");
  EXPECT_TRUE(is_pi_agent_start_event(R"({"type":"agent_start"})"));
  // The event's own type must match; the same word in another field is not enough.
  EXPECT_FALSE(is_pi_agent_start_event(R"({"type":"turn_start","note":"agent_start"})"));
}

TEST(PiRpcLines, TheSplitterDeliversWholeLinesAndGoesOnAfterABadOne) {
  std::vector<std::string> seen;
  // The callback gets either a line or an error for one line. Both land in the same list, so the
  // test also checks their order.
  PiLineSplitter splitter([&](support::Result<std::string_view, std::string> line) {
    seen.push_back(line ? std::string(*line) : "error: " + line.error());
  });
  // "tw" has no line end yet and must be held until the next feed brings "o" and the line feed.
  // The carriage return before a line feed is dropped.
  splitter.feed("one\r\ntw");
  // The bytes ff and fe occur nowhere in valid UTF-8. Only the line that holds them turns into an
  // error; "three", from the same feed, still arrives.
  splitter.feed("o\n\xff\xfe{\nthree\n");
  splitter.feed("last without LF\r");
  // finish() hands out the unended rest. Its carriage return stays, because it is part of a line
  // end only in front of a line feed.
  splitter.finish();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"one", "two", "error: stream did not contain valid UTF-8",
                                      "three", "last without LF\r"}));
}

// Feeds lines straight to the handler, without a child or a pipe, and then looks at each place a
// line can leave a trace: signals, waiters, capture, timing and window events.
TEST(PiRpcLines, TheStdoutReaderRoutesAndForwardsEveryLine) {
  platform::for_testing::HeadlessWindowShell shell;
  PiStdoutReaderContext context;
  context.shell = &shell;
  context.authority.journey_id = "travel";
  context.authority.run_id = "run-1";
  context.timing = std::make_shared<TurnStartTiming>();
  context.signals = std::make_shared<PiTurnSignals>();
  context.waiters = std::make_shared<PiRpcResponseWaiters>();
  context.capture = std::make_shared<ProviderFailureCapture>();
  context.rpc_mode = true;
  int agent_starts = 0;
  context.on_agent_start = [&] { ++agent_starts; };

  handle_pi_stdout_line(context, R"({"type":"agent_start"})");
  handle_pi_stdout_line(context,
                        R"({"id":"a","type":"response","command":"steer","success":true})");
  // Same id as the response before, with the opposite outcome, to show which of the two stays
  // stored.
  handle_pi_stdout_line(context,
                        R"({"id":"a","type":"response","command":"steer","success":false})");
  handle_pi_stdout_line(context, R"({"type":"extension_ui_request","id":"q","method":"input"})");
  handle_pi_stdout_line(
      context,
      R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"401 bad key sk-abcdefghijklmnopqrstuvwxyz"}})");
  handle_pi_stdout_line(context, R"({"type":"agent_settled","aborted":false})");

  EXPECT_EQ(agent_starts, 1);
  EXPECT_TRUE(context.signals->agent_settled.load());
  EXPECT_EQ(context.signals->pending_dialogs, std::vector<std::string>{"q"});
  EXPECT_FALSE(context.waiters->responses.at("a").success) << "the later response replaces";
  // Copied out of the capture, because the guard from lock() is a temporary that is gone at the
  // end of this statement.
  const auto failure = **context.capture->lock();
  ASSERT_TRUE(failure.has_value());
  // The message given to the handler contains a key; the stored failure must not carry it on.
  EXPECT_EQ(failure->message.find("sk-abc"), std::string::npos);
  const auto events = shell.events();
  // Six lines went in and six events come out: a line that is acted on, such as a response or a
  // dialog request, is still forwarded.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].payload["kind"], "stdout");
  // The handler was given the line without its line feed, and the event's content has one added.
  EXPECT_EQ(events[0].payload["content"], "{\"type\":\"agent_start\"}\n");
  EXPECT_EQ(events[0].payload["authority"]["runId"], "run-1");
  EXPECT_TRUE(has_turn_start_mark(*context.timing, "first_output"));
  EXPECT_TRUE(has_turn_start_mark(*context.timing, "agent_start"));
}

// The contents of the stdout events the reader sends for what a shell script prints ($2
// and on are `arguments`). The script may wait for the file "go" named by $1: the test makes it
// once `events_before_go` events have arrived, so what was printed before is read apart from what
// follows.
std::vector<std::string> stdout_events_of(const std::string& script, bool rpc_mode,
                                          std::size_t events_before_go = 0,
                                          const std::vector<std::string>& arguments = {}) {
  platform::for_testing::TempFolder folder;
  platform::for_testing::HeadlessWindowShell shell;
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  // With `sh -c`, the first word after the script becomes $0. The "sh" fills that place, so the
  // path of "go" is $1 and the extra arguments begin at $2.
  spec.args = {"-c", script, "sh", (folder.path() / "go").string()};
  spec.args.insert(spec.args.end(), arguments.begin(), arguments.end());
  auto child = platform::spawn_child(spec);
  // The failure is recorded here; the empty list merely lets the caller go on to its own
  // comparison.
  if (!child) {
    ADD_FAILURE() << child.error().code << ": " << child.error().context;
    return {};
  }
  PiStdoutReaderContext context;
  context.shell = &shell;
  context.authority.run_id = "run-1";
  context.rpc_mode = rpc_mode;
  context.pipe = child->take_stdout();
  // The context is captured by reference and moved from inside the new thread, so this function
  // must not touch it after this line.
  std::thread reader([&] { pi_stdout_reader(std::move(context)); });
  // A reader that sends too few events must not hang the test: after 10 s "go" is made anyway and
  // the caller's comparison shows what is missing. With `events_before_go` at 0 the loop ends at
  // once.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.events().size() < events_before_go && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The temporary stream creates the file and closes it within this statement. The script tests
  // for existence alone, so the content does not matter.
  std::ofstream(folder.path() / "go").put('\n');
  // The events are collected after the join, when the reader can add no more.
  reader.join();
  child->wait();
  std::vector<std::string> contents;
  for (const auto& event : shell.events()) {
    EXPECT_EQ(event.payload["kind"], "stdout");
    EXPECT_EQ(event.payload["authority"]["runId"], "run-1");
    contents.push_back(event.payload["content"]);
  }
  return contents;
}

// Ends in "; " so that the next command can be appended directly. It looks for the file about
// every 10 ms.
constexpr const char* kWaitForGo = "while [ ! -e \"$1\" ]; do sleep 0.01; done; ";

TEST(PiRpcLines, PiEventsReadTogetherLeaveAsOneEventAndOtherLinesAlone) {
  // One write: two Pi events, a plain line, a blank one, an object without a type, a line
  // that only looks like JSON, two more events and the start of one that ends later.
  const std::string script =
      std::string(
          "printf '%s\\n' '{\"type\":\"a\"}' '{\"type\":\"b\",\"n\":[1]}' 'plain words' '' "
          "'{\"no\":\"type\"}' '{\"type\":\"c\"' '{\"type\":\"d\"}' '{\"type\":\"e\"}'; "
          "printf '%s' '{\"type\":\"f\",'; ") +
      kWaitForGo + "printf '%s\\n' '\"g\":1}' '{\"type\":\"h\"}'; printf 'no line feed'";
  // Six events must come before "go": a with b, the plain line, the blank one, the object without
  // a type, the broken JSON, and d with e. The unfinished f is not among them. After "go" its rest
  // arrives, f and h leave together, and the last text gets the line feed it lacked, which makes
  // eight.
  EXPECT_EQ(stdout_events_of(script, true, 6),
            (std::vector<std::string>{
                "{\"type\":\"a\"}\n{\"type\":\"b\",\"n\":[1]}\n", "plain words\n", "\n",
                "{\"no\":\"type\"}\n", "{\"type\":\"c\"\n", "{\"type\":\"d\"}\n{\"type\":\"e\"}\n",
                "{\"type\":\"f\",\"g\":1}\n{\"type\":\"h\"}\n", "no line feed\n"}));

  // Outside RPC mode nothing is read as JSON: every line leaves alone.
  EXPECT_EQ(stdout_events_of("printf '%s\\n' '{\"type\":\"a\"}' '{\"type\":\"b\"}'", false),
            (std::vector<std::string>{"{\"type\":\"a\"}\n", "{\"type\":\"b\"}\n"}));
}

TEST(PiRpcLines, APiEventWithNothingAfterItLeavesBeforePiWritesAgain) {
  // Pi writes one event and then nothing until that event has reached the page: it may
  // not wait for company.
  const std::string script = std::string("printf '%s\\n' '{\"type\":\"t\",\"n\":0}'; ") +
                             kWaitForGo + "printf '%s\\n' '{\"type\":\"t\",\"n\":1}'";
  // The second line is printed once one event has arrived. A reader holding the first line back
  // for more would leave the script waiting until the 10 s limit.
  EXPECT_EQ(stdout_events_of(script, true, 1),
            (std::vector<std::string>{"{\"type\":\"t\",\"n\":0}\n", "{\"type\":\"t\",\"n\":1}\n"}));
}

TEST(PiRpcLines, AnEventOfLinesReadTogetherStaysBoundedAndLosesNothing) {
  // 100 events of 1,000 bytes in one write, more than the pipe holds and than one event
  // may, so that the reader finds them waiting; then one longer than the bound, which
  // leaves alone and whole.
  std::string lines;
  // Each line has 1,020 bytes with its keys and line feed, so the write is 102,000 bytes long.
  for (int i = 0; i < 100; ++i)
    lines += "{\"type\":\"t\",\"p\":\"" + std::string(1000, 'x') + "\"}\n";
  // The y's alone are 10 bytes more than the bound, before keys and line feed are counted.
  const std::string big_line =
      "{\"type\":\"t\",\"p\":\"" + std::string(kPiStdoutEventMaxBytes + 10, 'y') + "\"}";
  // $2 already ends in a line feed and is printed as it is; $3 gets its own here.
  const std::string script = "printf '%s' \"$2\"; printf '%s\\n' \"$3\"";
  const std::string expected = lines + big_line + "\n";

  const std::vector<std::string> events = stdout_events_of(script, true, 0, {lines, big_line});
  std::string joined;
  for (const std::string& content : events) {
    // An event may pass the bound in one case: when it is the long line by itself.
    EXPECT_TRUE(content.size() <= kPiStdoutEventMaxBytes || content == big_line + "\n")
        << content.size();
    joined += content;
  }
  // The joined contents equal the input byte for byte, so nothing was lost, doubled, reordered or
  // cut.
  EXPECT_EQ(joined, expected);
  // There are 101 lines, so fewer events prove that some left together. The exact number depends
  // on timing and is not checked.
  EXPECT_LT(events.size(), 101u) << "lines in the pipe together leave together";
}

}  // namespace
}  // namespace tesselin::pi_runtime
