/*
 * Runs the catalog reader and the path lookup against real files in temporary folders and compares
 * the answers with the header's sentences. Small builders make a catalog that breaks no rule; a
 * test then changes the part it is about, writes the JSON out and reads it back, so a refusal can
 * be traced to that change. Two kinds of refusal are told apart: a file refused whole answers an
 * error, while a refused entry still gives a catalog, with that entry in `left_out`. The text for
 * writers is tested on a catalog that was read first, because it depends on the entries left out
 * and on the size of the file.
 */
#include "conversations/desktop_conversation_catalog.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_home/home_binding.h"
#include "platform/testing/temp_folder.h"
#include "shell/identifiers.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// The builders stamp this id on the document, the entries and the receipts, and the fixture passes
// the same id to the reader. A test about a wrong Journey therefore has to change just one of
// those places.
constexpr std::string_view kJourney = "journey-1";

// A receipt and generation as creation and reset write them.
json generation(std::uint64_t number, std::uint64_t active, std::string_view thread) {
  // The number doubles as the day of the month behind a fixed "0", so the times are real dates for
  // 1 to 9 only: 3 gives "2025-03-03T10:00:00.000Z", 10 would give "2025-03-010T10:00:00.000Z".
  const std::string n = std::to_string(number);
  const std::string activated = "2025-03-0" + n + "T10:00:00.000Z";
  // The receipt repeats the generation number, both session ids and the activation time. The
  // reader compares the two copies, so a test that changes one copy alone gets the generation
  // refused.
  json item = {
      {"generation", number},
      {"status", number == active ? "ready" : "inactive"},
      {"piSessionId", "pi-" + std::string(thread) + "-" + n},
      {"piSessionFile", "/home/ana/.pi/sessions/" + std::string(thread) + "-" + n + ".jsonl"},
      {"ostrelConversationId", "oc-" + std::string(thread) + "-" + n},
      {"createdAt", activated},
      {"activatedAt", activated},
      {"activationReceipt",
       {{"schemaVersion", "1.0.0"},
        {"journeyId", kJourney},
        {"threadId", thread},
        {"generation", number},
        {"piSessionId", "pi-" + std::string(thread) + "-" + n},
        {"ostrelConversationId", "oc-" + std::string(thread) + "-" + n},
        {"mode", "ostrel"},
        {"commandAuthority", "installed"},
        {"runtimeChannel", "user"},
        {"activatedAt", activated}}}};
  // A generation that is not active needs a closing time. With its offset, 11:00+02:00 is 09:00
  // UTC, an hour before the activation at 10:00 UTC, and the entry still passes: the reader does
  // not compare the order of the two times.
  if (number != active) item["closedAt"] = "2025-03-0" + n + "T11:00:00+02:00";
  return item;
}

// One Desktop Conversation "c<index>" on thread "t<index>" with `count` generations.
json entry(int index, std::uint64_t count = 1, std::uint64_t active = 0) {
  // 0 stands for "the last one", so entry(1, 3) has generation 3 active. A stored active
  // generation of 0 cannot be built this way; tests write it into the JSON afterwards.
  if (active == 0) active = count;
  const std::string thread = "t" + std::to_string(index);
  json generations = json::array();
  // Numbers start at 1 and follow the array's order, so generation g lies at index g - 1. The
  // reader refuses a generation whose number does not match its place.
  for (std::uint64_t g = 1; g <= count; ++g) generations.push_back(generation(g, active, thread));
  // Both source keys are written as null, which the reader takes as a conversation without a
  // source. A test that sets one must set the other too, or the entry is left out.
  return {{"schemaVersion", "1.0.0"},
          {"journeyId", kJourney},
          {"kind", "desktop_conversation"},
          {"conversationId", "c" + std::to_string(index)},
          {"threadId", thread},
          {"title", "Conversation " + std::to_string(index)},
          {"updatedAt", "2025-03-01T10:00:00.000Z"},
          {"messageCount", 0},
          {"availability", "ready"},
          {"authority",
           {{"activeGeneration", active},
            {"runtimeChannel", "user"},
            {"generations", std::move(generations)}}},
          {"sourceConversationId", nullptr},
          {"sourceMessageLimit", nullptr}};
}

// An empty list gives "entries": [], which is a valid catalog, not a missing one.
json catalog(std::vector<json> entries) {
  return {{"schemaVersion", "1.0.0"}, {"journeyId", kJourney}, {"entries", std::move(entries)}};
}

// Gives each test its own folder and one catalog path in it. Reading goes through a real file, so
// the checks on size, file kind and JSON syntax run as well as those on the content.
class CatalogReaderTest : public ::testing::Test {
 protected:
  // Takes raw text so that tests can try what no JSON value can express, such as a cut-off
  // document, a repeated key or blanks after the end. A second call in the same test replaces the
  // file of the first.
  support::Result<DesktopConversationCatalog, std::string> read_text(const std::string& text) {
    write_text(path, text);
    return read_desktop_conversation_catalog(path, kJourney);
  }
  support::Result<DesktopConversationCatalog, std::string> read(const json& document) {
    return read_text(support::write_json_pretty(document));
  }
  // The sentence of a catalog that does not read, else that of the first entry it left
  // out, else "ok".
  std::string outcome(const json& document) {
    // Checks the error before looking at `left_out`, since a refused file has no catalog to look
    // into. Just the first left-out entry is reported, so a test with several must inspect the
    // result itself.
    auto result = read(document);
    if (!result) return result.error();
    return result->left_out.empty() ? std::string("ok") : result->left_out.front().reason;
  }

  // Must stay above `path`: members are initialized in the order they are declared, and `path` is
  // built from the folder.
  TempFolder folder{"conversation-catalog"};
  fs::path path = folder / "catalog.json";
};

TEST_F(CatalogReaderTest, ValidCatalogGivesTheDocumentAndItsCheckedView) {
  // The first entry has three generations with the second active, so there is an inactive one on
  // both sides of it: being inactive does not mean being older.
  json document = catalog({entry(1, 3, 2), entry(2)});
  document["entries"][1]["sourceConversationId"] = "c1";
  document["entries"][1]["sourceMessageLimit"] = 40;
  auto result = read(document);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Compares whole JSON values after a round trip through the file, so a key dropped, added or
  // changed by the reader would show here.
  EXPECT_EQ(result->document, document);
  ASSERT_EQ(result->entries.size(), 2u);

  const DesktopConversationEntry& first = result->entries[0];
  EXPECT_EQ(first.conversation_id, "c1");
  EXPECT_EQ(first.thread_id, "t1");
  EXPECT_EQ(first.title, "Conversation 1");
  EXPECT_EQ(first.active_generation, 2u);
  EXPECT_EQ(first.runtime_channel, "user");
  EXPECT_FALSE(first.source_conversation_id.has_value());
  ASSERT_EQ(first.generations.size(), 3u);
  // Index 1 is generation 2, the active one; index 2 is generation 3, which is inactive although
  // it is the newest.
  EXPECT_EQ(first.generations[1].status, "ready");
  EXPECT_EQ(first.generations[2].status, "inactive");
  EXPECT_EQ(first.generations[2].ostrel_conversation_id, "oc-t1-3");
  EXPECT_EQ(first.generations[0].pi_session_file, "/home/ana/.pi/sessions/t1-1.jsonl");

  // Comparing an optional with a plain value is true only when it holds that value, so an absent
  // source would fail here without a separate check.
  EXPECT_EQ(result->entries[1].source_conversation_id, "c1");
  EXPECT_EQ(result->entries[1].source_message_limit, 40u);
}

TEST_F(CatalogReaderTest, AnyRfc3339TimeIsAccepted) {
  json document = catalog({entry(1, 2)});
  json& first = document["entries"][0]["authority"]["generations"][0];
  // A lower-case "t", nine fraction digits and a negative offset with minutes are all forms that
  // RFC 3339 allows. The year lies far ahead because no comparison with the clock is wanted.
  first["closedAt"] = "2999-12-31t23:59:59.123456789-07:30";
  first["activatedAt"] = "1900-01-01T00:00:00Z";
  first["activationReceipt"]["activatedAt"] = "1900-01-01T00:00:00Z";
  auto result = read(document);
  EXPECT_TRUE(result.has_value()) << result.error();
}

TEST_F(CatalogReaderTest, KeysTheReaderDoesNotKnowArePassedThrough) {
  json document = catalog({entry(1, 2)});
  // One unknown key goes in at each level: document, entry, authority, generation and receipt. A
  // reader that rebuilt any of these from the fields it knows would lose the key.
  document["futureKey"] = {{"nested", true}};
  document["entries"][0]["pinned"] = true;
  document["entries"][0]["authority"]["note"] = "kept";
  document["entries"][0]["authority"]["generations"][0]["model"] = "m";
  document["entries"][0]["authority"]["generations"][1]["activationReceipt"]["extra"] = 1.5;
  auto result = read(document);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Equality also proves that the entry passed, because a left-out entry would be missing from the
  // document's "entries".
  EXPECT_EQ(result->document, document);
}

// Each case breaks a catalog that is otherwise valid and names the sentence that must come back.
// The sentence shows which group of rules caught the change, so the groups cannot be swapped
// without a failure here.
TEST_F(CatalogReaderTest, EveryRuleRefusesWithItsSentence) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    // A view is enough because the sentences are constants that live as long as the program.
    std::string_view expected;
  };
  // The case lambdas capture these helpers and the pointers below by reference, so they must stay
  // in scope until the loop over the cases has ended.
  auto set = [](json& d, const json::json_pointer& at, json value) { d[at] = std::move(value); };
  // Removes the key itself, which is a different input from setting it to null. It works for
  // object members only: erasing by key throws on an array.
  auto drop = [](json& d, const json::json_pointer& at) {
    d[at.parent_pointer()].erase(at.back());
  };
  const json::json_pointer e("/entries/0");
  const json::json_pointer a("/entries/0/authority");
  // The first entry is built with two generations and the last one active. So g0 is the closed
  // one, which needs "closedAt", and g1 the active one, which must be "ready".
  const json::json_pointer g0("/entries/0/authority/generations/0");
  const json::json_pointer g1("/entries/0/authority/generations/1");
  const json::json_pointer r1("/entries/0/authority/generations/1/activationReceipt");
  // Where two rules meet, the case is built so that one sentence can answer. In "active generation
  // past the last", entry(2, 2, 3) has generations 1 and 2, both properly inactive, and names 3 as
  // active: each generation passes and just the active one cannot be found. In "101 generations"
  // the count is refused with the entry's sentence, before any generation's.
  const std::vector<Case> cases = {
      // The document.
      {"document is an array", [](json& d) { d = json::array(); }, kCatalogJourneyAuthorityInvalid},
      {"schema version", [&](json& d) { set(d, "/schemaVersion"_json_pointer, "1.0.1"); },
       kCatalogJourneyAuthorityInvalid},
      {"schema version missing", [&](json& d) { drop(d, "/schemaVersion"_json_pointer); },
       kCatalogJourneyAuthorityInvalid},
      {"other Journey", [&](json& d) { set(d, "/journeyId"_json_pointer, "journey-2"); },
       kCatalogJourneyAuthorityInvalid},
      {"Journey in other case", [&](json& d) { set(d, "/journeyId"_json_pointer, "Journey-1"); },
       kCatalogJourneyAuthorityInvalid},
      {"entries an object", [&](json& d) { set(d, "/entries"_json_pointer, json::object()); },
       kCatalogJourneyAuthorityInvalid},
      {"entries missing", [&](json& d) { drop(d, "/entries"_json_pointer); },
       kCatalogJourneyAuthorityInvalid},

      // An entry.
      {"entry not an object", [&](json& d) { set(d, e, "c1"); }, kCatalogEntryIncomplete},
      {"kind", [&](json& d) { set(d, e / "kind", "ostrel_history"); }, kCatalogEntryIncomplete},
      {"kind missing", [&](json& d) { drop(d, e / "kind"); }, kCatalogEntryIncomplete},
      {"entry of another Journey", [&](json& d) { set(d, e / "journeyId", "journey-2"); },
       kCatalogEntryIncomplete},
      {"blank title", [&](json& d) { set(d, e / "title", " \t\u3000 "); }, kCatalogEntryIncomplete},
      {"title 161 characters", [&](json& d) { set(d, e / "title", std::string(161, 'x')); },
       kCatalogEntryIncomplete},
      {"title a number", [&](json& d) { set(d, e / "title", 7); }, kCatalogEntryIncomplete},
      {"not available", [&](json& d) { set(d, e / "availability", "pending"); },
       kCatalogEntryIncomplete},
      {"active generation 0", [&](json& d) { set(d, a / "activeGeneration", 0); },
       kCatalogEntryIncomplete},
      {"active generation negative", [&](json& d) { set(d, a / "activeGeneration", -1); },
       kCatalogEntryIncomplete},
      {"active generation a float", [&](json& d) { set(d, a / "activeGeneration", 2.0); },
       kCatalogEntryIncomplete},
      {"active generation a text", [&](json& d) { set(d, a / "activeGeneration", "2"); },
       kCatalogEntryIncomplete},
      {"authority missing", [&](json& d) { drop(d, a); }, kCatalogEntryIncomplete},
      {"authority null", [&](json& d) { set(d, a, nullptr); }, kCatalogEntryIncomplete},
      {"no generations", [&](json& d) { set(d, a / "generations", json::array()); },
       kCatalogEntryIncomplete},
      {"101 generations", [&](json& d) { set(d, a, entry(1, 101)["authority"]); },
       kCatalogEntryIncomplete},
      {"evaluation channel", [&](json& d) { set(d, a / "runtimeChannel", "evaluation"); },
       kCatalogEntryIncomplete},
      {"conversation id with a dot", [&](json& d) { set(d, e / "conversationId", "c.1"); },
       kCatalogEntryIncomplete},
      {"thread id empty", [&](json& d) { set(d, e / "threadId", ""); }, kCatalogEntryIncomplete},
      {"thread id missing", [&](json& d) { drop(d, e / "threadId"); }, kCatalogEntryIncomplete},
      {"same conversation id twice",
       [&](json& d) { set(d, "/entries/1/conversationId"_json_pointer, "c1"); },
       kCatalogEntryIncomplete},
      {"same thread id twice", [&](json& d) { set(d, "/entries/1/threadId"_json_pointer, "t1"); },
       kCatalogEntryIncomplete},

      // A generation.
      {"generation not in place", [&](json& d) { set(d, g0 / "generation", 2); },
       kCatalogGenerationInvalid},
      {"inactive marked ready", [&](json& d) { set(d, g0 / "status", "ready"); },
       kCatalogGenerationInvalid},
      {"active marked inactive", [&](json& d) { set(d, g1 / "status", "inactive"); },
       kCatalogGenerationInvalid},
      {"empty session file", [&](json& d) { set(d, g1 / "piSessionFile", ""); },
       kCatalogGenerationInvalid},
      {"bad Pi session id", [&](json& d) { set(d, g1 / "piSessionId", "pi/1"); },
       kCatalogGenerationInvalid},
      {"bad companion id", [&](json& d) { set(d, g1 / "ostrelConversationId", "oc:1"); },
       kCatalogGenerationInvalid},
      {"inactive without closedAt", [&](json& d) { drop(d, g0 / "closedAt"); },
       kCatalogGenerationInvalid},
      {"closedAt not a time", [&](json& d) { set(d, g0 / "closedAt", "yesterday"); },
       kCatalogGenerationInvalid},
      {"receipt missing", [&](json& d) { drop(d, g1 / "activationReceipt"); },
       kCatalogGenerationInvalid},
      {"receipt of another Journey", [&](json& d) { set(d, r1 / "journeyId", "journey-2"); },
       kCatalogGenerationInvalid},
      {"receipt of another thread", [&](json& d) { set(d, r1 / "threadId", "t2"); },
       kCatalogGenerationInvalid},
      {"receipt of another generation", [&](json& d) { set(d, r1 / "generation", 1); },
       kCatalogGenerationInvalid},
      {"receipt generation a float", [&](json& d) { set(d, r1 / "generation", 2.0); },
       kCatalogGenerationInvalid},
      {"receipt of another session", [&](json& d) { set(d, r1 / "piSessionId", "pi-t1-1"); },
       kCatalogGenerationInvalid},
      {"receipt of another companion conversation",
       [&](json& d) { set(d, r1 / "ostrelConversationId", "oc-t1-1"); }, kCatalogGenerationInvalid},
      {"receipt schema", [&](json& d) { set(d, r1 / "schemaVersion", "0.9.0"); },
       kCatalogGenerationInvalid},
      {"receipt mode", [&](json& d) { set(d, r1 / "mode", "pi"); }, kCatalogGenerationInvalid},
      {"receipt authority", [&](json& d) { set(d, r1 / "commandAuthority", "bundled"); },
       kCatalogGenerationInvalid},
      {"receipt channel", [&](json& d) { set(d, r1 / "runtimeChannel", "development"); },
       kCatalogGenerationInvalid},
      {"receipt time differs",
       [&](json& d) { set(d, r1 / "activatedAt", "2025-03-02T10:00:00.001Z"); },
       kCatalogGenerationInvalid},
      {"activation time not RFC 3339",
       [&](json& d) {
         set(d, r1 / "activatedAt", "2025-03-02 10:00");
         set(d, g1 / "activatedAt", "2025-03-02 10:00");
       },
       kCatalogGenerationInvalid},

      // The active generation.
      {"active generation past the last",
       [&](json& d) { set(d, "/entries/1"_json_pointer, entry(2, 2, 3)); },
       kCatalogActiveGenerationInvalid},

      // Entries are checked one after the other, each with its generations.
      {"a generation of an earlier entry before a later entry",
       [&](json& d) {
         set(d, g0 / "generation", 5);
         set(d, "/entries/1/kind"_json_pointer, "other");
       },
       kCatalogGenerationInvalid},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that changes do not add up. The second entry is there for the
    // rules on repeated ids, where the later of the two is the one left out.
    json document = catalog({entry(1, 2), entry(2)});
    c.change(document);
    // A refused document and a refused entry both arrive here as a sentence, so one table can
    // serve both. In the last case two entries are at fault and the first one's sentence is
    // expected.
    EXPECT_EQ(outcome(document), c.expected) << c.name;
  }
}

// One entry that breaks a rule costs that entry alone: the rest is listed, and every
// writer keeps the entry in the file as it was.
TEST_F(CatalogReaderTest, AnEntryThatBreaksARuleIsLeftOutAndKept) {
  // Entry 2 breaks a rule on its own, while entry 3 is faulty only because entry 1 already holds
  // its id. The first holder of an id keeps it.
  json document = catalog({entry(1), entry(2), entry(3)});
  document["entries"][1]["authority"]["activeGeneration"] = 0;
  document["entries"][2]["conversationId"] = "c1";  // the same id as the first
  auto result = read(document);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->entries.size(), 1u);
  EXPECT_EQ(result->entries[0].conversation_id, "c1");
  // The document is filtered along with the view, so a caller that walks the document's "entries"
  // meets none of the left-out ones.
  EXPECT_EQ(result->document["entries"], json::array({document["entries"][0]}));
  ASSERT_EQ(result->left_out.size(), 2u);
  // Positions count from 0 in the file's own list, before anything is left out: c2 is the second
  // entry and so has position 1.
  EXPECT_EQ(result->left_out[0].position, 1u);
  EXPECT_EQ(result->left_out[1].reason, kCatalogEntryIncomplete);
  // One entry read and two left out make 3, the number the file holds.
  EXPECT_EQ(catalog_entry_count(*result), 3u);
  // The id is reported as the file has it, even for the entry refused because that id was already
  // taken, so "c1" appears here although a listed conversation has it too.
  EXPECT_EQ(left_out_catalog_entries_report(*result),
            json::parse(R"([{"conversationId":"c2","position":1,"reason":")" +
                        std::string(kCatalogEntryIncomplete) +
                        R"("},{"conversationId":"c1","position":2,"reason":")" +
                        std::string(kCatalogEntryIncomplete) + R"("}])"));

  // A writer's text: its change, then what was left out, as it was.
  json changed = result->document;
  // The change is made on a copy. The left-out entries come from `result`, which is why a writer
  // passes both the catalog as read and its changed document.
  changed["entries"][0]["title"] = "Renamed";
  const json written =
      support::parse_json_strict(desktop_conversation_catalog_text(*result, changed)).value();
  // The changed document holds one entry; the two left out are added to the text, giving 3.
  // Without that, a plain rename would delete them from the file.
  EXPECT_EQ(written["entries"].size(), 3u);
  EXPECT_EQ(written["entries"][0]["title"], "Renamed");
  // Left-out entries go after the others. They keep their old places here because the one that
  // passed was first; an entry left out ahead of a passing one would move behind it.
  EXPECT_EQ(written["entries"][1], document["entries"][1]);
  EXPECT_EQ(written["entries"][2], document["entries"][2]);
}

TEST_F(CatalogReaderTest, NoWriterPublishesACatalogPastTheBound) {
  auto result = read(catalog({entry(1)}));
  ASSERT_TRUE(result.has_value());
  json changed = result->document;
  // The padding alone is as long as the bound, so the text with its keys and quotes is past it.
  // The file read was small, so the rule that lets an oversized catalog shrink does not apply, and
  // the empty string tells the writer not to publish.
  changed["padding"] = std::string(kDesktopConversationCatalogMaxBytes, 'x');
  EXPECT_EQ(desktop_conversation_catalog_text(*result, changed), "");
}

TEST_F(CatalogReaderTest, TitlesAreCheckedAsStored) {
  // The limit is 160 characters, both for one-byte and for two-byte ones. The last title has 159
  // letters and two accented ones, 161 characters, and is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "ok"},
      {std::string(160, 'x'), "ok"},
      // 160 characters of two bytes each.
      {[] {
         // Each round adds one accented letter of two UTF-8 bytes, so the title has 160 characters
         // in 320 bytes. A limit counted in bytes would refuse it.
         std::string s;
         for (int i = 0; i < 160; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "ok"},
      {"  inner   runs\tand ends  ", "ok"},
      {std::string(159, 'x') + "\xC3\xA9\xC3\xA9", std::string(kCatalogEntryIncomplete)},
  };
  for (const auto& [title, expected] : cases) {
    json document = catalog({entry(1)});
    document["entries"][0]["title"] = title;
    EXPECT_EQ(outcome(document), expected) << title;
    auto result = read(document);
    // A refused title still gives a catalog, but one without entries, so the first entry may be
    // looked at only when there is one.
    if (result && !result->entries.empty()) {
      // The title comes back with its outer blanks, runs and tab in place; checking it must not
      // normalize it.
      EXPECT_EQ(result->entries[0].title, title);
    }
  }
}

TEST_F(CatalogReaderTest, SourceIdAndLimitComeTogether) {
  const std::string refused(kCatalogEntryIncomplete);
  struct Case {
    json id;
    json limit;
    bool absent;  // the keys are left out rather than written
    std::string expected;
  };
  // The limit runs from 10 to 100 with both ends allowed: 9 and 101 are refused. An id without a
  // limit, or a limit without an id, is refused too. "c9" is no entry of this catalog and still
  // passes, so the source need not be listed in it.
  const std::vector<Case> cases = {
      {nullptr, nullptr, false, "ok"}, {nullptr, nullptr, true, "ok"},  {"c9", 10, false, "ok"},
      {"c9", 100, false, "ok"},        {"c9", 9, false, refused},       {"c9", 101, false, refused},
      {nullptr, 50, false, refused},   {"c9", nullptr, false, refused}, {"c 9", 50, false, refused},
      {"", 50, false, refused},
  };
  for (const Case& c : cases) {
    json document = catalog({entry(1)});
    json& item = document["entries"][0];
    // Missing keys and null values must mean the same to the reader: no source.
    if (c.absent) {
      item.erase("sourceConversationId");
      item.erase("sourceMessageLimit");
    } else {
      item["sourceConversationId"] = c.id;
      item["sourceMessageLimit"] = c.limit;
    }
    EXPECT_EQ(outcome(document), c.expected) << c.id.dump() << " " << c.limit.dump();
  }
}

// A catalog past its bound on entries was written by another program: the first hundred
// are taken in and the rest left out, said, and kept in the file.
TEST_F(CatalogReaderTest, PastOneHundredEntriesTheRestIsLeftOut) {
  std::vector<json> entries;
  // The ids must differ, since a repeated one would be left out for that reason and spoil the
  // count.
  for (int i = 1; i <= 100; ++i) entries.push_back(entry(i));
  auto hundred = read(catalog(entries));
  ASSERT_TRUE(hundred.has_value()) << hundred.error();
  EXPECT_EQ(hundred->entries.size(), 100u);
  EXPECT_TRUE(hundred->left_out.empty());
  entries.push_back(entry(101));
  entries.push_back(entry(102));
  auto over = read(catalog(entries));
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(over->entries.size(), 100u);
  ASSERT_EQ(over->left_out.size(), 2u);
  // Position 100 is the 101st entry, the first past the bound. The order in the file decides which
  // entries stay.
  EXPECT_EQ(over->left_out[0].position, 100u);
  EXPECT_EQ(over->left_out[0].reason, kCatalogTooLarge);
  // The left-out entry is kept whole, not just its id, because a writer has to put it back into
  // the file.
  EXPECT_EQ(over->left_out[1].entry, entry(102));
  EXPECT_EQ(catalog_entry_count(*over), 102u);
  EXPECT_EQ(outcome(catalog({})), "ok");
}

TEST_F(CatalogReaderTest, TextThatIsNotOneJsonDocumentIsInvalid) {
  const std::string good = support::write_json_pretty(catalog({entry(1)}));
  // The texts are an empty file, a cut-off object, a second document after the first, a repeated
  // key and a leading UTF-8 byte order mark. The key is refused although both its values are the
  // same. An empty file is invalid, unlike a missing one, which reads as the empty catalog.
  for (const std::string& text : {std::string(), std::string("{"), good + " {}",
                                  std::string("{\"schemaVersion\":\"1.0.0\",\"schemaVersion\":"
                                              "\"1.0.0\",\"journeyId\":\"journey-1\","
                                              "\"entries\":[]}"),
                                  std::string("\xEF\xBB\xBF") + good}) {
    auto result = read_text(text);
    EXPECT_EQ(result ? std::string("ok") : result.error(), kCatalogInvalid) << text;
  }
}

TEST_F(CatalogReaderTest, ExactlyOneMebibyteIsRead) {
  std::string text = support::write_json_pretty(catalog({entry(1)}));
  // Fills up with blanks, which JSON allows after the document, so the size changes and the
  // content does not. The subtraction is unsigned and needs the text to be shorter than the bound.
  text.append(kDesktopConversationCatalogMaxBytes - text.size(), ' ');
  auto at_bound = read_text(text);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();
  EXPECT_EQ(at_bound->entries.size(), 1u);
  // Past the bound only by blanks, nothing is lost.
  auto blanks = read_text(text + " ");
  // One byte over the bound leaves nothing out, because it is the entries' text that must fit, not
  // the blanks around it.
  ASSERT_TRUE(blanks.has_value()) << blanks.error();
  EXPECT_EQ(blanks->entries.size(), 1u);
  EXPECT_TRUE(blanks->left_out.empty());
  // Past what is read at all: refused, never taken for an empty catalog.
  auto huge = read_text(text + std::string(kDesktopConversationCatalogReadCeiling, ' '));
  // The blanks alone are as long as the read ceiling, so the file is past it whatever its value.
  // This is an error for the whole file, while the same sentence on a left-out entry concerns that
  // entry alone.
  EXPECT_EQ(huge ? std::string("ok") : huge.error(), kCatalogTooLarge);
}

// A catalog over 1 MiB keeps the entries, in order, whose text fits the bound; a writer may
// let it shrink (a deletion) but never grow past what it was.
TEST_F(CatalogReaderTest, OverOneMebibyteTheEntriesThatFitAreKept) {
  std::vector<json> entries;
  for (int i = 1; i <= 5; ++i) {
    json item = entry(i);
    // Three entries come to a little over 900,000 bytes and fit into 1,048,576; a fourth would
    // bring them to about 1,200,000. So c1 to c3 stay, and positions 3 and 4 are left out.
    item["notes"] = std::string(300'000, 'n');
    entries.push_back(std::move(item));
  }
  auto over = read(catalog(entries));
  ASSERT_TRUE(over.has_value()) << over.error();
  ASSERT_EQ(over->entries.size(), 3u);
  EXPECT_EQ(over->entries[2].conversation_id, entry(3)["conversationId"].get<std::string>());
  ASSERT_EQ(over->left_out.size(), 2u);
  EXPECT_EQ(over->left_out[0].position, 3u);
  EXPECT_EQ(over->left_out[1].reason, kCatalogTooLarge);
  EXPECT_LE(support::write_json_pretty(over->document).size(), kDesktopConversationCatalogMaxBytes);

  json fewer = over->document;
  // Two entries remain, and the two left out are added again, which makes 4. At about 1.2 million
  // bytes the text is still over the bound, but smaller than the 1.5 million of the file read, so
  // it may be published.
  fewer["entries"].erase(0);
  const std::string shrunk = desktop_conversation_catalog_text(*over, fewer);
  ASSERT_FALSE(shrunk.empty());
  EXPECT_EQ(support::parse_json_strict(shrunk)->at("entries").size(), 4u);
  json more = over->document;
  // The new entry is small, but with the two left out the text would hold 6 entries and be larger
  // than the file with 5. Over the bound, any growth is refused.
  more["entries"].push_back(entry(9));
  EXPECT_TRUE(desktop_conversation_catalog_text(*over, more).empty());
}

TEST_F(CatalogReaderTest, MissingFileIsTheEmptyCatalogAndNothingIsWritten) {
  // The folders above the file are missing too, as they are for a Journey that has never been
  // written to.
  const fs::path nowhere = folder / "conversation-spaces" / "journey-1" / "catalog.json";
  auto result = read_desktop_conversation_catalog(nowhere, kJourney);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(
      result->document,
      json({{"schemaVersion", "1.0.0"}, {"journeyId", kJourney}, {"entries", json::array()}}));
  EXPECT_TRUE(result->entries.empty());
  // The fixture has written nothing in this test, so any name found here would be a folder or file
  // made by the reader.
  EXPECT_TRUE(entry_names(folder.path()).empty());
}

TEST_F(CatalogReaderTest, OnlyAPlainFileIsACatalog) {
  // The link's target is a valid catalog, so a refusal can only be about the link and not about
  // what it leads to.
  const std::string valid = support::write_json_pretty(catalog({entry(1)}));
  write_text(folder / "real.json", valid);

  fs::create_directory(path);
  auto in_folder = read_desktop_conversation_catalog(path, kJourney);
  EXPECT_EQ(in_folder ? std::string("ok") : in_folder.error(), kCatalogStorageInvalid);
  fs::remove(path);

  fs::create_symlink(folder / "real.json", path);
  auto through_link = read_desktop_conversation_catalog(path, kJourney);
  EXPECT_EQ(through_link ? std::string("ok") : through_link.error(), kCatalogStorageInvalid);
  // Removes the link and not the file it points to.
  fs::remove(path);

  // A check that follows links would find nothing here and take the catalog for missing, which
  // reads as an empty list. It must be refused as storage that is not a plain file.
  fs::create_symlink(folder / "gone.json", path);
  auto dangling = read_desktop_conversation_catalog(path, kJourney);
  EXPECT_EQ(dangling ? std::string("ok") : dangling.error(), kCatalogStorageInvalid);
}

TEST_F(CatalogReaderTest, APathThatCannotBeInspectedSaysWhy) {
  // A single name of 300 characters is longer than the 255 that common file systems allow, so the
  // lookup itself fails. Such a failure must not pass for a missing file, or the Journey would
  // seem to have no conversations.
  const fs::path too_long = folder / std::string(300, 'n') / "catalog.json";
  auto result = read_desktop_conversation_catalog(too_long, kJourney);
  ASSERT_FALSE(result.has_value());
  // The system's own message is built here from the error code rather than written out, because
  // its wording differs between platforms.
  EXPECT_EQ(result.error(), "Could not inspect Desktop Conversation catalog: " +
                                std::make_error_code(std::errc::filename_too_long).message());
}

// The catalog's place below the home bound under an application data folder.
class CatalogPathTest : public ::testing::Test {
 protected:
  // Makes a home with its marker, reads the marker back and saves the binding in the application
  // data folder. Tests call it themselves instead of having it run before each one, because some
  // of them need a folder with no home bound.
  void bind() {
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
               R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    // The assertions in this helper end the helper alone, not the test that called it; the failure
    // is still recorded.
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    auto saved = ostrel_home::save_home_binding(app_data.path(), *marker);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  TempFolder app_data{"catalog-app-data"};
  TempFolder homes{"catalog-homes"};
  // Just a path at this point; the folder comes into being when bind() runs. It is declared after
  // `homes`, from which it is built.
  fs::path home = homes / "ana";
};

TEST_F(CatalogPathTest, LiesInTheConversationSpaceOfTheJourney) {
  bind();
  auto path = desktop_conversation_catalog_path(app_data.path(), "journey-1");
  ASSERT_TRUE(path.has_value()) << path.error();
  // The folder below "homes" is named after the marker's "homeId", not after the home's own folder
  // "ana".
  EXPECT_EQ(*path, app_data / "homes" / "home-0001" / "conversation-spaces" / "journey-1" /
                       "catalog.json");
  // Only the per-home data folder is made; the conversation space waits for a writer.
  EXPECT_TRUE(fs::is_directory(app_data / "homes" / "home-0001"));
  // Asking for the path must leave no trace of a conversation space, so that a Journey that was
  // merely looked at has none on disk.
  EXPECT_FALSE(fs::exists(app_data / "homes" / "home-0001" / "conversation-spaces"));
}

// No home is bound here, so a lookup of the home would fail with its own sentence. Getting the
// id's sentence instead proves that the id is checked first.
TEST_F(CatalogPathTest, RefusesABadJourneyIdBeforeLookingForTheHome) {
  // Empty, the parent folder, a path separator, a blank and a dot: the id becomes a folder name in
  // the path, so "..", for one, would lead out of the conversation spaces.
  for (std::string_view id : {"", "..", "journey/1", "journey 1", "journey.1"}) {
    auto path = desktop_conversation_catalog_path(app_data.path(), id);
    EXPECT_EQ(path ? path->string() : path.error(), shell::kJourneyIdRefusal) << id;
  }
}

TEST_F(CatalogPathTest, WithoutABoundHomeTheDataFolderCannotBeResolved) {
  auto path = desktop_conversation_catalog_path(app_data.path(), "journey-1");
  // The expected text is the fixed opening followed by the binding's own sentence, so the user
  // learns why the folder could not be had.
  EXPECT_EQ(path ? path->string() : path.error(),
            "Could not resolve app data directory: " + std::string(ostrel_home::kUnboundSentence));
  // The per-home folder is made on first use, but a failed lookup must not leave even that behind.
  EXPECT_TRUE(entry_names(app_data.path()).empty());
}

}  // namespace
}  // namespace tesselin::conversations
