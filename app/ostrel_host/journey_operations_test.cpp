/*
 * Tests Journey calls at two levels. The plain tests feed made-up errors and strings to the
 * message and key helpers and read deadlines from the config, without a host. The fixture tests
 * create and bind a home through the real host runtime, then send requests through the same
 * function the program uses and compare answers or sentences. State flows between calls in those
 * tests: ids, update stamps and digests from one answer are what the next request must carry.
 */
#include "ostrel_host/journey_operations.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;

// Folds both outcomes into one string, so a call that wrongly succeeds shows its answer in the
// comparison instead of failing on a missing error.
std::string failure(const support::Result<json, std::string>& outcome) {
  return outcome.has_value() ? "succeeded with " + outcome->dump() : outcome.error();
}

// Spells the error name out rather than using kJourneyRefusalName, so a changed constant would
// make these tests fail.
OstrelHostError journey_refusal(std::string reason) {
  return host_error::Rejected{"JourneyCallRejectedError", std::move(reason), "message"};
}

// Covers the table, the three prefixes and the near misses. Empty items are kept, so "a,,b" gives
// "a, , b", and underscores turn into spaces only in the journey_not_empty list: ext_notes stays
// as written.
TEST(JourneyRejectionMessageTest, ReasonsBecomeSentences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"journey_has_children:travel,work-2",
       "Move or delete its child Journeys first: travel, work-2."},
      {"journey_has_children:", "Move or delete its child Journeys first: ."},
      {"journey_has_children:a,,b", "Move or delete its child Journeys first: a, , b."},
      {"extension_rows_held:ext_notes",
       "An extension's table ext_notes still points at this Journey, so Ostrel deleted nothing."},
      {"extension_rows_held:a,b_c",
       "An extension's table a,b_c still points at this Journey, so Ostrel deleted nothing."},
      {"journey_not_empty:runtime_sessions,memories",
       "Journey cannot be deleted because protected records remain: runtime sessions, memories."},
      {"journey_not_empty:", "Journey cannot be deleted because protected records remain: ."},
      {"invalid_name", "Journey name is invalid."},
      {"invalid_path",
       "Project path must be an existing folder, given as a full path, and not a link."},
      {"backup_failed", "Ostrel could not take a backup it could verify, so it deleted nothing."},
      {"invalid_status", "Journey status must be active, paused, completed or planned."},
      {"unknown_parent", "The selected parent Journey no longer exists."},
      {"invalid_parent", "A Journey cannot be moved under itself or one of its own Journeys."},
      {"journey_changed", "Journeys changed in Ostrel. Reload the tree and try again."},
      {"unknown_journey", "Journey no longer exists in Ostrel."},
      {"invalid_position", "Journey position is invalid for the selected parent."},
      {"invalid_description", "Journey description must be 20 to 4,000 characters."},
      {"invalid_or_duplicate_slug", "Journey slug is invalid or already exists."},
      // Codes are whole and exact; prefixes need their colon.
      {"Invalid_name", "Ostrel refused the Journey change."},
      {"invalid_name ", "Ostrel refused the Journey change."},
      {"invalid_name:x", "Ostrel refused the Journey change."},
      {"journey_has_children", "Ostrel refused the Journey change."},
      {"Journey_has_children:a", "Ostrel refused the Journey change."},
      {"", "Ostrel refused the Journey change."},
      {"something_new", "Ostrel refused the Journey change."},
  };
  for (const auto& [reason, text] : cases) {
    EXPECT_EQ(journey_rejection_message(journey_refusal(reason)), text) << reason;
  }
}

// The first two carry the known reason "invalid_name" under another error name, one differing just
// in the case of its first letter. Neither may be read as a Journey reason.
TEST(JourneyRejectionMessageTest, OtherFailuresGetTheHostsSentence) {
  const std::vector<OstrelHostError> errors = {
      host_error::Rejected{"PersonaCallRejectedError", "invalid_name", "m"},
      host_error::Rejected{"journeyCallRejectedError", "invalid_name", "m"},
      host_error::TimedOut{"updateJourney", "tail"},
      host_error::HostExited{"tail"},
      host_error::Unavailable{3},
  };
  for (const auto& error : errors) {
    EXPECT_EQ(journey_rejection_message(error), ostrel_host_error_text(error))
        << debug_ostrel_host_error(error);
  }
  EXPECT_EQ(journey_rejection_message(host_error::TimedOut{"updateJourney", ""}),
            "The Ostrel host did not answer updateJourney in time; it was restarted.");
}

TEST(JourneyHelpersTest, SpaceAfterCommasAndKeysOutsideAList) {
  EXPECT_EQ(space_after_commas("a,b"), "a, b");
  EXPECT_EQ(space_after_commas("a,,b"), "a, , b");
  // Spaces already present are not merged: "a, b" gains a second space, and a trailing comma
  // leaves a trailing space.
  EXPECT_EQ(space_after_commas(",a, b,"), ", a,  b, ");
  EXPECT_EQ(space_after_commas(""), "");
  EXPECT_EQ(space_after_commas("a_b"), "a_b");

  const json operation = {{"operation", 1}};
  EXPECT_FALSE(has_key_outside(operation, {"schemaVersion", "operation", "payload"}));
  json extra = operation;
  extra["extra"] = true;
  EXPECT_TRUE(has_key_outside(extra, {"schemaVersion", "operation", "payload"}));
  // With no keys there is nothing outside the list, even when the list is empty. The next line
  // shows the opposite: an empty list makes any key an outsider.
  EXPECT_FALSE(has_key_outside(json::object(), {}));
  EXPECT_TRUE(has_key_outside(operation, {}));
  EXPECT_TRUE(has_key_outside(json{{"Operation", 1}}, {"operation"})) << "compared exactly";
}

TEST(JourneyDeadlineTest, DeletionWaitsAsLongAsConversationDeletion) {
  // The locator can be empty because the config is only read; no host is started.
  const auto config = ostrel_host_config(HostRuntimeLocator{});
  EXPECT_EQ(config.deadline_for("deleteJourneyWithRecords"), std::chrono::seconds(300));
  EXPECT_EQ(config.deadline_for("deleteJourneyWithRecords"),
            config.deadline_for("deleteConversation"));
  // These methods have no entry of their own, so they get the 15 second default.
  for (const char* method : {"addJourney", "updateJourney", "moveJourney", "setJourneyProjectPath",
                             "previewJourneyDeletion"}) {
    EXPECT_EQ(config.deadline_for(method), std::chrono::seconds(15)) << method;
  }
}

// A home made by the real host runtime and bound.
class JourneyOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps depend on each other: the host creates the home with its marker, the marker is
    // read back, and the binding is saved from it. A failed ASSERT here keeps the test body from
    // running against an unbound home.
    auto made = create_marked_home_via_host(state, config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    auto saved = ostrel_home::save_home_binding(app_data.path(), *marker);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // For calls that are expected to succeed. It uses EXPECT because ASSERT needs a function
  // returning void, so after a failure the test goes on with a null value.
  json call(std::string_view method, const json& request) {
    auto answer = call_ostrel_journey_operation(access, method, request);
    // The streamed text is evaluated only when the check fails, so error() is not read on a result
    // that holds an answer.
    EXPECT_TRUE(answer.has_value()) << method << ": " << answer.error();
    return answer.value_or(json());
  }

  // The order of these members matters. The config is taken from runtime, home is built from
  // homes, and access is built from state, config and app_data, so each must follow what it uses.
  // Destruction runs in reverse, which ends state before the runtime copy and folders go.
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  OstrelHostConfig config = runtime.config();
  TempFolder app_data{"journey-app-data"};
  TempFolder homes{"journey-homes"};
  fs::path home = homes / "ana";
  HostAccess access{state, config, app_data.path()};
};

TEST_F(JourneyOperationsTest, TheHostsJourneysPassTheProgramsIdRules) {
  // The names include letters outside ASCII, a single character and one made of dashes alone. Even
  // these must yield an id of 2 to 78 bytes that passes both of the program's checks.
  for (const char* name : {"Travel", "Ünïcode trip!", "日本", "x", "--"}) {
    const json journey = call("addJourney", {{"name", name}});
    const std::string id = journey.value("journeyId", "");
    EXPECT_TRUE(shell::validate_journey_id(id).has_value()) << id;
    EXPECT_TRUE(shell::is_safe_identifier(id)) << id;
    EXPECT_GE(id.size(), 2u);
    EXPECT_LE(id.size(), 78u);
  }
}

TEST_F(JourneyOperationsTest, RefusalsReachTheUserAsTheirSentences) {
  const json parent = call("addJourney", {{"name", "Travel"}});
  const json child = call("addJourney", {{"name", "Work 2"}, {"parentId", parent["journeyId"]}});

  // The update sends the stamp from the creation answer and gets a new one back in renamed. The
  // parent's first stamp is now out of date, which the next call uses to provoke the "Journeys
  // changed" refusal.
  const json renamed = call("updateJourney", {{"journeyId", parent["journeyId"]},
                                              {"expectedUpdatedAt", parent["updatedAt"]},
                                              {"name", "Trips"}});
  EXPECT_EQ(renamed["name"], "Trips");
  EXPECT_EQ(failure(call_ostrel_journey_operation(access, "updateJourney",
                                                  {{"journeyId", parent["journeyId"]},
                                                   {"expectedUpdatedAt", parent["updatedAt"]},
                                                   {"name", "Again"}})),
            "Journeys changed in Ostrel. Reload the tree and try again.");

  // The digest is fresh, so the deletion is refused for the child Journey and not for an outdated
  // preview.
  const json preview = call("previewJourneyDeletion", {{"journeyId", parent["journeyId"]}});
  EXPECT_EQ(
      failure(call_ostrel_journey_operation(
          access, "deleteJourneyWithRecords",
          {{"journeyId", parent["journeyId"]}, {"expectedDigest", preview["digest"]}})),
      "Move or delete its child Journeys first: " + child["journeyId"].get<std::string>() + ".");
  // Uses the stamp from renamed, the current one. With the old stamp the host could refuse the
  // move as a changed Journey before it looked at the parent.
  EXPECT_EQ(failure(call_ostrel_journey_operation(access, "moveJourney",
                                                  {{"journeyId", parent["journeyId"]},
                                                   {"parentId", child["journeyId"]},
                                                   {"position", 0},
                                                   {"expectedUpdatedAt", renamed["updatedAt"]}})),
            "A Journey cannot be moved under itself or one of its own Journeys.");
  EXPECT_EQ(failure(call_ostrel_journey_operation(
                access, "setJourneyProjectPath",
                {{"journeyId", parent["journeyId"]}, {"projectPath", "relative"}})),
            "Project path must be an existing folder, given as a full path, and not a link.");
  // readJourney shows that the function does not limit which methods it sends, and that a read's
  // refusal is worded by the same table.
  EXPECT_EQ(failure(call_ostrel_journey_operation(access, "readJourney", {{"journeyId", "gone"}})),
            "Journey no longer exists in Ostrel.");
  // An unknown method is refused under another error name, so the client's general sentence
  // appears with name and reason in it.
  EXPECT_EQ(failure(call_ostrel_journey_operation(access, "noSuchJourneyMethod", json::object())),
            "Ostrel refused the request (CoreCallMissingError: unknown_method).");

  // The child has no Journeys below it, so with its own digest the deletion goes through. The
  // answer names a backup, which must exist on disk as a file.
  const json child_preview = call("previewJourneyDeletion", {{"journeyId", child["journeyId"]}});
  const json deleted =
      call("deleteJourneyWithRecords",
           {{"journeyId", child["journeyId"]}, {"expectedDigest", child_preview["digest"]}});
  EXPECT_TRUE(fs::is_regular_file(deleted["backup"]["path"].get<std::string>()));
}

TEST_F(JourneyOperationsTest, TheRequestGoesInItsEnvelopeUnchanged) {
  runtime.set_test_mode("echo");
  {
    // The mode is read when a host starts; the one that made the home is still running.
    auto client = state.client.lock();
    // Stops the host that SetUp started, so the next call launches one in echo mode. The inner
    // block releases the lock before call() uses the same state.
    ASSERT_TRUE(client && (*client)->has_value());
    stop_ostrel_host((*client)->value());
  }
  // Mixes an integer, a fraction, a null and a nested object so that a lost type or a changed
  // value would show in the comparison.
  const json request = {{"b", {1, 2.5, nullptr}}, {"a", "x"}, {"nested", {{"k", "v"}}}};
  const json echoed = call("addJourney", request);
  EXPECT_EQ(echoed["method"], "addJourney");
  EXPECT_EQ(echoed["params"]["request"], request);
  EXPECT_EQ(echoed["params"]["dbPath"], (home / "memory.db").string());
  // Two keys and no more: the request and the dbPath that is added on the way to the host.
  EXPECT_EQ(echoed["params"].size(), 2u);
  // Any JSON value is passed through, as the host answers it.
  EXPECT_EQ(call("previewJourneyDeletion", json::array({1}))["params"]["request"],
            json::array({1}));
}

TEST(JourneyOperationsUnboundTest, AnswersTheBindingSentence) {
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  const OstrelHostConfig config = runtime.config();
  TempFolder app_data{"journey-unbound"};
  const HostAccess access{state, config, app_data.path()};
  // No binding was saved in this app data folder, so resolving the home fails and its sentence
  // comes back unchanged.
  EXPECT_EQ(failure(call_ostrel_journey_operation(access, "addJourney", {{"name", "T"}})),
            ostrel_home::kUnboundSentence);
  // The client slot is still empty, which shows that the binding is checked before a client is
  // made.
  EXPECT_FALSE(state.client.lock().value()->has_value());
}

}  // namespace
}  // namespace tesselin::ostrel_host
