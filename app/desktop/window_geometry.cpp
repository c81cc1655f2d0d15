#include "desktop/window_geometry.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/window_shell.h"
#include "support/json_fields.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxFileBytes = 4096;
constexpr std::string_view kSchemaVersion = "1.0.0";

constexpr std::int64_t kMaxCoordinate = 32767;
constexpr std::int64_t kMinWidth = 860;
constexpr std::int64_t kMinHeight = 620;
constexpr std::int64_t kMaxExtent = 32768;
constexpr std::int64_t kMinVisibleWidth = 120;
constexpr std::int64_t kMinVisibleHeight = 48;

void write_stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The system's own words for a failure the platform layer answered with a code. For
// "file_io" the context ends with the system's text after the path ("path: text").
std::string system_text(const support::Error& error) {
  if (error.code == "file_io") {
    const auto colon = error.context.rfind(": ");
    return colon == std::string::npos ? error.context : error.context.substr(colon + 2);
  }
  std::errc equivalent = std::errc::io_error;
  if (error.code == "file_missing" || error.code == "folder_missing") {
    equivalent = std::errc::no_such_file_or_directory;
  } else if (error.code == "file_is_link") {
    equivalent = std::errc::too_many_symbolic_link_levels;
  } else if (error.code == "file_is_folder") {
    equivalent = std::errc::is_a_directory;
  } else if (error.code == "not_a_folder") {
    equivalent = std::errc::not_a_directory;
  } else if (error.code == "file_invalid_name") {
    equivalent = std::errc::invalid_argument;
  }
  return std::make_error_code(equivalent).message();
}

bool starts_with_path(const std::string& context, const fs::path& path) {
  const std::string prefix = path.string();
  return context == prefix || context.starts_with(prefix + ": ");
}

// Neither a folder nor a link, seen without following a link.
bool is_unsafe_entry(const fs::file_status& status) {
  return fs::is_directory(status) || fs::is_symlink(status);
}

std::string geometry_text(const WindowGeometry& geometry) {
  nlohmann::json window = nlohmann::json::object();
  window["x"] = geometry.x;
  window["y"] = geometry.y;
  window["width"] = geometry.width;
  window["height"] = geometry.height;
  nlohmann::json document = nlohmann::json::object();
  document["schemaVersion"] = kSchemaVersion;
  document["window"] = std::move(window);
  // Keys in ascending byte order: "schemaVersion", "window"; "height", "width", "x", "y".
  return support::write_json_compact(document);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

bool is_plausible(const WindowGeometry& g) {
  auto within = [](std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
  };
  return within(g.x, -kMaxCoordinate, kMaxCoordinate) &&
         within(g.y, -kMaxCoordinate, kMaxCoordinate) && within(g.width, kMinWidth, kMaxExtent) &&
         within(g.height, kMinHeight, kMaxExtent);
}

// Enough of the window on this work area to grab it: its title bar not above the top,
// 120 pixels across and 48 pixels down inside.
bool is_visible_on(const WindowGeometry& g, const platform::PixelRect& area) {
  if (g.y < area.y) return false;
  const std::int64_t overlap_x =
      std::min(saturating_add(g.x, g.width), saturating_add(area.x, area.width)) -
      std::max(area.x, g.x);
  const std::int64_t inside_y =
      std::min(saturating_add(g.y, g.height), saturating_add(area.y, area.height)) - g.y;
  return overlap_x >= kMinVisibleWidth && inside_y >= kMinVisibleHeight;
}

}  // namespace

std::string_view window_geometry_fallback_name(WindowGeometryFallback fallback) {
  switch (fallback) {
    case WindowGeometryFallback::unreadable:
      return "unreadable";
    case WindowGeometryFallback::malformed:
      return "malformed";
    case WindowGeometryFallback::unsupported_schema:
      return "unsupported_schema";
    case WindowGeometryFallback::implausible_size:
      return "implausible_size";
    case WindowGeometryFallback::no_monitors_reported:
      return "no_monitors_reported";
    case WindowGeometryFallback::no_visible_monitor_overlap:
      return "no_visible_monitor_overlap";
  }
  return "unknown";
}

support::Result<std::optional<WindowGeometry>, WindowGeometryFallback> read_window_geometry(
    const fs::path& folder) {
  const fs::path file = folder / kWindowGeometryFileName;
  std::error_code ec;
  // A dangling link reads as no file at all, as a missing one does.
  if (!fs::exists(fs::status(file, ec)) || ec) return std::optional<WindowGeometry>{};

  // Refuses a link, a folder and a file over the bound without reading it.
  auto bytes = platform::read_file_bounded(file, kMaxFileBytes);
  if (!bytes) return std::unexpected(WindowGeometryFallback::unreadable);

  auto document = support::parse_json_strict(*bytes);
  if (!document || !document->is_object() || document->size() != 2 ||
      !document->contains("schemaVersion") || !document->contains("window")) {
    return std::unexpected(WindowGeometryFallback::malformed);
  }
  const nlohmann::json& version = (*document)["schemaVersion"];
  if (!version.is_string() || version.get_ref<const std::string&>() != kSchemaVersion) {
    return std::unexpected(WindowGeometryFallback::unsupported_schema);
  }
  WindowGeometry geometry;
  if (!support::read_record(
          (*document)["window"], support::UnknownKeys::refuse,
          support::required("height", geometry.height), support::required("width", geometry.width),
          support::required("x", geometry.x), support::required("y", geometry.y))) {
    return std::unexpected(WindowGeometryFallback::malformed);
  }
  return std::optional<WindowGeometry>(geometry);
}

support::Result<void, std::string> write_window_geometry(const fs::path& folder,
                                                         const WindowGeometry& geometry) {
  const auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
  std::error_code ec;
  if (const fs::file_status seen = fs::status(folder, ec); ec || !fs::exists(seen)) {
    if (auto made = platform::ensure_folder_tree(folder); !made) {
      return refuse("Could not create window geometry directory: " + system_text(made.error()));
    }
  }

  const fs::file_status folder_status = fs::symlink_status(folder, ec);
  if (ec) return refuse("Could not inspect window geometry directory: " + ec.message());
  if (!fs::is_directory(folder_status)) return refuse("Window geometry directory is unsafe.");

  const fs::path target = folder / kWindowGeometryFileName;
  if (fs::exists(fs::status(target, ec)) && !ec) {
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec) return refuse("Could not inspect window geometry target: " + ec.message());
    if (is_unsafe_entry(status))
      return refuse("Window geometry target is not a safe regular file.");
  }

  const fs::path staged = folder / kWindowGeometryStagedName;
  if (fs::exists(fs::status(staged, ec)) && !ec) {
    const fs::file_status status = fs::symlink_status(staged, ec);
    if (ec) return refuse("Could not inspect staged window geometry: " + ec.message());
    if (is_unsafe_entry(status)) return refuse("Staged window geometry path is unsafe.");
    if (!fs::remove(staged, ec) && ec) {
      return refuse("Could not clear staged window geometry: " + ec.message());
    }
  }

  // The staged writer creates the staged copy as a new file (O_EXCL, never through a
  // link), syncs it and renames it over the target, so a failed write leaves the
  // previous file whole.
  platform::StagedWriteOptions options;
  options.temporary_name = std::string(kWindowGeometryStagedName);
  auto written = platform::write_file_staged(target, geometry_text(geometry), options);
  if (written) return {};
  const support::Error& error = written.error();
  const bool about_staged = starts_with_path(error.context, staged);
  if (error.code == "file_is_link" || error.code == "file_is_folder" ||
      error.code == "file_not_regular") {
    return refuse(about_staged ? "Staged window geometry path is unsafe."
                               : "Window geometry target is not a safe regular file.");
  }
  // The staged writer names the staged file both when it cannot be created and when it
  // cannot be written; both mean nothing was staged.
  if (about_staged || error.code != "file_io") {
    return refuse("Could not stage window geometry: " + system_text(error));
  }
  return refuse("Could not publish window geometry: " + system_text(error));
}

void capture_window_geometry(platform::WindowShell& shell, WindowGeometryState& state,
                             std::string_view label) {
  // A failed query counts as "no": the frame is still worth keeping.
  const auto minimized = shell.is_minimized(label);
  const auto fullscreen = shell.is_fullscreen(label);
  if ((minimized && *minimized) || (fullscreen && *fullscreen)) return;
  const auto frame = shell.window_frame(label);
  if (!frame) return;

  {
    auto pending = state.pending.lock();
    if (!pending) return;
    **pending = WindowGeometry{frame->x, frame->y, frame->width, frame->height};
  }
  bool due = false;
  {
    auto last = state.last_record.lock();
    if (!last) return;
    const std::optional<std::chrono::steady_clock::time_point>& recorded = **last;
    due = !recorded || state.now() - *recorded >= kWindowGeometryRecordInterval;
  }
  if (due) record_window_geometry(shell, state);
}

void record_window_geometry(platform::WindowShell& shell, WindowGeometryState& state) {
  std::optional<WindowGeometry> taken;
  {
    auto pending = state.pending.lock();
    if (!pending) return;
    taken = std::exchange(**pending, std::nullopt);
  }
  if (!taken) return;
  {
    // Set before the write, so a failing write also waits out the interval.
    auto last = state.last_record.lock();
    if (last) **last = state.now();
  }
  const auto folder = shell.app_data_folder();
  if (!folder) return;
  if (auto written = write_window_geometry(*folder, *taken); !written) {
    write_stderr_line("Tesselin could not record window geometry: " + written.error() + "\n");
  }
}

void restore_window_geometry(platform::WindowShell& shell, std::string_view label,
                             const fs::path& folder) {
  std::vector<platform::PixelRect> areas;
  if (auto reported = shell.monitor_work_areas()) areas = std::move(*reported);

  auto fallback = [](WindowGeometryFallback why) {
    write_stderr_line("Tesselin opened at the default window geometry: " +
                      std::string(window_geometry_fallback_name(why)) + "\n");
  };
  const auto saved = read_window_geometry(folder);
  if (!saved) return fallback(saved.error());
  if (!saved->has_value()) return;
  const WindowGeometry& g = **saved;
  if (!is_plausible(g)) return fallback(WindowGeometryFallback::implausible_size);
  if (areas.empty()) return fallback(WindowGeometryFallback::no_monitors_reported);

  const bool visible = std::ranges::any_of(
      areas, [&](const platform::PixelRect& area) { return is_visible_on(g, area); });
  if (!visible) return fallback(WindowGeometryFallback::no_visible_monitor_overlap);
  // The size was recorded with window_frame, and set_window_size takes the same terms
  // (the shell converts to and from its content size), so a restored window does not grow
  // by its frame from one run to the next. Setter failures leave the default in place.
  (void)shell.set_window_size(label, g.width, g.height);
  (void)shell.set_window_position(label, g.x, g.y);
}

}  // namespace tesselin::desktop
