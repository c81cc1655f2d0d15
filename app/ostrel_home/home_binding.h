// The home binding, the home marker and the per-home data folder that follows from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace tesselin::ostrel_home {

// In the application data folder; names the one home this application works with.
inline constexpr std::string_view kHomeBindingFileName = "runtime-home.v2.json";
inline constexpr std::string_view kHomeBindingSchemaVersion = "2.0.0";
inline constexpr std::uint64_t kHomeBindingMaxBytes = 16'384;
// Inside a home: written by the host runtime when it makes or adopts the home for us.
inline constexpr std::string_view kHomeMarkerFolderName = ".ostrel-desktop";
inline constexpr std::string_view kHomeMarkerFileName = "home.json";
inline constexpr std::string_view kHomeMarkerLine = "0.3";
inline constexpr std::uint64_t kHomeMarkerMaxBytes = 4'096;
// Under the application data folder; one folder per home id below it.
inline constexpr std::string_view kHomeDataFolderName = "homes";

inline constexpr std::string_view kUnboundSentence =
    "Tesselin is unbound. Choose an Ostrel home made for Tesselin.";

// A plain value: copy it freely.
struct BoundOstrelHome {
  // The home folder's canonical path.
  std::filesystem::path home_path;
  std::string home_id;
  std::string created_at;
  // The home folder as the caller named it, joined with "memory.db" (not checked here).
  std::filesystem::path db_path;

  bool operator==(const BoundOstrelHome&) const = default;
};

struct HomeMarker {
  std::string home_id;
  std::string created_at;
};

// A marker document: exactly "line" "0.3", "homeId" of 8 to 64 ASCII letters, digits and
// "-" not starting with "-", and a non-empty "createdAt". Anything else answers nothing.
std::optional<HomeMarker> parse_home_marker(const nlohmann::json& value);

// True for 8 to 64 ASCII letters, digits and "-", the first not "-": a plain folder name.
bool is_valid_home_id(std::string_view id);

// The home at `home_path` (as text, absolute, named by its real path) with its marker, or
// the sentence for the user. The home's own folder must not be a link, nor may the path
// pass through one: the canonical path must equal the given one component by component,
// so only a trailing or doubled "/" may differ.
support::Result<BoundOstrelHome, std::string> read_home_marker(std::string_view home_path);

// The bound home, nothing when no binding file exists (unbound), or the sentence for the
// user when the binding or the home's marker is broken. Nothing is cached: every call
// reads the binding and the marker again.
support::Result<std::optional<BoundOstrelHome>, std::string> read_home_binding(
    const std::filesystem::path& app_data_root);

// Replaces the binding with one naming `home.home_path`, through a staging file beside it,
// so a concurrent reader sees the whole old binding or the whole new one. A staging file
// left by a crashed run is removed first; a link in its place is refused. On failure
// the earlier binding is unchanged and the answer is the sentence for the user.
support::Result<void, std::string> save_home_binding(const std::filesystem::path& app_data_root,
                                                     const BoundOstrelHome& home);

// The bound home's id; nothing when unbound or when the binding cannot be read.
std::optional<std::string> current_bound_home_id(const std::filesystem::path& app_data_root);

// Callers decide by the kind, never by the words of the message.
enum class BoundHomeFailure {
  unbound,  // no binding file; the message is kUnboundSentence
  invalid,  // the binding or the marker is broken or cannot be read
};

struct BoundHomeError {
  BoundHomeFailure kind;
  std::string message;
};

support::Result<BoundOstrelHome, BoundHomeError> resolve_bound_ostrel_home(
    const std::filesystem::path& app_data_root);

// <app_data_root>/homes/<homeId> of the bound home, made one level at a time on first use
// (private folders). Each level must be a real folder; a link or anything else there is
// refused. A level that another call makes at the same moment is accepted. The answer
// on failure is the sentence for the user, the unbound sentence when no home is bound.
// The caller asks the window shell for the application data folder; a failure there is
// "Could not resolve app data directory: {e}".
support::Result<std::filesystem::path, std::string> resolve_home_data_dir(
    const std::filesystem::path& app_data_root);

}  // namespace tesselin::ostrel_home
