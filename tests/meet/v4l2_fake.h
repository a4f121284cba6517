// A V4L2 device replayed from recorded data: the format lists a camera reports and the
// frames it delivers, served through the same ioctl calls a real node answers. No
// camera exists on the test machines, so this is the only way to drive the V4L2 layer.
#ifndef QX_TESTS_MEET_V4L2_FAKE_H
#define QX_TESTS_MEET_V4L2_FAKE_H

#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/v4l2_camera.h"

namespace qx::testing {

// Plays V4L2 capture devices in memory for code written against platform::V4l2Io. A test fills the
// nodes and frames first; open turns a path into a descriptor, and ioctl turns that back into its
// node. VIDIOC_S_FMT fixes the row layout, VIDIOC_REQBUFS creates the buffers, and each
// VIDIOC_DQBUF copies the next recorded frame into a queued one. Format, buffers and frame
// position are shared by all nodes, so only one node can sensibly stream at a time. A failing
// ioctl returns the errno value itself, not -1.
struct FakeSize {
  std::uint32_t w = 0, h = 0;
  std::vector<platform::FrameInterval> rates;
};
struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::vector<FakeSize> sizes;
};
struct FakeNode {
  std::string path;
  std::string card;
  std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
};

// ioctl and map take lock_, but the public fields can be reached without it, so set the plain ones
// before a capture thread runs.
class FakeV4l2 final : public platform::V4l2Io {
 public:
  std::vector<FakeNode> nodes;
  std::vector<std::vector<std::uint8_t>> frames;  // tight frames, served in turn
  std::vector<std::uint32_t> frame_flags;         // buffer flags per frame (V4L2_BUF_FLAG_ERROR)
  std::uint32_t padding = 0;                      // extra bytes per row (NV12, YUYV)
  // If nonzero, this errno value is the answer to every VIDIOC_DQBUF, and no buffer or frame is
  // used up.
  int dqbuf_error = 0;
  int streamon_error = 0;

  // These three are atomic so that a test can read them while another thread is inside ioctl.
  std::atomic<int> dqbuf_calls{0};
  std::atomic<int> open_fds{0};
  std::atomic<bool> streaming{false};
  v4l2_pix_format set_format{};
  v4l2_fract set_rate{};

  std::vector<std::string> device_paths() override {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.path);
    return out;
  }
  int open(const std::string& path) override {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].path == path) {
        ++open_fds;
        // The descriptor is 100 plus the node's index, so the second node gets 101 and ioctl
        // subtracts 100 again. Unlike ioctl, a failed open reports through errno and -1.
        return int(100 + i);
      }
    }
    errno = ENOENT;
    return -1;
  }
  void close(int) override { --open_fds; }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard g(lock_);
    const FakeNode& node = nodes.at(std::size_t(fd - 100));
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::strncpy(reinterpret_cast<char*>(cap->card), node.card.c_str(), sizeof cap->card - 1);
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in; without it a caller
        // must ignore that field.
        cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = node.caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last entry is how V4L2 ends a list: the caller counts index up from 0
        // until it sees it. Sizes and intervals end the same way.
        if (d->index >= node.formats.size()) return EINVAL;
        d->pixelformat = node.formats[d->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        const FakeFormat* f = find(node, s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = f->sizes[s->index].w;
        s->discrete.height = f->sizes[s->index].h;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        const FakeFormat* f = find(node, iv->pixel_format);
        if (!f) return EINVAL;
        for (const FakeSize& s : f->sizes) {
          if (s.w != iv->width || s.h != iv->height) continue;
          if (iv->index >= s.rates.size()) return EINVAL;
          iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv->discrete.numerator = s.rates[iv->index].numerator;
          iv->discrete.denominator = s.rates[iv->index].denominator;
          return 0;
        }
        return EINVAL;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (!find(node, f->fmt.pix.pixelformat)) return EINVAL;
        const std::uint32_t px = f->fmt.pix.pixelformat;
        // YUYV takes two bytes per pixel and NV12 one per luma sample: at width 640 with padding
        // 16 the strides are 1296 and 656. Other formats get 0, as fill copies them without rows.
        // The size is accepted as asked, without a look at the node's list.
        f->fmt.pix.bytesperline = px == V4L2_PIX_FMT_YUYV ? f->fmt.pix.width * 2 + padding
                                  : px == V4L2_PIX_FMT_NV12 ? f->fmt.pix.width + padding
                                                            : 0;
        set_format = f->fmt.pix;
        return 0;
      }
      case VIDIOC_S_PARM:
        set_rate = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants at most three buffers, as a driver may give fewer than requested: asking for 4
        // yields 3, asking for 2 yields 2. Buffers start unqueued, and pointers from an earlier
        // map must not be used after this.
        r->count = std::min<std::uint32_t>(r->count, 3);
        buffers_.assign(r->count, std::vector<std::uint8_t>(BUFFER_SIZE));
        queued_.assign(r->count, false);
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return EINVAL;
        b->length = BUFFER_SIZE;
        // The offset carries the buffer's index: buffer 2 lies at 2 * 3686400 = 7372800, and map
        // divides by BUFFER_SIZE to find it again.
        b->m.offset = b->index * BUFFER_SIZE;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return EINVAL;
        queued_[b->index] = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        ++dqbuf_calls;
        if (dqbuf_error) return dqbuf_error;
        auto* b = static_cast<v4l2_buffer*>(arg);
        // Takes the queued buffer with the lowest index, not the one queued first.
        for (std::size_t i = 0; i < queued_.size(); ++i) {
          if (!queued_[i] || frames.empty()) continue;
          queued_[i] = false;
          b->index = std::uint32_t(i);
          // Moves on only when a buffer is really filled, so a lack of queued buffers skips no
          // frame. With two recorded frames the order is 0, 1, 0, 1.
          const std::size_t n = next_++ % frames.size();
          b->flags = n < frame_flags.size() ? frame_flags[n] : 0;
          b->bytesused = fill(buffers_[i], frames[n]);
          return 0;
        }
        // Reached when nothing is queued or no frames were recorded.
        return EAGAIN;
      }
      case VIDIOC_STREAMON:
        if (streamon_error) return streamon_error;
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        return 0;
      default:
        return ENOTTY;
    }
  }
  void* map(int, std::size_t, off_t offset) override {
    std::lock_guard g(lock_);
    // The memory stays owned by buffers_, which is why unmap has nothing to release.
    return buffers_.at(std::size_t(offset) / BUFFER_SIZE).data();
  }
  void unmap(void*, std::size_t) override {}
  // Reports readable whether or not a frame is ready, so the caller must cope with EAGAIN from
  // VIDIOC_DQBUF. The short sleep keeps a capture loop from spinning.
  int wait_readable(int, int) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
  }

 private:
  // Upper bound for one frame including its row padding; fill copies without checking against it.
  static constexpr std::size_t BUFFER_SIZE = 4 * 1280 * 720;
  static const FakeFormat* find(const FakeNode& node, std::uint32_t fourcc) {
    for (const FakeFormat& f : node.formats)
      if (f.fourcc == fourcc) return &f;
    return nullptr;
  }
  // Copies a tight frame into a buffer with the configured row padding.
  std::uint32_t fill(std::vector<std::uint8_t>& buf, const std::vector<std::uint8_t>& frame) {
    const std::uint32_t px = set_format.pixelformat;
    if (px != V4L2_PIX_FMT_YUYV && px != V4L2_PIX_FMT_NV12) {
      std::memcpy(buf.data(), frame.data(), frame.size());
      return std::uint32_t(frame.size());
    }
    const std::size_t row = px == V4L2_PIX_FMT_YUYV ? set_format.width * 2 : set_format.width;
    const std::size_t stride = set_format.bytesperline;
    // Counts rows from the byte size, so NV12 chroma rows are included: 640x360 has 345600 bytes,
    // giving 540 rows, and with padding 16 the result is 540 * 656 = 354240 bytes.
    const std::size_t rows = frame.size() / row;
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(buf.data() + r * stride, frame.data() + r * row, row);
    return std::uint32_t(rows * stride);
  }

  std::mutex lock_;  // guards the buffers and the frame position
  std::vector<std::vector<std::uint8_t>> buffers_;
  // True from VIDIOC_QBUF until VIDIOC_DQBUF hands the buffer back; only such buffers may be
  // overwritten.
  std::vector<bool> queued_;
  std::size_t next_ = 0;
};

}  // namespace qx::testing

#endif
