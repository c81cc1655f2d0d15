/*
 * Runs an installer script as a child process and turns its JSON output lines into progress
 * reports and, on failure, one message for the user. run_pinned_installer checks the script,
 * lockfile and sources, makes the install root and hands over to run_installer. There a second
 * thread drains the error stream while output is read under an idle limit and a total limit.
 * Success needs both an "installed" event and a successful exit; a stall overrides any reported
 * outcome.
 */
#include "toolchain/installer_run.h"

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/host_runtime_location.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "platform/panic_boundary.h"
#include "shell/child_environment.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/unicode.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A report takes its phase from this table and not from the parsed line, so a view of it stays
// valid once that line's JSON is gone.
constexpr std::array<std::string_view, 3> kPhases = {"download", "unpack", "check"};

// Answers nothing for a missing key, -3, 1.5 or "7", so a caller has one test to make for each
// number.
std::optional<std::uint64_t> plain_count(const nlohmann::json& line, const char* key) {
  const auto member = line.find(key);
  // The strict reader keeps every non-negative integer that fits 64 bits unsigned and
  // makes a fraction, an exponent or a larger number a float, "-0" a signed 0.
  if (member == line.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

// The tables below fill these members by position. Reordering them would put sentences under the
// wrong reasons without a compile error.
struct Sentences {
  std::string_view cannot_install;
  std::string_view platform_unsupported;
  std::string_view check_failed;
  std::string_view unexpected_package;
  std::string_view download_failed;
  std::string_view already_installing;
  std::string_view fallback_start;  // followed by the log path and "."
};

constexpr Sentences kPiSentences{
    "This copy of Tesselin cannot install Pi. Reinstall the app.",
    "This copy of Tesselin cannot install Pi. Reinstall the app.",
    "Pi was downloaded but did not start, so it was not installed. Try again; if it fails "
    "again, reinstall Tesselin.",
    "A downloaded Pi package was not the one this app expects, so nothing was installed. Try "
    "again later.",
    "Pi could not be downloaded. Check your internet connection and try again; what was "
    "already downloaded is kept.",
    "Pi is already being installed. Wait for it to finish.",
    "Pi could not be installed. Try again; details are in ",
};

constexpr Sentences kClaudeCodeSentences{
    "This copy of Tesselin cannot install Claude Code. Reinstall the app.",
    "Claude models are not available for this computer in this version of Tesselin.",
    "Claude Code was downloaded but did not start, so it was not installed. Try again; if it "
    "fails again, reinstall Tesselin.",
    "A downloaded package for Claude Code was not the one this app expects, so nothing was "
    "installed. Try again later.",
    "Claude Code could not be downloaded. Check your internet connection and try again; what "
    "was already downloaded is kept.",
    "Claude Code is already being installed. Wait for it to finish.",
    "Claude Code could not be installed. Try again; details are in ",
};

// Any product other than pi gets the Claude Code sentences, so a new product needs a branch of its
// own here.
const Sentences& sentences_of(InstalledProduct product) {
  return product == InstalledProduct::pi ? kPiSentences : kClaudeCodeSentences;
}

// The last line of the kept error text without its line ending; nothing when it holds no
// line at all.
std::optional<std::string> last_stderr_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Takes off one line ending only: "a\nb\n" gives "b", while "a\n\n" gives an empty line, which
  // still counts as a line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Keeps the first `kept` bytes of the stream and drains the rest, so the script never
// blocks on a full pipe; the kept bytes count only when they are UTF-8 as a whole.
std::string read_error_stream(platform::PipeReader pipe, std::size_t kept, Clock::time_point end) {
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    auto got = pipe.read_some(std::span<char>(buffer), end);
    // A timeout or read error ends the loop just as the end of the stream does, and what was kept
    // until then is still used.
    if (!got || *got == 0) break;
    if (text.size() < kept) {
      // With kept at 10000, a full first read adds 8192 bytes and the next at most 1808.
      text.append(buffer.data(), std::min(*got, kept - text.size()));
    }
  }
  pipe.close();
  if (!support::is_valid_utf8(text)) text.clear();
  return text;
}

// The error stream read on a thread of its own while the output is read here.
class ErrorStreamReader {
 public:
  ErrorStreamReader(platform::PipeReader pipe, std::size_t kept, Clock::time_point end)
      : text_(std::make_shared<std::string>()) {
    // std::thread has no join with a time limit. The promise, fulfilled as the thread's last act,
    // lets wait_for() wait a bounded time before join().
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    // The thread shares ownership of the text and the promise and keeps no pointer to this object.
    // The lambda is mutable because the pipe is moved out of it.
    thread_ = std::thread([pipe = std::move(pipe), kept, end, text = text_, done]() mutable {
      platform::set_current_thread_name("installer-err");
      // A reader that panicked leaves the text empty.
      (void)platform::run_guarded("installer stderr reader",
                                  [&] { *text = read_error_stream(std::move(pipe), kept, end); });
      // Outside the guarded call, so it also runs after a panic; otherwise wait_for() would use up
      // its whole time.
      done->set_value();
    });
  }
  ErrorStreamReader(const ErrorStreamReader&) = delete;
  ErrorStreamReader& operator=(const ErrorStreamReader&) = delete;
  ~ErrorStreamReader() {
    // Covers a way out on which join() was not called: destroying a joinable std::thread ends the
    // program.
    if (thread_.joinable()) thread_.join();
  }

  bool wait_for(std::chrono::milliseconds time) {
    return finished_.wait_for(time) == std::future_status::ready;
  }
  // To be called once, since it moves the text out and a second join of the thread would throw.
  // Joining first makes the thread's writes visible here without a lock.
  std::string join() {
    thread_.join();
    return std::move(*text_);
  }

 private:
  std::shared_ptr<std::string> text_;
  std::future<void> finished_;
  std::thread thread_;
};

// The outcome stays none until an "installed" or "failed" event has been read.
enum class Outcome { none, installed, failed };

}  // namespace

nlohmann::ordered_json install_progress_to_json(const InstallProgress& progress) {
  // The ordered type keeps phase, done, total in this order; plain nlohmann::json would sort the
  // keys.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["phase"] = std::string(progress.phase);
  payload["done"] = progress.done;
  payload["total"] = progress.total;
  return payload;
}

std::optional<InstallProgress> parse_install_progress(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto phase = line.find("phase");
  if (phase == line.end() || !phase->is_string()) return std::nullopt;
  const auto known = std::ranges::find(kPhases, phase->get_ref<const std::string&>());
  if (known == kPhases.end()) return std::nullopt;
  const auto done = plain_count(line, "done");
  const auto total = plain_count(line, "total");
  // A total of 0 is refused, so a receiver can divide by it. 5 of 5 passes and 6 of 5 does not.
  if (!done || !total || *total == 0 || *done > *total) return std::nullopt;
  return InstallProgress{*known, *done, *total};
}

std::string installer_fallback_message(InstalledProduct product, const fs::path& log) {
  // The log path follows directly, which is why both fallback sentences end in a space.
  return std::string(sentences_of(product).fallback_start) + log.string() + ".";
}

std::string installer_failure_message(InstalledProduct product, std::string_view reason,
                                      const fs::path& log) {
  const Sentences& words = sentences_of(product);
  if (reason == "usage" || reason == "invalid_target" || reason == "source_mismatch" ||
      reason == "lockfile_invalid" || reason == "lockfile_mismatch") {
    return std::string(words.cannot_install);
  }
  if (reason == "platform_unsupported") return std::string(words.platform_unsupported);
  if (reason == "check_failed") return std::string(words.check_failed);
  if (reason == "unsafe_package" || reason == "integrity_mismatch") {
    return std::string(words.unexpected_package);
  }
  if (reason == "download_failed") return std::string(words.download_failed);
  if (reason == "already_installing") return std::string(words.already_installing);
  // A code not listed above ends here, as does the "failed" that run_installer fills in when the
  // event gives no reason.
  return installer_fallback_message(product, log);
}

support::Result<fs::path, std::string> verify_pi_installer_script(const fs::path& runtime_root) {
  const auto missing = [] {
    return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
  };
  const auto receipt = ostrel_home::read_pin_receipt(runtime_root);
  if (!receipt) return missing();
  const auto pinned = ostrel_home::string_at_pointer(*receipt, kPiInstallerPinPointer);
  const fs::path script = runtime_root / kPiInstallerScriptName;
  // The script is run by path, so a link there would run whatever it points at.
  if (!pinned || !platform::is_plain_file(script)) return missing();
  // The digest is taken from the script's current bytes. A file that cannot be read and one that
  // does not match give the same answer.
  const auto digest = support::sha256_file_hex(script);
  if (!digest || *digest != *pinned) return missing();
  return script;
}

support::Result<void, std::string> ensure_install_root_folder(const fs::path& root) {
  switch (platform::inspect_entry(root)) {
    case platform::EntryKind::folder:
      return {};
    case platform::EntryKind::missing:
    // A failed inspection is treated like a missing folder: the creation below is tried and
    // reports its own error.
    case platform::EntryKind::error:
      break;
    default:
      return std::unexpected(root.string() + " is not a folder Tesselin made.");
  }
  if (auto made = platform::ensure_private_folder(root); !made) {
    // The entry may have changed since it was inspected, so a link or non-folder met only now gets
    // the same sentence as above.
    if (made.error().code == "file_is_link" || made.error().code == "not_a_folder") {
      return std::unexpected(root.string() + " is not a folder Tesselin made.");
    }
    return std::unexpected("Could not create " + root.string() + ": " + made.error().context);
  }
  return {};
}

support::Result<void, std::string> run_pinned_installer(const ostrel_home::HostRuntime& runtime,
                                                        const PinnedInstall& install,
                                                        const InstallerOptions& options,
                                                        const InstallProgressSink& progress) {
  const auto missing = [] {
    return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
  };
  fs::path script;
  // A test script skips the pin check but must still be a plain file, and the lockfile and source
  // checks below apply to it as well.
  if (options.installer_for_testing) {
    if (!platform::is_plain_file(*options.installer_for_testing)) return missing();
    script = *options.installer_for_testing;
  } else {
    auto verified = verify_pi_installer_script(runtime.root);
    if (!verified) return std::unexpected(std::move(verified).error());
    script = std::move(*verified);
  }
  if (!platform::is_plain_file(install.lockfile)) return missing();
  const auto lock_digest = support::sha256_file_hex(install.lockfile);
  if (!lock_digest || *lock_digest != install.lockfile_sha256) return missing();
  // The sources are only required to be plain files, whereas the lockfile must also match its
  // digest.
  for (const fs::path& source : install.required_sources) {
    if (!platform::is_plain_file(source)) return missing();
  }

  // Comes after the checks, so a refused install creates no folder, and before the run, which uses
  // it as the working folder.
  if (auto made = ensure_install_root_folder(install.install_root); !made) return made;
  return run_installer({.node = runtime.node,
                        .script = std::move(script),
                        .arguments = install.arguments,
                        .install_root = install.install_root,
                        .product = install.product,
                        .limits = options.limits,
                        .environment = options.test_environment},
                       progress);
}

support::Result<void, std::string> run_installer(const InstallerRun& run,
                                                 const InstallProgressSink& progress) {
  // The path is only quoted in messages; nothing here opens or writes the log.
  const fs::path log = run.install_root / "install.log";
  platform::ChildSpec spec;
  spec.program = run.node;
  spec.args.push_back(run.script.string());
  spec.args.insert(spec.args.end(), run.arguments.begin(), run.arguments.end());
  spec.working_folder = run.install_root;
  spec.stdin_mode = platform::StreamMode::null;
  spec.environment = run.environment;
  // Called after the environment is assigned, since that assignment would discard anything added
  // earlier.
  shell::pass_system_root_env(spec);

  const Clock::time_point started = Clock::now();
  // One fixed moment bounds both stream readers and the wait for the exit, and the steady clock is
  // not moved by changes of the system time.
  const Clock::time_point end = started + run.limits.total;
  auto child = platform::spawn_child(spec);
  if (!child) return std::unexpected("Could not start the installer: " + child.error().context);

  ErrorStreamReader errors(child->take_stderr(), run.limits.stderr_kept_bytes, end);
  platform::LineReader lines(child->take_stdout(), run.limits.max_line_bytes);

  Outcome outcome = Outcome::none;
  std::string failure;
  bool stalled = false;
  // The idle limit never reaches past the total one: with 60 seconds of idle time but 20 left
  // overall, the next line gets 20.
  Clock::time_point idle_end = std::min(end, Clock::now() + run.limits.idle);
  for (;;) {
    auto line = lines.next(idle_end);
    if (!line) {
      // Only a timeout is a stall. Any other read error ends the loop like the end of output does,
      // and the outcome so far and the exit status decide.
      stalled = line.error().code == "read_timed_out";
      break;
    }
    if (!*line) break;
    auto parsed = support::parse_json_strict(**line);
    // Skips the renewal at the end of the loop, so stray output cannot keep a stuck run going.
    if (!parsed || !parsed->is_object()) continue;
    const auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_string()) continue;
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "progress") {
      // A malformed report is not passed on, but as a progress event it still renews the idle
      // limit.
      if (auto report = parse_install_progress(*parsed)) progress(*report);
    } else if (name == "installed") {
      outcome = Outcome::installed;
    } else if (name == "failed") {
      const auto reason = parsed->find("reason");
      const std::string code = reason != parsed->end() && reason->is_string()
                                   ? reason->get<std::string>()
                                   : std::string("failed");
      // A later outcome event replaces an earlier one, so the last one read counts.
      outcome = Outcome::failed;
      failure = installer_failure_message(run.product, code, log);
    } else {
      continue;
    }
    idle_end = std::min(end, Clock::now() + run.limits.idle);
  }

  std::optional<platform::ExitStatus> exit;
  if (!stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The time left may be negative once the total is used up; as 0 it only asks whether the child
    // has already ended.
    exit = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    stalled = !exit;
  }
  if (stalled) {
    // The whole group is killed, so processes the script started go too. The wait that follows
    // needs no limit and collects the child.
    child->kill_group();
    exit = child->wait();
  }
  // What the script started may hold its error stream open after it ended; it goes with
  // the script's group.
  if (!errors.wait_for(run.limits.grace_after_exit)) child->kill_group();
  const std::string error_text = errors.join();

  // Checked first: a run that had to be killed fails even if it had reported "installed" before.
  if (stalled) {
    return std::unexpected(installer_fallback_message(run.product, log) +
                           " (it stopped making progress)");
  }
  if (outcome == Outcome::failed) return std::unexpected(std::move(failure));
  // The exit always holds a value here, because an empty one counts as a stall and wait() then
  // fills it.
  if (outcome == Outcome::installed && exit->success()) return {};
  // Reached when the script ended without an outcome event, even with a successful exit, or
  // reported "installed" and then exited with a failure.
  const auto detail = last_stderr_line(error_text);
  return std::unexpected(installer_fallback_message(run.product, log) + " (" +
                         detail.value_or("it stopped without an outcome") + ")");
}

}  // namespace tesselin::toolchain
