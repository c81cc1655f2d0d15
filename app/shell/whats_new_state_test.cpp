/*
 * Exercises a JSON state document at two levels: the check of its text, and the load and save that
 * keep it on disk. The check tests start from a known good entry, make one change and compare the
 * verdict, so a refusal points to the changed rule. The store tests share a fixture with a
 * temporary folder, where they plant files, links and folders before calling load or save. They
 * compare the returned error code and also what is left on disk afterwards.
 */
#include "shell/whats_new_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Builds an entry that meets the rules, for tests to spoil in one place. The version argument
// feeds the version, the title and the file name in the URL, because the check compares that file
// name with the version.
json valid_entry(const std::string& version = "1.2.3") {
  const std::string body = "Start-up is faster. \xE2\x9C\xA8";
  return {{"schemaVersion", "1.0.0"},
          {"product", "Ostrel Desktop"},
          {"version", version},
          {"title", "What's new in " + version},
          {"digest", "A faster start."},
          {"body", body},
          {"bodySha256", support::sha256_hex(body)},
          {"releaseNotesUrl", "https://example.test/notes/releases/v" + version + ".md"},
          {"highlights", {"Faster start-up", "Fewer crashes"}}};
}

// Puts the entry under test in "pending" beside a good "installed" one, so a refusal can only come
// from the pending entry.
json with_entry(const json& entry) {
  return {{"schemaVersion", "1.0.0"}, {"pending", entry}, {"installed", valid_entry("1.2.2")}};
}

// Drops the error code, so tests that need it call the check directly. dump() throws on a string
// that is not UTF-8, so broken bytes have to be given as raw text instead.
bool is_valid(const json& document) { return check_whats_new_state(document.dump()).has_value(); }

TEST(WhatsNewStateCheck, TheBoundIs120000BytesWhateverTheDocumentHolds) {
  const std::string head = R"({"schemaVersion":"1.0.0","pad":")";
  const std::string tail = R"("})";
  // The head is 32 bytes and the tail 2, so 119,966 letters bring the text to exactly 120,000. The
  // unknown key "pad" breaks no rule, which leaves the size as the one reason for a refusal.
  const std::string exact = head + std::string(120'000 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 120'000u);
  EXPECT_TRUE(check_whats_new_state(exact).has_value());
  const std::string over = head + std::string(120'001 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(check_whats_new_state(over).error(), "whats_new_state_invalid");
  // Padding with white space after the document does not help it either.
  EXPECT_EQ(check_whats_new_state(exact + " ").error(), "whats_new_state_invalid");
}

TEST(WhatsNewStateCheck, DocumentRules) {
  // acknowledgedVersion may hold 1 to 100 bytes; this fills the limit and the failing row adds one
  // letter. A lone space passes, so the field is not held to the version format of an entry.
  const std::string hundred(100, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  for (const Case& c : {
           // The schema version is the only key a document must have. The entries and
           // acknowledgedVersion may be absent, but not null.
           Case{"minimal", R"({"schemaVersion":"1.0.0"})", true},
           Case{"both entries", with_entry(valid_entry()).dump(), true},
           Case{"number past a double", R"({"schemaVersion":"1.0.0","n":1e400})", false},
           // JSON.stringify escapes a lone surrogate; it reads as U+FFFD.
           Case{"lone surrogate", R"({"schemaVersion":"1.0.0","note":"\ud800"})", true},
           Case{"duplicate key", R"({"schemaVersion":"1.0.0","schemaVersion":"1.0.0"})", false},
           Case{"unknown keys kept", R"({"later":{"x":[1,null]},"schemaVersion":"1.0.0"})", true},
           Case{"pending null", R"({"schemaVersion":"1.0.0","pending":null})", false},
           Case{"installed null", R"({"schemaVersion":"1.0.0","installed":null})", false},
           Case{"pending empty", R"({"schemaVersion":"1.0.0","pending":{}})", false},
           Case{"installed text", R"({"schemaVersion":"1.0.0","installed":"1.2.3"})", false},
           Case{"no schema", R"({"acknowledgedVersion":"1.2.3"})", false},
           Case{"other schema", R"({"schemaVersion":"1.0.1"})", false},
           Case{"schema number", R"({"schemaVersion":1})", false},
           Case{"array", R"([{"schemaVersion":"1.0.0"}])", false},
           Case{"null", "null", false},
           Case{"empty", "", false},
           Case{"truncated", R"({"schemaVersion":"1.0.0")", false},
           Case{"two documents", R"({"schemaVersion":"1.0.0"}{})", false},
           Case{"acknowledged", R"({"schemaVersion":"1.0.0","acknowledgedVersion":"1.2.3"})", true},
           Case{"acknowledged space", R"({"schemaVersion":"1.0.0","acknowledgedVersion":" "})",
                true},
           Case{"acknowledged empty", R"({"schemaVersion":"1.0.0","acknowledgedVersion":""})",
                false},
           Case{"acknowledged 100 bytes",
                R"({"schemaVersion":"1.0.0","acknowledgedVersion":")" + hundred + "\"}", true},
           Case{"acknowledged 101 bytes",
                R"({"schemaVersion":"1.0.0","acknowledgedVersion":")" + hundred + "b\"}", false},
           Case{"acknowledged null", R"({"schemaVersion":"1.0.0","acknowledgedVersion":null})",
                false},
           Case{"acknowledged number", R"({"schemaVersion":"1.0.0","acknowledgedVersion":1})",
                false},
       }) {
    EXPECT_EQ(check_whats_new_state(c.text).has_value(), c.valid) << c.name;
  }
}

TEST(WhatsNewStateCheck, EntryRules) {
  // Returns a change that overwrites one key. Key and value are captured by copy because the
  // change runs after this call has returned. Nothing else is brought in line, so setting only
  // "body" leaves a hash that no longer matches.
  const auto set = [](const char* key, json value) {
    return [key, value](json& entry) { entry[key] = value; };
  };
  // Changes the body and its hash together. Without the new hash, a 50,000-byte body would be
  // refused for the mismatch and the length rule would go untested.
  const auto body_of = [](std::string body) {
    return [body](json& entry) {
      entry["body"] = body;
      entry["bodySha256"] = support::sha256_hex(body);
    };
  };
  // Keeps the URL in step with the version, so that a valid version is not refused because the URL
  // names another one.
  const auto version_of = [](std::string version) {
    return [version](json& entry) {
      entry["version"] = version;
      entry["releaseNotesUrl"] = "https://x.test/releases/v" + version + ".md";
    };
  };
  // Six characters of prefix and 94 letters fill the limit and still form a well-formed
  // pre-release version.
  const std::string long_version = "1.2.3-" + std::string(94, 'a');  // 100 bytes
  // Pads the path to an exact URL length. The fixed parts take 15 and 19 bytes, so 2,048 needs
  // 2,014 letters. A size under 34 would wrap the unsigned subtraction and ask for a huge string.
  const auto url_of_bytes = [](std::size_t size) {
    const std::string head = "https://x.test/";
    const std::string tail = "/releases/v1.2.3.md";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool valid;
  };
  // Length limits come in pairs, one value at the bound and one just past it, so an off-by-one in
  // either direction fails a row.
  for (const Case& c : {
           Case{"as made", [](json&) {}, true},
           Case{"unknown key", set("later", json::array({1, 2})), true},
           Case{"other schema", set("schemaVersion", "1.0"), false},
           Case{"other product", set("product", "Tesselin"), false},
           // version
           Case{"pre-release and build", version_of("2.0.0-rc.1+b.7"), true},
           Case{"100-byte version", version_of(long_version), true},
           Case{"101-byte version", version_of(long_version + "a"), false},
           Case{"leading v", version_of("v1.2.3"), false},
           Case{"two parts", version_of("1.2"), false},
           Case{"spaces around", version_of(" 1.2.3 "), false},
           Case{"empty version", version_of(""), false},
           Case{"numeric version", set("version", 1), false},
           // texts
           Case{"160-byte title", set("title", std::string(160, 't')), true},
           Case{"161-byte title", set("title", std::string(161, 't')), false},
           Case{"blank title", set("title", " \t\n"), false},
           Case{"ideographic-space title", set("title", "\xE3\x80\x80"), false},
           Case{"1000-byte digest", set("digest", std::string(1000, 'd')), true},
           Case{"1001-byte digest", set("digest", std::string(1001, 'd')), false},
           Case{"blank digest", set("digest", ""), false},
           Case{"50000-byte body", body_of(std::string(50'000, 'b')), true},
           Case{"50001-byte body", body_of(std::string(50'001, 'b')), false},
           Case{"blank body", body_of("  "), false},
           // bodySha256
           Case{"upper-case digest",
                [](json& entry) {
                  // Upper case spells the same hash value, yet the row expects a refusal: the
                  // stored form has to be lower case.
                  std::string upper = entry["bodySha256"];
                  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
                  entry["bodySha256"] = upper;
                },
                false},
           Case{"digest of another body", set("body", "Something else."), false},
           // releaseNotesUrl
           Case{"URL in its own case", set("releaseNotesUrl", "HTTPS://X.TEST/releases/v1.2.3.md"),
                true},
           Case{"URL with query and fragment",
                set("releaseNotesUrl", "https://x.test/a/releases/v1.2.3.md?x=1#top"), true},
           Case{"URL with dot segments",
                set("releaseNotesUrl", "https://x.test/releases/old/../v1.2.3.md"), true},
           Case{"URL on an IPv6 host", set("releaseNotesUrl", "https://[::1]/releases/v1.2.3.md"),
                true},
           Case{"http URL", set("releaseNotesUrl", "http://x.test/releases/v1.2.3.md"), false},
           Case{"other version in URL", set("releaseNotesUrl", "https://x.test/releases/v1.2.4.md"),
                false},
           Case{"URL past the name", set("releaseNotesUrl", "https://x.test/releases/v1.2.3.md/"),
                false},
           Case{"URL without releases", set("releaseNotesUrl", "https://x.test/notes/v1.2.3.md"),
                false},
           Case{"URL that does not parse", set("releaseNotesUrl", "https://x y/releases/v1.2.3.md"),
                false},
           Case{"2048-byte URL", set("releaseNotesUrl", url_of_bytes(2048)), true},
           Case{"2049-byte URL", set("releaseNotesUrl", url_of_bytes(2049)), false},
           // highlights
           Case{"one highlight", set("highlights", {"One"}), true},
           Case{"eight highlights", set("highlights", json(std::vector<std::string>(8, "h"))),
                true},
           Case{"no highlights", set("highlights", json::array()), false},
           Case{"nine highlights", set("highlights", json(std::vector<std::string>(9, "h"))),
                false},
           Case{"400-byte highlight", set("highlights", {std::string(400, 'h')}), true},
           Case{"401-byte highlight", set("highlights", {"ok", std::string(401, 'h')}), false},
           // Lengths are characters, as the page counts them: 400 of them in 1,200 bytes.
           Case{"400-character highlight of 3-byte characters", set("highlights", {[] {
                                                                      std::string text;
                                                                      for (int i = 0; i < 400; ++i)
                                                                        text += "\xE2\x9C\xA6";
                                                                      return text;
                                                                    }()}),
                true},
           Case{"161-character title of 2-byte characters",
                set("title",
                    [] {
                      std::string text;
                      for (int i = 0; i < 161; ++i) text += "\xC3\xA9";
                      return text;
                    }()),
                false},
           Case{"160-character title of 2-byte characters",
                set("title",
                    [] {
                      std::string text;
                      // 160 characters make 320 bytes and still pass, so the limit cannot be a
                      // byte count. With the 161-character row above, this fixes the edge at 160
                      // characters.
                      for (int i = 0; i < 160; ++i) text += "\xC3\xA9";
                      return text;
                    }()),
                true},
           Case{"blank highlight", set("highlights", {"ok", " "}), false},
           Case{"numeric highlight", set("highlights", {"ok", 1}), false},
           Case{"highlights text", set("highlights", "ok"), false},
       }) {
    json entry = valid_entry();
    c.change(entry);
    EXPECT_EQ(is_valid(with_entry(entry)), c.valid) << c.name << ": " << entry.dump();
    // The same rules hold under "installed".
    json document = {{"schemaVersion", "1.0.0"}, {"installed", entry}};
    // There is no pending entry here, so a refusal has to come from the installed one.
    EXPECT_EQ(is_valid(document), c.valid) << c.name << " (installed)";
  }
}

// Takes the keys from the good entry itself, so a field added to valid_entry is covered without
// touching this test. The nine keys give eighteen checks.
TEST(WhatsNewStateCheck, EveryKeyOfAnEntryIsRequiredAndNotNull) {
  const json entry = valid_entry();
  for (const auto& [key, value] : entry.items()) {
    json missing = valid_entry();
    missing.erase(key);
    EXPECT_FALSE(is_valid(with_entry(missing))) << key << " missing";
    json null = valid_entry();
    null[key] = nullptr;
    EXPECT_FALSE(is_valid(with_entry(null))) << key << " null";
  }
}

// A document the page might write: its own key order, spacing and escapes, and keys the
// format does not know, all of which must come back as they were.
std::string page_document(const std::string& acknowledged = "1.2.2") {
  json entry = valid_entry();
  return "{\n  \"installed\": " + entry.dump(1, '\t') +
         ",\n  \"schemaVersion\": \"1.0.0\", \"acknowledgedVersion\": \"" + acknowledged +
         "\",\n  \"futureKey\": {\"z\": 1, \"a\": [true, 1.50]}, \"note\": \"caf\\u00e9 "
         "\\ud83d\\ude00\"\n}\n";
}

// GoogleTest builds a new fixture object for each test, so each gets its own temporary folder. The
// app-data folder does not exist at first; a test creates it, or puts a link in its place, as its
// case needs.
class WhatsNewStateStore : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_ / "app-data"; }
  fs::path file() const { return folder() / "whats-new-state.v1.json"; }
  // Writes to disk without going through save, so a test can plant content that save would refuse.
  void store(const std::string& text) {
    fs::create_directories(folder());
    write_text(file(), text);
  }

  TempFolder temp_;
};

// Load answers with a result around an optional: the outer layer tells failure from success, the
// inner one tells a document from none.
TEST_F(WhatsNewStateStore, NoFileIsNothing) {
  auto missing_folder = load_whats_new_state(folder());
  ASSERT_TRUE(missing_folder) << missing_folder.error();
  EXPECT_EQ(*missing_folder, std::nullopt);

  fs::create_directories(folder());
  auto empty_folder = load_whats_new_state(folder());
  ASSERT_TRUE(empty_folder) << empty_folder.error();
  EXPECT_EQ(*empty_folder, std::nullopt);
}

TEST_F(WhatsNewStateStore, ARoundTripIsByteForByte) {
  const std::string document = page_document();
  ASSERT_TRUE(check_whats_new_state(document).has_value());
  // Neither folder() nor the folder under it exists yet, so save has to create the whole path.
  auto saved = save_whats_new_state(folder() / "nested", document);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(folder() / "nested" / "whats-new-state.v1.json"), document);
  // The mask leaves the nine permission bits, which must be exactly read, write and search for the
  // owner.
  EXPECT_EQ(fs::status(folder() / "nested").permissions() & fs::perms::all, fs::perms::owner_all);

  auto loaded = load_whats_new_state(folder() / "nested");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, document);

  // A save replaces the whole document, and leaves no temporary file behind.
  const std::string minimal = R"({"schemaVersion":"1.0.0"})";
  // Much shorter than the first document, so old bytes left by writing over it in place would show
  // in the comparison.
  ASSERT_TRUE(save_whats_new_state(folder() / "nested", minimal));
  EXPECT_EQ(load_whats_new_state(folder() / "nested").value(), minimal);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder() / "nested"), fs::directory_iterator()),
            1);
}

// Two codes are told apart: UTF-8 text that breaks the format is invalid, while bytes that are not
// UTF-8 are unavailable, the code that links and folders in the file's place also get.
TEST_F(WhatsNewStateStore, WhatLoadRefuses) {
  struct Case {
    const char* name;
    std::string content;
    const char* code;
  };
  // The padding alone is 120,000 bytes and the text around it adds 34. The JSON is well formed, so
  // its size is what gets it refused.
  const std::string over_bound =
      R"({"schemaVersion":"1.0.0","pad":")" + std::string(120'000, 'x') + "\"}";
  for (const Case& c : {
           Case{"not UTF-8", "{\"schemaVersion\":\"1.0.0\",\"x\":\"\xFF\"}",
                "whats_new_state_unavailable"},
           Case{"breaks a rule", R"({"schemaVersion":"1.0.0","pending":null})",
                "whats_new_state_invalid"},
           Case{"not JSON", "schemaVersion: 1.0.0", "whats_new_state_invalid"},
           Case{"empty", "", "whats_new_state_invalid"},
           Case{"over the bound", over_bound, "whats_new_state_invalid"},
       }) {
    store(c.content);
    auto loaded = load_whats_new_state(folder());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.code) << c.name;
    // The bad file is reported, never repaired or removed.
    EXPECT_EQ(read_text(file()), c.content) << c.name;
  }
}

// Save has to check the text before it touches the disk. The three payloads cover a broken rule,
// text that is not JSON and an empty acknowledgedVersion.
TEST_F(WhatsNewStateStore, AnInvalidSaveWritesNothing) {
  const std::string document = page_document();
  store(document);
  for (const std::string& payload :
       {std::string(R"({"schemaVersion":"1.0.0","pending":null})"), std::string("not json"),
        std::string(R"({"schemaVersion":"1.0.0","acknowledgedVersion":""})")}) {
    auto saved = save_whats_new_state(folder(), payload);
    ASSERT_FALSE(saved) << payload;
    EXPECT_EQ(saved.error(), "whats_new_state_invalid");
  }
  EXPECT_EQ(read_text(file()), document);
  EXPECT_FALSE(fs::exists(folder() / "whats-new-state.v1.json.tmp"));

  // Nor does it create the folder.
  auto elsewhere = save_whats_new_state(temp_ / "other", "{}");
  // The payload lacks a schema version, so it is refused before the folder is made. The other
  // order would leave an empty folder behind.
  ASSERT_FALSE(elsewhere);
  EXPECT_FALSE(fs::exists(temp_ / "other"));
}

// The target holds a valid document, so the link itself is the reason for the refusal.
TEST_F(WhatsNewStateStore, ALinkToAFileIsRefusedByBoth) {
  const std::string document = page_document();
  write_text(temp_ / "elsewhere.json", document);
  fs::create_directories(folder());
  fs::create_symlink(temp_ / "elsewhere.json", file());

  auto loaded = load_whats_new_state(folder());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "whats_new_state_unavailable");

  auto saved = save_whats_new_state(folder(), R"({"schemaVersion":"1.0.0"})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "whats_new_state_unavailable");
  // symlink_status looks at the link and not at its target, so this shows that the link was not
  // replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(read_text(temp_ / "elsewhere.json"), document);
}

// Load and save differ here: load finds no document, as if the file were absent, while save still
// sees the link and refuses.
TEST_F(WhatsNewStateStore, ALinkThatLeadsNowhere) {
  fs::create_directories(folder());
  fs::create_symlink(temp_ / "gone.json", file());

  auto loaded = load_whats_new_state(folder());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::nullopt);

  // A save does not replace a link, even one that leads nowhere, nor create its target.
  auto saved = save_whats_new_state(folder(), R"({"schemaVersion":"1.0.0"})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "whats_new_state_unavailable");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_FALSE(fs::exists(temp_ / "gone.json"));
}

TEST_F(WhatsNewStateStore, AFolderInPlaceOfTheFile) {
  // Makes a directory under the document's own name, together with its parent. Load must report
  // this as an error and not as nothing stored.
  fs::create_directories(file());
  auto loaded = load_whats_new_state(folder());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "whats_new_state_unavailable");

  auto saved = save_whats_new_state(folder(), R"({"schemaVersion":"1.0.0"})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "whats_new_state_unavailable");
  EXPECT_TRUE(fs::is_directory(file()));
}

// The temporary name is fixed, so something may already stand there when a save begins. What it is
// decides the outcome: a link stops the save, a plain file does not.
TEST_F(WhatsNewStateStore, TheTemporaryName) {
  const std::string old_document = page_document("1.0.0");
  store(old_document);
  const fs::path temporary = folder() / "whats-new-state.v1.json.tmp";

  // A link planted there is refused, not written through, and the document stays.
  write_text(temp_ / "victim", "keep me");
  fs::create_symlink(temp_ / "victim", temporary);
  auto through_link = save_whats_new_state(folder(), page_document("2.0.0"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "whats_new_state_unavailable");
  EXPECT_EQ(read_text(temp_ / "victim"), "keep me");
  EXPECT_EQ(read_text(file()), old_document);

  // A file left there by an interrupted save is replaced.
  fs::remove(temporary);
  // The link was removed first, as a plain write to this path could otherwise have followed it
  // into the victim.
  write_text(temporary, "half a document");
  const std::string new_document = page_document("2.0.0");
  auto saved = save_whats_new_state(folder(), new_document);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(file()), new_document);
  // Asks about the name itself, so a link without a target would count as still present too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

TEST_F(WhatsNewStateStore, AnAppDataFolderThatIsALinkIsRefused) {
  fs::create_directories(temp_ / "real");
  // This time the folder is the link, not the file in it.
  fs::create_symlink(temp_ / "real", folder());
  auto saved = save_whats_new_state(folder(), R"({"schemaVersion":"1.0.0"})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "whats_new_state_unavailable");
  // The target folder stays empty, so neither a document nor a temporary file went through the
  // link.
  EXPECT_TRUE(fs::is_empty(temp_ / "real"));

  // Something that is not a folder in its place is refused too.
  write_text(temp_ / "plain", "x");
  auto on_file = save_whats_new_state(temp_ / "plain", R"({"schemaVersion":"1.0.0"})");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error(), "whats_new_state_unavailable");
}

}  // namespace
}  // namespace tesselin::shell
