// Web addresses: the URL Standard's parser and serializer for the special schemes we meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tesselin::support {

// A parsed address, each part in the form the URL Standard serializes it.
struct ParsedUrl {
  std::string scheme;  // lower case: "http", "https", "ws", "wss" or "ftp"
  std::string username;
  std::string password;
  // A domain in lower-case ASCII (IDNA applied), a dotted IPv4 address, or a bracketed,
  // compressed IPv6 address ("[::1]"). Never empty.
  std::string host;
  std::optional<std::uint16_t> port;    // absent when none was given or it is the default
  std::string path;                     // always begins with "/"
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"
  std::string href;                     // the whole serialization
};

// Runs the URL Standard's basic URL parser on `text` with no base URL: leading and
// trailing C0 controls and spaces are dropped, tabs and line feeds removed anywhere,
// "\" read as "/", dot segments resolved, the host put through UTS 46 or the IPv4 and
// IPv6 parsers, and parts percent-encoded as the Standard encodes them. Bytes that are
// not UTF-8 read as U+FFFD.
// Errors: "url_invalid" when the Standard's parser fails on the text (context: what),
// "url_unsupported_scheme" when the text starts with a well-formed scheme other than the
// five above ("file", "mailto" ...); such an address is not parsed further.
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace tesselin::support
