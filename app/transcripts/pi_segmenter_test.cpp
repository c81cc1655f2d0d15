/*
 * Builds small Pi sessions as JSONL text and checks the manifest, or the exact refusal message,
 * that the segmenter answers for them. The line builders each return one complete line with its
 * LF, so a session is the header followed by lines joined in file order, linked by parent ids. The
 * tests hand that text to the in-memory entry point on its default read path, so no file is
 * touched. Results are compared at three depths: the whole JSON dump, a compact line of segment
 * bounds, and just "ok" or the message. The summary cut is checked directly, without a session.
 */
#include "transcripts/pi_segmenter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

// An empty parent or timestamp leaves its key out altogether instead of writing an empty string,
// so an empty parent makes the entry a root. Arguments go into the JSON unescaped, so ids and
// timestamps must not hold quotes or backslashes.
std::string msg(std::string_view id, std::string_view parent, std::string_view role,
                std::string_view ts = "") {
  std::string line = R"({"type":"message","id":")" + std::string(id) + "\"";
  if (!parent.empty()) line += R"(,"parentId":")" + std::string(parent) + "\"";
  if (!ts.empty()) line += R"(,"timestamp":")" + std::string(ts) + "\"";
  return line + R"(,"message":{"role":")" + std::string(role) + R"(","content":"x"}})" + "\n";
}

// An entry that carries no message, such as a model or thinking level change.
std::string entry(std::string_view id, std::string_view parent, std::string_view type) {
  // The fixed timestamp "tx" differs from the other builders' values, so an openedAt of "tx" shows
  // that a segment starts at such an entry.
  return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) +
         R"(","parentId":")" + std::string(parent) + R"(","timestamp":"tx"})" + "\n";
}

// Parent, kept id and summary are written even when empty, so the cases for a compaction lacking
// one of those keys spell out their JSON by hand. The timestamp is "tc", which turns up as
// closedAt of the segment it ends and as openedAt of one that starts at the compaction itself.
std::string compaction(std::string_view id, std::string_view parent, std::string_view kept,
                       std::string_view summary = "sum") {
  return R"({"type":"compaction","id":")" + std::string(id) + R"(","parentId":")" +
         std::string(parent) + R"(","firstKeptEntryId":")" + std::string(kept) +
         R"(","summary":")" + std::string(summary) + R"(","timestamp":"tc"})" + "\n";
}

// The id matches the session id that request() passes. The header is not an entry: it has no part
// in sourceEntryCount.
const std::string kHeader = R"({"type":"session","version":3,"id":"s1"})"
                            "\n";

PiSegmentRequest request(std::vector<ConversationSegmentTurn> turns = {}) {
  return PiSegmentRequest{"j1", "t1", 2, "s1", std::move(turns)};
}

// No turns are passed, so "ok" means only that a manifest was built; it says nothing about which
// entries or segments it holds.
std::string message_of(const std::string& text) {
  auto built = build_pi_segments_from_text(text, request());
  return built ? std::string("ok") : built.error();
}

TEST(PiSegmenter, WorkedExample) {
  // The compaction's parent m4 ends segment 1, and its kept entry m3 starts segment 2. T2 (m3, m4)
  // therefore lies in both, and each segment counts two turns: T1 and T2, then T2 and T3. The
  // entry count of 7 is six messages plus the compaction.
  const std::string text = kHeader + msg("m1", "", "user", "t1") + msg("m2", "m1", "assistant") +
                           msg("m3", "m2", "user", "t3") + msg("m4", "m3", "assistant") +
                           compaction("c1", "m4", "m3") + msg("m5", "c1", "user") +
                           msg("m6", "m5", "assistant");
  auto built = build_pi_segments_from_text(
      text, request({{"T1", "m1", "m2"}, {"T2", "m3", "m4"}, {"T3", "m5", "m6"}}));
  ASSERT_TRUE(built) << built.error();
  // Comparing the dump also pins the key order and which keys are absent: the current segment has
  // no closedAt, compactionEntryId, retainedTailFromEntryId or summaryHead.
  EXPECT_EQ(built->dump(),
            R"({"generation":2,"journeyId":"j1","piSessionId":"s1","schemaVersion":"1.0.0",)"
            R"("segments":[{"closedAt":"tc","compactionEntryId":"c1","firstTurnId":"T1",)"
            R"("lastTurnId":"T2","openedAt":"t1","retainedTailFromEntryId":"m3","segment":1,)"
            R"("segmentId":"segment-1","sourceFromEntryId":"m1","sourceThroughEntryId":"m4",)"
            R"("status":"closed","summaryHead":"sum","turnCount":2},{"firstTurnId":"T2",)"
            R"("lastTurnId":"T3","openedAt":"t3","segment":2,"segmentId":"segment-2",)"
            R"("sourceFromEntryId":"m3","sourceThroughEntryId":"m6","status":"current",)"
            R"("turnCount":2}],"sourceEntryCount":7,"threadId":"t1"})");
}

// The segments of a session, in order, as "from..through[turns]" and, for a closed one,
// "/compaction>tail".
std::string segments_of(const std::string& text, std::vector<ConversationSegmentTurn> turns) {
  // Turns whose entries are not in the text are left out without a refusal, which lets one list of
  // three turns serve sessions that hold only one or two of them.
  auto built = build_pi_segments_from_text(text, request(std::move(turns)));
  if (!built) return built.error();
  std::string out;
  for (const json& seg : (*built)["segments"]) {
    if (!out.empty()) out += " ";
    // value() supplies "" for an absent key, so a segment without turns prints as "[-]".
    out += seg.value("sourceFromEntryId", "") + ".." + seg.value("sourceThroughEntryId", "") + "[" +
           seg.value("firstTurnId", "") + "-" + seg.value("lastTurnId", "") + "]";
    out += "@" + seg.value("openedAt", "");
    if (seg["status"] == "closed") {
      // These keys are read with [] on a const object, which requires them to exist; they are
      // looked up only once the status says closed.
      out += "/" + seg["compactionEntryId"].get<std::string>() + ">" +
             seg["retainedTailFromEntryId"].get<std::string>();
    }
  }
  return out;
}

// Pi 1.10 stores the compaction's own id when it keeps nothing, and may start the kept
// tail at an entry that carries no message.
TEST(PiSegmenter, TailsPiWritesBesidesAMessage) {
  const std::string turn1 = msg("m1", "", "user", "t1") + msg("m2", "m1", "assistant", "t2");
  const std::vector<ConversationSegmentTurn> turns = {
      {"T1", "m1", "m2"}, {"T2", "m3", "m4"}, {"T3", "m5", "m6"}};
  // Keeping nothing: the next segment starts at the compaction and shares no turn.
  EXPECT_EQ(segments_of(kHeader + turn1 + compaction("c1", "m2", "c1") + msg("m3", "c1", "user") +
                            msg("m4", "m3", "assistant"),
                        turns),
            "m1..m2[T1-T1]@t1/c1>c1 c1..m4[T2-T2]@tc");
  // ... also when the compaction is the last entry.
  EXPECT_EQ(segments_of(kHeader + turn1 + compaction("c1", "m2", "c1"), turns),
            "m1..m2[T1-T1]@t1/c1>c1 c1..c1[-]@tc");
  // A tail from a thinking level change: its turn is kept in the next segment too.
  EXPECT_EQ(segments_of(kHeader + turn1 + entry("tl", "m2", "thinking_level_change") +
                            msg("m3", "tl", "user") + msg("m4", "m3", "assistant") +
                            compaction("c1", "m4", "tl") + msg("m5", "c1", "user") +
                            msg("m6", "m5", "assistant"),
                        turns),
            "m1..m4[T1-T2]@t1/c1>tl tl..m6[T2-T3]@tx");
  // Both in one session, the one that keeps nothing second.
  EXPECT_EQ(segments_of(kHeader + turn1 + entry("mc", "m2", "model_change") +
                            msg("m3", "mc", "user") + msg("m4", "m3", "assistant") +
                            compaction("c1", "m4", "mc") + compaction("c2", "c1", "c2") +
                            msg("m5", "c2", "user") + msg("m6", "m5", "assistant"),
                        turns),
            "m1..m4[T1-T2]@t1/c1>mc mc..c1[T2-T2]@tx/c2>c2 c2..m6[T3-T3]@tc");
}

// Even without entries there is one segment, but it carries no source ids, turn ids or openedAt.
TEST(PiSegmenter, HeaderOnlyIsOneEmptyCurrentSegment) {
  auto built = build_pi_segments_from_text(kHeader, request());
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["sourceEntryCount"], 0);
  EXPECT_EQ((*built)["segments"].dump(),
            R"([{"segment":1,"segmentId":"segment-1","status":"current","turnCount":0}])");
}

TEST(PiSegmenter, Refusals) {
  const std::string a = msg("a", "", "user");
  const std::string b = msg("b", "a", "assistant");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::string many;
  // A chain of 256 compactions, one above the bound: c0 hangs from b, each later one from its
  // predecessor, and all keep the tail from a.
  for (int i = 0; i < 256; ++i) {
    many += compaction("c" + std::to_string(i), i == 0 ? "b" : "c" + std::to_string(i - 1), "a");
  }
  // Cutting the chain at its last line start drops c255 and leaves exactly 255 checkpoints, the
  // highest count accepted. The abandoned-branch case repeats the unresolved tail "zz", but the
  // last entry d hangs from a, so the active branch is a, d and the compaction off it is not
  // judged. In the UTF-8 case, C3 announces a continuation byte and 28 is not one.
  const std::vector<Case> cases = {
      {"no ids at all", "{\"type\":\"message\"}\n",
       "Pi Segment source contains missing or duplicate entry ids."},
      // Passed over as Pi's own loader passes them over.
      {"blank line", a + "\n" + b, "ok"},
      {"blank last line", a + b + "\n", "ok"},
      {"damaged line", a + "{\"type\":\"mess\n" + b, "ok"},
      {"last line without LF", a + b.substr(0, b.size() - 1), "ok"},
      {"unterminated partial last line", a + b + "{\"type\":\"mess", "ok"},
      {"a whole line not UTF-8", a + "{\"id\":\"\xC3\x28\"}\n", "ok"},
      {"tail is a tool result", a + msg("r", "a", "toolResult") + compaction("c", "r", "r"),
       "Pi compaction checkpoint is structurally invalid."},
      {"tail after the parent", a + b + compaction("c", "b", "d") + msg("d", "c", "user"),
       "Pi compaction checkpoint is structurally invalid."},
      {"compaction naming itself (Pi keeps nothing)", a + b + compaction("c", "b", "c"), "ok"},
      {"tail is a thinking level change",
       a + b + entry("tl", "b", "thinking_level_change") + msg("d", "tl", "user") +
           compaction("c", "d", "tl"),
       "ok"},
      {"tail is an earlier compaction",
       a + b + compaction("c1", "b", "a") + msg("d", "c1", "user") + compaction("c2", "d", "c1"),
       "Pi compaction checkpoint is structurally invalid."},
      {"tail names a later compaction",
       a + b + compaction("c1", "b", "c2") + compaction("c2", "c1", "c2"),
       "Pi compaction checkpoint is structurally invalid."},
      {"tail off the branch", a + b + compaction("c", "b", "zz"),
       "Pi compaction retained tail does not resolve."},
      {"no retained tail",
       a + R"({"type":"compaction","id":"c","parentId":"a"})"
           "\n",
       "Pi compaction has no retained-tail authority."},
      {"no parent",
       a +
           R"({"type":"compaction","id":"c","firstKeptEntryId":"a"})"
           "\n" +
           msg("d", "c", "user"),
       "Pi compaction has no exact parent."},
      {"custom message tail",
       a +
           R"({"type":"custom_message","id":"k","parentId":"a"})"
           "\n" +
           compaction("c", "k", "k"),
       "ok"},
      {"255 checkpoints", a + b + many.substr(0, many.rfind("{\"type\"")), "ok"},
      {"256 checkpoints", a + b + many, "Pi Segment checkpoint count exceeds its bound."},
      {"abandoned branch's compaction", a + b + compaction("c", "b", "zz") + msg("d", "a", "user"),
       "ok"},
  };
  // The name is printed on a mismatch, and EXPECT lets the remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(message_of(kHeader + c.text), c.expected) << c.name;
}

TEST(PiSegmenter, SummaryHeadCountsUtf16Units) {
  EXPECT_EQ(pi_summary_head(std::string(400, 'a')).size(), 400u);
  // The emoji is four bytes in UTF-8 but two UTF-16 units, so 399 + 2 = 401 exceeds 400 and it is
  // dropped whole, not split into half a surrogate pair.
  EXPECT_EQ(pi_summary_head(std::string(399, 'a') + "\xF0\x9F\x98\x80"), std::string(399, 'a'));
  EXPECT_EQ(pi_summary_head(""), "");
}

}  // namespace
}  // namespace tesselin::transcripts
