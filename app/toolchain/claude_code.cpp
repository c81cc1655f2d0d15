/*
 * Finds the Claude Code executable inside the resolved provider install, builds the command that
 * runs it and reads its sign-in status. The location from locate_claude_code feeds
 * claude_code_command, whose ChildSpec can be given to read_claude_sign_in_status; that runs it
 * and hands the output to parse_claude_status_document. Failures along this path are returned as
 * sentences, not thrown. read_child_pipe_text is a separate bounded reader for a pipe the caller
 * already has.
 */
#include "toolchain/claude_code.h"

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/platform_names.h"
#include "shell/child_environment.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "toolchain/anthropic_provider.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoHomeFolder = "Could not resolve your home folder.";
// A longer method name is dropped whole, not cut; exactly 40 bytes still pass.
constexpr std::size_t kMaxAuthMethodBytes = 40;

}  // namespace

support::Result<ClaudeCodeLocation, std::string> locate_claude_code(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  auto provider = resolve_anthropic_provider(app_data_root, runtime);
  if (!provider) return std::unexpected(std::move(provider).error());
  // Three steps up from the entry: <install>/provider/src/index.ts leads to src, provider and then
  // <install>.
  const fs::path install = provider->entry.parent_path().parent_path().parent_path();
  // The parent of a root is the root itself, so a path that is too short ends there, or empty if
  // it is relative.
  if (install.empty() || install == provider->entry.root_path()) {
    return std::unexpected(std::string(kClaudeModelsNotInstalled));
  }
  const fs::path executable = install / "node_modules" / "@anthropic-ai" /
                              ("claude-agent-sdk-" + std::string(platform::kRuntimePlatform)) /
                              "claude";
  // Run by path: a link there would run whatever it points at.
  if (!platform::is_plain_file(executable)) {
    return std::unexpected(std::string(kClaudeModelsNotInstalled));
  }
  // Looked up last, so a missing install is reported before a missing home folder.
  auto home = shell::user_home_dir();
  if (!home) return std::unexpected(std::string(kNoHomeFolder));
  return ClaudeCodeLocation{executable, std::move(*home), app_data_root};
}

platform::ChildSpec claude_code_command(const ClaudeCodeLocation& location,
                                        std::vector<std::string> arguments) {
  // The stream modes keep their defaults here; whoever runs the command chooses them.
  platform::ChildSpec spec;
  spec.program = location.executable;
  spec.args = std::move(arguments);
  spec.working_folder = location.app_data;
  spec.environment = {"PATH=/usr/bin:/bin", "HOME=" + location.home.string(),
                      "USERPROFILE=" + location.home.string()};
  // A variable that is set but empty counts as unset and is not passed on.
  if (auto config = platform::env_var("CLAUDE_CONFIG_DIR"); config && !config->empty()) {
    spec.environment.push_back("CLAUDE_CONFIG_DIR=" + *config);
  }
  // Has to follow the assignment to the environment above, which would replace entries added
  // before it.
  shell::pass_system_root_env(spec);
  return spec;
}

// Reads until `max_bytes`, the end of the pipe, an error or a true `give_up`, and returns what
// arrived by then. An empty `give_up` is allowed and means there is nothing to ask.
std::string read_child_pipe_text(platform::PipeReader pipe, std::size_t max_bytes,
                                 const std::function<bool()>& give_up) {
  std::string text;
  std::array<char, 8192> buffer{};
  while (text.size() < max_bytes) {
    if (give_up && give_up()) break;
    // Keeps the total within the limit: with 10000 bytes allowed and a first read of 8192, the
    // next asks for at most 1808.
    const std::size_t want = std::min(buffer.size(), max_bytes - text.size());
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Short waits of 25 ms bring the loop back to `give_up` even while the child writes nothing.
    if (give_up) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
    auto got = pipe.read_some(std::span<char>(buffer.data(), want), deadline);
    // A wait that ran out is only a chance to ask again; other errors and a read of 0 bytes end
    // the loop.
    if (!got && got.error().code == "read_timed_out") continue;
    if (!got || *got == 0) break;
    text.append(buffer.data(), *got);
  }
  pipe.close();
  // The text is kept whole or not at all: one invalid sequence empties it.
  if (!support::is_valid_utf8(text)) text.clear();
  return text;
}

nlohmann::ordered_json claude_sign_in_status_to_json(const ClaudeSignInStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["signedIn"] = status.signed_in;
  // Without a method the key is left out, not written as null.
  if (status.method) out["method"] = *status.method;
  return out;
}

std::optional<std::string> normalize_claude_auth_method(std::optional<std::string_view> method) {
  if (!method || method->empty() || *method == "none" || method->size() > kMaxAuthMethodBytes) {
    return std::nullopt;
  }
  return std::string(*method);
}

support::Result<ClaudeSignInStatus, std::string> parse_claude_status_document(
    std::string_view text) {
  const auto unreadable = [] { return std::unexpected(std::string(kClaudeStatusUnreadable)); };
  // Text around the object is tolerated: in `note {"loggedIn":true} done` the braces are at 5 and
  // 21, so 17 bytes are parsed.
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  // In "} {" both braces exist in the wrong order, and the unsigned length below would wrap.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return unreadable();
  }
  const auto document = support::parse_json_strict(text.substr(first, last - first + 1));
  if (!document || !document->is_object()) return unreadable();
  const auto logged_in = document->find("loggedIn");
  // This member is required and must be a boolean, while a missing or mistyped authMethod only
  // leaves the method empty.
  if (logged_in == document->end() || !logged_in->is_boolean()) return unreadable();
  std::optional<std::string_view> method;
  const auto auth_method = document->find("authMethod");
  if (auth_method != document->end() && auth_method->is_string()) {
    // A view into the document, which lives until the return; normalize_claude_auth_method makes
    // the copy that leaves.
    method = auth_method->get_ref<const std::string&>();
  }
  return ClaudeSignInStatus{logged_in->get<bool>(), normalize_claude_auth_method(method)};
}

support::Result<ClaudeSignInStatus, std::string> read_claude_sign_in_status(
    platform::ChildSpec spec, std::chrono::milliseconds limit) {
  // The spec is the caller's copy, so its modes can be replaced freely. With a null stdin the
  // child cannot wait for input.
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::null;
  platform::CaptureLimits capture;
  capture.stdout_max = kClaudePipeTextBytes;
  capture.stderr_max = 0;
  capture.deadline = limit;
  const auto run = platform::run_and_capture(spec, capture);
  if (!run) return std::unexpected(std::string(kClaudeCodeNotStarted));
  if (run->timed_out) return std::unexpected(std::string(kClaudeNoAnswer));
  // Output that is not valid UTF-8 becomes an empty view, which has no brace and so ends as
  // kClaudeStatusUnreadable.
  const std::string_view output =
      support::is_valid_utf8(run->stdout_text) ? std::string_view(run->stdout_text) : "";
  return parse_claude_status_document(output);
}

std::optional<SignInReady> claude_sign_in_ready(const ClaudeSignInStatus& status) {
  // Only the flag decides; the method does not change the answer.
  if (!status.signed_in) return std::nullopt;
  return SignInReady{"oauth", "Claude sign-in"};
}

}  // namespace tesselin::toolchain
