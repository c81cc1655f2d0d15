// The pieces of a Pi turn that its files share (pi_turn.h): what the worker carries, the
// turn's terminal record, the counted thread bodies and the reader threads, and the steps
// from the worker to the run loop and the supervision. Internal to the turn's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "append_outbox/pi_turn_evidence.h"
#include "pi_runtime/commit_evidence.h"
#include "pi_runtime/companion_request.h"
#include "pi_runtime/pi_global_settings.h"
#include "pi_runtime/pi_launch.h"
#include "pi_runtime/pi_process_event.h"
#include "pi_runtime/pi_rpc_channel.h"
#include "pi_runtime/pi_turn.h"
#include "pi_runtime/pi_turn_evidence.h"
#include "pi_runtime/secret_redaction.h"
#include "pi_runtime/turn_start_timing.h"
#include "platform/files.h"
#include "platform/panic_boundary.h"
#include "shell/native_panic_trace.h"
#include "support/time.h"
#include "support/unicode.h"
#include "toolchain/global_pi_extensions.h"

namespace tesselin::pi_runtime::turn_parts {

namespace fs = std::filesystem;
using turn_journal::RunAuthority;
using turn_journal::TurnJournalAuthority;
using turn_journal::TurnTerminalEvidence;
using Kind = PiProcessEventKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotDurable =
    "Terminal turn evidence was not durable; native lease retained: ";

// Everything one turn's worker carries.
struct TurnContext {
  std::shared_ptr<const PiTurnServices> services;
  PiProcessState* registry = nullptr;
  PiInvocationLease lease;
  std::string prompt;
  ProviderConfig config;
  RunAuthority authority;
  TurnJournalAuthority event_authority;
  std::shared_ptr<TurnStartTiming> timing;
  // Taken at admission, before Pi starts: the session entries of this turn are not older.
  std::chrono::system_clock::time_point started_at;

  void emit(Kind kind, std::string content) const {
    if (services->shell != nullptr) {
      emit_pi_process_event(*services->shell, event_authority, kind, std::move(content));
    }
  }
  void checkpoint(std::string_view step) const {
    if (services->checkpoint) services->checkpoint(step);
  }
  std::optional<turn_journal::TurnPiExecutionEvidence> evidence(
      const std::optional<std::string>& baseline) const {
    return append_outbox::extract_pi_turn_append_evidence(
        authority, baseline ? std::optional<std::string_view>(*baseline) : std::nullopt,
        {.prompt = prompt, .started_at = started_at});
  }
  // The evidence as evidence(), made durable: the turn is recovered from Pi's session file,
  // which Pi never syncs, so what the evidence was read from is synced (the file and the
  // folder that names it) before the journal records the turn and "done" goes out.
  support::Result<std::optional<turn_journal::TurnPiExecutionEvidence>, std::string>
  durable_evidence(const std::optional<std::string>& baseline) const {
    auto found = evidence(baseline);
    if (!found) return found;
    const std::filesystem::path file(authority.pi_session_file);
    if (auto synced = platform::sync_file(file); !synced) {
      return std::unexpected("Could not sync the Pi session: " + synced.error().context);
    }
    if (auto synced = platform::sync_folder(file.parent_path()); !synced) {
      return std::unexpected("Could not sync the Pi session: " + synced.error().context);
    }
    return found;
  }
  support::Result<runtime_binding::ResolvedRuntimeBinding, std::string> binding() const {
    if (!services->resolve_binding) {
      return std::unexpected(
          std::string("Tesselin is unbound. Choose an Ostrel home made for Tesselin."));
    }
    return services->resolve_binding();
  }
};

PiCancellationState cancellation_of(const TurnContext& turn);

// The turn's outcome in the journal, then "done", or the error that it was not durable.
void record_terminal(const TurnContext& turn, PiInvocationTerminalState outcome,
                     const turn_journal::TurnTerminalEvidence& evidence);

// A turn that could not start Pi: its lease finished as spawn_failed, the text shown, the
// outcome recorded.
void fail_pi_turn(const TurnContext& turn, std::string text);

// A turn's thread body with its share of the turn threads' count. The share is the first
// member, so it goes last: the exit may tear down what the thread used only once nothing
// of the body is left.
template <class Body>
struct CountedThreadBody {
  platform::WorkLatch::Token token;
  Body body;
  void operator()() { body(); }
};
template <class Body>
CountedThreadBody(platform::WorkLatch::Token, Body) -> CountedThreadBody<Body>;

// Reader threads end by themselves once the child's pipes close; a run loop that stops
// early leaves them to it (each holds its share of the turn threads' count).
struct ReaderThreads {
  std::thread out;
  std::thread err;
  ReaderThreads() = default;
  ReaderThreads(ReaderThreads&&) = default;
  ReaderThreads& operator=(ReaderThreads&&) = default;
  ~ReaderThreads() {
    if (out.joinable()) out.detach();
    if (err.joinable()) err.detach();
  }
  void join() {
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

struct Supervision {
  std::shared_ptr<PiChildHandle> handle;
  std::shared_ptr<ProviderFailureCapture> capture;
  ReaderThreads readers;
  bool rpc = false;
  std::optional<std::string> baseline;
  // The user's Pi settings as they were before the start packet: given back once Pi has
  // taken the run's steering mode, and again at the end.
  std::shared_ptr<PiGlobalSettingsHold> settings;
  // The program's exit ended Pi before the turn had an outcome.
  bool ended_by_exit = false;
};

// Prepares and starts Pi for the turn, then supervises it.
void run_pi_turn(const TurnContext& turn, const std::optional<std::string>& baseline);

// The run loop of a started Pi until the turn has its outcome, and the settlement.
void supervise_pi_turn(const TurnContext& turn, Supervision run);

// The worker thread's body: the run with its guard, the recovery of a run loop that stopped.
void pi_turn_worker(const TurnContext& turn);

}  // namespace tesselin::pi_runtime::turn_parts
