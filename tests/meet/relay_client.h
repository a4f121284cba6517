// One meeting participant as the meeting client drives it (signalling client + media session),
// for the tests and benchmarks that meet through the local meeting server; and the frequency
// of a tone by its zero crossings.
#ifndef QX_TESTS_MEET_RELAY_CLIENT_H
#define QX_TESTS_MEET_RELAY_CLIENT_H

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/h264_coder.h"
#include "meet/media_session.h"
#include "meet/signalling_client.h"
#include "support/mean_colour.h"

namespace qx::meet::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline double crossing_frequency(const std::vector<std::int16_t>& s) {
  // A sine crosses zero twice per period, and a sample of 0 counts as positive. For 24000 samples,
  // half a second, 1500 crossings give 1500 / 2 / 0.5 = 1500 Hz.
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(s.size()) / 48000.0);
}

// One participant as the meeting client drives it: signalling events to the media session
// and back, every 5 ms.
struct Client {
  std::string name;
  double tone = 0;
  std::uint8_t red = 0;
  SignalHandle sig;
  std::unique_ptr<RtcHandle> rtc;
  std::optional<H264Encoder> encoder;
  std::uint64_t me = 0;
  // Set once the answer to the own offer is handed to the media session; the relay tests send no
  // media before that.
  bool answered = false;
  bool got_server_offer = false;
  bool hold_server_offers = false;  // takes no server offer: leaves mid-renegotiation
  std::vector<std::int16_t> heard;
  std::map<std::uint64_t, int> frames_from, keyframes_from;
  std::optional<int> first_frame_keyframe;
  std::optional<std::array<double, 3>> colour;
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  // Counts frames over the whole life of the client, so the tone's phase runs on from one
  // send_media call to the next.
  std::uint64_t audio_seq = 0;
  int width = 160, height = 120;
  std::optional<std::chrono::steady_clock::time_point> first_picture;
  std::string failure;
  std::vector<std::string> log;  // every failure, in order
  std::set<std::uint64_t> speakers;  // announced active speakers

  // Only sets up the parts. The offer leaves later, in pump, so a client that is started but not
  // pumped does not get into a call.
  bool start(const std::string& url) {
    auto s = start_signalling(url, "100", "geheim", name, "");
    if (!s) return false;
    sig = std::move(*s);
    auto r = setup_rtc();
    if (!r) return false;
    rtc = std::move(*r);
    auto e = h264_encoder_new(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 15,
                              width > 640 ? 1500000 : 300000);
    if (!e) return false;
    encoder = std::move(*e);
    return true;
  }

  void send_media(bool pictures) {
    // Two frames of 20 ms cover the 40 ms between calls in the relay tests; a different call rate
    // would starve or pile up the sound.
    for (int k = 0; k < 2; ++k) {
      PcmFrame f(960);
      for (int i = 0; i < 960; ++i)
        f[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * tone * static_cast<double>(audio_seq * 960 + i) / 48000.0));
      ++audio_seq;
      rtc->audio_tx.send(std::move(f));
    }
    if (!pictures) return;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = red;
      rgb[i + 1] = 100;
      rgb[i + 2] = 100;
    }
    auto units = h264_encode_rgb(*encoder, rgb.data(), rgb.size());
    if (units)
      for (auto& u : *units) rtc->camera_tx.send(std::move(u.data));
  }

  void pump() {
    // Signalling comes first, so track owners and answers from this round reach the media session
    // before its output is read.
    for (auto& e : drain_meet_events(sig.events)) {
      if (auto* w = std::get_if<ev::Willkommen>(&e)) {
        me = w->ich;
        // The offer waits for the welcome, which also brings the id under which the others see
        // this client.
        send_raw(sig.commands, json{{"t", "offer"}, {"sdp", rtc->offer}});
      } else if (auto* s = std::get_if<ev::Sdp>(&e)) {
        if (s->art == "answer") {
          rtc->commands.send(ApplyAnswer{s->sdp});
          answered = true;
          // The lines are published only after the answer, each by the mid the media session gave
          // it; the last one is marked as the screen.
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->audio_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->camera_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->screen_mid}, {"screen", true}});
        } else {
          // Noted even when the offer is held back, so a test can tell that it is outstanding and
          // leave at that moment.
          got_server_offer = true;
          if (!hold_server_offers) rtc->commands.send(AcceptOffer{s->sdp});
        }
      } else if (auto* t = std::get_if<ev::Spur>(&e)) {
        // A mid can be reused for another participant after someone leaves. A plain insert would
        // keep the old owner and credit the new one's media to them.
        rtc->tracks->lock()->insert_or_assign(t->mid, TrackInfo{t->peer, t->bildschirm});
      } else if (auto* sp = std::get_if<ev::Sprecher>(&e)) {
        if (sp->id) speakers.insert(*sp->id);
      } else if (auto* f = std::get_if<ev::Fehler>(&e)) {
        failure = f->code + ": " + f->text;
        log.push_back(failure);
      }
    }
    while (auto answer = take_pending_answer(*rtc)) send_raw(sig.commands, json{{"t", "answer"}, {"sdp", *answer}});
    while (auto o = rtc->output.try_recv()) {
      if (auto* a = std::get_if<PeerAudio>(&*o)) {
        heard.insert(heard.end(), a->pcm.begin(), a->pcm.end());
      } else if (auto* v = std::get_if<VideoFrame>(&*o)) {
        // Records the first frame from anyone, before decoding, while first_picture below waits
        // for one that really decodes.
        if (!first_frame_keyframe) first_frame_keyframe = v->keyframe;
        frames_from[v->peer]++;
        keyframes_from[v->peer] += v->keyframe;
        auto pic = vt_decode(decoder, v->data.data(), v->data.size(), rgba);
        if (pic && *pic) {
          colour = qx::mean_colour(rgba, (*pic)->width, (*pic)->height);
          if (!first_picture) first_picture = std::chrono::steady_clock::now();
        }
      } else if (auto* end = std::get_if<RtcEnded>(&*o)) {
        // Any end counts as a failure here, even one with an empty text, because the prefix makes
        // the string non-empty.
        failure = "Medien beendet: " + end->text;
        log.push_back(failure);
      }
    }
  }
};

}  // namespace qx::meet::test

#endif
