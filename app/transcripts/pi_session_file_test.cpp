/*
 * Checks the session reader and the place and header checks on hand-made input, from single lines
 * up to the size bounds. The text tests feed JSONL strings to the parser and compare ids, fields
 * or the error message; the rule table runs twice, as given and with filler that pushes its lines
 * into separate batches. The tests on PiSessionRoots write real files under two roots in a
 * temporary folder, and those that read a branch first open the file by path and then read from
 * the handle they got back.
 */
#include "transcripts/pi_session_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace tesselin::transcripts {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// An empty `parent` leaves "parentId" out, which makes the entry a root, so this helper cannot
// name the empty id as a parent. `extra` is pasted in unescaped before the closing brace and must
// start with its own comma. For example, entry("B", "A") gives
// {"type":"message","id":"B","parentId":"A"}.
std::string entry(std::string_view id, std::string_view parent, std::string_view extra = "") {
  std::string line = R"({"type":"message","id":")" + std::string(id) + "\"";
  if (!parent.empty()) line += R"(,"parentId":")" + std::string(parent) + "\"";
  line += extra;
  return line + "}";
}

// The id "s1" is also the default id in PiSessionRoots, so a file that starts with this line
// passes the header check there. The line has an id but does not count as an entry.
constexpr std::string_view kHeader = R"({"type":"session","version":3,"id":"s1","cwd":"/"})";

// The ids of the branch and the damaged lines passed over ("A,B +1"), or the message.
std::string branch_of(std::string_view text) {
  SkippedLines skipped;
  auto branch = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::full, &skipped);
  // The message stands in for the ids, so one `expected` column can hold both outcomes.
  if (!branch) return branch.error();
  std::string ids;
  for (const auto& e : *branch) ids += (ids.empty() ? "" : ",") + e.id;
  if (skipped.damaged > 0) ids += " +" + std::to_string(skipped.damaged);
  return ids;
}

// Lines that hold no entry, more than the reader takes into one batch of lines.
std::string filler() {
  std::string lines;
  // Each line is 1,025 bytes with its LF, so the 300 lines come to 307,500 bytes. They are whole
  // JSON without an id: they add neither an entry nor a damaged line, and the expected answer
  // stays the same.
  for (int i = 0; i < 300; ++i)
    lines += R"({"type":"note","pad":")" + std::string(1000, 'f') + "\"}\n";
  return lines;
}

// `text` with filler after every LF: each of its lines in a batch of its own.
std::string spread(std::string_view text) {
  // Built once and shared, because this function runs for every case in the table.
  static const std::string kFiller = filler();
  std::string spread;
  for (const char c : text) {
    spread += c;
    // Filler goes in only after an LF, so an unterminated last line stays last and unterminated,
    // and a CR keeps its place right before its LF.
    if (c == '\n') spread += kFiller;
  }
  return spread;
}

TEST(PiSessionFile, BranchAndLineRules) {
  // A small fork: A is the root, B and C follow it in a chain, and D is a second child of A.
  const std::string a = entry("A", ""), b = entry("B", "A"), c = entry("C", "B"),
                    d = entry("D", "A");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The last entry in the file is the leaf, and the answer is its ancestry, root first. In "branch
  // moves" D comes last and its parent is A, so B and C drop out and "A,D" is left. In "empty id
  // is an id" the second line has no "parentId" at all, so B is a root of its own and stands
  // alone. In "parent written after its child" B names A one line early and still finds it.
  const std::vector<Case> cases = {
      {"empty text", "", ""},
      {"header only", std::string(kHeader) + "\n", ""},
      {"chain", std::string(kHeader) + "\n" + a + "\n" + b + "\n" + c + "\n", "A,B,C"},
      {"CRLF like LF", a + "\r\n" + b + "\r\n", "A,B"},
      {"last line without LF", a + "\n" + b, "A,B"},
      {"branch moves", a + "\n" + b + "\n" + c + "\n" + d + "\n", "A,D"},
      {"second header skipped", a + "\n" + std::string(kHeader) + "\n" + b + "\n", "A,B"},
      // Pi's own loader passes over blank lines, and so does every reader here.
      {"blank line", a + "\n\n" + b + "\n", "A,B"},
      {"blank last line", a + "\n \n", "A"},
      {"lone CR stays and is white space", a + "\r\r\n", "A"},
      {"no id is no entry", a + "\n42\n{\"type\":\"note\"}\n{\"id\":7}\n" + b + "\n", "A,B"},
      {"parent names an id-less line", "{\"type\":\"note\"}\n" + entry("B", "x") + "\n",
       std::string(kPiAncestryMissingParent)},
      {"self parent", entry("A", "A") + "\n", std::string(kPiAncestryCycle)},
      {"duplicate id", a + "\n" + a + "\n", std::string(kPiSessionDuplicateId)},
      // What comes first in the file decides.
      {"duplicate id before a broken line", a + "\n" + b + "\n" + a + "\n{\"id\":\n",
       std::string(kPiSessionDuplicateId)},
      {"broken line before a duplicate id", a + "\n{\"id\":\n" + a + "\n",
       std::string(kPiSessionDuplicateId)},
      {"parent further back than the line before",
       a + "\n" + b + "\n" + d + "\n" + entry("E", "B") + "\n", "A,B,E"},
      {"parent written after its child",
       entry("B", "A") + "\n" + entry("A", "") + "\n" + entry("C", "B") + "\n", "A,B,C"},
      {"empty id is an id", entry("", "") + "\n" + entry("B", "") + "\n", "B"},
      // A line Pi cannot read either is passed over and counted, as Pi passes it over.
      {"broken middle line", a + "\n{\"id\":\n" + b + "\n", "A,B +1"},
      {"a line of NUL bytes", a + "\n" + std::string(40, '\0') + "\n" + b + "\n", "A,B +1"},
      {"a whole line that is not UTF-8", a + "\n{\"id\":\"\xC3\"}\n" + b + "\n", "A,B +1"},
      // Pi is still writing the last line: it is not there yet.
      {"unterminated last line cut off",
       a + "\n" + b + "\n{\"type\":\"message\",\"id\":\"C\",\"par", "A,B"},
      {"unterminated bad UTF-8 tail", a + "\n\xC3", "A"},
      // A crash cut the line short, and Pi ended it with LF when it opened the file again.
      {"terminated cut-off line", a + "\n{\"id\":\"C\"\n", "A +1"},
      {"entries appended after a cut-off line", a + "\n{\"id\":\"C\"\n" + b + "\n", "A,B +1"},
      {"lone surrogate read as replacement",
       a + "\n" + entry("B", "A", R"(,"message":{"role":"user","content":"x\udc00"})") + "\n",
       "A,B"},
      {"system message kept out of the answer",
       entry("S", "", R"(,"message":{"role":"system","content":[]})") + "\n" +
           entry("U", "S", R"(,"message":{"role":"user","content":"hi"})") + "\n",
       "U"},
      {"deeply nested line",
       a + "\n{\"id\":\"B\",\"x\":" + std::string(300, '[') + std::string(300, ']') + "}\n",
       "A +1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(branch_of(c.text), c.expected) << c.name;
    // Parsed on workers, the lines still decide in file order.
    EXPECT_EQ(branch_of(spread(c.text)), c.expected) << c.name << ", over many batches";
  }
}

TEST(PiSessionFile, EntryFields) {
  // The five entries form one chain, U, T, P, C, A, so all of them are on the branch and the
  // indexes below follow the order in the file. The timestamp 7 and the content written before the
  // role are there on purpose.
  const std::string text =
      entry("U", "",
            R"(,"timestamp":"t1","message":{"role":"user","content":"hello","provider":"p"})") +
      "\n" +
      entry("T", "U",
            R"(,"timestamp":7,"message":{"role":"toolResult","toolCallId":"c","toolName":"read",)"
            R"("isError":true,"content":[{"type":"text","text":"out"}]})") +
      "\n" +
      R"({"type":"custom_message","id":"P","parentId":"T","customType":"ostrel-context",)"
      R"("content":"=== ostrel context \u00b7 sign \u25c7 writer now\nmore"})" +
      "\n" +
      R"({"type":"compaction","id":"C","parentId":"P","firstKeptEntryId":"U","summary":"sum"})" +
      "\n" + entry("A", "C", R"(,"message":{"content":"role comes last","role":"assistant"})") +
      "\n";
  auto full = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::full);
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->size(), 5u);
  const auto& u = (*full)[0];
  EXPECT_EQ(u.type, "message");
  EXPECT_EQ(u.text, "hello");
  EXPECT_EQ(u.timestamp, "t1");
  EXPECT_EQ(u.role, "user");
  EXPECT_EQ(u.provider, "p");
  // The field holds JSON text, so a string content keeps its quotes here while `text` has the bare
  // words.
  EXPECT_EQ(u.native_content_json, "\"hello\"");
  const auto& t = (*full)[1];
  // T has the number 7 as its timestamp; a value that is not a string leaves the field empty and
  // does not damage the line.
  EXPECT_EQ(t.timestamp, "");
  EXPECT_EQ(t.text, "out");
  EXPECT_EQ(t.is_error, true);
  EXPECT_EQ(t.tool_name, "read");
  EXPECT_EQ(t.native_content_json, R"([{"type":"text","text":"out"}])");
  const auto& p = (*full)[2];
  // The persona is the word after the U+25C7 sign; " now" and the second line of the content are
  // not part of it.
  EXPECT_EQ(p.ostrel_persona, "writer");
  EXPECT_FALSE(p.ostrel_persona_none);
  // The content of a custom message reaches neither `text` nor the native content, which come from
  // "message".
  EXPECT_EQ(p.text, "");
  EXPECT_EQ(p.native_content_json, "");
  const auto& c = (*full)[3];
  EXPECT_EQ(c.type, "compaction");
  EXPECT_EQ(c.first_kept_entry_id, "U");
  EXPECT_EQ(c.summary, "sum");

  auto light = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::light);
  ASSERT_TRUE(light);
  EXPECT_EQ((*light)[0].text, "hello");
  EXPECT_EQ((*light)[0].native_content_json, "");
  EXPECT_EQ((*light)[1].text, "");  // a tool result's text is not kept by the light form
  // In this line the content stands before the role, so the reader cannot decide on the text by
  // what it has seen so far. The text must still be kept.
  EXPECT_EQ((*light)[4].text, "role comes last");
}

TEST(PiSessionFile, CompanionPersonaRules) {
  struct Case {
    std::string content;
    std::optional<std::string> persona;
    bool none;
  };
  // Three outcomes are possible: a persona, an explicit none, or neither. Without a sign on the
  // first line, the full "=== ostrel context" gives none, and one letter less gives neither. A
  // capital as in "Writer" is no persona, yet the sign keeps it from counting as none. The doubled
  // backslashes put JSON escapes into the line, so "\\n" becomes a line break only when parsed,
  // and the sign after it is not seen.
  const std::vector<Case> cases = {
      {"=== ostrel context", std::nullopt, true},
      {"=== ostrel context \\u00b7 sign \\u25c7 writer", "writer", false},
      {"=== ostrel context \\u00b7 sign \\u25c7 Writer", std::nullopt, false},
      {"prefix sign \\u25c7 a-1 rest", "a-1", false},
      {"=== ostrel context\\nsign \\u25c7 writer", std::nullopt, true},
      {"=== ostrel contex", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string text =
        R"({"type":"custom_message","id":"P","customType":"ostrel-context","content":")" +
        c.content + "\"}\n";
    auto branch = parse_dedicated_pi_session_jsonl(text);
    ASSERT_TRUE(branch) << c.content;
    EXPECT_EQ((*branch)[0].ostrel_persona, c.persona) << c.content;
    EXPECT_EQ((*branch)[0].ostrel_persona_none, c.none) << c.content;
  }
}

TEST(PiSessionFile, EntryBoundIsOneMillion) {
  std::string text;
  // A line here takes at most 16 bytes, about 16 MB for the million, so the text never has to be
  // moved as it grows.
  text.reserve(40'000'000);
  text += std::string(kHeader) + "\n";
  for (std::size_t i = 0; i < kPiSessionMaxEntries; ++i) {
    text += "{\"id\":\"" + std::to_string(i) + "\"}\n";
  }
  // With both headers the text has 1,000,002 lines but exactly 1,000,000 entries, so this passes
  // only if the bound counts entries and not lines.
  text += std::string(kHeader) + "\n";
  auto branch = parse_dedicated_pi_session_jsonl(text, PiSessionEntryForm::light);
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ(branch->size(), 1u);  // every entry is its own root; the last is the leaf
  // This is entry 1,000,001, the first one over the bound. branch_of reads in the full form, so
  // the bound is shown to hold for both forms.
  text += "{\"id\":\"one more\"}\n";
  EXPECT_EQ(branch_of(text), kPiSessionEntryBound);
}

// The roots are handed to the check as arguments, so these tests do not depend on the HOME of
// whoever runs them. GoogleTest makes a new fixture object for each test, so each starts with its
// own TempFolder.
class PiSessionRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(agent_root());
    fs::create_directories(home_data() / "pi-sessions");
  }
  fs::path agent_root() const { return temp_ / "home" / ".pi" / "agent" / "sessions"; }
  // This folder is not itself a root: the check takes it and allows only its "pi-sessions"
  // subfolder.
  fs::path home_data() const { return temp_ / "data"; }
  support::Result<void, std::string> check(const fs::path& file, std::string_view id = "s1") {
    return check_pi_session_file_in_roots(file, id, agent_root(), home_data());
  }
  // Turns success into "ok", so a failed comparison shows the message that came back.
  std::string message(const fs::path& file, std::string_view id = "s1") {
    auto result = check(file, id);
    return result ? std::string("ok") : result.error();
  }
  TempFolder temp_;
};

TEST_F(PiSessionRoots, PlaceAndHeader) {
  const fs::path good = agent_root() / "a.jsonl";
  write_text(good, std::string(kHeader) + "\n" + entry("A", "") + "\n");
  EXPECT_EQ(message(good), "ok");
  // Session ids are compared by exact case: the file says "s1".
  EXPECT_EQ(message(good, "S1"), kHeaderMismatch);

  const fs::path in_home = home_data() / "pi-sessions" / "b.jsonl";
  write_text(in_home, std::string(kHeader));  // a header without LF is the whole first line
  EXPECT_EQ(message(in_home), "ok");

  // None of these three files exists, yet the answer is about the form of the path, so the form is
  // checked before the file is looked up. The name ".jsonl" is refused because a leading dot
  // starts a file name, not an extension.
  EXPECT_EQ(message("relative/a.jsonl"), kSessionNotExactJsonl);
  EXPECT_EQ(message(agent_root() / "a.JSONL"), kSessionNotExactJsonl);
  EXPECT_EQ(message(agent_root() / ".jsonl"), kSessionNotExactJsonl);
  EXPECT_EQ(message(agent_root() / "missing.jsonl"), kSessionUnavailable);

  const fs::path outside = temp_ / "outside.jsonl";
  write_text(outside, std::string(kHeader) + "\n");
  EXPECT_EQ(message(outside), kSessionOutsideRoots);
  // A sibling whose name starts with the root's name is not inside it.
  fs::create_directories(temp_ / "home" / ".pi" / "agent" / "sessions-evil");
  const fs::path evil = temp_ / "home" / ".pi" / "agent" / "sessions-evil" / "x.jsonl";
  write_text(evil, std::string(kHeader) + "\n");
  EXPECT_EQ(message(evil), kSessionOutsideRoots);

  // A link from outside whose target lies under a root is placed by its target.
  fs::create_symlink(good, temp_ / "link.jsonl");
  EXPECT_EQ(message(temp_ / "link.jsonl"), "ok");
  // A link inside a root to a file outside is not.
  fs::create_symlink(outside, agent_root() / "escape.jsonl");
  EXPECT_EQ(message(agent_root() / "escape.jsonl"), kSessionOutsideRoots);

  const fs::path empty = agent_root() / "empty.jsonl";
  write_text(empty, "");
  EXPECT_EQ(message(empty), kHeaderInvalid);
  // The byte FF never occurs in UTF-8, so the first byte already decides, before any question of
  // JSON.
  const fs::path binary = agent_root() / "binary.jsonl";
  write_text(binary, "\xFF\xFE\x00\x01\n");
  EXPECT_EQ(message(binary), kHeaderNotUtf8);
  const fs::path not_header = agent_root() / "entry-first.jsonl";
  // A first line that is whole JSON but no session header gets the mismatch message; the empty
  // file above gets the invalid one.
  write_text(not_header, entry("A", "") + "\n");
  EXPECT_EQ(message(not_header), kHeaderMismatch);
}

TEST_F(PiSessionRoots, HeaderScanIsBounded) {
  // A first line longer than the header bound is refused without reading it through.
  const fs::path huge = agent_root() / "huge.jsonl";
  // The padding alone is as long as the bound, so the line goes over it. Its type and id are
  // right, which leaves the length as the only reason to refuse it.
  write_text(huge, R"({"type":"session","id":"s1","pad":")" +
                       std::string(kPiSessionHeaderMaxBytes, 'x') + "\"}\n");
  EXPECT_EQ(message(huge), kHeaderInvalid);
}

TEST_F(PiSessionRoots, OpenedFileIsReadFromItsHandle) {
  const fs::path file = agent_root() / "a.jsonl";
  write_text(file, std::string(kHeader) + "\n" + entry("A", "") + "\n" + entry("B", "A") + "\n");
  auto opened = open_pi_session_file_in_roots(file, "s1", agent_root(), home_data());
  ASSERT_TRUE(opened) << opened.error();
  // The path now names another file; the handle still reads the one that was checked.
  fs::rename(file, agent_root() / "moved.jsonl");
  // The new file has the single entry X. A read that went back to the path would give one entry,
  // not the two expected below.
  write_text(file, std::string(kHeader) + "\n" + entry("X", "") + "\n");
  auto branch = read_dedicated_pi_session(opened->file);
  ASSERT_TRUE(branch) << branch.error();
  ASSERT_EQ(branch->size(), 2u);
  EXPECT_EQ((*branch)[1].id, "B");
}

TEST_F(PiSessionRoots, StreamedReadKeepsItsBounds) {
  const fs::path file = agent_root() / "a.jsonl";
  std::string text = std::string(kHeader) + "\n";
  // Each entry carries 3,000 bytes of text, so the file is over 6 MB and its 2,000 entries form
  // one chain from e0 to e1999. Only e0 goes without a parent.
  for (int i = 0; i < 2000; ++i) {
    text += entry("e" + std::to_string(i), i == 0 ? "" : "e" + std::to_string(i - 1),
                  R"(,"message":{"role":"user","content":")" + std::string(3000, 'y') + "\"}") +
            "\n";
  }
  write_text(file, text);
  {
    auto opened = open_pi_session_file_in_roots(file, "s1", agent_root(), home_data());
    ASSERT_TRUE(opened);
    auto branch = read_dedicated_pi_session(opened->file, PiSessionEntryForm::light);
    ASSERT_TRUE(branch) << branch.error();
    EXPECT_EQ(branch->size(), 2000u);
    EXPECT_EQ(branch->back().text.size(), 3000u);
  }
  {
    auto opened = open_pi_session_file_in_roots(file, "s1", agent_root(), home_data());
    ASSERT_TRUE(opened);
    // The cap of 100,000 bytes is far below the file's 6 MB. Going over it is an error, not a
    // shortened branch.
    auto branch = read_dedicated_pi_session(opened->file, PiSessionEntryForm::light, 100'000);
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error(), kPiSessionByteBound);
  }
  // One line longer than the line bound: refused as invalid, without holding it whole.
  write_text(file, std::string(kHeader) + "\n{\"id\":\"A\",\"x\":\"" +
                       std::string(kPiSessionMaxLineBytes, 'z') + "\"}\n");
  // Opening succeeds because only the header line is checked at that point; the long second line
  // is met by the reader.
  auto opened = open_pi_session_file_in_roots(file, "s1", agent_root(), home_data());
  ASSERT_TRUE(opened);
  auto branch = read_dedicated_pi_session(opened->file);
  ASSERT_FALSE(branch);
  // The long line is well-formed and ends in LF, but it is not passed over and counted like a
  // damaged line: the whole read fails.
  EXPECT_EQ(branch.error(), kPiSessionInvalid);
}

}  // namespace
}  // namespace tesselin::transcripts
