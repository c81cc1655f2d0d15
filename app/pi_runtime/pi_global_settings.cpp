#include "pi_runtime/pi_global_settings.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::pi_runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pi's own bound for a settings file (its settings are small), and how long a lock may be
// waited for: Pi holds it for one read or write of the file.
constexpr std::uint64_t kMaxSettingsBytes = 4 * 1024 * 1024;
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr auto kLockRetry = std::chrono::milliseconds(20);
// A lock older than this is one its Pi left when it died (Pi's own rule).
constexpr auto kLockStale = std::chrono::seconds(10);
// The members Pi reads the steering mode from; "queueMode" is its older name.
constexpr std::string_view kSteeringMode = "steeringMode";
constexpr std::string_view kQueueMode = "queueMode";

// The file's content as the user had it: absent, or its bytes.
struct Note {
  std::size_t holders = 0;
  // False when the file could not be read under Pi's lock: then nothing is given back.
  bool known = false;
  std::optional<std::string> bytes;
};

struct Notes {
  std::mutex mutex;
  std::map<fs::path, Note> by_file;
};

Notes& notes() {
  static Notes instance;
  return instance;
}

enum class Read { absent, read, failed };

Read read_settings(const fs::path& file, std::string& bytes) {
  if (platform::inspect_entry(file) == platform::EntryKind::missing) return Read::absent;
  auto text = platform::read_file_bounded(file, kMaxSettingsBytes);
  if (!text) return Read::failed;
  bytes = std::move(*text);
  return Read::read;
}

std::optional<nlohmann::json> parse_settings(std::string_view text) {
  // Pi drops a byte-order mark before it parses.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto parsed = support::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

nlohmann::json without_steering_mode(nlohmann::json settings) {
  settings.erase(kSteeringMode);
  settings.erase(kQueueMode);
  return settings;
}

// What the file should be now, or nothing to leave it as it is.
struct GiveBack {
  enum class Kind { leave, remove, write } kind = Kind::leave;
  std::string bytes;
};

GiveBack what_to_give_back(const std::optional<std::string>& noted,
                           const std::optional<std::string>& current) {
  if (noted == current) return {};
  const std::optional<nlohmann::json> before =
      noted ? parse_settings(*noted) : std::optional<nlohmann::json>(nlohmann::json::object());
  if (!current) {
    // Gone meanwhile: not something a steering mode did.
    return {};
  }
  auto after = parse_settings(*current);
  if (!before || !after) return {};
  if (without_steering_mode(*before) == without_steering_mode(*after)) {
    if (!noted) return {GiveBack::Kind::remove, {}};
    return {GiveBack::Kind::write, *noted};
  }
  // Something else changed too (another Pi of the user's, say): only the mode goes back.
  nlohmann::json kept = *after;
  kept.erase(kSteeringMode);
  kept.erase(kQueueMode);
  for (std::string_view key : {kSteeringMode, kQueueMode}) {
    if (const auto found = before->find(key); found != before->end()) kept[key] = *found;
  }
  return {GiveBack::Kind::write, support::write_json_pretty(kept)};
}

}  // namespace

std::unique_ptr<PiSettingsFileLock> PiSettingsFileLock::acquire(const fs::path& file,
                                                                Clock::time_point deadline) {
  const fs::path folder = fs::path(file.string() + ".lock");
  for (;;) {
    std::error_code error;
    // A lock between running programs, never kept: it need not survive a power cut.
    if (fs::create_directory(folder, error)) {
      return std::unique_ptr<PiSettingsFileLock>(new PiSettingsFileLock(folder));
    }
    if (error) return nullptr;  // the folder of the file is not there, or not ours to write
    const auto written = fs::last_write_time(folder, error);
    if (!error && fs::file_time_type::clock::now() - written > kLockStale) {
      fs::remove(folder, error);
      continue;
    }
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kLockRetry);
  }
}

PiSettingsFileLock::~PiSettingsFileLock() {
  std::error_code error;
  fs::remove(folder_, error);
}

std::shared_ptr<PiGlobalSettingsHold> PiGlobalSettingsHold::take(fs::path settings_file) {
  Notes& shared = notes();
  std::lock_guard guard(shared.mutex);
  Note& note = shared.by_file[settings_file];
  if (note.holders++ == 0) {
    note.known = false;
    note.bytes.reset();
    std::string bytes;
    // The file is read under Pi's lock, as Pi reads it; a folder that is not there yet has
    // no file to note and no lock to take.
    const Read first = read_settings(settings_file, bytes);
    if (first == Read::absent &&
        platform::inspect_entry(settings_file.parent_path()) == platform::EntryKind::missing) {
      note.known = true;
    } else if (auto lock = PiSettingsFileLock::acquire(settings_file, Clock::now() + kLockWait)) {
      switch (read_settings(settings_file, bytes)) {
        case Read::absent:
          note.known = true;
          break;
        case Read::read:
          note.known = true;
          note.bytes = std::move(bytes);
          break;
        case Read::failed:
          break;
      }
    }
  }
  return std::shared_ptr<PiGlobalSettingsHold>(new PiGlobalSettingsHold(std::move(settings_file)));
}

void PiGlobalSettingsHold::give_back() {
  Notes& shared = notes();
  std::lock_guard guard(shared.mutex);
  const auto found = shared.by_file.find(settings_file_);
  if (found == shared.by_file.end() || !found->second.known) return;
  const Note& note = found->second;
  std::string bytes;
  if (note.bytes || read_settings(settings_file_, bytes) != Read::absent) {
    auto lock = PiSettingsFileLock::acquire(settings_file_, Clock::now() + kLockWait);
    if (!lock) return;
    std::optional<std::string> current;
    switch (read_settings(settings_file_, bytes)) {
      case Read::failed:
        return;
      case Read::absent:
        break;
      case Read::read:
        current = std::move(bytes);
        break;
    }
    const GiveBack back = what_to_give_back(note.bytes, current);
    if (back.kind == GiveBack::Kind::remove) {
      std::error_code error;
      fs::remove(settings_file_, error);
    } else if (back.kind == GiveBack::Kind::write) {
      // The user's file: its bytes come back, and its mode with them.
      platform::StagedWriteOptions options;
      options.keep_target_mode = true;
      options.mode = 0644;
      (void)platform::write_file_staged(settings_file_, back.bytes, options);
    }
  }
}

PiGlobalSettingsHold::~PiGlobalSettingsHold() {
  give_back();
  Notes& shared = notes();
  std::lock_guard guard(shared.mutex);
  const auto found = shared.by_file.find(settings_file_);
  if (found != shared.by_file.end() && --found->second.holders == 0) shared.by_file.erase(found);
}

}  // namespace tesselin::pi_runtime
