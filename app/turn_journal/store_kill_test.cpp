// A journal writer killed at any moment of a save leaves a journal that reads whole.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/line_reader.h"
#include "platform/testing/temp_folder.h"
#include "turn_journal/store.h"

namespace tesselin::turn_journal {
namespace {

TEST(TurnJournalStoreKillTest, AKilledSaveLeavesTheJournalWhole) {
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> delay_us(0, 900'000);
  for (int round = 0; round < 8; ++round) {
    platform::for_testing::TempFolder tmp("tesselin-journal-kill");
    const auto path = tmp / "travel.json";
    platform::ChildSpec spec;
    spec.program = TESSELIN_TEST_BIN_DIR "/journal_admitter";
    spec.args = {path.string(), "64"};
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().code << " " << child.error().context;
    platform::LineReader lines(child->take_stdout(), 1024);
    auto started = lines.next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(started && *started && **started == "started");
    // The pause only picks the moment of the kill; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child->kill_group();
    (void)child->wait();

    auto journal = load_turn_journal(path);
    ASSERT_TRUE(journal) << "round " << round << ": " << journal.error().code << " "
                         << journal.error().context;
    // Whatever the moment, the file holds the runs admitted before it, in order.
    for (std::size_t i = 0; i < journal->records.size(); ++i) {
      std::string run = std::to_string(i + 1);
      run = "run-" + std::string(4 - run.size(), '0') + run;
      EXPECT_EQ(journal->records[i].authority.run_id, run) << "round " << round;
    }
    // And the next writer carries on from it.
    TurnJournalAuthority next{
        "0.1.0", "travel",    "run-next",    "turn-run-next", "thread-1",
        1,       "session-1", "companion-1", "user-next",     "assistant-next"};
    EXPECT_TRUE(admit_turn(path, next)) << "round " << round;
  }
}

}  // namespace
}  // namespace tesselin::turn_journal
