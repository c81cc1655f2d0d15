#include "transcripts/session_line_batches.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "platform/panic_boundary.h"

namespace tesselin::transcripts {
namespace {

// A batch is closed once it holds this much; a longer line still goes whole into one.
// Small, so the batches in flight add next to nothing to what a read keeps.
constexpr std::size_t kBatchBytes = 128u << 10;
constexpr std::size_t kMaxWorkers = 4;
// Enough batches in flight that a worker never waits on the reading thread.
constexpr std::size_t kBatchesPerWorker = 2;
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
constexpr std::uint32_t kAbsent = UINT32_MAX;

using View = std::optional<std::string_view> SessionLineFields::*;
using Text = std::string SessionLineFields::*;

constexpr std::array<View, 14> kViews = {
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
};
constexpr std::array<Text, 3> kTexts = {
    &SessionLineFields::line_content_text,
    &SessionLineFields::message_text,
    &SessionLineFields::native_content_json,
};

// A text of a batch's output; size kAbsent for a member the line does not have.
struct Span {
  std::uint32_t offset = 0;
  std::uint32_t size = kAbsent;
};

struct LineRecord {
  std::size_t begin = 0;  // in the batch's input
  std::uint32_t text_bytes = 0;
  std::uint8_t ending_bytes = 0;
  bool terminated = true;
  // Written by the parse.
  bool parsed = false;
  bool is_object = false;
  bool message_is_object = false;
  std::optional<bool> is_error;
  std::array<Span, kViews.size()> views{};
  std::array<Span, kTexts.size()> texts{};
};

struct Batch {
  std::vector<char> input;  // the lines, each followed by LF, then the parser's padding
  std::size_t used = 0;
  std::vector<LineRecord> lines;
  std::string output;                        // the texts the lines keep
  std::optional<SessionLinesError> stopped;  // after its lines
  bool end = false;                          // the lines end after its own
  bool done = false;
  bool failed = false;
};

Span store(std::string_view text, std::string& output) {
  Span span{static_cast<std::uint32_t>(output.size()), static_cast<std::uint32_t>(text.size())};
  output.append(text);
  return span;
}

void parse_batch(Batch& batch, const SessionLineWants& wants, SessionLineParser& parser,
                 SessionLineFields& fields) {
  batch.output.clear();
  for (LineRecord& line : batch.lines) {
    const std::string_view text(batch.input.data() + line.begin, line.text_bytes);
    const std::size_t readable_after = batch.input.size() - (line.begin + line.text_bytes);
    line.parsed = parser.parse(text, readable_after, wants, fields);
    if (!line.parsed) continue;
    line.is_object = fields.is_object;
    line.message_is_object = fields.message_is_object;
    line.is_error = fields.is_error;
    for (std::size_t i = 0; i < kViews.size(); ++i) {
      const auto& view = fields.*kViews[i];
      line.views[i] = view ? store(*view, batch.output) : Span{};
    }
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      line.texts[i] = store(fields.*kTexts[i], batch.output);
    }
  }
}

std::string_view text_of(const Batch& batch, const Span& span) {
  return std::string_view(batch.output).substr(span.offset, span.size);
}

}  // namespace

struct ParsedSessionLines::State {
  State(SessionLines& lines_in, const SessionLineWants& wants_in)
      : lines(lines_in), wants(wants_in) {}

  SessionLines& lines;
  const SessionLineWants wants;
  std::vector<std::unique_ptr<Batch>> batches;
  std::vector<Batch*> free;
  std::deque<Batch*> in_flight;  // in file order
  bool input_done = false;
  Batch* current = nullptr;
  std::size_t at = 0;  // the next line of current
  std::optional<SessionLinesError> failed;
  SessionLineFields fields;
  // For batches parsed on this thread.
  std::unique_ptr<SessionLineParser> own_parser;
  SessionLineFields own_fields;

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Batch*> queue;
  bool closing = false;
  bool worker_lost = false;
  bool threads_tried = false;
  std::vector<std::thread> threads;

  void worker() {
    // Made inside the guard: a worker that cannot make its parser still answers its
    // batches, as failed, so that the reading thread never waits for nothing.
    std::unique_ptr<SessionLineParser> parser;
    SessionLineFields worker_fields;
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return closing || !queue.empty(); });
        if (closing) return;
        batch = queue.front();
        queue.pop_front();
      }
      const bool ok = platform::run_guarded("session line parse", [&] {
        if (!parser) parser = std::make_unique<SessionLineParser>();
        parse_batch(*batch, wants, *parser, worker_fields);
      });
      {
        std::lock_guard lock(mutex);
        batch->failed = !ok;
        batch->done = true;
      }
      finished.notify_all();
    }
  }

  void start_threads() {
    threads_tried = true;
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
          // A worker lost outside a batch may hold one back: the read is stopped.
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

  Batch* take_free() {
    if (!free.empty()) {
      Batch* batch = free.back();
      free.pop_back();
      return batch;
    }
    batches.push_back(std::make_unique<Batch>());
    batches.back()->input.resize(kBatchBytes + (64u << 10) + kPadding);
    return batches.back().get();
  }

  void fill(Batch& batch) {
    batch.used = 0;
    batch.lines.clear();
    batch.stopped.reset();
    batch.end = false;
    batch.done = false;
    batch.failed = false;
    while (batch.used < kBatchBytes) {
      auto next = lines.next();
      if (!next) {
        batch.stopped = next.error();
        input_done = true;
        return;
      }
      if (!*next) {
        batch.end = true;
        input_done = true;
        return;
      }
      const SessionLine& line = **next;
      const std::size_t need = batch.used + line.text.size() + 1 + kPadding;
      if (need > batch.input.size()) batch.input.resize(need);
      LineRecord record;
      record.begin = batch.used;
      record.text_bytes = static_cast<std::uint32_t>(line.text.size());
      record.terminated = line.terminated;
      if (line.terminated) {
        record.ending_bytes = line.text.data()[line.text.size()] == '\r' ? 2 : 1;
      }
      if (!line.text.empty()) {
        std::memcpy(batch.input.data() + batch.used, line.text.data(), line.text.size());
      }
      batch.input[batch.used + line.text.size()] = '\n';
      batch.used += line.text.size() + 1;
      batch.lines.push_back(record);
    }
  }

  void submit(Batch* batch) {
    // Reserved here, so that the output a worker writes is, as a rule, this thread's
    // memory (it is never more than the lines, but for a line rewritten on the slow way).
    batch->output.reserve(batch->used);
    if (!threads_tried && !(input_done && in_flight.empty())) start_threads();
    in_flight.push_back(batch);
    if (threads.empty()) {
      if (!own_parser) own_parser = std::make_unique<SessionLineParser>();
      parse_batch(*batch, wants, *own_parser, own_fields);
      batch->done = true;
      return;
    }
    {
      std::lock_guard lock(mutex);
      queue.push_back(batch);
    }
    work.notify_one();
  }

  void top_up() {
    while (!input_done) {
      // Parsed on this thread, a batch is handed back before the next is cut.
      const std::size_t limit = threads.empty() ? 1 : threads.size() * kBatchesPerWorker;
      if (in_flight.size() >= limit) return;
      Batch* batch = take_free();
      fill(*batch);
      submit(batch);
    }
  }

  // A batch that took a long line gives its room back before it is used again.
  void recycle(Batch* batch) {
    if (batch->input.size() > 4 * kBatchBytes) {
      batch->input.resize(kBatchBytes + (64u << 10) + kPadding);
      batch->input.shrink_to_fit();
    }
    if (batch->output.capacity() > 4 * kBatchBytes) std::string().swap(batch->output);
    free.push_back(batch);
  }

  ParsedSessionLine line_at(const LineRecord& record) {
    ParsedSessionLine line;
    line.parsed = record.parsed;
    line.terminated = record.terminated;
    line.text_bytes = record.text_bytes;
    line.ending_bytes = record.ending_bytes;
    if (!record.parsed) return line;
    fields.clear();
    fields.is_object = record.is_object;
    fields.message_is_object = record.message_is_object;
    fields.is_error = record.is_error;
    for (std::size_t i = 0; i < kViews.size(); ++i) {
      if (record.views[i].size != kAbsent) fields.*kViews[i] = text_of(*current, record.views[i]);
    }
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      (fields.*kTexts[i]).assign(text_of(*current, record.texts[i]));
    }
    line.fields = &fields;
    return line;
  }
};

ParsedSessionLines::ParsedSessionLines(SessionLines& lines, const SessionLineWants& wants)
    : state_(std::make_unique<State>(lines, wants)) {}

ParsedSessionLines::~ParsedSessionLines() { state_->stop_threads(); }

support::Result<std::optional<ParsedSessionLine>, SessionLinesError> ParsedSessionLines::next() {
  State& s = *state_;
  for (;;) {
    if (s.failed) return std::unexpected(*s.failed);
    if (s.current != nullptr) {
      if (s.at < s.current->lines.size()) return s.line_at(s.current->lines[s.at++]);
      if (s.current->stopped) {
        s.failed = s.current->stopped;
        continue;
      }
      if (s.current->end) return std::optional<ParsedSessionLine>();
      s.recycle(s.current);
      s.current = nullptr;
    }
    s.top_up();
    if (s.in_flight.empty()) return std::optional<ParsedSessionLine>();
    Batch* batch = s.in_flight.front();
    s.in_flight.pop_front();
    {
      std::unique_lock lock(s.mutex);
      s.finished.wait(lock, [&] { return batch->done || s.worker_lost; });
      // A parse that panicked has been reported; its lines are not known.
      if (!batch->done || batch->failed) s.failed = SessionLinesError::unreadable;
    }
    s.current = batch;
    s.at = 0;
  }
}

}  // namespace tesselin::transcripts
