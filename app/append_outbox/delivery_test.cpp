/*
 * Drives the delivery of outbox items and their acknowledgement against a scripted host and files
 * in the fixture's directory. A test queues the host's answers, runs one delivery function on an
 * item, then compares the returned code, the requests the host received and the logs written
 * beside the outbox. Those logs last for the whole test, so the cases of one loop add to the same
 * files and their order matters. The acknowledgement tests start from a queued item and vary the
 * receipt and the dedicated document, since both decide whether the item may leave.
 */
#include "append_outbox/delivery.h"

#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/acknowledgement.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/testing/outbox_home.h"
#include "conversations/dedicated_conversation_file.h"
#include "transcripts/pi_turn_verification.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::write_text;

// The host as the delivery sees it: answers given in order, and every request kept.
struct ScriptedHost {
  // An append consumes one answer, so a test has to queue as many as the calls it expects; the
  // same holds for rebinds.
  std::deque<support::Result<json, DeliveryHostFailure>> answers;
  std::deque<support::Result<json, std::string>> rebinds;
  std::vector<json> requests;
  std::vector<std::string> rebound;

  // Both callbacks capture this, so the host has to stay in place and outlive the services made
  // from it.
  DeliveryServices services() {
    return {
        .append = [this](const json& request) -> support::Result<json, DeliveryHostFailure> {
          requests.push_back(request);
          auto next = answers.front();
          answers.pop_front();
          return next;
        },
        .rebind = [this](std::string_view journey,
                         std::string_view conversation) -> support::Result<json, std::string> {
          rebound.push_back(std::string(journey) + " " + std::string(conversation));
          auto next = rebinds.front();
          rebinds.pop_front();
          return next;
        },
    };
  }
};

json accepted_for(const json& item, const char* first = "inserted",
                  const char* second = "inserted") {
  // Each comparison adds 0 or 1: "existing" with "inserted" gives 1 inserted and 2 - 1 = 1
  // existing. The counts therefore agree with the states until a test edits one of them.
  const int inserted = (std::string(first) == "inserted") + (std::string(second) == "inserted");
  return {{"schemaVersion", "1.0.0"},
          {"status", "accepted"},
          {"conversationId", item["conversationId"]},
          {"journeyId", item["journeyId"]},
          {"messages",
           {{{"id", item["messages"][0]["id"]}, {"state", first}},
            {{"id", item["messages"][1]["id"]}, {"state", second}}}},
          {"insertedCount", inserted},
          {"existingCount", 2 - inserted}};
}

// The reason is taken as JSON and not as a string, so that a case can send a number in its place.
json rejected(const json& reason) { return {{"status", "rejected"}, {"reason", reason}}; }

class DeliveryTest : public for_testing::OutboxHome {
 protected:
  // Forgetting the verified Pi turns keeps a result from resting on a verification made for an
  // earlier test's files.
  void SetUp() override {
    OutboxHome::SetUp();
    transcripts::forget_verified_pi_turns_for_testing();
  }

  // Reads the file again on each call, so a test sees what has reached the log so far, the newest
  // record last.
  std::vector<json> failures() {
    return read_jsonl_records(outbox_sibling(outbox_path, kFailuresLogName));
  }
  std::vector<json> rebinds() {
    return read_jsonl_records(outbox_sibling(outbox_path, kRebindsLogName));
  }

  // Calls the plain delivery, without the timestamp retry or the journey repair that the later
  // tests go through.
  support::Result<json, std::string> deliver_once(ScriptedHost& host, const json& item) {
    return deliver_append_item(host.services(), outbox_state, item, outbox_path, clock);
  }
};

TEST_F(DeliveryTest, TheReceiptIsCheckedStrictlyAndOnlyHostOutcomesAreRecorded) {
  const json item = for_testing::pi_item("turn-1");
  json extra = accepted_for(item, "existing", "inserted");
  extra["note"] = "kept";
  // Both states say "existing" and existingCount stays 2, so an insertedCount of 1 contradicts the
  // messages.
  json miscounted = accepted_for(item, "existing", "existing");
  miscounted["insertedCount"] = 1;
  json reversed = accepted_for(item);
  std::swap(reversed["messages"][0], reversed["messages"][1]);
  json fraction = accepted_for(item);
  // 2.0 compares equal to 2 in nlohmann's JSON, so this receipt is refused only if the type of the
  // number is checked as well as its value.
  fraction["insertedCount"] = 2.0;
  json other_conversation = accepted_for(item);
  other_conversation["conversationId"] = "companion-2";
  json bad_state = accepted_for(item);
  bad_state["messages"][1]["state"] = "stored";
  // One message is still "inserted" and existingCount is already 0, so with this count the numbers
  // fit the states and the unknown state is the one thing left to object to.
  bad_state["insertedCount"] = 1;

  struct Case {
    const char* what;
    support::Result<json, DeliveryHostFailure> answer;
    std::string code;  // empty: accepted
    // Whether the failures log gains a record: a rejection or a host failure adds one, a receipt
    // that does not pass the check adds none.
    bool recorded;
  };
  // A well-formed reason becomes the end of the code: 80 letters are kept, while 81 letters, an
  // uppercase letter, a hyphen or a number fall back to ostrel_append_rejected. The empty reason
  // counts as well formed and leaves the bare prefix.
  const std::vector<Case> cases = {
      {"extra keys are returned", extra, "", false},
      {"mismatch", rejected("journey_mismatch"), "ostrel_append_journey_mismatch", true},
      {"uppercase reason", rejected("Journey"), "ostrel_append_rejected", true},
      {"hyphen in reason", rejected("journey-mismatch"), "ostrel_append_rejected", true},
      {"81-byte reason", rejected(std::string(81, 'a')), "ostrel_append_rejected", true},
      {"80-byte reason", rejected(std::string(80, 'a')), "ostrel_append_" + std::string(80, 'a'),
       true},
      {"empty reason", rejected(""), "ostrel_append_", true},
      {"reason not a string", rejected(7), "ostrel_append_rejected", true},
      {"counts disagree", miscounted, "ostrel_append_invalid_receipt", false},
      {"messages reversed", reversed, "ostrel_append_invalid_receipt", false},
      {"count as a fraction", fraction, "ostrel_append_invalid_receipt", false},
      {"other conversation", other_conversation, "ostrel_append_invalid_receipt", false},
      {"unknown state", bad_state, "ostrel_append_invalid_receipt", false},
      {"timeout", std::unexpected(DeliveryHostFailure{"ostrel_append_timed_out", "slow"}),
       "ostrel_append_timed_out", true},
  };
  // A running total, because the cases share one failures log.
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    host.answers.push_back(c.answer);
    auto delivered = deliver_once(host, item);
    if (c.code.empty()) {
      ASSERT_TRUE(delivered) << delivered.error();
      EXPECT_EQ((*delivered)["note"], "kept");
    } else {
      ASSERT_FALSE(delivered);
      EXPECT_EQ(delivered.error(), c.code);
    }
    ASSERT_EQ(host.requests.size(), 1u);
    // Comparing the whole object also proves that nothing else of the item, such as its itemId, is
    // sent to the host.
    EXPECT_EQ(host.requests[0], (json{{"schemaVersion", "1.0.0"},
                                      {"conversationId", "companion-1"},
                                      {"journeyId", "travel"},
                                      {"sourceInterface", "tesselin-harness"},
                                      {"messages", item["messages"]}}));
    if (c.recorded) ++records;
    const auto logged = failures();
    // The size is compared in the unrecorded cases too, which shows that they added nothing.
    ASSERT_EQ(logged.size(), records);
    if (c.recorded) {
      EXPECT_EQ(logged.back()["reason"], c.code);
      EXPECT_EQ(logged.back()["item"]["itemId"], "turn-1");
      EXPECT_EQ(logged.back()["timedOut"], c.code == "ostrel_append_timed_out");
    }
  }
  // This relies on the timeout being the last case: the host's second field, "slow", must end up
  // in the newest record.
  EXPECT_EQ(failures().back()["stderrTail"], "slow");
}

// Deliveries run side by side and every failure rewrites the whole log: none may be lost.
TEST_F(DeliveryTest, FailuresOfDeliveriesSideBySideAreAllRecorded) {
  constexpr int kDeliveries = 24;
  // The append callback keeps no state, so all the threads can share it. No rebind is supplied
  // because the plain delivery is called and the failure is not a mismatch.
  const DeliveryServices refusing{
      .append = [](const json&) -> support::Result<json, DeliveryHostFailure> {
        return std::unexpected(DeliveryHostFailure{"ostrel_append_timed_out", "slow"});
      },
      .rebind = {},
  };
  std::vector<std::thread> deliveries;
  for (int i = 0; i < kDeliveries; ++i) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // shared by reference, including the one outbox_state and outbox_path, which is what makes the
    // log writes compete; the joins below keep those references valid.
    deliveries.emplace_back([&, i] {
      const json item = for_testing::pi_item("turn-" + std::to_string(i));
      EXPECT_EQ(deliver_append_item(refusing, outbox_state, item, outbox_path, clock).error(),
                "ostrel_append_timed_out");
    });
  }
  for (auto& delivery : deliveries) delivery.join();
  // Collecting the ids in a set means a repeated record cannot make up for a lost one: 24 distinct
  // ids have to be there.
  std::set<std::string> recorded;
  for (const json& record : failures())
    recorded.insert(record["item"]["itemId"].get<std::string>());
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kDeliveries));
}

TEST_F(DeliveryTest, ARequestOverItsBoundIsRefusedBeforeTheHost) {
  json item = for_testing::pi_item("turn-1");
  item["messages"][1]["content"] = "";
  // The size of the request with an empty second message. The letter 'a' needs no escaping in
  // JSON, so one letter adds one byte: with a bound of 1000 and a base of 400, 600 letters would
  // fill the request exactly.
  const std::size_t base = support::write_json_compact(delivery_request(item)).size();
  item["messages"][1]["content"] = std::string(kDeliveryRequestMaxBytes - base, 'a');
  ScriptedHost host;
  // The one answer is for the request at the bound; the larger one must be refused without asking
  // the host, so nothing is queued for it.
  host.answers.push_back(accepted_for(item));
  EXPECT_TRUE(deliver_once(host, item)) << "exactly at the bound is sent";
  item["messages"][1]["content"] = std::string(kDeliveryRequestMaxBytes - base + 1, 'a');
  auto refused = deliver_once(host, item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kItemOversized);
  EXPECT_EQ(host.requests.size(), 1u);
  // A refusal made before the host is reached is not a host outcome and leaves no record.
  EXPECT_TRUE(failures().empty());
}

TEST_F(DeliveryTest, AConflictingLegacyItemIsRetriedOnceWithTheTimesOfItsIds) {
  // The turn id and run id carry the run's time, while the message ids carry times of their own,
  // 09.011 and 12.500 seconds, which the retry is expected to use as createdAt.
  const auto legacy = [](const std::string& run_time) {
    json item = for_testing::pi_item("turn-agent-run-" + run_time);
    item["runId"] = "agent-run-" + run_time;
    item["messages"][0]["id"] = "user-2024-05-06T07:08:09.011Z";
    item["messages"][1]["id"] = "assistant-2024-05-06T07:08:12.500Z";
    return item;
  };
  const json eligible = legacy("2024-05-06T07:08:09.010Z");
  ScriptedHost host;
  // The conflict calls for the second request, and that one finds both messages already in the
  // conversation, which still counts as delivered.
  host.answers.push_back(rejected("idempotency_conflict"));
  host.answers.push_back(accepted_for(eligible, "existing", "existing"));
  auto delivered = deliver_with_legacy_timestamp_retry(host.services(), outbox_state, eligible,
                                                       outbox_path, clock);
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(host.requests[1]["messages"][0]["createdAt"], "2024-05-06T07:08:09.011Z");
  EXPECT_EQ(host.requests[1]["messages"][1]["createdAt"], "2024-05-06T07:08:12.500Z");

  // Neither time has the form of the eligible one: the first lacks milliseconds, the second has an
  // offset in place of Z. The conflict then turns into the ineligible code after a single request.
  for (const char* time : {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.010+00:00"}) {
    SCOPED_TRACE(time);
    ScriptedHost once;
    once.answers.push_back(rejected("idempotency_conflict"));
    auto refused = deliver_with_legacy_timestamp_retry(once.services(), outbox_state, legacy(time),
                                                       outbox_path, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kLegacyTimestampIneligible);
    EXPECT_EQ(once.requests.size(), 1u);
  }
}

TEST_F(DeliveryTest, AMismatchIsRepairedOnceForAnItemItsThreadStillOwns) {
  const json item = plain_turn_item(run());
  const json rebound_answer = {{"conversationId", "companion-1"}, {"rebound", true}};
  struct Case {
    const char* what;
    std::vector<support::Result<json, DeliveryHostFailure>> answers;
    support::Result<json, std::string> rebind;
    std::string code;  // empty: accepted
    // The expected length of the rebinds log after the case, not what the case adds. It runs 1, 2,
    // 2, 2, 2, 2, 3, because a record is written only when the rebind succeeded.
    std::size_t records;
  };
  json other = rebound_answer;
  other["conversationId"] = "companion-2";
  json not_boolean = rebound_answer;
  not_boolean["rebound"] = "yes";
  json with_previous = rebound_answer;
  with_previous["previousJourneyId"] = "work";
  const std::vector<Case> cases = {
      {"rebound without previous",
       {rejected("journey_mismatch"), accepted_for(item)},
       rebound_answer,
       "",
       1},
      {"rebound from work",
       {rejected("journey_mismatch"), accepted_for(item)},
       with_previous,
       "",
       2},
      {"not rebound",
       {rejected("journey_mismatch")},
       json{{"conversationId", "companion-1"}, {"rebound", false}},
       std::string(kBindingUnrepaired),
       2},
      {"other conversation",
       {rejected("journey_mismatch")},
       other,
       std::string(kBindingRepairFailed),
       2},
      {"rebound not a boolean",
       {rejected("journey_mismatch")},
       not_boolean,
       std::string(kBindingRepairFailed),
       2},
      {"catalog failure",
       {rejected("journey_mismatch")},
       std::unexpected(std::string("rejected")),
       std::string(kBindingRepairFailed),
       2},
      {"second mismatch",
       {rejected("journey_mismatch"), rejected("journey_mismatch")},
       rebound_answer,
       std::string(kJourneyMismatch),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    for (const auto& answer : c.answers) host.answers.push_back(answer);
    host.rebinds.push_back(c.rebind);
    auto delivered = deliver_with_journey_repair(context, host.services(), item, outbox_path,
                                                 DeliveryKind::plain);
    if (c.code.empty()) {
      ASSERT_TRUE(delivered) << delivered.error();
    } else {
      ASSERT_FALSE(delivered);
      EXPECT_EQ(delivered.error(), c.code);
    }
    // A repaired mismatch sends the item twice and a failed repair once; a second mismatch is
    // final and leads to no third request.
    EXPECT_EQ(host.requests.size(), c.answers.size());
    ASSERT_EQ(host.rebound, std::vector<std::string>{"travel companion-1"});
    const auto logged = rebinds();
    ASSERT_EQ(logged.size(), c.records);
    // After a failed repair the newest record is still that of an earlier case, which passes
    // because all the cases deliver the same item.
    EXPECT_EQ(logged.back()["itemId"], item["itemId"]);
    EXPECT_EQ(logged.back()["runId"], "run-1");
  }
  // The first two records come from the first two cases: without a previous journey in the answer
  // null is stored, otherwise its name.
  EXPECT_TRUE(rebinds()[0]["previousJourneyId"].is_null());
  EXPECT_EQ(rebinds()[1]["previousJourneyId"], "work");

  // An item its thread no longer owns is not rebound at all.
  write_thread("retired");
  // The turn was verified in the loop above, so the cache is emptied to have the changed thread
  // judged afresh.
  transcripts::forget_verified_pi_turns_for_testing();
  ScriptedHost host;
  host.answers.push_back(rejected("journey_mismatch"));
  auto refused =
      deliver_with_journey_repair(context, host.services(), item, outbox_path, DeliveryKind::plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBindingNotOwned);
  EXPECT_TRUE(host.rebound.empty());
}

class AcknowledgementTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, since run() and the outbox path used below come from its
    // fixture.
    DeliveryTest::SetUp();
    item = plain_turn_item(run());
    ASSERT_TRUE(insert_outbox_item(outbox_path, item, clock));
  }

  // The dedicated conversation as the front end saved it, with the companion's state.
  void write_dedicated(const std::string& ostrel_state) {
    const auto r = run();
    const json document = dedicated_document_of(r, json::array(), ostrel_state);
    // The journey, thread and generation are written out here and have to match those of run(), or
    // the document lands where the acknowledgement does not look for it.
    auto path =
        conversations::dedicated_conversation_generation_path(app_data, "travel", "thread-1", 1);
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    write_text(*path, support::write_json_pretty(document));
  }

  support::Result<json, std::string> acknowledge(const std::string& item_id = "turn-run-1") {
    return acknowledge_append_item(context, item_id, "companion-1", run());
  }

  // Loads the outbox from its file, so the count shows what was stored.
  std::size_t queued() {
    auto outbox = load_append_outbox(outbox_path, clock);
    EXPECT_TRUE(outbox);
    return outbox->items().size();
  }

  json item;
};

TEST_F(AcknowledgementTest, TheItemLeavesOnlyWithTheHomesReceiptAndTheCommittedTurn) {
  // The receipt is in place here, so the pending state alone holds the acknowledgement back.
  write_dedicated("pending");
  record_delivery_receipt(outbox_state, outbox_path, item, accepted_for(item), clock);
  auto pending = acknowledge();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), kAcknowledgementMissing);

  // The front end's files say committed, but the home never confirmed the delivery.
  fs::remove(outbox_sibling(outbox_path, kReceiptsLogName));
  write_dedicated("committed");
  auto unconfirmed = acknowledge();
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), kDeliveryUnconfirmed);
  // A receipt of other messages does not stand for this item.
  json other = item;
  // The item id stays the same and one message id differs, so a receipt matched by item id alone
  // would wrongly pass.
  other["messages"][1]["id"] = "assistant-other";
  record_delivery_receipt(outbox_state, outbox_path, other, accepted_for(other), clock);
  EXPECT_FALSE(acknowledge());
  // None of the three refusals has taken the item out of the queue.
  EXPECT_EQ(queued(), 1u);

  record_delivery_receipt(outbox_state, outbox_path, item,
                          accepted_for(item, "existing", "existing"), clock);
  auto done = acknowledge();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (json{{"status", "acknowledged"}}));
  EXPECT_EQ(queued(), 0u);
  // Asking again after success is no error, so a caller that missed the first answer can repeat
  // the call.
  auto again = acknowledge();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (json{{"status", "already_acknowledged"}}));
}

TEST_F(AcknowledgementTest, ArgumentsThatAreNotTheRunsAreRefused) {
  write_dedicated("committed");
  record_delivery_receipt(outbox_state, outbox_path, item, accepted_for(item), clock);
  for (const std::string& id : {std::string(129, 'a'), std::string("-turn")}) {
    auto refused = acknowledge(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kItemInvalid);
  }
  // Not the run's turn, queued or not.
  json stranger = item;
  stranger["itemId"] = "turn-run-2";
  // The messages name their turn in their metadata, so that is changed along with the itemId to
  // keep the item consistent.
  for (json& message : stranger["messages"]) message["metadata"]["sourceTurnId"] = "turn-run-2";
  ASSERT_TRUE(insert_outbox_item(outbox_path, stranger, clock));
  // The first id is queued and the second is not, yet both get the same code: the comparison with
  // the run decides, not the content of the queue.
  for (const char* id : {"turn-run-2", "turn-run-3"}) {
    SCOPED_TRACE(id);
    auto refused = acknowledge(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kAcknowledgementAuthorityMismatch);
  }
  EXPECT_EQ(queued(), 2u);
}

}  // namespace
}  // namespace tesselin::append_outbox
