// One line of a Pi session file read with simdjson's DOM parser: the whole value is
// checked by the strict JSON reader's rules (one value, no duplicate key at any depth, no
// byte-order mark or NUL, nesting of at most 256, lone surrogate escapes read as U+FFFD),
// and only the members the session readers use are kept.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tesselin::transcripts {

// The nesting bound of the strict JSON reader's default.
inline constexpr std::size_t kSessionLineMaxDepth = 256;

// What a line gives the readers. The views stay valid until the next parse of the same
// SessionLineParser.
struct SessionLineFields {
  bool is_object = false;
  std::optional<std::string_view> id;
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> type;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> first_kept_entry_id;
  std::optional<std::string_view> summary;
  std::optional<std::string_view> custom_type;
  // The line's own "content" (custom messages), as visible text.
  std::string line_content_text;

  bool message_is_object = false;
  std::optional<std::string_view> role;
  std::optional<std::string_view> stop_reason;
  std::optional<std::string_view> error_message;
  std::optional<std::string_view> tool_call_id;
  std::optional<std::string_view> tool_name;
  std::optional<std::string_view> provider;
  std::optional<std::string_view> model;
  std::optional<bool> is_error;
  // The visible text of "message"."content": a string as it is, or the "text" of the
  // {"type": "text"} parts of an array joined with LF.
  std::string message_text;
  // "message"."content" as compact JSON text, only when asked for; empty when
  // the message has no content.
  std::string native_content_json;

  void clear();
};

struct SessionLineWants {
  bool message_text = true;
  // With message_text: only for the roles "user" and "assistant" (empty for the others).
  bool message_text_of_turns_only = false;
  bool native_content = false;
};

class SessionLineParser {
 public:
  SessionLineParser();
  ~SessionLineParser();
  SessionLineParser(const SessionLineParser&) = delete;
  SessionLineParser& operator=(const SessionLineParser&) = delete;

  // Parses `line` (without its line feed). `readable_after` is how many bytes after the
  // line's end may be read (not changed, and whatever they hold); the line is read in place
  // when that is enough for simdjson's padding, and copied otherwise. False when the line
  // is not exactly one JSON value by the strict reader's rules; `out` is then unspecified.
  bool parse(std::string_view line, std::size_t readable_after, const SessionLineWants& wants,
             SessionLineFields& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesselin::transcripts
