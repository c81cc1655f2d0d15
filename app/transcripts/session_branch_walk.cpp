#include "transcripts/session_branch_walk.h"

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "transcripts/session_line_rule.h"

namespace tesselin::transcripts {
namespace {

// The 64-bit hashes of the ids passed, in one open-addressed table: 8 to 16 bytes an id.
// Two ids of one hash are taken for a repeated id, which sends the caller to the forward
// reader, where the ids themselves decide.
class IdHashes {
 public:
  // False when the hash is there already.
  bool insert(std::uint64_t hash) {
    if (hash == 0) hash = 1;  // 0 marks an empty slot
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == hash) return false;
      if (slots_[at] == 0) {
        slots_[at] = hash;
        ++count_;
        return true;
      }
    }
  }

  bool contains(std::uint64_t hash) const {
    if (hash == 0) hash = 1;
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == hash) return true;
      if (slots_[at] == 0) return false;
    }
  }

 private:
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 4096 : old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t hash : old) {
      if (hash == 0) continue;
      std::size_t at = hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = hash;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

BranchWalk fallback() {
  BranchWalk walk;
  walk.end = BranchWalk::End::fallback;
  return walk;
}

}  // namespace

support::Result<BranchWalk, SessionLinesError> walk_branch_from_end(
    SessionSource& source, const BranchWalkOptions& options, LineDecoderFactory decoders,
    BranchVisitor& visitor) {
  ParsedBlocks blocks(source,
                      BlockReadOptions{.direction = ReadDirection::backward,
                                       .until = options.until,
                                       .max_bytes = options.max_bytes,
                                       .max_line_bytes = options.max_line_bytes},
                      std::move(decoders));
  const bool lenient = options.rules == BranchRules::lenient;
  const bool every_line_counts = options.rules == BranchRules::strict_counting_every_line;
  IdHashes ids;
  std::size_t entries = 0;
  std::string wanted;
  bool have_wanted = options.first_wanted.has_value();
  if (have_wanted) wanted = *options.first_wanted;
  bool leaf_found = have_wanted;
  bool visiting = true;
  BranchWalk walk;
  bool scanned_end_known = false;
  std::size_t values_without_id = 0;
  SessionLineFields fields;
  for (;;) {
    auto next = blocks.next();
    // A cut that went wrong is the forward reader's to report, with the lines before it.
    if (!next) return fallback();
    const ParsedBlock* block = *next;
    if (block == nullptr) break;
    for (std::size_t at = block->size(); at-- > 0;) {
      const BlockLine& line = block->line(at);
      const LineRecord& record = line.record;
      if (!record.parsed) {
        // Only the last line can lack its LF: one Pi is still writing, which is not read.
        const SessionLineKind kind = session_line_kind(false, line.terminated(), block->text(at));
        walk.skipped.take(kind);
        if (kind != SessionLineKind::unfinished && !scanned_end_known) {
          walk.scanned_end = line.end();
          scanned_end_known = true;
        }
        continue;
      }
      if (!scanned_end_known) {
        walk.scanned_end = line.end();
        scanned_end_known = true;
      }
      const auto type = block->view(at, kViewType);
      if (record.is_object && type == "session") continue;
      const auto id = block->view(at, kViewId);
      if (!record.is_object || !id) {
        if (every_line_counts && ++entries > *options.max_entries) return fallback();
        if (record.is_object) ++values_without_id;
        continue;
      }
      if (options.max_entries && ++entries > *options.max_entries) return fallback();
      if (!ids.insert(record.id_hash)) return fallback();
      const bool on_branch = !leaf_found || (have_wanted && *id == wanted);
      if (!on_branch) continue;
      leaf_found = true;
      const auto parent = block->view(at, kViewParentId);
      if (visiting) {
        block->fields(at, fields);
        const auto role = block->view(at, kViewRole);
        const BranchStep step{*block,          at,
                              fields,          line.offset,
                              line.end(),      record.message_is_object && role == "system",
                              walk.scanned_end};
        visiting = visitor.step(step);
        if (!visiting && !options.read_all) return walk;
      }
      have_wanted = parent.has_value();
      if (have_wanted) wanted.assign(*parent);
    }
  }
  // Without any id, the lenient readers take every line for the branch, and the
  // segmenter refuses it: both the forward reader's to answer.
  if (!leaf_found && options.rules != BranchRules::strict &&
      (entries > 0 || values_without_id > 0)) {
    return fallback();
  }
  if (have_wanted) {
    // A parent met nowhere further up is in the file nowhere, or stands after its child;
    // a walk that began inside the file has not seen what lies after it.
    if (options.first_wanted || ids.contains(std::hash<std::string_view>{}(wanted))) {
      return fallback();
    }
    // Lenient rules end the branch there; the strict reader refuses the file.
    if (!lenient && options.rules != BranchRules::strict_counting_every_line) {
      walk.refusal = "Dedicated Pi ancestry references a missing parent.";
    }
  }
  return walk;
}

namespace {
std::atomic<std::size_t> forward_readings{0};
}  // namespace

void count_forward_reading() { forward_readings.fetch_add(1, std::memory_order_relaxed); }
std::size_t forward_readings_for_testing() { return forward_readings.load(); }

std::optional<LoneLine> read_line_at(SessionSource& source, std::uint64_t offset,
                                     std::size_t max_line_bytes) {
  LoneLine line;
  std::size_t held = 0;
  std::size_t chunk = 4096;
  for (;;) {
    line.bytes.resize(held + chunk);
    auto got = source.read_at(offset + held, line.bytes.data() + held, chunk);
    if (!got) return std::nullopt;
    const std::size_t lf = std::string_view(line.bytes.data() + held, *got).find('\n');
    if (lf != std::string_view::npos) {
      std::size_t length = held + lf;
      line.end = offset + length + 1;
      if (length > 0 && line.bytes[length - 1] == '\r') --length;
      if (length > max_line_bytes) return std::nullopt;
      line.text_bytes = length;
      line.bytes.resize(held + lf + 1);
      line.bytes.append(simdjson::SIMDJSON_PADDING, ' ');
      return line;
    }
    if (*got < chunk) return std::nullopt;  // no LF before the end
    held += *got;
    if (held > max_line_bytes + 1) return std::nullopt;
    chunk = std::min<std::size_t>(chunk * 2, 1u << 20);
  }
}

}  // namespace tesselin::transcripts
