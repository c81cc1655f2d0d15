// The page's three turn journal commands, as functions of their read arguments and states.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"
#include "turn_journal/run_journal.h"

namespace tesselin::turn_journal {

// One registered Pi invocation as the interrupt command sees it: enough to tell whether the
// Journey is busy.
struct ActiveInvocationSnapshot {
  std::string journey_id;
  std::string thread_id;
};

// What the journal asks of the subsystems around it. Each is filled in by the application;
// the journal never holds their locks across its own.
struct TurnJournalServices {
  // The registered invocations, or none when the registry cannot be trusted (its lock was
  // poisoned).
  std::function<std::optional<std::vector<ActiveInvocationSnapshot>>()> active_invocations;
  // The dedicated conversation's staged turn still belongs to this run; the failure is the
  // sentence for the user.
  std::function<support::Result<void, std::string>(const RunAuthority&)> verify_staged_turn;
  // The append outbox still holds the run's delivery item.
  std::function<support::Result<void, std::string>(const RunAuthority&, std::string_view item_id,
                                                   std::string_view conversation_id)>
      verify_outbox_item;
};

// The callers hold the desktop command lock; failures are the texts of
// turn_journal_error_text or of the services' checks.
//
// The whole journal document (empty when the Journey has no file); writes nothing.
support::Result<nlohmann::ordered_json, std::string> list_turn_journal(
    const TurnJournalAccess& access, std::string_view journey_id);

// One transition on behalf of a run, after the run's standing outside the journal is
// checked: the outbox item for a settle, the staged turn for anything else.
support::Result<nlohmann::ordered_json, std::string> transition_turn_journal(
    const TurnJournalAccess& access, const TurnJournalServices& services, const RunAuthority& run,
    const TurnTransitionRequest& request);

// Interrupts a turn left by a generation that is no longer the thread's.
// "turn_journal_inactive_thread_unavailable" / "..._thread_invalid": the thread record
// cannot be read or has no whole, non-negative "activeGeneration";
// "..._generation_stale": the caller's generation is not the thread's (checked before the
// journal is read); "..._occupancy_unavailable": the registry cannot be trusted.
support::Result<nlohmann::ordered_json, std::string> interrupt_inactive_turn_journal(
    const TurnJournalAccess& access, const TurnJournalServices& services,
    const TurnJournalAuthority& authority, std::uint64_t expected_revision,
    std::uint64_t active_generation);

// <home data folder>/journey-threads/<journeyId>.json; the refused id's sentence, or
// "Could not resolve app data directory: " and the cause.
support::Result<std::filesystem::path, std::string> journey_thread_path(
    const std::filesystem::path& app_data_root, std::string_view journey_id);

}  // namespace tesselin::turn_journal
