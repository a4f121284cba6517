/*
 * Finds the capture nodes, settles a format with the device and copies its frames out of buffers
 * shared with the driver. Opening a camera scans the nodes, lists the modes, lets
 * choose_camera_mode pick one and configures a stream with it. The stream owns the descriptor and
 * the mappings and has to be configured once, then started, before it can be read. A read waits
 * for a filled buffer, copies the picture out and queues the buffer again, so the driver keeps
 * something to write into.
 */
#include "platform/v4l2_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

namespace qx::platform {

namespace {

constexpr std::uint32_t MAX_SIDE = 16384;
constexpr std::uint32_t BUFFER_COUNT = 4;
// The longest single wait in read_frame, and so roughly how late a cancel is noticed.
constexpr int WAIT_STEP_MS = 50;
// Bounds one whole read_frame call, damaged frames included.
constexpr int READ_LIMIT_MS = 2000;

std::string errno_text(int e) { return std::strerror(e); }

std::optional<CameraPixelFormat> from_fourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12: return CameraPixelFormat::Nv12;
    case V4L2_PIX_FMT_YUYV: return CameraPixelFormat::Yuyv;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return CameraPixelFormat::Mjpeg;
    default: return std::nullopt;
  }
}

// The device's own code for one of our formats (MJPEG may be listed either way).
struct ListedFormat {
  CameraPixelFormat format;
  std::uint32_t fourcc;
};

// Nearest value to `want` in [lo, hi] on the grid lo + k * step.
std::uint32_t nearest_on_grid(std::uint32_t want, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
  // std::clamp needs lo <= hi, so a reversed range from a device is answered before it.
  if (hi < lo) return lo;
  const std::uint32_t v = std::clamp(want, lo, hi);
  // Also covers a step of 0, which would divide by zero below.
  if (step <= 1) return v;
  // Adding half a step rounds to the nearest grid point, a tie going up. Wanting 1000 in 160 to
  // 1920 by 16: (840 + 8) / 16 = 53, and 160 + 53 * 16 = 1008. The sum is made in 64 bits so that
  // it cannot wrap before it is capped at hi.
  const std::uint32_t k = (v - lo + step / 2) / step;
  return std::min<std::uint64_t>(std::uint64_t{lo} + std::uint64_t{k} * step, hi);
}

bool is_capture_device(const v4l2_capability& cap) {
  // capabilities describes the whole physical device and device_caps this one node. Where the
  // driver fills in device_caps it decides, so that a camera's metadata node does not pass for a
  // capture node.
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

std::string card_name(const v4l2_capability& cap) {
  const char* card = reinterpret_cast<const char*>(cap.card);
  // The card field is a fixed array; strnlen stays inside it even if the terminator is missing.
  return std::string(card, strnlen(card, sizeof cap.card));
}

struct Node {
  std::string path;
  std::string name;
};

class SystemIo final : public V4l2Io {
 public:
  std::vector<std::string> device_paths() override {
    std::vector<std::pair<unsigned long, std::string>> found;
    if (DIR* dir = opendir("/dev")) {
      while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        // The size limit leaves at most 9 digits, which std::stoul can always hold; a longer
        // number would make it throw.
        if (n.size() > 5 && n.compare(0, 5, "video") == 0 &&
            std::all_of(n.begin() + 5, n.end(), [](char c) { return c >= '0' && c <= '9'; }) && n.size() < 15) {
          found.emplace_back(std::stoul(n.substr(5)), "/dev/" + n);
        }
      }
      closedir(dir);
    }
    // Sorted by number, so video10 comes after video2; sorting the names as text would put it
    // before.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  // With O_NONBLOCK, taking a buffer returns EAGAIN instead of blocking, so waiting happens in
  // wait_readable, where it has a time limit.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    for (;;) {
      if (::ioctl(fd, request, arg) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  void* map(int fd, std::size_t length, off_t offset) override {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    return p == MAP_FAILED ? nullptr : p;
  }
  void unmap(void* address, std::size_t length) override { munmap(address, length); }
  int wait_readable(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // poll also returns a positive count for pure error states, such as an unplugged device. Those
    // become a failure with EIO, as the caller would otherwise take them for a ready frame. If
    // POLLIN is set too, the data is still offered.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN)) {
      errno = EIO;
      return -1;
    }
    return r;
  }
};

// Opens each node just long enough to ask what it can do. Nodes that cannot be opened or queried
// are skipped without an error. The position in the result is the camera's number, for
// list_devices as well as for open, so both must go through this function.
std::vector<Node> capture_nodes(V4l2Io& io) {
  std::vector<Node> out;
  for (const std::string& path : io.device_paths()) {
    const int fd = io.open(path);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && is_capture_device(cap)) out.push_back({path, card_name(cap)});
    io.close(fd);
  }
  return out;
}

class V4l2Stream final : public CameraStream {
 public:
  struct Mapping {
    void* address = nullptr;
    std::size_t length = 0;
  };

  V4l2Stream(std::shared_ptr<V4l2Io> io, int fd, std::string name) : io_(std::move(io)), fd_(fd), name_(std::move(name)) {}
  // The order matters: the driver does not free buffers while they are streaming, and may refuse
  // while they are still mapped. So streaming stops first, then the mappings go, then a request
  // for 0 buffers frees them, and the descriptor is closed last because the earlier steps need it.
  ~V4l2Stream() override {
    stop();
    for (const Mapping& m : maps_) io_->unmap(m.address, m.length);
    if (!maps_.empty()) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      io_->ioctl(fd_, VIDIOC_REQBUFS, &req);
    }
    io_->close(fd_);
  }

  // Fixes format, rate and buffers, in that order, since the buffer size follows from the format.
  // If a step fails, the buffers mapped so far stay in maps_ and the destructor releases them.
  Status configure(const CameraChoice& choice, std::uint32_t fourcc) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = choice.width;
    f.fmt.pix.height = choice.height;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    // The driver may change the request instead of refusing it and writes what it settled on back
    // into f. Everything below therefore reads f and not choice: asked for 1300x700, a device may
    // answer with 1280x720.
    if (const int e = io_->ioctl(fd_, VIDIOC_S_FMT, &f)) return fail("VIDIOC_S_FMT", errno_text(e));
    const auto got = from_fourcc(f.fmt.pix.pixelformat);
    if (!got || *got != choice.format) {
      return fail(fmt::format("Format {} nicht einstellbar", pixel_format_name(choice.format)));
    }
    // Checked again here because the device may have moved away from the listed size. The lower
    // bound also keeps rows - 1 in copy_out from going below zero.
    if (f.fmt.pix.width < 2 || f.fmt.pix.height < 2 || f.fmt.pix.width > MAX_SIDE || f.fmt.pix.height > MAX_SIDE) {
      return fail(fmt::format("unbrauchbare Bildgroesse {}x{}", f.fmt.pix.width, f.fmt.pix.height));
    }
    format_ = *got;
    width_ = f.fmt.pix.width;
    height_ = f.fmt.pix.height;
    const std::uint32_t tight = format_ == CameraPixelFormat::Yuyv ? width_ * 2 : width_;
    // Rows may be padded, and some drivers report 0 here. YUYV 640 wide needs 1280 bytes a row: a
    // reported 1344 is kept, a 0 becomes 1280.
    stride_ = std::max(f.fmt.pix.bytesperline, tight);
    if (choice.interval) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe.numerator = choice.interval->numerator;
      parm.parm.capture.timeperframe.denominator = choice.interval->denominator;
      io_->ioctl(fd_, VIDIOC_S_PARM, &parm);  // the rate is a wish; the device may keep its own
    }
    v4l2_requestbuffers req{};
    req.count = BUFFER_COUNT;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (const int e = io_->ioctl(fd_, VIDIOC_REQBUFS, &req)) return fail("VIDIOC_REQBUFS", errno_text(e));
    if (req.count == 0) return fail("VIDIOC_REQBUFS: keine Puffer");
    // The driver may grant more or fewer buffers than asked for, so the loop runs to the count it
    // wrote back.
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (const int e = io_->ioctl(fd_, VIDIOC_QUERYBUF, &b)) return fail("VIDIOC_QUERYBUF", errno_text(e));
      // VIDIOC_QUERYBUF filled in the length and the offset; the offset is the driver's key for
      // this buffer in mmap.
      void* p = io_->map(fd_, b.length, static_cast<off_t>(b.m.offset));
      if (!p) return fail("mmap", errno_text(errno));
      // Pushed in index order, so that maps_[i] is the driver's buffer i; read_frame looks buffers
      // up that way.
      maps_.push_back({p, b.length});
      // Queued before streaming starts, so that the driver has buffers to fill from the first
      // frame on.
      if (const int e = io_->ioctl(fd_, VIDIOC_QBUF, &b)) return fail("VIDIOC_QBUF", errno_text(e));
    }
    return {};
  }

  Status start() override {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int e = io_->ioctl(fd_, VIDIOC_STREAMON, &type)) return fail("VIDIOC_STREAMON", errno_text(e));
    streaming_ = true;
    return {};
  }
  void stop() override {
    // Lets the destructor call this after an explicit stop, or on a stream that never started.
    if (!streaming_) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    io_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  std::string name() const override { return name_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  CameraPixelFormat format() const override { return format_; }

  Result<CameraFrameView> read_frame(const std::atomic<bool>& cancel) override {
    if (!streaming_) return fail("Kamera ist nicht gestartet");
    // Set once per call and not renewed by damaged frames, so a camera that sends nothing else
    // still ends in the time-out error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_LIMIT_MS);
    for (;;) {
      if (cancel.load(std::memory_order_acquire)) return fail("abgebrochen");
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(fmt::format("keine Bilddaten seit {} s", READ_LIMIT_MS / 1000));
      }
      const int r = io_->wait_readable(fd_, WAIT_STEP_MS);
      if (r < 0 && errno != EINTR) return fail("poll", errno_text(errno));
      // A time-out or an interrupted wait goes back to the top, where cancel and the deadline are
      // looked at again.
      if (r <= 0) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (const int e = io_->ioctl(fd_, VIDIOC_DQBUF, &b)) {
        // Reported ready, but no buffer could be taken yet: wait again instead of failing.
        if (e == EAGAIN) continue;
        return fail("VIDIOC_DQBUF", errno_text(e));
      }
      // The index comes from the driver and selects a mapping, so it is checked before use.
      if (b.index >= maps_.size()) return fail("VIDIOC_DQBUF: unbekannter Puffer");
      // A torn or empty frame (some cameras send them now and then): the next one follows.
      const bool damaged = (b.flags & V4L2_BUF_FLAG_ERROR) != 0 || b.bytesused == 0;
      // The copy has to come before VIDIOC_QBUF, because the driver may write into the buffer
      // again once it is queued. The copy's result is looked at only after that, so that a frame
      // that is too short still gives its buffer back; otherwise each one would leave the driver a
      // buffer less.
      Status copied = damaged ? Status{} : copy_out(maps_[b.index], std::min<std::size_t>(b.bytesused, maps_[b.index].length));
      if (const int e = io_->ioctl(fd_, VIDIOC_QBUF, &b)) return fail("VIDIOC_QBUF", errno_text(e));
      if (damaged) continue;
      if (!copied) return tl::unexpected(copied.error());
      return CameraFrameView{frame_, width_, height_, format_};
    }
  }

 private:
  // The frame in tight rows (JPEG bytes as they are).
  Status copy_out(const Mapping& m, std::size_t used) {
    const auto* src = static_cast<const std::uint8_t*>(m.address);
    if (format_ == CameraPixelFormat::Mjpeg) {
      // Compressed frames vary in length, so just the bytes the driver reported are taken, not the
      // whole buffer.
      frame_.assign(src, src + used);
      return {};
    }
    const std::size_t row = format_ == CameraPixelFormat::Yuyv ? std::size_t{width_} * 2 : width_;
    // NV12 has the interleaved chroma rows right after the luma rows, with the same stride, so
    // both planes are copied in one loop: 360 + 180 = 540 rows for a height of 360.
    const std::size_t rows = format_ == CameraPixelFormat::Yuyv ? height_ : std::size_t{height_} + height_ / 2;
    // The last row needs no padding after it. NV12 640x360 with a stride of 704 needs 704 * 539 +
    // 640 = 380096 bytes.
    const std::size_t need = stride_ * (rows - 1) + row;
    if (used < need) return fail(fmt::format("Bild zu kurz ({} statt {} Bytes)", used, need));
    frame_.resize(row * rows);
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(frame_.data() + r * row, src + r * stride_, row);
    return {};
  }

  std::shared_ptr<V4l2Io> io_;
  int fd_;
  std::string name_;
  CameraPixelFormat format_ = CameraPixelFormat::Nv12;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t stride_ = 0;
  bool streaming_ = false;
  std::vector<Mapping> maps_;
  std::vector<std::uint8_t> frame_;
};

class V4l2System final : public CameraSystem {
 public:
  explicit V4l2System(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}

  Result<std::vector<CameraDevice>> list_devices() override {
    std::vector<CameraDevice> out;
    const auto nodes = capture_nodes(*io_);
    for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back({nodes[i].name, static_cast<std::uint32_t>(i)});
    return out;
  }

  Result<std::unique_ptr<CameraStream>> open(std::uint32_t index, const CameraRequest& request) override {
    const auto nodes = capture_nodes(*io_);
    if (index >= nodes.size()) {
      return fail(nodes.empty() ? std::string("keine Kamera gefunden")
                                : fmt::format("keine Kamera mit der Nummer {}", index));
    }
    const int fd = io_->open(nodes[index].path);
    if (fd < 0) return fail(nodes[index].path, errno_text(errno));
    auto stream = std::make_unique<V4l2Stream>(io_, fd, nodes[index].name);  // owns fd from here
    // The modes are listed on the same descriptor the stream will use. From here on a failure just
    // returns: destroying the stream closes the descriptor.
    auto modes = v4l2_list_modes(*io_, fd, request);
    if (!modes) return tl::unexpected(modes.error());
    const auto choice = choose_camera_mode(*modes, request);
    if (!choice) return fail("kein NV12-, YUYV- oder MJPEG-Format");
    // The device's own code of the chosen format, as it listed it.
    std::uint32_t fourcc = choice->format == CameraPixelFormat::Nv12   ? V4L2_PIX_FMT_NV12
                           : choice->format == CameraPixelFormat::Yuyv ? V4L2_PIX_FMT_YUYV
                                                                       : V4L2_PIX_FMT_MJPEG;
    // from_fourcc turns both JPEG codes into one format, so the choice no longer tells which one
    // the device knows. The list is walked again and the first of the two is used; the walk ends
    // when the device reports no further entry.
    if (choice->format == CameraPixelFormat::Mjpeg) {
      for (std::uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io_->ioctl(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
        if (d.pixelformat == V4L2_PIX_FMT_MJPEG || d.pixelformat == V4L2_PIX_FMT_JPEG) {
          fourcc = d.pixelformat;
          break;
        }
      }
    }
    if (auto ok = stream->configure(*choice, fourcc); !ok) return tl::unexpected(ok.error());
    return std::unique_ptr<CameraStream>(std::move(stream));
  }

 private:
  std::shared_ptr<V4l2Io> io_;
};

std::vector<FrameInterval> list_intervals(V4l2Io& io, int fd, std::uint32_t fourcc, std::uint32_t w, std::uint32_t h,
                                          const CameraRequest& request) {
  std::vector<FrameInterval> out;
  // The limit ends the loop even if a driver never reports the end of its list.
  for (std::uint32_t k = 0; k < 64; ++k) {
    v4l2_frmivalenum iv{};
    iv.index = k;
    iv.pixel_format = fourcc;
    iv.width = w;
    iv.height = h;
    if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      out.push_back({iv.discrete.numerator, iv.discrete.denominator});
      continue;
    }
    // A range: its ends and the wanted rate when it lies inside.
    const v4l2_fract lo = iv.stepwise.min, hi = iv.stepwise.max;
    out.push_back({lo.numerator, lo.denominator});
    out.push_back({hi.numerator, hi.denominator});
    if (lo.denominator && hi.denominator && request.fps > 0) {
      // Intervals are seconds per frame, so the range's minimum is its fastest rate. With 1/60 to
      // 1/5 and 25 fps wanted, 0.04 lies between 0.017 and 0.2, and 1000/25000 is added. The
      // factor 1000 keeps three decimals of a rate.
      const double want = 1.0 / request.fps;
      const double a = double(lo.numerator) / lo.denominator, b = double(hi.numerator) / hi.denominator;
      if (want >= a && want <= b) out.push_back({1000, static_cast<std::uint32_t>(std::lround(request.fps * 1000))});
    }
    // A range is described by a single entry, so there is nothing more to ask for.
    break;
  }
  return out;
}

}  // namespace

Result<std::vector<CameraMode>> v4l2_list_modes(V4l2Io& io, int fd, const CameraRequest& request) {
  std::vector<CameraMode> modes;
  for (std::uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int e = io.ioctl(fd, VIDIOC_ENUM_FMT, &d)) {
      // EINVAL is the regular end of the list; another error makes the whole listing fail.
      if (e == EINVAL) break;
      return fail("VIDIOC_ENUM_FMT", errno_text(e));
    }
    const auto format = from_fourcc(d.pixelformat);
    if (!format) continue;
    for (std::uint32_t j = 0; j < 256; ++j) {
      v4l2_frmsizeenum s{};
      s.index = j;
      s.pixel_format = d.pixelformat;
      if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) != 0) {
        // No sizes listed: the format at the wanted size, the device adjusts it.
        if (j == 0) modes.push_back({*format, request.width, request.height, {}});
        break;
      }
      std::uint32_t w = 0, h = 0;
      const bool discrete = s.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      if (discrete) {
        w = s.discrete.width;
        h = s.discrete.height;
      } else {
        // A continuous range allows every size between its ends, which is a step of 1.
        const std::uint32_t step_w = s.type == V4L2_FRMSIZE_TYPE_STEPWISE ? s.stepwise.step_width : 1;
        const std::uint32_t step_h = s.type == V4L2_FRMSIZE_TYPE_STEPWISE ? s.stepwise.step_height : 1;
        w = nearest_on_grid(request.width, s.stepwise.min_width, s.stepwise.max_width, step_w);
        h = nearest_on_grid(request.height, s.stepwise.min_height, s.stepwise.max_height, step_h);
      }
      // Sizes outside the limits that configure enforces are left out here, so that they cannot be
      // chosen and then fail.
      if (w >= 2 && h >= 2 && w <= MAX_SIDE && h <= MAX_SIDE) {
        modes.push_back({*format, w, h, list_intervals(io, fd, d.pixelformat, w, h, request)});
      }
      if (!discrete) break;
    }
  }
  return modes;
}

std::shared_ptr<V4l2Io> system_v4l2_io() { return std::make_shared<SystemIo>(); }

std::shared_ptr<CameraSystem> v4l2_camera_system(std::shared_ptr<V4l2Io> io) {
  return std::make_shared<V4l2System>(std::move(io));
}

}  // namespace qx::platform
