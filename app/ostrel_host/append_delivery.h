// The companion's "appendConversationMessages" as the append outbox's delivery needs it:
// one call on the bound home, with every failure already turned into the delivery's code
// and the diagnostic its failure record keeps.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ostrel_host/host_calls.h"
#include "ostrel_host/host_client.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

struct AppendHostFailure {
  std::string code;
  std::string diagnostic;
  friend bool operator==(const AppendHostFailure&, const AppendHostFailure&) = default;
};

// The delivery's code and diagnostic for a failed host call.
AppendHostFailure append_host_failure(const OstrelHostError& error);

// Resolves the bound home and sends {"request": ...}; an unresolvable home is
// "ostrel_append_home_unavailable" with the resolver's text, and nothing is started.
support::Result<nlohmann::json, AppendHostFailure> append_messages_via_host(
    const HostAccess& host, const nlohmann::json& request);

}  // namespace tesselin::ostrel_host
