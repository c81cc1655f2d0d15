/*
 * Has Pi compact an existing session and turns its answer into a result or an error text.
 * run_pi_compaction builds the arguments and the request line, starts Pi with three pipes, reads
 * stdout until a compaction response arrives, sees the process end and only then has
 * parse_compaction_response judge the answer. CompactionClaim keeps a conversation to one
 * compaction at a time by holding its journey and thread ids in a shared set for as long as the
 * claim lives. The run takes no claim itself, so a caller that needs this exclusion must hold one
 * across the call.
 */
#include "pi_runtime/pi_compaction.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "pi_runtime/pi_launch.h"
#include "pi_runtime/pi_rpc_channel.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::pi_runtime {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kNoResponse = "Pi did not return a compaction response.";

// Does not look at "success", so a refusal counts as the response too and its reason can be
// reported. A "type" or "command" that is not a string simply compares unequal.
bool is_compaction_response(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto type = value.find("type");
  const auto command = value.find("command");
  return type != value.end() && *type == "response" && command != value.end() &&
         *command == "compact";
}

// A line that is not valid JSON gives no value instead of an error, so other output between Pi's
// messages is passed over.
std::optional<nlohmann::json> parse_line(std::string_view line) {
  auto parsed = support::parse_json_strict(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Counts are optional: a missing, negative, fractional or non-number value gives nullopt and does
// not fail the compaction. A 0 is kept as a real count.
std::optional<std::uint64_t> count_of(const nlohmann::json& data, const char* key) {
  const auto found = data.find(key);
  if (found == data.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::string error_text(const support::Error& error) {
  return error.context.empty() ? error.code : error.context;
}

// Reads until end of stream, a read error or the deadline and keeps what came so far. The text is
// used in error messages, so if it is not valid UTF-8 as a whole, an empty string is returned.
std::string read_stderr_to_end(platform::PipeReader pipe, Clock::time_point deadline) {
  std::string text;
  std::array<char, kPiReaderBufferBytes> buffer{};
  while (pipe.is_open()) {
    auto read = pipe.read_some(buffer, deadline);
    if (!read || *read == 0) break;
    text.append(buffer.data(), *read);
  }
  pipe.close();
  return support::is_valid_utf8(text) ? text : std::string();
}

}  // namespace

// A count that Pi did not give becomes null, so all four keys are present in every result.
nlohmann::ordered_json compaction_result_json(const CompactionResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["summary"] = result.summary;
  value["firstKeptEntryId"] = result.first_kept_entry_id;
  value["tokensBefore"] =
      result.tokens_before ? nlohmann::ordered_json(*result.tokens_before) : nullptr;
  value["estimatedTokensAfter"] = result.estimated_tokens_after
                                      ? nlohmann::ordered_json(*result.estimated_tokens_after)
                                      : nullptr;
  return value;
}

// Instructions are trimmed, and blank ones are left out as if none were given: "  keep names " is
// sent as "keep names", "   " as no key at all. The newline ends the request, as Pi reads one
// message per line.
std::string build_compaction_request_line(const std::optional<std::string>& custom_instructions) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  if (custom_instructions) {
    const std::string_view trimmed = support::trim_white_space(*custom_instructions);
    if (!trimmed.empty()) line["customInstructions"] = trimmed;
  }
  line["type"] = "compact";
  return support::write_json_compact(line) + "\n";
}

// Takes a single line or a whole output. Bytes that are not UTF-8 are replaced first, so one bad
// byte does not hide the response.
support::Result<CompactionResult, std::string> parse_compaction_response(std::string_view text) {
  const std::string valid = support::to_valid_utf8_lossy(text);
  std::string_view rest = valid;
  std::optional<nlohmann::json> response;
  // Walks from the end, so the last compaction response wins. For "a\nb\n" the lines tried are "",
  // "b" and "a"; the empty one fails to parse and is skipped.
  while (!rest.empty() && !response) {
    const std::size_t start = rest.rfind('\n');
    std::string_view line;
    if (start == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(start + 1);
      rest = rest.substr(0, start);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto parsed = parse_line(line); parsed && is_compaction_response(*parsed)) {
      response = std::move(parsed);
    }
  }
  if (!response) return std::unexpected(std::string(kNoResponse));
  const auto success = response->find("success");
  // Only a JSON true is success. A missing "success" or the string "true" is reported as a
  // refusal, with Pi's own error text if it is a string.
  if (success == response->end() || !success->is_boolean() || !success->get<bool>()) {
    const auto error = response->find("error");
    return std::unexpected("Pi refused to compact: " +
                           (error != response->end() && error->is_string()
                                ? error->get<std::string>()
                                : std::string("no reason given")));
  }
  const auto data = response->find("data");
  if (data == response->end()) {
    return std::unexpected(std::string("Pi compaction response has no data."));
  }
  // Data that is present but not an object, such as null, is read as an object without fields and
  // so fails on the summary. The empty object is a named local because `fields` is a reference and
  // must not outlive it.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& fields = data->is_object() ? *data : empty;
  const auto summary = fields.find("summary");
  // A summary of white space alone is refused, but an accepted one is returned untrimmed.
  if (summary == fields.end() || !summary->is_string() ||
      support::trim_white_space(summary->get_ref<const std::string&>()).empty()) {
    return std::unexpected(std::string("Pi compaction response has no summary."));
  }
  const auto kept = fields.find("firstKeptEntryId");
  if (kept == fields.end() || !kept->is_string() || kept->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("Pi compaction response has no retained-tail authority."));
  }
  return CompactionResult{summary->get<std::string>(), kept->get<std::string>(),
                          count_of(fields, "tokensBefore"),
                          count_of(fields, "estimatedTokensAfter")};
}

std::vector<std::string> build_compaction_args(
    const ProviderConfig& config, std::string_view session_file,
    const std::vector<std::filesystem::path>& extension_entries) {
  // Session arguments from the configuration go first, so the --session added below is not
  // competing with another.
  std::vector<std::string> args = build_pi_rpc_args(strip_pi_session_args(config.args));
  args.emplace_back("--session");
  args.emplace_back(session_file);
  // Has to come before the loop, which adds this run's own --no-approve.
  strip_pi_approve_flags(args);
  for (const char* flag : {"--no-tools", "--no-skills", "--no-prompt-templates",
                           "--no-context-files", "--no-approve"}) {
    args.emplace_back(flag);
  }
  // Pi would otherwise find the user's extensions itself and run them on the session.
  args.emplace_back("--no-extensions");
  for (const auto& entry : extension_entries) {
    args.emplace_back("--extension");
    args.push_back(support::to_valid_utf8_lossy(entry.string()));
  }
  return args;
}

// Scans every entry, since one conversation may have several. An entry counts only while its
// terminal state is open, its lease is not finalizing and its capacity is not released; failing
// any one of these lets a compaction start.
bool conversation_has_live_invocation(const PiInvocationRegistry& registry,
                                      std::string_view journey_id, std::string_view thread_id) {
  for (const auto& [key, entry] : registry.invocations) {
    if (entry.authority.journey_id == journey_id && entry.authority.thread_id == thread_id &&
        entry.terminal == PiInvocationTerminalState::open &&
        entry.lease_phase != PiLeasePhase::finalizing &&
        entry.capacity != PiProcessCapacityState::released) {
      return true;
    }
  }
  return false;
}

// The registry lock is kept until the pair is in the set. Code that registers an invocation under
// that lock therefore cannot slip in between the check and the claim. Locks are taken registry
// first, then in_flight; taking them the other way round elsewhere could deadlock.
support::Result<CompactionClaim, std::string> CompactionClaim::claim(PiProcessState& registry,
                                                                     CompactionState& compaction,
                                                                     std::string journey_id,
                                                                     std::string thread_id) {
  auto entries = registry.registry.lock();
  if (!entries) return std::unexpected(std::string("Could not access the Pi process registry."));
  if (conversation_has_live_invocation(**entries, journey_id, thread_id)) {
    return std::unexpected(
        std::string("This conversation has an active Pi invocation; compact after it settles."));
  }
  auto in_flight = compaction.in_flight.lock();
  if (!in_flight) return std::unexpected(std::string("Could not access the compaction registry."));
  // The set itself detects a second compaction: emplace reports false when the pair is already
  // there. The ids are copied here because the claim takes them over below.
  if (!(*in_flight)->emplace(journey_id, thread_id).second) {
    return std::unexpected(std::string(kCompactionAlreadyInFlight));
  }
  return CompactionClaim(compaction, std::move(journey_id), std::move(thread_id));
}

// The source must lose its state pointer. claim() moves a temporary into its result, and that
// temporary's destructor would otherwise erase the pair just entered.
CompactionClaim::CompactionClaim(CompactionClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      journey_id_(std::move(other.journey_id_)),
      thread_id_(std::move(other.thread_id_)) {}

// A moved-from claim has nothing to release. Otherwise the state must still exist here, as the
// claim only points to it.
CompactionClaim::~CompactionClaim() {
  if (state_ == nullptr) return;
  // A poisoned set stays as it is; admission then counts it as busy.
  if (auto in_flight = state_->in_flight.lock()) (*in_flight)->erase({journey_id_, thread_id_});
}

// Blocks for about answer_limit plus exit_grace at most, apart from the final kill: with 100 s and
// 5 s, a silent Pi is given up at 100 s and reaped soon after.
support::Result<CompactionResult, std::string> run_pi_compaction(const CompactionRun& run,
                                                                 const CompactionLimits& limits) {
  const std::vector<std::string> args =
      build_compaction_args(run.config, run.session_file, run.extension_entries);
  auto spec = spawn_pi_command(run.config.command, args, run.binding, run.journey_folder);
  if (!spec) {
    return std::unexpected("Could not start local Pi command '" + run.config.command +
                           "': " + spec.error());
  }
  spec->stdin_mode = platform::StreamMode::pipe;
  spec->stdout_mode = platform::StreamMode::pipe;
  spec->stderr_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_child(*spec);
  if (!child) {
    return std::unexpected("Could not start local Pi command '" + run.config.command +
                           "': " + error_text(child.error()));
  }
  // One deadline covers writing the request and waiting for the answer, so a slow write leaves
  // less time to answer.
  auto deadline = Clock::now() + limits.answer_limit;
  if (auto written =
          child->write_stdin(build_compaction_request_line(run.custom_instructions), deadline);
      !written) {
    // Kills what Pi started along with it, then waits so that no zombie is left. This early return
    // and the next come before the thread exists, so neither has to join it.
    child->kill_group();
    (void)child->wait();
    if (written.error().code == "stdin_not_open") {
      return std::unexpected(std::string("Pi compaction stdin is unavailable."));
    }
    return std::unexpected("Could not request compaction: " + error_text(written.error()));
  }
  platform::PipeReader out = child->take_stdout();
  if (!out.is_open()) {
    child->kill_group();
    (void)child->wait();
    return std::unexpected(std::string("Pi compaction stdout is unavailable."));
  }
  std::string stderr_text;
  // Stderr is drained beside stdout, since a Pi blocked on a full stderr pipe would never answer.
  // The thread gets its own copy of the time limit, because the reading loop changes `deadline`.
  // `stderr_text` may be read only after the join.
  std::thread stderr_thread(
      [&stderr_text, pipe = child->take_stderr(), until = deadline + limits.exit_grace]() mutable {
        stderr_text = read_stderr_to_end(std::move(pipe), until);
      });

  std::optional<std::string> response;
  bool stop = false;
  bool timed_out = false;
  PiLineSplitter lines([&](support::Result<std::string_view, std::string> line) {
    // One chunk can hold several lines, so more calls may follow the failed one before the loop
    // sees `stop`.
    if (stop) return;
    if (!line) {
      stop = true;
      return;
    }
    if (response) return;
    if (auto parsed = parse_line(*line); parsed && is_compaction_response(*parsed)) {
      // Copied, because the line is only a view that may not last beyond this call.
      response = std::string(*line);
      // Pi exits once its input ends; the rest of its output has that long.
      child->close_stdin();
      // The limit can only move closer. With a 100 s limit and 5 s grace, an answer at 40 s ends
      // reading at 45 s, while one at 98 s still ends it at 100 s.
      deadline = std::min(deadline, Clock::now() + limits.exit_grace);
    }
  });
  std::array<char, kPiReaderBufferBytes> buffer{};
  while (!stop) {
    auto read = out.read_some(buffer, deadline);
    if (!read) {
      timed_out = read.error().code == "read_timed_out";
      if (timed_out && response) child->kill_group();
      break;
    }
    if (*read == 0) {
      lines.finish();
      break;
    }
    lines.feed(std::string_view(buffer.data(), *read));
  }
  out.close();
  // Covers the ways out of the loop without an answer: a Pi still waiting for input sees its end
  // and can exit by itself.
  child->close_stdin();
  if (timed_out) child->kill_group();
  std::optional<platform::ExitStatus> exited = child->wait_for(limits.exit_grace);
  // Pi ignored the end of its input for the whole grace period. After this block `exited` holds a
  // status on every path, which the check further down relies on.
  if (!exited) {
    child->kill_group();
    exited = child->wait();
  }
  stderr_thread.join();

  // An answer in hand outranks everything else: a late kill or a failing exit status does not
  // discard it.
  if (response) return parse_compaction_response(*response);
  if (timed_out) {
    return std::unexpected(std::string(kCompactionTimedOut));
  }
  // Names the last non-blank stderr line as the cause: "warn\nno such session\n\n" gives
  // "Compaction did not complete: no such session". Without such a line, or after a successful
  // exit, the general message below is used.
  if (!exited->success()) {
    if (std::string line(support::last_non_blank_line(stderr_text)); !line.empty()) {
      return std::unexpected("Compaction did not complete: " + line);
    }
  }
  return std::unexpected(std::string(kNoResponse));
}

}  // namespace tesselin::pi_runtime
