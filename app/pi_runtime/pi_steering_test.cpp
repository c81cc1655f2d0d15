/*
 * Tests steering in the order a message travels: building the line, decoding the request, waiting
 * for the answer and sending to a child. The answer tests fill the waiters by hand in the role of
 * the stdout reader, so they need no process. The send test runs /bin/cat as a child that keeps
 * its stdin open, and moves it through the states that allow or refuse a line.
 */
#include "pi_runtime/pi_steering.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pi_runtime/pi_rpc_channel.h"

namespace tesselin::pi_runtime {
namespace {

using namespace std::chrono_literals;

TEST(SteerLine, TextIsTrimmedBoundedAndNeverASlashCommand) {
  // Exactly the greatest length allowed. With a blank before it and a tab after it, the text has
  // 16,386 characters and still fits, because trimming comes before counting; one more letter does
  // not.
  const std::string longest(16'384, 'y');
  struct Case {
    std::string id;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"s-1", "  Mention the harbour.\n",
       R"({"id":"s-1","type":"steer","message":"Mention the harbour."})"
       "\n"},
      {"s-1", " " + longest + "\t",
       R"({"id":"s-1","type":"steer","message":")" + longest + "\"}\n"},
      {"s-1", longest + "y", "Steering text is outside the bounded range."},
      // Characters, not bytes: 16,384 two-byte letters fit.
      {"s-1",
       [] {
         // Makes 32,768 bytes out of 16,384 letters, which a limit counted in bytes would refuse.
         std::string t;
         for (int i = 0; i < 16'384; ++i) t += "\xc3\xa9";
         return t;
       }(),
       ""},
      {"s-1", " \n ", "Steering text is outside the bounded range."},
      {"s-1", "  /compact",
       "Steering commands, templates and skills are outside this delivery boundary."},
      {"a/b", "text", "Steering request id is invalid."},
      {"", "text", "Steering request id is invalid."},
  };
  for (const Case& c : cases) {
    auto line = build_pi_steer_command(c.id, c.text);
    // An empty `expected` marks a row that just has to succeed; the size is printed instead of the
    // very long text.
    if (c.expected.empty()) {
      EXPECT_TRUE(line) << c.text.size();
    } else {
      // Line and error text share one column, so a row states its outcome without saying which of
      // the two it is.
      EXPECT_EQ(line ? *line : line.error(), c.expected) << c.id << " " << c.text.size();
    }
  }
}

// An authority that the decoder accepts. The ids inside "correlation" repeat the outer ones with
// equal values, so a test that changes one should keep the two in step.
nlohmann::json authority_json() {
  nlohmann::json correlation = {{"schemaVersion", "0.2.0"},
                                {"journeyId", "travel"},
                                {"threadId", "thread-1"},
                                {"harnessConversationId", "thread-1"},
                                {"piSessionId", "session-1"},
                                {"generation", 1},
                                {"activationReceiptActivatedAt", "2026-01-01T00:00:00.000Z"},
                                {"turnId", "turn-1"},
                                {"runId", "run-1"},
                                {"harnessUserMessageId", "u-1"},
                                {"harnessAssistantMessageId", "a-1"},
                                {"ostrelConversationId", "c-1"}};
  return {{"schemaVersion", "0.1.0"},
          {"correlation", correlation},
          {"journeyId", "travel"},
          {"runId", "run-1"},
          {"turnId", "turn-1"},
          {"threadId", "thread-1"},
          {"harnessConversationId", "thread-1"},
          {"generation", 1},
          {"piSessionId", "session-1"},
          {"piSessionFile", "/s.jsonl"},
          {"ostrelConversationId", "c-1"},
          {"activationReceiptActivatedAt", "2026-01-01T00:00:00.000Z"},
          {"harnessUserMessageId", "u-1"},
          {"harnessAssistantMessageId", "a-1"}};
}

TEST(SteeringRequestDecode, ObjectOrArrayAndAnEightBitSequence) {
  // Sequence 0 belongs here although start_pi_steering refuses it: decoding checks just the 8-bit
  // range. "extra" shows that an unknown key does no harm.
  nlohmann::json object = {
      {"schemaVersion", "0.1.0"},         {"requestId", "s-1"}, {"sequence", 0}, {"text", "hi"},
      {"runAuthority", authority_json()}, {"extra", 1}};
  auto decoded = read_steering_request(object);
  ASSERT_TRUE(decoded) << decoded.error().code << " " << decoded.error().context;
  EXPECT_EQ(decoded->sequence, 0u);
  EXPECT_EQ(decoded->run_authority.run_id, "run-1");

  auto array =
      read_steering_request(nlohmann::json::array({"0.1.0", "s-2", 8, "hi", authority_json()}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->request_id, "s-2");

  // One above the range, one below it and one that is not whole.
  for (const nlohmann::json& sequence :
       {nlohmann::json(256), nlohmann::json(-1), nlohmann::json(1.5)}) {
    object["sequence"] = sequence;
    EXPECT_FALSE(read_steering_request(object)) << sequence;
  }
  // Made valid again first, so that the missing text is the one reason for the next failure.
  object["sequence"] = 1;
  object.erase("text");
  EXPECT_FALSE(read_steering_request(object));
  // Four values: the authority at the end is missing.
  EXPECT_FALSE(read_steering_request(nlohmann::json::array({"0.1.0", "s-2", 8, "hi"})));
}

TEST(SteeringAnswer, StoredAnswersDecideAndStayForARepeat) {
  PiRpcResponseWaiters waiters;
  // The fourth value is the error text that a rejected request passes on to its caller.
  waiters.responses["ok"] = PiRpcResponse{"ok", "steer", true, std::nullopt, std::nullopt};
  waiters.responses["no"] = PiRpcResponse{"no", "steer", false, "Busy right now.", std::nullopt};
  waiters.responses["bare"] = PiRpcResponse{"bare", "steer", false, std::nullopt, std::nullopt};
  // Successful, but for another command, so it must not count as an accepted steering message.
  waiters.responses["parse"] = PiRpcResponse{"parse", "parse", true, std::nullopt, std::nullopt};
  // Asked twice to show that reading an answer does not remove it from the map.
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_EQ(await_pi_steering_answer(waiters, "ok", 0ms), SteeringStatus::accepted);
  }
  // Pi's own words are passed on when there are some; "bare" has none and gets the fixed text.
  EXPECT_EQ(await_pi_steering_answer(waiters, "no", 0ms).error(), "Busy right now.");
  EXPECT_EQ(await_pi_steering_answer(waiters, "bare", 0ms).error(),
            "Pi rejected the Steering message.");
  EXPECT_EQ(await_pi_steering_answer(waiters, "parse", 0ms).error(),
            "Pi rejected the Steering message.");
  // Nothing is stored under this id, so the wait lasts its full 20 ms and ends without an error.
  EXPECT_EQ(await_pi_steering_answer(waiters, "none", 20ms), SteeringStatus::pending);
}

TEST(SteeringAnswer, AnAnswerArrivingDuringTheWaitIsTaken) {
  PiRpcResponseWaiters waiters;
  // Plays the stdout reader. The first answer has another id and must not end the wait; the right
  // one follows about 50 ms later.
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    {
      // The map is changed under the mutex. Otherwise the change and its notice could fall between
      // the waiter's test and its sleep, and the waiter would miss them.
      std::lock_guard lock(waiters.mutex);
      waiters.responses["other"] =
          PiRpcResponse{"other", "steer", true, std::nullopt, std::nullopt};
    }
    waiters.changed.notify_all();
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(waiters.mutex);
      waiters.responses["s-1"] = PiRpcResponse{"s-1", "steer", true, std::nullopt, std::nullopt};
    }
    waiters.changed.notify_all();
  });
  // The 10 s are a ceiling for slow machines. The wait returns soon after the second notice, at
  // about 100 ms.
  EXPECT_EQ(await_pi_steering_answer(waiters, "s-1", 10s), SteeringStatus::accepted);
  reader.join();
}

TEST(SteerSend, OnceAfterThePromptAndOnlyWhileTheAgentWorks) {
  // cat reads until its stdin closes, so it takes the lines without answering, and its output is
  // thrown away.
  platform::ChildSpec spec{.program = "/bin/cat",
                           .stdin_mode = platform::StreamMode::pipe,
                           .stdout_mode = platform::StreamMode::null,
                           .stderr_mode = platform::StreamMode::null};
  auto child = platform::spawn_child(spec);
  ASSERT_TRUE(child);
  // Held here as well as by the handle, so that the test can change the signal from outside.
  auto signals = std::make_shared<PiTurnSignals>();
  PiChildHandle handle(std::move(*child), true, signals, std::make_shared<PiRpcResponseWaiters>(),
                       true);
  const std::string line = *build_pi_steer_command("s-1", "more");

  // The prompt has not been written yet. The refusal leaves no trace of the id: the same "s-1" is
  // written as new straight afterwards.
  EXPECT_EQ(send_pi_steer_line(handle, "s-1", line), PiSteerSend::not_yet);
  (*handle.state.lock())->prompt_written = true;
  EXPECT_EQ(send_pi_steer_line(handle, "s-1", line), PiSteerSend::written);
  EXPECT_EQ(send_pi_steer_line(handle, "s-1", line), PiSteerSend::already_written);
  // The text is still the line built for "s-1". The id passed in, not the line's content, decides
  // whether it was sent before.
  EXPECT_EQ(send_pi_steer_line(handle, "s-2", line), PiSteerSend::written);
  signals->agent_settled = true;
  EXPECT_EQ(send_pi_steer_line(handle, "s-3", line).error(),
            "The targeted Pi invocation is not accepting Steering.");
  // Taken back so that the next refusal can come from the closed stdin alone.
  signals->agent_settled = false;
  close_pi_child_stdin(handle);
  EXPECT_EQ(send_pi_steer_line(handle, "s-3", line).error(),
            "The targeted Pi invocation is not accepting Steering.");
  (void)kill_pi_child(handle);
  (*handle.state.lock())->process.wait();
}

}  // namespace
}  // namespace tesselin::pi_runtime
