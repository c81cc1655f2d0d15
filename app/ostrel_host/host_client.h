// The client of the companion host runtime: one child speaking JSON lines, its failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"

namespace tesselin::ostrel_host {

// The kinds of failure of one host request, as every caller of the host sees them.
namespace host_error {
// The failure limit is reached; nothing was tried.
struct Unavailable {
  std::uint32_t failures = 0;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// The host could not be started, or its runtime folder was not found or not valid.
struct SpawnFailed {
  std::string text;
  friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
// The host started but its ready line was missing or wrong.
struct HandshakeRefused {
  std::string text;
  friend bool operator==(const HandshakeRefused&, const HandshakeRefused&) = default;
};
struct TimedOut {
  std::string method;
  std::string stderr_tail;
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
// The host's output ended, or a request could not be written.
struct HostExited {
  std::string stderr_tail;
  friend bool operator==(const HostExited&, const HostExited&) = default;
};
// The exchange broke the protocol, or a request was refused before it was sent.
struct Protocol {
  std::string text;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
// The bound home lost its marker or now carries another home's.
struct HomeNotMarked {
  std::string text;
  friend bool operator==(const HomeNotMarked&, const HomeNotMarked&) = default;
};
// The host answered with ok false.
struct Rejected {
  std::string name;
  std::string reason;
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
}  // namespace host_error

using OstrelHostError =
    std::variant<host_error::Unavailable, host_error::SpawnFailed, host_error::HandshakeRefused,
                 host_error::TimedOut, host_error::HostExited, host_error::Protocol,
                 host_error::HomeNotMarked, host_error::Rejected>;

// The variant name and its data with every text quoted and escaped, for failure
// records: `Unavailable { failures: 3 }`, `Protocol("...")`.
std::string debug_ostrel_host_error(const OstrelHostError& error);

// The sentence the user sees. Stderr tails and a rejection's message never appear in it.
std::string ostrel_host_error_text(const OstrelHostError& error);

// Finds and checks the runtime folder; the error is the user sentence. The client asks
// it again before every start of a child, so a runtime replaced while the program runs
// is never launched unchecked.
using HostRuntimeLocator = std::function<support::Result<ostrel_home::HostRuntime, std::string>()>;

// How hosts are launched and how long each request may take. Production uses
// ostrel_host_config; tests shorten the times.
struct OstrelHostConfig {
  HostRuntimeLocator locate;
  // Slept before a start after 1, 2, 3+ consecutive failures.
  std::vector<std::chrono::milliseconds> restart_backoff{std::chrono::milliseconds(250),
                                                         std::chrono::milliseconds(1'000),
                                                         std::chrono::milliseconds(3'000)};
  std::chrono::milliseconds handshake_deadline{10'000};
  std::chrono::milliseconds default_request_deadline{15'000};
  // Exact, case-sensitive method names with a deadline of their own.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> method_deadlines;
  std::uint32_t failure_limit = 3;
  // How long a stopped host may take to leave on its own before it is killed, and how
  // long a killed one is waited for.
  std::chrono::milliseconds exit_grace{500};
  // "NAME=value" entries added to the host's otherwise empty environment at each start. The
  // host takes its test modes from its environment only, so only tests set this.
  std::function<std::vector<std::string>()> test_environment;

  std::chrono::milliseconds deadline_for(std::string_view method) const;
};

// The production settings with the given locator.
OstrelHostConfig ostrel_host_config(HostRuntimeLocator locate);
// The production settings for the runtime beside the program.
OstrelHostConfig ostrel_host_config(const std::filesystem::path& program_folder);

// Owns at most one running host child. Holds no lock: its owner keeps it behind a
// mutex for the whole of each request. Destroying it kills a running child.
class OstrelHostClient {
 public:
  explicit OstrelHostClient(OstrelHostConfig config);
  OstrelHostClient(OstrelHostClient&&) noexcept;
  OstrelHostClient& operator=(OstrelHostClient&&) noexcept;
  OstrelHostClient(const OstrelHostClient&) = delete;
  OstrelHostClient& operator=(const OstrelHostClient&) = delete;
  ~OstrelHostClient();

  // Starts a host when none runs, sends one request and waits for its reply. Answers
  // the reply's "result" (null when absent).
  support::Result<nlohmann::json, OstrelHostError> request(std::string_view method,
                                                           const nlohmann::json& params);

  // Closes the host's input, lets it leave within the grace, then kills what is left.
  // The failure count and the request ids are kept.
  void stop();

  const OstrelHostConfig& config() const;
  std::uint64_t next_request_id() const;
  std::uint32_t failure_count() const;
  // The running child's process id, if one runs.
  std::optional<std::int64_t> host_process_id() const;
  // How many children this client has launched.
  std::uint64_t launch_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

support::Result<nlohmann::json, OstrelHostError> run_ostrel_host_request(
    OstrelHostClient& client, std::string_view method, const nlohmann::json& params);

void stop_ostrel_host(OstrelHostClient& client);

// The form of every request about the bound home: refuses "createMarkedHome" and
// params that are not an object, reads the home's marker again (ostrel_home::read_home_marker),
// then sends with "dbPath" set to the home's database (replacing the caller's). The
// refusals start no child and leave the failure count alone.
support::Result<nlohmann::json, OstrelHostError> run_home_bound_ostrel_request(
    OstrelHostClient& client, const ostrel_home::BoundOstrelHome& home, std::string_view method,
    const nlohmann::json& params);

}  // namespace tesselin::ostrel_host
