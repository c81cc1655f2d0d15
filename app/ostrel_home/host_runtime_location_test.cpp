/*
 * Builds a small, complete runtime folder in a temporary directory, damages it and checks which
 * answer the locating code gives. The fixture keeps the receipt as JSON in memory; a test edits
 * that copy and then writes it out, since the code under test reads only the disk. The Node digest
 * cache and its counter belong to the process and outlive a single test, so the cache test
 * compares against a count taken at its start. The remaining tests cover the pointer lookup on its
 * own and, when the build names one, a real runtime folder.
 */
#include "ostrel_home/host_runtime_location.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "support/digest.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Written out in full rather than built from kRuntimePlatform, so these expectations hold only
// where that constant is "linux-x64", the same name the fixture's receipt carries.
constexpr std::string_view kAnotherMachine =
    "This Tesselin carries an Ostrel host runtime for another machine (linux-x64 needed). "
    "Reinstall the app.";

// A complete runtime folder beside a program folder, with a receipt computed from its files.
// Public, so the damage table's lambdas can reach it.
class HostRuntimeLocationTest : public ::testing::Test {
 public:
  HostRuntimeLocationTest() { make_complete(); }

  void make_complete() {
    // Everything goes first, because the damage cases leave links, folders and unlisted files
    // behind, and a single leftover would make the next folder fail for the wrong reason.
    fs::remove_all(program());
    fs::create_directories(runtime() / "node" / "bin");
    write_text(runtime() / "host.mjs", kHostScript);
    write_text(node(), kNode);
    fs::create_directories(runtime() / "bin");
    write_text(runtime() / "homes.mjs", kModule);
    write_text(runtime() / "bin" / "ostrel", kShim);
    // Each digest is taken from the same constant that was written to disk. host.mjs is pinned
    // twice, by "/host/sha256" and in "files", and both must match. Node is pinned only by
    // "/node/binarySha256", so the folder walk accepts it by its path. The "pi" member is read by
    // none of the checks.
    receipt_ = {{"platform", "linux-x64"},
                {"host", {{"sha256", support::sha256_hex(kHostScript)}}},
                {"node", {{"binarySha256", support::sha256_hex(kNode)}}},
                {"pi", {{"package", "@earendil-works/pi-coding-agent"}, {"version", "1.10.0"}}},
                {"files",
                 {{"host.mjs", support::sha256_hex(kHostScript)},
                  {"homes.mjs", support::sha256_hex(kModule)},
                  {"bin/ostrel", support::sha256_hex(kShim)}}}};
    write_receipt();
  }

  fs::path program() const { return temp_ / "program"; }
  fs::path runtime() const { return program() / "ostrel-host"; }
  fs::path node() const { return runtime() / "node" / "bin" / "node"; }
  // Replaces the receipt on disk with the current receipt_; an edit to receipt_ has no effect on a
  // check until this runs.
  void write_receipt() { write_text(runtime() / "pin-receipt.json", receipt_.dump()); }

  static inline const std::string kHostScript = "console.log('host');\n";
  static inline const std::string kNode = "#!/bin/sh\nexec /usr/bin/node \"$@\"\n";
  static inline const std::string kModule = "export const homes = 1;\n";
  static inline const std::string kShim = "#!/bin/sh\n";

  // Lasts for the whole test, while make_complete rebuilds only "program" inside it. Files that a
  // case moves out beside "program" therefore stay outside the walked folder.
  TempFolder temp_{"tesselin-runtime"};
  nlohmann::json receipt_;
};

TEST_F(HostRuntimeLocationTest, ACompleteFolderAnswersItsCanonicalPaths) {
  const auto located = locate_host_runtime(program());
  ASSERT_TRUE(located.has_value()) << located.error();
  EXPECT_EQ(located->root, fs::canonical(runtime()));
  EXPECT_EQ(located->node, fs::canonical(node()));
  EXPECT_EQ(located->host_script, fs::canonical(runtime() / "host.mjs"));
}

// Covers the damage that ends in the one general sentence. A wrong platform and a wrong Node
// digest have sentences of their own and are tested separately.
TEST_F(HostRuntimeLocationTest, EveryDamageAnswersTheMissingSentence) {
  // The same digest value in capitals. The comparison is of text, so this must be refused although
  // it names the same bytes.
  std::string upper_host = support::sha256_hex(kHostScript);
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::function<void(HostRuntimeLocationTest&)> damage;
  };
  const Case cases[] = {
      {"host.mjs missing", [](auto& t) { fs::remove(t.runtime() / "host.mjs"); }},
      {"host.mjs a folder",
       [](auto& t) {
         fs::remove(t.runtime() / "host.mjs");
         fs::create_directory(t.runtime() / "host.mjs");
       }},
      {"host.mjs a link to the right script",
       [](auto& t) {
         // The bytes stay the ones the receipt pins, so a check that followed the link would pass;
         // only the refusal of links can fail this case.
         fs::rename(t.runtime() / "host.mjs", t.temp_ / "real-host.mjs");
         fs::create_symlink(t.temp_ / "real-host.mjs", t.runtime() / "host.mjs");
       }},
      {"receipt missing", [](auto& t) { fs::remove(t.runtime() / "pin-receipt.json"); }},
      {"receipt not JSON",
       [](auto& t) { write_text(t.runtime() / "pin-receipt.json", "{\"platform\": "); }},
      {"host digest in upper case",
       [&](auto& t) {
         t.receipt_["host"]["sha256"] = upper_host;
         t.write_receipt();
       }},
      {"host digest absent",
       [](auto& t) {
         // The lookup then yields nothing, which compares unequal to every digest, so an absent
         // pin refuses the script instead of skipping the check. Node's digest behaves
         // differently: without it the comparison is left out.
         t.receipt_.erase("host");
         t.write_receipt();
       }},
      {"host digest not a string",
       [](auto& t) {
         t.receipt_["host"]["sha256"] = 7;
         t.write_receipt();
       }},
      {"host.mjs changed after pinning",
       [](auto& t) { write_text(t.runtime() / "host.mjs", "console.log('other');\n"); }},
      {"node missing", [](auto& t) { fs::remove(t.node()); }},
      {"node a folder",
       [](auto& t) {
         fs::remove(t.node());
         fs::create_directory(t.node());
       }},
      {"node a link to the right file",
       [](auto& t) {
         fs::rename(t.node(), t.temp_ / "real-node");
         fs::create_symlink(t.temp_ / "real-node", t.node());
       }},
      // Every file the host may load or read is pinned: a module, a stray file, a link.
      {"an unlisted module beside host.mjs",
       [](auto& t) { write_text(t.runtime() / "extra.mjs", "export {};\n"); }},
      {"a test-mode file beside host.mjs",
       [](auto& t) { write_text(t.runtime() / "test-mode", "delay:1000"); }},
      {"an unlisted file below node",
       [](auto& t) {
         fs::create_directories(t.runtime() / "node" / "lib");
         // The "lib" folder alone would be passed over, since the walk judges files and links; the
         // unlisted "node/lib/x.js" is what makes the folder damaged.
         write_text(t.runtime() / "node" / "lib" / "x.js", "");
       }},
      {"a module changed after pinning",
       [](auto& t) { write_text(t.runtime() / "homes.mjs", "export const homes = 2;\n"); }},
      {"a pinned module missing", [](auto& t) { fs::remove(t.runtime() / "homes.mjs"); }},
      {"a module a link to the right file",
       [](auto& t) {
         fs::rename(t.runtime() / "homes.mjs", t.temp_ / "real-homes.mjs");
         fs::create_symlink(t.temp_ / "real-homes.mjs", t.runtime() / "homes.mjs");
       }},
      {"a folder a link",
       [](auto& t) {
         fs::create_directories(t.temp_ / "elsewhere");
         // The target is empty, so no unlisted file can be found through it. The link itself has
         // to be refused.
         fs::create_directory_symlink(t.temp_ / "elsewhere", t.runtime() / "lib");
       }},
      {"the host pinned twice, differently",
       [](auto& t) {
         // "/host/sha256" still matches, so the script passes its own check and is refused only
         // later, when the walk compares it with the entry in "files".
         t.receipt_["files"]["host.mjs"] = support::sha256_hex("other");
         t.write_receipt();
       }},
      {"the file list not an object",
       [](auto& t) {
         t.receipt_["files"] = "homes.mjs";
         t.write_receipt();
       }},
      // The first failing check decides: a missing script beats a wrong platform.
      {"host.mjs missing and another platform",
       [](auto& t) {
         fs::remove(t.runtime() / "host.mjs");
         // If the platform were compared before the script was looked for, this case would answer
         // with the sentence about another machine.
         t.receipt_["platform"] = "win-x64";
         t.write_receipt();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding also resets receipt_, so edits made by one case don't carry over into the next.
    make_complete();
    c.damage(*this);
    const auto located = locate_host_runtime(program());
    ASSERT_FALSE(located.has_value());
    EXPECT_EQ(located.error(), kHostRuntimeMissing);
  }
  // The folder is still damaged by the last case here, but an empty program path is refused before
  // anything on disk is looked at.
  const auto located = locate_host_runtime(fs::path());
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error(), kHostRuntimeMissing);
}

// The name must match exactly: another platform, another letter case, a number and an absent
// member all give the same sentence, which names the platform needed and not the one found.
TEST_F(HostRuntimeLocationTest, AnotherPlatformNamesTheRequiredOne) {
  for (const nlohmann::json& platform : {nlohmann::json("win-x64"), nlohmann::json("Linux-x64"),
                                         nlohmann::json(64), nlohmann::json()}) {
    SCOPED_TRACE(platform.dump());
    // A null in the list stands for "no such member" and is never written to the receipt.
    if (platform.is_null()) {
      receipt_.erase("platform");
    } else {
      receipt_["platform"] = platform;
    }
    write_receipt();
    const auto located = locate_host_runtime(program());
    ASSERT_FALSE(located.has_value());
    EXPECT_EQ(located.error(), kAnotherMachine);
  }
}

TEST_F(HostRuntimeLocationTest, ANodeOfAnotherBuildIsRefused) {
  // The receipt keeps the digest of the old content, and "files" does not list Node, so the digest
  // comparison is the check that fails.
  write_text(node(), "#!/bin/sh\nexec /usr/bin/node --other \"$@\"\n");
  const auto located = locate_host_runtime(program());
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error(), kNodeRuntimeFromAnotherVersion);
}

// A digest counts as given only when "/node/binarySha256" leads to a string. An empty object, a
// plain string in place of "node", no "node" at all and a number each lead to nothing, and the
// comparison is skipped.
TEST_F(HostRuntimeLocationTest, WithoutANodeDigestAnyPlainNodeIsAccepted) {
  write_text(node(), "any other executable");
  for (const nlohmann::json& member : {nlohmann::json::object(), nlohmann::json("x")}) {
    receipt_["node"] = member;
    write_receipt();
    EXPECT_TRUE(locate_host_runtime(program()).has_value()) << member.dump();
  }
  receipt_.erase("node");
  write_receipt();
  EXPECT_TRUE(locate_host_runtime(program()).has_value());
  receipt_["node"] = {{"binarySha256", 12}};
  write_receipt();
  EXPECT_TRUE(locate_host_runtime(program()).has_value());
}

TEST_F(HostRuntimeLocationTest, TheNodeDigestIsCachedOnSizeAndLastWriteTime) {
  const std::uint64_t before = node_digest_computations_for_testing();
  ASSERT_TRUE(locate_host_runtime(program()).has_value());
  ASSERT_TRUE(locate_host_runtime(program()).has_value());
  // Two checks but one hash: the second finds path, size and last-write time unchanged.
  EXPECT_EQ(node_digest_computations_for_testing(), before + 1);

  // Same size, same last-write time: the swap goes unnoticed until a restart.
  const auto kept_time = fs::last_write_time(node());
  std::string swapped(kNode);
  // Overwrites the closing quote just before the final newline, so the content differs while the
  // length stays the same.
  swapped[swapped.size() - 2] = '#';
  write_text(node(), swapped);
  fs::last_write_time(node(), kept_time);
  EXPECT_TRUE(locate_host_runtime(program()).has_value());
  EXPECT_EQ(node_digest_computations_for_testing(), before + 1);

  // A new last-write time forces a new hash, which finds the swap.
  fs::last_write_time(node(), kept_time + std::chrono::seconds(5));
  auto located = locate_host_runtime(program());
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error(), kNodeRuntimeFromAnotherVersion);
  // The new digest is stored before it is compared, so the cache now describes the swapped file
  // even though the check failed.
  EXPECT_EQ(node_digest_computations_for_testing(), before + 2);

  // So does a new size with the old time.
  write_text(node(), kNode);
  fs::last_write_time(node(), kept_time);
  write_text(node(), std::string(kNode) + "\n");
  // This is the time the cache entry already holds, so the one extra byte is all that differs and
  // must force the third hash by itself.
  fs::last_write_time(node(), kept_time + std::chrono::seconds(5));
  located = locate_host_runtime(program());
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(node_digest_computations_for_testing(), before + 3);
}

TEST_F(HostRuntimeLocationTest, AnUnreadableNodeIsMissingWhileItsDigestIsRequired) {
  EXPECT_EQ(check_node_binary_digest(std::nullopt, "ab").error(), kHostRuntimeMissing);
  EXPECT_TRUE(check_node_binary_digest("ab", "ab").has_value());
  // The whole text has to be equal; a matching beginning such as "ab" of "abc" is not enough.
  EXPECT_EQ(check_node_binary_digest("ab", "abc").error(), kNodeRuntimeFromAnotherVersion);
  EXPECT_EQ(cached_node_binary_digest(temp_ / "no-such-node"), std::nullopt);
}

// Links are refused inside the runtime folder, not on the way to it. The answer is resolved, so a
// child is started from the real path even if the link is changed later.
TEST_F(HostRuntimeLocationTest, AFolderReachedThroughALinkAnswersItsRealPath) {
  fs::create_symlink(program(), temp_ / "linked-program");
  const auto located = locate_host_runtime(temp_ / "linked-program");
  ASSERT_TRUE(located.has_value()) << located.error();
  EXPECT_EQ(located->root, fs::canonical(runtime()));
  EXPECT_EQ(located->root.string().find("linked-program"), std::string::npos);
}

TEST_F(HostRuntimeLocationTest, TheShimMustBeAPlainFile) {
  const auto located = locate_host_runtime(program());
  ASSERT_TRUE(located.has_value());
  const fs::path bin = located->root / "bin";
  EXPECT_EQ(locate_ostrel_cli_shim(*located), bin) << "the pinned shim";
  // The shim lookup examines the disk at each call and does not repeat the receipt check, so the
  // earlier result can be reused while the folder is changed beneath it.
  fs::remove_all(bin);
  EXPECT_EQ(locate_ostrel_cli_shim(*located), std::nullopt) << "no bin folder";

  fs::create_directories(bin / "ostrel");
  EXPECT_EQ(locate_ostrel_cli_shim(*located), std::nullopt) << "a folder";
  fs::remove(bin / "ostrel");

  write_text(temp_ / "real-shim", "#!/bin/sh\n");
  fs::create_symlink(temp_ / "real-shim", bin / "ostrel");
  EXPECT_EQ(locate_ostrel_cli_shim(*located), std::nullopt) << "a link to a good file";
  fs::remove(bin / "ostrel");

  // Content plays no part in this lookup; the pinned digest of the shim is compared only by
  // locate_host_runtime.
  write_text(bin / "ostrel", "");
  EXPECT_EQ(locate_ostrel_cli_shim(*located), bin) << "an empty regular file";
}

TEST(StringAtPointerTest, FollowsObjectsToAString) {
  const auto value = nlohmann::json::parse(R"({"a": {"b": "x", "n": 1}, "s": "top", "l": [1]})");
  EXPECT_EQ(string_at_pointer(value, "/a/b"), "x");
  EXPECT_EQ(string_at_pointer(value, "/s"), "top");
  EXPECT_EQ(string_at_pointer(value, "/a/n"), std::nullopt);
  EXPECT_EQ(string_at_pointer(value, "/a/missing"), std::nullopt);
  // "s" is a string with a step still to go, so the lookup stops there and does not answer "top".
  EXPECT_EQ(string_at_pointer(value, "/s/deeper"), std::nullopt);
  // Steps go through objects only; an array is not indexed, even by a valid position.
  EXPECT_EQ(string_at_pointer(value, "/l/0"), std::nullopt);
}

// The folder the build lays out beside the program passes its own check.
TEST(HostRuntimeLayoutTest, TheBuiltRuntimeFolderIsLocated) {
#ifndef TESSELIN_HOST_RUNTIME_DIR
  GTEST_SKIP() << "this test build was not told where the runtime folder is laid out";
#else
  const fs::path built = TESSELIN_HOST_RUNTIME_DIR;
  if (!fs::exists(built / "host.mjs")) {
    GTEST_SKIP() << "the tree has no host.mjs yet, so the built folder cannot pass";
  }
  // The parent is passed because the function appends "ostrel-host" itself, so the built folder
  // must bear that name.
  const auto located = locate_host_runtime(built.parent_path());
  ASSERT_TRUE(located.has_value()) << located.error();
  EXPECT_EQ(located->root, fs::canonical(built));
  // symlink_status does not follow links, so this shows that the executable itself is a regular
  // file.
  EXPECT_EQ(fs::symlink_status(located->node).type(), fs::file_type::regular);
  EXPECT_EQ(locate_ostrel_cli_shim(*located), located->root / "bin");
#endif
}

}  // namespace
}  // namespace tesselin::ostrel_home
