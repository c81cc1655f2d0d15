// The Claude sign-in: Claude Code's own browser sign-in run as a child, the sign-in address it
// prints turned into events for the page, the code the user pastes passed on, cancellation,
// and the sign-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "toolchain/claude_code.h"
#include "toolchain/sign_in_sessions.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kClaudeSignInProvider = "claude-code";
inline constexpr std::string_view kClaudeCodeCannotBeSent = "That code cannot be sent.";
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kSignInBusyForSignOut =
    "A sign-in is in progress. Finish or cancel it first.";
inline constexpr std::string_view kClaudeStillSignedIn =
    "Claude Code could not sign out. Try again, or run `claude auth logout` in a terminal.";

// Reads the lines of `claude auth login` one at a time. A sign-in address is the first word
// after "visit:" on the same line, or, when nothing follows "visit:", the first word of the
// next line that is not blank (as Claude Code 2.1.358 prints it). Each address that is https
// gives an "authUrl" event and a "prompt" event for the code; nothing else is forwarded.
class ClaudeLoginLineParser {
 public:
  explicit ClaudeLoginLineParser(std::uint64_t session) : session_(session) {}
  std::vector<SignInEvent> line(std::string_view text);

 private:
  std::uint64_t session_;
  bool address_follows_ = false;
};

// "The Claude sign-in did not finish: <reason>" from the last line of the error text that is
// not blank (without a leading "Login failed:"), the reason cut to 300 characters; the
// generic sentence when there is none.
std::string claude_sign_in_failure_message(std::string_view error_text);

struct ClaudeSignInLimits {
  std::chrono::milliseconds watchdog{std::chrono::seconds(900)};
  // Once Claude Code has exited, how long what it wrote may still take to be read: a process
  // it started may hold its output open for ever.
  std::chrono::milliseconds after_outcome{std::chrono::seconds(2)};
  std::chrono::milliseconds status{std::chrono::seconds(30)};
  std::chrono::milliseconds write{std::chrono::seconds(5)};
  std::size_t output_bytes = kClaudePipeTextBytes;
};

struct ClaudeSignInOptions {
  SignInEventSink sink;
  ClaudeSignInLimits limits{};
};

// Refuses while a Pi sign-in runs, locates Claude Code with `locate` and starts `claude auth
// login --claudeai` with its three streams piped; answers the session id. Its events go to
// the sink from the session's reader thread; exactly one final event ends the session, sent
// once the slot is empty. The watchdog, a cancellation and the exit end the child with its
// whole process group.
support::Result<std::uint64_t, std::string> start_claude_login(
    const std::function<support::Result<ClaudeCodeLocation, std::string>()>& locate,
    ClaudeSignInOptions options);

// The same from a prepared location (tests start stand-ins this way).
support::Result<std::uint64_t, std::string> start_claude_sign_in_session(
    const ClaudeCodeLocation& location, ClaudeSignInOptions options);

// Writes the trimmed code and a line feed to the child. The code is a secret of the session:
// it never appears in a later event.
support::Result<void, std::string> answer_claude_login(std::uint64_t session,
                                                       std::string_view prompt_id,
                                                       std::string_view value,
                                                       const ClaudeSignInLimits& limits = {});

// Marks the session cancelled and kills the child with its group; nothing for a session that
// is not the running one.
support::Result<void, std::string> cancel_claude_login(std::uint64_t session);

// `claude auth logout` (any exit code), then the status, which must say signed out.
support::Result<ClaudeSignInStatus, std::string> sign_out_of_claude(
    const std::function<support::Result<ClaudeCodeLocation, std::string>()>& locate,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tesselin::toolchain
