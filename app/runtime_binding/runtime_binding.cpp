/*
 * Gathers from the disk what a session needs to run and reports the outcome either as a binding or
 * as a summary for the setup screen. resolve_runtime_binding_at does the gathering and stops at
 * the first required piece that fails, with a kind that the other functions act on.
 * read_runtime_home_status turns both outcomes into a summary, and check_record_runtime_channel
 * compares a stored record with the channel of the resolved binding. No state is kept between
 * calls, so two calls in a row can give different answers when the disk changes.
 */
#include "runtime_binding/runtime_binding.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "ostrel_home/home_binding.h"
#include "ostrel_home/host_runtime_location.h"
#include "platform/environment.h"
#include "shell/child_environment.h"
#include "support/unicode.h"
#include "toolchain/global_pi_extensions.h"
#include "toolchain/pi_toolchain.h"

namespace tesselin::runtime_binding {
namespace fs = std::filesystem;
namespace {

// Lets each failing step return in one line; the result converts to the error side of whichever
// Result the caller returns.
std::unexpected<BindingError> stop(BindingFailure kind, std::string message) {
  return std::unexpected(BindingError{kind, std::move(message)});
}

// Paths go to the page as JSON text, which must be valid UTF-8, while a file name on disk may hold
// any bytes. The text is therefore for showing, and may not lead back to the same file.
std::string path_text(const fs::path& path) { return support::to_valid_utf8_lossy(path.string()); }

// The page takes a present user name as non-empty; a folder without a last name has none.
std::optional<std::string> user_text(const fs::path& home) {
  std::string name = support::to_valid_utf8_lossy(home_user_name(home));
  if (name.empty()) return std::nullopt;
  return name;
}

// Fills the four members that every summary carries. The status is still empty afterwards, so each
// caller must set it, directly or through failed.
RuntimeChannelInspection inspection_of(shell::RuntimeChannel channel,
                                       const fs::path& app_data_folder,
                                       std::string_view base_identifier) {
  RuntimeChannelInspection inspection;
  inspection.channel = std::string(shell::runtime_channel_name(channel));
  inspection.product_name = std::string(shell::runtime_channel_product_name(channel));
  inspection.bundle_identifier = shell::runtime_channel_identifier(channel, base_identifier);
  inspection.app_data_root = path_text(app_data_folder);
  return inspection;
}

RuntimeChannelInspection failed(RuntimeChannelInspection inspection, BindingFailure kind,
                                std::string message) {
  // Only a missing binding is "unbound", which the setup screen can tell from a broken one. All
  // other kinds, such as a missing host runtime, become "invalid" and differ only in their
  // message.
  inspection.status = kind == BindingFailure::unbound ? "unbound" : "invalid";
  inspection.message = std::move(message);
  return inspection;
}

}  // namespace

// Fails when the system cannot name the executable or when no folder can be derived from its path;
// the first gives the system's own context as the message.
support::Result<RuntimeBindingPlace, std::string> this_program_place(
    std::string_view base_identifier) {
  auto executable = platform::executable_path();
  if (!executable) return std::unexpected(executable.error().context);
  auto folder = shell::runtime_root_from_exe(*executable);
  if (!folder) return std::unexpected("the program's own path has no folder");
  return RuntimeBindingPlace{std::string(base_identifier), *folder};
}

support::Result<ResolvedRuntimeBinding, BindingError> resolve_runtime_binding_at(
    const fs::path& app_data_root, const fs::path& program_folder,
    std::string_view base_identifier) {
  // Looked up before anything is read under app_data_root, so a missing user folder is reported
  // first, even when no home is bound either.
  auto home_dir = shell::user_home_dir();
  if (!home_dir) return stop(BindingFailure::no_home_folder, std::string(kNoHomeFolder));

  auto home = ostrel_home::resolve_bound_ostrel_home(app_data_root);
  if (!home) {
    // The kind is carried over rather than folded into one, because read_runtime_home_status shows
    // the two cases as different statuses.
    const bool unbound = home.error().kind == ostrel_home::BoundHomeFailure::unbound;
    return stop(unbound ? BindingFailure::unbound : BindingFailure::home_invalid,
                std::move(home.error().message));
  }
  // The runtime must be found before the next steps, since the toolchain, the provider and the
  // command folder are all looked up with it.
  auto runtime = ostrel_home::locate_host_runtime(program_folder);
  if (!runtime) return stop(BindingFailure::host_runtime, std::move(runtime).error());

  auto toolchain = toolchain::resolve_pi_toolchain(app_data_root, *runtime);
  if (!toolchain) {
    // The toolchain answers one of two fixed sentences; its own constant tells them apart.
    const bool missing = toolchain.error() == toolchain::kPiNotInstalled;
    return stop(missing ? BindingFailure::pi_not_installed : BindingFailure::pi_toolchain,
                std::move(toolchain).error());
  }

  ResolvedRuntimeBinding resolved;
  // A failed look at the provider only means it is not there to use.
  auto anthropic = toolchain::inspect_anthropic_provider(app_data_root, *runtime);
  // The provider is optional: a failure here becomes "not installed" and the binding still
  // succeeds, whereas a failure of any earlier step ends the call.
  resolved.anthropic =
      anthropic ? std::move(*anthropic) : toolchain::AnthropicProviderStatus::not_installed();

  // A reference into resolved, so filling it in fills the value returned below.
  RuntimeChannelBinding& binding = resolved.binding;
  binding.ostrel_home = home->home_path;
  binding.home_id = home->home_id;
  binding.db_path = home->db_path;
  binding.pi_cli = toolchain->pi_cli;
  binding.node = toolchain->node;
  binding.node_bin = toolchain->node.parent_path();
  binding.home_dir = *home_dir;
  binding.ostrel_cli_bin = ostrel_home::locate_ostrel_cli_shim(*runtime);
  binding.channel = shell::RuntimeChannel::user;
  binding.product_name = std::string(shell::runtime_channel_product_name(binding.channel));
  // The base identifier is used unchanged here, while inspection_of derives its own from the
  // channel and the identifier it is given.
  binding.bundle_identifier = std::string(base_identifier);
  return resolved;
}

support::Result<ResolvedRuntimeBinding, BindingError> resolve_runtime_binding(
    const RuntimeBindingPlace& place) {
  // The user's folder is needed here to work out the application data folder;
  // resolve_runtime_binding_at looks it up again because it can also be called directly with
  // another folder.
  auto home_dir = shell::user_home_dir();
  if (!home_dir) return stop(BindingFailure::no_home_folder, std::string(kNoHomeFolder));
  return resolve_runtime_binding_at(shell::roaming_app_data_path(*home_dir, place.base_identifier),
                                    place.program_folder, place.base_identifier);
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys.
nlohmann::ordered_json inspection_to_json(const RuntimeChannelInspection& inspection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["channel"] = inspection.channel;
  out["productName"] = inspection.product_name;
  out["bundleIdentifier"] = inspection.bundle_identifier;
  out["appDataRoot"] = inspection.app_data_root;
  if (inspection.ostrel_home) out["ostrelHome"] = *inspection.ostrel_home;
  if (inspection.ostrel_user) out["ostrelUser"] = *inspection.ostrel_user;
  if (inspection.db_path) out["dbPath"] = *inspection.db_path;
  out["status"] = inspection.status;
  if (inspection.message) out["message"] = *inspection.message;
  // This tests whether the value is present, not whether it is true: a present false is written as
  // "piInstalled": false, and only an unset member is left out. The same holds for the three flags
  // below.
  if (inspection.pi_installed) out["piInstalled"] = *inspection.pi_installed;
  if (inspection.anthropic_installed) out["anthropicInstalled"] = *inspection.anthropic_installed;
  if (inspection.anthropic_updating) out["anthropicUpdating"] = *inspection.anthropic_updating;
  if (inspection.claude_bridge_borrowed) {
    out["claudeBridgeBorrowed"] = *inspection.claude_bridge_borrowed;
  }
  return out;
}

// Has three outcomes: a full binding, a home without the toolchain, which still counts as
// "validated", and a failure with its message.
RuntimeChannelInspection read_runtime_home_status(shell::RuntimeChannel channel,
                                                  const fs::path& app_data_folder,
                                                  const RuntimeBindingPlace& place) {
  auto resolved =
      resolve_runtime_binding_at(app_data_folder, place.program_folder, place.base_identifier);
  if (resolved) {
    const RuntimeChannelBinding& binding = resolved->binding;
    // On success the channel comes from the binding, not from the channel argument, which is used
    // only on the paths where resolution failed.
    RuntimeChannelInspection inspection =
        inspection_of(binding.channel, app_data_folder, binding.bundle_identifier);
    inspection.status = "validated";
    inspection.ostrel_home = path_text(binding.ostrel_home);
    inspection.ostrel_user = user_text(binding.ostrel_home);
    inspection.db_path = path_text(binding.db_path);
    // Certain at this point, since resolution stops with pi_not_installed when the toolchain is
    // missing.
    inspection.pi_installed = true;
    using Kind = toolchain::AnthropicProviderStatus::Kind;
    inspection.anthropic_installed = resolved->anthropic.kind == Kind::installed;
    // An outdated provider gives installed as false together with updating as true. When it is
    // current or missing, updating stays unset and its key is left out.
    if (resolved->anthropic.kind == Kind::outdated) inspection.anthropic_updating = true;
    if (resolved->anthropic.kind == Kind::not_installed) {
      // Without our provider the user may be relying on a global copy of the bridge; the
      // setup screen says so. Fewer entries once it is left out means it was loaded.
      const fs::path agent = toolchain::pi_agent_folder(binding.home_dir);
      // The same folder is loaded twice, the second time with the bridge package excluded. If the
      // first load gives 3 entries and the second 2, the bridge was among them; equal counts leave
      // the flag unset.
      const auto all = toolchain::load_global_pi_extension_packages(agent, std::nullopt);
      const auto without = toolchain::load_global_pi_extension_packages(
          agent, std::string(toolchain::kClaudeBridgePackage));
      if (without.entries.size() < all.entries.size()) inspection.claude_bridge_borrowed = true;
    }
    return inspection;
  }

  RuntimeChannelInspection inspection =
      inspection_of(channel, app_data_folder, place.base_identifier);
  // Compared by kind, not by message. Only the missing toolchain goes on from here; every other
  // failure ends with its own sentence.
  if (resolved.error().kind != BindingFailure::pi_not_installed) {
    return failed(std::move(inspection), resolved.error().kind,
                  std::move(resolved.error().message));
  }
  // Pi is missing, yet the setup screen still shows the home it found.
  auto home = ostrel_home::resolve_bound_ostrel_home(app_data_folder);
  // Resolution found this home a moment ago, but this is a new read from the disk and the binding
  // may have changed in between, so its failure is handled in full.
  if (!home) {
    const bool unbound = home.error().kind == ostrel_home::BoundHomeFailure::unbound;
    return failed(std::move(inspection),
                  unbound ? BindingFailure::unbound : BindingFailure::home_invalid,
                  std::move(home.error().message));
  }
  inspection.status = "validated";
  inspection.ostrel_home = path_text(home->home_path);
  inspection.ostrel_user = user_text(home->home_path);
  inspection.db_path = path_text(home->db_path);
  // This is what sets the summary apart from a complete one, as the status is "validated" in both.
  // The provider's flags stay unset because it was not looked at.
  inspection.pi_installed = false;
  return inspection;
}

// A failed identity check returns an error and no summary, and nothing is resolved; once it
// passes, later problems appear inside the summary as its status.
support::Result<RuntimeChannelInspection, std::string> inspect_runtime_channel(
    std::string_view bundle_identifier, const fs::path& app_data_folder,
    const RuntimeBindingPlace& place) {
  if (auto checked = shell::check_runtime_channel_identity(
          shell::RuntimeChannel::user, place.base_identifier, bundle_identifier, app_data_folder);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return read_runtime_home_status(shell::RuntimeChannel::user, app_data_folder, place);
}

// These names are compared with those stored in records, so changing one would make existing
// records of that channel fail the check.
std::string_view record_channel_name(shell::RuntimeChannel channel) {
  return channel == shell::RuntimeChannel::development ? "development" : "user";
}

support::Result<void, std::string> check_record_channel_name(const nlohmann::json& record,
                                                             shell::RuntimeChannel channel) {
  const std::string current(record_channel_name(channel));
  // The default covers a record that is not an object, one without the key and one whose value is
  // not a string. Such a record passes in a "user" build and is refused in a "development" build.
  std::string stored = "user";
  if (record.is_object()) {
    const auto found = record.find("runtimeChannel");
    if (found != record.end() && found->is_string()) stored = found->get<std::string>();
  }
  // An exact comparison: a stored "User" or an unknown name is refused, and the message quotes it
  // as stored.
  if (stored == current) return {};
  return std::unexpected(
      "This conversation belongs to another Tesselin build: it was made by the " + stored +
      " build, and this is the " + current + " build.");
}

// Resolves the complete binding although only its channel is used, so a record is also refused
// while no home is bound or the toolchain is missing, with that failure's message instead of the
// one about builds.
support::Result<void, std::string> check_record_runtime_channel(const nlohmann::json& record,
                                                                const RuntimeBindingPlace& place) {
  auto resolved = resolve_runtime_binding(place);
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  return check_record_channel_name(record, resolved->binding.channel);
}

}  // namespace tesselin::runtime_binding
