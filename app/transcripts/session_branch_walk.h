// The active branch of a Pi session, walked from the file's end.
//
// Pi writes a parent before its child, so the branch is found by reading the file
// backwards holding only the id wanted next: the last entry is the leaf, and each entry
// met whose id is the one wanted is the next one up. What a reader keeps of the branch is
// its own (a visitor sees each entry, leaf first, while its block is at hand); the walk
// itself holds a set of the 64-bit hashes of the ids it has passed, to know that no id
// comes twice and that a parent not met further up is in the file nowhere.
//
// The walk answers only when it is sure to answer what the forward reader would: an id
// that may come twice, a parent that may stand after its child, more entries than the
// bound, any of these ends it with `fallback`, and the caller reads the file forward
// instead, which decides every such case by the reader's rules. A line that is not one
// JSON value is passed over by the one rule every reader follows (session_line_rule.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "transcripts/session_blocks.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_line_rule.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

// One entry of the branch as the walk meets it. Valid during the visitor's call only.
struct BranchStep {
  const ParsedBlock& block;
  std::size_t line;                 // in the block, to parse it again in full
  const SessionLineFields& fields;  // what the walk's decoder kept
  std::uint64_t offset = 0;         // of its line
  std::uint64_t end = 0;            // after its line ending
  bool system = false;              // a "system" message: in the ancestry, not shown
  // The end of the last line of the file that counts (see BranchWalk::scanned_end).
  std::uint64_t scanned_end = 0;
};

class BranchVisitor {
 public:
  virtual ~BranchVisitor() = default;
  // Each entry of the branch, leaf first; false when the visitor needs no more of it.
  virtual bool step(const BranchStep& step) = 0;
};

// How the walk reads lines and what counts as an entry.
enum class BranchRules {
  // The session reader's: entries are the objects with a string "id" that are no session
  // header.
  strict,
  // The segmenter's: as strict, and every value but a session header counts against the
  // entry bound, an object or not.
  strict_counting_every_line,
  // The context statistics': as strict, with the caller's decoder, and a branch that
  // ends at a missing parent instead of being refused.
  lenient,
};

struct BranchWalkOptions {
  BranchRules rules = BranchRules::strict;
  // Lines of [0, until) are read, from the end.
  std::uint64_t until = 0;
  std::uint64_t max_bytes = 0;
  std::size_t max_line_bytes = 0;
  std::optional<std::size_t> max_entries;
  // The id of the first entry of the walk, for a walk that continues from an entry the
  // caller has read itself (its parent); nothing: the leaf, the last entry read.
  std::optional<std::string> first_wanted;
  // Whether the file is read to its start once the visitor needs nothing more: a first
  // read checks every line, a later page reads only what it answers.
  bool read_all = true;
};

struct BranchWalk {
  enum class End {
    walked,    // the branch as the forward reader finds it (or the part the visitor took)
    fallback,  // read the file forward instead
  } end = End::walked;
  // The strict reader's refusal, when the walk is sure of it ("... references a missing
  // parent.").
  std::optional<std::string> refusal;
  // The end of the last line read that counts (an unfinished last line does not).
  std::uint64_t scanned_end = 0;
  // The lines passed over, of what was read (the whole file, unless the walk stopped early).
  SkippedLines skipped;
};

// One line read on its own, with room after it for the parser.
struct LoneLine {
  std::string bytes;  // the line, its ending, then padding
  std::size_t text_bytes = 0;
  std::uint64_t end = 0;  // after its line ending
  std::string_view text() const { return std::string_view(bytes).substr(0, text_bytes); }
  std::size_t readable_after() const { return bytes.size() - text_bytes; }
};

support::Result<BranchWalk, SessionLinesError> walk_branch_from_end(
    SessionSource& source, const BranchWalkOptions& options, LineDecoderFactory decoders,
    BranchVisitor& visitor);

// Counts a reading that went forward after a walk from the end could not answer (for the
// tests, which check that Pi's own files never need it).
void count_forward_reading();
std::size_t forward_readings_for_testing();

// Reads the line that starts at `offset`, up to its LF (at most `max_line_bytes` before
// it); nothing when no whole line starts there.
std::optional<LoneLine> read_line_at(SessionSource& source, std::uint64_t offset,
                                     std::size_t max_line_bytes);

}  // namespace tesselin::transcripts
