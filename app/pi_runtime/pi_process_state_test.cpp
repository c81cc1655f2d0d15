/*
 * Exercises the registry's rules through its public functions: the order of refusals, eviction,
 * the released history, finishing once, attaching, snapshots and poisoned locks. Most tests work
 * on a plain registry with no lock, as they run on one thread, and use small helpers that reserve
 * or finish and check the result on the way. A real process is started only where liveness is
 * probed; elsewhere an empty handle stands for the child.
 */
#include "pi_runtime/pi_process_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pi_runtime/pi_rpc_channel.h"

namespace tesselin::pi_runtime {
namespace {

// Only the three ids vary between tests; the generation is the same for each authority.
turn_journal::RunAuthority authority(std::string journey, std::string thread, std::string run) {
  turn_journal::RunAuthority a;
  a.journey_id = std::move(journey);
  a.thread_id = std::move(thread);
  a.run_id = std::move(run);
  a.generation = 1;
  return a;
}

// Falls back to a blank lease when the reservation is refused, so the test records the failure and
// carries on instead of reading an absent value.
PiInvocationLease reserve(PiInvocationRegistry& registry, const std::string& journey,
                          const std::string& thread, const std::string& run) {
  auto lease = reserve_pi_invocation_slot(registry, authority(journey, thread, run), {});
  EXPECT_TRUE(lease.has_value()) << journey << "|" << thread;
  return lease.value_or(PiInvocationLease{});
}

// Gives the reason for a refusal, or nothing if the reservation went through. In that case the
// registry keeps the new entry with run "r-new", so a check that expects a refusal also guards the
// state of the later ones.
std::optional<PiReservationRefusal> refusal(PiInvocationRegistry& registry,
                                            const std::string& journey, const std::string& thread) {
  auto lease = reserve_pi_invocation_slot(registry, authority(journey, thread, "r-new"), {});
  if (lease) return std::nullopt;
  return lease.error();
}

void finish(PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  EXPECT_EQ(finish_pi_invocation_entry(registry, lease, PiInvocationTerminalState::completed),
            PiFinishOutcome::finished);
}

// A handle with no process behind it, no signals, no waiters and stdin marked closed. It is enough
// for the registry, which only stores it and tests that it is set.
std::shared_ptr<PiChildHandle> empty_child() {
  return std::make_shared<PiChildHandle>(platform::Child(), false, nullptr, nullptr, false);
}

TEST(PiRegistry, RefusalsComeInTheOrderConversationJourneyGlobal) {
  PiInvocationRegistry registry;
  reserve(registry, "a", "t1", "r1");
  reserve(registry, "a", "t2", "r2");
  reserve(registry, "a", "t3", "r3");
  // One thread holds one turn; the Journey's share is three although capacity is left.
  EXPECT_EQ(refusal(registry, "a", "t1"), PiReservationRefusal::conversation_busy);
  // Journey a has three open entries and its share is 3, although one of the four global slots is
  // still free.
  EXPECT_EQ(refusal(registry, "a", "t4"), PiReservationRefusal::journey_share_full);
  EXPECT_EQ(registry.process_capacity_in_use, 3u);
  reserve(registry, "b", "t1", "r4");
  // Three entries of a and one of b fill the limit of 4, so even a Journey with no entry is
  // refused.
  EXPECT_EQ(refusal(registry, "c", "t1"), PiReservationRefusal::global_capacity_full);
  // The Journey's share is checked before the global capacity.
  EXPECT_EQ(refusal(registry, "a", "t4"), PiReservationRefusal::journey_share_full);
  EXPECT_EQ(registry.invocations.size(), 4u);

  // A finished entry no longer counts against its Journey's share.
  finish(registry, {"a", "r2"});
  // Finishing r2 takes the count from 4 to 3 but leaves its entry in the map, which therefore
  // still holds four.
  EXPECT_EQ(registry.process_capacity_in_use, 3u);
  EXPECT_TRUE(reserve_pi_invocation_slot(registry, authority("a", "t4", "r5"), {}).has_value());
  // The full map evicted the finished entry with the least key to make room.
  EXPECT_FALSE(registry.invocations.contains("a|t2"));
  // The eviction wrote r2 into the history, so a worker that releases late is not told that its
  // run is missing.
  EXPECT_EQ(release_pi_invocation_entry(registry, {"a", "r2"}), PiReleaseOutcome::already_released);
}

TEST(PiRegistry, AFinishedThreadIsReplacedAndTheOldRunReadsAsReleased) {
  PiInvocationRegistry registry;
  const auto first = reserve(registry, "a", "t1", "r1");
  finish(registry, first);
  const auto second = reserve(registry, "a", "t1", "r2");
  // The second reservation removed the first run's entry, and the history answers for it ahead of
  // the replaced flag.
  EXPECT_EQ(release_pi_invocation_entry(registry, first), PiReleaseOutcome::already_released);
  EXPECT_EQ(release_pi_invocation_entry(registry, second).error(),
            PiLookupFailure::not_ready_for_cleanup);
  finish(registry, second);
  EXPECT_EQ(release_pi_invocation_entry(registry, second), PiReleaseOutcome::released);
  EXPECT_EQ(release_pi_invocation_entry(registry, second), PiReleaseOutcome::already_released);
  EXPECT_TRUE(registry.invocations.empty());
}

TEST(PiRegistry, FourFinishedEntriesGiveWayByLeastKey) {
  PiInvocationRegistry registry;
  // "a|t" is a prefix of "a|t1" and so the least of these keys.
  for (const auto& [thread, run] :
       std::vector<std::pair<std::string, std::string>>{{"t1", "r1"}, {"t", "r2"}, {"u", "r3"}}) {
    // Each entry is finished before the next is reserved, so three of them fit in Journey a
    // without its share filling up.
    finish(registry, reserve(registry, "a", thread, run));
  }
  finish(registry, reserve(registry, "b", "t", "r4"));
  reserve(registry, "c", "t", "r5");
  EXPECT_FALSE(registry.invocations.contains("a|t"));
  // Four finished entries less the evicted one plus the new one make 4 again, while only the new
  // one uses capacity.
  EXPECT_EQ(registry.invocations.size(), 4u);
  EXPECT_EQ(registry.process_capacity_in_use, 1u);
}

// The history holds twice the limit, 8 runs. After r0 and r1 to r7 it is full, and the release of
// r8 drops r0.
TEST(PiRegistry, TheReleasedHistoryForgetsAfterEightOtherRemovals) {
  PiInvocationRegistry registry;
  const auto old = reserve(registry, "a", "t0", "r0");
  finish(registry, old);
  ASSERT_EQ(release_pi_invocation_entry(registry, old), PiReleaseOutcome::released);
  for (int i = 1; i <= 8; ++i) {
    const auto lease = reserve(registry, "b", "t", "r" + std::to_string(i));
    finish(registry, lease);
    ASSERT_TRUE(release_pi_invocation_entry(registry, lease).has_value());
  }
  // Journey a has no entry left, so a forgotten run reads as missing. The next reservation puts
  // another run under a, and the same question is then answered with replaced.
  EXPECT_EQ(release_pi_invocation_entry(registry, old).error(), PiLookupFailure::missing);
  reserve(registry, "a", "t1", "r9");
  EXPECT_EQ(release_pi_invocation_entry(registry, old).error(), PiLookupFailure::replaced);
}

TEST(PiRegistry, FinishingIsOnceAndAttachingAfterItIsRefused) {
  PiInvocationRegistry registry;
  const auto lease = reserve(registry, "a", "t1", "r1");
  // Open is not accepted as an end: the entry stays open and keeps its slot, as the count of 1
  // shows.
  EXPECT_EQ(finish_pi_invocation_entry(registry, lease, PiInvocationTerminalState::open),
            PiFinishOutcome::already_terminal);
  EXPECT_EQ(registry.process_capacity_in_use, 1u);
  EXPECT_EQ(finish_pi_invocation_entry(registry, lease, PiInvocationTerminalState::cancelled),
            PiFinishOutcome::finished);
  EXPECT_EQ(finish_pi_invocation_entry(registry, lease, PiInvocationTerminalState::completed),
            PiFinishOutcome::already_terminal);
  // The first end stands: completed came second and neither overwrote cancelled nor gave the slot
  // back twice.
  EXPECT_EQ(registry.invocations.at("a|t1").terminal, PiInvocationTerminalState::cancelled);
  EXPECT_EQ(registry.process_capacity_in_use, 0u);
  EXPECT_EQ(attach_pi_child(registry, lease, empty_child()).error(), PiLookupFailure::not_running);
  EXPECT_EQ(
      finish_pi_invocation_entry(registry, {"a", "other"}, PiInvocationTerminalState::completed),
      PiFinishOutcome::missing);
}

TEST(PiRegistry, AttachAnswersACancellationAskedBeforeTheChildExisted) {
  PiInvocationRegistry registry;
  const auto lease = reserve(registry, "a", "t1", "r1");
  (*lookup_pi_invocation(registry, lease))->cancellation = PiCancellationState::requested;
  auto attached = attach_pi_child(registry, lease, empty_child());
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(*attached, PiCancellationState::requested);
  EXPECT_TRUE(running_pi_child(registry, lease).has_value());
  // Journey a has an entry with another run, which makes r0 replaced; Journey b has no entry at
  // all, which makes r1 missing.
  EXPECT_EQ(lookup_pi_invocation(registry, {"a", "r0"}).error(), PiLookupFailure::replaced);
  EXPECT_EQ(lookup_pi_invocation(registry, {"b", "r1"}).error(), PiLookupFailure::missing);
}

TEST(PiRegistry, SnapshotsProbeChildrenOnlyWhenAsked) {
  PiInvocationRegistry registry;
  const auto lease = reserve(registry, "b", "t1", "r1");
  reserve(registry, "a", "t9", "r2");
  platform::ChildSpec spec;
  spec.program = "/bin/true";
  auto child = platform::spawn_child(spec);
  ASSERT_TRUE(child.has_value());
  auto handle = std::make_shared<PiChildHandle>(std::move(*child), false, nullptr, nullptr, false);
  ASSERT_TRUE(attach_pi_child(registry, lease, handle).has_value());
  {
    // Waiting here makes sure the process has ended before it is probed. The inner scope lets go
    // of the child's lock, as the probe would otherwise answer unknown.
    auto guard = handle->state.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->process.wait();
  }

  const auto plain = snapshot_pi_leases(registry);
  const auto probed = snapshot_pi_leases_probed(registry);
  // Journey a was reserved second but sorts first, and it has no child attached, hence absent.
  EXPECT_EQ(plain["entries"][0]["authority"]["journeyId"], "a");
  EXPECT_EQ(plain["entries"][0]["childLiveness"], "absent");
  EXPECT_EQ(plain["entries"][1]["childLiveness"], "unknown");
  EXPECT_EQ(probed["entries"][1]["childLiveness"], "exited");
  EXPECT_EQ(probed["entries"][1]["leasePhase"], "running");
  // The exit of a child gives no capacity back; that takes a finish, so both reservations still
  // count.
  EXPECT_EQ(probed["processCapacityInUse"], 2);
  EXPECT_EQ(probed["journeyWorkspaceShare"], 3);

  // A child whose lock is held elsewhere is not waited for.
  auto held = handle->state.lock();
  EXPECT_EQ(probe_pi_child_liveness(handle), PiChildLiveness::unknown);
}

TEST(PiRegistry, LiveChildrenAreOpenRunningEntriesWithAChild) {
  PiInvocationRegistry registry;
  std::vector<PiInvocationLease> leases;
  // Reserved out of order to show the sorting. The lease at index 3 is Journey c, so finishing it
  // leaves a, b and d.
  for (const char* journey : {"d", "b", "a", "c"}) {
    leases.push_back(reserve(registry, journey, "t", "r"));
    ASSERT_TRUE(attach_pi_child(registry, leases.back(), empty_child()).has_value());
  }
  finish(registry, leases[3]);
  const auto live = list_live_pi_children(registry);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].journey_id, "a");
  EXPECT_EQ(live[2].journey_id, "d");
}

TEST(PiRegistry, IdleOnlyWhenEmptyAndNotPoisoned) {
  PiProcessState state;
  EXPECT_TRUE(pi_registry_is_idle(state));
  {
    auto guard = state.registry.lock();
    ASSERT_TRUE(guard.has_value());
    // The scope ends the guard before the idle check below takes the same lock.
    finish(**guard, reserve(**guard, "a", "t", "r"));
  }
  // A finished entry waiting for release keeps the registry busy.
  EXPECT_FALSE(pi_registry_is_idle(state));
  // An exception that unwinds past a held guard poisons the lock; from then on the idle check
  // answers false without looking at the entries.
  try {
    auto guard = state.registry.lock();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(pi_registry_is_idle(state));

  CompactionState compaction;
  EXPECT_FALSE(compaction_in_flight(compaction, "a", "t"));
  (*compaction.in_flight.lock())->insert({"a", "t"});
  EXPECT_TRUE(compaction_in_flight(compaction, "a", "t"));
  try {
    auto guard = compaction.in_flight.lock();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  // Journey b was never put in the set: the answer is true only because the lock is poisoned.
  EXPECT_TRUE(compaction_in_flight(compaction, "b", "t"));
}

}  // namespace
}  // namespace tesselin::pi_runtime
