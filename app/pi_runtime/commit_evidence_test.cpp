/*
 * Tests how commit and context lines are accepted, trimmed and rewritten, and how they are
 * gathered from a session file. The line tests start from a valid record, change parts of it and
 * pass the line to the parser with one fixed turn. The file tests write session files into a
 * temporary folder and point a run authority at them. Their expected texts come from commit(), so
 * they rely on the line tests for the exact JSON.
 */
#include "pi_runtime/commit_evidence.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const CommitEvidenceTurn kTurn{"travel", "turn-1", "run-1"};

// Holds just the fields a commit must have, with ids that match kTurn. Tests take a fresh copy and
// change the part they are about.
json commit_data() {
  return {{"type", "ostrel_commit"}, {"schemaVersion", "0.1.0"}, {"turnId", "turn-1"},
          {"runId", "run-1"},        {"phase", "user"},          {"status", "committed"}};
}

// Wraps `data` as a custom session entry. The line parser does not look at the entry's id, so one
// fixed value serves for all lines.
std::string line_of(const std::string& custom_type, const json& data) {
  return json{{"type", "custom"}, {"customType", custom_type}, {"id", "ab12cd34"}, {"data", data}}
      .dump();
}

std::optional<std::string> commit(const json& data) {
  return read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_commit", data));
}

TEST(CommitEvidenceLines, ACommitOfThisTurnIsCheckedTrimmedAndSorted) {
  json data = commit_data();
  // 4096 bytes is the longest string kept and 4097 the shortest one dropped for its length. The
  // empty conversation id and the number in place of an entry id are dropped as well, yet the
  // record itself survives.
  data["ostrelMessageId"] = std::string(4096, 'm');
  data["ostrelConversationId"] = "";
  data["reasonCode"] = std::string(4097, 'r');
  data["piUserEntryId"] = 7;
  data["ostrelMessageCount"] = 3;
  data["extra"] = "dropped";
  data["piEvidence"] = {
      {"userEntryId", "u1"}, {"leafEntryId", ""}, {"entryCount", 4}, {"other", "x"}};
  // Keys are sorted at both levels, and piEvidence has lost its empty leafEntryId and its unknown
  // field.
  EXPECT_EQ(commit(data),
            R"({"ostrelMessageCount":3,"ostrelMessageId":")" + std::string(4096, 'm') +
                R"(","phase":"user","piEvidence":{"entryCount":4,"userEntryId":"u1"},)"
                R"("runId":"run-1","schemaVersion":"0.1.0","status":"committed",)"
                R"("turnId":"turn-1","type":"ostrel_commit"})");

  // A negative, a fractional and a quoted count each disappear from the output, while the rest of
  // the record stands.
  for (const json& count : {json(-1), json(2.5), json("3")}) {
    json counted = commit_data();
    counted["ostrelMessageCount"] = count;
    EXPECT_EQ(commit(counted),
              R"({"phase":"user","runId":"run-1","schemaVersion":"0.1.0","status":"committed",)"
              R"("turnId":"turn-1","type":"ostrel_commit"})")
        << count;
  }
  // The other allowed phase and status pass too, and a piEvidence that is not an object is ignored
  // rather than rejecting the record.
  json assistant_failed = commit_data();
  assistant_failed["phase"] = "assistant";
  assistant_failed["status"] = "failed";
  assistant_failed["piEvidence"] = "not an object";
  EXPECT_TRUE(commit(assistant_failed).has_value());
}

TEST(CommitEvidenceLines, OtherLinesGiveNothing) {
  // Gives a commit line with one field replaced, or removed when `value` is null, so the line
  // differs from an accepted one in a single place.
  auto changed = [](const char* key, json value) {
    json data = commit_data();
    if (value.is_null()) {
      data.erase(key);
    } else {
      data[key] = std::move(value);
    }
    return line_of("tesselin_ostrel_commit", data);
  };
  // The "ostrel_context" case keeps the commit custom type around it, which shows that the inner
  // type has to agree with the outer one. The last entries cover a custom type of neither kind, an
  // entry that is not custom, one without data, broken JSON and an empty line.
  const std::vector<std::string> lines = {
      changed("turnId", "turn-2"),
      changed("runId", "run-2"),
      changed("schemaVersion", "0.2.0"),
      changed("phase", "system"),
      changed("status", "pending"),
      changed("type", "ostrel_context"),
      changed("runId", nullptr),
      line_of("other_custom_type", commit_data()),
      json{{"type", "message"}, {"customType", "tesselin_ostrel_commit"}, {"data", commit_data()}}
          .dump(),
      json{{"type", "custom"}, {"customType", "tesselin_ostrel_commit"}}.dump(),
      "{not json",
      "",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(read_ostrel_context_entries(kTurn, line), std::nullopt) << line;
  }
}

TEST(CommitEvidenceLines, AContextRecordIsBuiltAnew) {
  // The defaults describe a context that passes, so each call below varies only the field it
  // names. The extra "secret" field shows that nothing outside the fixed set is copied.
  auto context = [](json persona, std::string journey = "travel", std::string mode = "ostrel") {
    json data = {{"type", "ostrel_context"},
                 {"schemaVersion", "0.1.0"},
                 {"turnId", "turn-1"},
                 {"runId", "run-1"},
                 {"persona", std::move(persona)},
                 {"journeyId", journey},
                 {"mode", mode},
                 {"secret", "not copied"}};
    return read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_context", data));
  };
  EXPECT_EQ(context("navigator-2"),
            R"({"journeyId":"travel","mode":"ostrel","persona":"navigator-2","runId":"run-1",)"
            R"("schemaVersion":"0.1.0","turnId":"turn-1","type":"ostrel_context"})");
  // 128 bytes is the longest persona accepted. One byte more, an upper-case letter, an underscore,
  // an empty text or a number rejects the whole record, unlike a bad optional field of a commit.
  EXPECT_TRUE(context(std::string(128, 'a')).has_value());
  for (const json& persona :
       {json(std::string(129, 'a')), json("Navigator"), json("a_b"), json(""), json(5)}) {
    EXPECT_EQ(context(persona), std::nullopt) << persona;
  }
  // A context must also name the turn's journey and the ostrel mode; a commit is not checked for
  // either.
  EXPECT_EQ(context("navigator", "other"), std::nullopt);
  EXPECT_EQ(context("navigator", "travel", "plain"), std::nullopt);
}

TEST(CommitEvidenceLines, ACarriageReturnBeforeTheLineFeedIsDropped) {
  // Comparing with the result for the plain line shows that the carriage return leaves no trace in
  // the output.
  EXPECT_EQ(
      read_ostrel_context_entries(kTurn, line_of("tesselin_ostrel_commit", commit_data()) + "\r"),
      commit(commit_data()));
}

// The authority carries the same ids as kTurn, so records from commit_data() count as this turn's.
// The session file it names is not created here; each test decides what lies at that path.
class CommitEvidenceTest : public ::testing::Test {
 protected:
  CommitEvidenceTest() {
    authority_.journey_id = "travel";
    authority_.pi_session_id = "0195-abc";
    authority_.pi_session_file =
        (temp_ / "home-data" / "pi-sessions" / "2025-01-02_0195-abc.jsonl").string();
    authority_.correlation.turn_id = "turn-1";
    authority_.correlation.run_id = "run-1";
  }

  static void write(const fs::path& path, const std::string& text) {
    // The path lies several folders deep in the temporary folder, so its parents are made first.
    fs::create_directories(path.parent_path());
    platform::for_testing::write_text(path, text);
  }

  platform::for_testing::TempFolder temp_;
  turn_journal::RunAuthority authority_;
};

// The records come from the file the turn's authority names, in line order, whatever other
// file of the same session id lies elsewhere (the one written last among Pi's own
// sessions included).
TEST_F(CommitEvidenceTest, TheTurnsOwnSessionFileIsReadInLineOrder) {
  const std::string mine = line_of("tesselin_ostrel_commit", commit_data());
  json assistant = commit_data();
  assistant["phase"] = "assistant";
  const std::string theirs = line_of("tesselin_ostrel_commit", assistant);
  // The first record ends in CR LF and the last has no line ending; both must still be found. The
  // torn line between them lacks the companion prefix and must not stop the reading.
  write(authority_.pi_session_file, R"({"type":"session","id":"0195-abc"})"
                                    "\n" +
                                        mine + "\r\n{torn\n" + theirs);
  // This file shares the session id and bears a later date. Its record is valid, so reading it as
  // well would give three texts instead of two.
  write(temp_ / ".pi" / "agent" / "sessions" / "--homes-ana--" / "2025-01-03_0195-abc.jsonl",
        line_of("tesselin_ostrel_commit", commit_data()) + "\n");

  auto texts = read_ostrel_commit_evidence(authority_, std::nullopt);
  ASSERT_TRUE(texts.has_value()) << texts.error();
  EXPECT_THAT(*texts, ElementsAre(*commit(commit_data()), *commit(assistant)));
}

// The turn's own lines are the ones after the entry the session ended at when it began: a
// record of the same turn before it (a copy an earlier run left) is not read, and the
// reading goes no further up the file.
TEST_F(CommitEvidenceTest, OnlyTheLinesAfterTheTurnsStartAreRead) {
  json assistant = commit_data();
  assistant["phase"] = "assistant";
  // The user commit stands before the entry "start" and the assistant commit after it, so only the
  // assistant's may come back.
  write(authority_.pi_session_file,
        R"({"type":"session","id":"0195-abc"})"
        "\n" +
            line_of("tesselin_ostrel_commit", commit_data()) + "\n" +
            R"({"type":"message","id":"start","message":{"role":"assistant"}})"
            "\n{torn\n" +
            line_of("tesselin_ostrel_commit", assistant) + "\n");
  auto texts = read_ostrel_commit_evidence(authority_, "start");
  ASSERT_TRUE(texts.has_value()) << texts.error();
  EXPECT_THAT(*texts, ElementsAre(*commit(assistant)));
  // A start that is not in the file: the whole file is the turn's.
  auto whole = read_ostrel_commit_evidence(authority_, "gone");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // Both commits now count, including the one before "start".
  EXPECT_EQ(whole->size(), 2u);
}

// No file means that nothing has been recorded yet and gives an empty list, whereas a folder or a
// link at the path is a failure.
TEST_F(CommitEvidenceTest, AMissingFileHoldsNoEvidenceAndOneThatIsNoFileIsAnError) {
  auto missing = read_ostrel_commit_evidence(authority_, std::nullopt);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_THAT(*missing, IsEmpty());

  // Makes a folder under the session file's own name, and with it the parent folders that the link
  // below needs.
  fs::create_directories(authority_.pi_session_file);
  auto folder = read_ostrel_commit_evidence(authority_, std::nullopt);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Could not read the mapped Pi session: file_is_folder");

  // A link in its place is not followed.
  fs::remove(authority_.pi_session_file);
  // The target holds a valid record, so a reader that followed the link would succeed and fail
  // this test.
  write(temp_ / "elsewhere.jsonl", line_of("tesselin_ostrel_commit", commit_data()) + "\n");
  fs::create_symlink(temp_ / "elsewhere.jsonl", authority_.pi_session_file);
  auto linked = read_ostrel_commit_evidence(authority_, std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_THAT(linked.error(), ::testing::StartsWith("Could not read the mapped Pi session: "));
}

}  // namespace
}  // namespace tesselin::pi_runtime
