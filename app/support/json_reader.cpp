#include "support/json_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesselin::support {
namespace {

using nlohmann::json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or nothing if there is none.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Cheap test run before the exact scan: any "\uD8".."\uDF" at all? Paired surrogates
// are rare in what we read (JSON.stringify writes astral characters as UTF-8), so
// this almost always answers no after a few memchr calls.
bool may_hold_surrogate_escape(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (end - p >= 4) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p - 3)));
    if (p == nullptr) return false;
    if (p[1] == 'u' && (p[2] == 'd' || p[2] == 'D') && hex_value(p[3]) >= 8) return true;
    p += (p[1] == '\\') ? 2 : 1;
  }
  return false;
}

// Calls on_lone(offset) for every unpaired surrogate escape inside a string, in order,
// until it answers false. Only exact on text that is valid JSON up to the offsets it
// reports, which is all the callers need: past the first syntax error nothing is read.
template <class OnLone>
void for_each_lone_surrogate(std::string_view text, OnLone on_lone) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      if (quote == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1;
      in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = escaped_unit(text, i);
    if (!unit) {
      i += 2;  // some other escape, "\\" included
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const std::optional<unsigned> next = escaped_unit(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        i += 12;
        continue;
      }
      if (!on_lone(i)) return;
    } else if (is_low_surrogate(*unit)) {
      if (!on_lone(i)) return;
    }
    i += 6;
  }
}

std::optional<std::size_t> first_lone_surrogate(std::string_view text) {
  std::optional<std::size_t> found;
  for_each_lone_surrogate(text, [&](std::size_t at) {
    found = at;
    return false;
  });
  return found;
}

// The offset of the bracket that opens level max_depth + 1. The parser stopped there,
// so the text before it is valid JSON and string tracking is exact.
std::size_t offset_of_level(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The parts nlohmann puts together as "syntax error while parsing <context> - <what>" and
// "; expected <token>". Only texts from these lists are ever given back: what nlohmann
// writes between them ("last read: '...'") quotes the document, and a document can hold
// text that looks like any of the separators, so nothing is cut out of the message.
constexpr std::string_view kParseContexts[] = {"value", "object key", "object separator", "array",
                                               "object"};
constexpr std::string_view kTokenNames[] = {"'[', '{', or a literal",
                                            "true literal",
                                            "false literal",
                                            "null literal",
                                            "string literal",
                                            "number literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "<parse error>",
                                            "end of input",
                                            "<uninitialized>",
                                            "unknown token"};
constexpr std::string_view kLexerErrors[] = {
    "invalid string: '\\u' must be followed by 4 hex digits",
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
    "invalid string: forbidden character after backslash",
    "invalid string: ill-formed UTF-8 byte",
    "invalid string: missing closing quote",
    "invalid number; expected digit after '-'",
    "invalid number; expected digit after '.'",
    "invalid number; expected digit after exponent sign",
    "invalid literal",
    "invalid BOM; must be 0xEF 0xBB 0xBF if given",
    "invalid comment; expecting '/' or '*' after '/'",
    "invalid comment; missing closing '*/'"};
// Names the character's kind only; nlohmann's own text names the character itself.
constexpr std::string_view kControlCharacter = "invalid string: control character ";
constexpr std::string_view kControlCharacterText =
    "invalid string: control character must be escaped";

// The longest entry of `list` that `text` starts with, or nothing.
std::optional<std::string_view> leading(std::string_view text,
                                        std::span<const std::string_view> list) {
  std::optional<std::string_view> found;
  for (std::string_view entry : list) {
    if (text.starts_with(entry) && (!found || entry.size() > found->size())) found = entry;
  }
  return found;
}

bool is_one_of(std::string_view text, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// nlohmann's message for a syntax error rebuilt from the lists above, with nothing taken
// from the document: `token` is the text nlohmann quotes as last read. A message of any
// other shape is just "syntax error".
std::string describe(const nlohmann::detail::exception& ex, std::string_view token) {
  std::string_view message = ex.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 5: " comes first.
  if (const std::size_t head = message.find(": syntax error "); head != std::string_view::npos) {
    message.remove_prefix(head + 2);
  }
  constexpr std::string_view kStart = "syntax error while parsing ";
  if (!message.starts_with(kStart)) return "syntax error";
  message.remove_prefix(kStart.size());
  const auto context = leading(message, kParseContexts);
  if (!context || !message.substr(context->size()).starts_with(" - ")) return "syntax error";
  message.remove_prefix(context->size() + 3);
  std::string text = "syntax error while parsing " + std::string(*context) + " - ";

  constexpr std::string_view kUnexpected = "unexpected ";
  const std::string quoted = "; last read: '" + std::string(token) + "'";
  if (message.starts_with(kUnexpected)) {
    const auto name = leading(message.substr(kUnexpected.size()), kTokenNames);
    if (!name) return text + "syntax error";
    text += std::string(kUnexpected) + std::string(*name);
    message.remove_prefix(kUnexpected.size() + name->size());
  } else if (const auto what = leading(message, kLexerErrors);
             what && message.substr(what->size()).starts_with(quoted)) {
    text += std::string(*what);
    message.remove_prefix(what->size() + quoted.size());
  } else if (message.starts_with(kControlCharacter)) {
    // "U+0001 (SOH) must be escaped to \u0001" and the like, then the quote.
    const std::size_t at = message.find(quoted);
    if (at == std::string_view::npos) return text + "syntax error";
    text += std::string(kControlCharacterText);
    message.remove_prefix(at + quoted.size());
  } else {
    return text + "syntax error";
  }

  constexpr std::string_view kExpected = "; expected ";
  if (message.starts_with(kExpected) && is_one_of(message.substr(kExpected.size()), kTokenNames)) {
    text += std::string(message);
  }
  return text;
}

std::string byte_context(std::size_t offset, std::string_view what) {
  std::string context = "byte " + std::to_string(offset);
  if (!what.empty()) {
    context += ": ";
    context += what;
  }
  return context;
}

// Builds the value the way nlohmann's own DOM parser does (an explicit stack of open
// containers, no recursion), adding the checks it lacks.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  enum class Stop { none, syntax, duplicate_key, too_deep };

  explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {
    stack_.reserve(options.max_depth < 32 ? options.max_depth : 32);
  }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
  bool string(string_t& value) { return put(value); }
  bool binary(binary_t& /*value*/) { return fail_syntax(); }  // JSON text has none

  bool start_object(std::size_t /*size*/) {
    if (stack_.size() >= options_.max_depth) return stop(Stop::too_deep);
    json* object = place(json::value_t::object);
    stack_.push_back({nullptr, object->get_ptr<json::object_t*>(), slot_key_});
    return true;
  }

  bool key(string_t& name) {
    json::object_t& object = *stack_.back().object;
    auto [member, inserted] = object.try_emplace(name);
    if (!inserted && options_.duplicate_keys == DuplicateKeys::refuse) {
      std::string path = path_of_open_container();
      append_key(path, name);
      duplicate_path_ = std::move(path);
      return stop(Stop::duplicate_key);
    }
    slot_ = &member->second;
    slot_key_ = &member->first;
    return true;
  }

  bool end_object() {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t /*size*/) {
    if (stack_.size() >= options_.max_depth) return stop(Stop::too_deep);
    json* array = place(json::value_t::array);
    stack_.push_back({array->get_ptr<json::array_t*>(), nullptr, slot_key_});
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // position counts the characters read, the offending one included.
    error_offset_ = position > 0 ? position - 1 : 0;
    error_message_ = describe(ex, token);
    number_out_of_range_ = ex.id == 406;
    return stop(Stop::syntax);
  }

  Stop stopped() const { return stopped_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error_message() const { return error_message_; }
  bool number_out_of_range() const { return number_out_of_range_; }
  const std::string& duplicate_path() const { return duplicate_path_; }
  json take_root() { return std::move(root_); }

 private:
  struct Open {
    json::array_t* array;  // exactly one of array and object is set
    json::object_t* object;
    const std::string* key;  // its key in the enclosing object, if it is in one
  };

  bool stop(Stop why) {
    stopped_ = why;
    return false;
  }

  bool fail_syntax() {
    error_message_ = "binary value";
    return stop(Stop::syntax);
  }

  template <class Value>
  json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = json(std::forward<Value>(value));
      slot_key_ = nullptr;
      return &root_;
    }
    Open& open = stack_.back();
    if (open.array != nullptr) {
      slot_key_ = nullptr;
      return &open.array->emplace_back(std::forward<Value>(value));
    }
    *slot_ = json(std::forward<Value>(value));
    return slot_;
  }

  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }

  static void append_key(std::string& path, const std::string& key) {
    if (!path.empty()) path += '.';
    path += key;
  }

  // Only built when a document is refused.
  std::string path_of_open_container() const {
    std::string path;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Open& parent = stack_[i - 1];
      if (parent.array != nullptr) {
        path += '[' + std::to_string(parent.array->size() - 1) + ']';
      } else {
        append_key(path, *stack_[i].key);
      }
    }
    return path;
  }

  const JsonReadOptions& options_;
  json root_;
  std::vector<Open> stack_;
  json* slot_ = nullptr;                   // where an object's next member value goes
  const std::string* slot_key_ = nullptr;  // and its key
  Stop stopped_ = Stop::none;
  std::size_t error_offset_ = 0;
  std::string error_message_;
  bool number_out_of_range_ = false;
  std::string duplicate_path_;
};

Result<json> parse_prepared(std::string_view text, std::string_view original,
                            const JsonReadOptions& options) {
  StrictBuilder builder(options);
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (ok && builder.stopped() == StrictBuilder::Stop::none) return builder.take_root();
  switch (builder.stopped()) {
    case StrictBuilder::Stop::duplicate_key:
      return fail("json_duplicate_key", builder.duplicate_path());
    case StrictBuilder::Stop::too_deep:
      return fail("json_too_deep",
                  byte_context(offset_of_level(text, options.max_depth),
                               "deeper than " + std::to_string(options.max_depth)));
    case StrictBuilder::Stop::none:
    case StrictBuilder::Stop::syntax:
      break;
  }
  if (builder.number_out_of_range()) {
    return fail("json_number_out_of_range", byte_context(builder.error_offset(), {}));
  }
  // nlohmann refuses a lone surrogate with a syntax error; name it, since it is the
  // one refusal a caller may choose to read past.
  if (options.lone_surrogates == LoneSurrogates::refuse) {
    const std::optional<std::size_t> lone = first_lone_surrogate(original);
    if (lone && *lone <= builder.error_offset()) {
      return fail("json_lone_surrogate", byte_context(*lone, {}));
    }
  }
  return fail("json_syntax", byte_context(builder.error_offset(), builder.error_message()));
}

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  if (!may_hold_surrogate_escape(text)) return std::nullopt;
  std::string repaired;
  for_each_lone_surrogate(text, [&](std::size_t at) {
    if (repaired.empty()) repaired.assign(text);
    repaired.replace(at + 2, 4, "fffd");
    return true;
  });
  if (repaired.empty()) return std::nullopt;
  return repaired;
}

Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  try {
    // nlohmann skips a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("json_byte_order_mark", "byte 0");
    // nlohmann's lexer takes a NUL byte for the end of the input, so "1\0 2" would read
    // as 1. A NUL can stand nowhere in valid JSON, so any one refuses the document.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
      return fail(
          "json_syntax",
          byte_context(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()),
                       "NUL byte"));
    }
    if (options.lone_surrogates == LoneSurrogates::replace) {
      // "\uFFFD" is as long as the escape it replaces, so offsets in errors still
      // point into the caller's text.
      if (auto repaired = replace_lone_surrogate_escapes(text)) {
        return parse_prepared(*repaired, text, options);
      }
    }
    return parse_prepared(text, text, options);
  } catch (const std::bad_alloc&) {
    return fail("json_out_of_memory", std::to_string(text.size()) + " bytes");
  } catch (const std::exception&) {
    // The builder throws nothing else; a message could quote the document.
    return fail("json_syntax", "unexpected exception");
  }
}

Result<nlohmann::json> parse_page_json(std::string_view text) {
  JsonReadOptions options;
  options.lone_surrogates = LoneSurrogates::replace;
  return parse_json_strict(text, options);
}

}  // namespace tesselin::support
