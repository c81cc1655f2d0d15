#include "pi_runtime/pi_process_event.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "pi_runtime/secret_redaction.h"
#include "platform/window_shell.h"

namespace tesselin::pi_runtime {

std::string_view to_json_name(PiProcessEventKind kind) {
  switch (kind) {
    case PiProcessEventKind::started:
      return "started";
    case PiProcessEventKind::stdout_line:
      return "stdout";
    case PiProcessEventKind::stderr_line:
      return "stderr";
    case PiProcessEventKind::error:
      return "error";
    case PiProcessEventKind::cancelled:
      return "cancelled";
    case PiProcessEventKind::done:
      return "done";
  }
  return "done";
}

nlohmann::ordered_json pi_process_event_json(const PiProcessEvent& event) {
  const bool may_quote_a_key =
      event.kind == PiProcessEventKind::stderr_line || event.kind == PiProcessEventKind::error;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["kind"] = to_json_name(event.kind);
  payload["content"] = may_quote_a_key ? redact_key_like_tokens(event.content) : event.content;
  payload["authority"] = turn_journal::turn_journal_authority_json(event.authority);
  return payload;
}

void emit_pi_process_event(platform::WindowShell& shell,
                           const turn_journal::TurnJournalAuthority& authority,
                           PiProcessEventKind kind, std::string content) {
  const PiProcessEvent event{kind, std::move(content), authority};
  try {
    shell.emit(kPiProcessEventName, pi_process_event_json(event));
  } catch (const std::exception&) {
    // Events are not retried or queued: the turn carries on as if this one arrived.
  }
}

}  // namespace tesselin::pi_runtime
