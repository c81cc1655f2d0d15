/*
 * Gives one Pi turn its context as a new file, with the notice and persona that belong to it, and
 * cleans up afterwards. A delivery checks the folder, then the key, then asks the host, then
 * judges and writes the block; the first step that fails sets the notice and ends the work. The
 * path is chosen before the key is judged, so the caller and the lease hold it even when nothing
 * gets written. Releasing the lease removes the file and its marker and, if a marker was found,
 * asks the host to forget the session. Notices about a missing key share one process-wide set
 * behind a lock.
 */
#include "ostrel_host/ostrel_context.h"

#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"
#include "ostrel_home/persona_names.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/poisonable_mutex.h"
#include "support/digest.h"
#include "support/json_writer.h"
#include "support/unicode.h"

namespace tesselin::ostrel_host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Must stay at eight or more, because the clock token writes eight bytes by index. Twelve bytes
// give the 24 hex digits of a file name.
constexpr std::size_t kTurnTokenBytes = 12;
// 64 << 20 is 67,108,864 bytes. The shift is done in int before it widens, so 2048 << 20 would
// already overflow.
constexpr std::uint64_t kMaxScriptBytes = 64 << 20;

// The session keys that were already told that no key is kept. Never emptied: the notice
// comes once per Pi session file for as long as the application runs.
platform::PoisonableMutex<std::set<std::string, std::less<>>>& off_notices() {
  // Built on first use, once even when threads race to get here. The set itself is reached through
  // the lock.
  static platform::PoisonableMutex<std::set<std::string, std::less<>>> set;
  return set;
}

// Adds nothing after the reason, so a closing full stop has to come with it.
std::string turn_notice(std::string_view reason) {
  return std::string(kOstrelContextTurnNotice) + " " + std::string(reason);
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Plain char may be signed: without the cast a byte such as 0xf0 would be negative and index
    // before the digits. 0x4b gives "4b".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// The system's own words from a platform error, without the path it puts in front.
std::string system_text(const support::Error& error, const fs::path& path) {
  // For the path "/d/t.md" the context "/d/t.md: File exists" becomes "File exists". A context
  // about another path is kept whole, and an empty one gives way to the code.
  const std::string prefix = path.string() + ": ";
  if (error.context.starts_with(prefix)) return error.context.substr(prefix.size());
  return error.context.empty() ? error.code : error.context;
}

// The words of a failed inspection, which the platform answers only as a kind.
std::string inspection_failure_text(const fs::path& path) {
  std::error_code ec;
  // Looks again just for the error code. The entry may have changed since the first look, so this
  // one can succeed and needs words of its own.
  static_cast<void>(fs::symlink_status(path, ec));
  return ec ? ec.message() : std::string("the entry changed while it was inspected");
}

// Nothing when the folder is a real folder (made when missing), else the folder problem.
std::optional<std::string> prepare_context_folder(const fs::path& folder) {
  if (auto made = platform::ensure_folder_tree(folder); !made) {
    // Something other than a folder at the last level is judged by the inspection below.
    const std::string& code = made.error().code;
    // Both halves count: the same codes about a parent folder carry another path as context, and
    // those are reported straight away.
    const bool occupied = (code == "file_is_link" || code == "not_a_folder") &&
                          made.error().context == folder.string();
    if (!occupied) return system_text(made.error(), folder);
  }
  // Also runs after a successful call above, so the verdict rests on the entry itself. A link to a
  // real folder ends in the default case and is refused.
  switch (platform::inspect_entry(folder)) {
    case platform::EntryKind::folder:
      return std::nullopt;
    case platform::EntryKind::error:
      return inspection_failure_text(folder);
    default:
      return std::string("it is not a folder");
  }
}

// The block of a "delta" or "full" answer, or nothing when the answer cannot be used.
std::optional<std::string> usable_block(const json& answer) {
  // The type is tested before get_ref, which throws on a value of another type. The comparison is
  // case-sensitive, so "Full" is not usable.
  const auto kind = answer.find("kind");
  if (kind == answer.end() || !kind->is_string()) return std::nullopt;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text != "delta" && kind_text != "full") return std::nullopt;
  const auto block = answer.find("block");
  if (block == answer.end() || !block->is_string()) return std::nullopt;
  const auto& text = block->get_ref<const std::string&>();
  // Trimming serves the test for emptiness; the block is returned untrimmed, so "\n D\n" is
  // written with its line feeds.
  if (support::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// Asked before usable_block, which would take "nothing" for an unreadable answer.
bool answers_nothing(const json& answer) {
  const auto kind = answer.find("kind");
  return kind != answer.end() && kind->is_string() && *kind == "nothing";
}

// Gives the off notice unless this session key already had it. A set left poisoned by a
// panic is not trusted to know, so the notice stays.
bool first_off_notice_for(std::string_view session_key) {
  auto guard = off_notices().lock();
  if (!guard) return true;
  // Lookup and insertion are one call under one lock, so two threads with the same key cannot both
  // be told they are first.
  return (*guard)->emplace(session_key).second;
}

}  // namespace

std::string ostrel_turn_token_from_clock(std::chrono::system_clock::time_point now) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A 64-bit count of nanoseconds fills the low eight of the twelve bytes.
  const std::uint64_t value = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
  // The last four bytes stay zero, so a clock token ends in eight zero digits.
  std::string bytes(kTurnTokenBytes, '\0');
  for (std::size_t i = 0; i < sizeof(value); ++i) {
    // Shifting puts the lowest byte first whatever the machine's byte order: 0x0102030405060708
    // starts the token with "0807".
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return lower_hex(bytes);
}

std::string make_ostrel_turn_token() {
  if (auto bytes = platform::random_bytes(kTurnTokenBytes)) return lower_hex(*bytes);
  return ostrel_turn_token_from_clock(std::chrono::system_clock::now());
}

// Keeps the addresses of the state and config but its own copy of the root path, so the HostAccess
// passed in may be a temporary.
OstrelContextLease::OstrelContextLease(const HostAccess& host, std::string session_key,
                                       std::optional<fs::path> context_file)
    : state_(&host.state),
      config_(&host.config),
      app_data_root_(host.app_data_root),
      session_key_(std::move(session_key)),
      context_file_(std::move(context_file)) {}

// The path is exchanged, not just moved: a moved-from optional still holds a value, and the
// source's destructor would then act on it.
OstrelContextLease::OstrelContextLease(OstrelContextLease&& other) noexcept
    : state_(other.state_),
      config_(other.config_),
      app_data_root_(std::move(other.app_data_root_)),
      session_key_(std::move(other.session_key_)),
      context_file_(std::exchange(other.context_file_, std::nullopt)) {}

OstrelContextLease& OstrelContextLease::operator=(OstrelContextLease&& other) noexcept {
  if (this != &other) {
    // What this lease held goes first, or its file would be left behind with no owner. The check
    // above keeps self-assignment from deleting the lease's own file.
    release();
    state_ = other.state_;
    config_ = other.config_;
    app_data_root_ = std::move(other.app_data_root_);
    session_key_ = std::move(other.session_key_);
    context_file_ = std::exchange(other.context_file_, std::nullopt);
  }
  return *this;
}

OstrelContextLease::~OstrelContextLease() { release(); }

void OstrelContextLease::release() noexcept {
  // Taken out before any work, so a second call finds nothing and returns.
  const std::optional<fs::path> file = std::exchange(context_file_, std::nullopt);
  if (!file) return;
  fs::path marker = *file;
  // Appends to the file name without a separator: "turn-ab.md" becomes "turn-ab.md.compacted".
  marker += std::string(kOstrelContextMarkerSuffix);
  // Must come before the removals below, which destroy the evidence. An entry of any kind counts
  // as the marker, while a failed look counts as no compaction.
  const platform::EntryKind kind = platform::inspect_entry(marker);
  const bool compacted = kind != platform::EntryKind::missing && kind != platform::EntryKind::error;
  std::error_code ignored;
  // A missing file is no error here, which suits turns that wrote nothing. A link is removed
  // itself, not its target.
  fs::remove(*file, ignored);
  fs::remove(marker, ignored);
  if (compacted && state_ != nullptr && config_ != nullptr) {
    try {
      static_cast<void>(
          forget_ostrel_context(HostAccess{*state_, *config_, app_data_root_}, session_key_));
    } catch (...) {
      // Forgetting is best-effort, and a destructor must not throw.
    }
  }
}

OstrelContextDelivery deliver_ostrel_context(const HostAccess& host,
                                             const OpenRouterKeyReader& read_key,
                                             std::string_view session_key, std::string_view prompt,
                                             std::string_view journey_id) {
  OstrelContextDelivery delivery;
  bool off_notice = false;

  const auto home_data = ostrel_home::resolve_home_data_dir(host.app_data_root);

  std::optional<std::string> key;
  std::optional<std::string> key_problem;
  // The reader runs even if the folder turns out unusable; its failure is held back because the
  // folder's problem is told first.
  if (auto read = read_key(); read) {
    key = std::move(*read);
  } else {
    key_problem = "the OpenRouter key could not be read (" + read.error() + ").";
  }

  std::optional<std::string> folder_problem;
  fs::path folder;
  if (!home_data) {
    folder_problem = home_data.error();
  } else {
    folder = *home_data / kOstrelContextFolderName;
    folder_problem = prepare_context_folder(folder);
  }

  // Runs every step after the folder is prepared; a return ends the delivery there.
  [&] {
    if (folder_problem) {
      delivery.notice = turn_notice("its folder could not be prepared (" + *folder_problem + ").");
      return;
    }
    const fs::path file = folder / ("turn-" + make_ostrel_turn_token() + ".md");
    delivery.context_file = file;
    if (key_problem) {
      delivery.notice = turn_notice(*key_problem);
      return;
    }
    // Trimmed just for this test. The key goes to the host as it was kept, outer spaces included.
    if (!key || support::trim_white_space(*key).empty()) {
      delivery.notice = std::string(kOstrelContextOffNotice);
      // Only flagged here; the set of told sessions is consulted once, at the end.
      off_notice = true;
      return;
    }

    const json params = {{"apiKey", *key},
                         {"request",
                          {{"journeyId", std::string(journey_id)},
                           {"prompt", std::string(prompt)},
                           {"sessionId", std::string(session_key)}}}};
    auto answered = call_ostrel_host_on_bound_home(host, "deliverOstrelContext", params);
    // The key is not needed past the request.
    key.reset();

    // Held in locals until the write succeeds, so an oversized block or a failed write leaves the
    // delivery without a persona.
    std::optional<std::string> persona;
    std::optional<std::string> persona_name;
    bool persona_cleared = false;
    [&] {
      if (!answered) {
        delivery.notice = turn_notice(answered.error());
        return;
      }
      // Anything but an object becomes an empty one, which has no kind and so ends as an
      // unreadable answer.
      const json answer = answered->is_object() ? std::move(*answered) : json::object();
      if (const auto member = answer.find("persona"); member != answer.end()) {
        // A valid key sets the persona and null clears it. Any other value, such as "Guide" or 5,
        // does neither, and the block is still used.
        if (member->is_string() &&
            ostrel_home::is_persona_key(member->get_ref<const std::string&>())) {
          persona = member->get<std::string>();
          const auto name = answer.find("personaName");
          if (name != answer.end() && name->is_string()) {
            persona_name = ostrel_home::normalize_persona_name(name->get_ref<const std::string&>());
          }
        } else if (member->is_null()) {
          persona_cleared = true;
        }
      }
      // Ends without a notice and drops whatever persona the answer carried.
      if (answers_nothing(answer)) return;
      const auto block = usable_block(answer);
      if (!block) {
        delivery.notice = turn_notice("the Ostrel host's answer could not be read.");
        return;
      }
      // Counts bytes, not characters; a block of exactly 1,048,576 bytes passes.
      if (block->size() > kOstrelContextBlockLimit) {
        delivery.notice = turn_notice("the block exceeded " +
                                      std::to_string(kOstrelContextBlockLimit) + " bytes.");
        return;
      }
      if (auto written = write_ostrel_context_file(file, *block); !written) {
        delivery.notice = turn_notice("it could not be written (" + written.error().message + ").");
        return;
      }
      delivery.persona = std::move(persona);
      delivery.persona_name = std::move(persona_name);
      delivery.persona_cleared = persona_cleared;
    }();

    // Without a usable name, nothing is passed on, which removes a name recorded earlier for this
    // persona. Failures here stay silent, since the turn has its context.
    if (delivery.persona) {
      if (auto names_folder = ostrel_home::resolve_home_data_dir(host.app_data_root)) {
        static_cast<void>(ostrel_home::remember_persona_name(
            *names_folder, *delivery.persona,
            delivery.persona_name ? std::optional<std::string_view>(*delivery.persona_name)
                                  : std::nullopt));
      }
    }
  }();

  // Made even when no file was written; with no path at all, the lease does nothing.
  delivery.lease = OstrelContextLease(host, std::string(session_key), delivery.context_file);
  // The flag is tested first, so other outcomes never mark the session as told.
  if (off_notice && !first_off_notice_for(session_key)) delivery.notice.reset();
  return delivery;
}

support::Result<fs::path, std::string> locate_ostrel_context_script(const fs::path& runtime_dir) {
  const auto missing = [] {
    return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
  };
  const auto receipt = ostrel_home::read_pin_receipt(runtime_dir);
  if (!receipt) return missing();
  const auto pinned = ostrel_home::string_at_pointer(*receipt, "/ostrelContext/sha256");
  if (!pinned) return missing();
  const fs::path script = runtime_dir / kOstrelContextScriptName;
  // The whole script is read because the digest covers all its bytes. A failed read is answered
  // like a missing runtime.
  const auto bytes = platform::read_file_bounded(script, kMaxScriptBytes);
  if (!bytes) return missing();
  // Compared as text: a pin in another case or form never matches.
  if (support::sha256_hex(*bytes) != *pinned) return missing();
  return script;
}

namespace {

// The ordered type keeps members in the order they are added; plain json would sort them by name.
nlohmann::ordered_json header_start(std::string_view journey_id) {
  nlohmann::ordered_json line;
  line["type"] = "ostrel_context";
  line["schemaVersion"] = "0.1.0";
  line["mode"] = "ostrel";
  line["journeyId"] = std::string(journey_id);
  return line;
}

}  // namespace

std::string build_ostrel_context_header(std::string_view journey_id, std::string_view persona,
                                        std::optional<std::string_view> persona_name) {
  auto line = header_start(journey_id);
  line["persona"] = std::string(persona);
  // An absent name leaves the member out instead of writing null.
  if (persona_name) line["personaName"] = std::string(*persona_name);
  return support::write_json_compact(line) + "\n";
}

std::string build_ostrel_context_header_without_persona(std::string_view journey_id) {
  auto line = header_start(journey_id);
  // Written as an explicit null, so the member is present in the line.
  line["persona"] = nullptr;
  return support::write_json_compact(line) + "\n";
}

support::Result<void, OstrelContextWriteError> write_ostrel_context_file(const fs::path& path,
                                                                         std::string_view bytes) {
  auto written = platform::write_new_file(path, bytes);
  if (!written) {
    return std::unexpected(OstrelContextWriteError{
        .message = system_text(written.error().error, path), .created = written.error().created});
  }
  return {};
}

support::Result<void, std::string> forget_ostrel_context(const HostAccess& host,
                                                         std::string_view session_key) {
  const json params = {{"request", {{"sessionId", std::string(session_key)}}}};
  // Only success or failure matters; the content of the answer is not looked at.
  auto answered = call_ostrel_host_on_bound_home(host, "forgetOstrelContext", params);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return {};
}

}  // namespace tesselin::ostrel_host
