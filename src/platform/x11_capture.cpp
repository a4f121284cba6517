// Screen pictures over one X connection: a shared-memory image reused while the size
// stays, XGetImage when XShm is missing or cannot attach (a remote display refuses the
// segment with BadAccess).
#include "platform/x11_capture.h"

#include <algorithm>
#include <chrono>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/x11_display_impl.h"

namespace qx::platform {
namespace {

// Read from the image itself, because the server decides byte order and channel masks and may
// differ from this machine.
PixelLayout layout_of(const XImage* image) {
  PixelLayout l;
  l.bits_per_pixel = static_cast<std::uint32_t>(image->bits_per_pixel);
  l.msb_first = image->byte_order == MSBFirst;
  l.red_mask = static_cast<std::uint32_t>(image->red_mask);
  l.green_mask = static_cast<std::uint32_t>(image->green_mask);
  l.blue_mask = static_cast<std::uint32_t>(image->blue_mask);
  return l;
}

// The view points at the image's own pixels: the next grab into the same image overwrites them,
// and dropping the image ends them. The stride may include padding after each row.
ScreenImage view_of(const XImage* image) {
  ScreenImage v;
  v.data = reinterpret_cast<const std::uint8_t*>(image->data);
  v.width = static_cast<std::uint32_t>(image->width);
  v.height = static_cast<std::uint32_t>(image->height);
  v.stride = static_cast<std::size_t>(image->bytes_per_line);
  v.size = v.stride * v.height;
  v.layout = layout_of(image);
  return v;
}

// Owns the connection and up to three pictures: the whole display and a rectangle, each in its own
// shared segment, and one from XGetImage. With shared memory a grab_part leaves the last whole
// picture intact; without it both kinds of grab replace the same plain picture.
class X11Screen final : public ScreenSource {
 public:
  X11Screen(Display* dpy, bool use_shm) : dpy_(dpy), use_shm_(use_shm) {
    int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    // The core query first: the XShm calls complain on stderr when the extension is missing.
    use_shm_ = use_shm_ && XQueryExtension(dpy_, "MIT-SHM", &opcode, &event, &error) &&
               XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
  }
  // Everything that still talks to the server comes before close_x_display, as the damage object,
  // the region and the segments are released over this connection.
  ~X11Screen() override {
    if (damage_) {
      X11ErrorTrap trap(dpy_);
      XDamageDestroy(dpy_, damage_);
      XFixesDestroyRegion(dpy_, region_);
    }
    drop_shm();
    drop_part_header();
    detach(part_);
    drop_plain();
    close_x_display(dpy_);
  }

  std::optional<std::vector<RawDisplay>> displays() override { return read_displays_on(dpy_); }

  std::optional<ScreenImage> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                  std::uint32_t height) override {
    // X passes sizes and positions in 16 bits, so larger values could not be sent unchanged.
    if (width == 0 || height == 0 || width > 32767 || height > 32767) return std::nullopt;
    if (use_shm_) {
      // A failed shared grab falls through to XGetImage for this call. Shared memory is given up
      // for good when no segment could be made, not when a single grab fails.
      if (auto view = grab_shm(x, y, width, height)) return view;
    }
    return grab_plain(x, y, width, height);
  }

  std::optional<ScreenImage> grab_part(std::int32_t x, std::int32_t y, std::uint32_t width,
                                       std::uint32_t height) override {
    if (width == 0 || height == 0 || width > 32767 || height > 32767) return std::nullopt;
    if (!use_shm_) return grab_plain(x, y, width, height);
    // Its own segment: the server writes the rectangle's rows tightly, so they cannot land
    // inside the whole display's image.
    if (!part_image_ || std::uint32_t(part_image_->width) != width || std::uint32_t(part_image_->height) != height) {
      // Drops the image header but keeps the segment, which may still be large enough for the new
      // size.
      drop_part_header();
      const int screen = DefaultScreen(dpy_);
      part_image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr,
                                    &part_.info, width, height);
      if (!part_image_) return std::nullopt;
      const std::size_t bytes = std::size_t(part_image_->bytes_per_line) * height;
      // A 400x300 rectangle at 32 bits a pixel needs 480000 bytes and gets 720000, so a later
      // 500x350 with 700000 fits without a new segment.
      if (bytes > part_.bytes) {
        detach(part_);
        // Grown with some room, so that a slowly growing area does not attach anew each time.
        if (!attach(part_, std::max<std::size_t>(bytes + bytes / 2, 256 * 1024))) {
          drop_part_header();
          return std::nullopt;
        }
      }
      part_image_->data = part_.info.shmaddr;
    }
    // Xlib's default handler ends the process on a protocol error, for instance BadMatch for a
    // rectangle reaching outside the root window. Under the trap it becomes an empty result.
    X11ErrorTrap trap(dpy_);
    const Bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), part_image_, x, y, AllPlanes);
    if (!ok || trap.error() != 0) return std::nullopt;
    method_ = "XShm";
    return view_of(part_image_);
  }

  std::string_view method() const override { return method_; }

  std::optional<std::chrono::milliseconds> change_age() const override { return age_; }

  // No value means that damage reports are unavailable; an empty list means that no change was
  // reported during the wait. The first successful call does not wait and reports the whole
  // screen, since the caller has no picture to compare with yet.
  std::optional<std::vector<ScreenArea>> wait_changes(std::uint32_t wait_ms) override {
    if (!damage_ && !start_damage()) return std::nullopt;
    if (first_look_) {
      first_look_ = false;
      (void)take_damage();
      age_.reset();
      const Screen* screen = DefaultScreenOfDisplay(dpy_);
      return std::vector<ScreenArea>{ScreenArea{0, 0, static_cast<std::uint32_t>(WidthOfScreen(screen)),
                                                static_cast<std::uint32_t>(HeightOfScreen(screen))}};
    }
    // Events may already sit in Xlib's own queue, where poll on the socket cannot see them, so the
    // queue is emptied before waiting.
    drain_events();
    if (!notified_) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      // The cap keeps a huge wait_ms from turning negative in the cast, which poll would take as
      // waiting forever. An unrelated event can end the wait early with an empty list.
      if (poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(wait_ms, 60000))) > 0) drain_events();
    }
    if (!notified_) return std::vector<ScreenArea>{};
    return take_damage();
  }

 private:
  // Damage reports on the root window: one event each time its damage turns non-empty.
  bool start_damage() {
    // A failure is remembered, so that later calls do not repeat the queries.
    if (damage_failed_) return false;
    int event = 0, error = 0, major = 1, minor = 1, fmajor = 5, fminor = 0;
    if (!XDamageQueryExtension(dpy_, &event, &error) || !XDamageQueryVersion(dpy_, &major, &minor) ||
        !XFixesQueryExtension(dpy_, &fmajor, &error) || !XFixesQueryVersion(dpy_, &fmajor, &fminor)) {
      damage_failed_ = true;
      return false;
    }
    // The server assigns extension event numbers at run time, so the number is built from the base
    // it reported.
    damage_event_ = event + XDamageNotify;
    X11ErrorTrap trap(dpy_);
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    if (trap.error() != 0 || !damage_ || !region_) {
      damage_failed_ = true;
      damage_ = 0;
      return false;
    }
    return true;
  }

  void drain_events() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != damage_event_) continue;
      // Keeps the time of the first event since the last take, so that the age is that of the
      // oldest change not yet fetched.
      if (!notified_) first_drawn_ = reinterpret_cast<const XDamageNotifyEvent&>(e).timestamp;
      notified_ = true;
    }
  }

  // Moves the damage gathered so far into the region and lists its rectangles.
  std::vector<ScreenArea> take_damage() {
    // The server stamps its events in milliseconds of the monotonic clock, which is ours too
    // when it runs on this machine; an age that makes no sense says it does not.
    const auto now_ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // Unsigned 32-bit subtraction stays right when the millisecond counter wraps: now 10 and drawn
    // 4294967290 give 16. A server clock slightly ahead gives a huge number, which the limit below
    // rejects.
    const std::uint32_t age = now_ms - static_cast<std::uint32_t>(first_drawn_);
    age_.reset();
    if (notified_ && age < 10000) age_ = std::chrono::milliseconds(age);
    notified_ = false;
    std::vector<ScreenArea> out;
    X11ErrorTrap trap(dpy_);
    // Moves the damage into region_ and leaves it empty. This also arms the next report: as long
    // as damage remains, the server sends no new event, so a notification must be followed by this
    // call.
    XDamageSubtract(dpy_, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &n);
    for (int i = 0; rects && i < n; ++i)
      out.push_back(ScreenArea{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects) XFree(rects);
    return out;
  }

  std::optional<ScreenImage> grab_shm(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    // A segment is made once per size; grabs that keep the size reuse it and save the set-up.
    if (!shm_image_ || std::uint32_t(shm_image_->width) != width || std::uint32_t(shm_image_->height) != height) {
      drop_shm();
      if (!make_shm(width, height)) {
        use_shm_ = false;  // the server cannot share memory with us: stay on XGetImage
        return std::nullopt;
      }
    }
    X11ErrorTrap trap(dpy_);
    const Bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), shm_image_, x, y, AllPlanes);
    if (!ok || trap.error() != 0) return std::nullopt;
    method_ = "XShm";
    return view_of(shm_image_);
  }

  bool make_shm(std::uint32_t width, std::uint32_t height) {
    const int screen = DefaultScreen(dpy_);
    shm_image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr,
                                 &whole_.info, width, height);
    if (!shm_image_) return false;
    // The header exists by now, so a failed attach has to drop it as well, or the next grab would
    // take it for a usable image.
    if (!attach(whole_, std::size_t(shm_image_->bytes_per_line) * height)) return drop_shm(), false;
    shm_image_->data = whole_.info.shmaddr;
    return true;
  }

  void drop_shm() {
    if (shm_image_) {
      // The pixels belong to the segment and not to the header, so the two are parted before the
      // header is destroyed; detach releases the memory.
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
    }
    detach(whole_);
  }

  void drop_part_header() {
    if (part_image_) {
      part_image_->data = nullptr;
      XDestroyImage(part_image_);
      part_image_ = nullptr;
    }
  }

  // A shared-memory segment of `bytes`, attached to the server.
  struct Segment {
    XShmSegmentInfo info{0, -1, nullptr, False};
    bool attached = false;
    std::size_t bytes = 0;
  };

  // Creates the segment, maps it here and then lets the server attach it. A failing step goes
  // through detach, which undoes what was done so far and resets the fields.
  bool attach(Segment& s, std::size_t bytes) {
    s.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.info.shmid < 0) return detach(s), false;
    s.info.shmaddr = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
    if (s.info.shmaddr == reinterpret_cast<char*>(-1)) {
      s.info.shmaddr = nullptr;
      return detach(s), false;
    }
    s.info.readOnly = False;
    int error = 0;
    {
      X11ErrorTrap trap(dpy_);
      XShmAttach(dpy_, &s.info);
      // Read before the segment is marked for removal, since the server has to be attached by
      // then: some systems refuse new attaches to a marked segment.
      error = trap.error();
    }
    // Marked for removal now: it goes away with the last detach, even if we crash.
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    if (error != 0) return detach(s), false;
    s.attached = true;
    s.bytes = bytes;
    return true;
  }

  // Works from any stage attach can stop at, and does nothing for an unused Segment. The removal
  // here matters when mapping failed, because attach had not marked the segment yet.
  void detach(Segment& s) {
    if (s.attached) {
      X11ErrorTrap trap(dpy_);
      XShmDetach(dpy_, &s.info);
      s.attached = false;
    }
    if (s.info.shmaddr) shmdt(s.info.shmaddr);
    if (s.info.shmid >= 0) shmctl(s.info.shmid, IPC_RMID, nullptr);
    s = Segment{};
  }

  std::optional<ScreenImage> grab_plain(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    // The previous picture is freed first, so a view from an earlier plain grab ends here, even if
    // the new one fails.
    drop_plain();
    X11ErrorTrap trap(dpy_);
    plain_ = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, width, height, AllPlanes, ZPixmap);
    if (trap.error() != 0 || !plain_) {
      drop_plain();
      return std::nullopt;
    }
    method_ = "XGetImage";
    return view_of(plain_);
  }

  void drop_plain() {
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
  }

  Display* dpy_;
  bool use_shm_;
  XImage* shm_image_ = nullptr;  // the whole display's picture, in whole_
  Segment whole_;
  XImage* part_image_ = nullptr;  // a rectangle's picture, in part_
  Segment part_;
  XImage* plain_ = nullptr;
  std::string_view method_ = "XShm";
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = -1;
  bool damage_failed_ = false;
  bool first_look_ = true;
  bool notified_ = false;
  Time first_drawn_ = 0;  // server time of the first damage event since the last take
  std::optional<std::chrono::milliseconds> age_;
};

}  // namespace

std::unique_ptr<ScreenSource> open_x11_screen(const char* display_name, bool use_shm) {
  Display* dpy = platform::open_x_display(display_name);
  if (!dpy) return nullptr;
  // The screen takes over the connection and closes it in its destructor.
  return std::make_unique<X11Screen>(dpy, use_shm);
}

}  // namespace qx::platform
