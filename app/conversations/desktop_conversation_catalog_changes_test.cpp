#include "conversations/desktop_conversation_catalog_changes.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversations/desktop_conversation_catalog.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;

// The companion's listing is asked before the Journey's stripe is taken: a turn's journal
// writes share that stripe and must not wait on the host.
TEST(ConversationRenameTest, TheStripeIsFreeWhileTheCompanionIsAsked) {
  TempFolder app_data{"rename-app-data"};
  TempFolder homes{"rename-homes"};
  ostrel_host::for_testing::bind_fixture_home(app_data.path(), homes / "ana");
  ostrel_host::for_testing::CannedHost host;
  host.answer({{"listJourneyConversations", {{"hang", true}}}});
  ostrel_host::OstrelHostState state;
  // The hung listing ends at its deadline, which ends the rename.
  const auto config = host.config(std::chrono::seconds(3));
  const ostrel_host::HostAccess access{state, config, app_data.path()};
  turn_journal::JourneyProjectionPersistenceState stripes;

  const fs::path catalog = desktop_conversation_catalog_path(app_data.path(), "journey-1").value();
  fs::create_directories(catalog.parent_path());
  platform::for_testing::write_text(
      catalog,
      support::write_json_pretty(json{
          {"schemaVersion", "1.0.0"}, {"journeyId", "journey-1"}, {"entries", json::array()}}));

  auto renamed = std::async(std::launch::async, [&] {
    return rename_desktop_conversation(access, stripes, "journey-1", "c1", "New title");
  });
  // Wait until the host holds the listing request.
  ASSERT_TRUE(platform::for_testing::eventually([&] { return !host.requests().empty(); }))
      << "the rename never asked the host";
  EXPECT_TRUE(stripes.stripe_for("journey-1").try_lock().has_value())
      << "the rename holds the stripe while the host is asked";
  EXPECT_FALSE(renamed.get());
}

}  // namespace
}  // namespace tesselin::conversations
