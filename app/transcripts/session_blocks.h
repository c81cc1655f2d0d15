// A Pi session read in large blocks of whole lines, from its start or from its end, with
// the lines of each block cut and parsed in place on a few worker threads.
//
// The reading thread reads each block straight into a buffer of its own (the piece of a
// line that crosses into the next block is the only thing copied), and hands it to a
// worker, which cuts it into lines and keeps what a line decoder makes of each in the
// block's storage. Blocks come back in reading order, so the caller sees the file's lines
// in order (or in reverse), and what it keeps of them is copied out on its own thread.
// The memory in flight is a few blocks, whatever the file's size; a read of no more than
// one block runs on the calling thread alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "transcripts/session_line_json.h"
#include "transcripts/session_source.h"

namespace tesselin::transcripts {

// A text a decoder kept, in the block's storage; size kAbsentSpan for a member the line
// does not have.
inline constexpr std::uint32_t kAbsentSpan = UINT32_MAX;
struct TextSpan {
  std::uint32_t offset = 0;
  std::uint32_t size = kAbsentSpan;
};

// The members of a line the strict decoder keeps (see SessionLineFields).
enum LineView : std::size_t {
  kViewId,
  kViewParentId,
  kViewType,
  kViewTimestamp,
  kViewFirstKeptEntryId,
  kViewSummary,
  kViewCustomType,
  kViewRole,
  kViewStopReason,
  kViewErrorMessage,
  kViewToolCallId,
  kViewToolName,
  kViewProvider,
  kViewModel,
  kViewTargetId,
  kViewCount
};
enum LineText : std::size_t {
  kTextLineContent,
  kTextMessage,
  kTextNativeContent,
  kTextReplacement,
  kTextOwn,  // a decoder's own text (the transcript's entry, written on the worker)
  kTextCount
};

// What a decoder made of one line.
struct LineRecord {
  bool parsed = false;  // one JSON value by the decoder's rules
  bool is_object = false;
  bool message_is_object = false;
  std::optional<bool> is_error;
  std::array<TextSpan, kViewCount> views{};
  std::array<TextSpan, kTextCount> texts{};
  // Figures a decoder of its own keeps (the context statistics).
  std::array<std::uint64_t, 6> numbers{};
  std::uint64_t id_hash = 0;  // of the id, when there is one
};

// One line of a block.
struct BlockLine {
  std::uint64_t offset = 0;  // of its first byte in the source
  std::uint32_t begin = 0;   // in the block's bytes
  std::uint32_t text_bytes = 0;
  std::uint8_t ending_bytes = 0;  // 1 (LF), 2 (CR LF) or 0 (a last line without LF)
  LineRecord record;

  bool terminated() const { return ending_bytes != 0; }
  std::uint64_t end() const { return offset + text_bytes + ending_bytes; }
};

// Makes a record of one line, on a worker thread: one decoder per thread.
class LineDecoder {
 public:
  virtual ~LineDecoder() = default;
  // `readable_after` bytes after the line may be read (whatever they hold). Texts the
  // record names go into `storage`.
  virtual void decode(std::string_view line, std::size_t readable_after, LineRecord& record,
                      std::string& storage) = 0;
};
using LineDecoderFactory = std::function<std::unique_ptr<LineDecoder>()>;

// The session reader's own rules (SessionLineParser), keeping what `wants` asks for.
LineDecoderFactory strict_line_decoder(const SessionLineWants& wants);

// Keeps what a parse found in a record: the views always, the texts when `texts` is set.
void keep_line_fields(const SessionLineFields& fields, bool texts, LineRecord& record,
                      std::string& storage);
TextSpan keep_text(std::string_view text, std::string& storage);

struct Block;

// A block the caller reads; valid until the next call of ParsedBlocks::next().
class ParsedBlock {
 public:
  explicit ParsedBlock(const Block& block) : block_(&block) {}

  // The lines, in file order.
  std::size_t size() const;
  const BlockLine& line(std::size_t at) const;
  std::string_view text(std::size_t at) const;
  // How many bytes after the line's text may be read, for parsing it again in place.
  std::size_t readable_after(std::size_t at) const;
  std::string_view span(const TextSpan& span) const;
  std::optional<std::string_view> view(std::size_t at, LineView which) const;
  // The members the strict decoder kept, as views into this block.
  void fields(std::size_t at, SessionLineFields& out) const;

 private:
  const Block* block_;
};

enum class ReadDirection { forward, backward };

struct BlockReadOptions {
  ReadDirection direction = ReadDirection::forward;
  // Forward: reading starts here and goes on to the end of the source, as it grows; more
  // than max_bytes read in all is too_large. Backward: reading covers [0, until) from its
  // end, and a range over max_bytes is too_large.
  std::uint64_t from = 0;
  std::uint64_t until = 0;
  std::uint64_t max_bytes = 0;
  std::size_t max_line_bytes = 0;
};

class ParsedBlocks {
 public:
  ParsedBlocks(SessionSource& source, const BlockReadOptions& options, LineDecoderFactory decoders);
  // Stops the workers and waits for them, wherever the reading stopped.
  ~ParsedBlocks();
  ParsedBlocks(const ParsedBlocks&) = delete;
  ParsedBlocks& operator=(const ParsedBlocks&) = delete;

  // The next block in reading order, or nullptr at the end. An error comes once every
  // line before it (in reading order) has been handed out; a forward read hands out the
  // lines before a line that is too long, a backward read stops at its block.
  support::Result<const ParsedBlock*, SessionLinesError> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesselin::transcripts
