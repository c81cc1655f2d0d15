/*
 * Checks the learning pass against the real host runtime and its database, against a canned host
 * whose answers are dictated as JSON text, and, for requests, kept status and stopping, with no
 * host at all. The fixtures own the folders, the bound home, the learning state and a clock moved
 * by hand, and feed them to run_learning_pass. Tests compare whole reports, then look at what the
 * pass left behind: database rows, recorded requests, a running child and the launch count.
 * LearningPassTest plants and counts rows with the sqlite3 program, which must be installed.
 */
#include "ostrel_host/learning.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/host_calls.h"
#include "ostrel_host/testing/canned_host.h"
#include "ostrel_host/testing/host_runtime_copy.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_folder.h"
#include "support/time.h"

namespace tesselin::ostrel_host {

// So a failed comparison shows the report, not its bytes.
void PrintTo(const OstrelLearningReport& report, std::ostream* out) {
  *out << learning_report_to_json(report).dump();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

// Searched for literally in the home's files by one test, so it must stay a text that nothing else
// there contains.
const std::string kKey = "sk-or-learning-test-key";

// A clock the test moves by hand; it starts at 2025-01-01T00:00:00Z.
class ManualClock final : public support::Clock {
 public:
  static constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds{1735689600}};
  explicit ManualClock(std::chrono::system_clock::time_point start = kStart) : now_(start) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  // The time is a plain field without a lock, so move it only while no learning thread is reading
  // the clock.
  void advance(std::chrono::system_clock::duration by) { now_ += by; }

 private:
  std::chrono::system_clock::time_point now_;
};

// Captured by value, so the reader outlives the argument. nullopt here means a successful read
// that found no key, not a failed read.
OpenRouterKeyReader key_reader(std::optional<std::string> key) {
  return [key]() -> support::Result<std::optional<std::string>, std::string> { return key; };
}

using platform::for_testing::eventually;

OstrelLearningReport learned(std::string at, std::uint64_t pieces, std::uint64_t memories,
                             std::uint64_t failed, std::uint64_t skipped, std::uint64_t waiting) {
  return OstrelLearningReport{.at = std::move(at),
                              .outcome = LearningOutcome::learned,
                              .pieces = pieces,
                              .memories = memories,
                              .failed = failed,
                              .skipped = skipped,
                              .waiting = waiting};
}

OstrelLearningReport failed(std::string at, std::string message) {
  return OstrelLearningReport{.at = std::move(at), .message = std::move(message)};
}

// What the learning client left behind: whether it exists, a running child, its launches.
struct ClientFacts {
  bool exists = false;
  std::optional<std::int64_t> child;
  std::uint64_t launches = 0;
};

// A poisoned lock and a client that was never made both give the default facts, so `exists` being
// false does not tell them apart. A pass holds this same lock throughout; ask between passes.
ClientFacts client_facts(OstrelLearningState& state) {
  auto guard = state.client.lock();
  if (!guard || !(*guard)->has_value()) return {};
  const auto& client = (*guard)->value();
  return {true, client.host_process_id(), client.launch_count()};
}

// Runs SQL on a home's database with the sqlite3 program and answers what it printed.
std::string sqlite(const fs::path& db, const std::string& sql) {
  const auto program = platform::find_program(
      "sqlite3", platform::env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  if (!program) throw std::runtime_error("the sqlite3 program is not installed");
  auto ran = platform::run_and_capture(
      platform::ChildSpec{.program = *program, .args = {db.string(), sql}}, {});
  // Either the program could not be run, which gives an error context, or it ran and exited with a
  // failure, which gives its stderr. The exception fails the test that called.
  if (!ran || !ran->exit.success()) {
    throw std::runtime_error("sqlite3 failed: " + (ran ? ran->stderr_text : ran.error().context));
  }
  return ran->stdout_text;
}

// An SQL string literal with inner quotes doubled: it's becomes 'it''s'.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An application data folder with a home the real host runtime made, bound, and the
// learning state beside it. Passes start at 2025-01-01T00:00:01.750Z.
class LearningPassTest : public ::testing::Test {
 protected:
  // A fatal assertion in make_home returns only from make_home, but googletest then skips the test
  // body, so no test runs on a half-made home.
  void SetUp() override { make_home(runtime.config()); }

  void make_home(const OstrelHostConfig& config) {
    // A host state of its own, so the launch that makes the home is not counted among the learning
    // client's launches.
    OstrelHostState shared;
    auto made = create_marked_home_via_host(shared, config, home, "ana");
    ASSERT_TRUE(made.has_value()) << debug_ostrel_host_error(made.error());
    auto marker = ostrel_home::read_home_marker(home.string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    auto saved = ostrel_home::save_home_binding(app_data.path(), *marker);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    db = marker->db_path;
  }

  // A conversation of `interface_name` with messages given as {role, content}.
  void conversation(std::string_view interface_name,
                    const std::vector<std::pair<std::string, std::string>>& messages) {
    // Adds the column only when the table lacks it, since a second ALTER TABLE would fail. The
    // sqlite3 program prints the count with a newline, hence "0\n".
    if (sqlite(db,
               "SELECT count(*) FROM pragma_table_info('conversations') "
               "WHERE name = 'interface';") == "0\n") {
      sqlite(db, "ALTER TABLE conversations ADD COLUMN interface TEXT;");
    }
    // Counted per fixture, so ids start at conversation-1 in each test and stay distinct within
    // it.
    const std::string id = "conversation-" + std::to_string(++conversations_);
    std::string sql = "INSERT INTO conversations (id, title, interface) VALUES (" + sql_text(id) +
                      ", 'T', " + sql_text(interface_name) + ");";
    for (const auto& [role, content] : messages) {
      sql += "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (" +
             sql_text(id) + ", " + sql_text(role) + ", " + sql_text(content) +
             ", '2025-01-01T00:00:00.000Z');";
    }
    // The conversation and its messages go in with one run of the program.
    sqlite(db, sql);
  }

  static std::vector<std::pair<std::string, std::string>> user_messages(int count) {
    std::vector<std::pair<std::string, std::string>> messages;
    for (int i = 0; i < count; ++i) messages.emplace_back("user", "note " + std::to_string(i));
    return messages;
  }

  // For queries that answer a single value: the trailing newline is cut so that it compares with
  // plain text such as "9".
  std::string count_rows(std::string_view query) {
    std::string text = sqlite(db, std::string(query));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::optional<OstrelLearningReport> pass(const OpenRouterKeyReader& reader) {
    // Uses the fixture's `config`, not a fresh one from `runtime`, so a test can replace
    // `config.locate` before the pass.
    return run_learning_pass(learning, config, app_data.path(), reader, clock);
  }
  std::optional<OstrelLearningReport> pass() { return pass(key_reader(kKey)); }

  // The order of these members matters: `config` is made from `runtime` and `home` from `homes`.
  // Destruction runs backwards, so the learning state goes before the folders and the runtime its
  // client may use.
  for_testing::HostRuntimeCopy runtime;
  OstrelHostConfig config = runtime.config();
  TempFolder app_data{"learning-app-data"};
  TempFolder homes{"learning-homes"};
  fs::path home = homes / "ana";
  fs::path db;
  OstrelLearningState learning;
  ManualClock clock{ManualClock::kStart + 1750ms};
  // The clock's 1.750 s is cut to the whole second, not rounded to 2.
  const std::string at = "2025-01-01T00:00:01Z";

 private:
  int conversations_ = 0;
};

TEST_F(LearningPassTest, BothInterfacesShareOneBudgetAndTheirCountsAreSummed) {
  conversation("tesselin", {{"user", "a"}, {"assistant", "b"}, {"user", "c"}});
  conversation("tesselin", {{"user", "d"}, {"user", "  "}});
  conversation("tesselin_harness", user_messages(8));

  // The first interface takes 4 pieces, so the second is asked for 6 and leaves 2 waiting.
  auto first = pass();
  ASSERT_TRUE(first.has_value());
  // The 8 harness messages split into 6 taken and 2 waiting, so pieces are 4 + 6 = 10.
  EXPECT_EQ(*first, learned(at, 10, 9, 1, 1, 2));
  EXPECT_EQ(count_rows("SELECT count(*) FROM memories;"), "9");
  const ClientFacts after_first = client_facts(learning);
  EXPECT_TRUE(after_first.exists);
  EXPECT_EQ(after_first.child, std::nullopt) << "a learning host was left running";
  // Both interfaces were asked through one child, so two requests cost one launch.
  EXPECT_EQ(after_first.launches, 1u);

  // What was learned is not learned again; the next pass takes only what waited.
  clock.advance(600s);
  auto second = pass();
  ASSERT_TRUE(second.has_value());
  // 600 s after 00:00:01.750 is 00:10:01.750, again cut to the second.
  EXPECT_EQ(*second, learned("2025-01-01T00:10:01Z", 2, 2, 0, 0, 0));
  EXPECT_EQ(count_rows("SELECT count(*) FROM memories;"), "11");
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
  // The client object is kept between passes but its host is not, so the second pass had to launch
  // again.
  EXPECT_EQ(client_facts(learning).launches, 2u);
}

TEST_F(LearningPassTest, AFirstInterfaceThatFillsTheBudgetIsTheWholePass) {
  conversation("tesselin", user_messages(12));
  conversation("tesselin_harness", user_messages(3));
  auto status = pass();
  ASSERT_TRUE(status.has_value());
  // 12 messages less the budget of 10 leave 2 waiting. The 3 of the other interface do not show,
  // because an interface that is not asked reports nothing.
  EXPECT_EQ(*status, learned(at, 10, 10, 0, 0, 2));
  EXPECT_EQ(
      count_rows("SELECT count(*) FROM learned_messages WHERE interface = 'tesselin_harness';"),
      "0")
      << "the second interface was asked";
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
}

TEST_F(LearningPassTest, ASecondInterfaceThatFailsIsTheStatusWithoutTheFirstsCounts) {
  runtime.set_test_mode("learning-fail-second");
  // 2 pieces are below the budget of 10, so the second interface is asked although it has no
  // conversation here.
  conversation("tesselin", user_messages(2));
  auto status = pass();
  ASSERT_TRUE(status.has_value());
  // The failing report is returned as it is, so pieces are 0 and not 2.
  EXPECT_EQ(*status,
            failed(at, "Ostrel refused the request (LearningCallRejectedError: test_failure)."));
  // The first interface did learn; only the status leaves it out.
  EXPECT_EQ(count_rows("SELECT count(*) FROM memories;"), "2");
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
}

TEST_F(LearningPassTest, WithoutAKeyTheHostsRefusalIsNoKey) {
  conversation("tesselin", user_messages(1));
  auto status = pass(key_reader(std::nullopt));
  ASSERT_TRUE(status.has_value());
  // No message: that is kept for "failed", and the outcome alone tells this case.
  EXPECT_EQ(*status, (OstrelLearningReport{.at = at, .outcome = LearningOutcome::no_key}));
  EXPECT_EQ(count_rows("SELECT count(*) FROM memories;"), "0");
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
  store_learning_status(learning, *status);
  // Compared as text, which pins the order of the members and the null message as well as the
  // values.
  EXPECT_EQ(ostrel_learning_status(learning).dump(),
            R"({"at":"2025-01-01T00:00:01Z","outcome":"no_key","pieces":0,"memories":0,)"
            R"("failed":0,"skipped":0,"waiting":0,"message":null})");
}

TEST_F(LearningPassTest, AKeyThatCannotBeReadFailsThePassBeforeAnyHostStarts) {
  int reads = 0;
  const OpenRouterKeyReader broken =
      [&reads]() -> support::Result<std::optional<std::string>, std::string> {
    ++reads;
    return std::unexpected(std::string("Permission denied"));
  };
  auto status = pass(broken);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, failed(at, "The OpenRouter key could not be read (Permission denied)."));
  EXPECT_EQ(reads, 1);
  // The key is read before the client is made, so a failed read leaves no client at all.
  EXPECT_FALSE(client_facts(learning).exists);
}

TEST_F(LearningPassTest, AMissingRuntimeOrAPoisonedClientFailsWithTheHostsSentence) {
  // Replaces only the lookup of the runtime; the home made in SetUp stays bound, so the pass gets
  // as far as starting a host.
  config.locate = [] {
    return support::Result<ostrel_home::HostRuntime, std::string>(
        std::unexpected(std::string("The runtime is missing.")));
  };
  EXPECT_EQ(pass(), failed(at, "The Ostrel host could not start: The runtime is missing."));
  EXPECT_FALSE(client_facts(learning).exists) << "a client was kept without a runtime";

  try {
    // The guard is still held when the exception passes through its scope, and that is what
    // poisons the lock.
    auto guard = learning.client.lock();
    throw std::runtime_error("a holder of the lock unwound");
  } catch (const std::runtime_error&) {
  }
  // `locate` still fails here. The sentence differs because the lock is checked before a client is
  // looked for.
  EXPECT_EQ(pass(),
            failed(at, "The Ostrel host broke its protocol: the Ostrel host lock is poisoned"));
}

TEST_F(LearningPassTest, TheKeyIsWrittenNowhereInTheHome) {
  conversation("tesselin", user_messages(1));
  // The pass has to learn something first: only then has the key gone to the host and could have
  // been kept.
  ASSERT_EQ(pass(), learned(at, 1, 1, 0, 0, 0));
  // Everything the host keeps lives in the home; the key must appear in none of it.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    // Searches the file as raw text, so the database is covered along with the readable files.
    EXPECT_EQ(read_text(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

TEST(LearningUnboundTest, WithoutABoundHomeNothingIsReadSentOrKept) {
  for_testing::HostRuntimeCopy runtime;
  const OstrelHostConfig config = runtime.config();
  TempFolder app_data{"learning-unbound"};
  OstrelLearningState learning;
  ManualClock clock;
  std::atomic<int> reads = 0;
  const OpenRouterKeyReader reader =
      [&reads]() -> support::Result<std::optional<std::string>, std::string> {
    ++reads;
    return std::optional<std::string>(kKey);
  };
  EXPECT_EQ(run_learning_pass(learning, config, app_data.path(), reader, clock), std::nullopt);

  // A broken binding is skipped the same way.
  write_text(app_data / ostrel_home::kHomeBindingFileName, "{not json");
  EXPECT_EQ(run_learning_pass(learning, config, app_data.path(), reader, clock), std::nullopt);

  // Counted inside `is_idle`, which answers true each time, so every cycle does attempt a pass.
  std::atomic<int> cycles = 0;
  {
    std::jthread thread([&](std::stop_token stop) {
      run_learning_thread(
          {learning, config, app_data.path(), reader, clock}, [&] { return ++cycles > 0; },
          {.first_wait = 1ms, .period = 1ms}, stop);
    });
    // The third question comes after two complete cycles, so at least two passes have run by then.
    // Leaving the block stops and joins the thread, and the checks below no longer race with it.
    ASSERT_TRUE(eventually([&] { return cycles >= 3; }));
  }
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(client_facts(learning).exists);
  EXPECT_TRUE(ostrel_learning_status(learning).is_null());
}

TEST_F(LearningPassTest, TheThreadSkipsABusyCycleAndKeepsTheStatusOfTheNext) {
  conversation("tesselin", user_messages(3));
  // The status as each cycle found it, before its own pass.
  std::mutex mutex;
  // Written on the learning thread and read by the test, so both take `mutex` until the thread is
  // joined.
  std::vector<json> seen;
  const auto idle = [&] {
    std::lock_guard lock(mutex);
    seen.push_back(json::parse(ostrel_learning_status(learning).dump()));
    // The entry was just added: size 1 is the first cycle and answers false, later sizes answer
    // true.
    return seen.size() != 1;  // the first cycle finds Pi busy
  };
  {
    std::jthread thread([&](std::stop_token stop) {
      run_learning_thread({learning, config, app_data.path(), key_reader(kKey), clock}, idle,
                          {.first_wait = 1ms, .period = 20ms}, stop);
    });
    // Three entries are needed because a status shows only in the next cycle: cycle 1 is busy,
    // cycle 2 runs the pass and cycle 3 finds its result.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return seen.size() >= 3;
    }));
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[0].is_null());
  EXPECT_TRUE(seen[1].is_null()) << "the busy cycle ran a pass";
  // The status was parsed into plain json, so the order of the members plays no part in this
  // comparison.
  EXPECT_EQ(seen[2], (json{{"at", at},
                           {"outcome", "learned"},
                           {"pieces", 3},
                           {"memories", 3},
                           {"failed", 0},
                           {"skipped", 0},
                           {"waiting", 0},
                           {"message", nullptr}}));
  // More cycles may have run before the join. They add no rows, since learned messages are not
  // learned again.
  EXPECT_EQ(count_rows("SELECT count(*) FROM memories;"), "3");
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
}

TEST(LearningThreadTest, AStopRequestEndsTheWaitAtOnce) {
  TempFolder app_data{"learning-stop"};
  OstrelLearningState learning;
  const OstrelHostConfig config;
  ManualClock clock;
  // Declared before the thread, as are the state and the clock, so they outlive it: the jthread is
  // destroyed first and joins.
  std::atomic<bool> returned = false;
  std::atomic<int> cycles = 0;
  std::jthread thread([&](std::stop_token stop) {
    // The context and the schedule are temporaries that live until the call returns, which is as
    // long as the loop uses them. With waits of an hour, only the stop request can end the call in
    // time.
    run_learning_thread(
        {learning, config, app_data.path(), key_reader(std::nullopt), clock},
        [&] { return ++cycles > 0; }, {.first_wait = 1h, .period = 1h}, stop);
    returned = true;
  });
  thread.request_stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  // The stop may arrive before the wait starts or during it; either way the thread returns before
  // its first question to `is_idle`.
  EXPECT_EQ(cycles, 0);
}

TEST(LearningStatusTest, APoisonedStatusKeepsNothingAndAnswersNull) {
  OstrelLearningState learning;
  EXPECT_TRUE(ostrel_learning_status(learning).is_null());
  store_learning_status(learning, failed("2025-01-01T00:00:00Z", "It broke."));
  EXPECT_EQ(ostrel_learning_status(learning).dump(),
            R"({"at":"2025-01-01T00:00:00Z","outcome":"failed","pieces":0,"memories":0,)"
            R"("failed":0,"skipped":0,"waiting":0,"message":"It broke."})");
  try {
    // Unwinding with the guard held poisons the status lock; the client's lock is not touched.
    auto guard = learning.status.lock();
    throw std::runtime_error("a holder of the lock unwound");
  } catch (const std::runtime_error&) {
  }
  store_learning_status(learning, learned("2025-01-01T00:10:00Z", 1, 1, 0, 0, 0));
  // Neither the dropped report nor the earlier "It broke." is answered once the lock is poisoned.
  EXPECT_TRUE(ostrel_learning_status(learning).is_null());
}

TEST(LearningRequestTest, TheKeyGoesAlongOnlyWhenOneIsKept) {
  EXPECT_EQ(build_learning_request("tesselin", 10, std::nullopt).dump(),
            R"({"request":{"interface":"tesselin","limit":10}})");
  // Plain json sorts its keys, so "apiKey" is printed first although it is added last.
  EXPECT_EQ(build_learning_request("tesselin_harness", 6, std::string("k")).dump(),
            R"({"apiKey":"k","request":{"interface":"tesselin_harness","limit":6}})");
}

// A host that answers "learnFromConversations" for each interface of the request with the
// JSON text given for it, written as it is so numbers keep their digits: a real Node child
// speaking the real protocol, for answers the real runtime never gives.
class LearningAnswerShapeTest : public ::testing::Test {
 protected:
  void SetUp() override { for_testing::bind_fixture_home(app_data.path(), home); }

  // The results (or, through refusal(), the errors) for the two interfaces as JSON text; an
  // empty text leaves that interface unanswered.
  std::optional<OstrelLearningReport> pass_with(const std::string& tesselin,
                                                const std::string& harness,
                                                std::optional<std::string> key = kKey) {
    json answers = json::object();
    // An ordinary answer is passed on as a string and not parsed here, since parsing and writing
    // it again could change numbers such as 1e2 or 18446744073709551616. A refusal's object holds
    // only strings and can be parsed.
    const auto reply = [](const std::string& text) {
      return text.starts_with(kRefusal) ? json{{"error", json::parse(text.substr(kRefusal.size()))}}
                                        : json{{"raw", text}};
    };
    if (!tesselin.empty()) answers["tesselin"] = reply(tesselin);
    if (!harness.empty()) answers["tesselin_harness"] = reply(harness);
    host.answer({{std::string(kLearningMethod), {{"byInterface", answers}}}});
    // Drops what earlier passes of the same test recorded, so requests() shows this pass alone.
    host.forget_requests();
    return run_learning_pass(learning, config, app_data.path(), key_reader(std::move(key)), clock);
  }

  // No JSON text begins with this word, so a refusal cannot be taken for an answer.
  static constexpr std::string_view kRefusal = "refusal:";
  static std::string refusal(std::string name, std::string reason) {
    return std::string(kRefusal) +
           json{{"name", name}, {"reason", reason}, {"message", "m"}}.dump();
  }

  // The params of each request.
  std::vector<json> requests() {
    std::vector<json> params;
    for (const json& request : host.requests()) params.push_back(request["params"]);
    return params;
  }

  for_testing::CannedHost host;
  TempFolder app_data{"learning-canned-app-data"};
  TempFolder homes{"learning-canned-homes"};
  fs::path home = homes / "ana";
  OstrelHostConfig config = host.config();
  OstrelLearningState learning;
  ManualClock clock;
  const std::string at = "2025-01-01T00:00:00Z";
};

// Pastes its arguments in unquoted, so a caller can give any JSON token: counts("\"3\"") makes
// pieces a string and counts("null") makes it null. `rest` fills the other four counts.
std::string counts(std::string pieces, std::string rest = "0") {
  return R"({"pieces":)" + pieces + R"(,"memories":)" + rest + R"(,"failed":)" + rest +
         R"(,"skipped":)" + rest + R"(,"waiting":)" + rest + "}";
}

TEST_F(LearningAnswerShapeTest, TheBudgetDecidesWhetherAndHowMuchTheSecondInterfaceIsAsked) {
  auto status =
      pass_with(counts("4", "1"), R"({"pieces":5,"memories":7,"failed":8,"skipped":9,"waiting":10,)"
                                  R"("extra":"ignored"})");
  // Sums member by member: 4 + 5, 1 + 7, 1 + 8, 1 + 9 and 1 + 10. The extra member is ignored.
  EXPECT_EQ(status, learned(at, 9, 8, 9, 10, 11));
  auto asked = requests();
  ASSERT_EQ(asked.size(), 2u);
  const std::string db = (home / "memory.db").string();
  // "dbPath" is not set by build_learning_request; it joins the params on the way to the host and
  // names the bound home's database.
  EXPECT_EQ(asked[0], (json{{"apiKey", kKey},
                            {"dbPath", db},
                            {"request", {{"interface", "tesselin"}, {"limit", 10}}}}));
  // The limit is what the first answer left over: 10 - 4 = 6.
  EXPECT_EQ(asked[1], (json{{"apiKey", kKey},
                            {"dbPath", db},
                            {"request", {{"interface", "tesselin_harness"}, {"limit", 6}}}}));

  // Exactly the budget, one above it, and the largest uint64. In each case the pass must end
  // before a remainder is computed, which would be 0 or wrap.
  for (const char* pieces : {"10", "11", "18446744073709551615"}) {
    status = pass_with(counts(pieces, "2"), "", std::nullopt);
    EXPECT_EQ(status, learned(at, std::stoull(pieces), 2, 2, 2, 2)) << pieces;
    asked = requests();
    ASSERT_EQ(asked.size(), 1u) << pieces;
    EXPECT_FALSE(asked[0].contains("apiKey"));
  }
  EXPECT_EQ(client_facts(learning).child, std::nullopt);
}

TEST_F(LearningAnswerShapeTest, AnUnreadableReportFailsThePass) {
  const std::string unreadable(kUnreadableLearningReport);
  // A negative number, floating-point forms, other JSON types, 2^64, missing members and answers
  // that are not objects. The other four counts are valid wherever `counts` is used, so the pieces
  // alone spoil those reports.
  for (const std::string& report :
       {counts("-1"), counts("2.5"), counts("1.0"), counts("\"3\""), counts("null"), counts("1e2"),
        counts("18446744073709551616"), std::string(R"({"pieces":1})"), std::string("[1,2,3,4,5]"),
        std::string("7"), std::string("null")}) {
    EXPECT_EQ(pass_with(report, ""), failed(at, unreadable)) << report;
    // The unreadable first answer ends the pass, so the second interface is not asked.
    EXPECT_EQ(requests().size(), 1u) << report;
  }
  // The second interface's answer is judged the same way.
  EXPECT_EQ(pass_with(counts("1"), counts("-3")), failed(at, unreadable));
}

TEST_F(LearningAnswerShapeTest, OnlyTheReasonOfARefusalMakesItNoKey) {
  const OstrelLearningReport no_key{.at = at, .outcome = LearningOutcome::no_key};
  EXPECT_EQ(pass_with(refusal("LearningCallRejectedError", "no_key"), ""), no_key);
  EXPECT_EQ(pass_with(refusal("Anything", "no_key"), ""), no_key);
  // "no_key" as the name is an ordinary refusal, and its sentence shows both name and reason.
  EXPECT_EQ(pass_with(refusal("no_key", "missing_key"), ""),
            failed(at, "Ostrel refused the request (no_key: missing_key)."));
  // The reason is compared exactly, upper and lower case included.
  EXPECT_EQ(pass_with(refusal("E", "NO_KEY"), ""),
            failed(at, "Ostrel refused the request (E: NO_KEY)."));
  // A second interface without a key speaks for the pass.
  EXPECT_EQ(pass_with(counts("1"), refusal("E", "no_key")), no_key);
}

}  // namespace
}  // namespace tesselin::ostrel_host
