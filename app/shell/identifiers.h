// Checks of the identifiers that end up inside file and folder names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::shell {

inline constexpr std::string_view kJourneyIdRefusal = "Journey id contains unsupported characters.";
inline constexpr std::string_view kPiSessionIdRefusal =
    "Pi session id contains unsupported characters.";

// The longest thread id this program mints (a Desktop Conversation's, or a Journey's own
// for a Journey id of the companion's at most 78 characters). The agent settings' keys, the
// page's and the back end's, accept a thread id this long; the page's copy of the number is
// checked against this one.
inline constexpr std::size_t kThreadIdMaxBytes = 128;

// A non-empty run of ASCII letters, digits, "-" and "_", with no length bound. Such a
// text is a plain file name: it can hold no separator, no "." or ".." and no space.
bool is_safe_identifier(std::string_view text);

// Answer an owned copy of the identifier, or the refusal sentence for the user. Callers
// build paths only from the copy, after the check.
support::Result<std::string, std::string> validate_journey_id(std::string_view id);
support::Result<std::string, std::string> validate_pi_session_id(std::string_view id);

}  // namespace tesselin::shell
