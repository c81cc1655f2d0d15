#include "transcripts/session_line_json.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"

namespace tesselin::transcripts {
namespace {

namespace od = simdjson::ondemand;

// The keys of one open object, to refuse a key that repeats. Objects in session lines
// have a handful of keys, so a linear scan beats hashing.
class KeySet {
 public:
  bool insert(std::string_view key) {
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(key);
    return true;
  }

 private:
  std::vector<std::string_view> keys_;
};

class Walker {
 public:
  Walker(const SessionLineWants& wants, SessionLineFields& out) : wants_(wants), out_(out) {}

  bool root(od::document& doc) {
    od::json_type type;
    if (doc.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (doc.get_object().get(object)) return false;
        out_.is_object = true;
        if (!line_object(object)) return false;
        break;
      }
      case od::json_type::array: {
        od::array array;
        if (doc.get_array().get(array) || !skip_array(array, 1)) return false;
        break;
      }
      case od::json_type::string: {
        std::string_view text;
        if (doc.get_string().get(text)) return false;
        break;
      }
      case od::json_type::number: {
        double number;
        if (doc.get_double().get(number)) {
          number_refused = true;
          return false;
        }
        break;
      }
      case od::json_type::boolean: {
        bool flag;
        if (!root_literal_is(doc, "true") && !root_literal_is(doc, "false")) return false;
        if (doc.get_bool().get(flag)) return false;
        break;
      }
      case od::json_type::null: {
        bool is_null = false;
        if (!root_literal_is(doc, "null")) return false;
        if (doc.is_null().get(is_null) || !is_null) return false;
        break;
      }
    }
    // Anything after the value makes the line more than one value.
    const char* rest = nullptr;
    return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
  }

 private:
  // A literal alone on the line: simdjson reads "falsef" there as false.
  bool root_literal_is(od::document& doc, std::string_view literal) const {
    std::string_view raw;
    if (doc.raw_json_token().get(raw)) return false;
    // The last token's view can run on past the line into what follows it in memory.
    if (raw.data() < line_end && raw.data() + raw.size() > line_end) {
      raw = raw.substr(0, static_cast<std::size_t>(line_end - raw.data()));
    }
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    return raw == literal;
  }

  // Checks any value by the strict rules without keeping it.
  bool skip(od::value value, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        return !value.get_object().get(object) && skip_object(object, depth + 1);
      }
      case od::json_type::array: {
        od::array array;
        return !value.get_array().get(array) && skip_array(array, depth + 1);
      }
      case od::json_type::string:
        return skip_string(value);
      case od::json_type::number: {
        double number;
        if (value.get_double().get(number)) {
          number_refused = true;
          return false;
        }
        return true;
      }
      case od::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
      }
      case od::json_type::null: {
        bool is_null = false;
        return !value.is_null().get(is_null) && is_null;
      }
    }
    return false;
  }

  // The first pass already refused bad UTF-8 and raw control characters; only escapes
  // can still be wrong, so a string without a backslash needs no unescaping. It is still
  // consumed: a value left unread is stepped over by bracket counting, which would let a
  // stray token after it through.
  static bool skip_string(od::value& value) {
    const std::string_view raw = value.raw_json_token();
    if (raw.find('\\') == std::string_view::npos) {
      od::raw_json_string unread;
      return !value.get_raw_json_string().get(unread);
    }
    std::string_view text;
    return !value.get_string().get(text);
  }

  bool skip_object(od::object& object, std::size_t depth) {
    if (depth > kSessionLineMaxDepth) return false;
    KeySet keys;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key) || !keys.insert(key)) return false;
      od::value value;
      if (field.value().get(value) || !skip(value, depth)) return false;
    }
    return true;
  }

  bool skip_array(od::array& array, std::size_t depth) {
    if (depth > kSessionLineMaxDepth) return false;
    for (auto element : array) {
      od::value value;
      if (element.get(value) || !skip(value, depth)) return false;
    }
    return true;
  }

  // A member kept when it is a string; any other value is checked and counts as absent.
  bool text_member(od::value& value, std::optional<std::string_view>& slot, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type != od::json_type::string) return skip(value, depth);
    std::string_view text;
    if (value.get_string().get(text)) return false;
    slot = text;
    return true;
  }

  // The visible text of a "content" value into `text`: a string as it is, or the "text"
  // of the {"type": "text"} parts of an array, joined with LF.
  bool content(od::value& value, std::string& text, bool keep_text, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::string) {
      std::string_view string;
      if (value.get_string().get(string)) return false;
      if (keep_text) text.assign(string);
      return true;
    }
    if (type != od::json_type::array) return skip(value, depth);
    od::array array;
    if (value.get_array().get(array)) return false;
    if (depth + 1 > kSessionLineMaxDepth) return false;
    bool first = true;
    for (auto element : array) {
      od::value part;
      if (element.get(part)) return false;
      od::json_type part_type;
      if (part.type().get(part_type)) return false;
      if (part_type != od::json_type::object) {
        if (!skip(part, depth + 1)) return false;
        continue;
      }
      od::object object;
      if (part.get_object().get(object)) return false;
      if (depth + 2 > kSessionLineMaxDepth) return false;
      KeySet keys;
      std::optional<std::string_view> kind;
      std::optional<std::string_view> part_text;
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) || !keys.insert(key)) return false;
        od::value member;
        if (field.value().get(member)) return false;
        bool ok = true;
        if (key == "type") {
          ok = text_member(member, kind, depth + 2);
        } else if (key == "text" && keep_text) {
          ok = text_member(member, part_text, depth + 2);
        } else {
          ok = skip(member, depth + 2);
        }
        if (!ok) return false;
      }
      if (keep_text && kind == "text" && part_text) {
        if (!first) text.push_back('\n');
        text.append(*part_text);
        first = false;
      }
    }
    return true;
  }

  bool message(od::value& value, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type != od::json_type::object) return skip(value, depth);
    od::object object;
    if (value.get_object().get(object)) return false;
    if (depth + 1 > kSessionLineMaxDepth) return false;
    out_.message_is_object = true;
    KeySet keys;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key) || !keys.insert(key)) return false;
      od::value member;
      if (field.value().get(member)) return false;
      const std::size_t inner = depth + 1;
      bool ok = true;
      if (key == "role") {
        ok = text_member(member, out_.role, inner);
      } else if (key == "stopReason") {
        ok = text_member(member, out_.stop_reason, inner);
      } else if (key == "errorMessage") {
        ok = text_member(member, out_.error_message, inner);
      } else if (key == "toolCallId") {
        ok = text_member(member, out_.tool_call_id, inner);
      } else if (key == "toolName") {
        ok = text_member(member, out_.tool_name, inner);
      } else if (key == "provider") {
        ok = text_member(member, out_.provider, inner);
      } else if (key == "model") {
        ok = text_member(member, out_.model, inner);
      } else if (key == "isError") {
        ok = is_error(member, inner);
      } else if (key == "content") {
        ok = message_content(member, inner);
      } else {
        ok = skip(member, inner);
      }
      if (!ok) return false;
    }
    return true;
  }

  bool is_error(od::value& value, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type != od::json_type::boolean) return skip(value, depth);
    bool flag = false;
    if (value.get_bool().get(flag)) return false;
    out_.is_error = flag;
    return true;
  }

  bool message_content(od::value& value, std::size_t depth) {
    const char* start = nullptr;
    if (wants_.native_content && value.current_location().get(start)) return false;
    if (!content(value, out_.message_text, wants_.message_text, depth)) return false;
    if (wants_.native_content) {
      // The member ends where the next token (a comma or the closing brace) starts.
      const char* end = nullptr;
      if (doc_location(end)) return false;
      std::string_view raw(start, static_cast<std::size_t>(end - start));
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                              raw.back() == '\r')) {
        raw.remove_suffix(1);
      }
      out_.native_content_json.assign(raw);
    }
    return true;
  }

  bool line_object(od::object& object) {
    KeySet keys;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key) || !keys.insert(key)) return false;
      od::value value;
      if (field.value().get(value)) return false;
      constexpr std::size_t depth = 1;
      bool ok = true;
      if (key == "id") {
        ok = text_member(value, out_.id, depth);
      } else if (key == "parentId") {
        ok = text_member(value, out_.parent_id, depth);
      } else if (key == "type") {
        ok = text_member(value, out_.type, depth);
      } else if (key == "timestamp") {
        ok = text_member(value, out_.timestamp, depth);
      } else if (key == "firstKeptEntryId") {
        ok = text_member(value, out_.first_kept_entry_id, depth);
      } else if (key == "summary") {
        ok = text_member(value, out_.summary, depth);
      } else if (key == "customType") {
        ok = text_member(value, out_.custom_type, depth);
      } else if (key == "content") {
        ok = content(value, out_.line_content_text, true, depth);
      } else if (key == "message") {
        ok = message(value, depth);
      } else {
        ok = skip(value, depth);
      }
      if (!ok) return false;
    }
    return true;
  }

 public:
  od::document* doc = nullptr;
  bool number_refused = false;  // simdjson refused a number, which JSON may still allow
  const char* line_end = nullptr;

 private:
  simdjson::error_code doc_location(const char*& at) { return doc->current_location().get(at); }

  const SessionLineWants& wants_;
  SessionLineFields& out_;
};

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
  line_content_text.clear();
  message_is_object = false;
  role.reset();
  stop_reason.reset();
  error_message.reset();
  tool_call_id.reset();
  tool_name.reset();
  provider.reset();
  model.reset();
  is_error.reset();
  message_text.clear();
  native_content_json.clear();
}

struct SessionLineParser::State {
  od::parser parser;
  std::string copy;        // a line with its padding, when the caller's buffer has none
  bool rewritten = false;  // parsing the strict reader's rendering of a line
};

SessionLineParser::SessionLineParser() : state_(std::make_unique<State>()) {}
SessionLineParser::~SessionLineParser() = default;

bool SessionLineParser::parse(std::string_view line, std::size_t readable_after,
                              const SessionLineWants& wants, SessionLineFields& out) {
  out.clear();
  // The strict reader's refusals that simdjson would let through or skip.
  if (line.starts_with("\xEF\xBB\xBF")) return false;
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) return false;
  // A line that is a lone scalar holds no entry and nothing to keep; simdjson's top-level
  // scalars read the bytes around them in ways of their own ("true" followed by spaces,
  // "falsef"), so the strict reader alone decides such a line.
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (line[first] != '{' && line[first] != '[')) {
    support::JsonReadOptions strict;
    strict.lone_surrogates = support::LoneSurrogates::replace;
    return support::parse_json_strict(line, strict).has_value();
  }
  // simdjson reads a little past the end, and at the top level what it finds there
  // changes the answer ("null" followed by "x" is no null), so the bytes after the line
  // must be white space: the LF that ended it, or padding of spaces in a copy.
  std::optional<std::string> repaired = support::replace_lone_surrogate_escapes(line);
  const bool follows_with_space =
      readable_after > simdjson::SIMDJSON_PADDING &&
      (line.data()[line.size()] == '\n' || line.data()[line.size()] == '\r');
  if (repaired || !follows_with_space) {
    if (repaired) {
      state_->copy = std::move(*repaired);
    } else {
      state_->copy.assign(line);
    }
    state_->copy.append(simdjson::SIMDJSON_PADDING, ' ');
    line =
        std::string_view(state_->copy).substr(0, state_->copy.size() - simdjson::SIMDJSON_PADDING);
    readable_after = simdjson::SIMDJSON_PADDING;
  }
  od::document doc;
  if (state_->parser.iterate(line.data(), line.size(), line.size() + readable_after).get(doc)) {
    return false;
  }
  Walker walker(wants, out);
  walker.doc = &doc;
  walker.line_end = line.data() + line.size();
  if (walker.root(doc)) return true;
  if (!walker.number_refused || state_->rewritten) return false;
  // simdjson refuses some numbers JSON allows (an exponent with many leading zeros). Pi
  // never writes them, so such a line takes the slow way: the strict reader decides, and
  // its own rendering of the value, whose numbers simdjson reads, is read again.
  support::JsonReadOptions strict;
  strict.lone_surrogates = support::LoneSurrogates::replace;
  auto value = support::parse_json_strict(line, strict);
  if (!value) return false;
  std::string rendered = value->dump();
  state_->rewritten = true;
  const bool again = parse(rendered, 0, wants, out);
  state_->rewritten = false;
  return again;
}

}  // namespace tesselin::transcripts
