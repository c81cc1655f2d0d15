// What the two kinds of sign-in (Claude through Claude Code, Pi's providers through the
// runtime's helper) share: the "pi-login-event" payload, the session ids, the two session
// slots with the one-sign-in-at-a-time rule, and the checks on what a sign-in child writes.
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
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/child_process.h"
#include "platform/poisonable_mutex.h"
#include "support/result.h"

namespace tesselin::toolchain {

inline constexpr std::string_view kPiLoginEvent = "pi-login-event";

inline constexpr std::string_view kSignInAlreadyRunning =
    "A sign-in is already in progress. Finish or cancel it first.";
inline constexpr std::string_view kSignInNotStarted = "The sign-in could not be started.";

// One choice of a "select" event.
struct SignInOption {
  std::string id;
  std::string label;
  friend bool operator==(const SignInOption&, const SignInOption&) = default;
};

// How a provider is usable now: "oauth" or "api_key", and where from.
struct SignInReady {
  std::string type;
  std::optional<std::string> source;
  friend bool operator==(const SignInReady&, const SignInReady&) = default;
};

namespace sign_in_event {
struct Select {
  std::string id;
  std::string message;
  std::vector<SignInOption> options;
};
struct Prompt {
  std::string id;
  std::string prompt;  // "text", "secret" or "manual_code"
  std::string message;
  std::optional<std::string> placeholder;
};
struct PromptClosed {
  std::string id;
};
struct AuthUrl {
  std::string url;  // checked https, serialized
  std::optional<std::string> instructions;
};
struct DeviceCode {
  std::string user_code;
  std::string verification_uri;  // checked https, serialized
};
struct Note {
  std::string message;
};
struct Done {
  std::string provider;
  std::optional<SignInReady> ready;
};
struct Failed {
  std::string message;  // a whole sentence for the user
};
}  // namespace sign_in_event

struct SignInEvent {
  std::uint64_t session = 0;
  std::variant<sign_in_event::Select, sign_in_event::Prompt, sign_in_event::PromptClosed,
               sign_in_event::AuthUrl, sign_in_event::DeviceCode, sign_in_event::Note,
               sign_in_event::Done, sign_in_event::Failed>
      body;

  // "done" and "failed" end what the page shows of a sign-in.
  bool is_final() const;
};

// {"kind", "session", ...} with the keys of the kind in their fixed order; absent optional
// texts and readiness are written as null.
nlohmann::ordered_json sign_in_event_to_json(const SignInEvent& event);

// {"type"[, "source"]}: no "source" key when there is none.
nlohmann::ordered_json sign_in_ready_to_json(const SignInReady& ready);

// An object whose "type" is "oauth" or "api_key"; "source" kept when it is a string of 1 to
// 200 bytes. Nothing when the type is not usable (a bad source never makes it nothing).
std::optional<SignInReady> read_sign_in_ready(const nlohmann::json& value);

// "id" a string of 1 to 64 bytes, "label" one of 1 to 200; nothing otherwise.
std::optional<SignInOption> read_sign_in_option(const nlohmann::json& value);

// Where a sign-in's events go (the page's "pi-login-event"); called on the reader thread.
using SignInEventSink = std::function<void(const SignInEvent&)>;

// The address parsed as web browsers parse it, answered in its serialized form, only when
// its scheme is https and it has a host. A sign-in page is opened only after this check.
std::optional<std::string> check_https_sign_in_url(std::string_view text);

// The object's string at `key` when it holds 1 to max_bytes bytes; nothing otherwise.
std::optional<std::string> read_bounded_string_field(const nlohmann::json& object,
                                                     std::string_view key, std::size_t max_bytes);

// 1 to 64 bytes of "-", "0"-"9" and "a"-"z".
std::optional<std::string> check_sign_in_provider_id(std::string_view text);

// "text", "secret" or "manual_code".
std::optional<std::string> check_sign_in_prompt_kind(std::string_view text);

// The next id of this run, counting from 1 across both kinds; kSignInNotStarted once the
// counter's lock is broken.
support::Result<std::uint64_t, std::string> next_sign_in_session_id();

// The child of one running sign-in, shared by its slot, its output reader and its
// watchdogs. Every poll, write and kill takes its lock; a lock broken by a panic answers as
// an ended child, so nothing waits on it forever.
class SignInChild {
 public:
  explicit SignInChild(platform::Child child);
  SignInChild(const SignInChild&) = delete;
  SignInChild& operator=(const SignInChild&) = delete;

  // True once the child has ended (or cannot be asked any more).
  bool poll_exited();
  // How the child ended, once it has; nothing while it runs or cannot be asked.
  std::optional<platform::ExitStatus> exit_status();
  // The child's whole process group: what it started goes with it.
  void kill_group();
  // The whole line, within `deadline`: a helper that stopped reading must not hold the caller.
  support::Status write_stdin(std::string_view bytes, std::chrono::milliseconds deadline);
  void close_stdin();

  // Told by the output reader once it has seen the child end; wakes the watchdogs.
  void mark_ended();
  // Waits until mark_ended or the time has passed; true when ended.
  bool wait_ended_for(std::chrono::milliseconds time);

  // Questions the child has asked, by id, with their kind ("select" for a choice): an answer
  // to anything but a "text" prompt or a choice is a secret of this sign-in and is kept out of
  // every event text.
  void note_prompt(const std::string& id, const std::string& kind);
  void note_answer(const std::string& prompt_id, const std::string& value);
  void note_secret(const std::string& value);
  std::string redact(std::string_view text) const;

  std::atomic<bool> cancelled{false};

 private:
  platform::PoisonableMutex<platform::Child> child_;
  mutable std::mutex notes_mutex_;
  std::map<std::string, std::string, std::less<>> prompt_kinds_;
  std::vector<std::string> secrets_;
  std::mutex ended_mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
};

enum class SignInKind { claude, pi };

// True when the kind's slot holds a session, or its lock is broken.
bool sign_in_active(SignInKind kind);
inline bool pi_sign_in_active() { return sign_in_active(SignInKind::pi); }
inline bool claude_sign_in_active() { return sign_in_active(SignInKind::claude); }

struct StartedSignIn {
  std::uint64_t session = 0;
  std::shared_ptr<SignInChild> child;
};

// The start of a sign-in of either kind. begin() refuses while a sign-in of the other kind
// runs and holds one start lock shared by both kinds until launch() has filled the slot, so
// a Claude and a Pi start at the same moment cannot both pass the test of the other's slot.
// The caller locates its program between the two.
class SignInStart {
 public:
  static support::Result<SignInStart, std::string> begin(SignInKind kind);

  using Spawn = std::function<support::Result<platform::Child, std::string>()>;
  // Under the own slot's lock: refuses when it holds a session (no id drawn), draws the
  // session id, runs spawn and fills the slot with the child. A spawn failure keeps the slot
  // empty (the id is spent). A broken slot lock is kSignInNotStarted.
  support::Result<StartedSignIn, std::string> launch(const Spawn& spawn) &&;

 private:
  SignInStart(SignInKind kind, std::unique_lock<std::mutex> lock)
      : kind_(kind), lock_(std::move(lock)) {}
  SignInKind kind_;
  std::unique_lock<std::mutex> lock_;
};

// How an answer or cancel reached the session it names.
enum class SessionReach {
  reached,  // the slot holds that session; `use` ran under the slot's lock
  ended,    // the slot is empty or holds another session
  broken,   // the slot's lock is broken
};
SessionReach with_sign_in_session(SignInKind kind, std::uint64_t session,
                                  const std::function<void(SignInChild&)>& use);

// A share of the session's child when the slot holds it (taken under the slot's lock and let
// go at once); nothing when it does not, `broken` set when the lock is broken.
std::shared_ptr<SignInChild> share_sign_in_session(SignInKind kind, std::uint64_t session,
                                                   bool& broken);

// Called by the output reader once the child has ended: empties the slot when it still holds
// this session, closing the child's stdin. A broken lock leaves the slot as it is.
void end_sign_in_session(SignInKind kind, std::uint64_t session);

// Kills the child unless it ended within `time`; on a thread of its own, never joined.
void start_sign_in_watchdog(std::shared_ptr<SignInChild> child, std::chrono::milliseconds time);

// Starts a sign-in's output reader, counted until its body returns, so the exit can wait for
// the last events to be sent before it tears down what they are sent through.
support::Status start_sign_in_reader(std::string name, std::function<void()> body);

// At the exit, once every child was ended: true when no reader is left within `time`.
bool wait_for_sign_in_readers(std::chrono::milliseconds time);

}  // namespace tesselin::toolchain
