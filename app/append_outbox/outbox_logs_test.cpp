/*
 * Exercises the log readers and writers against real files in a temporary folder. The tests plant
 * raw bytes with write_text or let a recorder write, then read the log back through
 * read_jsonl_records, or as plain text where the exact bytes matter. Recorders are handed the
 * outbox path and find their log beside it, so the file names spelled out here must match the ones
 * they use. The key comparison and the Journey filter are checked on values in memory.
 */
#include "append_outbox/outbox_logs.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/testing/outbox_fixtures.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

class OutboxLogsTest : public ::testing::Test {
 protected:
  // Declared before the paths because members are initialised in declaration order and both paths
  // are built from it.
  TempFolder tmp;
  fs::path outbox = tmp / "ostrel-append-outbox.json";
  fs::path failures = tmp / "ostrel-append-failures.jsonl";
  for_testing::SteppingClock clock;
};

TEST_F(OutboxLogsTest, ReadingSkipsWhatIsNotARecord) {
  // The blank line, the line of spaces, the bare words and the torn last object are dropped. The
  // array and the string stay, since a record need not be an object.
  write_text(failures, "{\"a\":1}\r\n\n   \n[2]\r\nnot json\n\"three\"\n{\"torn\":");
  EXPECT_EQ(read_jsonl_records(failures), (std::vector<json>{{{"a", 1}}, {2}, "three"}));
}

// One bad byte must not cost the log its good lines.
TEST_F(OutboxLogsTest, ABadByteKeepsTheGoodLinesAcrossAnAppend) {
  // The 0xff sits inside a string, so its line still parses once the byte is replaced. The lone
  // 0xc3 is a whole line, which is no JSON value even after replacement, so the rewrite drops it.
  write_text(failures, "{\"n\":1}\n{\"n\":\"\xff\"}\n{\"n\":3}\n\xc3\n");
  append_bounded_jsonl_record(failures, {{{"n", 4}}}, 64);
  EXPECT_EQ(read_text(failures), "{\"n\":1}\n{\"n\":\"\xEF\xBF\xBD\"}\n{\"n\":3}\n{\"n\":4}\n");
}

TEST_F(OutboxLogsTest, OnlyTheNewestRecordsAreKept) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  write_text(failures, text);
  record_append_failure(outbox, fs::path(), std::chrono::milliseconds(5), "ostrel_append_rejected",
                        "", clock);
  // 501 records with 200 kept leaves n = 301 to 499, which is 199 records, and the new failure
  // last.
  auto records = read_jsonl_records(failures);
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front()["n"], 301);
  EXPECT_EQ(records.back()["reason"], "ostrel_append_rejected");

  const fs::path conflicts = tmp / "ostrel-append-conflicts.jsonl";
  // 65 conflicts against a limit of 64 push out t0 alone, so t1 comes first.
  for (int i = 0; i < 65; ++i) {
    record_append_conflict(outbox, "enqueue", for_testing::legacy_item("t" + std::to_string(i)),
                           for_testing::legacy_item("t" + std::to_string(i), "Hi."), clock);
  }
  records = read_jsonl_records(conflicts);
  ASSERT_EQ(records.size(), 64u);
  EXPECT_EQ(records.front()["itemId"], "t1");
}

TEST_F(OutboxLogsTest, TheFailureRecord) {
  // 5,000 bytes in all. The last 4,096 start among the e's and end with the whole euro sign, so
  // nothing is replaced and the tail keeps its full size.
  const std::string diagnostic = std::string(5000 - 3, 'e') + "\xE2\x82\xAC";  // ends in a euro
  // 1,234,999,999 ns is just short of 1,235 ms; the expected 1234 shows that the fraction is cut
  // off, not rounded.
  record_append_failure(outbox, for_testing::legacy_item("t1"),
                        std::chrono::nanoseconds(1'234'999'999), "ostrel_append_timed_out",
                        diagnostic, clock);
  // 4,096 bytes from the end cut nothing here; one byte more would.
  record_append_failure(outbox, for_testing::pi_item("t2"), std::chrono::milliseconds(0),
                        "ostrel_append_rejected", "\xE2\x82\xAC" + std::string(4094, 'e'), clock);
  const auto records = read_jsonl_records(failures);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["timedOut"], true);
  EXPECT_EQ(records[0]["elapsedMs"], 1234);
  EXPECT_EQ(records[0]["exitCode"], nullptr);
  EXPECT_EQ(records[0]["stderrTail"].get<std::string>().size(), 4096u);
  // A legacy item has no runId, yet the record still carries the key, as null.
  EXPECT_EQ(records[0]["item"], json({{"itemId", "t1"},
                                      {"runId", nullptr},
                                      {"journeyId", "travel"},
                                      {"conversationId", "companion-1"},
                                      {"generation", 1}}));
  EXPECT_EQ(records[1]["timedOut"], false);
  EXPECT_EQ(records[1]["item"]["runId"], "run-t2");
  // The cut fell inside the euro sign: its two last bytes become replacements at the start.
  EXPECT_TRUE(records[1]["stderrTail"].get<std::string>().starts_with("\xEF\xBF\xBD"));
  EXPECT_TRUE(read_text(failures).starts_with("{\"elapsedMs\":1234,\"exitCode\":null,\"item\":{"));
}

TEST_F(OutboxLogsTest, DifferingKeys) {
  json existing = for_testing::legacy_item("t1");
  json candidate = existing;
  EXPECT_TRUE(differing_item_keys(existing, candidate).empty());
  candidate["createdAt"] = "2026-01-02T00:00:00.000Z";
  candidate["messages"][1]["content"] = "Other.";
  candidate["messages"][1]["createdAt"] = "2026-01-02T00:00:00.000Z";
  EXPECT_EQ(
      differing_item_keys(existing, candidate),
      (std::vector<std::string>{"createdAt", "messages[1].content", "messages[1].createdAt"}));
  // The third message exists in the candidate alone and is reported whole, without its keys. The
  // key erased below shows that absence on one side counts as a difference.
  candidate["messages"].push_back(candidate["messages"][1]);
  candidate.erase("sourceInterface");
  EXPECT_EQ(differing_item_keys(existing, candidate),
            (std::vector<std::string>{"createdAt", "sourceInterface", "messages[1].content",
                                      "messages[1].createdAt", "messages[2]"}));
}

TEST_F(OutboxLogsTest, ALogThatIsAFolderReadsEmptyAndTakesNoAppend) {
  fs::create_directory(failures);
  EXPECT_TRUE(read_jsonl_records(failures).empty());
  record_append_failure(outbox, json::object(), {}, "ostrel_append_rejected", "", clock);
  EXPECT_TRUE(fs::is_directory(failures));
}

TEST_F(OutboxLogsTest, FilterByJourney) {
  // Only the first and sixth records match: a number, a null, a value that is no object, a missing
  // key and an id that merely starts with "travel" are all passed over.
  const std::vector<json> records = {{{"journeyId", "travel"}, {"n", 1}},
                                     {{"journeyId", 7}},
                                     {{"journeyId", nullptr}},
                                     {"travel"},
                                     {{"n", 2}},
                                     {{"journeyId", "travel"}, {"n", 3}},
                                     {{"journeyId", "travel2"}}};
  EXPECT_EQ(filter_records_by_journey(records, "travel"),
            (std::vector<json>{records[0], records[5]}));
}

}  // namespace
}  // namespace tesselin::append_outbox
