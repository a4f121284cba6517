// A meeting client wired to stand-in engine handles: the test plays the signalling thread
// and the media thread through the other ends of the client's queues.
#ifndef QX_TESTS_MEETCLIENT_FAKE_ENGINE_H
#define QX_TESTS_MEETCLIENT_FAKE_ENGINE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetclient/meet_client.h"

namespace qx::test {

// Builds a MeetClient on real queues and shared state but without engine threads, and keeps the
// opposite end of each queue. A test feeds the client through events and output, lets it act, then
// drains what it queued as commands and encoded frames. State such as zustand and stats is
// co-owned with the client's handles, so a change on either side is seen by the other.
struct FakeEngine {
  Sender<meet::MeetEvent> events;
  Receiver<meet::MeetCommand> commands;
  meet::ZustandPtr zustand;
  Receiver<meet::PcmFrame> audio;
  Receiver<meet::EncodedFrame> camera;
  Receiver<meet::EncodedFrame> screen;
  Sender<meet::RtcOutput> output;
  Receiver<meet::RtcCommand> rtc_commands;
  std::shared_ptr<Locked<meet::RtcStats>> stats;
  std::shared_ptr<Locked<meet::TrackMap>> tracks;
  std::shared_ptr<Locked<std::deque<std::string>>> answers;
  std::shared_ptr<std::atomic<bool>> muted;
  MeetTime t0 = MeetClock::now();
  // Declared last and therefore destroyed first: the queue ends above still exist while the client
  // shuts down.
  MeetClient client;

  // Without a sound argument the client gets a failed AudioEngine result and runs without audio.
  explicit FakeEngine(std::string qxid = "", bool offer_control = false,
                      Result<AudioEngine> sound = fail("kein Geraet")) {
    auto [ev_tx, ev_rx] = make_queue<meet::MeetEvent>();
    auto [cmd_tx, cmd_rx] = make_queue<meet::MeetCommand>();
    events = std::move(ev_tx);
    commands = std::move(cmd_rx);
    zustand = meet::make_zustand("r1");
    auto rtc = std::make_unique<meet::RtcHandle>();
    auto [a_tx, a_rx] = make_queue<meet::PcmFrame>();
    auto [c_tx, c_rx] = make_queue<meet::EncodedFrame>();
    auto [s_tx, s_rx] = make_queue<meet::EncodedFrame>();
    auto [o_tx, o_rx] = make_queue<meet::RtcOutput>();
    auto [r_tx, r_rx] = make_queue<meet::RtcCommand>();
    audio = std::move(a_rx);
    camera = std::move(c_rx);
    screen = std::move(s_rx);
    output = std::move(o_tx);
    rtc_commands = std::move(r_rx);
    rtc->audio_tx = std::move(a_tx);
    rtc->camera_tx = std::move(c_tx);
    rtc->screen_tx = std::move(s_tx);
    rtc->output = std::move(o_rx);
    rtc->commands = std::move(r_tx);
    stats = rtc->stats = std::make_shared<Locked<meet::RtcStats>>();
    tracks = rtc->tracks = std::make_shared<Locked<meet::TrackMap>>();
    answers = rtc->answers = std::make_shared<Locked<std::deque<std::string>>>();
    muted = rtc->muted = std::make_shared<std::atomic<bool>>(false);
    // No member keeps this flag; a test that needs it after the client is dropped must copy
    // client.rtc->stop beforehand.
    rtc->stop = std::make_shared<std::atomic<bool>>(false);
    rtc->offer = "v=0 angebot";
    rtc->audio_mid = "0";
    rtc->camera_mid = "1";
    // This mid reappears in the client's "publish" message for a screen share.
    rtc->screen_mid = "2";
    // zustand is copied, not moved, so that set_self can still change what the client reads.
    MeetEngineParts parts{meet::SignalHandle(std::move(ev_rx), std::move(cmd_tx), zustand), std::move(rtc),
                                std::move(sound)};
    client = make_meet_client(std::move(parts), "r1", std::move(qxid), offer_control, std::nullopt, std::nullopt, t0);
  }

  // Replaces the whole list of people; leaving out leute empties it.
  void set_self(std::uint64_t id, std::vector<meet::Teilnehmer> leute = {}) {
    std::lock_guard g(zustand->mutex);
    zustand->value.ich = id;
    zustand->value.leute = std::move(leute);
  }

  // Every command the client queued since the last call, as the JSON the signalling thread writes.
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    while (auto c = commands.try_recv()) out.push_back(meet::command_message(*c));
    return out;
  }
  // Drains the queue like sent, but hands over the commands themselves, so a second call returns
  // only newer ones.
  std::vector<meet::RtcCommand> rtc_sent() {
    std::vector<meet::RtcCommand> out;
    while (auto c = rtc_commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Counts by taking everything out: the items are lost, so look at a frame's content before
  // calling this.
  template <class Q>
  static std::size_t count(Q& q) {
    std::size_t n = 0;
    while (q.try_recv()) ++n;
    return n;
  }
};

}  // namespace qx::test

#endif
