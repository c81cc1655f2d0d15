// Test fixture: a home bound under an application data folder, with the Journey "travel"
// whose thread "thread-1" has one generation backed by a session file the real Pi wrote
// (tests/fixtures/sessions/plain_turn.jsonl, copied into <homeData>/pi-sessions), and a
// turn journal that can hold that turn as completed.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "append_outbox/outbox_context.h"
#include "append_outbox/pi_turn_evidence.h"
#include "append_outbox/testing/outbox_fixtures.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"
#include "turn_journal/store.h"
#include "turn_journal/transitions.h"

namespace tesselin::append_outbox::for_testing {

// The thread's generation, the run and the built item share this id, so the three name the same Pi
// session.
inline constexpr const char* kPlainTurnSession = "01a2b482-fa57-7453-87b7-7d7fe1c6082b";

// Tests derive from this class and find the home ready when their body starts. A typical path is
// to take a run from run(), finish it with complete_turn, and compare or save the item that
// plain_turn_item builds for the same run. The helpers draw on the paths set in SetUp, so they
// cannot be used before it.
class OutboxHome : public ::testing::Test {
 protected:
  // The steps depend on each other: the marker is written and read back, the binding is saved from
  // it, and the data folder is resolved from that binding. A failed ASSERT here makes GoogleTest
  // skip the test body.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(app_data);
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    platform::for_testing::write_text(
        home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
        R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    // canonical needs an existing path, so the folders are made first. It also resolves symbolic
    // links, which a temporary folder may lie behind.
    auto marker = ostrel_home::read_home_marker(fs::canonical(home).string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    ASSERT_TRUE(ostrel_home::save_home_binding(app_data, *marker).has_value());
    auto data = ostrel_home::resolve_home_data_dir(app_data);
    ASSERT_TRUE(data.has_value()) << data.error();
    home_data = fs::canonical(*data);
    outbox_path = home_data / "ostrel-append-outbox.json";
    session_file = home_data / "pi-sessions" / "plain_turn.jsonl";
    fs::create_directories(session_file.parent_path());
    // Read in binary so that the copy keeps the fixture's bytes, line endings included.
    std::ifstream in(
        fs::path(TESSELIN_SOURCE_DIR) / "tests" / "fixtures" / "sessions" / "plain_turn.jsonl",
        std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    platform::for_testing::write_text(session_file, text.str());
    // Comes last because the thread record names session_file and is written below home_data.
    write_thread("ready");
  }

  // A test can call this again to put the thread in another status or channel. With a channel
  // other than "user", the check held in `context` refuses the record.
  void write_thread(const std::string& status, const std::string& channel = "user") {
    const nlohmann::json generation = {{"generation", 1},
                                       {"status", status},
                                       {"piSessionId", kPlainTurnSession},
                                       {"piSessionFile", session_file.string()},
                                       {"ostrelConversationId", "companion-1"},
                                       {"createdAt", "2026-01-01T00:00:00.000Z"},
                                       {"activatedAt", "2026-01-01T00:00:00.000Z"}};
    // activeGeneration points at the single entry of `generations` by its number, 1, not by its
    // position. The braces around `generation` make a one-element array.
    const nlohmann::json thread = {
        {"journeyId", "travel"},     {"threadId", "thread-1"},
        {"runtimeChannel", channel}, {"createdAt", "2026-01-01T00:00:00.000Z"},
        {"activeGeneration", 1},     {"generations", {generation}}};
    std::filesystem::create_directories(home_data / "journey-threads");
    platform::for_testing::write_text(home_data / "journey-threads" / "travel.json",
                                      support::write_json_compact(nlohmann::json{
                                          {"schemaVersion", "1.0.0"}, {"thread", thread}}));
  }

  // The turn and message ids are built from the run id: "run-1" gives "turn-run-1", "user-run-1"
  // and "assistant-run-1". Two run ids therefore give two separate turns of the same thread,
  // generation and session file.
  turn_journal::RunAuthority run(const std::string& run_id = "run-1") const {
    turn_journal::RunAuthority r;
    r.schema_version = "0.1.0";
    r.journey_id = "travel";
    r.run_id = run_id;
    r.turn_id = "turn-" + run_id;
    r.thread_id = "thread-1";
    r.harness_conversation_id = "thread-1";
    r.generation = 1;
    r.pi_session_id = kPlainTurnSession;
    r.pi_session_file = session_file.string();
    r.ostrel_conversation_id = "companion-1";
    r.activation_receipt_activated_at = "2026-01-01T00:00:00.000Z";
    r.harness_user_message_id = "user-" + run_id;
    r.harness_assistant_message_id = "assistant-" + run_id;
    // The correlation copies values from `r`, so it has to be filled after them. A test that later
    // changes a field of the returned run must change its copy here too, or the two disagree.
    r.correlation = {.schema_version = "0.2.0",
                     .journey_id = r.journey_id,
                     .thread_id = r.thread_id,
                     .harness_conversation_id = r.harness_conversation_id,
                     .pi_session_id = r.pi_session_id,
                     .generation = 1,
                     .activation_receipt_activated_at = r.activation_receipt_activated_at,
                     .turn_id = r.turn_id,
                     .run_id = r.run_id,
                     .harness_user_message_id = r.harness_user_message_id,
                     .harness_assistant_message_id = r.harness_assistant_message_id,
                     .ostrel_conversation_id = r.ostrel_conversation_id};
    return r;
  }

  // The values are matched by position, and most are strings, so two in the wrong order would
  // still compile. complete_turn and journal_record both go through here, which keeps the
  // authority written and the one looked up the same.
  static turn_journal::TurnJournalAuthority authority_of(const turn_journal::RunAuthority& r) {
    return {"0.1.0",
            r.journey_id,
            r.run_id,
            r.turn_id,
            r.thread_id,
            r.generation,
            r.pi_session_id,
            r.ostrel_conversation_id,
            r.harness_user_message_id,
            r.harness_assistant_message_id};
  }

  std::filesystem::path journal_path() const { return home_data / "turn-journal" / "travel.json"; }

  // The run admitted, running and completed with the evidence the plain turn left.
  void complete_turn(const turn_journal::RunAuthority& r) {
    using turn_journal::TurnJournalPhase;
    const auto authority = authority_of(r);
    // The turn of `r` must not have been admitted before. A failed ASSERT leaves only this helper,
    // and the calling test runs on unless it checks for a fatal failure.
    ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority, clock));
    turn_journal::TurnTransitionRequest running;
    // A transition names the revision and phase it expects to find. A newly admitted record stands
    // at revision 1.
    running.expected_revision = 1;
    running.expected_phase = TurnJournalPhase::admitted;
    running.next_phase = TurnJournalPhase::running;
    running.receipt_id = "running-" + r.run_id;
    auto ran = turn_journal::transition_turn_journal_record_at(stripes, journal_path(), authority,
                                                               running, clock);
    ASSERT_TRUE(ran) << ran.error().code << " " << ran.error().context;
    // The evidence is read from the session file named by the run. The start, 22:40:12, lies 458
    // ms before the prompt's own time, so the prompt counts as part of this turn.
    auto evidence = extract_pi_turn_append_evidence(
        r, std::nullopt,
        PiTurnStart{"Say hello.", *support::parse_rfc3339("2026-12-26T22:40:12Z")});
    ASSERT_TRUE(evidence);
    turn_journal::TurnTransitionRequest done;
    // Taken from the record the last transition returned, so this step follows on from it without
    // assuming a number.
    done.expected_revision = ran->revision;
    done.expected_phase = TurnJournalPhase::running;
    done.next_phase = TurnJournalPhase::terminal_durable;
    // The receipt id is derived from the run and the outcome, so the outcome given here has to
    // match terminal_outcome below.
    done.receipt_id =
        turn_journal::terminal_receipt_id(r.run_id, turn_journal::TurnTerminalOutcome::completed);
    done.terminal_outcome = turn_journal::TurnTerminalOutcome::completed;
    // The evidence has to exist before its fields can be set through the arrow. Its capture time,
    // 22:40:13, falls after the answer's 12.528.
    done.terminal_evidence = turn_journal::TurnTerminalEvidence{};
    done.terminal_evidence->captured_at = "2026-12-26T22:40:13.000Z";
    done.terminal_evidence->pi_execution = *evidence;
    auto finished = turn_journal::transition_turn_journal_record_at(stripes, journal_path(),
                                                                    authority, done, clock);
    ASSERT_TRUE(finished) << finished.error().code << " " << finished.error().context;
  }

  // The Pi-backed item of `r`'s turn as it is built from the plain turn.
  nlohmann::json plain_turn_item(const turn_journal::RunAuthority& r) const {
    // The messages carry the run's harness ids, and their metadata names the turn that is also the
    // itemId. The texts and times are those of the session's user and assistant entries, which is
    // what verification compares.
    nlohmann::json user = message(r.harness_user_message_id, "user", "Say hello.", r.turn_id, 1,
                                  "2026-12-26T22:40:12.458Z");
    nlohmann::json assistant =
        message(r.harness_assistant_message_id, "assistant", "Answer to: Say hello.", r.turn_id, 1,
                "2026-12-26T22:40:12.528Z");
    return {{"schemaVersion", "1.1.0"},
            {"itemId", r.turn_id},
            {"journeyId", "travel"},
            {"threadId", "thread-1"},
            {"generation", 1},
            {"conversationId", "companion-1"},
            {"sourceInterface", "tesselin-harness"},
            {"createdAt", "2026-12-26T22:40:12.528Z"},
            {"runId", r.run_id},
            {"piSessionId", kPlainTurnSession},
            {"piSessionFile", session_file.string()},
            {"piUserEntryId", "2e7c48f8"},
            {"piAssistantEntryId", "31db3b9f"},
            {"messages", {user, assistant}}};
  }

  // Thread "thread-1"'s generation 1 as the front end saves its dedicated conversation:
  // `messages`, and `r`'s turn committed on the harness and Pi sides; with `ostrel_state`, the
  // companion's side of the turn in that state too.
  static nlohmann::json dedicated_document_of(const turn_journal::RunAuthority& r,
                                              nlohmann::json messages,
                                              std::optional<std::string> ostrel_state = {}) {
    nlohmann::json turn{{"turnId", r.turn_id},
                        {"runId", r.run_id},
                        {"harness",
                         {{"state", "committed"},
                          {"userMessageId", r.harness_user_message_id},
                          {"assistantMessageId", r.harness_assistant_message_id}}},
                        {"pi", {{"state", "committed"}}}};
    // Without a state the key is left out altogether, rather than written as null.
    if (ostrel_state) {
      turn["ostrel"] = {{"state", *ostrel_state},
                        {"userMessageId", r.harness_user_message_id},
                        {"assistantMessageId", r.harness_assistant_message_id}};
    }
    // The identity repeats the values run() gives, so the document and the run agree on session,
    // generation and activation time. "thread-1" serves both as the conversation's id and as its
    // harness id. The turn is moved into an explicit array, so that a single turn is still saved
    // as a list.
    return {{"schemaVersion", "1.0.0"},
            {"conversation",
             {{"id", "thread-1"},
              {"journeyId", "travel"},
              {"liveIdentity",
               {{"journeyId", "travel"},
                {"harnessConversationId", "thread-1"},
                {"piSessionId", r.pi_session_id},
                {"piSessionFile", r.pi_session_file},
                {"generation", 1},
                {"ostrelConversationId", "companion-1"},
                {"activationReceiptActivatedAt", r.activation_receipt_activated_at}}},
              {"messages", std::move(messages)},
              {"reconciliation", {{"turns", nlohmann::json::array({std::move(turn)})}}}}}};
  }

  // The same turn as the front end enqueued it, before it was built from Pi.
  static nlohmann::json legacy_of(nlohmann::json item) {
    // The item is a copy, so the caller's own stays Pi-backed. Erasing a key that is absent does
    // nothing, and the messages and times are left alone.
    for (const char* key :
         {"runId", "piSessionId", "piSessionFile", "piUserEntryId", "piAssistantEntryId"}) {
      item.erase(key);
    }
    item["schemaVersion"] = "1.0.0";
    return item;
  }

  // Returns a copy, so a record taken before a transition keeps its older revision and phase; call
  // again to see the new ones. EXPECT is used because ASSERT needs a function that returns void.
  turn_journal::TurnJournalRecord journal_record(const turn_journal::RunAuthority& r) {
    auto journal = turn_journal::load_turn_journal(journal_path(), clock);
    EXPECT_TRUE(journal);
    auto record = turn_journal::find_turn_journal_record(journal->records, authority_of(r));
    EXPECT_TRUE(record);
    return *record;
  }

  // Members are initialised in the order they are declared: `tmp` has to precede the two folders
  // built from it, and `context` comes last because it is given the folder, the states and the
  // clock above it.
  platform::for_testing::TempFolder tmp;
  std::filesystem::path app_data = tmp / "app";
  std::filesystem::path home = tmp / "home";
  std::filesystem::path home_data;
  std::filesystem::path outbox_path;
  std::filesystem::path session_file;
  SteppingClock clock;
  OstrelAppendOutboxState outbox_state;
  turn_journal::JourneyProjectionPersistenceState stripes;
  OutboxContext context{
      app_data,
      [](const nlohmann::json& record) -> support::Result<void, std::string> {
        // Only a channel that is a string other than "user" is refused. A record with no channel,
        // or with one that is not a string, passes.
        const auto channel = record.find("runtimeChannel");
        if (channel != record.end() && channel->is_string() && *channel != "user") {
          return std::unexpected(std::string("This conversation belongs to another build."));
        }
        return {};
      },
      outbox_state, stripes, clock};
};

}  // namespace tesselin::append_outbox::for_testing
