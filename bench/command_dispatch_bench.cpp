// The back end's own time for a command that does nothing, from the page's message to the
// answer's text: the message read as the bridge reads it, the dispatcher's lookup of the
// name among every command of the table, the call, and the answer written as the window's
// reply writes it (also for an answer of a record of some size). The target: under 50 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/command_table.h"
#include "desktop/managed_states.h"
#include "platform/gtk/bridge.h"
#include "platform/task_pool.h"
#include "platform/testing/headless_window_shell.h"
#include "support/json_writer.h"

namespace {

using namespace tesselin;

desktop::CommandOutcome noop_command(desktop::CommandContext&, const desktop::CommandArgs&) {
  return nullptr;
}

// A record of some size, as a listing answers: 40 entries of a few members. Built once:
// the figure is the dispatcher's and the answer's writing, not the making of the record
// (what a real listing does to make it is that command's own cost).
const nlohmann::ordered_json& listing_record() {
  static const nlohmann::ordered_json record = [] {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (int i = 0; i < 40; ++i) {
      entries.push_back(nlohmann::ordered_json{{"id", "entry-" + std::to_string(i)},
                                               {"title", "A conversation about the garden"},
                                               {"updatedAt", "2026-01-02T10:00:00.000Z"},
                                               {"count", i}});
    }
    return nlohmann::ordered_json{{"schemaVersion", "0.1.0"}, {"entries", std::move(entries)}};
  }();
  return record;
}

desktop::CommandOutcome listing_command(desktop::CommandContext&, const desktop::CommandArgs&) {
  return listing_record();
}

// Writes the answer's text as the window's reply does, and counts it.
class CountingReply final : public platform::CallReply {
 public:
  void resolve(nlohmann::ordered_json value) override {
    bytes += support::write_json_compact(value).size();
    ++answers;
  }
  void reject(std::string error) override {
    bytes += error.size();
    ++answers;
  }
  int answers = 0;
  std::size_t bytes = 0;
};

// The program's table with the no-op command last, so the name is looked for among all.
std::vector<desktop::CommandSpec> table_with_noop() {
  std::vector<desktop::CommandSpec> table(desktop::command_table().begin(),
                                          desktop::command_table().end());
  table.push_back({"noop_for_bench", desktop::CommandMode::sync, &noop_command});
  table.push_back({"listing_for_bench", desktop::CommandMode::sync, &listing_command});
  return table;
}

void BM_NoOpCommandThroughTheDispatcher(benchmark::State& state) {
  platform::for_testing::HeadlessWindowShell shell;
  desktop::ManagedStates states;
  platform::TaskPool pool;
  const auto table = table_with_noop();
  desktop::CommandDispatcher dispatcher({shell, states}, pool, table);
  auto reply = std::make_shared<CountingReply>();
  for (auto _ : state) {
    platform::PageCall call;
    call.command = "noop_for_bench";
    call.args = nlohmann::json::object({{"journeyId", "travel"}});
    call.window_label = "main";
    call.origin = "tesselin://localhost";
    benchmark::DoNotOptimize(dispatcher.dispatch(std::move(call), reply));
  }
  if (reply->answers != static_cast<int>(state.iterations())) state.SkipWithError("unanswered");
  state.counters["goal_us"] = 50;
}
BENCHMARK(BM_NoOpCommandThroughTheDispatcher)->Unit(benchmark::kMicrosecond);

// From the page's message, as text, to the answer's text.
void page_message_to_answer(benchmark::State& state, const std::string& message) {
  platform::for_testing::HeadlessWindowShell shell;
  desktop::ManagedStates states;
  platform::TaskPool pool;
  const auto table = table_with_noop();
  desktop::CommandDispatcher dispatcher({shell, states}, pool, table);
  auto reply = std::make_shared<CountingReply>();
  for (auto _ : state) {
    auto call = platform::gtk::parse_page_message(message);
    if (!call) {
      state.SkipWithError("the message was refused");
      return;
    }
    call->window_label = "main";
    call->origin = "tesselin://localhost";
    benchmark::DoNotOptimize(dispatcher.dispatch(*std::move(call), reply));
  }
  if (reply->answers != static_cast<int>(state.iterations())) state.SkipWithError("unanswered");
  state.counters["answer_bytes"] =
      static_cast<double>(reply->bytes) / static_cast<double>(state.iterations());
  state.counters["goal_us"] = 50;
}

void BM_NoOpFromThePageMessageToTheAnswerText(benchmark::State& state) {
  page_message_to_answer(
      state, R"({"command":"noop_for_bench","args":{"journeyId":"travel","threadId":"thread-1"}})");
}
BENCHMARK(BM_NoOpFromThePageMessageToTheAnswerText)->Unit(benchmark::kMicrosecond);

void BM_ListingFromThePageMessageToTheAnswerText(benchmark::State& state) {
  page_message_to_answer(state, R"({"command":"listing_for_bench","args":{"journeyId":"travel"}})");
}
BENCHMARK(BM_ListingFromThePageMessageToTheAnswerText)->Unit(benchmark::kMicrosecond);

// The same as a task command, as most commands are: the hop to the task pool and back
// through the reply.
class SignallingReply final : public platform::CallReply {
 public:
  void resolve(nlohmann::ordered_json) override { done(); }
  void reject(std::string) override { done(); }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    answered_ = false;
  }

 private:
  void done() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    changed_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
};

void BM_NoOpTaskCommandThroughTheDispatcher(benchmark::State& state) {
  platform::for_testing::HeadlessWindowShell shell;
  desktop::ManagedStates states;
  platform::TaskPool pool;
  auto table = table_with_noop();
  // By name: the table's last entry is the listing, not the no-op.
  const auto noop =
      std::ranges::find(table, std::string_view("noop_for_bench"), &desktop::CommandSpec::name);
  if (noop == table.end()) {
    state.SkipWithError("no no-op command in the table");
    return;
  }
  noop->mode = desktop::CommandMode::task;
  desktop::CommandDispatcher dispatcher({shell, states}, pool, table);
  auto reply = std::make_shared<SignallingReply>();
  for (auto _ : state) {
    platform::PageCall call;
    call.command = "noop_for_bench";
    call.args = nlohmann::json::object({{"journeyId", "travel"}});
    call.window_label = "main";
    call.origin = "tesselin://localhost";
    dispatcher.dispatch(std::move(call), reply);
    reply->wait();
  }
  state.counters["goal_us"] = 50;
}
BENCHMARK(BM_NoOpTaskCommandThroughTheDispatcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
