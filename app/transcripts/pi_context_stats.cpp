#include "transcripts/pi_context_stats.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "transcripts/pi_session_file.h"
#include "transcripts/session_blocks.h"
#include "transcripts/session_branch_walk.h"

namespace tesselin::transcripts {
namespace {

namespace od = simdjson::ondemand;
using nlohmann::json;

constexpr std::uint64_t kImageBytes = 4800;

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
  // The message's size in bytes by the two ways of measuring its content: the one of
  // user, custom and tool-result messages, and the assistant's.
  std::uint64_t content_bytes = 0;
  std::uint64_t assistant_bytes = 0;
  bool assistant_content_array = false;
  std::uint64_t command_output_bytes = 0;
  std::uint64_t summary_bytes = 0;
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

bool length_of(od::value& value, std::uint64_t& bytes) {
  std::optional<std::string_view> text;
  if (!string_of(value, text)) return false;
  if (text) bytes += text->size();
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

// The length of a value written as compact JSON (Pi writes it so already).
bool json_length(od::value& value, std::uint64_t& bytes) {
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
    raw = value.raw_json_token();
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t' ||
            raw.back() == ',' || raw.back() == '}' || raw.back() == ']')) {
      raw.remove_suffix(1);
    }
  }
  bytes += raw.size();
  return true;
}

bool content_of(od::value& value, StatsLine& line) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    line.content_bytes = text.size();
    return true;
  }
  if (type != od::json_type::array) return true;
  od::array array;
  if (value.get_array().get(array)) return false;
  bool any = false;
  for (auto element : array) {
    od::value part;
    if (element.get(part)) return false;
    any = true;
    od::json_type part_type;
    if (part.type().get(part_type)) return false;
    if (part_type != od::json_type::object) continue;
    od::object object;
    if (part.get_object().get(object)) return false;
    std::optional<std::string_view> kind;
    std::uint64_t text = 0;
    std::uint64_t thinking = 0;
    std::uint64_t call = 0;
    for (auto field : object) {
      std::string_view key;
      od::value member;
      if (field.unescaped_key().get(key) || field.value().get(member)) return false;
      bool ok = true;
      if (key == "type") {
        ok = string_of(member, kind);
      } else if (key == "text") {
        ok = length_of(member, text);
      } else if (key == "thinking") {
        ok = length_of(member, thinking);
      } else if (key == "name") {
        ok = length_of(member, call);
      } else if (key == "arguments") {
        ok = json_length(member, call);
      }
      if (!ok) return false;
    }
    if (kind == "image") line.content_bytes += kImageBytes;
    if (kind == "text") {
      line.content_bytes += text;
      line.assistant_bytes += text;
    }
    if (kind == "thinking") line.assistant_bytes += thinking;
    if (kind == "toolCall") line.assistant_bytes += call;
  }
  line.assistant_content_array = any;
  return true;
}

bool message_of(od::value& value, StatsLine& line) {
  line.has_message = true;
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type != od::json_type::object) return true;
  od::object object;
  if (value.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return false;
    bool ok = true;
    if (key == "role") {
      ok = string_of(member, line.role);
    } else if (key == "provider") {
      ok = string_of(member, line.provider);
    } else if (key == "model") {
      ok = string_of(member, line.model);
    } else if (key == "stopReason") {
      ok = string_of(member, line.stop_reason);
    } else if (key == "usage") {
      ok = usage_of(member, line.usage);
    } else if (key == "content") {
      ok = content_of(member, line);
    } else if (key == "command" || key == "output") {
      ok = length_of(member, line.command_output_bytes);
    } else if (key == "summary") {
      ok = length_of(member, line.summary_bytes);
    }
    if (!ok) return false;
  }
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
      ok = message_of(member, line);
    }
    if (!ok) return false;
  }
  // Anything after the object makes the line more than one value.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

std::uint64_t message_bytes(const StatsLine& line) {
  const std::string_view role = line.role.value_or("");
  if (role == "user" || role == "custom" || role == "toolResult") return line.content_bytes;
  if (role == "assistant") return line.assistant_content_array ? line.assistant_bytes : 0;
  if (role == "bashExecution") return line.command_output_bytes;
  if (role == "branchSummary" || role == "compactionSummary") return line.summary_bytes;
  return 0;
}

// What the walk needs of one value, held for every value until the branch is known.
struct StatsValue {
  std::string ids;  // the id, then the parent id
  std::uint32_t id_size = 0;
  bool has_id = false;
  bool has_parent = false;
  enum Kind : std::uint8_t { other, compaction, message } kind = other;
  bool assistant = false;
  bool anchors = false;              // an assistant reply that did not fail or stop short
  std::int32_t provider_model = -1;  // into the table of distinct "provider/model" texts
  std::uint64_t estimate = 0;
  std::uint64_t usage = 0;

  std::string_view id() const { return std::string_view(ids).substr(0, id_size); }
  std::string_view parent() const { return std::string_view(ids).substr(id_size); }
};

// Where a decoded line keeps its figures in the block's record.
enum Figure : std::size_t {
  kUsage,
  kContentBytes,
  kAssistantBytes,
  kCommandOutputBytes,
  kSummaryBytes,
  kAssistantContentArray
};

// The statistics' own reading of a line, on the block reader's workers.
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
      if (!view) return;
      record.views[which] = TextSpan{static_cast<std::uint32_t>(storage.size()),
                                     static_cast<std::uint32_t>(view->size())};
      storage.append(*view);
    };
    keep(kViewId, line.id);
    keep(kViewParentId, line.parent_id);
    keep(kViewType, line.type);
    keep(kViewRole, line.role);
    keep(kViewProvider, line.provider);
    keep(kViewModel, line.model);
    keep(kViewStopReason, line.stop_reason);
    record.numbers[kUsage] = line.usage;
    record.numbers[kContentBytes] = line.content_bytes;
    record.numbers[kAssistantBytes] = line.assistant_bytes;
    record.numbers[kCommandOutputBytes] = line.command_output_bytes;
    record.numbers[kSummaryBytes] = line.summary_bytes;
    record.numbers[kAssistantContentArray] = line.assistant_content_array ? 1 : 0;
    if (line.id) record.id_hash = std::hash<std::string_view>{}(*line.id);
  }

 private:
  od::parser parser_;
  std::string copy_;
};

LineDecoderFactory stats_line_decoder() {
  return [] { return std::make_unique<StatsLineDecoder>(); };
}

// The line a record holds, as views into its block.
StatsLine stats_line_of(const ParsedBlock& block, std::size_t at) {
  const LineRecord& record = block.line(at).record;
  StatsLine line;
  line.id = block.view(at, kViewId);
  line.parent_id = block.view(at, kViewParentId);
  line.type = block.view(at, kViewType);
  line.has_message = record.message_is_object;
  line.role = block.view(at, kViewRole);
  line.provider = block.view(at, kViewProvider);
  line.model = block.view(at, kViewModel);
  line.stop_reason = block.view(at, kViewStopReason);
  line.usage = record.numbers[kUsage];
  line.content_bytes = record.numbers[kContentBytes];
  line.assistant_bytes = record.numbers[kAssistantBytes];
  line.command_output_bytes = record.numbers[kCommandOutputBytes];
  line.summary_bytes = record.numbers[kSummaryBytes];
  line.assistant_content_array = record.numbers[kAssistantContentArray] != 0;
  return line;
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

std::uint64_t estimate_of(const StatsLine& line) { return (message_bytes(line) + 3) / 4; }

std::optional<std::string> provider_model_of(const StatsLine& line) {
  if (line.role != "assistant" || !line.provider || !line.model) return std::nullopt;
  return std::string(*line.provider) + "/" + std::string(*line.model);
}

bool anchors_usage(const StatsLine& line) {
  return line.role == "assistant" && line.stop_reason != "error" && line.stop_reason != "aborted" &&
         line.usage > 0;
}

// The walk of the Part met from the leaf up: the anchor is the first report below the
// last compaction, its provider and model the first named at or above it, and a report
// at the top of the branch with no model named yet ends the reading as waiting.
class StatsFromEnd final : public BranchVisitor {
 public:
  bool step(const BranchStep& step) override {
    const StatsLine line = stats_line_of(step.block, step.line);
    const std::size_t distance = distance_++;
    if (line.type == "compaction") {
      any_compaction_ = true;
      return true;
    }
    if (line.type != "message" || !line.has_message) return true;
    const bool anchoring = anchors_usage(line);
    const auto provider_model = provider_model_of(line);
    if (provider_model) {
      if (!nearest_model_) nearest_model_ = *provider_model;
      top_model_ = distance;
    }
    if (anchoring) top_anchor_ = distance;
    const std::uint64_t estimate = estimate_of(line);
    if (!anchor_ && !any_compaction_) {
      if (anchoring) {
        anchor_ = line.usage;
      } else {
        trailing_ += estimate;
      }
    }
    if (anchor_ && !anchor_model_ && provider_model) anchor_model_ = *provider_model;
    if (!anchoring) everything_ += estimate;
    return true;
  }

  json answer() const {
    if (top_anchor_ && (!top_model_ || *top_model_ < *top_anchor_)) {
      return waiting(any_compaction_);
    }
    if (anchor_) return available(*anchor_ + trailing_, anchor_model_.value_or(""), trailing_ > 0);
    if (any_compaction_ || everything_ == 0) return waiting(any_compaction_);
    return available(everything_, nearest_model_.value_or(""), true);
  }

 private:
  std::size_t distance_ = 0;
  bool any_compaction_ = false;
  std::optional<std::uint64_t> anchor_;
  std::uint64_t trailing_ = 0;
  std::optional<std::string> anchor_model_;
  std::optional<std::string> nearest_model_;
  std::optional<std::size_t> top_model_;   // the distance of the topmost model named
  std::optional<std::size_t> top_anchor_;  // and of the topmost report
  std::uint64_t everything_ = 0;
};

class StatsReader {
 public:
  support::Result<void, std::string> take(const ParsedBlock& block, std::size_t at) {
    const BlockLine& raw = block.line(at);
    if (!raw.record.parsed) {
      // Bad UTF-8 makes the file unreadable; any other fault only skips its line, and an
      // unfinished last line may end in the middle of a character.
      const std::string_view text = block.text(at);
      if (raw.terminated() && !simdjson::validate_utf8(text.data(), text.size())) {
        return std::unexpected(std::string(kContextStatsUnreadablePrefix) +
                               "stream did not contain valid UTF-8");
      }
      return {};
    }
    const StatsLine line = stats_line_of(block, at);
    if (line.type == "session") return {};
    StatsValue& value = values_.emplace_back();
    if (line.id) {
      value.has_id = true;
      value.ids.assign(*line.id);
      value.id_size = static_cast<std::uint32_t>(line.id->size());
      if (line.parent_id) {
        value.ids.append(*line.parent_id);
        value.has_parent = true;
      }
      by_id_[value.id()] = static_cast<std::uint32_t>(values_.size() - 1);
      leaf_ = static_cast<std::uint32_t>(values_.size() - 1);
    }
    if (line.type == "compaction") {
      value.kind = StatsValue::compaction;
    } else if (line.type == "message" && line.has_message) {
      value.kind = StatsValue::message;
      value.estimate = (message_bytes(line) + 3) / 4;
      value.assistant = line.role == "assistant";
      if (value.assistant) {
        if (line.provider && line.model) {
          value.provider_model =
              intern(std::string(*line.provider) + "/" + std::string(*line.model));
        }
        value.anchors = line.stop_reason != "error" && line.stop_reason != "aborted";
        value.usage = line.usage;
      }
    }
    return {};
  }

  json answer() const {
    std::vector<std::uint32_t> branch;
    if (!leaf_) {
      for (std::uint32_t at = 0; at < values_.size(); ++at) branch.push_back(at);
    } else {
      std::vector<bool> visited(values_.size(), false);
      std::uint32_t at = *leaf_;
      for (;;) {
        visited[at] = true;
        branch.push_back(at);
        if (!values_[at].has_parent) break;
        const auto parent = by_id_.find(values_[at].parent());
        if (parent == by_id_.end() || visited[parent->second]) break;
        at = parent->second;
      }
      std::reverse(branch.begin(), branch.end());
    }
    std::optional<std::pair<std::uint64_t, std::int32_t>> anchor;
    std::uint64_t trailing = 0;
    std::uint64_t unanchored = 0;
    bool compacted = false;
    bool any_compaction = false;
    for (const std::uint32_t at : branch) {
      if (values_[at].kind == StatsValue::compaction) any_compaction = true;
    }
    std::int32_t current = -1;
    for (const std::uint32_t at : branch) {
      const StatsValue& value = values_[at];
      if (value.kind == StatsValue::compaction) {
        compacted = true;
        anchor.reset();
        trailing = 0;
        continue;
      }
      if (value.kind != StatsValue::message) continue;
      if (value.assistant) {
        if (value.provider_model >= 0) current = value.provider_model;
        if (value.anchors && value.usage > 0) {
          // A figure that no provider or model can be named for is no usable report.
          if (current < 0) return waiting(any_compaction);
          anchor.emplace(value.usage, current);
          trailing = 0;
          continue;
        }
      }
      (anchor ? trailing : unanchored) += value.estimate;
    }
    if (anchor) {
      return available(anchor->first + trailing, table_[static_cast<std::size_t>(anchor->second)],
                       trailing > 0);
    }
    if (compacted || unanchored == 0) return waiting(any_compaction);
    return available(unanchored, current >= 0 ? table_[static_cast<std::size_t>(current)] : "",
                     true);
  }

 private:
  std::int32_t intern(std::string text) {
    const auto found = interned_.find(text);
    if (found != interned_.end()) return found->second;
    const auto index = static_cast<std::int32_t>(table_.size());
    table_.push_back(text);
    interned_.emplace(std::move(text), index);
    return index;
  }

  std::deque<StatsValue> values_;  // the index's keys are views into them
  std::unordered_map<std::string_view, std::uint32_t> by_id_;
  std::optional<std::uint32_t> leaf_;
  std::vector<std::string> table_;
  std::unordered_map<std::string, std::int32_t> interned_;
};

std::unexpected<std::string> unreadable(SessionLinesError error) {
  const std::string_view why = error == SessionLinesError::too_large       ? kPiSessionByteBound
                               : error == SessionLinesError::line_too_long ? kPiSessionInvalid
                                                                           : kPiSessionUnreadable;
  return std::unexpected(std::string(kContextStatsUnreadablePrefix) + std::string(why));
}

support::Result<json, std::string> read_stats_forward(SessionSource& source) {
  StatsReader reader;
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
    for (std::size_t at = 0; at < (*next)->size(); ++at) {
      if (auto taken = reader.take(**next, at); !taken) {
        return std::unexpected(std::move(taken).error());
      }
    }
  }
  return reader.answer();
}

}  // namespace

support::Result<json, std::string> pi_session_context_stats_of_source(SessionSource& source,
                                                                      SessionReadPath path) {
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
