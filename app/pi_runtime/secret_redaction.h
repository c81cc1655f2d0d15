// Keys and tokens kept out of what Pi's output and command lines leave behind: the events the
// page shows and the provider failure the turn journal stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "turn_journal/records.h"

namespace tesselin::pi_runtime {

inline constexpr std::string_view kRedactedText = "[redacted]";

// True for a command-line option whose value is a secret: its name (the text before any "=")
// speaks of a key, token, secret, password or credential ("--api-key", "--auth-token").
bool is_secret_option(std::string_view argument);

// The text with every key-like token replaced by "[redacted]": the value after "Bearer" or
// "Basic", after a key, token, secret or password name followed by ":" or "=", tokens that
// begin as provider keys do ("sk-", "ghp_", "AIza", ...), and any run of 40 or more
// letters, digits, "-" and "_" that holds both a letter and a digit. The rest is unchanged.
std::string redact_key_like_tokens(std::string_view text);

// The provider-failure capture of a turn, fed one line of Pi's output with its keys redacted
// first, so no key reaches the journal.
void capture_redacted_provider_failure_line(
    std::optional<turn_journal::TurnProviderFailureEvidence>& slot, std::string_view line);

}  // namespace tesselin::pi_runtime
