/*
 * Finds the installed Pi that belongs to the runtime's pin. The pin names the install folder, the
 * receipt in that folder must repeat the pin, and the script and package folder it leads to must
 * really lie inside the folder. Faults of the runtime and faults of the install have separate
 * sentences, and the order of the checks decides which one the user sees: pin and Node come before
 * anything about the install.
 */
#include "toolchain/pi_toolchain.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/platform_names.h"
#include "support/digest.h"
#include "support/json_reader.h"
#include "support/semver.h"
#include "toolchain/install_folder.h"
#include "toolchain/pi_install.h"

namespace tesselin::toolchain {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxInstallReceiptBytes = 1 << 20;

// The value type is a parameter so that functions with different results can return the same
// sentence.
template <class T>
support::Result<T, std::string> runtime_missing() {
  return std::unexpected(std::string(ostrel_home::kHostRuntimeMissing));
}

template <class T>
support::Result<T, std::string> not_installed() {
  return std::unexpected(std::string(kPiNotInstalled));
}

// Parsing and formatting must give back the same text, which refuses "01.4.0" and "v1.4.0". The
// version becomes part of a folder name and is compared as text, so one version must have one
// spelling.
bool is_canonical_semver(const std::string& text) {
  const auto parsed = support::parse_semver(text);
  return parsed && support::format_semver(*parsed) == text;
}

// One segment of an npm name: what npm publishes, so never ".", "..", a "\" or a leading
// dot that could climb out of node_modules when the name becomes a path.
bool is_npm_name_segment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.' || segment.front() == '_') return false;
  return std::ranges::all_of(segment, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

}  // namespace

bool is_npm_package_name(std::string_view name) {
  // For "@scope/name" the slash is at 6, giving "scope" and "name". A second slash would fall into
  // the name part, where it is not an allowed character.
  if (!name.starts_with('@')) return is_npm_name_segment(name);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return is_npm_name_segment(name.substr(1, slash - 1)) &&
         is_npm_name_segment(name.substr(slash + 1));
}

// The key goes into a JSON pointer as it is, so it must not contain "/" or "~", which have a
// meaning there.
std::optional<std::string> read_pi_pin_field(const nlohmann::json& receipt, std::string_view key) {
  return ostrel_home::string_at_pointer(receipt, "/pi/" + std::string(key));
}

support::Result<PiPin, std::string> read_runtime_pin_receipt(const fs::path& runtime_root) {
  const auto receipt = ostrel_home::read_pin_receipt(runtime_root);
  if (!receipt) return runtime_missing<PiPin>();
  auto package = read_pi_pin_field(*receipt, "package");
  auto version = read_pi_pin_field(*receipt, "version");
  auto lockfile = read_pi_pin_field(*receipt, "lockfileSha256");
  if (!package || !version || !lockfile) return runtime_missing<PiPin>();
  if (!is_canonical_semver(*version)) return runtime_missing<PiPin>();
  if (!support::is_lower_hex_sha256(*lockfile)) return runtime_missing<PiPin>();
  if (!is_npm_package_name(*package)) return runtime_missing<PiPin>();
  return PiPin{std::move(*package), std::move(*version), std::move(*lockfile)};
}

fs::path pi_install_target_dir(const fs::path& app_data_root, const PiPin& pin) {
  // Version "1.10.0" with a digest starting "0123456789ab" gives "pi-1.10.0-0123456789ab". A
  // changed lockfile therefore gets a folder of its own even when the version stays.
  return app_data_root / "pi" / ("pi-" + pin.version + "-" + pin.lockfile_sha256.substr(0, 12));
}

std::optional<std::string> check_package_bin_path(std::string_view bin) {
  if (bin.empty() || bin.starts_with('/')) return std::nullopt;
  std::string_view rest = bin;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The last segment is checked as well, so "dist/" is refused for its empty end. A "." segment
    // passes, and a backslash is an ordinary character here.
    if (segment.empty() || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return std::string(bin);
}

support::Result<PiToolchain, std::string> resolve_pi_toolchain(
    const fs::path& app_data_root, const ostrel_home::HostRuntime& runtime) {
  auto pin = read_runtime_pin_receipt(runtime.root);
  if (!pin) return std::unexpected(std::move(pin.error()));

  const fs::path node = runtime.root / platform::kRuntimeNodeExecutable;
  // Node is checked before the install, so a broken runtime is not reported as a Pi that needs
  // installing.
  if (!platform::is_plain_file(node)) return runtime_missing<PiToolchain>();

  const fs::path install = pi_install_target_dir(app_data_root, *pin);
  // An install stopped half-way through its swap left the working Pi aside.
  if (platform::inspect_entry(install) == platform::EntryKind::missing) {
    // The claim is held for the restore only. While an install holds it, the swap belongs to that
    // install and nothing is moved; the receipt read below then decides the answer.
    if (auto claim = PiInstallClaim::take()) restore_interrupted_install(install);
  }
  const auto receipt_bytes =
      platform::read_file_bounded(install / "install-receipt.json", kMaxInstallReceiptBytes);
  if (!receipt_bytes) return not_installed<PiToolchain>();
  const auto receipt = support::parse_json_strict(*receipt_bytes);
  if (!receipt) return not_installed<PiToolchain>();

  // A member that is absent compares unequal to the pin, so it counts as a mismatch.
  if (string_member(*receipt, "package") != pin->package ||
      string_member(*receipt, "version") != pin->version ||
      string_member(*receipt, "lockfileSha256") != pin->lockfile_sha256) {
    return not_installed<PiToolchain>();
  }
  const auto bin_text = string_member(*receipt, "bin");
  if (!bin_text) return not_installed<PiToolchain>();
  const auto bin = check_package_bin_path(*bin_text);
  if (!bin) return not_installed<PiToolchain>();

  // A scoped package name adds two folder levels here. The pin reader has already refused names
  // that could leave node_modules.
  const fs::path package_folder = install / "node_modules" / pin->package;
  const fs::path script = package_folder / *bin;
  if (!platform::is_plain_file(script)) return not_installed<PiToolchain>();

  // Both sides are made canonical before they are compared, because the application data folder
  // may itself be reached through a link. The plain-file check above concerns the script, whereas
  // this also catches a linked folder on the way to it.
  const auto canonical_script = platform::canonical_path(script);
  const auto canonical_install = platform::canonical_path(install);
  if (!canonical_script || !canonical_install) return not_installed<PiToolchain>();
  if (!lies_within(*canonical_script, *canonical_install)) return not_installed<PiToolchain>();

  const auto canonical_node = platform::canonical_path(node);
  if (!canonical_node) return runtime_missing<PiToolchain>();

  // The package folder is confined too: a link at node_modules/<package> must not point
  // Pi's working files somewhere else.
  const auto canonical_package = platform::canonical_path(package_folder);
  if (!canonical_package || !lies_within(*canonical_package, *canonical_install)) {
    return not_installed<PiToolchain>();
  }
  // The paths handed out are the canonical ones that were checked, not the ones built from the
  // receipt.
  return PiToolchain{
      .pi_cli = *canonical_script, .node = *canonical_node, .package_folder = *canonical_package};
}

}  // namespace tesselin::toolchain
