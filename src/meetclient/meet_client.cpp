/*
 * Starts and stops the pieces of a joined meeting. A join opens signalling, then the media
 * session, then audio, and make_meet_client builds the record around them with its codec workers.
 * Switching a camera or screen on merely begins a background start; the poll takes the answer and
 * sets camera_on or screen_on once an encoder exists. Switching off takes effect at once: the
 * capture goes to the reaper, the encoder to its worker, and a raised generation number marks
 * results still under way as stale. The final drop hands the remaining threads to the reaper,
 * which is released last.
 */
#include "meetclient/meet_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "rtc/sdp.h"

namespace qx {

namespace {

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string audio_line(const AudioEngine& engine) {
  return fmt::format("Mikrofon: {} / Lautsprecher: {}", engine.mic_name, engine.speaker_name);
}

// Silent until the server's answer has been applied; the poll then reports the current camera
// state itself, so an earlier switch is not lost.
void send_video_mute(MeetClient& c) {
  if (c.answered) (void)c.signal.commands.send(meet::SetMute{"video", !c.camera_on});
}

}  // namespace

MeetCaptureStarts default_capture_starts() {
  return {[](std::optional<std::string> name) { return begin_camera(std::move(name)); },
          [](unsigned monitor) { return begin_screen_capture(monitor); }};
}

// This also runs for a moved-from client, so the drop has to cope with a null rtc and with
// optionals that still hold moved-from values.
MeetClient::~MeetClient() { drop_meet_client(*this); }

MeetClient make_meet_client(MeetEngineParts parts, std::string room, std::string qxid, bool offer_control,
                            std::optional<std::string> mic, std::optional<std::string> speaker, MeetTime now,
                            MeetCaptureStarts starts) {
  MeetClient c;
  c.signal = std::move(parts.signal);
  c.rtc = std::move(parts.rtc);
  // A missing sound device does not end the join: the client goes on without audio and the status
  // says why.
  if (parts.audio) {
    c.status = audio_line(*parts.audio);
    c.audio.emplace(std::move(*parts.audio));
  } else {
    c.status = fmt::format("Kein Ton-Geraet: {}", parts.audio.error());
  }
  c.status_log.push_back(fmt::format("Raum {} - Beitritt laeuft", room));
  c.room = std::move(room);
  // The id is tested before the next line moves it away; without a digit in it the offer of
  // control is dropped.
  c.remote_allowed = offer_control && has_digit(qxid);
  c.qxid = std::move(qxid);
  c.mic_choice = std::move(mic);
  c.speaker_choice = std::move(speaker);
  // With the due times at now, the first poll may already send a picture, while the data rates
  // wait for a full second to pass. joined_at starts the join limit.
  c.region_repeat_at = c.camera_due = c.screen_due = c.last_screen_key = c.stats_at = c.joined_at = now;
  c.starts = std::move(starts);
  // The send workers need the media session's channels, so without a session they stay
  // default-built; the decoders do not depend on it.
  if (c.rtc) {
    c.camera_worker = SendWorker(c.rtc->camera_tx, "meetkodcam");
    c.screen_worker = SendWorker(c.rtc->screen_tx, "meetkodschirm");
  }
  c.camera_decoder = DecodeWorker("meetdekcam");
  c.screen_decoder = DecodeWorker("meetdekschirm");
  return c;
}

std::string normalize_meeting_id(std::string_view typed) {
  const auto a = typed.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  // The first search found a character, so the last one exists too: " 12 " has a = 1 and last = 2,
  // giving a length of 2.
  typed = typed.substr(a, typed.find_last_not_of(" \t\r\n") - a + 1);
  std::string digits;
  for (char ch : typed) {
    if (ch >= '0' && ch <= '9')
      digits.push_back(ch);
    else if (ch != ' ' && ch != '-')
      return std::string(typed);
  }
  // Separators alone, such as "--", leave no digits and come back as typed.
  return digits.empty() ? std::string(typed) : digits;
}

Result<MeetClient> join_meeting(std::string_view server, std::string room, std::string password, std::string name,
                                std::string qxid, bool offer_control, std::optional<std::string> mic,
                                std::optional<std::string> speaker) {
  room = normalize_meeting_id(room);
  auto signal = meet::start_signalling(server, room, std::move(password), std::move(name),
                                       offer_control ? qxid : std::string());
  if (!signal) return fail(signal.error());
  auto rtc = meet::setup_rtc();
  if (!rtc) return fail(rtc.error());  // the signalling handle is released here ("leave")
  // The audio result goes in whether it succeeded or not; only signalling and media failures end
  // the join. mic and speaker are read here before they are moved below.
  MeetEngineParts parts{std::move(*signal), std::move(*rtc), start_audio_engine(mic, speaker)};
  return make_meet_client(std::move(parts), std::move(room), std::move(qxid), offer_control, std::move(mic),
                          std::move(speaker), MeetClock::now());
}

// Raises flags and queues messages without releasing anything; the record stays usable until the
// drop.
void leave_meeting(MeetClient& c) {
  if (c.camera) c.camera->stop->raise();
  if (c.screen) {
    c.screen->stop->raise();
    send_raw(c.signal.commands, {{"t", "screen"}, {"on", false}});
  }
  send_leave(c.signal.commands);
  if (c.rtc) c.rtc->stop->store(true);
}

void drop_meet_client(MeetClient& c) {
  meet::drop_signal_handle(c.signal, c.reaper);  // "leave" and the close frame go out meanwhile
  if (c.rtc) {  // the media thread is joined with the capture threads, at the end
    // The flag goes up before the thread changes hands, since the reaper will later join a thread
    // that must have been told to end.
    if (c.rtc->stop) c.rtc->stop->store(true);
    c.reaper.adopt(std::move(c.rtc->thread));
  }
  c.rtc.reset();
  c.audio.reset();
  // The capture threads are stopped first and joined last, after the codec workers.
  give_up_start(c.camera_start, c.reaper);
  let_go(c.camera_waiting, c.reaper);
  let_go(c.camera, c.reaper);
  c.camera_encoder.reset();
  give_up_start(c.screen_start, c.reaper);
  let_go(c.screen_waiting, c.reaper);
  let_go(c.screen, c.reaper);
  c.screen_encoder.reset();
  c.camera_worker.release();
  c.screen_worker.release();
  c.camera_decoder.release();
  c.screen_decoder.release();
  // Last, because the steps above are still handing threads to it.
  c.reaper.release();
}

void restart_meet_audio(MeetClient& c, std::optional<std::string> mic, std::optional<std::string> speaker) {
  if (mic == c.mic_choice && speaker == c.speaker_choice) return;
  c.mic_choice = mic;
  c.speaker_choice = speaker;
  // The old engine goes before the new one starts, so the two do not compete for a device. If the
  // start fails, the client is left without sound.
  c.audio.reset();
  auto engine = start_audio_engine(mic, speaker);
  if (engine) {
    // The new engine has its own mute flag, so the current state is carried over before the engine
    // is put in place.
    engine->muted->store(c.mic_muted);
    c.status = audio_line(*engine);
    c.status_log.push_back(c.status);
    c.audio.emplace(std::move(*engine));
  } else {
    c.status = fmt::format("Kein Ton-Geraet: {}", engine.error());
    c.status_log.push_back(c.status);
  }
}

bool camera_starting(const MeetClient& c) { return c.camera_start || c.camera_waiting; }
bool screen_starting(const MeetClient& c) { return c.screen_start || c.screen_waiting; }

void set_camera(MeetClient& c, bool on) {
  if (on) {
    if (c.camera || camera_starting(c)) return;
    // The camera opens in the background; poll_meeting takes the answer.
    c.camera_start.emplace(c.starts.camera(c.camera_choice));
  } else {
    // A job already with the worker carries the old number, and the poll discards its result
    // instead of reviving the camera.
    ++c.camera_generation;
    give_up_start(c.camera_start, c.reaper);
    let_go(c.camera_waiting, c.reaper);
    let_go(c.camera, c.reaper);
    c.camera_worker.release_encoder(c.camera_encoder);
    // Discarded results do not clear this flag; left set, it would keep a camera switched on again
    // from ever sending.
    c.camera_encoding = false;
    c.own_camera.reset();
    c.own_camera_width = c.own_camera_height = 0;
    ++c.own_camera_version;
    c.camera_on = false;
  }
  // After switching on, camera_on is still false, so this reports the video as muted; the poll
  // reports it unmuted once the encoder is made.
  send_video_mute(c);
}

void set_screen_share(MeetClient& c, bool on, std::uint64_t monitor) {
  if (on) {
    if (c.screen || screen_starting(c)) return;
    // Checked before narrowing: 4294967296 would otherwise become 0 and name a different display.
    if (monitor > UINT32_MAX) {
      c.screen_status = fmt::format("Kein Bildschirm: Bildschirm {} gibt es nicht", monitor);
      c.screen_on = false;
      return;
    }
    c.screen_start.emplace(c.starts.screen(static_cast<unsigned>(monitor)));
    return;
  }
  ++c.screen_generation;
  give_up_start(c.screen_start, c.reaper);
  let_go(c.screen_waiting, c.reaper);
  let_go(c.screen, c.reaper);
  c.screen_worker.release_encoder(c.screen_encoder);
  c.screen_encoding = false;
  c.screen_force_key = false;
  c.screen_on = false;
  c.own_screen.reset();
  c.own_screen_width = c.own_screen_height = 0;
  ++c.own_screen_version;
  c.screen_status.clear();
  send_raw(c.signal.commands, {{"t", "screen"}, {"on", false}});
}

// Reports just the failures known at once. A start still under way counts as success here, and its
// later failure lands in screen_failure.
std::optional<std::string> try_share_screen(MeetClient& c, bool on, std::uint64_t monitor) {
  set_screen_share(c, on, monitor);
  if (!on || c.screen_on || screen_starting(c)) return std::nullopt;
  if (!c.screen_status.empty()) return c.screen_status;
  return std::string("Bildschirm laesst sich nicht teilen");
}

void set_remote_control(MeetClient& c, bool on) {
  if (!on) {
    c.remote_allowed = false;
    send_remote(c.signal.commands, false, c.qxid);
    return;
  }
  if (!has_digit(c.qxid)) {
    c.status = "Keine Quorvantel-Nummer - Steuerung nicht freigebbar";
    return;
  }
  c.remote_allowed = true;
  send_remote(c.signal.commands, true, c.qxid);
  add_chat_line(c, 0, "Du erlaubst jetzt Fernsteuerung");
}

// ---- small engine helpers ----

void send_rtc_video(const Sender<meet::EncodedFrame>& tx, std::vector<std::uint8_t> data) {
  (void)tx.send(std::move(data));
}
void send_rtc_audio(const Sender<meet::PcmFrame>& tx, std::span<const std::int16_t> samples) {
  (void)tx.send(meet::PcmFrame(samples.begin(), samples.end()));
}
void send_rtc_answer(const Sender<meet::RtcCommand>& commands, const std::string& sdp) {
  (void)commands.send(meet::ApplyAnswer{sdp});
}
void send_rtc_offer(const Sender<meet::RtcCommand>& commands, const std::string& sdp) {
  (void)commands.send(meet::AcceptOffer{sdp});
}

std::vector<meet::RtcOutput> drain_rtc_output(meet::RtcHandle& rtc) {
  std::vector<meet::RtcOutput> out;
  if (!rtc.output) return out;
  while (auto o = rtc.output.try_recv()) out.push_back(std::move(*o));
  return out;
}

meet::RtcStats rtc_stats_snapshot(const std::shared_ptr<Locked<meet::RtcStats>>& stats) {
  return stats ? stats->get() : meet::RtcStats{};
}

// The guard is held from the size check to the write. A mid already in the map is updated even
// when the map is full.
void record_track(const std::shared_ptr<Locked<meet::TrackMap>>& tracks, const std::string& mid,
                  std::uint64_t participant, bool screen) {
  if (!tracks) return;
  auto g = tracks->lock();
  // One track per media line: no more than a description may hold.
  if (g->size() >= rtc::SDP_MEDIA_LINES_MAX && !g->contains(mid)) return;
  (*g)[mid] = meet::TrackInfo{participant, screen};
}

// Own id gives "Du", a known one the name from the room state, and an unknown 7 gives "#7".
std::string peer_display_name(const meet::ZustandPtr& zustand, std::uint64_t id) {
  if (zustand) {
    if (id == meet::zustand_ich(zustand)) return "Du";
    if (auto name = meet::zustand_name(zustand, id)) return *name;
  }
  return fmt::format("#{}", id);
}

}  // namespace qx
