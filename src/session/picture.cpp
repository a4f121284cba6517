/*
 * Turns picture messages into RGBA frames for the window, on two paths that both end in
 * shared.remote_frame. JPEG pictures and tiles pass through queue_picture to picture_thread, which
 * decodes them into pooled buffers; H.264 units pass through submit_to_decoder and
 * queue_access_unit to h264_decode_thread, which stores a new frame for a decoded picture. Both
 * paths take their numbers from shared.frame_seq. Beside each queue stand an atomic count of
 * waiting items and a flag that, after an overflow, holds back messages depending on a dropped one
 * until a whole picture or key unit comes.
 */
#include "session/picture.h"

#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/config.h"
#include "media/h264_coder.h"

namespace qx {

namespace {

// One decompressor per thread, kept for the thread's life.
tjhandle jpeg_decompressor() {
  // A failed tjInitDecompress leaves a null handle. jpeg_header then reports no size, so its
  // callers do not reach jpeg_decode without a handle.
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  };
  thread_local Handle handle;
  return handle.h;
}

struct JpegSize {
  int width = 0;
  int height = 0;
};

// Reads the header alone, so the size is known before memory is reserved for it. Empty or
// unreadable data gives nothing, as do sides outside 1 to 16384; at that bound an RGBA picture
// takes at most 16384 * 16384 * 4 bytes, which is 1 GiB.
std::optional<JpegSize> jpeg_header(const Bytes& jpeg) {
  tjhandle h = jpeg_decompressor();
  if (!h || jpeg.empty()) return std::nullopt;
  int w = 0, ht = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &ht, &subsamp,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  // The signs are tested first, because a negative value cast to unsigned would turn into a huge
  // one.
  if (w <= 0 || ht <= 0 || static_cast<std::uint32_t>(w) > MAX_PICTURE_SIDE ||
      static_cast<std::uint32_t>(ht) > MAX_PICTURE_SIDE) {
    return std::nullopt;
  }
  return JpegSize{w, ht};
}

// Decodes into `out` with the given pixel format (3 or 4 bytes per pixel).
bool jpeg_decode(const Bytes& jpeg, JpegSize size, int pixel_format, int bytes_per_pixel,
                 std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) *
             static_cast<std::size_t>(bytes_per_pixel));
  // Pitch 0 means tightly packed rows, which the offset arithmetic of the tile code relies on.
  // After a failure `out` may already be partly overwritten.
  return tjDecompress2(jpeg_decompressor(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.data(),
                       size.width, 0, size.height, pixel_format, TJFLAG_FASTDCT) == 0;
}

using Clock = std::chrono::steady_clock;

// A buffer of the pool that nobody but the pool holds (the window and the shared state let go
// of it), other than the newest picture; a new one while the pool is not full; else one of
// its own, outside the pool.
std::shared_ptr<RemoteFrame> free_buffer(PictureBuffer& picture) {
  for (auto& buffer : picture.pool) {
    // A count of one is the pool's own pointer. It cannot grow behind our back, since other
    // holders get a buffer only through publish, on this same thread.
    if (buffer != picture.current && buffer.use_count() == 1) {
      // The window's last read of the pixels comes before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      return buffer;
    }
  }
  // A new buffer has no pixels, so its size differs from the newest picture's and bring_up_to_date
  // copies that picture whole.
  auto buffer = std::make_shared<RemoteFrame>();
  if (picture.pool.size() < PICTURE_POOL) picture.pool.push_back(buffer);
  return buffer;
}

// Makes `target` show the newest picture, copying only what changed since it last did.
void bring_up_to_date(const PictureBuffer& picture, RemoteFrame& target) {
  // Needs a current picture; handle_delta_tiles has checked for one before it calls.
  const RemoteFrame& newest = *picture.current;
  const std::size_t stride = std::size_t{newest.width} * 4;
  RemoteFrame stand_in;  // the history as the newest picture lists it
  stand_in.seq = newest.seq;
  stand_in.changes = picture.history;
  std::optional<std::vector<PixelRect>> rects;
  // Rectangles are usable only between pictures of the same shape. With another size, or no answer
  // from changes_since, the whole picture is copied.
  if (target.width == newest.width && target.height == newest.height && target.rgba.size() == newest.rgba.size())
    rects = changes_since(stand_in, target.seq);
  if (!rects) {
    target.rgba = newest.rgba;
  } else {
    for (const PixelRect& r : *rects) {
      for (std::uint32_t row = 0; row < r.height; ++row) {
        // Byte offset of the row's first pixel, the same in both pictures. With a width of 1920
        // the stride is 7680, so x 10, y 2, row 0 gives 2 * 7680 + 40 = 15400.
        const std::size_t at = (std::size_t{r.y} + row) * stride + std::size_t{r.x} * 4;
        std::memcpy(target.rgba.data() + at, newest.rgba.data() + at, std::size_t{r.width} * 4);
      }
    }
  }
  target.width = newest.width;
  target.height = newest.height;
  // Set once the pixels match: the next call trusts this number to decide what the buffer still
  // lacks.
  target.seq = newest.seq;
}

// Hands `frame` to the window as the newest picture, changed in `rects`.
void publish(PictureBuffer& picture, std::shared_ptr<RemoteFrame> frame, std::vector<PixelRect> rects,
             Clock::time_point arrived, SharedState& shared) {
  // fetch_add returns the old value, so a counter at 41 makes this picture 42. The history entry
  // below must carry the same number.
  frame->seq = shared.frame_seq.fetch_add(1) + 1;
  picture.history.insert(picture.history.begin(), PictureChange{frame->seq, std::move(rects)});
  // The newest entry is in front, so shrinking cuts off the oldest.
  if (picture.history.size() > PICTURE_HISTORY) picture.history.resize(PICTURE_HISTORY);
  frame->changes = picture.history;
  frame->arrived = arrived;
  frame->decoded = Clock::now();
  picture.current = frame;
  picture.width = frame->width;
  picture.height = frame->height;
  picture.count += 1;
  // Everything in the frame is filled in before this line, because the window may read it from
  // here on. The listener runs afterwards, so it finds the new picture in place.
  shared.remote_frame.set(std::shared_ptr<const RemoteFrame>(std::move(frame)));
  if (auto listener = shared.remote_frame_listener.load()) listener();
}

void handle_jpeg_frame(msg::JpegFrame&& frame, Clock::time_point arrived, PictureBuffer& picture,
                       PictureCounters& counters, SharedState& shared) {
  counters.frames += 1;
  counters.bytes += frame.jpeg.size();
  // The picture must be what the message declares; checked on the header before decoding.
  auto size = jpeg_header(frame.jpeg);
  if (!size || static_cast<std::uint32_t>(size->width) != frame.width ||
      static_cast<std::uint32_t>(size->height) != frame.height) {
    return;
  }
  auto target = free_buffer(picture);
  // The decoder overwrites every pixel, so the buffer need not be brought up to date first.
  if (!jpeg_decode(frame.jpeg, *size, TJPF_RGBA, 4, target->rgba)) {
    // The buffer's old content is gone: it counts as unknown from now on.
    target->seq = 0;
    return;
  }
  target->width = frame.width;
  target->height = frame.height;
  // One rectangle over the full area tells buffers that missed this picture to copy all of it.
  publish(picture, std::move(target), {PixelRect{0, 0, frame.width, frame.height}}, arrived, shared);
}

void handle_delta_tiles(msg::DeltaTiles&& delta, Clock::time_point arrived, PictureBuffer& picture,
                        PictureCounters& counters, SharedState& shared) {
  const std::uint64_t w = delta.width, h = delta.height;
  // Tiles patch the newest picture, so a message without one, or for another size, is dropped
  // whole.
  if (!picture.current || w != picture.width || h != picture.height || picture.current->rgba.size() != w * h * 4 ||
      w == 0 || h == 0) {
    return;
  }
  // Tiles are checked before a buffer is touched: a message of bad tiles publishes nothing.
  struct Usable {
    // Points into delta.tiles, which stays unchanged until the function returns.
    const Tile* tile;
    JpegSize size;
  };
  std::vector<Usable> usable;
  for (const Tile& tile : delta.tiles) {
    counters.bytes += tile.jpeg.size();
    auto size = jpeg_header(tile.jpeg);
    if (!size) continue;
    const std::uint64_t tw = static_cast<std::uint64_t>(size->width), th = static_cast<std::uint64_t>(size->height);
    const std::uint64_t x = tile.x, y = tile.y;
    // Comparing with w - x after x > w is ruled out keeps the unsigned subtraction from wrapping.
    // With w 1920 and x 1900, 20 columns remain: a tile 16 wide fits, one 32 wide is skipped.
    if (tw == 0 || th == 0 || x > w || tw > w - x || y > h || th > h - y) continue;
    usable.push_back(Usable{&tile, *size});
  }
  if (usable.empty()) return;
  auto target = free_buffer(picture);
  bring_up_to_date(picture, *target);
  std::vector<std::uint8_t> rgb;
  std::vector<PixelRect> rects;
  for (const Usable& u : usable) {
    const std::uint64_t tw = static_cast<std::uint64_t>(u.size.width), th = static_cast<std::uint64_t>(u.size.height);
    const std::uint64_t x = u.tile->x, y = u.tile->y;
    // Decoding goes to a scratch buffer first, so a tile that fails leaves the target's pixels
    // alone and gets no rectangle.
    if (!jpeg_decode(u.tile->jpeg, u.size, TJPF_RGB, 3, rgb)) continue;
    for (std::uint64_t r = 0; r < th; ++r) {
      const std::uint8_t* src = rgb.data() + r * tw * 3;
      std::uint8_t* dst = target->rgba.data() + ((y + r) * w + x) * 4;
      for (std::uint64_t c = 0; c < tw; ++c) {
        dst[c * 4 + 0] = src[c * 3 + 0];
        dst[c * 4 + 1] = src[c * 3 + 1];
        dst[c * 4 + 2] = src[c * 3 + 2];
        dst[c * 4 + 3] = 255;
      }
    }
    rects.push_back(PixelRect{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                              static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th)});
  }
  if (rects.empty()) return;  // the buffer equals the newest picture: it stays reusable as it is
  // One message counts as one picture, however many tiles it brought.
  counters.frames += 1;
  publish(picture, std::move(target), std::move(rects), arrived, shared);
}

// Takes over the pixels without copying them. The frame lists no changes, unlike those from
// publish.
void store_remote_frame(SharedState& shared, std::vector<std::uint8_t>&& rgba, std::uint32_t w, std::uint32_t h,
                        Clock::time_point arrived) {
  std::uint64_t seq = shared.frame_seq.fetch_add(1) + 1;
  auto frame = std::make_shared<RemoteFrame>(RemoteFrame{std::move(rgba), seq, w, h});
  frame->arrived = arrived;
  frame->decoded = Clock::now();
  shared.remote_frame.set(std::shared_ptr<const RemoteFrame>(std::move(frame)));
  if (auto listener = shared.remote_frame_listener.load()) listener();
}

void h264_decode_thread(Receiver<AccessUnit> units, SharedHandle shared,
                        std::shared_ptr<std::atomic<std::size_t>> queued) {
  std::optional<VtDecoder> decoder;
  std::uint32_t dec_w = 0, dec_h = 0;
  std::vector<std::uint8_t> rgba;
  while (auto unit = units.recv()) {
    const auto arrived = Clock::now();
    queued->fetch_sub(1);
    // A decoder serves one picture size and can start only at a key unit. Until one comes, other
    // units are skipped and a key frame is requested for each.
    if (!decoder || dec_w != unit->width || dec_h != unit->height) {
      if (!unit->key) {
        post_session_msg(*shared, msg::KeyFrameRequest{});
        continue;
      }
      decoder.emplace();
      dec_w = unit->width;
      dec_h = unit->height;
      set_viewer_status(*shared, fmt::format("Verbunden - H.264 {}x{} ({})", dec_w, dec_h, H264_DECODER_NAME));
    }
    auto result = vt_decode(*decoder, unit->data.data(), unit->data.size(), rgba);
    if (!result) {
      append_capture_log(fmt::format("h264 decode: {}", result.error()));
      // Without a decoder, the units that follow take the branch above until a key unit starts a
      // new one.
      decoder.reset();
      post_session_msg(*shared, msg::KeyFrameRequest{});
      continue;
    }
    // A successful call may still yield no picture.
    if (const auto& pic = *result) {
      const std::size_t need = static_cast<std::size_t>(pic->width) * pic->height * 4;
      if (rgba.size() < need) continue;
      rgba.resize(need);
      store_remote_frame(*shared, std::move(rgba), pic->width, pic->height, arrived);
      // The vector was moved from, so it gets a defined empty state before the next decode.
      rgba = {};
      shared->frames_counted.fetch_add(1);
    }
  }
}

}  // namespace

const std::vector<std::uint8_t>& PictureBuffer::rgba() const {
  // Gives the returned reference something lasting to refer to while there is no picture.
  static const std::vector<std::uint8_t> none;
  return current ? current->rgba : none;
}

std::shared_ptr<DecoderQueue> ensure_decoder_thread(const SharedHandle& shared) {
  auto [tx, rx] = make_queue<AccessUnit>();
  auto queue = std::make_shared<DecoderQueue>();
  queue->sender = std::move(tx);
  // The thread gets the counter, not the DecoderQueue: holding that would keep its own sender
  // open, and recv would never end.
  queue->thread = OwnedThread(h264_decode_thread, std::move(rx), shared, queue->queued);
  return queue;
}

// May be called from the relay and the direct path at once, hence the atomics. Key units pass even
// a full queue, since decoding can restart from them.
void queue_access_unit(const DecoderQueue& decoder, SharedState& shared, AccessUnit unit) {
  if (!unit.key && decoder.awaiting_key_frame->load()) return;
  decoder.awaiting_key_frame->store(false);
  if (!unit.key && decoder.queued->load() >= DECODER_QUEUE_LIMIT) {
    // exchange lets only the caller that raises the flag send the request, so a run of dropped
    // units asks once.
    if (!decoder.awaiting_key_frame->exchange(true)) post_session_msg(shared, msg::KeyFrameRequest{});
    return;
  }
  // Counted before the send: the decoder thread could otherwise subtract first and wrap the
  // unsigned count to a huge value, which would look like a full queue.
  decoder.queued->fetch_add(1);
  if (!decoder.sender.send(std::move(unit))) decoder.queued->fetch_sub(1);
}

void submit_to_decoder(const DecoderQueue& decoder, SharedState& shared, msg::H264Frame&& frame) {
  if (frame.width == 0 || frame.height == 0 || frame.width > MAX_PICTURE_SIDE || frame.height > MAX_PICTURE_SIDE) {
    return;
  }
  queue_access_unit(decoder, shared, AccessUnit{frame.width, frame.height, frame.key, std::move(frame.data)});
}

void handle_picture_msg(SessionMsg&& message, PictureBuffer& picture, PictureCounters& counters,
                        std::shared_ptr<DecoderQueue>& decoder, const SharedHandle& shared) {
  handle_picture_msg(std::move(message), Clock::now(), picture, counters, decoder, shared);
}

void handle_picture_msg(SessionMsg&& message, Clock::time_point arrived, PictureBuffer& picture,
                        PictureCounters& counters, std::shared_ptr<DecoderQueue>& decoder, const SharedHandle& shared) {
  if (auto* jpeg = std::get_if<msg::JpegFrame>(&message)) {
    handle_jpeg_frame(std::move(*jpeg), arrived, picture, counters, *shared);
  } else if (auto* tiles = std::get_if<msg::DeltaTiles>(&message)) {
    handle_delta_tiles(std::move(*tiles), arrived, picture, counters, *shared);
  } else if (auto* h264 = std::get_if<msg::H264Frame>(&message)) {
    // Only bytes are counted here; the decoder thread counts the pictures it gets out.
    counters.bytes += h264->data.size();
    if (!decoder) decoder = ensure_decoder_thread(shared);
    submit_to_decoder(*decoder, *shared, std::move(*h264));
  }
}

namespace {

void picture_thread(Receiver<PictureWork> work, SharedHandle shared, std::shared_ptr<std::atomic<std::size_t>> queued) {
  // Local to this thread, so the pool and history need no lock.
  PictureBuffer picture;
  PictureCounters counters;
  std::shared_ptr<DecoderQueue> no_decoder;  // H.264 never comes this way
  while (auto item = work.recv()) {
    queued->fetch_sub(1);
    // Counted where they arrived (queue_picture), dropped ones included.
    handle_picture_msg(std::move(item->message), item->arrived, picture, counters, no_decoder, shared);
    counters = {};
  }
}

}  // namespace

std::unique_ptr<PictureThread> start_picture_thread(const SharedHandle& shared) {
  auto [tx, rx] = make_queue<PictureWork>();
  auto thread = std::make_unique<PictureThread>();
  thread->sender = std::move(tx);
  // As with the decoder, the thread shares the counter but not the PictureThread, so releasing
  // that can close the queue.
  thread->thread = OwnedThread(picture_thread, std::move(rx), shared, thread->queued);
  return thread;
}

void queue_picture(const PictureThread& thread, SharedState& shared, SessionMsg message) {
  const bool whole = std::holds_alternative<msg::JpegFrame>(message);
  if (!whole && !std::holds_alternative<msg::DeltaTiles>(message)) return;
  // The statistics count what came in, at once: a tick never waits for the picture thread.
  std::size_t bytes = 0;
  if (whole) {
    bytes = std::get<msg::JpegFrame>(message).jpeg.size();
  } else {
    for (const Tile& tile : std::get<msg::DeltaTiles>(message).tiles) bytes += tile.jpeg.size();
  }
  shared.frames_counted.fetch_add(1);
  shared.bytes_received.fetch_add(bytes);
  if (!whole && thread.awaiting_whole->load()) return;
  // The limit holds for whole pictures too, unlike key units. With 25 waiting, a first tile
  // message raises the flag and asks once, later ones already leave above, and a JPEG picture asks
  // again.
  if (thread.queued->load() >= PICTURE_QUEUE_LIMIT) {
    // A whole picture dropped here may be the answer to the last request: ask again, or the
    // tiles after it would wait for ever.
    if (!thread.awaiting_whole->exchange(true) || whole) post_session_msg(shared, msg::KeyFrameRequest{});
    return;
  }
  // Cleared only for a whole picture that is being queued, so the tiles let through next stand
  // behind it.
  if (whole) thread.awaiting_whole->store(false);
  thread.queued->fetch_add(1);
  if (!thread.sender.send(PictureWork{std::move(message), Clock::now()})) thread.queued->fetch_sub(1);
}

}  // namespace qx
