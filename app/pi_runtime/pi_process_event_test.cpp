#include "pi_runtime/pi_process_event.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/headless_window_shell.h"
#include "support/json_writer.h"

namespace tesselin::pi_runtime {
namespace {

turn_journal::TurnJournalAuthority authority() {
  return {"0.1.0",     "travel",      "run-1",  "turn-1",     "thread-1", 18446744073709551615ull,
          "session-1", "companion-1", "user-1", "assistant-1"};
}

TEST(PiProcessEventTest, ThePayloadIsKindContentAndTheJournalsAuthority) {
  std::string journal_form;
  turn_journal::write_turn_journal_authority(authority(), journal_form);
  const auto payload = pi_process_event_json(
      {PiProcessEventKind::stdout_line, "{\"type\":\"agent_start\"}\n", authority()});
  EXPECT_EQ(support::write_json_compact(payload),
            R"({"kind":"stdout","content":"{\"type\":\"agent_start\"}\n","authority":)" +
                journal_form + "}");
}

TEST(PiProcessEventTest, EveryKindHasItsNameAndOnlyErrorLinesAreRedacted) {
  const std::string line = "Error: 401 invalid key sk-ant-api03-abcdefghijk";
  struct Case {
    PiProcessEventKind kind;
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {PiProcessEventKind::started, "started", line},
      {PiProcessEventKind::stdout_line, "stdout", line},
      {PiProcessEventKind::stderr_line, "stderr", "Error: 401 invalid key [redacted]"},
      {PiProcessEventKind::error, "error", "Error: 401 invalid key [redacted]"},
      {PiProcessEventKind::cancelled, "cancelled", line},
      {PiProcessEventKind::done, "done", line},
  };
  for (const Case& c : cases) {
    const auto payload = pi_process_event_json({c.kind, line, authority()});
    EXPECT_EQ(payload["kind"], c.name);
    EXPECT_EQ(payload["content"], c.content) << c.name;
  }
}

TEST(PiProcessEventTest, EventsGoOutUnderTheirNameAndAFailedEmitIsIgnored) {
  platform::for_testing::HeadlessWindowShell shell;
  emit_pi_process_event(shell, authority(), PiProcessEventKind::done, "Pi invocation finished.");
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tesselin-pi-process");
  EXPECT_EQ(events[0].payload["content"], "Pi invocation finished.");
  EXPECT_EQ(events[0].payload["authority"]["generation"], 18446744073709551615ull);

  shell.set_event_listener(
      [](const platform::for_testing::EmittedEvent&) { throw std::runtime_error("no page"); });
  EXPECT_NO_THROW(
      emit_pi_process_event(shell, authority(), PiProcessEventKind::error, "Could not start."));
}

}  // namespace
}  // namespace tesselin::pi_runtime
