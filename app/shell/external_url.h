// Opening a web address in the user's browser: the address check and the desktop opener.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::shell {

inline constexpr std::string_view kUnsupportedExternalUrl = "Unsupported external URL.";

// Parses `text` as a URL the way the URL Standard's parser does for an http or https
// address without a base, and answers its serialization ("HTTPS://X" becomes
// "https://x/"). White space around the text is removed first. Anything that does not
// parse, is not http or https or has no host is refused with kUnsupportedExternalUrl.
// Bracketed (IPv6) hosts are refused too: nothing we open is addressed that way.
support::Result<std::string, std::string> normalize_external_url(std::string_view text);

// The desktop opener found on this program's PATH.
std::optional<std::filesystem::path> find_desktop_opener();

// Starts `opener` with `argument` as its one argument and this program's environment,
// without waiting for it (never through a shell). Failure: the system's reason alone.
support::Result<void, std::string> start_desktop_opener(const std::filesystem::path& opener,
                                                        std::string_view argument);

// Starts `opener` with `url` as its one argument and this program's environment, without
// waiting for it. Failure: "Could not open external URL: {reason}".
support::Result<void, std::string> open_url_with_program(const std::filesystem::path& opener,
                                                         std::string_view url);

// The same with the desktop opener.
support::Result<void, std::string> open_url_with_shell(std::string_view url);

// The open_external_url command: normalize_external_url, then the opener (the desktop's
// unless `opener` names another program).
support::Result<void, std::string> open_external_url(
    std::string_view text, const std::optional<std::filesystem::path>& opener = std::nullopt);

}  // namespace tesselin::shell
