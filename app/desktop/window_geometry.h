// Window geometry: the main window reopens where the user left it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/poisonable_mutex.h"
#include "support/result.h"

namespace tesselin::platform {
class WindowShell;
}

namespace tesselin::desktop {

// The main window's outer frame in physical pixels of the virtual screen.
struct WindowGeometry {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Why a saved geometry was not applied; the name is what the error stream shows.
enum class WindowGeometryFallback {
  unreadable = 1,
  malformed = 2,
  unsupported_schema = 3,
  implausible_size = 4,
  no_monitors_reported = 5,
  no_visible_monitor_overlap = 6,
};
std::string_view window_geometry_fallback_name(WindowGeometryFallback fallback);

inline constexpr std::string_view kWindowGeometryFileName = "window-geometry.json";
inline constexpr std::string_view kWindowGeometryStagedName = "window-geometry.json.tmp";
inline constexpr std::chrono::milliseconds kWindowGeometryRecordInterval{400};

// What moving and resizing leave behind between records. The two parts have their own
// locks and are never held together.
struct WindowGeometryState {
  // The newest capture not yet recorded.
  platform::PoisonableMutex<std::optional<WindowGeometry>> pending;
  // When a record last took a pending geometry, on the monotonic clock.
  platform::PoisonableMutex<std::optional<std::chrono::steady_clock::time_point>> last_record;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// No saved geometry (nullopt), the saved one, or why the file cannot serve
// (unreadable, malformed or unsupported_schema).
support::Result<std::optional<WindowGeometry>, WindowGeometryFallback> read_window_geometry(
    const std::filesystem::path& folder);

// Replaces "window-geometry.json" in `folder` through a staged copy; a failure carries its
// text. Links in place of the folder, the file or the staged copy are never written
// through.
support::Result<void, std::string> write_window_geometry(const std::filesystem::path& folder,
                                                         const WindowGeometry& geometry);

// For a moved or resized window: keeps its frame as the pending geometry and records it
// unless a record happened less than the interval ago. A minimized or fullscreen window
// is left alone.
void capture_window_geometry(platform::WindowShell& shell, WindowGeometryState& state,
                             std::string_view label);

// Writes the pending geometry, if any, to the application data folder; run by captures
// and by every exit request. A failure is one line on the error stream.
void record_window_geometry(platform::WindowShell& shell, WindowGeometryState& state);

// Applies the saved geometry to the hidden window when it is sound and visible on a
// monitor; otherwise says on the error stream why the default geometry stays.
void restore_window_geometry(platform::WindowShell& shell, std::string_view label,
                             const std::filesystem::path& folder);

}  // namespace tesselin::desktop
