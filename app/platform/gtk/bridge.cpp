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
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "null";
  return support::to_ascii_lower(scheme) + "://" + support::to_ascii_lower(authority);
}

const std::string& bridge_script() {
  // Everything the page could replace later (JSON, Promise, the handler) is taken once,
  // here, before any of the page's own script runs.
  static const std::string kScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TESSELIN_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.tesselin : undefined;
  const post = channel ? channel.postMessage.bind(channel) : undefined;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseType = Promise;
  const ErrorType = Error;
  const fromCharCode = String.fromCharCode;
  const encode = btoa;
  const listeners = new Map();
  let nextId = 1;
  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return encode(text);
  };
  const asError = (reason) => {
    if (reason instanceof ErrorType) return reason;
    if (reason && typeof reason.message === 'string') return new ErrorType(reason.message);
    return new ErrorType(String(reason));
  };
  const invoke = (command, args) => new PromiseType((resolve, reject) => {
    if (typeof command !== 'string') {
      reject(new ErrorType('A command name is a string.'));
      return;
    }
    if (post === undefined) {
      reject(new ErrorType('The bridge to the program is not available.'));
      return;
    }
    let text;
    try {
      if (args instanceof Uint8Array) {
        text = stringify({command, bytes: toBase64(args)});
      } else if (args === undefined || args === null) {
        text = stringify({command});
      } else if (typeof args === 'object' && !Array.isArray(args)) {
        text = stringify({command, args});
      } else {
        reject(new ErrorType('Command arguments are an object or a Uint8Array.'));
        return;
      }
    } catch (error) {
      reject(asError(error));
      return;
    }
    post(text).then((answer) => {
      let value;
      try {
        value = parse(answer);
      } catch (error) {
        reject(new ErrorType('The program answered something that is not JSON.'));
        return;
      }
      resolve(value);
    }, (reason) => reject(asError(reason)));
  });
  const listen = (event, handler) => {
    if (typeof event !== 'string') throw new TypeError('An event name is a string.');
    if (typeof handler !== 'function') throw new TypeError('A listener is a function.');
    const id = nextId++;
    listeners.set(id, {event, handler});
    return id;
  };
  const unlisten = (id) => {
    listeners.delete(id);
  };
  const emit = (event, payload) => {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  };
  const api = {invoke, listen, unlisten};
  Object.defineProperty(api, '__emit', {value: emit, enumerable: false});
  Object.freeze(api);
  Object.defineProperty(window, '__TESSELIN_IPC__', {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
)JS";
  return kScript;
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__TESSELIN_IPC__.__emit(" +
         script_safe(support::write_json_compact(nlohmann::json(std::string(event)))) + ", " +
         script_safe(support::write_json_compact(payload)) + ");";
}

support::Result<PageCall> parse_page_message(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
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
      call.bytes_payload = true;
    } else {
      return std::unexpected(malformed("unknown member " + key));
    }
  }
  if (!message.contains("command")) return std::unexpected(malformed("no command"));
  if (message.contains("args") && call.bytes_payload) {
    return std::unexpected(malformed("both args and bytes"));
  }
  return call;
}

}  // namespace tesselin::platform::gtk
