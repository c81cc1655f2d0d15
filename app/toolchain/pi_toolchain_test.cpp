/*
 * Builds a small runtime and a Pi install in a temporary folder, then breaks one thing at a time
 * and checks which of the two user sentences comes back. The fixture keeps both receipts as JSON
 * values; a test changes a value and must write it again before it has an effect. The constructor
 * sets up the runtime only, so a test that needs an installed Pi calls install_pi first.
 */
#include "toolchain/pi_toolchain.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "toolchain/pi_install.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Sixteen hex digits repeated four times make the 64 a digest needs; the first twelve reappear in
// the install folder's name.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A runtime folder with a pin receipt, and an application data folder in which the pinned
// Pi can be installed the way the installer leaves it.
class PiToolchainTest : public ::testing::Test {
 public:
  PiToolchainTest() {
    fs::create_directories(runtime_root() / "node" / "bin");
    write_text(runtime_root() / "node" / "bin" / "node", "node");
    pin_ = {{"platform", "linux-x64"},
            {"pi",
             {{"package", "@earendil-works/pi-coding-agent"},
              {"version", "1.10.0"},
              {"lockfileSha256", kDigest}}}};
    write_pin();
  }

  fs::path runtime_root() const { return temp_ / "runtime"; }
  fs::path data() const { return temp_ / "data"; }
  // The folder name is spelled out rather than computed by pi_install_target_dir, so a change in
  // the naming rule makes these tests fail.
  fs::path install() const { return data() / "pi" / "pi-1.10.0-0123456789ab"; }
  fs::path package() const {
    return install() / "node_modules" / "@earendil-works" / "pi-coding-agent";
  }
  // resolve_pi_toolchain uses only the root and builds the Node path from it, so host.mjs need not
  // exist.
  ostrel_home::HostRuntime runtime() const {
    return {runtime_root(), runtime_root() / "node" / "bin" / "node", runtime_root() / "host.mjs"};
  }
  // Replaces the pin receipt with the present value of pin_.
  void write_pin() { write_text(runtime_root() / "pin-receipt.json", pin_.dump()); }

  // Sets receipt_ anew each time, so changes made to it by an earlier case are gone after this
  // call.
  void install_pi() {
    fs::create_directories(package() / "dist" / "bundle");
    write_text(package() / "dist" / "bundle" / "cli.js", "// pi");
    receipt_ = {{"package", "@earendil-works/pi-coding-agent"},
                {"version", "1.10.0"},
                {"lockfileSha256", kDigest},
                {"bin", "dist/bundle/cli.js"}};
    write_receipt();
  }
  void write_receipt() { write_text(install() / "install-receipt.json", receipt_.dump()); }

  TempFolder temp_{"tesselin-pi"};
  nlohmann::json pin_;
  nlohmann::json receipt_;
};

TEST_F(PiToolchainTest, ThePinnedInstallResolvesToCanonicalPaths) {
  install_pi();
  const auto toolchain = resolve_pi_toolchain(data(), runtime());
  ASSERT_TRUE(toolchain.has_value()) << toolchain.error();
  // A scoped name gives two levels below node_modules.
  EXPECT_EQ(toolchain->package_folder, fs::canonical(package()));
  EXPECT_EQ(toolchain->pi_cli, fs::canonical(package() / "dist" / "bundle" / "cli.js"));
  EXPECT_EQ(toolchain->node, fs::canonical(runtime_root() / "node" / "bin" / "node"));
}

// An installer killed between moving the working install aside and putting the new one in
// its place leaves no install folder: the program puts the working one back, unless one of
// its own installs is running (then the installer is half-way and the swap is its own).
TEST_F(PiToolchainTest, AnInstallLeftAsideByAKilledSwapIsPutBack) {
  install_pi();
  // The folder aside has the install's own name after ".previous-" and the same parent.
  const fs::path aside = install().parent_path() / (".previous-" + install().filename().string());
  fs::rename(install(), aside);
  {
    // Holding the claim stands for a running install. It is released at the end of this block,
    // which lets the next resolve do the restore.
    auto claim = PiInstallClaim::take();
    ASSERT_TRUE(claim);
    EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), kPiNotInstalled);
    // With the claim taken, the folder aside must be left where it is.
    EXPECT_TRUE(fs::exists(aside));
  }
  const auto toolchain = resolve_pi_toolchain(data(), runtime());
  ASSERT_TRUE(toolchain.has_value()) << toolchain.error();
  EXPECT_EQ(toolchain->pi_cli, fs::canonical(package() / "dist" / "bundle" / "cli.js"));
  // The folder was moved back, not copied.
  EXPECT_FALSE(fs::exists(aside));

  // Only a real folder aside is put back, and never over an install that is there.
  fs::create_symlink(install(), aside);
  // The install is gone again, so a restore is attempted, but what lies aside is now a link and
  // must stay untouched.
  fs::rename(install(), temp_ / "elsewhere");
  EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), kPiNotInstalled);
  EXPECT_TRUE(fs::is_symlink(aside));
  fs::remove(aside);
  fs::rename(temp_ / "elsewhere", install());
  // Now both exist. A present install means no restore is attempted, so the empty folder aside
  // remains.
  fs::create_directory(aside);
  EXPECT_TRUE(resolve_pi_toolchain(data(), runtime()).has_value());
  EXPECT_TRUE(fs::is_directory(aside));
}

TEST_F(PiToolchainTest, TheInstallFolderIsNamedByVersionAndDigest) {
  // Only the first 16 digits are replaced, so the digest still has 64, and the folder name takes
  // the first twelve, "fedcba987654".
  const PiPin pin{"pi", "1.4.0", "fedcba9876543210" + kDigest.substr(16)};
  EXPECT_EQ(pi_install_target_dir("/data", pin), fs::path("/data/pi/pi-1.4.0-fedcba987654"));
}

TEST_F(PiToolchainTest, AFaultyPinIsAMissingRuntimeNotAMissingPi) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each change spoils one member of a good pin. The versions "1.4", "01.4.0" and "v1.4.0" fail
  // the canonical form, and the digests fail by letter case or by one digit too few or too many.
  const Case cases[] = {
      {"no package", [](auto& pin) { pin["pi"].erase("package"); }},
      {"version not a string", [](auto& pin) { pin["pi"]["version"] = 1; }},
      {"version 1.4", [](auto& pin) { pin["pi"]["version"] = "1.4"; }},
      {"version 01.4.0", [](auto& pin) { pin["pi"]["version"] = "01.4.0"; }},
      {"version v1.4.0", [](auto& pin) { pin["pi"]["version"] = "v1.4.0"; }},
      {"digest upper case",
       [](auto& pin) { pin["pi"]["lockfileSha256"] = "0123456789ABCDEF" + kDigest.substr(16); }},
      {"digest of 63", [](auto& pin) { pin["pi"]["lockfileSha256"] = kDigest.substr(1); }},
      {"digest of 65", [](auto& pin) { pin["pi"]["lockfileSha256"] = kDigest + "0"; }},
      {"package climbing out", [](auto& pin) { pin["pi"]["package"] = "../outside"; }},
      {"scoped package climbing out", [](auto& pin) { pin["pi"]["package"] = "@x/.."; }},
      {"package absolute", [](auto& pin) { pin["pi"]["package"] = "/tmp/pi"; }},
  };
  // A working Pi is in place, so the failures below come from the pin alone.
  install_pi();
  const nlohmann::json good = pin_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the good pin keeps one case's fault out of the next.
    pin_ = good;
    c.change(pin_);
    write_pin();
    const auto toolchain = resolve_pi_toolchain(data(), runtime());
    ASSERT_FALSE(toolchain.has_value());
    EXPECT_EQ(toolchain.error(), ostrel_home::kHostRuntimeMissing);
  }
  // The same sentence is expected when the receipt cannot be parsed and when it is not there at
  // all.
  write_text(runtime_root() / "pin-receipt.json", "not json");
  EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), ostrel_home::kHostRuntimeMissing);
  fs::remove(runtime_root() / "pin-receipt.json");
  EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), ostrel_home::kHostRuntimeMissing);
}

TEST_F(PiToolchainTest, APreReleaseWithBuildIsACanonicalVersion) {
  pin_["pi"]["version"] = "1.4.0-beta.2+build.5";
  write_pin();
  // Only the runtime's receipt is read here, so no install is needed.
  const auto pin = read_runtime_pin_receipt(runtime_root());
  ASSERT_TRUE(pin.has_value()) << pin.error();
  EXPECT_EQ(pin->version, "1.4.0-beta.2+build.5");
  EXPECT_EQ(pin->package, "@earendil-works/pi-coding-agent");
  EXPECT_EQ(pin->lockfile_sha256, kDigest);
}

TEST_F(PiToolchainTest, AnUnusableNodeWinsOverAMissingPi) {
  // Node and Pi are both absent at this point, and the sentence about the runtime must win.
  fs::remove(runtime_root() / "node" / "bin" / "node");
  EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), ostrel_home::kHostRuntimeMissing);

  write_text(temp_ / "real-node", "node");
  // A link to a real file is no plain file, so Node is still refused although Pi is now installed.
  fs::create_symlink(temp_ / "real-node", runtime_root() / "node" / "bin" / "node");
  install_pi();
  EXPECT_EQ(resolve_pi_toolchain(data(), runtime()).error(), ostrel_home::kHostRuntimeMissing);
}

TEST_F(PiToolchainTest, BinPathsAreRelativeWithoutClimbing) {
  // Accepted paths come back unchanged, with "./" kept. "a\..\b" counts as a single segment
  // because only "/" separates.
  for (const std::string_view bin : {"dist/cli.js", "./dist/cli.js", "cli.js", "a\\..\\b"}) {
    EXPECT_EQ(check_package_bin_path(bin), std::string(bin)) << bin;
  }
  // "dist//cli.js" and "dist/" are refused for an empty segment, the others for being empty,
  // absolute or containing "..".
  for (const std::string_view bin :
       {"", "/dist/cli.js", "dist//cli.js", "dist/", "../cli.js", "dist/../../cli.js", ".."}) {
    EXPECT_EQ(check_package_bin_path(bin), std::nullopt) << bin;
  }
}

TEST_F(PiToolchainTest, AnInstallThatDoesNotMatchThePinIsNotInstalled) {
  struct Case {
    std::string name;
    std::function<void(PiToolchainTest&)> change;
  };
  // The cases follow the order of the checks: the receipt and its members first, then the script,
  // then where the script and the package folder really lie. Each change gets the fixture, so it
  // can alter receipt_ and write it again.
  const Case cases[] = {
      {"no install", [](auto& t) { fs::remove_all(t.data()); }},
      {"receipt not JSON", [](auto& t) { write_text(t.install() / "install-receipt.json", "{"); }},
      {"another version",
       [](auto& t) {
         t.receipt_["version"] = "1.9.0";
         t.write_receipt();
       }},
      {"another digest",
       [](auto& t) {
         // This is a well-formed digest, so it fails for differing from the pin and not for its
         // shape.
         t.receipt_["lockfileSha256"] = std::string(64, 'a');
         t.write_receipt();
       }},
      {"another package",
       [](auto& t) {
         t.receipt_["package"] = "pi";
         t.write_receipt();
       }},
      {"no bin",
       [](auto& t) {
         t.receipt_.erase("bin");
         t.write_receipt();
       }},
      {"refused bin",
       [](auto& t) {
         t.receipt_["bin"] = "../cli.js";
         t.write_receipt();
       }},
      {"script missing", [](auto& t) { fs::remove(t.package() / "dist" / "bundle" / "cli.js"); }},
      {"script a link inside the install",
       [](auto& t) {
         // The link's target is inside the install, yet the script is refused, because the script
         // itself must be a plain file.
         const fs::path script = t.package() / "dist" / "bundle" / "cli.js";
         fs::rename(script, t.package() / "real-cli.js");
         fs::create_symlink(t.package() / "real-cli.js", script);
       }},
      {"script reached through a linked folder outside",
       [](auto& t) {
         // Here cli.js is a real file and only its parent folder is a link, so the resolved
         // location has to give it away.
         fs::create_directories(t.temp_ / "elsewhere");
         write_text(t.temp_ / "elsewhere" / "cli.js", "// not pi");
         fs::remove_all(t.package() / "dist" / "bundle");
         fs::create_directory_symlink(t.temp_ / "elsewhere", t.package() / "dist" / "bundle");
       }},
      {"package folder a link outside",
       [](auto& t) {
         // The package is complete but now lives outside the install, with a link in its usual
         // place.
         fs::rename(t.package(), t.temp_ / "moved-package");
         fs::create_directory_symlink(t.temp_ / "moved-package", t.package());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last cases leave folders outside data(), so those are removed as well before the install
    // is built again.
    fs::remove_all(data());
    fs::remove_all(temp_ / "elsewhere");
    fs::remove_all(temp_ / "moved-package");
    install_pi();
    // Resolving once before the change shows that the change alone causes the failure.
    ASSERT_TRUE(resolve_pi_toolchain(data(), runtime()).has_value());
    c.change(*this);
    const auto toolchain = resolve_pi_toolchain(data(), runtime());
    ASSERT_FALSE(toolchain.has_value());
    EXPECT_EQ(toolchain.error(), kPiNotInstalled);
  }
}

TEST_F(PiToolchainTest, AnUnscopedPackageIsOneLevelDown) {
  pin_["pi"]["package"] = "pi";
  write_pin();
  // The package name is not part of the install folder's name, so install() still fits this pin.
  fs::create_directories(install() / "node_modules" / "pi");
  write_text(install() / "node_modules" / "pi" / "cli.js", "// pi");
  write_text(install() / "install-receipt.json", nlohmann::json{{"package", "pi"},
                                                                {"version", "1.10.0"},
                                                                {"lockfileSha256", kDigest},
                                                                {"bin", "./cli.js"}}
                                                     .dump());
  const auto toolchain = resolve_pi_toolchain(data(), runtime());
  ASSERT_TRUE(toolchain.has_value()) << toolchain.error();
  // The "./" of the receipt's bin does not show up in the canonical path.
  EXPECT_EQ(toolchain->pi_cli, fs::canonical(install() / "node_modules" / "pi" / "cli.js"));
}

}  // namespace
}  // namespace tesselin::toolchain
