#include "toolchain/claude_sign_in.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/eventually.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "toolchain/anthropic_provider.h"
#include "toolchain/claude_code.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::for_testing::TempFolder;

std::vector<std::string> kinds_and_urls(const std::vector<SignInEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(sign_in_event_to_json(event).dump());
  return out;
}

TEST(ClaudeLoginLineParserTest, TheAddressIsTakenFromTheLineOrTheLineAfterVisit) {
  const std::string url = "https://claude.ai/oauth/authorize?code=true&client_id=9d1c&state=s";
  const std::string pair =
      R"({"kind":"authUrl","session":7,"url":")" + url +
      R"(","instructions":"Finish signing in to Claude in your browser. If the page shows a code instead, paste it below."})";
  const std::string prompt =
      R"({"kind":"prompt","session":7,"id":"code","prompt":"manual_code","message":"Code from the sign-in page, only if it shows one","placeholder":"Paste the code"})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // As Claude Code 2.1.358 prints it.
      {"the next line",
       {"Opening browser to sign in…", "If the browser didn't open, visit:", url,
        "Paste code here if prompted > "},
       {pair, prompt}},
      {"blank lines before it", {"visit:", "", "   ", "  " + url + " trailing"}, {pair, prompt}},
      {"the same line, after other text", {"Or visit: " + url + " now"}, {pair, prompt}},
      {"two addresses", {"visit: " + url, "visit: " + url}, {pair, prompt, pair, prompt}},
      {"http", {"visit: http://claude.ai/x"}, {}},
      {"http on the next line", {"visit:", "http://claude.ai/x"}, {}},
      {"only the line right after counts", {"visit:", "not an address", url}, {}},
      {"no visit", {url, "Visit: " + url}, {}},
  };
  for (const auto& c : cases) {
    ClaudeLoginLineParser parser(7);
    std::vector<SignInEvent> events;
    for (const auto& line : c.lines) {
      for (auto& event : parser.line(line)) events.push_back(std::move(event));
    }
    EXPECT_EQ(kinds_and_urls(events), c.events) << c.name;
  }
  // The address comes back in the form it is checked in.
  ClaudeLoginLineParser parser(1);
  const auto events = parser.line("visit: HTTPS://CLAUDE.AI");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<sign_in_event::AuthUrl>(events[0].body).url, "https://claude.ai/");
}

TEST(ClaudeSignInFailureTest, TheLastLineThatIsNotBlankIsTheReason) {
  const std::string generic = "The Claude sign-in did not finish. Try again.";
  const std::string reason_start = "The Claude sign-in did not finish: ";
  EXPECT_EQ(claude_sign_in_failure_message("one\nLogin failed: token expired \n\n  \n"),
            reason_start + "token expired");
  EXPECT_EQ(claude_sign_in_failure_message("Couldn't log in: getaddrinfo ENOTFOUND x\n"),
            reason_start + "Couldn't log in: getaddrinfo ENOTFOUND x");
  for (const char* text : {"", "\n \n", "Login failed:\n", "Login failed:   "}) {
    EXPECT_EQ(claude_sign_in_failure_message(text), generic) << text;
  }
  std::string long_reason;
  for (int i = 0; i < 500; ++i) long_reason += "é";
  EXPECT_EQ(claude_sign_in_failure_message(long_reason), reason_start + long_reason.substr(0, 600));
}

TEST(ClaudeStatusDocumentTest, OnlyTheObjectBetweenTheBracesDecides) {
  using Status = ClaudeSignInStatus;
  EXPECT_EQ(
      parse_claude_status_document("note\n{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}\n\n"),
      (Status{true, "claude.ai"}));
  // As 2.1.358 prints it signed out.
  EXPECT_EQ(parse_claude_status_document(
                R"({"loggedIn":false,"authMethod":"none","apiProvider":"firstParty"})"),
            (Status{false, std::nullopt}));
  for (const char* text : {"", "{}", R"({"loggedIn":"true"})",
                           R"({"loggedIn":true}{"loggedIn":true})", "} {", "[true]"}) {
    EXPECT_EQ(parse_claude_status_document(text).error(), kClaudeStatusUnreadable) << text;
  }
  const std::string forty(40, 'm');
  for (const auto& [method, kept] :
       std::vector<std::pair<nlohmann::json, std::optional<std::string>>>{
           {"none", std::nullopt},
           {"", std::nullopt},
           {forty + "m", std::nullopt},
           {7, std::nullopt},
           {forty, forty},
           {"None", "None"},
           {" api_key ", " api_key "}}) {
    const auto status = parse_claude_status_document(
        nlohmann::json{{"loggedIn", true}, {"authMethod", method}}.dump());
    EXPECT_EQ(status->method, kept) << method.dump();
  }
  EXPECT_EQ(claude_sign_in_status_to_json({false, std::nullopt}).dump(), R"({"signedIn":false})");
  EXPECT_EQ(claude_sign_in_status_to_json({true, "claude.ai"}).dump(),
            R"({"signedIn":true,"method":"claude.ai"})");
  EXPECT_EQ(claude_sign_in_ready({true, "api_key"}), (SignInReady{"oauth", "Claude sign-in"}));
  EXPECT_EQ(claude_sign_in_ready({false, std::nullopt}), std::nullopt);
}

// Claude Code stand-ins as shell scripts, at the install's platform path.
class ClaudeCodeTest : public ::testing::Test {
 public:
  ClaudeCodeTest() {
    location_.executable = temp_ / "claude";
    location_.home = temp_ / "home";
    location_.app_data = temp_.path();
    fs::create_directories(location_.home);
  }
  void script(const std::string& body) {
    platform::for_testing::write_text(location_.executable, "#!/bin/sh\n" + body);
    fs::permissions(location_.executable, fs::perms::owner_all);
  }

  TempFolder temp_{"tesselin-claude-code"};
  ClaudeCodeLocation location_;
};

TEST_F(ClaudeCodeTest, EveryChildGetsTheSameSmallEnvironmentInTheDataFolder) {
  platform::for_testing::ScopedEnvironment env;
  env.set("CLAUDE_CONFIG_DIR", "/cfg");
  env.set("ANTHROPIC_API_KEY", "sk-ant-not-passed");
  const auto spec = claude_code_command(location_, {"auth", "status", "--json"});
  EXPECT_EQ(spec.args, (std::vector<std::string>{"auth", "status", "--json"}));
  EXPECT_EQ(spec.working_folder, temp_.path());
  std::vector<std::string> names;
  for (const auto& entry : spec.environment) names.push_back(entry.substr(0, entry.find('=')));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"CLAUDE_CONFIG_DIR", "HOME", "PATH", "USERPROFILE"};
  for (const char* name : {"SYSTEMDRIVE", "SYSTEMROOT"}) {
    if (std::getenv(name) != nullptr) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_NE(std::find(spec.environment.begin(), spec.environment.end(), "PATH=/usr/bin:/bin"),
            spec.environment.end());
  EXPECT_NE(std::find(spec.environment.begin(), spec.environment.end(),
                      "HOME=" + location_.home.string()),
            spec.environment.end());
}

TEST_F(ClaudeCodeTest, TheStatusIsThePrintedDocumentWhateverTheExitCode) {
  script(R"(echo 'Signed out.'; echo '{"loggedIn":false,"authMethod":"none"}'; exit 1)");
  EXPECT_EQ(read_claude_sign_in_status(claude_code_command(location_, {})),
            (ClaudeSignInStatus{false, std::nullopt}));
  script("printf '\\377{\"loggedIn\":true}'");
  EXPECT_EQ(read_claude_sign_in_status(claude_code_command(location_, {})).error(),
            kClaudeStatusUnreadable)
      << "not UTF-8 counts as nothing";
  script("exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_claude_sign_in_status(claude_code_command(location_, {}), 200ms).error(),
            kClaudeNoAnswer);
  // Given up at its limit, long before the child's own 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  fs::remove(location_.executable);
  EXPECT_EQ(read_claude_sign_in_status(claude_code_command(location_, {})).error(),
            kClaudeCodeNotStarted);
}

TEST_F(ClaudeCodeTest, SignOutIsDoneOnlyWhenTheStatusSaysSo) {
  const auto here = [this]() -> support::Result<ClaudeCodeLocation, std::string> {
    return location_;
  };
  script(R"([ "$2" = logout ] && exit 3; echo '{"loggedIn":false}')");
  EXPECT_EQ(sign_out_of_claude(here), (ClaudeSignInStatus{false, std::nullopt}));
  script(R"(echo '{"loggedIn":true,"authMethod":"claude.ai"}')");
  EXPECT_EQ(sign_out_of_claude(here).error(), kClaudeStillSignedIn);
  script(R"([ "$2" = logout ] && exec sleep 30; echo '{"loggedIn":false}')");
  EXPECT_EQ(sign_out_of_claude(here, 200ms).error(), kClaudeNoAnswer);
}

TEST_F(ClaudeCodeTest, TheWatchdogEndsASignInThatNeverFinishesWithWhatItStarted) {
  // The stand-in prints the address as 2.1.358 does, leaves a child of its own and waits.
  script(R"(case "$1 $2" in
"auth login")
  sleep 30 & echo $! > grandchild.pid
  printf 'If the browser didn'"'"'t open, visit:\nhttps://claude.ai/oauth/authorize?x=1\n'
  exec sleep 30 ;;
*) echo '{"loggedIn":false}' ;;
esac)");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SignInEvent> events;
  ClaudeSignInOptions options;
  options.limits.watchdog = 300ms;
  options.sink = [&](const SignInEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    changed.notify_all();
  };
  const auto session = start_claude_sign_in_session(location_, options);
  ASSERT_TRUE(session) << session.error();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      changed.wait_for(lock, 10s, [&] { return !events.empty() && events.back().is_final(); }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<sign_in_event::AuthUrl>(events[0].body).url,
            "https://claude.ai/oauth/authorize?x=1");
  EXPECT_EQ(std::get<sign_in_event::Failed>(events[2].body).message,
            "The Claude sign-in did not finish. Try again.");
  EXPECT_FALSE(claude_sign_in_active()) << "the slot was emptied before the final event";
  const std::string grandchild = platform::for_testing::read_text(temp_ / "grandchild.pid");
  const fs::path stat = "/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/stat";
  // Ended, and perhaps not yet reaped by whoever inherited it.
  const auto ended = [&] {
    std::error_code error;
    if (!fs::exists(stat, error)) return true;
    const std::string text = platform::for_testing::read_text(stat);
    return text.substr(text.rfind(')') + 2, 1) == "Z";
  };
  EXPECT_TRUE(platform::for_testing::eventually(ended))
      << "what the sign-in started went with its group";
}

// Claude Code signs in and exits, but a process it started in a session of its own keeps
// its output open: the sign-in ends within its short wait all the same, and says so.
TEST_F(ClaudeCodeTest, ASignInEndsOnceClaudeCodeHasExitedWhateverHoldsItsOutput) {
  script(R"(case "$1 $2" in
"auth login")
  setsid sleep 15 &
  printf 'If the browser didn'"'"'t open, visit:\nhttps://claude.ai/oauth/authorize?x=1\n'
  exit 0 ;;
*) echo '{"loggedIn":true,"authMethod":"claude.ai"}' ;;
esac)");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SignInEvent> events;
  ClaudeSignInOptions options;
  options.limits.after_outcome = 200ms;
  options.sink = [&](const SignInEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    changed.notify_all();
  };
  const auto session = start_claude_sign_in_session(location_, options);
  ASSERT_TRUE(session) << session.error();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] {
      return !events.empty() && events.back().is_final();
    })) << "the sign-in waited for what holds Claude Code's output";
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<sign_in_event::Done>(events.back().body));
  }
  EXPECT_FALSE(claude_sign_in_active());
}

TEST(ClaudeAnswerTest, OnlyACodeOfOneLineAndAtMost4096BytesIsSent) {
  for (const auto& [prompt, value] :
       std::vector<std::pair<std::string, std::string>>{{"Code", "abc"},
                                                        {"code", ""},
                                                        {"code", " \n "},
                                                        {"code", "a\nb"},
                                                        {"code", std::string(4097, 'c')}}) {
    EXPECT_EQ(answer_claude_login(1, prompt, value).error(), kClaudeCodeCannotBeSent)
        << prompt << " " << value.size();
  }
  // A sound code for a session that is not running.
  EXPECT_EQ(answer_claude_login(999, "code", "  " + std::string(4096, 'c') + "\n").error(),
            "That sign-in has ended.");
  EXPECT_TRUE(cancel_claude_login(999)) << "nothing to cancel is not a failure";
}

}  // namespace
}  // namespace tesselin::toolchain
