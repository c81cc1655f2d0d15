/*
 * Runs Pi once to establish a session and confirms the session file it reports.
 * provision_native_pi_session prepares the folder and command, sends one get_state request and
 * captures the output until the child exits. read_native_pi_session_authority then finds the
 * answer in that output, and check_native_pi_session_file makes sure that the file lies directly
 * in the requested folder, is written to disk and has the right header. One deadline covers the
 * start, the request and the wait. The session is returned only when each of these steps has
 * succeeded.
 */
#include "pi_runtime/native_session_provisioning.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/files.h"
#include "runtime_binding/runtime_child_spec.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/time.h"
#include "support/unicode.h"
#include "transcripts/pi_session_file.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kGetStateRequest = "{\"type\":\"get_state\"}\n";
// A get_state answer is a few hundred bytes; event lines before it are few.
constexpr std::size_t kStdoutKeptBytes = 1 << 20;

// Prefers the context and falls back to the code, so a message built from an error without context
// still says something.
std::string error_text(const support::Error& error) {
  return error.context.empty() ? error.code : error.context;
}

// Null covers a missing key, another type, an empty text and an `object` that is no object, so
// callers need a single test. The pointer refers into `object`.
const std::string* non_empty_string(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  const auto& text = found->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// Events and answers to other commands do not count, and neither does a get_state answer whose
// success is false: it is passed over like an event, and the search goes on.
bool counts_as_state_answer(const json& line) {
  if (!line.is_object()) return false;
  const auto command = line.find("command");
  const auto success = line.find("success");
  return command != line.end() && command->is_string() &&
         command->get_ref<const std::string&>() == "get_state" && success != line.end() &&
         success->is_boolean() && success->get<bool>();
}

std::string header_line(std::string_view session_id, const fs::path& cwd) {
  // ordered_json writes the keys in the order they are set here, so moving a line changes the text
  // of the header.
  nlohmann::ordered_json header;
  // A path may hold bytes that are not UTF-8, which a JSON text cannot carry.
  header["cwd"] = support::to_valid_utf8_lossy(cwd.string());
  header["id"] = session_id;
  header["timestamp"] = support::format_rfc3339_millis(std::chrono::system_clock::now());
  header["type"] = "session";
  header["version"] = 3;
  return support::write_json_compact(header) + "\n";
}

}  // namespace

support::Result<NativePiSessionAuthority, std::string> read_native_pi_session_authority(
    std::string_view stdout_bytes) {
  // Invalid bytes are replaced up front, so a stray one in the output does not by itself make the
  // strict parser refuse a line.
  const std::string text = support::to_valid_utf8_lossy(stdout_bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text and is still read; `start` then
    // passes the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = support::parse_json_strict(line);
    // Output that is not JSON is skipped too, so other text around the answer does no harm.
    if (!parsed || !counts_as_state_answer(*parsed)) continue;
    const auto data = parsed->find("data");
    // The first answer that counts is final: if a part of it is missing, that is the error, and
    // later lines are not searched.
    if (data == parsed->end())
      return std::unexpected(std::string("Pi state response has no data."));
    const std::string* id = non_empty_string(*data, "sessionId");
    if (id == nullptr) {
      return std::unexpected(std::string("Pi state response has no session id."));
    }
    const std::string* file = non_empty_string(*data, "sessionFile");
    if (file == nullptr) {
      return std::unexpected(std::string("Pi state response has no session file."));
    }
    return NativePiSessionAuthority{*id, *file};
  }
  return std::unexpected(std::string(kNativeSessionNoAuthority));
}

support::Result<void, std::string> check_native_pi_session_file(
    const NativePiSessionAuthority& reported, const fs::path& session_folder,
    const fs::path& header_cwd) {
  auto folder = platform::canonical_path(session_folder);
  if (!folder) return std::unexpected(error_text(folder.error()));
  const fs::path file(reported.session_file);
  // Both parts are needed below: the parent is compared with the session folder, and the name is
  // joined to it.
  if (!file.has_parent_path() || !file.has_filename()) {
    return std::unexpected(std::string("Pi session file has no parent directory."));
  }
  // Only the parent is resolved, because the file itself may not exist yet. Comparing resolved
  // folders accepts another spelling of the same folder but no subfolder: for the folder /s,
  // /s/a.jsonl passes, while /s/x/a.jsonl does not if x is a real folder.
  auto parent = platform::canonical_path(file.parent_path());
  if (!parent) return std::unexpected(error_text(parent.error()));
  if (*parent != *folder || file.extension() != ".jsonl") {
    return std::unexpected(std::string(kNativeSessionOutsideFolder));
  }
  // Never through a link: the path came from Pi's output, and a link planted in the folder
  // would carry the header somewhere else.
  const fs::path inside = *folder / file.filename();
  switch (platform::inspect_entry(inside)) {
    case platform::EntryKind::regular_file:
      // Pi made it and never syncs it; the records that name it are written next, so it is
      // made durable, with its name in the folder, first.
      if (auto synced = platform::sync_file(inside); !synced) {
        return std::unexpected("Could not preserve empty Pi session authority: " +
                               error_text(synced.error()));
      }
      if (auto synced = platform::sync_folder(*folder); !synced) {
        return std::unexpected("Could not preserve empty Pi session authority: " +
                               error_text(synced.error()));
      }
      break;
    case platform::EntryKind::missing: {
      auto written = platform::write_new_file(inside, header_line(reported.session_id, header_cwd));
      // Pi may have made the file meanwhile; its header is checked below like any other.
      if (!written && written.error().error.code != "file_exists") {
        return std::unexpected("Could not preserve empty Pi session authority: " +
                               error_text(written.error().error));
      }
      break;
    }
    case platform::EntryKind::link:
      return std::unexpected(std::string(kNativeSessionOutsideFolder));
    // Anything else under that name, such as a folder, cannot hold a session header.
    default:
      return std::unexpected(std::string(transcripts::kHeaderInvalid));
  }
  // Reached both for a file that was found and for one just written, so a file that belongs to
  // another session is refused even though its name and place are right.
  return transcripts::check_pi_session_header(inside, reported.session_id);
}

support::Result<NativePiSessionAuthority, std::string> provision_native_pi_session(
    const runtime_binding::RuntimeChannelBinding& binding, const NativePiSessionRequest& request,
    std::chrono::milliseconds deadline) {
  // Pi takes up an existing session only from a process started in the folder its header
  // names, so the header this program writes names the folder Pi runs in.
  auto home = platform::canonical_path(binding.ostrel_home);
  if (!home) return std::unexpected(error_text(home.error()));
  // The folder must exist before Pi is pointed at it, and the later check can resolve only a
  // folder that is there.
  if (auto made = platform::ensure_folder_tree(request.session_folder); !made) {
    return std::unexpected("Could not create Pi session directory: " + error_text(made.error()));
  }
  auto spec = runtime_binding::runtime_channel_command(binding, "pi");
  if (!spec) return std::unexpected(std::move(spec).error());
  const std::vector<std::string> args = {
      "--mode",
      "rpc",
      "--offline",
      "--session-id",
      request.session_id,
      "--session-dir",
      request.session_folder.string(),
      "--name",
      request.session_name,
      "--no-tools",
      "--no-extensions",
      "--no-skills",
      "--no-prompt-templates",
      "--no-context-files",
      "--no-approve",
  };
  // Appended rather than assigned, so arguments that the channel's command already has stay in
  // front.
  spec->args.insert(spec->args.end(), args.begin(), args.end());
  spec->working_folder = *home;
  // The request goes in through stdin and the answer comes back on stdout; stderr is piped as
  // well, so that the capture below can bound it.
  spec->stdin_mode = platform::StreamMode::pipe;
  spec->stdout_mode = platform::StreamMode::pipe;
  spec->stderr_mode = platform::StreamMode::pipe;

  // A fixed point in time, so that starting the child and writing the request use up part of the
  // allowance. Of 30 seconds with 2 spent before the capture, 28 are left for it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto child = platform::spawn_child(*spec);
  if (!child) {
    return std::unexpected("Could not start native Pi session provisioning: " +
                           error_text(child.error()));
  }
  // A child that is not waited for is killed with its group when `child` goes.
  if (auto written = child->write_stdin(kGetStateRequest, until); !written) {
    return std::unexpected("Could not inspect native Pi session: " + error_text(written.error()));
  }
  platform::CaptureLimits limits;
  limits.stdout_max = kStdoutKeptBytes;
  limits.stderr_max = 64 * 1024;
  // Clamped at zero, since a slow start or write may have used up the time and the difference
  // would be negative.
  limits.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)));
  const platform::Captured captured = platform::capture(*child, limits);
  // Tested before the exit status, because a child stopped at the deadline may count as
  // unsuccessful too, and the message about the time says more.
  if (captured.timed_out) {
    return std::unexpected(
        "Native Pi session provisioning did not finish within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
        " seconds, and Pi was stopped.");
  }
  // Output from a run that failed is not read, even if it already holds a complete answer.
  if (!captured.exit.success()) return std::unexpected(std::string(kNativeSessionIncomplete));
  auto reported = read_native_pi_session_authority(captured.stdout_text);
  if (!reported) return std::unexpected(std::move(reported).error());
  // The child has exited by now, so it is no longer writing the file. `*home` is also the folder
  // it ran in, which a header written here has to name.
  if (auto checked = check_native_pi_session_file(*reported, request.session_folder, *home);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // The path is returned as Pi reported it, not in the resolved form used for the check.
  return std::move(*reported);
}

}  // namespace tesselin::pi_runtime
