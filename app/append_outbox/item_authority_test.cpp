/*
 * Pins the error code an append item gets when it disagrees with the thread record, the Pi session
 * file, the committed conversation, the turn journal or the run it claims. Tests start from the
 * agreeing state the base fixture lays down and then change one thing at a time. Pi-backed items
 * are held against thread and session, legacy ones against the dedicated conversation file, so the
 * legacy tests must write that file first. The later group covers the replacement of a legacy
 * enqueue by an item rebuilt from the journal and the session.
 */
#include "append_outbox/item_authority.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/outbox_logs.h"
#include "append_outbox/pi_backed_items.h"
#include "append_outbox/testing/outbox_home.h"
#include "conversations/dedicated_conversation_file.h"
#include "support/json_writer.h"
#include "transcripts/pi_turn_verification.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::write_text;
using turn_journal::TurnJournalPhase;

std::string code_of(const OutboxStatus& status) { return status ? "ok" : status.error(); }

// Adds to the outbox home the one record that legacy items need: the dedicated conversation file.
// SetUp does not write it, so a test that wants it calls write_dedicated itself.
class ItemAuthorityTest : public for_testing::OutboxHome {
 protected:
  void SetUp() override {
    OutboxHome::SetUp();
    // Runs before each test, so that a Pi turn verified in an earlier test cannot stand in for a
    // check of this test's own session file.
    transcripts::forget_verified_pi_turns_for_testing();
  }

  fs::path dedicated_file() {
    auto path =
        conversations::dedicated_conversation_generation_path(app_data, "travel", "thread-1", 1);
    EXPECT_TRUE(path);
    return *path;
  }

  // The dedicated conversation in which the front end committed run-1's turn.
  json dedicated_document() {
    const auto r = run();
    // The messages come from the legacy form of the item itself, so ids, texts and times agree
    // with it by construction; a test breaks that agreement by patching the returned document.
    const json item = legacy_of(plain_turn_item(r));
    json messages = json::array();
    for (const json& m : item["messages"]) {
      messages.push_back({{"id", m["id"]},
                          {"role", m["role"]},
                          {"content", m["content"]},
                          {"createdAt", m["createdAt"]}});
    }
    return dedicated_document_of(r, messages);
  }

  void write_dedicated(const json& document) {
    fs::create_directories(dedicated_file().parent_path());
    write_text(dedicated_file(), support::write_json_pretty(document));
  }
};

TEST_F(ItemAuthorityTest, APiBackedItemAgainstItsThreadAndSession) {
  const json item = plain_turn_item(run());
  EXPECT_EQ(code_of(check_append_item_authority(context, item)), "ok");  // no dedicated file

  struct Case {
    const char* name;
    std::function<void()> change;
    json item;
    const char* code;
  };
  // Each variant differs from the accepted item in one member, so the refusal can be traced to
  // that member.
  json other_generation = item;
  other_generation["generation"] = 2;
  json other_conversation = item;
  other_conversation["conversationId"] = "companion-2";
  json other_session = item;
  other_session["piSessionFile"] = (home_data / "pi-sessions" / "other.jsonl").string();
  json other_answer = item;
  other_answer["messages"][1]["content"] = "Answer to: Say hi.";
  // Order matters, as the cases share one home. The "no such generation" case writes a ready
  // thread again, which undoes the "development" record before it, and the three cases with an
  // empty change depend on that thread. Removing the record comes last because nothing writes it
  // back.
  const std::vector<Case> cases = {
      {"an inactive generation", [&] { write_thread("inactive"); }, item, "ok"},
      {"a closed generation", [&] { write_thread("closed"); }, item,
       "ostrel_append_thread_authority_mismatch"},
      {"another build's thread", [&] { write_thread("ready", "development"); }, item,
       "This conversation belongs to another build."},
      {"no such generation", [&] { write_thread("ready"); }, other_generation,
       "ostrel_append_authority_missing"},
      {"another companion conversation", [] {}, other_conversation,
       "ostrel_append_thread_authority_mismatch"},
      {"another session file", [] {}, other_session, "ostrel_append_pi_authority_mismatch"},
      {"another answer than Pi's", [] {}, other_answer, "ostrel_append_pi_message_mismatch"},
      {"no thread record", [&] { fs::remove(home_data / "journey-threads" / "travel.json"); }, item,
       "ostrel_append_authority_missing"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(code_of(check_append_item_authority(context, c.item)), c.code) << c.name;
  }
}

TEST_F(ItemAuthorityTest, ASessionFileLinkedFromOutsideTheRootsIsRefused) {
  // Bytes and path stay the same; only the place the link resolves to changes, so the refusal
  // rests on where the file really lies and not on what it says.
  const fs::path outside = tmp / "outside.jsonl";
  fs::copy_file(session_file, outside);
  fs::remove(session_file);
  fs::create_symlink(outside, session_file);
  EXPECT_EQ(code_of(check_append_item_authority(context, plain_turn_item(run()))),
            "ostrel_append_pi_authority_mismatch");
}

TEST_F(ItemAuthorityTest, ALegacyItemAgainstItsCommittedConversation) {
  const json item = legacy_of(plain_turn_item(run()));
  // Without a dedicated file a legacy item has nothing to be held against.
  EXPECT_EQ(code_of(check_append_item_authority(context, item)), "ostrel_append_authority_missing");
  struct Case {
    const char* name;
    json::json_pointer at;
    json value;
    const char* code;
  };
  // Each row patches one value by JSON pointer, and the first is the accepted baseline. A changed
  // answer text is a mismatch, while an unknown message or turn id leaves no record to compare
  // with, hence the missing code.
  const std::vector<Case> cases = {
      {"committed", "/schemaVersion"_json_pointer, "1.0.0", "ok"},
      {"harness not committed", "/conversation/reconciliation/turns/0/harness/state"_json_pointer,
       "pending", "ostrel_append_projection_authority_mismatch"},
      {"another generation live", "/conversation/liveIdentity/generation"_json_pointer, 2,
       "ostrel_append_projection_authority_mismatch"},
      {"one character of the answer", "/conversation/messages/1/content"_json_pointer,
       "Answer to: Say hello!", "ostrel_append_message_authority_mismatch"},
      {"the answer not in the conversation", "/conversation/messages/1/id"_json_pointer, "gone",
       "ostrel_append_authority_missing"},
      {"no such turn", "/conversation/reconciliation/turns/0/turnId"_json_pointer, "turn-9",
       "ostrel_append_authority_missing"},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so one patch does not carry over into the next.
    json document = dedicated_document();
    document[c.at] = c.value;
    write_dedicated(document);
    EXPECT_EQ(code_of(check_append_item_authority(context, item)), c.code) << c.name;
  }
  // A file that is there but does not parse is told apart from an absent one: invalid here,
  // missing at the start of the test.
  write_text(dedicated_file(), "{not json");
  EXPECT_EQ(code_of(check_append_item_authority(context, item)), "ostrel_append_authority_invalid");
}

TEST_F(ItemAuthorityTest, AnItemAgainstItsRun) {
  const json pi = plain_turn_item(run());
  EXPECT_EQ(code_of(check_item_run_authority(context, pi, run())), "ok");
  // The run is compared from both sides: first the caller's run differs from the item's, then the
  // item names run-9 while the caller's run stays.
  EXPECT_EQ(code_of(check_item_run_authority(context, pi, run("run-2"))),
            "ostrel_append_item_authority_mismatch");
  json other_run = pi;
  other_run["runId"] = "run-9";
  EXPECT_EQ(code_of(check_item_run_authority(context, other_run, run())),
            "ostrel_append_item_authority_mismatch");

  const json legacy = legacy_of(pi);
  write_dedicated(dedicated_document());
  EXPECT_EQ(code_of(check_item_run_authority(context, legacy, run())), "ok");
  // Item and caller still agree here; only the committed turn names run-9, which gives the
  // projection code instead of the item code.
  json document = dedicated_document();
  document["conversation"]["reconciliation"]["turns"][0]["runId"] = "run-9";
  write_dedicated(document);
  EXPECT_EQ(code_of(check_item_run_authority(context, legacy, run())),
            "ostrel_append_projection_authority_mismatch");
}

TEST_F(ItemAuthorityTest, TheOutboxAnswersForItsQueuedTurn) {
  const auto r = run();
  // The turn id serves as the item id in this lookup.
  EXPECT_EQ(code_of(verify_outbox_item_authority(context, r, r.turn_id, "companion-1")),
            "ostrel_append_item_missing");
  ASSERT_TRUE(insert_outbox_item(outbox_path, plain_turn_item(r), clock));
  EXPECT_EQ(code_of(verify_outbox_item_authority(context, r, r.turn_id, "companion-1")), "ok");
  // The lookup needs the companion conversation as well as the item id, so the item queued for
  // companion-1 is not found for companion-2.
  EXPECT_EQ(code_of(verify_outbox_item_authority(context, r, r.turn_id, "companion-2")),
            "ostrel_append_item_missing");
  // Acknowledged: the turn can no longer be settled through it.
  ASSERT_TRUE(remove_outbox_items(
      outbox_path, [](const json&) { return true; }, clock));
  EXPECT_EQ(code_of(verify_outbox_item_authority(context, r, r.turn_id, "companion-1")),
            "ostrel_append_item_missing");
}

class PiBackedItemTest : public ItemAuthorityTest {};

TEST_F(PiBackedItemTest, ALegacyEnqueueGivesWayToThePiBackedItem) {
  const auto r = run();
  const json submitted = legacy_of(plain_turn_item(r));
  // No turn has been journalled yet, so there is no record to rebuild the item from.
  auto missing = prepare_pi_backed_enqueue_item(context, submitted, r);
  EXPECT_EQ(missing ? "ok" : missing.error(), "ostrel_append_pi_recovery_record_missing");

  complete_turn(r);
  json own_times = submitted;
  // A differing message time is tolerated: the result equals the item built from Pi's records, and
  // the submitted time is gone.
  own_times["messages"][0]["createdAt"] = "2026-12-26T22:40:12.000Z";
  auto item = prepare_pi_backed_enqueue_item(context, own_times, r);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(*item, plain_turn_item(r));

  json other_time = submitted;
  // The item's own createdAt, by contrast, has to agree; otherwise the enqueue is refused and
  // logged.
  other_time["createdAt"] = "2026-12-26T22:40:13.000Z";
  auto refused = prepare_pi_backed_enqueue_item(context, other_time, r);
  EXPECT_EQ(refused ? "ok" : refused.error(), "ostrel_append_item_conflict");
  const auto conflicts = read_jsonl_records(home_data / kConflictsLogName);
  // Exactly one record shows that neither the missing-record refusal nor the accepted enqueue
  // above logged a conflict.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["site"], "normalize_legacy");
  EXPECT_EQ(conflicts[0]["existing"], plain_turn_item(r));
}

TEST_F(PiBackedItemTest, OnlyACompletedTurnIsDeliverable) {
  const auto r = run();
  // Admission alone leaves a journal record without a completed turn, so the refusal is about its
  // state and not its absence.
  ASSERT_TRUE(turn_journal::admit_turn(journal_path(), authority_of(r), clock));
  auto refused = prepare_pi_backed_enqueue_item(context, legacy_of(plain_turn_item(r)), r);
  EXPECT_EQ(refused ? "ok" : refused.error(), "ostrel_append_pi_recovery_record_ineligible");
  auto built = build_pi_backed_append_item(journal_record(r), session_file.string(),
                                           std::vector<transcripts::PiSessionEntry>());
  EXPECT_EQ(built ? "ok" : built.error(), "ostrel_append_pi_evidence_incomplete");
}

TEST_F(PiBackedItemTest, TheSessionMustStillShowWhatTheEvidenceRecorded) {
  complete_turn(run());
  auto record = journal_record(run());
  auto read = transcripts::read_pi_session_with_identity(session_file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(build_pi_backed_append_item(record, session_file.string(), read->entries));
  // A reference into record, so each edit below is seen by the next build.
  auto& evidence = *record.terminal_evidence->pi_execution;
  evidence.assistant_text_truncated = true;  // but the text is whole
  auto built = build_pi_backed_append_item(record, session_file.string(), read->entries);
  EXPECT_EQ(built ? "ok" : built.error(), "ostrel_append_pi_evidence_mismatch");
  // Put back first, so that the entry count alone disagrees in the next build.
  evidence.assistant_text_truncated = false;
  evidence.entry_count = 3;
  built = build_pi_backed_append_item(record, session_file.string(), read->entries);
  EXPECT_EQ(built ? "ok" : built.error(), "ostrel_append_pi_evidence_mismatch");
}

TEST_F(PiBackedItemTest, TheDeliverySessionComesFromTheThreadGeneration) {
  complete_turn(run());
  const auto record = journal_record(run());
  struct Case {
    const char* status;
    const char* code;
  };
  for (const Case& c : {Case{"ready", "ok"}, Case{"inactive", "ok"},
                        Case{"closed", "ostrel_append_delivery_authority_mismatch"}}) {
    write_thread(c.status);
    auto path = check_pi_delivery_authority(context, record);
    EXPECT_EQ(path ? "ok" : path.error(), c.code) << c.status;
  }
  // Status ready was accepted above, so the channel alone causes this refusal, and it has a code
  // of its own.
  write_thread("ready", "development");
  auto path = check_pi_delivery_authority(context, record);
  EXPECT_EQ(path ? "ok" : path.error(), "ostrel_append_delivery_channel_mismatch");
}

}  // namespace
}  // namespace tesselin::append_outbox
