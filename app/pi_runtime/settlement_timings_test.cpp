/*
 * Tests of the append to a Journey's timing file, run against a real folder that the BoundHome
 * fixture binds as a home. Most tests seed or inspect the file directly and go through
 * append_settlement_timing_record for the step under test. They cover the exact text written, the
 * code of each refusal, both trimming rules, older files in odd states and appends from several
 * threads.
 */
#include "pi_runtime/settlement_timings.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"
#include "turn_journal/testing/bound_home.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettlementTimingsTest : public turn_journal::for_testing::BoundHome {
 protected:
  fs::path document(const std::string& journey = "travel") const {
    return home_data / "settlement-timings" / (journey + ".json");
  }
  // A missing or broken file makes the parse throw, which fails the test, so callers need no check
  // of their own.
  json read_document(const std::string& journey = "travel") const {
    std::ifstream in(document(journey));
    return json::parse(in);
  }
  // The smallest record that passes the checks, plus a "kind" that the checks do not look at.
  static json record(const std::string& run, const std::string& journey = "travel") {
    return {{"runId", run}, {"journeyId", journey}, {"phases", json::array()}, {"kind", "x"}};
  }
  support::Result<void, std::string> append(const json& value,
                                            const std::string& journey = "travel") {
    return append_settlement_timing_record(access, journey, value);
  }
};

TEST_F(SettlementTimingsTest, TheFirstAppendWritesADocumentWithSortedKeys) {
  // Sent in another order; stored with its keys sorted, as every object of the file.
  const json sent = json::parse(R"({"runId":"r1","phases":[{"z":1,"a":2}],"journeyId":"travel"})");
  ASSERT_TRUE(append(sent).has_value());

  std::ifstream in(document());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is compared byte for byte: two-space indentation, no newline at the end, and a
  // "savedAt" that is predictable because the fixture's clock supplies it.
  EXPECT_EQ(text,
            "{\n"
            "  \"journeyId\": \"travel\",\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"journeyId\": \"travel\",\n"
            "      \"phases\": [\n"
            "        {\n"
            "          \"a\": 2,\n"
            "          \"z\": 1\n"
            "        }\n"
            "      ],\n"
            "      \"runId\": \"r1\"\n"
            "    }\n"
            "  ],\n"
            "  \"savedAt\": \"2025-01-01T00:00:00.000Z\",\n"
            "  \"schemaVersion\": \"0.1.0\"\n"
            "}");
  // The staged write must not leave its temporary file behind after a success.
  EXPECT_FALSE(fs::exists(document().string() + ".tmp"));
}

TEST_F(SettlementTimingsTest, ABadRecordIsRefusedWithItsCodeAndNothingWritten) {
  json oversized = record("r");
  oversized["pad"] = "";
  // Each "x" adds exactly one byte to the compact form, so the empty-pad size tells how long the
  // pad must be: a frame of 66 bytes takes 32,702 characters to reach 32,768.
  const std::size_t frame = support::write_json_compact(oversized).size();
  oversized["pad"] = std::string(kSettlementTimingMaxRecordBytes - frame, 'x');
  ASSERT_EQ(support::write_json_compact(oversized).size(), kSettlementTimingMaxRecordBytes);
  // This accepted append also creates the single record that the last line of the test expects to
  // find unchanged.
  ASSERT_TRUE(append(oversized).has_value()) << "exactly the bound is stored";
  oversized["pad"] = oversized["pad"].get<std::string>() + "x";

  auto without = [](const char* key) {
    json value = record("r");
    value.erase(key);
    return value;
  };
  auto with = [](const char* key, json by) {
    json value = record("r");
    value[key] = std::move(by);
    return value;
  };
  struct Case {
    const char* name;
    json value;
    std::string journey;
    std::string error;
  };
  // The array holds plausible values but is refused before any key is looked up. In the last case
  // record and argument agree on "../x", so the refusal can only come from the check of the id
  // itself.
  const std::vector<Case> cases = {
      {"an array", json::array({"travel", "r", json::array()}), "travel",
       "settlement_timing_record_invalid"},
      {"a string", "record", "travel", "settlement_timing_record_invalid"},
      {"journey in another case", with("journeyId", "Travel"), "travel",
       "settlement_timing_record_journey_mismatch"},
      {"no journey", without("journeyId"), "travel", "settlement_timing_record_journey_mismatch"},
      {"journey a number", with("journeyId", 7), "travel",
       "settlement_timing_record_journey_mismatch"},
      {"empty run", with("runId", ""), "travel", "settlement_timing_record_invalid"},
      {"no run", without("runId"), "travel", "settlement_timing_record_invalid"},
      {"phases an object", with("phases", json::object()), "travel",
       "settlement_timing_record_invalid"},
      {"no phases", without("phases"), "travel", "settlement_timing_record_invalid"},
      {"one byte over", oversized, "travel", "settlement_timing_record_oversized"},
      {"a bad Journey id", record("r", "../x"), "../x",
       "Journey id contains unsupported characters."},
  };
  for (const Case& c : cases) {
    auto appended = append(c.value, c.journey);
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_EQ(appended.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_document()["records"].size(), 1u);
}

TEST_F(SettlementTimingsTest, TheNewest256RecordsAreKept) {
  json previous = {{"records", json::array()}};
  // Writing the file directly stands in for 255 appends. It holds r0 to r254, so r255 just fills
  // the limit and r256 pushes out r0, which leaves r1 in front.
  for (int i = 0; i < 255; ++i) previous["records"].push_back(record("r" + std::to_string(i)));
  fs::create_directories(document().parent_path());
  platform::for_testing::write_text(document(), previous.dump());
  ASSERT_TRUE(append(record("r255")).has_value());
  EXPECT_EQ(read_document()["records"].size(), 256u);
  ASSERT_TRUE(append(record("r256")).has_value());
  const json records = read_document()["records"];
  ASSERT_EQ(records.size(), 256u);
  EXPECT_EQ(records.front()["runId"], "r1");
  EXPECT_EQ(records.back()["runId"], "r256");
}

TEST_F(SettlementTimingsTest, TheOldestGoUntilTheCompactDocumentFits2MiB) {
  json big = record("big");
  big["pad"] = std::string(30'000, 'x');
  // 80 records of about 30 KB are more than 2 MiB together.
  json previous = {{"records", json::array()}};
  // The 79 seeded records and the appended one hold 2,400,000 bytes of padding alone, against a
  // bound of 2,097,152. At about 30 KB each, 69 records fit and a 70th does not, so the count rule
  // of 256 plays no part.
  for (int i = 0; i < 79; ++i) {
    big["runId"] = "r" + std::to_string(i);
    previous["records"].push_back(big);
  }
  fs::create_directories(document().parent_path());
  platform::for_testing::write_text(document(), previous.dump());
  big["runId"] = "r79";
  ASSERT_TRUE(append(big).has_value());
  json document = read_document();
  const json records = document["records"];
  // The bound is applied before "savedAt" is added, so the field is removed to measure the same
  // document.
  document.erase("savedAt");
  EXPECT_LE(support::write_json_compact(document).size(), kSettlementTimingMaxDocumentBytes);
  EXPECT_LT(records.size(), 80u);
  EXPECT_EQ(records.back()["runId"], "r79");
  // Only what had to go is gone.
  json with_one_more = document;
  // The record put back carries the run id "r79", which is as long as the id of the last one
  // dropped, so the size is what keeping that record would have given.
  with_one_more["records"].insert(with_one_more["records"].begin(), big);
  EXPECT_GT(support::write_json_compact(with_one_more).size(), kSettlementTimingMaxDocumentBytes);
}

TEST_F(SettlementTimingsTest, APreviousDocumentIsReadForItsRecordsOnly) {
  fs::create_directories(document().parent_path());
  struct Case {
    const char* name;
    std::string content;
    std::size_t kept;
  };
  // A file without a usable list counts as empty and is overwritten. In the last case the old
  // record {"a":1} stays although it would not pass as a new one: only the appended record is
  // checked, while the version and Journey id are replaced.
  const std::vector<Case> cases = {
      {"not JSON", "{\"records\": [", 0},
      {"no records array", R"({"schemaVersion":"0.1.0","records":{}})", 0},
      {"an array", "[]", 0},
      {"another version", R"({"schemaVersion":"9.9.9","journeyId":"other","records":[{"a":1}]})",
       1},
  };
  for (const Case& c : cases) {
    platform::for_testing::write_text(document(), c.content);
    ASSERT_TRUE(append(record("new")).has_value()) << c.name;
    const json written = read_document();
    EXPECT_EQ(written["schemaVersion"], "0.1.0") << c.name;
    EXPECT_EQ(written["journeyId"], "travel") << c.name;
    ASSERT_EQ(written["records"].size(), c.kept + 1) << c.name;
    EXPECT_EQ(written["records"].back()["runId"], "new") << c.name;
  }
}

TEST_F(SettlementTimingsTest, ADocumentThatCannotBeReadIsLeftAloneAndTheAppendRefused) {
  // The link's target is a perfectly readable document, so the refusal is due to the link and not
  // to the content.
  const fs::path elsewhere = tmp / "elsewhere.json";
  platform::for_testing::write_text(elsewhere, R"({"records":[]})");
  fs::create_directories(document().parent_path());
  fs::create_symlink(elsewhere, document());
  auto appended = append(record("r"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), "settlement_timing_unavailable");
  // A write would have put a regular file in the link's place, so the surviving link shows that
  // none happened.
  EXPECT_TRUE(fs::is_symlink(document()));

  // Removing the link leaves its target alone and frees the name for a folder, the second kind of
  // entry that cannot be read as a document.
  fs::remove(document());
  fs::create_directory(document());
  EXPECT_EQ(append(record("r")).error(), "settlement_timing_unavailable");
}

TEST_F(SettlementTimingsTest, WithoutABoundHomeNothingIsWritten) {
  platform::for_testing::TempFolder unbound;
  // Stripes and clock are the fixture's own; only the application data root differs, and it has no
  // home bound to it.
  turn_journal::TurnJournalAccess elsewhere{stripes, unbound.path(), clock};
  auto appended = append_settlement_timing_record(elsewhere, "travel", record("r"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), "settlement_timing_unavailable");
}

TEST_F(SettlementTimingsTest, ConcurrentAppendsToOneJourneyLoseNothing) {
  std::vector<std::thread> writers;
  // Four writers with 20 records each make 80, well below the 256 that are kept, so a lower count
  // can only mean that one append overwrote another.
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value, because the loop changes it while the thread runs.
    writers.emplace_back([this, w] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(append(record(std::to_string(w) + "-" + std::to_string(i))).has_value());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(read_document()["records"].size(), 80u);
}

}  // namespace
}  // namespace tesselin::pi_runtime
