/*
 * Lays out pin receipts and install folders by hand in a temporary folder, and checks how the pin
 * is read, which folder resolves and when a failed resolve means outdated or absent. No installer
 * runs here. The constants, pinned() and receipt() all agree with the pin the fixture writes, so a
 * test can begin with a sound install and spoil one thing at a time.
 */
#include "toolchain/anthropic_provider.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using Kind = AnthropicProviderStatus::Kind;

const std::string kSource(64, 'b');
// Sixteen digits four times over, 64 in all. Its first twelve differ from one another, so a cut at
// the wrong place or length would show in the folder name that pinned() spells out.
const std::string kLock = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A runtime folder whose receipt pins the provider, and an application data folder in which
// the installer's results are laid out by hand.
class AnthropicProviderTest : public ::testing::Test {
 public:
  AnthropicProviderTest() {
    fs::create_directories(temp_ / "runtime");
    pin_ = {{"platform", "linux-x64"},
            {"anthropic",
             {{"sourceSha256", kSource}, {"lockfileSha256", kLock}, {"claudeCode", "2.1.358"}}}};
    write_pin();
  }

  fs::path data() const { return temp_ / "data"; }
  fs::path pinned() const { return data() / "anthropic" / "anthropic-bbbbbbbbbbbb-0123456789ab"; }
  ostrel_home::HostRuntime runtime() const {
    // The fixture makes neither the node file nor host.mjs: reading the pin and resolving use the
    // runtime's root alone.
    return {temp_ / "runtime", temp_ / "runtime" / "node" / "bin" / "node",
            temp_ / "runtime" / "host.mjs"};
  }
  void write_pin() { write_text(temp_ / "runtime" / "pin-receipt.json", pin_.dump()); }

  // An install as the installer leaves it, with `receipt` as its receipt.
  void install(const fs::path& folder, const nlohmann::json& receipt) {
    fs::create_directories(folder / "provider" / "src");
    write_text(folder / "provider" / "src" / "index.ts", "export {}");
    write_text(folder / "install-receipt.json", receipt.dump());
  }
  nlohmann::json receipt() const {
    // The installedBy member is one that no check asks for, so a receipt with additional members
    // must still be accepted.
    return {{"kind", "anthropic"},
            {"sourceSha256", kSource},
            {"lockfileSha256", kLock},
            {"entry", "provider/src/index.ts"},
            {"installedBy", "a later installer"}};
  }
  Kind kind() {
    auto status = inspect_anthropic_provider(data(), runtime());
    // GoogleTest evaluates the streamed error() on failure alone, so it is not touched while there
    // is a value. After a failure the fallback below lets the test carry on.
    EXPECT_TRUE(status.has_value()) << status.error();
    return status ? status->kind : Kind::not_installed;
  }

  TempFolder temp_{"tesselin-anthropic"};
  nlohmann::json pin_;
};

TEST_F(AnthropicProviderTest, APinInAnyOtherFormIsTheMissingRuntime) {
  const auto pin = read_anthropic_provider_pin(temp_ / "runtime");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(anthropic_provider_install_dir(data(), *pin), pinned());
  EXPECT_EQ(pin->claude_code, "2.1.358");

  // The right length, with capitals in the first sixteen digits, so it fails for its case alone.
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // Besides the capitals: 63 digits, 65 digits, a number in place of a string, an empty version,
  // and a null that replaces the whole member so that no field can be found.
  for (const auto& [pointer, value] : std::initializer_list<std::pair<const char*, nlohmann::json>>{
           {"/anthropic/sourceSha256", upper},
           {"/anthropic/sourceSha256", kLock.substr(1)},
           {"/anthropic/lockfileSha256", kLock + "0"},
           {"/anthropic/lockfileSha256", 7},
           {"/anthropic/claudeCode", ""},
           {"/anthropic", nullptr}}) {
    SCOPED_TRACE(std::string(pointer) + " = " + value.dump());
    // A fresh copy for each case, so that faults do not add up.
    nlohmann::json changed = pin_;
    changed[nlohmann::json::json_pointer(pointer)] = value;
    write_text(temp_ / "runtime" / "pin-receipt.json", changed.dump());
    // Inspecting must hand the pin's error on and not answer with a status.
    EXPECT_EQ(inspect_anthropic_provider(data(), runtime()).error(),
              ostrel_home::kHostRuntimeMissing);
    EXPECT_EQ(resolve_anthropic_provider(data(), runtime()).error(),
              ostrel_home::kHostRuntimeMissing);
  }
}

TEST_F(AnthropicProviderTest, ThePinnedInstallResolvesWithItsCanonicalEntry) {
  // The fixture does not create data(), so this covers an install root that cannot be listed.
  EXPECT_EQ(kind(), Kind::not_installed) << "no install root at all";
  install(pinned(), receipt());
  const auto status = inspect_anthropic_provider(data(), runtime());
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->kind, Kind::installed);
  // Compared in canonical form because the temporary folder's own path may run through links.
  EXPECT_EQ(status->provider->entry, fs::canonical(pinned() / "provider" / "src" / "index.ts"));
  EXPECT_EQ(status->provider->folder, fs::canonical(pinned()));
}

TEST_F(AnthropicProviderTest, AnUnsoundPinnedInstallIsOutdatedWhileItsReceiptNamesTheKind) {
  // The entry a link to a good file: not loaded, but the folder is still a Claude install.
  install(pinned(), receipt());
  write_text(temp_ / "elsewhere.ts", "export {}");
  fs::remove(pinned() / "provider" / "src" / "index.ts");
  // The target is a good file with the same text, so the link itself is the sole reason for the
  // refusal.
  fs::create_symlink(temp_ / "elsewhere.ts", pinned() / "provider" / "src" / "index.ts");
  EXPECT_EQ(resolve_anthropic_provider(data(), runtime()).error(), kClaudeModelsNotInstalled);
  EXPECT_EQ(kind(), Kind::outdated);

  // A receipt of another lockfile digest.
  fs::remove_all(pinned());
  auto other = receipt();
  // Well formed but not the pinned digest. The folder keeps its pinned name, so the comparison
  // with the receipt has to catch it.
  other["lockfileSha256"] = std::string(64, 'c');
  install(pinned(), other);
  EXPECT_EQ(kind(), Kind::outdated);
}

TEST_F(AnthropicProviderTest, OnlyFoldersWithAClaudeReceiptCountAsAnEarlierInstall) {
  fs::create_directories(data() / "anthropic");
  // From here on each item misses one condition of the scan. This one has the prefix but is a
  // file, not a folder.
  write_text(data() / "anthropic" / "anthropic-file", "");
  auto pi = receipt();
  pi["kind"] = "pi";
  install(data() / "anthropic" / "anthropic-pi", pi);
  auto no_entry = receipt();
  // The kind still fits; without the entry member the receipt does not count.
  no_entry.erase("entry");
  install(data() / "anthropic" / "anthropic-noentry", no_entry);
  // A complete receipt in a folder whose name lacks the prefix.
  install(data() / "anthropic" / "other-name", receipt());
  install(temp_ / "linked", receipt());
  // The name fits and the receipt behind it is complete, but the scan does not go through a link.
  fs::create_directory_symlink(temp_ / "linked", data() / "anthropic" / "anthropic-linked");
  EXPECT_EQ(kind(), Kind::not_installed);

  // An earlier pin, whatever its digests; a folder named only by the prefix counts too.
  auto earlier = receipt();
  // Not even the form of a digest, which shows that the scan does not look at it.
  earlier["sourceSha256"] = "old";
  install(data() / "anthropic" / "anthropic-", earlier);
  EXPECT_EQ(kind(), Kind::outdated);
}

}  // namespace
}  // namespace tesselin::toolchain
