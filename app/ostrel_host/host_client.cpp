/*
 * Keeps one child process and trades JSON lines with it. A request starts the child if none runs,
 * checks its ready line, writes one numbered line and waits for the reply with the same number. A
 * thread drains the child's stderr into a bounded tail, which is redacted before it goes into an
 * error. When an exchange breaks, the child is killed and a count of consecutive failures rises;
 * at the limit, requests are refused without being tried. Calls block and share unlocked state, so
 * the owner must let one finish before the next begins.
 */
#include "ostrel_host/host_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/line_reader.h"
#include "platform/panic_boundary.h"
#include "shell/child_environment.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::ostrel_host {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// 8 MiB. A longer reply ends the child, since the rest of that line would still be in the stream.
constexpr std::size_t kMaxLineBytes = 8'388'608;
constexpr std::size_t kTailBytes = 4'096;
// Raw bytes kept before redaction, so a secret that starts before the shown window
// but reaches into it is still found whole.
constexpr std::size_t kRawTailBytes = 4 * kTailBytes;
// Both versions must match exactly; a higher number is refused just like a lower one.
constexpr std::uint64_t kExpectedProtocol = 1;
constexpr std::uint64_t kExpectedApi = 1;
constexpr std::string_view kRedacted = "[redacted]";

// What the stderr reader thread and the client share.
struct StderrTail {
  // Guards bytes, which the reader thread appends to and kill_running copies.
  std::mutex mutex;
  std::string bytes;  // the last kRawTailBytes bytes the host wrote
};

// Runs on its own thread and shares ownership of the tail and the flag. Draining matters even when
// nobody reads the tail, because a full stderr pipe would block the host.
void read_stderr_tail(platform::PipeReader pipe, std::shared_ptr<StderrTail> tail,
                      std::shared_ptr<std::atomic<bool>> stop) {
  char buffer[kTailBytes];
  while (!stop->load(std::memory_order_acquire)) {
    // A short deadline, so a grandchild that keeps the pipe open cannot hold the
    // thread (and the join that waits for it) once the host is gone.
    auto got = pipe.read_some(buffer, Clock::now() + milliseconds(50));
    if (!got) {
      // A timeout only leads back to the stop check, so a join waits about 50 ms at most on a
      // silent pipe.
      if (got.error().code == "read_timed_out") continue;
      return;
    }
    if (*got == 0) return;
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(buffer, *got);
    // Keeps the newest bytes: 16,000 held plus 1,000 new make 17,000, so the oldest 616 go and
    // 16,384 stay.
    if (tail->bytes.size() > kRawTailBytes) {
      tail->bytes.erase(0, tail->bytes.size() - kRawTailBytes);
    }
  }
}

// Compares with expected, not with the number one. A missing field, a string, a negative number or
// a float such as 1.0 does not match.
bool is_one(const nlohmann::json* value, std::uint64_t expected) {
  return value != nullptr && value->is_number_unsigned() && value->get<std::uint64_t>() == expected;
}

// Gives null for a non-object too, so callers can probe any JSON value unchecked. The pointer
// refers into the object and is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing field and an explicit null both read as null in the message.
std::string compact_or_null(const nlohmann::json* value) {
  return value == nullptr ? "null" : support::write_json_compact(*value);
}

support::Result<nlohmann::json> parse_host_line(std::string_view line) {
  // Node may write lone surrogates; a repeated key is still JSON.
  support::JsonReadOptions options;
  options.duplicate_keys = support::DuplicateKeys::keep_last;
  options.lone_surrogates = support::LoneSurrogates::replace;
  return support::parse_json_strict(line, options);
}

// Every "apiKey" text anywhere in the params: what a host that logs its input would
// put into its stderr.
void collect_secrets(const nlohmann::json& value, std::vector<std::string>& secrets) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // An apiKey that holds an object or array is not taken as text but searched like any other
      // value.
      if (key == "apiKey" && item.is_string()) {
        const auto& text = item.get_ref<const std::string&>();
        // Empty text must stay out: redact would find it at every position and its loop would
        // never end. Duplicates are dropped because the list lives as long as the client and grows
        // with its requests.
        if (!text.empty() && std::ranges::find(secrets, text) == secrets.end()) {
          secrets.push_back(text);
        }
      } else {
        collect_secrets(item, secrets);
      }
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_secrets(item, secrets);
  }
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kRedacted);
      // Continues behind the mark. Otherwise a secret such as "red" would be found again inside
      // "[redacted]" and the loop would not finish.
      at += kRedacted.size();
    }
  }
  return text;
}

// A line read from the host, or why there is none.
enum class LineEnd { line, timed_out, closed, too_long };

// The text is filled only for a line that was read as valid UTF-8.
struct HostLine {
  LineEnd end = LineEnd::closed;
  std::string text;
  bool not_text = false;  // the line was not UTF-8, so it cannot be JSON either
};

// The host child while it runs. Declared outside the client: clang does not see a nested
// class with member initializers as default-constructible inside its enclosing class.
struct RunningHost {
  platform::Child child;
  // Empty until the child is spawned, because the reader takes over its stdout pipe.
  std::optional<platform::LineReader> lines;
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  std::shared_ptr<std::atomic<bool>> stop_reader = std::make_shared<std::atomic<bool>>(false);
  // Must be joined before this struct is destroyed, since destroying a joinable std::thread ends
  // the program. kill_running does that.
  std::thread stderr_reader;
};

}  // namespace

struct OstrelHostClient::Impl {
  using Running = RunningHost;

  OstrelHostConfig config;
  // Set exactly while a child is held. kill_running, next_line and exchange use it unchecked, so
  // callers make sure it is set.
  std::optional<Running> running;
  // Kept across restarts, so an id is not used twice by one client.
  std::uint64_t next_id = 1;
  // Consecutive failures, set back to 0 by a well-formed reply, even one that rejects the request.
  std::uint32_t failures = 0;
  std::uint64_t launches = 0;
  // Outlives the single child, so keys from earlier requests are still redacted after a restart.
  std::vector<std::string> secrets;

  explicit Impl(OstrelHostConfig c) : config(std::move(c)) {}
  // Goes through kill_running so that the reader thread is joined before the members go.
  ~Impl() {
    if (running) kill_running();
  }

  HostLine next_line(Clock::time_point deadline) {
    auto got = running->lines->next(deadline);
    if (!got) {
      const auto& code = got.error().code;
      // A timeout is kept apart from a closed stream because the two lead to different errors.
      // Codes not listed here count as closed.
      if (code == "read_timed_out") return {LineEnd::timed_out, {}};
      if (code == "line_too_long") return {LineEnd::too_long, {}};
      // Reported as a line, since the stream itself goes on; the callers then refuse it as not
      // being JSON.
      if (code == "line_invalid_utf8") return {LineEnd::line, {}, true};
      return {LineEnd::closed, {}};
    }
    // A successful read without a value is the end of the stream.
    if (!got->has_value()) return {LineEnd::closed, {}};
    return {LineEnd::line, std::move(**got)};
  }

  // Waits for the child to end, polling, for at most the grace.
  void wait_within_grace() {
    auto& child = running->child;
    const auto until = Clock::now() + config.exit_grace;
    // Checks every 20 ms, so a child that leaves early does not cost the whole grace.
    while (!child.try_wait().has_value() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Ends the child forcibly, joins its reader and answers its redacted stderr tail.
  std::string kill_running() {
    // The order matters. The kill ends the group's writing, the wait gives the reader time to
    // collect the last output, and only then is the reader told to stop. The tail is copied before
    // the reset, which drops this side's hold on it.
    running->child.kill_group();
    wait_within_grace();
    running->stop_reader->store(true, std::memory_order_release);
    if (running->stderr_reader.joinable()) running->stderr_reader.join();
    std::string raw;
    {
      std::lock_guard lock(running->tail->mutex);
      raw = running->tail->bytes;
    }
    // The Child's destructor reaps whatever the grace did not.
    running.reset();
    // Redacts before cutting. With 6,000 raw bytes the window starts at 1,904; a 30-byte key at
    // 1,890 would leave its last 16 bytes in view if the cut came first.
    std::string shown = redact(std::move(raw), secrets);
    if (shown.size() > kTailBytes) shown.erase(0, shown.size() - kTailBytes);
    // The cut counts bytes and may split a character, so the result is made valid UTF-8 last.
    return support::to_valid_utf8_lossy(shown);
  }

  // Does not raise the failure count itself; request does that once for whatever error start
  // returns.
  host_error::HandshakeRefused refuse_handshake(std::string message) {
    std::string tail = kill_running();
    if (!tail.empty()) message += "; stderr: " + tail;
    return {std::move(message)};
  }

  // Answers nothing on success and leaves running set. On an error running is empty again, so the
  // next request makes a fresh start.
  std::optional<OstrelHostError> start() {
    if (failures > 0 && !config.restart_backoff.empty()) {
      // One failure waits 250 ms and two wait 1,000 ms; higher counts stay on the last entry. With
      // the default limit of 3, request refuses before the 3,000 ms entry is reached. The sleep is
      // not part of the request's deadline.
      std::size_t step = std::min<std::size_t>(failures - 1, config.restart_backoff.size() - 1);
      std::this_thread::sleep_for(config.restart_backoff[step]);
    }
    // Calling an empty std::function would throw, so a config without a locator becomes an
    // ordinary error.
    if (!config.locate) return host_error::SpawnFailed{"no host runtime folder is configured"};
    // Asked after the backoff sleep, so the check happens right before the launch.
    auto runtime = config.locate();
    if (!runtime) return host_error::SpawnFailed{runtime.error()};

    platform::ChildSpec spec;
    spec.program = runtime->node;
    spec.args = {runtime->host_script.string()};
    spec.working_folder = runtime->root;
    spec.stdin_mode = platform::StreamMode::pipe;
    spec.stdout_mode = platform::StreamMode::pipe;
    spec.stderr_mode = platform::StreamMode::pipe;
    shell::pass_system_root_env(spec);
    if (config.test_environment) {
      for (auto& entry : config.test_environment()) spec.environment.push_back(std::move(entry));
    }
    auto child = platform::spawn_child(spec);
    // Counted before the result is looked at, so a spawn that fails is included.
    ++launches;
    if (!child) return host_error::SpawnFailed{child.error().context};

    // From here on a child exists, so the failure paths below go through kill_running.
    running.emplace();
    running->child = std::move(*child);
    // A reply is a whole line: one cut off by the host's exit is the end of the stream.
    running->lines.emplace(running->child.take_stdout(), kMaxLineBytes,
                           platform::FinalLine::dropped);
    try {
      // The thread gets the pipe itself and shared pointers to the rest, so it holds no reference
      // into running.
      running->stderr_reader =
          std::thread([pipe = running->child.take_stderr(), tail = running->tail,
                       stop = running->stop_reader]() mutable {
            platform::set_current_thread_name("ostrel-stderr");
            platform::run_guarded("ostrel host stderr",
                                  [&] { read_stderr_tail(std::move(pipe), tail, stop); });
          });
    } catch (const std::system_error& e) {
      // The thread did not start, so there is nothing to join; the child still has to be ended.
      kill_running();
      return host_error::SpawnFailed{std::string("could not start the stderr reader: ") + e.what()};
    }

    // One deadline covers the whole ready line, counted from after the spawn.
    HostLine ready = next_line(Clock::now() + config.handshake_deadline);
    switch (ready.end) {
      case LineEnd::timed_out:
        return refuse_handshake("no handshake within the deadline");
      case LineEnd::closed:
      case LineEnd::too_long:
        return refuse_handshake("the host exited before its handshake");
      case LineEnd::line:
        break;
    }
    auto value = ready.not_text ? support::Result<nlohmann::json>(support::fail("not_text", ""))
                                : parse_host_line(ready.text);
    if (!value) return refuse_handshake("the handshake is not JSON");
    const auto* type = member(*value, "type");
    const auto* protocol = member(*value, "hostProtocol");
    const auto* api = member(*value, "desktopApiVersion");
    const auto* methods = member(*value, "methods");
    // The null checks come first because the fields may be absent. The methods value must be an
    // array, but its entries are not looked at.
    bool valid = type != nullptr && *type == "ready" && is_one(protocol, kExpectedProtocol) &&
                 is_one(api, kExpectedApi) && methods != nullptr && methods->is_array();
    if (!valid) {
      // A host that sends hostProtocol 2 and no desktopApiVersion is reported as speaking protocol
      // 2 and Desktop API null.
      return refuse_handshake("the host speaks protocol " + compact_or_null(protocol) +
                              " and Desktop API " + compact_or_null(api) + ", this build expects " +
                              std::to_string(kExpectedProtocol) + " and " +
                              std::to_string(kExpectedApi));
    }
    return std::nullopt;
  }

  // Needs a running child. An error after the first write attempt leaves none, except for a
  // rejection, where the child is kept for the next request.
  support::Result<nlohmann::json, OstrelHostError> exchange(std::string_view method,
                                                            const nlohmann::json& params) {
    // Taken before the checks below, so a request that is refused unsent uses up an id as well.
    const std::uint64_t id = next_id++;
    // Covers the write and the reply together; starting the child happened before and is not
    // included.
    const auto deadline = Clock::now() + config.deadline_for(method);

    // Nothing has been sent, so the child keeps running, but the refusal still raises the failure
    // count.
    if (!params.is_object()) {
      ++failures;
      return std::unexpected(
          host_error::Protocol{"could not encode the request: the params are not an object"});
    }
    if (!support::is_valid_utf8(method)) {
      ++failures;
      return std::unexpected(
          host_error::Protocol{"could not encode the request: the method is not UTF-8"});
    }
    // Must come before the write: the host may log its input as soon as it reads it, and the tail
    // of this very request has to be redacted.
    collect_secrets(params, secrets);
    // A first call without params is sent as {"id":1,"method":"listPersonas","params":{}} and a
    // newline. JSON strings carry line breaks escaped, so the newline marks the end of the
    // request.
    std::string line = "{\"id\":" + std::to_string(id) +
                       ",\"method\":" + support::write_json_compact(nlohmann::json(method)) +
                       ",\"params\":" + support::write_json_compact(params) + "}\n";

    // Only counts and wraps the error. The kill is done by the caller, either on the line before
    // or while building the argument, which runs before this body.
    auto fail_killed = [&](OstrelHostError error) {
      ++failures;
      return support::Result<nlohmann::json, OstrelHostError>(std::unexpected(std::move(error)));
    };

    // Bounded by the request's deadline: a host that stops reading its stdin is one that
    // does not answer in time, and must not hold the caller (and its locks) for ever.
    if (auto written = running->child.write_stdin(line, deadline); !written) {
      if (written.error().code == "write_timed_out") {
        return fail_killed(host_error::TimedOut{std::string(method), kill_running()});
      }
      return fail_killed(host_error::HostExited{kill_running()});
    }
    // Exactly one line is read per request. After a timeout the child is killed, so a late reply
    // cannot be taken for the answer to the next request.
    HostLine reply = next_line(deadline);
    switch (reply.end) {
      case LineEnd::timed_out:
        return fail_killed(host_error::TimedOut{std::string(method), kill_running()});
      case LineEnd::closed:
        return fail_killed(host_error::HostExited{kill_running()});
      case LineEnd::too_long:
        // Protocol errors do not carry the stderr tail, so the returned text is dropped.
        kill_running();
        return fail_killed(host_error::Protocol{"a response exceeded " +
                                                std::to_string(kMaxLineBytes) + " bytes"});
      case LineEnd::line:
        break;
    }
    auto value = reply.not_text ? support::Result<nlohmann::json>(support::fail("not_text", ""))
                                : parse_host_line(reply.text);
    if (!value) {
      kill_running();
      return fail_killed(host_error::Protocol{"a response is not JSON"});
    }
    const auto* reply_id = member(*value, "id");
    // A stray line on stdout that is valid JSON ends up here too. Once replies and requests are
    // out of step, the stream cannot be used further.
    if (!is_one(reply_id, id)) {
      kill_running();
      return fail_killed(
          host_error::Protocol{"a response did not answer request " + std::to_string(id)});
    }
    const auto* ok = member(*value, "ok");
    if (ok == nullptr || !ok->is_boolean()) {
      kill_running();
      return fail_killed(host_error::Protocol{"a response has no ok field"});
    }
    // Reset before ok is read: a host that refuses a request is still working, so a rejection
    // neither counts as a failure nor ends the child.
    failures = 0;
    if (ok->get<bool>()) {
      const auto* result = member(*value, "result");
      // A missing result is a success with a null value, not an error.
      return result == nullptr ? nlohmann::json(nullptr) : *result;
    }
    // Its texts stay empty when the error object is missing; a field that is missing or not a
    // string becomes empty on its own.
    host_error::Rejected rejected;
    if (const auto* error = member(*value, "error"); error != nullptr && error->is_object()) {
      auto text = [&](std::string_view key) {
        const auto* item = member(*error, key);
        return item != nullptr && item->is_string() ? item->get<std::string>() : std::string();
      };
      rejected = {text("name"), text("reason"), text("message")};
    }
    return std::unexpected(std::move(rejected));
  }
};

// The first exact match wins. adoptHome gets 300 seconds, while listPersonas is not in the
// production list and gets the default 15.
std::chrono::milliseconds OstrelHostConfig::deadline_for(std::string_view method) const {
  for (const auto& [name, deadline] : method_deadlines) {
    if (name == method) return deadline;
  }
  return default_request_deadline;
}

OstrelHostConfig ostrel_host_config(HostRuntimeLocator locate) {
  // Backoff, failure limit and grace keep the defaults of the struct; only the locator and the
  // slow methods are set here.
  OstrelHostConfig config;
  config.locate = std::move(locate);
  config.method_deadlines = {
      {"appendConversationMessages", milliseconds(30'000)},
      {"adoptHome", milliseconds(300'000)},
      {"migrateHome", milliseconds(300'000)},
      {"deleteConversation", milliseconds(300'000)},
      // Takes and checks a copy of the home first, like deleteConversation.
      {"deleteJourneyWithRecords", milliseconds(300'000)},
      {"createMarkedHome", milliseconds(60'000)},
      {"deliverOstrelContext", milliseconds(30'000)},
      {"learnFromConversations", milliseconds(600'000)},
  };
  return config;
}

OstrelHostConfig ostrel_host_config(const std::filesystem::path& program_folder) {
  // The path is captured by value because the locator is called again at later starts, when the
  // caller's path may be gone.
  return ostrel_host_config(
      [program_folder] { return ostrel_home::locate_host_runtime(program_folder); });
}

OstrelHostClient::OstrelHostClient(OstrelHostConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}
// The moves and the destructor are defined here because Impl is incomplete in the header. A
// moved-from client has no Impl and may only be destroyed or assigned to. Assigning over a client
// kills the child it held.
OstrelHostClient::OstrelHostClient(OstrelHostClient&&) noexcept = default;
OstrelHostClient& OstrelHostClient::operator=(OstrelHostClient&&) noexcept = default;
OstrelHostClient::~OstrelHostClient() = default;

support::Result<nlohmann::json, OstrelHostError> OstrelHostClient::request(
    std::string_view method, const nlohmann::json& params) {
  Impl& impl = *impl_;
  // Checked before anything else. The count is reset only in exchange, which is no longer reached,
  // so a client at its limit keeps refusing; stop does not change that.
  if (impl.failures >= impl.config.failure_limit) {
    return std::unexpected(host_error::Unavailable{impl.failures});
  }
  if (!impl.running) {
    if (auto failed = impl.start()) {
      // The one place where a failed start is counted, whether the locator, the spawn or the
      // handshake failed.
      ++impl.failures;
      return std::unexpected(std::move(*failed));
    }
  }
  return impl.exchange(method, params);
}

void OstrelHostClient::stop() {
  Impl& impl = *impl_;
  if (!impl.running) return;
  // The end of its input is the host's signal to leave. The wait must follow it, or the kill would
  // cut short a host that is finishing.
  impl.running->child.close_stdin();
  impl.wait_within_grace();
  // Needed even when the host has already left, to join the reader and clear running. A host that
  // ignores both steps can take two graces, 1 second by default.
  impl.kill_running();
}

const OstrelHostConfig& OstrelHostClient::config() const { return impl_->config; }
std::uint64_t OstrelHostClient::next_request_id() const { return impl_->next_id; }
std::uint32_t OstrelHostClient::failure_count() const { return impl_->failures; }
std::uint64_t OstrelHostClient::launch_count() const { return impl_->launches; }
std::optional<std::int64_t> OstrelHostClient::host_process_id() const {
  if (!impl_->running) return std::nullopt;
  return impl_->running->child.id();
}

support::Result<nlohmann::json, OstrelHostError> run_ostrel_host_request(
    OstrelHostClient& client, std::string_view method, const nlohmann::json& params) {
  return client.request(method, params);
}

void stop_ostrel_host(OstrelHostClient& client) { client.stop(); }

support::Result<nlohmann::json, OstrelHostError> run_home_bound_ostrel_request(
    OstrelHostClient& client, const ostrel_home::BoundOstrelHome& home, std::string_view method,
    const nlohmann::json& params) {
  if (method == "createMarkedHome") {
    return std::unexpected(host_error::Protocol{"createMarkedHome names no existing home"});
  }
  if (!params.is_object()) {
    return std::unexpected(host_error::Protocol{"params must be an object"});
  }
  // Read again for each request because the folder may have been changed or swapped since it was
  // bound.
  auto marker = ostrel_home::read_home_marker(home.home_path.string());
  if (!marker) return std::unexpected(host_error::HomeNotMarked{marker.error()});
  // A valid marker is not enough: a different home at the same path must not receive this home's
  // requests.
  if (marker->home_id != home.home_id) {
    return std::unexpected(
        host_error::HomeNotMarked{home.home_path.string() + " now carries another home's marker"});
  }
  // Works on a copy, so the caller's params stay as they were. The path comes from the marker just
  // read, not from the binding.
  nlohmann::json bound = params;
  bound["dbPath"] = marker->db_path.string();
  return client.request(method, bound);
}

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Made valid first, so the decoding below can trust the lead bytes and read the following ones
  // without checking for the end.
  const std::string valid = support::to_valid_utf8_lossy(text);
  const std::string_view rest = valid;
  std::size_t i = 0;
  while (i < rest.size()) {
    unsigned char byte = static_cast<unsigned char>(rest[i]);
    char32_t scalar = byte;
    std::size_t length = 1;
    // The lead byte tells the length and gives the top bits. For é, bytes C3 A9, the lead leaves
    // 3, and (3 << 6) | 0x29 is 0xE9.
    if (byte >= 0xF0) {
      length = 4;
      scalar = byte & 0x07;
    } else if (byte >= 0xE0) {
      length = 3;
      scalar = byte & 0x0F;
    } else if (byte >= 0xC0) {
      length = 2;
      scalar = byte & 0x1F;
    }
    for (std::size_t k = 1; k < length; ++k) {
      scalar = (scalar << 6) | (static_cast<unsigned char>(rest[i + k]) & 0x3F);
    }
    switch (scalar) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default: {
        // Control characters and the invisible format and separator code points are
        // written as escapes so a record shows exactly what the text held.
        bool escape = scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0xAD ||
                      (scalar >= 0x200B && scalar <= 0x200F) ||
                      (scalar >= 0x2028 && scalar <= 0x202E) ||
                      (scalar >= 0x2060 && scalar <= 0x206F) || scalar == 0xFEFF ||
                      (scalar >= 0xFFF9 && scalar <= 0xFFFB) ||
                      (scalar >= 0xE000 && scalar <= 0xF8FF) || (scalar & 0xFFFE) == 0xFFFE;
        if (escape) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(scalar));
          out += buffer;
        } else {
          // Copies the original bytes of the character, so nothing has to be encoded again.
          out.append(rest.substr(i, length));
        }
      }
    }
    i += length;
  }
  out += '"';
  return out;
}

// Joins the lambdas into one visitor for std::visit. A new kind of error without a lambda stops
// both functions below from compiling.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string debug_ostrel_host_error(const OstrelHostError& error) {
  return std::visit(
      Overloaded{
          [](const host_error::Unavailable& e) {
            return "Unavailable { failures: " + std::to_string(e.failures) + " }";
          },
          [](const host_error::SpawnFailed& e) {
            return "SpawnFailed(" + debug_quoted(e.text) + ")";
          },
          [](const host_error::HandshakeRefused& e) {
            return "HandshakeRefused(" + debug_quoted(e.text) + ")";
          },
          [](const host_error::TimedOut& e) {
            // The tail was already redacted by kill_running; quoting only escapes it.
            return "TimedOut { method: " + debug_quoted(e.method) +
                   ", stderr_tail: " + debug_quoted(e.stderr_tail) + " }";
          },
          [](const host_error::HostExited& e) {
            return "HostExited { stderr_tail: " + debug_quoted(e.stderr_tail) + " }";
          },
          [](const host_error::Protocol& e) { return "Protocol(" + debug_quoted(e.text) + ")"; },
          [](const host_error::HomeNotMarked& e) {
            return "HomeNotMarked(" + debug_quoted(e.text) + ")";
          },
          [](const host_error::Rejected& e) {
            return "Rejected { name: " + debug_quoted(e.name) +
                   ", reason: " + debug_quoted(e.reason) + ", message: " + debug_quoted(e.message) +
                   " }";
          },
      },
      error);
}

std::string ostrel_host_error_text(const OstrelHostError& error) {
  return std::visit(
      Overloaded{
          [](const host_error::Unavailable& e) {
            return "The Ostrel host is unavailable after " + std::to_string(e.failures) +
                   " consecutive failures. Restart Tesselin.";
          },
          [](const host_error::SpawnFailed& e) {
            return "The Ostrel host could not start: " + e.text;
          },
          [](const host_error::HandshakeRefused& e) {
            return "The Ostrel host was refused: " + e.text;
          },
          [](const host_error::TimedOut& e) {
            return "The Ostrel host did not answer " + e.method + " in time; it was restarted.";
          },
          [](const host_error::HostExited&) {
            // Wrapped in std::string because std::visit needs the same return type from all
            // lambdas, and a bare literal would differ.
            return std::string("The Ostrel host stopped; it will be restarted.");
          },
          [](const host_error::Protocol& e) {
            return "The Ostrel host broke its protocol: " + e.text;
          },
          [](const host_error::HomeNotMarked& e) { return e.text; },
          [](const host_error::Rejected& e) {
            return "Ostrel refused the request (" + e.name + ": " + e.reason + ").";
          },
      },
      error);
}

}  // namespace tesselin::ostrel_host
