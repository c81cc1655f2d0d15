/*
 * Checks two parts of the lifecycle: the pure builders of names and ids, and deletion run against
 * a canned host. The builder tests need no setup, while the deletion tests share a fixture that
 * writes a one-conversation catalog and its session file into temporary folders. Each deletion
 * test first sets what the host or the outbox will answer, then calls the command or the recovery,
 * and at last looks at the answer, the record file, the catalog and the session file. The order
 * matters, since a canned answer has to be in place before the deletion asks for it.
 */
#include "conversations/desktop_conversation_lifecycle.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "conversations/desktop_conversation_catalog.h"
#include "ostrel_home/home_binding.h"
#include "ostrel_host/ostrel_host_state.h"
#include "ostrel_host/testing/canned_host.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::conversations {
namespace {

TEST(DesktopConversationLifecycleTest, NamesAreCutAtCharactersNotBytes) {
  // Three characters more than the 36 a name keeps, so the expected text shows the cut.
  const std::string journey(39, 'j');
  // 36 characters of the Journey name, then the whole short title.
  EXPECT_EQ(creation_pi_session_name(journey, "Garden plans"),
            std::string(36, 'j') + " \u00b7 Garden plans \u00b7 Tesselin");
  // A cut that ends just after a blank keeps it; a two-byte character is never split.
  EXPECT_EQ(creation_pi_session_name(std::string(35, 'a') + " tail", "T"),
            std::string(35, 'a') + "  \u00b7 T \u00b7 Tesselin");
  // The first accented character is the 36th character but fills bytes 36 and 37 in UTF-8, so a
  // cut at 36 bytes would leave half of it. The second one is the 37th character and is dropped
  // whole.
  const std::string accented = std::string(35, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(creation_pi_session_name(accented, "T"),
            std::string(35, 'a') + "\u00e9 \u00b7 T \u00b7 Tesselin");
}

TEST(DesktopConversationLifecycleTest, IdsTakeTheirStemFromTheJourneyIdsStart) {
  // Six characters past the 64 that a creation keeps of the Journey id; the stamp after them must
  // still come out whole.
  const std::string long_id(70, 'x');
  const CreationIds ids = creation_ids(long_id, 42);
  EXPECT_EQ(ids.conversation_id, "desktop-conversation-" + std::string(64, 'x') + "-42");
  EXPECT_EQ(ids.thread_id, "desktop-thread-" + std::string(64, 'x') + "-42");
  EXPECT_EQ(ids.pi_session_id, "desktop-" + std::string(64, 'x') + "-42");
  // A reset keeps 52 characters of the Journey id, fewer than a creation, and puts the generation
  // before the stamp. Here 8 of the 60 are dropped.
  EXPECT_EQ(reset_pi_session_id(std::string(60, 'h'), 3, 7),
            "desktop-" + std::string(52, 'h') + "-g3-7");
  // A short Journey id is taken whole, and a stamp of zero is still written out rather than left
  // off.
  EXPECT_EQ(reset_pi_session_id("harbor", 3, 0), "desktop-harbor-g3-0");
}

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;

// The conversation id below has the form creation_ids gives for this Journey and the stamp 1, and
// so do the thread and session ids that SetUp writes.
constexpr std::string_view kJourney = "travel";
constexpr std::string_view kConversation = "desktop-conversation-travel-1";
constexpr std::string_view kCompanion = "conversation-0001";

// A deletion against a host that answers what the real one never does.
class DeletionAnswerTest : public ::testing::Test {
 protected:
  // Binds the home before resolving its data folder, then lays down a catalog with one ready
  // conversation of a single generation. The ids are repeated in the entry, its generation and the
  // activation receipt, so a change to one of them has to be made in all three.
  void SetUp() override {
    ostrel_host::for_testing::bind_fixture_home(app_data.path(), homes / "ana");
    home_data = ostrel_home::resolve_home_data_dir(app_data.path()).value();
    session_file = home_data / "pi-sessions" / "desktop-travel-1.jsonl";
    fs::create_directories(session_file.parent_path());
    // A real file on disk, so that a test can tell a deletion that removed the session from one
    // that stopped before it.
    std::ofstream(session_file) << R"({"type":"session","id":"desktop-travel-1"})"
                                << "\n";
    const std::string at = "2026-12-01T10:00:00.000Z";
    const json receipt{{"schemaVersion", "1.0.0"},
                       {"journeyId", kJourney},
                       {"threadId", "desktop-thread-travel-1"},
                       {"generation", 1},
                       {"piSessionId", "desktop-travel-1"},
                       {"ostrelConversationId", kCompanion},
                       {"mode", "ostrel"},
                       {"commandAuthority", "installed"},
                       {"runtimeChannel", "user"},
                       {"activatedAt", at}};
    const json entry{{"schemaVersion", "1.0.0"},
                     {"journeyId", kJourney},
                     {"kind", "desktop_conversation"},
                     {"conversationId", kConversation},
                     {"threadId", "desktop-thread-travel-1"},
                     {"title", "Trip"},
                     {"updatedAt", at},
                     {"messageCount", 0},
                     {"availability", "ready"},
                     {"sourceConversationId", nullptr},
                     {"sourceMessageLimit", nullptr},
                     {"authority",
                      {{"activeGeneration", 1},
                       {"runtimeChannel", "user"},
                       {"generations", json::array({{{"generation", 1},
                                                     {"status", "ready"},
                                                     {"piSessionId", "desktop-travel-1"},
                                                     {"piSessionFile", session_file.string()},
                                                     {"ostrelConversationId", kCompanion},
                                                     {"createdAt", at},
                                                     {"activatedAt", at},
                                                     {"activationReceipt", receipt}}})}}}};
    catalog = desktop_conversation_catalog_path(app_data.path(), kJourney).value();
    fs::create_directories(catalog.parent_path());
    std::ofstream(catalog) << support::write_json_pretty(
        json{{"schemaVersion", "1.0.0"}, {"journeyId", kJourney}, {"entries", {entry}}});
  }

  // Gives the deletion idle turns and a Journey with no deletion pending. The two members for
  // making a session and naming the channel stay empty; calling either would throw
  // std::bad_function_call and fail the test.
  DesktopConversationServices services() {
    return DesktopConversationServices{
        .host = {state, config, app_data.path()},
        .persistence = persistence,
        .provisioning = provisioning,
        .make_pi_session = {},
        .channel_name = {},
        .journey_working = [](std::string_view) { return std::optional<bool>(false); },
        .thread_working = [](std::string_view,
                             std::string_view) { return std::optional<bool>(false); },
        .discard_outbox_items = [this](std::string_view,
                                       std::string_view) -> support::Result<void, std::string> {
          // Looked up when the deletion calls it, so a test may set the failure at any time before
          // that.
          if (outbox_failure) return std::unexpected(*outbox_failure);
          return {};
        },
        .with_commands_held = [](const auto& steps) { return steps(); },
        .finish_pending_deletion = [](std::string_view) -> support::Result<void, std::string> {
          return {};
        },
        .reached = {},
        .now_nanos = {},
    };
  }

  // Sets the host's answer to a deletion. The digest is the one part a test varies, since it
  // decides whether the answer counts as a confirmed copy.
  void answer_backup(std::string_view sha256) {
    host.answer(
        json{{"deleteConversation",
              {{"result",
                {{"conversationId", kCompanion},
                 {"journeyId", kJourney},
                 {"backup",
                  {{"path", "/backups/memory.db"}, {"sha256", sha256}, {"sizeBytes", 4096}}}}}}}});
  }

  ostrel_host::for_testing::CannedHost host;
  TempFolder homes{"lifecycle-homes"};
  TempFolder app_data{"lifecycle-app-data"};
  ostrel_host::OstrelHostState state;
  // Built from the host, which must therefore stay declared above it: members are initialised in
  // the order of their declaration.
  ostrel_host::OstrelHostConfig config = host.config();
  // The services hold this and the provisioning state by reference, so both live in the fixture
  // and carry over between two calls of services() in one test.
  turn_journal::JourneyProjectionPersistenceState persistence;
  journeys::JourneyProvisioningState provisioning;
  fs::path home_data;
  fs::path session_file;
  fs::path catalog;
  // Empty lets the waiting turns be dropped; a text makes dropping them fail with that text.
  std::optional<std::string> outbox_failure;
};

TEST_F(DeletionAnswerTest, AnAnswerWithoutACheckedBackupIsNoConfirmation) {
  // The host says it deleted, but names no digest of a copy: the record stays for a later
  // load, which asks again, and nothing of the conversation is removed meanwhile.
  answer_backup("not-a-digest");
  auto refused = delete_desktop_conversation(services(), kJourney, kConversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Ostrel did not confirm that this conversation was deleted. Tesselin will finish "
            "deleting this conversation the next time it loads this Journey's conversations.");
  EXPECT_TRUE(fs::exists(catalog.parent_path() / "pending-deletion.json"));
  EXPECT_TRUE(fs::exists(session_file));
  EXPECT_EQ(read_desktop_conversation_catalog(catalog, kJourney).value().entries.size(), 1U);

  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits, so this text has the form the
  // first answer lacked.
  const std::string digest(64, 'a');
  answer_backup(digest);
  // Only the recovery is called, not the command again: the record left by the refused deletion
  // must be enough to finish it.
  auto finished = recover_pending_desktop_conversation_deletion(services(), kJourney);
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(finished->has_value());
  EXPECT_EQ(**finished,
            (json{{"conversationId", kConversation},
                  {"journeyId", kJourney},
                  {"backups",
                   {{{"path", "/backups/memory.db"}, {"sha256", digest}, {"sizeBytes", 4096}}}},
                  {"alreadyGone", 0}}));
  EXPECT_FALSE(fs::exists(catalog.parent_path() / "pending-deletion.json"));
  EXPECT_FALSE(fs::exists(session_file));
  EXPECT_TRUE(read_desktop_conversation_catalog(catalog, kJourney).value().entries.empty());
}

// A deletion's record carries the whole entry and, as the companion deletes, a receipt per
// generation: one that would outgrow what its reader takes is never begun, so no catalog
// load is left failing on a record that cannot be read again.
TEST_F(DeletionAnswerTest, ADeletionWhoseRecordWouldOutgrowItsBoundIsNotBegun) {
  // The stored document is changed and written back as a whole, so the entry stays valid apart
  // from its size.
  auto stored = read_desktop_conversation_catalog(catalog, kJourney).value();
  json document = stored.document;
  // A member this program does not know is kept with the entry, and so copied.
  document["entries"][0]["notes"] = std::string(261'000, 'n');
  std::ofstream(catalog, std::ios::trunc) << support::write_json_pretty(document);
  // The host is ready to confirm, so the refusal below can come only from the record's size. The
  // empty request list then shows that it came before the host was asked anything.
  answer_backup(std::string(64, 'c'));
  auto refused = delete_desktop_conversation(services(), kJourney, kConversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Desktop Conversation deletion record exceeded its bounded size.");
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(fs::exists(catalog.parent_path() / "pending-deletion.json"));
  EXPECT_EQ(read_desktop_conversation_catalog(catalog, kJourney).value().entries.size(), 1U);
  EXPECT_TRUE(fs::exists(session_file));

  // Without the member it fits, and goes.
  document["entries"][0].erase("notes");
  // The same document without the large member: that this one is deleted shows that the size was
  // what stopped the first attempt.
  std::ofstream(catalog, std::ios::trunc) << support::write_json_pretty(document);
  auto deleted = delete_desktop_conversation(services(), kJourney, kConversation);
  ASSERT_TRUE(deleted) << deleted.error();
}

TEST_F(DeletionAnswerTest, TurnsThatCouldNotBeDroppedAreSaid) {
  answer_backup(std::string(64, 'b'));
  // Makes the dropping of waiting turns fail while the host still confirms the companion's
  // deletion.
  outbox_failure = "ostrel_append_outbox_unavailable";
  auto deleted = delete_desktop_conversation(services(), kJourney, kConversation);
  // The deletion still counts as done: the problem is added to the answer, while the record and
  // the catalog entry are gone, so no later load takes it up again.
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["outboxProblem"],
            "The conversation is deleted, but Tesselin could not drop its turns still waiting "
            "for Ostrel: ostrel_append_outbox_unavailable");
  EXPECT_FALSE(fs::exists(catalog.parent_path() / "pending-deletion.json"));
  EXPECT_TRUE(read_desktop_conversation_catalog(catalog, kJourney).value().entries.empty());
}

}  // namespace
}  // namespace tesselin::conversations
