#include "transcripts/session_line_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace tesselin::transcripts {
namespace {

namespace dom = simdjson::dom;

// Objects this small are checked for a repeated key by comparing every pair; larger ones
// are sorted, so that a line of a million keys costs no more than its sort.
constexpr std::size_t kPairwiseKeys = 16;

bool keys_are_unique(std::vector<std::string_view>& keys, std::size_t from) {
  const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(from);
  const std::size_t count = keys.size() - from;
  if (count <= kPairwiseKeys) {
    for (auto a = begin; a != keys.end(); ++a) {
      if (std::find(a + 1, keys.end(), *a) != keys.end()) return false;
    }
    return true;
  }
  std::sort(begin, keys.end());
  return std::adjacent_find(begin, keys.end()) == keys.end();
}

// The rules simdjson's parse does not keep: no key twice in one object and no nesting
// deeper than the strict reader allows. `level` is the nesting of `value` when it is a
// container (the line itself is level 1); `keys` is scratch room shared down the walk.
bool follows_strict_rules(dom::element value, std::size_t level,
                          std::vector<std::string_view>& keys) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      if (level > kSessionLineMaxDepth) return false;
      for (dom::element element : dom::array(value)) {
        if (!follows_strict_rules(element, level + 1, keys)) return false;
      }
      return true;
    }
    case dom::element_type::OBJECT: {
      if (level > kSessionLineMaxDepth) return false;
      const dom::object object(value);
      const std::size_t from = keys.size();
      for (dom::key_value_pair field : object) keys.push_back(field.key);
      const bool unique = keys_are_unique(keys, from);
      keys.resize(from);
      if (!unique) return false;
      for (dom::key_value_pair field : object) {
        if (!follows_strict_rules(field.value, level + 1, keys)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

std::optional<std::string_view> text_of(dom::element value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value);
}

// The visible text of a "content" value: a string as it is, or the "text" of the
// {"type": "text"} parts of an array, joined with LF.
// A string content is the DOM's own text; joined parts are written into `scratch`.
std::string_view content_text(dom::element value, std::string& scratch) {
  if (value.is_string()) return std::string_view(value);
  scratch.clear();
  if (!value.is_array()) return {};
  bool first = true;
  for (dom::element part : dom::array(value)) {
    if (!part.is_object()) continue;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> part_text;
    for (dom::key_value_pair field : dom::object(part)) {
      if (field.key == "type") {
        kind = text_of(field.value);
      } else if (field.key == "text") {
        part_text = text_of(field.value);
      }
    }
    if (kind == "text" && part_text) {
      if (!first) scratch.push_back('\n');
      scratch.append(*part_text);
      first = false;
    }
  }
  return scratch;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes needs an escape: one below 0x20, a quote or a backslash.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [&](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return below_space || has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
}

// Writes `text` as a JSON string, escaped only where JSON requires.
void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight bytes at a time through what needs no escape, which is nearly everything.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word_needs_escape(word)) break;
      i += 8;
    }
    for (const std::size_t stop = std::min(text.size(), i + 8); i < stop; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!needs_escape(c)) continue;
      out.append(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

template <class Number>
void write_number(Number number, std::string& out) {
  std::array<char, 32> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), written.ptr);
}

// The shortest text that reads back as the same double, with a '.' or an exponent so that
// it stays a float ("1.0", "-0.0", "1e+300").
void write_double(double number, std::string& out) {
  const std::size_t from = out.size();
  write_number(number, out);
  if (out.find_first_of(".eE", from) == std::string::npos) out.append(".0");
}

// Writes a value as compact JSON: the same value as the line's, without its white space;
// with `sorted`, every object's keys in ascending byte order.
void write_compact(dom::element value, bool sorted, std::string& out) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element element : dom::array(value)) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(element, sorted, out);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      const auto member = [&](std::string_view key, dom::element element) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_compact(element, sorted, out);
      };
      if (!sorted) {
        for (dom::key_value_pair field : dom::object(value)) member(field.key, field.value);
      } else {
        std::vector<std::pair<std::string_view, dom::element>> fields;
        for (dom::key_value_pair field : dom::object(value)) {
          fields.emplace_back(field.key, field.value);
        }
        std::sort(fields.begin(), fields.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, element] : fields) member(key, element);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::STRING:
      write_string(std::string_view(value), out);
      return;
    case dom::element_type::INT64:
      write_number(std::int64_t(value), out);
      return;
    case dom::element_type::UINT64:
      write_number(std::uint64_t(value), out);
      return;
    case dom::element_type::DOUBLE:
      write_double(double(value), out);
      return;
    case dom::element_type::BOOL:
      out.append(bool(value) ? "true" : "false");
      return;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

// What the conversation view reads of a content: its thinking and tool call blocks.
void write_view(dom::element value, std::string& out) {
  if (!value.is_array()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  bool first_block = true;
  for (dom::element block : dom::array(value)) {
    if (!block.is_object()) continue;
    const dom::object object(block);
    std::optional<std::string_view> kind;
    for (dom::key_value_pair field : object) {
      if (field.key == "type") kind = text_of(field.value);
    }
    if (!kind) continue;
    const bool thinking = *kind == "thinking";
    if (!thinking && *kind != "toolCall") continue;
    std::vector<std::pair<std::string_view, dom::element>> kept;
    for (dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      const bool wanted =
          key == "type" ||
          (thinking ? key == "thinking" : key == "id" || key == "name" || key == "arguments");
      if (wanted) kept.emplace_back(key, field.value);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!first_block) out.push_back(',');
    first_block = false;
    out.push_back('{');
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_string(kept[i].first, out);
      out.push_back(':');
      write_compact(kept[i].second, true, out);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// The parser's own room for what a line's fields do not find in the DOM as they are.
struct Scratch {
  std::string line_content;
  std::string message_text;
  std::string native_content;
  std::string replacement;
};

void read_message(dom::object message, const SessionLineWants& wants, Scratch& scratch,
                  SessionLineFields& out) {
  out.message_is_object = true;
  // Read once the role is known, wherever it stands in the object.
  std::optional<dom::element> content;
  for (dom::key_value_pair field : message) {
    const std::string_view key = field.key;
    if (key == "role") {
      out.role = text_of(field.value);
    } else if (key == "stopReason") {
      out.stop_reason = text_of(field.value);
    } else if (key == "errorMessage") {
      out.error_message = text_of(field.value);
    } else if (key == "toolCallId") {
      out.tool_call_id = text_of(field.value);
    } else if (key == "toolName") {
      out.tool_name = text_of(field.value);
    } else if (key == "provider") {
      out.provider = text_of(field.value);
    } else if (key == "model") {
      out.model = text_of(field.value);
    } else if (key == "isError") {
      if (field.value.is_bool()) out.is_error = bool(field.value);
    } else if (key == "content") {
      content = field.value;
    }
  }
  if (!content) return;
  bool text = false;
  switch (wants.message_text) {
    case MessageTextOf::none:
      break;
    case MessageTextOf::users:
      text = out.role == "user";
      break;
    case MessageTextOf::turns:
      text = out.role == "user" || out.role == "assistant";
      break;
    case MessageTextOf::all:
      text = true;
      break;
  }
  if (text) out.message_text = content_text(*content, scratch.message_text);
  if (wants.content != ContentForm::none) {
    scratch.native_content.clear();
    if (wants.content == ContentForm::view) {
      write_view(*content, scratch.native_content);
    } else {
      write_compact(*content, wants.content == ContentForm::sorted, scratch.native_content);
    }
    out.native_content_json = scratch.native_content;
  }
}

void read_line(dom::object line, const SessionLineWants& wants, Scratch& scratch,
               SessionLineFields& out) {
  out.is_object = true;
  for (dom::key_value_pair field : line) {
    const std::string_view key = field.key;
    if (key == "id") {
      out.id = text_of(field.value);
    } else if (key == "parentId") {
      out.parent_id = text_of(field.value);
    } else if (key == "type") {
      out.type = text_of(field.value);
    } else if (key == "timestamp") {
      out.timestamp = text_of(field.value);
    } else if (key == "firstKeptEntryId") {
      out.first_kept_entry_id = text_of(field.value);
    } else if (key == "summary") {
      out.summary = text_of(field.value);
    } else if (key == "customType") {
      out.custom_type = text_of(field.value);
    } else if (key == "content") {
      out.line_content_text = content_text(field.value, scratch.line_content);
    } else if (key == "message") {
      if (field.value.is_object()) read_message(dom::object(field.value), wants, scratch, out);
    } else if (key == "targetId") {
      out.target_id = text_of(field.value);
    } else if (key == "replacement") {
      scratch.replacement.clear();
      if (field.value.is_null()) {
        scratch.replacement = "null";
      } else if (field.value.is_object()) {
        for (dom::key_value_pair part : dom::object(field.value)) {
          if (part.key == "content") write_compact(part.value, false, scratch.replacement);
        }
      }
      out.replacement_json = scratch.replacement;
    }
  }
}

}  // namespace

void SessionLineFields::clear() {
  is_object = false;
  id.reset();
  parent_id.reset();
  type.reset();
  timestamp.reset();
  first_kept_entry_id.reset();
  summary.reset();
  custom_type.reset();
  line_content_text = {};
  message_is_object = false;
  role.reset();
  stop_reason.reset();
  error_message.reset();
  tool_call_id.reset();
  tool_name.reset();
  provider.reset();
  model.reset();
  is_error.reset();
  message_text = {};
  native_content_json = {};
  target_id.reset();
  replacement_json = {};
}

void append_json_string(std::string_view text, std::string& out) { write_string(text, out); }

struct SessionLineParser::State {
  dom::parser parser;
  std::string copy;  // a line with its padding, when the caller's buffer has none
  std::vector<std::string_view> keys;
  Scratch scratch;
  bool rewritten = false;  // parsing the strict reader's rendering of a line
};

SessionLineParser::SessionLineParser() : state_(std::make_unique<State>()) {}
SessionLineParser::~SessionLineParser() = default;

bool SessionLineParser::parse(std::string_view line, std::size_t readable_after,
                              const SessionLineWants& wants, SessionLineFields& out) {
  out.clear();
  // The strict reader's refusals that simdjson would let through.
  if (line.starts_with("\xEF\xBB\xBF")) return false;
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) return false;
  support::JsonReadOptions strict;
  strict.lone_surrogates = support::LoneSurrogates::replace;
  // A line that is a lone scalar holds no entry and nothing to keep: the strict reader
  // alone decides it.
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (line[first] != '{' && line[first] != '[')) {
    return support::parse_json_strict(line, strict).has_value();
  }
  // simdjson reads up to its padding past the end of the line, whatever is there.
  if (readable_after < simdjson::SIMDJSON_PADDING) {
    state_->copy.assign(line);
    state_->copy.append(simdjson::SIMDJSON_PADDING, ' ');
    line =
        std::string_view(state_->copy).substr(0, state_->copy.size() - simdjson::SIMDJSON_PADDING);
  }
  dom::element root;
  if (state_->parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) {
    if (state_->rewritten) return false;
    // simdjson refuses some values JSON allows: an integer past 64 bits, and the lone
    // surrogate escapes Node writes for a string cut inside a pair, which are read as
    // U+FFFD. Such a line takes the slow way: the strict reader decides, and its own
    // rendering of the value, which simdjson reads, is read again.
    auto value = support::parse_json_strict(line, strict);
    if (!value) return false;
    std::string rendered = value->dump();
    state_->rewritten = true;
    const bool again = parse(rendered, 0, wants, out);
    state_->rewritten = false;
    return again;
  }
  state_->keys.clear();
  if (!follows_strict_rules(root, 1, state_->keys)) return false;
  if (root.is_object()) read_line(dom::object(root), wants, state_->scratch, out);
  return true;
}

}  // namespace tesselin::transcripts
