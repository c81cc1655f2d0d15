#include "pi_runtime/pi_process_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tesselin::pi_runtime {
namespace {

PiInvocationEntry running(std::string journey, std::string run) {
  PiInvocationEntry entry;
  entry.journey_id = std::move(journey);
  entry.run_id = std::move(run);
  entry.phase = PiLeasePhase::running;
  entry.child = std::make_shared<PiChild>();
  return entry;
}

TEST(PiProcessState, StartsEmptyWithALimitOfFour) {
  PiProcessState state;
  auto guard = state.registry.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE((*guard)->entries.empty());
  EXPECT_TRUE((*guard)->released.empty());
  EXPECT_EQ((*guard)->global_limit, 4u);
  EXPECT_EQ((*guard)->capacity_count, 0u);
}

TEST(PiProcessState, LiveChildrenAreRunningWithAChildSortedAndCut) {
  PiInvocationRegistry registry;
  registry.entries["i1"] = running("b", "r2");
  registry.entries["i2"] = running("a", "r9");
  registry.entries["i3"] = running("b", "r1");
  registry.entries["i4"] = running("c", "r1");
  registry.entries["i5"] = running("d", "r1");
  auto reserved = running("a", "r0");
  reserved.phase = PiLeasePhase::reserved;
  registry.entries["i6"] = reserved;
  auto ended = running("a", "r1");
  ended.has_terminal_outcome = true;
  registry.entries["i7"] = ended;
  auto childless = running("a", "r2");
  childless.child.reset();
  registry.entries["i8"] = childless;

  const auto live = list_live_pi_children(registry);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0].journey_id + "/" + live[0].run_id, "a/r9");
  EXPECT_EQ(live[1].journey_id + "/" + live[1].run_id, "b/r1");
  EXPECT_EQ(live[2].journey_id + "/" + live[2].run_id, "b/r2");
  EXPECT_EQ(live[3].journey_id + "/" + live[3].run_id, "c/r1");
  EXPECT_EQ(live[0].child, registry.entries["i2"].child);
}

TEST(PiProcessState, IdleOnlyWhenEmptyAndNotPoisoned) {
  PiProcessState state;
  EXPECT_TRUE(pi_registry_is_idle(state));
  {
    auto guard = state.registry.lock();
    ASSERT_TRUE(guard.has_value());
    PiInvocationEntry reserved;
    (*guard)->entries["i1"] = reserved;
  }
  EXPECT_FALSE(pi_registry_is_idle(state));

  PiProcessState poisoned;
  try {
    auto guard = poisoned.registry.lock();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(pi_registry_is_idle(poisoned));
}

TEST(PiProcessState, KillOfAPoisonedChildIsRefused) {
  auto child = std::make_shared<PiChild>();
  try {
    auto guard = child->lock();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  auto killed = kill_pi_child(child);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().code, "pi_child_unavailable");
}

}  // namespace
}  // namespace tesselin::pi_runtime
