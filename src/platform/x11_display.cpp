// Display list of the X server: RandR 1.5 monitors with EDID product codes, Xinerama
// screens or the root window as fallbacks, and the error trap the X layers share.
#include "platform/x11_display_impl.h"

#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <memory>

namespace qx::platform {
namespace {

// ---- error trap: one trapped connection at a time, process-wide ----
std::mutex trap_mutex;
Display* trapped = nullptr;
int trapped_code = 0;
XErrorHandler trap_previous = nullptr;

int trap_handler(Display* dpy, XErrorEvent* ev) {
  if (dpy == trapped) {
    if (trapped_code == 0) trapped_code = ev->error_code;
    return 0;
  }
  return trap_previous ? trap_previous(dpy, ev) : 0;
}

// The EDID product code (bytes 10 and 11, little-endian) of an output; 0 without EDID.
std::uint32_t edid_product(Display* dpy, RROutput output) {
  const Atom edid = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
  if (edid == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(dpy, output, edid, 0, 32, False, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success) {
    return 0;
  }
  std::uint32_t product = 0;
  if (data && format == 8 && items >= 12) product = std::uint32_t{data[10]} | (std::uint32_t{data[11]} << 8);
  if (data) XFree(data);
  return product;
}

std::optional<std::vector<RawDisplay>> randr_monitors(Display* dpy) {
  int opcode = 0, event_base = 0, error_base = 0, major = 0, minor = 0;
  // Core query first: extension calls complain on stderr when the extension is missing.
  if (!XQueryExtension(dpy, "RANDR", &opcode, &event_base, &error_base) || !XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1) {
    return std::nullopt;
  }
  X11ErrorTrap trap(dpy);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  if (!monitors || count <= 0) {
    if (monitors) XRRFreeMonitors(monitors);
    return std::nullopt;
  }
  std::vector<RawDisplay> out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    RawDisplay d{double(m.x), double(m.y), double(m.width), double(m.height), m.primary != 0, 0};
    if (m.noutput > 0 && m.outputs) d.model = edid_product(dpy, m.outputs[0]);
    out.push_back(d);
  }
  XRRFreeMonitors(monitors);
  if (trap.error() != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<RawDisplay>> xinerama_screens(Display* dpy) {
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(dpy, "XINERAMA", &opcode, &event_base, &error_base) || !XineramaQueryExtension(dpy, &event_base, &error_base) || !XineramaIsActive(dpy)) return std::nullopt;
  int count = 0;
  XineramaScreenInfo* screens = XineramaQueryScreens(dpy, &count);
  if (!screens || count <= 0) {
    if (screens) XFree(screens);
    return std::nullopt;
  }
  std::vector<RawDisplay> out;
  for (int i = 0; i < count; ++i) {
    const XineramaScreenInfo& s = screens[i];
    out.push_back({double(s.x_org), double(s.y_org), double(s.width), double(s.height), false, 0});
  }
  XFree(screens);
  return out;
}

std::vector<RawDisplay> root_window(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  return {RawDisplay{0, 0, double(DisplayWidth(dpy, screen)), double(DisplayHeight(dpy, screen)), true, 0}};
}

// Exactly one main display: the first flagged one, else the one at the origin, else the first.
void choose_main(std::vector<RawDisplay>& list) {
  if (list.empty()) return;
  std::size_t main = list.size();
  for (std::size_t i = 0; i < list.size() && main == list.size(); ++i)
    if (list[i].main) main = i;
  for (std::size_t i = 0; i < list.size() && main == list.size(); ++i)
    if (list[i].x == 0 && list[i].y == 0) main = i;
  if (main == list.size()) main = 0;
  for (std::size_t i = 0; i < list.size(); ++i) list[i].main = i == main;
}

struct DisplayCloser {
  void operator()(Display* d) const { close_x_display(d); }
};

// ---- connections: opened and closed one at a time, process-wide ----
// libXext keeps one registry per extension for all connections of a process, and a shared
// one for the generic event extension that it frees when the last connection using it
// closes. Adding a connection to them (the first call of an extension on it) and closing a
// connection are not safe against each other on different threads, XInitThreads or not:
// a capture thread's first XShm call reads the registry that an input thread's
// XCloseDisplay has just freed. So a connection registers every extension we use while it
// opens, and opening and closing take turns.
std::mutex connection_mutex;

void register_extensions(Display* dpy) {
  int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
  // The core query first: the extension libraries complain on stderr when one is missing.
  auto present = [&](const char* name) { return XQueryExtension(dpy, name, &opcode, &event, &error) == True; };
  if (present("MIT-SHM")) XShmQueryExtension(dpy);
  if (present("XTEST")) XTestQueryExtension(dpy, &event, &error, &major, &minor);
  if (present("RANDR")) XRRQueryExtension(dpy, &event, &error);
  if (present("XINERAMA")) XineramaQueryExtension(dpy, &event, &error);
}

}  // namespace

namespace {
std::atomic<bool> connection_lost{false};
void on_connection_lost(Display*, void*) { connection_lost.store(true); }
// Xlib's own I/O error handler prints and ends the process itself; this one only records.
// Connections nobody watches still end the process: Xlib's exit handler follows.
int on_io_error(Display*) {
  connection_lost.store(true);
  return 0;
}
}  // namespace

void watch_x_connection(void* display) {
  if (!display) return;
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetIOErrorHandler(on_io_error); });
  XSetIOErrorExitHandler(static_cast<Display*>(display), on_connection_lost, nullptr);
}

bool x_connection_lost() { return connection_lost.load(); }

Display* open_x_display(const char* display_name) {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  std::lock_guard lock(connection_mutex);
  Display* dpy = XOpenDisplay(display_name);
  if (dpy) register_extensions(dpy);
  watch_x_connection(dpy);
  return dpy;
}

void close_x_display(Display* dpy) {
  if (!dpy) return;
  std::lock_guard lock(connection_mutex);
  XCloseDisplay(dpy);
}

X11ErrorTrap::X11ErrorTrap(Display* dpy) : lock_(trap_mutex), dpy_(dpy) {
  XSync(dpy_, False);  // earlier errors are not ours
  trapped = dpy_;
  trapped_code = 0;
  previous_ = XSetErrorHandler(trap_handler);
  trap_previous = previous_;
}

int X11ErrorTrap::error() {
  XSync(dpy_, False);
  synced_ = true;
  return trapped_code;
}

X11ErrorTrap::~X11ErrorTrap() {
  if (!synced_) XSync(dpy_, False);
  XSetErrorHandler(previous_);
  trapped = nullptr;
  trap_previous = nullptr;
}

std::optional<std::vector<RawDisplay>> read_displays_on(Display* dpy) {
  auto list = randr_monitors(dpy);
  if (!list) list = xinerama_screens(dpy);
  if (!list) list = root_window(dpy);
  choose_main(*list);
  return list;
}

std::optional<std::vector<RawDisplay>> read_x11_displays(const char* display_name) {
  std::unique_ptr<Display, DisplayCloser> dpy(open_x_display(display_name));
  if (!dpy) return std::nullopt;
  return read_displays_on(dpy.get());
}

}  // namespace qx::platform
