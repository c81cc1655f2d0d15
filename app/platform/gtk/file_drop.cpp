/*
 * Reports drags of local files over a widget as enter, over, leave and drop payloads, and hands
 * other drags back to the widget's own handlers. The constructor blocks those handlers and
 * connects its own, which call motion(), leave(), drop() or data_received() and use forward() when
 * one of these returns false. The first motion of a drag requests its URI list, and verdict_ stays
 * at asking until data_received() settles it as files or not_files. A drop can come before that
 * answer and is then completed there. forget() clears the state between drags.
 */
#include "platform/gtk/file_drop.h"

#include <utility>

#include "support/text_lines.h"

namespace tesselin::platform::gtk {
namespace {

constexpr const char* kUriListTarget = "text/uri-list";
// In the order of FileDropTarget::Signal.
constexpr const char* kSignalNames[] = {"drag-motion", "drag-leave", "drag-drop",
                                        "drag-data-received"};

// Also strips '\r', which ends the lines of a URI list sent with CRLF.
std::string_view trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// The path of one file URI of this machine, or nothing.
std::optional<std::string> local_file_path(std::string_view uri, std::string_view host_name) {
  // g_filename_from_uri reads up to a NUL: a URI holding one is not what it would read.
  if (uri.find('\0') != std::string_view::npos) return std::nullopt;
  // Copied because GLib needs a terminated string.
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(text.c_str(), &host, nullptr);
  // A URI counts as local with no host, an empty one, "localhost" or this machine's name, in any
  // letter case. An empty host_name matches nothing.
  const bool local =
      host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
      (!host_name.empty() && g_ascii_strcasecmp(host, std::string(host_name).c_str()) == 0);
  std::optional<std::string> path;
  // The page holds paths as text, and a relative one would be read against our own folder.
  if (file != nullptr && local && g_path_is_absolute(file) && g_utf8_validate(file, -1, nullptr)) {
    path = file;
  }
  // g_free() accepts null, so a URI that failed to convert needs no separate path.
  g_free(file);
  g_free(host);
  return path;
}

// Takes copy whenever the source allows it, and otherwise what the source suggests.
GdkDragAction chosen_action(GdkDragContext* context) {
  if ((gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) != 0) return GDK_ACTION_COPY;
  return gdk_drag_context_get_suggested_action(context);
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom wanted = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* node = gdk_drag_context_list_targets(context); node != nullptr; node = node->next) {
    // Atoms are interned, so equal names give equal pointers and no text is compared. The list
    // belongs to the context and is not freed here.
    if (GDK_POINTER_TO_ATOM(node->data) == wanted) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> dropped_file_paths(std::string_view uri_list,
                                                           std::string_view host_name) {
  if (uri_list.size() > kMaxDroppedUriListBytes) return std::nullopt;
  std::vector<std::string> paths;
  for (const std::string_view whole : support::split_lines(uri_list)) {
    const std::string_view line = trimmed(whole);
    if (line.empty() || line.front() == '#') continue;
    auto path = local_file_path(line, host_name);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

// A leave carries an empty array whatever paths are passed in, so "paths" is present in all
// phases.
nlohmann::json drag_drop_payload(DragDropPhase phase, const std::vector<std::string>& paths) {
  const char* type = "leave";
  switch (phase) {
    case DragDropPhase::enter:
      type = "enter";
      break;
    case DragDropPhase::over:
      type = "over";
      break;
    case DragDropPhase::leave:
      break;
    case DragDropPhase::drop:
      type = "drop";
      break;
  }
  nlohmann::json listed = nlohmann::json::array();
  if (phase != DragDropPhase::leave) {
    for (const auto& path : paths) listed.push_back(path);
  }
  // Pairs that start with a string make this an object, not an array of arrays.
  return {{"type", type}, {"paths", std::move(listed)}};
}

FileDropTarget::FileDropTarget(GtkWidget* widget, Notify notify)
    : widget_(widget), notify_(std::move(notify)) {
  constexpr auto unblocked =
      static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  // Runs before our own handlers are connected; otherwise the search would find and block those
  // too. The ids are kept for forward() and the destructor, which must undo exactly these blocks.
  for (int signal = 0; signal < kSignalCount; ++signal) {
    const guint id = g_signal_lookup(kSignalNames[signal], GTK_TYPE_WIDGET);
    for (;;) {
      // The search matches unblocked handlers, so blocking the one it found makes the next pass
      // find another, until it returns 0.
      const gulong handler =
          g_signal_handler_find(widget_, unblocked, id, 0, nullptr, nullptr, nullptr);
      if (handler == 0) break;
      g_signal_handler_block(widget_, handler);
      widget_handlers_[signal].push_back(handler);
    }
  }
  // Each handler stops the emission it handles, so a class handler of the widget runs
  // only through forward() too.
  g_signal_connect(widget_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer self) -> gboolean {
                     auto* target = static_cast<FileDropTarget*>(self);
                     // forward() emits the same signal again, which reaches this handler a second
                     // time. It has to step aside then, without stopping the emission, so that the
                     // widget's handlers get their turn.
                     if (target->forwarding_) return FALSE;
                     gboolean answer = TRUE;
                     if (!target->motion(context, time)) {
                       answer = FALSE;
                       // The last argument receives the return value of the forwarded emission,
                       // which becomes our answer to GTK.
                       target->forward(kMotion, context, x, y, time, &answer);
                     }
                     g_signal_stop_emission_by_name(widget, "drag-motion");
                     return answer;
                   }),
                   this);
  g_signal_connect(
      widget_, "drag-leave",
      G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint time, gpointer self) {
        auto* target = static_cast<FileDropTarget*>(self);
        if (target->forwarding_) return;
        if (!target->leave(context)) target->forward(kLeave, context, time);
        g_signal_stop_emission_by_name(widget, "drag-leave");
      }),
      this);
  g_signal_connect(widget_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer self) -> gboolean {
                     auto* target = static_cast<FileDropTarget*>(self);
                     if (target->forwarding_) return FALSE;
                     gboolean answer = TRUE;
                     if (!target->drop(context, time)) {
                       answer = FALSE;
                       target->forward(kDrop, context, x, y, time, &answer);
                     }
                     g_signal_stop_emission_by_name(widget, "drag-drop");
                     return answer;
                   }),
                   this);
  g_signal_connect(widget_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  GtkSelectionData* data, guint info, guint time, gpointer self) {
                     auto* target = static_cast<FileDropTarget*>(self);
                     if (target->forwarding_) return;
                     if (!target->data_received(context, data, time)) {
                       target->forward(kDataReceived, context, x, y, data, info, time);
                     }
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }),
                   this);
  // Clearing widget_ keeps the destructor from touching a widget that is already gone. forget()
  // comes first, so a leave still waiting is told.
  g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* target = static_cast<FileDropTarget*>(self);
                     target->forget();
                     target->widget_ = nullptr;
                   }),
                   this);
}

// Leaves the widget as it was found: our handlers go and the blocked ones work again. A waiting
// leave is cancelled here without being told, unlike in forget().
FileDropTarget::~FileDropTarget() {
  if (pending_leave_ != 0) g_source_remove(pending_leave_);
  pending_leave_ = 0;
  if (widget_ != nullptr) {
    g_signal_handlers_disconnect_by_data(widget_, this);
    for (const auto& handlers : widget_handlers_) {
      for (const gulong handler : handlers) g_signal_handler_unblock(widget_, handler);
    }
  }
  if (context_ != nullptr) g_object_unref(context_);
}

// Emits the signal again with the widget's own handlers unblocked for that time. forwarding_ makes
// our handlers ignore the nested emission, which would otherwise come back here without end.
template <typename... Args>
void FileDropTarget::forward(Signal signal, Args... args) {
  for (const gulong handler : widget_handlers_[signal]) g_signal_handler_unblock(widget_, handler);
  forwarding_ = true;
  g_signal_emit_by_name(widget_, kSignalNames[signal], args...);
  forwarding_ = false;
  for (const gulong handler : widget_handlers_[signal]) g_signal_handler_block(widget_, handler);
}

// Returns true when the drag is ours, false when the widget should handle it. A context not seen
// before starts a new drag: the old state is dropped and the new context referenced, so it stays
// valid for later comparison.
bool FileDropTarget::motion(GdkDragContext* context, guint time) {
  if (!is_current(context)) {
    forget();
    context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    if (!offers_uri_list(context)) {
      verdict_ = Verdict::not_files;
      return false;
    }
    verdict_ = Verdict::asking;
    hovering_ = true;
    // The answer arrives through drag-data-received. verdict_ and hovering_ are set before the
    // request because data_received() reads both.
    gtk_drag_get_data(widget_, context, gdk_atom_intern_static_string(kUriListTarget), time);
    return true;
  }
  switch (verdict_) {
    // No drag status is given while asking; data_received() sets it once the content is known.
    case Verdict::asking:
      hovering_ = true;
      return true;
    case Verdict::not_files:
      return false;
    case Verdict::files:
      break;
  }
  hovering_ = true;
  if (pending_leave_ != 0) {
    // Back over the window before the leave was told: the page never saw it leave.
    g_source_remove(pending_leave_);
    pending_leave_ = 0;
    told_enter_ = true;
  }
  // The first motion the page hears of is an enter, later ones are over. After a told leave,
  // told_enter_ is false again, so a return of the same drag starts with enter.
  notify_(drag_drop_payload(told_enter_ ? DragDropPhase::over : DragDropPhase::enter, paths_));
  told_enter_ = true;
  gdk_drag_status(context, chosen_action(context), time);
  return true;
}

// GTK sends drag-leave before drag-drop as well, so a leave cannot be told at once. It waits for
// the main loop to be idle, and a drop or a new motion cancels it in the meantime. The context and
// paths are kept, as the same drag may come back.
bool FileDropTarget::leave(GdkDragContext* context) {
  if (!is_current(context) || verdict_ == Verdict::not_files) return false;
  hovering_ = false;
  // Nothing to queue if the page was not told of an enter, or if a leave is already waiting.
  if (verdict_ != Verdict::files || !told_enter_ || pending_leave_ != 0) return true;
  pending_leave_ = g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* target = static_cast<FileDropTarget*>(self);
        // Cleared first: returning G_SOURCE_REMOVE ends this source, and a stale id must not be
        // passed to g_source_remove() later.
        target->pending_leave_ = 0;
        target->told_enter_ = false;
        target->notify_(drag_drop_payload(DragDropPhase::leave, {}));
        return G_SOURCE_REMOVE;
      },
      this);
  return true;
}

bool FileDropTarget::drop(GdkDragContext* context, guint time) {
  if (!is_current(context)) return false;
  switch (verdict_) {
    case Verdict::not_files:
      return false;
    case Verdict::asking:
      // The paths are not known yet, so the drop is noted and data_received() finishes it.
      dropped_while_asking_ = true;
      return true;
    case Verdict::files:
      break;
  }
  if (pending_leave_ != 0) g_source_remove(pending_leave_);
  // Must be zero before forget() runs, which would otherwise tell the page of a leave after the
  // drop.
  pending_leave_ = 0;
  notify_(drag_drop_payload(DragDropPhase::drop, paths_));
  told_enter_ = false;
  gtk_drag_finish(context, TRUE, FALSE, time);
  forget();
  return true;
}

bool FileDropTarget::data_received(GdkDragContext* context, GtkSelectionData* data, guint time) {
  // The web view's own requests, for drags handed back to it, are its to read.
  if (!is_current(context) || verdict_ != Verdict::asking) return false;
  std::optional<std::vector<std::string>> paths;
  // A length of -1 stands for failed or absent data. Like an empty answer, it leaves paths unset
  // and the drag is treated as not files.
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    const char* host = g_get_host_name();
    paths = dropped_file_paths(std::string_view(bytes, static_cast<std::size_t>(length)),
                               host != nullptr ? host : "");
  }
  if (!paths) {
    // Not files after all: the web view takes the drag from its next motion. A drop
    // already made while asking is lost, as the web view never saw the drag.
    verdict_ = Verdict::not_files;
    if (dropped_while_asking_) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      forget();
    } else {
      // An action of 0 tells the source that a drop is not accepted at this point.
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    }
    // True although the drag was refused: the data answered our request, so the widget's handlers
    // must not see it.
    return true;
  }
  verdict_ = Verdict::files;
  paths_ = std::move(*paths);
  if (dropped_while_asking_) {
    // The page gets a drop with no enter before it, since nothing was told while asking.
    notify_(drag_drop_payload(DragDropPhase::drop, paths_));
    gtk_drag_finish(context, TRUE, FALSE, time);
    forget();
    return true;
  }
  // If the pointer left while the request was open, nothing is told now; the next motion of this
  // drag sends the enter.
  if (hovering_) {
    notify_(drag_drop_payload(DragDropPhase::enter, paths_));
    told_enter_ = true;
    gdk_drag_status(context, chosen_action(context), time);
  }
  return true;
}

// Returns to the state between drags. It tells a leave just when one was waiting, so a finished
// drop or an untold drag ends silently. Dropping the context reference matters as much as the
// flags, since the other methods check the context before they look at verdict_.
void FileDropTarget::forget() {
  if (pending_leave_ != 0) {
    // A new drag or the widget's end: the page hears of the last one's leave first.
    g_source_remove(pending_leave_);
    pending_leave_ = 0;
    told_enter_ = false;
    notify_(drag_drop_payload(DragDropPhase::leave, {}));
  }
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
  verdict_ = Verdict::asking;
  paths_.clear();
  hovering_ = false;
  told_enter_ = false;
  dropped_while_asking_ = false;
}

}  // namespace tesselin::platform::gtk
