#include "ostrel_home/host_runtime_location.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/platform_names.h"
#include "platform/poisonable_mutex.h"
#include "support/check.h"
#include "support/digest.h"
#include "support/json_reader.h"

namespace tesselin::ostrel_home {
namespace {

namespace fs = std::filesystem;

// Both files are small; the bounds only keep a broken or hostile file from filling memory.
constexpr std::uint64_t kMaxReceiptBytes = 1 << 20;
constexpr std::uint64_t kMaxHostScriptBytes = 64 << 20;

std::string another_machine_text() {
  return "This Tesselin carries an Ostrel host runtime for another machine (" +
         std::string(platform::kRuntimePlatform) + " needed). Reinstall the app.";
}

support::Result<HostRuntime, std::string> missing() {
  return std::unexpected(std::string(kHostRuntimeMissing));
}

struct NodeDigestEntry {
  fs::path path;
  std::uintmax_t size = 0;
  fs::file_time_type last_write;
  std::string digest;
};

// Held for the whole hashing, so concurrent first checks wait and then find the entry.
platform::PoisonableMutex<std::optional<NodeDigestEntry>>& node_digest_cache() {
  static platform::PoisonableMutex<std::optional<NodeDigestEntry>> cache;
  return cache;
}

std::atomic<std::uint64_t> node_digest_computations{0};

// A runtime folder holds a few dozen files; the bounds only stop a walk through a folder that
// something else filled.
constexpr std::size_t kMaxRuntimeEntries = 10'000;
constexpr int kMaxRuntimeDepth = 16;

// Node loads whatever module sits where an import points, and the host reads files beside
// itself, so every file of the folder must be one the receipt pins: "host.mjs" by its own
// member (and by "/files" when listed there too), the Node executable by its member, the
// receipt itself, and every other file by "/files/<path>" with its path relative to the
// folder, "/"-separated. A link anywhere, a file the receipt does not list, one whose digest
// differs and a listed file that is not there all make the folder damaged.
bool runtime_files_match_receipt(const fs::path& folder, const nlohmann::json& receipt) {
  std::map<std::string, std::string> pinned;
  if (const auto files = receipt.find("files"); files != receipt.end()) {
    if (!files->is_object()) return false;
    for (const auto& [relative, digest] : files->items()) {
      if (!digest.is_string()) return false;
      pinned.emplace(relative, digest.get<std::string>());
    }
  }
  const std::string node = fs::path(platform::kRuntimeNodeExecutable).generic_string();
  std::set<std::string> found;
  std::size_t entries = 0;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (++entries > kMaxRuntimeEntries || walk.depth() > kMaxRuntimeDepth) return false;
    const fs::file_status status = walk->symlink_status(error);
    if (error || fs::is_symlink(status)) return false;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    const std::string relative = walk->path().lexically_relative(folder).generic_string();
    const auto pin = pinned.find(relative);
    if (pin == pinned.end()) {
      if (relative == kPinReceiptName || relative == node || relative == "host.mjs") continue;
      return false;
    }
    const auto bytes = platform::read_file_bounded(walk->path(), kMaxHostScriptBytes);
    if (!bytes || support::sha256_hex(*bytes) != pin->second) return false;
    found.insert(relative);
  }
  if (error) return false;
  return found.size() == pinned.size();
}

}  // namespace

support::Result<nlohmann::json> read_pin_receipt(const fs::path& runtime_root) {
  auto bytes = platform::read_file_bounded(runtime_root / kPinReceiptName, kMaxReceiptBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return support::parse_json_strict(*bytes);
}

std::optional<std::string> string_at_pointer(const nlohmann::json& value,
                                             std::string_view pointer) {
  TESSELIN_CHECK(pointer.starts_with('/'));
  const nlohmann::json* at = &value;
  std::string_view rest = pointer.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string key(rest.substr(0, slash));
    if (!at->is_object()) return std::nullopt;
    const auto member = at->find(key);
    if (member == at->end()) return std::nullopt;
    at = &*member;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::string> cached_node_binary_digest(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  const fs::file_time_type last_write = fs::last_write_time(path, error);
  if (error) return std::nullopt;

  // The entry is only ever replaced whole, so it stays usable after a panic elsewhere.
  auto cache = node_digest_cache().lock_taking_over();
  if (const auto& entry = *cache;
      entry && entry->path == path && entry->size == size && entry->last_write == last_write) {
    return entry->digest;
  }
  node_digest_computations.fetch_add(1, std::memory_order_relaxed);
  auto digest = support::sha256_file_hex(path);
  if (!digest) return std::nullopt;
  *cache = NodeDigestEntry{path, size, last_write, *digest};
  return std::move(*digest);
}

support::Result<void, std::string> check_node_binary_digest(
    const std::optional<std::string>& actual, std::string_view expected) {
  if (!actual) return std::unexpected(std::string(kHostRuntimeMissing));
  if (*actual != expected) return std::unexpected(std::string(kNodeRuntimeFromAnotherVersion));
  return {};
}

std::uint64_t node_digest_computations_for_testing() {
  return node_digest_computations.load(std::memory_order_relaxed);
}

support::Result<HostRuntime, std::string> locate_host_runtime(const fs::path& program_folder) {
  if (program_folder.empty()) return missing();
  const fs::path folder = program_folder / kHostRuntimeFolderName;

  // A link is refused as well as a folder: the script the digest covers must be the file
  // that is run, not whatever a link points at when the child starts.
  const fs::path host_script = folder / "host.mjs";
  if (!platform::is_plain_file(host_script)) return missing();

  const auto receipt = read_pin_receipt(folder);
  if (!receipt) return missing();

  if (string_at_pointer(*receipt, "/platform") != platform::kRuntimePlatform) {
    return std::unexpected(another_machine_text());
  }

  const auto script = platform::read_file_bounded(host_script, kMaxHostScriptBytes);
  if (!script) return missing();
  // Compared as text: a digest in another case is not this build's digest.
  if (string_at_pointer(*receipt, "/host/sha256") != support::sha256_hex(*script)) {
    return missing();
  }

  const fs::path node = folder / platform::kRuntimeNodeExecutable;
  if (!platform::is_plain_file(node)) return missing();
  if (const auto expected = string_at_pointer(*receipt, "/node/binarySha256")) {
    if (auto same = check_node_binary_digest(cached_node_binary_digest(node), *expected); !same) {
      return std::unexpected(std::move(same).error());
    }
  }
  if (!runtime_files_match_receipt(folder, *receipt)) return missing();

  std::error_code error;
  fs::path root = fs::canonical(folder, error);
  if (error) {
    return std::unexpected("Could not resolve " + folder.string() + ": " + error.message());
  }
  HostRuntime runtime{.root = root,
                      .node = root / platform::kRuntimeNodeExecutable,
                      .host_script = root / "host.mjs"};
  return runtime;
}

std::optional<fs::path> locate_ostrel_cli_shim(const HostRuntime& runtime) {
  fs::path bin = runtime.root / "bin";
  if (platform::inspect_entry(bin / "ostrel") != platform::EntryKind::regular_file) {
    return std::nullopt;
  }
  return bin;
}

}  // namespace tesselin::ostrel_home
