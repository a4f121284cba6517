// Prints what the X server sees held right now, for tests that check that nothing stays
// pressed:
//   keys KEYCODE...      every key down (XQueryKeymap), in keycode order
//   buttons MASK         the pointer buttons down (Button1Mask..Button5Mask bits, hex)
//   qx-test-keystate   (on $DISPLAY)
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::printf("keys");
  for (int kc = 8; kc < 256; ++kc)
    if (static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8))) std::printf(" %d", kc);
  std::printf("\n");
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::printf("buttons 0x%x\n", mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask));
  XCloseDisplay(d);
  return 0;
}
