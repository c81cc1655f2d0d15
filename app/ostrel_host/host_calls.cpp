/*
 * Sends requests to the one host client kept in the shared state, starting it when first needed.
 * Each request goes through with_shared_client, which takes the lock, gets or creates the client
 * and runs the request before letting go. The three home operations first turn the path into
 * checked text and wrap it in a "request" object, while the home-bound call hands its resolved
 * home to run_home_bound_ostrel_request. Failures stay typed until call_ostrel_host_on_bound_home
 * turns them into sentences.
 */
#include "ostrel_host/host_calls.h"

#include <nlohmann/json.hpp>

#include "support/unicode.h"

namespace tesselin::ostrel_host {
namespace {

using Answer = support::Result<nlohmann::json, OstrelHostError>;

// The guard lives until `body` has returned, so requests run one after another and the client
// reference stays valid throughout. `body` must not call back into a function that takes this
// lock.
template <class Body>
Answer with_shared_client(OstrelHostState& state, const OstrelHostConfig& config, Body body) {
  auto guard = state.client.lock();
  if (!guard) return std::unexpected(host_error::Protocol{"the Ostrel host lock is poisoned"});
  auto client = ensure_ostrel_host_client(**guard, config);
  if (!client) return std::unexpected(std::move(client).error());
  return body(**client);
}

// A path the host can be told about: its text must be Unicode.
support::Result<std::string, OstrelHostError> home_path_text(const std::filesystem::path& home) {
  std::string text = home.string();
  // The JSON library throws when it writes out a string that is not UTF-8, so such a path is
  // turned into an ordinary error before it gets that far.
  if (!support::is_valid_utf8(text)) {
    return std::unexpected(host_error::Protocol{"the home path is not Unicode text"});
  }
  return text;
}

}  // namespace

support::Result<OstrelHostClient*, OstrelHostError> ensure_ostrel_host_client(
    std::optional<OstrelHostClient>& client, const OstrelHostConfig& config) {
  if (!client) {
    if (!config.locate) {
      return std::unexpected(host_error::SpawnFailed{"no host runtime folder is configured"});
    }
    // The result only decides whether a client may be made; the client itself is built from
    // `config`. Creating it before this check would fill the slot and stop later calls from
    // looking again.
    auto runtime = config.locate();
    if (!runtime) return std::unexpected(host_error::SpawnFailed{runtime.error()});
    client.emplace(config);
  }
  // Points into the caller's optional, so it holds only while the slot is left alone, which means
  // under the caller's lock.
  return &*client;
}

Answer call_ostrel_host(OstrelHostState& state, const OstrelHostConfig& config,
                        const ostrel_home::BoundOstrelHome& home, std::string_view method,
                        const nlohmann::json& params) {
  return with_shared_client(state, config, [&](OstrelHostClient& client) {
    return run_home_bound_ostrel_request(client, home, method, params);
  });
}

support::Result<nlohmann::json, std::string> call_ostrel_host_on_bound_home(
    OstrelHostState& state, const OstrelHostConfig& config,
    const std::filesystem::path& app_data_root, std::string_view method,
    const nlohmann::json& params) {
  // Resolved before the lock is taken, so a missing or broken binding is answered without waiting
  // for a running request.
  auto home = ostrel_home::resolve_bound_ostrel_home(app_data_root);
  if (!home) return std::unexpected(home.error().message);
  auto answer = call_ostrel_host(state, config, *home, method, params);
  if (!answer) return std::unexpected(ostrel_host_error_text(answer.error()));
  return std::move(*answer);
}

Answer inspect_home_via_host(OstrelHostState& state, const OstrelHostConfig& config,
                             const std::filesystem::path& home) {
  auto path = home_path_text(home);
  if (!path) return std::unexpected(path.error());
  nlohmann::json params = {{"request", {{"homePath", *path}}}};
  return with_shared_client(state, config, [&](OstrelHostClient& client) {
    return client.request("inspectHomeForAdoption", params);
  });
}

Answer adopt_home_via_host(OstrelHostState& state, const OstrelHostConfig& config,
                           const std::filesystem::path& home,
                           const std::vector<std::string>& expected_pending) {
  auto path = home_path_text(home);
  if (!path) return std::unexpected(path.error());
  // Made as an array explicitly, so an empty list is sent as [] and not as null.
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& item : expected_pending) pending.push_back(item);
  nlohmann::json params = {{"request", {{"expectedPending", pending}, {"homePath", *path}}}};
  return with_shared_client(
      state, config, [&](OstrelHostClient& client) { return client.request("adoptHome", params); });
}

Answer create_marked_home_via_host(OstrelHostState& state, const OstrelHostConfig& config,
                                   const std::filesystem::path& home, std::string_view user_name) {
  auto path = home_path_text(home);
  if (!path) return std::unexpected(path.error());
  // The nested braces become objects, for example {"request": {"homePath": "/h/ana", "userName":
  // "ana"}}. The name goes out as given; only the path is checked here.
  nlohmann::json params = {{"request", {{"homePath", *path}, {"userName", user_name}}}};
  return with_shared_client(state, config, [&](OstrelHostClient& client) {
    return client.request("createMarkedHome", params);
  });
}

}  // namespace tesselin::ostrel_host
