// The time from a line on Pi's stdout to its "tesselin-pi-process" event leaving the back
// end, over a stream of 10,000 lines shaped like Pi's RPC events, read by the turn's real
// stdout reader from a real pipe. `cat` stands in for Pi and echoes what is written to it,
// so the time of each write is known here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

constexpr std::size_t kLines = 10'000;
constexpr std::size_t kLinesPerBurst = 10;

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

void BM_PiStdoutLineToEvent(benchmark::State& state) {
  for (auto _ : state) {
    platform::ChildSpec spec;
    spec.program = "/bin/cat";
    spec.stdin_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_child(spec);
    if (!child) {
      state.SkipWithError("cat could not be started");
      return;
    }
    std::vector<Clock::time_point> written(kLines);
    std::vector<Clock::time_point> emitted(kLines);
    std::atomic<std::size_t> seen{0};
    platform::for_testing::HeadlessWindowShell shell;
    shell.set_event_listener([&](const platform::for_testing::EmittedEvent& event) {
      const auto now = Clock::now();
      for (const std::size_t seq : seqs_of(event.payload.at("content").get<std::string>())) {
        if (seq < kLines) emitted[seq] = now;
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

    // Pi streams a few lines at a time, at the pace of the model's tokens.
    for (std::size_t seq = 0; seq < kLines; ++seq) {
      const std::string line = line_for(seq);
      written[seq] = Clock::now();
      (void)child->write_stdin(line);
      if (seq % kLinesPerBurst == kLinesPerBurst - 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    child->close_stdin();
    reader.join();
    child->wait();

    std::vector<double> latencies;
    latencies.reserve(kLines);
    for (std::size_t seq = 0; seq < kLines; ++seq) {
      latencies.push_back(
          std::chrono::duration<double, std::micro>(emitted[seq] - written[seq]).count());
    }
    std::ranges::sort(latencies);
    state.counters["events"] = static_cast<double>(seen.load());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_us"] = latencies.back();
  }
}
BENCHMARK(BM_PiStdoutLineToEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
