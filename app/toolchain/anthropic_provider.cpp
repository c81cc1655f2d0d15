#include "toolchain/anthropic_provider.h"

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "toolchain/install_folder.h"

namespace tesselin::toolchain {

namespace fs = std::filesystem;

support::Result<AnthropicProviderStatus, std::string> inspect_anthropic_provider(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  const auto receipt = ostrel_home::read_pin_receipt(runtime.root);
  if (!receipt) return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));

  // A build that pins no provider has none to offer.
  const auto source = ostrel_home::string_at_pointer(*receipt, "/anthropic/sourceSha256");
  const auto lockfile = ostrel_home::string_at_pointer(*receipt, "/anthropic/lockfileSha256");
  if (!source || !lockfile || !support::is_lower_hex_sha256(*source) ||
      !support::is_lower_hex_sha256(*lockfile)) {
    return AnthropicProviderStatus::not_installed();
  }

  const fs::path install = app_data_root / "anthropic" /
                           ("anthropic-" + source->substr(0, 12) + "-" + lockfile->substr(0, 12));
  const auto bytes = platform::read_file_bounded(install / "install-receipt.json", 1 << 20);
  if (!bytes) return AnthropicProviderStatus::not_installed();
  const auto installed = support::parse_json_strict(*bytes);
  if (!installed || string_member(*installed, "sourceSha256") != *source ||
      string_member(*installed, "lockfileSha256") != *lockfile) {
    return AnthropicProviderStatus::not_installed();
  }

  const fs::path entry = install / "provider" / "src" / "index.ts";
  if (!platform::is_plain_file(entry)) return AnthropicProviderStatus::not_installed();
  const auto canonical_entry = platform::canonical_path(entry);
  const auto canonical_install = platform::canonical_path(install);
  if (!canonical_entry || !canonical_install ||
      !lies_within(*canonical_entry, *canonical_install)) {
    return AnthropicProviderStatus::not_installed();
  }
  return AnthropicProviderStatus{
      .kind = AnthropicProviderStatus::Kind::installed,
      .provider = AnthropicProvider{.entry = *canonical_entry, .folder = *canonical_install}};
}

}  // namespace tesselin::toolchain
