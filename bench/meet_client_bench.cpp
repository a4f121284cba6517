// The meeting client under load, for the figures of the meeting client:
//   poll      poll_meeting on the window thread with 3 others sending a 720p camera and a 1080p
//             screen and our own 720p camera and 1080p screen going out (4 participants);
//             p50 and p99 of one call, against one 1080p encode done inline (what the call
//             would cost if the codec work were not on the client's threads); process CPU
//   join      join through the local meeting server to the first picture of a participant
//             who already sends the synthetic camera
// Plain main, not Google Benchmark: the figures are distributions over one run.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <thread>

#include "meet/stream_decoders.h"
#include "meetclient/fake_engine.h"
#include "server/meetings/meet_server.h"

namespace {

using namespace std::chrono_literals;
using namespace qx;
using Clock = std::chrono::steady_clock;

// User plus system time of all threads in the process. A difference of two readings can therefore
// exceed the wall time between them when several cores are busy.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its list by value because it sorts it. The index is p * n cut to a whole number and held
// to the last element: with 7 samples, 0.5 gives index 3, the true median, and 1.0 gives 7, held
// to 6, the maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

CaptureFrame nv12_of(Rgb24Frame rgb) {
  CaptureFrame f;
  f.width = rgb.width;
  f.height = rgb.height;
  rgb_to_nv12(rgb.data.data(), rgb.data.size(), rgb.width, rgb.height, f.nv12);
  return f;
}

// Encodes a clip ahead of the measurement, at the bit rates poll_figures also uses for the
// client's own encoders. One picture may yield several units or none, so the clip can differ in
// length from frames; the sender wraps by its size.
std::vector<H264Unit> encoded_clip(std::uint32_t w, std::uint32_t h, std::uint32_t fps, int frames) {
  auto enc = h264_encoder_new(w, h, fps, w >= 1920 ? 4'000'000 : 2'000'000);
  std::vector<H264Unit> out;
  TestPattern pattern{w, h, 0};
  for (int i = 0; i < frames; ++i) {
    auto rgb = video_test_frame(pattern);
    auto units = h264_encode_rgb(*enc, rgb.data.data(), rgb.data.size());
    for (auto& u : *units) out.push_back(std::move(u));
  }
  return out;
}

// Plays the window thread for ten seconds against a client whose devices and network are replaced
// by queues and slots. Every picture is made before the clock starts, so the loop only hands over
// finished data and the timed call is poll_meeting alone.
void poll_figures() {
  std::printf("Bilder vorbereiten ...\n");
  // Two seconds of each stream: 60 pictures at 30 per second and 40 at 20. The loop repeats them.
  const auto camera_clip = encoded_clip(1280, 720, 30, 60);
  const auto screen_clip = encoded_clip(1920, 1080, 20, 40);
  TestPattern own_cam{1280, 720, 0}, own_screen{1920, 1080, 0};
  std::vector<CaptureFrame> own_camera_frames, own_screen_frames;
  for (int i = 0; i < 8; ++i) own_camera_frames.push_back(nv12_of(video_test_frame(own_cam)));
  for (int i = 0; i < 8; ++i) own_screen_frames.push_back(nv12_of(video_test_frame(own_screen)));

  // The baseline: one 1080p picture encoded on the calling thread.
  auto inline_enc = h264_encoder_new(1920, 1080, 20, 4'000'000);
  std::vector<double> inline_ms;
  for (int i = 0; i < 20; ++i) {
    const auto& f = own_screen_frames[i % own_screen_frames.size()];
    auto t = Clock::now();
    (void)h264_encode_nv12(*inline_enc, f.nv12.data(), f.nv12.size());
    inline_ms.push_back(ms(Clock::now() - t));
  }

  // The loop writes what the others send into f.output and reads what the client sends out of
  // f.camera, f.screen and f.audio.
  test::FakeEngine f;
  // The camera state is filled by hand instead of opening a device. The shared slots must exist
  // before the loop, which writes pictures through the frame pointer as a capture thread would.
  f.client.camera.emplace();
  f.client.camera->frame = std::make_shared<FrameSlot>();
  f.client.camera->frames_delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.client.camera->stop = std::make_shared<StopSignal>();
  f.client.camera->error = std::make_shared<TextSlot>();
  f.client.camera_encoder = *h264_encoder_new(1280, 720, 30, 2'000'000);
  f.client.camera_on = true;
  // Same arrangement for the screen: the loop below supplies its pictures through the frames slot.
  f.client.screen.emplace();
  f.client.screen->frames = std::make_shared<FrameSlot>();
  f.client.screen->frame_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.client.screen->status = std::make_shared<TextSlot>();
  f.client.screen->region = std::make_shared<RegionSlot>();
  f.client.screen->stop = std::make_shared<StopSignal>();
  f.client.screen_encoder = *h264_encoder_new(1920, 1080, 20, 4'000'000);
  f.client.screen_on = true;

  std::vector<double> poll_ms, noise_ms, wake_ms;
  // A second baseline: handing a job to a sleeping thread that then computes for 15 ms, as an
  // encoder does. On a busy machine the woken thread may take the processor from the sender.
  auto [wake_tx, wake_rx] = make_queue<int>();
  // The thread owns the receiving end. recv yields nothing once the sender is closed, and that
  // ends the thread.
  std::thread busy_peer([rx = std::move(wake_rx)]() mutable {
    while (rx.recv()) {
      const auto end = Clock::now() + 15ms;
      // Spins instead of sleeping, since only a thread that really computes competes for the
      // processor.
      while (Clock::now() < end) {
      }
    }
  });
  std::vector<std::uint8_t> scratch_in(64 * 1024, 1), scratch_out(64 * 1024);
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  auto next_frame = start;
  std::size_t cam_i = 0, scr_i = 0;
  // About 625 passes: ten seconds at one pass per 16 ms.
  for (int frame = 0; Clock::now() - start < 10s; ++frame) {
    const auto t = Clock::now() - start;
    // Counts how many pictures should have gone out by now, from elapsed time and not from the
    // number of passes. At 100 ms that is 3 camera and 2 screen pictures. After a slow pass the
    // loops below send what was missed, so the load does not shrink when the machine is busy.
    const auto cam_due = static_cast<std::size_t>(t / 33ms), scr_due = static_cast<std::size_t>(t / 50ms);
    // Every second pass, so about 32 ms apart. The 15 ms job is normally done by then and the
    // thread asleep again, which is the case to be measured.
    if (frame % 2 == 0) {
      auto tw = Clock::now();
      wake_tx.send(1);
      wake_ms.push_back(ms(Clock::now() - tw));
    }
    for (; cam_i < cam_due; ++cam_i) {
      // Peers 2 to 4 are the three other participants. The flag after the peer number separates
      // the streams: false for camera pictures here, true for screen pictures below.
      for (std::uint64_t peer = 2; peer <= 4; ++peer) {
        const auto& u = camera_clip[cam_i % camera_clip.size()];
        f.output.send(meet::VideoFrame{u.data, "H264", peer, false, u.keyframe});
        f.output.send(meet::PeerAudio{std::vector<std::int16_t>(960, 1000), peer});
      }
      put_slot(*f.client.camera->frame, own_camera_frames[cam_i % own_camera_frames.size()]);
    }
    for (; scr_i < scr_due; ++scr_i) {
      for (std::uint64_t peer = 2; peer <= 4; ++peer) {
        const auto& u = screen_clip[scr_i % screen_clip.size()];
        f.output.send(meet::VideoFrame{u.data, "H264", peer, true, u.keyframe});
      }
      put_slot(*f.client.screen->frames, own_screen_frames[scr_i % own_screen_frames.size()]);
    }
    // Sending before and draining after stay outside the two clock readings.
    auto t0 = Clock::now();
    poll_meeting(f.client);
    poll_ms.push_back(ms(Clock::now() - t0));
    // The same thread doing a trivial job: what the shared machine's scheduling alone costs.
    auto t1 = Clock::now();
    std::memcpy(scratch_out.data(), scratch_in.data(), scratch_in.size());
    noise_ms.push_back(ms(Clock::now() - t1));
    // Empties what the client sent, so the outgoing queues do not grow over the run.
    while (f.camera.try_recv()) {}
    while (f.screen.try_recv()) {}
    while (f.audio.try_recv()) {}
    // Advances by a fixed step from the previous deadline, so a late pass does not shift the ones
    // after it; sleep_until returns at once when the deadline has passed.
    next_frame += 16ms;
    std::this_thread::sleep_until(next_frame);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing comes before the join: the thread leaves its loop only when the queue is closed, and
  // join would otherwise wait forever.
  wake_tx.close();
  busy_peer.join();
  const double cpu = cpu_seconds() - cpu_start;
  // Gives work still in progress up to ten seconds before the sent and decoded totals are read.
  // The CPU figure is already taken, so this wait does not enter it.
  settle_codec_work(f.client, 10s);
  const double p50 = percentile(poll_ms, 0.5), p99 = percentile(poll_ms, 0.99), inline50 = percentile(inline_ms, 0.5);
  std::printf("poll_meeting: %zu Aufrufe, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", poll_ms.size(), p50, p99,
              percentile(poll_ms, 1.0));
  std::printf("derselbe Faden, 64-KiB-memcpy: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(noise_ms, 0.5),
              percentile(noise_ms, 0.99), percentile(noise_ms, 1.0));
  std::printf("derselbe Faden, Auftrag an einen schlafenden Rechen-Faden: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(wake_ms, 0.5), percentile(wake_ms, 0.99), percentile(wake_ms, 1.0));
  std::printf("Vergleich: 1080p-Bild direkt kodiert p50 %.2f ms; p99 des Aufrufs / Kodieren = %.3f\n", inline50,
              p99 / inline50);
  std::printf("gesendet: kamera %llu schirm %llu; dekodiert: kamera %llu schirm %llu\n",
              static_cast<unsigned long long>(f.client.camera_frames_sent),
              static_cast<unsigned long long>(f.client.screen_frames_sent),
              static_cast<unsigned long long>(f.client.camera_video.total_decoded),
              static_cast<unsigned long long>(f.client.screen_video.total_decoded));
  // 100 % is one core: 5 s of CPU time over 10 s of wall time is 50 %, or 12.5 % for each of four.
  std::printf("CPU des Prozesses: %.0f %% eines Kerns (%.0f %% je Teilnehmer bei 4)\n", 100 * cpu / wall,
              100 * cpu / wall / 4);
}

void join_figures() {
  // Set before the server and the clients start, because changing the environment is not safe
  // while other threads read it.
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  setenv("QX_SYNTHETIC_CAMERA", "1", 1);
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"500", "Messung", ""});
  // Port 0 lets the system choose a free port, so the address has to be asked from the running
  // server afterwards.
  auto srv = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  if (!srv) {
    std::printf("Meeting-Server: %s\n", srv.error().c_str());
    return;
  }
  const std::string url = (*srv)->url();
  auto sender = join_meeting(url, "500", "", "Sender", "", false, std::nullopt, std::nullopt);
  if (!sender) return;
  set_camera(*sender, true);
  // Drives sender and viewer from one thread until done() holds or the limit passes, and says
  // which it was. The sender is polled on every round because it has to keep sending while a
  // viewer waits for its picture. The 5 ms sleep is also the granularity of the join times.
  auto pump = [&](MeetClient* other, auto done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      poll_meeting(*sender);
      if (other) poll_meeting(*other);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Waits until the sender's camera is well under way, so its own start does not count towards the
  // first viewer's join.
  pump(nullptr, [&] { return sender->camera_frames_sent > 10; }, 20s);
  std::vector<double> join_ms;
  for (int i = 0; i < 7; ++i) {
    // The clock starts before join_meeting, so the figure covers signalling, connection and
    // decoding of the first picture.
    const auto t0 = Clock::now();
    auto viewer = join_meeting(url, "500", "", "Zuschauer", "", false, std::nullopt, std::nullopt);
    if (!viewer) break;
    // Only joins that reached a picture are counted; the number printed with the median shows how
    // many did.
    if (pump(&*viewer, [&] { return !viewer->camera_video.pictures.empty(); }, 20s))
      join_ms.push_back(ms(Clock::now() - t0));
    // Each viewer is gone before the next one joins, so every round starts from the same room with
    // just the sender in it.
    leave_meeting(*viewer);
    drop_meet_client(*viewer);
  }
  std::printf("Beitritt bis zum ersten Bild: %zu Messungen, Median %.0f ms, Bereich %.0f..%.0f ms\n", join_ms.size(),
              percentile(join_ms, 0.5), percentile(join_ms, 0.0), percentile(join_ms, 1.0));
  leave_meeting(*sender);
}

}  // namespace

int main() {
  // Runs first, while join_figures has not yet changed the environment.
  poll_figures();
  join_figures();
  return 0;
}
