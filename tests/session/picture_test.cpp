/*
 * Drives the viewer's picture handling with real JPEG and H.264 data and checks what gets
 * published. In the first tests messages go straight into handle_picture_msg(), where JPEG
 * pictures and tiles are applied before the call returns and H.264 units pass to a decoder queue.
 * The later ones go through queue_picture() to a picture thread. Results are read from the shared
 * state's newest frame, and key frame requests from the outgoing queue that Viewer sets up. H.264
 * units and tiles depend on an earlier picture, so the order of the messages matters throughout.
 */
#include "session/picture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/pixel_convert.h"
#include "media/h264_coder.h"

namespace qx {
namespace {

// A JPEG of a w x h picture filled with one colour, at high quality.
Bytes solid_jpeg(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  // Starts as null so that the library allocates the buffer, which is why tjFree() has to release
  // it after the copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Quality 100 without chroma subsampling keeps a solid colour close enough for the narrow
  // tolerance in shows().
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Holds what the handler needs between messages: the picture being patched, the counters and the
// decoder. The queue must be installed in the shared state first, or the requests could not be
// read back here.
struct Viewer {
  SharedHandle shared = std::make_shared<SharedState>();
  PictureBuffer picture;
  PictureCounters counters;
  std::shared_ptr<DecoderQueue> decoder;
  Receiver<SessionMsg> outgoing;
  Viewer() {
    auto [tx, rx] = make_queue<SessionMsg>();
    shared->outgoing_queue.set(std::move(tx));
    outgoing = std::move(rx);
  }
  void handle(SessionMsg m) { handle_picture_msg(std::move(m), picture, counters, decoder, shared); }
  // Empties the queue and drops other messages, so each call reports the requests made since the
  // last one.
  int key_frame_requests() {
    int n = 0;
    while (auto m = outgoing.try_recv()) n += std::holds_alternative<msg::KeyFrameRequest>(*m);
    return n;
  }
  // Reads the buffer being patched, not the published frame, at four bytes per pixel. There is no
  // bounds check.
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return &picture.rgba()[(y * picture.width + x) * 4]; }
};

TEST(PicturePath, TilesBeforeTheFirstWholePictureChangeNothing) {
  Viewer v;
  // There is no picture to patch yet, so the tile is neither published nor counted.
  v.handle(msg::DeltaTiles{64, 64, {Tile{solid_jpeg(64, 64, 9, 9, 9), 0, 0, 64, 64}}});
  EXPECT_FALSE(v.shared->remote_frame.get() != nullptr);
  EXPECT_EQ(v.counters.frames, 0u);
}

TEST(PicturePath, WholePictureThenTilesPatchOnlyTheirArea) {
  Viewer v;
  v.handle(msg::JpegFrame{1920, 1080, solid_jpeg(1920, 1080, 0, 0, 255)});
  auto first = v.shared->remote_frame.get();
  ASSERT_TRUE(first != nullptr);
  EXPECT_EQ(first->rgba.size(), 1920u * 1080 * 4);
  v.handle(msg::DeltaTiles{1920, 1080, {Tile{solid_jpeg(64, 64, 255, 0, 0), 0, 0, 64, 64}}});
  auto second = v.shared->remote_frame.get();
  ASSERT_TRUE(second != nullptr);
  EXPECT_EQ(second->seq, first->seq + 1);
  // The tile covers columns and rows 0 to 63, so (63, 63) is its last pixel and must be red, while
  // column 64 and row 64 keep the blue, whose red channel is near 0.
  EXPECT_GT(v.pixel(63, 63)[0], 240);
  EXPECT_EQ(v.pixel(63, 63)[3], 255);
  EXPECT_LT(v.pixel(64, 0)[0], 15) << "column 64 untouched";
  EXPECT_LT(v.pixel(0, 64)[0], 15) << "row 64 untouched";
  EXPECT_EQ(v.counters.frames, 2u);
}

// The colour of a picture at (x, y), each channel within the JPEG's rounding of a solid tile.
bool shows(const RemoteFrame& f, std::uint32_t x, std::uint32_t y, std::array<int, 3> rgb) {
  const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(p[c]) - rgb[static_cast<std::size_t>(c)]) > 4) return false;
  return p[3] == 255;
}

TEST(PicturePath, PicturesHandedOutStayAsTheyWereWhileLaterOnesAreDecoded) {
  // Two tiles side by side; every message repaints one of them. A reader keeps every third
  // picture for good (a slow window), the others only until the next one (a quick window).
  Viewer v;
  // The colours each tile should show now, kept by the test itself as the yardstick for the
  // decoded frames.
  std::array<std::array<int, 3>, 2> model{{{0, 0, 250}, {0, 0, 250}}};
  v.handle(msg::JpegFrame{128, 64, solid_jpeg(128, 64, 0, 0, 250)});
  struct Kept {
    std::shared_ptr<const RemoteFrame> frame;
    std::array<std::array<int, 3>, 2> colours;
  };
  std::vector<Kept> kept;
  std::shared_ptr<const RemoteFrame> quick;
  for (int i = 0; i < 30; ++i) {
    // Repaints the right tile twice and then the left one: 1, 1, 0, and so on. A tile that is not
    // repainted must be carried over from the picture before.
    const std::uint32_t tile = static_cast<std::uint32_t>(i % 3 == 2 ? 0 : 1);
    // Changes at every step: i = 1 gives (37, 227, 11) and i = 2 gives (74, 204, 22), far enough
    // apart for a stale tile to fail the tolerance of 4.
    const std::array<int, 3> colour{(i * 37) % 250, 250 - (i * 23) % 250, (i * 11) % 250};
    model[tile] = colour;
    v.handle(msg::DeltaTiles{128, 64,
                             {Tile{solid_jpeg(64, 64, std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2])),
                                   tile * 64, 0, 64, 64}}});
    auto frame = v.shared->remote_frame.get();
    ASSERT_TRUE(frame);
    for (std::uint32_t t = 0; t < 2; ++t) ASSERT_TRUE(shows(*frame, t * 64 + 32, 32, model[t])) << "picture " << i << " tile " << t;
    ASSERT_FALSE(frame->changes.empty());
    EXPECT_EQ(frame->changes[0].seq, frame->seq);
    ASSERT_EQ(frame->changes[0].rects.size(), 1u);
    EXPECT_EQ(frame->changes[0].rects[0], (PixelRect{tile * 64, 0, 64, 64})) << "the change names the tile";
    // Keeps ten of the thirty frames, each with a copy of the colours it had then. If decoding
    // wrote into a frame that is still held, the check after the loop would find later colours in
    // it.
    if (i % 3 == 0) kept.push_back(Kept{frame, model});
    // Replacing the pointer lets go of the previous frame, so frames that are free again and
    // frames still held exist side by side.
    quick = frame;
  }
  for (const Kept& k : kept)
    for (std::uint32_t t = 0; t < 2; ++t) EXPECT_TRUE(shows(*k.frame, t * 64 + 32, 32, k.colours[t])) << "picture " << k.frame->seq;
}

TEST(PicturePath, ChangesSinceAnEarlierPictureAreTheUnionOrUnknown) {
  RemoteFrame f;
  f.seq = 12;
  // Newest first. Since 10 needs the changes of 11 and 12, which is 1 + 1 = 2 rectangles, and
  // since 9 adds the two of picture 10. Since 8 would need picture 9, which is not listed.
  f.changes = {{12, {{0, 0, 64, 64}}}, {11, {{64, 0, 64, 64}}}, {10, {{0, 64, 8, 8}, {8, 64, 8, 8}}}};
  struct Case {
    std::uint64_t since;
    std::optional<std::size_t> rects;  // nothing: unknown, the whole picture
  } cases[] = {
      {12, 0}, {11, 1}, {10, 2}, {9, 4},
      {8, std::nullopt},   // older than the listed changes
      {0, std::nullopt},   // nothing shown yet
      {13, std::nullopt},  // a picture of another stream
  };
  for (const auto& c : cases) {
    const auto got = changes_since(f, c.since);
    // An empty list means nothing changed and no value means redraw everything, so the two must
    // not be confused.
    ASSERT_EQ(got.has_value(), c.rects.has_value()) << c.since;
    if (got) {
      EXPECT_EQ(got->size(), *c.rects) << c.since;
    }
  }
  f.changes.erase(f.changes.begin() + 1);  // a gap: picture 11's change is missing
  EXPECT_FALSE(changes_since(f, 10));
}

TEST(PicturePath, TileOnePixelPastTheEdgeIsSkipped) {
  Viewer v;
  v.handle(msg::JpegFrame{128, 64, solid_jpeg(128, 64, 0, 0, 0)});
  const auto seq = v.shared->remote_frame.get()->seq;
  // 65 + 64 = 129 is one more than the width of 128. In the next message the tile at 64 ends
  // exactly at 128 and is applied, although the bad one stands before it.
  v.handle(msg::DeltaTiles{128, 64, {Tile{solid_jpeg(64, 64, 255, 255, 255), 65, 0, 64, 64}}});
  EXPECT_EQ(v.shared->remote_frame.get()->seq, seq) << "nothing left to apply: nothing published";
  v.handle(msg::DeltaTiles{128, 64,
                           {Tile{solid_jpeg(64, 64, 255, 255, 255), 65, 0, 64, 64},
                            Tile{solid_jpeg(64, 64, 255, 255, 255), 64, 0, 64, 64}}});
  EXPECT_EQ(v.shared->remote_frame.get()->seq, seq + 1);
  EXPECT_GT(v.pixel(127, 63)[1], 240);
  EXPECT_LT(v.pixel(63, 0)[1], 15);
}

TEST(PicturePath, PicturesThatDisagreeWithTheirDeclarationAreDropped) {
  Viewer v;
  struct Case {
    const char* what;
    msg::JpegFrame frame;
  } cases[] = {
      {"declared larger than the JPEG", {200, 100, solid_jpeg(100, 100, 1, 2, 3)}},
      {"declared smaller than the JPEG", {50, 100, solid_jpeg(100, 100, 1, 2, 3)}},
      {"not a JPEG", {4, 4, Bytes{0xFF, 0xD8, 0x00, 0x01}}},
      {"empty", {4, 4, Bytes{}}},
  };
  // One viewer serves all the cases, which works because none of them may publish anything.
  for (auto& c : cases) {
    v.handle(c.frame);
    EXPECT_FALSE(v.shared->remote_frame.get() != nullptr) << c.what;
  }
  EXPECT_EQ(v.counters.frames, 4u) << "counted for the statistics all the same";
}

TEST(PicturePath, StalledDecoderGetsOneKeyFrameRequest) {
  Viewer v;
  // A decoder queue whose thread never takes anything.
  auto [tx, rx] = make_queue<AccessUnit>();
  v.decoder = std::make_shared<DecoderQueue>();
  v.decoder->sender = tx;
  // The first 25 units fill the queue to its limit. The 26th is dropped, and that drop sends the
  // single request and starts the wait for a key frame.
  for (int i = 0; i < 26; ++i) v.handle(msg::H264Frame{64, 64, false, Bytes{0, 0, 0, 1, 0x41}});
  EXPECT_EQ(rx.size(), 25u);
  EXPECT_EQ(v.key_frame_requests(), 1);
  for (int i = 0; i < 5; ++i) v.handle(msg::H264Frame{64, 64, false, Bytes{0, 0, 0, 1, 0x41}});
  EXPECT_EQ(rx.size(), 25u);
  EXPECT_EQ(v.key_frame_requests(), 0) << "no further requests while waiting";
  // Goes in although the queue is at its limit, because decoding can start afresh from it. It also
  // ends the waiting.
  v.handle(msg::H264Frame{64, 64, true, Bytes{0, 0, 0, 1, 0x65}});
  EXPECT_EQ(rx.size(), 26u) << "a key frame always goes to the decoder";
  EXPECT_FALSE(v.decoder->awaiting_key_frame->load());
}

TEST(PicturePath, H264FromOurEncoderIsDecodedOnTheDecoderThread) {
  auto enc = vt_encoder_new(320, 240, 30, 1000000);
  ASSERT_TRUE(enc) << enc.error();
  std::vector<std::uint8_t> rgb(320 * 240 * 3, 90), nv12;
  rgb_to_nv12(rgb.data(), rgb.size(), 320, 240, nv12);
  std::vector<H264Unit> units;
  for (int i = 0; i < 3; ++i) {
    auto out = vt_encode_frame(*enc, nv12.data(), nv12.size());
    ASSERT_TRUE(out) << out.error();
    for (auto& u : *out) units.push_back(std::move(u));
  }
  // The steps below need a key frame first and a dependent unit second, so the test stops here if
  // the encoder gives anything else.
  ASSERT_TRUE(units.size() >= 2 && units[0].keyframe && !units[1].keyframe);

  Viewer v;
  v.handle(msg::H264Frame{320, 240, false, units[1].data});  // not a key frame: no decoder yet
  v.handle(msg::H264Frame{320, 240, true, units[0].data});
  for (size_t i = 1; i < units.size(); ++i) v.handle(msg::H264Frame{320, 240, units[i].keyframe, units[i].data});
  // Decoding runs on another thread, so this waits, for about two seconds at most. One message
  // more than units.size() was sent, but the unit refused for want of a decoder is not counted.
  for (int i = 0; i < 200 && v.shared->frames_counted.load() < units.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(v.shared->frames_counted.load(), units.size());
  auto frame = v.shared->remote_frame.get();
  ASSERT_TRUE(frame != nullptr);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->rgba.size(), 320u * 240 * 4);
  // The red byte of pixel 1000. The grey of 90 has gone through NV12 and lossy coding, hence the
  // margin of 6.
  EXPECT_NEAR(frame->rgba[4 * 1000], 90, 6);
  EXPECT_EQ(v.key_frame_requests(), 1) << "the unit without a decoder asked for a key frame";
  EXPECT_EQ(v.shared->viewer_status.get(), "Verbunden - H.264 320x240 (libavcodec H.264)");
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// Waits (bounded) until the window's newest picture satisfies `ok`.
template <class F>
std::shared_ptr<const RemoteFrame> wait_for_picture(SharedState& shared, F ok) {
  for (int i = 0; i < 1000; ++i) {
    // Sees only the newest picture and may miss ones in between, so the condition should be one
    // that the last picture sent fulfils.
    if (auto f = shared.remote_frame.get(); f && ok(*f)) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

TEST(PictureThread, DecodesWholePicturesAndTilesInTheirOrderOffTheCaller) {
  Viewer v;
  auto thread = start_picture_thread(v.shared);
  queue_picture(*thread, *v.shared, msg::JpegFrame{128, 64, solid_jpeg(128, 64, 0, 0, 250)});
  for (int i = 0; i < 5; ++i)
    queue_picture(*thread, *v.shared,
                  msg::DeltaTiles{128, 64, {Tile{solid_jpeg(64, 64, std::uint8_t(40 * i), 200, 0), 64, 0, 64, 64}}});
  // The last tile has i = 4, so its colour is (160, 200, 0). Seeing it means the five tiles before
  // and including it were applied in order.
  const auto last = wait_for_picture(*v.shared, [](const RemoteFrame& f) { return shows(f, 96, 32, {160, 200, 0}); });
  ASSERT_TRUE(last) << "the last tile never showed";
  EXPECT_TRUE(shows(*last, 32, 32, {0, 0, 250})) << "the tiles patch the whole picture";
  EXPECT_EQ(last->changes.front().rects, (std::vector<PixelRect>{{64, 0, 64, 64}}));
  EXPECT_LE(last->decoded - last->arrived, std::chrono::seconds(5));
  // Once the thread has been joined the count can no longer change: one whole picture and five
  // tiles make 6.
  thread.reset();  // joins
  EXPECT_EQ(v.shared->frames_counted.load(), 6u);
}

TEST(PictureThread, BehindItDropsTilesUntilTheWholePictureItAskedFor) {
  Viewer v;
  // A picture thread that takes nothing: what waits is what the queue holds.
  auto [tx, rx] = make_queue<PictureWork>();
  // Only the sender is set and no thread is started, so nothing leaves the queue unless the test
  // takes it.
  PictureThread t;
  t.sender = tx;
  auto tile = [] { return SessionMsg{msg::DeltaTiles{64, 64, {Tile{solid_jpeg(64, 64, 9, 9, 9), 0, 0, 64, 64}}}}; };
  for (std::size_t i = 0; i < PICTURE_QUEUE_LIMIT; ++i) queue_picture(t, *v.shared, tile());
  EXPECT_EQ(v.key_frame_requests(), 0);
  queue_picture(t, *v.shared, tile());
  queue_picture(t, *v.shared, tile());
  EXPECT_EQ(rx.size(), PICTURE_QUEUE_LIMIT);
  EXPECT_EQ(v.key_frame_requests(), 1) << "one request however many are dropped";
  // The answer comes while the thread is still behind: it is dropped too, so it is asked for again.
  queue_picture(t, *v.shared, msg::JpegFrame{64, 64, solid_jpeg(64, 64, 1, 2, 3)});
  EXPECT_EQ(rx.size(), PICTURE_QUEUE_LIMIT);
  EXPECT_EQ(v.key_frame_requests(), 1) << "a dropped whole picture is asked for again";
  // The three on top of the limit are the two dropped tiles and the dropped whole picture.
  EXPECT_EQ(v.shared->frames_counted.load(), PICTURE_QUEUE_LIMIT + 3) << "dropped pictures still count as received";
  // The thread catches up; tiles still wait for the whole picture.
  while (rx.try_recv()) t.queued->fetch_sub(1);
  queue_picture(t, *v.shared, tile());
  EXPECT_EQ(rx.size(), 0u) << "a tile without its whole picture patches nothing we have";
  // The whole picture ends the waiting, so the tile after it is queued again.
  queue_picture(t, *v.shared, msg::JpegFrame{64, 64, solid_jpeg(64, 64, 1, 2, 3)});
  queue_picture(t, *v.shared, tile());
  EXPECT_EQ(rx.size(), 2u);
  queue_picture(t, *v.shared, msg::CursorPos{1, 2, true});
  EXPECT_EQ(rx.size(), 2u) << "only pictures go to the picture thread";
  EXPECT_EQ(v.key_frame_requests(), 0);
}

}  // namespace
}  // namespace qx
