/*
 * Checks Pi's provider sign-in at three depths: single output lines and failure reasons as plain
 * function calls, whole sessions and one-shot runs against a Node script that plays the helper,
 * and the search for a helper inside a made-up runtime folder. The script's first argument picks
 * its behaviour. Session tests pass a Recorder's callbacks to the session, which calls them from
 * another thread, so they wait for the final event before comparing. The sign-in slot is shared by
 * the whole process, so a session has to end before the next test can start its own.
 */
#include "toolchain/pi_auth.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
namespace e = sign_in_event;
using namespace std::chrono_literals;
using platform::for_testing::eventually;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Parses the line for session 4 and writes the event back as compact JSON, so that one string
// comparison covers the kind, the field order and the nulls. A dropped line stays nullopt,
// distinct from any event.
std::optional<std::string> event_json(std::string_view line) {
  auto event = parse_pi_auth_event_line(4, line);
  if (!event) return std::nullopt;
  return support::write_json_compact(sign_in_event_to_json(*event));
}

// The session number comes from the caller, never from the line: the progress case says 99 and
// still yields 4. A bad required field drops the whole line, while a bad optional one only becomes
// null, as with an empty placeholder or a "ready" that is a string.
TEST(PiAuthEventLineTest, EachHelperEventBecomesItsSignInEvent) {
  // In the first select case only option "a" survives: "B" has an empty id and 7 is no object, yet
  // the event is still sent. A select without options is dropped. Ids of 33 characters, unknown
  // prompt kinds, plain http addresses and provider ids with capitals drop their lines too. A
  // failure is the lenient one: with the number 7 as its reason it still becomes a final event,
  // with the general sentence.
  const struct {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {R"( {"event":"info","message":"Hello"} )",
       R"({"kind":"note","session":4,"message":"Hello"})"},
      {R"({"event":"progress","message":"Working","session":99})",
       R"({"kind":"note","session":4,"message":"Working"})"},
      {R"({"event":"info","message":""})", std::nullopt},
      {R"({"event":"select","id":"q","message":"Pick","options":[{"id":"a","label":"A"},{"id":"","label":"B"},7]})",
       R"({"kind":"select","session":4,"id":"q","message":"Pick","options":[{"id":"a","label":"A"}]})"},
      {R"({"event":"select","id":"q","message":"Pick"})", std::nullopt},
      {R"({"event":"prompt","id":"k","kind":"secret","message":"Key","placeholder":""})",
       R"({"kind":"prompt","session":4,"id":"k","prompt":"secret","message":"Key","placeholder":null})"},
      {R"({"event":"prompt","id":"k","kind":"password","message":"Key"})", std::nullopt},
      {R"({"event":"prompt","id":")" + std::string(33, 'i') + R"(","kind":"text","message":"M"})",
       std::nullopt},
      {R"({"event":"prompt_closed","id":"k"})", R"({"kind":"promptClosed","session":4,"id":"k"})"},
      {R"({"event":"auth_url","url":"HTTPS://Sign.Example","instructions":"Go"})",
       R"({"kind":"authUrl","session":4,"url":"https://sign.example/","instructions":"Go"})"},
      {R"({"event":"auth_url","url":"http://sign.example/"})", std::nullopt},
      {R"({"event":"device_code","userCode":"AB-12","verificationUri":"https://x.example/d"})",
       R"({"kind":"deviceCode","session":4,"userCode":"AB-12","verificationUri":"https://x.example/d"})"},
      {R"({"event":"device_code","userCode":"AB-12","verificationUri":"http://x.example/d"})",
       std::nullopt},
      {R"({"event":"done","provider":"openai","ready":{"type":"api_key","source":"stored"}})",
       R"({"kind":"done","session":4,"provider":"openai","ready":{"type":"api_key","source":"stored"}})"},
      {R"({"event":"done","provider":"openai","ready":"yes"})",
       R"({"kind":"done","session":4,"provider":"openai","ready":null})"},
      {R"({"event":"done","provider":"OpenAI"})", std::nullopt},
      {R"({"event":"failed","reason":"login_failed","message":"Bad key"})",
       R"({"kind":"failed","session":4,"message":"The sign-in did not finish: Bad key"})"},
      {R"({"event":"failed","reason":"cancelled","message":"whatever"})",
       R"({"kind":"failed","session":4,"message":"Sign-in cancelled."})"},
      {R"({"event":"failed","reason":7})",
       R"({"kind":"failed","session":4,"message":"The sign-in stopped. Try again."})"},
      {R"({"event":"status","providers":[]})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"event":5})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.line), c.expected) << c.line;
}

// The helper's message is passed along with "usage", the three refusals and the empty reason to
// show that it is left out there. "login_failed" without a message falls back to a sentence that
// stands on its own.
TEST(PiAuthEventLineTest, FailureReasonsHaveTheirSentences) {
  const std::optional<std::string> message = "Quota exceeded";
  EXPECT_EQ(pi_sign_in_failure_message("usage", message),
            "Pi is not installed correctly. Reinstall it from the setup screen.");
  EXPECT_EQ(pi_sign_in_failure_message("pi_unavailable", std::nullopt),
            "Pi is not installed correctly. Reinstall it from the setup screen.");
  EXPECT_EQ(pi_sign_in_failure_message("login_failed", std::nullopt),
            "The sign-in did not finish. Try again.");
  for (const auto* reason : {"invalid_request", "unknown_provider", "unsupported_login"}) {
    EXPECT_EQ(pi_sign_in_failure_message(reason, message),
              "This version of Pi does not offer that sign-in. Choose another provider or way "
              "to sign in.");
  }
  EXPECT_EQ(pi_sign_in_failure_message("", message), "The sign-in stopped. Try again.");
}

// A stand-in helper run by the system's Node: what it does is its first argument.
constexpr std::string_view kStandIn = R"JS(
const fs = require('fs');
const [mode, file, extra] = process.argv.slice(2);
const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const lines = require('readline').createInterface({ input: process.stdin });
if (mode === 'prompt') {
  say({ event: 'prompt', id: 'p1', kind: 'secret', message: 'Key' });
  lines.on('line', (line) => {
    fs.writeFileSync(file, line);
    const value = JSON.parse(line).answer.value;
    say({ event: 'info', message: `checking ${value}` });
    say({ event: 'failed', reason: 'login_failed', message: `bad key ${value}` });
    process.exit(1);
  });
} else if (mode === 'urls') {
  say({ event: 'auth_url', url: 'http://plain.example/' });
  say({ event: 'auth_url', url: 'HTTPS://Sign.Example/a' });
  say({ event: 'done', provider: 'openai' });
  say({ event: 'failed', reason: 'cancelled' });
  say({ event: 'done', provider: 'openai' });
  process.exit(0);
} else if (mode === 'other-done') {
  say({ event: 'done', provider: 'anthropic' });
  process.exit(0);
} else if (mode === 'ignore-cancel' || mode === 'honour-cancel') {
  say({ event: 'info', message: 'waiting' });
  lines.on('line', (line) => {
    fs.appendFileSync(file, line + '\n');
    if (mode === 'honour-cancel' && JSON.parse(line).cancel === true) process.exit(0);
  });
  setInterval(() => {}, 1000);
} else if (mode === 'flood') {
  const note = JSON.stringify({ event: 'info', message: 'x'.repeat(100) }) + '\n';
  const more = () => { while (process.stdout.write(note)); process.stdout.once('drain', more); };
  more();
} else if (mode === 'print') {
  process.stdout.write(fs.readFileSync(file, 'utf8'));
  process.exitCode = Number(extra ?? 0);
} else if (mode === 'hang') {
  setInterval(() => {}, 1000);
}
)JS";

// The lines the stand-in has written to `file` so far (none while it has not made it).
std::size_t line_count(const std::string& file) {
  if (!fs::exists(file)) return 0;
  const auto text = read_text(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Collects a session's events and tells when its last one came.
class Recorder {
 public:
  // The callbacks hold a pointer to this recorder, so it must outlive the session; the tests see
  // to that by calling wait_final before they return.
  PiSignInOptions options(PiSignInLimits limits = fast_limits()) {
    PiSignInOptions out;
    out.limits = limits;
    out.sink = [this](const SignInEvent& event) {
      std::lock_guard lock(mutex_);
      order_.push_back(support::write_json_compact(sign_in_event_to_json(event)));
      if (event.is_final()) {
        // Asked inside the sink, at the moment the final event arrives. Asking later from the test
        // thread could not tell whether the slot was emptied before the event or just after it.
        slot_busy_at_final_ = pi_sign_in_active();
        final_ = true;
        changed_.notify_all();
      }
    };
    // Records the address instead of opening a browser. It goes into the same list as the events,
    // so the list also shows whether a page was opened before its event was sent.
    out.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      order_.push_back("open " + url);
    };
    return out;
  }

  static PiSignInLimits fast_limits() {
    PiSignInLimits limits;
    // Only a helper that hangs meets the watchdog; the others end on their own.
    limits.watchdog = platform::for_testing::kHangDeadline;
    // Short enough to keep the kill tests quick. A test whose helper must end by itself after a
    // cancel has to raise this limit.
    limits.after_cancel = 200ms;
    limits.after_outcome = 500ms;
    return limits;
  }

  // Returns everything recorded, opened pages included, in order of arrival. On a timeout it marks
  // the test as failed but still returns what came, since a fatal assertion cannot be used in a
  // function that returns a value.
  std::vector<std::string> wait_final() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, platform::for_testing::kHangDeadline, [this] {
      return final_;
    })) << "no final event";
    // Nothing may follow the final event.
    lock.unlock();
    // The lock is released for this pause so that a late event could get in and show up in the
    // returned list; holding it would block the sink and hide the event.
    std::this_thread::sleep_for(100ms);
    lock.lock();
    return order_;
  }

  // Takes no lock, so call it after wait_final: the flag is written under the mutex before final_
  // is set, and the wait has taken that mutex since.
  bool slot_busy_at_final() const { return slot_busy_at_final_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  bool final_ = false;
  // Starts as true so that a session which never sent its final event fails the check for an empty
  // slot instead of passing by default.
  bool slot_busy_at_final_ = true;
};

class PiSignInSessionTest : public ::testing::Test {
 public:
  PiSignInSessionTest() { write_text(temp_ / "stand_in.js", std::string(kStandIn)); }

  // Node puts its own path and the script's path first in process.argv, so the script reads from
  // index 2: args[0] is the mode, args[1] the file and args[2] the exit code for "print".
  platform::ChildSpec stand_in(const std::vector<std::string>& args) const {
    platform::ChildSpec spec;
    spec.program = "/usr/bin/node";
    spec.args.push_back((temp_ / "stand_in.js").string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
  }

  TempFolder temp_{"tesselin-pi-auth"};
};

TEST_F(PiSignInSessionTest, AnAnswerGoesAsOneJsonLineAndNeverComesBackInAText) {
  Recorder recorder;
  const std::string answer_file = (temp_ / "answer").string();
  auto session =
      start_pi_sign_in_session(stand_in({"prompt", answer_file}), "openai", recorder.options());
  ASSERT_TRUE(session) << session.error();
  // The prompt event is out before the page can answer it.
  ASSERT_TRUE(eventually([&] {
    return answer_pi_login(*session, "p1", "sk-\"x\"\n\u2028é-secret").has_value();
  })) << "the prompt never came";
  const auto events = recorder.wait_final();
  // The value holds quotes, a line break, U+2028 and an accented letter. The quotes and the line
  // break must be escaped, because a raw line break would split the answer into two lines; the
  // other two characters arrive as they are.
  EXPECT_EQ(read_text(answer_file), R"({"answer":{"id":"p1","value":"sk-\"x\"\n)"
                                    "\u2028"
                                    R"(é-secret"}})");
  const auto n = std::to_string(*session);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"kind":"prompt","session":)" + n +
                            R"(,"id":"p1","prompt":"secret","message":"Key","placeholder":null})",
                        R"({"kind":"note","session":)" + n + R"(,"message":"checking [redacted]"})",
                        R"({"kind":"failed","session":)" + n +
                            R"(,"message":"The sign-in did not finish: bad key [redacted]"})",
                    }));
  EXPECT_FALSE(recorder.slot_busy_at_final());
  // The session is over and its slot empty, so even the id that was valid a moment ago gets the
  // "ended" sentence.
  EXPECT_EQ(answer_pi_login(*session, "p1", "late").error(), kSignInEnded);
}

TEST_F(PiSignInSessionTest, PagesAreOpenedOnlyWhenHttpsAndBeforeTheirEventAndOneOutcomeIsSent) {
  Recorder recorder;
  auto session = start_pi_sign_in_session(stand_in({"urls"}), "openai", recorder.options());
  ASSERT_TRUE(session) << session.error();
  const auto n = std::to_string(*session);
  EXPECT_EQ(recorder.wait_final(),
            (std::vector<std::string>{
                "open https://sign.example/a",
                R"({"kind":"authUrl","session":)" + n +
                    R"(,"url":"https://sign.example/a","instructions":null})",
                R"({"kind":"done","session":)" + n + R"(,"provider":"openai","ready":null})",
            }));
}

// The session asked for "openai" and the helper reports "anthropic", then exits with code 0.
// Neither the event nor the clean exit counts as success: the session ends with the general
// failure.
TEST_F(PiSignInSessionTest, ADoneForAnotherProviderIsNoOutcome) {
  Recorder recorder;
  auto session = start_pi_sign_in_session(stand_in({"other-done"}), "openai", recorder.options());
  ASSERT_TRUE(session);
  EXPECT_EQ(recorder.wait_final(),
            (std::vector<std::string>{R"({"kind":"failed","session":)" + std::to_string(*session) +
                                      R"(,"message":"The sign-in stopped. Try again."})"}));
}

TEST_F(PiSignInSessionTest, AHelperThatIgnoresTheCancelIsKilledAndTheSignInStops) {
  Recorder recorder;
  const std::string received = (temp_ / "received").string();
  auto session =
      start_pi_sign_in_session(stand_in({"ignore-cancel", received}), "openai", recorder.options());
  ASSERT_TRUE(session);
  // Refused before it reaches the helper, and for no other session.
  EXPECT_EQ(answer_pi_login(*session, "", "v").error(), kAnswerCannotBeSent);
  // The limits are tested from both sides: an id of 33 characters or a value of 16,385 is refused,
  // while a value of 16,384 and an empty value pass below.
  EXPECT_EQ(answer_pi_login(*session, std::string(33, 'p'), "v").error(), kAnswerCannotBeSent);
  EXPECT_EQ(answer_pi_login(*session, "p", std::string(16'385, 'v')).error(), kAnswerCannotBeSent);
  EXPECT_EQ(answer_pi_login(*session + 1, "p", "v").error(), kSignInEnded);
  // Cancelling a session that is not running is a success without effect; the answers sent next
  // show that the real session goes on.
  EXPECT_TRUE(cancel_pi_login(*session + 1));
  // The helper has sent no prompt in this mode, so an accepted answer shows that only the form of
  // the id and value is checked here, not whether a prompt is open.
  ASSERT_TRUE(answer_pi_login(*session, "p", std::string(16'384, 'v')));
  ASSERT_TRUE(answer_pi_login(*session, "p", ""));
  // A second start is refused while this one runs.
  EXPECT_EQ(start_pi_sign_in_session(stand_in({"hang"}), "openai", recorder.options()).error(),
            kSignInAlreadyRunning);
  // Both answers reached the helper, which goes on reading.
  ASSERT_TRUE(eventually([&] { return line_count(received) == 2; })) << "the answers never came";

  // Waiting for both answers first matters: a cancel sent earlier could kill the helper before it
  // had logged them. The 200 ms limit passed here is the one that applies to the kill.
  ASSERT_TRUE(cancel_pi_login(*session, Recorder::fast_limits()));
  const auto events = recorder.wait_final();
  EXPECT_EQ(events.back(), R"({"kind":"failed","session":)" + std::to_string(*session) +
                               R"(,"message":"The sign-in stopped. Try again."})");
  EXPECT_FALSE(pi_sign_in_active());
}

TEST_F(PiSignInSessionTest, TheCancelReachesTheHelperAsOneLineAfterItsAnswers) {
  Recorder recorder;
  const std::string received = (temp_ / "received").string();
  auto session =
      start_pi_sign_in_session(stand_in({"honour-cancel", received}), "openai", recorder.options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(answer_pi_login(*session, "p", "v"));
  // A helper that ends on the cancel is never killed for being slow to read it.
  auto limits = Recorder::fast_limits();
  limits.after_cancel = platform::for_testing::kHangDeadline;
  ASSERT_TRUE(cancel_pi_login(*session, limits));
  const auto events = recorder.wait_final();
  EXPECT_EQ(events.back(), R"({"kind":"failed","session":)" + std::to_string(*session) +
                               R"(,"message":"The sign-in stopped. Try again."})");
  EXPECT_EQ(read_text(received),
            "{\"answer\":{\"id\":\"p\",\"value\":\"v\"}}\n{\"cancel\":true}\n");
  EXPECT_FALSE(pi_sign_in_active());
}

// The flood never ends by itself, so after the reading stops at 8,192 bytes the 300 ms watchdog
// has to end the helper.
TEST_F(PiSignInSessionTest, OutputPastItsBoundStopsTheReadingAndTheWatchdogEndsTheHelper) {
  Recorder recorder;
  auto limits = Recorder::fast_limits();
  limits.output_bytes = 8192;
  limits.watchdog = 300ms;
  auto session = start_pi_sign_in_session(stand_in({"flood"}), "openai", recorder.options(limits));
  ASSERT_TRUE(session);
  const auto events = recorder.wait_final();
  // Each note carries 100 bytes of text plus its JSON, so 8,192 bytes hold at most 81 of them; the
  // one added is for the final event.
  EXPECT_LE(events.size(), 8192U / 100 + 1);
  EXPECT_EQ(events.back(), R"({"kind":"failed","session":)" + std::to_string(*session) +
                               R"(,"message":"The sign-in stopped. Try again."})");
}

class PiAuthRunTest : public PiSignInSessionTest {
 public:
  platform::ChildSpec printing(const std::string& text, int code = 0) {
    write_text(temp_ / "output", text);
    return stand_in({"print", (temp_ / "output").string(), std::to_string(code)});
  }
};

// "noise" is skipped because it is no event, but a progress event ahead of the rows takes the
// place of the answer and makes the status unreadable.
TEST_F(PiAuthRunTest, StatusRowsAreReadFromTheFirstEventLineOnly) {
  // Each row bends in its own way. "local" has no name and gets its id, its "oauth" is a string
  // and counts as false, and of its four models only the one with both id and name stays. "Upper"
  // is dropped for its id. "anthropic" loses a 121-character oauthName and its malformed "ready"
  // becomes null. "openai" loses a key source outside the known two and its empty model list.
  const std::string rows =
      R"({"event":"status","providers":[)"
      R"({"id":"local","apiKey":true,"oauth":"true","stored":false,"ready":{"type":"api_key","source":"configured API key"},"extra":1,)"
      R"("keySource":"models_json","models":[{"id":"canned","name":"Canned"},{"id":"","name":"x"},{"id":"bare"},7]},)"
      R"({"id":"Upper","name":"x"},)"
      R"({"id":"anthropic","name":"Anthropic","apiKey":true,"oauth":true,"oauthName":")" +
      std::string(121, 'n') +
      R"(","stored":true,"ready":"bad"},)"
      R"({"id":"openai","name":"OpenAI","oauth":true,"oauthName":"ChatGPT","keySource":"stored","models":[]}],)"
      R"("problem":"Failed to parse models.json: Expected ','\n\nFile: /home/ana/.pi/agent/models.json"})";
  // Exit codes are not looked at.
  auto status = read_pi_provider_status(printing("noise\n" + rows + "\n", 3));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(
      support::write_json_compact(*status),
      R"({"providers":[{"id":"local","name":"local","apiKey":true,"oauth":false,"stored":false,"ready":{"type":"api_key","source":"configured API key"},)"
      R"("keySource":"models_json","models":[{"id":"canned","name":"Canned"}]},)"
      R"({"id":"anthropic","name":"Anthropic","apiKey":true,"oauth":true,"stored":true,"ready":null},)"
      R"({"id":"openai","name":"OpenAI","apiKey":false,"oauth":true,"oauthName":"ChatGPT","stored":false}],)"
      R"("problem":"Failed to parse models.json: Expected ','\n\nFile: /home/ana/.pi/agent/models.json"})");

  const std::string unreadable = "Pi's provider status could not be read.";
  EXPECT_EQ(read_pi_provider_status(printing(R"({"event":"progress","message":"x"})"
                                             "\n" +
                                             rows))
                .error(),
            unreadable);
  EXPECT_EQ(read_pi_provider_status(printing("", 0)).error(), unreadable);
  EXPECT_EQ(read_pi_provider_status(printing(R"({"event":"status"})")).error(), unreadable);
  EXPECT_EQ(read_pi_provider_status(printing(R"({"event":"status","providers":[],"problem":""})"))
                ->dump(),
            R"({"providers":[],"problem":null})");
  EXPECT_EQ(read_pi_provider_status(printing(R"({"event":"failed","reason":"x"})")).error(),
            "Pi could not report its providers. Try again; if it fails again, reinstall Pi from "
            "the setup screen.");
  // A helper that hangs gets its own sentence, apart from one that exits without an answer, such
  // as the empty output above.
  PiAuthRunLimits short_limit;
  short_limit.deadline = 300ms;
  EXPECT_EQ(read_pi_provider_status(stand_in({"hang"}), short_limit).error(),
            "Pi did not report its providers in time. Try again.");
}

// Success needs a "disconnected" event that names the provider asked for. What is left is nullopt
// without a "ready", and a "ready" without a source leaves that part empty.
TEST_F(PiAuthRunTest, ADisconnectAnswersWhatIsLeftOrItsReasonsSentence) {
  auto gone = disconnect_pi_provider_via_helper(
      printing(R"({"event":"disconnected","provider":"openai"})"), "openai");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  auto still = disconnect_pi_provider_via_helper(
      printing(R"({"event":"disconnected","provider":"openai","ready":{"type":"api_key"}})"),
      "openai");
  EXPECT_EQ(*still, (SignInReady{"api_key", {}}));

  const std::string generic = "Pi could not disconnect this provider. Try again.";
  // The general sentence covers a reply about another provider, no output at all and a reason of
  // 41 characters; the three known reasons have their own.
  const struct {
    std::string output;
    std::string expected;
  } cases[] = {
      {R"({"event":"disconnected","provider":"anthropic"})", generic},
      {"", generic},
      {R"({"event":"failed","reason":"not_stored"})",
       "Pi holds no sign-in for this provider; it is connected through your environment, "
       "outside Tesselin."},
      {R"({"event":"failed","reason":"unknown_provider"})",
       "This version of Pi does not know that provider."},
      {R"({"event":"failed","reason":"pi_unavailable"})",
       "Pi is not installed correctly. Reinstall it from the setup screen."},
      {R"({"event":"failed","reason":")" + std::string(41, 'r') + R"("})", generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disconnect_pi_provider_via_helper(printing(c.output), "openai").error(), c.expected)
        << c.output;
  }
  PiAuthRunLimits short_limit;
  short_limit.deadline = 300ms;
  EXPECT_EQ(disconnect_pi_provider_via_helper(stand_in({"hang"}), "openai", short_limit).error(),
            "Pi did not answer in time. Try again.");
}

// A runtime folder holding a pinned helper, and an install of the pinned Pi.
class PiAuthLocateTest : public ::testing::Test {
 public:
  // Everything has to agree for locate() to succeed: the install receipt repeats the pin's
  // package, version and lockfile digest, and the pinned helper digest is taken from the very text
  // written to the script. Each test then breaks one part.
  PiAuthLocateTest() {
    fs::create_directories(root() / "node" / "bin");
    write_text(root() / "node" / "bin" / "node", "node");
    write_text(root() / "pi-auth.mjs", "// helper");
    const std::string digest(64, '0');
    pin_ = {{"platform", "linux-x64"},
            {"pi", {{"package", "pi"}, {"version", "1.10.0"}, {"lockfileSha256", digest}}},
            {"piAuth", {{"sha256", support::sha256_hex("// helper")}}}};
    write_text(root() / "pin-receipt.json", pin_.dump());
    const fs::path install = temp_ / "data" / "pi" / "pi-1.10.0-000000000000";
    fs::create_directories(install / "node_modules" / "pi");
    write_text(install / "node_modules" / "pi" / "cli.js", "// pi");
    write_text(
        install / "install-receipt.json",
        nlohmann::json{
            {"package", "pi"}, {"version", "1.10.0"}, {"lockfileSha256", digest}, {"bin", "cli.js"}}
            .dump());
    home_.set("HOME", (temp_ / "home").string());
  }
  fs::path root() const { return temp_ / "runtime"; }
  // The fixture never writes host.mjs: finding the sign-in helper works without it.
  ostrel_home::HostRuntime runtime() const {
    return {root(), root() / "node" / "bin" / "node", root() / "host.mjs"};
  }
  auto locate() const { return locate_pi_auth_helper(temp_ / "data", runtime()); }

  TempFolder temp_{"tesselin-pi-auth-locate"};
  // Kept so that a test can remove an entry and write the receipt again with the rest unchanged.
  nlohmann::json pin_;
  platform::for_testing::ScopedEnvironment home_;
};

TEST_F(PiAuthLocateTest, TheHelperRunsOnlyWhenItsDigestIsThePinnedOne) {
  auto helper = locate();
  ASSERT_TRUE(helper) << helper.error();
  // Set only after the helper was located, so its presence below shows that the variable is read
  // when the command is built.
  home_.set("PI_CODING_AGENT_DIR", "/elsewhere/agent");
  const auto spec = pi_auth_command(*helper, {"status"});
  EXPECT_EQ(spec.program, helper->toolchain.node);
  EXPECT_EQ(spec.args, (std::vector<std::string>{(root() / "pi-auth.mjs").string(), "status",
                                                 "--pi", helper->toolchain.pi_cli.string()}));
  const std::string home = (temp_ / "home").string();
  const std::vector<std::string> expected_env = {
      "PATH=" + helper->toolchain.node.parent_path().string(), "HOME=" + home,
      "USERPROFILE=" + home, "PI_CODING_AGENT_DIR=/elsewhere/agent"};
  // Only the first four entries are compared, since the system root variables that may follow
  // depend on the machine.
  EXPECT_EQ(std::vector<std::string>(spec.environment.begin(), spec.environment.begin() + 4),
            expected_env);
  EXPECT_EQ(spec.working_folder, temp_ / "data");

  const std::string missing(ostrel_home::kHostRuntimeMissing);
  write_text(root() / "pi-auth.mjs", "// changed");
  EXPECT_EQ(locate().error(), missing);
  fs::remove(root() / "pi-auth.mjs");
  // The link's target gets the right text before locate() runs, so its digest would match; it is
  // refused for being a link.
  fs::create_symlink(temp_ / "elsewhere.mjs", root() / "pi-auth.mjs");
  write_text(temp_ / "elsewhere.mjs", "// helper");
  EXPECT_EQ(locate().error(), missing);
  fs::remove(root() / "pi-auth.mjs");
  // The right script is put back so that the missing pin entry is the only thing left to refuse.
  write_text(root() / "pi-auth.mjs", "// helper");
  pin_.erase("piAuth");
  write_text(root() / "pin-receipt.json", pin_.dump());
  EXPECT_EQ(locate().error(), missing);
}

TEST_F(PiAuthLocateTest, ArgumentsAreCheckedBeforeTheHelperIsLookedFor) {
  int located = 0;
  const auto locate = [&]() -> support::Result<PiAuthHelper, std::string> {
    ++located;
    return std::unexpected(std::string("located"));
  };
  const std::string not_offered =
      "This version of Pi does not offer that sign-in. Choose another provider or way to sign "
      "in.";
  EXPECT_EQ(start_pi_login("OpenAI", "api_key", locate, {}).error(), not_offered);
  EXPECT_EQ(start_pi_login("openai", "OAuth", locate, {}).error(), not_offered);
  EXPECT_EQ(disconnect_pi_provider("open_ai", locate).error(),
            "This version of Pi does not know that provider.");
  // All three refusals must come before the search; the calls below have valid arguments and
  // return its error unchanged.
  EXPECT_EQ(located, 0);
  EXPECT_EQ(start_pi_login("openai", "oauth", locate, {}).error(), "located");
  EXPECT_EQ(disconnect_pi_provider("openai", locate).error(), "located");
  EXPECT_EQ(inspect_pi_providers(locate).error(), "located");
  // A search that fails must not leave the slot taken, or every later sign-in would be refused.
  EXPECT_FALSE(pi_sign_in_active());
}

}  // namespace
}  // namespace tesselin::toolchain
