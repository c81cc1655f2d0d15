/*
 * Runs the authority lookups and checks against real files in temporary folders. The fixture binds
 * a home, and its builders derive the stored JSON and the run from the same thread and generation
 * number, so they agree until a test changes one side. Tests write the record, the catalog or
 * both, then compare the answer with "ok" or the exact refusal. The inspection gate tests reuse
 * that fixture, while the generation lookups work on JSON in memory alone.
 */
#include "conversations/conversation_thread_authority.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "conversations/desktop_conversation_catalog.h"
#include "conversations/pi_session_inspection_gate.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"
#include "support/json_writer.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using turn_journal::RunAuthority;

// A home bound under an application data folder, with the Journey "j-1": its own thread
// "T" in the Journey thread record and a Desktop Conversation thread "C" in the catalog,
// each with generations whose Pi session files lie in <homeData>/pi-sessions.
class ThreadAuthorityTest : public ::testing::Test {
 protected:
  // The order matters: the marker must be on disk before it can be read, the binding needs the
  // marker, and the data folder is resolved through the binding. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
               R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    ASSERT_TRUE(ostrel_home::save_home_binding(app_data.path(), *marker).has_value());
    auto data = ostrel_home::resolve_home_data_dir(app_data.path());
    ASSERT_TRUE(data.has_value()) << data.error();
    // `canonical` needs an existing folder and removes links and dot parts, so the paths built
    // from it have one spelling.
    home_data = fs::canonical(*data);
    fs::create_directories(home_data / "pi-sessions");
    // One file per thread and generation the builders name. There is no s-C-3 here; the test that
    // needs it creates it.
    for (const char* id : {"s-T-1", "s-T-2", "s-C-1", "s-C-2"}) session_file(id);
  }

  // Writes a session of a single header line whose id equals the file's stem, and returns its
  // path. Called again for the same id, it restores that header.
  std::string session_file(std::string_view id) {
    const fs::path path = home_data / "pi-sessions" / (std::string(id) + ".jsonl");
    write_text(path, R"({"type":"session","version":3,"id":")" + std::string(id) +
                         R"(","timestamp":"2025-01-01T00:00:00.000Z","cwd":"/"})" + "\n");
    return path.string();
  }

  // Every name comes from the thread and the number: generation("C", 1, 2) is session s-C-1,
  // companion oc-s-C-1, dated 2025-01-01 and inactive, as 1 is not the active 2. The day is "0"
  // plus the number, so only 1 to 9 give a valid date.
  json generation(std::string_view thread, std::uint64_t n, std::uint64_t active) {
    const std::string session = "s-" + std::string(thread) + "-" + std::to_string(n);
    json g = {{"generation", n},
              {"status", n == active ? "ready" : "inactive"},
              {"piSessionId", session},
              {"piSessionFile", (home_data / "pi-sessions" / (session + ".jsonl")).string()},
              {"ostrelConversationId", "oc-" + session},
              {"createdAt", "2025-01-0" + std::to_string(n) + "T00:00:00.000Z"},
              {"activatedAt", "2025-01-0" + std::to_string(n) + "T00:00:00.000Z"},
              {"activationReceipt",
               {{"schemaVersion", "1.0.0"},
                {"journeyId", "j-1"},
                {"threadId", thread},
                {"generation", n},
                {"piSessionId", session},
                {"ostrelConversationId", "oc-" + session},
                {"mode", "ostrel"},
                {"commandAuthority", "installed"},
                {"runtimeChannel", "user"},
                {"activatedAt", "2025-01-0" + std::to_string(n) + "T00:00:00.000Z"}}}};
    // Only a generation that is no longer active has been closed.
    if (n != active) g["closedAt"] = "2025-02-01T00:00:00.000Z";
    return g;
  }

  // The file name is fixed to j-1 whatever the thread says, so a later call in the same test
  // replaces the record.
  void write_thread_record(json thread) {
    fs::create_directories(home_data / "journey-threads");
    write_text(home_data / "journey-threads" / "j-1.json",
               support::write_json_compact(json{{"schemaVersion", "1.0.0"}, {"thread", thread}}));
  }

  // Generation 2 is active and matches run("T", 2). The two objects in braces become a JSON array,
  // since neither is a pair that starts with a string.
  json journey_thread() {
    return {{"journeyId", "j-1"},
            {"threadId", "T"},
            {"runtimeChannel", "user"},
            {"createdAt", "2025-01-01T00:00:00.000Z"},
            {"activeGeneration", 2},
            {"generations", {generation("T", 1, 2), generation("T", 2, 2)}}};
  }

  // Neither the entry nor its authority has a `createdAt`, so the one a lookup returns can only
  // come from the generations.
  void write_catalog() {
    const json entry = {{"schemaVersion", "1.0.0"},
                        {"journeyId", "j-1"},
                        {"kind", "desktop_conversation"},
                        {"conversationId", "conv-C"},
                        {"threadId", "C"},
                        {"title", "Child"},
                        {"updatedAt", "2025-01-01T00:00:00.000Z"},
                        {"messageCount", 0},
                        {"availability", "ready"},
                        {"authority",
                         {{"activeGeneration", 2},
                          {"runtimeChannel", "user"},
                          {"generations", {generation("C", 1, 2), generation("C", 2, 2)}}}},
                        {"sourceConversationId", nullptr},
                        {"sourceMessageLimit", nullptr}};
    const fs::path path = home_data / "conversation-spaces" / "j-1" / "catalog.json";
    fs::create_directories(path.parent_path());
    write_text(path, support::write_json_pretty(json{
                         {"schemaVersion", "1.0.0"}, {"journeyId", "j-1"}, {"entries", {entry}}}));
  }

  // Builds the names by the same rule as `generation`, so run("C", 2) agrees with the stored entry
  // of C.
  RunAuthority run(std::string_view thread, std::uint64_t n) {
    const std::string session = "s-" + std::string(thread) + "-" + std::to_string(n);
    RunAuthority r;
    r.schema_version = "0.1.0";
    r.journey_id = "j-1";
    r.run_id = "run-1";
    r.turn_id = "turn-1";
    r.thread_id = std::string(thread);
    r.harness_conversation_id = std::string(thread);
    r.generation = n;
    r.pi_session_id = session;
    r.pi_session_file = (home_data / "pi-sessions" / (session + ".jsonl")).string();
    r.ostrel_conversation_id = "oc-" + session;
    r.activation_receipt_activated_at = "2025-01-0" + std::to_string(n) + "T00:00:00.000Z";
    r.harness_user_message_id = "u-1";
    r.harness_assistant_message_id = "a-1";
    // Copied from the fields above, so both halves of the run agree. A test that changes a field
    // afterwards changes one half only.
    r.correlation = {.schema_version = "0.2.0",
                     .journey_id = r.journey_id,
                     .thread_id = r.thread_id,
                     .harness_conversation_id = r.harness_conversation_id,
                     .pi_session_id = r.pi_session_id,
                     .generation = n,
                     .activation_receipt_activated_at = r.activation_receipt_activated_at,
                     .turn_id = r.turn_id,
                     .run_id = r.run_id,
                     .harness_user_message_id = r.harness_user_message_id,
                     .harness_assistant_message_id = r.harness_assistant_message_id,
                     .ostrel_conversation_id = r.ostrel_conversation_id};
    return r;
  }

  // Goes straight to the dedicated check without comparing the run with its correlation first, so
  // a case may change just one of them and still reach the generation comparison.
  std::string verify(const RunAuthority& r, std::string_view channel = "user") {
    auto result = verify_dedicated_pi_session_authority(
        app_data.path(), home / ".pi" / "agent" / "sessions", r, channel);
    return result ? std::string("ok") : result.error();
  }

  TempFolder app_data{"authority-app-data"};
  TempFolder homes{"authority-homes"};
  // Initialised from `homes`, which therefore has to be declared before it.
  fs::path home = homes / "ana";
  fs::path home_data;
};

TEST_F(ThreadAuthorityTest, TheThreadRecordOrElseTheCatalogEntryIsTheAuthority) {
  write_thread_record(journey_thread());
  write_catalog();
  auto own = resolve_conversation_thread_authority(app_data.path(), "j-1", "T");
  ASSERT_TRUE(own.has_value()) << own.error();
  // The record's thread comes back as it was stored, without the `schemaVersion` that the catalog
  // path adds.
  EXPECT_EQ(*own, journey_thread());

  // The record exists but names another thread: the child is found in the catalog.
  auto child = resolve_conversation_thread_authority(app_data.path(), "j-1", "C");
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ((*child)["schemaVersion"], "1.0.0");
  EXPECT_EQ((*child)["runtimeChannel"], "user");
  // This is the date of generation 1, the first in the list, and not that of the active generation
  // 2, which is 2025-01-02.
  EXPECT_EQ((*child)["createdAt"], "2025-01-01T00:00:00.000Z");
  EXPECT_EQ((*child)["activeGeneration"], 2);
  EXPECT_EQ((*child)["generations"].size(), 2u);

  // The record names T and the catalog names C, so both places are searched in vain.
  auto unknown = resolve_conversation_thread_authority(app_data.path(), "j-1", "X");
  EXPECT_EQ(unknown.error(), kChildThreadAuthorityMissing);
}

TEST_F(ThreadAuthorityTest, OnlyAMissingRecordOrCatalogIsAbsence) {
  // Neither file: the thread has no authority.
  EXPECT_EQ(resolve_conversation_thread_authority(app_data.path(), "j-1", "T").error(),
            kChildThreadAuthorityMissing);
  // A record that cannot be parsed is not passed over for the catalog.
  fs::create_directories(home_data / "journey-threads");
  // The text breaks off after the colon. The lookup below asks for C, which shows that the record
  // is read first and that its failure ends the search.
  write_text(home_data / "journey-threads" / "j-1.json", "{\"thread\":");
  EXPECT_TRUE(resolve_conversation_thread_authority(app_data.path(), "j-1", "C")
                  .error()
                  .starts_with("Could not parse Journey thread"));
  // With the broken record gone, the lookup gets as far as the catalog.
  fs::remove(home_data / "journey-threads" / "j-1.json");
  // A catalog that is there but broken answers the reader's sentence.
  fs::create_directories(home_data / "conversation-spaces" / "j-1");
  write_text(home_data / "conversation-spaces" / "j-1" / "catalog.json", "{");
  EXPECT_EQ(resolve_conversation_thread_authority(app_data.path(), "j-1", "C").error(),
            kCatalogInvalid);
  // The broken catalog is still on disk, so this sentence shows that the id is refused before the
  // file is read.
  EXPECT_EQ(resolve_conversation_thread_authority(app_data.path(), "j.1", "C").error(),
            shell::kJourneyIdRefusal);
  EXPECT_EQ(resolve_conversation_thread_authority(app_data.path(), "j-1", "C/").error(),
            shell::kPiSessionIdRefusal);
}

TEST_F(ThreadAuthorityTest, ARunMustNameTheActiveGenerationExactly) {
  write_thread_record(journey_thread());
  write_catalog();
  EXPECT_EQ(verify(run("T", 2)), "ok");
  EXPECT_EQ(verify(run("C", 2)), "ok");
  // The run itself matches; only the build's channel differs.
  EXPECT_EQ(verify(run("C", 2), "development"),
            "This conversation belongs to another Tesselin build: it was made by the user build, "
            "and this is the development build.");

  // One change to a matching run and the refusal it must cause.
  struct Case {
    const char* name;
    std::function<void(RunAuthority&)> change;
    std::string_view expected;
  };
  // The second case swaps in a whole run of generation 1, whose record exists but is not active.
  // The third creates a real session file, so the only thing wrong is that the active generation
  // names another one.
  const std::vector<Case> cases = {
      {"no thread", [](RunAuthority& r) { r.correlation.thread_id.reset(); },
       kRunAuthorityHasNoThread},
      {"inactive generation", [&](RunAuthority& r) { r = run("C", 1); },
       kTurnNoLongerMatchesGeneration},
      {"other session file", [&](RunAuthority& r) { r.pi_session_file = session_file("s-C-3"); },
       kTurnNoLongerMatchesGeneration},
      {"thread is not the harness conversation",
       [](RunAuthority& r) { r.correlation.harness_conversation_id = "H"; },
       kTurnNoLongerMatchesGeneration},
      {"companion conversation absent from the correlation",
       [](RunAuthority& r) { r.correlation.ostrel_conversation_id.reset(); },
       kTurnNoLongerMatchesGeneration},
      {"other activation",
       [](RunAuthority& r) {
         // The stored receipt of generation 2 says 2025-01-02, so a day later is another
         // activation.
         r.correlation.activation_receipt_activated_at = "2025-01-03T00:00:00.000Z";
       },
       kTurnNoLongerMatchesGeneration},
  };
  for (const Case& c : cases) {
    // A fresh run for each case keeps one change from leaking into the next.
    RunAuthority r = run("C", 2);
    c.change(r);
    EXPECT_EQ(verify(r), c.expected) << c.name;
  }

  // The session file must still be a session of the allowed roots with its header.
  write_text(home_data / "pi-sessions" / "s-T-2.jsonl",
             "{\"type\":\"session\",\"id\":\"other\"}\n");
  // The record and the run still agree on name and path, so the comparison passes and only the id
  // inside the file, "other", causes the refusal.
  EXPECT_EQ(verify(run("T", 2)), transcripts::kHeaderMismatch);
}

TEST_F(ThreadAuthorityTest, TheActiveEntryAndItsReceiptMustBeThere) {
  json thread = journey_thread();
  // `activeGeneration` is still 2, but no entry is left to carry it.
  thread["generations"] = json::array();
  write_thread_record(thread);
  EXPECT_EQ(verify(run("T", 2)), kActiveGenerationMissing);

  // Without an activeGeneration the entry without a numeric generation is the active one.
  thread = journey_thread();
  thread.erase("activeGeneration");
  // The value 2.0 is written and read back as a fraction type, so it does not count as a
  // generation. Without `activeGeneration` the lookup skips entry 0, which has a proper 1, and
  // settles on this one.
  thread["generations"][1]["generation"] = 2.0;
  // The missing receipt proves which entry was found: had there been none, the answer would be
  // `kActiveGenerationMissing`.
  thread["generations"][1].erase("activationReceipt");
  write_thread_record(thread);
  EXPECT_EQ(verify(run("T", 2)), kActivationReceiptMissing);

  thread = journey_thread();
  // Without a channel the record counts as made by the user build, so it passes as "user" and is
  // refused as "development".
  thread.erase("runtimeChannel");
  write_thread_record(thread);
  EXPECT_EQ(verify(run("T", 2)), "ok");
  EXPECT_TRUE(verify(run("T", 2), "development").starts_with("This conversation belongs"));
}

TEST_F(ThreadAuthorityTest, TheStagedTurnMustAlreadyBeInTheStoredGenerationFile) {
  write_thread_record(journey_thread());
  const RunAuthority r = run("T", 2);
  const fs::path stored =
      home_data / "dedicated-journey-conversations" / "j-1" / "generation-2.json";
  // An empty argument falls back to the fixture's home, so a missing home cannot be tested through
  // this lambda. The last check below calls the function directly for that.
  const auto staged = [&](const std::optional<fs::path>& user_home = std::nullopt) {
    const ChannelNameSource channel = [] {
      return support::Result<std::string, std::string>("user");
    };
    auto result =
        verify_staged_turn_authority(app_data.path(), user_home ? user_home : home, channel, r);
    return result ? std::string("ok") : result.error();
  };
  // Repeats the run's identity under the names the stored file uses, with the run's turn second,
  // so that finding it takes a search past turn-0.
  json document = {
      {"conversation",
       {{"liveIdentity",
         {{"journeyId", "j-1"},
          {"harnessConversationId", "T"},
          {"piSessionId", r.pi_session_id},
          {"piSessionFile", r.pi_session_file},
          {"generation", 2u},
          {"ostrelConversationId", r.ostrel_conversation_id},
          {"activationReceiptActivatedAt", r.activation_receipt_activated_at}}},
        {"reconciliation",
         {{"turns", json::array({json{{"turnId", "turn-0"}, {"runId", "run-0"}},
                                 json{{"turnId", "turn-1"}, {"runId", "run-1"}}})}}}}}};
  // The run passes its own checks, but the generation file has not been written yet, so reading it
  // fails.
  EXPECT_TRUE(staged().starts_with("Could not read staged turn authority: ")) << staged();
  fs::create_directories(stored.parent_path());
  write_text(stored, support::write_json_compact(document));
  EXPECT_EQ(staged(), "ok");

  // Removes turn-1 and leaves turn-0, so the list is present but holds another turn.
  document["conversation"]["reconciliation"]["turns"].erase(1);
  write_text(stored, support::write_json_compact(document));
  EXPECT_EQ(staged(), "Staged reconciliation does not contain the correlated turn.");
  // The turn is still missing as well; the identity sentence answers because the identity is
  // compared first.
  document["conversation"]["liveIdentity"].erase("ostrelConversationId");
  write_text(stored, support::write_json_compact(document));
  EXPECT_EQ(staged(), "Staged turn no longer matches the live conversation identity.");
  // An empty conversation is still an object, so it passes that check and stops at the live
  // identity.
  write_text(stored, "{\"conversation\":{}}");
  EXPECT_EQ(staged(), "Staged turn authority is missing its live identity.");
  write_text(stored, "{");
  EXPECT_TRUE(staged().starts_with("Could not parse staged turn authority: ")) << staged();
  // The run authority itself is checked first.
  RunAuthority stale = r;
  // Only the run's own generation changes; its correlation still says 2. The stored file is broken
  // at this point too, yet the mismatch answers, as it is found before the file is opened.
  stale.generation = 1;
  auto refused = verify_staged_turn_authority(
      app_data.path(), home, [] { return support::Result<std::string, std::string>("user"); },
      stale);
  EXPECT_EQ(refused.error(), "Run authority does not match its turn correlation.");
  // The home folder is the first thing looked at, so its absence answers before the broken file
  // can.
  auto no_home = verify_staged_turn_authority(
      app_data.path(), std::nullopt,
      [] { return support::Result<std::string, std::string>("user"); }, r);
  EXPECT_EQ(no_home.error(), transcripts::kHomeFolderUnavailable);
}

TEST(GenerationLookups, MatchOnlyAnUnsignedGeneration) {
  // Builds an object with one member and keeps the number's JSON kind, on which these lookups
  // depend.
  const auto record = [](const char* key, json value) {
    json object = json::object();
    object[key] = std::move(value);
    return object;
  };
  json records = json::array();
  records.push_back(record("generation", -1));  // signed, as the reader gives it
  records.push_back(record("generation", 1.0));
  records.push_back(record("x", 0));
  records.push_back(record("generation", 1u));
  records.push_back(record("generation", 1u));
  // Index 0 is negative, 1 is a fraction type and 2 has no generation, so 3 is the first match and
  // wins over its duplicate at 4. Comparing addresses tells the two equal records apart.
  EXPECT_EQ(find_generation_entry(1, records), &records[3]);
  EXPECT_EQ(find_generation_entry(2, records), nullptr);
  EXPECT_EQ(find_record_by_generation(1, records), &records[3]);
  // A negative generation reads as none, so the very first record already matches a lookup without
  // one.
  EXPECT_EQ(find_record_by_generation(std::nullopt, records), &records[0]);
  EXPECT_EQ(find_generation_entry(1, json::object()), nullptr);
  // The only record has a proper generation, so a lookup without one finds nothing.
  EXPECT_EQ(find_record_by_generation(std::nullopt, json::array({record("generation", 3u)})),
            nullptr);
}

// Adds the two gates to the fixture: one opens a session only for the active generation, the other
// for a recorded one as well. `check_channel` stands in for the build's channel check.
class InspectionGateTest : public ThreadAuthorityTest {
 protected:
  // `recorded` picks the gate, so the same request can be put to both and the answers compared.
  std::string gate(std::string_view thread, std::uint64_t n, std::string_view session,
                   std::string_view file, bool recorded = false) {
    const PiSessionInspectionRequest request{.journey_id = "j-1",
                                             .thread_id = thread,
                                             .generation = n,
                                             .session_id = session,
                                             .session_file = file};
    // Calls the member when the gate asks, so a test can replace `check_channel` before calling.
    const RecordChannelCheck channel = [this](const json& record) { return check_channel(record); };
    auto opened = recorded
                      ? check_pi_session_recorded_authority(app_data.path(), channel, request)
                      : check_pi_session_inspection_authority(app_data.path(), channel, request);
    return opened ? std::string("ok") : opened.error();
  }
  // Only names the path and creates nothing, unlike `session_file`.
  std::string file(std::string_view session) {
    return (home_data / "pi-sessions" / (std::string(session) + ".jsonl")).string();
  }

  RecordChannelCheck check_channel = [](const json&) -> support::Result<void, std::string> {
    return {};
  };
};

TEST_F(InspectionGateTest, TheActiveGateAndTheRecordedGate) {
  write_thread_record(journey_thread());
  write_catalog();
  EXPECT_EQ(gate("T", 2, "s-T-2", file("s-T-2")), "ok");
  EXPECT_EQ(gate("C", 2, "s-C-2", file("s-C-2")), "ok");
  // An inactive generation passes only the recorded gate.
  EXPECT_EQ(gate("C", 1, "s-C-1", file("s-C-1")), kInspectionActiveMismatch);
  // The same request as the one refused above: generation 1 is inactive but still in the history.
  EXPECT_EQ(gate("C", 1, "s-C-1", file("s-C-1"), true), "ok");
  // The session and its file exist, but the history ends at 2, so the generation itself is what is
  // missing.
  EXPECT_EQ(gate("C", 3, "s-C-1", file("s-C-1"), true), kRecordedGenerationMissing);
  // The place check passes for another spelling of the path; the authority does not.
  const std::string dotted = (home_data / "pi-sessions" / "." / "s-C-2.jsonl").string();
  EXPECT_EQ(gate("C", 2, "s-C-2", dotted), kInspectionActiveMismatch);
  EXPECT_EQ(gate("C", 2, "s-C-2", dotted, true), kInspectionRecordedMismatch);
  // A real session of the same thread, but it belongs to generation 1 while 2 is asked for.
  EXPECT_EQ(gate("C", 2, "s-C-1", file("s-C-1")), kInspectionActiveMismatch);
}

TEST_F(InspectionGateTest, IdsPlaceAndChannelComeBeforeTheGenerations) {
  write_thread_record(journey_thread());
  EXPECT_EQ(gate("T/", 2, "s-T-2", file("s-T-2")), shell::kPiSessionIdRefusal);
  EXPECT_EQ(gate("T", 2, "s T", file("s-T-2")), shell::kPiSessionIdRefusal);
  // This path lies beside the home and not in its session folder, so the place check refuses it
  // although the thread and generation are right.
  EXPECT_EQ(gate("T", 2, "s-T-2", (homes / "elsewhere.jsonl").string()),
            transcripts::kSessionUnavailable);
  check_channel = [](const json&) -> support::Result<void, std::string> {
    return std::unexpected(std::string("other build"));
  };
  // Generation 9 does not exist, so getting the channel's sentence shows that the channel is asked
  // before the generations are searched.
  EXPECT_EQ(gate("T", 9, "s-T-2", file("s-T-2")), "other build");
}

}  // namespace
}  // namespace tesselin::conversations
