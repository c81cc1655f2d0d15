/*
 * Keeps at most one running sign-in per kind in process-wide slots and turns what a sign-in
 * reports into JSON events. A start goes through SignInStart::begin, which tests the other kind's
 * slot, then launch, which draws an id, spawns the child and fills its own slot. From then on
 * answers and cancels reach the child by kind and id, while watchdog threads hold shares of it.
 * mark_ended releases the watchdogs, and end_sign_in_session empties the slot for the next start.
 * Locks are taken in the order start, slot, then counter or child.
 */
#include "toolchain/sign_in_sessions.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/panic_boundary.h"
#include "support/url.h"

namespace tesselin::toolchain {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRedacted = "[redacted]";

struct SignInSession {
  std::uint64_t id = 0;
  std::shared_ptr<SignInChild> child;
};

// An empty optional means that no sign-in of this kind runs. A broken lock is a third state, which
// the functions below answer separately or count as running.
struct Slot {
  platform::PoisonableMutex<std::optional<SignInSession>> session;
};

struct SignInState {
  platform::PoisonableMutex<std::uint64_t> counter{0};
  // Held by a start of either kind from its test of the other kind's slot until its own
  // slot is filled.
  std::mutex start;
  Slot claude;
  Slot pi;
  std::mutex readers_mutex;
  std::condition_variable readers_changed;
  int readers = 0;
};

// Built on first use; the language runs this initialization once even when several threads arrive
// together. The reference stays the same, so reader threads can keep it.
SignInState& state() {
  static SignInState instance;
  return instance;
}

Slot& slot_of(SignInKind kind) { return kind == SignInKind::pi ? state().pi : state().claude; }

SignInKind other_kind(SignInKind kind) {
  return kind == SignInKind::pi ? SignInKind::claude : SignInKind::pi;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the order of the assignments is the key order in the
// output. The struct is filled by position as {out, session}, so its two members must keep their
// order too.
struct EventWriter {
  nlohmann::ordered_json& out;

  void operator()(const sign_in_event::Select& e) const {
    out["kind"] = "select";
    out["session"] = session;
    out["id"] = e.id;
    out["message"] = e.message;
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const auto& option : e.options) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["id"] = option.id;
      item["label"] = option.label;
      options.push_back(std::move(item));
    }
    out["options"] = std::move(options);
  }
  void operator()(const sign_in_event::Prompt& e) const {
    out["kind"] = "prompt";
    out["session"] = session;
    out["id"] = e.id;
    out["prompt"] = e.prompt;
    out["message"] = e.message;
    out["placeholder"] = optional_text(e.placeholder);
  }
  void operator()(const sign_in_event::PromptClosed& e) const {
    out["kind"] = "promptClosed";
    out["session"] = session;
    out["id"] = e.id;
  }
  void operator()(const sign_in_event::AuthUrl& e) const {
    out["kind"] = "authUrl";
    out["session"] = session;
    out["url"] = e.url;
    out["instructions"] = optional_text(e.instructions);
  }
  void operator()(const sign_in_event::DeviceCode& e) const {
    out["kind"] = "deviceCode";
    out["session"] = session;
    out["userCode"] = e.user_code;
    out["verificationUri"] = e.verification_uri;
  }
  void operator()(const sign_in_event::Note& e) const {
    out["kind"] = "note";
    out["session"] = session;
    out["message"] = e.message;
  }
  void operator()(const sign_in_event::Done& e) const {
    out["kind"] = "done";
    out["session"] = session;
    out["provider"] = e.provider;
    out["ready"] = e.ready ? sign_in_ready_to_json(*e.ready) : nlohmann::ordered_json(nullptr);
  }
  void operator()(const sign_in_event::Failed& e) const {
    out["kind"] = "failed";
    out["session"] = session;
    out["message"] = e.message;
  }

  std::uint64_t session;
};

// Bytes of a multi-byte UTF-8 character fall in none of these ranges, so a provider id that passes
// is plain ASCII.
bool is_provider_id_byte(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool SignInEvent::is_final() const {
  // Tests the alternative held, not its contents; another kind that ends a sign-in has to be added
  // here.
  return std::holds_alternative<sign_in_event::Done>(body) ||
         std::holds_alternative<sign_in_event::Failed>(body);
}

nlohmann::ordered_json sign_in_event_to_json(const SignInEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(EventWriter{out, event.session}, event.body);
  return out;
}

nlohmann::ordered_json sign_in_ready_to_json(const SignInReady& ready) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = ready.type;
  if (ready.source) out["source"] = *ready.source;
  return out;
}

std::optional<SignInReady> read_sign_in_ready(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  // Borrows the string without copying it. get_ref throws on another type, so the is_string test
  // has to come first.
  const auto& text = type->get_ref<const std::string&>();
  if (text != "oauth" && text != "api_key") return std::nullopt;
  // A source that fails its bounds comes back as nothing and is simply left out: with 201 bytes
  // the type is still answered, without a source.
  return SignInReady{text, read_bounded_string_field(value, "source", 200)};
}

std::optional<SignInOption> read_sign_in_option(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = read_bounded_string_field(value, "id", 64);
  auto label = read_bounded_string_field(value, "label", 200);
  if (!id || !label) return std::nullopt;
  return SignInOption{std::move(*id), std::move(*label)};
}

std::optional<std::string> check_https_sign_in_url(std::string_view text) {
  auto url = support::parse_url(text);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  return std::move(url->href);
}

std::optional<std::string> read_bounded_string_field(const nlohmann::json& object,
                                                     std::string_view key, std::size_t max_bytes) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  // size() counts bytes, not characters: 30 letters and one "é" make 32 bytes and fit a limit of
  // 32, while 31 letters and "é" make 33 and do not.
  if (text.empty() || text.size() > max_bytes) return std::nullopt;
  return text;
}

std::optional<std::string> check_sign_in_provider_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || !std::ranges::all_of(text, is_provider_id_byte)) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> check_sign_in_prompt_kind(std::string_view text) {
  if (text == "text" || text == "secret" || text == "manual_code") return std::string(text);
  return std::nullopt;
}

support::Result<std::uint64_t, std::string> next_sign_in_session_id() {
  auto counter = state().counter.lock();
  if (!counter) return std::unexpected(std::string(kSignInNotStarted));
  // Incremented before it is read, so the counter's initial 0 gives 1 as the first id. The lock is
  // held across both, so two starts cannot draw the same id.
  return ++**counter;
}

SignInChild::SignInChild(platform::Child child) : child_(std::move(child)) {}

// A broken lock counts as exited, so a loop that polls until the child is gone still ends.
bool SignInChild::poll_exited() {
  auto child = child_.lock();
  if (!child) return true;
  return (*child)->try_wait().has_value();
}

// Nothing has two meanings here, still running or lock broken. poll_exited tells them apart, as it
// answers true for the broken lock.
std::optional<platform::ExitStatus> SignInChild::exit_status() {
  auto child = child_.lock();
  if (!child) return std::nullopt;
  return (*child)->try_wait();
}

void SignInChild::kill_group() {
  auto child = child_.lock();
  if (!child) return;
  // A child already reaped has nothing left to reach but what it left in its group.
  (*child)->kill_group();
}

support::Status SignInChild::write_stdin(std::string_view bytes,
                                         std::chrono::milliseconds deadline) {
  auto child = child_.lock();
  if (!child) return support::fail("child_unreachable");
  // The duration becomes a point in time once the child's lock is held. The lock stays held during
  // the write, so a poll or kill from another thread waits until it returns.
  return (*child)->write_stdin(bytes, std::chrono::steady_clock::now() + deadline);
}

void SignInChild::close_stdin() {
  auto child = child_.lock();
  if (child) (*child)->close_stdin();
}

void SignInChild::mark_ended() {
  {
    // The flag changes under the mutex that wait_ended_for tests it under; otherwise a waiter
    // could miss the wake-up between its test and its sleep.
    std::lock_guard lock(ended_mutex_);
    ended_ = true;
  }
  ended_changed_.notify_all();
}

bool SignInChild::wait_ended_for(std::chrono::milliseconds time) {
  std::unique_lock lock(ended_mutex_);
  // The predicate covers spurious wake-ups and a mark_ended that came before the wait, which then
  // returns true at once.
  return ended_changed_.wait_for(lock, time, [this] { return ended_; });
}

void SignInChild::note_prompt(const std::string& id, const std::string& kind) {
  std::lock_guard lock(notes_mutex_);
  prompt_kinds_[id] = kind;
}

// Looks the kind up by prompt id, so note_prompt has to run before the answer is noted; otherwise
// even a plain text answer is hidden from later texts.
void SignInChild::note_answer(const std::string& prompt_id, const std::string& value) {
  std::lock_guard lock(notes_mutex_);
  // An answer to a question not seen yet is taken for a secret: better a word too many
  // hidden than a key shown.
  const auto kind = prompt_kinds_.find(prompt_id);
  if (kind != prompt_kinds_.end() && (kind->second == "text" || kind->second == "select")) return;
  // An empty secret must stay out of the list: redact would find it at every position and never
  // finish its loop.
  if (!value.empty()) secrets_.push_back(value);
}

void SignInChild::note_secret(const std::string& value) {
  std::lock_guard lock(notes_mutex_);
  if (!value.empty()) secrets_.push_back(value);
}

// Hides the secrets noted so far, so a value has to be noted before any text that may repeat it is
// passed here.
std::string SignInChild::redact(std::string_view text) const {
  std::string out(text);
  std::lock_guard lock(notes_mutex_);
  for (const auto& secret : secrets_) {
    // The search goes on after the 10 bytes of the marker, so a secret such as "red" is not found
    // again inside the marker that has just replaced it.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

// A broken lock counts as active, so a start of the other kind is refused when this slot cannot be
// read.
bool sign_in_active(SignInKind kind) {
  auto slot = slot_of(kind).session.lock();
  return !slot || (*slot)->has_value();
}

support::Result<SignInStart, std::string> SignInStart::begin(SignInKind kind) {
  std::unique_lock lock(state().start);
  if (sign_in_active(other_kind(kind))) return std::unexpected(std::string(kSignInAlreadyRunning));
  // The lock moves into the returned object, and a second begin on another thread waits here until
  // that object is gone. Dropping it without launch releases the lock and leaves the slots
  // unchanged.
  return SignInStart(kind, std::move(lock));
}

support::Result<StartedSignIn, std::string> SignInStart::launch(const Spawn& spawn) && {
  auto slot = slot_of(kind_).session.lock();
  if (!slot) return std::unexpected(std::string(kSignInNotStarted));
  if ((*slot)->has_value()) return std::unexpected(std::string(kSignInAlreadyRunning));
  // Drawn after the test for a running session, so a refused start uses no number, but before
  // spawn, so a failed spawn does: if it drew 5, the next start gets 6.
  auto session = next_sign_in_session_id();
  if (!session) return std::unexpected(std::move(session).error());
  auto child = spawn();
  if (!child) return std::unexpected(std::move(child).error());
  // The slot and the caller share one child object, so the caller can go on using it after the
  // slot is emptied.
  auto shared = std::make_shared<SignInChild>(std::move(*child));
  **slot = SignInSession{*session, shared};
  return StartedSignIn{*session, std::move(shared)};
}

SessionReach with_sign_in_session(SignInKind kind, std::uint64_t session,
                                  const std::function<void(SignInChild&)>& use) {
  auto slot = slot_of(kind).session.lock();
  if (!slot) return SessionReach::broken;
  if (!(*slot)->has_value() || (**slot)->id != session) return SessionReach::ended;
  // Runs with the slot locked, so the session cannot be ended or replaced meanwhile. `use` must
  // not call back into functions that lock the same slot, and a slow one holds up all of them.
  use(*(**slot)->child);
  return SessionReach::reached;
}

// For work too long to do under the slot's lock. The share keeps the object alive even if the
// session ends right after the return, so the caller may hold a child that has already exited.
std::shared_ptr<SignInChild> share_sign_in_session(SignInKind kind, std::uint64_t session,
                                                   bool& broken) {
  broken = false;
  auto slot = slot_of(kind).session.lock();
  if (!slot) {
    broken = true;
    return nullptr;
  }
  if (!(*slot)->has_value() || (**slot)->id != session) return nullptr;
  return (**slot)->child;
}

void end_sign_in_session(SignInKind kind, std::uint64_t session) {
  auto slot = slot_of(kind).session.lock();
  // The id test keeps a late call for an old session from emptying a slot that a newer one has
  // filled. It also makes a second call for the same session do nothing.
  if (!slot || !(*slot)->has_value() || (**slot)->id != session) return;
  (**slot)->child->close_stdin();
  (*slot)->reset();
}

void start_sign_in_watchdog(std::shared_ptr<SignInChild> child, std::chrono::milliseconds time) {
  // A watchdog that cannot be started leaves the child to the other watchdogs and the exit.
  (void)platform::start_named_thread("sign-in-watchdog", [child = std::move(child), time] {
    // The captured share keeps the child object alive until this wait is over. mark_ended ends the
    // wait early and skips the kill.
    if (!child->wait_ended_for(time)) child->kill_group();
  });
}

support::Status start_sign_in_reader(std::string name, std::function<void()> body) {
  SignInState& shared = state();
  {
    // Counted before the thread exists, so a wait that begins right after this call cannot see
    // zero while the reader is still starting up.
    std::lock_guard lock(shared.readers_mutex);
    ++shared.readers;
  }
  const auto done = [&shared] {
    {
      std::lock_guard lock(shared.readers_mutex);
      --shared.readers;
    }
    shared.readers_changed.notify_all();
  };
  auto started = platform::start_named_thread(std::move(name), [body = std::move(body), done] {
    // The destructor lowers the count on a normal return and also when an exception unwinds
    // through body, so the exit does not wait for a reader that is gone.
    struct Leave {
      std::function<void()> done;
      ~Leave() { done(); }
    } leave{done};
    body();
  });
  // Without a thread no Leave object runs, so the count is taken back here.
  if (!started) done();
  return started;
}

bool wait_for_sign_in_readers(std::chrono::milliseconds time) {
  SignInState& shared = state();
  std::unique_lock lock(shared.readers_mutex);
  return shared.readers_changed.wait_for(lock, time, [&shared] { return shared.readers == 0; });
}

}  // namespace tesselin::toolchain
