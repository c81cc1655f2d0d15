#include "shell/identifiers.h"

#include <algorithm>

namespace tesselin::shell {

namespace {

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

support::Result<std::string, std::string> validate(std::string_view id, std::string_view refusal) {
  if (!is_safe_identifier(id)) return std::unexpected(std::string(refusal));
  return std::string(id);
}

}  // namespace

// Every byte of a non-ASCII character is at or above 0x80, so a byte-wise walk refuses
// such a character exactly as a walk over the decoded scalars would.
bool is_safe_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_identifier_byte);
}

support::Result<std::string, std::string> validate_journey_id(std::string_view id) {
  return validate(id, kJourneyIdRefusal);
}

support::Result<std::string, std::string> validate_pi_session_id(std::string_view id) {
  return validate(id, kPiSessionIdRefusal);
}

}  // namespace tesselin::shell
