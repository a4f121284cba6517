// A running session: sealed frames both ways, the host's control messages, the viewer's
// dispatch and statistics.
#include <gtest/gtest.h>

#include <thread>

#include "session/res.h"
#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using test::SessionPair;
using namespace std::chrono_literals;

// A connected pair whose viewer-side send and ping tasks have had their first say.
struct Running {
  // Declared before the pair, so it is set up before the links exist and destroyed after them.
  test::TempConfig config;
  // Matches the default host password of SessionPair, so the handshake takes the password path and
  // needs no confirmation on the host.
  SessionPair p{"geheim"};
  // One pump is enough for the handshake, because it repeats until both queues are empty and does
  // the password work inline.
  Running() {
    p.pair();
    p.pump();
    EXPECT_EQ(p.host_state(), HostSessionState::Running);
    settle();
  }
  // Delivers what the viewer's tasks queued (AllowH264, Ping) and the host's answers.
  void settle() {
    // The viewer's tasks run on runtime threads, so their frames arrive at some later moment. The
    // wait ends at two queued frames or after about 250 ms (50 times 5 ms); a timeout is no
    // failure, and pump then delivers what is there.
    for (int i = 0; i < 50 && p.viewer_rx.size() < 2; ++i) std::this_thread::sleep_for(5ms);
    p.pump();
  }
  // Posts a message in the viewer and returns every frame the viewer has sent since, in
  // order; the posted message is among them (its other parts may send too).
  std::vector<Bytes> viewer_frames(const SessionMsg& m) {
    // Frames may already be queued, so the wait is for growth beyond this size, for at most about
    // 400 ms.
    std::size_t before = p.viewer_rx.size();
    post_session_msg(*p.viewer_shared, m);
    for (int i = 0; i < 200 && p.viewer_rx.size() <= before; ++i) std::this_thread::sleep_for(2ms);
    auto sent = test::binaries(test::drain(p.viewer_rx));
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one. Callers that need a frame check again.
    EXPECT_FALSE(sent.empty());
    return sent;
  }
  // Hands them to the host.
  void to_host(const std::vector<Bytes>& frames) {
    for (const auto& f : frames) p.host->on_binary(f, p.t0);
  }
  // A frame sealed by the host's cipher, as its send task would.
  Bytes host_frame(const SessionMsg& m) {
    // A queue of its own keeps the frame out of host_rx, so the test decides when, how often and
    // in what state the viewer gets it.
    auto [tx, rx] = make_queue<WsMessage>();
    // Uses the cipher of the live session, so the frame opens with the key the viewer agreed on.
    // It needs a running session: session() is null once that has ended.
    EXPECT_TRUE(seal_and_queue(*p.host->session()->cipher, encode_session_msg(m), tx));
    return rx.try_recv()->data;
  }
};

TEST(RunningHost, ReplayedOrCorruptedFrameEndsTheSession) {
  struct Case {
    const char* what;
    // Gets a copy of a frame the host has already opened. The counter fills bytes 5 to 12, so
    // cutting to 13 bytes leaves the head and no sealed data; byte 1 is the sender id.
    std::function<Bytes(Bytes)> change;
  } cases[] = {
      {"replayed", [](Bytes f) { return f; }},
      {"corrupted", [](Bytes f) { f.back() ^= 1; return f; }},
      {"counter zero", [](Bytes f) { std::fill(f.begin() + 5, f.begin() + 13, 0); return f; }},
      {"sender id of the host", [](Bytes f) { f[1] = 1; return f; }},
      {"short", [](Bytes f) { f.resize(13); return f; }},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, since each one ends its session.
    Running r;
    auto frames = r.viewer_frames(msg::KeyFrameRequest{});
    ASSERT_FALSE(frames.empty());
    // The host takes the genuine frames first. That makes the unchanged copy a replay, and the
    // Running check below shows that the session did not end before the bad frame.
    r.to_host(frames);
    Bytes frame = frames.back();
    ASSERT_EQ(r.p.host_state(), HostSessionState::Running) << c.what;
    // Removes earlier answers, so what is read below was queued from here on.
    test::drain(r.p.host_rx);
    r.p.host->on_binary(c.change(frame), r.p.t0);
    EXPECT_EQ(r.p.host->session(), nullptr) << c.what;
    EXPECT_EQ(r.p.host_shared->session_line.get(), "Sitzung beendet: Entschluesselung fehlgeschlagen") << c.what;
    auto sent = test::binaries(test::drain(r.p.host_rx));
    ASSERT_FALSE(sent.empty()) << c.what;
    // The last frame is checked, not the sole one, as sealed frames may have been queued before
    // the session ended.
    EXPECT_EQ(sent.back(), rejected_frame()) << c.what;
  }
}

// The viewer treats a bad frame differently from the host: it drops it, reports no failure and
// stays connected.
TEST(RunningViewer, ReplayedOrCorruptedFrameIsDropped) {
  Running r;
  Bytes frame = r.host_frame(msg::ScreenSize{1280, 720});
  r.p.apply(r.p.viewer->on_binary(frame, r.p.t0));
  EXPECT_EQ(r.p.viewer_shared->remote_screen.get(), std::make_pair(1280u, 720u));
  // A marker neither bad frame carries. If the replay were accepted, the value would jump back to
  // 1280x720.
  r.p.viewer_shared->remote_screen.set({1, 1});
  Bytes corrupted = r.host_frame(msg::ScreenSize{800, 600});
  // Byte 20 lies behind the counter, so the head stays intact and the sealed part is what changes.
  corrupted[20] ^= 0xFF;
  for (const Bytes& bad : {frame, corrupted}) {
    r.p.apply(r.p.viewer->on_binary(bad, r.p.t0));
    EXPECT_FALSE(r.p.viewer_failure);
    EXPECT_EQ(r.p.viewer->state(), ViewerSessionState::Connected);
    EXPECT_EQ(r.p.viewer_shared->remote_screen.get(), std::make_pair(1u, 1u));
  }
  // The genuine frame with the corrupted one's counter still opens afterwards.
  r.p.apply(r.p.viewer->on_binary(r.host_frame(msg::ScreenSize{640, 480}), r.p.t0));
  // Dropping the two frames has not disturbed the viewer's cipher: a frame sealed afterwards
  // opens, and 640x480 replaces the marker.
  EXPECT_EQ(r.p.viewer_shared->remote_screen.get(), std::make_pair(640u, 480u));
}

TEST(RunningHost, ControlMessages) {
  Running r;
  // A reference into the running session; it may be used as long as none of the messages below
  // ends it.
  auto& flags = *r.p.host->session()->flags;
  // Takes the full path: posted in the viewer, sealed by its send task, then handed to the host on
  // this thread. The effects can therefore be checked right after the call.
  auto deliver = [&](const SessionMsg& m) { r.to_host(r.viewer_frames(m)); };

  deliver(msg::SetMode{2});
  EXPECT_EQ(r.p.host_shared->session_line.get(), "Verbunden - Fernwartung");
  deliver(msg::SetMode{1});
  EXPECT_EQ(r.p.host_shared->session_line.get(), "Verbunden - Spielmodus (relative Maus)");
  EXPECT_EQ(flags.mode.load(), SessionMode::Game);

  // Clears what the start of the session may have left, so the next check sees the effect of this
  // one message.
  flags.refresh = false;
  deliver(msg::AllowH264{true});
  // exchange reads and clears in one step, which prepares the next check: repeating the same
  // AllowH264 value must not ask for another refresh.
  EXPECT_TRUE(flags.refresh.exchange(false));
  deliver(msg::AllowH264{true});
  EXPECT_FALSE(flags.refresh);
  EXPECT_TRUE(flags.allow_h264);

  deliver(msg::SelectMonitor{3});
  EXPECT_EQ(flags.monitor, 3);
  deliver(msg::KeyFrameRequest{});
  EXPECT_TRUE(flags.refresh);

  deliver(msg::ResolutionRequest{1024, 768});
  // A refused request does not end the session. The refusal shows in capture.log, which is read
  // from this test's own configuration.
  EXPECT_NE(r.config.read("capture.log").find(resolution_refusal_line(1024, 768)), std::string::npos);
  EXPECT_EQ(resolution_refusal_line(1024, 768),
            "Aufloesung 1024x768 abgelehnt: Aufloesung aendern geht nur unter Windows");

  // A Ping is answered with a Pong of the same value, sealed by the host.
  test::drain(r.p.host_rx);
  // The value is the viewer's send time in milliseconds, which the host returns unchanged. Opened
  // 4300 ms after t0, it gives 4300 - 4242 = 58 ms.
  deliver(msg::Ping{4242});
  auto sent = test::binaries(test::drain(r.p.host_rx));
  ASSERT_FALSE(sent.empty());
  // The viewer opens it and stores the round-trip time.
  for (const auto& f : sent) r.p.apply(r.p.viewer->on_binary(f, r.p.t0 + 4300ms));
  // All frames the host queued were passed on, since the Pong may not be the first of them.
  EXPECT_FLOAT_EQ(r.p.viewer_shared->session_stats.get().rtt_ms, 58.0f);
  EXPECT_EQ(r.p.host_state(), HostSessionState::Running);
}

TEST(RunningHost, PeerGoneAndNewIncomingEndTheSession) {
  for (const char* text : {R"({"t":"peer_gone"})", R"({"t":"incoming"})"}) {
    Running r;
    // Copies the shared pointer, so the stop flag can still be read after the host has let go of
    // the session.
    auto flags = r.p.host->session()->flags;
    ASSERT_TRUE(r.p.host->on_text(text));
    EXPECT_TRUE(flags->stop) << text;
    // Both texts stop the old session. "incoming" also announces a new viewer, so a new session
    // waiting for its Hello takes its place, while "peer_gone" leaves none.
    if (std::string(text).find("incoming") != std::string::npos) {
      EXPECT_EQ(r.p.host_state(), HostSessionState::AwaitingHello);
    } else {
      EXPECT_EQ(r.p.host->session(), nullptr);
      EXPECT_EQ(r.p.host_shared->session_line.get(), "Keine aktive Sitzung");
    }
  }
}

TEST(RunningViewer, Dispatch) {
  Running r;
  // The arrival time is a parameter because the round-trip time depends on it.
  auto deliver = [&](const SessionMsg& m, SteadyTime at) { r.p.apply(r.p.viewer->on_binary(r.host_frame(m), at)); };
  auto& sh = *r.p.viewer_shared;
  // Starts at a value other than the one sent, so the 1 below must come from the list's first
  // field.
  sh.monitor_index = 0;
  deliver(msg::MonitorList{1, {{"A", 1920, 1080, true}, {"B", 1280, 1024, false}}}, r.p.t0);
  EXPECT_EQ(sh.monitor_index, 1);
  EXPECT_EQ(sh.remote_monitors.get().size(), 2u);
  deliver(msg::CursorPos{5000, 2500, true}, r.p.t0);
  EXPECT_EQ(sh.remote_cursor.get().x, 5000u);
  EXPECT_TRUE(sh.remote_cursor.get().shown);
  deliver(msg::ResolutionList{{{800, 600}}}, r.p.t0);
  EXPECT_EQ(sh.remote_resolutions.get().size(), 1u);
  // An empty list replaces the old one, so resolutions no longer offered disappear.
  deliver(msg::ResolutionList{}, r.p.t0);
  EXPECT_TRUE(sh.remote_resolutions.get().empty());
  deliver(msg::ClipboardText{"eins"}, r.p.t0);
  deliver(msg::ClipboardText{"zwei"}, r.p.t0);
  // The text slot keeps the newest value, while the counter tells that two arrived. A reader can
  // so notice a repeated text too.
  EXPECT_EQ(sh.clipboard_received, 2u);
  EXPECT_EQ(sh.clipboard_in.get(), "zwei");
  // A Pong from the future gives a round-trip time of 0.
  deliver(msg::Pong{999999}, r.p.t0 + 1ms);
  // 1 - 999999 is negative; the result is held at 0 instead of wrapping to a huge number.
  EXPECT_EQ(sh.session_stats.get().rtt_ms, 0.0f);
  // Accepted and HelloReply after the start change nothing.
  r.p.apply(r.p.viewer->on_binary(accepted_frame(), r.p.t0));
  Key32 k{};
  k.fill(9);
  r.p.apply(r.p.viewer->on_binary(hello_reply_frame(k, Salt{}), r.p.t0));
  // A new handshake answer must not replace the session key. This frame, sealed with the host's
  // existing cipher, still opens, which shows that the key of nines was not taken over.
  deliver(msg::ScreenSize{1000, 500}, r.p.t0);
  EXPECT_EQ(sh.remote_screen.get(), std::make_pair(1000u, 500u));
  EXPECT_FALSE(r.p.viewer_failure);
}

TEST(RunningViewer, StatisticsTick) {
  Running r;
  auto& sh = *r.p.viewer_shared;
  msg::JpegFrame picture{64, 64, Bytes(10000, 0x55)};
  // 149 pictures within the first second are counted but not yet published.
  for (int i = 0; i < 149; ++i) r.p.apply(r.p.viewer->on_binary(r.host_frame(picture), r.p.t0 + 500ms));
  EXPECT_EQ(sh.session_stats.get().fps, 0.0f);  // no tick before a whole second
  // The 150th picture comes after 2.5 s and triggers the tick: 150 / 2.5 = 60 frames per second,
  // and 150 * 10000 bytes * 8 / 2.5 s = 4800 kbit/s. The real elapsed time is the divisor, not a
  // fixed second, and only the picture data counts, without head or seal.
  r.p.apply(r.p.viewer->on_binary(r.host_frame(picture), r.p.t0 + 2500ms));
  EXPECT_FLOAT_EQ(sh.session_stats.get().fps, 60.0f);
  EXPECT_FLOAT_EQ(sh.session_stats.get().kbps, 4800.0f);
}

// The same one-byte frame that means a wrong password during the handshake means here that the
// host ended the session. It is sent unsealed and must be handled without the cipher.
TEST(RunningViewer, RejectedAfterTheStartEndsTheSession) {
  Running r;
  r.p.apply(r.p.viewer->on_binary(rejected_frame(), r.p.t0));
  EXPECT_EQ(r.p.viewer_failure, "Host hat die Sitzung beendet");
}

TEST(ViewerHandshake, FailureTexts) {
  struct Case {
    const char* what;
    // An empty optional makes the viewer ask for access instead of proving a password. That choice
    // decides which text a Rejected frame produces.
    std::optional<std::string> password;
    // Each step is the first input the new link sees. The HelloReply of 48 bytes is one short of
    // the required 49, and Accepted comes before any HelloReply.
    std::function<ViewerStep(ViewerLink&)> step;
    const char* text;
  } cases[] = {
      {"busy", "pw", [](ViewerLink& v) { return v.on_text(R"({"t":"error","msg":"busy"})"); },
       "Host hat bereits eine Sitzung"},
      {"offline", "pw", [](ViewerLink& v) { return v.on_text(R"({"t":"error","msg":"offline"})"); },
       "ID ist nicht online"},
      {"other", "pw", [](ViewerLink& v) { return v.on_text(R"({"t":"error","msg":"kaputt"})"); }, "kaputt"},
      {"no msg", "pw", [](ViewerLink& v) { return v.on_text(R"({"t":"error"})"); }, "?"},
      {"peer gone", "pw", [](ViewerLink& v) { return v.on_text(R"({"t":"peer_gone"})"); },
       "Gegenstelle hat die Sitzung beendet"},
      {"HelloReply 48", "pw", [](ViewerLink& v) { return v.on_binary(Bytes(48, 0x02), {}); },
       "ungueltige Antwort vom Host"},
      {"Accepted first", "pw", [](ViewerLink& v) { return v.on_binary(accepted_frame(), {}); },
       "Handshake nicht abgeschlossen"},
      {"Rejected after password", "pw", [](ViewerLink& v) { return v.on_binary(rejected_frame(), {}); },
       "Passwort falsch"},
      {"Rejected after request", std::nullopt, [](ViewerLink& v) { return v.on_binary(rejected_frame(), {}); },
       "Anfrage abgelehnt oder nicht beantwortet"},
  };
  // A new link for each case, so no earlier failure influences the next one.
  for (const auto& c : cases) {
    auto shared = test::make_shared_state();
    auto [tx, rx] = make_queue<WsMessage>();
    auto v = ViewerLink::create(shared, c.password, tx, {});
    ASSERT_TRUE(v);
    auto step = c.step(**v);
    auto* failed = std::get_if<ViewerFailed>(&step);
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(failed->text, c.text) << c.what;
  }
}

TEST(ViewerHandshake, IgnoresWhatItDoesNotHandle) {
  auto shared = test::make_shared_state();
  auto [tx, rx] = make_queue<WsMessage>();
  auto v = ViewerLink::create(shared, "pw", tx, {});
  // Messages meant for a host and text that does not parse are both passed over, so an unexpected
  // relay message does not end a connection attempt.
  for (const char* text : {R"({"t":"registered","id":"1"})", R"({"t":"incoming"})", "kein json", R"({"t":1})"}) {
    EXPECT_TRUE(std::holds_alternative<ViewerContinue>((*v)->on_text(text))) << text;
  }
  for (const Bytes& frame : {Bytes{}, Bytes{0x01, 2, 3}, Bytes{0x10, 1, 2}, Bytes{0x77}}) {
    EXPECT_TRUE(std::holds_alternative<ViewerContinue>((*v)->on_binary(frame, {})));
  }
  // Covers creation as well: the link sends nothing by itself before it has been paired.
  EXPECT_TRUE(test::drain(rx).empty());
}

TEST(HostText, RegistrationAndRelayErrors) {
  test::TempConfig config;
  auto shared = test::make_shared_state();
  auto [tx, rx] = make_queue<WsMessage>();
  HostHooks hooks;
  // With true the ready status checked below would carry a notice, as the next test shows.
  hooks.autoconfirm = [] { return false; };
  HostLink host(shared, tx, hooks);
  EXPECT_TRUE(host.on_text(R"({"t":"registered","id":"123456789"})"));
  EXPECT_EQ(shared->own_id.get(), "123456789");
  EXPECT_EQ(shared->host_status.get(), "Bereit - warte auf Verbindungen");
  // A relay error changes the status text but not the result: on_text still succeeds, so the
  // connection is kept.
  EXPECT_TRUE(host.on_text(R"({"t":"error"})"));
  EXPECT_EQ(shared->host_status.get(), "Relay meldet: ?");
  for (const char* ignored : {R"({"t":"paired"})", R"({"t":"bye"})", "[]"}) EXPECT_TRUE(host.on_text(ignored));
  EXPECT_EQ(host.session(), nullptr);
  auto replaced = host.on_text(R"({"t":"replaced"})");
  // Of the messages in this test, "replaced" is the one that makes on_text fail; its error carries
  // the reason as text.
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "an anderer Stelle neu registriert");
  // A missing id counts as empty and overwrites the earlier one, so no outdated ID stays on
  // display.
  EXPECT_TRUE(host.on_text(R"({"t":"registered"})"));
  EXPECT_EQ(shared->own_id.get(), "");
}

TEST(HostText, AutoconfirmIsShownInTheHostStatus) {
  auto shared = test::make_shared_state();
  auto [tx, rx] = make_queue<WsMessage>();
  HostHooks hooks;
  hooks.autoconfirm = [] { return true; };
  HostLink host(shared, tx, hooks);
  ASSERT_TRUE(host.on_text(R"({"t":"registered","id":"1"})"));
  // Searches for the name alone, so the wording around it may change.
  EXPECT_NE(shared->host_status.get().find("QX_AUTOCONFIRM"), std::string::npos);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The process is asked to stop: the viewer hears that the host ended the session, the relay
// pair is left, and the session's threads are handed over stopped instead of being joined on
// the runtime, so that the caller can wait until they have let go of the keyboard.
TEST(RunningHost, LeavingTellsTheViewerAndHandsTheStoppedThreadsOver) {
  Running r;
  // Empties the queue, because the exact number of messages is checked below.
  test::drain(r.p.host_rx);
  HostLeave leave;
  r.p.host->leave(leave);
  EXPECT_EQ(r.p.host->session(), nullptr);
  EXPECT_EQ(r.p.host_shared->session_line.get(), "Sitzung beendet: Quorvantel wird beendet");

  auto sent = test::drain(r.p.host_rx);
  // The order matters: Rejected has to pass through the relay while the pair still exists, and bye
  // then leaves it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].binary);
  EXPECT_EQ(sent[0].data, rejected_frame());
  EXPECT_FALSE(sent[1].binary);
  EXPECT_EQ(std::string(sent[1].data.begin(), sent[1].data.end()), bye_message());
  r.p.apply(r.p.viewer->on_binary(sent[0].data, r.p.t0));
  EXPECT_EQ(r.p.viewer_failure, "Host hat die Sitzung beendet");

  // The input and the encode thread, already told to stop: joining them returns.
  std::vector<OwnedThread> threads = std::move(*leave.threads.lock());
  EXPECT_EQ(threads.size(), 2u);
  // Destroying the owned threads joins them; a thread that had not been told to stop would make
  // the test hang here.
  threads.clear();

  // Nothing more to do once the session is gone.
  r.p.host->leave(leave);
  EXPECT_TRUE(test::drain(r.p.host_rx).empty());
  EXPECT_TRUE(leave.threads.lock()->empty());
}

}  // namespace
}  // namespace qx
