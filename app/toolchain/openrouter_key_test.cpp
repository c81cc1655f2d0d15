/*
 * Tests the key store beneath the commands: the key file sealed with a secret from the keyring,
 * the JSON state file beside it, the status made from both, removal, and the read used by the
 * companion. Each test builds its own temporary store with a keyring in memory, so none depends on
 * another. Failures are provoked by locking or stopping the keyring, altering bytes on disk, or
 * putting something other than a regular file at the path. A failed read must stay distinct from
 * having no key, and many checks turn on that difference.
 */
#include "toolchain/openrouter_key.h"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/memory_keyring.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::MemoryKeyring;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

constexpr std::string_view kIdentifier = "io.example.keys";

// A fresh store for one test. The member order matters, because the data path is built from the
// folder and the resolved paths from the data path.
struct Store {
  TempFolder folder{"openrouter-key"};
  MemoryKeyring keyring;
  fs::path data = folder / "data" / "io.example.keys";
  OpenRouterKeyPaths paths = resolve_openrouter_key_paths(data, kIdentifier).value();

  // What the reader makes of the key file; the key itself never appears in a failure text.
  std::string read() {
    auto key = read_openrouter_key_file(paths.key_file, keyring);
    if (!key) return "error: " + key.error();
    return *key ? "key: " + **key : "none";
  }
};

// Looks at the entry itself instead of following a link, and keeps only the permission bits, so
// the result can be compared with an octal number such as 0600.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::all);
}

TEST(OpenRouterKeyFile, KeepsTheKeySealedUnderTheKeyring) {
  Store store;
  // Nothing has been written yet, so resolving the paths alone made the folder, open to its owner
  // only.
  EXPECT_EQ(mode_of(store.data), 0700u);
  EXPECT_EQ(store.read(), "none");
  // A staging file an interrupted write left is no obstacle.
  write_text(store.data / std::string(kOpenRouterKeyStagingName), "left over");

  ASSERT_TRUE(write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-abc"));
  EXPECT_EQ(store.read(), "key: sk-or-v1-abc");
  const std::string sealed = read_text(store.paths.key_file);
  // The key must not be found as plain text anywhere in the file.
  EXPECT_EQ(sealed.find("sk-or-v1-abc"), std::string::npos);
  EXPECT_EQ(mode_of(store.paths.key_file), 0600u);
  EXPECT_FALSE(fs::exists(store.data / std::string(kOpenRouterKeyStagingName)));
  // The keyring holds one secret, the one that protects the file; the OpenRouter key itself is not
  // put there.
  ASSERT_EQ(store.keyring.secrets().size(), 1u);
  EXPECT_TRUE(store.keyring.secrets().contains(std::string(kOpenRouterWrapKeyName)));

  // The same keyring key seals the next one too.
  ASSERT_TRUE(write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-new"));
  EXPECT_EQ(store.read(), "key: sk-or-v1-new");
  // Still one secret after a second write, so saving again does not pile up entries in the user's
  // keyring.
  EXPECT_EQ(store.keyring.secrets().size(), 1u);

  // A locked keyring, or none running, is a failure of the read, never "no key kept"; nor is
  // a save made then, and the kept file stays as it was. The user is told in plain words
  // which it is, never in the service's own (which name D-Bus identifiers).
  const std::string locked =
      "Your keyring is locked, and Tesselin keeps the OpenRouter key only in an unlocked one. "
      "Unlock it (signing in to your desktop again does), then try again.";
  const std::string missing =
      "No keyring is running on this computer, and Tesselin keeps the OpenRouter key only in "
      "one. On Debian the gnome-keyring package gives one: install it, sign out and back in, "
      "then try again.";
  const std::string before = read_text(store.paths.key_file);
  // The keyring is unusable in both rounds, and whether it is running decides between the two
  // sentences.
  for (const auto& [running, sentence] : {std::pair{true, locked}, std::pair{false, missing}}) {
    store.keyring.set_usable(false);
    store.keyring.set_running(running);
    EXPECT_EQ(store.read(), "error: " + sentence);
    auto present = openrouter_key_file_present(store.paths.key_file, store.keyring);
    // This is a failed result, not an answer of "absent"; a caller that mixed them up would tell
    // the user that no key is kept.
    EXPECT_FALSE(present);
    auto kept = write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-other");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), sentence);
    EXPECT_EQ(read_text(store.paths.key_file), before);
  }
  // Both switches are put back, and the read that follows shows that the failed writes did no harm
  // to the sealed key.
  store.keyring.set_usable(true);
  store.keyring.set_running(true);
  EXPECT_EQ(store.read(), "key: sk-or-v1-new");

  // A keyring that lost its key, or a file altered, cannot be read; removal still works.
  ASSERT_TRUE(store.keyring.clear(kOpenRouterWrapKeyName));
  EXPECT_EQ(store.read(),
            "error: The key file could not be read (the system keyring no longer holds what "
            "protects it).");
  // Writing works again after the loss, because a new secret is put in the keyring when none is
  // found.
  ASSERT_TRUE(write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-abc"));
  std::string altered = read_text(store.paths.key_file);
  // Flipping the lowest bit always changes the byte, 0x41 to 0x40 for instance, whatever the
  // sealed data ends with. One changed bit must be enough to make opening fail.
  altered.back() = static_cast<char>(altered.back() ^ 1);
  write_text(store.paths.key_file, altered);
  EXPECT_EQ(store.read(),
            "error: The key file could not be read (it does not open with what the system "
            "keyring holds).");
  ASSERT_TRUE(remove_openrouter_key_file(store.paths.key_file));
  EXPECT_EQ(store.read(), "none");
  // Removing a file that is already gone succeeds, so removal can be repeated.
  ASSERT_TRUE(remove_openrouter_key_file(store.paths.key_file));
}

TEST(OpenRouterKeyFile, ReadsAKeyLeftInPlainTextAndWhatIsNotAKey) {
  Store store;
  struct Case {
    std::string content;
    std::string expected;
  };
  // A file of nothing but white space counts as no key rather than a broken one, and white space
  // around a plain key is trimmed on reading.
  const Case cases[] = {
      {"  \n\t ", "none"},
      {"\n sk-or-v1-abc \r\n", "key: sk-or-v1-abc"},
      {"\xff\xfe",
       "error: The key file could not be read (it is neither a protected key nor UTF-8 "
       "text)."},
  };
  for (const auto& c : cases) {
    write_text(store.paths.key_file, c.content);
    EXPECT_EQ(store.read(), c.expected) << c.content;
  }
  // A plain key needs no keyring to be read, and the next write seals it.
  write_text(store.paths.key_file, "sk-or-v1-plain\n");
  // Locked before the read, so the success below proves that the keyring was not needed.
  store.keyring.set_usable(false);
  EXPECT_EQ(store.read(), "key: sk-or-v1-plain");
  store.keyring.set_usable(true);
  ASSERT_TRUE(write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-plain"));
  EXPECT_EQ(read_text(store.paths.key_file).find("sk-or-v1-plain"), std::string::npos);
  EXPECT_EQ(store.read(), "key: sk-or-v1-plain");

  // The plain path has to be free first, since creating a link fails when something is already
  // there.
  fs::remove(store.paths.key_file);
  write_text(store.folder / "elsewhere", "sk-or-v1-linked");
  fs::create_symlink(store.folder / "elsewhere", store.paths.key_file);
  // The link leads to a file with a readable key, yet the read fails: a link in place of the key
  // file is not followed. Only the start of the message is compared, as the reason in brackets
  // varies with the cause.
  EXPECT_TRUE(store.read().starts_with("error: The key file could not be read (")) << store.read();
}

// The state is taken whole or not at all. A bad last check beside "declined":true gives the
// default state, not a decline without a check.
TEST(OpenRouterKeyState, ReadsOnlyWellFormedStates) {
  Store store;
  const KeyState fallback{};
  const KeyState checked{
      .last_check = LastCheck{1'700'000'000'000, OpenRouterKeyCheckOutcome::refused},
      .declined = false};
  struct Case {
    const char* text;
    KeyState expected;
  };
  // Unknown members, missing members and white space at the end are accepted, while a repeated
  // member, a wrong type or text after the object is not. The time 18446744073709551616 is 2 to
  // the power 64, one more than an unsigned 64-bit number can hold.
  const Case cases[] = {
      {R"({"lastCheck":{"atMs":1700000000000,"outcome":"refused"},"declined":false})", checked},
      {R"({"lastCheck":{"atMs":1700000000000,"outcome":"refused"},"extra":[1]} )", checked},
      {R"({"lastCheck":null,"declined":true})", KeyState{.last_check = {}, .declined = true}},
      {R"({"declined":true}  )"
       "\r\n\t",
       KeyState{.last_check = {}, .declined = true}},
      {R"({})", fallback},
      {R"({"declined":true,"declined":false})", fallback},
      {R"({"declined":"yes"})", fallback},
      {R"({"declined":null,"lastCheck":{"atMs":1,"outcome":"worked"}})", fallback},
      {R"({"lastCheck":{"atMs":1,"outcome":"timeout"},"declined":true})", fallback},
      {R"({"lastCheck":{"outcome":"worked"},"declined":true})", fallback},
      {R"({"lastCheck":{"atMs":1},"declined":true})", fallback},
      {R"({"lastCheck":{"atMs":-1,"outcome":"worked"},"declined":true})", fallback},
      {R"({"lastCheck":{"atMs":1.5,"outcome":"worked"},"declined":true})", fallback},
      {R"({"lastCheck":{"atMs":18446744073709551616,"outcome":"worked"},"declined":true})",
       fallback},
      {R"({"declined":true} x)", fallback},
      {R"({"lastCheck":{"atMs":1,"outc)", fallback},
      {R"([true])", fallback},
  };
  // Read before any file exists: a missing state is the default, not an error.
  EXPECT_EQ(read_openrouter_key_state(store.paths.state_file), fallback);
  for (const auto& c : cases) {
    write_text(store.paths.state_file, c.text);
    EXPECT_EQ(read_openrouter_key_state(store.paths.state_file), c.expected) << c.text;
  }
}

TEST(OpenRouterKeyState, WritesTheFixedFormAndReadsItBack) {
  Store store;
  const KeyState state{
      .last_check = LastCheck{1'700'000'000'000, OpenRouterKeyCheckOutcome::worked},
      .declined = false};
  ASSERT_TRUE(write_openrouter_key_state(store.paths.state_file, state));
  // Compared as exact text, so a change of indentation, member order or final newline fails here
  // even if it could still be read back.
  EXPECT_EQ(read_text(store.paths.state_file),
            "{\n  \"lastCheck\": {\n    \"atMs\": 1700000000000,\n    \"outcome\": \"worked\"\n"
            "  },\n  \"declined\": false\n}");
  EXPECT_EQ(read_openrouter_key_state(store.paths.state_file), state);
  ASSERT_TRUE(write_openrouter_key_state(store.paths.state_file,
                                         KeyState{.last_check = {}, .declined = true}));
  // Without a last check the member is left out of the file instead of being written as null.
  EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"declined\": true\n}");
  EXPECT_FALSE(fs::exists(store.data / std::string(kOpenRouterKeyStateStagingName)));

  fs::remove(store.paths.state_file);
  // A folder at the file's path makes the write fail whatever rights the test runs with, which
  // taking away permissions would not do for root.
  fs::create_directory(store.paths.state_file);
  auto failed = write_openrouter_key_state(store.paths.state_file, state);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not record the key's state: ")) << failed.error();
}

// Both facts are put in the state file at once, and only the presence of a key changes between the
// two statuses, so the choice is made when the status is built and neither fact is lost from the
// file.
TEST(OpenRouterKeyStatus, ShowsTheLastCheckOnlyWithAKeyAndTheDeclineOnlyWithout) {
  Store store;
  OpenRouterKeyFileKeeper keeper(store.paths.key_file, store.keyring);
  const LastCheck check{42, OpenRouterKeyCheckOutcome::worked};
  ASSERT_TRUE(write_openrouter_key_state(store.paths.state_file,
                                         KeyState{.last_check = check, .declined = true}));
  EXPECT_EQ(openrouter_key_status_of(keeper, store.paths.state_file).value(),
            (OpenRouterKeyStatus{.configured = false, .last_check = {}, .declined = true}));
  ASSERT_TRUE(keeper.write("sk-or-v1-abc"));
  EXPECT_EQ(openrouter_key_status_of(keeper, store.paths.state_file).value(),
            (OpenRouterKeyStatus{.configured = true, .last_check = check, .declined = false}));
  EXPECT_EQ(support::write_json_compact(
                status_to_json(openrouter_key_status_of(keeper, store.paths.state_file).value())),
            R"({"configured":true,"lastCheck":{"atMs":42,"outcome":"worked"},"declined":false})");
  // In the status, unlike in the state file, a missing last check is written as null, so all three
  // members are there.
  EXPECT_EQ(support::write_json_compact(status_to_json(OpenRouterKeyStatus{})),
            R"({"configured":false,"lastCheck":null,"declined":false})");

  UnavailableOpenRouterKeyKeeper unavailable(std::string{kIdentifier});
  EXPECT_EQ(unavailable.write("sk-or-v1-abc").error(),
            "Keeping the OpenRouter key is not available on this system (io.example.keys).");
  // A keeper that cannot store anything counts as having no key rather than as failing, so the
  // decline is still shown.
  EXPECT_EQ(openrouter_key_status_of(unavailable, store.paths.state_file).value(),
            (OpenRouterKeyStatus{.configured = false, .last_check = {}, .declined = true}));
}

TEST(OpenRouterKeyRemoval, ClearsKeyAndStateEvenWhenTheFileCannotBeRead) {
  Store store;
  UnavailableOpenRouterKeyKeeper secondary(std::string{kIdentifier});
  const OpenRouterKeyStatus cleared{};

  // Nothing to remove: the state is reset all the same.
  ASSERT_TRUE(write_openrouter_key_state(store.paths.state_file,
                                         KeyState{.last_check = {}, .declined = true}));
  EXPECT_EQ(remove_kept_openrouter_key(store.paths, secondary, store.keyring).value(), cleared);
  // The state file is rewritten with its defaults, not deleted, and the earlier decline is gone
  // with it.
  EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"declined\": false\n}");

  write_text(store.paths.key_file, "\xff\xfe");
  ASSERT_TRUE(write_openrouter_key_state(
      store.paths.state_file,
      KeyState{.last_check = LastCheck{1, OpenRouterKeyCheckOutcome::worked}}));
  // Asking whether this key is present already fails, so removal must not depend on a good answer
  // to that question.
  EXPECT_FALSE(openrouter_key_file_present(store.paths.key_file, store.keyring));
  // Gives the cleared status although the key could never be read; the checks below confirm that
  // the file is gone and the old check with it.
  EXPECT_EQ(remove_kept_openrouter_key(store.paths, secondary, store.keyring).value(), cleared);
  EXPECT_FALSE(fs::exists(store.paths.key_file));
  EXPECT_EQ(read_openrouter_key_state(store.paths.state_file), KeyState{});
}

TEST(OpenRouterKeptKey, IsReadThroughTheStoreForTheCompanion) {
  Store store;
  // Having no key is a successful read of nothing, which the companion can tell apart from the
  // failure further down.
  EXPECT_EQ(read_kept_openrouter_key(store.data, kIdentifier, store.keyring).value(), std::nullopt);
  ASSERT_TRUE(write_openrouter_key_file(store.paths.key_file, store.keyring, "sk-or-v1-abc"));
  // A refused last check does not hide the key from the companion.
  ASSERT_TRUE(write_openrouter_key_state(
      store.paths.state_file,
      KeyState{.last_check = LastCheck{1, OpenRouterKeyCheckOutcome::refused}}));
  EXPECT_EQ(read_kept_openrouter_key(store.data, kIdentifier, store.keyring).value(),
            "sk-or-v1-abc");
  store.keyring.set_usable(false);
  // With the keyring locked the read fails instead of giving nothing, so a kept key is not
  // mistaken for a missing one.
  EXPECT_FALSE(read_kept_openrouter_key(store.data, kIdentifier, store.keyring));

  // The application data folder is made when it is missing.
  TempFolder other("openrouter-fresh");
  // Neither "a" nor "b" exists beforehand, so both levels have to be made by the read.
  EXPECT_EQ(read_kept_openrouter_key(other / "a" / "b", kIdentifier, store.keyring).value(),
            std::nullopt);
  EXPECT_TRUE(fs::is_directory(other / "a" / "b"));
}

}  // namespace
}  // namespace tesselin::toolchain
