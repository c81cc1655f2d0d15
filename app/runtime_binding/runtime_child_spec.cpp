/*
 * Turns a resolved binding into the command, environment and PATH of a child process.
 * runtime_channel_command picks the program and hands the new spec to apply_runtime_channel_env,
 * which takes its PATH from runtime_path_value; that in turn joins the merged result of
 * runtime_path_list. A refusal at any step travels back up as a sentence, so no partly prepared
 * command is returned. The version folders are read from disk on each call, and nothing is kept
 * between calls.
 */
#include "runtime_binding/runtime_child_spec.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/platform_names.h"
#include "shell/child_environment.h"
#include "support/semver.h"
#include "support/unicode.h"

namespace tesselin::runtime_binding {
namespace fs = std::filesystem;
namespace {

// A folder itself, not a link to one.
bool is_real_folder(const fs::path& path) {
  // symlink_status looks at the entry itself; status would follow a link and report its target as
  // a folder.
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory && !error;
}

// "a/b/" and "a/b" name the same folder; the root keeps its separator.
std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Each version is kept beside its bin folder until the sort is done, because the order depends on
// the parsed version and not on the text of the name.
std::vector<fs::path> node_version_bin_folders(const fs::path& root, const fs::path& suffix) {
  struct Candidate {
    support::SemVer version;
    fs::path bin;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) return {};
  // increment reports a failure through error where ++ would throw. A failure part way ends the
  // walk and keeps the folders found so far.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& entry = it->path();
    if (!is_real_folder(entry)) continue;
    const std::string name = entry.filename().string();
    // File names here are arbitrary bytes, so ones that are not valid text are dropped before
    // parsing.
    if (!support::is_valid_utf8(name)) continue;
    // "vv20.1.0" is parsed from its "20"; "default" has nothing to strip and fails to parse; a
    // name made only of "v"s has nothing left and is skipped.
    const auto digits = name.find_first_not_of('v');
    if (digits == std::string::npos) continue;
    auto version = support::parse_semver(std::string_view(name).substr(digits));
    if (!version) continue;
    fs::path bin = entry / suffix;
    if (!is_real_folder(bin)) continue;
    candidates.push_back({std::move(*version), std::move(bin)});
  }
  // Above zero puts the larger version first. Build metadata counts, so 1.0.0+b comes before
  // 1.0.0+a; equal versions such as v20.1.0 and vv20.1.0 keep the order in which the directory
  // listed them.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return support::compare_with_build(a.version, b.version) > 0;
  });
  std::vector<fs::path> folders;
  folders.reserve(candidates.size());
  for (auto& candidate : candidates) folders.push_back(std::move(candidate.bin));
  return folders;
}

// Earlier folders win when a command is looked up, so the binding's own runtime comes before
// anything installed by the user or the system. Apart from the version folders, entries are added
// here without checking that they exist.
std::vector<fs::path> runtime_path_list(const RuntimeChannelBinding& binding) {
  const fs::path& home = binding.home_dir;
  std::vector<fs::path> list;
  if (binding.ostrel_cli_bin) list.push_back(*binding.ostrel_cli_bin);
  list.push_back(binding.node_bin);
  // Usually the same folder as node_bin. Being next to each other, the two become one when
  // adjacent duplicates are merged.
  list.push_back(binding.node.parent_path());
  for (std::string_view relative :
       {".pi/agent/bin", ".local/bin", ".volta/bin", ".asdf/shims", ".mise/shims",
        ".local/share/mise/shims", ".pyenv/shims", ".pyenv/bin"}) {
    list.push_back(home / relative);
  }
  // The system's own folders. Homebrew on Linux lives in its own prefix rather than
  // macOS's /opt/homebrew, so that is the folder listed in its place.
  for (std::string_view folder : {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin",
                                  "/bin", "/usr/sbin", "/sbin"}) {
    list.emplace_back(folder);
  }
  list.push_back(home / ".cargo/bin");
  // The roots differ in layout: nvm has bin directly in the version folder, fnm one level down
  // under installation.
  for (const auto& [root, suffix] :
       {std::pair{".nvm/versions/node", "bin"}, std::pair{".fnm/node-versions", "installation/bin"},
        std::pair{".local/share/fnm/node-versions", "installation/bin"}}) {
    for (auto& folder : node_version_bin_folders(home / root, suffix)) {
      list.push_back(std::move(folder));
    }
  }
  for (auto& folder : shell::home_tool_path_list(home)) list.push_back(std::move(folder));
  // The Windows system folders have no counterpart to add here: this system's own tool
  // folders are already listed above.
  return list;
}

// Path comparison already ignores doubled separators, but a trailing one adds an empty last
// component, so "/a/b/" and "/a/b" would differ if it were not stripped first.
bool same_path_entry(const fs::path& a, const fs::path& b) {
  return fs::path(without_trailing_separators(a.string())) ==
         fs::path(without_trailing_separators(b.string()));
}

std::vector<fs::path> merge_adjacent_duplicates(std::vector<fs::path> entries) {
  std::vector<fs::path> merged;
  merged.reserve(entries.size());
  for (auto& entry : entries) {
    // Compares with the last entry kept, so a run of any length shrinks to its first spelling:
    // "/a", "/a/", "/b", "/a" gives "/a", "/b", "/a".
    if (!merged.empty() && same_path_entry(merged.back(), entry)) continue;
    merged.push_back(std::move(entry));
  }
  return merged;
}

support::Result<std::string, std::string> runtime_path_value(const RuntimeChannelBinding& binding) {
  std::string value;
  for (const auto& entry : merge_adjacent_duplicates(runtime_path_list(binding))) {
    const std::string text = entry.string();
    if (text.find(platform::kPathListSeparator) != std::string::npos) {
      // The folder's name may not be valid UTF-8, so it is converted for the sentence.
      return std::unexpected("Tesselin cannot start the program: the folder " +
                             support::to_valid_utf8_lossy(text) +
                             " has a \":\" in its name, which a PATH cannot hold.");
    }
    if (!value.empty()) value += platform::kPathListSeparator;
    value += text;
  }
  return value;
}

support::Result<void, std::string> apply_runtime_channel_env(const RuntimeChannelBinding& binding,
                                                             platform::ChildSpec& child) {
  // Worked out before child is touched, so a refusal leaves the caller's spec as it was.
  auto path = runtime_path_value(binding);
  if (!path) return std::unexpected(std::move(path).error());

  // Inherited first, in this program's order, then what the caller already set.
  std::vector<std::pair<std::string, std::string>> variables = platform::environment_snapshot();
  for (const auto& entry : child.environment) {
    // Only the first "=" divides: "A=b=c" is name A with value "b=c". An entry without one is
    // taken as a name with an empty value.
    const auto equals = entry.find('=');
    std::string name = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    auto same = std::find_if(variables.begin(), variables.end(),
                             [&](const auto& variable) { return variable.first == name; });
    if (same != variables.end()) {
      same->second = std::move(value);
    } else {
      variables.emplace_back(std::move(name), std::move(value));
    }
  }

  const std::string home = binding.ostrel_home.string();
  const std::map<std::string, std::string> set = {
      {"OSTREL_HOME", home},
      {"OSTREL_USER", home_user_name(binding.ostrel_home)},
      {"DB_PATH", binding.db_path.string()},
      {"PATH", *path},
  };
  // Runs after the caller's entries were merged in, so a PATH or PYTHONPATH set by the caller is
  // dropped just like an inherited one. Removing the names about to be set also keeps them from
  // appearing twice.
  std::erase_if(variables, [&](const auto& variable) {
    return set.contains(variable.first) ||
           std::ranges::find(kRemovedRuntimeVariables, variable.first) !=
               std::end(kRemovedRuntimeVariables);
  });

  // The old entries were copied into variables above, so the list can be rebuilt from nothing.
  child.environment.clear();
  child.environment.reserve(variables.size() + set.size());
  for (const auto& [name, value] : variables) child.environment.push_back(name + "=" + value);
  for (const auto& [name, value] : set) child.environment.push_back(name + "=" + value);
  child.working_folder = binding.ostrel_home;
  return {};
}

support::Result<platform::ChildSpec, std::string> runtime_channel_command(
    const RuntimeChannelBinding& binding, std::string_view program) {
  if (program == "uv") {
    return std::unexpected(std::string(
        "Tesselin never runs the Python Ostrel; this Ostrel operation is not available in it "
        "yet."));
  }
  // The name is compared exactly, so "PI" and an empty name are refused as well.
  if (program != "pi") {
    return std::unexpected("Runtime channel rejects unsupported program " + std::string(program) +
                           ".");
  }
  platform::ChildSpec child;
  child.program = binding.node;
  // Node takes its first argument as the script to run, so this has to stay ahead of whatever the
  // caller appends.
  child.args.push_back(binding.pi_cli.string());
  auto applied = apply_runtime_channel_env(binding, child);
  if (!applied) return std::unexpected(std::move(applied).error());
  return child;
}

}  // namespace tesselin::runtime_binding
