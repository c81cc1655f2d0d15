/*
 * Drives OstrelHostClient, largely against real Node child processes, and checks what a caller
 * sees: the answer or error variant, plus the counters for failures, launches and request ids.
 * HostFixture copies the runtime's scripts, holds a mode string that a newly started host picks
 * up, and hands out a config that leads the client to that copy. A test picks a mode, builds a
 * client, sends a request, then compares both the result and the state the client is left in. The
 * config names paths inside the fixture's folder, so the fixture must be declared before the
 * client and outlive it.
 */
#include "ostrel_host/host_client.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::ostrel_host {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The build has to define this macro. The folder must hold host.mjs and node/bin/node, since the
// fixture copies the first and runs the second in place.
const fs::path kRuntime = TESSELIN_HOST_RUNTIME_DIR;

// A copy of the real runtime's scripts in a folder of its own, started by the real Node 22
// with the test mode a test switches at will.
class HostFixture {
 public:
  // Both members have default initialisers, so the folder and the mode string already exist when
  // this body copies files and stores the mode.
  explicit HostFixture(const std::string& mode = "") {
    for (const auto& entry : fs::directory_iterator(kRuntime)) {
      // Node's own folder is left out of the copy, and runtime() points at the original binary
      // instead. Copying it would repeat that work for each fixture.
      if (entry.path().filename() == "node") continue;
      // The recursive option matters for entries that are folders: without it only their direct
      // files would be copied and nested ones would be lost.
      fs::copy(entry.path(), folder_ / entry.path().filename(), fs::copy_options::recursive);
    }
    set_mode(mode);
  }

  // Writes through the shared string, so a config handed out earlier sees the new mode too. A host
  // that is already running keeps the mode it started with; the change shows at the next launch.
  void set_mode(const std::string& mode) { *mode_ = mode; }

  ostrel_home::HostRuntime runtime() const {
    // The folder and script come from the copy while the binary comes from the original runtime,
    // which is the entry the constructor skipped.
    return {folder_.path(), kRuntime / "node" / "bin" / "node", folder_ / "host.mjs"};
  }

  // Short times so refusals and restarts do not take seconds.
  OstrelHostConfig config() const {
    // The locator captures the paths by value, so it does not depend on this object's address. The
    // folder behind those paths still belongs to the fixture.
    OstrelHostConfig config = ostrel_host_config([runtime = runtime()] {
      return support::Result<ostrel_home::HostRuntime, std::string>(runtime);
    });
    // A list shorter than the run of failures is accepted: the give-up test below launches three
    // times with this single entry.
    config.restart_backoff = {milliseconds(1)};
    config.handshake_deadline = milliseconds(10'000);
    config.default_request_deadline = milliseconds(10'000);
    // Passes the shared pointer rather than the text, which is what lets set_mode() reach a client
    // that was built before the change.
    config.test_environment = for_testing::test_mode_environment(mode_);
    return config;
  }

  const fs::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_{"ostrel-host-client"};
  std::shared_ptr<std::string> mode_ = std::make_shared<std::string>();
};

// Relies on Linux's /proc. A true result therefore means that the child was both ended and waited
// for, not merely killed.
bool process_gone(std::int64_t pid) {
  // A zombie still has its /proc entry; a reaped child has none.
  return !fs::exists("/proc/" + std::to_string(pid));
}

// A line is a reply only with its newline: a host that exits half-way through writing one
// has answered nothing.
TEST(OstrelHostClientTest, AReplyCutByTheHostsExitIsAClosedStream) {
  HostFixture host("cut-reply");
  OstrelHostClient client(host.config());
  auto answer = client.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::HostExited>(answer.error()))
      << debug_ostrel_host_error(answer.error());
  // Losing the host in mid-reply counts as a failure and clears the process id, so the next
  // request has to launch a new host.
  EXPECT_EQ(client.failure_count(), 1u);
  EXPECT_FALSE(client.host_process_id().has_value());
}

TEST(OstrelHostClientTest, AnswersAndKeepsTheChildBetweenRequests) {
  HostFixture host;
  OstrelHostClient client(host.config());
  auto first = client.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(first.has_value());
  auto* rejected = std::get_if<host_error::Rejected>(&first.error());
  ASSERT_NE(rejected, nullptr) << debug_ostrel_host_error(first.error());
  EXPECT_EQ(rejected->name, "CoreCallMissingError");
  EXPECT_EQ(rejected->reason, "unknown_method");
  auto pid = client.host_process_id();
  ASSERT_TRUE(pid.has_value());

  // The method is unknown to the host, so this is refused again. The unchanged pid and a launch
  // count of 1 show that a refusal leaves the child running for reuse.
  auto second = client.request("noSuchMethod", nlohmann::json::object());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(client.host_process_id(), pid);
  EXPECT_EQ(client.launch_count(), 1u);
  EXPECT_EQ(client.failure_count(), 0u);
  // Ids start at 1 and each request sent takes one: the two above used 1 and 2, which leaves 3.
  EXPECT_EQ(client.next_request_id(), 3u);
}

// One bad start: the mode given to the host, the client's exact sentence for it, and a piece of
// stderr to look for, empty when none is required.
struct HandshakeCase {
  std::string mode;
  std::string message;
  std::string stderr_part;  // what the tail must hold when the host wrote to stderr
};

// Version checks compare JSON values strictly: 1.0 does not pass for 1, and an absent API version
// is reported as null. With "no-methods" both versions match, yet the handshake is still refused,
// and the sentence is the same version sentence showing equal numbers on both sides.
TEST(OstrelHostClientTest, RefusesEveryBadHandshake) {
  const HandshakeCase cases[] = {
      {"log-before-ready", "the handshake is not JSON", "ostrel-host: starting"},
      {"protocol-2", "the host speaks protocol 2 and Desktop API 1, this build expects 1 and 1",
       ""},
      {"protocol-float",
       "the host speaks protocol 1.0 and Desktop API 1, this build expects 1 and 1", ""},
      {"api-float", "the host speaks protocol 1 and Desktop API 1.0, this build expects 1 and 1",
       ""},
      {"no-api-version",
       "the host speaks protocol 1 and Desktop API null, this build expects 1 and 1", ""},
      {"no-methods", "the host speaks protocol 1 and Desktop API 1, this build expects 1 and 1",
       ""},
      {"exit-at-once", "the host exited before its handshake", "boom"},
      {"no-handshake", "no handshake within the deadline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HostFixture host(c.mode);
    auto config = host.config();
    // The "no-handshake" case waits this deadline out, so it is cut from the fixture's 10 seconds.
    // It must still leave Node time to start, or the other cases would report a missed deadline
    // instead of their own message.
    config.handshake_deadline = milliseconds(1'500);
    OstrelHostClient client(config);
    auto answer = client.request("noSuchMethod", nlohmann::json::object());
    ASSERT_FALSE(answer.has_value());
    auto* refused = std::get_if<host_error::HandshakeRefused>(&answer.error());
    ASSERT_NE(refused, nullptr) << debug_ostrel_host_error(answer.error());
    if (c.stderr_part.empty()) {
      // Nothing on stderr: the message alone, or with the tail after "; stderr: ".
      EXPECT_TRUE(refused->text == c.message || refused->text.starts_with(c.message + "; stderr: "))
          << refused->text;
    } else {
      EXPECT_THAT(refused->text, StartsWith(c.message + "; stderr: "));
      EXPECT_THAT(refused->text, HasSubstr(c.stderr_part));
    }
    // A refused handshake is counted like any other failure, and the child is not kept.
    EXPECT_EQ(client.failure_count(), 1u);
    EXPECT_FALSE(client.host_process_id().has_value());
    // No request reached a host.
    EXPECT_EQ(client.next_request_id(), 1u);
  }
}

// One reply variant. A protocol_text means the line must be rejected as a protocol breach with
// that exact text; without it the reply is acceptable and the test checks its content by mode.
struct ReplyCase {
  std::string mode;
  std::optional<std::string> protocol_text;  // nothing: the reply is an answer
};

// The limit is inclusive: a reply line of 8388608 bytes is accepted and one of 8388609 is not.
// Loose but readable replies are tolerated, so a missing result becomes null and a refusal without
// fields becomes three empty strings. A wrong type for ok or id is a protocol error.
TEST(OstrelHostClientTest, JudgesEveryReply) {
  const ReplyCase cases[] = {
      {"no-result", std::nullopt},
      {"error-without-fields", std::nullopt},
      {"ok-string", "a response has no ok field"},
      {"id-string", "a response did not answer request 1"},
      {"wrong-id", "a response did not answer request 1"},
      {"not-json", "a response is not JSON"},
      {"big-reply:8388608", std::nullopt},
      {"big-reply:8388609", "a response exceeded 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HostFixture host(c.mode);
    OstrelHostClient client(host.config());
    auto answer = client.request("noSuchMethod", nlohmann::json::object());
    if (c.protocol_text) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), OstrelHostError(host_error::Protocol{*c.protocol_text}))
          << debug_ostrel_host_error(answer.error());
      // After a protocol error the stream can no longer be matched to requests, so the child is
      // dropped and the failure counted.
      EXPECT_EQ(client.failure_count(), 1u);
      EXPECT_FALSE(client.host_process_id().has_value());
      continue;
    }
    // Both an answer and a refusal leave the count at zero and the host running, which is why this
    // check comes before the cases split.
    EXPECT_EQ(client.failure_count(), 0u);
    EXPECT_TRUE(client.host_process_id().has_value());
    if (c.mode == "no-result") {
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->is_null());
    } else if (c.mode == "error-without-fields") {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), OstrelHostError(host_error::Rejected{"", "", ""}));
    } else {
      ASSERT_TRUE(answer.has_value());
      // This prefix is 28 bytes and the closing quote and brace add 2, so a line of 8388608 bytes
      // carries a string of 8388578. The sum leaves no room for the newline, which shows that the
      // limit does not count it.
      std::string head = R"({"id":1,"ok":true,"result":")";
      EXPECT_EQ(answer->get_ref<const std::string&>().size(), 8'388'608 - head.size() - 2);
    }
  }
}

// The surplus line is not noticed while request 1 is being answered, so that request ends normally
// with no failure counted. It is still waiting in the stream when request 2 reads, and its id does
// not match. This is how the id check keeps a stale line from being taken for a new answer.
TEST(OstrelHostClientTest, ASecondReplyLineBreaksTheNextRequest) {
  HostFixture host("two-replies");
  OstrelHostClient client(host.config());
  EXPECT_FALSE(client.request("noSuchMethod", nlohmann::json::object()).has_value());
  EXPECT_EQ(client.failure_count(), 0u);
  auto second = client.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            OstrelHostError(host_error::Protocol{"a response did not answer request 2"}));
}

TEST(OstrelHostClientTest, DeadlinesFollowTheExactMethodName) {
  // An empty locator is enough here because nothing is launched; only the configured values are
  // read.
  auto production = ostrel_host_config(HostRuntimeLocator{});
  EXPECT_EQ(production.deadline_for("learnFromConversations"), milliseconds(600'000));
  // The capital L misses the table entry, so the name falls back to the 15 second default instead
  // of the 10 minutes above.
  EXPECT_EQ(production.deadline_for("LearnFromConversations"), milliseconds(15'000));
  EXPECT_EQ(production.deadline_for("adoptHome"), milliseconds(300'000));
  EXPECT_EQ(production.deadline_for("migrateHome"), milliseconds(300'000));
  EXPECT_EQ(production.deadline_for("deleteConversation"), milliseconds(300'000));
  EXPECT_EQ(production.deadline_for("createMarkedHome"), milliseconds(60'000));
  EXPECT_EQ(production.deadline_for("appendConversationMessages"), milliseconds(30'000));
  EXPECT_EQ(production.deadline_for("deliverOstrelContext"), milliseconds(30'000));
  EXPECT_EQ(production.handshake_deadline, milliseconds(10'000));
  EXPECT_EQ(production.failure_limit, 3u);
  EXPECT_EQ(
      production.restart_backoff,
      (std::vector<milliseconds>{milliseconds(250), milliseconds(1'000), milliseconds(3'000)}));

  // The host delays its reply by 1500 ms, which lies between the two deadlines set below: longer
  // than the 200 ms default and shorter than the 20 seconds for the exact name. The spelling alone
  // thus decides whether a request succeeds.
  HostFixture host("delay:1500");
  auto config = host.config();
  config.default_request_deadline = milliseconds(200);
  // Assigning the list replaces the production entries, leaving this one name with a deadline of
  // its own.
  config.method_deadlines = {{"learnFromConversations", milliseconds(20'000)}};
  OstrelHostClient client(config);

  auto late = client.request("LearnFromConversations", nlohmann::json::object());
  ASSERT_FALSE(late.has_value());
  auto* timed_out = std::get_if<host_error::TimedOut>(&late.error());
  ASSERT_NE(timed_out, nullptr) << debug_ostrel_host_error(late.error());
  EXPECT_EQ(timed_out->method, "LearnFromConversations");
  // A timed-out host is stopped rather than left to answer late, since its reply would then arrive
  // in front of the next request's.
  EXPECT_FALSE(client.host_process_id().has_value());
  EXPECT_EQ(client.failure_count(), 1u);

  // Starts a new host after the 1 ms backoff. Its refusal is a proper answer, so the count of 1
  // left by the timeout goes back to 0.
  auto patient = client.request("learnFromConversations", nlohmann::json::object());
  ASSERT_FALSE(patient.has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::Rejected>(patient.error()))
      << debug_ostrel_host_error(patient.error());
  EXPECT_EQ(client.failure_count(), 0u);
}

TEST(OstrelHostClientTest, CountsFailuresBacksOffAndGivesUpAfterTheLimit) {
  HostFixture host("exit-on-request");
  auto config = host.config();
  // The wait before a launch is chosen by the failures so far: after one failure 300 ms, after two
  // 700 ms. The distinct values let the timings below tell which entry was used.
  config.restart_backoff = {milliseconds(300), milliseconds(700), milliseconds(5'000)};
  OstrelHostClient client(config);

  auto exited = client.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(exited.has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::HostExited>(exited.error()))
      << debug_ostrel_host_error(exited.error());
  EXPECT_EQ(client.failure_count(), 1u);

  // The clock starts before the request because the backoff is spent inside request(), ahead of
  // the launch. Only lower bounds are checked, as Node's start time comes on top.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.request("noSuchMethod", nlohmann::json::object()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
  EXPECT_EQ(client.failure_count(), 2u);

  // A refusal is an answer: the count starts again.
  host.set_mode("");
  started = std::chrono::steady_clock::now();
  auto rejected = client.request("noSuchMethod", nlohmann::json::object());
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(700));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::Rejected>(rejected.error()));
  EXPECT_EQ(client.failure_count(), 0u);

  // Three in a row and the client refuses without launching anything.
  host.set_mode("not-json");
  // A fresh config brings back the 1 ms backoff, so the three failures below do not wait out the
  // long list.
  config = host.config();
  OstrelHostClient failing(config);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(failing.request("noSuchMethod", nlohmann::json::object()).has_value());
  }
  EXPECT_EQ(failing.launch_count(), 3u);
  // The limit of 3 is the config's default. This fourth call is turned away before any launch, so
  // the launch count stays at 3, and the refusal itself does not raise the failure count to 4.
  auto refused = failing.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), OstrelHostError(host_error::Unavailable{3}));
  EXPECT_EQ(failing.launch_count(), 3u);
  EXPECT_EQ(failing.failure_count(), 3u);
  EXPECT_EQ(ostrel_host_error_text(refused.error()),
            "The Ostrel host is unavailable after 3 consecutive failures. Restart Tesselin.");
}

TEST(OstrelHostClientTest, IdsContinueAcrossRestarts) {
  HostFixture host;
  OstrelHostClient client(host.config());
  // The host answers with the id it read, and the client accepts only its own: an
  // answer proves the id on the wire.
  EXPECT_TRUE(std::holds_alternative<host_error::Rejected>(
      client.request("noSuchMethod", nlohmann::json::object()).error()));
  // Stopping ends the child but does not reset the client's id counter, so the next host is sent
  // id 2 as its first request.
  client.stop();
  EXPECT_FALSE(client.host_process_id().has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::Rejected>(
      client.request("noSuchMethod", nlohmann::json::object()).error()));
  EXPECT_EQ(client.launch_count(), 2u);

  // The mode is changed before stop() so that the host launched for request 3 starts with it. The
  // error text then names the id the client was waiting for.
  host.set_mode("wrong-id");
  client.stop();
  auto broken = client.request("noSuchMethod", nlohmann::json::object());
  EXPECT_EQ(broken.error(),
            OstrelHostError(host_error::Protocol{"a response did not answer request 3"}));
  // An id is used up once its request is sent, even when the reply is rejected, so the next one is
  // 4.
  EXPECT_EQ(client.next_request_id(), 4u);
}

TEST(OstrelHostClientTest, StopAndDestructionLeaveNoProcessBehind) {
  HostFixture host;
  std::int64_t stopped_pid = 0;
  std::int64_t destroyed_pid = 0;
  {
    OstrelHostClient client(host.config());
    EXPECT_FALSE(client.request("noSuchMethod", nlohmann::json::object()).has_value());
    // The pid has to be taken before stop(), which clears it.
    stopped_pid = client.host_process_id().value();
    client.stop();
    EXPECT_TRUE(process_gone(stopped_pid));
    // A deliberate stop is not a failure, so it brings no backoff and does not count towards the
    // limit.
    EXPECT_EQ(client.failure_count(), 0u);
    client.stop();  // nothing runs: nothing happens

    EXPECT_FALSE(client.request("noSuchMethod", nlohmann::json::object()).has_value());
    destroyed_pid = client.host_process_id().value();
    // A different pid shows that the request after stop() launched a second child, so the
    // destructor below has a live process to end.
    EXPECT_NE(destroyed_pid, stopped_pid);
  }
  // Checked after the inner scope closes, because it is the client's destructor that must end and
  // reap this child.
  EXPECT_TRUE(process_gone(destroyed_pid));
}

TEST(OstrelHostClientTest, RedactsSentSecretsFromTheStderrTail) {
  // Modes can be combined with a comma: the host writes the key it was sent to stderr and then
  // exits, which brings its stderr tail into the HostExited error.
  HostFixture host("stderr-secret,exit-on-request");
  OstrelHostClient client(host.config());
  const std::string key = "sk-or-v1-0123456789abcdef";
  auto answer = client.request("learnFromConversations", {{"apiKey", key}, {"request", {}}});
  ASSERT_FALSE(answer.has_value());
  auto* exited = std::get_if<host_error::HostExited>(&answer.error());
  ASSERT_NE(exited, nullptr) << debug_ostrel_host_error(answer.error());
  // The replacement has to happen before the tail is stored in the error, since the debug form
  // prints the tail as it stands and is checked for the key as well.
  EXPECT_THAT(exited->stderr_tail, HasSubstr("with key [redacted]"));
  EXPECT_THAT(exited->stderr_tail, Not(HasSubstr(key)));
  EXPECT_THAT(debug_ostrel_host_error(answer.error()), Not(HasSubstr(key)));
}

TEST(OstrelHostClientTest, ALaunchThatFailsIsCounted) {
  // The locator itself reports an error here. Its sentence is passed on unchanged inside
  // SpawnFailed, and the attempt counts as a failure though no process was tried.
  auto config = ostrel_host_config([] {
    return support::Result<ostrel_home::HostRuntime, std::string>(
        std::unexpected(std::string("Tesselin is missing its Ostrel host runtime.")));
  });
  OstrelHostClient missing(config);
  auto answer = missing.request("noSuchMethod", nlohmann::json::object());
  EXPECT_EQ(
      answer.error(),
      OstrelHostError(host_error::SpawnFailed{"Tesselin is missing its Ostrel host runtime."}));
  EXPECT_EQ(missing.failure_count(), 1u);

  TempFolder folder("ostrel-host-missing");
  // Here the locator succeeds but names a binary that does not exist in the empty folder, so the
  // failure comes from starting the process. The text begins with the binary's path to show which
  // file was at fault.
  ostrel_home::HostRuntime broken{folder.path(), folder / "node" / "bin" / "node",
                                  folder / "host.mjs"};
  OstrelHostClient unlaunchable(ostrel_host_config(
      [broken] { return support::Result<ostrel_home::HostRuntime, std::string>(broken); }));
  auto failed = unlaunchable.request("noSuchMethod", nlohmann::json::object());
  ASSERT_FALSE(failed.has_value());
  auto* spawn = std::get_if<host_error::SpawnFailed>(&failed.error());
  ASSERT_NE(spawn, nullptr);
  EXPECT_THAT(spawn->text, StartsWith(broken.node.string() + ": "));
}

TEST(OstrelHostClientTest, HomeBoundRequestsCarryTheHomesDatabase) {
  HostFixture host("echo");
  TempFolder home_folder("ostrel-home");
  const fs::path home = home_folder / "home";
  fs::create_directories(home / ".ostrel-desktop");
  // The marker's homeId and createdAt repeat the values in the binding below. The client compares
  // the two before it sends a home-bound request.
  write_text(home / ".ostrel-desktop" / "home.json",
             R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
  ostrel_home::BoundOstrelHome bound{home, "home-0001", "2025-01-01T00:00:00Z", home / "memory.db"};
  OstrelHostClient client(host.config());

  // These three calls are turned away by local checks: a method that creates a home, params that
  // are not an object, and a binding whose id differs from the marker. The zero counts afterwards
  // show that no host was launched and no failure recorded.
  auto refused =
      run_home_bound_ostrel_request(client, bound, "createMarkedHome", nlohmann::json::object());
  EXPECT_EQ(refused.error(),
            OstrelHostError(host_error::Protocol{"createMarkedHome names no existing home"}));
  refused = run_home_bound_ostrel_request(client, bound, "listPersonas", nlohmann::json::array());
  EXPECT_EQ(refused.error(), OstrelHostError(host_error::Protocol{"params must be an object"}));
  ostrel_home::BoundOstrelHome other = bound;
  other.home_id = "home-0002";
  refused = run_home_bound_ostrel_request(client, other, "listPersonas", nlohmann::json::object());
  EXPECT_EQ(refused.error(), OstrelHostError(host_error::HomeNotMarked{
                                 home.string() + " now carries another home's marker"}));
  EXPECT_EQ(client.launch_count(), 0u);
  EXPECT_EQ(client.failure_count(), 0u);

  // The caller's dbPath is overwritten with the bound home's database, so a request cannot be
  // pointed at another one. Other keys such as x pass through as they were.
  auto echoed = run_home_bound_ostrel_request(client, bound, "listPersonas",
                                              {{"dbPath", "/elsewhere/memory.db"}, {"x", 1}});
  ASSERT_TRUE(echoed.has_value()) << debug_ostrel_host_error(echoed.error());
  EXPECT_EQ((*echoed)["method"], "listPersonas");
  EXPECT_EQ((*echoed)["params"],
            (nlohmann::json{{"dbPath", (home / "memory.db").string()}, {"x", 1}}));

  // The marker is read again for each request, not just at the first: with the file gone the same
  // binding is refused, although the earlier request succeeded and left a host running.
  fs::remove(home / ".ostrel-desktop" / "home.json");
  auto unmarked = run_home_bound_ostrel_request(client, bound, "listPersonas", {{"x", 1}});
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_TRUE(std::holds_alternative<host_error::HomeNotMarked>(unmarked.error()));
}

TEST(OstrelHostClientTest, AHostThatStopsReadingItsInputTimesOut) {
  // Ready, then never reads its stdin, so a request larger than the pipe cannot be
  // written whole; it ends by itself later, for a client that would wait for ever.
  TempFolder folder{"ostrel-host-wedged"};
  // The script prints one valid handshake line, so the client accepts it and moves on to sending.
  // An empty methods array is enough, whereas leaving methods out is refused in the handshake test
  // above.
  write_text(folder.path() / "host.mjs",
             "process.stdout.write('{\"type\":\"ready\",\"hostProtocol\":1,"
             "\"desktopApiVersion\":1,\"methods\":[]}\\n');\n"
             "setTimeout(() => process.exit(0), 30000);\n");
  const ostrel_home::HostRuntime runtime{folder.path(), kRuntime / "node" / "bin" / "node",
                                         folder.path() / "host.mjs"};
  auto config = ostrel_host_config(
      [runtime] { return support::Result<ostrel_home::HostRuntime, std::string>(runtime); });
  // Far below the script's 30 seconds, so the timeout comes from the client's deadline and not
  // from the child's exit.
  config.default_request_deadline = milliseconds(500);
  OstrelHostClient client(config);

  auto answer =
      client.request("wedgedMethod", {{"text", std::string(4 << 20, 'x')}, {"request", {}}});
  ASSERT_FALSE(answer.has_value());
  auto* timed_out = std::get_if<host_error::TimedOut>(&answer.error());
  ASSERT_NE(timed_out, nullptr) << debug_ostrel_host_error(answer.error());
  EXPECT_EQ(timed_out->method, "wedgedMethod");
  EXPECT_FALSE(client.host_process_id().has_value());
  EXPECT_EQ(client.failure_count(), 1u);
}

// Checks two renderings of each error. The debug form includes the stderr tail and the host's
// message; the user's sentence leaves both out, so "secret detail é" and "tail" appear in the
// first alone.
TEST(OstrelHostErrorTest, DebugFormAndUserTexts) {
  struct Case {
    OstrelHostError error;
    std::string debug;
    std::string text;
  };
  const Case cases[] = {
      {host_error::Unavailable{3}, "Unavailable { failures: 3 }",
       "The Ostrel host is unavailable after 3 consecutive failures. Restart Tesselin."},
      {host_error::SpawnFailed{"no node"}, R"(SpawnFailed("no node"))",
       "The Ostrel host could not start: no node"},
      {host_error::HandshakeRefused{"x"}, R"(HandshakeRefused("x"))",
       "The Ostrel host was refused: x"},
      {host_error::TimedOut{"deleteConversation", "tail\n"},
       R"(TimedOut { method: "deleteConversation", stderr_tail: "tail\n" })",
       "The Ostrel host did not answer deleteConversation in time; it was restarted."},
      {host_error::HostExited{std::string("a\"b\\c\td\re\0f\x01g\x7fh", 15)},
       R"(HostExited { stderr_tail: "a\"b\\c\td\re\0f\u{1}g\u{7f}h" })",
       "The Ostrel host stopped; it will be restarted."},
      {host_error::Protocol{"a response is not JSON"}, R"(Protocol("a response is not JSON"))",
       "The Ostrel host broke its protocol: a response is not JSON"},
      {host_error::HomeNotMarked{"/h now carries another home's marker"},
       R"(HomeNotMarked("/h now carries another home's marker"))",
       "/h now carries another home's marker"},
      {host_error::Rejected{"x", "y", "secret detail é"},
       R"(Rejected { name: "x", reason: "y", message: "secret detail é" })",
       "Ostrel refused the request (x: y)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_ostrel_host_error(c.error), c.debug);
    EXPECT_EQ(ostrel_host_error_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace tesselin::ostrel_host
