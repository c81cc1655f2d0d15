/*
 * Sends an append request to the host of the bound home and turns each way it can fail into one of
 * three codes plus a diagnostic text. The home is resolved first and its failure returned
 * directly; errors of the call itself go through the mapping function, which tests can also use
 * alone.
 */
#include "ostrel_host/append_delivery.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel_home/home_binding.h"

namespace tesselin::ostrel_host {

namespace {

constexpr const char* kHomeUnavailable = "ostrel_append_home_unavailable";
constexpr const char* kTimedOut = "ostrel_append_timed_out";
constexpr const char* kProcessFailed = "ostrel_append_process_failed";

}  // namespace

AppendHostFailure append_host_failure(const OstrelHostError& error) {
  // The lambda captures the whole error because the debug rendering takes the variant, not the
  // single kind being visited. Kinds without a branch of their own end as a process failure.
  return std::visit(
      [&](const auto& kind) -> AppendHostFailure {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, host_error::HomeNotMarked>) {
          return {kHomeUnavailable, kind.text};
        } else if constexpr (std::is_same_v<Kind, host_error::TimedOut>) {
          return {kTimedOut, kind.stderr_tail};
        } else if constexpr (std::is_same_v<Kind, host_error::HostExited>) {
          return {kProcessFailed, kind.stderr_tail};
        } else if constexpr (std::is_same_v<Kind, host_error::Rejected>) {
          // A home that lost its marker or needs updating is the home's state, not the host's.
          if (kind.name == "HomeNotMarkedError" || kind.name == "DatabaseNotCurrentError") {
            // Only the name and reason are kept, giving for example "HomeNotMarkedError:
            // not_marked".
            return {kHomeUnavailable, kind.name + ": " + kind.reason};
          }
          return {kProcessFailed, debug_ostrel_host_error(error)};
        } else {
          return {kProcessFailed, debug_ostrel_host_error(error)};
        }
      },
      error);
}

support::Result<nlohmann::json, AppendHostFailure> append_messages_via_host(
    const HostAccess& host, const nlohmann::json& request) {
  auto home = ostrel_home::resolve_bound_ostrel_home(host.app_data_root);
  // Returning here means that no host call is made without a home.
  if (!home) return std::unexpected(AppendHostFailure{kHomeUnavailable, home.error().message});
  auto answer = call_ostrel_host(host.state, host.config, *home, "appendConversationMessages",
                                 nlohmann::json{{"request", request}});
  if (!answer) return std::unexpected(append_host_failure(answer.error()));
  return std::move(*answer);
}

}  // namespace tesselin::ostrel_host
