#include "transcripts/session_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <simdjson.h>

#include "platform/panic_boundary.h"

namespace tesselin::transcripts {

namespace {

// Large enough that a read costs little beside its parse, small enough that the blocks in
// flight are a few MB.
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr std::size_t kMaxWorkers = 4;
// Enough blocks in flight that a worker never waits on the reading thread.
constexpr std::size_t kBlocksPerWorker = 2;
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

}  // namespace

struct Block {
  std::vector<char> bytes;        // what was read, then the parser's padding
  std::size_t used = 0;           // bytes held
  std::uint64_t file_offset = 0;  // of bytes[0]
  std::size_t lines_begin = 0;    // the whole lines lie in [lines_begin, lines_end)
  std::size_t lines_end = 0;
  std::vector<BlockLine> lines;
  std::string storage;
  std::size_t max_line_bytes = 0;
  bool backward = false;
  // An error after the block's lines (forward) or instead of them (backward).
  std::optional<SessionLinesError> stopped;
  bool last = false;  // no block follows
  bool done = false;
  bool failed = false;

  void reset() {
    used = 0;
    file_offset = 0;
    lines_begin = 0;
    lines_end = 0;
    lines.clear();
    storage.clear();
    stopped.reset();
    last = false;
    done = false;
    failed = false;
  }

  void reserve(std::size_t held) {
    if (bytes.size() < held + kPadding) bytes.resize(held + kPadding);
  }
};

namespace {

// Cuts the block's lines and decodes each.
void parse_block(Block& block, LineDecoder& decoder) {
  const char* base = block.bytes.data();
  std::size_t at = block.lines_begin;
  while (at < block.lines_end) {
    const void* found = std::memchr(base + at, '\n', block.lines_end - at);
    const std::size_t stop = found == nullptr
                                 ? block.lines_end
                                 : static_cast<std::size_t>(static_cast<const char*>(found) - base);
    BlockLine line;
    line.offset = block.file_offset + at;
    line.begin = static_cast<std::uint32_t>(at);
    std::size_t length = stop - at;
    if (found != nullptr) {
      line.ending_bytes = 1;
      if (length > 0 && base[stop - 1] == '\r') {
        --length;
        line.ending_bytes = 2;
      }
    }
    if (length > block.max_line_bytes) {
      block.stopped = SessionLinesError::line_too_long;
      // Read from the end, the lines after it are already handed out: none of the block's.
      if (block.backward) block.lines.clear();
      return;
    }
    line.text_bytes = static_cast<std::uint32_t>(length);
    decoder.decode(std::string_view(base + at, length), block.bytes.size() - (at + length),
                   line.record, block.storage);
    block.lines.push_back(line);
    at = found == nullptr ? block.lines_end : stop + 1;
  }
}

TextSpan store(std::string_view text, std::string& storage) {
  TextSpan span{static_cast<std::uint32_t>(storage.size()),
                static_cast<std::uint32_t>(text.size())};
  storage.append(text);
  return span;
}

using View = std::optional<std::string_view> SessionLineFields::*;
constexpr std::array<View, kViewCount> kViews = {
    &SessionLineFields::id,
    &SessionLineFields::parent_id,
    &SessionLineFields::type,
    &SessionLineFields::timestamp,
    &SessionLineFields::first_kept_entry_id,
    &SessionLineFields::summary,
    &SessionLineFields::custom_type,
    &SessionLineFields::role,
    &SessionLineFields::stop_reason,
    &SessionLineFields::error_message,
    &SessionLineFields::tool_call_id,
    &SessionLineFields::tool_name,
    &SessionLineFields::provider,
    &SessionLineFields::model,
    &SessionLineFields::target_id,
};
using Text = std::string_view SessionLineFields::*;
constexpr std::array<Text, 4> kTexts = {
    &SessionLineFields::line_content_text,
    &SessionLineFields::message_text,
    &SessionLineFields::native_content_json,
    &SessionLineFields::replacement_json,
};

class StrictLineDecoder final : public LineDecoder {
 public:
  explicit StrictLineDecoder(const SessionLineWants& wants) : wants_(wants) {}

  void decode(std::string_view line, std::size_t readable_after, LineRecord& record,
              std::string& storage) override {
    record.parsed = parser_.parse(line, readable_after, wants_, fields_);
    if (record.parsed) keep_line_fields(fields_, true, record, storage);
  }

 private:
  SessionLineWants wants_;
  SessionLineParser parser_;
  SessionLineFields fields_;
};

}  // namespace

TextSpan keep_text(std::string_view text, std::string& storage) { return store(text, storage); }

void keep_line_fields(const SessionLineFields& fields, bool texts, LineRecord& record,
                      std::string& storage) {
  record.is_object = fields.is_object;
  record.message_is_object = fields.message_is_object;
  record.is_error = fields.is_error;
  for (std::size_t i = 0; i < kViewCount; ++i) {
    const auto& view = fields.*kViews[i];
    record.views[i] = view ? store(*view, storage) : TextSpan{};
  }
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const std::string_view text = fields.*kTexts[i];
    // The line's own content names a persona, and a context edit's replacement is small
    // and rare; the message's texts only when asked.
    if (!texts && i != kTextLineContent && i != kTextReplacement) continue;
    record.texts[i] = text.empty() ? TextSpan{0, 0} : store(text, storage);
  }
  if (fields.id) record.id_hash = std::hash<std::string_view>{}(*fields.id);
}

LineDecoderFactory strict_line_decoder(const SessionLineWants& wants) {
  return [wants] { return std::make_unique<StrictLineDecoder>(wants); };
}

std::size_t ParsedBlock::size() const { return block_->lines.size(); }
const BlockLine& ParsedBlock::line(std::size_t at) const { return block_->lines[at]; }

std::string_view ParsedBlock::text(std::size_t at) const {
  const BlockLine& line = block_->lines[at];
  return std::string_view(block_->bytes.data() + line.begin, line.text_bytes);
}

std::size_t ParsedBlock::readable_after(std::size_t at) const {
  const BlockLine& line = block_->lines[at];
  return block_->bytes.size() - (line.begin + line.text_bytes);
}

std::string_view ParsedBlock::span(const TextSpan& span) const {
  if (span.size == kAbsentSpan || span.size == 0) return {};
  return std::string_view(block_->storage).substr(span.offset, span.size);
}

std::optional<std::string_view> ParsedBlock::view(std::size_t at, LineView which) const {
  const TextSpan& span = block_->lines[at].record.views[which];
  if (span.size == kAbsentSpan) return std::nullopt;
  return this->span(span);
}

void ParsedBlock::fields(std::size_t at, SessionLineFields& out) const {
  out.clear();
  const LineRecord& record = block_->lines[at].record;
  out.is_object = record.is_object;
  out.message_is_object = record.message_is_object;
  out.is_error = record.is_error;
  for (std::size_t i = 0; i < kViewCount; ++i) {
    if (record.views[i].size != kAbsentSpan) out.*kViews[i] = span(record.views[i]);
  }
  for (std::size_t i = 0; i < kTexts.size(); ++i) out.*kTexts[i] = span(record.texts[i]);
}

struct ParsedBlocks::State {
  State(SessionSource& source_in, const BlockReadOptions& options_in,
        LineDecoderFactory decoders_in)
      : source(source_in), options(options_in), decoders(std::move(decoders_in)) {}

  SessionSource& source;
  const BlockReadOptions options;
  LineDecoderFactory decoders;

  // The reading thread's.
  bool started = false;
  bool input_done = false;
  std::uint64_t position = 0;  // forward: the next byte to read; backward: the lowest read
  std::uint64_t total = 0;     // forward: bytes read
  std::string carry;           // the piece of a line that crosses into the next block
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<Block*> free;
  std::deque<Block*> in_flight;  // in reading order
  Block* current = nullptr;
  std::optional<ParsedBlock> handed;
  std::optional<SessionLinesError> failed;
  std::unique_ptr<LineDecoder> own_decoder;

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Block*> queue;
  bool closing = false;
  bool worker_lost = false;
  std::vector<std::thread> threads;

  void worker() {
    // Made inside the guard: a worker that cannot make its decoder still answers its
    // blocks, as failed, so that the reading thread never waits for nothing.
    std::unique_ptr<LineDecoder> decoder;
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return closing || !queue.empty(); });
        if (closing) return;
        block = queue.front();
        queue.pop_front();
      }
      const bool ok = platform::run_guarded("session line parse", [&] {
        if (!decoder) decoder = decoders();
        parse_block(*block, *decoder);
      });
      {
        std::lock_guard lock(mutex);
        block->failed = !ok;
        block->done = true;
      }
      finished.notify_all();
    }
  }

  void start_threads() {
    const std::size_t count =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads.emplace_back([this] {
          const bool ended = platform::run_guarded("session parse", [this] {
            platform::set_current_thread_name("session-parse");
            worker();
          });
          if (ended) return;
          // A worker lost outside a block may hold one back: the read is stopped.
          {
            std::lock_guard lock(mutex);
            worker_lost = true;
          }
          finished.notify_all();
        });
      } catch (const std::system_error&) {
        break;  // fewer workers; with none, this thread parses
      }
    }
  }

  void stop_threads() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    work.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }

  Block* take_free() {
    if (!free.empty()) {
      Block* block = free.back();
      free.pop_back();
      block->reset();
      return block;
    }
    blocks.push_back(std::make_unique<Block>());
    blocks.back()->max_line_bytes = options.max_line_bytes;
    blocks.back()->backward = options.direction == ReadDirection::backward;
    return blocks.back().get();
  }

  // Starts on the first block: the workers are started only for a read of more than one.
  void start() {
    started = true;
    if (options.direction == ReadDirection::forward) {
      position = options.from;
      auto size = source.size();
      if (size && *size > position && *size - position > kBlockBytes) start_threads();
      return;
    }
    position = options.until;
    if (options.until > options.max_bytes) {
      failed = SessionLinesError::too_large;
      input_done = true;
      return;
    }
    if (options.until > kBlockBytes) start_threads();
  }

  // A piece of a line with no LF yet is longer than any line may be, less its CR and LF.
  bool too_long(std::size_t piece) const { return piece > options.max_line_bytes + 2; }

  // Reads the next block forward: the carried piece, then what follows it, up to the last
  // LF (or the end of the source).
  void fill_forward(Block& block) {
    block.file_offset = position - carry.size();
    block.reserve(carry.size() + kBlockBytes);
    if (!carry.empty()) std::memcpy(block.bytes.data(), carry.data(), carry.size());
    block.used = carry.size();
    carry.clear();
    for (;;) {
      block.reserve(block.used + kBlockBytes);
      const std::size_t scanned = block.used;
      auto got = source.read_at(position, block.bytes.data() + block.used, kBlockBytes);
      if (!got) {
        end_forward(block, scanned, SessionLinesError::unreadable);
        return;
      }
      if (*got == 0) {
        // The end: the last line needs no LF.
        block.lines_end = block.used;
        block.last = true;
        input_done = true;
        return;
      }
      position += *got;
      total += *got;
      block.used += *got;
      if (total > options.max_bytes) {
        // Only the lines wholly within the bound are read.
        const std::size_t within = block.used - static_cast<std::size_t>(total - options.max_bytes);
        end_forward(block, within, SessionLinesError::too_large);
        return;
      }
      const char* base = block.bytes.data();
      const std::size_t lf = std::string_view(base + scanned, block.used - scanned).rfind('\n');
      if (lf != std::string_view::npos) {
        const std::size_t end = scanned + lf + 1;
        block.lines_end = end;
        carry.assign(base + end, block.used - end);
        block.used = end;
        return;
      }
      if (too_long(block.used)) {
        end_forward(block, 0, SessionLinesError::line_too_long);
        return;
      }
    }
  }

  // The lines wholly within the first `held` bytes, then `error`.
  void end_forward(Block& block, std::size_t held, SessionLinesError error) {
    const std::size_t lf = std::string_view(block.bytes.data(), held).rfind('\n');
    block.lines_end = lf == std::string_view::npos ? 0 : lf + 1;
    block.stopped = error;
    block.last = true;
    input_done = true;
  }

  // Reads the next block backward: the bytes before the lowest read so far, then the
  // carried start of the block after it; its lines begin after its first LF.
  void fill_backward(Block& block) {
    for (;;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, position));
      const std::uint64_t start = position - chunk;
      block.reserve(chunk + carry.size());
      auto got = source.read_at(start, block.bytes.data(), chunk);
      if (!got || *got != chunk) {
        // A file that shrank while it was read is not read on.
        block.stopped = SessionLinesError::unreadable;
        block.last = true;
        input_done = true;
        return;
      }
      if (!carry.empty()) std::memcpy(block.bytes.data() + chunk, carry.data(), carry.size());
      block.used = chunk + carry.size();
      block.file_offset = start;
      position = start;
      if (start == 0) {
        block.lines_begin = 0;
        block.lines_end = block.used;
        block.last = true;
        carry.clear();
        input_done = true;
        return;
      }
      const void* lf = std::memchr(block.bytes.data(), '\n', chunk);
      if (lf != nullptr) {
        const auto first =
            static_cast<std::size_t>(static_cast<const char*>(lf) - block.bytes.data()) + 1;
        block.lines_begin = first;
        block.lines_end = block.used;
        carry.assign(block.bytes.data(), first);
        return;
      }
      // No line starts in this block: all of it belongs to a line that began before.
      carry.assign(block.bytes.data(), block.used);
      if (too_long(carry.size())) {
        block.used = 0;
        block.stopped = SessionLinesError::line_too_long;
        block.last = true;
        input_done = true;
        return;
      }
    }
  }

  void submit(Block* block) {
    in_flight.push_back(block);
    if (threads.empty()) {
      if (!own_decoder) own_decoder = decoders();
      parse_block(*block, *own_decoder);
      block->done = true;
      return;
    }
    {
      std::lock_guard lock(mutex);
      queue.push_back(block);
    }
    work.notify_one();
  }

  void top_up() {
    while (!input_done) {
      // Parsed on this thread, a block is handed back before the next is read.
      const std::size_t limit = threads.empty() ? 1 : threads.size() * kBlocksPerWorker;
      if (in_flight.size() >= limit) return;
      if (options.direction == ReadDirection::backward && position == 0) {
        input_done = true;
        return;
      }
      Block* block = take_free();
      if (options.direction == ReadDirection::forward) {
        fill_forward(*block);
      } else {
        fill_backward(*block);
      }
      submit(block);
    }
  }

  // A block that took a long line gives its room back before it is used again.
  void recycle(Block* block) {
    if (block->bytes.size() > 4 * kBlockBytes) {
      std::vector<char>().swap(block->bytes);
    }
    if (block->storage.capacity() > 4 * kBlockBytes) std::string().swap(block->storage);
    free.push_back(block);
  }
};

ParsedBlocks::ParsedBlocks(SessionSource& source, const BlockReadOptions& options,
                           LineDecoderFactory decoders)
    : state_(std::make_unique<State>(source, options, std::move(decoders))) {}

ParsedBlocks::~ParsedBlocks() { state_->stop_threads(); }

support::Result<const ParsedBlock*, SessionLinesError> ParsedBlocks::next() {
  State& s = *state_;
  if (!s.started) s.start();
  if (s.current != nullptr) {
    const bool last = s.current->last;
    const auto stopped = s.current->stopped;
    s.recycle(s.current);
    s.current = nullptr;
    s.handed.reset();
    if (stopped) s.failed = stopped;
    if (last && !stopped) return static_cast<const ParsedBlock*>(nullptr);
  }
  if (s.failed) return std::unexpected(*s.failed);
  s.top_up();
  if (s.in_flight.empty()) return static_cast<const ParsedBlock*>(nullptr);
  Block* block = s.in_flight.front();
  s.in_flight.pop_front();
  {
    std::unique_lock lock(s.mutex);
    s.finished.wait(lock, [&] { return block->done || s.worker_lost; });
    // A parse that panicked has been reported; its lines are not known.
    if (!block->done || block->failed) {
      s.failed = SessionLinesError::unreadable;
      s.free.push_back(block);
      return std::unexpected(*s.failed);
    }
  }
  s.current = block;
  s.handed.emplace(*block);
  return &*s.handed;
}

}  // namespace tesselin::transcripts
