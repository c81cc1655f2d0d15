// The back end's own time for a command that does nothing: the dispatcher's lookup of the
// name among every command of the table, the argument object, the call and its answer.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/command_table.h"
#include "desktop/managed_states.h"
#include "platform/task_pool.h"
#include "platform/testing/headless_window_shell.h"

namespace {

using namespace tesselin;

desktop::CommandOutcome noop_command(desktop::CommandContext&, const desktop::CommandArgs&) {
  return nullptr;
}

class CountingReply final : public platform::CallReply {
 public:
  void resolve(nlohmann::ordered_json) override { ++answers; }
  void reject(std::string) override { ++answers; }
  int answers = 0;
};

// The program's table with the no-op command last, so the name is looked for among all.
std::vector<desktop::CommandSpec> table_with_noop() {
  std::vector<desktop::CommandSpec> table(desktop::command_table().begin(),
                                          desktop::command_table().end());
  table.push_back({"noop_for_bench", desktop::CommandMode::sync, &noop_command});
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
}
BENCHMARK(BM_NoOpCommandThroughTheDispatcher)->Unit(benchmark::kMicrosecond);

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
  table.back().mode = desktop::CommandMode::task;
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
}
BENCHMARK(BM_NoOpTaskCommandThroughTheDispatcher)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
