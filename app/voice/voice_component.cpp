/*
 * Judges what an install left on disk and guards its use. read_voice_installation turns the record
 * into paths and digests after cheap checks of names, kinds and sizes, and build_voice_status
 * wraps its answer for the page. verify_voice_digests goes further and hashes the files, except
 * those whose identity and digest still match the notes kept beside the record; lost or stale
 * notes cost a hash, not a failure. The state shared in the process is a hash counter, the last
 * temp stamp and the operation flag. remove_voice_folder does not take the claim itself, so its
 * caller has to hold one.
 */
#include "voice/voice_component.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/read_only_file.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds both JSON files read here, the installed record and the notes, at 65,536 bytes.
constexpr std::uint64_t kRecordMaxBytes = 64 * 1024;

// The standard library's to_string has no 128-bit overload, hence this loop. Digits come out
// lowest first and each goes to the front: 0x1f gives "f", then "1f". Zero would skip the loop and
// give an empty text, so it is answered apart.
std::string to_hex(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  }
  return digits;
}

// Looks up without inserting or throwing; a missing key is null. The pointer leads into `object`
// and lives no longer than it does.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A size counts only as a non-negative JSON integer.
std::optional<std::uint64_t> size_member(const nlohmann::json& object) {
  const nlohmann::json* value = member(object, "sizeBytes");
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The sign is checked before the cast, which would turn -1 into 18,446,744,073,709,551,615.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// A regular file, not a link, of exactly the recorded size.
bool installed_file_matches(const fs::path& path, std::uint64_t size) {
  // The kind has to be checked first: file_size follows links, so a link to a file of the right
  // length would pass on size alone.
  if (platform::inspect_entry(path) != platform::EntryKind::regular_file) return false;
  std::error_code error;
  const auto length = fs::file_size(path, error);
  return !error && length == size;
}

std::atomic<std::uint64_t>& files_hashed() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool file_has_digest(const fs::path& path, const std::string& expected) {
  // A SHA-256 is 32 bytes, so 64 hexadecimal digits. An empty or cut digest fails here without the
  // file being read or counted.
  if (expected.size() != 64) return false;
  files_hashed().fetch_add(1);
  support::Sha256 hash;
  // Hashes in pieces of at most 1 MiB, so a large model is not held in memory whole.
  if (!platform::read_file_chunked(path, 1 << 20,
                                   [&](std::string_view piece) { hash.update(piece); })) {
    return false;
  }
  return hash.finish_hex() == expected;
}

fs::path verified_record_path(const fs::path& app_data) {
  return voice_folder(app_data) / kVerifiedRecordName;
}

// The file's state and the digest it had in that state.
struct VerifiedState {
  std::string sha256;
  platform::FileIdentity identity;
  // Size and modification time alone are not enough, since a program can rewrite a file at the
  // same length and set that time back; doing so still moves the change time.
  bool matches(const platform::FileIdentity& now) const {
    return identity.same_file(now) && identity.size == now.size &&
           identity.modified_ns == now.modified_ns && identity.changed_ns == now.changed_ns;
  }
};
using VerifiedStates = std::map<std::string, VerifiedState>;

// What the notes say; notes that cannot be read are no notes, and the files are hashed.
VerifiedStates read_verified(const fs::path& app_data) {
  VerifiedStates states;
  auto text = platform::read_file_bounded(verified_record_path(app_data), kRecordMaxBytes);
  if (!text) return states;
  auto parsed = support::parse_json_strict(*text);
  if (!parsed || !parsed->is_object() || parsed->value("schemaVersion", "") != "1.0.0") {
    return states;
  }
  const nlohmann::json* files = member(*parsed, "files");
  if (!files || !files->is_object()) return states;
  // An entry with a missing or mistyped field is skipped by itself and the others still count. The
  // file it named is simply hashed at the next check.
  for (const auto& [name, entry] : files->items()) {
    if (!entry.is_object()) continue;
    const std::string* sha256 = string_member(entry, "sha256");
    const auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const nlohmann::json* value = member(entry, key);
      if (!value || !value->is_number_unsigned()) return std::nullopt;
      return value->get<std::uint64_t>();
    };
    const auto device = number("device"), inode = number("inode"), size = number("sizeBytes"),
               modified = number("modifiedNs"), changed = number("changedNs");
    if (!sha256 || !device || !inode || !size || !modified || !changed) continue;
    states[name] = VerifiedState{*sha256, platform::FileIdentity{.device = *device,
                                                                 .inode = *inode,
                                                                 .size = *size,
                                                                 .modified_ns = *modified,
                                                                 .changed_ns = *changed}};
  }
  return states;
}

support::Status write_verified(const fs::path& app_data, const VerifiedStates& states) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, state] : states) {
    files[name] = {{"sha256", state.sha256},
                   {"device", state.identity.device},
                   {"inode", state.identity.inode},
                   {"sizeBytes", state.identity.size},
                   {"modifiedNs", state.identity.modified_ns},
                   {"changedNs", state.identity.changed_ns}};
  }
  const nlohmann::json document = {{"schemaVersion", "1.0.0"}, {"files", std::move(files)}};
  if (auto written = platform::write_file_staged(verified_record_path(app_data),
                                                 support::write_json_compact(document));
      !written) {
    return support::fail("voice_component_unavailable", written.error().context);
  }
  return {};
}

// Guards the flag below for a moment at a time and is not held while an install runs, so a second
// caller gets its refusal at once instead of waiting.
std::mutex& operation_mutex() {
  static std::mutex mutex;
  return mutex;
}
bool& operation_held() {
  static bool held = false;
  return held;
}

}  // namespace

fs::path voice_folder(const fs::path& app_data) { return app_data / kVoiceFolderName; }
fs::path voice_component_dir(const fs::path& app_data) {
  return voice_folder(app_data) / kCurrentFolderName;
}
fs::path voice_installed_record_path(const fs::path& app_data) {
  return voice_folder(app_data) / kInstalledRecordName;
}

std::string voice_temp_name() {
  static std::mutex mutex;
  static unsigned __int128 last = 0;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 counts as 0, which the step below raises to at least 1.
  unsigned __int128 stamp = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  {
    // Two names of one process differ even when the clock has not moved between them.
    std::lock_guard lock(mutex);
    // Covers a clock that went back as well: after 500, a reading of 400 gives 501 and the next
    // one 502.
    if (stamp <= last) stamp = last + 1;
    last = stamp;
  }
  return to_hex(stamp) + "-" +
         to_hex(static_cast<unsigned __int128>(platform::current_process_id()));
}

// Takes what lies between the first dash and the next dot: "18f-4d2.wav" gives "4d2", which is
// 1234. The stamp before the dash need not be hexadecimal, just not empty. A staging folder's
// prefix has to be cut off first, because in "staging-1-2" the first dash is the prefix's own and
// "1-2" is refused.
std::optional<std::uint64_t> voice_temp_name_process(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view pid = name.substr(dash + 1);
  if (const auto dot = pid.find('.'); dot != std::string_view::npos) pid = pid.substr(0, dot);
  // Sixteen hexadecimal digits fill exactly 64 bits, so the sum below cannot overflow.
  if (pid.empty() || pid.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : pid) {
    const auto at = std::string_view("0123456789abcdef").find(c);
    if (at == std::string_view::npos) return std::nullopt;
    value = value * 16 + at;
  }
  return value;
}

// Without separators and without a leading dot, "." and ".." included, a name joined to a folder
// stays directly inside it. Plain range comparisons keep the answer independent of the locale.
bool is_valid_voice_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Platform and architecture come from the build, not from `record`, so the reader accepts this
// text only when it is asked about that same pair.
std::string installed_record_text(const VoiceInstalledRecord& record) {
  // nlohmann::json keeps object keys in ascending byte order, the record's order.
  nlohmann::json value = {
      {"architecture", std::string(kVoiceArchitecture)},
      {"component", "whisper.cpp"},
      {"componentVersion", record.component_version},
      {"executable",
       {{"fileName", record.executable.file_name},
        {"sha256", record.executable.sha256},
        {"sizeBytes", record.executable.size_bytes}}},
      {"installedAt", record.installed_at},
      {"model",
       {{"fileName", record.model.file_name},
        {"id", record.model_id},
        {"sha256", record.model.sha256},
        {"sizeBytes", record.model.size_bytes}}},
      {"platform", std::string(kVoicePlatform)},
      {"product", "Ostrel Desktop"},
      {"schemaVersion", "1.0.0"},
  };
  return support::write_json_compact(value);
}

// Goes from cheap to costly and stops at the first fault. Only a record that cannot be reached
// means not installed; once one is there, whatever is wrong with it or its files means damaged.
// The "component" key is not looked at.
VoiceInstallationRead read_voice_installation(const fs::path& app_data, std::string_view platform,
                                              std::string_view architecture) {
  const fs::path record_path = voice_installed_record_path(app_data);
  std::error_code error;
  // Following links: a record that cannot be reached at all is simply not there.
  if (!fs::exists(fs::status(record_path, error)) || error) return VoiceNotInstalled{};
  // Not following them: a record that is a link is not one the install wrote.
  auto text = platform::read_file_bounded(record_path, kRecordMaxBytes);
  if (!text) return VoiceDamaged{};
  auto parsed = support::parse_json_strict(*text, {.max_depth = 128});
  if (!parsed || !parsed->is_object()) return VoiceDamaged{};
  const nlohmann::json& record = *parsed;

  const auto equals = [&](std::string_view key, std::string_view expected) {
    const std::string* value = string_member(record, key);
    return value && *value == expected;
  };
  if (!equals("schemaVersion", "1.0.0") || !equals("product", "Ostrel Desktop") ||
      !equals("platform", platform) || !equals("architecture", architecture)) {
    return VoiceDamaged{};
  }
  const std::string* component_version = string_member(record, "componentVersion");
  const std::string* installed_at = string_member(record, "installedAt");
  const nlohmann::json* executable = member(record, "executable");
  const nlohmann::json* model = member(record, "model");
  if (!component_version || !installed_at || !executable || !executable->is_object() || !model ||
      !model->is_object()) {
    return VoiceDamaged{};
  }
  const std::string* executable_name = string_member(*executable, "fileName");
  const std::string* model_name = string_member(*model, "fileName");
  const std::string* model_id = string_member(*model, "id");
  // The names have to pass before they are joined to "current" below, or "../model.bin" would lead
  // out of the folder.
  if (!executable_name || !model_name || !model_id || !is_valid_voice_file_name(*executable_name) ||
      !is_valid_voice_file_name(*model_name)) {
    return VoiceDamaged{};
  }
  const auto executable_size = size_member(*executable);
  const auto model_size = size_member(*model);
  const fs::path current = voice_component_dir(app_data);
  if (!executable_size || !installed_file_matches(current / *executable_name, *executable_size)) {
    return VoiceDamaged{};
  }
  if (!model_size || !installed_file_matches(current / *model_name, *model_size)) {
    return VoiceDamaged{};
  }
  VoiceInstallation installation;
  installation.component_version = *component_version;
  installation.model_id = *model_id;
  installation.executable_path = current / *executable_name;
  installation.model_path = current / *model_name;
  installation.installed_at = *installed_at;
  installation.size_bytes = *executable_size + *model_size;
  // A missing digest does not make the installation damaged. The field stays empty and
  // verify_voice_digests then refuses it for its length, so such a record reads as ready but does
  // not verify.
  if (const std::string* digest = string_member(*executable, "sha256")) {
    installation.executable_sha256 = *digest;
  }
  if (const std::string* digest = string_member(*model, "sha256")) {
    installation.model_sha256 = *digest;
  }
  return installation;
}

// Checks the executable first, then the model if wanted, and fails at the first file that does not
// match. Notes gathered before such a failure are not written, so a good executable beside a bad
// model is hashed again next time.
bool verify_voice_digests(const fs::path& app_data, const VoiceInstallation& installation,
                          bool model) {
  std::vector<std::pair<fs::path, const std::string*>> wanted = {
      {installation.executable_path, &installation.executable_sha256}};
  if (model) wanted.emplace_back(installation.model_path, &installation.model_sha256);
  VerifiedStates states = read_verified(app_data);
  bool noted = false;
  for (const auto& [path, digest] : wanted) {
    if (digest->size() != 64) return false;
    // Taken before hashing, so that the second reading below can show whether the file changed in
    // between.
    auto identity = platform::identity_of_plain_file(path);
    if (!identity) return false;
    const std::string name = path.filename().string();
    const auto known = states.find(name);
    // The digest is compared too: after a new record names another one, an untouched file is still
    // hashed, because its note vouches for the old digest.
    if (known != states.end() && known->second.matches(*identity) &&
        known->second.sha256 == *digest) {
      continue;
    }
    if (!file_has_digest(path, *digest)) return false;
    // Read once more after hashing: a file that changed meanwhile is not noted as good.
    if (auto after = platform::identity_of_plain_file(path);
        after && VerifiedState{*digest, *identity}.matches(*after)) {
      states[name] = VerifiedState{*digest, *identity};
      noted = true;
    }
  }
  // A note that cannot be written costs only a hash at the next check.
  if (noted) (void)write_verified(app_data, states);
  return true;
}

// Takes the caller's digests as given and hashes nothing. The files must already be in "current",
// where their identity is read. The map starts empty, so earlier notes are replaced, not merged,
// and if one file fails the notes on disk stay as they were.
support::Status record_voice_digests(const fs::path& app_data,
                                     const std::vector<VoiceVerifiedFile>& files) {
  VerifiedStates states;
  for (const VoiceVerifiedFile& file : files) {
    auto identity =
        platform::identity_of_plain_file(voice_component_dir(app_data) / file.file_name);
    if (!identity) {
      return support::fail("voice_component_unavailable", identity.error().context);
    }
    states[file.file_name] = VerifiedState{file.sha256, *identity};
  }
  return write_verified(app_data, states);
}

std::uint64_t voice_files_hashed_for_testing() { return files_hashed().load(); }

VoiceTranscriptionStatus build_voice_status(const fs::path& app_data, std::string_view platform,
                                            std::string_view architecture,
                                            std::string_view manifest_url) {
  VoiceTranscriptionStatus status;
  const bool known_platform = platform == "windows" || platform == "macos" || platform == "linux";
  const bool known_architecture = architecture == "x64" || architecture == "aarch64";
  // An unknown name is not passed on: "haiku" with "x64" is reported as "unsupported" and "x64".
  status.platform = known_platform ? std::string(platform) : "unsupported";
  status.architecture = known_architecture ? std::string(architecture) : "unsupported";
  status.manifest_url = std::string(manifest_url);
  // Answers before the disk is touched, so an installation lying there does not matter.
  if (!known_platform || !known_architecture) {
    status.state = "unsupported";
    status.message = std::string(kUnsupportedMessage);
    return status;
  }
  auto read = read_voice_installation(app_data, platform, architecture);
  if (std::holds_alternative<VoiceNotInstalled>(read)) {
    status.state = "not_installed";
  } else if (std::holds_alternative<VoiceDamaged>(read)) {
    status.state = "damaged";
    status.message = std::string(kIncompleteMessage);
  } else {
    status.state = "ready";
    status.installation = std::get<VoiceInstallation>(std::move(read));
  }
  return status;
}

// Dropping the installation keeps the rule that it goes with "ready" only, and makes
// status_to_json leave out the version, model, size and date.
void mark_cannot_start(VoiceTranscriptionStatus& status) {
  status.state = "damaged";
  status.installation.reset();
  status.message = std::string(kCannotStartMessage);
}

// An ordered_json keeps insertion order where a plain json would sort, so the order of these
// assignments is the order the page gets.
nlohmann::ordered_json status_to_json(const VoiceTranscriptionStatus& status) {
  nlohmann::ordered_json value;
  value["state"] = status.state;
  value["platform"] = status.platform;
  value["architecture"] = status.architecture;
  value["manifestUrl"] = status.manifest_url;
  if (status.installation) {
    value["componentVersion"] = status.installation->component_version;
    value["modelId"] = status.installation->model_id;
    value["sizeBytes"] = status.installation->size_bytes;
    value["installedAt"] = status.installation->installed_at;
  }
  if (status.message) value["message"] = *status.message;
  return value;
}

bool probe_voice_executable(const fs::path& executable) {
  auto child = platform::spawn_child(platform::ChildSpec{
      .program = executable,
      .args = {"-h"},
      .environment = {},
      .working_folder = executable.parent_path(),
      .stdin_mode = platform::StreamMode::null,
      .stdout_mode = platform::StreamMode::null,
      .stderr_mode = platform::StreamMode::null,
  });
  if (!child) return false;
  const auto exit = child->wait_for(10s);
  if (!exit) {
    // Killing the group also ends processes the engine started in it; the wait afterwards collects
    // the dead child so that it does not linger as a zombie.
    child->kill_group();
    child->wait();
    return false;
  }
  // A loader that cannot run the program (a missing library, a bad image) answers 126 or
  // 127 or dies by a signal; any other exit, also a failing one, means it started.
  return !exit->signaled && exit->code != 126 && exit->code != 127;
}

// Removing what is not there succeeds, so a removal can be repeated. A dangling link counts as not
// there and is left in place.
support::Status remove_voice_folder(const fs::path& app_data) {
  const fs::path folder = voice_folder(app_data);
  std::error_code error;
  // Following links: nothing reachable there is nothing to remove.
  if (!fs::exists(fs::status(folder, error))) return {};
  if (platform::inspect_entry(folder) != platform::EntryKind::folder) {
    return support::fail("voice_component_unavailable", folder.string() + ": not a plain folder");
  }
  fs::remove_all(folder, error);
  if (error) return support::fail("voice_component_unavailable", error.message());
  // The folder's own entry lives in `app_data`, so that is the folder to sync for the removal to
  // outlast a power loss.
  if (auto synced = platform::sync_folder(app_data); !synced) {
    return support::fail("voice_component_unavailable", synced.error().context);
  }
  return {};
}

// Testing and setting the flag under one lock keeps two threads from both finding it free. The
// claim lasts as long as the returned object, or the one it is moved into.
support::Result<VoiceOperationClaim> VoiceOperationClaim::take() {
  std::lock_guard lock(operation_mutex());
  if (operation_held()) return support::fail("voice_component_busy");
  operation_held() = true;
  return VoiceOperationClaim();
}

VoiceOperationClaim::~VoiceOperationClaim() {
  // A claim that was moved from holds nothing. Without this check its destruction would free the
  // flag while the new owner is still at work.
  if (!held_) return;
  std::lock_guard lock(operation_mutex());
  operation_held() = false;
}

}  // namespace tesselin::voice
