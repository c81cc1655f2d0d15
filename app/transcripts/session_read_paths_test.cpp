// The readers' way from the end against the forward reader, on every kind of file they
// tell apart: the same answers, refusals included, and Pi's own files never turned back.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transcripts/pi_context_stats.h"
#include "transcripts/pi_transcript.h"
#include "transcripts/session_source.h"
#include "transcripts/testing/read_paths.h"
#include "transcripts/testing/session_lines.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using for_testing::line;
using for_testing::message;
using for_testing::said;

// An assistant message with the model and token total that the context statistics report, so that
// a test can tell one answer from another by its total.
json answered(std::string_view text, std::string_view stop, std::uint64_t total) {
  json body = said("assistant", text, stop);
  body["provider"] = "p";
  body["model"] = "m";
  body["usage"] = {{"totalTokens", total}};
  return body;
}

// Only the body of a compaction; its id, parent and type are given to line() where it is used.
// `kept` is not checked against anything, which lets the cases name an entry that is missing,
// comes later or is the compaction itself.
json compaction(std::string_view kept, std::string_view summary = "Summary") {
  return json{{"firstKeptEntryId", kept}, {"summary", summary}, {"timestamp", "tk"}};
}

// Ends in a line feed, so entries can be appended directly, and its size is the offset at which
// the entries of a generated conversation begin.
const std::string kHeader = R"({"type":"session","version":3,"id":"s1","cwd":"/"})"
                            "\n";

// A conversation of `turns` turns with a compaction every `every` turns, each keeping
// the turn before it, a tool call in every third turn, a companion context message on
// every user entry, and a picture now and then: many blocks' worth when `turns` is large.
std::string chaptered(int turns, int every) {
  std::string text = kHeader + line("m0", "", json{{"provider", "p"}}, "model_change") +
                     message("sys", "m0", json{{"role", "system"}, {"content", ""}});
  // The id the next entry hangs from. It has to move on after each entry that continues the chain;
  // otherwise the next one would start a side branch.
  std::string parent = "sys";
  std::string kept;
  for (int t = 0; t < turns; ++t) {
    const std::string n = std::to_string(t);
    // Zero to six spaces at the end of the question vary the line lengths from turn to turn, so
    // the lines do not fall into a regular spacing.
    text += message("u" + n, parent, said("user", "Question " + n + std::string(t % 7, ' ')));
    text +=
        line("ctx" + n, "u" + n,
             json{{"customType", "ostrel-context"},
                  {"content", t % 2 == 0 ? "=== ostrel context \xC2\xB7 sign \xE2\x97\x87 writer"
                                         : "=== ostrel context"}},
             "custom_message");
    parent = "ctx" + n;
    // In turns 0, 3, 6 and so on the answer comes after a call and its result, so the chain there
    // runs u, ctx, a with an x, r, a. Other turns go straight from ctx to a.
    if (t % 3 == 0) {
      json call = said("assistant", "Looking.", "toolUse");
      call["content"].push_back({{"type", "toolCall"},
                                 {"id", "c" + n},
                                 {"name", "bash"},
                                 {"arguments", {{"command", "ls"}}}});
      text += message("a" + n + "x", parent, call);
      // The result grows with the turn, from 3000 characters in turn 0 to 8970 in turn 597 of a
      // conversation of 600.
      json result = said("toolResult", std::string(3000 + t * 10, 'r'));
      result["toolCallId"] = "c" + n;
      // Reached only inside the tool turns, and as each multiple of nine is also one of three,
      // each ninth turn has its picture of 9000 characters.
      if (t % 9 == 0) {
        result["content"].push_back({{"type", "image"}, {"data", std::string(9000, 'A')}});
      }
      text += message("r" + n, "a" + n + "x", result);
      parent = "r" + n;
    }
    // Each answer has a total of its own, 100 in turn 0 and 107 in turn 7, so statistics taken
    // from the wrong turn would differ. Every fifth turn, from turn 4 on, stops for length instead
    // of ending normally.
    text +=
        message("a" + n, parent, answered("Answer " + n, t % 5 == 4 ? "length" : "stop", 100 + t));
    parent = "a" + n;
    // True in the last turn of each group: with `every` at 4 in a conversation of 12 turns, these
    // are turns 3, 7 and 11. The last turn then ends in a compaction, which becomes the leaf. With
    // `every` above the number of turns there is no compaction at all.
    if (t % every == every - 1) {
      // `kept` still names the question of the turn before, since it is updated only below: the
      // compaction after turn 3 keeps from u2. The fallback to u0 serves a compaction in the very
      // first turn, when no earlier question exists.
      text +=
          line("k" + n, parent, compaction(kept.empty() ? "u0" : kept, "Goal " + n), "compaction");
      parent = "k" + n;
    }
    // Must stay after the compaction above; set earlier, each compaction would keep only its own
    // turn.
    kept = "u" + n;
  }
  return text;
}

// There is no expected result here: the test compares the ways of reading with each other, so a
// case needs only a name for the failure message and the file's text.
struct Case {
  std::string name;
  std::string text;
};

// The cases run from ordinary conversations to files whose parent links do not form one chain to a
// root. In the cycle of two, x names y and y names x, so following parents alone would not end. In
// the case of an id repeated far from the end, u1 stands right after the header and comes back as
// the question of turn 1, with 48 more turns after it, so a reader coming from the end meets the
// second long before the first.
std::vector<Case> cases() {
  const std::string u1 = message("u1", "", said("user", "one"));
  // Its parent is u1, so the cases that use a1 put u1 before it. Together they are the shortest
  // complete turn, and many cases add a single oddity to them.
  const std::string a1 = message("a1", "u1", answered("first", "stop", 10));
  return {
      {"empty", ""},
      {"only the header", kHeader},
      {"one turn", kHeader + u1 + a1},
      {"waiting for its answer", kHeader + u1},
      {"a long chaptered conversation", chaptered(600, 40)},
      {"a short chaptered conversation", chaptered(12, 4)},
      {"no compaction", chaptered(30, 1000)},
      {"a parent written after its child",
       kHeader + message("b", "a", said("assistant", "B", "stop")) +
           message("a", "", said("user", "A")) + message("c", "b", said("user", "C"))},
      {"an abandoned branch", kHeader + u1 + a1 + message("u2", "a1", said("user", "two")) +
                                  message("u3", "a1", said("user", "three"))},
      {"a repeated id", kHeader + u1 + u1},
      {"a repeated id far from the end", kHeader + u1 + chaptered(50, 10).substr(kHeader.size())},
      {"a missing parent", kHeader + message("x", "gone", said("user", "x"))},
      {"its own parent", kHeader + message("x", "x", said("user", "x"))},
      {"a cycle of two",
       kHeader + message("x", "y", said("user", "x")) + message("y", "x", said("user", "y"))},
      {"a line that is not JSON", kHeader + u1 + "{\"id\":\n" + a1},
      {"a blank line", kHeader + u1 + "\n" + a1},
      {"an unfinished last line", kHeader + u1 + a1 + R"({"type":"message","id":"u2)"},
      {"a last line without LF", kHeader + u1 + a1.substr(0, a1.size() - 1)},
      {"CR LF endings", kHeader + u1.substr(0, u1.size() - 1) + "\r\n" + a1},
      {"lines that are no entries", kHeader + "42\n" +
                                        R"({"type":"note"})"
                                        "\n" +
                                        u1 + kHeader + "[1,2]\n" + a1},
      {"context edits",
       kHeader + u1 + a1 +
           line("x1", "a1", json{{"targetId", "a1"}, {"replacement", nullptr}}, "context_edit") +
           line("x2", "x1", json{{"targetId", "u1"}, {"replacement", {{"content", "new"}}}},
                "context_edit") +
           message("u2", "x2", said("user", "two"))},
      {"a kept entry off the branch",
       kHeader + u1 + a1 + line("k1", "a1", compaction("gone"), "compaction")},
      {"a compaction that keeps nothing", kHeader + u1 + a1 +
                                              line("k1", "a1", compaction("k1"), "compaction") +
                                              message("u2", "k1", said("user", "two"))},
      {"a kept entry below its compaction", kHeader + u1 + a1 +
                                                line("k1", "a1", compaction("u2"), "compaction") +
                                                message("u2", "k1", said("user", "two"))},
      {"a kept entry below its compaction, in an earlier chapter",
       kHeader + u1 + a1 + line("k1", "a1", compaction("u2"), "compaction") +
           message("u2", "k1", said("user", "two")) +
           message("a2", "u2", answered("second", "stop", 20)) +
           message("u3", "a2", said("user", "three")) +
           message("a3", "u3", answered("third", "stop", 30)) +
           line("k2", "a3", compaction("u3"), "compaction") +
           message("u4", "k2", said("user", "four"))},
      {"a kept tool result", kHeader + u1 + message("r1", "u1", said("toolResult", "out")) +
                                 message("a1", "r1", answered("done", "stop", 5)) +
                                 line("k1", "a1", compaction("r1"), "compaction")},
      {"a compaction first", kHeader + line("k0", "", compaction("k0"), "compaction") + u1},
      {"the leaf is a compaction",
       kHeader + u1 + a1 + line("k1", "a1", compaction("u1"), "compaction")},
      {"a persona over a system message",
       kHeader + u1 + message("sys", "u1", json{{"role", "system"}, {"content", ""}}) +
           line("ctx", "sys",
                json{{"customType", "ostrel-context"},
                     {"content", "=== ostrel context \xC2\xB7 sign \xE2\x97\x87 writer"}},
                "custom_message")},
      {"an aborted answer and an error",
       kHeader + u1 + message("a1", "u1", answered("partial", "aborted", 50)) +
           message("u2", "a1", said("user", "again")) +
           message("a2", "u2", answered("oops", "error", 60))},
      {"usage without a model", kHeader + u1 +
                                    message("a1", "u1",
                                            json{{"role", "assistant"},
                                                 {"content", json::array()},
                                                 {"usage", {{"input", 3}, {"output", 4}}},
                                                 {"stopReason", "stop"}})},
      {"lone surrogates and a long number",
       kHeader +
           R"({"type":"message","id":"u1","parentId":null,"n":123456789012345678901234567890,"message":{"role":"user","content":"x\udc00"}})"
           "\n" +
           message("a1", "u1", answered("ok", "stop", 1))},
      {"an id that is not a string", kHeader +
                                         R"({"type":"message","id":7,"message":{"role":"user"}})"
                                         "\n" +
                                         u1},
      {"no ids at all", kHeader + R"({"type":"message","message":{"role":"user","content":"x"}})"
                                  "\n"},
      {"a key written twice", kHeader + u1 +
                                  R"({"type":"message","id":"a1","id":"a2","parentId":"u1"})"
                                  "\n"},
      {"a key written twice deep inside",
       kHeader + u1 +
           R"({"type":"message","id":"a1","parentId":"u1","message":{"role":"assistant","content":[{"type":"text","type":"text"}]}})"
           "\n"},
  };
}

TEST(SessionReadPaths, FromTheEndAnswersAsTheForwardReader) {
  // Each difference is reported on its own and the loop goes on, so one run shows all the cases
  // that disagree.
  for (const Case& c : cases()) {
    for (const std::string& difference : for_testing::read_path_differences(c.text)) {
      ADD_FAILURE() << c.name << ": " << difference;
    }
  }
}

// A line of 32 MiB (a pasted picture) is read; one byte more and the file is refused, as
// forward, by every reader.
TEST(SessionReadPaths, TheLongestLineIsReadAndOneByteMoreIsNot) {
  const std::string u1 = message("u1", "", said("user", "one"));
  // The long line is put together by hand because its exact length matters. The picture is only
  // filler under "pad"; the entry has no message.
  const std::string head = R"({"type":"message","id":"img","parentId":"u1","pad":")";
  const std::string tail = "\"}";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    // The bound is on the line without its line feed. The head is 52 bytes and the tail 2, so the
    // filler is 33,554,432 - 54 = 33,554,378 bytes, or one more in the second round.
    const std::size_t pad = (32u << 20) - head.size() - tail.size() + extra;
    // The long line stands between the question and the answer and is the answer's parent, so
    // neither direction of reading can reach the whole branch without it.
    const std::string text = kHeader + u1 + head + std::string(pad, 'A') + tail + "\n" +
                             message("a1", "img", answered("seen", "stop", 9));
    // Both ways are named outright, so the limit is held for each of them and not only for the one
    // a reader would pick.
    for (const auto path : {SessionReadPath::fastest, SessionReadPath::forward}) {
      TextSessionSource source(text);
      auto summary = inspect_pi_transcript_source(source, PiTranscriptScope::current_segment,
                                                  PiTranscriptDetail::view, {}, path);
      // A second source over the same text, so that the statistics do not depend on what the first
      // reader did with its own.
      TextSessionSource again(text);
      auto stats = pi_session_context_stats_of_source(again, path);
      if (extra == 0) {
        ASSERT_TRUE(summary.has_value()) << summary.error();
        // The question, the long entry and the answer: the long line counts as a full member of
        // the branch.
        EXPECT_EQ((*summary)["activeEntryCount"], 3);
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ((*stats)["status"], "available");
      } else {
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(), kPiSessionInvalid);
        ASSERT_FALSE(stats.has_value());
        // The statistics put their own prefix before the same refusal the transcript gives, so the
        // two messages differ only in that.
        EXPECT_EQ(stats.error(),
                  std::string(kContextStatsUnreadablePrefix) + std::string(kPiSessionInvalid));
      }
    }
  }
}

// The files the real Pi wrote, and the long generated one: read from the end all the way.
TEST(SessionReadPaths, PiOwnFilesNeverTurnBack) {
  const fs::path folder = fs::path(TESSELIN_SOURCE_DIR) / "tests" / "fixtures" / "sessions";
  // The generated conversations go first, one with 15 compactions and one with none, so the test
  // also covers a long file beside the stored ones.
  std::vector<std::string> texts = {chaptered(600, 40), chaptered(30, 1000)};
  for (const auto& file : fs::directory_iterator(folder)) {
    if (file.path().extension() != ".jsonl") continue;
    // Read as binary, so that line endings reach the readers exactly as they are stored.
    std::ifstream in(file.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  // Two texts are generated above, so at least three must have come from the folder. Without this
  // check a folder with no matching files would let the test pass on the generated ones alone.
  ASSERT_GT(texts.size(), 4u);
  for (const std::string& text : texts) {
    // Taken anew for each text, because the count is shared with whatever ran earlier in the
    // process; only a change during this text matters.
    const std::size_t before = for_testing::forward_readings();
    EXPECT_TRUE(for_testing::read_path_differences(text).empty());
    // Equal answers are not enough here: a reader that gave up and started again from the front
    // could still answer correctly, and only the count would show it.
    EXPECT_EQ(for_testing::forward_readings(), before);
  }
}

}  // namespace
}  // namespace tesselin::transcripts
