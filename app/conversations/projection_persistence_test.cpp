/*
 * Runs the staged publish against real temporary folders, and the stripe lock and the sequence
 * counter against fresh in-memory state. The publish tests pass fixed sequence numbers instead of
 * drawing them from the counter, so the name of the temporary file is known beforehand. Each test
 * builds its own folder or state, so the tests depend on no order among themselves.
 */
#include "conversations/projection_persistence.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace tesselin::conversations {
namespace {

namespace fs = std::filesystem;
using platform::for_testing::entry_names;
using platform::for_testing::read_text;
using platform::for_testing::TempFolder;
using platform::for_testing::write_text;

TEST(DurablyPublishJson, MakesTheMissingFoldersAndReplacesTheTargetWhole) {
  TempFolder folder{"durable-publish"};
  const fs::path target = folder / "spaces" / "j-1" / "catalog.json";
  ASSERT_TRUE(durably_publish_json(target, "{\n  \"a\": 1\n}", 1).has_value());
  EXPECT_EQ(read_text(target), "{\n  \"a\": 1\n}");
  ASSERT_TRUE(durably_publish_json(target, "{}", 2).has_value());
  EXPECT_EQ(read_text(target), "{}");
  // The listing holds the target alone, so neither publish, under sequence 1 or 2, left its
  // temporary file beside it.
  EXPECT_EQ(entry_names(target.parent_path()), std::vector<std::string>{"catalog.json"});
}

TEST(DurablyPublishJson, StagesBesideTheTargetUnderTheSequenceName) {
  TempFolder folder{"durable-publish"};
  const fs::path target = folder / "catalog.json";
  write_text(target, "old");
  // A link where sequence 7's temporary file goes is never written through, which shows
  // that the publish stages exactly there.
  fs::create_symlink(folder / "elsewhere", folder / "catalog.json.7.tmp");
  auto refused = durably_publish_json(target, "new", 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kDedicatedProjectionUnavailable);
  EXPECT_EQ(read_text(target), "old");
  // The link pointed at nothing, so a write that followed it would have created this file.
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
  // Sequence 8 stages at "catalog.json.8.tmp", a free name: the link left in place blocks only the
  // number it sits on.
  ASSERT_TRUE(durably_publish_json(target, "new", 8).has_value());
  EXPECT_EQ(read_text(target), "new");
}

TEST(DurablyPublishJson, AFileLeftByAKilledRunDoesNotFailTheNextPublish) {
  TempFolder folder{"durable-publish"};
  const fs::path target = folder / "catalog.json";
  write_text(folder / "catalog.json.1.tmp", "half of a docu");
  // Sequence 1 is the dead run's number again, as happens after a restart because a new state
  // counts from 1.
  ASSERT_TRUE(durably_publish_json(target, "{}", 1).has_value());
  EXPECT_EQ(read_text(target), "{}");
  EXPECT_EQ(entry_names(folder.path()), std::vector<std::string>{"catalog.json"});
}

TEST(DurablyPublishJson, RefusesWhatCannotBeATargetAndTouchesNothing) {
  TempFolder folder{"durable-publish"};
  fs::create_directory(folder / "catalog.json");
  write_text(folder / "plain", "x");
  const fs::path cases[] = {
      "catalog.json",              // no parent folder
      folder / "dir" / "",         // no file name
      folder / "catalog.json",     // a folder in its place
      folder / "plain" / "a.json"  // a file where a folder must be made
  };
  for (const fs::path& target : cases) {
    auto result = durably_publish_json(target, "{}", 1);
    ASSERT_FALSE(result.has_value()) << target;
    EXPECT_EQ(result.error(), kDedicatedProjectionUnavailable) << target;
  }
  // Neither "dir" nor a file ending in ".1.tmp" is listed, so a refused publish leaves no new
  // folder and no staged bytes behind.
  EXPECT_EQ(entry_names(folder.path()), (std::vector<std::string>{"catalog.json", "plain"}));
  EXPECT_TRUE(fs::is_empty(folder / "catalog.json"));
}

TEST(JourneyProjectionStripes, AJourneyAndValuePickTheirStripe) {
  // The exact indexes pin the mapping. Values 0, 1 and 2 of "abc" fall on three different stripes,
  // 11, 10 and 9, which is why the next test can poison value 1 and still lock 0 and 2.
  EXPECT_EQ(turn_journal::projection_stripe_index("abc", 0), 11u);
  EXPECT_EQ(turn_journal::projection_stripe_index("abc", 1), 10u);
  EXPECT_EQ(turn_journal::projection_stripe_index("abc", 2), 9u);
  EXPECT_EQ(turn_journal::projection_stripe_index("", 0), 5u);
}

TEST(JourneyProjectionStripes, APoisonedStripeRefusesItsJourneysOnly) {
  turn_journal::JourneyProjectionPersistenceState state;
  try {
    // The guard must live inside the try block: the exception then destroys it while unwinding,
    // and that is what poisons the stripe.
    auto guard = lock_journey_projection_stripe(state, "abc", 1);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("panic while the stripe is held");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_journey_projection_stripe(state, "abc", 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "stripe_poisoned");
  // Asking a second time shows that a refused attempt does not clear the poison.
  EXPECT_FALSE(lock_journey_projection_stripe(state, "abc", 1).has_value());
  EXPECT_TRUE(lock_journey_projection_stripe(state, "abc", 0).has_value());
  EXPECT_TRUE(lock_journey_projection_stripe(state, "abc", 2).has_value());
}

TEST(JourneyProjectionStripes, SequenceNumbersStartAtOneAndNeverRepeat) {
  turn_journal::JourneyProjectionPersistenceState state;
  EXPECT_EQ(state.next_publish_sequence(), 1u);
  EXPECT_EQ(state.next_publish_sequence(), 2u);
  EXPECT_EQ(state.next_publish_sequence(), 3u);
}

}  // namespace
}  // namespace tesselin::conversations
