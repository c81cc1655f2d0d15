#include "transcripts/pi_segmenter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesselin::transcripts {
namespace {

using nlohmann::json;

std::string msg(std::string_view id, std::string_view parent, std::string_view role,
                std::string_view ts = "") {
  std::string line = R"({"type":"message","id":")" + std::string(id) + "\"";
  if (!parent.empty()) line += R"(,"parentId":")" + std::string(parent) + "\"";
  if (!ts.empty()) line += R"(,"timestamp":")" + std::string(ts) + "\"";
  return line + R"(,"message":{"role":")" + std::string(role) + R"(","content":"x"}})" + "\n";
}

std::string compaction(std::string_view id, std::string_view parent, std::string_view kept,
                       std::string_view summary = "sum") {
  return R"({"type":"compaction","id":")" + std::string(id) + R"(","parentId":")" +
         std::string(parent) + R"(","firstKeptEntryId":")" + std::string(kept) +
         R"(","summary":")" + std::string(summary) + R"(","timestamp":"tc"})" + "\n";
}

const std::string kHeader = R"({"type":"session","version":3,"id":"s1"})"
                            "\n";

PiSegmentRequest request(std::vector<ConversationSegmentTurn> turns = {}) {
  return PiSegmentRequest{"j1", "t1", 2, "s1", std::move(turns)};
}

std::string message_of(const std::string& text) {
  auto built = build_pi_segments_from_text(text, request());
  return built ? std::string("ok") : built.error();
}

TEST(PiSegmenter, WorkedExample) {
  const std::string text = kHeader + msg("m1", "", "user", "t1") + msg("m2", "m1", "assistant") +
                           msg("m3", "m2", "user", "t3") + msg("m4", "m3", "assistant") +
                           compaction("c1", "m4", "m3") + msg("m5", "c1", "user") +
                           msg("m6", "m5", "assistant");
  auto built = build_pi_segments_from_text(
      text, request({{"T1", "m1", "m2"}, {"T2", "m3", "m4"}, {"T3", "m5", "m6"}}));
  ASSERT_TRUE(built) << built.error();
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
  for (int i = 0; i < 256; ++i) {
    many += compaction("c" + std::to_string(i), i == 0 ? "b" : "c" + std::to_string(i - 1), "a");
  }
  const std::vector<Case> cases = {
      {"no ids at all", "{\"type\":\"message\"}\n",
       "Pi Segment source contains missing or duplicate entry ids."},
      {"blank line", a + "\n" + b, "Pi Segment source JSONL is invalid."},
      {"blank last line", a + b + "\n", "Pi Segment source JSONL is invalid."},
      {"last line without LF", a + b.substr(0, b.size() - 1), "ok"},
      {"unterminated partial last line", a + b + "{\"type\":\"mess", "ok"},
      {"not UTF-8", a + "{\"id\":\"\xC3\x28\"}\n", "Could not read Pi Segment source."},
      {"tail is a tool result", a + msg("r", "a", "toolResult") + compaction("c", "r", "r"),
       "Pi compaction checkpoint is structurally invalid."},
      {"tail after the parent", a + b + compaction("c", "b", "d") + msg("d", "c", "user"),
       "Pi compaction checkpoint is structurally invalid."},
      {"compaction naming itself (Pi keeps nothing)", a + b + compaction("c", "b", "c"),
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
  for (const Case& c : cases) EXPECT_EQ(message_of(kHeader + c.text), c.expected) << c.name;
}

TEST(PiSegmenter, SummaryHeadCountsUtf16Units) {
  EXPECT_EQ(pi_summary_head(std::string(400, 'a')).size(), 400u);
  EXPECT_EQ(pi_summary_head(std::string(399, 'a') + "\xF0\x9F\x98\x80"), std::string(399, 'a'));
  EXPECT_EQ(pi_summary_head(""), "");
}

}  // namespace
}  // namespace tesselin::transcripts
