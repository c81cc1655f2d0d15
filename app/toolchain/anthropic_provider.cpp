/*
 * Turns the runtime's pin receipt into a folder name and decides from the files on disk whether
 * the pinned provider is installed, outdated or absent. The pin is read anew on each call; its
 * digests name the folder, and the receipt inside must repeat them in full. Resolving judges that
 * one folder, while inspecting resolves first and, if that fails for the install's sake, scans the
 * install root with a looser test that leaves the digests out.
 */
#include "toolchain/anthropic_provider.h"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "toolchain/anthropic_install.h"
#include "toolchain/install_folder.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxInstallReceiptBytes = 1 << 20;
constexpr std::string_view kInstallFolderPrefix = "anthropic-";

std::unexpected<std::string> runtime_missing() {
  return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
}

std::unexpected<std::string> not_installed() {
  return std::unexpected(std::string(kClaudeModelsNotInstalled));
}

// A receipt that cannot be read, does not parse or is not an object gives nothing, so callers
// treat all three like a folder without a receipt.
std::optional<nlohmann::json> read_install_receipt(const fs::path& folder) {
  const auto bytes =
      platform::read_file_bounded(folder / "install-receipt.json", kMaxInstallReceiptBytes);
  if (!bytes) return std::nullopt;
  auto parsed = support::parse_json_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// What every Claude models install's receipt says, whatever pin it was made for.
bool is_claude_models_receipt(const nlohmann::json& receipt) {
  return string_member(receipt, "kind") == "anthropic" &&
         string_member(receipt, "entry") == kAnthropicEntry;
}

// A folder of the install root that holds a Claude models install of any pin. Links are
// never followed: a link there is not a folder the installer made.
bool holds_claude_models_install(const fs::directory_entry& entry) {
  // The name is tested first, as it costs no file access. A folder called just "anthropic-"
  // passes, since nothing is asked of the part after the prefix.
  const std::string name = entry.path().filename().string();
  if (!name.starts_with(kInstallFolderPrefix)) return false;
  if (platform::inspect_entry(entry.path()) != platform::EntryKind::folder) return false;
  const auto receipt = read_install_receipt(entry.path());
  return receipt && is_claude_models_receipt(*receipt);
}

}  // namespace

std::optional<std::string> read_anthropic_pin_field(const nlohmann::json& receipt,
                                                    std::string_view key) {
  // The key becomes part of a JSON pointer: "sourceSha256" looks up "/anthropic/sourceSha256". It
  // has to be a plain member name, as a "/" in it would reach one level deeper.
  return ostrel_home::string_at_pointer(receipt, "/anthropic/" + std::string(key));
}

support::Result<AnthropicProviderPin, std::string> read_anthropic_provider_pin(
    const fs::path& runtime_root) {
  const auto receipt = ostrel_home::read_pin_receipt(runtime_root);
  if (!receipt) return runtime_missing();
  auto source = read_anthropic_pin_field(*receipt, "sourceSha256");
  auto lockfile = read_anthropic_pin_field(*receipt, "lockfileSha256");
  auto claude_code = read_anthropic_pin_field(*receipt, "claudeCode");
  // The form matters beyond the comparison: the first twelve characters of each digest go into a
  // folder name, and 64 lowercase hex digits can hold no path separator and are long enough to
  // cut.
  if (!source || !support::is_lower_hex_sha256(*source)) return runtime_missing();
  if (!lockfile || !support::is_lower_hex_sha256(*lockfile)) return runtime_missing();
  if (!claude_code || claude_code->empty()) return runtime_missing();
  return AnthropicProviderPin{std::move(*source), std::move(*lockfile), std::move(*claude_code)};
}

fs::path anthropic_provider_install_dir(const fs::path& app_data_root,
                                        const AnthropicProviderPin& pin) {
  // A source digest of 64 b's and a lockfile digest starting 0123456789abcdef give
  // anthropic/anthropic-bbbbbbbbbbbb-0123456789ab. Twelve digits do not settle which pin a folder
  // belongs to, so resolving compares the full digests as well.
  return app_data_root / "anthropic" /
         (std::string(kInstallFolderPrefix) + pin.source_sha256.substr(0, 12) + "-" +
          pin.lockfile_sha256.substr(0, 12));
}

support::Result<AnthropicProvider, std::string> resolve_anthropic_provider(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  auto pin = read_anthropic_provider_pin(runtime.root);
  if (!pin) return std::unexpected(std::move(pin).error());
  const fs::path install = anthropic_provider_install_dir(app_data_root, *pin);
  // An install stopped half-way through its swap left the working one aside.
  if (platform::inspect_entry(install) == platform::EntryKind::missing) {
    // Holding the claim keeps the restore out of another run's swap. A claim is refused rather
    // than waited for, so a caller that already holds it, such as an install confirming its
    // result, goes on without a restore instead of blocking itself.
    if (auto claim = AnthropicInstallClaim::take()) restore_interrupted_install(install);
  }

  // Read after the restore, so a folder that was put back has to pass the same checks as any
  // other.
  const auto receipt = read_install_receipt(install);
  if (!receipt || !is_claude_models_receipt(*receipt) ||
      string_member(*receipt, "sourceSha256") != pin->source_sha256 ||
      string_member(*receipt, "lockfileSha256") != pin->lockfile_sha256) {
    return not_installed();
  }

  // Pi loads this file as code: a link would load whatever it points at.
  const fs::path entry = install / fs::path(kAnthropicEntry);
  if (!platform::is_plain_file(entry)) return not_installed();
  const auto canonical_entry = platform::canonical_path(entry);
  const auto canonical_install = platform::canonical_path(install);
  // The check above covers the last path component; this one covers the folders on the way. If
  // provider/src were a link to a place elsewhere, the canonical entry would lie outside the
  // install and be refused. Both sides are canonical, so links above the install root do no harm
  // to the comparison.
  if (!canonical_entry || !canonical_install ||
      !lies_within(*canonical_entry, *canonical_install)) {
    return not_installed();
  }
  return AnthropicProvider{.entry = *canonical_entry, .folder = *canonical_install};
}

support::Result<AnthropicProviderStatus, std::string> inspect_anthropic_provider(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  auto provider = resolve_anthropic_provider(app_data_root, runtime);
  if (provider) {
    return AnthropicProviderStatus{.kind = AnthropicProviderStatus::Kind::installed,
                                   .provider = std::move(*provider)};
  }
  // The sentence doubles as the error's kind: a bad pin is passed on as it is, and anything wrong
  // with the install leads to the scan.
  if (provider.error() != kClaudeModelsNotInstalled) return std::unexpected(provider.error());

  std::error_code error;
  fs::directory_iterator entries(app_data_root / "anthropic", error);
  // An install root that is missing or cannot be listed sets the error code instead of throwing,
  // and counts as nothing installed.
  if (error) return AnthropicProviderStatus::not_installed();
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    // A listing that fails part-way ends the scan with not installed, since a match found earlier
    // would already have returned.
    if (error) break;
    if (holds_claude_models_install(*entries)) {
      return AnthropicProviderStatus{.kind = AnthropicProviderStatus::Kind::outdated,
                                     .provider = std::nullopt};
    }
  }
  return AnthropicProviderStatus::not_installed();
}

}  // namespace tesselin::toolchain
