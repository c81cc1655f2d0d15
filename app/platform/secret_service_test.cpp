#include "platform/secret_service.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::platform {
namespace {

namespace fs = std::filesystem;
using for_testing::TempFolder;

const std::string kTool = TESSELIN_TEST_BIN_DIR "/secret_service_tool";
constexpr std::string_view kSchema = "io.example.keys.Secret";

// The keyring the test's own session bus offers before the tool runs.
enum class Keyring {
  unlocked,  // a login keyring made and unlocked with a password
  locked,    // the same, locked again before the tool runs
  absent,    // a Secret Service with no keyring made yet: no default collection
};

std::string start_of_session(Keyring keyring) {
  const std::string lock =
      "gdbus call --session --dest org.freedesktop.secrets --object-path "
      "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
      "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null || exit 90\n";
  switch (keyring) {
    case Keyring::unlocked:
      return "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets "
             ">/dev/null || exit 91\n";
    case Keyring::locked:
      return start_of_session(Keyring::unlocked) + "\"$0\" " + std::string(kSchema) +
             " store kept s3cret >/dev/null\n" + lock;
    case Keyring::absent:
      return "gnome-keyring-daemon --start --components=secrets >/dev/null || exit 92\n";
  }
  return {};
}

// The tool's lines, run inside a session bus of its own with the given keyring, in a
// home of its own (a keyring daemon writes its files there).
std::vector<std::string> run_in_session(Keyring keyring, const std::vector<std::string>& ops) {
  TempFolder home("secret-service-home");
  fs::create_directory(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ChildSpec spec{
      .program = "/usr/bin/dbus-run-session",
      .args = {"--", "/bin/sh", "-c", start_of_session(keyring) + "exec \"$0\" \"$@\"", kTool,
               std::string(kSchema)},
      .environment = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                      "XDG_RUNTIME_DIR=" + (home / "run").string()},
  };
  spec.args.insert(spec.args.end(), ops.begin(), ops.end());
  auto captured = run_and_capture(spec, CaptureLimits{});
  EXPECT_TRUE(captured) << captured.error().context;
  if (!captured) return {};
  EXPECT_TRUE(captured->exit.success()) << captured->exit.code << "\n" << captured->stderr_text;
  std::vector<std::string> lines;
  std::string_view text = captured->stdout_text;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(SecretService, KeepsAndClearsASecretInAnUnlockedKeyring) {
  EXPECT_EQ(
      run_in_session(Keyring::unlocked,
                     {"check", "lookup", "wrap", "store",  "wrap",   "s3cret", "lookup",
                      "wrap",  "store",  "wrap", "again",  "lookup", "wrap",   "lookup",
                      "other", "clear",  "wrap", "lookup", "wrap",   "clear",  "wrap"}),
      (Lines{"ok", "none", "ok", "value s3cret", "ok", "value again", "none", "ok", "none", "ok"}));
}

TEST(SecretService, ALockedOrMissingKeyringIsNeverNoSecret) {
  // The service itself answers a search of a locked keyring with nothing at all.
  EXPECT_EQ(run_in_session(Keyring::locked,
                           {"check", "lookup", "kept", "lookup", "other", "store", "new", "value"}),
            (Lines{"unavailable", "unavailable", "unavailable", "unavailable"}));
  EXPECT_EQ(run_in_session(Keyring::absent, {"check", "lookup", "kept", "store", "new", "value"}),
            (Lines{"unavailable", "unavailable", "unavailable"}));
}

TEST(SecretService, NoSessionBusIsUnavailable) {
  TempFolder home("secret-service-nobus");
  auto captured = run_and_capture(
      ChildSpec{
          .program = kTool,
          .args = {std::string(kSchema), "check", "lookup", "wrap", "store", "wrap", "x"},
          .environment =
              {
                  "HOME=" + home.path().string(),
                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
              },
      },
      CaptureLimits{});
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->stdout_text, "unavailable\nunavailable\nunavailable\n");
}

}  // namespace
}  // namespace tesselin::platform
