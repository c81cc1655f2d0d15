// What the outbox's checks and its reconciliation need of the application: the
// application data folder (the bound home's data folder lies below it), the check that a
// stored record was made by this build's channel, the locks, and the clock.
#pragma once

#include <filesystem>

#include "append_outbox/append_outbox_state.h"
#include "conversations/pi_session_inspection_gate.h"
#include "support/time.h"
#include "turn_journal/persistence_stripes.h"

namespace tesselin::append_outbox {

struct OutboxContext {
  std::filesystem::path app_data_root;
  conversations::RecordChannelCheck check_channel;
  OstrelAppendOutboxState& outbox;
  turn_journal::JourneyProjectionPersistenceState& stripes;
  const support::Clock& clock = support::SystemClock::instance();
};

}  // namespace tesselin::append_outbox
