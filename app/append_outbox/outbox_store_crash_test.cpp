// The append outbox against a power cut at every point of its writes: only what was synced
// survives (platform/testing/crash_states.h). An answered insert or removal is there after any
// cut from its answer on, and an item set aside is never lost on the way to its copy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "append_outbox/outbox_store.h"
#include "append_outbox/testing/outbox_fixtures.h"
#include "ostrel_home/home_binding.h"
#include "platform/testing/crash_states.h"
#include "platform/testing/temp_folder.h"
#include "support/json_writer.h"

namespace tesselin::append_outbox {
namespace {

namespace fs = std::filesystem;
using for_testing::legacy_item;
using platform::for_testing::CrashState;
using platform::for_testing::write_text;
using ::testing::IsEmpty;

std::string code_of(const OutboxStatus& status) { return status ? "ok" : status.error(); }

// Binds a home inside one temp folder, where app data and home both lie, so the folder handed to
// check_crash_states covers everything the store writes here. The marker and the binding are made
// in SetUp, before any recorded step, since append_outbox_path resolves its folder through them.
class OutboxCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_data);
    fs::create_directories(home / ostrel_home::kHomeMarkerFolderName);
    write_text(home / ostrel_home::kHomeMarkerFolderName / ostrel_home::kHomeMarkerFileName,
               R"({"line":"0.3","homeId":"home-0001","createdAt":"2025-01-01T00:00:00Z"})");
    auto marker = ostrel_home::read_home_marker(fs::canonical(home).string());
    ASSERT_TRUE(marker.has_value()) << marker.error();
    ASSERT_TRUE(ostrel_home::save_home_binding(app_data, *marker).has_value());
  }

  // The outbox as its reader opens it: the ids it holds, and those it set aside, with the
  // ids kept in the copies of set-aside files beside it.
  std::string opened() {
    // Spelled out from the marker's homeId, so the reader does not lean on append_outbox_path.
    // Only the temp folder goes through canonical, which throws on a missing path: the levels
    // below it may not exist yet in an early cut.
    const fs::path path =
        fs::canonical(tmp.path()) / "app" / "homes" / "home-0001" / std::string(kOutboxFileName);
    auto outbox = load_append_outbox(path, clock);
    // Starts with a word no expected state starts with, so an outbox that cannot be loaded fails
    // both tests.
    if (!outbox) return "error " + outbox.error();
    std::string text;
    // Each id is followed by a space, also the last one: two items give "t1 t2 ", and the expected
    // strings carry that trailing space.
    for (const auto& item : outbox->items()) text += item.at("itemId").get<std::string>() + " ";
    for (const auto& aside : outbox->set_aside) text += "aside:" + aside.code + " ";
    std::error_code ec;
    // With the error code a missing folder gives an empty walk instead of an exception.
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("ostrel-append-outbox.set-aside-")) {
        const std::string copy = platform::for_testing::read_text(entry.path());
        // Searched as raw text, because a copy caught half written need not parse. A copy without
        // the quoted id counts as "copy:other", which does not satisfy the set-aside test.
        text += copy.find("\"torn\"") != std::string::npos ? "copy:torn " : "copy:other ";
      }
    }
    return text.empty() ? "empty" : text;
  }

  std::string outbox_path() {
    auto path = append_outbox_path(app_data);
    EXPECT_TRUE(path) << path.error();
    return path ? path->string() : std::string();
  }

  // Declared before app_data and home, whose initialisers use it.
  platform::for_testing::TempFolder tmp{"tesselin-outbox-crash"};
  fs::path app_data = tmp / "app";
  fs::path home = tmp / "home";
  for_testing::SteppingClock clock;
};

// The home's first item makes the home's data folder too.
TEST_F(OutboxCrashTest, AnsweredInsertsAndRemovalsSurviveFromTheHomesFirstItemOn) {
  auto result = platform::for_testing::check_crash_states(
      tmp.path(),
      [&] {
        // Asked for inside the steps, so that a folder made on the way to the first item is also
        // exposed to the cuts.
        const std::string path = outbox_path();
        ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t1"), clock)), "ok");
        // Set only after the insert has answered: before this mark the queue may still open
        // without t1, from it on it may not.
        platform::for_testing::mark("first");
        ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t2"), clock)), "ok");
        platform::for_testing::mark("second");
        auto removed = remove_outbox_items(
            path, [](const nlohmann::json& item) { return item.at("itemId") == "t1"; }, clock);
        ASSERT_TRUE(removed && *removed == 1u);
        platform::for_testing::mark("removed");
      },
      [&](const CrashState& state) {
        // A state may be ahead of its last mark but not behind it: a cut between "first" and
        // "second" may open as "t1 " or already as "t1 t2 ", but no longer as "empty".
        return platform::for_testing::at_least_acknowledged(
            state, opened(), "empty", {{"first", "t1 "}, {"second", "t1 t2 "}, {"removed", "t2 "}});
      });
  std::cout << result.summary("append outbox, inserts and a removal") << std::endl;
  EXPECT_THAT(result.failures, IsEmpty());
}

TEST_F(OutboxCrashTest, AnItemSetAsideIsInTheQueueOrInItsCopyAtEveryPoint) {
  const std::string path = outbox_path();
  nlohmann::json torn = legacy_item("torn");
  // One foreign member is enough to have the item refused, while its id stays in the text for
  // opened() to find in a copy.
  torn["sourceInterface"] = "elsewhere";
  write_text(path, R"({"items":[)" + support::write_json_compact(legacy_item("t1")) + "," +
                       support::write_json_compact(torn) +
                       R"(],"savedAt":"x","schemaVersion":"1.0.0"})");
  const std::string before = "t1 aside:ostrel_append_item_invalid ";
  // Exact here, where the later check takes a prefix: no copy exists until a save makes one.
  ASSERT_EQ(opened(), before);
  auto result = platform::for_testing::check_crash_states(
      tmp.path(),
      [&] {
        ASSERT_EQ(code_of(insert_outbox_item(path, legacy_item("t2"), clock)), "ok");
        platform::for_testing::mark("ack");
      },
      [&](const CrashState& state) -> std::string {
        const std::string now = opened();
        // A prefix, since the copy is made before the queue is replaced: the old queue may already
        // have "copy:torn " behind it.
        const bool queue_old = now.starts_with(before);
        const bool queue_new = now.starts_with("t1 t2 ");
        // Before the answer the old or the new queue will do; after it only the new one, with t2
        // in it.
        if (!queue_new && (state.after("ack") || !queue_old)) {
          return "the queue opened as [" + now + "]";
        }
        // The old queue still holds the torn item itself and shows "aside:". The new one has
        // dropped it, so there the copy must already have survived.
        if (now.find("aside:") == std::string::npos && now.find("copy:torn") == std::string::npos) {
          return "the item set aside is lost: [" + now + "]";
        }
        return {};
      });
  std::cout << result.summary("append outbox, an item set aside") << std::endl;
  EXPECT_THAT(result.failures, IsEmpty());
}

}  // namespace
}  // namespace tesselin::append_outbox
