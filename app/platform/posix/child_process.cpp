#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform_names.h"
#include "support/check.h"

namespace tesselin::platform {

// The parts of PipeReader and Child that only this file may touch.
struct ChildAccess {
  static int descriptor(const PipeReader& reader) { return reader.descriptor_; }
  static PipeReader make_reader(int descriptor) { return PipeReader(descriptor); }
  static int status_watch(const Child& child) { return child.status_watch_; }
  static void adopt(Child& child, pid_t pid, int status_watch, int stdin_fd, int stdout_fd,
                    int stderr_fd) {
    child.id_ = pid;
    child.status_watch_ = status_watch;
    child.stdin_ = stdin_fd;
    child.stdout_ = PipeReader(stdout_fd);
    child.stderr_ = PipeReader(stderr_fd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::generic_category().message(error); }

void close_descriptor(int& fd) {
  if (fd >= 0) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    ::close(fd);
    fd = -1;
  }
}

// Owns one descriptor for the length of a scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close_descriptor(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Milliseconds for poll() until `deadline`, rounded up so a wait never ends
// early and spins.
int poll_timeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void set_up_signals_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      ::signal(SIGCHLD, SIG_DFL);
    }
  });
}

// Every child started and not yet reaped, so the program's exit can end them all. A pid
// leaves only once reaped, so a number the kernel may hand out again is never signalled.
// Starts hold the lock across posix_spawn: a start that races the exit is either ended
// by it or refused.
class LiveChildren {
 public:
  static LiveChildren& instance() {
    // Never destroyed: children may be reaped on other threads during exit.
    static LiveChildren* live = new LiveChildren();
    return *live;
  }

  std::mutex& mutex() { return mutex_; }
  bool exiting_locked() const { return exiting_; }
  void add_locked(pid_t pid) { pids_.push_back(pid); }

  void reaped(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
  }

  void end_all() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    for (pid_t pid : pids_) ::killpg(pid, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool exiting_ = false;
};

ExitStatus decode_status(int status) {
  ExitStatus exit;
  if (WIFSIGNALED(status)) {
    exit.signaled = true;
    exit.signal = WTERMSIG(status);
    exit.code = 128 + exit.signal;
  } else {
    exit.code = WEXITSTATUS(status);
  }
  return exit;
}

// waitpid for our own child, retrying interruptions. Answers nullopt while it
// runs (with WNOHANG).
std::optional<ExitStatus> wait_pid(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, options);
    if (got == pid) {
      LiveChildren::instance().reaped(pid);
      return decode_status(status);
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped our child, which breaks the ownership this
    // layer depends on (a waitpid(-1) elsewhere, or SIGCHLD set to ignored).
    support::panic("waitpid(" + std::to_string(pid) + ") failed: " + errno_text(errno));
  }
}

// Waits until a pidfd is readable (the child ended) or the deadline passes.
void wait_readable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, poll_timeout(deadline));
    if (rc >= 0 || errno != EINTR) return;
  }
}

// Reaps children that were started and given up, so none stays a zombie. One
// thread for all of them, woken through a pipe; it lives as long as the process.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread may still be polling during exit.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void adopt(pid_t pid, int status_watch) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back({pid, status_watch});
    }
    char byte = 1;
    // The pipe is non-blocking: when full, the thread has a wake-up pending anyway.
    [[maybe_unused]] ssize_t ignored = ::write(wake_write_, &byte, 1);
  }

 private:
  struct Entry {
    pid_t pid;
    int status_watch;  // pidfd or -1
  };

  Reaper() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      support::panic("reaper pipe: " + errno_text(errno));
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Entry> watched;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        watched.insert(watched.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      std::erase_if(watched, [](Entry& entry) {
        int status = 0;
        pid_t got;
        do {
          got = ::waitpid(entry.pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) return false;
        if (got == entry.pid) LiveChildren::instance().reaped(entry.pid);
        close_descriptor(entry.status_watch);
        return true;
      });
      polled.assign(1, pollfd{wake_read_, POLLIN, 0});
      bool blind = false;  // a child without a pidfd is checked every so often
      for (const Entry& entry : watched) {
        if (entry.status_watch >= 0) {
          polled.push_back(pollfd{entry.status_watch, POLLIN, 0});
        } else {
          blind = true;
        }
      }
      int rc = ::poll(polled.data(), polled.size(), blind ? 100 : -1);
      if (rc > 0 && (polled[0].revents & POLLIN)) {
        char drain[64];
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> pending_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// A pipe whose ends are both close-on-exec and above the standard streams, so a
// dup2 onto 0, 1 or 2 in the child never finds the end already in place.
support::Status make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return support::fail("spawn_failed", "pipe: " + errno_text(errno));
  for (int& fd : fds) {
    if (fd <= STDERR_FILENO) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      int error = errno;
      ::close(fd);
      fd = moved;
      if (moved < 0) {
        close_descriptor(fds[0]);
        close_descriptor(fds[1]);
        return support::fail("spawn_failed", "pipe: " + errno_text(error));
      }
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

support::Error spawn_error(const std::filesystem::path& program, int error) {
  std::string context = program.string() + ": " + errno_text(error);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return {"program_not_found", context};
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
      return {"program_not_executable", context};
    default:
      return {"spawn_failed", context};
  }
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

// ---- PipeReader ------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() { close_descriptor(descriptor_); }

support::Result<std::size_t> PipeReader::read_some(std::span<char> buffer,
                                                   std::optional<Clock::time_point> deadline) {
  TESSELIN_CHECK(!buffer.empty());
  if (descriptor_ < 0) return 0;
  if (deadline) {
    pollfd p{descriptor_, POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, poll_timeout(*deadline));
      if (rc > 0) break;
      if (rc == 0) return support::fail("read_timed_out");
      if (errno != EINTR) return support::fail("read_failed", "poll: " + errno_text(errno));
    }
  }
  for (;;) {
    ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return support::fail("read_failed", errno_text(errno));
  }
}

// ---- Child -----------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      status_watch_(std::exchange(other.status_watch_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
    status_watch_ = std::exchange(other.status_watch_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_descriptor(stdin_);
  stdout_.close();
  stderr_.close();
  if (id_ != 0 && !exit_) {
    ::killpg(static_cast<pid_t>(id_), SIGKILL);
    // SIGKILL cannot be caught, so this wait is short. A destructor must not
    // throw, so a child someone else reaped is simply let go.
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<pid_t>(id_)) LiveChildren::instance().reaped(got);
  }
  close_descriptor(status_watch_);
  id_ = 0;
  exit_.reset();
}

support::Status Child::write_stdin(std::string_view bytes,
                                   std::optional<Clock::time_point> deadline) {
  if (stdin_ < 0) return support::fail("stdin_not_open");
  while (!bytes.empty()) {
    ssize_t put = ::write(stdin_, bytes.data(), bytes.size());
    if (put >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return support::fail("stdin_closed", "the child no longer reads its input");
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return support::fail("stdin_write_failed", errno_text(errno));
    }
    // The pipe is full (our end is non-blocking): wait for room. A reader that has gone
    // wakes the poll too, and the next write then answers EPIPE.
    pollfd p{stdin_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, deadline ? poll_timeout(*deadline) : -1);
    if (rc == 0) return support::fail("write_timed_out");
    if (rc < 0 && errno != EINTR) {
      return support::fail("stdin_write_failed", "poll: " + errno_text(errno));
    }
  }
  return {};
}

support::Result<std::size_t> Child::write_stdin_within(std::string_view bytes,
                                                       Clock::time_point deadline) {
  if (stdin_ < 0) return support::fail("stdin_not_open");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(stdin_, bytes.data() + written, bytes.size() - written);
    if (put >= 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return support::fail("stdin_closed", "the child no longer reads its input");
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return support::fail("stdin_write_failed", errno_text(errno));
    }
    pollfd p{stdin_, POLLOUT, 0};
    const int rc = ::poll(&p, 1, poll_timeout(deadline));
    if (rc == 0) break;
    if (rc < 0 && errno != EINTR) {
      return support::fail("stdin_write_failed", "poll: " + errno_text(errno));
    }
  }
  return written;
}

void Child::close_stdin() { close_descriptor(stdin_); }

std::optional<ExitStatus> Child::try_wait() {
  TESSELIN_CHECK(id_ != 0);
  if (!exit_) exit_ = wait_pid(static_cast<pid_t>(id_), WNOHANG);
  return exit_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  TESSELIN_CHECK(id_ != 0);
  auto deadline = Clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    if (status_watch_ >= 0) {
      wait_readable(status_watch_, deadline);
    } else {
      // Without a pidfd: sleep in steps that grow to 20 ms, never past the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      std::this_thread::sleep_for(std::min(step, left));
      step = std::min(step * 2, std::chrono::milliseconds(20));
    }
  }
}

ExitStatus Child::wait() {
  TESSELIN_CHECK(id_ != 0);
  if (!exit_) exit_ = wait_pid(static_cast<pid_t>(id_), 0);
  return *exit_;
}

void Child::kill_group() {
  TESSELIN_CHECK(id_ != 0);
  ::killpg(static_cast<pid_t>(id_), SIGKILL);
}

void Child::terminate_group() {
  TESSELIN_CHECK(id_ != 0);
  ::killpg(static_cast<pid_t>(id_), SIGTERM);
}

void Child::forget() {
  TESSELIN_CHECK(id_ != 0);
  close_descriptor(stdin_);
  stdout_.close();
  stderr_.close();
  if (!exit_) {
    Reaper::instance().adopt(static_cast<pid_t>(id_), std::exchange(status_watch_, -1));
  }
  close_descriptor(status_watch_);
  id_ = 0;
  exit_.reset();
}

// ---- spawning --------------------------------------------------------------

void ignore_sigpipe() { set_up_signals_once(); }

support::Result<Child> spawn_child(const ChildSpec& spec) {
  set_up_signals_once();

  const std::string program = spec.program.string();
  if (program.empty() || !spec.program.is_absolute()) {
    return support::fail("program_not_absolute", program);
  }
  if (has_nul(program)) return support::fail("argument_invalid", "the program path holds NUL");
  for (const std::string& arg : spec.args) {
    if (has_nul(arg)) return support::fail("argument_invalid", program + ": an argument holds NUL");
  }
  for (const std::string& entry : spec.environment) {
    auto equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos || has_nul(entry)) {
      // The entry itself may be a secret: name only its position.
      return support::fail("environment_entry_invalid",
                           program + ": entry " + std::to_string(&entry - spec.environment.data()) +
                               " is not NAME=value");
    }
  }
  if (spec.working_folder) {
    std::error_code ec;
    if (spec.working_folder->empty() || has_nul(spec.working_folder->string()) ||
        !std::filesystem::is_directory(*spec.working_folder, ec)) {
      return support::fail("working_folder_missing", spec.working_folder->string());
    }
  }

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const std::string& entry : spec.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  // Our ends and the child's ends of the three pipes, by stream number.
  std::array<Descriptor, 3> ours;
  std::array<Descriptor, 3> theirs;
  const std::array<StreamMode, 3> modes = {spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};

  SpawnSetup setup;
  auto setup_failed = [&](const char* what, int rc) {
    return support::fail("spawn_failed", program + ": " + what + ": " + errno_text(rc));
  };
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return setup_failed("file actions", rc);
  }
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
    return setup_failed("attributes", rc);
  }
  setup.attributes_ready = true;

  for (int stream = 0; stream < 3; ++stream) {
    int rc = 0;
    switch (modes[stream]) {
      case StreamMode::pipe: {
        Descriptor& read_end = stream == 0 ? theirs[stream] : ours[stream];
        Descriptor& write_end = stream == 0 ? ours[stream] : theirs[stream];
        if (auto made = make_pipe(read_end, write_end); !made) return std::unexpected(made.error());
        // Our end of stdin only (the child's end is a description of its own), so a write
        // can wait for room with a deadline instead of blocking in write().
        if (stream == 0) {
          const int fl = ::fcntl(write_end.get(), F_GETFL);
          if (fl < 0 || ::fcntl(write_end.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
            return setup_failed("stdin", errno);
          }
        }
        rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs[stream].get(), stream);
        break;
      }
      case StreamMode::null:
        rc = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                              stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamMode::inherit:
        break;
    }
    if (rc != 0) return setup_failed("stream", rc);
  }
  if (spec.working_folder) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_folder->c_str());
        rc != 0) {
      return setup_failed("working folder", rc);
    }
  }
  // Every pipe here is close-on-exec, but a library elsewhere in the process may
  // open descriptors without it; the child gets the three streams and nothing else.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
      rc != 0) {
    return setup_failed("descriptors", rc);
  }

  // Its own process group, so one kill reaches whatever it starts; an empty signal
  // mask and default dispositions, since this process ignores SIGPIPE and the
  // calling thread may block signals.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(&setup.attributes, flags); rc != 0) {
    return setup_failed("attributes", rc);
  }
  if (int rc = posix_spawnattr_setpgroup(&setup.attributes, 0); rc != 0) {
    return setup_failed("attributes", rc);
  }
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask); rc != 0) {
    return setup_failed("attributes", rc);
  }
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals); rc != 0) {
    return setup_failed("attributes", rc);
  }

  pid_t pid = 0;
  int rc = 0;
  {
    LiveChildren& live = LiveChildren::instance();
    std::lock_guard lock(live.mutex());
    if (live.exiting_locked()) {
      return support::fail("program_exiting", program + ": the program is ending");
    }
    // glibc's posix_spawn reports a failed exec as its own result (and reaps the
    // failed child), so a program that cannot start never becomes a Child.
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                       envp.data());
    if (rc == 0) live.add_locked(pid);
  }
  for (Descriptor& end : theirs) end.reset(-1);
  if (rc != 0) return std::unexpected(spawn_error(spec.program, rc));

  // A pidfd lets waits sleep in poll() instead of sleeping in steps; without one
  // (an old kernel) they fall back to that.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw call.)
  int status_watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Child child;
  ChildAccess::adopt(child, pid, status_watch, ours[0].release(), ours[1].release(),
                     ours[2].release());
  return child;
}

void end_children_for_exit() { LiveChildren::instance().end_all(); }

support::Result<ProcessId> spawn_detached(const ChildSpec& spec) {
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  ProcessId id = child->id();
  child->forget();
  return id;
}

// ---- capturing -------------------------------------------------------------

namespace {

// One output stream being drained into a bounded buffer.
struct Drain {
  PipeReader* reader;
  std::string* kept;
  std::size_t max;
  bool* truncated;

  bool open() const { return reader->is_open(); }

  // Reads once; closes the reader at the end of the stream or on a read error.
  void read_once() {
    std::array<char, 64 * 1024> buffer;
    auto got = reader->read_some(buffer);
    if (!got || *got == 0) {
      reader->close();
      return;
    }
    std::size_t room = max - std::min(max, kept->size());
    std::size_t keep = std::min(room, *got);
    kept->append(buffer.data(), keep);
    if (keep < *got) *truncated = true;
  }
};

}  // namespace

Captured capture(Child& child, const CaptureLimits& limits) {
  TESSELIN_CHECK(!child.is_empty());
  Captured result;
  child.close_stdin();
  std::array<Drain, 2> drains = {
      Drain{&child.stdout_pipe(), &result.stdout_text, limits.stdout_max, &result.stdout_truncated},
      Drain{&child.stderr_pipe(), &result.stderr_text, limits.stderr_max, &result.stderr_truncated},
  };
  const auto deadline = Clock::now() + limits.deadline;
  std::optional<Clock::time_point> grace_end;
  std::optional<ExitStatus> exit = child.try_wait();
  if (exit) grace_end = Clock::now() + limits.grace_after_exit;
  const int status_watch = ChildAccess::status_watch(child);

  for (;;) {
    bool any_open = std::ranges::any_of(drains, &Drain::open);
    if (exit && !any_open) break;
    auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      child.kill_group();
      break;
    }
    if (grace_end && now >= *grace_end) {
      // The child has ended but something it started still holds the pipes.
      child.kill_group();
      break;
    }

    std::array<pollfd, 3> polled;
    std::array<Drain*, 3> owner{};
    nfds_t count = 0;
    for (Drain& drain : drains) {
      if (!drain.open()) continue;
      owner[count] = &drain;
      polled[count++] = pollfd{ChildAccess::descriptor(*drain.reader), POLLIN, 0};
    }
    auto wake = grace_end ? std::min(deadline, *grace_end) : deadline;
    if (!exit) {
      if (status_watch >= 0) {
        polled[count++] = pollfd{status_watch, POLLIN, 0};
      } else {
        wake = std::min(wake, now + std::chrono::milliseconds(10));
      }
    }
    int rc = ::poll(polled.data(), count, poll_timeout(wake));
    if (rc < 0 && errno != EINTR) {
      support::panic("poll while capturing a child: " + errno_text(errno));
    }
    for (nfds_t i = 0; rc > 0 && i < count; ++i) {
      if (owner[i] != nullptr && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        owner[i]->read_once();
      }
    }
    if (!exit) {
      exit = child.try_wait();
      if (exit) grace_end = Clock::now() + limits.grace_after_exit;
    }
  }

  for (Drain& drain : drains) drain.reader->close();
  result.exit = exit ? *exit : child.wait();
  return result;
}

support::Result<Captured> run_and_capture(const ChildSpec& spec, const CaptureLimits& limits) {
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  return capture(*child, limits);
}

// ---- finding programs --------------------------------------------------------

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      has_nul(name)) {
    return std::nullopt;
  }
  while (true) {
    auto separator = path_list.find(kPathListSeparator);
    std::string_view folder = path_list.substr(0, separator);
    if (!folder.empty() && folder.front() == '/' && !has_nul(folder)) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (separator == std::string_view::npos) break;
    path_list.remove_prefix(separator + 1);
  }
  return std::nullopt;
}

}  // namespace tesselin::platform
