/*
 * Checks the title rule at two levels: the Desktop comparison on catalogs built in memory, and the
 * full check against a host runtime with a home of its own. The fixture makes the home, binds it
 * under a temporary application data folder, and creates companion conversations through the same
 * access that the check later lists them with. Results are flattened to one string, so a test
 * compares "ok" or the exact refusal sentence. The last test changes the host's mode or the data
 * folder to reach the failure paths.
 */
#include "conversations/conversation_title_uniqueness.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/conversation_catalog.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;

constexpr std::string_view kJourney = "journey-1";

// A checked catalog with one generation per conversation, bound to `companion` ids.
DesktopConversationCatalog catalog_of(
    const std::vector<std::pair<std::string, std::string>>& id_and_title,
    const std::vector<std::string>& companion = {}) {
  DesktopConversationCatalog catalog = empty_desktop_conversation_catalog(kJourney);
  for (std::size_t i = 0; i < id_and_title.size(); ++i) {
    DesktopConversationEntry entry;
    entry.conversation_id = id_and_title[i].first;
    entry.thread_id = "thread-" + id_and_title[i].first;
    entry.title = id_and_title[i].second;
    entry.active_generation = 1;
    entry.runtime_channel = "user";
    DesktopConversationGeneration generation;
    generation.generation = 1;
    generation.status = "ready";
    // Companion ids go by position and may be fewer than the titles: c1 and c2 with the single
    // companion "x" bind c1 to "x" and c2 to "unbound-c2".
    generation.ostrel_conversation_id =
        i < companion.size() ? companion[i] : "unbound-" + entry.conversation_id;
    entry.generations.push_back(generation);
    catalog.entries.push_back(std::move(entry));
  }
  return catalog;
}

std::string outcome(const support::Result<void, std::string>& result) {
  return result ? std::string("ok") : result.error();
}

TEST(DesktopTitleFreeTest, TitlesThatDifferOnlyInCaseOrSpacingCollide) {
  // The c2 title is stored with leading blanks, a capital accented letter and a tab; its key is
  // all lower case with one blank, the same as that of the third case below.
  const auto catalog = catalog_of({{"c1", "Plan the trip"}, {"c2", "  \xC3\x89t\xC3\xA9\tnotes"}});
  const std::string taken(kDesktopConversationTitleTaken);
  struct Case {
    std::string title;
    std::optional<std::string_view> excluded;
    std::string expected;
  };
  // Excluding c2 leaves c1 in the comparison, so the title stays taken; excluding c1 frees it. A
  // blank in another place gives another key: "planthe trip" is not "plan the trip".
  const std::vector<Case> cases = {
      {"Plan the trip", std::nullopt, taken},
      {"PLAN  THE\tTRIP ", std::nullopt, taken},
      {"\xC3\xA9T\xC3\x89 NOTES", std::nullopt, taken},
      {"Plan the trip", "c2", taken},
      {"Plan the trip", "c1", "ok"},
      {"plan the trip", "c1", "ok"},
      {"Plan the trips", std::nullopt, "ok"},
      {"Planthe trip", std::nullopt, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ensure_desktop_conversation_title_free(catalog, c.title, c.excluded)),
              c.expected)
        << c.title << " leaving out " << c.excluded.value_or("nothing");
  }
  EXPECT_EQ(outcome(ensure_desktop_conversation_title_free(
                empty_desktop_conversation_catalog(kJourney), "Plan the trip", std::nullopt)),
            "ok");
}

// The real host runtime with a home made by it and bound under an application data folder.
class TitleUniquenessTest : public ::testing::Test {
 protected:
  // The order matters: the marker is read from the home the host has just made, and the binding is
  // saved from that marker. A failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    auto made = ostrel_host::create_marked_home_via_host(state, config, home, "ana");
    ASSERT_TRUE(made.has_value()) << ostrel_host::debug_ostrel_host_error(made.error());
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    auto saved = ostrel_home::save_home_binding(app_data.path(), *marker);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // A companion conversation of the Journey, made by the host as Tesselin asks for one.
  std::string companion(std::string_view journey, std::string_view title,
                        std::string_view session) {
    const json params = {{"request",
                          {{"interface", "tesselin"},
                           {"journeyId", journey},
                           {"sessionId", session},
                           {"title", title}}}};
    auto made = ostrel_host::call_ostrel_host_on_bound_home(access, "ensureConversation", params);
    // An ASSERT cannot be used in a function that returns a value, so a failed call is recorded
    // and "" returned; tests that need the id assert that it is not empty.
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? made->at("conversationId").get<std::string>() : std::string();
  }

  support::Result<void, std::string> check(const DesktopConversationCatalog& catalog,
                                           std::string_view title,
                                           std::optional<std::string_view> excluded_desktop,
                                           std::optional<std::string_view> excluded_companion) {
    return ensure_conversation_title_unique(access, kJourney, catalog, title, excluded_desktop,
                                            excluded_companion);
  }

  // Members are initialized in the order declared, and later ones use earlier ones: config comes
  // from runtime, home lies under homes, and access takes state, config and app_data. Reordering
  // them could use a member before it is constructed.
  ostrel_host::for_testing::HostRuntimeCopy runtime;
  ostrel_host::OstrelHostConfig config = runtime.config();
  ostrel_host::OstrelHostState state;
  TempFolder app_data{"uniqueness-app-data"};
  TempFolder homes{"uniqueness-homes"};
  fs::path home = homes / "ana";
  ostrel_host::HostAccess access{state, config, app_data.path()};
};

TEST_F(TitleUniquenessTest, ACompanionConversationOfTheJourneyHoldsItsTitle) {
  const std::string notes = companion(kJourney, "Release Notes", "/sessions/one.jsonl");
  companion("journey-2", "Elsewhere", "/sessions/two.jsonl");
  ASSERT_FALSE(notes.empty());
  const auto catalog = catalog_of({{"c1", "Plan the trip"}});
  const std::string taken(kConversationTitleTaken);

  EXPECT_EQ(outcome(check(catalog, "release   NOTES", std::nullopt, std::nullopt)), taken);
  // Excluding the Desktop entry c1 does not excuse the companion row; the two exclusions are
  // separate.
  EXPECT_EQ(outcome(check(catalog, "Release Notes", "c1", std::nullopt)), taken);
  // The conversation being renamed does not clash with itself.
  EXPECT_EQ(outcome(check(catalog, "release notes", std::nullopt, notes)), "ok");
  // An excluded id that matches no row exempts nothing.
  EXPECT_EQ(outcome(check(catalog, "Release Notes", std::nullopt, "conversation-other-one")),
            taken);
  // Another Journey's conversations do not count.
  EXPECT_EQ(outcome(check(catalog, "Elsewhere", std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(outcome(check(catalog, "Fresh title", std::nullopt, std::nullopt)), "ok");
  // The Desktop Conversations are asked first.
  EXPECT_EQ(outcome(check(catalog_of({{"c1", "Release notes"}}), "release notes", std::nullopt,
                          std::nullopt)),
            kDesktopConversationTitleTaken);
}

TEST_F(TitleUniquenessTest, ADesktopConversationsOwnCompanionConversationIsNotCountedTwice) {
  const std::string own = companion(kJourney, "Plan the trip", "/sessions/own.jsonl");
  ASSERT_FALSE(own.empty());
  // Renaming the Desktop Conversation to its own title in another case is no clash.
  const auto bound = catalog_of({{"c1", "Plan the trip"}}, {own});
  // Excluding c1 passes the Desktop comparison, and the companion row is skipped because a
  // generation in the catalog carries its id.
  EXPECT_EQ(outcome(check(bound, "PLAN the trip", "c1", std::nullopt)), "ok");
  // The same companion conversation, bound to no Desktop Conversation, holds the title.
  const auto unbound = catalog_of({{"c1", "Plan the trip"}});
  // Here the generation is bound to "unbound-c1", so the row is compared and its key "plan the
  // trip" matches. The answer is the companion sentence, not the Desktop one.
  EXPECT_EQ(outcome(check(unbound, "PLAN the trip", "c1", std::nullopt)), kConversationTitleTaken);
}

TEST_F(TitleUniquenessTest, AFailedListingIsAnsweredAsItsText) {
  const auto catalog = catalog_of({{"c1", "Plan the trip"}});
  // A host that answers the listing with something else than its rows.
  runtime.set_test_mode("echo");
  // The echo host gets a state of its own; the later checks through `access` use the fixture's
  // state and expect a proper listing.
  ostrel_host::OstrelHostState echo_state;
  const ostrel_host::HostAccess echo{echo_state, config, app_data.path()};
  // "Any title" clashes with no Desktop entry, so the check gets as far as the listing.
  EXPECT_EQ(outcome(ensure_conversation_title_unique(echo, kJourney, catalog, "Any title",
                                                     std::nullopt, std::nullopt)),
            ostrel_host::kOstrelConversationCatalogFailure);

  // No home bound: nothing can be listed.
  TempFolder unbound_data{"uniqueness-unbound"};
  // Differs from `access` only in the data folder, where no binding was saved.
  const ostrel_host::HostAccess unbound{state, config, unbound_data.path()};
  EXPECT_EQ(outcome(ensure_conversation_title_unique(unbound, kJourney, catalog, "Any title",
                                                     std::nullopt, std::nullopt)),
            ostrel_home::kUnboundSentence);
  // The Desktop Conversations' clash needs no listing.
  EXPECT_EQ(outcome(ensure_conversation_title_unique(unbound, kJourney, catalog, "plan THE trip",
                                                     std::nullopt, std::nullopt)),
            kDesktopConversationTitleTaken);
  // With the bound home the same title is free; a Journey id that could name no Journey is
  // refused before anything is asked.
  EXPECT_EQ(outcome(check(catalog, "Any title", std::nullopt, std::nullopt)), "ok");
  // The slash makes the id invalid; the title is free among the Desktop entries, so the id check
  // is reached.
  EXPECT_EQ(outcome(ensure_conversation_title_unique(access, "journey/1", catalog, "Any title",
                                                     std::nullopt, std::nullopt)),
            shell::kJourneyIdRefusal);
}

}  // namespace
}  // namespace tesselin::conversations
