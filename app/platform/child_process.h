// Child processes: start one with an explicit argv, environment and pipes, read, wait, kill.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tesselin::platform {

// A process id as the platform reports it.
using ProcessId = std::int64_t;

// Where one standard stream of the child goes.
enum class StreamMode {
  pipe,     // a pipe whose other end this process holds
  null,     // the null device
  inherit,  // this process's own stream (diagnostics of helper tools)
};

struct ChildSpec {
  // An absolute path to the executable. It is never searched for on PATH (see
  // find_program) and never run through a shell.
  std::filesystem::path program{};
  // The arguments after argv[0]; argv[0] is `program` itself.
  std::vector<std::string> args{};
  // The child's whole environment, as NAME=value entries. Nothing of this
  // process's own environment is passed unless it is listed here.
  std::vector<std::string> environment{};
  // The folder the child starts in; this process's own when empty.
  std::optional<std::filesystem::path> working_folder{};
  StreamMode stdin_mode = StreamMode::null;
  StreamMode stdout_mode = StreamMode::pipe;
  StreamMode stderr_mode = StreamMode::pipe;
};

// How a child ended. Death by signal N reads as code 128 + N, as a shell reports
// it. Codes 126 and 127 are what shells and launchers (env, sh) use for "found
// but could not be run" and "not found"; spawn_child itself reports a program it
// cannot start as an error instead.
struct ExitStatus {
  int code = 0;
  bool signaled = false;
  int signal = 0;  // the signal number when signaled, else 0

  bool success() const { return !signaled && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The read end of one of a child's output pipes.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  bool is_open() const { return descriptor_ >= 0; }

  // Waits for at least one byte or the end of the stream and reads what is
  // there, at most buffer.size() bytes (which must not be 0). Answers the count;
  // 0 means the stream has ended (or the reader is closed). Errors:
  // "read_timed_out" when the deadline passes with nothing to read (the stream
  // stays usable), "read_failed".
  support::Result<std::size_t> read_some(
      std::span<char> buffer,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  void close();

 private:
  friend struct ChildAccess;
  explicit PipeReader(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;  // -1 when closed
};

// A started child. Destroying one that was neither waited for nor forgotten kills
// its process group and reaps it, so no child outlives its owner by accident.
class Child {
 public:
  Child() = default;  // empty: owns no process
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool is_empty() const { return id_ == 0; }
  ProcessId id() const { return id_; }

  // Writes all of `bytes` to the child's stdin, waiting while the pipe is full, but
  // not past the deadline when one is given: then the error is "write_timed_out", and
  // part of the bytes may have gone (a child that stopped reading is best ended).
  // A child that closed its stdin or ended is the error "stdin_closed", never a
  // signal; "stdin_not_open" when stdin is not a pipe or was closed here.
  support::Status write_stdin(
      std::string_view bytes,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Writes as much of `bytes` as the child takes before the deadline and answers how many
  // went (0 when the pipe stayed full). Errors as write_stdin's, "write_timed_out" aside.
  support::Result<std::size_t> write_stdin_within(std::string_view bytes,
                                                  std::chrono::steady_clock::time_point deadline);
  void close_stdin();

  // The output pipes; closed readers when the stream is not a pipe or was taken.
  PipeReader& stdout_pipe() { return stdout_; }
  PipeReader& stderr_pipe() { return stderr_; }
  // Moves a pipe out, e.g. to a thread that reads it while this Child is waited on.
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }

  // Reaps the child if it has ended. Once reaped, every call answers the same status.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout` for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();

  // SIGKILL / SIGTERM to the child's whole process group, so grandchildren are
  // reached too. Harmless when the group is already gone; after the child was
  // reaped it still reaches what it left behind in its group.
  void kill_group();
  void terminate_group();

  // Gives the child up without waiting: it keeps running, and the platform reaps
  // it when it ends. This Child is empty afterwards. The pipes are closed here.
  void forget();

 private:
  friend struct ChildAccess;
  void release();

  ProcessId id_ = 0;
  int status_watch_ = -1;  // a descriptor that becomes readable when the child ends, or -1
  int stdin_ = -1;         // write end of the stdin pipe, or -1
  PipeReader stdout_;
  PipeReader stderr_;
  std::optional<ExitStatus> exit_;
};

// Starts a child. A program that cannot be started is an error, never a Child:
// "program_not_absolute", "program_not_found", "program_not_executable",
// "working_folder_missing", "argument_invalid", "environment_entry_invalid",
// "spawn_failed", "program_exiting"; the context names the program and the system's reason.
support::Result<Child> spawn_child(const ChildSpec& spec);

// The program's exit: kills the process group of every child still running, and from
// then on refuses to start one ("program_exiting"), so work abandoned at exit leaves no
// process behind it. Thread-safe; idempotent.
void end_children_for_exit();

// Starts a child nobody waits for (e.g. the desktop opener); the platform reaps it.
support::Result<ProcessId> spawn_detached(const ChildSpec& spec);

// Makes a write to a pipe whose reader is gone an error instead of a fatal
// signal, process-wide. spawn_child does this itself; call it at start-up so it
// holds before any other pipe or socket is written. Also undoes an inherited
// "ignore SIGCHLD", under which the kernel would discard children's statuses.
void ignore_sigpipe();

struct CaptureLimits {
  std::size_t stdout_max = 1 << 20;  // bytes kept; the rest is read and dropped
  std::size_t stderr_max = 1 << 20;
  // The longest the capture may take; then the group is killed.
  std::chrono::milliseconds deadline{60'000};
  // How long to wait for the end of the output after the child ended, for a
  // grandchild that holds the pipes open; then the group is killed.
  std::chrono::milliseconds grace_after_exit{500};
};

struct Captured {
  ExitStatus exit;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the deadline passed and the group was killed
};

// Closes the child's stdin, then drains stdout and stderr together (neither can
// block the child) until both end and the child has ended, within the limits.
// The child is always reaped when this returns.
Captured capture(Child& child, const CaptureLimits& limits);

support::Result<Captured> run_and_capture(const ChildSpec& spec, const CaptureLimits& limits);

// Searches the folders of a PATH value (kPathListSeparator between them) for an
// executable regular file named `name`. Empty and relative entries are skipped:
// they would mean the current folder. `name` must be a plain file name.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list);

}  // namespace tesselin::platform
