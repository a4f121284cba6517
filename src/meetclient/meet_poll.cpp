// One frame of a joined meeting: everything that piled up between the engine threads and
// the client moves on, without waiting for anything.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "meetclient/meet_client.h"

namespace qx {

namespace {

using namespace std::chrono_literals;
namespace ev = meet::ev;

// The least time between two pictures handed to an encoder: about 30 camera and 20 screen pictures
// a second at most.
constexpr auto CAMERA_STEP = 33ms;
constexpr auto SCREEN_STEP = 50ms;
// An H.264 decoder can only begin at a key frame, so this bounds how long a late viewer of a
// shared screen waits for a picture.
constexpr auto SCREEN_KEY_EVERY = 4s;
// A viewer's region request lapses after this time unless a newer one replaces it.
constexpr auto REQUEST_LIFETIME = 8s;

// Loudest sample as 0 to 1; a peak of 16384 gives 0.5 and an empty frame 0. Widening to int comes
// before abs because -32768 has no positive counterpart in 16 bits.
float frame_peak(std::span<const std::int16_t> pcm) {
  int peak = 0;
  for (std::int16_t s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return static_cast<float>(peak) / 32768.0f;
}

void notice(MeetClient& c, std::string text) { add_chat_line(c, 0, std::move(text)); }

// The decoders are told first, then the pictures held here go. A picture that was already finished
// can still arrive afterwards, and take_decoded removes it when the worker reports the participant
// as forgotten.
void forget_participant(MeetClient& c, std::uint64_t id) {
  c.camera_decoder.forget(id);
  c.screen_decoder.forget(id);
  for (auto [video, worker] : {std::pair{&c.camera_video, &c.camera_decoder}, std::pair{&c.screen_video, &c.screen_decoder}}) {
    if (auto it = video->pictures.find(id); it != video->pictures.end()) {
      worker->release_picture(std::move(it->second));
      video->pictures.erase(it);
    }
    video->versions.erase(id);
  }
  // Nothing of a departed participant stays behind.
  c.typing.erase(id);
  c.levels.erase(id);
  c.pointers.erase(id);
  // A request left behind would keep pulling the shared region towards a viewer who is gone until
  // it lapsed.
  c.region_requests.erase(id);
  c.announced_regions.erase(id);
  c.sharp_sharers.erase(id);
}

// The room state has dropped a participant by the time its departure is drained: the name
// comes from what the client saw of the room.
std::string departed_name(const MeetClient& c, std::uint64_t id) {
  // An empty recorded name counts as none and falls through to the room state, then to a form such
  // as "#7".
  if (auto it = c.names.find(id); it != c.names.end() && !it->second.empty()) return it->second;
  if (auto name = meet::zustand_name(c.signal.zustand, id)) return *name;
  return fmt::format("#{}", id);
}

// Per-participant records (typing, pointers, regions) hold at most a room's worth of people:
// a new one beyond that is not kept.
template <class Container>
bool room_for(const Container& records, std::uint64_t id) {
  // An id already recorded passes even when the container is full, so existing entries can still
  // be updated.
  return records.contains(id) || records.size() < meet::MEET_ROOM_PEOPLE_MAX;
}

// A departed participant's name is kept while the log holds a line of theirs, no longer.
void forget_departed_without_lines(MeetClient& c) {
  if (c.departed_names.empty()) return;
  // Collecting the senders once turns the check of each departed name into a lookup instead of
  // another walk through the log.
  std::set<std::uint64_t> senders;
  for (const auto& line : c.chat_log) senders.insert(line.first);
  std::erase_if(c.departed_names, [&](const auto& entry) { return !senders.contains(entry.first); });
}

// Applies one event to the record. The event comes in by mutable reference because chat text is
// moved out of it, and a return inside the visitor ends this event only, not the draining of the
// rest.
void apply_event(MeetClient& c, meet::MeetEvent& event, MeetTime now) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Willkommen>) {
          // Only the first welcome sets the time, so a repeated one does not restart the media
          // limit.
          if (!c.welcomed_at) c.welcomed_at = now;
          c.waiting = false;
          // People already present are recorded without a notice; only later arrivals are
          // announced in the chat log.
          for (const auto& t : e.leute)
            if (room_for(c.names, t.id)) c.names[t.id] = t.name;
          // The offer goes out once per client, however many welcomes arrive, and needs a media
          // session to describe.
          if (!c.offer_sent && c.rtc) {
            c.offer_sent = true;
            send_raw(c.signal.commands, {{"t", "offer"}, {"sdp", c.rtc->offer}});
          }
        } else if constexpr (std::is_same_v<E, ev::Dazu>) {
          if (room_for(c.names, e.teilnehmer.id)) c.names[e.teilnehmer.id] = e.teilnehmer.name;
          notice(c, fmt::format("{} ist dazugekommen", e.teilnehmer.name));
        } else if constexpr (std::is_same_v<E, ev::Weg>) {
          // The name is fetched before the record is erased below; afterwards the notice could no
          // longer find it there.
          const std::string name = departed_name(c, e.id);
          forget_participant(c, e.id);
          c.names.erase(e.id);
          // Their lines keep the name they were written under.
          const bool wrote = std::any_of(c.chat_log.begin(), c.chat_log.end(), [&](const auto& l) { return l.first == e.id; });
          // The placeholder "#7" is not stored as a name, so chat_sender_name still answers
          // nothing for someone never named.
          if (wrote && name != fmt::format("#{}", e.id)) c.departed_names[e.id] = name;
          notice(c, fmt::format("{} ist gegangen", name));
        } else if constexpr (std::is_same_v<E, ev::Wartet>) {
          // While this is set the join limit is suspended; the welcome clears it.
          c.waiting = true;
        } else if constexpr (std::is_same_v<E, ev::Chat>) {
          add_chat_line(c, e.von, std::move(e.text));
        } else if constexpr (std::is_same_v<E, ev::Tippt>) {
          if (!e.an) {
            c.typing.erase(e.peer);
            c.typing_since.erase(e.peer);
          } else if (room_for(c.typing, e.peer)) {
            c.typing.insert(e.peer);
            c.typing_since[e.peer] = now;
          }
        } else if constexpr (std::is_same_v<E, ev::ZwangStumm>) {
          // Other kinds are ignored. The mute goes to the audio engine and to the media thread,
          // and mic_muted remembers it so that a restarted audio engine begins muted too.
          if (e.art != "audio") return;
          c.mic_muted = true;
          if (c.audio) c.audio->muted->store(true);
          if (c.rtc) c.rtc->muted->store(true);
          notice(c, "Der Gastgeber hat dich stummgeschaltet");
        } else if constexpr (std::is_same_v<E, ev::Sprecher>) {
          c.active_speaker = e.id;
        } else if constexpr (std::is_same_v<E, ev::Fernsteuerung>) {
          // Our own announcement coming back, or one without an id, gives no notice.
          if (e.peer != meet::zustand_ich(c.signal.zustand) && !e.qxid.empty())
            notice(c, fmt::format("{} erlaubt Fernsteuerung ({})", peer_display_name(c.signal.zustand, e.peer),
                                  e.qxid));
        } else if constexpr (std::is_same_v<E, ev::Zeiger>) {
          if (room_for(c.pointers, e.peer)) c.pointers[e.peer] = {e.x, e.y};
        } else if constexpr (std::is_same_v<E, ev::Bereichswunsch>) {
          // A request carrying our own id is none of ours to serve.
          if (e.peer == meet::zustand_ich(c.signal.zustand) || !room_for(c.region_requests, e.peer)) return;
          // One request per viewer: a newer one replaces both the region and its time, which also
          // renews its lifetime.
          c.region_requests[e.peer] = {CaptureRegion{e.x, e.y, e.w, e.h}, now};
          c.region_answer_due = true;
        } else if constexpr (std::is_same_v<E, ev::Bereich>) {
          if (!room_for(c.announced_regions, e.peer)) return;
          c.sharp_sharers.insert(e.peer);
          c.announced_regions[e.peer] = CaptureRegion{e.x, e.y, e.w, e.h};
        } else if constexpr (std::is_same_v<E, ev::Abgewiesen> || std::is_same_v<E, ev::Rausgeworfen> ||
                             std::is_same_v<E, ev::Beendet>) {
          c.status = e.text;
          c.refusal = e.text;
        } else if constexpr (std::is_same_v<E, ev::Spur>) {
          if (c.rtc) record_track(c.rtc->tracks, e.mid, e.peer, e.bildschirm);
        } else if constexpr (std::is_same_v<E, ev::Sdp>) {
          if (!c.rtc) return;
          // The answer belongs to our own offer: it is applied first, then the three media lines
          // are published by their mids, the third marked as a screen. The current camera state
          // follows, because switches made before this point were not sent.
          if (e.art == "answer") {
            send_rtc_answer(c.rtc->commands, e.sdp);
            send_raw(c.signal.commands, {{"t", "publish"}, {"mid", c.rtc->audio_mid}, {"screen", false}});
            send_raw(c.signal.commands, {{"t", "publish"}, {"mid", c.rtc->camera_mid}, {"screen", false}});
            send_raw(c.signal.commands, {{"t", "publish"}, {"mid", c.rtc->screen_mid}, {"screen", true}});
            c.answered = true;
            (void)c.signal.commands.send(meet::SetMute{"video", !c.camera_on});
          } else {
            // The media thread produces the reply to a server offer; a later step of the poll
            // picks it up and sends it.
            send_rtc_offer(c.rtc->commands, e.sdp);
          }
        } else if constexpr (std::is_same_v<E, ev::Fehler>) {
          c.status = fmt::format("{}: {}", e.code, e.text);
        } else if constexpr (std::is_same_v<E, ev::Getrennt>) {
          // Set even when the text is empty: the presence of a value marks the end, the text only
          // explains it.
          c.link_end = e.text;
          // A refusal stays the status: the disconnect that follows it says less.
          if (c.refusal.empty())
            c.status = e.text.empty() ? std::string("Verbindung beendet") : fmt::format("Verbindung weg: {}", e.text);
        }
        // Hand, Stumm, Gastgeber and the waiting-room events: the window reads the room state.
      },
      event);
}

void apply_output(MeetClient& c, meet::RtcOutput& output) {
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, meet::RtcConnected>) {
          c.status = "Ton verbunden";
        } else if constexpr (std::is_same_v<O, meet::PeerAudio>) {
          if (!room_for(c.levels, o.source)) return;
          float& level = c.levels[o.source];
          // The level jumps up with a loud frame at once and sinks only through the decay at the
          // end of each poll.
          level = std::max(level, frame_peak(o.pcm));
          if (c.audio && c.audio->playback) {
            auto g = c.audio->playback->lock();
            meet_playback_push(*g, o.source, o.pcm);
          }
        } else if constexpr (std::is_same_v<O, meet::VideoFrame>) {
          c.last_codec = o.codec;
          ++c.video_frames_in;
          // Cameras and screens have decoders of their own, so one participant can send both
          // without the two streams mixing under the same id.
          auto& worker = o.screen ? c.screen_decoder : c.camera_decoder;
          (void)worker.submit(o.peer, std::move(o.data), o.keyframe);
        } else if constexpr (std::is_same_v<O, meet::RtcStatus>) {
          c.status = o.text;
        } else if constexpr (std::is_same_v<O, meet::RtcEnded>) {
          // The end is recorded in any case, but the status changes only for a non-empty text and
          // never over a refusal.
          c.media_end = o.text;
          if (!o.text.empty() && c.refusal.empty()) c.status = o.text;
        }
      },
      output);
}

void take_decoded(DecodeWorker& worker, IncomingVideo& video) {
  while (auto r = worker.try_result()) {
    // Running figures of the worker: the latest result replaces them rather than adding to them.
    video.total_decoded = r->total_decoded;
    video.last_error = r->last_error;
    if (r->forgotten) {
      // A picture decoded before the participant left may have come back after the leave.
      if (auto it = video.pictures.find(r->peer); it != video.pictures.end()) {
        worker.release_picture(std::move(it->second));
        video.pictures.erase(it);
      }
      video.versions.erase(r->peer);
    } else if (r->picture) {
      // The new picture takes the slot and the old one goes back to the worker. For a
      // participant's first picture the slot was just created, so what goes back is empty.
      worker.release_picture(std::exchange(video.pictures[r->peer], std::move(r->picture)));
      ++video.versions[r->peer];
    }
  }
}

// The client's fields of one outgoing video.
struct OutgoingFields {
  // References into the client, so that camera and screen share take_encoded. It is built for one
  // call and must not outlive the client.
  SendWorker& worker;
  std::optional<H264Encoder>& encoder;
  bool& encoding;
  std::uint64_t& frames_sent;
  std::string& status;
  SharedPicture& own;
  std::uint32_t& own_width;
  std::uint32_t& own_height;
  std::uint64_t& own_version;
};

// An encoded picture came back: the encoder is home again, the preview follows.
void take_encoded(SendResult& r, OutgoingFields f) {
  // Flag and encoder are restored before looking at the outcome; otherwise a single failed picture
  // would stop the stream for good.
  f.encoding = false;
  f.encoder = std::move(r.encoder);
  if (r.sent)
    ++f.frames_sent;
  else
    f.status = fmt::format("Kodierer: {}", r.error);
  // A result without a preview leaves the previous picture, its size and its version as they were.
  if (r.preview) {
    f.own_width = r.preview->width;
    f.own_height = r.preview->height;
    f.worker.release_picture(std::exchange(f.own, std::move(r.preview)));
    ++f.own_version;
  }
}

// Answers of the background starts and of the two send workers.
void take_camera_work(MeetClient& c) {
  if (c.camera_start) {
    // No answer yet means the device is still being opened, and the next poll asks again.
    if (auto answer = c.camera_start->poll()) {
      give_up_start(c.camera_start, c.reaper);  // a start that timed out may still be opening
      if (!*answer) {
        c.camera_status = fmt::format("Keine Kamera: {}", answer->error());
        c.camera_on = false;
        if (c.answered) (void)c.signal.commands.send(meet::SetMute{"video", true});
      } else {
        // Opening and encoder creation are separate stages: the open camera is parked here while
        // the worker builds an encoder for its actual size.
        c.camera_waiting.emplace(std::move(**answer));
        c.camera_worker.submit(CreateEncoderJob{c.camera_generation, {c.camera_waiting->width,
                                                                      c.camera_waiting->height, 30, 2'000'000}});
      }
    }
  }
  while (auto r = c.camera_worker.try_result()) {
    // The encoding flag is left alone here, since it may already belong to a newer job of a camera
    // switched on again.
    if (r->generation != c.camera_generation) {  // the camera went off meanwhile
      c.camera_worker.release_encoder(r->encoder);
      continue;
    }
    if (r->create) {
      if (!c.camera_waiting) continue;
      if (!r->encoder) {
        c.camera_status = fmt::format("Kein Kodierer: {}", r->error);
        let_go(c.camera_waiting, c.reaper);
        c.camera_on = false;
      } else {
        c.camera_status = fmt::format("Kamera: {}", c.camera_waiting->description);
        c.camera.emplace(std::move(*c.camera_waiting));
        // Moving out of an optional leaves it engaged, so without this reset camera_starting would
        // stay true.
        c.camera_waiting.reset();
        c.camera_encoder = std::move(r->encoder);
        c.camera_on = true;
      }
      if (c.answered) (void)c.signal.commands.send(meet::SetMute{"video", !c.camera_on});
      continue;
    }
    take_encoded(*r, {c.camera_worker, c.camera_encoder, c.camera_encoding, c.camera_frames_sent, c.camera_status,
                      c.own_camera, c.own_camera_width, c.own_camera_height, c.own_camera_version});
  }
}

void take_screen_work(MeetClient& c, MeetTime now) {
  if (c.screen_start) {
    if (auto answer = c.screen_start->poll()) {
      give_up_start(c.screen_start, c.reaper);  // a start that timed out may still be opening
      if (!*answer) {
        c.screen_status = fmt::format("Kein Bildschirm: {}", answer->error());
        // Kept apart from the status, which later messages may overwrite before the window has
        // read it.
        c.screen_failure = c.screen_status;
        c.screen_on = false;
      } else {
        c.screen_waiting.emplace(std::move(**answer));
        c.screen_worker.submit(CreateEncoderJob{c.screen_generation, {c.screen_waiting->width,
                                                                      c.screen_waiting->height, 20, 4'000'000}});
      }
    }
  }
  while (auto r = c.screen_worker.try_result()) {
    if (r->generation != c.screen_generation) {
      c.screen_worker.release_encoder(r->encoder);
      continue;
    }
    if (r->create) {
      if (!c.screen_waiting) continue;
      if (!r->encoder) {
        c.screen_status = fmt::format("Kein Kodierer: {}", r->error);
        c.screen_failure = c.screen_status;
        let_go(c.screen_waiting, c.reaper);
        c.screen_on = false;
        continue;
      }
      c.screen_status = fmt::format("Teile {}", c.screen_waiting->description);
      c.screen.emplace(std::move(*c.screen_waiting));
      c.screen_waiting.reset();
      c.screen_encoder = std::move(r->encoder);
      c.screen_on = true;
      // The count starts afresh with each share, unlike the camera's, which runs on over the whole
      // meeting.
      c.screen_frames_sent = 0;
      c.last_screen_key = now - 9s;  // the first picture is a key frame
      if (c.rtc) send_raw(c.signal.commands, {{"t", "publish"}, {"mid", c.rtc->screen_mid}, {"screen", true}});
      // Announced only now, with capture and encoder ready, so nobody is told of a share that
      // could still fail to start.
      send_raw(c.signal.commands, {{"t", "screen"}, {"on", true}});
      continue;
    }
    take_encoded(*r, {c.screen_worker, c.screen_encoder, c.screen_encoding, c.screen_frames_sent, c.screen_status,
                      c.own_screen, c.own_screen_width, c.own_screen_height, c.own_screen_version});
  }
}

void send_own_camera(MeetClient& c, MeetTime now) {
  // One picture at a time is with the worker, because the single encoder travels with the job and
  // has to come home first.
  if (now < c.camera_due || !c.camera || !c.camera_encoder || c.camera_encoding) return;
  auto frame = take_slot(*c.camera->frame);
  if (!frame) return;
  // Advanced only once a picture was taken, so an empty slot is tried again at the next poll.
  // Counting from now rather than from the old due time avoids a burst after a stall.
  c.camera_due = now + CAMERA_STEP;
  c.camera_encoding = c.camera_worker.submit(
      EncodeJob{c.camera_generation, std::move(*c.camera_encoder), std::move(*frame), 1, c.camera_frames_sent});
  // The moved-from optional would still look filled; the reset makes the missing encoder visible
  // to the check above.
  c.camera_encoder.reset();
  if (c.camera->error) {
    auto text = peek_slot(*c.camera->error);
    if (!text.empty()) c.camera_status = std::move(text);
  }
}

void send_own_screen(MeetClient& c, MeetTime now) {
  if (now < c.screen_due || !c.screen || !c.screen_encoder || c.screen_encoding) return;
  auto frame = take_slot(*c.screen->frames);
  if (!frame) return;
  c.screen_due = now + SCREEN_STEP;
  if (now - c.last_screen_key >= SCREEN_KEY_EVERY || c.screen_force_key) {
    // Only the regular interval restarts the timer here: a key at 10 s makes the next due at 14 s.
    // A key forced by a region change had its time noted when the region changed.
    if (now - c.last_screen_key >= SCREEN_KEY_EVERY) c.last_screen_key = now;
    // Has to be set before the encoder is moved into the job.
    c.screen_encoder->vt.force_keyframe = true;
    c.screen_force_key = false;
  }
  c.screen_encoding = c.screen_worker.submit(
      EncodeJob{c.screen_generation, std::move(*c.screen_encoder), std::move(*frame), 2, c.screen_frames_sent});
  c.screen_encoder.reset();
  if (c.screen->status) {
    auto text = peek_slot(*c.screen->status);
    if (!text.empty()) c.screen_status = std::move(text);
  }
}

void serve_region_requests(MeetClient& c, MeetTime now) {
  const CaptureRegion whole{};
  // With nothing shared the crop falls back to the whole picture, so the next share compares its
  // first target with that and not with an old region.
  if (!c.screen_on) {
    if (c.crop != whole) c.crop = whole;
    return;
  }
  std::erase_if(c.region_requests, [&](const auto& entry) {
    const MeetTime at = entry.second.second;
    // A request stamped later than now is kept; the first test prevents a negative age from being
    // judged.
    return at <= now && now - at >= REQUEST_LIFETIME;
  });
  const CaptureRegion target = sharp_region_target(c.region_requests);
  // Small changes are ignored so that a viewer's slow panning does not force a key frame each
  // time. From a crop at x 0.30 with width 0.40, a target at 0.33 with width 0.42 changes nothing,
  // while one at 0.35 is applied. Switching to or from the whole picture is never held back.
  // Comparing widths suffices, as a computed target has equal width and height.
  const bool apply = target != c.crop &&
                     (c.crop == whole || target == whole ||
                      std::max(std::fabs(c.crop.x - target.x), std::fabs(c.crop.y - target.y)) > 0.04f ||
                      std::fabs(c.crop.w - target.w) > 0.06f);
  auto number = [](float v) -> nlohmann::json {
    // JSON has no NaN or infinity, so such a value goes out as null.
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  };
  auto announce = [&](const CaptureRegion& r) {
    c.region_answer_due = false;
    send_raw(c.signal.commands, {{"t", "region-on"}, {"x", number(r.x)}, {"y", number(r.y)}, {"w", number(r.w)}, {"h", number(r.h)}});
  };
  if (!apply) {
    // Every request is answered, also when the region stays (the whole picture at a small
    // zoom included): the viewer learns what it gets instead of waiting for it.
    if (c.region_answer_due) announce(c.crop);
    return;
  }
  c.crop = target;
  if (c.screen) set_capture_region(*c.screen->region, target);
  // A new region needs a key frame. With the encoder at home the request is set on it directly;
  // while it is with the worker, screen_force_key holds the request for the next picture.
  if (c.screen_encoder)
    c.screen_encoder->vt.force_keyframe = true;
  else
    c.screen_force_key = true;
  // The regular interval counts from here, so no second key frame follows shortly after the forced
  // one.
  c.last_screen_key = now;
  announce(target);
}

// 250000 more bytes in 2 s give 250000 * 8 / 2 / 1000 = 1000 kbit/s. A counter that went back
// counts as no traffic. The elapsed time must be above zero, which update_rates ensures.
std::uint32_t rate_kbit(std::uint64_t now_bytes, std::uint64_t before, float elapsed) {
  const std::uint64_t diff = now_bytes >= before ? now_bytes - before : 0;
  const float kbit = static_cast<float>(diff) * 8.0f / elapsed / 1000.0f;
  if (!(kbit > 0.0f)) return 0;
  // Converting a float beyond the range of the target type is undefined, so large values are
  // capped first.
  if (kbit >= 4294967295.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(kbit);
}

void update_rates(MeetClient& c, MeetTime now) {
  float elapsed = 0.0f;
  if (now > c.stats_at) {
    auto d = now - c.stats_at;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    elapsed = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
  }
  // Returning early leaves stats_at untouched, so short polls add up until a full second has
  // passed.
  if (elapsed < 1.0f || !c.rtc) return;
  auto stats = rtc_stats_snapshot(c.rtc->stats);
  c.kbit_out = rate_kbit(stats.bytes_out, c.last_bytes_out, elapsed);
  c.kbit_in = rate_kbit(stats.bytes_in, c.last_bytes_in, elapsed);
  c.last_bytes_out = stats.bytes_out;
  c.last_bytes_in = stats.bytes_in;
  c.stats_at = now;
}

// A typing flag nobody renewed goes: its "typing off" may never come.
void expire_typing(MeetClient& c, MeetTime now) {
  for (auto it = c.typing.begin(); it != c.typing.end();) {
    auto since = c.typing_since.find(*it);
    // A flag without a recorded time counts as expired too, so it cannot stay for ever.
    if (since == c.typing_since.end() || now - since->second >= MEET_TYPING_HOLD) {
      if (since != c.typing_since.end()) c.typing_since.erase(since);
      it = c.typing.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// The order of the checks is the ranking. An ended link or media thread beats a media connection
// the statistics may still report. Connected comes before media_overdue because that fact stays
// true once the limit has passed, even in a healthy meeting.
MeetStanding meet_standing(const MeetFacts& f) {
  if (!f.refusal.empty()) return {MeetPhase::Over, f.refusal};
  if (f.link_end) {
    // The same loss reads differently before and after the welcome: a failed join or a lost
    // connection.
    if (!f.welcomed)
      return {MeetPhase::Over, f.link_end->empty() ? std::string("Der Meeting-Server hat den Beitritt beendet")
                                                   : fmt::format("Beitritt gescheitert: {}", *f.link_end)};
    return {MeetPhase::Over, f.link_end->empty() ? std::string("Der Meeting-Server hat die Verbindung beendet")
                                                 : fmt::format("Verbindung zum Meeting-Server verloren: {}", *f.link_end)};
  }
  if (f.media_end)
    return {MeetPhase::Over, f.media_end->empty() ? std::string("Medienverbindung beendet")
                                                  : fmt::format("Medienverbindung verloren: {}", *f.media_end)};
  if (f.join_overdue && !f.welcomed) return {MeetPhase::Over, "Der Meeting-Server antwortet nicht"};
  if (f.media_connected) return {MeetPhase::Connected, "direkt verbunden"};
  if (f.media_overdue) return {MeetPhase::Over, "Keine Medienverbindung zum Meeting-Server"};
  if (f.signal_up) return {MeetPhase::MediaConnecting, "Medien verbinden …"};
  return {MeetPhase::Connecting, "verbinde …"};
}

MeetFacts meet_facts(const MeetClient& c, MeetTime now) {
  return meet_facts_of(c, c.signal.zustand && meet::zustand_verbunden(c.signal.zustand),
                       c.rtc && rtc_stats_snapshot(c.rtc->stats).connected, now);
}

MeetFacts meet_facts_of(const MeetClient& c, bool signal_up, bool media_connected, MeetTime now) {
  MeetFacts f;
  f.signal_up = signal_up;
  f.media_connected = media_connected;
  f.welcomed = c.welcomed_at.has_value();
  f.refusal = c.refusal;
  f.link_end = c.link_end;
  f.media_end = c.media_end;
  // The waiting room stops this limit from applying, since the host may take any time to let
  // someone in.
  f.join_overdue = !f.welcomed && !c.waiting && now - c.joined_at >= MEET_JOIN_LIMIT;
  // Measured from the welcome, not from the join, so time spent in the waiting room does not
  // count.
  f.media_overdue = c.rtc && c.welcomed_at && now - *c.welcomed_at >= MEET_MEDIA_LIMIT;
  return f;
}

// Encloses all requests in one box, adds a margin and returns a square in fractions of the
// picture. A request of x 0.2, y 0.3, w 0.2, h 0.1 gives a box of 0.2 by 0.1, so s = 0.2 * 1.24 =
// 0.248; centred on 0.3 and 0.35, the result is x 0.176, y 0.226 with sides of 0.248.
CaptureRegion sharp_region_target(const std::map<std::uint64_t, std::pair<CaptureRegion, MeetTime>>& requests) {
  const CaptureRegion whole{};
  // Started inside out, so the first usable request sets all four edges.
  float min_x = 1, min_y = 1, max_x = 0, max_y = 0;
  bool any = false;
  for (const auto& [peer, entry] : requests) {
    const CaptureRegion& r = entry.first;
    // Written as a negation so that NaN sizes are skipped along with empty ones.
    if (!(r.w > 0.001f) || !(r.h > 0.001f)) continue;
    any = true;
    min_x = std::min(min_x, std::clamp(r.x, 0.0f, 1.0f));
    min_y = std::min(min_y, std::clamp(r.y, 0.0f, 1.0f));
    max_x = std::max(max_x, std::clamp(r.x + r.w, 0.0f, 1.0f));
    max_y = std::max(max_y, std::clamp(r.y + r.h, 0.0f, 1.0f));
  }
  if (!any) return whole;
  const float dx = std::max(max_x - min_x, 0.02f);
  const float dy = std::max(max_y - min_y, 0.02f);
  const float s = std::min(std::max(dx * 1.24f, dy * 1.24f), 1.0f);
  // Cropping so little is not worth it: a box 0.75 wide gives 0.93 and therefore the whole
  // picture.
  if (s > 0.92f) return whole;
  // The clamp slides the square back inside the picture: a centre of 0.1 with s = 0.248 would
  // start at -0.024 and starts at 0 instead.
  const float x = std::clamp((min_x + max_x) * 0.5f - s * 0.5f, 0.0f, 1.0f - s);
  const float y = std::clamp((min_y + max_y) * 0.5f - s * 0.5f, 0.0f, 1.0f - s);
  return CaptureRegion{x, y, s, s};
}

void trim_chat_log(std::vector<std::pair<std::uint64_t, std::string>>& log) {
  std::size_t keep = 0, bytes = 0;
  // Counts from the newest line back, so the oldest are the ones to go. With three lines of 2 MiB
  // each, the third exceeds the 4 MiB and two stay.
  for (auto it = log.rbegin(); it != log.rend() && keep < MEET_CHAT_LINES_MAX; ++it) {
    bytes += it->second.size();
    if (keep > 0 && bytes > MEET_CHAT_BYTES_MAX) break;
    ++keep;
  }
  if (keep < log.size()) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(keep));
}

// Does not trim; the poll does that once after draining the events, so the log may briefly exceed
// its limits.
void add_chat_line(MeetClient& c, std::uint64_t from, std::string text) {
  c.chat_log.emplace_back(from, std::move(text));
  ++c.chat_received;
}

std::optional<std::string> chat_sender_name(const MeetClient& c, std::uint64_t id) {
  // People in the room are searched before those who left, so a current name wins over a kept one.
  for (const auto* names : {&c.names, &c.departed_names})
    if (auto it = names->find(id); it != names->end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

void poll_meeting(MeetClient& client) { poll_meeting_at(client, MeetClock::now()); }

void poll_meeting_at(MeetClient& c, MeetTime now) {
  // 1. Signalling events.
  if (c.signal.events) {
    for (auto& event : meet::drain_meet_events(c.signal.events)) apply_event(c, event, now);
    // Trimming comes first: it may remove the last line of someone who left, and only then can the
    // next step drop that name.
    trim_chat_log(c.chat_log);
    forget_departed_without_lines(c);
  }
  expire_typing(c, now);
  // Without a media session the poll ends here; signalling events and typing flags have been
  // handled, but captures and codec results are not touched.
  if (!c.rtc) return;
  // Nobody else in the room hears the microphone: the media thread sends it again as soon as
  // someone is there.
  if (c.rtc->alone && c.signal.zustand) c.rtc->alone->store(meet::zustand_others(c.signal.zustand) == 0);
  // 2. At most one answer to a server offer.
  if (auto answer = meet::take_pending_answer(*c.rtc))
    send_raw(c.signal.commands, {{"t", "answer"}, {"sdp", std::move(*answer)}});
  // 3. Microphone.
  if (c.audio && c.audio->frames) {
    while (auto frame = c.audio->frames.try_recv()) {
      // Smoothed so the display does not flicker: from 0, two frames at full peak give 0.3 and
      // then 0.51. The peak is read before the frame is moved to the media thread.
      c.mic_level = c.mic_level * 0.7f + frame_peak(*frame) * 0.3f;
      (void)c.rtc->audio_tx.send(std::move(*frame));
    }
  }
  // 4. Media thread output, then the pictures the decoders finished.
  for (auto& output : drain_rtc_output(*c.rtc)) apply_output(c, output);
  take_decoded(c.camera_decoder, c.camera_video);
  take_decoded(c.screen_decoder, c.screen_video);
  // 5. and 6. Own camera and shared screen.
  take_camera_work(c);
  take_screen_work(c, now);
  // Sending follows the taking of results, so an encoder that came home in this poll can get its
  // next picture at once.
  send_own_camera(c, now);
  send_own_screen(c, now);
  // 7. Sharer side of the sharp-region exchange.
  serve_region_requests(c, now);
  // 8. Level decay.
  for (auto& [id, level] : c.levels) level *= 0.9f;
  // 9. Data rates.
  update_rates(c, now);
}

bool settle_codec_work(MeetClient& c, std::chrono::milliseconds limit) {
  const auto deadline = MeetClock::now() + limit;
  for (;;) {
    take_decoded(c.camera_decoder, c.camera_video);
    take_decoded(c.screen_decoder, c.screen_video);
    take_camera_work(c);
    take_screen_work(c, MeetClock::now());
    // Looked at after results were taken, since taking them is what clears these flags and moves a
    // start on to its next stage.
    const bool busy = c.camera_encoding || c.screen_encoding || camera_starting(c) || screen_starting(c) ||
                      c.camera_decoder.backlog() > 0 || c.screen_decoder.backlog() > 0;
    if (!busy) {
      // A decode that just finished may still be on its way back.
      take_decoded(c.camera_decoder, c.camera_video);
      take_decoded(c.screen_decoder, c.screen_video);
      return true;
    }
    // Tested after a full round, so even a limit of zero takes what is ready and can still report
    // success.
    if (MeetClock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace qx
