// A window that takes the keyboard focus and writes what the keys it receives type, as an
// application reads them (XLookupString in a UTF-8 locale), one line per key press:
//   press KEYSYM STATE typed TEXT
// TEXT is everything typed so far, with BackSpace taking the last character back and Return
// and Tab written as \n and \t. F12 empties it ("cleared"), so that one run takes several texts.
//   qx-test-keylog   (on $DISPLAY; runs until killed)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>
#include <string>

int main() {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 500, 400, 0, 0, 0xFFFFFF);
  XStoreName(d, w, "qx-test-keylog");
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapRaised(d, w);
  std::string typed;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) {
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      std::printf("ready\n");
    } else if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[32];
      KeySym ks = NoSymbol;
      const int n = XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
      if (ks == XK_F12) {
        typed.clear();
        std::printf("cleared\n");
        continue;
      }
      if (ks == XK_BackSpace) {
        while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
        if (!typed.empty()) typed.pop_back();
      } else if (ks == XK_Return || ks == XK_KP_Enter) {
        typed += "\\n";
      } else if (ks == XK_Tab) {
        typed += "\\t";
      } else if (n > 0 && static_cast<unsigned char>(buf[0]) >= 0x20) {
        typed.append(buf, static_cast<std::size_t>(n));
      }
      const char* name = XKeysymToString(ks);
      std::printf("press %s 0x%x typed %s\n", name ? name : "?", ev.xkey.state, typed.c_str());
    }
  }
}
