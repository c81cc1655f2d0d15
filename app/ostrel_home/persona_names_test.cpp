/*
 * Drives the persona name rule, the id rule, the file layout and the store itself, which is
 * exercised against a real temporary folder. The rule tests are tables of inputs and expected
 * answers. The store tests share a fixture that binds reads and writes to one home, so a test can
 * plant a file, call the store, then judge it by the file's raw text or by reading it back. Reads
 * answer an empty map on trouble, while writes answer an error sentence, so the write tests check
 * the wording and that the old file survived.
 */
#include "ostrel_home/persona_names.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(NormalizePersonaNameTest, TrimsWhiteSpaceAndBoundsTheName) {
  struct Case {
    std::string text;
    // No value here means the rule must refuse the text, which differs from expecting an empty
    // name.
    std::optional<std::string> name;
  };
  // Order matters inside the rule: trimming comes before both the count and the control check.
  // Eighty letters between two spaces are 82 scalars as given but 80 when counted, so they pass. A
  // tab or U+0085 at an edge is trimmed away, while the same character between two words is
  // refused. U+200B is neither white space nor a control character, so it stays. The text with a
  // NUL needs its explicit length of 7, or the string would end at "Ana".
  const std::vector<Case> cases = {
      {"Ana", "Ana"},
      {"  Ana Lua \t", "Ana Lua"},
      // No-break space, ideographic space, line separator, next line: White_Space all.
      {"\u00A0\u3000Ana\u2028\u0085", "Ana"},
      {"\u00A0Ana\u00A0Lua", "Ana\u00A0Lua"},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {repeat("a", 80), repeat("a", 80)},
      {repeat("a", 81), std::nullopt},
      // Scalars, not bytes: 80 four-byte characters are a name, 81 are not.
      {repeat("\U0001F600", 80), repeat("\U0001F600", 80)},
      {repeat("\U0001F600", 81), std::nullopt},
      {" " + repeat("a", 80) + " ", repeat("a", 80)},
      {"Ana\nLua", std::nullopt},
      {"Ana\tLua", std::nullopt},
      {std::string("Ana\0Lua", 7), std::nullopt},
      {"Ana\x7FLua", std::nullopt},
      {"Ana\u0085Lua", std::nullopt},
      {"Ana\u009FLua", std::nullopt},
      {"Ana\u00A0", "Ana"},
      {"\u200BAna", "\u200BAna"},
      {"Ana\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_persona_name(c.text), c.name) << "text: " << c.text;
  }
}

TEST(IsPersonaKeyTest, AcceptsOnlyLowerCaseLettersDigitsAndDashes) {
  for (std::string_view id : {"a", "ana", "ana-2", "-", "--a", "0", "a--"}) {
    EXPECT_TRUE(is_persona_key(id)) << id;
  }
  // The rule looks at bytes, so "é" fails because neither of its two UTF-8 bytes is in the allowed
  // ranges. The trailing line feed shows that ids are not trimmed the way names are.
  for (std::string_view id : {"", "Ana", "a_b", "a b", "a.b", "a/b", "é", "ana\n"}) {
    EXPECT_FALSE(is_persona_key(id)) << id;
  }
}

TEST(SerializePersonaNamesTest, WritesTheFileLayout) {
  EXPECT_EQ(serialize_persona_names({}), "{}");
  // The entries are given as b then a-1 and come out sorted, since the map orders them. Quotes and
  // backslashes are escaped, but "é" is written as plain UTF-8, which matters for the size
  // arithmetic of the read bound.
  EXPECT_EQ(serialize_persona_names({{"b", "Bia"}, {"a-1", "Ana \"A\" \\ é"}}),
            "{\n  \"a-1\": \"Ana \\\"A\\\" \\\\ é\",\n  \"b\": \"Bia\"\n}");
  EXPECT_EQ(serialize_persona_names({{"a", "Ana"}}), "{\n  \"a\": \"Ana\"\n}");
}

// Gives each store test a home folder of its own, so no test sees names another one kept. The
// helpers fix the folder argument; a test that needs a different home calls the store's functions
// directly.
class PersonaNamesTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / kPersonaNamesFileName; }
  void write_file(const std::string& text) const { write_text(file(), text); }
  auto remember(std::string_view id, std::optional<std::string_view> name) const {
    return remember_persona_name(home_.path(), id, name);
  }
  PersonaNames read() const { return read_persona_names(home_.path()); }

  // A hard link to the file: it keeps two links only while no write has replaced the file.
  void watch_file() {
    // The file must already exist, and this can run only once per test: the throwing overload is
    // used, so a missing file or a second "witness" ends the test with an exception.
    fs::create_hard_link(file(), home_.path() / "witness");
    mtime_ = fs::last_write_time(file());
  }
  bool file_untouched() const {
    // The two checks cover different kinds of write. Replacing the file leaves the old one to the
    // witness and gives this path a file with one link; writing in place would keep two links but
    // move the modification time.
    return fs::hard_link_count(file()) == 2 && fs::last_write_time(file()) == mtime_;
  }

  TempFolder home_{"persona-names"};
  fs::file_time_type mtime_;
};

TEST_F(PersonaNamesTest, UnreadableFilesReadAsNoNames) {
  // Has to come before the first write_file, while the home is still empty.
  EXPECT_TRUE(read().empty()) << "no file";

  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"array", "[{\"ana\": \"Ana\"}]"},
      {"trailing text", "{\"ana\": \"Ana\"} x"},
      {"two objects", "{\"ana\": \"Ana\"}{}"},
      {"not JSON", "ana: Ana"},
      {"cut short", "{\"ana\": \"Ana\""},
      {"string", "\"Ana\""},
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"ana\": \"Ana\"}"},
  };
  for (const Case& c : cases) {
    write_file(c.content);
    EXPECT_TRUE(read().empty()) << c.what;
  }

  // The counterpart to the refusals above: JSON white space on either side is legal, so the strict
  // parser must reject trailing text without rejecting this.
  write_file(" \t\r\n{\"ana\": \"Ana\"}\n\t ");
  EXPECT_EQ(read(), (PersonaNames{{"ana", "Ana"}})) << "white space around the object";
}

TEST_F(PersonaNamesTest, FolderOrLinkInPlaceOfTheFileReadsAsNoNames) {
  const fs::path elsewhere = home_.path() / "elsewhere.json";
  // The link's target holds a perfectly good entry, so an empty answer can only mean that the link
  // was not followed.
  write_text(elsewhere, "{\"ana\": \"Ana\"}");
  fs::create_symlink(elsewhere, file());
  EXPECT_TRUE(read().empty()) << "link";
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_TRUE(read().empty()) << "folder";
}

TEST_F(PersonaNamesTest, ReadsAFileUpToTheBound) {
  const std::string object = "{\"ana\": \"Ana\"}";
  // The object takes 14 bytes, so 65,522 spaces bring the file to exactly 65,536, the largest size
  // still read. The second file has one space more. Trailing spaces are legal JSON, so size is the
  // only difference between the two.
  write_file(object + std::string(65'536 - object.size(), ' '));
  ASSERT_EQ(fs::file_size(file()), 65'536u);
  EXPECT_EQ(read(), (PersonaNames{{"ana", "Ana"}}));

  write_file(object + std::string(65'537 - object.size(), ' '));
  EXPECT_TRUE(read().empty());
}

TEST_F(PersonaNamesTest, DropsBadMembersOneByOne) {
  // The raw string keeps \n and \t as JSON escapes, so the document parses and the control
  // characters appear only in the decoded values. It is then the name rule that drops those
  // members, not the parser that rejects the whole file.
  write_file(R"({
    "Ana": "upper-case key",
    "": "empty key",
    "num": 5,
    "nothing": null,
    "list": ["Ana"],
    "long": ")" +
             repeat("x", 81) +
             R"(",
    "just": ")" +
             repeat("x", 80) +
             R"(",
    "break": "Ana\nLua",
    "tab": "Ana\tLua",
    "blank": "   ",
    "a_b": "underscore",
    "trimmed": "  Lua  ",
    "ok": "Bia"
  })");
  EXPECT_EQ(read(), (PersonaNames{{"just", repeat("x", 80)}, {"ok", "Bia"}, {"trimmed", "Lua"}}));
}

TEST_F(PersonaNamesTest, LaterOfTwoEqualMembersCounts) {
  write_file(R"({"ana": "First", "bia": "Bia", "ana": "Second"})");
  EXPECT_EQ(read(), (PersonaNames{{"ana", "Second"}, {"bia", "Bia"}}));
  // Duplicates are settled by the parser before any member is checked. Only the 7 is left for
  // "ana", and it is dropped for not being a string; "First" does not come back.
  write_file(R"({"ana": "First", "ana": 7})");
  EXPECT_TRUE(read().empty()) << "a later invalid member replaces the earlier one";
}

TEST_F(PersonaNamesTest, KeepsTheFirst512ValidMembersByIdAndAWriteKeepsOnlyThose) {
  // Invalid members sort first and do not count; the file holds 600 valid ones, written out
  // of order.
  std::string text = "{\"-0\": 1, \"-1\": \"\\n\"";
  // Counting down puts p1599 first in the file. Adding 1000 gives every id four digits, so byte
  // order equals numeric order and the first 512 are p1000 to p1511.
  for (int i = 599; i >= 0; --i) {
    text += ", \"p" + std::to_string(1000 + i) + "\": \"Name " + std::to_string(i) + "\"";
  }
  write_file(text + "}");

  const PersonaNames names = read();
  ASSERT_EQ(names.size(), 512u);
  EXPECT_EQ(names.begin()->first, "p1000");
  EXPECT_EQ(names.rbegin()->first, "p1511");

  // Renaming a kept id leaves the map at 512, so the limit does not refuse it. The rewrite starts
  // from what was read, so p1512 to p1599 and the two invalid members vanish from the file.
  ASSERT_TRUE(remember("p1000", "Renamed"));
  PersonaNames expected = names;
  expected["p1000"] = "Renamed";
  EXPECT_EQ(read_text(file()), serialize_persona_names(expected));
}

TEST_F(PersonaNamesTest, RemembersAndRemovesNames) {
  ASSERT_TRUE(remember("ana", "  Ana  "));
  ASSERT_TRUE(remember("bia-2", "Bia"));
  EXPECT_EQ(read_text(file()), "{\n  \"ana\": \"Ana\",\n  \"bia-2\": \"Bia\"\n}");

  ASSERT_TRUE(remember("ana", "Ana Lua"));
  EXPECT_EQ(read(), (PersonaNames{{"ana", "Ana Lua"}, {"bia-2", "Bia"}}));

  // No name, or one the rule refuses, removes the entry.
  ASSERT_TRUE(remember("ana", repeat("a", 81)));
  EXPECT_EQ(read(), (PersonaNames{{"bia-2", "Bia"}}));
  ASSERT_TRUE(remember("bia-2", std::nullopt));
  EXPECT_EQ(read_text(file()), "{}");
  EXPECT_FALSE(
      fs::exists(home_.path() / ("persona-names.json." +
                                 std::to_string(platform::current_process_id()) + ".tmp")));
}

TEST_F(PersonaNamesTest, UnchangedEntryWritesNothingWhileTheFileExists) {
  ASSERT_TRUE(remember("ana", "Ana"));
  watch_file();
  ASSERT_TRUE(remember("ana", "Ana"));
  ASSERT_TRUE(remember("ana", " Ana\t"));
  // An id that was never kept has no name before and none after, which counts as unchanged just
  // like an equal name does.
  ASSERT_TRUE(remember("bia", std::nullopt));
  ASSERT_TRUE(remember("bia", "\n"));
  EXPECT_TRUE(file_untouched());

  ASSERT_TRUE(remember("ana", "Ana Lua"));
  EXPECT_FALSE(file_untouched());
}

TEST_F(PersonaNamesTest, RemovalWithoutAFileCreatesAnEmptyOne) {
  // Nothing changes here either, but the shortcut for unchanged entries also requires that the
  // file exists, so the write goes ahead.
  ASSERT_TRUE(remember("ana", std::nullopt));
  EXPECT_EQ(read_text(file()), "{}");
}

TEST_F(PersonaNamesTest, DamagedFileIsReplaced) {
  write_file("{\"ana\": \"Ana\"} trailing");
  // The damaged file reads as no names, so the new entry is added to an empty map and "ana" is not
  // carried over.
  ASSERT_TRUE(remember("bia", "Bia"));
  EXPECT_EQ(read_text(file()), "{\n  \"bia\": \"Bia\"\n}");
}

TEST_F(PersonaNamesTest, RefusesIdsThatAreNotPersonaIds) {
  for (std::string_view id : {"", "Ana", "a_b", "../x", "a b"}) {
    auto result = remember(id, "Ana");
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "a persona name is kept only for a persona id.") << id;
  }
  // The id is checked before the folder is touched, so a refusal does not even create an empty
  // store.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PersonaNamesTest, RefusesAFolderOrLinkInPlaceOfTheFile) {
  const std::string sentence = file().string() + " is not a file Tesselin made.";
  fs::create_directory(file());
  auto result = remember("ana", "Ana");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sentence);
  fs::remove(file());

  const fs::path elsewhere = home_.path() / "elsewhere.json";
  write_text(elsewhere, "{}");
  fs::create_symlink(elsewhere, file());
  result = remember("ana", "Ana");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sentence);
  EXPECT_EQ(read_text(elsewhere), "{}") << "never written through";
  fs::remove(file());

  // Being a link is enough for a refusal, even when its target does not exist and the call is a
  // removal. The last check looks at the target's path, where writing through the link would have
  // created a file.
  fs::create_symlink(home_.path() / "missing.json", file());
  result = remember("ana", std::nullopt);
  ASSERT_FALSE(result) << "a dangling link";
  EXPECT_EQ(result.error(), sentence);
  EXPECT_FALSE(fs::exists(home_.path() / "missing.json"));
}

TEST_F(PersonaNamesTest, FullStoreRefusesOnlyANewId) {
  PersonaNames full;
  for (int i = 0; i < 512; ++i) full["p" + std::to_string(1000 + i)] = "Name";
  write_file(serialize_persona_names(full));
  const std::string before = read_text(file());

  // The limit is checked on the map after the change: a new id would make 513 and is refused,
  // while renaming keeps 512 and passes.
  auto result = remember("q", "Quinn");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "too many persona names are kept.");
  EXPECT_EQ(read_text(file()), before);

  ASSERT_TRUE(remember("p1000", "Other"));
  EXPECT_EQ(read().at("p1000"), "Other");
  ASSERT_TRUE(remember("p1001", std::nullopt));
  EXPECT_EQ(read().size(), 511u);
  ASSERT_TRUE(remember("q", "Quinn")) << "room again after the removal";
}

TEST_F(PersonaNamesTest, RefusesAWriteThatWouldOutgrowTheReadBound) {
  // Long ids and names of four-byte characters reach the bound well before 512 entries.
  const std::string name = repeat("\U0001F600", 80);
  PersonaNames names;
  std::string next_id;
  // Stops at the first entry that does not fit, leaving its id in next_id. One entry takes 434
  // bytes: a 104-byte id, a 320-byte name, four quotes, two spaces of indent, ": " and ",\n". With
  // the braces, n entries take 434n + 2 bytes, so 151 fill exactly 65,536 and the 152nd would
  // reach 65,970.
  for (int i = 0;; ++i) {
    next_id = repeat("p", 100) + std::to_string(1000 + i);
    PersonaNames grown = names;
    grown[next_id] = name;
    if (serialize_persona_names(grown).size() > 65'536) break;
    names = std::move(grown);
  }
  ASSERT_LT(names.size(), kPersonaNamesLimit);
  write_file(serialize_persona_names(names));
  ASSERT_EQ(read(), names) << "the fullest file still reads";
  const std::string before = read_text(file());

  auto result = remember(next_id, name);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the persona names would outgrow their file.");
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(read(), names);

  ASSERT_TRUE(remember(names.begin()->first, std::nullopt)) << "a removal always fits";
  // The removal leaves 150 entries of equal size, so this one makes 151 again and lands exactly on
  // the bound, which is still allowed.
  ASSERT_TRUE(remember(next_id, name)) << "room again after the removal";
  EXPECT_EQ(read().at(next_id), name);
}

TEST_F(PersonaNamesTest, LeftoverTemporaryFileIsReplaced) {
  const fs::path temporary =
      home_.path() /
      ("persona-names.json." + std::to_string(platform::current_process_id()) + ".tmp");
  // The temporary name carries the process id, so a leftover gets in the way only when the ids
  // match; the test plants one under its own id.
  write_text(temporary, "left by a run that stopped");
  ASSERT_TRUE(remember("ana", "Ana"));
  EXPECT_EQ(read(), (PersonaNames{{"ana", "Ana"}}));
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(PersonaNamesTest, FolderAtTheTemporaryNameFailsTheWrite) {
  ASSERT_TRUE(remember("ana", "Ana"));
  const std::string before = read_text(file());
  fs::create_directory(home_.path() / ("persona-names.json." +
                                       std::to_string(platform::current_process_id()) + ".tmp"));
  auto result = remember("bia", "Bia");
  ASSERT_FALSE(result);
  // The platform's error about the temporary path is turned into the system's "file exists" text,
  // not the sentence about a file Tesselin did not make, which is kept for the store's own path.
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(PersonaNamesTest, MissingHomeDataFolderAnswersTheSystemText) {
  // A missing home is neither a folder nor a link at the file's path, so the early refusal lets it
  // pass and the failure comes from the write.
  auto result = remember_persona_name(home_.path() / "missing", "ana", "Ana");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(read_persona_names(home_.path() / "missing").empty());
}

TEST_F(PersonaNamesTest, ConcurrentWritersLoseNoEntry) {
  // A turn's worker and a persona command may remember names at the same moment.
  constexpr int kPerThread = 120;
  // Failures are collected per thread and checked after both have ended, so the vectors need no
  // lock. The two writers use different prefixes, and their 240 ids stay below the limit of 512,
  // so a missing entry can only come from overlapping cycles.
  auto writer = [this](std::string prefix, std::vector<std::string>& failures) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = prefix + std::to_string(i);
      if (auto result = remember(id, "Name " + id); !result) failures.push_back(result.error());
    }
  };
  std::vector<std::string> failures_a;
  std::vector<std::string> failures_b;
  {
    // Both threads join when this scope closes, which must happen before the vectors and the file
    // are read. std::ref is needed because a thread copies its arguments otherwise.
    std::jthread a(writer, "a-", std::ref(failures_a));
    std::jthread b(writer, "b-", std::ref(failures_b));
  }
  EXPECT_THAT(failures_a, ::testing::IsEmpty());
  EXPECT_THAT(failures_b, ::testing::IsEmpty());
  const PersonaNames names = read();
  EXPECT_EQ(names.size(), 2u * kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_EQ(names.count("a-" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(names.count("b-" + std::to_string(i)), 1u) << i;
  }
}

}  // namespace
}  // namespace tesselin::ostrel_home
