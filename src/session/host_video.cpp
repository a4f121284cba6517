#include "session/host_video.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "media/capture.h"
#include "media/encoder.h"
#include "media/pixel_convert.h"
#include "media/h264_coder.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Name and place of the H.264 encoder in status texts.
constexpr const char* ENCODER_NAME = "libx264";
constexpr const char* ENCODER_PLACE = "CPU";

bool env_present(const char* name) { return env_text(name).has_value(); }

// Sleeps up to `d`, waking early when `stop` is raised.
void sleep_unless_stopped(Clock::duration d, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + d;
  while (!stop.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), milliseconds(20)));
  }
}

bool queue_msg(const Sender<Bytes>& queue, const SessionMsg& m) { return queue.send(encode_session_msg(m)); }

void store_geometry(const SharedGeometry& geometry, const CaptureBackend& backend) {
  auto [x, y] = backend.origin();
  auto [w, h] = backend.size();
  geometry->set(CaptureGeometry{x, y, w, h});
}

void capture_status(SharedState& shared, const CaptureBackend& backend, unsigned idx, std::size_t displays) {
  auto [w, h] = backend.size();
  set_host_status(shared, fmt::format("Aufnahme: {} {}x{} (Bildschirm {}/{})", backend.name(), w, h, idx + 1,
                                      std::max<std::size_t>(displays, 1)));
}

// Milliseconds one stage of the picture path took, for the last pictures that went out.
class StageTimes {
 public:
  void add(Clock::duration d) {
    const float ms = std::chrono::duration<float, std::milli>(d).count();
    if (samples_.size() < KEPT) {
      samples_.push_back(ms);
    } else {
      samples_[next_] = ms;
      next_ = (next_ + 1) % KEPT;
    }
  }
  std::size_t count() const { return samples_.size(); }
  // The q-quantile (0..1) of the kept samples; 0 without any.
  float quantile(double q) const {
    if (samples_.empty()) return 0;
    std::vector<float> sorted = samples_;
    const auto at = static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at];
  }

 private:
  static constexpr std::size_t KEPT = 4096;
  std::vector<float> samples_;
  std::size_t next_ = 0;
};

// Where a picture's time went on the host, from the drawing to the session queue.
struct PictureTimes {
  StageTimes to_grab;    // drawn -> grab begins (the report's way here and the cadence)
  StageTimes grab;       // grab and pixel conversion
  StageTimes hand_over;  // grabbed -> taken by the encoder
  StageTimes compare;    // against the reference
  StageTimes code;       // JPEG or H.264 (after the compare)
  StageTimes queue;      // into the session queue
  StageTimes total;      // drawn -> queued

  std::string summary() const {
    std::string out = fmt::format("Bildzeiten auf dem Host ({} Bilder, Median/p99 ms):", total.count());
    const std::pair<const char*, const StageTimes*> stages[] = {
        {"gezeichnet->Aufnahme", &to_grab}, {"Aufnahme", &grab}, {"Uebergabe", &hand_over}, {"Vergleich", &compare},
        {"Kodieren", &code}, {"Warteschlange", &queue}, {"gesamt", &total}};
    for (const auto& [name, t] : stages) out += fmt::format(" {} {:.2f}/{:.2f}", name, t->quantile(0.5), t->quantile(0.99));
    return out;
  }
};

}  // namespace

void add_changes(ChangedAreas& into, const ChangedAreas& more, std::size_t limit) {
  if (!into) return;
  if (!more) {
    into.reset();
    return;
  }
  into->insert(into->end(), more->begin(), more->end());
  if (into->size() <= limit) return;
  std::uint64_t x0 = UINT64_MAX, y0 = UINT64_MAX, x1 = 0, y1 = 0;
  for (const PixelRect& r : *into) {
    x0 = std::min<std::uint64_t>(x0, r.x);
    y0 = std::min<std::uint64_t>(y0, r.y);
    x1 = std::max<std::uint64_t>(x1, std::uint64_t{r.x} + r.width);
    y1 = std::max<std::uint64_t>(y1, std::uint64_t{r.y} + r.height);
  }
  into->assign({PixelRect{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(x1 - x0, UINT32_MAX)),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(y1 - y0, UINT32_MAX))}});
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  std::uint32_t tw = 0, th = 0;
  if (w <= limit) {
    tw = w & ~1u;
    th = h & ~1u;
  } else {
    tw = limit;
    double scaled = std::round(static_cast<double>(h) * limit / static_cast<double>(w));
    scaled = std::clamp(scaled, 0.0, 4294967295.0);
    th = static_cast<std::uint32_t>(scaled) & ~1u;
  }
  if (tw < 4) tw = 2;
  if (th < 4) th = 2;
  return {tw, th};
}

bool HandOver::send(CapturedPicture picture, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  while (slot_ && !closed_) {
    if (stop.load()) return false;
    changed_.wait_for(lock, milliseconds(50));
  }
  if (closed_ || stop.load()) return false;
  slot_ = std::move(picture);
  changed_.notify_all();
  return true;
}

std::optional<CapturedPicture> HandOver::recv_for(milliseconds timeout, bool& closed) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
  closed = closed_ && !slot_;
  std::optional<CapturedPicture> out = std::move(slot_);
  slot_.reset();
  changed_.notify_all();
  return out;
}

void HandOver::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void host_capture_thread(std::shared_ptr<HandOver> hand_over, std::shared_ptr<SessionFlags> flags,
                         SharedHandle shared, SharedGeometry geometry, Sender<Bytes> session_queue,
                         OpenBackendFn open) {
  if (!open) open = [](unsigned n) { return open_capture_backend(n); };
  struct CloseAtEnd {
    HandOver& h;
    ~CloseAtEnd() { h.close(); }
  } close_at_end{*hand_over};
  const bool h264_env_ok = !env_present("QX_NOH264") && !env_present("QX_NODELTA") && !env_present("QX_NOSKIP");

  unsigned idx = flags->monitor.load();
  std::unique_ptr<CaptureBackend> backend = open(idx);
  if (!backend) {
    set_host_status(*shared, "Kein Bildschirm gefunden");
    return;
  }
  store_geometry(geometry, *backend);
  auto monitors = list_shareable_monitors();
  capture_status(*shared, *backend, idx, monitors.size());
  auto [w0, h0] = backend->size();
  queue_msg(session_queue, msg::ScreenSize{w0, h0});
  queue_msg(session_queue, msg::MonitorList{static_cast<std::uint8_t>(idx), monitors});
  queue_msg(session_queue, msg::ResolutionList{});
  auto [ox0, oy0] = backend->origin();
  append_capture_log(fmt::format("Sitzung startet: backend {} {}x{} bei {},{} (Bildschirm {})", backend->name(), w0,
                                 h0, ox0, oy0, idx));

  std::uint32_t failures = 0;
  std::uint64_t taken = 0, handed = 0;
  bool cursor_sent = false;
  std::pair<std::uint32_t, std::uint32_t> last_size = backend->size();
  std::pair<std::int32_t, std::int32_t> last_origin = backend->origin();
  const auto started = Clock::now();
  auto last_log = started;
  auto last_grab = started - milliseconds(16);
  // Where the display changed since the last picture handed over (its pixels; nothing:
  // anywhere) and when the first of those changes was drawn (max: none seen).
  ChangedAreas unsent;
  constexpr Clock::time_point NONE_DRAWN = Clock::time_point::max();
  Clock::time_point first_drawn = NONE_DRAWN;
  // The scaled picture of the newest capture, brought up to date where each capture changed
  // it; emptied whenever a capture goes by without it (then the next one converts whole).
  Rgb24Frame kept_rgb;

  while (!flags->stop.load()) {
    // A monitor switch asked for by the viewer.
    unsigned wanted = flags->monitor.load();
    if (wanted != idx) {
      if (auto next = open(wanted)) {
        backend = std::move(next);
        idx = wanted;
        monitors = list_shareable_monitors();
        capture_status(*shared, *backend, idx, monitors.size());
        queue_msg(session_queue, msg::MonitorList{static_cast<std::uint8_t>(idx), monitors});
        queue_msg(session_queue, msg::ResolutionList{});
        unsent.reset();
        kept_rgb = {};
      } else {
        flags->monitor.store(static_cast<std::uint8_t>(idx));
      }
    }
    if (backend->size() != last_size || backend->origin() != last_origin) {
      last_size = backend->size();
      last_origin = backend->origin();
      store_geometry(geometry, *backend);
      flags->refresh.store(true);
      queue_msg(session_queue, msg::ScreenSize{last_size.first, last_size.second});
      unsent.reset();
    }
    // At most one picture every 16 ms, and only when the display was drawn on: a change is
    // grabbed as soon as the cadence allows, an unchanged display is not grabbed at all.
    const auto due = last_grab + milliseconds(16);
    if (Clock::now() < due) sleep_unless_stopped(due - Clock::now(), flags->stop);
    if (flags->stop.load()) break;
    // A whole picture asked for is grabbed even from an unchanged display. A change drawn
    // after the look and before the grab may be in the grab or not (only the areas looked at
    // may be grabbed); it is in the next look, and the next grab and compare take it then.
    const bool looked = !flags->refresh.load();
    if (looked && !backend->wait_for_change(50)) continue;
    const auto t0 = Clock::now();
    last_grab = t0;
    CaptureStatus status = backend->capture(16);
    if (backend->size() != last_size) unsent.reset();  // areas of the old size
    if (looked) {
      const DisplayChanges seen = backend->last_changes();
      add_changes(unsent, seen.areas);
      first_drawn = std::min(first_drawn, seen.drawn.value_or(t0));
    }
    if (status == CaptureStatus::NewFrame) {
      failures = 0;
      ++taken;
      auto [w, h] = backend->size();
      auto [tw, th] = target_size(w, h, video_profile(flags->mode.load()).width_limit);
      CapturedPicture picture;
      picture.width = tw;
      picture.height = th;
      picture.nv12 = flags->allow_h264.load() && h264_env_ok;
      if (picture.nv12) {
        scaled_nv12_frame(*backend, tw, th, picture.pixels);
        kept_rgb = {};  // it misses this picture's changes
      } else {
        picture.pixels = rgb_picture_to_send(*backend, tw, th, kept_rgb);
      }
      picture.changes = scaled_areas(unsent, w, h, tw, th);
      picture.drawn = first_drawn == NONE_DRAWN ? t0 : first_drawn;
      picture.grab_start = t0;
      picture.grab_end = Clock::now();
      if (hand_over->send(std::move(picture), flags->stop)) {
        ++handed;
        unsent.emplace();
        first_drawn = NONE_DRAWN;
      }
    } else if (status == CaptureStatus::Lost) {
      ++failures;
      if (failures == 5) set_host_status(*shared, "Bildschirmaufnahme schlaegt fehl");
      sleep_unless_stopped(milliseconds(250), flags->stop);
      if (failures % 8 == 0) {
        append_capture_log(fmt::format("Aufnahme verloren ({}x) - baue neu auf (schnell={})", failures,
                                       (failures & 8) ? "true" : "false"));
        if (auto rebuilt = open(idx)) {
          backend = std::move(rebuilt);
          flags->refresh.store(true);
          unsent.reset();
          kept_rgb = {};
        }
      }
      if (failures == 40) set_host_status(*shared, "Bildschirmaufnahme haengt - versuche es weiter");
    }
    // Where the pointer would be drawn: sent once, the host does not follow the pointer.
    if (!cursor_sent && last_size.first != 0 && last_size.second != 0) {
      cursor_sent = true;
      const std::int64_t cx = -static_cast<std::int64_t>(last_origin.first) * 10000 / last_size.first;
      const std::int64_t cy = -static_cast<std::int64_t>(last_origin.second) * 10000 / last_size.second;
      queue_msg(session_queue,
                msg::CursorPos{static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), false});
    }
    const auto now = Clock::now();
    if (now - started < std::chrono::seconds(12) && now - last_log >= std::chrono::seconds(1)) {
      last_log = now;
      append_capture_log(
          fmt::format("grabber: {} Bilder geholt, {} an den Encoder, backend {}", taken, handed, backend->name()));
    }
  }
}

void host_encode_thread(std::shared_ptr<SessionFlags> flags, Sender<Bytes> session_queue, SharedGeometry geometry,
                        SharedHandle shared, BacklogFn backlog, OpenBackendFn open) {
  const bool no_delta = env_present("QX_NODELTA");
  const bool no_skip = env_present("QX_NOSKIP");
  (void)env_present("QX_NODXGI");  // one capture back-end here: nothing to switch off
  auto hand_over = std::make_shared<HandOver>();
  std::thread capture(host_capture_thread, hand_over, flags, shared, geometry, session_queue, std::move(open));
  const bool no_h264 = env_present("QX_NOH264");

  std::optional<VtEncoder> encoder;
  std::uint32_t enc_w = 0, enc_h = 0;
  SessionMode enc_mode = SessionMode::Maintenance;
  DeltaEncoder delta;
  auto reset_delta = [&] {
    set_quality(delta, 62, 72);
    clear_reference(delta);
  };
  std::vector<std::uint8_t> nv12;
  std::uint64_t messages = 0, bytes = 0;
  std::uint64_t sent_before = 0;  // messages before the picture at hand
  PictureTimes times;
  const auto started = Clock::now();
  auto last_stats = started;
  bool queue_open = true;

  std::optional<Clock::time_point> coded_at;  // of the picture at hand: its first message is ready
  auto send = [&](const SessionMsg& m, std::size_t counted_bytes) {
    if (!coded_at) coded_at = Clock::now();
    if (!queue_msg(session_queue, m)) {
      queue_open = false;
      return;
    }
    ++messages;
    bytes += counted_bytes;
  };

  // The H.264 coder: opens the encoder the plan asks for; false when it cannot be opened
  // (H.264 is then off for the session and the JPEG reference restarts).
  auto open_encoder = [&](std::uint32_t w, std::uint32_t h, SessionMode mode, const VideoProfile& profile) {
    encoder.reset();
    auto made = vt_encoder_new(w, h, 60, profile.bit_rate);
    if (!made) {
      append_capture_log(fmt::format("h264 aus, bleibe bei JPEG: {}", made.error()));
      flags->allow_h264.store(false);
      reset_delta();
      return false;
    }
    encoder = std::move(*made);
    enc_w = w;
    enc_h = h;
    enc_mode = mode;
    set_host_status(*shared, fmt::format("Video: H.264 {} ({}) {}x{}", ENCODER_NAME, ENCODER_PLACE, w, h));
    flags->refresh.store(false);
    return true;
  };
  auto code_h264 = [&](const CapturedPicture& picture) {
    const std::uint32_t w = picture.width, h = picture.height;
    const std::uint8_t* px = picture.pixels.data();
    std::size_t len = picture.pixels.size();
    if (!picture.nv12) {
      rgb_to_nv12(px, len, w, h, nv12);
      px = nv12.data();
      len = nv12.size();
    }
    auto units = vt_encode_frame(*encoder, px, len);
    if (!units) {
      append_capture_log(fmt::format("h264 encode: {} - zurueck auf JPEG", units.error()));
      flags->allow_h264.store(false);
      encoder.reset();
      reset_delta();
      return;
    }
    for (auto& unit : *units) {
      const std::size_t n = unit.data.size();
      send(msg::H264Frame{w, h, unit.keyframe, std::move(unit.data)}, n);
    }
  };
  // Set by the coders for the picture at hand: the time its compare took, whether the JPEG
  // reference saw its changes.
  Clock::duration compare_time{};
  bool changes_taken = false;
  auto code_jpeg = [&](const CapturedPicture& picture, const PicturePlan& plan) {
    set_quality(delta, plan.profile.full_quality, plan.profile.tile_quality);
    if (plan.clear_reference) clear_reference(delta);
    EncodedFrame encoded =
        plan.whole_picture ? encode_full_frame(delta, picture.pixels, picture.width, picture.height)
                           : encode_delta_frame(delta, picture.pixels, picture.width, picture.height, picture.changes);
    changes_taken = true;
    compare_time = encoded.compare_time;
    if (encoded.message) send(*encoded.message, encoded.bytes);
  };
  auto statistics = [&] {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_stats).count();
    if (elapsed < 1.0) return;
    if (now - started < std::chrono::seconds(12)) {
      append_capture_log(
          fmt::format("encoder: {} Pakete, {} kB, codec {}", messages, bytes / 1024, encoder ? "h264" : "jpeg"));
    }
    {
      auto stats = shared->session_stats.lock();
      stats->fps = static_cast<float>(static_cast<double>(messages) / elapsed);
      stats->kbps = static_cast<float>(static_cast<double>(bytes) * 8.0 / 1000.0 / elapsed);
    }
    messages = 0;
    bytes = 0;
    last_stats = now;
  };

  while (!flags->stop.load() && queue_open) {
    bool closed = false;
    auto picture = hand_over->recv_for(milliseconds(300), closed);
    if (!picture) {
      if (closed) break;
      continue;
    }
    const auto taken = Clock::now();
    PictureFacts facts;
    facts.width = picture->width;
    facts.height = picture->height;
    facts.nv12 = picture->nv12;
    facts.mode = flags->mode.load();
    facts.relay_backlogged = backlog && backlog() > VIDEO_BACKLOG_LIMIT;
    facts.h264_allowed = flags->allow_h264.load();
    facts.refresh = flags->refresh.load();
    facts.no_h264 = no_h264;
    facts.no_delta = no_delta;
    facts.no_skip = no_skip;
    if (encoder) facts.encoder = EncoderShape{enc_w, enc_h, enc_mode};
    const PicturePlan plan = plan_picture(facts);

    compare_time = {};
    changes_taken = false;
    coded_at.reset();
    sent_before = messages;
    // Pictures the JPEG coder does not see still owe it their changes.
    auto owe_changes = [&] {
      if (!changes_taken) note_changes(delta, picture->changes, picture->width, picture->height);
    };
    if (plan.coder == PictureCoder::Skip) {
      owe_changes();
      continue;
    }
    // The refresh request read above is answered by this picture; one raised after an empty
    // read stays for the next picture.
    if (plan.take_refresh) flags->refresh.store(false);
    if (plan.drop_encoder) {
      encoder.reset();
      reset_delta();
    }
    if (plan.keyframe && encoder) encoder->force_keyframe = true;
    switch (plan.coder) {
      case PictureCoder::H264:
        if (!plan.open_encoder || open_encoder(facts.width, facts.height, facts.mode, plan.profile)) {
          code_h264(*picture);
        } else if (plan.jpeg_fallback) {
          code_jpeg(*picture, plan);
        }
        break;
      case PictureCoder::Jpeg:
        code_jpeg(*picture, plan);
        break;
      case PictureCoder::None:
      case PictureCoder::Skip:
        break;
    }
    owe_changes();
    if (messages != sent_before) {
      const auto coded = coded_at.value_or(Clock::now());
      const auto queued = Clock::now();
      times.to_grab.add(std::max(picture->grab_start - picture->drawn, Clock::duration{}));
      times.grab.add(picture->grab_end - picture->grab_start);
      times.hand_over.add(taken - picture->grab_end);
      times.compare.add(compare_time);
      times.code.add(coded - taken - compare_time);
      times.queue.add(queued - coded);
      times.total.add(queued - picture->drawn);
    }
    statistics();
  }

  if (times.total.count() > 0) append_capture_log(times.summary());
  flags->stop.store(true);
  hand_over->close();
  capture.join();
}

}  // namespace qx
