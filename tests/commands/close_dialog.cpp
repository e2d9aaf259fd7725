// Closes the open dialog windows of an X display the way their close button would: each window
// of the dialog type gets WM_DELETE_WINDOW. Prints the title of every window it closed, one a line.
// Exit code 0 when it closed one, 1 when none is open (yet), 2 without a display.
// With --list it closes nothing and prints every window that has a window type: id, types, title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Atoms {
  Atom type, dialog, name, utf8, protocols, close;
};

std::vector<Atom> atom_list(Display* d, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, property, 0, 64, False, XA_ATOM, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (actual == XA_ATOM && format == 32)
      for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<Atom*>(data)[i]);
    XFree(data);
  }
  return out;
}

std::string title_of(Display* d, Window w, const Atoms& a) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, a.name, 0, 1024, False, a.utf8, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// Calls `visit` for `w` and every window below it, parents first.
template <class Visit>
void for_each_window(Display* d, Window w, const Visit& visit) {
  visit(w);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) for_each_window(d, children[i], visit);
    if (children != nullptr) XFree(children);
  }
}

void list_windows(Display* d, const Atoms& a) {
  for_each_window(d, DefaultRootWindow(d), [&](Window w) {
    const std::vector<Atom> types = atom_list(d, w, a.type);
    if (types.empty()) return;
    std::string names;
    for (const Atom t : types) {
      char* n = XGetAtomName(d, t);
      if (n != nullptr) {
        if (!names.empty()) names += ',';
        names += n;
        XFree(n);
      }
    }
    std::printf("0x%lx %s \"%s\"\n", static_cast<unsigned long>(w), names.c_str(), title_of(d, w, a).c_str());
  });
}

int close_dialogs(Display* d, const Atoms& a) {
  // Found first, closed afterwards: a closed dialog goes away at once, and walking on through
  // its windows would only meet windows that no longer exist.
  std::vector<std::pair<Window, std::string>> dialogs;
  for_each_window(d, DefaultRootWindow(d), [&](Window w) {
    for (const Atom t : atom_list(d, w, a.type)) {
      if (t == a.dialog) {
        dialogs.emplace_back(w, title_of(d, w, a));
        return;
      }
    }
  });
  for (const auto& [w, title] : dialogs) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = a.protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(a.close);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    std::printf("%s\n", title.c_str());
  }
  return static_cast<int>(dialogs.size());
}

// Windows come and go while we look (a dialog closing, a tooltip): a request about one that has
// just gone fails with BadWindow, which must not end this program the way Xlib's default handler
// would (with exit code 1, which reads as "no dialog").
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const bool list_only = argc > 1 && std::string(argv[1]) == "--list";
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 2;
  XSetErrorHandler(ignore_x_errors);
  const Atoms a{XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False),
                XInternAtom(d, "_NET_WM_NAME", False),        XInternAtom(d, "UTF8_STRING", False),
                XInternAtom(d, "WM_PROTOCOLS", False),        XInternAtom(d, "WM_DELETE_WINDOW", False)};
  if (list_only) {
    list_windows(d, a);
    XCloseDisplay(d);
    return 0;
  }
  const int closed = close_dialogs(d, a);
  XFlush(d);
  XCloseDisplay(d);
  return closed > 0 ? 0 : 1;
}
