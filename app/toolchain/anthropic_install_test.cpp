/*
 * Runs installs and updates end to end in a temporary folder, with a shell script as the
 * installer, and checks the arguments, the progress, the resolved result and the handling of the
 * process-wide claim. The fixture writes a runtime whose pin matches its files. The script leaves
 * argv.txt beside itself, which tells a test whether an installer ran, and copies receipt.json
 * into the target, so rewriting that file changes what the install claims to be.
 */
#include "toolchain/anthropic_install.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;

const std::string kSource(64, 'b');

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  platform::for_testing::write_text(path, text);
}

// A runtime folder with the provider's sources and lockfile pinned, /bin/sh standing in for
// Node and a shell script for the installer: it records its arguments and lays out the
// pinned install as the real one does.
class AnthropicInstallTest : public ::testing::Test {
 public:
  AnthropicInstallTest() {
    write_text(runtime_root() / "anthropic" / "package-lock.json", "{}");
    write_text(runtime_root() / "anthropic" / "provider" / "src" / "index.ts", "export {}");
    // Taken from the file just written, because the pin has to match the lockfile's real bytes;
    // the pin receipt, the install receipt and pinned() below all build on it.
    lock_ = *support::sha256_file_hex(runtime_root() / "anthropic" / "package-lock.json");
    write_text(
        runtime_root() / "pin-receipt.json",
        nlohmann::json{
            {"anthropic",
             {{"sourceSha256", kSource}, {"lockfileSha256", lock_}, {"claudeCode", "2.1.358"}}}}
            .dump());
    // The arguments are recorded before the loop shifts them away. The loop stops with --target in
    // $1, which leaves the folder in $2. Of the two lines printed at the end, the progress event
    // becomes the single report the first test expects.
    write_text(temp_ / "installer.sh", R"sh(
printf '%s\n' "$@" > "$(dirname "$0")/argv.txt"
while [ "$1" != "--target" ]; do shift; done
mkdir -p "$2/provider/src" && printf 'export {}' > "$2/provider/src/index.ts"
cat "$(dirname "$0")/receipt.json" > "$2/install-receipt.json"
printf '%s\n' '{"event":"progress","phase":"check","done":1,"total":1}' '{"event":"installed"}'
)sh");
    write_text(temp_ / "receipt.json", receipt(lock_).dump());
    options_.installer_for_testing = temp_ / "installer.sh";
    fs::create_directories(data());
    // Far below the default of 250 ms, so that a waiting update looks several times within the
    // short waits used here.
    options_.poll = 10ms;
  }

  fs::path runtime_root() const { return temp_ / "runtime"; }
  fs::path data() const { return temp_ / "data"; }
  fs::path pinned() const {
    // Spelled out instead of calling anthropic_provider_install_dir, so the naming rule itself is
    // tested: twelve of kSource's 64 b's, then the first twelve digits of the lockfile digest.
    return data() / "anthropic" / ("anthropic-bbbbbbbbbbbb-" + lock_.substr(0, 12));
  }
  ostrel_home::HostRuntime runtime() const {
    return {runtime_root(), "/bin/sh", runtime_root() / "host.mjs"};
  }
  static nlohmann::json receipt(const std::string& lock) {
    // Just the four members that resolving compares; a test varies the lockfile digest to make the
    // receipt one of another pin.
    return {{"kind", "anthropic"},
            {"sourceSha256", kSource},
            {"lockfileSha256", lock},
            {"entry", "provider/src/index.ts"}};
  }
  // An install of an earlier pin.
  void install_earlier() {
    // The name differs from pinned(), so the pinned folder stays missing and inspection has to
    // find this one by its scan, which asks for the kind and the entry but not for the digests.
    const fs::path folder = data() / "anthropic" / "anthropic-000000000000-000000000000";
    write_text(folder / "provider" / "src" / "index.ts", "export {}");
    write_text(folder / "install-receipt.json", receipt(std::string(64, '0')).dump());
  }
  bool ran() const { return fs::exists(temp_ / "argv.txt"); }
  support::Result<bool, std::string> update(std::chrono::milliseconds wait = 1s) {
    return update_anthropic_provider_package(data(), runtime(), wait, options_, [](auto&) {});
  }

  TempFolder temp_{"tesselin-anthropic-install"};
  std::string lock_;
  AnthropicInstallOptions options_;
};

TEST_F(AnthropicInstallTest, AnInstallRunsTheInstallerWithItsSixteenArgumentsAndResolves) {
  std::vector<InstallProgress> reports;
  const auto installed = install_anthropic_provider_package(
      data(), runtime(), options_,
      [&](const InstallProgress& report) { reports.push_back(report); });
  ASSERT_TRUE(installed) << installed.error();
  const std::string sources = (runtime_root() / "anthropic").string();
  // The script prints one argument per line, so this compares all sixteen, their order and the
  // absence of any further one.
  EXPECT_EQ(read_text(temp_ / "argv.txt"),
            "--kind\nanthropic\n--source\n" + sources + "/provider\n--source-sha256\n" + kSource +
                "\n--claude-code\n2.1.358\n--lockfile\n" + sources +
                "/package-lock.json\n--lock-sha256\n" + lock_ + "\n--pi-root\n" +
                (data() / "anthropic").string() + "\n--target\n" + pinned().string() + "\n");
  EXPECT_EQ(reports, (std::vector<InstallProgress>{{"check", 1, 1}}));
  EXPECT_EQ(inspect_anthropic_provider(data(), runtime())->kind,
            AnthropicProviderStatus::Kind::installed);

  // The script's word alone does not do: a receipt of another pin is not the install.
  fs::remove_all(data() / "anthropic");
  // The target folder still carries the pinned name and the script still succeeds; the zero digest
  // in the receipt is the one thing wrong.
  write_text(temp_ / "receipt.json", receipt(std::string(64, '0')).dump());
  EXPECT_EQ(install_anthropic_provider_package(data(), runtime(), options_, [](auto&) {}).error(),
            kClaudeModelsNotInstalled);
}

TEST_F(AnthropicInstallTest, NothingStartsWhenTheRuntimeIsNotThePinnedOne) {
  // Still valid JSON, but other bytes than the pinned "{}", so the digest no longer matches.
  write_text(runtime_root() / "anthropic" / "package-lock.json", "[]");
  EXPECT_EQ(install_anthropic_provider_package(data(), runtime(), options_, [](auto&) {}).error(),
            ostrel_home::kHostRuntimeMissing);
  // Put back first, so that the missing entry alone can cause the second refusal.
  write_text(runtime_root() / "anthropic" / "package-lock.json", "{}");
  fs::remove(runtime_root() / "anthropic" / "provider" / "src" / "index.ts");
  EXPECT_EQ(install_anthropic_provider_package(data(), runtime(), options_, [](auto&) {}).error(),
            ostrel_home::kHostRuntimeMissing);
  EXPECT_FALSE(ran());
  // A refused run must not even have made the install root.
  EXPECT_FALSE(fs::exists(data() / "anthropic"));
}

TEST_F(AnthropicInstallTest, AnUpdateRunsOnlyForAnOutdatedInstall) {
  EXPECT_EQ(update(), false) << "nothing installed: only the install command makes one";
  EXPECT_FALSE(ran());

  install_earlier();
  EXPECT_EQ(update(), true);
  EXPECT_TRUE(ran());
  // Removed so that the next ran() speaks for the second update alone.
  fs::remove(temp_ / "argv.txt");
  EXPECT_EQ(update(), false) << "now sound";
  EXPECT_FALSE(ran());
  EXPECT_TRUE(AnthropicInstallClaim::take()) << "the flag is clear again";
}

TEST_F(AnthropicInstallTest, AnUpdateWaitsForARunningInstallAndStopsWhenItMadeTheInstallSound) {
  install_earlier();
  // Held by the test in place of another run, so the updates below find the flag busy.
  auto claim = AnthropicInstallClaim::take();
  ASSERT_TRUE(claim);
  EXPECT_EQ(update(50ms).error(), kClaudeModelsStillUpdating);

  auto waiting = std::async(std::launch::async, [&] { return update(10s); });
  std::this_thread::sleep_for(100ms);
  // After 100 ms of a 10 s wait the update must still be looping, neither finished nor given up.
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  // The other run puts the pinned install in place and lets the flag go.
  write_text(pinned() / "provider" / "src" / "index.ts", "export {}");
  // Written after the entry because the other thread is polling meanwhile: until this receipt is
  // complete the pinned folder does not resolve, and the earlier install keeps the answer at
  // outdated.
  write_text(pinned() / "install-receipt.json", receipt(lock_).dump());
  // The waiting update may return even before this, since a look that finds the pinned install
  // sound needs no claim.
  claim.reset();
  EXPECT_EQ(waiting.get(), false);
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace tesselin::toolchain
