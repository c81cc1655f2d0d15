/*
 * Exercises provisioning and restarting of a Journey thread against temporary folders, with Pi,
 * the companion and the clock replaced by in-memory fakes. The fixture wires lambdas into the
 * lifecycle services; they count calls, keep conversations by session file and fail on request.
 * Each fixture test calls provision or restart, then compares the answer with the thread record
 * and the operation record on disk. To simulate an interruption, a test makes a fake fail or
 * writes an operation record by hand, then calls again and looks for the same ids. The fakes and
 * the reservation state belong to the fixture, so nothing carries over from one test to another.
 */
#include "journeys/journey_thread_lifecycle.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses JSON merge patch rules: a null in the patch removes the member, nested objects are merged,
// and arrays are replaced whole. The base is taken by value, so the good record a table of cases
// starts from stays unchanged.
json patched(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

// Gives an unexpected success a text of its own, so a comparison with the wanted error fails
// readably instead of asking a successful result for its error.
std::string failure(const support::Result<json, std::string>& result) {
  return result ? std::string("succeeded") : result.error();
}

// Nanoseconds since 1970. Start operation ids carry this number in decimal, while Pi session ids
// carry it in hex as 18867251edfa0000.
constexpr std::uint64_t kT1 = 1'767'225'600'000'000'000;  // 2026-01-01T00:00:00Z

TEST(JourneyGenerationNames, WordsAreJoinedAndCutBeforeTheSuffix) {
  // Tabs and runs of spaces both count as separators, and blanks at either end vanish; a name made
  // only of them falls back to "Journey" in the next check.
  EXPECT_EQ(journey_generation_names(" \tAlpha  \t Beta\t ", 1).pi_session,
            "Alpha Beta \u00b7 Tesselin \u00b7 Generation 1");
  EXPECT_EQ(journey_generation_names(" \t ", 1).pi_session,
            "Journey \u00b7 Tesselin \u00b7 Generation 1");
  EXPECT_EQ(journey_generation_names("", 12).ostrel_conversation,
            "Journey \u00b7 Tesselin \u00b7 Generation 12");

  // The suffix for generation 1 is 26 characters, so a Pi name keeps 54 characters of the base (54
  // + 26 = 80) and a conversation name keeps 74 (74 + 26 = 100).
  const auto long_names = journey_generation_names(std::string(200, 'x'), 1);
  EXPECT_EQ(support::count_scalars(long_names.pi_session), 80U);
  EXPECT_EQ(support::count_scalars(long_names.ostrel_conversation), 100U);
  EXPECT_TRUE(long_names.pi_session.ends_with(" \u00b7 Tesselin \u00b7 Generation 1"));
  // A cut that ends in a space loses it; characters, not bytes, are counted.
  const std::string spaced = std::string(53, 'x') + " yyyy";
  // The cut at 54 keeps the 53 x's and the space; trimming the space leaves 53 + 26 = 79, one
  // short of the limit.
  EXPECT_EQ(support::count_scalars(journey_generation_names(spaced, 1).pi_session), 79U);
  const auto wide = journey_generation_names(std::string(100, 'a') + "\u00e9\u00e9", 1);
  EXPECT_EQ(support::count_scalars(wide.pi_session), 80U);
  // The suffix alone is longer than the limit, yet it is kept whole with one base character before
  // it, so the result is 11 characters long. Callers can rely on the limit only when the suffix
  // leaves room.
  EXPECT_EQ(truncate_name_with_suffix("abc", "0123456789", 4), "a0123456789");
}

// Pi and the companion stood in for: sessions are remembered by id, conversations by
// session file, as the real ones do.
struct FakeWorld {
  // Counts calls, not sessions: taking up the same id again still adds one, so an unchanged count
  // proves that Pi was not asked.
  int pi_runs = 0;
  std::vector<std::string> requested_ids;
  std::map<std::string, std::string> conversations;  // session file -> conversation
  std::string fail_conversation;                     // a failure text when set
  std::string report_other_id;                       // Pi answers this id instead when set
  std::string unfinished_deletion;                   // an earlier deletion's failure when set
  std::vector<std::string> events;                   // "event phase"
  // Stands still unless a test moves it, which makes the ids and timestamps derived from it exact.
  std::uint64_t clock = kT1;
};

// Holds the fakes and the state together. The service lambdas capture the fixture, so a test
// changes behaviour by setting a field of world between calls, without rebuilding the services.
class JourneyLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_host::for_testing::bind_fixture_home(app_data.path(), home);
    services.app_data_root = app_data.path();
    services.make_pi_session = [this](const ThreadPiSessionRequest& request) {
      ++world.pi_runs;
      world.requested_ids.push_back(request.session_id);
      const std::string id =
          world.report_other_id.empty() ? request.session_id : world.report_other_id;
      // The file name is built from the session id, so a repeated id leads to the same file and
      // through it to the same conversation. Only the path is reported; this fake writes no file.
      return support::Result<ThreadPiSession, std::string>(
          ThreadPiSession{id, (request.session_folder / (id + ".jsonl")).string()});
    };
    services.ensure_conversation = [this](std::string_view file, std::string_view,
                                          std::string_view) {
      if (!world.fail_conversation.empty()) {
        return support::Result<std::string, std::string>(std::unexpected(world.fail_conversation));
      }
      // An existing entry is left alone, so a known file gets its first conversation back. The
      // number is the map's size plus one: conversation-1 for the first file, conversation-2 for
      // the second.
      auto [it, made] = world.conversations.try_emplace(
          std::string(file), "conversation-" + std::to_string(world.conversations.size() + 1));
      return support::Result<std::string, std::string>(it->second);
    };
    services.announce = [this](std::string_view event, std::string_view, std::string_view phase) {
      // Shortens the event to one letter, so the expected lists show both which operation spoke
      // and the order of its phases.
      world.events.push_back(std::string(event == kJourneyRestartEvent ? "R " : "P ") +
                             std::string(phase));
    };
    // A thread without a runtimeChannel counts as "user" here, so the minimal records written by
    // hand pass unless they name another channel.
    services.check_channel = [](const json& thread) -> support::Result<void, std::string> {
      if (thread.value("runtimeChannel", std::string("user")) == "user") return {};
      return std::unexpected(std::string("another build"));
    };
    services.channel_name = [] { return support::Result<std::string, std::string>("user"); };
    services.finish_pending_deletion =
        [this](std::string_view) -> support::Result<void, std::string> {
      if (world.unfinished_deletion.empty()) return {};
      return std::unexpected(world.unfinished_deletion);
    };
    // Reads the clock at each call, so moving world.clock takes effect without setting the service
    // again.
    services.now_nanos = [this] { return world.clock; };
  }

  fs::path data() const { return app_data / "homes" / "home-0001"; }
  fs::path record_file() const { return data() / "journey-threads" / "travel.json"; }
  fs::path operation_file() const { return data() / "journey-thread-operations" / "travel.json"; }
  json stored() const { return json::parse(read_text(record_file())); }

  support::Result<json, std::string> provision(std::string_view id = "travel") {
    // The double space and the tab are deliberate: stored names must come out as "Trip to Lisbon",
    // the spelling restart passes directly.
    return provision_journey_thread(services, state, id, "Trip  to\tLisbon");
  }
  support::Result<json, std::string> restart(std::string_view id = "travel") {
    return restart_journey_thread(services, state, id, "Trip to Lisbon");
  }

  TempFolder app_data{"lifecycle-app-data"};
  TempFolder homes{"lifecycle-homes"};
  // Built from homes, so it must stay declared after it; members are initialised in declaration
  // order.
  fs::path home = homes / "ana";
  FakeWorld world;
  JourneyLifecycleServices services;
  JourneyProvisioningState state;
};

TEST_F(JourneyLifecycleTest, ProvisioningPublishesGenerationOneAndLeavesNoOperation) {
  auto thread = provision();
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_THAT(world.events,
              ElementsAre("P reserving_operation", "P creating_pi_session",
                          "P creating_ostrel_conversation", "P activating_journey_context",
                          "P verifying_authority", "P publishing_ready_thread"));
  const json record = stored();
  EXPECT_EQ(record["thread"], *thread);
  EXPECT_EQ(record["schemaVersion"], "1.0.0");
  const json& generation = (*thread)["generations"][0];
  // The last part is kT1 in lower-case hex, the same moment the start operation id gives in
  // decimal.
  const std::string session = "tesselin-travel-g1-" + std::string("18867251edfa0000");
  EXPECT_EQ(world.requested_ids, std::vector<std::string>{session});
  EXPECT_EQ(generation["piSessionId"], session);
  EXPECT_EQ(generation["piSessionName"], "Trip to Lisbon \u00b7 Tesselin \u00b7 Generation 1");
  EXPECT_EQ(generation["ostrelConversationId"], "conversation-1");
  EXPECT_EQ(generation["status"], "ready");
  EXPECT_EQ(generation["activationReceipt"]["generation"], 1);
  EXPECT_EQ((*thread)["threadId"], "tesselin-thread-travel");
  EXPECT_EQ((*thread)["activeGeneration"], 1);
  // The envelope, the thread, the generation and its receipt must agree on one moment, written in
  // UTC with milliseconds.
  for (const json& time :
       {record["savedAt"], (*thread)["createdAt"], generation["createdAt"],
        generation["activatedAt"], generation["activationReceipt"]["activatedAt"]}) {
    EXPECT_EQ(time, "2026-01-01T00:00:00.000Z");
  }
  // The operation record is gone once the thread is published, and the next check shows that no
  // staging file stays beside the record.
  EXPECT_THAT(entry_names(data() / "journey-thread-operations"), IsEmpty());
  EXPECT_THAT(entry_names(data() / "journey-threads"), ElementsAre("travel.json"));

  // Asked again, the stored thread comes back as it is and nothing runs.
  world.events.clear();
  auto again = provision();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *thread);
  EXPECT_EQ(world.pi_runs, 1);
  // The first phase is announced before the stored record answers the call, so a page sees one
  // event even when nothing needs making.
  EXPECT_THAT(world.events, ElementsAre("P reserving_operation"));
}

// Fails at the conversation, after the ids are reserved and Pi has answered, then calls again with
// a later clock.
TEST_F(JourneyLifecycleTest, AnInterruptedProvisioningIsTakenUpUnderItsReservedIds) {
  world.fail_conversation = "Ostrel conversation provisioning did not complete. gone";
  auto failed = provision();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), world.fail_conversation);
  // Kept by the failed call on purpose: this record is what carries the ids over to the next one.
  const std::string operation = read_text(operation_file());
  EXPECT_EQ(json::parse(operation)["operationId"], "start-travel-g1-" + std::to_string(kT1));
  EXPECT_FALSE(fs::exists(record_file()));

  world.fail_conversation.clear();
  world.events.clear();
  // Five seconds later, freshly made ids would differ from the first ones, so the equality below
  // can only come from the operation record.
  world.clock += 5'000'000'000;
  auto thread = provision();
  ASSERT_TRUE(thread.has_value()) << thread.error();
  ASSERT_EQ(world.requested_ids.size(), 2U);
  EXPECT_EQ(world.requested_ids[1], world.requested_ids[0]);
  EXPECT_EQ((*thread)["generations"][0]["piSessionId"], world.requested_ids[0]);
  EXPECT_EQ(world.events[1], "P creating_pi_session");
  // The failing companion returned before storing anything, and the retry uses the same session
  // file, so one conversation exists in the end.
  EXPECT_EQ(world.conversations.size(), 1U);
  EXPECT_FALSE(fs::exists(operation_file()));
  // The reservation went with the failed call.
  EXPECT_TRUE(state.journeys.lock().value()->empty());
}

TEST_F(JourneyLifecycleTest, AStartRecordNotOfThisProgramsFormRunsNothing) {
  // The two ids must name the same moment: 255 in the operation id is ff in the session id.
  const json good{{"schemaVersion", "1.0.0"}, {"operationId", "start-travel-g1-255"},
                  {"journeyId", "travel"},    {"threadId", "tesselin-thread-travel"},
                  {"generation", 1},          {"piSessionId", "tesselin-travel-g1-ff"},
                  {"status", "provisioning"}};
  // Each record differs from the good one in one member. Session fe is 254 and no longer matches
  // 255; 0255 is the same number but not the exact spelling; the ids holding ".." would otherwise
  // reach file paths.
  const std::vector<json> bad = {
      patched(good, {{"piSessionId", 7}}),
      patched(good, {{"piSessionId", "../../elsewhere"}}),
      patched(good, {{"piSessionId", "tesselin-travel-g1-fe"}}),
      patched(good, {{"operationId", "start-travel-g1-0255"}}),
      patched(good, {{"operationId", "start-travel-g1-../x"}}),
      patched(good, {{"journeyId", "work"}}),
      patched(good, {{"status", "reserved"}}),
      patched(good, {{"generation", 2}}),
  };
  fs::create_directories(operation_file().parent_path());
  for (const json& record : bad) {
    write_text(operation_file(), record.dump());
    auto refused = provision();
    ASSERT_FALSE(refused.has_value()) << record.dump();
    EXPECT_EQ(refused.error(), "Recovered Journey start operation is invalid.") << record.dump();
  }
  // Text that is not JSON gets a parse error of its own, and the file is left byte for byte as it
  // was.
  write_text(operation_file(), "{\"schemaVersion\":");
  auto damaged = provision();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().starts_with("Could not parse Journey start operation: "));
  EXPECT_EQ(read_text(operation_file()), "{\"schemaVersion\":");
  EXPECT_EQ(world.pi_runs, 0);

  // The unpatched record passes, which shows that the refusals above came from the patched
  // members. Its id ff is used although the clock would give another.
  write_text(operation_file(), good.dump());
  auto taken_up = provision();
  ASSERT_TRUE(taken_up.has_value()) << taken_up.error();
  EXPECT_EQ(world.requested_ids, std::vector<std::string>{"tesselin-travel-g1-ff"});
}

// Only a record that is truly absent may lead to provisioning. Treating an unreadable or foreign
// one as absent would start a second thread over the stored one.
TEST_F(JourneyLifecycleTest, AStoredRecordIsNeverTakenForAMissingOne) {
  fs::create_directories(record_file());  // a folder where the record should be
  auto unreadable = provision();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("Could not recover Journey thread: "));
  fs::remove(record_file());

  write_text(record_file(), R"({"schemaVersion":"1.0.0","thread":{"journeyId":"work"}})");
  auto other = provision();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "Recovered Journey thread is invalid.");
  // The Journey id matches but the channel does not, so the answer is the channel check's own
  // text.
  write_text(record_file(), R"({"thread":{"journeyId":"travel","runtimeChannel":"development"}})");
  EXPECT_EQ(failure(provision()), "another build");
  EXPECT_EQ(world.pi_runs, 0);
  // None of the refusals got as far as reserving ids.
  EXPECT_FALSE(fs::exists(operation_file()));
}

TEST_F(JourneyLifecycleTest, ALeftoverStartRecordBesideAThreadIsFinished) {
  ASSERT_TRUE(provision().has_value());
  // Its session id ff is not the stored thread's, so clearing it does not depend on the two
  // agreeing.
  const json leftover{{"schemaVersion", "1.0.0"}, {"operationId", "start-travel-g1-255"},
                      {"journeyId", "travel"},    {"threadId", "tesselin-thread-travel"},
                      {"generation", 1},          {"piSessionId", "tesselin-travel-g1-ff"},
                      {"status", "provisioning"}};
  write_text(operation_file(), leftover.dump());
  ASSERT_TRUE(provision().has_value());
  EXPECT_FALSE(fs::exists(operation_file()));

  // Left by provisioning and found by a restart: it is cleared and the restart goes on.
  write_text(operation_file(), leftover.dump());
  auto restarted = restart();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ((*restarted)["activeGeneration"], 2);
  EXPECT_FALSE(fs::exists(operation_file()));
}

TEST_F(JourneyLifecycleTest, ASecondOperationOfTheJourneyIsRefusedAtOnce) {
  // Holds the Journey's place until the end of the test, as a running operation would.
  auto held = reserve_journey_lifecycle(state, "travel", "busy", "poisoned");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(failure(provision()), kJourneyBeingStarted);
  EXPECT_EQ(failure(restart()), kJourneyLifecycleActive);
  // Refusal comes before the first phase is announced, so the page sees no progress for an
  // operation that did not begin.
  EXPECT_THAT(world.events, IsEmpty());
  // Places are held per Journey id, so another Journey is free to start meanwhile.
  auto other = provision("work");
  EXPECT_TRUE(other.has_value()) << other.error();
}

TEST_F(JourneyLifecycleTest, AnEarlierDeletionThatCannotBeFinishedStopsBothOperations) {
  ASSERT_TRUE(provision().has_value());
  world.unfinished_deletion = "An earlier deletion of this Journey is not finished: x";
  EXPECT_EQ(failure(restart()), world.unfinished_deletion);
  // With the record gone, provisioning would otherwise make a new thread; the unfinished deletion
  // must stop it before Pi runs or ids are reserved.
  fs::remove(record_file());
  EXPECT_EQ(failure(provision()), world.unfinished_deletion);
  EXPECT_EQ(world.pi_runs, 1);
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(fs::exists(operation_file()));
}

TEST_F(JourneyLifecycleTest, RestartClosesTheActiveGenerationAndKeepsUnknownMembers) {
  ASSERT_TRUE(provision().has_value());
  json record = stored();
  // Adds members the lifecycle does not know at three depths: the envelope, the thread and a
  // generation. A restart must carry them through rather than rebuild the record from known
  // fields.
  record["extra"] = {{"b", 1}};
  record["thread"]["note"] = "kept";
  record["thread"]["generations"][0]["mine"] = true;
  write_text(record_file(), record.dump());
  world.events.clear();
  // 61 seconds on, so the closing time reads 00:01:01 and the new session id ends in
  // 1886726021dc2200.
  world.clock = kT1 + 61'000'000'000;

  auto thread = restart();
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_THAT(world.events,
              ElementsAre("R reserving_generation", "R creating_pi_session",
                          "R creating_ostrel_conversation", "R activating_journey_context",
                          "R verifying_replacement", "R switching_generation"));
  const json after = stored();
  EXPECT_EQ(after["thread"], *thread);
  EXPECT_EQ(after["extra"], record["extra"]);
  EXPECT_EQ((*thread)["note"], "kept");
  EXPECT_EQ((*thread)["activeGeneration"], 2);
  const json& first = (*thread)["generations"][0];
  const json& second = (*thread)["generations"][1];
  EXPECT_EQ(first["status"], "inactive");
  EXPECT_EQ(first["mine"], true);
  EXPECT_EQ(first["closedAt"], "2026-01-01T00:01:01.000Z");
  // Closing the old generation, creating the new one and saving share one time, leaving no gap
  // between generations.
  EXPECT_EQ(second["createdAt"], first["closedAt"]);
  EXPECT_EQ(after["savedAt"], first["closedAt"]);
  EXPECT_EQ(second["status"], "ready");
  EXPECT_EQ(second["piSessionName"], "Trip to Lisbon \u00b7 Tesselin \u00b7 Generation 2");
  EXPECT_EQ(second["piSessionId"], "tesselin-travel-g2-1886726021dc2200");
  EXPECT_EQ(second["ostrelConversationId"], "conversation-2");
  EXPECT_THAT(entry_names(data() / "journey-threads"), ElementsAre("travel.json"));
  EXPECT_THAT(entry_names(data() / "journey-thread-operations"), IsEmpty());
}

TEST_F(JourneyLifecycleTest, RestartRecoveryTakesUpOrFinishesOnlyItsOwnRecord) {
  ASSERT_TRUE(provision().has_value());
  // Unlike a start record, a restart's operation id and session id both end in the same hex text,
  // here ff.
  const json current{
      {"schemaVersion", "1.0.0"}, {"operationId", "restart-travel-g2-ff"}, {"status", "reserved"},
      {"journeyId", "travel"},    {"threadId", "tesselin-thread-travel"},  {"priorGeneration", 1},
      {"nextGeneration", 2},      {"piSessionId", "tesselin-travel-g2-ff"}};
  struct Case {
    json record;
    std::string expected;
  };
  // Well-typed members that do not fit the stored thread make the record stale; the first case
  // moves from 2 to 3 while generation 1 is active. A wrongly typed or absent id has its own
  // message, and the null here removes the member.
  const std::vector<Case> stale = {
      {patched(current, {{"priorGeneration", 2}, {"nextGeneration", 3}}),
       "Recovered Journey restart operation is stale."},
      {patched(current, {{"journeyId", "work"}}), "Recovered Journey restart operation is stale."},
      {patched(current, {{"operationId", "restart-travel-g2-../../x"}}),
       "Recovered Journey restart operation is stale."},
      {patched(current, {{"piSessionId", "tesselin-travel-g2-fe"}}),
       "Recovered Journey restart operation is stale."},
      {patched(current, {{"operationId", 5}}), "Restart operation id is missing."},
      {patched(current, {{"piSessionId", nullptr}}), "Restart Pi authority is missing."},
  };
  const std::string before = read_text(record_file());
  for (const Case& c : stale) {
    write_text(operation_file(), c.record.dump());
    EXPECT_EQ(failure(restart()), c.expected) << c.record.dump();
  }
  // A refused operation must leave the thread record byte for byte unchanged; the single Pi run is
  // the one from provisioning.
  EXPECT_EQ(read_text(record_file()), before);
  EXPECT_EQ(world.pi_runs, 1);

  // Its own record is taken up with the same ids, and the staging name follows them.
  write_text(operation_file(), current.dump());
  auto thread = restart();
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ(world.requested_ids.back(), "tesselin-travel-g2-ff");
  EXPECT_FALSE(fs::exists(operation_file()));

  // A restart that switched the record but was stopped before its clean-up: finished.
  write_text(operation_file(), current.dump());
  // The record is already at generation 2, the operation's nextGeneration, so the call only cleans
  // up: it must not go on to generation 3, rewrite the record or run Pi a third time.
  const std::string switched = read_text(record_file());
  auto finished = restart();
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ((*finished)["activeGeneration"], 2);
  EXPECT_EQ(read_text(record_file()), switched);
  EXPECT_FALSE(fs::exists(operation_file()));
  EXPECT_EQ(world.pi_runs, 2);
}

TEST_F(JourneyLifecycleTest, RestartRefusesBeforeWritingAnything) {
  // A restart needs a stored thread; it does not provision one when the record is missing.
  EXPECT_TRUE(failure(restart()).starts_with("Could not read active Journey thread: "));
  ASSERT_TRUE(provision().has_value());
  const json record = stored();
  // Covers a generation number stored as text, a number with no matching generation, an id
  // differing only in case, and an envelope without a thread.
  const std::vector<std::pair<json, std::string>> cases = {
      {patched(record, {{"thread", {{"activeGeneration", "2"}}}}),
       "Stored Journey thread has no active generation."},
      {patched(record, {{"thread", {{"activeGeneration", 3}}}}),
       "Stored active generation is missing."},
      {patched(record, {{"thread", {{"journeyId", "Travel"}}}}),
       "Stored Journey thread belongs to another Journey."},
      {json{{"schemaVersion", "1.0.0"}}, "Stored Journey thread envelope is invalid."},
  };
  for (const auto& [stored_record, expected] : cases) {
    write_text(record_file(), stored_record.dump());
    EXPECT_EQ(failure(restart()), expected);
  }
  // Edited in place because a merge patch would replace the whole generations array.
  json inactive = record;
  inactive["thread"]["generations"][0]["status"] = "inactive";
  write_text(record_file(), inactive.dump());
  EXPECT_EQ(failure(restart()), "Only a ready active generation can be restarted.");
  EXPECT_FALSE(fs::exists(operation_file()));

  // Pi answering another id than the reserved one leaves the record as it was.
  write_text(record_file(), record.dump());
  world.report_other_id = "tesselin-someone-else";
  EXPECT_EQ(failure(restart()), "Pi restart authority diverged from its reservation.");
  // The switch of generations comes after Pi's answer is compared with the reservation, so the
  // earlier generation stays active and ready.
  EXPECT_EQ(stored(), record);
}

}  // namespace
}  // namespace tesselin::journeys
