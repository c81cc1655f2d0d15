/*
 * Converts between what the page sends or receives and the program's own types. page_origin()
 * reduces a URI to the text by which origins are compared, emit_script() wraps an event and its
 * payload in a script call, and parse_page_message() turns posted JSON text into a PageCall or an
 * error. The functions share no state and need no order of calls.
 */
#include "platform/gtk/bridge.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::platform::gtk {
namespace {

// JSON text may hold U+2028 and U+2029 raw; older script parsers end a line there, so
// the text evaluated as script carries them escaped.
std::string script_safe(std::string json) {
  static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
  static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const std::string_view rest = std::string_view(json).substr(i);
    // Both separators are three UTF-8 bytes: the 2 added here and the loop's own step pass all of
    // them. JSON allows them raw just inside strings, where the escape means the same character.
    if (rest.starts_with(kLineSeparator)) {
      out += "\\u2028";
      i += 2;
    } else if (rest.starts_with(kParagraphSeparator)) {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

support::Error malformed(std::string context) {
  return support::Error{"malformed_page_call", std::move(context)};
}

}  // namespace

std::string page_origin(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  const std::string_view scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return "null";
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return "null";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information never belongs to an origin.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Cuts after the last '@', so "user@localhost" leaves "localhost". A port stays part of the
    // origin.
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "null";
  return support::to_ascii_lower(scheme) + "://" + support::to_ascii_lower(authority);
}

// The event name is written as a JSON string as well, so a quote in it is escaped and does not end
// the argument.
std::string emit_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__TESSELIN_IPC__.__emit(" +
         script_safe(support::write_json_compact(nlohmann::json(std::string(event)))) + ", " +
         script_safe(support::write_json_compact(payload)) + ");";
}

support::Result<PageCall> parse_page_message(std::string_view text) {
  // A repeated member has to be refused by this call: the parsed object holds one value per key,
  // so the loop below could not notice it.
  auto parsed = support::parse_page_json(text);
  if (!parsed) return std::unexpected(malformed("not JSON: " + parsed.error().code));
  nlohmann::json& message = *parsed;
  if (!message.is_object()) return std::unexpected(malformed("not an object"));
  PageCall call;
  for (auto& [key, value] : message.items()) {
    if (key == "command") {
      if (!value.is_string()) return std::unexpected(malformed("command is not a string"));
      call.command = value.get<std::string>();
    } else if (key == "args") {
      if (!value.is_object()) return std::unexpected(malformed("args is not an object"));
      call.args = std::move(value);
    } else if (key == "bytes") {
      if (!value.is_string()) return std::unexpected(malformed("bytes is not a string"));
      auto bytes = support::base64_decode_strict(value.get<std::string>());
      if (!bytes) return std::unexpected(malformed("bytes: " + bytes.error().context));
      call.bytes = std::move(*bytes);
      // The flag, not the size of the bytes, marks a bytes call, so an empty payload still counts
      // as one.
      call.bytes_payload = true;
    } else {
      return std::unexpected(malformed("unknown member " + key));
    }
  }
  if (!message.contains("command")) return std::unexpected(malformed("no command"));
  // Moving the args value out above left its key in place, so contains() still finds it.
  if (message.contains("args") && call.bytes_payload) {
    return std::unexpected(malformed("both args and bytes"));
  }
  return call;
}

}  // namespace tesselin::platform::gtk
