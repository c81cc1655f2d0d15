/*
 * Finds the active branch of a session in one forward reading. Each object with an id gets the
 * next number, goes into an EntryGraph with its parent's id, and is then shown to the visitor.
 * Once the lines are read, the parents are followed up from the last entry or a chosen one, and
 * the path is turned round to run from the root. The other functions turn parsed fields into an
 * entry that owns its text, and cutting errors into messages.
 */
#include "transcripts/session_branch_scan.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "transcripts/companion_persona.h"
#include "transcripts/session_line_batches.h"
#include "transcripts/session_line_rule.h"

namespace tesselin::transcripts {
namespace {

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Keeps an absent value apart from an empty one while copying the text out of the view.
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

// Copies every view, so the entry can outlive the parsed line. A missing id or timestamp becomes
// "" and a missing type "unknown", while a missing parent stays absent.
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
    // Outside the full form, a message of another role, such as "toolResult", keeps its role and
    // tool fields but gets no text.
    if (form == PiSessionEntryForm::full || fields.role == "user" || fields.role == "assistant") {
      entry.text = std::string(fields.message_text);
    }
    if (form == PiSessionEntryForm::full) {
      entry.native_content_json = std::string(fields.native_content_json);
    }
  }
  entry.first_kept_entry_id = owned(fields.first_kept_entry_id);
  entry.summary = owned(fields.summary);
  const CompanionPersona persona = companion_persona_of(fields);
  if (persona.name) entry.ostrel_persona = std::string(*persona.name);
  entry.ostrel_persona_none = persona.none;
  return entry;
}

namespace {

// The ids and parents of up to a million entries, packed into one text, with an index
// by id: open addressing in one array of (hash, number) pairs, so an entry costs no
// allocation of its own and a lookup touches one slot before it compares an id.
class EntryGraph {
 public:
  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }

  // False when the id is already there.
  bool add(std::string_view id, std::optional<std::string_view> parent, bool system) {
    // Growing first keeps the table at most half full, so a probe always meets an empty slot: with
    // 1024 slots the 513th id makes 1026 > 1024 and doubles it. It must come before find_slot,
    // since growing moves the slots.
    if ((nodes_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    const std::size_t at = find_slot(id, hash);
    if (slots_[at].number != kEmpty) return false;
    Node node;
    node.offset = text_.size();
    node.id_size = static_cast<std::uint32_t>(id.size());
    text_.append(id);
    // The flag is kept apart from the size, so an empty parent id still counts as a parent.
    if (parent) {
      node.parent_size = static_cast<std::uint32_t>(parent->size());
      node.has_parent = true;
      text_.append(*parent);
    }
    node.system = system;
    // size() is read before the push_back, so the slot holds the index the node is about to get.
    slots_[at] = Slot{hash, size()};
    nodes_.push_back(node);
    return true;
  }

  std::optional<std::uint32_t> find(std::string_view id) const {
    // With no slots the mask in find_slot would wrap round and the probe would read outside the
    // array.
    if (slots_.empty()) return std::nullopt;
    const std::size_t at = find_slot(id, std::hash<std::string_view>{}(id));
    if (slots_[at].number == kEmpty) return std::nullopt;
    return slots_[at].number;
  }

  // The view points into text_, which a later add may move; the scan asks for parents only after
  // its last add.
  std::optional<std::string_view> parent(std::uint32_t number) const {
    const Node& node = nodes_[number];
    if (!node.has_parent) return std::nullopt;
    return std::string_view(text_).substr(node.offset + node.id_size, node.parent_size);
  }
  bool is_system(std::uint32_t number) const { return nodes_[number].system; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Node {
    std::uint64_t offset = 0;
    std::uint32_t id_size = 0;
    std::uint32_t parent_size = 0;
    bool has_parent = false;
    bool system = false;
  };
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = kEmpty;
  };

  std::string_view id_of(std::uint32_t number) const {
    return std::string_view(text_).substr(nodes_[number].offset, nodes_[number].id_size);
  }

  // Returns the slot that holds the id, or the empty one where it belongs. The size must be a
  // power of two for the mask to work: with 1024 slots, hash 2050 starts at 2050 & 1023 = 2 and
  // tries 3 next if 2 is taken.
  std::size_t find_slot(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.number == kEmpty) return at;
      if (slot.hash == hash && id_of(slot.number) == id) return at;
    }
  }

  // Places the slots again by their stored hashes. The ids in the table are already distinct, so
  // none has to be compared.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kEmpty) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].number != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::string text_;
  std::vector<Node> nodes_;
  std::vector<Slot> slots_;
};

}  // namespace

// The visitor runs before the ancestry is checked, so a caller may have seen many entries by the
// time a refusal comes back.
support::Result<SessionBranchScan, std::string> scan_session_branch(
    SessionSource& source, const SessionLineWants& wants, const SessionEntryVisitor& visit,
    std::optional<std::string_view> from_id) {
  EntryGraph graph;
  SessionBranchScan scan;
  std::uint64_t offset = 0;
  {
    // Parsed on workers, taken here in file order: the visitor and the graph run on this
    // thread, and what they keep is its memory.
    ParsedSessionLines parsed(source, 0, kPiSessionMaxBytes, kPiSessionMaxLineBytes, wants);
    for (;;) {
      auto next = parsed.next();
      if (!next) return std::unexpected(session_lines_message(next.error()));
      if (!*next) break;
      const ParsedSessionLine& line = **next;
      const SessionLinePlace place{offset, offset + line.text_bytes + line.ending_bytes};
      if (!line.parsed) {
        // When take answers false the scan stops before the offset moves, so scanned_bytes leaves
        // that line out. Other unparsed lines do move it, as the places of later lines depend on
        // it.
        if (!scan.skipped.take(session_line_kind(false, line.terminated, line.text))) break;
        offset = place.end;
        scan.scanned_bytes = offset;
        continue;
      }
      offset = place.end;
      scan.scanned_bytes = offset;
      const SessionLineFields& fields = *line.fields;
      // These lines count as scanned but get no number and never reach the visitor.
      if (!fields.is_object || fields.type == "session" || !fields.id) continue;
      if (graph.size() >= kPiSessionMaxEntries) return refuse(kPiSessionEntryBound);
      const std::uint32_t number = graph.size();
      // A system entry is marked, not dropped, because another entry may name it as its parent.
      if (!graph.add(*fields.id, fields.parent_id,
                     fields.message_is_object && fields.role == "system")) {
        return refuse(kPiSessionDuplicateId);
      }
      visit(fields, place, number);
    }
  }
  // Without entries, size() - 1 below would wrap round to a number no entry has.
  if (graph.size() == 0) return scan;
  std::vector<bool> visited(graph.size(), false);
  std::vector<std::uint32_t> walk;
  std::uint32_t at = graph.size() - 1;
  if (from_id) {
    const auto found = graph.find(*from_id);
    // An unknown id is no refusal: the branch stays empty, and the byte and skipped counts are
    // still returned.
    if (!found) return scan;
    at = *found;
  }
  for (;;) {
    // If A names B as its parent and B names A, the walk would go round forever; it is refused on
    // meeting A again. A cycle off the walked path goes unnoticed.
    if (visited[at]) return refuse(kPiAncestryCycle);
    visited[at] = true;
    walk.push_back(at);
    const auto parent = graph.parent(at);
    if (!parent) break;
    // The graph is complete by now, so a parent that stands after its child in the file is found
    // too.
    const auto found = graph.find(*parent);
    if (!found) return refuse(kPiAncestryMissingParent);
    at = *found;
  }
  // The walk ran from leaf to root. With 5, 3, 0 walked and 3 a system entry, the branch becomes
  // 0, 5.
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
    if (!graph.is_system(*it)) scan.branch.push_back(*it);
  }
  return scan;
}

}  // namespace tesselin::transcripts
