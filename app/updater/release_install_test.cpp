/*
 * Drives install_update, settle_after_start and locate_install with signed archives, symbolic
 * links and a local HTTPS server. The fixture lays out a running install in a temporary folder;
 * make_release then writes and signs an archive, serve routes it, manifest describes it and
 * request adds the key and the authority file, with manifest relying on the size and signature
 * that signing recorded. The failure cases spoil one part of that chain, or of the transfer, and
 * check both the error code and that the install tree is unchanged. Further tests repeat the
 * install on a 512 KiB disk and across simulated power cuts. The server and the two keys are
 * shared by the suite, while the install tree is new for each test.
 */
#include "updater/release_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/platform_names.h"
#include "platform/release_files.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/https_test_server.h"
#include "platform/testing/signing_key.h"
#include "platform/testing/small_disk.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_archive.h"

namespace tesselin::updater {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::ArchiveEntry;
using platform::for_testing::HttpsTestServer;
using platform::for_testing::read_text;
using platform::for_testing::SigningKey;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// These two differ in the last pre-release number alone, so kNext counts as newer by 42 against
// 41. Their text is also written out in the success test and in the small-disk script and its
// expected output, which have to change along with them.
constexpr std::string_view kRunning = "0.4.0-alpha.41";
constexpr std::string_view kNext = "0.4.0-alpha.42";
const std::string kTarget(platform::kRuntimePlatform);

// Holds exactly the four keys that read_release_record accepts. Version and target are parameters
// so that a case can sign a record that disagrees with its manifest.
std::string release_record(std::string_view version, std::string_view target) {
  return nlohmann::json{{"schemaVersion", "1.0.0"},
                        {"product", "Tesselin for Ostrel"},
                        {"version", version},
                        {"target", target}}
      .dump();
}

// Size and signature are a snapshot that sign() takes of the archive. Rewriting the file
// afterwards leaves them describing the old bytes, which the tampering case depends on.
struct Release {
  fs::path archive{};
  std::uint64_t size = 0;
  std::string signature{};
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  // Built once for the suite and held through pointers, so that nothing starts a server or makes a
  // key during static initialization.
  static void SetUpTestSuite() {
    server_ = new HttpsTestServer();
    maker_ = new SigningKey();
    other_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete maker_;
    delete other_;
  }

  void SetUp() override {
    // The running version, installed as a release is.
    const fs::path running = versions() / kRunning;
    fs::create_directories(running);
    write_text(running / "tesselin", "the running program");
    fs::permissions(running / "tesselin", fs::perms::owner_all);
    write_text(running / "release.json", release_record(kRunning, kTarget));
    // The link's target is relative, "versions/0.4.0-alpha.41", and is resolved from root_.
    // expect_untouched compares this raw text, so an absolute target would fail there even though
    // it led to the same folder.
    fs::create_directory_symlink(fs::path("versions") / kRunning, root_ / "current");
  }

  fs::path versions() const { return root_ / "versions"; }

  // Also called for kRunning after "current" has moved to kNext, so locate_install has to accept a
  // version folder that the link does not name at that moment.
  InstallLayout layout_of(std::string_view version) const {
    auto layout = locate_install(versions() / version);
    EXPECT_TRUE(layout) << version;
    return *layout;
  }

  // A signer name other than "maker" selects the second key, here and in sign(). Requests carry
  // the maker's key by default, so signing with "other" is enough to produce a wrong-key archive.
  static std::string key(const std::string& signer = "maker") {
    return (signer == "maker" ? maker_ : other_)->public_key();
  }

  // A release archive on the server: the program, its runtime and its record, signed.
  Release make_release(const std::string& name, const std::vector<ArchiveEntry>& entries,
                       const std::string& signer = "maker") {
    Release release;
    release.archive = server_->folder() / name;
    // The archive has to be complete before sign() runs, because both the signature and the size
    // are read from the file on disk.
    platform::for_testing::write_test_archive(release.archive, entries);
    sign(release, signer);
    return release;
  }

  Release make_release(const std::string& name, std::string_view version,
                       std::string_view target = kTarget, const std::string& signer = "maker") {
    // The program's content names its version, so reading the file through "current" tells which
    // release a start would run.
    return make_release(
        name,
        {{.name = "tesselin", .content = "the program of " + std::string(version), .perm = 0755},
         {.name = "ostrel-host/", .kind = ArchiveEntry::Kind::folder, .perm = 0755},
         {.name = "ostrel-host/host.mjs", .content = "// the host"},
         {.name = "release.json", .content = release_record(version, target)}},
        signer);
  }

  void sign(Release& release, const std::string& signer) {
    release.signature = (signer == "maker" ? maker_ : other_)->sign_file(release.archive);
    release.size = fs::file_size(release.archive);
  }

  void serve(const std::string& path, const Release& release, nlohmann::json route = {}) {
    // A route left at its default is a JSON null, which becomes an object when this first key is
    // assigned. Options passed by a case, such as "cutAfter", stay beside "file".
    route["file"] = release.archive.string();
    server_->set_routes(nlohmann::json{{path, route}}.dump());
  }

  UpdateManifest manifest(std::string_view version, const std::string& path,
                          const Release& release) {
    // Goes through the real parser instead of filling the fields, so a case's manifest has to be
    // well formed even when what it says is wrong. Size and signature are taken from the release
    // as it is now: a case that wants a mismatch alters the release before calling this.
    auto parsed = parse_update_manifest(nlohmann::json{
        {"version", version},
        {"url", server_->origin() + path},
        {"size", release.size},
        {"signature", release.signature}}.dump());
    EXPECT_TRUE(parsed);
    return *parsed;
  }

  InstallRequest request(UpdateManifest manifest) {
    // Policy, cancel flag and progress callback stay at their defaults; cases set them on the
    // returned request. The server's own authority file is what lets the HTTPS connection be
    // verified.
    return InstallRequest{.manifest = std::move(manifest),
                          .running_version = std::string(kRunning),
                          .target = kTarget,
                          .public_key = key(),
                          .authorities = {.pem = {}, .file = server_->ca_file()}};
  }

  // The running version is as it was, and nothing of the attempt stayed.
  void expect_untouched(const std::string& why) {
    // Reads the link itself instead of following it, so a link that was replaced shows up even if
    // both versions held the same files.
    EXPECT_EQ(*platform::read_link(root_ / "current"), fs::path("versions") / kRunning) << why;
    // Comparing the exact list of names catches a staging folder or partial download left in
    // "versions", not just a missing version.
    EXPECT_EQ(platform::for_testing::entry_names(versions()),
              std::vector<std::string>{std::string(kRunning)})
        << why;
    EXPECT_EQ(read_text(versions() / kRunning / "tesselin"), "the running program") << why;
  }

  static HttpsTestServer* server_;
  static SigningKey* maker_;
  static SigningKey* other_;
  TempFolder temp_{"tesselin-install"};
  // Initialized from temp_, so it has to stay declared after it: members are initialized in the
  // order of their declaration.
  fs::path root_ = temp_.path() / "Tesselin";
};

HttpsTestServer* UpdateInstallTest::server_ = nullptr;
SigningKey* UpdateInstallTest::maker_ = nullptr;
SigningKey* UpdateInstallTest::other_ = nullptr;

TEST_F(UpdateInstallTest, InstallsAVerifiedReleaseBesideTheRunningOneAndSwitchesToIt) {
  const Release release = make_release("next.tar.zst", kNext);
  serve("/next.tar.zst", release, {{"chunkBytes", 100}});
  InstallRequest install = request(manifest(kNext, "/next.tar.zst", release));
  std::vector<InstallProgress> seen;
  install.on_progress = [&](const InstallProgress& progress) { seen.push_back(progress); };

  ASSERT_TRUE(install_update(layout_of(kRunning), install));

  EXPECT_EQ(*platform::read_link(root_ / "current"), fs::path("versions") / kNext);
  EXPECT_EQ(read_text(root_ / "current" / "tesselin"), "the program of 0.4.0-alpha.42");
  // The previous version stays until the new one has started; nothing else is left.
  EXPECT_EQ(platform::for_testing::entry_names(versions()),
            (std::vector<std::string>{std::string(kRunning), std::string(kNext)}));
  // Started with the size, then the pieces adding up to it, then finished.
  ASSERT_GE(seen.size(), 3u);
  // The size check above makes front(), back() and the loop below meaningful: three calls are the
  // least possible, one started, one progress and one finished.
  EXPECT_EQ(seen.front().kind, InstallProgress::Kind::started);
  EXPECT_EQ(seen.front().bytes, release.size);
  EXPECT_EQ(seen.back().kind, InstallProgress::Kind::finished);
  std::uint64_t sum = 0;
  // Skips the first and last calls; with five calls, i runs from 1 to 3. The sum equals the
  // archive's size only if each call reports its new bytes: pieces of 100, 100 and 50 give 250,
  // whereas running totals would give 100 + 200 + 250 = 550.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, InstallProgress::Kind::progress);
    sum += seen[i].bytes;
  }
  EXPECT_EQ(sum, release.size);

  // The previous version, started by hand from its own folder, removes nothing.
  settle_after_start(layout_of(kRunning));
  // This has to come before settling as kNext. With "current" already on kNext, both folders must
  // survive a settle done on behalf of kRunning.
  EXPECT_EQ(platform::for_testing::entry_names(versions()).size(), 2u);
  // The new one, started as current, removes the previous one.
  settle_after_start(layout_of(kNext));
  EXPECT_EQ(platform::for_testing::entry_names(versions()),
            std::vector<std::string>{std::string(kNext)});
}

TEST_F(UpdateInstallTest, AReleaseThatDoesNotCheckReplacesNothing) {
  struct Case {
    std::string what;
    // A function, so that the archive is built and its route set just before its own install. The
    // cases share one server and one install tree.
    std::function<InstallRequest()> make;
    std::string code;
  };
  // Serves the release and describes it truthfully. Cases whose manifest must differ from the
  // served file call serve and manifest themselves and change the release in between.
  const auto served = [this](const std::string& path, Release release, nlohmann::json route = {}) {
    serve(path, release, std::move(route));
    return request(manifest(kNext, path, release));
  };
  const std::vector<Case> cases = {
      {"an archive changed after it was signed",
       [&] {
         Release release = make_release("tampered.tar.zst", kNext);
         std::string bytes = read_text(release.archive);
         // Flips one bit in the middle and keeps the length, so the size still matches the
         // manifest and the signature is what has to catch the change.
         bytes[bytes.size() / 2] ^= 0x20;
         write_text(release.archive, bytes);
         return served("/tampered.tar.zst", release);
       },
       "update_bad_signature"},
      {"an archive signed with another key",
       [&] {
         return served("/other.tar.zst", make_release("other.tar.zst", kNext, kTarget, "other"));
       },
       "update_wrong_key"},
      {"a signature that is not one",
       [&] {
         Release release = make_release("garbled.tar.zst", kNext);
         // Set before the manifest is built, whose parsing is expected to succeed. The refusal
         // therefore has to come from install_update, not from the parser.
         release.signature = "untrusted comment: x\nnot a signature\n";
         serve("/garbled.tar.zst", release);
         return request(manifest(kNext, "/garbled.tar.zst", release));
       },
       "update_signature_invalid"},
      {"an older release under a newer version's name",
       [&] { return served("/older.tar.zst", make_release("older.tar.zst", "0.4.0-alpha.40")); },
       "update_release_mismatch"},
      {"a release for another target",
       [&] {
         return served("/windows.tar.zst", make_release("windows.tar.zst", kNext, "windows-x64"));
       },
       "update_release_mismatch"},
      {"a signed archive without a program",
       [&] {
         // The record names the right version and target, which leaves the missing program as the
         // reason for the mismatch.
         return served(
             "/empty.tar.zst",
             make_release("empty.tar.zst",
                          {{.name = "release.json", .content = release_record(kNext, kTarget)}}));
       },
       "update_release_mismatch"},
      {"a signed archive holding a link",
       [&] {
         // This archive has no release record either, yet the expected code is the one for a bad
         // archive: the link has to be refused before the missing record is noticed.
         return served(
             "/link.tar.zst",
             make_release(
                 "link.tar.zst",
                 {{.name = "tesselin", .kind = ArchiveEntry::Kind::symlink, .link = "/bin/sh"}}));
       },
       "update_archive_invalid"},
      {"a signed file that is not an archive",
       [&] {
         // Written and signed directly instead of through make_release, so size and signature are
         // right and the failure is left to the unpacking.
         Release release{.archive = server_->folder() / "text.tar.zst"};
         write_text(release.archive, "not an archive at all");
         sign(release, "maker");
         return served("/text.tar.zst", release);
       },
       "update_archive_invalid"},
      {"an archive longer than the manifest says",
       [&] {
         Release release = make_release("long.tar.zst", kNext);
         serve("/long.tar.zst", release);
         // Changed after serving and before the manifest is built: the server sends the whole file
         // while the manifest names one byte fewer.
         release.size -= 1;
         return request(manifest(kNext, "/long.tar.zst", release));
       },
       "update_size_mismatch"},
      {"an archive shorter than the manifest says",
       [&] {
         Release release = make_release("short.tar.zst", kNext);
         serve("/short.tar.zst", release, {{"length", "none"}});
         // The manifest now names one byte more than the file holds. The expected code is a size
         // mismatch, unlike the cut-off download below, which has to be reported as interrupted.
         release.size += 1;
         return request(manifest(kNext, "/short.tar.zst", release));
       },
       "update_size_mismatch"},
      {"a download cut off",
       [&] {
         Release release = make_release("cut.tar.zst", kNext);
         return served("/cut.tar.zst", release, {{"cutAfter", release.size / 2}});
       },
       "update_interrupted"},
      {"a download that stalls below the floor",
       [&] {
         Release release = make_release("stall.tar.zst", kNext);
         InstallRequest install = served("/stall.tar.zst", release, {{"stallAfter", 40}});
         // A one-second window lets the stall be noticed quickly, which keeps the test short.
         install.policy.floor_window = std::chrono::seconds(1);
         return install;
       },
       "update_too_slow"},
      {"a download that trickles past its deadline",
       [&] {
         Release release = make_release("trickle.tar.zst", kNext);
         InstallRequest install =
             served("/trickle.tar.zst", release, {{"chunkBytes", 8}, {"pauseMs", 150}});
         // Eight bytes every 150 ms is about 53 bytes a second, far above this floor of 1, so the
         // slow-download check stays quiet and the deadline is what ends the transfer. At 1 << 30
         // bytes a second an archive this small adds next to nothing to the one-second grace.
         install.policy.floor_bytes_per_second = 1;
         install.policy.deadline_grace = std::chrono::seconds(1);
         install.policy.deadline_bytes_per_second = 1 << 30;
         return install;
       },
       "update_deadline"},
      {"a download cancelled once it has begun",
       [&] {
         // The request keeps a pointer to this flag and is used after this function has returned,
         // so a plain local would be gone by then. Static storage also lets the progress callback
         // name it without a capture.
         static std::atomic<bool> cancel{false};
         // The initializer runs once per process, so a repeated run of the test would otherwise
         // start with the flag still set.
         cancel = false;
         Release release = make_release("cancelled.tar.zst", kNext);
         InstallRequest install =
             served("/cancelled.tar.zst", release, {{"chunkBytes", 8}, {"pauseMs", 100}});
         install.cancel = &cancel;
         install.on_progress = [](const InstallProgress& progress) {
           // Waits for a progress call instead of reacting to started, so the cancellation falls
           // inside the transfer. The pauses between the small chunks leave time for the flag to
           // be seen.
           if (progress.kind == InstallProgress::Kind::progress) cancel = true;
         };
         return install;
       },
       "update_cancelled"},
      {"an archive the server does not have",
       [&] {
         Release release = make_release("gone.tar.zst", kNext);
         // The manifest is otherwise truthful, but its path has no route, so the server answers
         // with a failure instead of the archive.
         server_->set_routes("{}");
         return request(manifest(kNext, "/gone.tar.zst", release));
       },
       "update_status"},
      {"a version that is not newer",
       [&] {
         // Archive, record, signature and manifest agree with each other; what has to stop this
         // install is that the version equals the running one.
         Release release = make_release("same.tar.zst", kRunning);
         serve("/same.tar.zst", release);
         return request(manifest(kRunning, "/same.tar.zst", release));
       },
       "update_not_newer"},
      {"a key that is not one",
       [&] {
         InstallRequest install = served("/badkey.tar.zst", make_release("badkey.tar.zst", kNext));
         install.public_key = "RWQ";
         return install;
       },
       "update_key_invalid"},
  };
  for (const Case& c : cases) {
    const InstallRequest install = c.make();
    auto installed = install_update(layout_of(kRunning), install);
    // Stops the whole loop, because an install that went through would have moved "current", and
    // the later cases expect to start from the running version.
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error().code, c.code) << c.what << ": " << installed.error().context;
    expect_untouched(c.what);
  }
}

TEST_F(UpdateInstallTest, AFullDiskReplacesNothing) {
  // An archive that does not fit while it downloads, and one that fits until unpacked.
  const auto noise = platform::random_bytes(900'000);
  ASSERT_TRUE(noise);
  // Random bytes hardly compress, so this archive stays near 900,000 bytes and cannot fit the
  // disk's 524,288.
  const Release big = make_release(
      "big.tar.zst", {{.name = "tesselin", .content = *noise, .perm = 0755},
                      {.name = "release.json", .content = release_record(kNext, kTarget)}});
  // Two MiB of one repeated letter compress to very little: the download fits, and the 2,097,152
  // bytes it unpacks to do not.
  const Release unpacks_big = make_release(
      "sparse.tar.zst", {{.name = "tesselin", .content = std::string(2 << 20, 'p'), .perm = 0755},
                         {.name = "release.json", .content = release_record(kNext, kTarget)}});
  server_->set_routes(nlohmann::json{{"/big.tar.zst", {{"file", big.archive.string()}}},
                                     {"/sparse.tar.zst", {{"file", unpacks_big.archive.string()}}}}
                          .dump());
  // What each needs: the archive itself, then what it unpacks to.
  const std::uint64_t unpacked = (2 << 20) + release_record(kNext, kTarget).size();
  for (const auto& [path, release, needed] :
       {std::tuple{"/big.tar.zst", big, big.size},
        std::tuple{"/sparse.tar.zst", unpacks_big, unpacked}}) {
    // Written to a file because the install runs in a separate program, which is handed the
    // manifest's path on its command line.
    write_text(temp_ / "manifest.json", nlohmann::json{{"version", kNext},
                                                       {"url", server_->origin() + path},
                                                       {"size", release.size},
                                                       {"signature", release.signature}}
                                            .dump());
    // A 512 KiB file system holding the running version.
    const fs::path disk = temp_ / "disk";
    fs::create_directories(disk);
    // The script builds the same layout as SetUp, with "$1" as the disk's folder, but without a
    // release record for the running version. The new version's files then have to fit beside it
    // on the small file system.
    auto captured = platform::for_testing::run_on_small_disk(
        disk, "512k",
        "mkdir -p \"$1/versions/0.4.0-alpha.41\" && echo program > "
        "\"$1/versions/0.4.0-alpha.41/tesselin\" && ln -s versions/0.4.0-alpha.41 \"$1/current\"",
        TESSELIN_TEST_BIN_DIR "/update_install",
        {disk.string(), std::string(kRunning), (temp_ / "manifest.json").string(), key(),
         server_->ca_file().string()});
    if (!captured) GTEST_SKIP() << "this machine lets no test mount a small file system";
    // The needed bytes are compared and the free bytes are not, since those depend on the file
    // system. The last two lines of output show that the link still names the running version and
    // that its folder is the sole entry left.
    EXPECT_EQ(captured->stdout_text, "update_no_space\nneeded=" + std::to_string(needed) +
                                         "\ncurrent -> versions/0.4.0-alpha.41\n0.4.0-alpha.41\n")
        << path << ": " << captured->stderr_text;
  }
}

TEST(UpdateLayout, IsFoundOnlyWhereAnInstallPutTheProgram) {
  TempFolder temp;
  fs::create_directories(temp / "R" / "versions" / "1.0.0");
  fs::create_directory_symlink("versions/1.0.0", temp / "R" / "current");
  auto layout = locate_install(temp / "R" / "versions" / "1.0.0");
  ASSERT_TRUE(layout);
  // The root is two levels above the version folder, and the launcher goes through "current"
  // instead of the version folder, so a later switch changes what it starts.
  EXPECT_EQ(layout->root, temp / "R");
  EXPECT_EQ(layout->running_name, "1.0.0");
  EXPECT_EQ(layout->launcher(), temp / "R" / "current" / "tesselin");

  // A build folder, and a "versions" folder with no link beside it.
  fs::create_directories(temp / "build" / "app");
  fs::create_directories(temp / "loose" / "versions" / "1.0.0");
  fs::create_directories(temp / "plain" / "versions" / "1.0.0");
  // Here "current" exists but is a real folder. Its presence alone must not be enough for
  // locate_install: it has to be a link.
  fs::create_directories(temp / "plain" / "current");
  for (const fs::path& folder : {temp / "build" / "app", temp / "loose" / "versions" / "1.0.0",
                                 temp / "plain" / "versions" / "1.0.0"}) {
    auto found = locate_install(folder);
    ASSERT_FALSE(found) << folder;
    EXPECT_EQ(found.error().code, "update_not_installed");
  }
}

// Against a power cut at every point of an install and of the settling after the restart
// (platform/testing/crash_states.h): what the restart starts, "current/tesselin", is the
// running version or the new one whole, and the new one once the install answered.
TEST_F(UpdateInstallTest, WhatTheRestartStartsIsAlwaysOneWholeVersion) {
  const Release release = make_release("crash.tar.zst", kNext);
  serve("/crash.tar.zst", release);
  // Looks at the tree as a restart would and describes it in one string. A broken state yields a
  // message that equals neither expected string, so it is reported as a failure with its reason.
  auto started = [&]() -> std::string {
    auto target = platform::read_link(root_ / "current");
    if (!target) return "no current";
    std::error_code ec;
    const fs::path folder = root_ / *target;
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as no program.
    if (!fs::is_regular_file(folder / "tesselin", ec)) return "no program in " + target->string();
    auto record = read_release_record(folder / "release.json");
    if (!record) return "no release record in " + target->string();
    // Joins the version from the record with the program's content, so a folder mixing the files
    // of two releases, or holding a truncated program, matches neither expected string.
    return record->version + ": " + read_text(folder / "tesselin");
  };
  const std::string running = std::string(kRunning) + ": the running program";
  const std::string next = std::string(kNext) + ": the program of " + std::string(kNext);
  auto install = platform::for_testing::check_crash_states(
      temp_.path(),
      [&] {
        // A failed assertion here leaves just this lambda, so the mark below is not set for an
        // install that did not succeed.
        ASSERT_TRUE(install_update(layout_of(kRunning),
                                   request(manifest(kNext, "/crash.tar.zst", release))));
        // Marks the moment the install has answered. Before it, old_or_new may accept either
        // version; from then on the new one is required, so this has to come after install_update
        // returns.
        platform::for_testing::mark("ack");
      },
      [&](const platform::for_testing::CrashState& state) {
        return platform::for_testing::old_or_new(state, started(), running, next);
      });
  std::cout << install.summary("updater staging and switch") << std::endl;
  EXPECT_TRUE(install.failures.empty()) << ::testing::PrintToString(install.failures);

  // Builds on the tree the first check leaves behind, with both versions present and "current" on
  // kNext.
  auto settle = platform::for_testing::check_crash_states(
      temp_.path(), [&] { settle_after_start(layout_of(kNext)); },
      [&](const platform::for_testing::CrashState&) -> std::string {
        const std::string now = started();
        // An empty string means the state is accepted. The old version is no longer a valid
        // outcome here: settling removes it, so "current" has to lead to the whole new version at
        // every point.
        return now == next ? std::string() : "the restart would start [" + now + "]";
      });
  std::cout << settle.summary("updater settling after the restart") << std::endl;
  EXPECT_TRUE(settle.failures.empty()) << ::testing::PrintToString(settle.failures);
}

}  // namespace
}  // namespace tesselin::updater
