/*
 * Tests context delivery, its lease, the script pin, the header line and the turn token. One
 * fixture talks to the real host runtime, to show what the host remembers between turns; the other
 * uses a canned host, to fix the answer and read back the requests. Both bind a home first,
 * because delivery finds its folder through that binding. Two signs recur: an unchanged request id
 * means nothing was sent, and an empty context folder means nothing was left behind.
 */
#include "ostrel_host/ostrel_context.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/persona_names.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/canned_host.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Written out instead of built from the header's constant, so a change of wording shows up here.
// The closing space is the one that joins the reason.
const std::string kTurn = "This turn went without Ostrel's context: ";

// The set of keys that had the off notice lives as long as the process, so every test
// takes session keys no other test uses.
std::string fresh_session_key() {
  // Atomic, so that concurrent callers could not draw the same number. The first key is
  // "/sessions/turn-0.jsonl"; it serves as a name, and no such file is made here.
  static std::atomic<int> next{0};
  return "/sessions/turn-" + std::to_string(next++) + ".jsonl";
}

OpenRouterKeyReader key_reader(std::optional<std::string> key) {
  // The key is captured by value, so the reader outlives the argument and answers the same on each
  // call. An empty optional stands for no kept key.
  return [key]() -> support::Result<std::optional<std::string>, std::string> { return key; };
}

bool is_there(const fs::path& path) {
  std::error_code ignored;
  // Looks at the entry itself, so a dangling link counts as there. Following links would report it
  // absent and hide a leftover. A failed look counts as absent.
  return fs::exists(fs::symlink_status(path, ignored));
}

// The application around a delivery: a data folder, the shared host state and its config.
struct Application {
  // Members are destroyed in reverse order, so the state and its host client go before this folder
  // does.
  TempFolder app_data{"context-app-data"};
  OstrelHostState state;
  OstrelHostConfig config;

  explicit Application(OstrelHostConfig host_config) : config(std::move(host_config)) {}

  // The access is a temporary, but it refers to this object's state and config. A delivery's lease
  // keeps pointers to both, so the Application has to outlive the delivery.
  HostAccess host() { return HostAccess{state, config, app_data.path()}; }

  void bind(const fs::path& home) { for_testing::bind_home(app_data.path(), home); }

  fs::path home_data() {
    auto folder = ostrel_home::resolve_home_data_dir(app_data.path());
    // EXPECT, because ASSERT returns from the function and works only where it returns void. The
    // streamed error is evaluated only on failure, when there is one to read.
    EXPECT_TRUE(folder.has_value()) << folder.error();
    return folder.value_or(fs::path());
  }

  fs::path context_folder() { return home_data() / kOstrelContextFolderName; }

  // The id the next request will carry: unchanged means nothing was sent.
  std::uint64_t next_request_id() {
    // Also 0 when the lock fails or no client exists yet. It is therefore meaningful when compared
    // before and after, not as a count.
    auto guard = state.client.lock();
    return guard && (*guard)->has_value() ? (*guard)->value().next_request_id() : 0;
  }

  OstrelContextDelivery deliver(const OpenRouterKeyReader& reader, const std::string& session,
                                std::string_view journey = "journey-1") {
    return deliver_ostrel_context(host(), reader, session, "Plan the trip.", journey);
  }
};

// A home made by the real host runtime and bound.
class OstrelContextTest : public ::testing::Test {
 protected:
  // The home is made through the same state and config that the deliveries use, and is bound only
  // once it exists. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    auto made = create_marked_home_via_host(app.state, app.config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    app.bind(home);
  }

  // Declared before app, whose initializer asks it for the config; members are initialized in
  // order of declaration. The same holds for homes and home.
  for_testing::HostRuntimeCopy runtime;
  Application app{runtime.config()};
  TempFolder homes{"context-homes"};
  fs::path home = homes / "ana";
};

// The same session is delivered twice while the host keeps its memory, so the second answer has
// nothing new to write.
TEST_F(OstrelContextTest, TheFirstTurnOfASessionGetsTheWholeBlockAndTheNextNothing) {
  const std::string session = fresh_session_key();
  auto first = app.deliver(key_reader("sk-or-test"), session);
  EXPECT_EQ(first.notice, std::nullopt);
  ASSERT_TRUE(first.context_file.has_value());
  EXPECT_EQ(first.context_file->parent_path(), app.context_folder());
  // Twelve token bytes give the 24 digits. The whole name must match, so a prefix or another
  // ending fails.
  EXPECT_TRUE(std::regex_match(first.context_file->filename().string(),
                               std::regex("turn-[0-9a-f]{24}\\.md")))
      << *first.context_file;
  EXPECT_EQ(read_text(*first.context_file),
            "# Ostrel's context\n\nJourney: journey-1\nPersona: none\n");
  // A new home names no persona: the host clears it, and the turn says so in its header.
  EXPECT_EQ(first.persona, std::nullopt);
  EXPECT_TRUE(first.persona_cleared);
  EXPECT_EQ(first.lease.context_file(), first.context_file);

  auto second = app.deliver(key_reader("sk-or-test"), session);
  EXPECT_EQ(second.notice, std::nullopt);
  ASSERT_TRUE(second.context_file.has_value());
  // A token is drawn for each delivery, so the path is new even for a turn without a file.
  EXPECT_NE(second.context_file, first.context_file);
  EXPECT_FALSE(is_there(*second.context_file));
  // The first turn was cleared, this one is not: without a written block the delivery says nothing
  // about the persona.
  EXPECT_FALSE(second.persona_cleared);
  EXPECT_EQ(second.persona, std::nullopt);

  first.lease.release();
  // The path can still be read because the delivery has its own copy, apart from the one the lease
  // gave up.
  EXPECT_FALSE(is_there(*first.context_file));
  // Empty although the second lease is still held, since that turn never made a file.
  EXPECT_TRUE(platform::for_testing::entry_names(app.context_folder()).empty());
}

TEST_F(OstrelContextTest, TheMissingKeyNoticeComesOncePerSessionAndNothingIsSent) {
  const std::string off(kOstrelContextOffNotice);
  const std::string session = fresh_session_key();
  const std::string other = fresh_session_key();
  // Taken before the first delivery and compared after the fifth, so one request from any of them
  // would show.
  const std::uint64_t before = app.next_request_id();

  auto first = app.deliver(key_reader(std::nullopt), session);
  EXPECT_EQ(first.notice, off);
  ASSERT_TRUE(first.context_file.has_value());
  EXPECT_FALSE(is_there(*first.context_file));
  // Same session, same missing key: the notice is dropped, and nothing else takes its place.
  EXPECT_EQ(app.deliver(key_reader(std::nullopt), session).notice, std::nullopt);
  // A key of white space is no key, and this session already had the notice.
  EXPECT_EQ(app.deliver(key_reader(" \t\u3000 "), session).notice, std::nullopt);
  // A session not yet told gets the notice even though the kept text is not empty. The next line
  // shows that an empty key then counts as the same case.
  EXPECT_EQ(app.deliver(key_reader("   "), other).notice, off);
  EXPECT_EQ(app.deliver(key_reader(""), other).notice, std::nullopt);
  EXPECT_EQ(app.next_request_id(), before);

  // The reader's failure is told every time, and never marks the session.
  const std::string fresh = fresh_session_key();
  const OpenRouterKeyReader failing = [] {
    return support::Result<std::optional<std::string>, std::string>(
        std::unexpected("the store is locked"));
  };
  // Two rounds, because a single one could not tell a repeated notice from one given once.
  for (int i = 0; i < 2; ++i) {
    auto failed = app.deliver(failing, fresh);
    EXPECT_EQ(failed.notice, kTurn + "the OpenRouter key could not be read (the store is locked).");
    // The path is set before the key's failure is reported, so the turn still has one.
    EXPECT_TRUE(failed.context_file.has_value());
  }
  // After two failures the session still gets its first off notice, which proves the failures did
  // not enter it in the set.
  EXPECT_EQ(app.deliver(key_reader(std::nullopt), fresh).notice, off);
}

TEST_F(OstrelContextTest, AFolderThatIsALinkIsNotPrepared) {
  TempFolder elsewhere{"context-elsewhere"};
  // The target is a real, writable folder, so a check that followed the link would accept it.
  fs::create_directory_symlink(elsewhere.path(), app.context_folder());
  const OpenRouterKeyReader failing = [] {
    return support::Result<std::optional<std::string>, std::string>(std::unexpected("x"));
  };
  // The folder's problem hides the key's.
  for (const auto& reader : {key_reader("sk-or-test"), key_reader(std::nullopt), failing}) {
    auto delivery = app.deliver(reader, fresh_session_key());
    EXPECT_EQ(delivery.notice, kTurn + "its folder could not be prepared (it is not a folder).");
    // No file name is drawn until the folder is accepted, so caller and lease are both left
    // without a path.
    EXPECT_EQ(delivery.context_file, std::nullopt);
    EXPECT_EQ(delivery.lease.context_file(), std::nullopt);
  }
  // Nothing was written through the link either.
  EXPECT_TRUE(platform::for_testing::entry_names(elsewhere.path()).empty());

  // Removes the link, not the folder it points to. A plain file in its place must then give the
  // same words.
  fs::remove(app.context_folder());
  write_text(app.context_folder(), "a file");
  EXPECT_EQ(app.deliver(key_reader("sk-or-test"), fresh_session_key()).notice,
            kTurn + "its folder could not be prepared (it is not a folder).");
}

TEST_F(OstrelContextTest, AnUnboundHomeAndAFailingHostBecomeNotices) {
  // The mode is read when a host starts: a second application starts its own.
  runtime.set_test_mode("exit-on-request");
  // Has its own data folder and state, so it needs its own binding, here to the same home.
  Application failing{runtime.config()};
  failing.bind(home);
  auto failed = failing.deliver(key_reader("sk-or-test"), fresh_session_key());
  ASSERT_TRUE(failed.notice.has_value());
  EXPECT_TRUE(failed.notice->starts_with(kTurn)) << *failed.notice;
  // The reason comes from the host call, so the test asks only that some text follows the prefix.
  EXPECT_GT(failed.notice->size(), kTurn.size());
  // The failed request carried the key, and the notice must not repeat it.
  EXPECT_EQ(failed.notice->find("sk-or-test"), std::string::npos);
  // The folder was fine, so the path is known; it was the request that failed.
  ASSERT_TRUE(failed.context_file.has_value());
  EXPECT_FALSE(is_there(*failed.context_file));

  Application unbound{runtime.config()};
  // The resolver's own words are fetched first, to check that the notice quotes them unchanged.
  const auto why = ostrel_home::resolve_home_data_dir(unbound.app_data.path());
  ASSERT_FALSE(why.has_value());
  auto delivery = unbound.deliver(key_reader("sk-or-test"), fresh_session_key());
  EXPECT_EQ(delivery.notice, kTurn + "its folder could not be prepared (" + why.error() + ").");
  EXPECT_EQ(delivery.context_file, std::nullopt);
}

// Follows one session through whole block, nothing new, compaction, and whole block again.
TEST_F(OstrelContextTest, ACompactedSessionIsForgottenAtReleaseAndDeliveredWholeAgain) {
  const std::string session = fresh_session_key();
  auto first = app.deliver(key_reader("sk-or-test"), session);
  ASSERT_TRUE(first.context_file.has_value());
  ASSERT_TRUE(is_there(*first.context_file));
  // Without the marker the release only removes the file.
  auto nothing = app.deliver(key_reader("sk-or-test"), session);
  ASSERT_TRUE(nothing.context_file.has_value());
  ASSERT_FALSE(is_there(*nothing.context_file));
  // Taken after both deliveries, so that from here on the id moves only for a forget.
  const std::uint64_t before = app.next_request_id();
  nothing.lease.release();
  EXPECT_EQ(app.next_request_id(), before);

  const fs::path marker = first.context_file->string() + ".compacted";
  // Plays the companion's part by leaving the marker beside the file while the lease is still
  // held.
  write_text(marker, "compacted");
  {
    // The inner block ends this lease, so the destructor is what releases, not an explicit call.
    OstrelContextLease moved = std::move(first.lease);
    first.lease.release();  // moved from: holds nothing any more
    // The emptied lease removed nothing and sent nothing; file and marker now depend on the new
    // owner.
    EXPECT_TRUE(is_there(*first.context_file));
    EXPECT_EQ(app.next_request_id(), before);
  }
  EXPECT_FALSE(is_there(*first.context_file));
  EXPECT_FALSE(is_there(marker));
  // One step further means a single forget, although two leases handled this path.
  EXPECT_EQ(app.next_request_id(), before + 1);

  // Without the forget, this session would get nothing again, as the second delivery did.
  auto again = app.deliver(key_reader("sk-or-test"), session);
  EXPECT_EQ(again.notice, std::nullopt);
  ASSERT_TRUE(again.context_file.has_value());
  EXPECT_TRUE(is_there(*again.context_file));
  EXPECT_TRUE(forget_ostrel_context(app.host(), session).has_value());
}

// A host that answers each method with a result and records every request.
class OstrelContextAnswerTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the data folder and the home's path already exist as
  // values here.
  void SetUp() override { for_testing::bind_fixture_home(app.app_data.path(), home); }

  void deliver_answers(const json& context) {
    // Forget is answered as well, because a release that finds a marker sends it through the same
    // host.
    host.answer_results({{"deliverOstrelContext", context}, {"forgetOstrelContext", nullptr}});
  }

  std::vector<json> requests() { return host.requests(); }

  // Declared before app, which takes its config from this host.
  for_testing::CannedHost host;
  TempFolder homes{"context-canned-homes"};
  fs::path home = homes / "ana";
  Application app{host.config()};
};

TEST_F(OstrelContextAnswerTest, TheRequestCarriesTheKeyAndTheTurn) {
  // With "nothing" as the answer no file is involved, and the test is left with the request alone.
  deliver_answers({{"kind", "nothing"}});
  const std::string session = fresh_session_key();
  // Called directly because the helper fixes the prompt; this one has a line feed that must arrive
  // unchanged. The key's outer spaces must arrive too.
  auto delivery = deliver_ostrel_context(app.host(), key_reader(" sk-or-test "), session,
                                         "Plan\nthe trip.", "journey-7");
  EXPECT_EQ(delivery.notice, std::nullopt);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "deliverOstrelContext");
  // Compares the whole object, so an extra or missing member fails. The database path is not among
  // the members delivery builds; it is added by the bound-home call, with links in the home's path
  // resolved.
  EXPECT_EQ(
      sent[0]["params"],
      (json{
          {"apiKey", " sk-or-test "},
          {"dbPath", (fs::canonical(home) / "memory.db").string()},
          {"request",
           {{"journeyId", "journey-7"}, {"prompt", "Plan\nthe trip."}, {"sessionId", session}}}}));
}

TEST_F(OstrelContextAnswerTest, EachShapeOfAnswerHasItsOutcome) {
  const std::string unreadable = kTurn + "the Ostrel host's answer could not be read.";
  // Exactly 1,048,576 bytes, the largest block accepted; the case after it adds one byte and is
  // refused.
  const std::string limit(kOstrelContextBlockLimit, 'b');
  // An empty notice means none is given, and an empty written means no file may exist. The block
  // is compared in full, so its outer white space counts.
  struct Case {
    std::string name;
    json answer;
    std::optional<std::string> notice;
    std::optional<std::string> written;
    std::optional<std::string> persona;
    std::optional<std::string> persona_name;
    bool persona_cleared;
  };
  // Grouped by what decides the outcome: size, persona, name, "nothing", then answers that cannot
  // be read. Refused answers often carry a valid persona, to show it is dropped along with the
  // block.
  const std::vector<Case> cases = {
      {"full with persona",
       {{"kind", "full"}, {"block", "B"}, {"persona", "guide"}, {"personaName", " The Guide "}},
       std::nullopt,
       "B",
       "guide",
       "The Guide",
       false},
      {"delta alike",
       {{"kind", "delta"}, {"block", "\n D\n"}, {"persona", "a-1"}},
       std::nullopt,
       "\n D\n",
       "a-1",
       std::nullopt,
       false},
      {"exactly the limit",
       {{"kind", "full"}, {"block", limit}},
       std::nullopt,
       limit,
       std::nullopt,
       std::nullopt,
       false},
      {"one byte over",
       {{"kind", "full"}, {"block", limit + "b"}, {"persona", "guide"}},
       kTurn + "the block exceeded 1048576 bytes.",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"persona null",
       {{"kind", "full"}, {"block", "B"}, {"persona", nullptr}},
       std::nullopt,
       "B",
       std::nullopt,
       std::nullopt,
       true},
      {"uppercase persona",
       {{"kind", "full"}, {"block", "B"}, {"persona", "Guide"}, {"personaName", "G"}},
       std::nullopt,
       "B",
       std::nullopt,
       std::nullopt,
       false},
      {"persona of another type",
       {{"kind", "full"}, {"block", "B"}, {"persona", 5}},
       std::nullopt,
       "B",
       std::nullopt,
       std::nullopt,
       false},
      {"81 characters of name",
       {{"kind", "full"},
        {"block", "B"},
        {"persona", "guide"},
        {"personaName", std::string(81, 'n')}},
       std::nullopt,
       "B",
       "guide",
       std::nullopt,
       false},
      {"80 characters of name",
       {{"kind", "full"},
        {"block", "B"},
        {"persona", "guide"},
        {"personaName", std::string(80, 'n')}},
       std::nullopt,
       "B",
       "guide",
       std::string(80, 'n'),
       false},
      {"tab in the name",
       {{"kind", "full"}, {"block", "B"}, {"persona", "guide"}, {"personaName", "The\tGuide"}},
       std::nullopt,
       "B",
       "guide",
       std::nullopt,
       false},
      {"nothing clears the persona",
       {{"kind", "nothing"}, {"block", "B"}, {"persona", "guide"}, {"personaName", "G"}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"nothing clears the null persona",
       {{"kind", "nothing"}, {"persona", nullptr}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"white space block",
       {{"kind", "full"}, {"block", " \n\t\u3000"}, {"persona", "guide"}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"empty block",
       {{"kind", "full"}, {"block", ""}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"no block",
       {{"kind", "delta"}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"block of another type",
       {{"kind", "full"}, {"block", 5}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"kind in capitals",
       {{"kind", "Full"}, {"block", "B"}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"no kind",
       {{"block", "B"}, {"persona", nullptr}},
       unreadable,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"not an object", "full", unreadable, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name recorded before, so a recording with no name shows as its removal.
    ASSERT_TRUE(ostrel_home::remember_persona_name(app.home_data(), "guide", "Before").has_value());
    // Set anew in each round, ahead of the delivery that will receive it.
    deliver_answers(c.answer);
    auto delivery = app.deliver(key_reader("sk-or-test"), fresh_session_key());
    EXPECT_EQ(delivery.notice, c.notice);
    ASSERT_TRUE(delivery.context_file.has_value());
    if (c.written) {
      ASSERT_TRUE(is_there(*delivery.context_file));
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts on failure, and one
      // case is a megabyte long.
      EXPECT_TRUE(read_text(*delivery.context_file) == *c.written);
    } else {
      EXPECT_FALSE(is_there(*delivery.context_file));
    }
    EXPECT_EQ(delivery.persona, c.persona);
    EXPECT_EQ(delivery.persona_name, c.persona_name);
    EXPECT_EQ(delivery.persona_cleared, c.persona_cleared);
    const ostrel_home::PersonaNames names = ostrel_home::read_persona_names(app.home_data());
    const auto recorded = names.find("guide");
    // Asks for "guide" alone. The case with persona "a-1" takes the other branch, where the entry
    // for "guide" must be untouched.
    if (c.persona == "guide") {
      if (c.persona_name) {
        ASSERT_NE(recorded, names.end());
        EXPECT_EQ(recorded->second, *c.persona_name);
      } else {
        // A persona without a usable name, such as one of 81 characters, erases "Before" instead
        // of keeping it.
        EXPECT_EQ(recorded, names.end());
      }
    } else {
      ASSERT_NE(recorded, names.end());
      // With no persona taken from the answer, nothing is recorded and the earlier name stands.
      EXPECT_EQ(recorded->second, "Before");
    }
    // Released in each round, so the folder check below cannot see files of earlier cases.
    delivery.lease.release();
    EXPECT_TRUE(platform::for_testing::entry_names(app.context_folder()).empty());
  }
}

TEST_F(OstrelContextAnswerTest, TheMarkerAtReleaseSendsOneForget) {
  deliver_answers({{"kind", "full"}, {"block", "B"}});
  const std::string session = fresh_session_key();
  auto delivery = app.deliver(key_reader("sk-or-test"), session);
  ASSERT_TRUE(delivery.context_file.has_value());
  const fs::path marker = delivery.context_file->string() + ".compacted";
  // A link is a marker too, and is removed without following it.
  TempFolder elsewhere{"context-marker-target"};
  write_text(elsewhere / "kept", "kept");
  // The marker points to a file outside the folder, whose survival shows that the removal did not
  // follow the link.
  fs::create_symlink(elsewhere / "kept", marker);

  OstrelContextLease other;
  // Assigned over a lease that holds nothing, so this step itself deletes and sends nothing.
  other = std::move(delivery.lease);
  other.release();
  // The second call finds no path. Had it repeated the work, the count below could exceed two.
  other.release();
  EXPECT_FALSE(is_there(*delivery.context_file));
  EXPECT_FALSE(is_there(marker));
  EXPECT_EQ(read_text(elsewhere / "kept"), "kept");
  const auto sent = requests();
  // One delivery and one forget.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["method"], "forgetOstrelContext");
  EXPECT_EQ(sent[1]["params"]["request"], (json{{"sessionId", session}}));

  // Assigning over a lease releases what it held.
  auto next = app.deliver(key_reader("sk-or-test"), session);
  ASSERT_TRUE(next.context_file.has_value());
  // An empty file is enough, since the marker's presence is tested and not its content.
  write_text(next.context_file->string() + ".compacted", "");
  // An empty lease on the right makes the assignment do nothing but release the old one.
  next.lease = OstrelContextLease();
  EXPECT_FALSE(is_there(*next.context_file));
  // Two from before, plus this delivery and the forget sent by the assignment.
  EXPECT_EQ(requests().size(), 4u);
}

TEST(OstrelContextFileTest, TheFileIsAlwaysNew) {
  TempFolder folder{"context-file"};
  const fs::path file = folder / "turn.md";
  ASSERT_TRUE(write_ostrel_context_file(file, "first").has_value());
  EXPECT_EQ(read_text(file), "first");

  auto again = write_ostrel_context_file(file, "second");
  ASSERT_FALSE(again.has_value());
  // The name was taken, so creation itself failed and there was no new file to remove.
  EXPECT_FALSE(again.error().created);
  EXPECT_FALSE(again.error().message.empty());
  EXPECT_EQ(read_text(file), "first");

  const fs::path link = folder / "link.md";
  // The link's target does not exist. A write that followed the link would create it, which the
  // last check of this part rules out.
  fs::create_symlink(folder / "target.md", link);
  auto through = write_ostrel_context_file(link, "x");
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(through.error().created);
  EXPECT_FALSE(is_there(folder / "target.md"));

  // The parent folder is missing. The write does not create folders; delivery prepares them
  // beforehand.
  auto missing = write_ostrel_context_file(folder / "none" / "turn.md", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().created);
}

TEST(OstrelContextScriptTest, OnlyTheLowercasePinOfTheScriptMatches) {
  const std::string script = "export default function () {}\n";
  // Computed from the same text that is written as the script, so the two match by construction.
  const std::string pin = support::sha256_hex(script);
  std::string upper = pin;
  // toupper is undefined for negative values, hence the cast to unsigned char. The uppercase case
  // depends on the digest containing at least one letter.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::optional<std::string> receipt;
    bool with_script;
    bool found;
  };
  // Apart from the first, each case breaks a single link: the pin's text, its type, its place, the
  // receipt or the script. "no pin" stores the right digest under another member, so the place
  // matters too.
  const std::vector<Case> cases = {
      {"pinned", json{{"ostrelContext", {{"sha256", pin}}}}.dump(), true, true},
      {"uppercase", json{{"ostrelContext", {{"sha256", upper}}}}.dump(), true, false},
      {"another digest", json{{"ostrelContext", {{"sha256", support::sha256_hex("x")}}}}.dump(),
       true, false},
      {"padded", json{{"ostrelContext", {{"sha256", pin + " "}}}}.dump(), true, false},
      {"not a text", json{{"ostrelContext", {{"sha256", 5}}}}.dump(), true, false},
      {"no pin", json{{"host", {{"sha256", pin}}}}.dump(), true, false},
      {"not JSON", "{", true, false},
      {"no receipt", std::nullopt, true, false},
      {"no script", json{{"ostrelContext", {{"sha256", pin}}}}.dump(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so the files of one cannot help the next.
    TempFolder runtime{"context-runtime"};
    // The file names are spelled out here, so renaming either in the code makes the "pinned" case
    // fail.
    if (c.receipt) write_text(runtime / "pin-receipt.json", *c.receipt);
    if (c.with_script) write_text(runtime / "ostrel-context.mjs", script);
    auto located = locate_ostrel_context_script(runtime.path());
    if (c.found) {
      ASSERT_TRUE(located.has_value()) << located.error();
      EXPECT_EQ(*located, runtime / "ostrel-context.mjs");
    } else {
      ASSERT_FALSE(located.has_value());
      // Whatever broke, the caller gets the same sentence and cannot tell the causes apart.
      EXPECT_EQ(located.error(), ostrel_home::kHostRuntimeMissing);
    }
  }
}

TEST(OstrelContextHeaderTest, TheHeaderLineNamesThePersonaOrNull) {
  // Compared as exact text, which fixes the order of members, the absence of spaces, the escaped
  // quotes and the closing line feed.
  EXPECT_EQ(build_ostrel_context_header("journey-1", "guide", "The \"Guide\""),
            R"({"type":"ostrel_context","schemaVersion":"0.1.0","mode":"ostrel",)"
            R"("journeyId":"journey-1","persona":"guide","personaName":"The \"Guide\""})"
            "\n");
  // Without a name the member is gone, not null.
  EXPECT_EQ(build_ostrel_context_header("journey-1", "guide", std::nullopt),
            R"({"type":"ostrel_context","schemaVersion":"0.1.0","mode":"ostrel",)"
            R"("journeyId":"journey-1","persona":"guide"})"
            "\n");
  // Here the persona is present as null, unlike the missing name above.
  EXPECT_EQ(build_ostrel_context_header_without_persona("journey-1"),
            R"({"type":"ostrel_context","schemaVersion":"0.1.0","mode":"ostrel",)"
            R"("journeyId":"journey-1","persona":null})"
            "\n");
}

TEST(OstrelContextTokenTest, TokensAreTwentyFourHexDigitsFromChanceOrTheClock) {
  const std::regex token("[0-9a-f]{24}");
  const std::string first = make_ostrel_turn_token();
  EXPECT_TRUE(std::regex_match(first, token)) << first;
  // With 96 random bits, two equal tokens in a row are not a practical possibility.
  EXPECT_NE(make_ostrel_turn_token(), first);

  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // The clock's own tick is left to the library, so the nanoseconds are cast to it before a time
  // point is made.
  const system_clock::time_point at(
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(0x0102030405060708)));
  // The lowest byte, 08, comes first and 01 eighth; the four bytes left over give the eight
  // closing zeros.
  EXPECT_EQ(ostrel_turn_token_from_clock(at), "080706050403020100000000");
  // A time before 1970 has a negative count. It is set to zero instead of wrapping to a huge
  // unsigned value, so all 24 digits are zero.
  EXPECT_EQ(ostrel_turn_token_from_clock(system_clock::time_point() - std::chrono::seconds(1)),
            std::string(24, '0'));
}

}  // namespace
}  // namespace tesselin::ostrel_host
