/*
 * Runs the command-line test modes for meetings: each joins a room, acts in it for a set number of
 * seconds, prints tagged German lines and returns 0 whatever happened. Two modes use signalling
 * alone, six share run_media_mode with a media session of its own, and run_meetalles drives a
 * complete MeetClient. Their loops drain queued events, test whether the meeting still holds, then
 * do the work that is due. Except in run_meetalles, a JoinWatch collects those events and supplies
 * the verdict. After the loop the queues are read once more and the meeting is judged as finished,
 * so a join or media connection that never came is reported as a failure instead of a result.
 */
#include "main/meet_modes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "directory/service_http.h"
#include "media/capture.h"
#include "media/h264_coder.h"
#include "meet/audio_engine.h"
#include "meet/camera.h"
#include "meet/media_session.h"
#include "meet/screen_capture.h"
#include "meet/signalling_client.h"
#include "meetclient/meet_client.h"

namespace qx {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ev = meet::ev;

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* tf(bool b) { return b ? "true" : "false"; }

// Truncates to full seconds, so 11.9 s reads as 11 and a loop bounded by 12 runs until 12 s have
// passed.
std::uint64_t whole_seconds_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The positional arguments the modes share. `extra` is the fifth one and depends on the mode: the
// qxid to offer, the camera choice or the monitor number.
struct ModeArgs {
  std::string room;
  std::string password;
  std::string name;
  std::uint64_t seconds = 0;
  std::optional<std::string> extra;
};

// Missing room and password become empty strings and are passed on that way; a missing name is
// chosen from the switch, so that several modes in one room can be told apart.
ModeArgs read_args(const Args& args, std::string_view sw, std::uint64_t default_seconds) {
  ModeArgs a;
  a.room = normalize_meeting_id(args.switch_value(sw, 1).value_or(""));
  a.password = args.switch_value(sw, 2).value_or("");
  a.name = args.switch_value(sw, 3).value_or(default_test_name(sw));
  a.seconds = parse_number_arg(args.switch_value(sw, 4), default_seconds, 64);
  a.extra = args.switch_value(sw, 5);
  return a;
}

// A room that refuses us, a signalling link that ends, a server that never answers the join,
// or media that never connect (or break off) end a mode with its failure line instead of
// letting it run on as if it were in the meeting. The same rules as the meeting window's.
struct JoinWatch {
  // The join limit counts from the construction of the watch, so the modes create it right after
  // signalling has started.
  Clock::time_point started = Clock::now();
  // Holds the first welcome; a repeated one does not restart the media limit that counts from
  // here.
  std::optional<Clock::time_point> welcomed_at;
  // Set once the server puts us in its waiting room, and not cleared again. It switches off the
  // join limit, because letting us in is then up to a person in the meeting.
  bool waiting = false;
  bool media = false;  // the mode runs a media session
  bool media_connected = false;
  // Shared by being refused, being thrown out and the meeting ending; a later text replaces an
  // earlier one.
  std::string refusal;
  std::optional<std::string> link_end;
  std::optional<std::string> media_end;

  // Records facts without judging them, so several events can be fed in before failure() weighs
  // them together.
  void see(const meet::MeetEvent& event) {
    if (std::holds_alternative<ev::Willkommen>(event) && !welcomed_at) welcomed_at = Clock::now();
    if (std::holds_alternative<ev::Wartet>(event)) waiting = true;
    if (auto* a = std::get_if<ev::Abgewiesen>(&event)) refusal = a->text;
    if (auto* k = std::get_if<ev::Rausgeworfen>(&event)) refusal = k->text;
    if (auto* e = std::get_if<ev::Beendet>(&event)) refusal = e->text;
    if (auto* g = std::get_if<ev::Getrennt>(&event)) link_end = g->text;
  }
  // An end of the media is recorded even when its text is empty, since the optional then still
  // holds a value.
  void see(const meet::RtcOutput& output) {
    if (std::holds_alternative<meet::RtcConnected>(output)) media_connected = true;
    if (auto* e = std::get_if<meet::RtcEnded>(&output)) media_end = e->text;
  }
  // Translates the recorded facts for meet_standing, which makes the decision. Signalling counts
  // as up because the watch exists only after its start succeeded; a mode without media counts its
  // media as connected, so their absence is not held against it.
  MeetStanding standing(bool run_over) const {
    MeetFacts f;
    f.signal_up = true;
    f.welcomed = welcomed_at.has_value();
    f.media_connected = !media || media_connected;
    f.refusal = refusal;
    f.link_end = link_end;
    f.media_end = media_end;
    const auto now = Clock::now();
    // At the end of the run nothing more can come: a join or media still missing has failed.
    f.join_overdue = !waiting && (run_over || now - started >= MEET_JOIN_LIMIT);
    // The media limit starts at the welcome, not at the start of the mode: time spent waiting to
    // be let in does not use it up, and before the welcome media cannot be overdue.
    f.media_overdue = media && welcomed_at && (run_over || now - *welcomed_at >= MEET_MEDIA_LIMIT);
    return meet_standing(f);
  }
  // The failure text once the meeting is over; none while it holds.
  std::optional<std::string> failure(bool run_over = false) const {
    auto s = standing(run_over);
    if (s.phase != MeetPhase::Over) return std::nullopt;
    return s.text;
  }
  // Whether a failure is the media's (rather than the join's or the link's).
  bool media_failure() const {
    // A refusal or a lost link takes precedence: media that end after the welcome give true, but
    // the same end together with a lost link gives false and is reported as a signalling failure.
    return refusal.empty() && !link_end && welcomed_at && (media_end || !media_connected);
  }
};

// ---- the signalling-only modes ----

}  // namespace

// Switches without a name of their own, such as "--meettest", end up with "Nativ".
std::string default_test_name(std::string_view sw) {
  if (sw == "--meetalles") return "NativAlles";
  if (sw == "--meetsteuer") return "NativSteuer";
  if (sw == "--meetempfang") return "NativAuge";
  if (sw == "--meetschirm") return "NativSchirm";
  if (sw == "--meetkamera") return "NativKamera";
  if (sw == "--meetbild") return "NativBild";
  if (sw == "--meetmik") return "NativMikro";
  if (sw == "--meetton") return "NativTon";
  return "Nativ";
}

std::string default_control_id() { return "497628420"; }

// Makes one block of 960 samples of a sine wave. The caller sends a block per 20 ms, so 48000
// samples a second; a step of 0.0575959 radians times 48000, divided by two pi, is a tone of 440
// Hz. The phase belongs to the caller and runs on from block to block, since restarting it would
// put a click at the block borders.
std::vector<std::int16_t> test_tone(float& phase) {
  std::vector<std::int16_t> out(960);
  for (auto& sample : out) {
    float v = std::sin(phase) * 12000.0f;
    // With a peak of 12000 the clamp does not take effect; it keeps the conversion to 16 bits
    // defined should the amplitude be raised.
    v = std::clamp(std::trunc(v), -32768.0f, 32767.0f);
    sample = static_cast<std::int16_t>(v);
    phase += 0.0575958676636219f;
    // Wrapping after a full turn leaves the wave unchanged and keeps the phase small; a float that
    // grew without end would lose the precision to add so small a step.
    if (phase > 6.2831855f) phase -= 6.2831855f;
  }
  return out;
}

std::string stream_stats_line(const DecoderMap& map) {
  std::string out;
  for (const auto& [key, picture] : map.pictures) {
    if (!out.empty()) out += ' ';
    out += fmt::format("peer{}={}x{} hell={:.2f}", key, picture.width, picture.height,
                       static_cast<double>(frame_brightness(map, key)));
  }
  return out;
}

// Signalling alone: prints the events it sees, greets the room once, raises its hand and prints
// the final state. It also lets in whoever waits in the lobby, so a second client can join without
// a person's help.
int run_meettest(const StartupContext&, const Args& args) {
  const auto a = read_args(args, "--meettest", 12);
  auto started = meet::start_signalling(meet_base_url(), a.room, a.password, a.name, "");
  if (!started) {
    line(fmt::format("MEETTEST FEHLER {}", started.error()));
    return 0;
  }
  meet::SignalHandle signal = std::move(*started);
  JoinWatch watch;
  bool greeted = false;
  const auto start = Clock::now();
  while (whole_seconds_since(start) < a.seconds) {
    for (auto& event : meet::drain_meet_events(signal.events)) {
      line("EREIGNIS " + meet::debug_meet_event(event));
      watch.see(event);
      if (auto* w = std::get_if<ev::WarteDazu>(&event)) send_lobby(signal.commands, "admit", w->peer);
      if (std::holds_alternative<ev::Dazu>(event)) send_chat(signal.commands, "Willkommen im nativen Meeting");
    }
    // Tested after the whole queue was read, so a refusal that arrived in this round ends the mode
    // before it sends a greeting.
    if (auto failure = watch.failure()) {
      line(fmt::format("MEETTEST FEHLER {}", *failure));
      return 0;
    }
    // `ich` being nonzero is taken as the sign that we are in the meeting; `greeted` keeps the
    // greeting to a single time although this test holds in later rounds too.
    if (!greeted && meet::zustand_snapshot(signal.zustand).ich != 0) {
      send_chat(signal.commands, "Hallo aus dem nativen Client");
      send_hand(signal.commands, true);
      greeted = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  // Events that arrived during the last sleep would otherwise be missed by the verdict. They are
  // not printed.
  for (auto& event : meet::drain_meet_events(signal.events)) watch.see(event);
  if (auto failure = watch.failure(true)) {
    line(fmt::format("MEETTEST FEHLER {}", *failure));
    return 0;
  }
  line("ZUSTAND " + meet::debug_zustand(meet::zustand_snapshot(signal.zustand)));
  send_leave(signal.commands);
  // The leave command has only been queued; the wait gives it time to go out before the signalling
  // handle is destroyed on return.
  std::this_thread::sleep_for(600ms);
  line("MEETTEST FERTIG");
  return 0;
}

// Offers remote control under a qxid, takes the offer back later and reports the offers of others.
// The release needs both a number from the server and three elapsed seconds.
int run_meetsteuer(const StartupContext&, const Args& args) {
  const auto a = read_args(args, "--meetsteuer", 25);
  const std::string offered_id = a.extra.value_or(default_control_id());
  auto started = meet::start_signalling(meet_base_url(), a.room, a.password, a.name, "");
  if (!started) {
    line(fmt::format("STEUERTEST FEHLER Signalisierung: {}", started.error()));
    return 0;
  }
  meet::SignalHandle signal = std::move(*started);
  // Withdraws eight seconds before the end but not before second 9: a run of 25 s gives 17, one of
  // 12 s gives 9. A run of 5 s also gives 9, which the loop does not reach, so the withdrawal
  // after it takes over. The comparison with 8 prevents an unsigned wrap.
  const std::uint64_t withdraw_at = std::max<std::uint64_t>(a.seconds >= 8 ? a.seconds - 8 : 0, 9);
  JoinWatch watch;
  std::uint32_t offers = 0;
  bool released = false, withdrawn = false;
  const auto start = Clock::now();
  while (whole_seconds_since(start) < a.seconds) {
    for (auto& event : meet::drain_meet_events(signal.events)) {
      watch.see(event);
      if (auto* d = std::get_if<ev::Dazu>(&event)) {
        line(fmt::format("STEUERTEST DAZU {}", d->teilnehmer.name));
      } else if (auto* f = std::get_if<ev::Fernsteuerung>(&event)) {
        // An event with an empty qxid is counted as well and shown as "-".
        ++offers;
        line(fmt::format("STEUERTEST ANGEBOT peer={} qxid={}", f->peer, f->qxid.empty() ? "-" : f->qxid));
      } else if (auto* w = std::get_if<ev::WarteDazu>(&event)) {
        send_lobby(signal.commands, "admit", w->peer);
      }
    }
    if (auto failure = watch.failure()) {
      line(fmt::format("STEUERTEST FEHLER Signalisierung: {}", *failure));
      return 0;
    }
    const std::uint64_t elapsed = whole_seconds_since(start);
    // Release and withdrawal are branches of one test, so they fall in different rounds. If the
    // release comes later than `withdraw_at`, the withdrawal follows in the next round, 200 ms on.
    if (!released) {
      if (meet::zustand_snapshot(signal.zustand).ich != 0 && elapsed >= 3) {
        send_remote(signal.commands, true, offered_id);
        line(fmt::format("STEUERTEST FREIGEGEBEN {}", offered_id));
        released = true;
      }
    } else if (!withdrawn && elapsed >= withdraw_at) {
      send_remote(signal.commands, false, "");
      line("STEUERTEST ZURUECKGENOMMEN");
      withdrawn = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  // This last reading feeds only the verdict; offers in it are not added to the printed count.
  for (auto& event : meet::drain_meet_events(signal.events)) watch.see(event);
  if (auto failure = watch.failure(true)) {
    line(fmt::format("STEUERTEST FEHLER Signalisierung: {}", *failure));
    return 0;
  }
  const auto z = meet::zustand_snapshot(signal.zustand);
  // People without a qxid have nothing to be controlled by and are left out of the list, but they
  // do count in `leute` below.
  for (const auto& t : z.leute)
    if (!t.qxid.empty()) line(fmt::format("STEUERTEST STEUERBAR {} {}", t.name, t.qxid));
  line(fmt::format("STEUERTEST ZUSTAND ich={} leute={} angebote={}", z.ich, z.leute.size(), offers));
  // Covers runs too short to reach the withdrawal. The offer is taken back before the leave, with
  // a pause between them so that the two arrive as separate steps.
  if (!withdrawn) {
    send_remote(signal.commands, false, "");
    std::this_thread::sleep_for(800ms);
  }
  send_leave(signal.commands);
  std::this_thread::sleep_for(500ms);
  line("STEUERTEST FERTIG");
  return 0;
}

// ---- the modes with a media session of their own ----

namespace {

// The order is tied to the table in mode_of, which is indexed with the numeric value of the kind.
enum class Kind { Ton, Mik, Bild, Kamera, Schirm, Empfang };

// What distinguishes the modes as plain data: switch, tag in front of the output lines and run
// time when none is given. The differences in behaviour are tests on `kind` in run_media_mode.
struct MediaMode {
  Kind kind;
  const char* sw;
  const char* tag;
  std::uint64_t default_seconds;
  const char* media_area;  // area of the failure line when the media session cannot start
};

// Kind::Bild has the value 2 and picks the third row, "--meetbild". A new kind needs its row at
// the same position, otherwise modes get each other's switches and tags.
const MediaMode& mode_of(Kind kind) {
  static const MediaMode modes[] = {
      {Kind::Ton, "--meetton", "TONTEST", 20, "Ton"},
      {Kind::Mik, "--meetmik", "MIKROTEST", 30, "Ton"},
      {Kind::Bild, "--meetbild", "BILDTEST", 25, "Ton"},
      {Kind::Kamera, "--meetkamera", "KAMERATEST", 25, "Ton"},
      {Kind::Schirm, "--meetschirm", "SCHIRMTEST", 25, "RTC"},
      {Kind::Empfang, "--meetempfang", "EMPFANGSTEST", 30, "RTC"},
  };
  return modes[static_cast<int>(kind)];
}

// Luma statistics of the pictures "--meetkamera" and "--meetschirm" send.
struct LumaStats {
  // Luma of the last measured frame, kept as a copy because the frame itself belongs to the
  // caller.
  std::vector<std::uint8_t> previous;
  double brightness_sum = 0;
  double movement_sum = 0;

  // NV12 starts with one luma byte per pixel and the colour follows, so 640x360 reads the first
  // 230400 of 345600 bytes. The minimum keeps a buffer shorter than its stated size from being
  // read past its end.
  void add(const CaptureFrame& frame) {
    const std::size_t n = std::min<std::size_t>(std::size_t{frame.width} * frame.height, frame.nv12.size());
    if (n == 0) return;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += frame.nv12[i];
    brightness_sum += static_cast<double>(sum) / static_cast<double>(n);
    // Movement needs a predecessor of equal size. The first frame has none, which is why the
    // average is later divided by one less than the number of frames; after a change of size the
    // frame adds nothing.
    if (previous.size() == n) {
      std::uint64_t diff = 0;
      // Both bytes are widened to int before the subtraction, so 10 minus 200 is -190 and counts
      // as 190 instead of wrapping.
      for (std::size_t i = 0; i < n; ++i) diff += static_cast<std::uint64_t>(std::abs(frame.nv12[i] - previous[i]));
      movement_sum += static_cast<double>(diff) / static_cast<double>(n);
    }
    previous.assign(frame.nv12.begin(), frame.nv12.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += meet::debug_text(names[i]);
  }
  return out + "]";
}

// The camera's own name: its description without the size part.
std::string camera_name(const MeetCamera& camera) {
  // Searches from the end, so brackets within the name survive: "Cam (USB) (1280x720)" becomes
  // "Cam (USB)". Without a bracket the description is used whole.
  auto cut = camera.description.rfind(" (");
  return cut == std::string::npos ? camera.description : camera.description.substr(0, cut);
}

// The common body of the six media modes: prepare the source, join, exchange descriptions with the
// server, send and receive until the time is up, then print the figures. The source is opened
// before the join, so a missing camera or encoder ends the mode without others in the room seeing
// it come and go.
int run_media_mode(Kind kind, const Args& args) {
  const MediaMode& m = mode_of(kind);
  const auto a = read_args(args, m.sw, m.default_seconds);
  // Returns the exit status along with printing, so a failing step can end the mode in one
  // statement.
  auto failure = [&](const std::string& area, const std::string& text) {
    line(fmt::format("{} FEHLER {}: {}", m.tag, area, text));
    return 0;
  };

  // Preparation.
  std::optional<H264Encoder> encoder;
  std::optional<MeetCamera> camera;
  std::optional<MeetScreenCapture> capture;
  std::optional<AudioEngine> engine;
  if (kind == Kind::Bild) {
    auto e = h264_encoder_new(640, 360, 15, 1'500'000);
    if (!e) return failure("Kodierer", e.error());
    encoder.emplace(std::move(*e));
  } else if (kind == Kind::Kamera) {
    auto cams = list_cameras();
    for (std::size_t i = 0; i < cams.size(); ++i) line(fmt::format("KAMERA {} name={}", i, cams[i].name));
    std::optional<std::string> choice = a.extra;
    // An empty argument is treated like a missing one, so that start_camera gets no choice rather
    // than an empty name.
    if (choice && choice->empty()) choice.reset();
    auto c = start_camera(choice);
    if (!c) return failure("Kamera", c.error());
    camera.emplace(std::move(*c));
    line(fmt::format("KAMERA OFFEN name={} {}x{}", camera_name(*camera), camera->width, camera->height));
    // The encoder follows the opened camera because it is set up for the size the camera really
    // delivers.
    auto e = h264_encoder_new(camera->width, camera->height, 15, 1'500'000);
    if (!e) return failure("Kodierer", e.error());
    encoder.emplace(std::move(*e));
  } else if (kind == Kind::Schirm) {
    auto monitors = list_monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i)
      line(fmt::format("SCHIRM {} name={} {}x{} primaer={}", i, monitors[i].name, monitors[i].width,
                       monitors[i].height, tf(monitors[i].primary)));
    const std::uint64_t monitor = parse_number_arg(a.extra, 0, 32);
    auto c = start_screen_capture(static_cast<unsigned>(monitor));
    if (!c) return failure("Aufnahme", c.error());
    capture.emplace(std::move(*c));
    line(fmt::format("SCHIRM OFFEN {} {}x{}", capture->description, capture->width, capture->height));
    // As with the camera, the size comes from the running capture and not from the monitor list
    // printed above.
    auto e = h264_encoder_new(capture->width, capture->height, 15, 3'500'000);
    if (!e) return failure("Kodierer", e.error());
    encoder.emplace(std::move(*e));
  } else if (kind == Kind::Mik) {
    // Listed before the engine starts, so the device names are on the screen even when opening
    // them fails.
    auto names = list_audio_devices();
    line("MIKROFONE " + name_list(names.inputs));
    line("LAUTSPRECHER " + name_list(names.outputs));
    auto e = start_audio_engine(std::nullopt, std::nullopt);
    if (!e) return failure("Geraete", e.error());
    engine.emplace(std::move(*e));
    line(fmt::format("EINGANG {} / AUSGANG {}", engine->mic_name, engine->speaker_name));
  }

  auto started = meet::start_signalling(meet_base_url(), a.room, a.password, a.name, "");
  if (!started) return failure("Signalisierung", started.error());
  meet::SignalHandle signal = std::move(*started);
  auto rtc_started = meet::setup_rtc();
  if (!rtc_started) return failure(m.media_area, rtc_started.error());
  // Refers into `rtc_started`, which therefore has to stay in place until the function ends; the
  // lambdas below capture this reference.
  meet::RtcHandle& rtc = **rtc_started;
  if (kind == Kind::Ton) line(fmt::format("ANGEBOT {} Zeichen, mid {}", rtc.offer.size(), rtc.audio_mid));

  // The modes that print events without a branch of their own in debug form; the camera mode stays
  // silent about them.
  const bool debug_others = kind == Kind::Ton || kind == Kind::Mik || kind == Kind::Bild;
  // Pictures are filed by peer, so camera and screen need a map each: someone who sends both would
  // otherwise mix two streams under one key.
  DecoderMap camera_map, screen_map;
  std::uint64_t camera_frames = 0, screen_frames = 0;
  // `packets` counts encoded units and `used` the captured frames given to the encoder; the two
  // may differ, as one frame can yield several units or none.
  std::uint64_t packets = 0, used = 0, mic_blocks = 0;
  float mic_peak = 0, level_max = 0;
  float phase = 0;
  TestPattern pattern;
  LumaStats luma;
  JoinWatch watch;
  // Makes the watch insist on a media connection; without it a run whose media never connected
  // would pass as a success.
  watch.media = true;
  std::string media_error;  // the media thread's last complaint
  bool offer_sent = false;
  // An empty result means carry on; a value is the exit status, with the failure line already
  // printed under the area of whatever failed.
  auto watched_failure = [&](bool run_over) -> std::optional<int> {
    auto text = watch.failure(run_over);
    if (!text) return std::nullopt;
    return failure(watch.media_failure() ? m.media_area : "Signalisierung", *text);
  };

  // Tells the server that the media line `mid` of our offer is now in use and whether it carries a
  // screen.
  auto publish = [&](const std::string& mid, bool screen) {
    send_raw(signal.commands, {{"t", "publish"}, {"mid", mid}, {"screen", screen}});
  };
  // Drives the negotiation: the welcome triggers our offer, the server's answer is applied and
  // followed by the publish messages, and an offer from the server is passed to the media session.
  // The watch sees the event first, so it is recorded even when a branch returns early.
  auto handle_event = [&](meet::MeetEvent& event) {
    watch.see(event);
    if (std::holds_alternative<ev::Willkommen>(event)) {
      // A second welcome must not send the offer again, because the media session has one offer
      // and is already negotiating it.
      if (offer_sent) return;
      offer_sent = true;
      send_raw(signal.commands, {{"t", "offer"}, {"sdp", rtc.offer}});
      if (kind == Kind::Ton) line("EREIGNIS Angebot verschickt");
      return;
    }
    if (auto* w = std::get_if<ev::WarteDazu>(&event)) {
      send_lobby(signal.commands, "admit", w->peer);
      return;
    }
    if (auto* s = std::get_if<ev::Spur>(&event)) {
      // Remembers whose media arrive on which line. The screen flag is passed on only in the
      // receiving mode, which has to keep the two kinds of picture apart.
      record_track(rtc.tracks, s->mid, s->peer, kind == Kind::Empfang && s->bildschirm);
      if (kind == Kind::Ton) line(fmt::format("EREIGNIS Spur {} gehoert zu {}", s->mid, s->peer));
      if (kind == Kind::Empfang)
        line(fmt::format("SPUR mid={} peer={} art={} bildschirm={}", s->mid, s->peer, s->art, tf(s->bildschirm)));
      return;
    }
    if (auto* sdp = std::get_if<ev::Sdp>(&event); sdp && sdp->art == "answer") {
      send_rtc_answer(rtc.commands, sdp->sdp);
      // Publishing waits for the answer, since the lines are not agreed before it. Audio is
      // announced in all six modes, the camera in all but "--meetton" and "--meetmik", and the
      // screen in "--meetschirm" alone.
      publish(rtc.audio_mid, false);
      if (kind != Kind::Ton && kind != Kind::Mik) publish(rtc.camera_mid, false);
      if (kind == Kind::Schirm) {
        publish(rtc.screen_mid, true);
        send_raw(signal.commands, {{"t", "screen"}, {"on", true}});
        line("EREIGNIS Antwort eingespielt, Bildschirm angemeldet");
      } else if (kind == Kind::Ton) {
        line(fmt::format("EREIGNIS Antwort eingespielt ({} Zeichen)", sdp->sdp.size()));
      } else if (kind != Kind::Mik) {
        line("EREIGNIS Antwort eingespielt");
      }
      return;
    }
    // Nothing is sent back here: the media session works out the answer on its own, and the main
    // loop collects it with take_pending_answer.
    if (auto* sdp = std::get_if<ev::Sdp>(&event); sdp && sdp->art == "offer") {
      send_rtc_offer(rtc.commands, sdp->sdp);
      if (kind == Kind::Ton) line("EREIGNIS Server-Angebot bekommen");
      return;
    }
    if (kind == Kind::Schirm) {
      if (auto* x = std::get_if<ev::Abgewiesen>(&event)) line(fmt::format("EREIGNIS Abgewiesen: {}", x->text));
      if (auto* x = std::get_if<ev::Fehler>(&event)) line(fmt::format("EREIGNIS Fehler {}: {}", x->code, x->text));
    }
    // Returns for both modes whether or not something was printed, so the debug output below does
    // not apply to them.
    if (kind == Kind::Schirm || kind == Kind::Empfang) {
      if (auto* x = std::get_if<ev::Getrennt>(&event)) line(fmt::format("EREIGNIS Getrennt: {}", x->text));
      return;
    }
    if (debug_others) line("EREIGNIS " + meet::debug_meet_event(event));
  };
  // Sorts what the media session delivers: received audio goes to the speaker, video to the
  // decoders, and trouble is printed and remembered for the last line.
  auto handle_output = [&](meet::RtcOutput& output) {
    watch.see(output);
    if (std::holds_alternative<meet::RtcConnected>(output)) {
      if (kind == Kind::Schirm)
        line("EREIGNIS RTC verbunden");
      else if (kind != Kind::Empfang)
        line("EREIGNIS Ton verbunden");
    } else if (auto* p = std::get_if<meet::PeerAudio>(&output)) {
      // Only "--meetmik" has opened a speaker, so elsewhere received audio is dropped. The guard
      // `g` holds the lock during the push because the playback buffer is shared.
      if (kind == Kind::Mik && engine && engine->playback) {
        auto g = engine->playback->lock();
        meet_playback_push(*g, p->source, p->pcm);
      }
    } else if (auto* v = std::get_if<meet::VideoFrame>(&output)) {
      if (kind == Kind::Ton)
        line(fmt::format("EREIGNIS {} von {} ({} Bytes, {}{})", v->screen ? "Bildschirm" : "Bild", v->peer,
                         v->data.size(), v->codec, v->keyframe ? ", Schluesselbild" : ""));
      if (kind == Kind::Empfang) {
        // Counted before decoding, so the final line shows the difference between frames that
        // arrived and pictures that came out of them.
        ++(v->screen ? screen_frames : camera_frames);
        decode_stream_frame(v->screen ? screen_map : camera_map, v->peer, v->data.data(), v->data.size());
      }
    } else if (auto* s = std::get_if<meet::RtcStatus>(&output)) {
      if (kind == Kind::Ton || kind == Kind::Mik) line(fmt::format("EREIGNIS Ton-Fehler {}", s->text));
      if (kind == Kind::Schirm || kind == Kind::Empfang) line(fmt::format("EREIGNIS RTC-Fehler: {}", s->text));
      media_error = s->text;
    } else if (auto* e = std::get_if<meet::RtcEnded>(&output)) {
      if (kind == Kind::Ton || kind == Kind::Mik) line(fmt::format("EREIGNIS Ton-Ende {}", e->text));
      if (kind == Kind::Empfang && !e->text.empty()) line(fmt::format("EREIGNIS RTC-Ende: {}", e->text));
      // An end without a text leaves an earlier, more telling message in place.
      if (!e->text.empty()) media_error = e->text;
    }
  };
  // A failed encoding is printed but does not end the mode; the next picture gets its own attempt.
  // `tx` selects whether the units go out as camera or as screen.
  auto send_units = [&](Result<std::vector<H264Unit>> units, const Sender<meet::EncodedFrame>& tx) {
    if (!units) {
      line(fmt::format("KODIER-FEHLER {}", units.error()));
      return;
    }
    for (auto& unit : *units) {
      ++packets;
      send_rtc_video(tx, std::move(unit.data));
    }
  };
  // Empties the microphone queue in one go, so blocks that piled up during a slow round do not
  // turn into lasting delay.
  auto mic_work = [&] {
    if (!engine || !engine->frames) return;
    while (auto frame = engine->frames.try_recv()) {
      int peak = 0;
      // Widened to int first because the magnitude of -32768 does not fit in 16 bits; it gives
      // 32768 and thus a peak of exactly 1.0.
      for (std::int16_t s : *frame) peak = std::max(peak, std::abs(static_cast<int>(s)));
      mic_peak = std::max(mic_peak, static_cast<float>(peak) / 32768.0f);
      ++mic_blocks;
      send_rtc_audio(rtc.audio_tx, *frame);
    }
  };

  const auto start = Clock::now();
  // Advanced in fixed steps instead of being set to the current time, so the average rate holds
  // although the rounds vary in length.
  auto clock = start;           // tone or picture clock
  auto last_key = start;        // "--meetschirm": last forced key frame
  while (whole_seconds_since(start) < a.seconds) {
    // Events come first, so a refusal stops the round before more is sent. Media output is handled
    // after the test, so an end of the media is acted on in the next round.
    for (auto& event : meet::drain_meet_events(signal.events)) handle_event(event);
    if (auto failed = watched_failure(false)) return *failed;
    if (auto answer = meet::take_pending_answer(rtc)) {
      send_raw(signal.commands, {{"t", "answer"}, {"sdp", std::move(*answer)}});
      if (kind == Kind::Ton) line("EREIGNIS eigene Antwort verschickt");
    }
    if (kind == Kind::Mik) mic_work();
    for (auto& output : drain_rtc_output(rtc)) handle_output(output);
    const auto now = Clock::now();
    switch (kind) {
      case Kind::Ton:
        // Sends as many blocks as have fallen due: after a round of 100 ms about five follow at
        // once, which keeps the tone at 50 blocks a second without gaps.
        while (clock <= now) {
          clock += 20ms;
          auto block = test_tone(phase);
          send_rtc_audio(rtc.audio_tx, block);
        }
        // The snapshot shows the level of the moment, so the maximum has to be gathered while the
        // loop runs.
        level_max = std::max(level_max, rtc_stats_snapshot(rtc.stats).audio_level_in);
        break;
      case Kind::Bild:
        // Catches up like the tone does; a step of 66 ms makes about 15 pictures a second.
        while (clock <= now) {
          clock += 66ms;
          auto picture = video_test_frame(pattern);
          send_units(h264_encode_rgb(*encoder, picture.data.data(), picture.data.size()), rtc.camera_tx);
        }
        break;
      case Kind::Kamera:
      case Kind::Schirm: {
        // Takes at most one frame per round, since a live source cannot supply the missed ones
        // afterwards. The tick is used up even when the slot is empty.
        if (clock > now) break;
        clock += 66ms;
        auto frame = kind == Kind::Kamera ? take_slot(*camera->frame) : take_slot(*capture->frames);
        if (!frame) break;
        luma.add(*frame);
        // A viewer who joins late, or lost data, can start decoding only at a key frame, so one is
        // forced at least 4 s after the last. The flag is set once a frame is in hand and right
        // before it is encoded.
        if (kind == Kind::Schirm && now - last_key >= 4s) {
          encoder->vt.force_keyframe = true;
          last_key = now;
        }
        ++used;
        send_units(h264_encode_nv12(*encoder, frame->nv12.data(), frame->nv12.size()),
                   kind == Kind::Kamera ? rtc.camera_tx : rtc.screen_tx);
        break;
      }
      case Kind::Mik:
      case Kind::Empfang:
        break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Picks up what came in during the last sleep, so that the verdict and the figures include it.
  for (auto& event : meet::drain_meet_events(signal.events)) handle_event(event);
  for (auto& output : drain_rtc_output(rtc)) handle_output(output);
  // At the end of the run a missing join or connection counts as a failure, and the figures are
  // not printed. The media session is told to stop before the return.
  if (auto failed = watched_failure(true)) {
    rtc.stop->store(true);
    return *failed;
  }

  const auto stats = rtc_stats_snapshot(rtc.stats);
  // Ten frames have ten brightness values but nine differences. The tests avoid a division by zero
  // when no frame, or just one, was used.
  const double brightness = used ? luma.brightness_sum / static_cast<double>(used) : 0.0;
  const double movement = used > 1 ? luma.movement_sum / static_cast<double>(used - 1) : 0.0;
  std::chrono::milliseconds pause = 400ms;
  switch (kind) {
    case Kind::Ton:
      line(fmt::format("ZAHLEN verbunden={} gesendet={} empfangen={} bild_gesendet={} bild_empfangen={} "
                       "bytes_raus={} bytes_rein={} pegel_max={:.3f}",
                       tf(stats.connected), stats.audio_frames_out, stats.audio_frames_in, stats.camera_frames_out,
                       stats.video_frames_in, stats.bytes_out, stats.bytes_in, static_cast<double>(level_max)));
      pause = 500ms;
      break;
    case Kind::Mik:
      line(fmt::format("ZAHLEN verbunden={} gesendet={} empfangen={} mikro_rahmen={} mikro_pegel={:.3f} "
                       "pegel_rein={:.3f}",
                       tf(stats.connected), stats.audio_frames_out, stats.audio_frames_in, mic_blocks,
                       static_cast<double>(mic_peak), static_cast<double>(stats.audio_level_in)));
      break;
    case Kind::Bild:
      line(fmt::format("ZAHLEN verbunden={} bilder_kodiert={} pakete={} bild_gesendet={} bild_empfangen={} "
                       "bytes_raus={}",
                       tf(stats.connected), encoder->frames, packets, stats.camera_frames_out, stats.video_frames_in,
                       stats.bytes_out));
      break;
    case Kind::Kamera:
      line(fmt::format("ZAHLEN kamera={} aufgenommen={} verwendet={} kodiert={} pakete={} bild_gesendet={} "
                       "bild_empfangen={} bytes_raus={} helligkeit={:.1f} bewegung={:.2f} fehler={}",
                       camera_name(*camera), camera->frames_delivered->load(), used, encoder->frames, packets,
                       stats.camera_frames_out, stats.video_frames_in, stats.bytes_out, brightness, movement,
                       camera->error ? peek_slot(*camera->error) : std::string()));
      // Raised after the line above has read the counters and the error from the running camera.
      camera->stop->raise();
      break;
    case Kind::Schirm:
      line(fmt::format("ZAHLEN schirm={} groesse={}x{} aufgenommen={} verwendet={} kodiert={} pakete={} "
                       "schirm_gesendet={} bild_empfangen={} bytes_raus={} helligkeit={:.1f} bewegung={:.2f} "
                       "fehler={}",
                       capture->description, capture->width, capture->height, capture->frame_count->load(), used,
                       encoder->frames, packets, stats.screen_frames_out, stats.video_frames_in, stats.bytes_out,
                       brightness, movement, peek_slot(*capture->status)));
      capture->stop->raise();
      // Withdraws the announcement made after the answer; the short wait lets it go out ahead of
      // the leave.
      send_raw(signal.commands, {{"t", "screen"}, {"on", false}});
      std::this_thread::sleep_for(200ms);
      break;
    case Kind::Empfang: {
      // One message has to do for both streams: the screen decoder's error comes first, then the
      // camera decoder's, then the last complaint of the media session.
      std::string error = !screen_map.last_error.empty() ? screen_map.last_error : camera_map.last_error;
      if (error.empty()) error = media_error;
      line(fmt::format("ZAHLEN kamera_rahmen={} kamera_bilder={} [{}] schirm_rahmen={} schirm_bilder={} [{}] "
                       "fehler={}",
                       camera_frames, camera_map.total_decoded, stream_stats_line(camera_map), screen_frames,
                       screen_map.total_decoded, stream_stats_line(screen_map), error));
      pause = 300ms;
      break;
    }
  }
  // Stops the media first, then leaves the room. The pause gives both time to take effect before
  // the handles are destroyed on return.
  rtc.stop->store(true);
  send_leave(signal.commands);
  std::this_thread::sleep_for(pause);
  line(fmt::format("{} FERTIG", m.tag));
  return 0;
}

}  // namespace

int run_meetton(const StartupContext&, const Args& args) { return run_media_mode(Kind::Ton, args); }
int run_meetmik(const StartupContext&, const Args& args) { return run_media_mode(Kind::Mik, args); }
int run_meetbild(const StartupContext&, const Args& args) { return run_media_mode(Kind::Bild, args); }
int run_meetkamera(const StartupContext&, const Args& args) { return run_media_mode(Kind::Kamera, args); }
int run_meetschirm(const StartupContext&, const Args& args) { return run_media_mode(Kind::Schirm, args); }
int run_meetempfang(const StartupContext&, const Args& args) { return run_media_mode(Kind::Empfang, args); }

// Tries everything in one meeting through the same client functions a user interface would call:
// camera from second 3, screen from 8, remote control from 12. A run that ends earlier skips the
// steps it does not reach.
int run_meetalles(const StartupContext&, const Args& args) {
  const auto a = read_args(args, "--meetalles", 35);
  const std::string qxid = a.extra.value_or(default_control_id());
  auto joined = join_meeting(meet_base_url(), a.room, a.password, a.name, qxid, false, std::nullopt, std::nullopt);
  if (!joined) {
    line(fmt::format("ALLES FEHLER Beitritt: {}", joined.error()));
    return 0;
  }
  MeetClient client = std::move(*joined);
  // One line for a meeting that does not hold: "Beitritt" before the welcome, then the link
  // or the media. The start line comes once the server let us in.
  auto over = [&](bool run_over) {
    // The facts come from the client instead of a JoinWatch. At the end of the run the join is
    // marked overdue, and the media too if we were welcomed, so whatever is still missing is
    // named.
    MeetFacts f = meet_facts(client, MeetClock::now());
    if (run_over) {
      f.join_overdue = true;
      f.media_overdue = f.welcomed;
    }
    const MeetStanding standing = meet_standing(f);
    if (standing.phase != MeetPhase::Over) return false;
    // Without a welcome it is the join that failed, whatever the cause. After it, a refusal or a
    // lost link is "Verbindung", and what remains is "Medien".
    const char* area = !f.welcomed ? "Beitritt" : (f.refusal.empty() && !f.link_end) ? "Medien" : "Verbindung";
    line(fmt::format("ALLES FEHLER {}: {}", area, standing.text));
    // Leaves and releases the client here, so a caller that gets true has only to return and must
    // not use the client again.
    leave_meeting(client);
    drop_meet_client(client);
    return true;
  };
  bool started = false;
  // Camera and screen open in the background; their line follows once the start answered.
  enum class Step { Due, Starting, Done };
  // Each device goes from Due to Starting to Done and does not go back, so it is switched on once
  // and reported once.
  Step camera = Step::Due, screen = Step::Due;
  bool control = false;
  const auto start = Clock::now();
  while (whole_seconds_since(start) < a.seconds) {
    // Brings the client up to date first; the verdict and the steps below read its fields.
    poll_meeting(client);
    if (over(false)) return 0;
    if (!started && client.welcomed_at) {
      line(fmt::format("ALLES START {}", client.status));
      started = true;
    }
    const std::uint64_t elapsed = whole_seconds_since(start);
    if (camera == Step::Due && elapsed >= 3) {
      set_camera(client, true);
      camera = Step::Starting;
    }
    // Not an else branch: a start that is already settled when the call returns is reported in the
    // same round. The line tells success and failure apart by `camera_on` and gives the status
    // text with it.
    if (camera == Step::Starting && !camera_starting(client)) {
      line(fmt::format("ALLES KAMERA {} ({})", tf(client.camera_on), client.camera_status));
      camera = Step::Done;
    }
    if (screen == Step::Due && elapsed >= 8) {
      set_screen_share(client, true, 0);
      screen = Step::Starting;
    }
    if (screen == Step::Starting && !screen_starting(client)) {
      line(fmt::format("ALLES SCHIRM {} ({})", tf(client.screen_on), client.screen_status));
      screen = Step::Done;
    }
    // Needs no intermediate state, because the result is read from the client directly after the
    // call.
    if (!control && elapsed >= 12) {
      set_remote_control(client, true);
      line(fmt::format("ALLES STEUERUNG {}", tf(client.remote_allowed)));
      control = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // One more poll takes in what arrived during the last sleep, before the meeting is judged as
  // finished.
  poll_meeting(client);
  if (over(true)) return 0;
  // State and figures are read before leaving, while the client still stands for a meeting in
  // progress.
  const auto z = meet::zustand_snapshot(client.signal.zustand);
  const auto stats = rtc_stats_snapshot(client.rtc->stats);
  line(fmt::format("ALLES ERGEBNIS leute={} ton_gesendet={} ton_empfangen={} kamera_gesendet={} schirm_gesendet={} "
                   "bild_empfangen={} codec={}",
                   z.leute.size(), stats.audio_frames_out, stats.audio_frames_in, client.camera_frames_sent,
                   client.screen_frames_sent, client.video_frames_in, client.last_codec));
  line(fmt::format("ALLES ZUSTAND kamera={} schirm={} steuerung={} meldung={} kamera_meldung={} schirm_meldung={}",
                   tf(client.camera_on), tf(client.screen_on), tf(client.remote_allowed), client.status,
                   client.camera_status, client.screen_status));
  leave_meeting(client);
  // The client has to outlive the leave message, so it is dropped only after this wait.
  std::this_thread::sleep_for(600ms);
  line("ALLES FERTIG");
  drop_meet_client(client);
  return 0;
}

}  // namespace qx
