#include "transcripts/pi_context_stats.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "support/unicode.h"
#include "transcripts/pi_session_file.h"
#include "transcripts/session_blocks.h"
#include "transcripts/session_branch_walk.h"
#include "transcripts/session_migration.h"

namespace tesselin::transcripts {
namespace {

namespace od = simdjson::ondemand;
using nlohmann::json;

// Pi's estimate of a picture, in characters.
constexpr std::uint64_t kImageChars = 4800;

std::uint64_t units(std::string_view text) { return support::count_utf16_units(text); }

// Characters become tokens as Pi makes them: four a token, rounded up.
std::uint64_t tokens_of(std::uint64_t chars) { return (chars + 3) / 4; }

// What a "content" value measures, in UTF-16 code units as Pi's `length` counts them.
struct ContentFigures {
  // The text and pictures of a user, custom or tool result message: a string's length, or
  // the non-empty text parts and 4,800 a picture.
  std::uint64_t chars = 0;
  // An assistant's: its text, thinking and tool calls (name and arguments as JSON); only
  // an array counts.
  std::uint64_t blocks = 0;
  bool is_string = false;
  // contentText(): a string, or the text parts joined with LF.
  std::uint64_t text = 0;
  std::uint64_t text_parts = 0;
};

// A system message (or a compaction's copy of one), as far as Pi's estimate of the system
// prompt reads it.
struct SystemFigures {
  std::uint64_t content_chars = 0;  // of its content by the text and pictures rule
  std::uint64_t content_text = 0;   // contentText(content)
  bool has_timestamp = false;
  // In the order written; a null section removes the one of that name.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> sections;
  std::vector<std::pair<std::string, std::uint64_t>> tools_added;  // name, JSON length
  std::optional<std::uint64_t> tools_added_json;                   // the whole "toolsAdded" as JSON
  std::vector<std::string> tools_removed;

  // The characters of this message alone (estimateTokens of its role "system").
  std::uint64_t own_chars() const {
    std::uint64_t chars = content_chars + tools_added_json.value_or(0);
    for (const auto& [name, length] : sections) chars += length.value_or(0);
    return chars;
  }
};

// What one line gives the statistics.
struct StatsLine {
  std::optional<std::string_view> id;
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> type;
  bool has_message = false;
  std::optional<std::string_view> role;
  std::optional<std::string_view> provider;
  std::optional<std::string_view> model;
  std::optional<std::string_view> stop_reason;
  std::uint64_t usage = 0;
  ContentFigures content;
  std::uint64_t command_output = 0;  // a bash execution's command and output
  bool excluded = false;             // a bash execution kept out of the context
  std::uint64_t message_summary = 0;
  SystemFigures system;  // when the role is "system"
  // The line's own members: a custom message's content, a summary, a compaction's.
  ContentFigures line_content;
  std::optional<std::uint64_t> summary;
  bool summary_empty = true;
  std::optional<std::string_view> first_kept_entry_id;
  std::optional<SystemFigures> compaction_system;
  // A context edit's target and what replaces its content (nothing: it is left out).
  std::optional<std::string_view> target_id;
  bool has_replacement = false;
  std::optional<ContentFigures> replacement;
  // What an ordinary line sends, as its record keeps it (read whole, it is worked out).
  std::optional<std::uint64_t> own_tokens;
};

bool string_of(od::value& value, std::optional<std::string_view>& slot) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::string) return true;
  std::string_view text;
  if (value.get_string().get(text)) return false;
  slot = text;
  return true;
}

// A non-negative integer, or nothing.
std::optional<std::uint64_t> count_of(od::value& value) {
  od::json_type type;
  if (value.type().get(type) || type != od::json_type::number) return std::nullopt;
  od::number_type kind;
  if (value.get_number_type().get(kind)) return std::nullopt;
  if (kind == od::number_type::unsigned_integer) {
    std::uint64_t number = 0;
    if (value.get_uint64().get(number)) return std::nullopt;
    return number;
  }
  if (kind == od::number_type::signed_integer) {
    std::int64_t number = 0;
    if (value.get_int64().get(number) || number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// "totalTokens" above 0, else the sum of the four parts that are counts.
bool usage_of(od::value& value, std::uint64_t& figure) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object)) return false;
  std::uint64_t total = 0;
  std::uint64_t sum = 0;
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    if (key == "totalTokens") {
      total = count_of(member).value_or(0);
    } else if (key == "input" || key == "output" || key == "cacheRead" || key == "cacheWrite") {
      sum += count_of(member).value_or(0);
    }
  }
  figure = total > 0 ? total : sum;
  return true;
}

// A value as JSON text, in UTF-16 units: its raw text, which is what JSON.stringify wrote.
bool json_units(od::value& value, std::uint64_t& length) {
  od::json_type type;
  if (value.type().get(type)) return false;
  std::string_view raw;
  if (type == od::json_type::object) {
    od::object object;
    if (value.get_object().get(object) || object.raw_json().get(raw)) return false;
  } else if (type == od::json_type::array) {
    od::array array;
    if (value.get_array().get(array) || array.raw_json().get(raw)) return false;
  } else {
    // A scalar's token runs on through the white space after it.
    raw = value.raw_json_token();
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t')) {
      raw.remove_suffix(1);
    }
  }
  length = units(raw);
  return true;
}

bool content_of(od::value& value, ContentFigures& figures) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    figures.is_string = true;
    figures.chars = units(text);
    figures.text = figures.chars;
    figures.text_parts = 1;
    return true;
  }
  if (type != od::json_type::array) return true;
  od::array array;
  if (value.get_array().get(array)) return false;
  for (auto element : array) {
    od::value part;
    if (element.get(part)) return false;
    od::json_type part_type;
    if (part.type().get(part_type)) return false;
    if (part_type != od::json_type::object) continue;
    od::object object;
    if (part.get_object().get(object)) return false;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> text;
    std::optional<std::string_view> thinking;
    std::optional<std::string_view> name;
    std::uint64_t arguments = 0;
    for (auto field : object) {
      std::string_view key;
      od::value member;
      if (field.unescaped_key().get(key) || field.value().get(member)) return false;
      bool ok = true;
      if (key == "type") {
        ok = string_of(member, kind);
      } else if (key == "text") {
        ok = string_of(member, text);
      } else if (key == "thinking") {
        ok = string_of(member, thinking);
      } else if (key == "name") {
        ok = string_of(member, name);
      } else if (key == "arguments") {
        ok = json_units(member, arguments);
      }
      if (!ok) return false;
    }
    if (kind == "text") {
      const std::uint64_t length = text ? units(*text) : 0;
      figures.chars += length;
      figures.blocks += length;
      figures.text += length;
      ++figures.text_parts;
    } else if (kind == "image") {
      figures.chars += kImageChars;
    } else if (kind == "thinking") {
      figures.blocks += thinking ? units(*thinking) : 0;
    } else if (kind == "toolCall") {
      figures.blocks += (name ? units(*name) : 0) + arguments;
    }
  }
  return true;
}

std::uint64_t content_text_units(const ContentFigures& figures) {
  return figures.text + (figures.text_parts > 0 ? figures.text_parts - 1 : 0);
}

bool system_of(od::object& message, SystemFigures& system, StatsLine* line);

// The system message a compaction keeps: an object with the members of one.
bool compaction_system_of(od::value& value, StatsLine& line) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object)) return false;
  SystemFigures system;
  if (!system_of(object, system, nullptr)) return false;
  line.compaction_system = std::move(system);
  return true;
}

bool sections_of(od::value& value, SystemFigures& system) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    od::json_type member_type;
    if (member.type().get(member_type)) return false;
    if (member_type == od::json_type::null) {
      system.sections.emplace_back(std::string(key), std::nullopt);
      continue;
    }
    std::optional<std::string_view> text;
    if (!string_of(member, text)) return false;
    system.sections.emplace_back(std::string(key), text ? units(*text) : 0);
  }
  return true;
}

// Each tool of a list by its name, with its own JSON length; `whole` the list's.
bool tools_of(od::value& value, std::vector<std::pair<std::string, std::uint64_t>>* added,
              std::vector<std::string>* removed, std::optional<std::uint64_t>* whole) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::array) return true;
  od::array array;
  if (value.get_array().get(array)) return false;
  std::string_view raw;
  if (array.raw_json().get(raw)) return false;
  if (whole != nullptr) *whole = units(raw);
  // Read once more for each tool's name and text.
  std::string copy(raw);
  copy.append(simdjson::SIMDJSON_PADDING, ' ');
  od::parser parser;
  od::document doc;
  if (parser.iterate(copy.data(), raw.size(), copy.size()).get(doc)) return false;
  od::array tools;
  if (doc.get_array().get(tools)) return false;
  for (auto element : tools) {
    od::value tool;
    if (element.get(tool)) return false;
    od::json_type tool_type;
    if (tool.type().get(tool_type)) return false;
    if (tool_type != od::json_type::object) continue;
    od::object object;
    if (tool.get_object().get(object)) return false;
    std::string_view tool_raw;
    if (object.raw_json().get(tool_raw)) return false;
    std::string inner(tool_raw);
    inner.append(simdjson::SIMDJSON_PADDING, ' ');
    od::parser inner_parser;
    od::document inner_doc;
    if (inner_parser.iterate(inner.data(), tool_raw.size(), inner.size()).get(inner_doc)) {
      return false;
    }
    od::object fields;
    if (inner_doc.get_object().get(fields)) return false;
    std::optional<std::string_view> name;
    for (auto field : fields) {
      std::string_view key;
      od::value member;
      if (field.unescaped_key().get(key) || field.value().get(member)) return false;
      if (key == "name" && !string_of(member, name)) return false;
    }
    const std::string named(name.value_or(""));
    if (added != nullptr) added->emplace_back(named, units(tool_raw));
    if (removed != nullptr) removed->push_back(named);
  }
  return true;
}

// The members of a message object Pi's estimate reads; `line` takes the message-wide
// ones (nothing for a compaction's copy of a system message).
bool system_of(od::object& message, SystemFigures& system, StatsLine* line) {
  ContentFigures content;
  for (auto field : message) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    bool ok = true;
    if (key == "content") {
      ok = content_of(member, content);
      if (line != nullptr) line->content = content;
    } else if (key == "sections") {
      ok = sections_of(member, system);
    } else if (key == "toolsAdded") {
      ok = tools_of(member, &system.tools_added, nullptr, &system.tools_added_json);
    } else if (key == "toolsRemoved") {
      ok = tools_of(member, nullptr, &system.tools_removed, nullptr);
    } else if (key == "timestamp") {
      od::json_type type;
      ok = !member.type().get(type);
      system.has_timestamp = ok && type != od::json_type::null;
    } else if (line != nullptr) {
      if (key == "role") {
        ok = string_of(member, line->role);
      } else if (key == "provider") {
        ok = string_of(member, line->provider);
      } else if (key == "model") {
        ok = string_of(member, line->model);
      } else if (key == "stopReason") {
        ok = string_of(member, line->stop_reason);
      } else if (key == "usage") {
        ok = usage_of(member, line->usage);
      } else if (key == "command" || key == "output") {
        std::optional<std::string_view> text;
        ok = string_of(member, text);
        if (text) line->command_output += units(*text);
      } else if (key == "excludeFromContext") {
        bool flag = false;
        line->excluded = !member.get_bool().get(flag) && flag;
      } else if (key == "summary") {
        std::optional<std::string_view> text;
        ok = string_of(member, text);
        if (text) line->message_summary = units(*text);
      }
    }
    if (!ok) return false;
  }
  system.content_chars = content.chars;
  system.content_text = content_text_units(content);
  return true;
}

bool replacement_of(od::value& value, StatsLine& line) {
  od::json_type type;
  if (value.type().get(type)) return false;
  line.has_replacement = true;
  if (type != od::json_type::object) return true;  // null: the entry is left out
  od::object object;
  if (value.get_object().get(object)) return false;
  ContentFigures content;
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    if (key == "content" && !content_of(member, content)) return false;
  }
  line.replacement = content;
  return true;
}

// False when the line is not one JSON object (a line Pi is still writing among them).
// `readable_after` bytes after the line may be read; with fewer than the parser's padding
// the line is copied.
bool parse_stats_line(od::parser& parser, std::string& copy, std::string_view text,
                      std::size_t readable_after, StatsLine& line) {
  line = StatsLine{};
  const char* bytes = text.data();
  std::size_t capacity = text.size() + readable_after;
  if (readable_after < simdjson::SIMDJSON_PADDING) {
    copy.assign(text);
    copy.append(simdjson::SIMDJSON_PADDING, ' ');
    bytes = copy.data();
    capacity = copy.size();
  }
  od::document doc;
  if (parser.iterate(bytes, text.size(), capacity).get(doc)) return false;
  od::object object;
  if (doc.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    bool ok = true;
    if (key == "id") {
      ok = string_of(member, line.id);
    } else if (key == "parentId") {
      ok = string_of(member, line.parent_id);
    } else if (key == "type") {
      ok = string_of(member, line.type);
    } else if (key == "message") {
      od::json_type type;
      ok = !member.type().get(type);
      if (ok && type == od::json_type::object) {
        line.has_message = true;
        od::object message;
        ok = !member.get_object().get(message) && system_of(message, line.system, &line);
      }
    } else if (key == "content") {
      ok = content_of(member, line.line_content);
    } else if (key == "summary") {
      std::optional<std::string_view> summary;
      ok = string_of(member, summary);
      if (summary) {
        line.summary = units(*summary);
        line.summary_empty = summary->empty();
      }
    } else if (key == "firstKeptEntryId") {
      ok = string_of(member, line.first_kept_entry_id);
    } else if (key == "systemMessage") {
      ok = compaction_system_of(member, line);
    } else if (key == "targetId") {
      ok = string_of(member, line.target_id);
    } else if (key == "replacement") {
      ok = replacement_of(member, line);
    }
    if (!ok) return false;
  }
  // Anything after the object makes the line more than one value.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// How Pi projects an entry into what it sends the model, by the entry's kind.
enum class EntryKind : std::uint8_t {
  other,           // sends nothing
  message,         // a "message" entry: its message
  system,          // a "message" entry of the role "system"
  custom_message,  // sent as a message of the role "custom"
  branch_summary,
  compaction,
  context_edit,
};

EntryKind kind_of(const StatsLine& line) {
  if (line.type == "message") {
    if (!line.has_message) return EntryKind::other;
    return line.role == "system" ? EntryKind::system : EntryKind::message;
  }
  if (line.type == "custom_message") return EntryKind::custom_message;
  if (line.type == "branch_summary") {
    return line.summary_empty ? EntryKind::other : EntryKind::branch_summary;
  }
  if (line.type == "compaction") return EntryKind::compaction;
  if (line.type == "context_edit") return EntryKind::context_edit;
  return EntryKind::other;
}

// The characters Pi's estimateTokens counts of a message of the line's role, with
// `content` as its content (its own, or what a context edit put in its place).
std::uint64_t message_chars(const StatsLine& line, const ContentFigures& content) {
  const std::string_view role = line.role.value_or("");
  if (role == "user" || role == "custom" || role == "toolResult") return content.chars;
  if (role == "assistant") return content.blocks;
  if (role == "bashExecution") return line.excluded ? 0 : line.command_output;
  if (role == "branchSummary" || role == "compactionSummary") return line.message_summary;
  return 0;
}

// A context edit's content in the place of a message's: a string given to an assistant or
// a tool result is one text part, as Pi stores it.
ContentFigures replaced(const StatsLine& target, ContentFigures content) {
  if (content.is_string && (target.role == "assistant" || target.role == "toolResult")) {
    content.blocks = content.chars;
  }
  return content;
}

bool is_editable(const StatsLine& line, EntryKind kind) {
  if (kind == EntryKind::custom_message) return true;
  if (kind != EntryKind::message) return false;
  return line.role == "user" || line.role == "assistant" || line.role == "toolResult" ||
         line.role == "custom";
}

// The estimate of what one entry sends, with `edit` (a replacement content) in place of
// its own content when Pi applies one.
std::uint64_t projected_tokens(const StatsLine& line, EntryKind kind, const ContentFigures* edit) {
  if (edit != nullptr && !is_editable(line, kind)) edit = nullptr;
  switch (kind) {
    case EntryKind::message:
      return tokens_of(message_chars(line, edit != nullptr ? replaced(line, *edit) : line.content));
    case EntryKind::custom_message:
      return tokens_of(edit != nullptr ? edit->chars : line.line_content.chars);
    case EntryKind::branch_summary:
      return tokens_of(line.summary.value_or(0));
    case EntryKind::system:
      return tokens_of(line.system.own_chars());
    default:
      return 0;
  }
}

bool anchors_usage(const StatsLine& line) {
  return line.role == "assistant" && line.stop_reason != "error" && line.stop_reason != "aborted" &&
         line.usage > 0;
}

std::optional<std::string> provider_model_of(const StatsLine& line) {
  if (line.role != "assistant" || !line.provider || !line.model) return std::nullopt;
  return std::string(*line.provider) + "/" + std::string(*line.model);
}

// The system prompt Pi sends: every system message of the context replayed in order, the
// later content appended, sections patched by name, tools added and removed by name.
std::uint64_t current_system_tokens(const std::vector<SystemFigures>& systems) {
  std::uint64_t content = 0;
  std::uint64_t parts = 0;
  bool timestamp = false;
  std::vector<std::pair<std::string, std::uint64_t>> sections;
  std::vector<std::pair<std::string, std::uint64_t>> tools;
  const auto find = [](auto& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
  };
  for (const SystemFigures& system : systems) {
    timestamp = timestamp || system.has_timestamp;
    if (system.content_text > 0) {
      content += system.content_text;
      ++parts;
    }
    for (const auto& [name, length] : system.sections) {
      const auto at = find(sections, name);
      if (!length) {
        if (at != sections.end()) sections.erase(at);
      } else if (at != sections.end()) {
        at->second = *length;
      } else {
        sections.emplace_back(name, *length);
      }
    }
    for (const std::string& name : system.tools_removed) {
      if (const auto at = find(tools, name); at != tools.end()) tools.erase(at);
    }
    for (const auto& [name, length] : system.tools_added) {
      if (const auto at = find(tools, name); at != tools.end()) {
        at->second = length;
      } else {
        tools.emplace_back(name, length);
      }
    }
  }
  if (!timestamp && tools.empty()) return 0;
  std::uint64_t chars = content + (parts > 0 ? 2 * (parts - 1) : 0);
  for (const auto& [name, length] : sections) chars += length;
  if (!tools.empty()) {
    chars += 2 + (tools.size() - 1);
    for (const auto& [name, length] : tools) chars += length;
  }
  return tokens_of(chars);
}

json waiting(bool compaction) {
  return json{{"status", "waiting"},
              {"reason", compaction ? "post_compaction_usage_pending" : "first_usage_pending"},
              {"snapshot", nullptr}};
}

json available(std::uint64_t tokens, const std::string& provider_model, bool estimated) {
  return json{
      {"status", "available"},
      {"snapshot",
       json{{"tokens", tokens}, {"providerModel", provider_model}, {"estimated", estimated}}}};
}

// Pi's own estimate of the context it sends next (estimateProjectedContextTokens over
// buildSessionProjection), met from the leaf up. The context is everything after the last
// compaction on the branch, the entries that compaction kept (from its first kept entry,
// system messages aside), and the compaction's summary; a context edit changes or leaves
// out its target. The last usage the provider reported stands, with an estimate of what
// follows it, unless an edit or a compaction came after it: then every message is
// estimated, the system prompt as Pi replays it included.
class ProjectedEstimate {
 public:
  // Whether Pi sends this entry with an edited content: it must then be read whole.
  bool edited(std::optional<std::string_view> id) const {
    return id && edits_.contains(std::string(*id));
  }

  // One entry of the branch, leaf first; false once nothing above it changes the answer.
  bool step(const StatsLine& line, EntryKind kind) {
    if (phase_ == Phase::done) return false;
    if (phase_ == Phase::kept) {
      const bool first = line.id && *line.id == kept_from_;
      // The kept entries before the compaction: system messages are not sent again.
      if (kind != EntryKind::system) take(line, kind, true);
      if (first) {
        kept_found_ = true;
        phase_ = Phase::done;
      }
      return phase_ != Phase::done;
    }
    if (kind == EntryKind::compaction) {
      any_compaction_ = true;
      invalidated_ = true;
      compaction_tokens_ = tokens_of(line.summary.value_or(0));
      if (line.compaction_system) compaction_system_ = *line.compaction_system;
      if (!line.first_kept_entry_id || (line.id && *line.first_kept_entry_id == *line.id)) {
        phase_ = Phase::done;
        return false;
      }
      kept_from_ = std::string(*line.first_kept_entry_id);
      phase_ = Phase::kept;
      return true;
    }
    take(line, kind, false);
    // Once a report stands, what lies above it changes nothing.
    return !(anchor_ && !anchor_invalid_ && anchor_model_);
  }

  json answer() const {
    if (anchor_ && !anchor_invalid_) {
      // A figure that no provider or model can be named for is no usable report.
      if (!anchor_model_) return waiting(any_compaction_);
      return available(*anchor_ + trailing_, *anchor_model_, trailing_ > 0);
    }
    // A compaction whose first kept entry is not on the branch keeps nothing.
    const std::uint64_t kept = kept_found_ ? kept_tokens_ : 0;
    const bool any_message = after_messages_ || (kept_found_ && kept_messages_);
    if (!any_message && !any_compaction_) return waiting(false);
    std::vector<SystemFigures> systems;
    if (compaction_system_) systems.push_back(*compaction_system_);
    systems.insert(systems.end(), systems_.rbegin(), systems_.rend());
    const std::uint64_t tokens =
        current_system_tokens(systems) + compaction_tokens_ + kept + after_tokens_;
    if (tokens == 0) return waiting(any_compaction_);
    return available(tokens, nearest_model_.value_or(""), true);
  }

 private:
  enum class Phase { after, kept, done };

  void take(const StatsLine& line, EntryKind kind, bool kept) {
    if (kind == EntryKind::context_edit) {
      if (!anchor_) invalidated_ = true;
      if (line.target_id && line.has_replacement) {
        edits_.try_emplace(std::string(*line.target_id), line.replacement);
      }
      return;
    }
    if (kind == EntryKind::compaction || kind == EntryKind::other) return;
    const ContentFigures* edit = nullptr;
    if (line.id) {
      if (const auto found = edits_.find(std::string(*line.id)); found != edits_.end()) {
        // Left out of what Pi sends.
        if (!found->second) return;
        edit = &*found->second;
      }
    }
    const auto provider_model = provider_model_of(line);
    if (provider_model) {
      if (!nearest_model_) nearest_model_ = provider_model;
      if (anchor_ && !anchor_model_) anchor_model_ = provider_model;
    }
    const std::uint64_t tokens =
        edit == nullptr && line.own_tokens ? *line.own_tokens : projected_tokens(line, kind, edit);
    if (kind == EntryKind::system) {
      systems_.push_back(line.system);
      if (!anchor_) trailing_ += tokens;
      return;
    }
    (kept ? kept_messages_ : after_messages_) = true;
    (kept ? kept_tokens_ : after_tokens_) += tokens;
    if (anchor_) return;
    if (kind == EntryKind::message && anchors_usage(line)) {
      anchor_ = line.usage;
      anchor_invalid_ = invalidated_ || kept;
      if (provider_model) anchor_model_ = provider_model;
      return;
    }
    trailing_ += tokens;
  }

  Phase phase_ = Phase::after;
  std::string kept_from_;
  bool kept_found_ = false;
  bool any_compaction_ = false;
  bool after_messages_ = false;
  bool kept_messages_ = false;
  bool invalidated_ = false;
  std::unordered_map<std::string, std::optional<ContentFigures>> edits_;
  std::optional<std::uint64_t> anchor_;
  bool anchor_invalid_ = false;
  std::optional<std::string> anchor_model_;
  std::optional<std::string> nearest_model_;
  std::uint64_t trailing_ = 0;
  std::uint64_t after_tokens_ = 0;
  std::uint64_t kept_tokens_ = 0;
  std::uint64_t compaction_tokens_ = 0;
  std::optional<SystemFigures> compaction_system_;
  std::vector<SystemFigures> systems_;  // leaf first
};

// Where a decoded line keeps what the reading needs of it in the block's record.
enum Figure : std::size_t { kUsage, kKind, kTokens, kWhole };

// The lines the reading needs whole again: the system prompt's messages, the compactions
// and the context edits, which are few.
bool read_whole(EntryKind kind) {
  return kind == EntryKind::system || kind == EntryKind::compaction ||
         kind == EntryKind::context_edit;
}

// The statistics' own reading of a line, on the block reader's workers: the ids, the
// provider and model, the usage, and the estimate of what an ordinary line sends.
class StatsLineDecoder final : public LineDecoder {
 public:
  void decode(std::string_view text, std::size_t readable_after, LineRecord& record,
              std::string& storage) override {
    StatsLine line;
    record.parsed = parse_stats_line(parser_, copy_, text, readable_after, line);
    if (!record.parsed) return;
    record.is_object = true;
    record.message_is_object = line.has_message;
    const auto keep = [&](LineView which, const std::optional<std::string_view>& view) {
      if (view) record.views[which] = keep_text(*view, storage);
    };
    keep(kViewId, line.id);
    keep(kViewParentId, line.parent_id);
    keep(kViewType, line.type);
    keep(kViewRole, line.role);
    keep(kViewProvider, line.provider);
    keep(kViewModel, line.model);
    keep(kViewStopReason, line.stop_reason);
    const EntryKind kind = kind_of(line);
    record.numbers[kUsage] = line.usage;
    record.numbers[kKind] = static_cast<std::uint64_t>(kind);
    record.numbers[kTokens] = projected_tokens(line, kind, nullptr);
    record.numbers[kWhole] = read_whole(kind) ? 1 : 0;
    if (line.id) record.id_hash = std::hash<std::string_view>{}(*line.id);
  }

 private:
  od::parser parser_;
  std::string copy_;
};

LineDecoderFactory stats_line_decoder() {
  return [] { return std::make_unique<StatsLineDecoder>(); };
}

// A line as its record holds it (views into its block), or read again whole when the
// reading needs more: valid until the next read.
class RecordReader {
 public:
  const StatsLine& read(const ParsedBlock& block, std::size_t at, bool whole) {
    const LineRecord& record = block.line(at).record;
    if ((whole || record.numbers[kWhole] != 0) &&
        parse_stats_line(parser_, copy_, block.text(at), block.readable_after(at), line_)) {
      return line_;
    }
    line_ = StatsLine{};
    line_.id = block.view(at, kViewId);
    line_.parent_id = block.view(at, kViewParentId);
    line_.type = block.view(at, kViewType);
    line_.has_message = record.message_is_object;
    line_.role = block.view(at, kViewRole);
    line_.provider = block.view(at, kViewProvider);
    line_.model = block.view(at, kViewModel);
    line_.stop_reason = block.view(at, kViewStopReason);
    line_.usage = record.numbers[kUsage];
    line_.own_tokens = record.numbers[kTokens];
    return line_;
  }
  static EntryKind kind(const ParsedBlock& block, std::size_t at) {
    return static_cast<EntryKind>(block.line(at).record.numbers[kKind]);
  }

 private:
  od::parser parser_;
  std::string copy_;
  StatsLine line_;
};

class StatsFromEnd final : public BranchVisitor {
 public:
  bool step(const BranchStep& step) override {
    const auto id = step.block.view(step.line, kViewId);
    const StatsLine& line = reader_.read(step.block, step.line, estimate_.edited(id));
    return estimate_.step(line, RecordReader::kind(step.block, step.line));
  }
  json answer() const { return estimate_.answer(); }

 private:
  RecordReader reader_;
  ProjectedEstimate estimate_;
};

std::unexpected<std::string> unreadable(SessionLinesError error) {
  const std::string_view why = error == SessionLinesError::too_large       ? kPiSessionByteBound
                               : error == SessionLinesError::line_too_long ? kPiSessionInvalid
                                                                           : kPiSessionUnreadable;
  return std::unexpected(std::string(kContextStatsUnreadablePrefix) + std::string(why));
}

// Forward: each value's line is held until the branch is known: the last value with an id
// and its ancestors, a parent that is not there or one met twice ending it. The branch is
// then read whole, leaf first, as the reading from the end reads it.
support::Result<json, std::string> read_stats_forward(SessionSource& source) {
  struct Held {
    std::string text;  // the line, read again whole when the branch is known
    std::string id;
    std::optional<std::string> parent;
  };
  std::deque<Held> values;
  std::unordered_map<std::string_view, std::size_t> by_id;
  std::optional<std::size_t> leaf;
  {
    ParsedBlocks blocks(source,
                        BlockReadOptions{.direction = ReadDirection::forward,
                                         .from = 0,
                                         .max_bytes = kPiSessionMaxBytes,
                                         .max_line_bytes = kPiSessionMaxLineBytes},
                        stats_line_decoder());
    for (;;) {
      auto next = blocks.next();
      if (!next) return unreadable(next.error());
      if (*next == nullptr) break;
      const ParsedBlock& block = **next;
      for (std::size_t at = 0; at < block.size(); ++at) {
        // Passed over as every reader passes it over (session_line_rule.h).
        if (!block.line(at).record.parsed) continue;
        if (block.view(at, kViewType) == "session") continue;
        Held& held = values.emplace_back();
        held.text = std::string(block.text(at));
        if (const auto id = block.view(at, kViewId)) {
          held.id = std::string(*id);
          if (const auto parent = block.view(at, kViewParentId)) held.parent = std::string(*parent);
          by_id[held.id] = values.size() - 1;
          leaf = values.size() - 1;
        }
      }
    }
  }
  std::vector<std::size_t> walk;
  if (!leaf) {
    for (std::size_t at = values.size(); at-- > 0;) walk.push_back(at);
  } else {
    std::vector<bool> visited(values.size(), false);
    for (std::size_t at = *leaf;;) {
      visited[at] = true;
      walk.push_back(at);
      if (!values[at].parent) break;
      const auto parent = by_id.find(*values[at].parent);
      if (parent == by_id.end() || visited[parent->second]) break;
      at = parent->second;
    }
  }
  ProjectedEstimate estimate;
  od::parser parser;
  std::string copy;
  StatsLine line;
  for (const std::size_t at : walk) {
    if (!parse_stats_line(parser, copy, values[at].text, 0, line)) continue;
    if (!estimate.step(line, kind_of(line))) break;
  }
  return estimate.answer();
}

}  // namespace

support::Result<json, std::string> pi_session_context_stats_of_source(SessionSource& raw,
                                                                      SessionReadPath path) {
  auto readable = readable_session(raw);
  if (!readable) {
    return std::unexpected(std::string(kContextStatsUnreadablePrefix) + readable.error());
  }
  SessionSource& source = (*readable)->source();
  if (path == SessionReadPath::fastest) {
    auto size = source.size();
    if (!size) return unreadable(size.error());
    BranchWalkOptions options;
    options.rules = BranchRules::lenient;
    options.until = *size;
    options.max_bytes = kPiSessionMaxBytes;
    options.max_line_bytes = kPiSessionMaxLineBytes;
    StatsFromEnd visitor;
    auto walked = walk_branch_from_end(source, options, stats_line_decoder(), visitor);
    if (walked && walked->end == BranchWalk::End::walked) return visitor.answer();
    count_forward_reading();
  }
  return read_stats_forward(source);
}

support::Result<json, std::string> read_pi_session_context_stats(platform::ReadOnlyFile& file) {
  FileSessionSource source(file);
  return pi_session_context_stats_of_source(source);
}

support::Result<json, std::string> pi_session_context_stats_of_text(std::string_view text) {
  TextSessionSource source(text);
  return pi_session_context_stats_of_source(source);
}

}  // namespace tesselin::transcripts
