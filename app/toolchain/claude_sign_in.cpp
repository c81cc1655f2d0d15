#include "toolchain/claude_sign_in.h"

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/line_reader.h"
#include "platform/panic_boundary.h"
#include "support/text_lines.h"
#include "support/unicode.h"
#include "toolchain/pi_auth.h"

namespace tesselin::toolchain {
namespace {

namespace e = sign_in_event;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{25};
// How often the end of Claude Code is looked for while its output is quiet.
constexpr std::chrono::milliseconds kOutcomePoll{100};
constexpr std::string_view kVisit = "visit:";
constexpr std::string_view kLoginFailed = "Login failed:";
constexpr std::size_t kReasonCharacters = 300;
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr std::string_view kInstructions =
    "Finish signing in to Claude in your browser. If the page shows a code instead, paste it "
    "below.";
constexpr std::string_view kCodeMessage = "Code from the sign-in page, only if it shows one";
constexpr std::string_view kCodePlaceholder = "Paste the code";
constexpr std::string_view kGenericFailure = "The Claude sign-in did not finish. Try again.";

// The text up to the first white space after its leading white space.
std::string_view first_word(std::string_view text) {
  text = support::trim_white_space_start(text);
  return text.substr(0, text.find_first_of(" \t\v\f\r\n"));
}

// The first `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

// One session's reader: the output as events, then the end of the child, then the one final
// event. The error stream is read beside it, so the child never blocks on either.
struct Streamer {
  std::uint64_t session;
  std::shared_ptr<SignInChild> child;
  ClaudeCodeLocation location;
  ClaudeSignInOptions options;

  void run(platform::PipeReader output, platform::PipeReader errors) {
    // The error stream is read beside the output, and no longer than the output once the
    // child has exited.
    struct ErrorStream {
      std::string text;
      std::atomic<bool> give_up{false};
      std::atomic<bool> done{false};
    };
    auto error_stream = std::make_shared<ErrorStream>();
    std::thread error_reader;
    try {
      error_reader = std::thread([error_stream, errors = std::move(errors),
                                  limit = options.limits.output_bytes]() mutable {
        platform::set_current_thread_name("claude-login-err");
        (void)platform::run_guarded("claude sign-in error reader", [&] {
          error_stream->text = read_child_pipe_text(std::move(errors), limit,
                                                    [&] { return error_stream->give_up.load(); });
        });
        error_stream->done.store(true);
      });
    } catch (const std::system_error&) {
      // Without its reader the sign-in still ends: its failure only says less.
    }
    std::optional<Clock::time_point> exited_at;
    {
      ClaudeLoginLineParser parser(session);
      platform::LineReader lines(std::move(output), options.limits.output_bytes);
      std::size_t total = 0;
      for (;;) {
        const auto now = Clock::now();
        if (!exited_at && child->poll_exited()) exited_at = now;
        // The outcome is known once Claude Code has exited: what it wrote by then is read,
        // and a process it started that keeps the output open is not waited for.
        if (exited_at && now >= *exited_at + options.limits.after_outcome) break;
        const auto deadline =
            exited_at ? *exited_at + options.limits.after_outcome : now + kOutcomePoll;
        auto line = lines.next(deadline);
        if (!line && line.error().code == "read_timed_out") continue;
        if (!line || !*line) break;
        total += (*line)->size() + 1;
        for (auto& event : parser.line(**line)) options.sink(event);
        if (total >= options.limits.output_bytes) break;
      }
    }
    while (!child->poll_exited()) std::this_thread::sleep_for(kPollInterval);
    if (!exited_at) exited_at = Clock::now();
    const auto exit = child->exit_status();
    // Whatever the child left in its group could hold the error stream open.
    child->kill_group();
    if (error_reader.joinable()) {
      while (!error_stream->done.load() &&
             Clock::now() < *exited_at + options.limits.after_outcome) {
        std::this_thread::sleep_for(kPollInterval);
      }
      error_stream->give_up.store(true);
      error_reader.join();
    }
    const std::string error_text = error_stream->text;
    child->mark_ended();
    end_sign_in_session(SignInKind::claude, session);
    // Sent once the slot is empty, so the page may start the next sign-in at once.
    options.sink(SignInEvent{session, final_body(exit && exit->success(), error_text)});
  }

  decltype(SignInEvent::body) final_body(bool succeeded, const std::string& error_text) const {
    if (succeeded) {
      auto status = read_claude_sign_in_status(
          claude_code_command(location, {"auth", "status", "--json"}), options.limits.status);
      // A sign-in that went through before a cancellation reached it is still a sign-in.
      if (!child->cancelled || (status && status->signed_in)) {
        return e::Done{std::string(kClaudeSignInProvider),
                       status ? claude_sign_in_ready(*status) : std::nullopt};
      }
    }
    if (child->cancelled) return e::Failed{std::string(kSignInCancelled)};
    // The error text may quote the code the user pasted; it stays out of the event.
    return e::Failed{child->redact(claude_sign_in_failure_message(error_text))};
  }
};

support::Result<std::uint64_t, std::string> start_claude_session(SignInStart start,
                                                                 const ClaudeCodeLocation& location,
                                                                 ClaudeSignInOptions options) {
  auto spec = claude_code_command(location, {"auth", "login", "--claudeai"});
  spec.stdin_mode = platform::StreamMode::pipe;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::pipe;
  platform::PipeReader output;
  platform::PipeReader errors;
  auto started = std::move(start).launch([&]() -> support::Result<platform::Child, std::string> {
    auto child = platform::spawn_child(spec);
    if (!child) return std::unexpected(std::string(kClaudeCodeNotStarted));
    output = child->take_stdout();
    errors = child->take_stderr();
    return std::move(*child);
  });
  if (!started) return std::unexpected(std::move(started).error());

  start_sign_in_watchdog(started->child, options.limits.watchdog);
  auto streamer = std::make_shared<Streamer>(
      Streamer{started->session, started->child, location, std::move(options)});
  auto pipes = std::make_shared<std::pair<platform::PipeReader, platform::PipeReader>>(
      std::move(output), std::move(errors));
  auto thread = start_sign_in_reader("claude-sign-in", [streamer, pipes] {
    streamer->run(std::move(pipes->first), std::move(pipes->second));
  });
  if (!thread) {
    // No streamer would ever end this session: end it here.
    started->child->kill_group();
    while (!started->child->poll_exited()) std::this_thread::sleep_for(kPollInterval);
    started->child->mark_ended();
    end_sign_in_session(SignInKind::claude, started->session);
    return std::unexpected(std::string(kSignInNotStarted));
  }
  return started->session;
}

}  // namespace

std::vector<SignInEvent> ClaudeLoginLineParser::line(std::string_view text) {
  std::string_view candidate;
  const std::size_t visit = text.find(kVisit);
  if (visit != std::string_view::npos) {
    candidate = first_word(text.substr(visit + kVisit.size()));
    address_follows_ = candidate.empty();
    if (candidate.empty()) return {};
  } else if (address_follows_) {
    candidate = first_word(text);
    if (candidate.empty()) return {};  // blank lines between them do not count
    address_follows_ = false;
  } else {
    return {};
  }
  auto url = check_https_sign_in_url(candidate);
  if (!url) return {};
  std::vector<SignInEvent> events;
  events.push_back({session_, e::AuthUrl{std::move(*url), std::string(kInstructions)}});
  events.push_back({session_, e::Prompt{"code", "manual_code", std::string(kCodeMessage),
                                        std::string(kCodePlaceholder)}});
  return events;
}

std::string claude_sign_in_failure_message(std::string_view error_text) {
  std::string_view last = support::last_non_blank_line(error_text);
  if (last.starts_with(kLoginFailed)) {
    last = support::trim_white_space(last.substr(kLoginFailed.size()));
  }
  if (last.empty()) return std::string(kGenericFailure);
  return "The Claude sign-in did not finish: " + first_characters(last, kReasonCharacters);
}

support::Result<std::uint64_t, std::string> start_claude_login(
    const std::function<support::Result<ClaudeCodeLocation, std::string>()>& locate,
    ClaudeSignInOptions options) {
  auto start = SignInStart::begin(SignInKind::claude);
  if (!start) return std::unexpected(std::move(start).error());
  auto location = locate();
  if (!location) return std::unexpected(std::move(location).error());
  return start_claude_session(std::move(*start), *location, std::move(options));
}

support::Result<std::uint64_t, std::string> start_claude_sign_in_session(
    const ClaudeCodeLocation& location, ClaudeSignInOptions options) {
  auto start = SignInStart::begin(SignInKind::claude);
  if (!start) return std::unexpected(std::move(start).error());
  return start_claude_session(std::move(*start), location, std::move(options));
}

support::Result<void, std::string> answer_claude_login(std::uint64_t session,
                                                       std::string_view prompt_id,
                                                       std::string_view value,
                                                       const ClaudeSignInLimits& limits) {
  const std::string_view code = support::trim_white_space(value);
  if (prompt_id != "code" || code.empty() || code.size() > kMaxCodeBytes ||
      code.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string(kClaudeCodeCannotBeSent));
  }
  bool written = false;
  const auto reach = with_sign_in_session(SignInKind::claude, session, [&](SignInChild& child) {
    child.note_secret(std::string(code));
    written = child.write_stdin(std::string(code) + "\n", limits.write).has_value();
  });
  if (reach == SessionReach::broken) return std::unexpected(std::string(kSignInUnreachable));
  if (reach == SessionReach::ended || !written) return std::unexpected(std::string(kSignInEnded));
  return {};
}

support::Result<void, std::string> cancel_claude_login(std::uint64_t session) {
  const auto reach = with_sign_in_session(SignInKind::claude, session, [](SignInChild& child) {
    child.cancelled = true;
    child.kill_group();
  });
  if (reach == SessionReach::broken) return std::unexpected(std::string(kSignInUnreachable));
  return {};
}

support::Result<ClaudeSignInStatus, std::string> sign_out_of_claude(
    const std::function<support::Result<ClaudeCodeLocation, std::string>()>& locate,
    std::chrono::milliseconds limit) {
  if (pi_sign_in_active() || claude_sign_in_active()) {
    return std::unexpected(std::string(kSignInBusyForSignOut));
  }
  auto location = locate();
  if (!location) return std::unexpected(std::move(location).error());
  auto spec = claude_code_command(*location, {"auth", "logout"});
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::null;
  spec.stderr_mode = platform::StreamMode::null;
  auto child = platform::spawn_child(spec);
  if (!child) return std::unexpected(std::string(kClaudeCodeNotStarted));
  if (!child->wait_for(limit)) {
    child->kill_group();
    (void)child->wait();
    return std::unexpected(std::string(kClaudeNoAnswer));
  }
  // Whatever the exit code, the status says whether the sign-in is gone.
  auto status =
      read_claude_sign_in_status(claude_code_command(*location, {"auth", "status", "--json"}));
  if (!status) return std::unexpected(std::move(status).error());
  if (status->signed_in) return std::unexpected(std::string(kClaudeStillSignedIn));
  return status;
}

}  // namespace tesselin::toolchain
