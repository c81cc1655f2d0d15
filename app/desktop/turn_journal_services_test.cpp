/*
 * Tests the snapshot of registered Pi invocations, for its order, its cut and its answer on a
 * poisoned lock, and the error text of the staged turn check in a fresh folder. No Pi process is
 * started: entries are put straight into the registry.
 */
#include "desktop/turn_journal_services.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "pi_runtime/pi_process_state.h"
#include "platform/testing/temp_folder.h"

namespace tesselin::desktop {
namespace {

template <class T>
void poison(platform::PoisonableMutex<T>& mutex) {
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the mutex as
    // poisoned.
    auto guard = mutex.lock();
    throw std::runtime_error("unwinding through the holder");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

TEST(TurnJournalServices, RegistrySnapshotIsSortedByJourneyAndCutToTheLimit) {
  pi_runtime::PiProcessState state;
  {
    auto registry = state.registry.lock();
    ASSERT_TRUE(registry.has_value());
    (*registry)->limit = 3;
    const char* journeys[] = {"zoo", "travel", "alpha", "travel", "beta"};
    int n = 0;
    for (const char* journey : journeys) {
      pi_runtime::PiInvocationEntry entry;
      entry.authority.journey_id = journey;
      entry.authority.thread_id = "thread-" + std::to_string(n);
      // The number goes up after both ids have used it, so a thread and its run share it: the two
      // travel entries become thread-1 and thread-3.
      entry.authority.run_id = "run-" + std::to_string(n++);
      (*registry)->invocations.emplace(
          pi_runtime::pi_invocation_key(entry.authority.journey_id, entry.authority.thread_id),
          std::move(entry));
    }
  }
  const auto snapshot = snapshot_active_invocations(state);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 3u);
  EXPECT_EQ((*snapshot)[0].journey_id, "alpha");
  EXPECT_EQ((*snapshot)[1].journey_id, "beta");
  EXPECT_EQ((*snapshot)[2].journey_id, "travel");
  EXPECT_EQ((*snapshot)[2].thread_id, "thread-1");
  EXPECT_TRUE(state.registry.lock().has_value()) << "the registry lock is released";

  // Poisoning comes last because the checks above need a usable lock.
  poison(state.registry);
  EXPECT_FALSE(snapshot_active_invocations(state).has_value());
}

TEST(TurnJournalServices, TheStagedTurnCheckAnswersWithItsStoresSentence) {
  const turn_journal::RunAuthority run;
  // The staged turn is the conversations' check: without a bound home it cannot be found.
  platform::for_testing::TempFolder root("staged-check");
  auto staged = verify_staged_turn_authority(root.path(), run);
  ASSERT_FALSE(staged.has_value());
  // Which of the two sentences comes depends on the machine's environment, so both are accepted.
  EXPECT_TRUE(staged.error().starts_with("Could not resolve app data directory: ") ||
              staged.error() == "Your home folder is unavailable.")
      << staged.error();
}

}  // namespace
}  // namespace tesselin::desktop
