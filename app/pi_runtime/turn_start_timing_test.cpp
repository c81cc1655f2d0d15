/*
 * Checks how marks become a timing record, and that two threads finishing the same timing write
 * only one. The first tests replace both clocks, so the whole record can be compared as exact
 * JSON. The last uses the real clocks and a bound home folder: it lets two outcomes race for each
 * timing, then reads back the file they were appended to.
 */
#include "pi_runtime/turn_start_timing.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "turn_journal/testing/bound_home.h"

namespace tesselin::pi_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A monotonic clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{};
  TurnStartTiming::MonotonicNow reader() {
    // The lambda holds a pointer to this HandClock, so the clock must outlive the timing and stay
    // at its address.
    return [this] { return now; };
  }
};

class FixedClock final : public support::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    // These seconds since the epoch are 2025-01-01T00:00:00Z, the start the expected record shows.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'735'689'600));
  }
};

TEST(TurnStartTimingTest, MarksBecomePhasesThatTileTheStart) {
  FixedClock wall;
  HandClock hand;
  TurnStartTiming timing(wall, hand.reader());
  hand.now += 1500us;
  mark_turn_start(timing, "admission");
  hand.now += 300us;  // the same millisecond of the whole as the mark before
  mark_turn_start(timing, "worker_start");
  hand.now += 2ms;
  mark_turn_start(timing, "admission");  // the first time stays
  mark_turn_start(timing, "spawn");
  EXPECT_TRUE(has_turn_start_mark(timing, "spawn"));
  EXPECT_FALSE(has_turn_start_mark(timing, "agent_start"));

  auto record = summarize_turn_start_timing(timing, "travel", "run-1", kTurnStartAgentStarted);
  ASSERT_TRUE(record.has_value());
  // The marks lie at 1.5, 1.8 and 3.8 ms, which count as whole milliseconds 1, 1 and 3. The phases
  // therefore last 1, 0 and 2 ms and add up to the total of 3, with no gap between them.
  const json expected = json::parse(R"({
    "kind": "turn_start", "journeyId": "travel", "runId": "run-1",
    "startedAt": "2025-01-01T00:00:00.000Z", "finishedAt": "2025-01-01T00:00:00.003Z",
    "elapsedMs": 3, "outcome": "agent_started",
    "phases": [
      {"phase": "admission", "depth": 0, "startedAt": "2025-01-01T00:00:00.000Z",
       "elapsedMs": 1, "outcome": "completed"},
      {"phase": "worker_start", "depth": 0, "startedAt": "2025-01-01T00:00:00.001Z",
       "elapsedMs": 0, "outcome": "completed"},
      {"phase": "spawn", "depth": 0, "startedAt": "2025-01-01T00:00:00.001Z",
       "elapsedMs": 2, "outcome": "completed"}
    ]})");
  EXPECT_EQ(*record, expected);

  // Taken once: later marks and records do nothing.
  mark_turn_start(timing, "agent_start");
  EXPECT_FALSE(has_turn_start_mark(timing, "agent_start"));
  EXPECT_FALSE(summarize_turn_start_timing(timing, "travel", "run-1", kTurnStartEndedBeforeAgent));
}

TEST(TurnStartTimingTest, ATimingWithoutMarksEndsWhereItStarted) {
  FixedClock wall;
  HandClock hand;
  TurnStartTiming timing(wall, hand.reader());
  auto record = summarize_turn_start_timing(timing, "travel", "r", kTurnStartEndedBeforeAgent);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["finishedAt"], (*record)["startedAt"]);
  EXPECT_EQ((*record)["elapsedMs"], 0);
  EXPECT_EQ((*record)["phases"], json::array());
}

class TurnStartRecordTest : public turn_journal::for_testing::BoundHome {};

TEST_F(TurnStartRecordTest, TheReaderAndTheWorkerRacingWriteOneRecord) {
  for (int round = 0; round < 20; ++round) {
    // A timing gives its record only once, so each round needs a new one.
    TurnStartTiming timing;
    mark_turn_start(timing, "admission");
    const std::string run = "run-" + std::to_string(round);
    // Holds both threads back until both exist, so their calls overlap as closely as possible.
    std::atomic<bool> go{false};
    auto finish = [&](std::string_view outcome) {
      while (!go) std::this_thread::yield();
      record_turn_start_timing(access, "travel", run, timing, outcome);
    };
    std::thread reader(finish, kTurnStartAgentStarted);
    std::thread worker(finish, kTurnStartEndedBeforeAgent);
    go = true;
    reader.join();
    worker.join();
  }
  std::ifstream in(home_data / "settlement-timings" / "travel.json");
  const json records = json::parse(in)["records"];
  ASSERT_EQ(records.size(), 20u);
  // Each round joins its threads before the next begins, so record i belongs to round i. A second
  // record from one round would break both the count and this order.
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["runId"], "run-" + std::to_string(i));
    EXPECT_EQ(records[i]["phases"].size(), 1u);
  }
}

}  // namespace
}  // namespace tesselin::pi_runtime
