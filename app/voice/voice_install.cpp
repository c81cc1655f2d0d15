#include "voice/voice_install.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/https_download.h"
#include "voice/voice_component.h"

namespace tesselin::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's Cancel, for the install under way.
std::atomic<bool>& install_cancel() {
  static std::atomic<bool> cancel{false};
  return cancel;
}

auto unavailable(std::string context = {}) {
  return support::fail("voice_component_unavailable", std::move(context));
}

// Removes an entry, a link as a link; failures are ignored.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  if (platform::inspect_entry(path) == platform::EntryKind::folder) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
}

// Staging folders of installs that never finished (the program was ended mid-way): no
// install of this process runs while the claim is held, and only one program runs.
void sweep_staging_folders(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) remove_quietly(it->path());
  }
}

// Removes the staging folder unless the install published it.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    if (!published_) remove_quietly(path_);
  }
  const fs::path& path() const { return path_; }
  void published() { published_ = true; }

 private:
  fs::path path_;
  bool published_ = false;
};

// What the two files need on the voice folder's file system, and what it has.
struct Room {
  fs::path folder;
  std::uint64_t needed = 0;
  // "<needed>:<free>", as the page's sentence takes it.
  std::string text() const {
    auto free = platform::free_space(folder);
    return std::to_string(needed) + ":" + std::to_string(free ? *free : 0);
  }
};

support::Result<platform::HttpsDownloadInfo> download_artifact(
    const VoiceArtifact& artifact, const fs::path& target, std::uint32_t mode,
    const VoiceServerSettings& settings, const std::string& phase,
    const VoiceProgressSink& progress, const Room& room) {
  platform::HttpsDownloadRequest request;
  request.url = artifact.url;
  request.max_bytes = artifact.size_bytes;
  request.policy = settings.policy;
  request.authorities = settings.authorities;
  request.cancel = &install_cancel();
  // The download reports at most every tenth of a second, and the whole count at its end.
  request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> declared) {
    progress({phase, received, declared});
  };
  auto info = platform::https_download_to_file(request, target, mode);
  if (!info) {
    support::Error failed = download_error_code(info.error());
    if (failed.code == "voice_no_space") failed.context = room.text();
    return std::unexpected(std::move(failed));
  }
  return info;
}

support::Status check_artifact(const VoiceArtifact& artifact,
                               const platform::HttpsDownloadInfo& info) {
  if (info.received != artifact.size_bytes || info.sha256 != artifact.sha256) {
    return support::fail("voice_artifact_checksum_mismatch", artifact.file_name);
  }
  return {};
}

support::Status remove_current(const fs::path& current) {
  std::error_code error;
  switch (platform::inspect_entry(current)) {
    case platform::EntryKind::missing:
      return {};
    case platform::EntryKind::folder:
      fs::remove_all(current, error);
      break;
    default:
      // A link (or anything else) is removed itself; what it points at is never entered.
      fs::remove(current, error);
      break;
  }
  if (error) return unavailable(error.message());
  return {};
}

support::Status publish(const fs::path& app_data, StagingFolder& staging,
                        const VoiceManifest& manifest, const std::string& installed_at,
                        const VoiceInstallHooks& hooks) {
  const fs::path folder = voice_folder(app_data);
  const fs::path current = voice_component_dir(app_data);
  // The files were synced as they were written; their names must be too before the
  // folder is published.
  if (auto synced = platform::sync_folder(staging.path()); !synced) {
    return unavailable(synced.error().context);
  }
  // From here the component reads as not installed until the record is back.
  std::error_code ignored;
  fs::remove(voice_installed_record_path(app_data), ignored);
  fs::remove(voice_folder(app_data) / kVerifiedRecordName, ignored);
  auto removed = hooks.remove_current_for_testing ? hooks.remove_current_for_testing(current)
                                                  : remove_current(current);
  if (!removed) return removed;
  std::error_code error;
  fs::rename(staging.path(), current, error);
  if (error) return unavailable(error.message());
  staging.published();
  if (auto synced = platform::sync_folder(folder); !synced)
    return unavailable(synced.error().context);
  // Both files were hashed as they arrived and matched the manifest: a check before a run
  // need not read them again while they stay as they are now.
  if (auto noted = record_voice_digests(
          app_data, {{manifest.executable.file_name, manifest.executable.sha256},
                     {manifest.model.file_name, manifest.model.sha256}});
      !noted) {
    return noted;
  }

  VoiceInstalledRecord record;
  record.component_version = manifest.component_version;
  record.executable = {manifest.executable.file_name, manifest.executable.sha256,
                       manifest.executable.size_bytes};
  record.model_id = manifest.model_id;
  record.model = {manifest.model.file_name, manifest.model.sha256, manifest.model.size_bytes};
  record.installed_at = installed_at;
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kInstalledRecordName) + ".tmp";
  if (auto written = platform::write_file_staged(voice_installed_record_path(app_data),
                                                 installed_record_text(record), options);
      !written) {
    return unavailable(written.error().context);
  }
  return {};
}

}  // namespace

nlohmann::ordered_json progress_to_json(const VoiceInstallProgress& progress) {
  nlohmann::ordered_json value;
  value["phase"] = progress.phase;
  if (progress.received_bytes) value["receivedBytes"] = *progress.received_bytes;
  if (progress.total_bytes) value["totalBytes"] = *progress.total_bytes;
  return value;
}

support::Status install_voice_component(const fs::path& app_data,
                                        const VoiceServerSettings& settings,
                                        const std::optional<std::string>& model_id,
                                        const support::Clock& clock,
                                        const VoiceProgressSink& progress,
                                        const VoiceInstallHooks& hooks) {
  auto claim = VoiceOperationClaim::take();
  if (!claim) return std::unexpected(std::move(claim).error());
  install_cancel().store(false);

  progress({"manifest", std::nullopt, std::nullopt});
  auto text = fetch_voice_manifest(settings);
  if (!text) return std::unexpected(std::move(text).error());
  auto manifest = parse_voice_manifest(*text, kVoicePlatform, kVoiceArchitecture, model_id);
  if (!manifest) return std::unexpected(std::move(manifest).error());

  // The downloads stream into the staging folder, so it is made first; the earlier
  // installation is not touched until both files are in and checked.
  const fs::path folder = voice_folder(app_data);
  if (auto made = platform::ensure_folder_tree(folder); !made) {
    return unavailable(made.error().code + ": " + made.error().context);
  }
  if (platform::inspect_entry(folder) != platform::EntryKind::folder) {
    return unavailable(folder.string() + ": not a plain folder");
  }
  sweep_staging_folders(folder);
  // Both files are written beside the installed ones, which stay until the new ones are in.
  const Room room{folder, manifest->executable.size_bytes + manifest->model.size_bytes};
  if (auto free = platform::free_space(folder); free && *free < room.needed) {
    return support::fail("voice_no_space", room.text());
  }
  StagingFolder staging(folder / (std::string(kStagingPrefix) + voice_temp_name()));
  if (auto made = platform::ensure_private_folder(staging.path()); !made) {
    return unavailable(made.error().context);
  }
  auto executable =
      download_artifact(manifest->executable, staging.path() / manifest->executable.file_name, 0700,
                        settings, "executable", progress, room);
  if (!executable) return std::unexpected(std::move(executable).error());
  auto model = download_artifact(manifest->model, staging.path() / manifest->model.file_name, 0600,
                                 settings, "model", progress, room);
  if (!model) return std::unexpected(std::move(model).error());
  progress({"verifying", std::nullopt, std::nullopt});
  if (auto checked = check_artifact(manifest->executable, *executable); !checked) return checked;
  if (auto checked = check_artifact(manifest->model, *model); !checked) return checked;
  const std::string installed_at = support::format_rfc3339_millis(clock.now());
  if (auto published = publish(app_data, staging, *manifest, installed_at, hooks); !published) {
    return published;
  }
  progress({"ready", std::nullopt, std::nullopt});
  return {};
}

void cancel_voice_install() { install_cancel().store(true); }

support::Status remove_voice_component(const fs::path& app_data) {
  auto claim = VoiceOperationClaim::take();
  if (!claim) return std::unexpected(std::move(claim).error());
  return remove_voice_folder(app_data);
}

}  // namespace tesselin::voice
