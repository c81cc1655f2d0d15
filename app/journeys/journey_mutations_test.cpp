#include "journeys/journey_mutations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journeys/journey_deletion.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"
#include "support/json_reader.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

json tree_of(std::vector<std::string> ids) {
  json roots = json::array();
  for (const auto& id : ids) roots.push_back({{"id", id}, {"name", id}});
  return {{"roots", roots}, {"findings", json::array()}};
}

std::string request(std::string_view operation, json payload) {
  return json{{"schemaVersion", kJourneyMutationSchema},
              {"operation", operation},
              {"payload", std::move(payload)}}
      .dump();
}

// A bound home whose host answers from a file, and the deletion context the command builds,
// its probes answering that nothing is at work.
class JourneyMutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_host::for_testing::bind_fixture_home(app_data.path(), homes / "ana");
    fs::create_directories(data() / "journey-threads");
    write_text(data() / "journey-threads" / "gone.json", "{}");
  }

  fs::path data() const { return app_data / "homes" / "home-0001"; }

  JourneyDeletionContext context() {
    return JourneyDeletionContext{
        .host = access,
        .probe = {.agent_running = [this](std::string_view) -> std::optional<bool> {
                    if (during_gate) during_gate();
                    return false;
                  },
                  .compacting = [](std::string_view) -> std::optional<bool> { return false; },
                  .queued_turns = [](std::string_view) -> std::optional<std::size_t> { return 0; }},
        .provisioning = provisioning,
        .user_home = homes.path(),
        .limits = {},
        .purge_outbox_traces =
            [this](std::string_view id) {
              purged.emplace_back(id);
              return std::vector<std::string>{};
            },
        .reached = {},
    };
  }

  support::Result<std::string, std::string> remove(std::string_view id) {
    return mutate_journey_registry(
        context(), "kept", request("delete_journey", {{"journeyId", id}, {"expectedDigest", "d"}}),
        std::nullopt);
  }

  TempFolder app_data{"mutation-app-data"};
  TempFolder homes{"mutation-homes"};
  ostrel_host::for_testing::CannedHost host;
  ostrel_host::OstrelHostState state;
  ostrel_host::OstrelHostConfig config = host.config();
  ostrel_host::HostAccess access{state, config, app_data.path()};
  JourneyProvisioningState provisioning;
  std::function<void()> during_gate;
  std::vector<std::string> purged;
};

TEST_F(JourneyMutationTest, NoLifecycleOperationOfTheJourneyStartsWhileItsDeletionRuns) {
  host.answer_results({{"readJourneyTree", tree_of({"gone", "kept"})},
                       {"deleteJourneyWithRecords", {{"tree", tree_of({"kept"})}}}});
  std::optional<std::string> refused;
  // A provisioning that tries to start while the deletion's gate looks at the Journey.
  during_gate = [&] {
    auto reserved = reserve_journey_lifecycle(provisioning, "gone", kJourneyLifecycleActive,
                                              kJourneyLifecycleUninspectable);
    if (!reserved) refused = reserved.error();
  };
  auto answer = remove("gone");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(refused, std::string(kJourneyLifecycleActive));
  EXPECT_TRUE(fs::exists(json::parse(*answer)["deletion"]["movedAside"].get<std::string>()));
  EXPECT_EQ(purged, std::vector<std::string>{"gone"});
  // The place is given back with the deletion.
  EXPECT_TRUE(reserve_journey_lifecycle(provisioning, "gone", kJourneyLifecycleActive,
                                        kJourneyLifecycleUninspectable));

  // A Journey whose lifecycle operation is in flight is not deleted.
  auto busy = reserve_journey_lifecycle(provisioning, "kept", kJourneyLifecycleActive,
                                        kJourneyLifecycleUninspectable);
  ASSERT_TRUE(busy);
  EXPECT_EQ(remove("kept").error(),
            "An agent is working in this Journey. Stop the turn before deleting it.");
}

TEST_F(JourneyMutationTest, ADeletionTheHostMayHaveMadeIsFinishedOnTheNextRefresh) {
  // The host takes the request and leaves without an answer.
  host.answer({{"readJourneyTree", {{"result", tree_of({"gone", "kept"})}}},
               {"deleteJourneyWithRecords", {{"exit", true}}}});
  auto answer = remove("gone");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Tesselin finishes the deletion the next time it reads the "
                                "Journeys from Ostrel."),
            std::string::npos)
      << answer.error();
  EXPECT_TRUE(fs::exists(data() / "journey-threads" / "gone.json")) << "nothing is moved yet";
  const fs::path pending = pending_journey_deletion_path(data(), "gone");
  ASSERT_TRUE(fs::exists(pending));

  // The host still holding the Journey: it was not deleted, and nothing more happens.
  auto kept = finish_interrupted_journey_deletions(context(), tree_of({"gone", "kept"})["roots"]);
  EXPECT_TRUE(kept.finished.empty());
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(data() / "journey-threads" / "gone.json"));

  // Once more, and this time the host's tree no longer holds it: the deletion is finished.
  ASSERT_FALSE(remove("gone"));
  ASSERT_TRUE(fs::exists(pending));
  auto finished = finish_interrupted_journey_deletions(context(), tree_of({"kept"})["roots"]);
  EXPECT_EQ(finished.finished, std::vector<std::string>{"gone"});
  EXPECT_TRUE(finished.problems.empty());
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(data() / "journey-threads" / "gone.json"));
  EXPECT_EQ(purged, std::vector<std::string>{"gone"});

  // A host that refuses certainly deleted nothing: no record is left.
  host.answer(
      {{"readJourneyTree", {{"result", tree_of({"kept"})}}},
       {"deleteJourneyWithRecords",
        {{"error", {{"name", "JourneyCallRejectedError"}, {"reason", "unknown_journey"}}}}}});
  EXPECT_EQ(remove("other").error(), "Journey no longer exists in Ostrel.");
  EXPECT_FALSE(fs::exists(pending_journey_deletion_path(data(), "other")));
}

// The record of a deletion cut short names the Journey by the host's identity of it too: a
// Journey made again with the same id is not taken for the one deleted, and the old one's
// records go before anything touches that id.
TEST_F(JourneyMutationTest, ADeletionCutShortIsJudgedByTheHostsIdentityOfTheJourney) {
  const auto made = [](std::string_view at) {
    json tree = tree_of({"gone", "kept"});
    tree["roots"][0]["createdAt"] = at;
    return tree;
  };
  host.answer({{"readJourneyTree", {{"result", made("t1")}}},
               {"deleteJourneyWithRecords", {{"exit", true}}}});
  ASSERT_FALSE(remove("gone"));
  const fs::path pending = pending_journey_deletion_path(data(), "gone");
  EXPECT_EQ(json::parse(read_text(pending)).value("hostCreatedAt", ""), "t1");

  // The same Journey still there: its deletion never happened.
  auto same = finish_interrupted_journey_deletions(context(), made("t1")["roots"]);
  EXPECT_TRUE(same.finished.empty());
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(data() / "journey-threads" / "gone.json"));

  // Cut short again; then another program makes a Journey of that id, and the first change
  // naming it finishes the old one's deletion before the host is asked.
  ASSERT_FALSE(remove("gone"));
  ASSERT_TRUE(fs::exists(pending));
  host.answer_results({{"readJourneyTree", made("t2")}, {"updateJourney", {{"tree", made("t2")}}}});
  auto changed = mutate_journey_registry(
      context(), "kept",
      request("update_journey", {{"journeyId", "gone"}, {"expectedUpdatedAt", "t"}}), std::nullopt);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(data() / "journey-threads" / "gone.json"));
  EXPECT_EQ(purged, std::vector<std::string>{"gone"});
  const auto requests = host.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests.back()["method"], "updateJourney");
  EXPECT_EQ(requests[requests.size() - 2]["method"], "readJourneyTree");
}

TEST_F(JourneyMutationTest, AChangeTheHostMadeIsPublishedAndAnsweredAsDone) {
  // The Journey the page had selected is gone from the host's tree after the change.
  host.answer_results({{"updateJourney", {{"tree", tree_of({"other"})}}}});
  auto answer = mutate_journey_registry(
      context(), "kept",
      request("update_journey", {{"journeyId", "other"}, {"expectedUpdatedAt", "t"}}),
      std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  const json published =
      support::parse_json_strict(read_text(data() / "journey-registry.json")).value();
  EXPECT_EQ(json::parse(*answer)["registry"], published);
  EXPECT_EQ(published["roots"][0]["id"], "other");

  // An answer without its tree: the registry comes from the host's tree as it is now.
  host.answer_results({{"moveJourney", json::object()}, {"readJourneyTree", tree_of({"moved"})}});
  auto moved = mutate_journey_registry(
      context(), "kept", request("move_journey", {{"journeyId", "moved"}, {"position", 0}}),
      std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(json::parse(*moved)["registry"]["roots"][0]["id"], "moved");
}

}  // namespace
}  // namespace tesselin::journeys
