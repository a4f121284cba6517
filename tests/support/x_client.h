// Test helpers for a small X client of the tests: its keymap taken the way a toolkit takes it
// at start-up, and its next event waited for on the connection.
#ifndef QX_TESTS_SUPPORT_X_CLIENT_H
#define QX_TESTS_SUPPORT_X_CLIENT_H

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>

namespace qx::testing {

// Xlib reads the keymap on its first use and only then asks for notice of changes, in a
// request it leaves in its buffer: a key remapped in between stays unknown to this client.
// Take the keymap now and let that request reach the server before any key is remapped.
inline void take_keymap(Display* dpy) {
  XKeysymToKeycode(dpy, XK_a);
  XSync(dpy, False);
}

// The next event of `dpy`, waiting on its connection until `deadline`; false when none came.
inline bool next_event(Display* dpy, XEvent& ev, std::chrono::steady_clock::time_point deadline) {
  while (!XPending(dpy)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  XNextEvent(dpy, &ev);
  return true;
}

}  // namespace qx::testing

#endif
