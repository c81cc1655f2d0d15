#include "transcripts/session_migration.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transcripts/pi_context_stats.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/pi_transcript.h"

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

// A session of Pi's first format, as the files of Pi's own repository hold them: no ids,
// each entry after the one before, a compaction that names the first entry it kept by its
// index among the file's lines, and a version 2 role that the current format renamed.
const std::string kFirstFormat =
    R"({"type":"session","id":"s1","timestamp":"t","cwd":"/w"})"
    "\n"
    R"({"type":"message","timestamp":"t1","message":{"role":"user","content":"one"}})"
    "\n"
    R"({"type":"message","timestamp":"t2","message":{"role":"assistant","content":[{"type":"text","text":"first"}],"provider":"p","model":"m","stopReason":"stop","usage":{"totalTokens":500}}})"
    "\n"
    "{\"type\":\"message\",\"timestamp\":\"t3\",\"mess\n"
    R"({"type":"message","timestamp":"t4","message":{"role":"user","content":"two"}})"
    "\n"
    R"({"type":"compaction","timestamp":"t5","summary":"so far","firstKeptEntryIndex":3,"tokensBefore":500})"
    "\n"
    R"({"type":"message","timestamp":"t6","message":{"role":"hookMessage","content":"note"}})"
    "\n"
    R"({"type":"message","timestamp":"t7","message":{"role":"assistant","content":[{"type":"text","text":"second"}],"provider":"p","model":"m","stopReason":"stop","usage":{"totalTokens":90}}})"
    "\n";

TEST(SessionMigration, VersionOfTheHeader) {
  struct Case {
    std::string header;
    std::optional<int> version;
  };
  const std::vector<Case> cases = {
      {R"({"type":"session","id":"s"})", 1},
      {R"({"type":"session","id":"s","version":null})", 1},
      {R"({"type":"session","id":"s","version":2})", 2},
      {R"({"type":"session","id":"s","version":3})", std::nullopt},
      {R"({"type":"session","id":"s","version":4})", std::nullopt},
      {R"({"type":"message","id":"s"})", std::nullopt},
      {"{torn", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(older_session_version(c.header), c.version) << c.header;
}

TEST(SessionMigration, FirstFormatReadsAsPiMigratesIt) {
  SkippedLines skipped;
  auto branch = parse_dedicated_pi_session_jsonl(kFirstFormat, PiSessionEntryForm::full, &skipped);
  ASSERT_TRUE(branch) << branch.error();
  // Every entry the child of the one before it; the damaged line stays damaged.
  std::vector<std::string> shape;
  for (const PiSessionEntry& entry : *branch) {
    shape.push_back(entry.id + "<" + entry.parent_id.value_or("") + " " + entry.type + " " +
                    entry.role.value_or("") + " " + entry.text);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "00000001< message user one",
                       "00000002<00000001 message assistant first",
                       "00000003<00000002 message user two",
                       "00000004<00000003 compaction  ",
                       "00000005<00000004 message custom note",
                       "00000006<00000005 message assistant second",
                   }));
  EXPECT_EQ(skipped.damaged, 1u);
  // Index 3 counts the lines Pi parsed, its header first: the user's "two".
  EXPECT_EQ((*branch)[3].first_kept_entry_id, "00000003");

  // The transcript of such a file is the conversation it holds, not an empty one, and its
  // ids are the same on every reading.
  TextSessionSource source(kFirstFormat);
  auto summary = inspect_pi_transcript_source(source, PiTranscriptScope::current_segment,
                                              PiTranscriptDetail::full);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["leafEntryId"], "00000006");
  EXPECT_EQ((*summary)["window"]["fromEntryId"], "00000003");
  EXPECT_EQ((*summary)["damagedLineCount"], 1);
  EXPECT_EQ((*summary)["turns"].size(), 2u);
  EXPECT_EQ(*pi_session_context_stats_of_text(kFirstFormat),
            json::parse(R"({"status":"available","snapshot":{"tokens":90,"providerModel":"p/m",
                          "estimated":false}})"));
}

TEST(SessionMigration, SecondFormatKeepsItsIdsAndRenamesTheRole) {
  const std::string text =
      R"({"type":"session","version":2,"id":"s1","cwd":"/w"})"
      "\n"
      R"({"type":"message","id":"a","parentId":null,"message":{"role":"hookMessage","content":"x"}})"
      "\n"
      R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"y"}})"
      "\n";
  auto branch = parse_dedicated_pi_session_jsonl(text);
  ASSERT_TRUE(branch) << branch.error();
  ASSERT_EQ(branch->size(), 2u);
  EXPECT_EQ((*branch)[0].id, "a");
  EXPECT_EQ((*branch)[0].role, "custom");
  EXPECT_EQ((*branch)[1].id, "b");
  // A line the migration does not change is read as it was written.
  EXPECT_NE(
      migrate_older_session(text, 2).find(
          R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"y"}})"),
      std::string::npos);
}

}  // namespace
}  // namespace tesselin::transcripts
