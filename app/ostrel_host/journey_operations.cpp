/*
 * Sends Journey requests to the host of the bound home and turns failures into sentences for the
 * user. The checked call resolves the home binding, wraps the request, asks the host and records
 * whether a failed change may still have happened; the plain call runs the same path and keeps
 * just the sentence. Refusals carrying the Journey error name are looked up by reason, and other
 * errors use the client's general text.
 */
#include "ostrel_host/journey_operations.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"

namespace tesselin::ostrel_host {
namespace {

// A single pass over the input, so inserted text is not scanned again. That is what lets "," be
// replaced by ", " without looping.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct ReasonText {
  std::string_view reason;
  std::string_view text;
};

// Matched by whole, exact code. Reasons that carry a list after a colon are handled in reason_text
// before this table is searched.
constexpr ReasonText kReasonTexts[] = {
    {"invalid_name", "Journey name is invalid."},
    {"invalid_path",
     "Project path must be an existing folder, given as a full path, and not a link."},
    {"backup_failed", "Ostrel could not take a backup it could verify, so it deleted nothing."},
    {"invalid_status", "Journey status must be active, paused, completed or planned."},
    {"unknown_parent", "The selected parent Journey no longer exists."},
    {"invalid_parent", "A Journey cannot be moved under itself or one of its own Journeys."},
    {"journey_changed", "Journeys changed in Ostrel. Reload the tree and try again."},
    {"unknown_journey", "Journey no longer exists in Ostrel."},
    {"invalid_position", "Journey position is invalid for the selected parent."},
    {"invalid_description", "Journey description must be 20 to 4,000 characters."},
    {"invalid_or_duplicate_slug", "Journey slug is invalid or already exists."},
};

// Prefixes include their colon, so "journey_has_children" without one falls through to the general
// sentence. The part after the colon may be empty, which leaves "first: ." in the message.
std::string reason_text(std::string_view reason) {
  constexpr std::string_view kChildren = "journey_has_children:";
  constexpr std::string_view kExtension = "extension_rows_held:";
  constexpr std::string_view kNotEmpty = "journey_not_empty:";
  if (reason.starts_with(kChildren)) {
    return "Move or delete its child Journeys first: " +
           space_after_commas(reason.substr(kChildren.size())) + ".";
  }
  if (reason.starts_with(kExtension)) {
    return "An extension's table " + std::string(reason.substr(kExtension.size())) +
           " still points at this Journey, so Ostrel deleted nothing.";
  }
  if (reason.starts_with(kNotEmpty)) {
    // Underscores become spaces here only, so "runtime_sessions,memories" reads "runtime sessions,
    // memories". Child slugs and table names above keep theirs because they are identifiers.
    const std::string list = replace_all(reason.substr(kNotEmpty.size()), '_', " ");
    return "Journey cannot be deleted because protected records remain: " +
           space_after_commas(list) + ".";
  }
  for (const auto& [code, text] : kReasonTexts) {
    if (reason == code) return std::string(text);
  }
  return "Ostrel refused the Journey change.";
}

}  // namespace

std::string space_after_commas(std::string_view text) { return replace_all(text, ',', ", "); }

bool has_key_outside(const nlohmann::json& object,
                     std::initializer_list<std::string_view> allowed) {
  // A value that is not an object has no keys and yields false, so callers must check the type
  // separately.
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return true;
  }
  return false;
}

std::string journey_rejection_message(const OstrelHostError& error) {
  const auto* rejected = std::get_if<host_error::Rejected>(&error);
  // The reason codes have this meaning only under the Journey error name; the same code under
  // another name gets the general text.
  if (rejected == nullptr || rejected->name != kJourneyRefusalName) {
    return ostrel_host_error_text(error);
  }
  return reason_text(rejected->reason);
}

support::Result<nlohmann::json, JourneyCallFailure> call_ostrel_journey_operation_checked(
    const HostAccess& host, std::string_view method, const nlohmann::json& request) {
  auto home = ostrel_home::resolve_bound_ostrel_home(host.app_data_root);
  // The host was not asked yet, so the outcome is certain: nothing changed.
  if (!home) return std::unexpected(JourneyCallFailure{std::move(home.error().message), false});
  // The wrapper keeps params an object even when the request is an array or another JSON value.
  const nlohmann::json params = {{"request", request}};
  auto answer = call_ostrel_host(host.state, host.config, *home, method, params);
  if (!answer) {
    const OstrelHostError& error = answer.error();
    // The request may have reached the host and done its work before the failure.
    const bool uncertain = std::holds_alternative<host_error::TimedOut>(error) ||
                           std::holds_alternative<host_error::HostExited>(error) ||
                           std::holds_alternative<host_error::Protocol>(error);
    return std::unexpected(JourneyCallFailure{journey_rejection_message(error), uncertain});
  }
  return std::move(*answer);
}

support::Result<nlohmann::json, std::string> call_ostrel_journey_operation(
    const HostAccess& host, std::string_view method, const nlohmann::json& request) {
  auto answer = call_ostrel_journey_operation_checked(host, method, request);
  // Drops the uncertainty flag; callers that may retry a change need the checked form.
  if (!answer) return std::unexpected(std::move(answer).error().text);
  return std::move(*answer);
}

}  // namespace tesselin::ostrel_host
