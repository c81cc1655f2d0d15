// Requests to the shared host client: the home-bound call and the three home operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/host_client.h"
#include "ostrel_host/ostrel_host_state.h"
#include "support/result.h"

namespace tesselin::ostrel_host {

// Every call takes the state's lock for the whole request. The first call that finds
// the runtime (config.locate) creates the client from `config`; a call that does not
// find it answers SpawnFailed and leaves no client, so the next call looks again. A
// poisoned lock answers Protocol("the Ostrel host lock is poisoned") for good.

// The client in `client`, made from `config` once the runtime is found; a runtime that is
// not found answers SpawnFailed and leaves the slot empty, so the next call looks again.
// The caller holds the lock that guards the slot.
support::Result<OstrelHostClient*, OstrelHostError> ensure_ostrel_host_client(
    std::optional<OstrelHostClient>& client, const OstrelHostConfig& config);

// One request about the bound home (see run_home_bound_ostrel_request).
support::Result<nlohmann::json, OstrelHostError> call_ostrel_host(
    OstrelHostState& state, const OstrelHostConfig& config,
    const ostrel_home::BoundOstrelHome& home, std::string_view method,
    const nlohmann::json& params);

// Resolves the home bound under `app_data_root` (the window shell's application data
// folder), then call_ostrel_host; a failure is the sentence for the user. With no home
// bound, or a broken binding, nothing is sent and no host is started.
support::Result<nlohmann::json, std::string> call_ostrel_host_on_bound_home(
    OstrelHostState& state, const OstrelHostConfig& config,
    const std::filesystem::path& app_data_root, std::string_view method,
    const nlohmann::json& params);

// What a caller needs to ask the host about the home bound under an application data
// folder: the shared client's state and how it is started. A plain bundle of references
// and a path; it must not outlive the state and the config.
struct HostAccess {
  OstrelHostState& state;
  const OstrelHostConfig& config;
  std::filesystem::path app_data_root;
};

inline support::Result<nlohmann::json, std::string> call_ostrel_host_on_bound_home(
    const HostAccess& host, std::string_view method, const nlohmann::json& params) {
  return call_ostrel_host_on_bound_home(host.state, host.config, host.app_data_root, method,
                                        params);
}

// "inspectHomeForAdoption" {"request": {"homePath"}}; no marker is read, no dbPath sent.
support::Result<nlohmann::json, OstrelHostError> inspect_home_via_host(
    OstrelHostState& state, const OstrelHostConfig& config, const std::filesystem::path& home);

// "adoptHome" {"request": {"expectedPending", "homePath"}}.
support::Result<nlohmann::json, OstrelHostError> adopt_home_via_host(
    OstrelHostState& state, const OstrelHostConfig& config, const std::filesystem::path& home,
    const std::vector<std::string>& expected_pending);

// "createMarkedHome" {"request": {"homePath", "userName"}}.
support::Result<nlohmann::json, OstrelHostError> create_marked_home_via_host(
    OstrelHostState& state, const OstrelHostConfig& config, const std::filesystem::path& home,
    std::string_view user_name);

}  // namespace tesselin::ostrel_host
