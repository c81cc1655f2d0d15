/*
 * Exercises ensuring and deleting a companion conversation at two depths. One fixture runs a
 * copied host runtime against a marked home, so ids, the backup file and its digest are checked
 * against the disk. The other feeds canned answers, so malformed, refused and absent replies can
 * be produced at will. Both bind a home in the app data folder before the first call; a separate
 * test leaves it unbound. Many outcomes are compared as text through two small helpers, which puts
 * the sentence and its certainty into the assertion message.
 */
#include "ostrel_host/companion_conversations.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/conversation_catalog.h"
#include "ostrel_host/testing/canned_host.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using conversation_deletion::AlreadyGone;
using conversation_deletion::Deleted;
using conversation_deletion::Failed;
using nlohmann::json;
using platform::for_testing::TempFolder;

// Owning copies, because Failed holds a std::string and a string_view does not convert to one
// implicitly.
const std::string kUnconfirmed(kOstrelConversationDeletionUnconfirmed);
const std::string kAuthority(kOstrelConversationAuthorityMissing);

// A success becomes text as well, so a call that should have failed breaks the comparison with its
// id in view, and error() is read only when there is one.
std::string failure(const support::Result<std::string, std::string>& outcome) {
  return outcome.has_value() ? "succeeded with " + *outcome : outcome.error();
}

// Deleted is reduced to its path here. A test that cares about the digest or the size has to look
// at the variant itself.
std::string describe(const OstrelConversationDeletion& outcome) {
  if (const auto* deleted = std::get_if<Deleted>(&outcome))
    return "deleted " + deleted->backup_path;
  if (std::holds_alternative<AlreadyGone>(outcome)) return "already gone";
  const auto& failed = std::get<Failed>(outcome);
  return "failed(" + failed.text + ", " + (failed.outcome_uncertain ? "uncertain" : "certain") +
         ")";
}

// The real host runtime: it makes one conversation per Pi session and deletes one only after
// it has taken and checked a copy of the home.
class CompanionConversationsTest : public ::testing::Test {
 protected:
  // The home has to exist before it is bound. A fatal failure in SetUp makes the test framework
  // skip the test body, so no test runs on a half-made home.
  void SetUp() override {
    auto made = create_marked_home_via_host(state, config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    for_testing::bind_home(app_data.path(), home);
  }

  // The order of these members matters: config is taken from runtime, home is a path below homes,
  // and access is built from state, config and app_data. Each must stay below what it uses.
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  OstrelHostConfig config = runtime.config();
  TempFolder app_data{"companion-app-data"};
  TempFolder homes{"companion-homes"};
  fs::path home = homes / "ana";
  HostAccess access{state, config, app_data.path()};
};

// One story in a fixed order: each step relies on the conversation the earlier steps made or
// deleted.
TEST_F(CompanionConversationsTest, OneSessionIsOneConversationUntilItIsDeleted) {
  auto first = ensure_ostrel_conversation(access, "pi-session-1", "travel", "Maps");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(is_ostrel_conversation_id(*first)) << *first;
  // A failed call turns into "" here, which cannot equal an id that passed the check above.
  EXPECT_EQ(ensure_ostrel_conversation(access, "pi-session-1", "travel", "Maps").value_or(""),
            *first);
  // Journey and title are the same as before, so only the session id can account for the different
  // conversation.
  auto other = ensure_ostrel_conversation(access, "pi-session-2", "travel", "Maps");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(*other, *first);

  // Both refusals come before the real deletion, which then finds the conversation still there.
  // That backs the sentence "Nothing was deleted.".
  EXPECT_EQ(describe(delete_ostrel_conversation(access, "nowhere", *first)),
            "failed(This Journey no longer exists in Ostrel. Nothing was deleted., certain)");
  EXPECT_EQ(describe(delete_ostrel_conversation(access, "travel", "bad id")),
            "failed(Tesselin could not name this conversation to Ostrel. Nothing was deleted., "
            "certain)");

  // Kept in a named variable because the pointer taken next points into it.
  const auto outcome = delete_ostrel_conversation(access, "travel", *first);
  const auto* deleted = std::get_if<Deleted>(&outcome);
  ASSERT_NE(deleted, nullptr) << describe(outcome);
  const fs::path backup = deleted->backup_path;
  EXPECT_TRUE(fs::is_regular_file(backup));
  // Size and digest are worked out again from the file, so the host's description is held against
  // the bytes on disk.
  EXPECT_EQ(deleted->backup_size_bytes, fs::file_size(backup));
  auto digest = support::sha256_file_hex(backup);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(deleted->backup_sha256, *digest);

  // A repeated deletion is an outcome of its own, not a failure. The session id is free again
  // after it, which the next call shows by getting a different id.
  EXPECT_EQ(describe(delete_ostrel_conversation(access, "travel", *first)), "already gone");
  auto again = ensure_ostrel_conversation(access, "pi-session-1", "travel", "Maps");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(*again, *first) << "the session gets a new conversation";
}

// No home is bound in this test, so both calls must end before a host is involved. Ensuring puts
// its own sentence in front of the reason, while deleting answers the reason alone.
TEST(CompanionConversationsUnboundTest, NothingIsSentAndNothingCanHaveBeenDeleted) {
  for_testing::HostRuntimeCopy runtime;
  OstrelHostState state;
  const OstrelHostConfig config = runtime.config();
  TempFolder app_data{"companion-unbound"};
  const HostAccess access{state, config, app_data.path()};
  EXPECT_EQ(failure(ensure_ostrel_conversation(access, "s", "travel", "T")),
            "Ostrel conversation provisioning did not complete. " +
                std::string(ostrel_home::kUnboundSentence));
  EXPECT_EQ(describe(delete_ostrel_conversation(access, "travel", "conv-0001")),
            "failed(" + std::string(ostrel_home::kUnboundSentence) + ", certain)");
  // The client slot is still empty, which shows that neither call started a host.
  EXPECT_FALSE(state.client.lock().value()->has_value());
}

// Scripts the host's reply for one method at a time, which reaches answers that a working host
// would not give.
class CompanionAnswerShapeTest : public ::testing::Test {
 protected:
  // A binding is needed even with a canned host, since an unbound home ends the call before the
  // canned answer is reached.
  void SetUp() override { for_testing::bind_fixture_home(app_data.path(), home); }

  OstrelHostConfig canned_config() {
    auto config = host.config();
    // Deletion waits 300 s in production; a test that hangs the host need not.
    config.method_deadlines = {{"deleteConversation", std::chrono::milliseconds(700)}};
    // No pause before a restart, so cases that stop or hang the host can follow each other at
    // once.
    config.restart_backoff = {std::chrono::milliseconds(0)};
    // Far above the number of host failures in one test, so the "unavailable" sentence cannot
    // replace the one under test. The test that wants that sentence lowers the limit.
    config.failure_limit = 100;
    return config;
  }

  void answer_with(std::string_view method, json how) {
    host.answer(json{{method, std::move(how)}});
  }
  json last_params() { return host.last_params(); }

  // The ids are fixed, so a confirmation counts only when it names "travel" and "conv-0001".
  OstrelConversationDeletion remove() {
    return delete_ostrel_conversation(access, "travel", "conv-0001");
  }

  // host comes first because canned_config() reads it while config is being initialized; access
  // needs state, config and app_data in turn.
  for_testing::CannedHost host;
  TempFolder homes{"companion-canned-homes"};
  TempFolder app_data{"companion-canned-app-data"};
  fs::path home = homes / "ana";
  OstrelHostState state;
  OstrelHostConfig config = canned_config();
  HostAccess access{state, config, app_data.path()};
};

TEST_F(CompanionAnswerShapeTest, EnsureNeedsTheRequestedJourneyAndAnId) {
  // This id has blanks and would fail is_ostrel_conversation_id, so the test would notice if
  // ensuring began to apply that rule.
  answer_with("ensureConversation",
              {{"result", {{"journeyId", "travel"}, {"conversationId", "anything at all"}}}});
  EXPECT_EQ(ensure_ostrel_conversation(access, "pi-1", "travel", " The title ").value_or(""),
            "anything at all")
      << "the id is taken as the host gives it";
  // The whole request is compared, so an added or dropped key fails too. The blanks around the
  // title must arrive untouched.
  EXPECT_EQ(last_params()["request"], json::parse(R"({"interface":"tesselin",
      "journeyId":"travel","sessionId":"pi-1","title":" The title "})"));

  // Each answer misses one demand: an empty id, another Journey, a numeric id, no id, no Journey,
  // an array instead of an object, and null. None of them may yield an id.
  for (const json& result :
       {json{{"journeyId", "travel"}, {"conversationId", ""}},
        json{{"journeyId", "work"}, {"conversationId", "conv-0001"}},
        json{{"journeyId", "travel"}, {"conversationId", 7}}, json{{"journeyId", "travel"}},
        json{{"conversationId", "conv-0001"}}, json::array({"conv-0001"}), json()}) {
    answer_with("ensureConversation", {{"result", result}});
    EXPECT_EQ(failure(ensure_ostrel_conversation(access, "pi-1", "travel", "T")), kAuthority)
        << result.dump();
  }
  // A refusal by the host keeps its name and reason and is not folded into the authority sentence.
  answer_with("ensureConversation",
              {{"error", {{"name", "ConversationCallRejectedError"}, {"reason", "x"}}}});
  EXPECT_EQ(failure(ensure_ostrel_conversation(access, "pi-1", "travel", "T")),
            "Ostrel conversation provisioning did not complete. Ostrel refused the request "
            "(ConversationCallRejectedError: x).");
}

TEST_F(CompanionAnswerShapeTest, OnlyAFullConfirmationCountsAsDeleted) {
  // The path need not exist and "ab" is no full SHA-256, yet this backup is accepted: the caller
  // relies on the host's description. The extra key "x" below must be ignored.
  const json backup = {{"path", "/backups/memory.db"}, {"sha256", "ab"}, {"sizeBytes", 12}};
  const json confirmed = {
      {"conversationId", "conv-0001"}, {"journeyId", "travel"}, {"backup", backup}, {"x", 1}};
  answer_with("deleteConversation", {{"result", confirmed}});
  // Compared as a variant, not through describe, so that the digest and the size count as well.
  EXPECT_EQ(remove(), OstrelConversationDeletion(Deleted{"/backups/memory.db", "ab", 12}));
  EXPECT_EQ(last_params()["request"],
            json::parse(R"({"conversationId":"conv-0001","journeyId":"travel"})"));

  // Each entry but the last is a copy of the good confirmation spoiled in one place, so a wrongly
  // accepted one points at the check that let it through.
  std::vector<json> unconfirmed;
  for (const char* key : {"conversationId", "journeyId", "backup"}) {
    json without = confirmed;
    without.erase(key);
    unconfirmed.push_back(without);
  }
  // Pairs in a vector, because "path" and "sizeBytes" occur more than once and a JSON object would
  // keep one value per key.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{{"path", ""},
                                                                            {"path", 5},
                                                                            {"sha256", nullptr},
                                                                            {"sizeBytes", -1},
                                                                            {"sizeBytes", 1.5},
                                                                            {"sizeBytes", "12"}}) {
    json changed = confirmed;
    changed["backup"][key] = value;
    unconfirmed.push_back(changed);
  }
  json other = confirmed;
  other["conversationId"] = "conv-0002";
  unconfirmed.push_back(other);
  other = confirmed;
  other["journeyId"] = "work";
  unconfirmed.push_back(other);
  other = confirmed;
  other["backup"] = "/backups/memory.db";
  unconfirmed.push_back(other);
  unconfirmed.push_back(json());
  // The host answered without refusing, so the deletion may have happened; the outcome must be
  // uncertain, not a plain failure.
  for (const json& result : unconfirmed) {
    answer_with("deleteConversation", {{"result", result}});
    EXPECT_EQ(remove(), OstrelConversationDeletion(Failed{kUnconfirmed, true})) << result.dump();
  }
}

TEST_F(CompanionAnswerShapeTest, EachRefusalSaysWhetherSomethingMayBeGone) {
  const auto refusal = [](std::string name, std::string reason) {
    return json{{"error", {{"name", std::move(name)}, {"reason", std::move(reason)}}}};
  };
  const std::string kind = "ConversationCallRejectedError";
  // Name and reason must both match exactly. A capital "C" in the reason, a small "c" in the name,
  // or "backup_failed" under another error name gets the general refusal sentence. Refusals are
  // certain, since the host declined. The last three cases are uncertain: the host exits, answers
  // with a broken line or hangs after it was given the request.
  const std::vector<std::pair<json, OstrelConversationDeletion>> cases = {
      {refusal("CoreCallMissingError", "unknown_method"),
       Failed{"This version of Tesselin cannot delete conversations yet.", false}},
      {refusal("DatabaseNotCurrentError", "database_not_current"),
       Failed{"Your Ostrel home needs an update before a conversation can be deleted. Nothing "
              "was deleted.",
              false}},
      {refusal(kind, "unknown_journey"),
       Failed{"This Journey no longer exists in Ostrel. Nothing was deleted.", false}},
      {refusal(kind, "invalid_request"),
       Failed{"Tesselin could not name this conversation to Ostrel. Nothing was deleted.", false}},
      {refusal(kind, "backup_failed"),
       Failed{"Ostrel could not take and check a copy of your home, so nothing was deleted. Make "
              "room on the disk and try again.",
              false}},
      {refusal(kind, "conversation_unavailable"), AlreadyGone{}},
      {refusal(kind, "Conversation_unavailable"),
       Failed{"Ostrel refused the request (ConversationCallRejectedError: "
              "Conversation_unavailable).",
              false}},
      {refusal("conversationCallRejectedError", "conversation_unavailable"),
       Failed{"Ostrel refused the request (conversationCallRejectedError: "
              "conversation_unavailable).",
              false}},
      {refusal("JourneyCallRejectedError", "backup_failed"),
       Failed{"Ostrel refused the request (JourneyCallRejectedError: backup_failed).", false}},
      {json{{"exit", true}}, Failed{"The Ostrel host stopped; it will be restarted.", true}},
      {json{{"line", "this is not JSON"}},
       Failed{"The Ostrel host broke its protocol: a response is not JSON", true}},
      {json{{"hang", true}},
       Failed{"The Ostrel host did not answer deleteConversation in time; it was restarted.",
              true}},
  };
  // The cases share one host state, so the ones after an exit or a broken line also show that the
  // host comes back.
  for (const auto& [how, expected] : cases) {
    answer_with("deleteConversation", how);
    EXPECT_EQ(describe(remove()), describe(expected)) << how.dump();
  }
}

TEST_F(CompanionAnswerShapeTest, AHostThatNeverRanCannotHaveDeletedAnything) {
  // Set after access was built and still effective, as the second sentence below shows. One
  // failure now uses up the limit.
  config.failure_limit = 1;
  answer_with("deleteConversation", {{"hang", true}});
  EXPECT_EQ(describe(remove()),
            "failed(The Ostrel host did not answer deleteConversation in time; it was "
            "restarted., uncertain)");
  // The first call timed out with its request already sent, so it stays uncertain. This one is
  // turned away before sending and is therefore certain.
  EXPECT_EQ(describe(remove()),
            "failed(The Ostrel host is unavailable after 1 consecutive failures. Restart "
            "Tesselin., certain)");

  // A new state is needed because the fixture's has reached its failure limit and would answer
  // "unavailable" again. The app data folder is still bound, so the call gets as far as looking
  // for a runtime.
  OstrelHostState fresh;
  OstrelHostConfig missing = ostrel_host_config([] {
    return support::Result<ostrel_home::HostRuntime, std::string>(std::unexpected("no runtime"));
  });
  const HostAccess nowhere{fresh, missing, app_data.path()};
  EXPECT_EQ(describe(delete_ostrel_conversation(nowhere, "travel", "conv-0001")),
            "failed(The Ostrel host could not start: no runtime, certain)");
}

}  // namespace
}  // namespace tesselin::ostrel_host
