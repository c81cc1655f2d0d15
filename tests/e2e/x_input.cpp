// The window tests' own pointer and keyboard on their X screen, through the XTest
// extension, as a person's would be: the only input the window's tooltips and its menu's
// accelerators see (WebDriver's input reaches the page alone). And the popups mapped on the
// screen, which is where the window draws its tooltips.
//
//   x_input move <x> <y>        the pointer to that point of the screen
//   x_input click               the first button pressed and let go where the pointer is
//   x_input key <combo>         a key with its modifiers pressed and let go ("ctrl+q")
//   x_input popups              one line per mapped override-redirect window:
//                               <id> <x> <y> <width> <height>
//
// The display is $DISPLAY. Answers 0 once the X server has had the request.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fprintf(stderr, "usage: x_input move <x> <y> | click | key <combo> | popups\n");
  return 2;
}

int move(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XSync(display, False);
  return 0;
}

int click(Display* display) {
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return 0;
}

int key(Display* display, const std::string& combo) {
  std::vector<KeyCode> codes;
  std::size_t start = 0;
  while (start <= combo.size()) {
    std::size_t end = combo.find('+', start);
    if (end == std::string::npos) end = combo.size();
    std::string name = combo.substr(start, end - start);
    if (name == "ctrl") name = "Control_L";
    if (name == "shift") name = "Shift_L";
    if (name == "alt") name = "Alt_L";
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "x_input: no key named %s\n", name.c_str());
      return 1;
    }
    codes.push_back(code);
    start = end + 1;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  return 0;
}

int popups(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 1;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect == 0) continue;
    std::printf("%lu %d %d %d %d\n", children[i], attributes.x, attributes.y, attributes.width,
                attributes.height);
  }
  if (children != nullptr) XFree(children);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_input: cannot open the display\n");
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "x_input: the X server has no XTest\n");
    return 1;
  }
  const std::string command = argv[1];
  int result = -1;
  if (command == "move" && argc == 4)
    result = move(display, std::atoi(argv[2]), std::atoi(argv[3]));
  if (command == "click" && argc == 2) result = click(display);
  if (command == "key" && argc == 3) result = key(display, argv[2]);
  if (command == "popups" && argc == 2) result = popups(display);
  XCloseDisplay(display);
  return result == -1 ? usage() : result;
}
