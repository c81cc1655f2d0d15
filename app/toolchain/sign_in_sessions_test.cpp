/*
 * Checks the event JSON, the input checks and the session slots, the last with real child
 * processes. The session tests share the process-wide slots and id counter, so a test that starts
 * a sign-in has to empty its slot before it returns, or later starts are refused. `start` runs
 * begin and launch in one go, and `finish` kills the child, waits for its exit and clears the
 * slot. Ids are compared with earlier ones and not with fixed numbers, because other tests may
 * have drawn some.
 */
#include "toolchain/sign_in_sessions.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/eventually.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::toolchain {
namespace {

using namespace std::chrono_literals;
namespace e = sign_in_event;

// Compares as text, so the order of the keys is tested along with their values.
std::string compact(const SignInEvent& event) {
  return support::write_json_compact(sign_in_event_to_json(event));
}

// Unwraps the result without a check, so it is meant for literals that do parse.
nlohmann::json json(std::string_view text) { return *support::parse_json_strict(text); }

// The rows cover each event kind, with and without its optional parts. The last one uses the
// largest 64-bit id, which must be written as a whole unsigned number, not as a negative or
// rounded one.
TEST(SignInEventTest, EveryKindKeepsItsKeysInOrderWithAbsentValuesAsNull) {
  const struct {
    SignInEvent event;
    std::string_view expected;
  } cases[] = {
      {{7, e::Select{"q", "Choose", {}}},
       R"({"kind":"select","session":7,"id":"q","message":"Choose","options":[]})"},
      {{7, e::Select{"q", "Choose", {{"a", "A"}, {"b", "B"}}}},
       R"({"kind":"select","session":7,"id":"q","message":"Choose","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})"},
      {{1, e::Prompt{"k", "secret", "Key", std::nullopt}},
       R"({"kind":"prompt","session":1,"id":"k","prompt":"secret","message":"Key","placeholder":null})"},
      {{1, e::Prompt{"k", "text", "Id", "abc"}},
       R"({"kind":"prompt","session":1,"id":"k","prompt":"text","message":"Id","placeholder":"abc"})"},
      {{2, e::PromptClosed{"k"}}, R"({"kind":"promptClosed","session":2,"id":"k"})"},
      {{2, e::AuthUrl{"https://x.test/", std::nullopt}},
       R"({"kind":"authUrl","session":2,"url":"https://x.test/","instructions":null})"},
      {{2, e::DeviceCode{"AB-12", "https://x.test/d"}},
       R"({"kind":"deviceCode","session":2,"userCode":"AB-12","verificationUri":"https://x.test/d"})"},
      {{3, e::Note{"Working"}}, R"({"kind":"note","session":3,"message":"Working"})"},
      {{3, e::Done{"openai", std::nullopt}},
       R"({"kind":"done","session":3,"provider":"openai","ready":null})"},
      {{3, e::Done{"openai", SignInReady{"oauth", std::nullopt}}},
       R"({"kind":"done","session":3,"provider":"openai","ready":{"type":"oauth"}})"},
      {{3, e::Done{"openai", SignInReady{"api_key", "stored credential"}}},
       R"({"kind":"done","session":3,"provider":"openai","ready":{"type":"api_key","source":"stored credential"}})"},
      {{18446744073709551615ULL, e::Failed{"Sign-in cancelled."}},
       R"({"kind":"failed","session":18446744073709551615,"message":"Sign-in cancelled."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.event), c.expected);
  // The bodies are left empty because is_final looks only at which kind is held.
  EXPECT_TRUE((SignInEvent{1, e::Done{}}.is_final()));
  EXPECT_TRUE((SignInEvent{1, e::Failed{}}.is_final()));
  EXPECT_FALSE((SignInEvent{1, e::Note{}}.is_final()));
}

TEST(SignInEventTest, ReadinessAndOptionsAreReadWithTheirBounds) {
  EXPECT_EQ(read_sign_in_ready(json(R"({"type":"oauth","source":"OAuth"})")),
            (SignInReady{"oauth", "OAuth"}));
  EXPECT_EQ(read_sign_in_ready(json(R"({"type":"api_key"})")), (SignInReady{"api_key", {}}));
  // A bad source is dropped, never the readiness itself.
  const std::string long_source = std::string(201, 's');
  // One byte over the limit of 200.
  EXPECT_EQ(read_sign_in_ready(json(R"({"type":"oauth","source":")" + long_source + "\"}")),
            (SignInReady{"oauth", {}}));
  EXPECT_EQ(read_sign_in_ready(json(R"({"type":"oauth","source":5})")), (SignInReady{"oauth", {}}));
  // These stop at different tests: the type is compared with its exact case, the second object has
  // no type, and the last two values are not objects.
  for (const auto* bad : {R"({"type":"OAuth"})", R"({"source":"x"})", R"("oauth")", "null"}) {
    EXPECT_EQ(read_sign_in_ready(json(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(read_sign_in_option(json(R"({"id":"a","label":"A"})")), (SignInOption{"a", "A"}));
  // The id is 65 bytes, one over its limit. Unlike a bad source, a bad id or label rejects the
  // whole option.
  EXPECT_EQ(read_sign_in_option(json(R"({"id":")" + std::string(65, 'i') + R"(","label":"A"})")),
            std::nullopt);
  EXPECT_EQ(read_sign_in_option(json(R"({"id":"a","label":""})")), std::nullopt);
}

// The accepted rows show what serializing changes: the default port 443 goes, "/a/../b" becomes
// "/b", backslashes are read as slashes, and an international host turns into its ASCII form.
// Since the answer can differ from the input, callers should open the returned text.
TEST(SignInChecksTest, OnlyHttpsAddressesWithAHostPassAndComeBackSerialized) {
  const struct {
    std::string_view text;
    std::optional<std::string> expected;
  } cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"https://example.com:443/a/../b?x=1", "https://example.com/b?x=1"},
      {"https:\\\\example.com\\x", "https://example.com/x"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
      {"http://example.com/", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_https_sign_in_url(c.text), c.expected) << c.text;
}

TEST(SignInChecksTest, BoundedFieldsProviderIdsAndPromptKinds) {
  // "é" takes two bytes in UTF-8, so "wide" has 30 + 2 = 32 bytes and "wider" 31 + 2 = 33. A limit
  // counted in characters would let "wider" pass, with its 32 characters.
  const auto object =
      json(R"({"a32":")" + std::string(32, 'a') + R"(","a33":")" + std::string(33, 'a') +
           R"(","wide":")" + std::string(30, 'a') + "\xc3\xa9" + R"(","wider":")" +
           std::string(31, 'a') + "\xc3\xa9" + R"(","empty":"","number":5})");
  EXPECT_TRUE(read_bounded_string_field(object, "a32", 32));
  EXPECT_FALSE(read_bounded_string_field(object, "a33", 32));
  EXPECT_TRUE(read_bounded_string_field(object, "wide", 32));  // 32 bytes
  EXPECT_FALSE(read_bounded_string_field(object, "wider", 32));
  // An empty string, a value of another type and an absent key all give the same answer, so a
  // caller cannot tell them apart.
  for (const auto* key : {"empty", "number", "missing"}) {
    EXPECT_FALSE(read_bounded_string_field(object, key, 32)) << key;
  }

  EXPECT_TRUE(check_sign_in_provider_id("openai-codex2"));
  EXPECT_TRUE(check_sign_in_provider_id(std::string(64, 'a')));
  // Covers both ends of the length range, then upper case, an underscore, a dot, a space and a
  // non-ASCII letter.
  for (const std::string& bad :
       {std::string(), std::string(65, 'a'), std::string("OpenAI"), std::string("open_ai"),
        std::string("a.b"), std::string("a b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(check_sign_in_provider_id(bad)) << bad;
  }
  for (const auto* kind : {"text", "secret", "manual_code"}) {
    EXPECT_EQ(check_sign_in_prompt_kind(kind), kind);
  }
  // "select" is a kind that note_prompt may be given, but it is no prompt kind, so this check
  // refuses it.
  for (const auto* kind : {"Text", "select", ""}) EXPECT_FALSE(check_sign_in_prompt_kind(kind));
}

// Sleeps for 30 seconds, long enough to be still running while a test looks at it, and exits by
// itself if a failed test leaves it behind. Its stdin is a pipe, which end_sign_in_session closes.
platform::ChildSpec sleeper() {
  platform::ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.stdin_mode = platform::StreamMode::pipe;
  spec.stdout_mode = platform::StreamMode::null;
  spec.stderr_mode = platform::StreamMode::null;
  return spec;
}

support::Result<platform::Child, std::string> spawn_sleeper() {
  auto child = platform::spawn_child(sleeper());
  // Spawn reports its errors as plain strings, so just the code of the platform error is passed
  // on.
  if (!child) return std::unexpected(child.error().code);
  return std::move(*child);
}

// `begun` lives until the return, so the start lock is held through launch and free again when the
// caller gets the result. A test can therefore call this twice in a row on one thread.
support::Result<StartedSignIn, std::string> start(SignInKind kind,
                                                  const SignInStart::Spawn& spawn = spawn_sleeper) {
  auto begun = SignInStart::begin(kind);
  if (!begun) return std::unexpected(std::move(begun).error());
  return std::move(*begun).launch(spawn);
}

// Does by hand what an output reader does at the end of a child. The kill comes first, as the
// sleeper would otherwise keep the loop polling until its time is up, and the slot is emptied
// after the exit.
void finish(SignInKind kind, const StartedSignIn& started) {
  started.child->kill_group();
  while (!started.child->poll_exited()) std::this_thread::sleep_for(5ms);
  end_sign_in_session(kind, started.session);
}

TEST(SignInSessionsTest, OneSignInAtATimeAcrossBothKindsWithIdsFromOneCounter) {
  auto claude = start(SignInKind::claude);
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_TRUE(claude_sign_in_active());
  EXPECT_FALSE(pi_sign_in_active());

  // Refused starts draw no id.
  EXPECT_EQ(start(SignInKind::pi).error(), kSignInAlreadyRunning);
  // Refused at another point than the Pi start above: begin lets it pass, as Pi's slot is empty,
  // and launch then finds its own slot filled.
  EXPECT_EQ(start(SignInKind::claude).error(), kSignInAlreadyRunning);
  finish(SignInKind::claude, *claude);
  EXPECT_FALSE(claude_sign_in_active());

  auto pi = start(SignInKind::pi);
  ASSERT_TRUE(pi) << pi.error();
  // If Claude got 1, Pi gets 2, although two starts were refused in between.
  EXPECT_EQ(pi->session, claude->session + 1);
  EXPECT_TRUE(pi_sign_in_active());
  EXPECT_EQ(start(SignInKind::claude).error(), kSignInAlreadyRunning);

  // An answer or cancel for another session reaches nothing; the running one is reached.
  int used = 0;
  // The callback must not run for a wrong id, so the count below ends at 1 after two calls.
  EXPECT_EQ(with_sign_in_session(SignInKind::pi, pi->session + 1, [&](SignInChild&) { ++used; }),
            SessionReach::ended);
  EXPECT_EQ(with_sign_in_session(SignInKind::pi, pi->session, [&](SignInChild&) { ++used; }),
            SessionReach::reached);
  EXPECT_EQ(used, 1);
  // Starts as true to show that the call itself resets it.
  bool broken = true;
  EXPECT_EQ(share_sign_in_session(SignInKind::pi, pi->session, broken), pi->child);
  EXPECT_FALSE(broken);

  // Ending another session's id leaves the slot alone.
  end_sign_in_session(SignInKind::pi, pi->session + 7);
  EXPECT_TRUE(pi_sign_in_active());
  finish(SignInKind::pi, *pi);
  EXPECT_FALSE(pi_sign_in_active());
  // `pi` still holds its share of the child, but an emptied slot no longer gives it out.
  EXPECT_EQ(share_sign_in_session(SignInKind::pi, pi->session, broken), nullptr);

  // A child that does not start has spent its id and leaves the slot empty.
  auto failed = start(SignInKind::pi, [] {
    return support::Result<platform::Child, std::string>(std::unexpected("no"));
  });
  EXPECT_EQ(failed.error(), "no");
  EXPECT_FALSE(pi_sign_in_active());
  auto next = start(SignInKind::pi);
  ASSERT_TRUE(next);
  // If Pi had 2, the failed start used 3 and this one gets 4.
  EXPECT_EQ(next->session, pi->session + 2);
  finish(SignInKind::pi, *next);
}

TEST(SignInSessionsTest, AWatchdogKillsTheChildWithItsGroupAndEndsEarlyWhenItEnded) {
  auto started = start(SignInKind::pi);
  ASSERT_TRUE(started);
  // Nobody calls mark_ended yet, so the watchdog waits its full 100 ms and then kills the group.
  start_sign_in_watchdog(started->child, 100ms);
  ASSERT_TRUE(platform::for_testing::eventually([&] { return started->child->poll_exited(); }))
      << "the watchdog did not kill it";
  started->child->mark_ended();
  // With no time to wait, true can only come from the flag that is already set.
  EXPECT_TRUE(started->child->wait_ended_for(0ms));
  end_sign_in_session(SignInKind::pi, started->session);
}

// Uses a SignInChild directly, without a slot, because the notes and redaction belong to the child
// object alone.
TEST(SignInSessionsTest, AnswersToSecretPromptsAreRedactedFromLaterTexts) {
  auto child = platform::spawn_child(sleeper());
  ASSERT_TRUE(child);
  SignInChild shared(std::move(*child));
  shared.note_prompt("key", "secret");
  shared.note_prompt("code", "manual_code");
  shared.note_prompt("name", "text");
  shared.note_prompt("choice", "select");
  shared.note_answer("key", "sk-live-123");
  shared.note_answer("code", "XYZ-987");
  shared.note_answer("name", "Ana");
  shared.note_answer("choice", "browser");
  // No prompt with this id was noted, so the answer is treated as a secret.
  shared.note_answer("unseen", "early-key");
  // The first secret appears twice, so replacing just one occurrence would fail. The text answer
  // and the choice must stay readable.
  EXPECT_EQ(
      shared.redact("bad key sk-live-123 (sk-live-123), code XYZ-987, Ana, browser, early-key"),
      "bad key [redacted] ([redacted]), code [redacted], Ana, browser, [redacted]");
  shared.kill_group();
}

TEST(SignInSessionsTest, TheExitCanWaitForTheLastReader) {
  std::promise<void> release;
  // A shared future can be copied, which the reader's std::function needs of what its lambda
  // captures; a plain future cannot.
  auto released = release.get_future().share();
  ASSERT_TRUE(start_sign_in_reader("test-reader", [released] { released.wait(); }));
  // Holds even if the new thread has not run yet, since the reader is counted before its thread
  // starts.
  EXPECT_FALSE(wait_for_sign_in_readers(20ms));
  release.set_value();
  // The 5 seconds are an upper limit: the wait returns as soon as the count reaches zero.
  EXPECT_TRUE(wait_for_sign_in_readers(5s));
}

}  // namespace
}  // namespace tesselin::toolchain
