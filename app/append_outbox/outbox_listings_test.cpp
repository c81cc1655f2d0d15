/*
 * Follows items the outbox cannot use through the listings, before and after a save moves them out
 * of the file, and checks what is listed when there is no outbox. The outbox lives in a temporary
 * folder, with its logs and set-aside copies beside it.
 */
#include "append_outbox/outbox_listings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "append_outbox/outbox_logs.h"
#include "append_outbox/testing/outbox_fixtures.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using for_testing::legacy_item;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

class OutboxListingsTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path outbox = tmp / "ostrel-append-outbox.json";
  for_testing::SteppingClock clock;
};

// An item the outbox left out is shown with the conflicts of its Journey while the file
// still holds it, and after the next save from the notice that names the kept copy.
TEST_F(OutboxListingsTest, SetAsideItemsAreListedWithTheConflictsBeforeAndAfterTheSave) {
  // An item without messages is one the load leaves out. The second such item belongs to another
  // Journey, to show that the listings keep the two apart.
  json torn = legacy_item("torn");
  torn.erase("messages");
  json elsewhere = legacy_item("far");
  elsewhere["journeyId"] = "elsewhere";
  elsewhere.erase("messages");
  // Written directly, so that the unusable items are in the file. Positions count from 0 over the
  // whole array: t1 is 0, torn is 1 and far is 2.
  write_text(outbox, R"({"items":[)" + support::write_json_compact(legacy_item("t1")) + "," +
                         support::write_json_compact(torn) + "," +
                         support::write_json_compact(elsewhere) +
                         R"(],"savedAt":"x","schemaVersion":"1.0.0"})");
  record_append_conflict(outbox, kConflictSiteEnqueue, legacy_item("t1"), legacy_item("t1", "Bye."),
                         clock);

  json before = journey_conflict_records(outbox, "travel");
  // One logged conflict and one set-aside item; the item of the other Journey is not counted.
  ASSERT_EQ(before.size(), 2u) << before.dump();
  EXPECT_EQ(before[0]["site"], "enqueue");
  EXPECT_EQ(before[1], (json{{"schemaVersion", "1.0.0"},
                             {"recordedAt", nullptr},
                             {"site", "set_aside"},
                             {"itemId", "torn"},
                             {"journeyId", "travel"},
                             {"reason", "ostrel_append_item_invalid"},
                             {"position", 1},
                             {"setAsideFile", nullptr}}));

  // Any save would do; this insert makes the outbox rewrite its file without the two unusable
  // items and leave a notice of them.
  ASSERT_TRUE(insert_outbox_item(outbox, legacy_item("t2"), clock));
  json after = journey_conflict_records(outbox, "travel");
  // Still two: torn now comes from the notice and no longer from the file, so it is not listed
  // twice.
  ASSERT_EQ(after.size(), 2u) << after.dump();
  EXPECT_EQ(after[1]["itemId"], "torn");
  // The position stays the one it had in the file before the save.
  EXPECT_EQ(after[1]["position"], 1);
  EXPECT_TRUE(after[1]["recordedAt"].is_string());
  ASSERT_TRUE(after[1]["setAsideFile"].is_string());
  // The notice holds a file name relative to the outbox's folder.
  EXPECT_TRUE(fs::exists(tmp / after[1]["setAsideFile"].get<std::string>()));

  json other = journey_conflict_records(outbox, "elsewhere");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["itemId"], "far");

  auto summaries = summarize_journey_append_items(outbox, "travel");
  ASSERT_TRUE(summaries) << summaries.error();
  // The usable items t1 and t2, in that order; the one set aside has no summary.
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[1], (json{{"conversationId", "companion-1"},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"},
                                   {"generation", 1},
                                   {"itemId", "t2"},
                                   {"journeyId", "travel"},
                                   {"schemaVersion", "1.0.0"},
                                   {"threadId", "thread-1"}}));
}

TEST_F(OutboxListingsTest, NoOutboxListsNothing) {
  // A missing outbox counts as an empty one, not as an error.
  EXPECT_EQ(journey_conflict_records(outbox, "travel"), json::array());
  auto summaries = summarize_journey_append_items(outbox, "travel");
  ASSERT_TRUE(summaries) << summaries.error();
  EXPECT_EQ(*summaries, json::array());
}

}  // namespace
}  // namespace tesselin::append_outbox
