// A drag source for the window tests: drags the "text/uri-list" read from standard input
// onto the top-level window of a process through the X drag-and-drop protocol, as a file
// manager does, moves over it twice and then drops the list there or leaves again.
//
//   xdnd_drop <pid> drop|leave < list
//
// Prints one line for each answer of the window ("status accepted=1", "finished
// accepted=1") and "left" when it left instead of dropping; answers 0 once the drag has run
// to its end, whatever the window made of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

Display* display = nullptr;
Window source = None;
std::string uri_list;
Atom uri_list_atom = None;
Atom selection_atom = None;

Atom atom(const char* name) { return XInternAtom(display, name, False); }

std::optional<unsigned long> cardinal_property(Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (data != nullptr && count == 1 && format == 32)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

// The shown window of the process that takes drops.
Window find_target(Window window, unsigned long pid) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      cardinal_property(window, atom("_NET_WM_PID"), XA_CARDINAL) == pid &&
      cardinal_property(window, atom("XdndAware"), XA_ATOM)) {
    return window;
  }
  Window root_return = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, window, &root_return, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && found == None; ++i) found = find_target(children[i], pid);
    if (children != nullptr) XFree(children);
  }
  return found;
}

void send_message(Window target, const char* type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  long* data = event.xclient.data.l;
  data[0] = l0;
  data[1] = l1;
  data[2] = l2;
  data[3] = l3;
  data[4] = l4;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// The window asks for the list while the drag moves over it, as well as on the drop.
void answer_selection_request(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  if (request.selection == selection_atom && request.target == uri_list_atom) {
    const Atom property = request.property != None ? request.property : request.target;
    XChangeProperty(display, request.requestor, property, uri_list_atom, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list.data()),
                    static_cast<int>(uri_list.size()));
    reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

// The next event that `wanted` accepts, answering the window's requests for the list
// meanwhile; nothing once `within` has passed.
template <typename Wanted>
std::optional<XEvent> wait_for(Wanted wanted,
                               std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        answer_selection_request(event.xselectionrequest);
      } else if (wanted(event)) {
        return event;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
    poll(&descriptor, 1, static_cast<int>(left.count()));
  }
}

std::optional<XEvent> wait_for_message(const char* type) {
  const Atom wanted = atom(type);
  return wait_for([wanted](const XEvent& event) {
    return event.type == ClientMessage && event.xclient.message_type == wanted;
  });
}

int fail(const char* why) {
  std::fprintf(stderr, "xdnd_drop: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "drop") != 0 && std::strcmp(argv[2], "leave") != 0)) {
    return fail("usage: xdnd_drop <pid> drop|leave < uri-list");
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const bool drop = std::strcmp(argv[2], "drop") == 0;
  uri_list.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("no display");
  const Window root = DefaultRootWindow(display);
  uri_list_atom = atom("text/uri-list");
  selection_atom = atom("XdndSelection");

  source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);
  // A server time for the selection and the messages: the time of a change of our own.
  XChangeProperty(display, source, atom("TESSELIN_XDND_TIME"), XA_STRING, 8, PropModeAppend,
                  nullptr, 0);
  const auto stamped = wait_for([](const XEvent& event) { return event.type == PropertyNotify; });
  if (!stamped) return fail("no server time");
  const Time time = stamped->xproperty.time;
  XSetSelectionOwner(display, selection_atom, source, time);
  if (XGetSelectionOwner(display, selection_atom) != source) return fail("no selection");

  Window target = None;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while ((target = find_target(root, pid)) == None && Clock::now() < deadline) {
    poll(nullptr, 0, 100);
  }
  if (target == None) return fail("no window of that process takes drops");
  const long version = static_cast<long>(
      std::min(5UL, cardinal_property(target, atom("XdndAware"), XA_ATOM).value()));

  XWindowAttributes attributes{};
  XGetWindowAttributes(display, target, &attributes);
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2, &x, &y,
                        &child);

  const long action = static_cast<long>(atom("XdndActionCopy"));
  send_message(target, "XdndEnter", static_cast<long>(source), version << 24,
               static_cast<long>(uri_list_atom), None, None);
  bool accepted = false;
  for (int step = 0; step < 2; ++step) {
    send_message(target, "XdndPosition", static_cast<long>(source), 0,
                 (static_cast<long>(x + step * 10) << 16) | y, static_cast<long>(time), action);
    const auto status = wait_for_message("XdndStatus");
    if (!status) return fail("the window answered no position");
    accepted = (status->xclient.data.l[1] & 1) != 0;
    std::printf("status accepted=%d\n", accepted ? 1 : 0);
  }
  if (!drop || !accepted) {
    send_message(target, "XdndLeave", static_cast<long>(source), 0, 0, 0, 0);
    std::printf("left\n");
  } else {
    send_message(target, "XdndDrop", static_cast<long>(source), 0, static_cast<long>(time), 0, 0);
    const auto finished = wait_for_message("XdndFinished");
    if (!finished) return fail("the window never finished the drop");
    std::printf("finished accepted=%d\n", (finished->xclient.data.l[1] & 1) != 0 ? 1 : 0);
  }
  std::fflush(stdout);
  // The window may still read the list once more after answering.
  wait_for([](const XEvent&) { return false; }, std::chrono::milliseconds(300));
  XCloseDisplay(display);
  return 0;
}
