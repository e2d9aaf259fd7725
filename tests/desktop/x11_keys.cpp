// Another X11 client on the test display, for the shortcut and close tests.
//
//   x11_keys grab                     tries to take Ctrl+O and Ctrl+Shift+N on the root window, as
//                                     another program would: exit 0 when it can, 1 when another
//                                     client holds one of them
//   x11_keys press <class> <keys>...  gives the keyboard to the mapped top-level window whose
//                                     WM_CLASS contains <class> and types each of <keys> there
//                                     ("ctrl+o", "ctrl+shift+n") through XTEST, as a user would
//   x11_keys close <class>            asks the window manager to close that window
//                                     (_NET_CLOSE_WINDOW), as its title bar's close button does
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool failed = false;

int on_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) failed = true;
  return 0;
}

int grab(Display* x) {
  XSetErrorHandler(on_error);
  const ::Window root = DefaultRootWindow(x);
  const struct {
    KeySym key;
    unsigned mods;
  } keys[] = {{XK_o, ControlMask}, {XK_n, ControlMask | ShiftMask}};
  for (const auto& k : keys)
    for (const unsigned lock : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask)})
      XGrabKey(x, XKeysymToKeycode(x, k.key), k.mods | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  std::puts(failed ? "taken" : "free");
  return failed ? 1 : 0;
}

::Window find_window(Display* x, ::Window w, const char* wanted) {
  XClassHint hint{};
  if (XGetClassHint(x, w, &hint) != 0) {
    const bool match = (hint.res_name && std::strstr(hint.res_name, wanted)) ||
                       (hint.res_class && std::strstr(hint.res_class, wanted));
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes a{};
    if (match && XGetWindowAttributes(x, w, &a) != 0 && a.map_state == IsViewable) return w;
  }
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (XQueryTree(x, w, &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n && found == 0; ++i) found = find_window(x, children[i], wanted);
    if (children != nullptr) XFree(children);
  }
  return found;
}

void type(Display* x, const std::string& combo) {
  std::vector<KeyCode> down;
  std::size_t pos = 0;
  while (pos <= combo.size()) {
    std::size_t plus = combo.find('+', pos);
    if (plus == std::string::npos) plus = combo.size();
    const std::string part = combo.substr(pos, plus - pos);
    KeySym sym = NoSymbol;
    if (part == "ctrl") sym = XK_Control_L;
    else if (part == "shift") sym = XK_Shift_L;
    else sym = XStringToKeysym(part.c_str());
    down.push_back(XKeysymToKeycode(x, sym));
    pos = plus + 1;
  }
  for (const KeyCode k : down) XTestFakeKeyEvent(x, k, True, 0);
  for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(x, *it, False, 0);
  XSync(x, False);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  Display* x = display.get();
  if (x == nullptr) {
    std::fputs("x11_keys: no display\n", stderr);
    return 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "grab") return grab(x);
  if (mode == "press" && argc > 3) {
    const ::Window w = find_window(x, DefaultRootWindow(x), argv[2]);
    if (w == 0) {
      std::fprintf(stderr, "x11_keys: no window of class %s\n", argv[2]);
      return 2;
    }
    XRaiseWindow(x, w);
    XSetInputFocus(x, w, RevertToParent, CurrentTime);
    XSync(x, False);
    usleep(200 * 1000);  // the window takes the focus before the keys come
    for (int i = 3; i < argc; ++i) type(x, argv[i]);
    return 0;
  }
  if (mode == "close" && argc > 2) {
    const ::Window w = find_window(x, DefaultRootWindow(x), argv[2]);
    if (w == 0) {
      std::fprintf(stderr, "x11_keys: no window of class %s\n", argv[2]);
      return 2;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // source: a pager or other direct user action
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(x, False);
    return 0;
  }
  std::fputs("usage: x11_keys grab | x11_keys press <class> <keys>... | x11_keys close <class>\n", stderr);
  return 2;
}
