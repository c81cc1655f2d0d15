// Pi's line protocol as this program speaks it: the command lines written to Pi's stdin,
// the classes of the lines read from its stdout, the shared state of one running child and
// the two reader threads that forward every output line to the page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/child_process.h"
#include "platform/poisonable_mutex.h"
#include "support/result.h"
#include "turn_journal/records.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::pi_runtime {

class TurnStartTiming;

inline constexpr std::size_t kPiReaderBufferBytes = 8192;
// The most stdout lines read together that leave as one event; a longer line leaves alone.
inline constexpr std::size_t kPiStdoutEventMaxBytes = 64 * 1024;
// Lines leave once the pipe holds no more; while Pi writes on faster than it is read, none
// waits longer than this for others to join it. The page takes a frame's events into its
// store at once, so the back end need not hold the first line of a burst for the rest.
inline constexpr std::chrono::milliseconds kPiStdoutEventMaxHold{2};
inline constexpr std::string_view kPiCommandIdInvalid = "Steering request id is invalid.";
inline constexpr std::string_view kPiPromptEmpty =
    "Pi invocation requires a non-empty prompt packet.";
inline constexpr std::string_view kPiRpcStdinUnavailable = "Pi RPC stdin is unavailable.";
inline constexpr std::size_t kPiSteerTextMaxChars = 16'384;

// 1 to 256 bytes of A-Z, a-z, 0-9, "-", ".", ":", "_".
bool check_pi_rpc_command_id(std::string_view id);

support::Result<std::string, std::string> build_pi_prompt_command(std::string_view id,
                                                                  std::string_view prompt);
support::Result<std::string, std::string> build_pi_steering_mode_command(std::string_view run_id);
// The steering-mode line, then the prompt line, in one buffer.
support::Result<std::string, std::string> build_pi_start_packet(std::string_view run_id,
                                                                std::string_view prompt);
// {"id","type":"steer","message"} with the text trimmed: 1 to 16,384 characters, not a
// slash command (Pi would run it as one of its own).
support::Result<std::string, std::string> build_pi_steer_command(std::string_view request_id,
                                                                 std::string_view text);
// The answer to an extension dialog: the dialog dismissed.
std::string build_pi_dialog_cancel_line(std::string_view request_id);

struct PiRpcResponse {
  std::string id;
  std::string command;
  bool success = false;
  std::optional<std::string> error;
  // "data"."disposition" when it is a string ("started", "handled", ...).
  std::optional<std::string> disposition;
  friend bool operator==(const PiRpcResponse&, const PiRpcResponse&) = default;
};

struct PiAgentSettled {};
// An agent_end after which Pi does not retry.
struct PiAgentEnded {};
struct PiAgentStarted {};
// What Pi may still do after its agent ended and before it settles: compact the session
// ("compaction_start" to "compaction_end") or retry the run ("auto_retry_start" to
// "auto_retry_end").
struct PiAfterRunWork {
  enum class Kind { compaction, retry };
  Kind kind = Kind::compaction;
  bool starts = true;
};
// An extension waiting on the user: confirm, select, input or editor.
struct PiDialogRequest {
  std::string id;
};
struct PiProviderFailureLine {
  std::string message;
};
struct PiOtherLine {};
using PiRpcLine = std::variant<PiAgentSettled, PiRpcResponse, PiAgentEnded, PiAgentStarted,
                               PiAfterRunWork, PiDialogRequest, PiProviderFailureLine, PiOtherLine>;

// One stdout line (its LF and CR already gone, or not) by what it means to the turn.
PiRpcLine parse_pi_rpc_line(std::string_view line);
bool is_pi_agent_start_event(std::string_view line);

// Responses by command id, the last one kept; notified after every insertion.
struct PiRpcResponseWaiters {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, PiRpcResponse> responses;
};

// What the stdout reader learns for the supervision of the turn.
struct PiTurnSignals {
  std::atomic<bool> agent_settled{false};
  std::atomic<bool> agent_ended{false};
  // A compaction or a retry that Pi has started and not yet ended.
  std::atomic<bool> compacting{false};
  std::atomic<bool> retrying{false};
  // Grows with every line of the agent's end and of the work after it: a turn that waits
  // for Pi to settle counts its wait from the last of them.
  std::atomic<std::uint64_t> after_run_lines{0};
  // Dialog requests not answered yet.
  std::mutex dialogs_mutex;
  std::vector<std::string> pending_dialogs;
};

// Shared by the two readers and the settlement: the last provider failure Pi reported.
using ProviderFailureCapture =
    platform::PoisonableMutex<std::optional<turn_journal::TurnProviderFailureEvidence>>;

struct PiChildProcess {
  platform::Child process;
  // Pi's stdin is kept open only in RPC mode until the run loop closes it.
  bool stdin_open = false;
  bool accepting_steering = false;
  bool prompt_written = false;
  // Steering ids already written: a repeated request must not reach the agent twice.
  std::set<std::string> steer_ids;
};

// One running Pi child, shared by the run loop, its registry entry and whoever must stop
// it. Its lock is held for one operation on the process at a time.
struct PiChildHandle {
  // stdin_open: the child's stdin is a pipe still to be written (RPC mode, and a plain-mode
  // prompt on stdin); steering is accepted in RPC mode only.
  PiChildHandle(platform::Child process, bool rpc_mode, std::shared_ptr<PiTurnSignals> signals,
                std::shared_ptr<PiRpcResponseWaiters> waiters, bool stdin_open);

  platform::PoisonableMutex<PiChildProcess> state;
  std::shared_ptr<PiTurnSignals> signals;
  std::shared_ptr<PiRpcResponseWaiters> waiters;
};

// Failures of the child operations: with the system's words, or without when the handle's
// lock is poisoned.
struct PiChildFailure {
  std::optional<std::string> cause;
};

// "Could not cancel local Pi invocation: {e}" / "Could not access the targeted Pi child
// process."
std::string kill_failure_text(const PiChildFailure& failure);
// "Could not wait for Pi command: {e}" / the same access sentence.
std::string wait_failure_text(const PiChildFailure& failure);

support::Result<void, std::string> send_pi_prompt_packet(PiChildHandle& handle,
                                                         std::string_view packet,
                                                         TurnStartTiming& timing);
// Writes a plain-mode prompt to the child's stdin a slice at a time, the handle's lock held
// for one slice only, so a cancellation (or `stop`) reaches a child that does not read.
// Gives up at the deadline; a stop ends it without a failure. The failure is the cause for
// "Could not write prompt packet to Pi stdin: ".
support::Result<void, std::string> write_pi_prompt_text(
    PiChildHandle& handle, std::string_view text, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& stop);
// Writes a whole line while stdin is open; used for dialog answers.
support::Result<void, std::string> send_pi_line(PiChildHandle& handle, std::string_view line);
enum class PiSteerSend { written, already_written, not_yet };
// Writes a steer line once per request id, only after the prompt and while the agent still
// works; the failures are the sentences for the page.
support::Result<PiSteerSend, std::string> send_pi_steer_line(PiChildHandle& handle,
                                                             std::string_view request_id,
                                                             std::string_view line);
// Ends Pi's process group (SIGTERM, so Pi's own tool commands stop with it). A child that
// has already ended counts as killed.
support::Result<void, PiChildFailure> kill_pi_child(PiChildHandle& handle);
support::Result<std::optional<platform::ExitStatus>, PiChildFailure> try_wait_pi_child(
    PiChildHandle& handle);
bool pi_agent_settled(PiChildHandle& handle);
// Also ends steering: Pi no longer reads.
void close_pi_child_stdin(PiChildHandle& handle);
// SIGKILL to what is left of Pi's process group.
void kill_pi_child_group(PiChildHandle& handle);

// Cuts a byte stream into lines: LF ends one, a CR before it is dropped, a last line without
// LF is delivered at the end. A line that is not valid UTF-8 is delivered as an error (its
// bytes consumed) and reading goes on.
class PiLineSplitter {
 public:
  using LineHandler = std::function<void(support::Result<std::string_view, std::string>)>;
  explicit PiLineSplitter(LineHandler on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void deliver(std::string_view line);
  LineHandler on_line_;
  std::string pending_;
};

struct PiStdoutReaderContext {
  platform::WindowShell* shell = nullptr;
  turn_journal::TurnJournalAuthority authority;
  std::shared_ptr<TurnStartTiming> timing;
  std::shared_ptr<PiTurnSignals> signals;
  std::shared_ptr<PiRpcResponseWaiters> waiters;
  std::shared_ptr<ProviderFailureCapture> capture;
  platform::PipeReader pipe;
  bool rpc_mode = false;
  // Called once the agent has started (the turn-start timing record is then due).
  std::function<void()> on_agent_start;
};

struct PiStderrReaderContext {
  platform::WindowShell* shell = nullptr;
  turn_journal::TurnJournalAuthority authority;
  std::shared_ptr<ProviderFailureCapture> capture;
  platform::PipeReader pipe;
};

// Run until the end of the stream; they never stop on a read error.
void pi_stdout_reader(PiStdoutReaderContext context);
void pi_stderr_reader(PiStderrReaderContext context);

// The stdout reader's work for one line, without the pipe: what the benchmark and the
// tests drive. The reader itself sends lines it reads together as one event.
void handle_pi_stdout_line(PiStdoutReaderContext& context, std::string_view line);

}  // namespace tesselin::pi_runtime
