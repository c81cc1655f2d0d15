// The compaction of a conversation's Pi session: the claim that keeps turns of the
// conversation out while it runs, and the one-shot Pi child that compacts the session file
// and answers with its summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pi_runtime/compaction_state.h"
#include "pi_runtime/pi_process_state.h"
#include "pi_runtime/provider_config.h"
#include "runtime_binding/runtime_channel_binding.h"
#include "support/result.h"

namespace tesselin::pi_runtime {

struct CompactionResult {
  std::string summary;
  // The first entry Pi kept. Pi may name an entry that is not a message, or the compaction
  // entry itself when it kept nothing: any non-empty id is taken as Pi gave it.
  std::string first_kept_entry_id;
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::uint64_t> estimated_tokens_after;
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};

// {summary, firstKeptEntryId, tokensBefore, estimatedTokensAfter}, null for an absent count.
nlohmann::ordered_json compaction_result_json(const CompactionResult& result);

// {"type":"compact"}, or with the trimmed instructions when any are left.
std::string build_compaction_request_line(const std::optional<std::string>& custom_instructions);

// The last compaction response among the lines of `text` decides.
support::Result<CompactionResult, std::string> parse_compaction_response(std::string_view text);

// The child's arguments: the configured ones without session or print selection, in RPC
// mode on the session file, without approval flags, with everything a turn would load
// switched off ("--no-extensions" in every mode); then the given extensions.
std::vector<std::string> build_compaction_args(
    const ProviderConfig& config, std::string_view session_file,
    const std::vector<std::filesystem::path>& extension_entries);

// True while the conversation has an entry that is open, not finalizing and still holds
// its capacity.
bool conversation_has_live_invocation(const PiInvocationRegistry& registry,
                                      std::string_view journey_id, std::string_view thread_id);

inline constexpr std::string_view kCompactionAlreadyInFlight =
    "A compaction is already in flight for this conversation.";

// Holds the conversation's place in the compaction set; letting go of it (however the
// compaction ends) removes the pair.
class CompactionClaim {
 public:
  // Takes the registry lock, then the compaction lock, and claims the pair unless a live
  // turn or another compaction of the conversation is there.
  static support::Result<CompactionClaim, std::string> claim(PiProcessState& registry,
                                                             CompactionState& compaction,
                                                             std::string journey_id,
                                                             std::string thread_id);
  CompactionClaim(CompactionClaim&& other) noexcept;
  CompactionClaim& operator=(CompactionClaim&&) = delete;
  CompactionClaim(const CompactionClaim&) = delete;
  CompactionClaim& operator=(const CompactionClaim&) = delete;
  ~CompactionClaim();

 private:
  CompactionClaim(CompactionState& state, std::string journey_id, std::string thread_id)
      : state_(&state), journey_id_(std::move(journey_id)), thread_id_(std::move(thread_id)) {}
  CompactionState* state_;
  std::string journey_id_;
  std::string thread_id_;
};

inline constexpr std::string_view kCompactionTimedOut =
    "Pi did not answer the compaction in time; it was stopped.";

// Pi answers a compaction within one model request: a compaction's own bound, whether the
// user asked for it or Pi runs it after a turn.
inline constexpr std::chrono::minutes kPiCompactionAnswerLimit{10};

struct CompactionLimits {
  // One that neither answers nor ends its output in this time is stopped, so the
  // conversation is not held forever.
  std::chrono::milliseconds answer_limit{kPiCompactionAnswerLimit};
  // Pi exits once its stdin closes; one that lingers is stopped after this.
  std::chrono::milliseconds exit_grace{std::chrono::seconds(5)};
};

struct CompactionRun {
  ProviderConfig config;
  std::string session_file;
  std::optional<std::string> custom_instructions;
  std::filesystem::path journey_folder;
  runtime_binding::RuntimeChannelBinding binding;
  // The extensions it loads: in the companion mode our own Claude models provider while it
  // is installed (a model it serves must stay reachable), else none.
  std::vector<std::filesystem::path> extension_entries;
};

// Starts Pi on the session, asks for the compaction, lets Pi exit and answers its result.
// Returns only once the child has ended and its output threads are done.
support::Result<CompactionResult, std::string> run_pi_compaction(const CompactionRun& run,
                                                                 const CompactionLimits& limits);

}  // namespace tesselin::pi_runtime
