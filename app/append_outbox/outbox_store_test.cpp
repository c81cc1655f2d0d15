/*
 * Checks the outbox store through real files in a temp folder: first the item rules and the strict
 * comparison of trees, then loading, inserting, removing, setting aside and purging. The store
 * tests write a starting file by hand or through inserts, call the store, and then read the raw
 * file and the logs beside it, so that a wrong write is not hidden by the store's own load. Much
 * of what they hold fast is what must not change: the bytes of a file after a refused or needless
 * insert, a link's target, or the queue during a purge.
 */
#include "append_outbox/outbox_store.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_logs.h"
#include "append_outbox/testing/outbox_fixtures.h"
#include "platform/testing/temp_folder.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using for_testing::legacy_item;
using for_testing::pi_item;
using nlohmann::json;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

std::string code_of(const OutboxStatus& status) { return status ? "ok" : status.error(); }

// Nearly every case changes one thing in a valid item, so that the answer can be put down to that
// one rule; limits are tried in pairs, at the last size allowed and one byte past it.
TEST(AppendItemTest, TheItemRulesOfBothSchemaVersions) {
  struct Case {
    const char* name;
    json item;
    const char* code;
  };
  // Takes the item by value, so the shared base stays as it was for the next case. A json_pointer
  // to a member that is not there creates it, which is how "runId" and "extra" get in.
  auto with = [](json item, const json::json_pointer& at, json value) {
    item[at] = std::move(value);
    return item;
  };
  auto without = [](json item, const std::string& key) {
    item.erase(key);
    return item;
  };
  const json legacy = legacy_item("t1");
  const json pi = pi_item("t1");
  const std::string id128(128, 'a');
  const std::string max_content(kMessageContentMaxBytes, 'x');
  // The case with the largest generation sets it in three places, because both messages' metadata
  // repeat it and the item has to stay consistent. The last pi case shows that piSessionFile is
  // not held to the characters of an id: 2,048 spaces and 2,048 backslashes make exactly the 4,096
  // bytes allowed.
  const std::vector<Case> cases = {
      {"legacy", legacy, "ok"},
      {"pi-backed", pi, "ok"},
      {"legacy with runId", with(legacy, "/runId"_json_pointer, "r"), "ostrel_append_item_invalid"},
      {"pi-backed without piSessionFile", without(pi, "piSessionFile"),
       "ostrel_append_item_invalid"},
      {"other schema", with(legacy, "/schemaVersion"_json_pointer, "1.2.0"),
       "ostrel_append_item_invalid"},
      {"other source", with(legacy, "/sourceInterface"_json_pointer, "web"),
       "ostrel_append_item_invalid"},
      {"generation 0", with(legacy, "/generation"_json_pointer, 0), "ostrel_append_item_invalid"},
      {"generation -1", with(legacy, "/generation"_json_pointer, -1), "ostrel_append_item_invalid"},
      {"generation 1.0", with(legacy, "/generation"_json_pointer, 1.0),
       "ostrel_append_item_invalid"},
      {"generation u64 max",
       with(with(with(legacy, "/generation"_json_pointer, UINT64_MAX),
                 "/messages/0/metadata/generation"_json_pointer, UINT64_MAX),
            "/messages/1/metadata/generation"_json_pointer, UINT64_MAX),
       "ok"},
      {"id of 128 bytes", with(legacy, "/journeyId"_json_pointer, id128), "ok"},
      {"id of 129 bytes", with(legacy, "/journeyId"_json_pointer, id128 + "a"),
       "ostrel_append_item_invalid"},
      {"id with a leading dash", with(legacy, "/threadId"_json_pointer, "-t"),
       "ostrel_append_item_invalid"},
      {"id with a slash", with(legacy, "/conversationId"_json_pointer, "a/b"),
       "ostrel_append_item_invalid"},
      {"time with offset", with(legacy, "/createdAt"_json_pointer, "2025-03-04T05:06:07.089+02:00"),
       "ok"},
      {"time of 41 bytes",
       with(legacy, "/createdAt"_json_pointer, "2025-03-04T05:06:07.0000000000000000000089Z"),
       "ostrel_append_item_invalid"},
      {"not a time", with(legacy, "/createdAt"_json_pointer, "yesterday"),
       "ostrel_append_item_invalid"},
      {"content of 65,536 bytes", with(legacy, "/messages/1/content"_json_pointer, max_content),
       "ok"},
      {"content of 65,537 bytes",
       with(legacy, "/messages/1/content"_json_pointer, max_content + "x"),
       "ostrel_append_item_invalid"},
      {"empty content", with(legacy, "/messages/0/content"_json_pointer, ""),
       "ostrel_append_item_invalid"},
      {"messages reversed",
       with(legacy, "/messages"_json_pointer, json{legacy["messages"][1], legacy["messages"][0]}),
       "ostrel_append_item_invalid"},
      {"one message id twice",
       with(legacy, "/messages/1/id"_json_pointer, legacy["messages"][0]["id"]),
       "ostrel_append_item_invalid"},
      {"a sixth message member", with(legacy, "/messages/0/extra"_json_pointer, 1),
       "ostrel_append_item_invalid"},
      {"metadata of another turn",
       with(legacy, "/messages/0/metadata/sourceTurnId"_json_pointer, "t2"),
       "ostrel_append_item_invalid"},
      {"pi session file of 4,097 bytes",
       with(pi, "/piSessionFile"_json_pointer, std::string(4097, ' ')),
       "ostrel_append_item_invalid"},
      {"pi session file of 4,096 bytes with spaces and backslashes",
       with(pi, "/piSessionFile"_json_pointer, std::string(2048, ' ') + std::string(2048, '\\')),
       "ok"},
      {"not an object", json::array(), "ostrel_append_item_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_append_item(c.item)), c.code) << c.name;
  }
}

TEST(AppendItemTest, TheSizeBoundIsOnTheCompactTextAndComesFirst) {
  // The padding is sized in two steps: a first guess from the unchanged item, then a correction by
  // the size actually measured, so the test needs no count of the bytes that the new key and the
  // emptied content add or take away.
  json item = legacy_item("t1");
  const std::size_t base = support::write_json_compact(item).size();
  item["messages"][1]["content"] = "";
  // Malformed (the content is empty and too long at once) but only the size is reported.
  item["padding"] = std::string(kItemMaxCompactBytes - base + 1, 'p');
  const std::size_t size = support::write_json_compact(item).size();
  // Each 'p' is one byte of compact text, so the length can be corrected one for one. The
  // difference is unsigned and also works when the item is too short: 5 bytes under the limit it
  // wraps to 2^64 - 5, and subtracting that adds 5.
  item["padding"] =
      std::string(item["padding"].get<std::string>().size() - (size - kItemMaxCompactBytes), 'p');
  ASSERT_EQ(support::write_json_compact(item).size(), kItemMaxCompactBytes);
  // Exactly at the limit the size passes, and the broken format is what gets reported.
  EXPECT_EQ(code_of(validate_append_item(item)), "ostrel_append_item_invalid");
  item["padding"] = item["padding"].get<std::string>() + "p";
  // One byte more and the same broken item answers with its size, which shows that the size is
  // checked first.
  EXPECT_EQ(code_of(validate_append_item(item)), "ostrel_append_item_oversized");
}

// json_equal decides whether a second insert is a repeat or a conflict, so it has to be stricter
// than nlohmann's ==, which converts between kinds of number.
TEST(JsonEqualTest, NumbersOfOtherKindsDiffer) {
  EXPECT_TRUE(
      json_equal(json::parse("{\"a\":[1,{\"b\":2}]}"), json::parse("{\"a\":[1,{\"b\":2}]}")));
  // Unsigned and signed integers of the same value are equal: nlohmann stores 1u and 1 as
  // different types, and a number built in code may differ in that from the same number parsed
  // from the file.
  EXPECT_TRUE(json_equal(json(1u), json(1)));
  EXPECT_FALSE(json_equal(json(1u), json(1.0)));
  // Cast to a signed 64-bit integer, UINT64_MAX becomes -1, so a comparison by cast would call
  // these two equal.
  EXPECT_FALSE(json_equal(json(-1), json(UINT64_MAX)));
  // A member that is null is not the same as a member that is absent.
  EXPECT_FALSE(json_equal(json::parse("{\"a\":1}"), json::parse("{\"a\":1,\"b\":null}")));
}

// Puts the outbox straight into the temp folder: the store takes any path, so no home has to be
// bound.
class OutboxStoreTest : public ::testing::Test {
 protected:
  // Parses the file itself instead of calling load_append_outbox, which would leave out bad items
  // and so hide that they had been written.
  json stored_items() {
    auto document = support::parse_json_strict(read_text(path));
    EXPECT_TRUE(document.has_value());
    return (*document)["items"];
  }
  std::vector<json> log(std::string_view name) { return read_jsonl_records(tmp / name); }

  TempFolder tmp;
  // Needs tmp, which therefore has to be declared before it.
  fs::path path = tmp / "ostrel-append-outbox.json";
  for_testing::SteppingClock clock;
};

TEST_F(OutboxStoreTest, AMissingFileIsAnEmptyOutboxAndTheFirstInsertMakesIt) {
  auto outbox = load_append_outbox(path, clock);
  ASSERT_TRUE(outbox) << outbox.error();
  EXPECT_EQ(outbox->document["schemaVersion"], "1.0.0");
  EXPECT_TRUE(outbox->items().empty());
  EXPECT_FALSE(fs::exists(path));

  ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)), "ok");
  const std::string text = read_text(path);
  EXPECT_FALSE(text.ends_with('\n'));
  // Pretty, two spaces, members in byte order.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"items\": [\n ");
  EXPECT_EQ(stored_items(), json::array({legacy_item("t1")}));
}

TEST_F(OutboxStoreTest, InsertIsIdempotentAndAChangedItemIsAConflict) {
  ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)), "ok");
  const std::string before = read_text(path);
  EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)), "ok");
  EXPECT_EQ(read_text(path), before);  // savedAt unchanged: nothing written

  // Same itemId, other answer text: the second argument ends up in the content of the second
  // message, as the logged key "messages[1].content" shows below.
  EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("t1", "Hi."), clock)),
            "ostrel_append_item_conflict");
  EXPECT_EQ(read_text(path), before);
  const auto conflicts = log(kConflictsLogName);
  // One record after three inserts: the equal repeat was not logged.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["site"], "enqueue");
  EXPECT_EQ(conflicts[0]["differingKeys"], json::array({"messages[1].content"}));
  // The log keeps the stored item whole, with its prompt and answer, which is why
  // purge_journey_outbox_traces has to go through this log too.
  EXPECT_EQ(conflicts[0]["existing"], legacy_item("t1"));
}

TEST_F(OutboxStoreTest, RemovalKeepsTheOrderAndUnknownTopLevelMembersSurvive) {
  for (const char* id : {"t1", "t2", "t3"}) {
    ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item(id), clock)), "ok");
  }
  auto document = *support::parse_json_strict(read_text(path));
  // Added by editing the file between two store calls. The removal loads and rewrites the whole
  // document, so a member it does not know survives only if it is carried along.
  document["extension"] = {{"kept", true}};
  write_text(path, support::write_json_pretty(document));
  auto removed = remove_outbox_items(
      path, [](const json& item) { return item["itemId"] == "t2"; }, clock);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(stored_items(), json::array({legacy_item("t1"), legacy_item("t3")}));
  EXPECT_EQ((*support::parse_json_strict(read_text(path)))["extension"], json({{"kept", true}}));
}

TEST_F(OutboxStoreTest, AFullOutboxRefusesANewItemButAcceptsAStoredOne) {
  // Built in one go, since each insert rewrites the whole file and 16,384 of them would be slow.
  json items = json::array();
  for (std::size_t i = 0; i < kOutboxMaxItems; ++i)
    items.push_back(legacy_item("t" + std::to_string(i)));
  // The byte limit divided by the item limit is 67,108,864 / 16,384 = 4,096 bytes per item. These
  // short items stay below that, so it is their number that refuses the next one and not the size
  // of the file. The savedAt of "x" shows that a load does not insist on a time there.
  write_text(path, support::write_json_pretty(
                       json{{"schemaVersion", "1.0.0"}, {"items", items}, {"savedAt", "x"}}));
  EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("new"), clock)),
            "ostrel_append_outbox_full");
  // The search for a stored item comes before the check for room, so repeating an insert that
  // already succeeded still answers ok when the outbox is full.
  EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("t7"), clock)), "ok");
}

// Whatever stands at the outbox's place that is not a readable regular file is refused,
// never taken for an empty outbox, and left as it is by the next insert.
TEST_F(OutboxStoreTest, WhatCannotBeReadIsNeverOverwritten) {
  const fs::path elsewhere = tmp / "elsewhere.json";
  write_text(elsewhere, "{}");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The dangling link matters most: a check that follows links would find nothing there, take the
  // outbox for a new one and write over the link.
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directory(path); }},
      {"link to a file", [&] { fs::create_symlink(elsewhere, path); }},
      {"dangling link", [&] { fs::create_symlink(tmp / "nothing", path); }},
      {"file over 64 MiB",
       [&] {
         write_text(path, "");
         // Sets the size without writing 64 MiB of content; one byte past the limit is enough.
         fs::resize_file(path, kOutboxMaxBytes + 1);
       }},
  };
  for (const Case& c : cases) {
    // Removes a link itself and not its target, so elsewhere.json lasts through all the cases.
    fs::remove_all(path);
    c.make();
    // symlink_status does not follow links, so a link replaced by a regular file would show up as
    // another type after the insert.
    const auto status = fs::symlink_status(path).type();
    auto loaded = load_append_outbox(path, clock);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "ostrel_append_outbox_invalid") << c.name;
    EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)),
              "ostrel_append_outbox_invalid")
        << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), status) << c.name;
  }
  // The insert must not have written through the link either.
  EXPECT_EQ(read_text(elsewhere), "{}");
}

TEST_F(OutboxStoreTest, AnUnknownSchemaVersionIsRefusedAndKept) {
  // Well formed apart from the version, so the version alone causes the refusal. Unlike a file
  // that is no outbox at all, this one is not set aside and replaced, because it may hold turns in
  // a format this code cannot read.
  const std::string text = R"({"items":[],"savedAt":"x","schemaVersion":"2.0.0"})";
  write_text(path, text);
  EXPECT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)),
            "ostrel_append_outbox_invalid");
  EXPECT_EQ(read_text(path), text);
}

// Items that break a rule are left out of the outbox and the rest stay usable; the next
// save keeps the file as it was beside it, with a notice, before dropping them.
TEST_F(OutboxStoreTest, BadItemsAreSetAsideWithoutBlockingTheRest) {
  json oversized = legacy_item("big");
  // The content alone is as long as the whole item may be, so with the other members the item is
  // over the limit and answers oversized, although the content also breaks its own limit.
  oversized["messages"][1]["content"] = std::string(kItemMaxCompactBytes, 'x');
  json foreign = legacy_item("foreign");
  foreign["sourceInterface"] = "elsewhere";
  // Put together as text because a json tree cannot hold one key twice. The items stand at
  // positions 0 to 4: t1, big, foreign, the one with the double key, t2.
  const std::string text =
      R"({"items":[)" + support::write_json_compact(legacy_item("t1")) + "," +
      support::write_json_compact(oversized) + "," + support::write_json_compact(foreign) + "," +
      // A key given twice inside an item: only that item is refused.
      R"({"itemId":"dup","itemId":"dup2"},)" + support::write_json_compact(legacy_item("t2")) +
      R"(],"savedAt":"x","schemaVersion":"1.0.0"})";
  write_text(path, text);

  auto loaded = load_append_outbox(path, clock);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->items(), json::array({legacy_item("t1"), legacy_item("t2")}));
  ASSERT_EQ(loaded->set_aside.size(), 3u);
  // Positions count in the list of the file, not among the items set aside: the third one set
  // aside is at position 3.
  EXPECT_EQ(loaded->set_aside[0].position, 1u);
  EXPECT_EQ(loaded->set_aside[0].code, "ostrel_append_item_oversized");
  EXPECT_EQ(loaded->set_aside[1].code, "ostrel_append_item_invalid");
  EXPECT_EQ(loaded->set_aside[2].position, 3u);
  EXPECT_EQ(read_text(path), text);  // a load writes nothing

  ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t3"), clock)), "ok");
  // The new item goes behind the ones that were kept, and the bad ones are gone from the queue.
  EXPECT_EQ(stored_items(), json::array({legacy_item("t1"), legacy_item("t2"), legacy_item("t3")}));
  std::vector<std::string> copies;
  for (const std::string& name : entry_names(tmp.path())) {
    if (name.starts_with("ostrel-append-outbox.set-aside-")) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  // Equal byte for byte: the copy is the file's own text. Written again from the parsed tree, it
  // would have lost one of the two "itemId" values.
  EXPECT_EQ(read_text(tmp / copies[0]), text);
  const auto notices = log(kSetAsideLogName);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["setAsideFile"], copies[0]);
  ASSERT_EQ(notices[0]["items"].size(), 3u);
  EXPECT_EQ(notices[0]["items"][0]["itemId"], "big");
  EXPECT_EQ(notices[0]["items"][2]["position"], 3);
}

TEST_F(OutboxStoreTest, AFileThatIsNoOutboxAtAllIsSetAsideWhole) {
  // Text cut short, "items" that is no list, and "items" given twice. A double key at the top
  // level spoils the whole file, while inside an item it costs only that item.
  for (const std::string& text :
       {std::string(R"({"items":[)"), std::string(R"({"items":{},"schemaVersion":"1.0.0"})"),
        std::string(R"({"items":[],"items":[],"schemaVersion":"1.0.0"})")}) {
    // Empties the folder, as copies and notices of the previous text would otherwise be counted
    // again.
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    write_text(path, text);
    auto loaded = load_append_outbox(path, clock);
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->items().empty());
    // The load succeeds with an empty outbox, and this code is what tells it from a file that was
    // really empty or missing.
    EXPECT_EQ(loaded->unusable_file_code, "ostrel_append_outbox_invalid");

    ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)), "ok") << text;
    EXPECT_EQ(stored_items(), json::array({legacy_item("t1")}));
    std::size_t copies = 0;
    for (const std::string& name : entry_names(tmp.path())) {
      if (!name.starts_with("ostrel-append-outbox.set-aside-")) continue;
      ++copies;
      EXPECT_EQ(read_text(tmp / name), text);
    }
    EXPECT_EQ(copies, 1u) << text;
    EXPECT_EQ(log(kSetAsideLogName).at(0)["reason"], "ostrel_append_outbox_invalid");
  }
}

// A deleted Journey's prompts and answers do not stay behind in what the outbox keeps
// beside its queue; another Journey's do.
TEST_F(OutboxStoreTest, ADeletedJourneysTracesBesideTheQueueAreRemoved) {
  const auto of = [](const std::string& id, const std::string& journey) {
    json item = legacy_item(id);
    item["journeyId"] = journey;
    return item;
  };
  // Conflicts of both Journeys, as the store records them.
  ASSERT_EQ(code_of(insert_outbox_item(path, of("t1", "gone"), clock)), "ok");
  ASSERT_EQ(code_of(insert_outbox_item(path, of("t2", "kept"), clock)), "ok");
  for (const char* id : {"t1", "t2"}) {
    // Keeps the item's own Journey and changes only the answer, so each Journey gets exactly one
    // record in the conflicts log.
    json changed = of(id, id == std::string("t1") ? "gone" : "kept");
    changed["messages"][1]["content"] = "Changed.";
    ASSERT_EQ(code_of(insert_outbox_item(path, changed, clock)), "ostrel_append_item_conflict");
  }
  // Set-aside copies: one of both Journeys, one of the deleted Journey alone, and copies
  // that cannot be read as an outbox: cut short with the deleted Journey's turn in it, of
  // another Journey (whose id the deleted one's begins), and with no Journey at all.
  const json mixed = {{"schemaVersion", "1.0.0"}, {"items", {of("a", "gone"), of("b", "kept")}}};
  const json alone = {{"schemaVersion", "1.0.0"}, {"items", {of("c", "gone")}}};
  write_text(tmp / "ostrel-append-outbox.set-aside-0000000000000001.json", mixed.dump());
  write_text(tmp / "ostrel-append-outbox.set-aside-0000000000000002.json", alone.dump());
  write_text(tmp / "ostrel-append-outbox.set-aside-0000000000000003.json", "{not json");
  const std::string cut = json{{"items", {of("d", "gone")}}}.dump(2);
  // The last 9 bytes are the closing "}", "]" and "}" with the line breaks and spaces between
  // them. Without them the text does not parse, but the whole turn and its journeyId are still in
  // it, so the copy has to go.
  write_text(tmp / "ostrel-append-outbox.set-aside-0000000000000004.json",
             cut.substr(0, cut.size() - 9));
  // "gone-too" starts with "gone", so a search for the bare id without its closing quote would
  // delete another Journey's turns.
  write_text(tmp / "ostrel-append-outbox.set-aside-0000000000000005.json",
             R"([{"journeyId" : "gone-too", "messages": [)");
  // Taken while t1 of the deleted Journey is still queued, so the last check would notice if the
  // purge removed it.
  const std::string queue = read_text(path);

  // The copies that cannot be parsed do not count as problems.
  EXPECT_TRUE(purge_journey_outbox_traces(path, "gone").empty());
  const auto conflicts = log(kConflictsLogName);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["journeyId"], "kept");
  const json left = *support::parse_json_strict(
      read_text(tmp / "ostrel-append-outbox.set-aside-0000000000000001.json"));
  // The mixed copy is rewritten with only the other Journey's item, not deleted.
  EXPECT_EQ(left["items"], json::array({of("b", "kept")}));
  EXPECT_FALSE(fs::exists(tmp / "ostrel-append-outbox.set-aside-0000000000000002.json"));
  // Names no Journey, so nothing ties it to the deleted one and it stays unchanged.
  EXPECT_EQ(read_text(tmp / "ostrel-append-outbox.set-aside-0000000000000003.json"), "{not json");
  EXPECT_FALSE(fs::exists(tmp / "ostrel-append-outbox.set-aside-0000000000000004.json"));
  EXPECT_TRUE(fs::exists(tmp / "ostrel-append-outbox.set-aside-0000000000000005.json"));
  EXPECT_EQ(read_text(path), queue) << "the queue itself is not touched";
}

}  // namespace
}  // namespace tesselin::append_outbox
