/*
 * Scales RGBA pictures on the CPU into a shared-memory XImage and has the X server copy the
 * changed rectangles onto the window. init checks the window's pixel layout and makes a trial
 * image. After that, both paint methods replace the image when its size no longer fits, or else
 * wait until the server has finished reading it, and then leave scaling and sending to put. The
 * display connection belongs to SDL, so release frees only what was made on it and must run while
 * it is still open.
 */
#include "ui/window/x_picture.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

#include "ui/window/picture_scale.h"

namespace qx {

namespace {

// A plain global because an Xlib error handler gets no user pointer. make_image clears it before
// attaching and reads it after the sync.
bool attach_failed = false;
int note_attach_error(Display*, XErrorEvent*) {
  attach_failed = true;
  return 0;
}

}  // namespace

bool XPicturePainter::init(SDL_Window* window) {
  release();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* dpy = info.info.x11.display;
  if (!XShmQueryExtension(dpy)) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, info.info.x11.window, &attrs) || !attrs.visual) return false;
  const Visual* v = attrs.visual;
  // The scaler writes B, G, R, X bytes, which as a little-endian pixel puts red at 0xff0000.
  // Another layout would show wrong colours.
  if (attrs.depth < 24 || v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff) return false;
  display_ = dpy;
  window_ = info.info.x11.window;
  visual_ = attrs.visual;
  depth_ = attrs.depth;
  XGCValues values;
  values.graphics_exposures = False;
  gc_ = XCreateGC(dpy, window_, GCGraphicsExposures, &values);
  // A first image tells whether the server takes shared memory from this process at all.
  if (!make_image(16, 16)) {
    release();
    return false;
  }
  return true;
}

namespace {

// Frees an image of ours and its segment record; `memory` is our mapping of the segment.
void free_image(XImage* image, XShmSegmentInfo* shm, bool memory) {
  if (memory) shmdt(shm->shmaddr);
  // The pixels are shared memory, not heap: shmdt lets go of them, and with data cleared
  // XDestroyImage has only the XImage left to free.
  image->data = nullptr;
  XDestroyImage(image);
  delete shm;
}

}  // namespace

// Replaces the current image. The members are set only after every step has succeeded, so a
// failure leaves image_ null and the next paint tries again.
bool XPicturePainter::make_image(int width, int height) {
  drop_image();
  Display* dpy = static_cast<Display*>(display_);
  auto* shm = new XShmSegmentInfo{};
  XImage* image = XShmCreateImage(dpy, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap, nullptr, shm,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) {
    delete shm;
    return false;
  }
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
    free_image(image, shm, false);
    return false;
  }
  // Sized by bytes_per_line, since Xlib decides the row length.
  shm->shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height),
                      IPC_CREAT | 0600);
  if (shm->shmid < 0) {
    free_image(image, shm, false);
    return false;
  }
  shm->shmaddr = image->data = static_cast<char*>(shmat(shm->shmid, nullptr, 0));
  shm->readOnly = False;
  if (shm->shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm->shmid, IPC_RMID, nullptr);
    free_image(image, shm, false);
    return false;
  }
  // A server that cannot reach our memory (another machine) refuses the segment with an error
  // event: caught here rather than by the process-wide handler.
  attach_failed = false;
  // Errors of earlier requests still reach the old handler through this sync. The second one makes
  // the server answer the attach before the flag is read, as XShmAttach by itself only queues a
  // request.
  XSync(dpy, False);
  auto* previous = XSetErrorHandler(note_attach_error);
  XShmAttach(dpy, shm);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  // The segment goes away once both sides have let go of it.
  shmctl(shm->shmid, IPC_RMID, nullptr);
  if (attach_failed) {
    free_image(image, shm, true);
    return false;
  }
  image_ = image;
  shm_ = shm;
  return true;
}

void XPicturePainter::drop_image() {
  if (!image_) return;
  Display* dpy = static_cast<Display*>(display_);
  XShmDetach(dpy, static_cast<XShmSegmentInfo*>(shm_));
  // Requests run in order, so after this the server has finished the earlier puts and the detach,
  // and the mapping can go.
  XSync(dpy, False);
  free_image(static_cast<XImage*>(image_), static_cast<XShmSegmentInfo*>(shm_), true);
  image_ = nullptr;
  shm_ = nullptr;
  in_flight_ = false;
}

void XPicturePainter::wait_for_image() {
  // The server reads the image while it draws the last puts: they end before it is written
  // (unless a later reply or event already said so).
  Display* dpy = static_cast<Display*>(display_);
  // With last_put_ at 120 and 118 the last request known as processed, a round trip is needed; at
  // 120 or above it is saved.
  if (in_flight_ && XLastKnownRequestProcessed(dpy) < last_put_) XSync(dpy, False);
}

bool XPicturePainter::put(const std::uint8_t* rgba, int width, int height, const FbRect& place,
                          const std::vector<FbRect>& rects, int origin_x, int origin_y, bool mirrored) {
  Display* dpy = static_cast<Display*>(display_);
  auto* image = static_cast<XImage*>(image_);
  // The scaled picture's pixel (0, 0) in the image.
  const int at_x = place.x - origin_x, at_y = place.y - origin_y;
  // The scaler writes straight into the segment, so a place reaching beyond the image must be
  // refused here.
  if (at_x < 0 || at_y < 0 || at_x + place.width > image->width || at_y + place.height > image->height) return false;
  // For at_x 100, at_y 50 and rows of 3200 bytes, the picture starts at byte 50 * 3200 + 100 * 4 =
  // 160400.
  auto* first = reinterpret_cast<std::uint8_t*>(image->data) + static_cast<std::size_t>(at_y) * static_cast<std::size_t>(image->bytes_per_line) +
                static_cast<std::size_t>(at_x) * 4;
  bool drawn = false;
  for (const FbRect& r : rects) {
    // From window to picture pixels: x 130 in a place starting at 100 becomes 30. The put adds
    // at_x to find it in the image again.
    const FbRect clip{r.x - place.x, r.y - place.y, r.width, r.height};
    const bool scaled =
        mirrored ? scale_rect_bgrx_mirrored(rgba, width, height, first, image->bytes_per_line, place.width, place.height,
                                            clip, scratch_)
                 : scale_rect_bgrx(rgba, width, height, first, image->bytes_per_line, place.width, place.height, clip);
    if (!scaled) continue;
    // Read before the put, because this is the number the put is about to get. The last
    // rectangle's number stays for wait_for_image.
    last_put_ = NextRequest(dpy);
    XShmPutImage(dpy, window_, static_cast<GC>(gc_), image, at_x + clip.x, at_y + clip.y, r.x, r.y,
                 static_cast<unsigned>(r.width), static_cast<unsigned>(r.height), False);
    drawn = true;
  }
  if (drawn) {
    // Without the flush the puts could sit in Xlib's buffer until some other call sends them.
    XFlush(dpy);
    in_flight_ = true;
  }
  return drawn;
}

// The image is exactly as large as the place, so passing the place's corner as origin puts the
// picture at image pixel (0, 0).
bool XPicturePainter::paint(const std::uint8_t* rgba, int width, int height, const FbRect& place,
                            const std::vector<FbRect>& rects) {
  if (!display_ || place.width <= 0 || place.height <= 0) return false;
  auto* image = static_cast<XImage*>(image_);
  if (!image || image->width != place.width || image->height != place.height) {
    // A new image needs no wait: dropping the old one has already synced with the server.
    if (!make_image(place.width, place.height)) return false;
  } else {
    wait_for_image();
  }
  return put(rgba, width, height, place, rects, place.x, place.y, false);
}

// With origin (0, 0), image and window coordinates agree, so pictures of different sizes share one
// image and only a resized window calls for a new one.
bool XPicturePainter::paint_in_window(const std::uint8_t* rgba, int width, int height, const FbRect& place,
                                      const std::vector<FbRect>& rects, int window_width, int window_height,
                                      bool mirrored) {
  if (!display_ || place.width <= 0 || place.height <= 0 || window_width <= 0 || window_height <= 0) return false;
  auto* image = static_cast<XImage*>(image_);
  if (!image || image->width != window_width || image->height != window_height) {
    if (!make_image(window_width, window_height)) return false;
  } else {
    wait_for_image();
  }
  return put(rgba, width, height, place, rects, 0, 0, mirrored);
}

// The image goes first, since detaching it needs display_. Clearing display_ makes ready() false
// and a second call harmless.
void XPicturePainter::release() {
  if (!display_) return;
  drop_image();
  if (gc_) XFreeGC(static_cast<Display*>(display_), static_cast<GC>(gc_));
  gc_ = nullptr;
  display_ = nullptr;
  window_ = 0;
}

}  // namespace qx
