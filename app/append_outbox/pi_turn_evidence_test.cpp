/*
 * Pins down how one Pi turn is found in a session file, turned into evidence and later checked
 * against an outbox item. The first tests go from a session file through extraction, or from
 * parsed entries through pairing; the next give session text and an item to the verifier and
 * compare its error codes. The cache tests run that check through a cache reached by free
 * functions, which outlives a single test, so their fixture clears it before and after. The entry
 * ids and times repeated here as literals come from the session fixtures and must change together
 * with them.
 */
#include "append_outbox/pi_turn_evidence.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "append_outbox/testing/session_text.h"
#include "platform/testing/temp_folder.h"
#include "support/time.h"
#include "transcripts/pi_turn_verification.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using for_testing::SessionText;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using turn_journal::TurnPiExecutionEvidence;

fs::path fixture(std::string_view name) {
  return fs::path(TESSELIN_SOURCE_DIR) / "tests" / "fixtures" / "sessions" /
         (std::string(name) + ".jsonl");
}

// The text must be valid RFC 3339, since the parse result is dereferenced without a check.
std::chrono::system_clock::time_point at(std::string_view text) {
  return *support::parse_rfc3339(text);
}

std::optional<TurnPiExecutionEvidence> evidence_of(const fs::path& file,
                                                   std::optional<std::string_view> baseline,
                                                   std::string_view prompt,
                                                   std::string_view started_at) {
  // Only the session file is set on the run and the other fields keep their defaults, so the
  // expected results rest on the file, the baseline, the prompt and the start time.
  turn_journal::RunAuthority run;
  run.pi_session_file = file.string();
  return extract_pi_turn_append_evidence(run, baseline, PiTurnStart{prompt, at(started_at)});
}

// The turns the real Pi wrote: which entries the evidence names, and that a turn is only
// ever this turn's own.
TEST(PiTurnEvidenceTest, TheTurnOnSessionsPiWrote) {
  struct Case {
    const char* name;
    const char* session;
    std::optional<std::string_view> baseline;
    const char* prompt;
    const char* started_at;
    // user entry, assistant entry, entry count, assistant text; none for no evidence
    std::optional<std::tuple<std::string, std::string, std::uint64_t, std::string>> expected;
  };
  // Two rows differ by 14 ms alone: "Third question?" with a start of 17.826 finds entry 9f754e3a,
  // and with a start of 17.840 finds nothing. For plain_turn the count is 4 both without a
  // baseline and after baseline acebc570, so it does not depend on where the search began. In the
  // steered row the two answers are joined by a blank line.
  const std::vector<Case> cases = {
      {"prompt and answer, no baseline", "plain_turn", std::nullopt, "Say hello.",
       "2026-12-26T22:40:12.376Z", std::tuple("2e7c48f8", "31db3b9f", 4, "Answer to: Say hello.")},
      {"baseline is the last entry", "plain_turn", "31db3b9f", "Say hello.",
       "2026-12-26T22:40:12.376Z", std::nullopt},
      {"baseline before the prompt", "plain_turn", "acebc570", "Say hello.",
       "2026-12-26T22:40:12.376Z", std::tuple("2e7c48f8", "31db3b9f", 4, "Answer to: Say hello.")},
      {"a tool call: the text comes from the closing answer", "tool_call", std::nullopt,
       "Read the note.", "2026-12-26T22:40:12.900Z",
       std::tuple("c8ea8d5b", "45fb2d5a", 6, "The note reads: The note says hello.")},
      {"a steered turn spans both answers", "steered_turn", "f3a5f552", "Tell a long story.",
       "2026-12-26T22:40:13.500Z",
       std::tuple("4f14c0e6", "805bd721", 6,
                  std::string("Once upon a time there was a very long story. ") +
                      "Once upon a time there was a very long story. " +
                      "Once upon a time there was a very long story. " +
                      "Once upon a time there was a very long story.\n\n" +
                      "Answer to: Make it short instead.")},
      {"an aborted run never closes", "aborted_run", std::nullopt, "Tell a long story.",
       "2026-12-26T22:40:16.900Z", std::nullopt},
      // Without a usable baseline the turn's own prompt is found, not the session's first
      // turn with every later one merged in, nor the last turn whatever it asked.
      {"no baseline, third of three turns", "compaction", std::nullopt, "Third question?",
       "2026-12-26T22:40:17.826Z",
       std::tuple("9f754e3a", "699d5464", 9, "Answer to: Third question?")},
      {"unknown baseline, third of three turns", "compaction", "gone", "Third question?",
       "2026-12-26T22:40:17.826Z",
       std::tuple("9f754e3a", "699d5464", 9, "Answer to: Third question?")},
      {"Pi wrote nothing of this turn", "compaction", std::nullopt, "Fourth question?",
       "2026-12-26T22:40:18.000Z", std::nullopt},
      {"the same request, asked before this turn began", "compaction", std::nullopt,
       "Third question?", "2026-12-26T22:40:17.840Z", std::nullopt},
      {"after a baseline, a user entry of another request", "compaction", "af383aa4",
       "Second question?", "2026-12-26T22:40:17.700Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto evidence = evidence_of(fixture(c.session), c.baseline, c.prompt, c.started_at);
    // A case that expects nothing ends here, because there is no evidence to dereference below.
    if (!c.expected) {
      EXPECT_FALSE(evidence) << c.name;
      continue;
    }
    ASSERT_TRUE(evidence) << c.name;
    const auto& [user, assistant, count, text] = *c.expected;
    EXPECT_EQ(evidence->user_entry_id, user) << c.name;
    EXPECT_EQ(evidence->assistant_entry_id, assistant) << c.name;
    // The rows have no leaf of their own: in these sessions the leaf named is the closing
    // assistant entry.
    EXPECT_EQ(evidence->leaf_entry_id, assistant) << c.name;
    EXPECT_EQ(evidence->entry_count, count) << c.name;
    EXPECT_EQ(evidence->assistant_text, text) << c.name;
    EXPECT_FALSE(evidence->assistant_text_truncated) << c.name;
  }
  EXPECT_FALSE(
      evidence_of("/nonexistent/session.jsonl", std::nullopt, "x", "2026-01-01T00:00:00Z"));
}

// The limit is 65,536 bytes, not characters. An answer of exactly that size is kept whole and not
// flagged. 65,534 letters and one four-byte character make 65,538 bytes; a cut at 65,536 would
// leave half of that character, so it is dropped whole and 65,534 bytes stay.
TEST(PiTurnEvidenceTest, TheAnswerIsCutOnACharacterBoundary) {
  TempFolder tmp;
  const std::string four_byte = "\xF0\x9F\x98\x80";
  struct Case {
    std::string answer;
    std::size_t kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {std::string(65'536, 'a'), 65'536, false},
      {std::string(65'534, 'a') + four_byte, 65'534, true},
  };
  for (const Case& c : cases) {
    const fs::path file = tmp / "long.jsonl";
    // The answer carries "length" rather than "stop" and still closes the turn. The prompt is
    // stamped one second after the start time passed below, so it counts as this turn's own.
    write_text(file, SessionText("s")
                         .message("u1", "user", "Write a lot.", "2026-01-01T00:00:01.000Z")
                         .message("a1", "assistant", c.answer, "2026-01-01T00:00:02.000Z", "length")
                         .text());
    auto evidence = evidence_of(file, std::nullopt, "Write a lot.", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->assistant_text.size(), c.kept);
    EXPECT_EQ(evidence->assistant_text_truncated, c.truncated);
  }
}

// The positions given to pair_pi_turn_entries count the messages from zero: u0 is 0, u1 is 1, a1
// is 2 and a2 is 3. The user's position comes first, then the assistant's.
TEST(PiTurnEvidenceTest, PairingNeedsARealTurn) {
  auto entries = transcripts::parse_dedicated_pi_session_jsonl(
      SessionText("s")
          .message("u0", "user", "   ", "2026-01-01T00:00:00.000Z")
          .message("u1", "user", "Ask.", "2026-01-01T00:00:01.000Z")
          .message("a1", "assistant", "  ", "2026-01-01T00:00:02.000Z", "toolUse")
          .message("a2", "assistant", " Answer. ", "2026-01-01T00:00:03.000Z", "stop")
          .text(),
      transcripts::PiSessionEntryForm::light);
  ASSERT_TRUE(entries);
  EXPECT_FALSE(pair_pi_turn_entries(*entries, 0, 3));  // blank user text
  EXPECT_FALSE(pair_pi_turn_entries(*entries, 1, 2));  // no assistant text yet
  // Position 3 holds an assistant entry and position 1 a user entry, so both the roles and the
  // order are the wrong way round.
  EXPECT_FALSE(pair_pi_turn_entries(*entries, 3, 1));
  auto pair = pair_pi_turn_entries(*entries, 1, 3);
  ASSERT_TRUE(pair);
  // The blank text of a1 adds neither words nor a separator, and the spaces around a2's text are
  // trimmed.
  EXPECT_EQ(pair->assistant_text, "Answer.");
  // Three entries run from u1 to a2, yet the count is 4: it is not the length of that span.
  EXPECT_EQ(pair->entry_count, 4u);
}

// An item made from the plain turn Pi wrote, as the outbox would hold it.
json plain_turn_item() {
  // The item's own time is that of the answer. Times are compared to the millisecond: 12.459 in
  // place of 12.458 on the user message is already a mismatch in the test below.
  return {{"schemaVersion", "1.1.0"},
          {"createdAt", "2026-12-26T22:40:12.528Z"},
          {"piSessionId", "01a2b482-fa57-7453-87b7-7d7fe1c6082b"},
          {"piUserEntryId", "2e7c48f8"},
          {"piAssistantEntryId", "31db3b9f"},
          {"messages",
           {{{"content", "Say hello."}, {"createdAt", "2026-12-26T22:40:12.458Z"}},
            {{"content", "Answer to: Say hello."}, {"createdAt", "2026-12-26T22:40:12.528Z"}}}}};
}

TEST(PiTurnEvidenceTest, VerifyingAnItemAgainstItsSession) {
  const std::string text = read_text(fixture("plain_turn"));
  // The item comes in by value, so a call changes a copy and the base item stays intact for the
  // next case. Calls can be nested to change two values.
  auto with = [](json item, const json::json_pointer& at, json value) {
    item[at] = std::move(value);
    return item;
  };
  struct Case {
    const char* name;
    std::string text;
    json item;
    const char* code;
  };
  const json item = plain_turn_item();
  // The codes tell the failures apart: ids that do not name a turn in the right order give
  // turn_missing, a differing text or time gives message_mismatch, and messages that are not a
  // list give item_invalid. A repeated id spoils the whole session, while a line with a numeric id
  // or without JSON is merely skipped.
  const std::vector<Case> cases = {
      {"the turn as written", text, item, "ok"},
      {"the entries reversed", text,
       with(with(item, "/piUserEntryId"_json_pointer, "31db3b9f"),
            "/piAssistantEntryId"_json_pointer, "2e7c48f8"),
       "ostrel_append_pi_turn_missing"},
      {"an entry that is not there", text, with(item, "/piUserEntryId"_json_pointer, "gone"),
       "ostrel_append_pi_turn_missing"},
      {"messages not a list", text, with(item, "/messages"_json_pointer, json::object()),
       "ostrel_append_item_invalid"},
      {"another answer", text, with(item, "/messages/1/content"_json_pointer, "Hi."),
       "ostrel_append_pi_message_mismatch"},
      {"another time", text,
       with(item, "/messages/0/createdAt"_json_pointer, "2026-12-26T22:40:12.459Z"),
       "ostrel_append_pi_message_mismatch"},
      {"an id twice", "{\"id\":\"a\"}\n{\"id\":\"a\"}\n", item, "ostrel_append_pi_session_invalid"},
      // Lines Pi's own loader passes over are passed over: the turn is simply not there.
      {"nothing but damaged lines", "{\"id\":1}\nnot json\n", item,
       "ostrel_append_pi_turn_missing"},
  };
  for (const Case& c : cases) {
    // The path stays the same while the text varies, and the damaged texts fail although the file
    // at that path holds the turn: the check goes by the text it is given.
    auto verified =
        verify_item_pi_turn_evidence(fixture("plain_turn"), std::nullopt, c.text, c.item);
    EXPECT_EQ(verified ? "ok" : verified.error(), c.code) << c.name;
  }
}

TEST(PiTurnEvidenceTest, TheItemCarriesTheRequestNotTheWholeEnvelope) {
  // parse_prompt_envelope cuts this to what lies between the "User request:" line and the
  // selected-files line, which leaves "Say hello.".
  const std::string envelope =
      "[Tesselin Journey authority]\ncontext\n\nUser request:\nSay hello.\n"
      "Files explicitly selected by the user\n```json\n[]\n```";
  const std::string text =
      SessionText("s")
          .message("u1", "user", envelope, "2026-01-01T00:00:01.000Z")
          .message("a1", "assistant", "Hello.", "2026-01-01T00:00:02.000Z", "stop")
          .text();
  json item = {{"createdAt", "2026-01-01T00:00:02.000Z"},
               {"piUserEntryId", "u1"},
               {"piAssistantEntryId", "a1"},
               {"messages",
                {{{"content", "Say hello."}, {"createdAt", "2026-01-01T00:00:01.000Z"}},
                 {{"content", "Hello."}, {"createdAt", "2026-01-01T00:00:02.000Z"}}}}};
  EXPECT_TRUE(verify_item_pi_turn_evidence("/s.jsonl", std::nullopt, text, item));
  // This is word for word what the user entry holds, and it is still a mismatch: the item has to
  // carry the extracted request.
  item["messages"][0]["content"] = envelope;
  EXPECT_EQ(verify_item_pi_turn_evidence("/s.jsonl", std::nullopt, text, item).error(),
            "ostrel_append_pi_message_mismatch");
}

class VerifiedPiTurnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transcripts::forget_verified_pi_turns_for_testing();
    // Each test gets its own copy, since tests below overwrite, extend or delete the file.
    write_text(file, read_text(fixture("plain_turn")));
  }
  void TearDown() override { transcripts::forget_verified_pi_turns_for_testing(); }

  std::string verify(const json& item) {
    auto verified = verify_pi_turn_cached(file, item);
    return verified ? "ok" : verified.error();
  }

  // Replaces the file's bytes in place with as many others, its time put back: only a
  // check answered from the cache can still pass.
  void scramble_keeping_identity() {
    const auto time = fs::last_write_time(file);
    const auto size = fs::file_size(file);
    // Opening for both reading and writing keeps the existing file and its length, where a plain
    // output stream would empty it first. The size - 1 letters and the newline add up to exactly
    // the old size.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(size - 1, 'x') << '\n';
    out.close();
    // The time is put back after the close, because closing flushes the buffer and that write
    // would move the time on again.
    fs::last_write_time(file, time);
  }

  TempFolder tmp;
  fs::path file = tmp / "session.jsonl";
};

TEST_F(VerifiedPiTurnCacheTest, AnUnchangedFileIsReadOnce) {
  ASSERT_EQ(verify(plain_turn_item()), "ok");
  scramble_keeping_identity();
  EXPECT_EQ(verify(plain_turn_item()), "ok");
  // Another answer has another key: checked afresh against what the file holds now.
  json other = plain_turn_item();
  other["messages"][1]["content"] = "Hi.";
  // This code shows that the file was read again: the scrambled line is skipped as damaged,
  // whereas the old bytes would have given message_mismatch.
  EXPECT_EQ(verify(other), "ostrel_append_pi_turn_missing");
}

TEST_F(VerifiedPiTurnCacheTest, AChangedFileIsReadAgain) {
  ASSERT_EQ(verify(plain_turn_item()), "ok");
  // The session's first entry once more: a file no reader takes.
  const std::string text = read_text(file);
  // The second line starts after the first newline. With newlines at 9 and 29, `first` is 10 and
  // the length is 29 + 1 - 10 = 20, which takes in the closing newline.
  const std::size_t first = text.find('\n') + 1;
  // The unnamed stream is closed at the end of this statement, so the added line is in the file
  // before the next check.
  std::ofstream(file, std::ios::app) << text.substr(first, text.find('\n', first) + 1 - first);
  EXPECT_EQ(verify(plain_turn_item()), "ostrel_append_pi_session_invalid");
  fs::remove(file);
  EXPECT_EQ(verify(plain_turn_item()), "ostrel_append_pi_session_unavailable");
}

TEST_F(VerifiedPiTurnCacheTest, SixteenTurnsAreKeptOldestDroppedFirst) {
  const auto identity = platform::identity_of(file);
  ASSERT_TRUE(identity);
  const transcripts::PiSessionFileIdentity id{identity->device, identity->inode, identity->size,
                                              identity->modified_ns};
  // The cache is filled directly here, without verifying a turn, so short made-up keys such as
  // "[1]" will do.
  auto key = [](int n) { return "[" + std::to_string(n) + "]"; };
  for (int n = 1; n <= 16; ++n) transcripts::remember_verified_pi_turn(file, id, key(n));
  EXPECT_TRUE(transcripts::lookup_verified_pi_turn(file, key(1)));
  // Remembering one again replaces it rather than adding a second entry.
  transcripts::remember_verified_pi_turn(file, id, key(16));
  EXPECT_TRUE(transcripts::lookup_verified_pi_turn(file, key(1)));
  transcripts::remember_verified_pi_turn(file, id, key(17));
  // Key 1 was looked up twice above and still goes first, so a lookup does not renew an entry.
  EXPECT_FALSE(transcripts::lookup_verified_pi_turn(file, key(1)));
  EXPECT_TRUE(transcripts::lookup_verified_pi_turn(file, key(2)));
  // Key 2 is still held for the first file; the same key under another path finds nothing.
  EXPECT_FALSE(transcripts::lookup_verified_pi_turn(tmp / "other.jsonl", key(2)));
}

// A missing value is written as null and keeps its place, so the values after it do not shift and
// two different items cannot line up by accident.
TEST(PiTurnVerificationKeyTest, TheEightCheckedValues) {
  json item = plain_turn_item();
  item.erase("piSessionId");
  EXPECT_EQ(transcripts::pi_turn_verification_key(item),
            R"([null,"2e7c48f8","31db3b9f","2026-12-26T22:40:12.528Z","Say hello.",)"
            R"("2026-12-26T22:40:12.458Z","Answer to: Say hello.","2026-12-26T22:40:12.528Z"])");
}

}  // namespace
}  // namespace tesselin::append_outbox
