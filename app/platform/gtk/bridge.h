// The page side of the bridge: the injected script, the event script and the call messages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/window_shell.h"
#include "support/result.h"

namespace tesselin::platform::gtk {

// The program's own origin; pages of any other origin get no bridge and no navigation.
inline constexpr std::string_view kOwnOrigin = "tesselin://localhost";
inline constexpr std::string_view kScheme = "tesselin";
// The script message handler the injected script posts to.
inline constexpr std::string_view kHandlerName = "tesselin";
// What a page is told when its message is not a call the bridge could have sent.
inline constexpr std::string_view kMalformedCall = "The call was not understood.";
// What a page is told when a command drops its reply unanswered.
inline constexpr std::string_view kNoAnswer = "The command ended without an answer.";

// scheme://host[:port] of an absolute URI, the scheme and host in lower case, as the
// page's origin is compared with kOwnOrigin; "null" for a URI with no host (about:blank,
// data:) and for text that is no URI.
std::string page_origin(std::string_view uri);

// The user script that defines window.__TESSELIN_IPC__ at document start: the text of
// bridge_script.js, compiled into the program by the build.
const std::string& bridge_script();

// The script that delivers one event to the page's listeners.
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload);

// Reads the JSON text the injected script posts: {"command": "...", "args": {...}} or
// {"command": "...", "bytes": "<base64>"}. The window label and origin are left to the
// caller. Error "malformed_page_call" with a context that names what was wrong.
support::Result<PageCall> parse_page_message(std::string_view text);

}  // namespace tesselin::platform::gtk
