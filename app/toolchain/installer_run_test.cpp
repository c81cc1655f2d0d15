/*
 * Runs the installer code against real child processes: /bin/sh takes Node's place, and short
 * scripts in a temporary folder print the event lines, error text and exit codes a case needs. The
 * parser, the failure sentences, the install root and the claim are tested by direct calls.
 * InstallerRunTest goes through run_installer and collects what the sink receives, while
 * PiInstallTest goes through install_pi_package with a runtime folder whose pins it computes
 * itself. Expected sentences are mostly written out by hand, so a change of wording has to be made
 * here too. The cases need a POSIX shell, and the process group case reads /proc.
 */
#include "toolchain/installer_run.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_folder.h"
#include "support/digest.h"
#include "toolchain/pi_install.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

TEST(InstallProgressTest, OnlyPlainCountsOfAKnownPhaseAreReports) {
  EXPECT_EQ(parse_install_progress(nlohmann::json::parse(
                R"({"event":"progress","phase":"unpack","done":2,"total":5})")),
            (InstallProgress{"unpack", 2, 5}));
  // There is no "event" key here, because the parser looks at the phase and the counts alone. Both
  // counts are the largest unsigned 64-bit value, which must come through without rounding, and
  // done equal to total is still a report.
  EXPECT_EQ(
      parse_install_progress(nlohmann::json::parse(R"({"phase":"check","done":18446744073709551615,
                                          "total":18446744073709551615})")),
      (InstallProgress{"check", UINT64_MAX, UINT64_MAX}));
  // Each line breaks one rule. The JSON library holds 1e3 as a floating-point number although it
  // is whole, and 18446744073709551616, one above the 64-bit maximum, ends up the same way, so
  // neither arrives as an integer.
  for (const char* line : {
           R"({"phase":"download","done":0,"total":0})",
           R"({"phase":"download","done":3,"total":2})",
           R"({"phase":"download","done":1.5,"total":2})",
           R"({"phase":"download","done":-1,"total":2})",
           R"({"phase":"download","done":1,"total":1e3})",
           R"({"phase":"download","done":1,"total":18446744073709551616})",
           R"({"phase":"download","done":"1","total":2})",
           R"({"phase":"verify","done":1,"total":2})",
           R"({"done":1,"total":2})",
       }) {
    EXPECT_FALSE(parse_install_progress(nlohmann::json::parse(line))) << line;
  }
  // Comparing the dumped text checks the key order as well. A plain nlohmann::json would sort the
  // keys and put "done" before "phase".
  EXPECT_EQ(install_progress_to_json({"download", 512, 2048}).dump(),
            R"({"phase":"download","done":512,"total":2048})");
}

TEST(InstallerFailureMessageTest, EachReasonHasTheSentenceOfItsProduct) {
  const fs::path log = "/data/pi/install.log";
  struct Case {
    InstalledProduct product;
    const char* reason;
    std::string sentence;
  };
  // platform_unsupported is listed for both products because the wording differs: Pi shares the
  // sentence of a lockfile mismatch, while Claude Code has one about the computer. The rows that
  // end in the log path show that it is put in as given.
  const std::vector<Case> cases = {
      {InstalledProduct::pi, "lockfile_mismatch",
       "This copy of Tesselin cannot install Pi. Reinstall the app."},
      {InstalledProduct::pi, "platform_unsupported",
       "This copy of Tesselin cannot install Pi. Reinstall the app."},
      {InstalledProduct::claude_code, "platform_unsupported",
       "Claude models are not available for this computer in this version of Tesselin."},
      {InstalledProduct::pi, "unsafe_package",
       "A downloaded Pi package was not the one this app expects, so nothing was installed. Try "
       "again later."},
      {InstalledProduct::claude_code, "already_installing",
       "Claude Code is already being installed. Wait for it to finish."},
      {InstalledProduct::pi, "failed",
       "Pi could not be installed. Try again; details are in /data/pi/install.log."},
      // The match is exact.
      {InstalledProduct::pi, "Download_Failed",
       "Pi could not be installed. Try again; details are in /data/pi/install.log."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installer_failure_message(c.product, c.reason, log), c.sentence) << c.reason;
  }
}

// Installer runs with /bin/sh standing in for Node, so a script can do exactly what a
// case needs of the child.
class InstallerRunTest : public ::testing::Test {
 public:
  // Reports pile up in reports_ across calls within one test, so a test that runs two scripts has
  // to look at the first one's reports before the second adds its own. The argument with a space
  // in it shows whether arguments reach the child unsplit.
  support::Result<void, std::string> run(const std::string& script, InstallerLimits limits = {}) {
    write_text(temp_ / "installer.sh", script);
    const InstallerRun installer{.node = "/bin/sh",
                                 .script = temp_ / "installer.sh",
                                 .arguments = {"--target", "x y"},
                                 .install_root = temp_.path(),
                                 .product = InstalledProduct::pi,
                                 .limits = limits};
    return run_installer(installer,
                         [this](const InstallProgress& report) { reports_.push_back(report); });
  }
  // Spelled out instead of calling installer_fallback_message, so a change there fails a test. A
  // detail follows the full stop in parentheses, as in "install.log. (two)".
  std::string fallback() const {
    return "Pi could not be installed. Try again; details are in " +
           (temp_ / "install.log").string() + ".";
  }

  TempFolder temp_{"tesselin-installer"};
  std::vector<InstallProgress> reports_;
};

TEST_F(InstallerRunTest, TheLastOutcomeDecidesAndProgressGoesToTheSink) {
  // The failure comes before "installed", so the later line wins and the run succeeds.
  EXPECT_TRUE(run(R"(
printf '%s\n' '{"event":"progress","phase":"download","done":1,"total":2}'
printf '%s\r\n' '{"event":"failed","reason":"download_failed"}'
printf '%s\n' '{"event":"installed"}'
)"));
  EXPECT_EQ(reports_, (std::vector<InstallProgress>{{"download", 1, 2}}));

  // The same two outcomes the other way round. The script exits with 0, yet the run fails, and the
  // sentence comes from the reason code instead of the catch-all. printf repeats its format for
  // each argument, so this prints two lines.
  EXPECT_EQ(run(R"(
printf '%s\n' '{"event":"installed"}' '{"event":"failed","reason":"download_failed"}'
)")
                .error(),
            "Pi could not be downloaded. Check your internet connection and try again; what was "
            "already downloaded is kept.");
}

TEST_F(InstallerRunTest, TheArgumentsAndTheFolderAreTheRunsOwn) {
  // Each line of tests ends the script with its own exit code if one part fails, and then no
  // outcome is printed. An empty HOME shows that the parent's environment is not passed on. The
  // script's folder is resolved through cd and pwd so that both sides of the comparison are
  // spelled alike.
  EXPECT_TRUE(run(R"sh(
[ "$1 $2" = "--target x y" ] && [ "$#" = 2 ] && [ -z "$HOME" ] || exit 3
[ "$(pwd)" = "$(cd "$(dirname "$0")" && pwd)" ] || exit 4
printf '%s\n' '{"event":"installed"}'
)sh"));
}

TEST_F(InstallerRunTest, WithoutAnOutcomeTheLastErrorLineIsTheDetail) {
  // "installed" does not save a run that exits with 1. Of the error lines "one" and "two" the last
  // is quoted, without its carriage return.
  EXPECT_EQ(run("printf '%s\\n' '{\"event\":\"installed\"}'; printf 'one\\ntwo\\r\\n' >&2; exit 1")
                .error(),
            fallback() + " (two)");
  // The last error line is the empty one after "one", and it is quoted as it is, which leaves
  // empty parentheses.
  EXPECT_EQ(run("printf 'one\\n\\n' >&2").error(), fallback() + " ()");
  EXPECT_EQ(run("exit 0").error(), fallback() + " (it stopped without an outcome)");
}

// The second script relies on the default of 16,384 kept bytes: 16,383 letters and then one
// two-byte character (octal 303 251). The kept part ends after the first of those two bytes, so it
// is not valid UTF-8 and the message falls back to the one for a run that said nothing.
TEST_F(InstallerRunTest, TheErrorStreamIsDrainedButOnlyItsStartIsKept) {
  // 1 MiB on the error stream cannot block the script.
  EXPECT_TRUE(run(R"(
head -c 1048576 /dev/zero | tr '\0' 'e' >&2
printf '%s\n' '{"event":"installed"}'
)"));
  // A cut inside a character leaves no text to quote.
  EXPECT_EQ(
      run(R"(head -c 16383 /dev/zero | tr '\0' 'e' >&2; printf '\303\251\n' >&2; exit 1)").error(),
      fallback() + " (it stopped without an outcome)");
}

TEST_F(InstallerRunTest, AScriptThatStopsMakingProgressIsEndedWithItsGroup) {
  const fs::path survivor = temp_ / "survivor.pid";
  const auto started = std::chrono::steady_clock::now();
  InstallerLimits limits;
  // The two seconds must also cover starting the background child and waiting for its pid file,
  // since no event line is printed before that.
  limits.idle = std::chrono::seconds(2);
  // A child that holds both streams open and names itself before the script reports; it
  // goes with the script.
  const std::string pid_file = "'" + survivor.string() + "'";
  // The inner shell gets the pid file's path as $0. It writes its pid to a temporary name and
  // renames it, so the waiting loop cannot see a half-written file, and exec lets sleep keep the
  // pid that was written.
  const auto ran =
      run("sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30' " + pid_file + " &\n" +
              "while [ ! -s " + pid_file + " ]; do sleep 0.01; done\n" +
              R"(printf '%s\n' '{"event":"progress","phase":"download","done":1,"total":2}'
sleep 30
)",
          limits);
  EXPECT_EQ(ran.error(), fallback() + " (it stopped making progress)");
  // Ended by its idle limit, long before the script's own 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(reports_.size(), 1u);
  // echo ended the pid with a newline, which is cut off before the pid goes into the path.
  const std::string pid = read_text(survivor);
  const fs::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  // Ended, and perhaps not yet reaped by whoever inherited it.
  EXPECT_TRUE(platform::for_testing::eventually([&] {
    std::error_code error;
    if (!fs::exists(stat, error)) return true;
    const std::string text = read_text(stat);
    // The state letter follows the command name, which stands in parentheses and may hold some
    // itself, so the last one is searched for. In "123 (sleep) Z 1" the offset of 2 skips the
    // parenthesis and the space and lands on "Z", a zombie.
    return text.substr(text.rfind(')') + 2, 1) == "Z";
  })) << "the script's child outlived it";
}

TEST_F(InstallerRunTest, ALineOverTheBoundEndsTheReading) {
  InstallerLimits limits;
  // Without its pad the progress line would have 58 bytes and fit. The "installed" line has 21 and
  // would fit too, but it comes after the line that ended the reading, so it cannot make the run a
  // success.
  limits.max_line_bytes = 64;
  const auto ran = run(R"(
printf '%s\n' '{"event":"progress","phase":"download","done":1,"total":2,"pad":"................................"}'
printf '%s\n' '{"event":"installed"}'
)",
                       limits);
  ASSERT_FALSE(ran);
  // Only the presence of a detail is checked, not its wording.
  EXPECT_TRUE(ran.error().starts_with(fallback() + " (")) << ran.error();
  EXPECT_TRUE(reports_.empty());
}

TEST_F(InstallerRunTest, AMissingNodeCannotStartTheInstaller) {
  write_text(temp_ / "installer.sh", "");
  // The script exists, so the missing executable is what stops the run. No child ever starts, and
  // the error is a sentence of its own instead of the catch-all.
  const InstallerRun installer{.node = temp_ / "no-node",
                               .script = temp_ / "installer.sh",
                               .arguments = {},
                               .install_root = temp_.path()};
  const auto ran = run_installer(installer, [](const InstallProgress&) {});
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("Could not start the installer: ")) << ran.error();
}

TEST(InstallRootTest, OnlyARealFolderServes) {
  TempFolder temp("tesselin-install-root");
  EXPECT_TRUE(ensure_install_root_folder(temp / "pi"));
  EXPECT_TRUE(fs::is_directory(temp / "pi"));
  // The second call finds the folder made by the first and accepts it, as a repeated install
  // needs.
  EXPECT_TRUE(ensure_install_root_folder(temp / "pi"));

  write_text(temp / "file", "");
  fs::create_directory_symlink(temp / "pi", temp / "link");
  // The link leads to the folder that was accepted above, so it is refused for being a link and
  // not for its target.
  for (const char* name : {"file", "link"}) {
    EXPECT_EQ(ensure_install_root_folder(temp / name).error(),
              (temp / name).string() + " is not a folder Tesselin made.");
  }
  // Only the last level is ever made, so a missing parent is an error.
  const auto orphan = ensure_install_root_folder(temp / "missing" / "pi");
  EXPECT_TRUE(
      orphan.error().starts_with("Could not create " + (temp / "missing" / "pi").string() + ": "))
      << orphan.error();
}

// A runtime folder with a pinned installer script (a shell script that leaves a mark when
// it runs) and a pinned lockfile.
class PiInstallTest : public ::testing::Test {
 public:
  PiInstallTest() {
    fs::create_directories(runtime_ / "pi");
    fs::create_directories(temp_ / "data");
    write_text(runtime_ / "pi" / "package-lock.json", "{}");
    // The content is shell despite the file name, because install() names /bin/sh as the runtime's
    // Node.
    write_text(runtime_ / "pi-install.mjs", "touch '" + (temp_ / "ran").string() + "'\n");
    receipt_ = {
        {"pi",
         {{"package", "pi"}, {"version", "1.0.0"}, {"lockfileSha256", support::sha256_hex("{}")}}},
        {"piInstaller", {{"sha256", support::sha256_hex(read_script())}}}};
    write_receipt();
  }
  std::string read_script() const {
    return platform::for_testing::read_text(runtime_ / "pi-install.mjs");
  }
  // Has to be called after each change to receipt_, since the install reads the file and not this
  // object.
  void write_receipt() { write_text(runtime_ / "pin-receipt.json", receipt_.dump()); }
  support::Result<void, std::string> install() {
    const ostrel_home::HostRuntime runtime{runtime_, "/bin/sh", runtime_ / "host.mjs"};
    return install_pi_package(temp_ / "data", runtime, {}, [](const InstallProgress&) {});
  }
  // Checks both effects a refused install must not have: the script's mark and the install root.
  bool left_nothing() const {
    return !fs::exists(temp_ / "ran") && !fs::exists(temp_ / "data" / "pi");
  }

  // Must stay declared before runtime_, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempFolder temp_{"tesselin-pi-install"};
  fs::path runtime_ = temp_ / "runtime";
  nlohmann::json receipt_;
};

TEST_F(PiInstallTest, AnUnpinnedScriptOrLockfileStartsNothingAndMakesNothing) {
  const std::string missing = "Tesselin is missing its Ostrel host runtime. Reinstall the app.";

  // The same JSON value with one more byte: the pin covers the bytes of the lockfile, not its
  // meaning.
  write_text(runtime_ / "pi" / "package-lock.json", "{ }");
  EXPECT_EQ(install().error(), missing);
  EXPECT_TRUE(left_nothing());
  write_text(runtime_ / "pi" / "package-lock.json", "{}");

  // The lockfile is whole again, so the refusal now comes from the script's pin, which has one
  // digit too many.
  receipt_["piInstaller"]["sha256"] = "0" + receipt_["piInstaller"]["sha256"].get<std::string>();
  write_receipt();
  EXPECT_EQ(install().error(), missing);
  EXPECT_TRUE(left_nothing());

  // Pinned, but run by path: a link there is not the pinned file.
  receipt_["piInstaller"]["sha256"] = support::sha256_hex(read_script());
  write_receipt();
  // The link leads to the same bytes, whose digest still matches, so the refusal can only come
  // from the link itself.
  fs::rename(runtime_ / "pi-install.mjs", temp_ / "script");
  fs::create_symlink(temp_ / "script", runtime_ / "pi-install.mjs");
  EXPECT_EQ(install().error(), missing);
  EXPECT_TRUE(left_nothing());
}

TEST_F(PiInstallTest, ThePinnedScriptRunsInThePinsFolder) {
  // The script leaves a mark but no outcome.
  EXPECT_EQ(install().error(), "Pi could not be installed. Try again; details are in " +
                                   (temp_ / "data" / "pi" / "install.log").string() +
                                   ". (it stopped without an outcome)");
  // The mark proves that the script ran, and the install root stays although the run failed.
  EXPECT_TRUE(fs::exists(temp_ / "ran"));
  EXPECT_TRUE(fs::is_directory(temp_ / "data" / "pi"));
}

TEST(PiInstallClaimTest, OneClaimAtATimeAndItGoesWithItsHolder) {
  {
    auto first = PiInstallClaim::take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(PiInstallClaim::take());
    auto moved = std::move(*first);
    // The claim went to `moved`, so destroying the emptied source must not release it. It is
    // released when `moved` goes at the end of the block.
    first.reset();
    EXPECT_FALSE(PiInstallClaim::take());
  }
  EXPECT_TRUE(PiInstallClaim::take());
}

}  // namespace
}  // namespace tesselin::toolchain
