/*
 * Runs a helper script under Node to sign in to, list and disconnect Pi's providers, and turns the
 * JSON lines it prints into bounded, checked values. A sign-in is long-lived: launch_pi_session
 * claims the session, spawns the helper and starts a thread on which Reader::run parses output and
 * feeds the caller's sink. Meanwhile answer_pi_login and cancel_pi_login reach the same child by
 * session number and write lines to its stdin. Status and disconnect are single runs through
 * run_pi_auth_helper, which waits for the helper and picks one answer line from its output.
 */
#include "toolchain/pi_auth.h"

#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/line_reader.h"
#include "platform/panic_boundary.h"
#include "shell/child_environment.h"
#include "shell/external_url.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text_lines.h"
#include "support/unicode.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;
namespace e = sign_in_event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSignInNotOffered =
    "This version of Pi does not offer that sign-in. Choose another provider or way to sign in.";
// Used both when the id fails our own check, before a helper is started, and when the helper
// itself reports unknown_provider.
constexpr std::string_view kUnknownProvider = "This version of Pi does not know that provider.";
constexpr std::string_view kCouldNotDisconnect =
    "Pi could not disconnect this provider. Try again.";
constexpr std::string_view kStatusUnreadable = "Pi's provider status could not be read.";
// What a row may name of the models its provider declares in Pi's models.json.
constexpr std::size_t kMaxDeclaredModels = 256;
constexpr std::size_t kMaxModelIdBytes = 200;
// Pi's own words on what it could not use (a models.json it cannot read), as the page shows them.
constexpr std::size_t kMaxProblemBytes = 4000;
// The pause between two looks at whether the helper has exited. The outcome waits for that exit,
// so this adds up to about 25 ms to its delivery.
constexpr std::chrono::milliseconds kPollInterval{25};

// The variable that moves Pi's agent folder: turns inherit it, so the helper must see it too,
// or a sign-in would be kept where no turn looks.
constexpr std::string_view kPiAgentFolderVariable = "PI_CODING_AGENT_DIR";

// The readers below take an empty result as a text they cannot use, and each decides whether that
// drops the event or just leaves an optional part out.
std::optional<std::string> field(const nlohmann::json& line, std::string_view key,
                                 std::size_t max) {
  return read_bounded_string_field(line, key, max);
}

// The id, message and options array are required. An option that cannot be read is skipped on its
// own, so a select may come through with fewer options than were sent, or with none.
std::optional<e::Select> read_select(const nlohmann::json& line) {
  auto id = field(line, "id", 32);
  auto message = field(line, "message", 2000);
  const auto options = line.find("options");
  if (!id || !message || options == line.end() || !options->is_array()) return std::nullopt;
  e::Select select{std::move(*id), std::move(*message), {}};
  for (const auto& option : *options) {
    if (auto read = read_sign_in_option(option)) select.options.push_back(std::move(*read));
  }
  return select;
}

std::optional<e::Prompt> read_prompt(const nlohmann::json& line) {
  auto id = field(line, "id", 32);
  const auto kind_member = line.find("kind");
  std::optional<std::string> kind;
  // The type is tested first because get_ref throws on a JSON value that is not a string. A
  // missing kind, or one the check refuses, drops the whole prompt; a missing placeholder does
  // not.
  if (kind_member != line.end() && kind_member->is_string()) {
    kind = check_sign_in_prompt_kind(kind_member->get_ref<const std::string&>());
  }
  auto message = field(line, "message", 2000);
  if (!id || !kind || !message) return std::nullopt;
  return e::Prompt{std::move(*id), std::move(*kind), std::move(*message),
                   field(line, "placeholder", 300)};
}

// Reader::handle opens this URL without a further check, so an event whose URL fails the check
// here must be dropped whole. Instructions are optional.
std::optional<e::AuthUrl> read_auth_url(const nlohmann::json& line) {
  const auto url = field(line, "url", 8192);
  auto checked = url ? check_https_sign_in_url(*url) : std::nullopt;
  if (!checked) return std::nullopt;
  return e::AuthUrl{std::move(*checked), field(line, "instructions", 1000)};
}

// The code and the page to type it on are useless without each other, so both must be readable.
std::optional<e::DeviceCode> read_device_code(const nlohmann::json& line) {
  auto code = field(line, "userCode", 64);
  const auto uri = field(line, "verificationUri", 2048);
  auto checked = uri ? check_https_sign_in_url(*uri) : std::nullopt;
  if (!code || !checked) return std::nullopt;
  return e::DeviceCode{std::move(*code), std::move(*checked)};
}

// Only the provider id is required. A ready value that is absent or unreadable leaves that part
// empty and the sign-in still counts as done.
std::optional<e::Done> read_done(const nlohmann::json& line) {
  const auto provider = field(line, "provider", 64);
  auto checked = provider ? check_sign_in_provider_id(*provider) : std::nullopt;
  if (!checked) return std::nullopt;
  const auto ready = line.find("ready");
  return e::Done{std::move(*checked),
                 ready == line.end() ? std::nullopt : read_sign_in_ready(*ready)};
}

// Unlike the readers above this one cannot come back empty: a missing or non-text reason becomes
// an empty string, which maps to the general stopped message. A reported failure therefore ends
// the session however badly it is formed.
e::Failed read_failed(const nlohmann::json& line) {
  const auto reason = line.find("reason");
  const std::string text =
      reason != line.end() && reason->is_string() ? reason->get<std::string>() : std::string();
  return e::Failed{pi_sign_in_failure_message(text, field(line, "message", 2000))};
}

// Texts the helper wrote may quote what the user typed; those answers never leave here.
void redact_texts(SignInEvent& event, const SignInChild& child) {
  if (auto* note = std::get_if<e::Note>(&event.body)) note->message = child.redact(note->message);
  if (auto* failed = std::get_if<e::Failed>(&event.body)) {
    failed->message = child.redact(failed->message);
  }
  if (auto* prompt = std::get_if<e::Prompt>(&event.body)) {
    prompt->message = child.redact(prompt->message);
  }
  if (auto* select = std::get_if<e::Select>(&event.body)) {
    select->message = child.redact(select->message);
  }
}

// What the reading thread needs, owned here because the thread outlives launch_pi_session. The
// shared pointer keeps the child usable until run returns, even after the session has been ended.
struct Reader {
  std::uint64_t session;
  std::shared_ptr<SignInChild> child;
  std::string provider;
  PiSignInOptions options;

  // Works in three steps: read lines until the output ends or a limit is met, wait for the process
  // to exit, then end the session and send the outcome. A helper that exits without a usable done
  // or failed event still yields a Failed, so the sink gets a final event either way.
  void run(platform::PipeReader output) {
    std::optional<SignInEvent> outcome;
    {
      // The inner block ends the line reader's life before the wait for exit below.
      platform::LineReader lines(std::move(output), options.limits.output_bytes);
      std::size_t total = 0;
      for (;;) {
        // Once the outcome is known, a helper that keeps its output open is not waited for.
        std::optional<Clock::time_point> deadline;
        // Renewed for each line, so it limits silence and not the total time; the byte limit stops
        // a helper that keeps talking. Before the outcome there is no deadline here, since the
        // user may take a while to answer.
        if (outcome) deadline = Clock::now() + options.limits.after_outcome;
        auto line = lines.next(deadline);
        if (!line || !*line) break;
        // The added 1 stands for the line break, so a stream of blank lines also uses up the
        // limit. The sum is tested after the line is handled, so the line that crosses the limit
        // still counts.
        total += (*line)->size() + 1;
        if (auto event = parse_pi_auth_event_line(session, **line))
          handle(std::move(*event), outcome);
        if (total >= options.limits.output_bytes) break;
      }
    }
    // A fresh allowance for the exit, counted from the end of reading. Once it has passed, a
    // helper whose outcome is known has its group killed on each turn until the exit is seen. With
    // no outcome this loop only waits and never kills.
    const auto outcome_deadline = Clock::now() + options.limits.after_outcome;
    while (!child->poll_exited()) {
      if (outcome && Clock::now() >= outcome_deadline) child->kill_group();
      std::this_thread::sleep_for(kPollInterval);
    }
    // Reached only after the exit was seen, so the next sign-in cannot get the slot while this
    // helper still runs. launch_pi_session repeats this order when no thread could be started.
    child->mark_ended();
    end_sign_in_session(SignInKind::pi, session);
    // Sent once the slot is empty, so the page may start the next sign-in at once.
    options.sink(outcome ? std::move(*outcome)
                         : SignInEvent{session, e::Failed{std::string(kSignInStopped)}});
  }

  // Order matters here: texts are redacted before anything is kept or sent, and a done for another
  // provider is dropped before the final test so that it cannot end the session. For a sign-in to
  // "a", a done naming "b" is ignored, and if nothing else follows the page is told the sign-in
  // stopped.
  void handle(SignInEvent event, std::optional<SignInEvent>& outcome) const {
    if (outcome) return;  // one outcome per session; what follows it is not shown
    redact_texts(event, *child);
    if (const auto* done = std::get_if<e::Done>(&event.body); done && done->provider != provider) {
      return;  // a sign-in the page did not ask for
    }
    // Final events are kept for run to send after the slot is empty, and do not go to the sink
    // from here.
    if (event.is_final()) {
      outcome = std::move(event);
      return;
    }
    if (const auto* prompt = std::get_if<e::Prompt>(&event.body)) {
      // Noted before the sink sees the event, so the child already knows the prompt when the page
      // answers it. A select has no kind of its own and is noted under the word select.
      child->note_prompt(prompt->id, prompt->prompt);
    }
    if (const auto* select = std::get_if<e::Select>(&event.body)) {
      child->note_prompt(select->id, "select");
    }
    if (const auto* page = std::get_if<e::AuthUrl>(&event.body)) options.open_url(page->url);
    // This runs on the reading thread, so the sink must be callable from there.
    options.sink(event);
  }
};

// Once the launch succeeds the session is live and the reading thread is responsible for ending
// it; the one failure after that point has to clean up by hand.
support::Result<std::uint64_t, std::string> launch_pi_session(SignInStart start,
                                                              platform::ChildSpec spec,
                                                              std::string provider,
                                                              PiSignInOptions options) {
  // Only the opener has a default. The sink gets none, so the caller must supply it.
  if (!options.open_url) {
    options.open_url = [](const std::string& url) { (void)shell::open_url_with_shell(url); };
  }
  // Stdin carries answers and the cancel line, stdout carries events, and what the helper writes
  // to stderr is not read.
  spec.stdin_mode = platform::StreamMode::pipe;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::null;
  platform::PipeReader output;
  auto started = std::move(start).launch([&]() -> support::Result<platform::Child, std::string> {
    auto child = platform::spawn_child(spec);
    if (!child) {
      // The code stands in for an empty context, so the message does not stop at the colon.
      const auto& error = child.error();
      return std::unexpected("Could not start Pi's sign-in: " +
                             (error.context.empty() ? error.code : error.context));
    }
    // Taken out before the child is handed over: the reading thread needs this end for itself,
    // while the session's child keeps stdin for answers.
    output = child->take_stdout();
    return std::move(*child);
  });
  if (!started) return std::unexpected(std::move(started).error());

  // Must come before the Reader is built, because options is moved into it and the limits could no
  // longer be read from here.
  start_sign_in_watchdog(started->child, options.limits.watchdog);
  auto reader = std::make_shared<Reader>(
      Reader{started->session, started->child, std::move(provider), std::move(options)});
  // The lambda holds only shared pointers, so copying it copies neither the reader nor the pipe.
  // It may run just once, since the call moves the pipe out.
  auto shared_output = std::make_shared<platform::PipeReader>(std::move(output));
  auto thread = start_sign_in_reader(
      "pi-sign-in", [reader, shared_output] { reader->run(std::move(*shared_output)); });
  // With no reading thread nobody else would notice the exit or end the session, and the slot
  // would stay taken. The caller gets an error and the sink is not called.
  if (!thread) {
    started->child->kill_group();
    while (!started->child->poll_exited()) std::this_thread::sleep_for(kPollInterval);
    started->child->mark_ended();
    end_sign_in_session(SignInKind::pi, started->session);
    return std::unexpected(std::string(kSignInNotStarted));
  }
  return started->session;
}

// Writes one line, which must bring its own line break, to the helper of the given session. The
// before step runs on the child ahead of the write, and its effect stays even if the write fails.
// A failed write is reported the same way as a session that has ended.
support::Result<void, std::string> write_pi_sign_in_line(
    std::uint64_t session, const std::string& line, const PiSignInLimits& limits,
    const std::function<void(SignInChild&)>& before = {}) {
  bool written = false;
  const auto reach = with_sign_in_session(SignInKind::pi, session, [&](SignInChild& child) {
    if (before) before(child);
    written = child.write_stdin(line, limits.write).has_value();
  });
  if (reach == SessionReach::broken) return std::unexpected(std::string(kSignInUnreachable));
  if (reach == SessionReach::ended || !written) return std::unexpected(std::string(kSignInEnded));
  return {};
}

std::optional<nlohmann::json> parse_trimmed(std::string_view line) {
  auto parsed = support::parse_json_strict(support::trim_white_space(line));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Anything but a JSON true counts as false: a missing member, the number 1 and the text "true"
// alike. The type test also keeps get from throwing.
bool json_true(const nlohmann::json& row, const char* key) {
  const auto member = row.find(key);
  return member != row.end() && member->is_boolean() && member->get<bool>();
}

// Builds a new object from named members instead of passing the row on, so whatever else the
// helper put there does not reach the page. Only an unusable id rejects the row; other bad members
// are defaulted or left out.
std::optional<nlohmann::ordered_json> read_provider_row(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  const auto id_text = read_bounded_string_field(row, "id", 64);
  const auto id = id_text ? check_sign_in_provider_id(*id_text) : std::nullopt;
  if (!id) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = *id;
  out["name"] = read_bounded_string_field(row, "name", 120).value_or(*id);
  out["apiKey"] = json_true(row, "apiKey");
  out["oauth"] = json_true(row, "oauth");
  if (auto name = read_bounded_string_field(row, "oauthName", 120)) out["oauthName"] = *name;
  out["stored"] = json_true(row, "stored");
  // Keeps three cases apart: no ready member gives no key, a readable one gives its value, and an
  // unreadable one gives null.
  if (const auto ready = row.find("ready"); ready != row.end()) {
    const auto read = read_sign_in_ready(*ready);
    out["ready"] = read ? sign_in_ready_to_json(*read) : nlohmann::ordered_json(nullptr);
  }
  // Other sources are left out and do not cost the provider its row.
  if (auto source = read_bounded_string_field(row, "keySource", 16);
      source && (*source == "models_json" || *source == "environment")) {
    out["keySource"] = *source;
  }
  if (const auto models = row.find("models"); models != row.end() && models->is_array()) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& model : *models) {
      // Counts kept models, not seen ones, so unusable entries take up no room. With 300 entries
      // of which the first 50 have no name, the other 250 are all kept.
      if (kept.size() == kMaxDeclaredModels) break;
      if (!model.is_object()) continue;
      auto model_id = read_bounded_string_field(model, "id", kMaxModelIdBytes);
      auto model_name = read_bounded_string_field(model, "name", 120);
      if (!model_id || !model_name) continue;
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["id"] = std::move(*model_id);
      entry["name"] = std::move(*model_name);
      kept.push_back(std::move(entry));
    }
    if (!kept.empty()) out["models"] = std::move(kept);
  }
  return out;
}

}  // namespace

// Finds Node, Pi and the helper script, and accepts the script only if its SHA-256 matches the one
// in the runtime's receipt. An absent receipt or pin, a path that is not a plain file and a wrong
// digest all give the same missing-runtime message.
support::Result<PiAuthHelper, std::string> locate_pi_auth_helper(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  auto toolchain = resolve_pi_toolchain(app_data_root, runtime);
  if (!toolchain) return std::unexpected(std::move(toolchain).error());
  const auto missing = [] {
    return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
  };
  const auto receipt = ostrel_home::read_pin_receipt(runtime.root);
  if (!receipt) return missing();
  const auto pinned = ostrel_home::string_at_pointer(*receipt, kPiAuthPinPointer);
  const fs::path script = runtime.root / kPiAuthScriptName;
  // The script is run by path, so a link there would run whatever it points at.
  if (!pinned || !shell::is_plain_file(script)) return missing();
  // Hashed on each lookup, so a script that was changed or only partly written since the last one
  // is reported as missing and not run.
  const auto digest = support::sha256_file_hex(script);
  if (!digest || *digest != *pinned) return missing();
  auto home = shell::user_home_dir();
  if (!home) return std::unexpected(std::string(kNoHomeFolderForSignIn));
  return PiAuthHelper{std::move(*toolchain), script, std::move(*home), app_data_root};
}

// The command is node, script, sub-arguments, then the path of Pi's command line. For {"status"}
// the arguments are the script path, status, --pi and that path. The stream modes are left for
// whoever runs it.
platform::ChildSpec pi_auth_command(const PiAuthHelper& helper,
                                    const std::vector<std::string>& sub_arguments) {
  platform::ChildSpec spec;
  spec.program = helper.toolchain.node;
  spec.args.push_back(helper.script.string());
  spec.args.insert(spec.args.end(), sub_arguments.begin(), sub_arguments.end());
  spec.args.emplace_back("--pi");
  spec.args.push_back(helper.toolchain.pi_cli.string());
  // A program given as a bare name such as node has an empty parent path, and /usr/bin is then
  // used for PATH.
  const fs::path node_folder = helper.toolchain.node.parent_path();
  spec.environment.push_back(
      "PATH=" + (node_folder.empty() ? std::string("/usr/bin") : node_folder.string()));
  // Node looks for the home folder in HOME on POSIX systems and in USERPROFILE on Windows, so both
  // are set to the same folder.
  spec.environment.push_back("HOME=" + helper.home.string());
  spec.environment.push_back("USERPROFILE=" + helper.home.string());
  if (auto agent = platform::env_var(kPiAgentFolderVariable); agent && !agent->empty()) {
    spec.environment.push_back(std::string(kPiAgentFolderVariable) + "=" + *agent);
  }
  shell::pass_system_root_env(spec);
  spec.working_folder = helper.app_data;
  return spec;
}

// Only login_failed quotes the helper's message; for other reasons it is ignored. A reason not
// listed here, including an empty one, falls through to the general stopped text.
std::string pi_sign_in_failure_message(std::string_view reason,
                                       const std::optional<std::string>& message) {
  if (reason == "usage" || reason == "pi_unavailable") {
    return "Pi is not installed correctly. Reinstall it from the setup screen.";
  }
  if (reason == "cancelled") return "Sign-in cancelled.";
  if (reason == "login_failed") {
    return message ? "The sign-in did not finish: " + *message
                   : std::string("The sign-in did not finish. Try again.");
  }
  if (reason == "invalid_request" || reason == "unknown_provider" ||
      reason == "unsupported_login") {
    return std::string(kSignInNotOffered);
  }
  return std::string(kSignInStopped);
}

// An empty result means the line is to be skipped, which is also what happens to event names not
// listed here. One bad line therefore does not end a sign-in.
std::optional<SignInEvent> parse_pi_auth_event_line(std::uint64_t session, std::string_view line) {
  const auto parsed = parse_trimmed(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto name_member = parsed->find("event");
  if (name_member == parsed->end() || !name_member->is_string()) return std::nullopt;
  const std::string& name = name_member->get_ref<const std::string&>();
  // Takes an optional of any event type and adds the session number; an empty optional stays
  // empty. The failed event goes around it because read_failed always gives a value.
  const auto wrap = [session](auto body) -> std::optional<SignInEvent> {
    if (!body) return std::nullopt;
    return SignInEvent{session, std::move(*body)};
  };
  if (name == "info" || name == "progress") {
    auto message = field(*parsed, "message", 2000);
    return wrap(message ? std::optional<e::Note>(e::Note{std::move(*message)}) : std::nullopt);
  }
  if (name == "select") return wrap(read_select(*parsed));
  if (name == "prompt") return wrap(read_prompt(*parsed));
  if (name == "prompt_closed") {
    auto id = field(*parsed, "id", 32);
    return wrap(id ? std::optional<e::PromptClosed>(e::PromptClosed{std::move(*id)})
                   : std::nullopt);
  }
  if (name == "auth_url") return wrap(read_auth_url(*parsed));
  if (name == "device_code") return wrap(read_device_code(*parsed));
  if (name == "done") return wrap(read_done(*parsed));
  if (name == "failed") return SignInEvent{session, read_failed(*parsed)};
  return std::nullopt;
}

// The arguments are checked first and the session is claimed before locate is called, so a refused
// start does not pay for finding and hashing the script.
support::Result<std::uint64_t, std::string> start_pi_login(
    std::string_view provider, std::string_view login_type,
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate,
    PiSignInOptions options) {
  const auto id = check_sign_in_provider_id(provider);
  if (!id || (login_type != "api_key" && login_type != "oauth")) {
    return std::unexpected(pi_sign_in_failure_message("invalid_request", std::nullopt));
  }
  auto start = SignInStart::begin(SignInKind::pi);
  if (!start) return std::unexpected(std::move(start).error());
  auto helper = locate();
  if (!helper) return std::unexpected(std::move(helper).error());
  const fs::path device_id_file = helper->app_data / kPiDeviceIdFileName;
  // Uses the checked id, not the caller's text. Reader later compares the provider in the done
  // event with this same id.
  auto spec = pi_auth_command(
      *helper, {"login", "--provider", *id, "--type", std::string(login_type), "--device-id-file",
                support::to_valid_utf8_lossy(device_id_file.string())});
  return launch_pi_session(std::move(*start), std::move(spec), *id, std::move(options));
}

// For callers that bring their own command. The provider is not checked here, and it must equal
// the id the helper names in its done event, or that event is ignored.
support::Result<std::uint64_t, std::string> start_pi_sign_in_session(platform::ChildSpec spec,
                                                                     std::string provider,
                                                                     PiSignInOptions options) {
  auto start = SignInStart::begin(SignInKind::pi);
  if (!start) return std::unexpected(std::move(start).error());
  return launch_pi_session(std::move(*start), std::move(spec), std::move(provider),
                           std::move(options));
}

support::Result<void, std::string> answer_pi_login(std::uint64_t session,
                                                   std::string_view prompt_id,
                                                   std::string_view value,
                                                   const PiSignInLimits& limits) {
  // Sizes are in bytes: a value of 16384 is accepted and one of 16385 refused. An empty value is
  // allowed, an empty prompt id is not.
  if (prompt_id.empty() || prompt_id.size() > 32 || value.size() > 16'384) {
    return std::unexpected(std::string(kAnswerCannotBeSent));
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["id"] = std::string(prompt_id);
  answer["value"] = std::string(value);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["answer"] = std::move(answer);
  // JSON escapes line breaks inside the value, so a pasted text of several lines still travels as
  // one line. The answer is noted before it is written because the helper may quote it at once,
  // and the reading thread redacts with what the child knows.
  return write_pi_sign_in_line(
      session, support::write_json_compact(line) + "\n", limits,
      [&](SignInChild& child) { child.note_answer(std::string(prompt_id), std::string(value)); });
}

// Asks the helper to stop and returns without waiting; the reading thread still ends the session
// and sends the final event. A session that is already gone counts as cancelled.
support::Result<void, std::string> cancel_pi_login(std::uint64_t session,
                                                   const PiSignInLimits& limits) {
  bool broken = false;
  auto child = share_sign_in_session(SignInKind::pi, session, broken);
  if (broken) return std::unexpected(std::string(kSignInUnreachable));
  if (!child) return {};
  // Set before the cancel line goes out, so the flag is already there when the helper reacts. The
  // result of the write is ignored, as the watchdog with the shorter-named after_cancel limit is
  // started either way.
  child->cancelled = true;
  (void)write_pi_sign_in_line(session, "{\"cancel\":true}\n", limits);
  start_sign_in_watchdog(std::move(child), limits.after_cancel);
  return {};
}

// Runs the helper once, without input, and sorts the result into no answer, a reported failure
// with its reason, or a line. A run that timed out gives no answer even if it had printed
// something.
PiAuthRun run_pi_auth_helper(platform::ChildSpec spec, const PiAuthRunLimits& limits) {
  spec.stdin_mode = platform::StreamMode::null;
  spec.stdout_mode = platform::StreamMode::pipe;
  spec.stderr_mode = platform::StreamMode::null;
  platform::CaptureLimits capture;
  capture.stdout_max = limits.output_bytes;
  capture.stderr_max = 0;
  capture.deadline = limits.deadline;
  const auto run = platform::run_and_capture(spec, capture);
  if (!run || run->timed_out) return {PiAuthRun::Kind::no_answer, {}};
  const std::string_view output =
      support::is_valid_utf8(run->stdout_text) ? std::string_view(run->stdout_text) : "";
  std::string_view answer = "";
  // Takes the first line that contains the quoted word event, found by plain text search, and
  // parses it only afterwards. A warning printed ahead of the JSON is passed over this way.
  for (const auto line : support::split_lines(output)) {
    if (line.find("\"event\"") != std::string_view::npos) {
      answer = line;
      break;
    }
  }
  if (const auto parsed = parse_trimmed(answer); parsed && parsed->is_object()) {
    const auto event = parsed->find("event");
    if (event != parsed->end() && event->is_string() && event->get<std::string>() == "failed") {
      return {PiAuthRun::Kind::failed,
              read_bounded_string_field(*parsed, "reason", 40).value_or("")};
    }
  }
  // Also returned when no line matched or the line is not valid JSON, so callers must check the
  // text themselves. It is copied because the view points into output that ends with this
  // function.
  return {PiAuthRun::Kind::line, std::string(answer)};
}

// The answer as a whole must be a status event with a providers array, or the call fails. Within
// the array, rows that cannot be read are dropped one by one and the rest are kept in order.
support::Result<nlohmann::ordered_json, std::string> read_pi_provider_status(
    platform::ChildSpec spec, const PiAuthRunLimits& limits) {
  const auto run = run_pi_auth_helper(std::move(spec), limits);
  if (run.kind == PiAuthRun::Kind::no_answer) {
    return std::unexpected(std::string("Pi did not report its providers in time. Try again."));
  }
  if (run.kind == PiAuthRun::Kind::failed) {
    return std::unexpected(std::string(
        "Pi could not report its providers. Try again; if it fails again, reinstall Pi from the "
        "setup screen."));
  }
  const auto parsed = parse_trimmed(run.text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kStatusUnreadable));
  const auto event = parsed->find("event");
  const auto providers = parsed->find("providers");
  if (event == parsed->end() || !event->is_string() || event->get<std::string>() != "status" ||
      providers == parsed->end() || !providers->is_array()) {
    return std::unexpected(std::string(kStatusUnreadable));
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : *providers) {
    if (auto read = read_provider_row(row)) rows.push_back(std::move(*read));
  }
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["providers"] = std::move(rows);
  const auto problem = read_bounded_string_field(*parsed, "problem", kMaxProblemBytes);
  // The key is always present, with null when the helper reported no usable problem text.
  status["problem"] = problem ? nlohmann::ordered_json(*problem) : nlohmann::ordered_json(nullptr);
  return status;
}

// No reason at all means the helper never answered. A reason that is present but not listed gives
// the general message.
std::string pi_disconnect_failure_message(const std::optional<std::string>& reason) {
  if (!reason) return "Pi did not answer in time. Try again.";
  if (*reason == "usage" || *reason == "pi_unavailable") {
    return "Pi is not installed correctly. Reinstall it from the setup screen.";
  }
  if (*reason == "not_stored") {
    return "Pi holds no sign-in for this provider; it is connected through your environment, "
           "outside Tesselin.";
  }
  if (*reason == "unknown_provider") return std::string(kUnknownProvider);
  return std::string(kCouldNotDisconnect);
}

// Success needs a disconnected event that names the very provider asked for; an answer about
// another one is treated as a failure.
support::Result<std::optional<SignInReady>, std::string> disconnect_pi_provider_via_helper(
    platform::ChildSpec spec, std::string_view provider, const PiAuthRunLimits& limits) {
  const auto run = run_pi_auth_helper(std::move(spec), limits);
  if (run.kind == PiAuthRun::Kind::no_answer) {
    return std::unexpected(pi_disconnect_failure_message(std::nullopt));
  }
  if (run.kind == PiAuthRun::Kind::failed) {
    return std::unexpected(pi_disconnect_failure_message(run.text));
  }
  const auto parsed = parse_trimmed(run.text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kCouldNotDisconnect));
  const auto event = parsed->find("event");
  const auto named = parsed->find("provider");
  if (event == parsed->end() || !event->is_string() ||
      event->get<std::string>() != "disconnected" || named == parsed->end() ||
      !named->is_string() || named->get<std::string>() != provider) {
    return std::unexpected(std::string(kCouldNotDisconnect));
  }
  // A missing or unreadable ready value does not undo the disconnect: the call succeeds with an
  // empty value.
  const auto ready = parsed->find("ready");
  if (ready == parsed->end()) return std::optional<SignInReady>();
  return read_sign_in_ready(*ready);
}

// Claims no session, so the status can be read while a sign-in is open.
support::Result<nlohmann::ordered_json, std::string> inspect_pi_providers(
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate) {
  auto helper = locate();
  if (!helper) return std::unexpected(std::move(helper).error());
  return read_pi_provider_status(pi_auth_command(*helper, {"status"}));
}

support::Result<std::optional<SignInReady>, std::string> disconnect_pi_provider(
    std::string_view provider,
    const std::function<support::Result<PiAuthHelper, std::string>()>& locate) {
  const auto id = check_sign_in_provider_id(provider);
  if (!id) return std::unexpected(std::string(kUnknownProvider));
  // Refused while a Pi sign-in is active, so a logout is not started beside it. The check comes
  // before locate, which would hash the script for nothing.
  if (pi_sign_in_active()) return std::unexpected(std::string(kSignInBusyForDisconnect));
  auto helper = locate();
  if (!helper) return std::unexpected(std::move(helper).error());
  return disconnect_pi_provider_via_helper(pi_auth_command(*helper, {"logout", "--provider", *id}),
                                           *id);
}

}  // namespace tesselin::toolchain
