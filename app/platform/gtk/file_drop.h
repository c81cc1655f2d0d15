// Files dragged onto the window from another program: the shell takes a drag of local
// files from the web view and tells the page about it as the event kDragDropEvent, since
// WebKit hides dropped file paths from pages. Any other drag stays the web view's.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesselin::platform::gtk {

inline constexpr std::string_view kDragDropEvent = "tesselin-drag-drop";

// The largest "text/uri-list" a drag may offer and still be taken as files.
inline constexpr std::size_t kMaxDroppedUriListBytes = 4'194'304;

// The paths of a "text/uri-list" (lines apart by CR LF or LF, "#" lines are comments),
// or nothing when it is no drop of local files: it names none, is too long, or one of
// its URIs is not a file URI of this machine (no host, "localhost" or `host_name`) whose
// path is absolute and UTF-8 text the page can hold.
std::optional<std::vector<std::string>> dropped_file_paths(std::string_view uri_list,
                                                           std::string_view host_name);

enum class DragDropPhase { enter, over, leave, drop };

// The event's payload: {"type", "paths"}; the paths are empty for "leave".
nlohmann::json drag_drop_payload(DragDropPhase phase, const std::vector<std::string>& paths);

// The drag destination on a widget that already is one (the web view): a drag offering
// "text/uri-list" is asked for its list when it first moves over the widget; a list of
// local files is this target's from then on (the widget never sees that drag), anything
// else is handed to the widget's own drag handlers. `notify` runs on the main thread with
// each payload.
class FileDropTarget {
 public:
  using Notify = std::function<void(const nlohmann::json& payload)>;

  FileDropTarget(GtkWidget* widget, Notify notify);
  FileDropTarget(const FileDropTarget&) = delete;
  FileDropTarget& operator=(const FileDropTarget&) = delete;
  ~FileDropTarget();

 private:
  enum class Verdict { asking, files, not_files };
  enum Signal { kMotion, kLeave, kDrop, kDataReceived, kSignalCount };

  // Each answers whether the drag is this target's; when not, the widget's handlers get
  // the signal.
  bool motion(GdkDragContext* context, guint time);
  bool leave(GdkDragContext* context);
  bool drop(GdkDragContext* context, guint time);
  bool data_received(GdkDragContext* context, GtkSelectionData* data, guint time);
  template <typename... Args>
  void forward(Signal signal, Args... args);
  void forget();
  bool is_current(GdkDragContext* context) const { return context == context_; }

  GtkWidget* widget_;
  Notify notify_;
  // The widget's own handlers of each drag signal, connected before ours and so run
  // before ours: kept blocked, and run by emitting the signal again for a drag that is
  // not ours.
  std::vector<gulong> widget_handlers_[kSignalCount];
  bool forwarding_ = false;
  // The drag last seen over the widget (a reference held), what it was found to be, and
  // its paths once known.
  GdkDragContext* context_ = nullptr;
  Verdict verdict_ = Verdict::asking;
  std::vector<std::string> paths_;
  // The pointer is over the widget; the page was told "enter" and not yet "leave".
  bool hovering_ = false;
  bool told_enter_ = false;
  bool dropped_while_asking_ = false;
  // GTK sends "leave" just before a drop too: the page hears of the leave from an idle
  // callback, which a drop in between cancels.
  guint pending_leave_ = 0;
};

}  // namespace tesselin::platform::gtk
