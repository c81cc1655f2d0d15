/*
 * Answers the page's voice commands: each finds the app data folder, adds the update server's
 * settings where the network is needed, lets the voice library do the work and turns its result or
 * error into what the page gets. Status and removal hold the desktop command lock while they touch
 * the disk; catalog, install, transcription and cancel go without it, so a long download does not
 * block other commands. Install and removal both answer with a status built afresh after the
 * change, but only the status command also checks and probes the engine.
 */
#include "desktop/voice_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "desktop/app_config.h"
#include "desktop/maker_settings.h"
#include "desktop/managed_states.h"
#include "platform/window_shell.h"
#include "support/json_convert.h"
#include "support/time.h"
#include "voice/voice_component.h"
#include "voice/voice_install.h"
#include "voice/voice_manifest.h"
#include "voice/voice_transcription.h"

namespace tesselin::desktop {
namespace {

constexpr std::string_view kVoiceProgressEvent = "voice-transcription-progress";

// The voice manifest is on the maker's update server, signed with the maker's key.
support::Result<voice::VoiceServerSettings, std::string> voice_server_settings(
    const std::filesystem::path& app_data) {
  auto update = effective_update_settings(app_data);
  if (!update) return std::unexpected(std::move(update).error());
  voice::VoiceServerSettings settings;
  // With no server the address stays empty, since adding the path regardless would leave a bare
  // path that passes for an address.
  if (!update->server.empty())
    settings.manifest_url = update->server + std::string(voice::kManifestPath);
  settings.public_key = update->public_key;
  settings.authorities = update->authorities;
  settings.policy = update->download_policy;
  return settings;
}

// The manifest address the status shows: none when the settings cannot be read.
std::string manifest_url_of(const std::filesystem::path& app_data) {
  auto settings = voice_server_settings(app_data);
  return settings ? settings->manifest_url : std::string();
}

// Unreadable update settings do not fail the status; they only leave its manifest address empty.
voice::VoiceTranscriptionStatus status_of(const std::filesystem::path& app_data) {
  return voice::build_voice_status(app_data, voice::kVoicePlatform, voice::kVoiceArchitecture,
                                   manifest_url_of(app_data));
}

CommandOutcome answer(const voice::VoiceTranscriptionStatus& status) {
  return support::to_plain_json(voice::status_to_json(status));
}

// Codes cross to the page as they are, with the figures some sentences give; the cause
// behind them is not the page's.
std::unexpected<std::string> code_of(const support::Error& error,
                                     const voice::VoiceServerSettings& settings = {}) {
  // A failed fetch or install passes the settings it ran with, so the text can draw on them; other
  // callers get default-constructed ones.
  return command_failure(voice::voice_error_text(error, settings));
}

// Whatever the shell's reason, the page gets this one code when the folder cannot be found.
support::Result<std::filesystem::path, std::string> voice_app_data(const CommandContext& context) {
  auto folder = context.shell.app_data_folder();
  if (!folder) return command_failure("voice_component_unavailable");
  return std::move(*folder);
}

// The recording as the page sends it: an array of numbers, each a byte.
support::Result<std::string, std::string> wav_bytes(const CommandArgs& args) {
  auto wav = args.required<nlohmann::json>("wav");
  if (!wav) return command_failure(std::move(wav).error());
  const auto invalid = [&](const std::string& what) {
    return command_failure("invalid args `wav` for command `" + std::string(args.command()) +
                           "`: " + what);
  };
  if (!wav->is_array()) return invalid(describe_type_mismatch(*wav, "a sequence"));
  std::string bytes;
  bytes.reserve(wav->size());
  for (const nlohmann::json& value : *wav) {
    // The type is tested before the value is read, because a negative number read as unsigned
    // would wrap and a string would throw. So 0 and 255 pass, while 256, -1 and 1.5 are refused,
    // and one bad element refuses the whole recording.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) {
      return invalid(describe_type_mismatch(value, "u8"));
    }
    // The cast keeps the bit pattern: 200 is stored as the byte 0xC8 even where char is signed. An
    // empty array gives an empty string, not a failure.
    bytes.push_back(static_cast<char>(value.get<std::uint64_t>()));
  }
  return bytes;
}

}  // namespace

CommandOutcome voice_transcription_status_command(CommandContext& context, const CommandArgs&) {
  // Declared outside the block so that the snapshot outlives the lock and can be checked after it
  // is let go.
  voice::VoiceTranscriptionStatus status;
  auto app_data = voice_app_data(context);
  {
    auto lock = take_desktop_command_lock(context.states);
    if (!app_data) return command_failure(std::move(app_data).error());
    status = status_of(*app_data);
  }
  // A hanging engine holds up this command for the probe's ten seconds, never the others.
  // What is probed is what was installed: a changed executable is never started.
  if (status.installation &&
      (!voice::verify_voice_digests(*app_data, *status.installation, false) ||
       !voice::probe_voice_executable(status.installation->executable_path))) {
    voice::mark_cannot_start(status);
  }
  return answer(status);
}

CommandOutcome voice_transcription_remove_command(CommandContext& context, const CommandArgs&) {
  // Held until the return, so the status in the answer is read before another command can take the
  // lock.
  auto lock = take_desktop_command_lock(context.states);
  auto app_data = voice_app_data(context);
  if (!app_data) return command_failure(std::move(app_data).error());
  if (auto removed = voice::remove_voice_component(*app_data); !removed) {
    return code_of(removed.error());
  }
  return answer(status_of(*app_data));
}

CommandOutcome voice_transcription_catalog_command(CommandContext& context, const CommandArgs&) {
  auto app_data = voice_app_data(context);
  if (!app_data) return command_failure(std::move(app_data).error());
  auto settings = voice_server_settings(*app_data);
  // The settings' own error text is dropped here; the page gets a code, as for the other voice
  // failures.
  if (!settings) return command_failure("voice_manifest_invalid");
  auto text = voice::fetch_voice_manifest(*settings);
  if (!text) return code_of(text.error(), *settings);
  auto manifest = voice::parse_voice_manifest(*text, voice::kVoicePlatform,
                                              voice::kVoiceArchitecture, std::nullopt);
  if (!manifest) return code_of(manifest.error());
  return support::to_plain_json(voice::catalog_to_json(manifest->catalog));
}

CommandOutcome voice_transcription_install_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto model_id = args.optional<std::string>("modelId");
  // This tests whether the argument could be read, not whether it was given: a missing modelId
  // goes on to the installer as an empty optional.
  if (!model_id) return command_failure(std::move(model_id).error());
  auto app_data = voice_app_data(context);
  if (!app_data) return command_failure(std::move(app_data).error());
  auto settings = voice_server_settings(*app_data);
  if (!settings) return command_failure("voice_manifest_invalid");
  platform::WindowShell& shell = context.shell;
  // The call returns only when the install has ended, so progress reaches the page as events
  // meanwhile, and a cancel has to arrive as a separate command.
  auto installed = voice::install_voice_component(
      *app_data, *settings, *model_id, support::SystemClock::instance(),
      [&shell](const voice::VoiceInstallProgress& progress) {
        shell.emit(kVoiceProgressEvent, support::to_plain_json(voice::progress_to_json(progress)));
      });
  if (!installed) return code_of(installed.error(), *settings);
  return answer(status_of(*app_data));
}

// Takes no lock and names no install; the answer is null whether or not one was running.
CommandOutcome cancel_voice_install_command(CommandContext&, const CommandArgs&) {
  voice::cancel_voice_install();
  return nullptr;
}

CommandOutcome voice_transcription_transcribe_command(CommandContext& context,
                                                      const CommandArgs& args) {
  // Arguments are checked before the folder is looked up, so a malformed recording is reported as
  // such even when the folder is unavailable.
  auto wav = wav_bytes(args);
  if (!wav) return command_failure(std::move(wav).error());
  auto language = args.optional<std::string>("language");
  if (!language) return command_failure(std::move(language).error());
  auto app_data = voice_app_data(context);
  if (!app_data) return command_failure(std::move(app_data).error());
  auto result = voice::transcribe_voice(*app_data, *wav, *language);
  if (!result) return code_of(result.error());
  return support::to_plain_json(voice::result_to_json(*result));
}

}  // namespace tesselin::desktop
