// An outbox writer killed at any moment of an insert or a removal leaves an outbox that
// reads whole, holding every item it reported inserted (and not removed) exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "append_outbox/outbox_store.h"
#include "platform/child_process.h"
#include "platform/line_reader.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::append_outbox {
namespace {

TEST(OutboxStoreKillTest, AKilledWriterLeavesTheOutboxWholeAndEveryReportedItemOnce) {
  platform::for_testing::TempFolder tmp("tesselin-outbox-kill");
  const auto path = tmp / "ostrel-append-outbox.json";
  std::mt19937 random(20261226);
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  // What the outbox holds for sure, oldest first, and what was reported removed.
  std::vector<std::string> present;
  std::vector<std::string> removed;
  int kills_inside = 0;
  for (int round = 0; round < 1000; ++round) {
    platform::ChildSpec spec;
    spec.program = TESSELIN_TEST_BIN_DIR "/outbox_writer";
    spec.args = {path.string(), std::to_string(round), "400"};
    spec.stderr_mode = platform::StreamMode::null;
    auto child = spawn_child(spec);
    ASSERT_TRUE(child) << child.error().code << " " << child.error().context;
    platform::LineReader lines(child->take_stdout(), 1024, platform::FinalLine::dropped);
    auto started = lines.next(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(started && *started && **started == "started") << "round " << round;
    // The pause only picks the moment of the kill; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child->kill_group();
    (void)child->wait();

    int inserts = 0;
    bool finished = false;
    std::optional<std::string> unreported_removal =
        present.empty() ? std::nullopt : std::optional(present[0]);
    for (;;) {
      auto line = lines.next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      ASSERT_TRUE(line) << line.error().code;
      if (!*line) break;
      const std::string& text = **line;
      if (text.starts_with("inserted ")) {
        present.push_back(text.substr(9));
        ++inserts;
      } else if (text.starts_with("removed ")) {
        const std::string id = text.substr(8);
        ASSERT_FALSE(present.empty());
        ASSERT_EQ(present.front(), id) << "round " << round;
        present.erase(present.begin());
        removed.push_back(id);
      } else if (text == "done") {
        finished = true;
      }
      unreported_removal = present.empty() ? std::nullopt : std::optional(present[0]);
    }
    const std::string unreported_insert =
        "r" + std::to_string(round) + "-" + std::to_string(inserts);

    auto outbox = load_append_outbox(path);
    ASSERT_TRUE(outbox) << "round " << round << ": " << outbox.error();
    ASSERT_TRUE(outbox->set_aside.empty() && !outbox->unusable_file_code) << "round " << round;
    std::vector<std::string> stored;
    for (const auto& item : outbox->items()) stored.push_back(item["itemId"]);
    std::vector<std::string> sorted = stored;
    std::ranges::sort(sorted);
    ASSERT_EQ(std::ranges::adjacent_find(sorted), sorted.end()) << "round " << round;
    // Reported and not removed: there, except the one removal the kill may have cut off.
    for (const std::string& id : present) {
      if (std::ranges::find(stored, id) != stored.end()) continue;
      ASSERT_TRUE(!finished && unreported_removal == id) << "round " << round << ": lost " << id;
    }
    // Anything else there is the one insert the kill may have cut off.
    for (const std::string& id : stored) {
      if (std::ranges::find(present, id) != present.end()) continue;
      ASSERT_TRUE(!finished && id == unreported_insert) << "round " << round << ": extra " << id;
    }
    for (const std::string& id : removed) {
      ASSERT_EQ(std::ranges::find(stored, id), stored.end()) << "round " << round << ": " << id;
    }
    if (!finished) ++kills_inside;
    present = stored;
  }
  // The kills fell while the writer was working, not after it had finished.
  EXPECT_GT(kills_inside, 900);
}

}  // namespace
}  // namespace tesselin::append_outbox
