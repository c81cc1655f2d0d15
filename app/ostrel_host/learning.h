// The periodic learning pass: its report, its host requests and the thread that runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_host/host_client.h"
#include "ostrel_host/openrouter_key_reader.h"
#include "ostrel_host/ostrel_host_state.h"
#include "support/result.h"
#include "support/time.h"

namespace tesselin::ostrel_host {

enum class LearningOutcome { learned, failed, no_key };

// "learned", "failed", "no_key".
std::string_view learning_outcome_name(LearningOutcome outcome);

// The report of one interface, and the status of a whole pass. The counts are the host's,
// and 0 whenever the outcome is not "learned".
struct OstrelLearningReport {
  // When the pass began: RFC 3339, UTC, whole seconds, "Z".
  std::string at{};
  // Only for "failed": the sentence for the user.
  std::optional<std::string> message{};
  LearningOutcome outcome = LearningOutcome::failed;
  std::uint64_t pieces = 0;
  std::uint64_t memories = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t waiting = 0;

  bool operator==(const OstrelLearningReport&) const = default;
};

inline constexpr std::string_view kLearningMethod = "learnFromConversations";
// Asked in this order, within one budget of pieces per pass.
inline constexpr std::string_view kLearningInterfaces[] = {"tesselin", "tesselin_harness"};
inline constexpr std::uint64_t kLearningPiecesPerPass = 10;
inline constexpr std::string_view kUnreadableLearningReport =
    "Ostrel answered with an unreadable report.";

// {"at","outcome","pieces","memories","failed","skipped","waiting","message"} in this order;
// "message" is null when absent.
nlohmann::ordered_json learning_report_to_json(const OstrelLearningReport& report);

// {"request": {"interface", "limit"}}, plus "apiKey" when a key is given.
nlohmann::json build_learning_request(std::string_view interface_name, std::uint64_t limit,
                                      const std::optional<std::string>& key);

// One interface's report from the host's answer: "learned" with the five counts when each
// is a non-negative JSON integer, "failed" with kUnreadableLearningReport when one is not,
// "no_key" for a rejection whose reason (not name) is "no_key", and "failed" with the
// error's sentence for any other error.
OstrelLearningReport parse_learning_report(
    std::string_view at, const support::Result<nlohmann::json, OstrelHostError>& answer);

// Asks the learning client of `state` about each interface in turn while the pieces learned
// stay below the budget and every report is "learned", then stops the client's host, so no
// learning host runs between passes. Holds the client's lock throughout; a poisoned lock
// answers Protocol, a runtime that cannot be found SpawnFailed (and leaves no client).
support::Result<std::vector<OstrelLearningReport>, OstrelHostError> call_learn_from_conversations(
    OstrelLearningState& state, const OstrelHostConfig& config, std::string_view at,
    const ostrel_home::BoundOstrelHome& home, const std::optional<std::string>& key);

// One pass about the home bound under `app_data_root`: nothing when no home is bound or the
// binding is broken (then nothing is read or started); otherwise the pass's status, which
// is the first report that did not learn, or the sums of all reports. A key that cannot be
// read fails the pass before any host is started.
std::optional<OstrelLearningReport> run_learning_pass(OstrelLearningState& state,
                                                      const OstrelHostConfig& config,
                                                      const std::filesystem::path& app_data_root,
                                                      const OpenRouterKeyReader& read_key,
                                                      const support::Clock& clock);

// Replaces the kept status; a poisoned status lock drops the new one.
void store_learning_status(OstrelLearningState& state, OstrelLearningReport report);

// The answer of the command: the kept status in its JSON form, or null when there is none or
// its lock is poisoned. Holds the lock only to copy the status.
nlohmann::ordered_json ostrel_learning_status(OstrelLearningState& state);

struct LearningSchedule {
  // Before the first cycle, and after each cycle before the next.
  std::chrono::milliseconds first_wait{60'000};
  std::chrono::milliseconds period{600'000};
};

// What a pass needs, for the thread. References must outlive the thread.
struct LearningThreadContext {
  OstrelLearningState& state;
  const OstrelHostConfig& config;
  std::filesystem::path app_data_root;
  OpenRouterKeyReader read_key;
  const support::Clock& clock;
};

// The learning thread's body: waits `first_wait`, then every cycle asks `is_idle` once and,
// when it answers true, runs a pass and keeps its status; then waits `period`. A busy cycle
// is skipped, not postponed. Returns once `stop` is requested; the waits end at once then,
// while a running pass is finished first.
void run_learning_thread(const LearningThreadContext& context, const std::function<bool()>& is_idle,
                         const LearningSchedule& schedule, std::stop_token stop);

}  // namespace tesselin::ostrel_host
