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
  std::string_view line_content_text;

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
  std::string_view message_text;
  // "message"."content" as compact JSON text in the form asked for; empty when it is not
  // asked for or the message has no content.
  std::string_view native_content_json;

  // A context edit's: the entry it edits, and "replacement" as Pi reads it: "null" when
  // the edit leaves the entry out of what Pi sends, else the new content as compact JSON
  // (the line's own key order); empty without a replacement.
  std::optional<std::string_view> target_id;
  std::string_view replacement_json;

  void clear();
};

// Whose message text a reader needs.
enum class MessageTextOf {
  none,
  users,  // the role "user"
  turns,  // the roles "user" and "assistant"
  all,
};

// How a reader keeps a message's content, as compact JSON text: the same value as the
// line's, without its white space, strings escaped only where JSON requires, and numbers
// written as the answers write them (a float always with a '.' or an exponent).
enum class ContentForm {
  none,
  compact,  // every object's keys in the line's own order
  sorted,   // every object's keys in ascending byte order, as an answer writes a value
  // The thinking and tool call blocks of an array, with only their "type", "thinking",
  // "id", "name" and "arguments", sorted so; "null" for content that is not an array.
  view,
};

struct SessionLineWants {
  MessageTextOf message_text = MessageTextOf::all;
  ContentForm content = ContentForm::none;
};

// Appends `text` as a JSON string, escaped as the answers escape strings.
void append_json_string(std::string_view text, std::string& out);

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
