/*
 * Checks how a Pi session, JSON lines linked by parent ids, becomes completed turns and an
 * inspection summary. Sessions are built as strings from one header and small line helpers, and
 * most are written to a temporary file. The turn tests run a parsed branch through the collector,
 * and the first also demands the same JSON from the loader that reads the file. The fixture tests
 * go through inspect, which folds a refusal into an error object, then compare windows, chapters,
 * context edits and detail levels. Padding a session with filler lines shows that the answer does
 * not depend on where entries lie in the file.
 */
#include "transcripts/pi_transcript.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"
#include "transcripts/testing/session_lines.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Has the same shape as the object inspect returns on failure, so a refusal can be compared with
// one EXPECT_EQ.
nlohmann::json refusal(std::string_view message) { return nlohmann::json{{"error", message}}; }

using for_testing::line;
using for_testing::message;
using for_testing::said;

// Ends in a line feed so that entry lines can be appended directly. Alone it is a session with no
// entries.
const std::string kHeader = R"({"type":"session","version":3,"id":"s1","cwd":"/"})"
                            "\n";

// A parse failure is recorded without ending the test, and the caller then gets an empty branch,
// so its own expectations fail as well instead of reading a missing value.
std::vector<PiSessionEntry> branch_of(const std::string& text) {
  auto branch = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::light);
  EXPECT_TRUE(branch.has_value());
  return branch ? *branch : std::vector<PiSessionEntry>();
}

// Runs each case twice, once from the parsed branch in memory and once from the file, so the two
// ways of finding turns cannot drift apart.
TEST(PiTranscript, CompletedTurns) {
  struct Case {
    std::string name;
    std::string session;
    json turns;  // [userEntryId, assistantEntryId, assistantText, entryCount] each
  };
  // In the first case toolUse does not finish the turn, so both answers are trimmed and joined by
  // a blank line, and a2 as fourth entry gives the count 4. In the second, "partial" disappears
  // with u1, and "length" finishes a turn just as "stop" does. In the last, m, u1, c and a1 make
  // 4, although the text has five lines after the header.
  const std::vector<Case> cases = {
      {"tool call inside a turn",
       message("u1", "", said("user", "Look it up.")) +
           message("a1", "u1", said("assistant", " Let me look.\n", "toolUse")) +
           message("r1", "a1", said("toolResult", "result text")) +
           message("a2", "r1", said("assistant", "Done.", "stop")),
       json::array({json::array({"u1", "a2", "Let me look.\n\nDone.", 4})})},
      {"an error leaves the turn open and the next user entry drops it",
       message("u1", "", said("user", "First")) +
           message("a1", "u1", said("assistant", "partial", "error")) +
           message("u2", "a1", said("user", "Second")) +
           message("a2", "u2", said("assistant", "Answer", "length")),
       json::array({json::array({"u2", "a2", "Answer", 4})})},
      {"a blank user entry closes without a turn; an assistant first is passed over",
       message("a0", "", said("assistant", "hello", "stop")) +
           message("u1", "a0", said("user", "   ")) +
           message("a1", "u1", said("assistant", "ignored", "stop")) +
           message("a2", "a1", said("assistant", "after close", "stop")),
       json::array()},
      {"every branch entry counts, and the system message is no entry",
       line("m", "", json{{"provider", "p"}}, "model_change") +
           message("sys", "m", json{{"role", "system"}, {"content", ""}}) +
           message("u1", "sys", said("user", "Hi")) +
           line("c", "u1", json{{"customType", "x"}, {"content", "ctx"}}, "custom_message") +
           message("a1", "c", said("assistant", "Hello", "stop")),
       json::array({json::array({"u1", "a1", "Hello", 4})})},
  };
  // The cases share one folder and one file name, so each write replaces the session of the case
  // before it.
  TempFolder folder;
  for (const Case& c : cases) {
    json got = json::array();
    const auto turns = collect_completed_pi_turns(branch_of(kHeader + c.session));
    // The load streams the file and keeps only what the turns take: the same answer.
    write_text(folder / "s.jsonl", kHeader + c.session);
    // The file is opened again after each write, so the loader starts on the current case's text.
    auto file = platform::ReadOnlyFile::open(folder / "s.jsonl");
    ASSERT_TRUE(file.has_value());
    auto loaded = load_dedicated_pi_transcript(*file);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
    EXPECT_EQ(*loaded, pi_transcript_turns_json(turns)) << c.name;
    for (const PiTranscriptTurn& turn : turns) {
      got.push_back(json::array(
          {turn.user_entry_id, turn.assistant_entry_id, turn.assistant_text, turn.entry_count}));
      // The expected times are "t-" and the entry id, which shows that the start comes from the
      // user entry and the commit from the answer that finished the turn, not from an entry
      // between them.
      EXPECT_EQ(turn.started_at, "t-" + turn.user_entry_id) << c.name;
      EXPECT_EQ(turn.committed_at, "t-" + turn.assistant_entry_id) << c.name;
    }
    EXPECT_EQ(got, c.turns) << c.name;
  }
}

// The bracketed first line marks the envelope and the text after "User request:" is the request.
// The context in between must not reach user_text, and the spaces and line feed around "fix it"
// are trimmed.
TEST(PiTranscript, TurnReadsTheRequestOutOfItsEnvelope) {
  const std::string session =
      kHeader +
      message("u1", "",
              said("user", "[Tesselin Journey authority]\nctx\n\nUser request:\n fix it \n")) +
      message("a1", "u1", said("assistant", "Fixed.", "stop"));
  const auto turns = collect_completed_pi_turns(branch_of(session));
  // Stops the test here on a wrong count, since the next lines index the first turn.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].user_text, "fix it");
  EXPECT_EQ(turns[0].user_prompt_envelope, "tesselin");
}

// GoogleTest builds a new fixture object for each test, so a session file left by one test is
// never seen by another.
class PiTranscriptInspection : public ::testing::Test {
 protected:
  // Overwrites the one session file on each call and opens it afresh, so a test can inspect
  // several sessions in a row. A refusal comes back as an object with the single key "error",
  // which is why tests look for that key before they trust the summary.
  json inspect(const std::string& text, PiTranscriptScope scope,
               PiTranscriptDetail detail = PiTranscriptDetail::full) {
    write_text(path_, text);
    auto file = platform::ReadOnlyFile::open(path_);
    EXPECT_TRUE(file.has_value());
    auto summary = inspect_dedicated_pi_transcript(*file, path_, scope, detail);
    if (!summary) return json{{"error", summary.error()}};
    return *summary;
  }

  TempFolder folder_;
  // Initialised from folder_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path path_ = folder_ / "s.jsonl";
};

// Two chapters closed by compactions, then a user entry with its companion context and no
// answer yet.
const std::string kChaptered =
    kHeader + message("u1", "", said("user", "one")) +
    message("a1", "u1", said("assistant", "first", "stop")) +
    line("k1", "a1",
         json{{"firstKeptEntryId", "a1"}, {"summary", "Summary one"}, {"timestamp", "tk1"}},
         "compaction") +
    message("u2", "k1", said("user", "two")) +
    message("a2", "u2", said("assistant", "second", "stop")) +
    line("mc", "a2", json{{"provider", "p"}}, "model_change") +
    line("k2", "mc", json{{"firstKeptEntryId", "mc"}, {"timestamp", ""}}, "compaction") +
    message("u3", "k2", said("user", "[Other Journey authority]\nthree")) +
    line("ctx", "u3",
         json{{"customType", "ostrel-context"},
              {"content", "=== ostrel context · sign \xE2\x97\x87 writer\nmore"}},
         "custom_message") +
    message("t3", "ctx",
            json{{"role", "toolResult"},
                 {"toolCallId", "c1"},
                 {"toolName", "bash"},
                 {"isError", true},
                 {"content",
                  json::array({{{"type", "text"}, {"text", " out "}, {"b", 1}, {"a", 2}}})}});

// The branch is u1, a1, k1, u2, a2, mc, k2, u3, ctx and t3, ten entries with t3 as the leaf. The
// last compaction k2 keeps mc, so the window runs from there.
TEST_F(PiTranscriptInspection, CurrentSegmentWindow) {
  const json summary = inspect(kChaptered, PiTranscriptScope::current_segment);
  ASSERT_FALSE(summary.contains("error")) << summary.dump();
  EXPECT_EQ(summary["leafEntryId"], "t3");
  EXPECT_EQ(summary["activeEntryCount"], 10);
  EXPECT_EQ(summary["compactionCount"], 2);
  EXPECT_EQ(summary["leafIsCompaction"], false);
  // The second compaction kept a model change: its chapter starts at the next message.
  EXPECT_EQ(summary["chapterClosures"],
            json::parse(R"([{"firstKeptEntryId":"a1","summaryHead":"Summary one","closedAt":"tk1"},
                            {"firstKeptEntryId":"u3","summaryHead":null,"closedAt":null}])"));
  // Five entries stand before mc, but the omitted count is 4: the messages u1, a1, u2 and a2 count
  // and the compaction k1 does not.
  EXPECT_EQ(summary["window"], json::parse(R"({"scope":"current_segment","fromEntryId":"mc",
                                               "omittedEntryCount":4,"omittedChapterCount":1})"));
  // Only u3 opens with a bracketed authority line, and its name is not a known one. The plain
  // texts of u1 and u2 add nothing to the count.
  EXPECT_EQ(summary["unknownPromptEnvelopeCount"], 1);
  // After u3 come only a context message and a tool result, so no assistant answer has finished
  // its turn.
  EXPECT_EQ(summary["incompleteUserEntryId"], "u3");
  // u3 and t3 are the rows here. The model change, the compaction and the context message take
  // part in the branch but give no row of their own.
  ASSERT_EQ(summary["entries"].size(), 2u);
  const json& user = summary["entries"][0];
  EXPECT_EQ(user["entryId"], "u3");
  EXPECT_EQ(user["promptEnvelope"], "unknown");
  // The persona is read from the first line of the context message ctx, a separate entry that
  // follows u3, and is reported on the user row.
  EXPECT_EQ(user["ostrelPersona"], "writer");
  EXPECT_EQ(user["ostrelPersonaNone"], false);
  const json& tool = summary["entries"][1];
  // visibleText is trimmed while nativeContent keeps " out " with its spaces, so the two must not
  // be derived from each other.
  EXPECT_EQ(tool["visibleText"], "out");
  EXPECT_EQ(tool["isError"], true);
  EXPECT_EQ(tool["promptEnvelope"], nullptr);
  // The block was written as type, text, b, a. The JSON library keeps object keys sorted, so the
  // dump has a and b first; comparing the dumped text also pins that order.
  EXPECT_EQ(tool["nativeContent"].dump(), R"([{"a":2,"b":1,"text":" out ","type":"text"}])");
  // Turns cover the whole branch: u1 with a1 and u2 with a2 are both reported although the window
  // starts after them.
  EXPECT_EQ(summary["turns"].size(), 2u);
}

// `text` with lines that hold no entry after every LF, more than a batch of lines each
// time: every entry's place in the file lies in a batch of its own.
std::string spread(std::string_view text) {
  // One filler line is 1025 bytes, so 300 of them put about 300 KB after each line feed of the
  // session. They are valid JSON without an id, so they count neither as entries nor as damage.
  std::string filler;
  for (int i = 0; i < 300; ++i)
    filler += R"({"type":"note","pad":")" + std::string(1000, 'f') + "\"}\n";
  std::string spread;
  for (const char c : text) {
    spread += c;
    if (c == '\n') spread += filler;
  }
  return spread;
}

// The compact session is the reference: padding may move the lines but must leave every field of
// the summary as it was, in both scopes.
TEST_F(PiTranscriptInspection, SameAnswerWhereverTheLinesFallInBatches) {
  for (const PiTranscriptScope scope :
       {PiTranscriptScope::current_segment, PiTranscriptScope::complete}) {
    const json near = inspect(kChaptered, scope);
    // Without this check, two equal refusals would pass the comparison below.
    ASSERT_FALSE(near.contains("error")) << near.dump();
    EXPECT_EQ(inspect(spread(kChaptered), scope), near);
  }
  // A damaged line is passed over wherever it falls, and an unfinished last line is not
  // read yet.
  const std::string duplicate = message("u1", "", said("user", "a"));
  // The damaged line comes last here and between the two duplicates in the next check. Skipping it
  // must neither hide the repeated id u1 nor replace the duplicate refusal with another one.
  EXPECT_EQ(
      inspect(spread(kHeader + duplicate + duplicate + "{\"id\":\n"), PiTranscriptScope::complete),
      refusal(kPiSessionDuplicateId));
  EXPECT_EQ(
      inspect(spread(kHeader + duplicate + "{\"id\":\n" + duplicate), PiTranscriptScope::complete),
      refusal(kPiSessionDuplicateId));
  // The cut-off line is added after spreading, so it stays the last one and has no line feed. The
  // leaf therefore remains u1.
  EXPECT_EQ(inspect(spread(kHeader + duplicate) + R"({"type":"message","id":"u2)",
                    PiTranscriptScope::complete)["leafEntryId"],
            "u1");
}

TEST_F(PiTranscriptInspection, CompleteScopeAndWindowEdges) {
  const json complete = inspect(kChaptered, PiTranscriptScope::complete);
  EXPECT_EQ(complete["window"], json::parse(R"({"scope":"complete","fromEntryId":null,
                                                "omittedEntryCount":0,"omittedChapterCount":0})"));
  // The six rows are u1, a1, u2, a2, u3 and t3, which are the two of the current segment and the
  // four it omits.
  EXPECT_EQ(complete["entries"].size(), 6u);

  // A window that starts after the waiting user entry does not report it.
  const std::string answered_later =
      kHeader + message("u1", "", said("user", "one")) +
      line("k1", "u1", json{{"firstKeptEntryId", "x1"}}, "compaction") +
      message("x1", "k1", said("assistant", "no stop yet", "toolUse"));
  // k1 keeps x1, so the window begins after u1. The toolUse answer x1 does not finish the turn, so
  // the complete scope still reports u1 as waiting.
  EXPECT_EQ(inspect(answered_later, PiTranscriptScope::current_segment)["incompleteUserEntryId"],
            nullptr);
  EXPECT_EQ(inspect(answered_later, PiTranscriptScope::complete)["incompleteUserEntryId"], "u1");

  // A compaction whose kept entry is off the branch: the window starts at the root.
  const std::string off_branch = kHeader + message("u1", "", said("user", "one")) +
                                 line("k1", "u1", json{{"firstKeptEntryId", "gone"}}, "compaction");
  // The null here is the same value that the complete scope gives, so a reader of the window
  // cannot take "gone" for an entry to look up.
  EXPECT_EQ(inspect(off_branch, PiTranscriptScope::current_segment)["window"]["fromEntryId"],
            nullptr);

  // A parent written after its child: the branch still runs from the root.
  const std::string parent_later = kHeader + message("b", "a", said("assistant", "B", "stop")) +
                                   message("a", "", said("user", "A")) +
                                   message("c", "b", said("user", "C"));
  // The file order is b, a, c, but following parents from the leaf c gives b and then a, which
  // makes A, B, C from the root.
  json order = json::array();
  const json later = inspect(parent_later, PiTranscriptScope::complete);
  for (const json& entry : later["entries"]) {
    order.push_back(entry["visibleText"]);
  }
  EXPECT_EQ(order, json::array({"A", "B", "C"}));

  // A session with only a header is a valid answer, not a refusal: there is no leaf, the count is
  // zero and the list is an empty array rather than null.
  const json empty = inspect(kHeader, PiTranscriptScope::complete);
  EXPECT_EQ(empty["leafEntryId"], nullptr);
  EXPECT_EQ(empty["activeEntryCount"], 0);
  EXPECT_EQ(empty["entries"], json::array());
}

TEST_F(PiTranscriptInspection, RefusalsAndUnfinishedLines) {
  // Damaged lines are counted, wherever they stand; a blank one is no damage.
  for (const PiTranscriptScope scope :
       {PiTranscriptScope::current_segment, PiTranscriptScope::complete}) {
    // The cut-off object and the control byte are the two damaged lines, and the empty line
    // between the messages is not counted. Both messages survive, and a1 still finds its parent
    // u1.
    const json damaged =
        inspect(kHeader + message("u1", "", said("user", "a")) + "{\"type\":\"mess\n\n" +
                    message("a1", "u1", said("assistant", "b", "stop")) + "\x01\n",
                scope);
    EXPECT_EQ(damaged["damagedLineCount"], 2) << damaged.dump();
    EXPECT_EQ(damaged["entries"].size(), 2u);
  }
  // A clean session reports the count as 0, so the field is present and not left out.
  EXPECT_EQ(inspect(kHeader + message("u1", "", said("user", "a")),
                    PiTranscriptScope::complete)["damagedLineCount"],
            0);
  // Pi is in the middle of writing the last line: it is not read yet.
  const json unfinished =
      inspect(kHeader + message("u1", "", said("user", "a")) + R"({"type":"message","id":"u2)",
              PiTranscriptScope::complete);
  EXPECT_EQ(unfinished["leafEntryId"], "u1");

  write_text(path_, kHeader);
  const fs::path link = folder_ / "link.jsonl";
  fs::create_symlink(path_, link);
  // Opening through the link succeeds, so the refusal below comes from the inspection being given
  // a path that is a symbolic link, not from a failed open.
  auto file = platform::ReadOnlyFile::open(link);
  ASSERT_TRUE(file.has_value());
  auto refused = inspect_dedicated_pi_transcript(*file, link, PiTranscriptScope::complete);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kTranscriptUnavailable);

  // Unknown names are refused instead of falling back to a default. Only an absent detail means
  // full.
  EXPECT_EQ(pi_transcript_scope(std::string("all")).error(), kTranscriptScopeUnsupported);
  EXPECT_EQ(pi_transcript_detail(std::string("brief")).error(), kTranscriptDetailUnsupported);
  EXPECT_EQ(pi_transcript_detail(std::nullopt).value(), PiTranscriptDetail::full);
}

// The view form is the full one less what the view never reads, and nothing else.
// A session Pi recovered: the provider refused the request as too long, Pi left that
// answer out of what it sends, compacted and tried again. The chapter shows what Pi sends.
TEST_F(PiTranscriptInspection, AWindowShowsItsEntriesAsPiSendsThem) {
  // Builds an entry that changes how an earlier entry is shown: an object replaces the target's
  // content, and null drops the target from the rows.
  const auto edit = [](std::string_view id, std::string_view parent, std::string_view target,
                       json replacement) {
    return line(id, parent, json{{"targetId", target}, {"replacement", replacement}},
                "context_edit");
  };
  json refused = said("assistant", "", "error");
  refused["errorMessage"] = "400 This model's maximum context length is 128000 tokens.";
  // x1 shortens a1, and x2 removes the failed answer e2. k1 keeps u2, so the current segment
  // starts there and holds u2 and a2 only.
  const std::string session =
      kHeader + message("u1", "", said("user", "one")) +
      message("a1", "u1", said("assistant", "a long first answer", "stop")) +
      edit("x1", "a1", "a1", {{"content", "short"}}) + message("u2", "x1", said("user", "two")) +
      message("e2", "u2", refused) + edit("x2", "e2", "e2", nullptr) +
      line("k1", "x2", json{{"firstKeptEntryId", "u2"}, {"summary", "s"}}, "compaction") +
      message("a2", "k1", said("assistant", "recovered", "stop"));
  // Reduces a summary to "id:text" strings, so one comparison covers which rows are shown, their
  // order and their text.
  const auto shown = [](const json& summary) {
    json texts = json::array();
    for (const json& entry : summary["entries"]) {
      texts.push_back(entry["entryId"].get<std::string>() + ":" +
                      entry["visibleText"].get<std::string>());
    }
    return texts;
  };
  // The spread copy puts an edit and its target far apart in the file, and the edit must still
  // reach it.
  for (const std::string& text : {session, spread(session)}) {
    EXPECT_EQ(shown(inspect(text, PiTranscriptScope::current_segment)),
              json::array({"u2:two", "a2:recovered"}));
    const json complete = inspect(text, PiTranscriptScope::complete);
    EXPECT_EQ(shown(complete), json::array({"u1:one", "a1:short", "u2:two", "a2:recovered"}));
    // The edited answer's content is the edit's, as one text part.
    EXPECT_EQ(complete["entries"][1]["nativeContent"],
              json::parse(R"([{"text":"short","type":"text"}])"));
    // The turns are what was said, whatever Pi sends of it now.
    EXPECT_EQ(complete["turns"][0]["assistantText"], "a long first answer");
  }
}

// The expected view is made from the full answer by listed changes only, so a further difference
// between the two forms fails the comparison.
TEST_F(PiTranscriptInspection, ViewDetailLeavesOutOnlyWhatTheViewNeverReads) {
  const json picture = {
      {"type", "image"}, {"data", std::string(4000, 'A')}, {"mimeType", "image/png"}};
  // The content from said is an array of blocks, so the picture can be appended after the text.
  json user = said("user", "see this");
  user["content"].push_back(picture);
  // Holds one block of each kind the view treats differently: thinking with a signature, text, a
  // picture, an element that is not an object, and a tool call with a leftover partial input.
  const json answer{
      {"role", "assistant"},
      {"stopReason", "toolUse"},
      {"provider", "p"},
      {"model", "m"},
      {"content",
       json::array({{{"type", "thinking"}, {"thinking", "hmm"}, {"thinkingSignature", "s1g"}},
                    {{"type", "text"}, {"text", "Looking."}},
                    picture,
                    "not a block",
                    {{"type", "toolCall"},
                     {"id", "c1"},
                     {"name", "bash"},
                     {"arguments", {{"command", "ls"}}},
                     {"partialJson", "{\"command\""}}})}};
  json result = said("toolResult", std::string(5000, 'x'));
  result["toolCallId"] = "c1";
  result["toolName"] = "bash";
  result["isError"] = true;
  const std::string session = kHeader + message("u1", "", user) + message("a1", "u1", answer) +
                              message("r1", "a1", result) +
                              message("a2", "r1", said("assistant", "Done.", "stop"));

  const json full = inspect(session, PiTranscriptScope::complete);
  const json view = inspect(session, PiTranscriptScope::complete, PiTranscriptDetail::view);
  ASSERT_FALSE(view.contains("error")) << view.dump();
  EXPECT_EQ(full["turns"].size(), 1u);
  EXPECT_FALSE(view.contains("turns"));

  json expected = full;
  expected.erase("turns");
  json& entries = expected["entries"];
  ASSERT_EQ(entries.size(), 4u);
  // The text of the user message is already in visibleText and the picture is not carried, so no
  // block is left, yet the field stays an array.
  entries[0]["nativeContent"] = json::array();
  // Thinking loses its signature and the tool call its partialJson. The text block, the picture
  // and the bare string are gone.
  entries[1]["nativeContent"] = json::parse(R"([{"type":"thinking","thinking":"hmm"},
      {"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls"}}])");
  // A tool result gives up its 5000 characters in both fields, and nativeContent becomes null
  // here, not an empty array as in the other rows.
  entries[2]["visibleText"] = "";
  entries[2]["nativeContent"] = nullptr;
  entries[3]["nativeContent"] = json::array();
  EXPECT_EQ(view, expected);
  // These values are checked directly because the expected object is derived from the full answer,
  // where a shared mistake would go unnoticed.
  EXPECT_EQ(view["entries"][2]["toolCallId"], "c1");
  EXPECT_EQ(view["entries"][2]["isError"], true);
  EXPECT_EQ(view["entries"][1]["visibleText"], "Looking.");
}

}  // namespace
}  // namespace tesselin::transcripts
