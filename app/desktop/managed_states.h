// Every state the commands, hooks and threads share, made once at start-up.
#pragma once

#include "append_outbox/append_outbox_state.h"
#include "desktop/desktop_quit_state.h"
#include "desktop/window_geometry.h"
#include "journeys/journey_provisioning_state.h"
#include "ostrel_host/ostrel_host_state.h"
#include "pi_runtime/compaction_state.h"
#include "pi_runtime/pi_process_state.h"
#include "platform/poisonable_mutex.h"
#include "turn_journal/persistence_stripes.h"
#include "updater/updater_state.h"

namespace tesselin::desktop {

// Members are made in declaration order, which is the order the states are registered
// in; commands receive the aggregate by reference. One instance per process.
struct ManagedStates {
  pi_runtime::PiProcessState pi_process;
  DesktopQuitState desktop_quit;
  pi_runtime::CompactionState compaction;
  journeys::JourneyProvisioningState journey_provisioning;
  turn_journal::JourneyProjectionPersistenceState projection_persistence;
  append_outbox::OstrelAppendOutboxState append_outbox;
  ostrel_host::OstrelHostState ostrel_host;
  ostrel_host::OstrelLearningState ostrel_learning;
  WindowGeometryState window_geometry;
  // The self-update's offer, its one install at a time and the restart asked for.
  updater::UpdaterState updater;

  // The process-wide lock of the commands that must not overlap; taken before any
  // state's own lock.
  platform::PoisonableMutex<> desktop_command_lock;

  ManagedStates() = default;
  ManagedStates(const ManagedStates&) = delete;
  ManagedStates& operator=(const ManagedStates&) = delete;
};

// A command that finds the lock poisoned by an earlier panic takes it over as it is.
inline platform::PoisonableMutex<>::Guard take_desktop_command_lock(ManagedStates& states) {
  return states.desktop_command_lock.lock_taking_over();
}

}  // namespace tesselin::desktop
