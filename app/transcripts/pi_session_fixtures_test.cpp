// The session reader and the segmenter on files the real pinned Pi wrote (made by
// tests/fixtures/sessions/make_sessions.mjs): what holds for hand-made lines must hold for
// what Pi actually writes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/read_only_file.h"
#include "transcripts/pi_segmenter.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source folder comes from a build definition, so the tests find their files from any working
// directory.
fs::path fixture_path(std::string_view name) {
  return fs::path(TESSELIN_SOURCE_DIR) / "tests" / "fixtures" / "sessions" /
         (std::string(name) + ".jsonl");
}

// Binary mode keeps the bytes as they are on disk, so the text and the streamed read start from
// the same input. A file that cannot be opened gives an empty string here, which parses as an
// empty session; the separate ReadOnlyFile::open check is what reports it.
std::string fixture_text(std::string_view name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line per answered entry: its type, id, parent, role, stop reason and text.
std::vector<std::string> outline(const std::vector<PiSessionEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    // A "-" stands for no parent. For example, a user entry comes out as: message 2e7c48f8
    // <836d1f12> user "Say hello."
    std::string line = e.type + " " + e.id + " <" + e.parent_id.value_or("-") + ">";
    if (e.role) line += " " + *e.role;
    if (e.stop_reason) line += " " + *e.stop_reason;
    // Parts that an entry lacks are left out, so an assistant entry that only calls a tool ends at
    // "toolUse".
    if (!e.text.empty()) line += " \"" + e.text + "\"";
    lines.push_back(std::move(line));
  }
  return lines;
}

// The full form, read from the text and streamed from the file; both must agree.
std::vector<PiSessionEntry> read_both_ways(std::string_view name, PiSessionEntryForm form) {
  auto from_text = parse_dedicated_pi_session_jsonl(fixture_text(name), form);
  EXPECT_TRUE(from_text) << name << ": " << from_text.error();
  auto file = platform::ReadOnlyFile::open(fixture_path(name));
  EXPECT_TRUE(file) << name;
  // ASSERT macros cannot be used in a function that returns a value, and EXPECT does not stop it,
  // so this return keeps a failed result from being dereferenced below. The caller gets an empty
  // list, and the failure is already recorded.
  if (!from_text || !file) return {};
  auto streamed = read_dedicated_pi_session(*file, form);
  EXPECT_TRUE(streamed) << name << ": " << streamed.error();
  if (!streamed) return {};
  // The defaulted comparison covers every field of the entry, not just the ones the outline shows.
  EXPECT_EQ(*streamed, *from_text) << name;
  return *from_text;
}

// The name is the file's name without ".jsonl", and the outline is what outline() must give for
// its branch.
struct Fixture {
  std::string name;
  std::vector<std::string> outline;
};

// Pi opens every session with a model change, a thinking level change and a "system"
// message; the system message stays the parent of the first user entry but is not shown.
const std::vector<Fixture> kFixtures = {
    {"plain_turn",
     {"model_change f611df41 <->", "thinking_level_change acebc570 <f611df41>",
      "message 2e7c48f8 <836d1f12> user \"Say hello.\"",
      "message 31db3b9f <2e7c48f8> assistant stop \"Answer to: Say hello.\""}},
    {"tool_call",
     {"model_change 4516e2b1 <->", "thinking_level_change ff35a935 <4516e2b1>",
      "message c8ea8d5b <11a10fd8> user \"Read the note.\"",
      "message 32d1957e <c8ea8d5b> assistant toolUse",
      "message a4e6b74c <32d1957e> toolResult \"The note says hello.\n\"",
      "message 45fb2d5a <a4e6b74c> assistant stop \"The note reads: The note says hello.\""}},
    {"steered_turn",
     {"model_change acad08b0 <->", "thinking_level_change f3a5f552 <acad08b0>",
      "message 4f14c0e6 <b536597c> user \"Tell a long story.\"",
      "message 7858373d <4f14c0e6> assistant stop \"" +
          [] {
            // The sentence comes four times, and the space after the last one belongs to the text
            // too, so the closing quote follows a space.
            std::string story;
            for (int i = 0; i < 4; ++i) story += "Once upon a time there was a very long story. ";
            return story;
          }() +
          "\"",
      // The steering message Pi took in mid-answer is a user entry of its own.
      "message 0dadce5c <7858373d> user \"Make it short instead.\"",
      "message 805bd721 <0dadce5c> assistant stop \"Answer to: Make it short instead.\""}},
    {"aborted_run",
     {"model_change 15936b07 <->", "thinking_level_change d81d94fb <15936b07>",
      "message 47ad4604 <bb6e1271> user \"Tell a long story.\"",
      "message e753324b <47ad4604> assistant aborted \"Once upon a \""}},
    {"compaction",
     {"model_change 81db654f <->", "thinking_level_change 81147e69 <81db654f>",
      "message 4981605c <ac1c6045> user \"First question?\"",
      "message d57ac266 <4981605c> assistant stop \"Answer to: First question?\"",
      "message 61202294 <d57ac266> user \"Second question?\"",
      "message af383aa4 <61202294> assistant stop \"Answer to: Second question?\"",
      "compaction 95bbffed <af383aa4>", "message 9f754e3a <95bbffed> user \"Third question?\"",
      "message 699d5464 <9f754e3a> assistant stop \"Answer to: Third question?\""}},
};

TEST(PiSessionFixtures, BranchAsPiWroteIt) {
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.name);
    const auto full = read_both_ways(fixture.name, PiSessionEntryForm::full);
    EXPECT_EQ(outline(full), fixture.outline);

    // The light form keeps the same entries and the texts of user and assistant only.
    const auto light = read_both_ways(fixture.name, PiSessionEntryForm::light);
    // The loop indexes both lists by the same number, so a difference in length has to end the
    // test here.
    ASSERT_EQ(light.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(light[i].id, full[i].id);
      EXPECT_EQ(light[i].native_content_json, "");
      // An entry without a role, such as a model change, compares unequal to both names, so its
      // light text must be empty.
      const bool kept = full[i].role == "user" || full[i].role == "assistant";
      EXPECT_EQ(light[i].text, kept ? full[i].text : "") << full[i].id;
    }
  }
}

TEST(PiSessionFixtures, ToolCallAndItsResult) {
  const auto entries = read_both_ways("tool_call", PiSessionEntryForm::full);
  // The six are the model change, the thinking level change, the user message, the tool call, its
  // result and the final answer. The fixed indexes below rely on this count.
  ASSERT_EQ(entries.size(), 6u);
  const auto& call = entries[3];
  const json content = json::parse(call.native_content_json);
  // The call is the message's only content block, which is why the outline shows no text for this
  // entry.
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "toolCall");
  EXPECT_EQ(content[0]["name"], "read");
  // The JSON library reads a braced list of pairs that start with a string as an object, so this
  // is {"path":"note.txt"}.
  EXPECT_EQ(content[0]["arguments"], json({{"path", "note.txt"}}));
  EXPECT_EQ(call.provider, "fixture");
  EXPECT_EQ(call.model, "canned");

  const auto& result = entries[4];
  // The result is tied to its call by this id and not just by its place after it. The call's own
  // id sits inside its content block.
  EXPECT_EQ(result.tool_call_id, content[0]["id"].get<std::string>());
  EXPECT_EQ(result.tool_name, "read");
  // The field is optional, so this also demands that it is present: an absent value does not equal
  // false.
  EXPECT_EQ(result.is_error, false);
}

TEST(PiSessionFixtures, AbortedAnswer) {
  const auto entries = read_both_ways("aborted_run", PiSessionEntryForm::full);
  // Calling back() on an empty vector is undefined, and read_both_ways returns an empty one when
  // it fails.
  ASSERT_FALSE(entries.empty());
  // The aborted answer stays on the branch as its last entry, with the part of the text that had
  // arrived.
  EXPECT_EQ(entries.back().stop_reason, "aborted");
  EXPECT_EQ(entries.back().error_message, "Request was aborted");
}

TEST(PiSessionFixtures, CompactionCheckpoint) {
  const auto entries = read_both_ways("compaction", PiSessionEntryForm::full);
  ASSERT_EQ(entries.size(), 9u);
  // Index 6 is the compaction entry: two setting changes and two question and answer pairs come
  // before it.
  const auto& checkpoint = entries[6];
  // Kept to a small limit, Pi keeps the last answer before the checkpoint, and says in
  // the summary that it cut a turn in two.
  EXPECT_EQ(checkpoint.first_kept_entry_id, "af383aa4");
  // The optional must hold a value before the next check reaches into it.
  ASSERT_TRUE(checkpoint.summary);
  EXPECT_TRUE(checkpoint.summary->starts_with("The user asked two questions and got two answers."))
      << *checkpoint.summary;
  EXPECT_EQ(checkpoint.timestamp, "2026-12-26T22:40:17.825Z");
}

// The first three values are fixed because no test here checks them; only the session id and the
// turns differ from file to file.
PiSegmentRequest request_for(std::string_view session_id,
                             std::vector<ConversationSegmentTurn> turns) {
  return PiSegmentRequest{"j1", "t1", 1, std::string(session_id), std::move(turns)};
}

// The manifest from the text and from the file, which must agree.
json segments_both_ways(std::string_view name, const PiSegmentRequest& request) {
  auto from_text = build_pi_segments_from_text(fixture_text(name), request);
  EXPECT_TRUE(from_text) << name << ": " << from_text.error();
  auto file = platform::ReadOnlyFile::open(fixture_path(name));
  EXPECT_TRUE(file) << name;
  // The empty braces give a null JSON value, so the is_object() check in each caller ends the test
  // before any key is looked up.
  if (!from_text || !file) return {};
  auto streamed = build_pi_segments(*file, request);
  EXPECT_TRUE(streamed) << name << ": " << streamed.error();
  if (!streamed) return {};
  EXPECT_EQ(*streamed, *from_text) << name;
  return *from_text;
}

TEST(PiSessionFixtures, SegmentsWithoutCompaction) {
  // The segmenter counts the branch with the system message; one current segment spans it.
  struct Case {
    std::string name;
    std::string session_id;
    // Each turn is given as its own id, then the id of its user entry, then the id of its answer.
    std::vector<ConversationSegmentTurn> turns;
    std::string first, last;
    // One more than the outline of the same file shows, because the system message counts here:
    // plain_turn has four entries in its outline and 5 here.
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"plain_turn",
       "01a2b482-fa57-7453-87b7-7d7fe1c6082b",
       {{"T1", "2e7c48f8", "31db3b9f"}},
       "f611df41",
       "31db3b9f",
       5},
      {"tool_call",
       "01a2b482-fc4f-75e5-9d39-bbbcaa915eb4",
       {{"T1", "c8ea8d5b", "45fb2d5a"}},
       "4516e2b1",
       "45fb2d5a",
       7},
      {"steered_turn",
       "01a2b482-fe9b-7112-be9f-603d40955fc7",
       {{"T1", "4f14c0e6", "7858373d"}, {"T2", "0dadce5c", "805bd721"}},
       "acad08b0",
       "805bd721",
       7},
      {"aborted_run",
       "01a2b483-0bfc-74b3-b935-6d5cda5f6c41",
       {{"T1", "47ad4604", "e753324b"}},
       "15936b07",
       "e753324b",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json manifest = segments_both_ways(c.name, request_for(c.session_id, c.turns));
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest["sourceEntryCount"], c.entries);
    ASSERT_EQ(manifest["segments"].size(), 1u);
    const json& current = manifest["segments"][0];
    EXPECT_EQ(current["status"], "current");
    // The segment starts at the root of the branch, the model change, and not at the first turn's
    // user message.
    EXPECT_EQ(current["sourceFromEntryId"], c.first);
    EXPECT_EQ(current["sourceThroughEntryId"], c.last);
    // In steered_turn the steering message opens a second turn, but without a compaction both
    // turns stay in the one segment.
    EXPECT_EQ(current["turnCount"], c.turns.size());
    EXPECT_EQ(current["firstTurnId"], "T1");
  }
}

TEST(PiSessionFixtures, SegmentsCutAtTheCompaction) {
  const json manifest = segments_both_ways(
      "compaction",
      request_for("01a2b483-0ec8-74c9-9e43-99eae12de433", {{"T1", "4981605c", "d57ac266"},
                                                           {"T2", "61202294", "af383aa4"},
                                                           {"T3", "9f754e3a", "699d5464"}}));
  ASSERT_TRUE(manifest.is_object());
  // Nine answered entries and the system message.
  EXPECT_EQ(manifest["sourceEntryCount"], 10);
  ASSERT_EQ(manifest["segments"].size(), 2u);
  const json& closed = manifest["segments"][0];
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_EQ(closed["sourceFromEntryId"], "81db654f");
  // The closed segment ends with the last entry before the compaction; the compaction entry itself
  // is named apart, in the next field.
  EXPECT_EQ(closed["sourceThroughEntryId"], "af383aa4");
  EXPECT_EQ(closed["compactionEntryId"], "95bbffed");
  // This is the checkpoint's firstKeptEntryId, and here also the segment's last entry, so exactly
  // one entry is in both segments.
  EXPECT_EQ(closed["retainedTailFromEntryId"], "af383aa4");
  // The same time as the compaction entry's own timestamp, checked in CompactionCheckpoint.
  EXPECT_EQ(closed["closedAt"], "2026-12-26T22:40:17.825Z");
  EXPECT_EQ(closed["firstTurnId"], "T1");
  EXPECT_EQ(closed["lastTurnId"], "T2");
  EXPECT_EQ(closed["turnCount"], 2);
  EXPECT_TRUE(closed["summaryHead"].get<std::string>().starts_with("The user asked two"));
  // The retained tail starts at the second turn's answer, so that turn is in both.
  const json& current = manifest["segments"][1];
  EXPECT_EQ(current["status"], "current");
  // The current segment starts at the retained answer, which stands before the compaction entry in
  // the branch.
  EXPECT_EQ(current["sourceFromEntryId"], "af383aa4");
  EXPECT_EQ(current["sourceThroughEntryId"], "699d5464");
  // This is 27 ms before the first segment's closedAt, so the two time spans overlap as their
  // entries do.
  EXPECT_EQ(current["openedAt"], "2026-12-26T22:40:17.798Z");
  EXPECT_EQ(current["firstTurnId"], "T2");
  EXPECT_EQ(current["lastTurnId"], "T3");
  // T2 and T3. With T1 and T2 in the closed segment the counts add up to 4 for three turns, so
  // their sum is not the number of turns.
  EXPECT_EQ(current["turnCount"], 2);
}

}  // namespace
}  // namespace tesselin::transcripts
