#include "transcripts/session_branch_scan.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "support/unicode.h"

namespace tesselin::transcripts {
namespace {

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool is_persona_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The first word of `text`, split at Unicode white space.
std::string_view first_word(std::string_view text) {
  text = support::trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::string_view rest = text.substr(end);
    if (support::trim_white_space_start(rest).size() != rest.size()) break;
    end = std::min(text.size(), end + utf8_length(static_cast<unsigned char>(text[end])));
  }
  return text.substr(0, end);
}

// The persona a companion context message names, from the first line of its content.
void companion_persona(std::string_view content, PiSessionEntry& entry) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (content.find('\n') != std::string_view::npos && first.ends_with('\r')) {
    first.remove_suffix(1);
  }
  constexpr std::string_view kSign = "sign \xE2\x97\x87 ";
  constexpr std::string_view kSignBare = "sign \xE2\x97\x87";
  constexpr std::string_view kMarker = "=== ostrel context";
  if (const std::size_t at = first.find(kSign); at != std::string_view::npos) {
    const std::string_view word = first_word(first.substr(at + kSign.size()));
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_persona_byte)) {
      entry.ostrel_persona = std::string(word);
    }
  }
  entry.ostrel_persona_none =
      first.starts_with(kMarker) && first.find(kSignBare) == std::string_view::npos;
}

std::optional<std::string> owned(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::string session_lines_message(SessionLinesError error) {
  switch (error) {
    case SessionLinesError::too_large:
      return std::string(kPiSessionByteBound);
    case SessionLinesError::line_too_long:
      return std::string(kPiSessionInvalid);
    case SessionLinesError::unreadable:
      break;
  }
  return std::string(kPiSessionUnreadable);
}

PiSessionEntry session_entry_from_fields(const SessionLineFields& fields, PiSessionEntryForm form) {
  PiSessionEntry entry;
  entry.id = std::string(fields.id.value_or(""));
  entry.type = std::string(fields.type.value_or("unknown"));
  entry.timestamp = std::string(fields.timestamp.value_or(""));
  entry.parent_id = owned(fields.parent_id);
  if (fields.message_is_object) {
    entry.role = owned(fields.role);
    entry.stop_reason = owned(fields.stop_reason);
    entry.error_message = owned(fields.error_message);
    entry.tool_call_id = owned(fields.tool_call_id);
    entry.tool_name = owned(fields.tool_name);
    entry.is_error = fields.is_error;
    entry.provider = owned(fields.provider);
    entry.model = owned(fields.model);
    if (form == PiSessionEntryForm::full || fields.role == "user" || fields.role == "assistant") {
      entry.text = fields.message_text;
    }
    if (form == PiSessionEntryForm::full) entry.native_content_json = fields.native_content_json;
  }
  entry.first_kept_entry_id = owned(fields.first_kept_entry_id);
  entry.summary = owned(fields.summary);
  if (fields.type == "custom_message" && fields.custom_type == "ostrel-context") {
    companion_persona(fields.line_content_text, entry);
  }
  return entry;
}

support::Result<SessionBranchScan, std::string> scan_session_branch(
    SessionLines& lines, const SessionLineWants& wants, const SessionEntryVisitor& visit) {
  SessionLineParser parser;
  SessionLineFields fields;
  // Each entry's id and parent in one string: "<id><parent>", with the id's length.
  struct Node {
    std::string ids;
    std::uint32_t id_size = 0;
    bool has_parent = false;
    bool system = false;
    std::string_view id() const { return std::string_view(ids).substr(0, id_size); }
    std::string_view parent() const { return std::string_view(ids).substr(id_size); }
  };
  std::deque<Node> nodes;  // the index's keys are views into the nodes, which must not move
  std::unordered_map<std::string_view, std::uint32_t> by_id;
  SessionBranchScan scan;
  std::uint64_t offset = 0;
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(session_lines_message(next.error()));
    if (!*next) break;
    const SessionLine& line = **next;
    SessionLinePlace place{offset, offset + line.text.size()};
    if (line.terminated) place.end += line.text.data()[line.text.size()] == '\r' ? 2 : 1;
    if (!parser.parse(line.text, line.readable_after, wants, fields)) {
      if (!line.terminated) break;  // Pi has not finished writing it
      return refuse(kPiSessionInvalid);
    }
    offset = place.end;
    scan.scanned_bytes = offset;
    if (!fields.is_object || fields.type == "session" || !fields.id) continue;
    if (nodes.size() >= kPiSessionMaxEntries) return refuse(kPiSessionEntryBound);
    Node& node = nodes.emplace_back();
    node.ids.assign(*fields.id);
    node.id_size = static_cast<std::uint32_t>(fields.id->size());
    if (fields.parent_id) {
      node.ids.append(*fields.parent_id);
      node.has_parent = true;
    }
    node.system = fields.message_is_object && fields.role == "system";
    const auto number = static_cast<std::uint32_t>(nodes.size() - 1);
    if (!by_id.emplace(node.id(), number).second) return refuse(kPiSessionDuplicateId);
    visit(fields, place, number);
  }
  if (nodes.empty()) return scan;
  std::vector<bool> visited(nodes.size(), false);
  std::vector<std::uint32_t> walk;
  std::uint32_t at = static_cast<std::uint32_t>(nodes.size() - 1);
  for (;;) {
    if (visited[at]) return refuse(kPiAncestryCycle);
    visited[at] = true;
    walk.push_back(at);
    if (!nodes[at].has_parent) break;
    const auto parent = by_id.find(nodes[at].parent());
    if (parent == by_id.end()) return refuse(kPiAncestryMissingParent);
    at = parent->second;
  }
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    if (!nodes[*it].system) scan.branch.push_back(*it);
  }
  return scan;
}

}  // namespace tesselin::transcripts
