/*
 * Fetches a briefing from the host and checks the answer's shape, and replaces a briefing by
 * running the command-line tool between two reads. The first read guards against overwriting a
 * newer text, and the second decides the outcome, with the tool's complaint kept only to explain a
 * failure. While the tool runs, one thread per output stream drains it into a bounded tail, shared
 * with the caller under a mutex. The error stream's tail then supplies the sentence for the user.
 */
#include "journeys/journey_briefing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel_host/journey_operations.h"
#include "platform/panic_boundary.h"
#include "shell/child_environment.h"
#include "shell/identifiers.h"
#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::journeys {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kPipeTailBytes = 16'384;
// The most one read takes, so a tail may briefly reach 16,384 + 4,096 = 20,480 bytes before it is
// cut back.
constexpr std::size_t kPipeChunkBytes = 4'096;
// How long a reader waits for bytes before it looks whether it has been told to stop.
constexpr std::chrono::milliseconds kReaderWake{50};

// Null when the member is missing or no string. The pointer leads into `object`, so it holds only
// while that value lives unchanged.
const std::string* string_member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Reads one output stream of the tool on a thread of its own, keeping the last 16 KiB, until
// the stream ends, fails, or it is told to stop and has nothing more to read.
class TailReader {
 public:
  // The thread owns the pipe and its own share of the state. The state must exist before the
  // thread starts, as the thread copies the pointer to it.
  explicit TailReader(platform::PipeReader pipe) : state_(std::make_shared<State>()) {
    thread_ = std::thread([pipe = std::move(pipe), state = state_]() mutable {
      platform::set_current_thread_name("briefing-pipe");
      // A reader that panicked counts as having read nothing.
      (void)platform::run_guarded("briefing tool reader", [&] { read(pipe, *state); });
      pipe.close();
    });
  }
  TailReader(const TailReader&) = delete;
  TailReader& operator=(const TailReader&) = delete;
  // Covers the ways out that never asked for the text: destroying a thread that is still joinable
  // would end the process. The reader notices the stop at its next look, within about 50 ms.
  ~TailReader() { stop_and_join(Clock::now()); }

  // Lets the reader go on until `until`, then joins it; answers what it kept as text.
  std::string stop_and_join(Clock::time_point until) {
    // The reader sees the new time when its current wait ends. A stream that ends earlier ends the
    // thread earlier, so the join need not last until `until`. A second call finds nothing to join
    // and just answers the text again.
    state_->stop_at.store(until.time_since_epoch().count());
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mutex);
    // The tail is cut by bytes and may begin in the middle of a character, hence the lossy
    // conversion.
    return support::to_valid_utf8_lossy(state_->tail);
  }

 private:
  // The stop time is kept as a plain tick count so that it can be atomic; it starts at the largest
  // time, which means no stop. The mutex guards `tail` alone.
  struct State {
    std::atomic<Clock::rep> stop_at{Clock::time_point::max().time_since_epoch().count()};
    std::mutex mutex;
    std::string tail;
  };

  static void read(platform::PipeReader& pipe, State& state) {
    std::array<char, kPipeChunkBytes> buffer{};
    for (;;) {
      const auto stop = Clock::time_point(Clock::duration(state.stop_at.load()));
      const auto now = Clock::now();
      // Looked at before each read, so a stream that never falls silent is left at the stop time
      // too.
      if (now >= stop) return;
      // The wait ends at the stop time or after 50 ms, whichever is sooner. Without the short
      // wait, a reader on a silent pipe would not learn of a stop time set meanwhile.
      auto got = pipe.read_some(std::span<char>(buffer), std::min(stop, now + kReaderWake));
      if (!got) {
        if (got.error().code == "read_timed_out") continue;
        return;
      }
      // Zero bytes mean the end of the stream; a quiet stream gives the timeout above instead.
      if (*got == 0) return;
      // Taken only after the read, so the lock is not held while waiting for bytes.
      std::lock_guard lock(state.mutex);
      state.tail.append(buffer.data(), *got);
      // The oldest bytes go first: 16,380 kept and 4,096 new make 20,476, so the first 4,092 are
      // erased.
      if (state.tail.size() > kPipeTailBytes)
        state.tail.erase(0, state.tail.size() - kPipeTailBytes);
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The exit status as the system writes it.
std::string status_text(const platform::ExitStatus& status) {
  if (status.signaled) return "signal: " + std::to_string(status.signal);
  const auto code = static_cast<std::uint32_t>(status.code);
  // Codes with the top bit set are written in hexadecimal, as Windows crash codes usually are:
  // -1073741819 becomes 0xc0000005. Eight digits and the closing zero fit the buffer.
  if ((code & 0x8000'0000U) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return "exit code: 0x" + std::string(hex);
  }
  return "exit code: " + std::to_string(code);
}

// The first line of the error stream with text on it, without every leading "Error: ".
std::optional<std::string> refusal_line(std::string_view text) {
  for (std::string_view line : support::split_lines(text)) {
    line = support::trim_white_space(line);
    // The line is trimmed and so does not end in a space, while the prefix does; something is
    // therefore left after stripping. "Error: Error: no such Journey" gives "no such Journey", and
    // a bare "Error:" stays as it is.
    if (!line.empty()) {
      while (line.starts_with("Error: ")) line.remove_prefix(std::string_view("Error: ").size());
      return std::string(line);
    }
  }
  return std::nullopt;
}

}  // namespace

support::Result<JourneyBriefing, std::string> read_journey_briefing_answer(
    const json& answer, std::string_view journey_id) {
  const auto invalid = [] { return std::unexpected(std::string(kBriefingAnswerInvalid)); };
  if (!answer.is_object()) return invalid();
  const std::string* id = string_member(answer, "id");
  const std::string* name = string_member(answer, "name");
  const std::string* content = string_member(answer, "content");
  const std::string* updated_at = string_member(answer, "updatedAt");
  if (id == nullptr || name == nullptr || content == nullptr || updated_at == nullptr) {
    return invalid();
  }
  // The test for an empty id matters when `journey_id` is empty too, since the two would otherwise
  // count as equal.
  if (id->empty() || *id != journey_id) return invalid();
  return JourneyBriefing{*id, *name, *content, *updated_at};
}

support::Result<JourneyBriefing, std::string> read_journey_briefing(
    const ostrel_host::HostAccess& host, std::string_view journey_id) {
  // The validated id is used from here on, both in the request and in the comparison with the
  // answer.
  auto id = shell::validate_journey_id(journey_id);
  if (!id) return std::unexpected(std::move(id).error());
  auto answer =
      ostrel_host::call_ostrel_journey_operation(host, "readJourney", json{{"journeyId", *id}});
  if (!answer) return std::unexpected(std::move(answer).error());
  return read_journey_briefing_answer(*answer, *id);
}

ordered_json briefing_to_json(const JourneyBriefing& briefing, std::optional<bool> written) {
  // Members are written in the order they are added. `written` is left out, not set to null, when
  // the caller gives none.
  ordered_json value = ordered_json::object();
  value["content"] = briefing.content;
  value["id"] = briefing.id;
  value["name"] = briefing.name;
  value["updatedAt"] = briefing.updated_at;
  if (written) value["written"] = *written;
  return value;
}

platform::ChildSpec briefing_tool_child(const ostrel_home::HostRuntime& runtime,
                                        const ostrel_home::BoundOstrelHome& home,
                                        std::string_view journey_id) {
  platform::ChildSpec child;
  child.program = runtime.node;
  child.args = {(runtime.root / ostrel_home::kOstrelCliScript).string(), "identity", "set",
                "journey", std::string(journey_id)};
  child.working_folder = home.home_path;
  const std::string folder = home.home_path.string();
  // Replaces the whole list, so whatever adds a variable must come after it. OSTREL_USER is the
  // last part of the home's path: "Ostrel" for /home/ana/Ostrel.
  child.environment = {
      "OSTREL_HOME=" + folder,
      "OSTREL_USER=" + home.home_path.filename().string(),
      "DB_PATH=" + home.db_path.string(),
      "XDG_CONFIG_HOME=" + (home.home_path / ".ostrel-desktop" / "no-user-configuration").string(),
  };
  shell::pass_system_root_env(child);
  child.stdin_mode = platform::StreamMode::pipe;
  child.stdout_mode = platform::StreamMode::pipe;
  child.stderr_mode = platform::StreamMode::pipe;
  return child;
}

std::optional<std::string> run_briefing_tool(const platform::ChildSpec& tool,
                                             std::string_view content,
                                             const BriefingToolLimits& limits) {
  // Taken before the start, so starting the tool and feeding it count against the time limit.
  const auto started = Clock::now();
  auto spawned = platform::spawn_child(tool);
  if (!spawned) {
    const auto& error = spawned.error();
    return "Tesselin could not run Ostrel to write the briefing: " +
           (error.context.empty() ? error.code : error.context);
  }
  platform::Child child = std::move(*spawned);
  // Both readers run before the text is written. A tool that fills an output pipe while it is
  // still being fed would otherwise wait for us while we wait for it.
  TailReader out(child.take_stdout());
  TailReader err(child.take_stderr());

  // The text goes in before the tool is watched: it is read whole before the tool does
  // anything, and a tool that stops reading is held to the same limit as one that hangs.
  // A write that fails (the tool ended first) is no failure of its own: the exit tells.
  (void)child.write_stdin(content, started + limits.time_limit);
  // Gives the tool its end of input; one that reads to the end would otherwise wait until the time
  // limit.
  child.close_stdin();

  std::optional<platform::ExitStatus> exit;
  for (;;) {
    // Asked before the clock is looked at, so a tool that has ended is judged by its exit even
    // when the limit has just passed.
    exit = child.try_wait();
    if (exit) break;
    if (Clock::now() - started >= limits.time_limit) {
      // The whole group, so nothing it started outlives it holding the home's database.
      child.kill_group();
      (void)child.wait_for(limits.reader_grace);
      // Whole seconds, rounded down: a limit of 2,500 ms reads "2 s".
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count();
      // One end time for both readers, so they share a single grace. With the defaults a hanging
      // tool is given up after about 60 + 2 + 2 seconds at the latest.
      const auto until = Clock::now() + limits.reader_grace;
      (void)out.stop_and_join(until);
      (void)err.stop_and_join(until);
      return "Ostrel took more than " + std::to_string(seconds) +
             " s to write the briefing, so Tesselin stopped it.";
    }
    std::this_thread::sleep_for(limits.poll_interval);
  }
  // Usually both streams have ended with the tool and the joins return at once; the grace counts
  // when another process still holds a pipe.
  const auto until = Clock::now() + limits.reader_grace;
  (void)out.stop_and_join(until);
  const std::string stderr_text = err.stop_and_join(until);
  // Text on the error stream does not matter when the exit is a success.
  if (exit->success()) return std::nullopt;
  if (auto line = refusal_line(stderr_text))
    return "Ostrel refused to write the briefing: " + *line;
  return "Ostrel refused to write the briefing (" + status_text(*exit) + ").";
}

support::Result<ordered_json, std::string> write_journey_briefing_with_cli(
    const BriefingWriteServices& services, std::string_view content,
    std::string_view expected_updated_at, const BriefingToolLimits& limits) {
  if (support::trim_white_space(content).empty())
    return std::unexpected(std::string(kBriefingEmpty));
  // The state to compare with is read now, not taken from the caller, who only names the time of
  // the version that was edited.
  auto current = services.reread();
  if (!current) return std::unexpected(std::move(current).error());
  if (current->updated_at != expected_updated_at) {
    return std::unexpected(std::string(kBriefingChanged));
  }
  if (current->content == content) return briefing_to_json(*current, false);

  // Holds the tool's complaint until the second read; it does not end the write by itself.
  std::optional<std::string> run_error;
  if (auto tool = services.tool()) {
    run_error = run_briefing_tool(*tool, content, limits);
  } else {
    run_error = "Tesselin could not run Ostrel to write the briefing: " + tool.error();
  }

  // Read again even when the tool could not be started or refused, because only the text now held
  // tells whether the write arrived.
  auto after = services.reread();
  // When this read fails too, the tool's complaint is preferred, as the earlier cause; the read's
  // own error is given only after a clean run.
  if (!after) return std::unexpected(run_error.value_or(std::move(after).error()));
  if (after->content == content) return briefing_to_json(*after, true);
  // A clean run with a different text in place gives kBriefingNotHeld. The comparison is exact, so
  // a single changed byte counts as different.
  return std::unexpected(run_error.value_or(std::string(kBriefingNotHeld)));
}

}  // namespace tesselin::journeys
