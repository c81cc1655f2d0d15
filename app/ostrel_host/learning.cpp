/*
 * Turns a timer into learning passes: run_learning_thread waits, asks whether it may work and
 * calls run_learning_pass, which resolves the bound home, reads the key and lets
 * call_learn_from_conversations put one request per interface to the host. parse_learning_report
 * makes a report of each answer, and pass_status folds the reports into the one status that is
 * kept for ostrel_learning_status. The client and the kept status have separate locks, so the
 * status can be read while a long pass holds the client.
 */
#include "ostrel_host/learning.h"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_host/host_calls.h"
#include "support/check.h"

namespace tesselin::ostrel_host {
namespace {

using Reports = std::vector<OstrelLearningReport>;

// A missing member and one that is not a non-negative integer both give nullopt. 1.0 and 1e2 parse
// as floating point and are refused although they are whole; so is 18446744073709551616, one above
// the largest uint64.
std::optional<std::uint64_t> count_member(const nlohmann::json& answer, const char* name) {
  const auto member = answer.find(name);
  if (member == answer.end()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  // The parser stores non-negative literals as unsigned, so a value gets here only when negative
  // or built from a signed type. Without the sign test, -1 would become 18446744073709551615 in
  // the cast.
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  }
  return std::nullopt;
}

// The outcome and the zero counts come from the struct's defaults.
OstrelLearningReport failed_report(std::string_view at, std::string message) {
  return OstrelLearningReport{.at = std::string(at), .message = std::move(message)};
}

// The counts are the host's to give; one that would wrap is held at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against max - b because a + b would wrap before it could be compared.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t pieces_so_far(const Reports& reports) {
  std::uint64_t sum = 0;
  for (const auto& report : reports) sum = saturating_add(sum, report.pieces);
  return sum;
}

// Reports are in the order asked. Pieces of 4 and 5 give 9; if the second report failed, it is
// returned whole and the 4 is dropped.
OstrelLearningReport pass_status(std::string_view at, const Reports& reports) {
  OstrelLearningReport status{.at = std::string(at), .outcome = LearningOutcome::learned};
  for (const auto& report : reports) {
    // The first interface that did not learn speaks for the pass, with its own counts.
    if (report.outcome != LearningOutcome::learned) return report;
    status.pieces = saturating_add(status.pieces, report.pieces);
    status.memories = saturating_add(status.memories, report.memories);
    status.failed = saturating_add(status.failed, report.failed);
    status.skipped = saturating_add(status.skipped, report.skipped);
    status.waiting = saturating_add(status.waiting, report.waiting);
  }
  return status;
}

// Interruptible waits: a stop request ends them at once.
bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds how_long) {
  // Local, since nobody notifies it: the predicate is never true, so only the stop token or the
  // timeout ends the wait, and a spurious wakeup goes back to waiting.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, how_long, [] { return false; });
  // wait_for returns the predicate's value, false in both cases, so the token must tell them
  // apart.
  return !stop.stop_requested();
}

}  // namespace

std::string_view learning_outcome_name(LearningOutcome outcome) {
  switch (outcome) {
    case LearningOutcome::learned:
      return "learned";
    case LearningOutcome::failed:
      return "failed";
    case LearningOutcome::no_key:
      return "no_key";
  }
  support::panic("unknown learning outcome");
}

nlohmann::ordered_json learning_report_to_json(const OstrelLearningReport& report) {
  // ordered_json keeps the order of insertion, where plain json sorts its keys; moving an
  // assignment below changes the output.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["at"] = report.at;
  json["outcome"] = learning_outcome_name(report.outcome);
  json["pieces"] = report.pieces;
  json["memories"] = report.memories;
  json["failed"] = report.failed;
  json["skipped"] = report.skipped;
  json["waiting"] = report.waiting;
  json["message"] = report.message ? nlohmann::ordered_json(*report.message) : nullptr;
  return json;
}

nlohmann::json build_learning_request(std::string_view interface_name, std::uint64_t limit,
                                      const std::optional<std::string>& key) {
  nlohmann::json params = {{"request", {{"interface", interface_name}, {"limit", limit}}}};
  // Without a key the member is left out and the host is still asked; its refusal is what becomes
  // "no_key".
  if (key) params["apiKey"] = *key;
  return params;
}

OstrelLearningReport parse_learning_report(
    std::string_view at, const support::Result<nlohmann::json, OstrelHostError>& answer) {
  if (!answer) {
    const auto* rejected = std::get_if<host_error::Rejected>(&answer.error());
    if (rejected != nullptr && rejected->reason == "no_key") {
      return OstrelLearningReport{.at = std::string(at), .outcome = LearningOutcome::no_key};
    }
    return failed_report(at, ostrel_host_error_text(answer.error()));
  }
  if (!answer->is_object()) return failed_report(at, std::string(kUnreadableLearningReport));
  const auto pieces = count_member(*answer, "pieces");
  const auto memories = count_member(*answer, "memories");
  const auto failed = count_member(*answer, "failed");
  const auto skipped = count_member(*answer, "skipped");
  const auto waiting = count_member(*answer, "waiting");
  // All or nothing: {"pieces":1} is unreadable as a whole, so no partial counts reach a status.
  // Other members are ignored.
  if (!pieces || !memories || !failed || !skipped || !waiting) {
    return failed_report(at, std::string(kUnreadableLearningReport));
  }
  return OstrelLearningReport{.at = std::string(at),
                              .outcome = LearningOutcome::learned,
                              .pieces = *pieces,
                              .memories = *memories,
                              .failed = *failed,
                              .skipped = *skipped,
                              .waiting = *waiting};
}

support::Result<Reports, OstrelHostError> call_learn_from_conversations(
    OstrelLearningState& state, const OstrelHostConfig& config, std::string_view at,
    const ostrel_home::BoundOstrelHome& home, const std::optional<std::string>& key) {
  // Declared before stop_host and so released after it: the host is stopped while the lock is
  // still held.
  auto guard = state.client.lock();
  if (!guard) return std::unexpected(host_error::Protocol{"the Ostrel host lock is poisoned"});
  auto client = ensure_ostrel_host_client(**guard, config);
  if (!client) return std::unexpected(std::move(client).error());
  // However the asking ends, no learning host may stay running until the next pass.
  struct StopHost {
    OstrelHostClient& client;
    ~StopHost() { stop_ostrel_host(client); }
  } stop_host{**client};
  Reports reports;
  for (std::string_view interface_name : kLearningInterfaces) {
    const std::uint64_t learned = pieces_so_far(reports);
    // Also guards the subtraction below: a host that reports 11 pieces for a limit of 10 would
    // make it wrap. After 4 pieces the next limit is 6.
    if (learned >= kLearningPiecesPerPass) break;
    const auto params =
        build_learning_request(interface_name, kLearningPiecesPerPass - learned, key);
    reports.push_back(parse_learning_report(
        at, run_home_bound_ostrel_request(**client, home, kLearningMethod, params)));
    // Keeps a report that did not learn last in the list.
    if (reports.back().outcome != LearningOutcome::learned) break;
  }
  return reports;
}

std::optional<OstrelLearningReport> run_learning_pass(OstrelLearningState& state,
                                                      const OstrelHostConfig& config,
                                                      const std::filesystem::path& app_data_root,
                                                      const OpenRouterKeyReader& read_key,
                                                      const support::Clock& clock) {
  TESSELIN_CHECK(static_cast<bool>(read_key));
  auto home = ostrel_home::resolve_bound_ostrel_home(app_data_root);
  if (!home) return std::nullopt;
  // Taken once, before the key is read, and shared by every report of the pass.
  const std::string at = support::format_rfc3339_seconds(clock.now());
  auto key = read_key();
  // Only a failed read ends here. A successful read may still hold no key, and the pass goes on
  // with that.
  if (!key) {
    return failed_report(at, "The OpenRouter key could not be read (" + key.error() + ").");
  }
  auto reports = call_learn_from_conversations(state, config, at, *home, *key);
  // Goes through the parser's error branch, so a failure to lock or start is worded like a failed
  // request.
  if (!reports) return parse_learning_report(at, std::unexpected(reports.error()));
  return pass_status(at, *reports);
}

// Swaps in a new immutable report, so a reader that copied the old pointer keeps a whole report.
void store_learning_status(OstrelLearningState& state, OstrelLearningReport report) {
  auto guard = state.status.lock();
  if (!guard) return;
  **guard = std::make_shared<const OstrelLearningReport>(std::move(report));
}

nlohmann::ordered_json ostrel_learning_status(OstrelLearningState& state) {
  std::shared_ptr<const OstrelLearningReport> status;
  {
    auto guard = state.status.lock();
    if (!guard) return nullptr;
    status = **guard;
  }
  if (!status) return nullptr;
  return learning_report_to_json(*status);
}

void run_learning_thread(const LearningThreadContext& context, const std::function<bool()>& is_idle,
                         const LearningSchedule& schedule, std::stop_token stop) {
  TESSELIN_CHECK(static_cast<bool>(is_idle));
  if (!wait_unless_stopped(stop, schedule.first_wait)) return;
  for (;;) {
    if (is_idle()) {
      auto status = run_learning_pass(context.state, context.config, context.app_data_root,
                                      context.read_key, context.clock);
      // A pass that found no usable home leaves the earlier status in place.
      if (status) store_learning_status(context.state, std::move(*status));
    }
    // Counted from the end of the pass, so passes never overlap and a long one moves the next
    // cycle back.
    if (!wait_unless_stopped(stop, schedule.period)) return;
  }
}

}  // namespace tesselin::ostrel_host
