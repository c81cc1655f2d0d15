/*
 * Speaks Pi's line protocol in both directions: it builds the JSON commands, writes them to the
 * child's stdin, and reads stdout and stderr line by line. The child handle's state lock covers
 * the process, its stdin and the steering record, so writers, kills and waits take turns on it.
 * The stdout reader classifies each line into signals, responses, dialogs or a provider failure
 * for the turn to act on, and passes the text on to the window shell. In RPC mode lines that
 * arrive together are joined into one event first.
 */
#include "pi_runtime/pi_rpc_channel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "pi_runtime/pi_process_event.h"
#include "pi_runtime/secret_redaction.h"
#include "pi_runtime/turn_start_timing.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"
#include "transcripts/session_line_json.h"
#include "turn_journal/run_journal.h"

namespace tesselin::pi_runtime {
namespace {

using ordered = nlohmann::ordered_json;

// Lone surrogates are replaced instead of failing the parse, so one odd escape in a text does not
// cost the whole line. Valid JSON that is no object counts as unparsed.
std::optional<nlohmann::json> parse_line_json(std::string_view line) {
  support::JsonReadOptions options;
  options.lone_surrogates = support::LoneSurrogates::replace;
  auto parsed = support::parse_json_strict(line, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The pointer leads into the object and is good only while that object lives. A member of another
// type is treated like an absent one.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Strips a whole run of CR and LF characters, unlike PiLineSplitter, which takes off a single CR.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Only requests with these methods become a PiDialogRequest; a request with any other method is
// read as a line the turn does not act on.
bool is_dialog_method(std::string_view method) {
  return method == "confirm" || method == "select" || method == "input" || method == "editor";
}

void emit(platform::WindowShell* shell, const turn_journal::TurnJournalAuthority& authority,
          PiProcessEventKind kind, std::string content) {
  if (shell != nullptr) emit_pi_process_event(*shell, authority, kind, std::move(content));
}

// Pi reports a provider's failure as the assistant message it ends with, never on stderr.
void capture_stdout_provider_failure(ProviderFailureCapture& capture, std::string_view message) {
  // Redaction comes before the cut: cutting first could split a token, and the remaining piece
  // might no longer be recognised as one.
  const std::string redacted = redact_key_like_tokens(support::trim_white_space(message));
  if (redacted.empty()) return;
  const std::string_view kept =
      support::cut_at_bytes(redacted, turn_journal::kProviderFailureMaxBytes);
  // A later failure overwrites an earlier one, and the flag stored with it says whether the cut
  // shortened the text.
  auto slot = capture.lock();
  if (!slot) return;
  **slot =
      turn_journal::TurnProviderFailureEvidence{std::string(kept), kept.size() < redacted.size()};
}

// Feeds a pipe to the splitter until it ends, then hands over an unfinished last line and closes
// the pipe. The handler runs on the calling thread.
template <class Handle>
void read_pipe_lines(platform::PipeReader& pipe, Handle&& handle) {
  PiLineSplitter splitter(std::forward<Handle>(handle));
  std::array<char, kPiReaderBufferBytes> buffer{};
  for (;;) {
    auto count = pipe.read_some(buffer);
    if (!count) {
      // A timeout only means that nothing has arrived yet. Any other read error ends the loop just
      // as the end of the stream does.
      if (count.error().code == "read_timed_out") continue;
      break;
    }
    if (*count == 0) break;
    splitter.feed(std::string_view(buffer.data(), *count));
  }
  splitter.finish();
  pipe.close();
}

}  // namespace

// Accepts 1 to 256 bytes of ASCII letters, digits and "-.:_". The builders that use it append a
// prefix first, so the limit applies to the prefixed id.
bool check_pi_rpc_command_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

support::Result<std::string, std::string> build_pi_prompt_command(std::string_view id,
                                                                  std::string_view prompt) {
  if (!check_pi_rpc_command_id(id)) return std::unexpected(std::string(kPiCommandIdInvalid));
  // Trimming serves the emptiness test only; the prompt is sent with its own white space.
  if (support::trim_white_space(prompt).empty()) {
    return std::unexpected(std::string(kPiPromptEmpty));
  }
  ordered line = ordered::object();
  line["id"] = id;
  line["type"] = "prompt";
  line["message"] = prompt;
  // JSON escapes line breaks inside strings, so a prompt of several lines still makes one protocol
  // line, and the LF added here is what ends it.
  return support::write_json_compact(line) + "\n";
}

support::Result<std::string, std::string> build_pi_steering_mode_command(std::string_view run_id) {
  // The prefix takes 14 of the 256 bytes, which leaves a run id at most 242.
  const std::string id = "steering-mode-" + std::string(run_id);
  if (!check_pi_rpc_command_id(id)) return std::unexpected(std::string(kPiCommandIdInvalid));
  ordered line = ordered::object();
  line["id"] = id;
  line["type"] = "set_steering_mode";
  line["mode"] = "one-at-a-time";
  return support::write_json_compact(line) + "\n";
}

// Both lines travel in one packet, with the mode ahead of the prompt so that Pi reads it first.
// Run r1 gives the ids "steering-mode-r1" and "prompt-r1". If either line is refused, nothing is
// returned to send.
support::Result<std::string, std::string> build_pi_start_packet(std::string_view run_id,
                                                                std::string_view prompt) {
  auto mode = build_pi_steering_mode_command(run_id);
  if (!mode) return mode;
  auto prompt_line = build_pi_prompt_command("prompt-" + std::string(run_id), prompt);
  if (!prompt_line) return prompt_line;
  return *mode + *prompt_line;
}

support::Result<std::string, std::string> build_pi_steer_command(std::string_view request_id,
                                                                 std::string_view text) {
  if (!check_pi_rpc_command_id(request_id)) {
    return std::unexpected(std::string(kPiCommandIdInvalid));
  }
  const std::string_view trimmed = support::trim_white_space(text);
  // The length is counted in Unicode scalars, not bytes, and after trimming: "  go  " counts 2,
  // and "go" is what gets sent.
  const std::size_t chars = support::count_scalars(trimmed);
  if (chars == 0 || chars > kPiSteerTextMaxChars) {
    return std::unexpected(std::string("Steering text is outside the bounded range."));
  }
  // Tested on the trimmed text, so leading blanks do not hide the slash. The check for zero length
  // above guarantees that there is a first character.
  if (trimmed.front() == '/') {
    return std::unexpected(
        std::string("Steering commands, templates and skills are outside this delivery boundary."));
  }
  ordered line = ordered::object();
  line["id"] = request_id;
  line["type"] = "steer";
  line["message"] = trimmed;
  return support::write_json_compact(line) + "\n";
}

// Cannot fail: the id is not checked as in the other builders but escaped by the JSON writer, so
// that it matches the request it answers.
std::string build_pi_dialog_cancel_line(std::string_view request_id) {
  ordered line = ordered::object();
  line["type"] = "extension_ui_response";
  line["id"] = request_id;
  line["cancelled"] = true;
  return support::write_json_compact(line) + "\n";
}

// Turns one line into the variant the turn acts on. A line that is malformed, lacks a needed
// member or has an unknown type becomes PiOtherLine, so there is no error to handle.
PiRpcLine parse_pi_rpc_line(std::string_view line) {
  // Most of Pi's lines are message updates the turn does not act on: only a line that names
  // one of the types below can be one it does, so no other line is parsed.
  static constexpr std::string_view kWatched[] = {
      "agent_settled",        "response",    "agent_end",
      "agent_start",          "compaction_", "auto_retry_",
      "extension_ui_request", "errorMessage"};
  // This is a plain text search, so a message that merely mentions "response" is parsed too; the
  // type member decides afterwards. A message_end line is let through by "errorMessage", which it
  // must contain to matter here, and "auto_compaction_" is covered by "compaction_".
  if (std::ranges::none_of(kWatched, [&](std::string_view word) { return line.contains(word); })) {
    return PiOtherLine{};
  }
  auto parsed = parse_line_json(without_line_end(line));
  if (!parsed) return PiOtherLine{};
  const std::string* type = string_member(*parsed, "type");
  if (type == nullptr) return PiOtherLine{};
  if (*type == "agent_settled") return PiAgentSettled{};
  if (*type == "response") {
    const std::string* id = string_member(*parsed, "id");
    const std::string* command = string_member(*parsed, "command");
    const auto success = parsed->find("success");
    // Without an id nobody could be matched to the answer, and without a boolean success it would
    // say nothing. The error and the disposition are optional and stay empty when absent.
    if (id == nullptr || command == nullptr || success == parsed->end() || !success->is_boolean()) {
      return PiOtherLine{};
    }
    PiRpcResponse response{*id, *command, success->get<bool>(), std::nullopt, std::nullopt};
    if (const std::string* error = string_member(*parsed, "error")) response.error = *error;
    if (const auto data = parsed->find("data"); data != parsed->end() && data->is_object()) {
      if (const std::string* disposition = string_member(*data, "disposition")) {
        response.disposition = *disposition;
      }
    }
    return response;
  }
  if (*type == "agent_end") {
    const auto retry = parsed->find("willRetry");
    // An end that announces a retry is not the end of the run. Only a literal true counts; a
    // missing or non-boolean member leaves it an end.
    if (retry != parsed->end() && retry->is_boolean() && retry->get<bool>()) return PiOtherLine{};
    return PiAgentEnded{};
  }
  if (*type == "agent_start") return PiAgentStarted{};
  using Work = PiAfterRunWork::Kind;
  // Older Pis name the automatic compaction "auto_compaction_*".
  if (*type == "compaction_start" || *type == "auto_compaction_start") {
    return PiAfterRunWork{Work::compaction, true};
  }
  if (*type == "compaction_end" || *type == "auto_compaction_end") {
    return PiAfterRunWork{Work::compaction, false};
  }
  if (*type == "auto_retry_start") return PiAfterRunWork{Work::retry, true};
  if (*type == "auto_retry_end") return PiAfterRunWork{Work::retry, false};
  if (*type == "extension_ui_request") {
    const std::string* id = string_member(*parsed, "id");
    const std::string* method = string_member(*parsed, "method");
    if (id != nullptr && method != nullptr && is_dialog_method(*method)) {
      return PiDialogRequest{*id};
    }
    return PiOtherLine{};
  }
  if (*type == "message_end") {
    const auto message = parsed->find("message");
    if (message == parsed->end() || !message->is_object()) return PiOtherLine{};
    const std::string* role = string_member(*message, "role");
    const std::string* stop = string_member(*message, "stopReason");
    const std::string* error = string_member(*message, "errorMessage");
    // All conditions are needed: an assistant message that stopped for another reason, or an error
    // stop without a text, is no provider failure.
    if (role != nullptr && *role == "assistant" && stop != nullptr && *stop == "error" &&
        error != nullptr) {
      return PiProviderFailureLine{*error};
    }
  }
  return PiOtherLine{};
}

// Kept apart from parse_pi_rpc_line because the start of the agent is also looked for outside RPC
// mode, where that parser is not run.
bool is_pi_agent_start_event(std::string_view line) {
  if (!line.contains("agent_start")) return false;
  auto parsed = parse_line_json(without_line_end(line));
  if (!parsed) return false;
  const std::string* type = string_member(*parsed, "type");
  return type != nullptr && *type == "agent_start";
}

// The aggregate takes stdin_open before rpc_mode, the reverse of the parameters. Both are bool, so
// the compiler would not notice a swap.
PiChildHandle::PiChildHandle(platform::Child process, bool rpc_mode,
                             std::shared_ptr<PiTurnSignals> turn_signals,
                             std::shared_ptr<PiRpcResponseWaiters> response_waiters,
                             bool stdin_open)
    : state(std::in_place, PiChildProcess{std::move(process), stdin_open, rpc_mode, false, {}}),
      signals(std::move(turn_signals)),
      waiters(std::move(response_waiters)) {}

// A failure without a cause means that the child's lock could not be taken, so the process itself
// was never asked.
std::string kill_failure_text(const PiChildFailure& failure) {
  if (!failure.cause) return "Could not access the targeted Pi child process.";
  return "Could not cancel local Pi invocation: " + *failure.cause;
}

std::string wait_failure_text(const PiChildFailure& failure) {
  if (!failure.cause) return "Could not access the targeted Pi child process.";
  return "Could not wait for Pi command: " + *failure.cause;
}

support::Result<void, std::string> send_pi_prompt_packet(PiChildHandle& handle,
                                                         std::string_view packet,
                                                         TurnStartTiming& timing) {
  auto guard = handle.state.lock();
  if (!guard) return std::unexpected(std::string("Could not access the Pi RPC process."));
  PiChildProcess& child = **guard;
  if (!child.stdin_open) return std::unexpected(std::string(kPiRpcStdinUnavailable));
  // Written under the child's lock and without a deadline: kills, waits and other writes on this
  // handle wait until the packet is through.
  if (auto written = child.process.write_stdin(packet); !written) {
    return std::unexpected(written.error().context.empty() ? written.error().code
                                                           : written.error().context);
  }
  // Set only after the whole packet is written. Until then send_pi_steer_line answers not_yet, so
  // no steering line gets ahead of the prompt.
  child.prompt_written = true;
  mark_turn_start(timing, "prompt_write");
  return {};
}

// Writes a long text in slices and takes the child's lock anew for each, so that a kill or a wait
// can get in between them. The text view shrinks by what was accepted until it is empty.
support::Result<void, std::string> write_pi_prompt_text(
    PiChildHandle& handle, std::string_view text, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& stop) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (!text.empty()) {
    // A stop also returns success, with the rest of the text unsent; a caller that needs to know
    // has to ask its own condition again.
    if (stop && stop()) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(std::string("the program did not read its input in time"));
    }
    auto guard = handle.state.lock();
    if (!guard) return std::unexpected(std::string("Could not access the Pi RPC process."));
    PiChildProcess& child = **guard;
    if (!child.stdin_open) return std::unexpected(std::string(kPiRpcStdinUnavailable));
    // A slice ends at the nearer of the two times: with 20 ms left before the deadline the write
    // gets 20 ms, not 50.
    auto written = child.process.write_stdin_within(text, std::min(deadline, now + kSlice));
    if (!written) {
      return std::unexpected(written.error().context.empty() ? written.error().code
                                                             : written.error().context);
    }
    // The write may take only part of the text, or none of it within the slice; the next round
    // goes on from there.
    text.remove_prefix(*written);
  }
  return {};
}

support::Result<void, std::string> send_pi_line(PiChildHandle& handle, std::string_view line) {
  auto guard = handle.state.lock();
  if (!guard) return std::unexpected(std::string("Could not access the Pi RPC process."));
  PiChildProcess& child = **guard;
  if (!child.stdin_open) return std::unexpected(std::string(kPiRpcStdinUnavailable));
  // A dialog answer must not wait on a Pi that stopped reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (auto written = child.process.write_stdin(line, deadline); !written) {
    // The context is the fuller text, and the bare code stands in when there is none.
    return std::unexpected(written.error().context.empty() ? written.error().code
                                                           : written.error().context);
  }
  return {};
}

// The order of the checks decides the answer: a child that no longer takes steering is an error,
// one still without its prompt is a not_yet to try again, and a known request id is reported as
// written without sending it twice.
support::Result<PiSteerSend, std::string> send_pi_steer_line(PiChildHandle& handle,
                                                             std::string_view request_id,
                                                             std::string_view line) {
  auto guard = handle.state.lock();
  if (!guard) return std::unexpected(std::string("Could not access the targeted Pi process."));
  PiChildProcess& child = **guard;
  // A handle without signals counts as not settled. The flag is set by the stdout reader and can
  // turn true before stdin is closed.
  const bool settled = handle.signals && handle.signals->agent_settled.load();
  if (!child.accepting_steering || settled) {
    return std::unexpected(std::string("The targeted Pi invocation is not accepting Steering."));
  }
  if (!child.prompt_written) return PiSteerSend::not_yet;
  if (child.steer_ids.contains(std::string(request_id))) return PiSteerSend::already_written;
  if (!child.stdin_open) return std::unexpected(std::string(kPiRpcStdinUnavailable));
  // Pi reads its stdin while it works; one that stopped reading must not hold the caller.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (auto written = child.process.write_stdin(line, deadline); !written) {
    return std::unexpected(written.error().context.empty() ? written.error().code
                                                           : written.error().context);
  }
  // The id is remembered only after the write succeeded, so a failed request may be sent again
  // under the same id.
  child.steer_ids.emplace(request_id);
  return PiSteerSend::written;
}

void kill_pi_child_group(PiChildHandle& handle) {
  auto guard = handle.state.lock();
  if (!guard) return;
  (*guard)->process.kill_group();
}

// Goes through terminate_group, in contrast to kill_pi_child_group above, which calls kill_group.
// It does not wait for the processes to end; try_wait_pi_child tells when they have.
support::Result<void, PiChildFailure> kill_pi_child(PiChildHandle& handle) {
  auto guard = handle.state.lock();
  if (!guard) return std::unexpected(PiChildFailure{});
  (*guard)->process.terminate_group();
  return {};
}

support::Result<std::optional<platform::ExitStatus>, PiChildFailure> try_wait_pi_child(
    PiChildHandle& handle) {
  auto guard = handle.state.lock();
  // The only error this function makes itself is the one for the lock. A child still running is no
  // error but an empty status.
  if (!guard) return std::unexpected(PiChildFailure{});
  return (*guard)->process.try_wait();
}

// The flag can be read without the lock; taking it makes a child whose state cannot be locked read
// as not settled.
bool pi_agent_settled(PiChildHandle& handle) {
  auto guard = handle.state.lock();
  if (!guard) return false;
  return handle.signals && handle.signals->agent_settled.load();
}

// Steering is switched off even when stdin was closed before, and the early return keeps the pipe
// from being closed twice.
void close_pi_child_stdin(PiChildHandle& handle) {
  auto guard = handle.state.lock();
  if (!guard) return;
  (*guard)->accepting_steering = false;
  if (!(*guard)->stdin_open) return;
  (*guard)->process.close_stdin();
  (*guard)->stdin_open = false;
}

// Removes one CR, so both LF and CRLF endings work. A line that is not UTF-8 is reported as an
// error in its place, and the lines after it are still delivered.
void PiLineSplitter::deliver(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!support::is_valid_utf8(line)) {
    on_line_(std::unexpected(std::string("stream did not contain valid UTF-8")));
    return;
  }
  on_line_(line);
}

// Cuts the bytes at each LF and keeps the rest for the next call: "ab" and then "c\nd" deliver
// "abc" and hold "d". A line that lies wholly in one read is passed as a view of the caller's
// buffer without a copy, so the handler must not keep the view.
void PiLineSplitter::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;
    if (pending_.empty()) {
      deliver(bytes.substr(start, end - start));
    } else {
      pending_.append(bytes.substr(start, end - start));
      deliver(pending_);
      pending_.clear();
    }
    start = end + 1;
  }
  pending_.append(bytes.substr(start));
}

void PiLineSplitter::finish() {
  // Nothing is pending when the stream ended with an LF, so no empty line is made up at the end.
  if (pending_.empty()) return;
  // The last line without its LF is delivered as it is.
  std::string last = std::move(pending_);
  pending_.clear();
  if (!support::is_valid_utf8(last)) {
    on_line_(std::unexpected(std::string("stream did not contain valid UTF-8")));
    return;
  }
  on_line_(std::string_view(last));
}

namespace {

// What the turn learns from one stdout line, apart from forwarding it.
void note_pi_stdout_line(PiStdoutReaderContext& context, std::string_view line) {
  // Once agent_start is marked this block is skipped, and later lines are not searched for it. The
  // callback sits inside it, so it runs only when a timing is given.
  if (context.timing && !has_turn_start_mark(*context.timing, "agent_start")) {
    mark_turn_start(*context.timing, "first_output");
    if (is_pi_agent_start_event(line)) {
      mark_turn_start(*context.timing, "agent_start");
      if (context.on_agent_start) context.on_agent_start();
    }
  }
  // Outside RPC mode stdout is only forwarded; no signal, response or dialog comes from it.
  if (!context.rpc_mode) return;
  PiRpcLine parsed = parse_pi_rpc_line(line);
  if (std::holds_alternative<PiAgentSettled>(parsed)) {
    if (context.signals) context.signals->agent_settled.store(true);
  } else if (auto* response = std::get_if<PiRpcResponse>(&parsed)) {
    if (context.waiters) {
      {
        std::lock_guard lock(context.waiters->mutex);
        // A second response with the same id replaces the first. It is stored under the mutex and
        // announced afterwards, so a woken waiter finds both the response and a free lock.
        context.waiters->responses.insert_or_assign(response->id, std::move(*response));
      }
      context.waiters->changed.notify_all();
    }
  } else if (std::holds_alternative<PiAgentEnded>(parsed)) {
    if (context.signals) {
      context.signals->agent_ended.store(true);
      // The count goes up for an agent's end and for the start and end of a compaction or a retry,
      // but not for an agent's start.
      ++context.signals->after_run_lines;
    }
  } else if (std::holds_alternative<PiAgentStarted>(parsed)) {
    // A retried run starts its agent again: its end is to come.
    if (context.signals) context.signals->agent_ended.store(false);
  } else if (const auto* work = std::get_if<PiAfterRunWork>(&parsed)) {
    if (context.signals) {
      auto& flag = work->kind == PiAfterRunWork::Kind::compaction ? context.signals->compacting
                                                                  : context.signals->retrying;
      // A start line raises the flag for its kind of work and an end line lowers it.
      flag.store(work->starts);
      ++context.signals->after_run_lines;
    }
  } else if (auto* dialog = std::get_if<PiDialogRequest>(&parsed)) {
    if (context.signals) {
      std::lock_guard lock(context.signals->dialogs_mutex);
      context.signals->pending_dialogs.push_back(std::move(dialog->id));
    }
  } else if (auto* failure = std::get_if<PiProviderFailureLine>(&parsed)) {
    if (context.capture) capture_stdout_provider_failure(*context.capture, failure->message);
  }
}

}  // namespace

// The turn's signals are updated before the event goes out. The LF that the splitter took off is
// put back for the page.
void handle_pi_stdout_line(PiStdoutReaderContext& context, std::string_view line) {
  note_pi_stdout_line(context, line);
  std::string content;
  content.reserve(line.size() + 1);
  content.append(line);
  content += '\n';
  emit(context.shell, context.authority, PiProcessEventKind::stdout_line, std::move(content));
}

namespace {

// Pi writes one event a line, and while an answer streams faster than the page takes each
// event in: the lines that are in the pipe together leave as one event, so the page pays
// its cost per event once for them. The page reads an event that holds any line other
// than a Pi event (a JSON object with a type) as raw text as a whole, so only lines it is
// sure to read as Pi events share one; any other line, a blank one too, still leaves alone.
class PiStdoutBatch {
 public:
  explicit PiStdoutBatch(PiStdoutReaderContext& context) : context_(context) {}

  // What is held goes out ahead of a line that must leave alone, so the page gets the lines in the
  // order Pi wrote them.
  void add(std::string_view line) {
    if (!shares_an_event(line)) {
      flush();
      handle_pi_stdout_line(context_, line);
      return;
    }
    // The LF is part of the sum: if the maximum were 10 bytes, 6 held and a line of 4 would make
    // 11 and be split. A single line above the maximum is not cut; it is held on its own.
    if (!content_.empty() && content_.size() + line.size() + 1 > kPiStdoutEventMaxBytes) flush();
    // Taken from the first line held and not renewed by later ones, so a steady stream cannot put
    // off the flush for ever.
    if (content_.empty()) first_held_ = std::chrono::steady_clock::now();
    content_.append(line);
    content_ += '\n';
  }

  // Zero while nothing is held, so an empty batch does not reach the maximum hold.
  std::chrono::steady_clock::duration held_for() const {
    if (content_.empty()) return {};
    return std::chrono::steady_clock::now() - first_held_;
  }

  void flush() {
    if (content_.empty()) return;
    emit(context_.shell, context_.authority, PiProcessEventKind::stdout_line,
         std::exchange(content_, std::string()));
  }

  bool empty() const { return content_.empty(); }

 private:
  // The first character settles most plain text cheaply. The parser and its fields are reused from
  // line to line, and message text is not asked for, since only the presence of a type matters.
  bool shares_an_event(std::string_view line) {
    if (!line.starts_with('{')) return false;
    const transcripts::SessionLineWants wants{.message_text = transcripts::MessageTextOf::none};
    return parser_.parse(line, 0, wants, fields_) && fields_.is_object && fields_.type;
  }

  PiStdoutReaderContext& context_;
  transcripts::SessionLineParser parser_;
  transcripts::SessionLineFields fields_;
  std::string content_;
  std::chrono::steady_clock::time_point first_held_;
};

}  // namespace

void pi_stdout_reader(PiStdoutReaderContext context) {
  // Without RPC mode each line leaves as its own event and the reads simply block.
  if (!context.rpc_mode) {
    read_pipe_lines(context.pipe, [&](support::Result<std::string_view, std::string> line) {
      if (!line) {
        emit(context.shell, context.authority, PiProcessEventKind::error,
             "Could not read Pi stdout: " + line.error());
        return;
      }
      handle_pi_stdout_line(context, *line);
    });
    return;
  }
  PiStdoutBatch batch(context);
  PiLineSplitter splitter([&](support::Result<std::string_view, std::string> line) {
    if (!line) {
      // Lines read before the broken one are sent first, which keeps the error at its place in the
      // stream.
      batch.flush();
      emit(context.shell, context.authority, PiProcessEventKind::error,
           "Could not read Pi stdout: " + line.error());
      return;
    }
    // Done before the line is batched, so that the turn learns of a settled agent or a response
    // without waiting for the flush.
    note_pi_stdout_line(context, *line);
    batch.add(*line);
  });
  std::array<char, kPiReaderBufferBytes> buffer{};
  for (;;) {
    // With lines held, the pipe is only asked whether it holds more: the lines Pi wrote
    // together (a burst read in several reads) leave in one event, and a line with nothing
    // after it leaves at once instead of waiting for more that may be long in coming.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A deadline of now makes the read return at once when the pipe is empty. With nothing held
    // there is no deadline, and the read blocks until Pi writes.
    if (!batch.empty()) deadline = std::chrono::steady_clock::now();
    auto count = context.pipe.read_some(buffer, deadline);
    if (!count) {
      // The pipe is drained, so the held lines go out. The batch is then empty, and the next round
      // blocks instead of spinning.
      if (count.error().code == "read_timed_out") {
        batch.flush();
        continue;
      }
      break;
    }
    if (*count == 0) break;
    splitter.feed(std::string_view(buffer.data(), *count));
    // Pi writing on faster than it is read holds no line longer than a frame.
    if (batch.held_for() >= kPiStdoutEventMaxHold) batch.flush();
  }
  // The splitter may still hand over a last line without its LF, which lands in the batch;
  // flushing before this call would lose it.
  splitter.finish();
  batch.flush();
  context.pipe.close();
}

// Each readable line is offered to the failure capture and then forwarded whether or not the
// capture's lock could be taken. Unlike stdout events, these carry no LF at the end.
void pi_stderr_reader(PiStderrReaderContext context) {
  read_pipe_lines(context.pipe, [&](support::Result<std::string_view, std::string> line) {
    if (!line) {
      emit(context.shell, context.authority, PiProcessEventKind::error,
           "Could not read Pi stderr: " + line.error());
      return;
    }
    if (context.capture) {
      if (auto slot = context.capture->lock()) {
        capture_redacted_provider_failure_line(**slot, *line);
      }
    }
    emit(context.shell, context.authority, PiProcessEventKind::stderr_line, std::string(*line));
  });
}

}  // namespace tesselin::pi_runtime
