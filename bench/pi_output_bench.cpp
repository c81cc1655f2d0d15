// The time from a line on Pi's stdout to its "tesselin-pi-process" event reaching the
// window shell's listener, read by the turn's real stdout reader from a real pipe, for a
// flood of lines shaped like Pi's RPC events and at the pace of a model's tokens (a line,
// or a burst of five, every 1 to 50 ms). `cat` stands in for Pi and echoes what is written
// to it, so the time of each write is known here. The goals (printed beside each figure):
// the first line of a burst within 5 ms, every line within a frame (16 ms) at the 99th
// percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pi_runtime/pi_rpc_channel.h"
#include "pi_runtime/turn_start_timing.h"
#include "platform/child_process.h"
#include "platform/testing/headless_window_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tesselin;

std::string line_for(std::size_t seq) {
  // A message_update as Pi prints it while it streams an answer.
  return R"({"type":"message_update","seq":)" + std::to_string(seq) +
         R"(,"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"a few more words of the answer"},"message":{"role":"assistant","content":[{"type":"text","text":"The answer so far, which Pi repeats in every update of the message."}],"api":"openai-completions","provider":"fixture","model":"canned","usage":{"input":10,"output":2,"cacheRead":0,"cacheWrite":0,"totalTokens":12},"stopReason":"pending"}})"
         "\n";
}

// The lines of one event: those read together leave in one.
std::vector<std::size_t> seqs_of(const std::string& content) {
  std::vector<std::size_t> seqs;
  for (auto at = content.find("\"seq\":"); at != std::string::npos;
       at = content.find("\"seq\":", at + 6)) {
    seqs.push_back(std::stoul(content.substr(at + 6)));
  }
  return seqs;
}

// Pi writes `lines` lines through `cat`, `burst` at a time, sleeping `pause()` after each
// burst, and the turn's real stdout reader turns them into events: the time from a line's
// write to the event that carries it reaching the window shell's listener (the page's
// handler in the window), for every line and for the first line of each burst.
template <class Pause>
void line_to_event(benchmark::State& state, std::size_t lines, std::size_t burst,
                   const Pause& pause) {
  for (auto _ : state) {
    platform::ChildSpec spec;
    spec.program = "/bin/cat";
    spec.stdin_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_child(spec);
    if (!child) {
      state.SkipWithError("cat could not be started");
      return;
    }
    std::vector<Clock::time_point> written(lines);
    std::vector<Clock::time_point> emitted(lines);
    std::atomic<std::size_t> seen{0};
    platform::for_testing::HeadlessWindowShell shell;
    shell.set_event_listener([&](const platform::for_testing::EmittedEvent& event) {
      const auto now = Clock::now();
      for (const std::size_t seq : seqs_of(event.payload.at("content").get<std::string>())) {
        if (seq < lines) emitted[seq] = now;
      }
      seen.fetch_add(1);
    });
    pi_runtime::PiStdoutReaderContext context;
    context.shell = &shell;
    context.authority.schema_version = "0.1.0";
    context.authority.journey_id = "travel";
    context.authority.run_id = "run-1";
    context.timing = std::make_shared<pi_runtime::TurnStartTiming>();
    context.signals = std::make_shared<pi_runtime::PiTurnSignals>();
    context.waiters = std::make_shared<pi_runtime::PiRpcResponseWaiters>();
    context.capture = std::make_shared<pi_runtime::ProviderFailureCapture>();
    context.pipe = child->take_stdout();
    context.rpc_mode = true;
    std::thread reader([context = std::move(context)]() mutable {
      pi_runtime::pi_stdout_reader(std::move(context));
    });

    for (std::size_t seq = 0; seq < lines; ++seq) {
      const std::string line = line_for(seq);
      written[seq] = Clock::now();
      (void)child->write_stdin(line);
      if (seq % burst == burst - 1) std::this_thread::sleep_for(pause());
    }
    child->close_stdin();
    reader.join();
    child->wait();

    std::vector<double> all;
    std::vector<double> firsts;
    for (std::size_t seq = 0; seq < lines; ++seq) {
      const double us =
          std::chrono::duration<double, std::micro>(emitted[seq] - written[seq]).count();
      all.push_back(us);
      if (seq % burst == 0) firsts.push_back(us);
    }
    std::ranges::sort(all);
    std::ranges::sort(firsts);
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["events"] = static_cast<double>(seen.load());
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["max_us"] = all.back();
    state.counters["first_p50_us"] = firsts[firsts.size() / 2];
    state.counters["first_p99_us"] = firsts[firsts.size() * 99 / 100];
    state.counters["goal_first_us"] = 5000;
    state.counters["goal_p99_us"] = 16000;
  }
}

// A flood: Pi streaming faster than a frame, ten lines and half a millisecond at a time.
void BM_PiStdoutLineToEvent(benchmark::State& state) {
  line_to_event(state, 10'000, 10, [] { return std::chrono::microseconds(500); });
}
BENCHMARK(BM_PiStdoutLineToEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pace of a model's tokens: one line, then 1 to 50 ms of nothing.
void BM_PiStdoutPacedLineToEvent(benchmark::State& state) {
  std::mt19937 random(20261227);
  std::uniform_int_distribution<int> gap(1, 50);
  line_to_event(state, 400, 1, [&] { return std::chrono::milliseconds(gap(random)); });
}
BENCHMARK(BM_PiStdoutPacedLineToEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model's tokens at a steady pace: one line every 20 ms, and every 5 ms.
void BM_PiStdoutLineEvery20Ms(benchmark::State& state) {
  line_to_event(state, 300, 1, [] { return std::chrono::milliseconds(20); });
}
BENCHMARK(BM_PiStdoutLineEvery20Ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PiStdoutLineEvery5Ms(benchmark::State& state) {
  line_to_event(state, 1'000, 1, [] { return std::chrono::milliseconds(5); });
}
BENCHMARK(BM_PiStdoutLineEvery5Ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bursts of five lines (an update and the events around it) at the same pace.
void BM_PiStdoutPacedBurstToEvent(benchmark::State& state) {
  std::mt19937 random(20261228);
  std::uniform_int_distribution<int> gap(1, 50);
  line_to_event(state, 1'000, 5, [&] { return std::chrono::milliseconds(gap(random)); });
}
BENCHMARK(BM_PiStdoutPacedBurstToEvent)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
