#include "main/cascade.h"

#include <gtest/gtest.h>

#include "main/headless.h"

namespace qx {
namespace {

Args args_of(std::vector<std::string> items) { return Args{std::move(items)}; }

TEST(Cascade, SwitchesMatchExactlyAnywhereIncludingTheProgramPath) {
  Args a = args_of({"/usr/bin/q", "x", "--connect", "--game", "pw"});
  EXPECT_EQ(a.has_switch("--connect"), 2u);
  EXPECT_EQ(a.switch_value("--connect"), "--game");  // a value that is itself a switch
  EXPECT_EQ(a.switch_value("--connect", 2), "pw");
  EXPECT_EQ(a.switch_value("--connect", 3), std::nullopt);
  EXPECT_FALSE(a.has_switch("--CONNECT"));
  EXPECT_FALSE(args_of({"q", "--connect=1"}).has_switch("--connect"));
  EXPECT_FALSE(args_of({"q", "--con"}).has_switch("--connect"));
  EXPECT_EQ(args_of({"--headless"}).has_switch("--headless"), 0u);
  EXPECT_TRUE(is_client_mode(args_of({"q", "--headless", "--ask"})));
  EXPECT_TRUE(is_client_mode(args_of({"q", "--inputtest"})));
  EXPECT_FALSE(is_client_mode(args_of({"q", "--headless", "--agent"})));
}

TEST(Cascade, NumberArguments) {
  struct Case {
    std::optional<std::string> text;
    unsigned bits;
    std::uint64_t expected;
  } cases[] = {
      {"25", 64, 25},
      {"+7", 64, 7},
      {"0", 64, 0},
      {std::nullopt, 64, 10},
      {"", 64, 10},
      {"+", 64, 10},
      {"-1", 64, 10},
      {"1x", 64, 10},
      {" 1", 64, 10},
      {"18446744073709551615", 64, 18446744073709551615ull},
      {"18446744073709551616", 64, 10},
      {"255", 8, 255},
      {"256", 8, 10},
      {"4294967295", 32, 4294967295u},
      {"4294967296", 32, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number_arg(c.text, 10, c.bits), c.expected) << c.text.value_or("(none)");
}

TEST(Cascade, VersionRowComesBeforeLaterRows) {
  StartupContext ctx{std::make_shared<SharedState>(), "00"};
  ::testing::internal::CaptureStdout();
  int status = run_switch_cascade(ctx, args_of({"q", "--status", "--version", "--agent"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Quorvantel 0.26.10\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ctx.shared->host_status.get(), "Starte...");  // nothing started
}

TEST(Cascade, AModeNotInThisBuildFailsOnStandardError) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = mode_not_built();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FAIL: noch nicht gebaut\n");
  EXPECT_EQ(status, 1);
}

TEST(Cascade, InterfaceSelfTestRunsBeforeTheHostSideAndReturnsZero) {
  StartupContext ctx{std::make_shared<SharedState>(), "00"};
  ::testing::internal::CaptureStdout();
  const int status = run_switch_cascade(ctx, args_of({"q", "--uitest", "--headless"}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(out.starts_with("Start: ")) << out;
  EXPECT_TRUE(out.ends_with("\nUITEST OK\n")) << out;
  EXPECT_EQ(ctx.shared->host_status.get(), "Starte...");  // nothing started
}

TEST(ViewerOptions, ConnectValues) {
  auto w = ConnectWatch::from(args_of({"q", "--connect", "--game", "pw", "3", "--monitor", "256"}));
  EXPECT_EQ(w.device, "--game");
  EXPECT_TRUE(w.game);
  EXPECT_EQ(w.password, "pw");
  EXPECT_EQ(w.frame_target, 3u);
  EXPECT_FALSE(w.monitor);
  auto v = ConnectWatch::from(args_of({"q", "--monitor", "1", "--connect", "123 456"}));
  EXPECT_EQ(v.device, "123 456");
  EXPECT_EQ(v.password, "");
  EXPECT_EQ(v.frame_target, 10u);
  EXPECT_EQ(v.monitor, 1);
  auto a = AskWatch::from(args_of({"q", "--ask", "1", "x"}));
  EXPECT_EQ(a.frame_target, 10u);
}

TEST(ViewerPoll, ConnectOutcomes) {
  struct Case {
    const char* what;
    std::uint64_t target;
    std::string status;
    float elapsed;
    std::optional<int> exit;
    std::string last_line;
  } cases[] = {
      {"target 0 at the first poll", 0, "Verbinde mit 1 ...", 0.2f, 0,
       "Transport: Relay (0 Bilder direkt per UDP, Rest ueber den Relay)"},
      {"failure status", 5, "Fehler: Passwort falsch", 1.0f, 1, "FAIL: Fehler: Passwort falsch"},
      {"30 s is not yet too late", 5, "Verbunden", 30.0f, std::nullopt, ""},
      {"time-out", 5, "Sitzung beendet", 30.1f, 1,
       "FAIL: Zeitueberschreitung nach 30 s - 0 von 5 Bildern empfangen (Stand: Sitzung beendet)"},
      {"time-out while connected", 20, "Verbunden", 30.1f, 1,
       "FAIL: Zeitueberschreitung nach 30 s - 0 von 20 Bildern empfangen (Stand: Verbunden)"},
  };
  for (const auto& c : cases) {
    SharedState shared;
    shared.viewer_status.set(c.status);
    ConnectWatch w;
    w.frame_target = c.target;
    auto r = w.poll(shared, c.elapsed);
    EXPECT_EQ(r.exit_status, c.exit) << c.what;
    EXPECT_EQ(r.lines.empty() ? "" : r.lines.back(), c.last_line) << c.what;
  }
}

TEST(ViewerPoll, ConnectReportsPicturesMonitorsAndSuccess) {
  SharedState shared;
  ConnectWatch w;
  w.frame_target = 2;
  w.monitor = 1;
  w.game = true;
  shared.remote_monitors.set({{"A", 1920, 1080, true}, {"B", 1280, 1024, false}});
  auto r = w.poll(shared, 0.2f);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"monitor 0: A 1920x1080", "monitor 1: B 1280x1024"}));
  shared.viewer_connected = true;
  shared.monitor_index = 1;
  shared.remote_screen.set({1280, 1024});
  shared.remote_frame.set(std::make_shared<const RemoteFrame>(RemoteFrame{{}, 1, 640, 480}));
  r = w.poll(shared, 0.4f);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"switching to monitor 1", "monitor active 1 -> 1280x1024", "mode -> game",
                                               "frame 1 640x480"}));
  EXPECT_TRUE(shared.game_mode);
  r = w.poll(shared, 0.6f);
  EXPECT_TRUE(r.lines.empty());  // no new picture, no line
  shared.remote_frame.set(std::make_shared<const RemoteFrame>(RemoteFrame{{}, 2, 640, 480}));
  shared.session_stats.set(SessionStats{29.6f, 1234.4f, 3.2f, 1});
  shared.remote_cursor.set(CursorState{10, 20, true});
  r = w.poll(shared, 1.5f);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1], "OK: 2 Frames in 1.5s, 1 fps, 1234 kbit/s, 3 ms rtt, Cursor (10, 20, true)");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(ViewerPoll, FileModeWithoutTransferStateWaitsForItsTimeOut) {
  SharedState shared;
  ConnectWatch w;
  w.file = "/tmp/x";
  shared.viewer_connected = true;
  shared.viewer_status.set("Fehler: egal");  // file mode does not look at the status
  auto r = w.poll(shared, 1.0f);
  EXPECT_EQ(r.lines, std::vector<std::string>{"FAIL: kein Transfer-Modul"});
  EXPECT_FALSE(r.exit_status);
  r = w.poll(shared, 120.5f);
  EXPECT_EQ(r.lines, std::vector<std::string>{"FILE FAIL: Zeitueberschreitung"});
  EXPECT_EQ(r.exit_status, 1);
}

TEST(ViewerPoll, FileModeEndsOnTheFirstFinishedOutgoingRow) {
  SharedState shared;
  ConnectWatch w;
  w.file = "/tmp/x";
  w.connected_done = true;
  TransferEntry in{"rein.txt", "", 5, 5, 1, true, true};
  TransferEntry out_failed{"a.txt", "Abgebrochen", 10, 3, 2, false, true};
  shared.transfer_list.set({in, out_failed});
  auto r = w.poll(shared, 1.0f);
  EXPECT_EQ(r.lines, std::vector<std::string>{"FILE FAIL: a.txt - Abgebrochen"});
  EXPECT_EQ(r.exit_status, 1);
  shared.transfer_list.set({TransferEntry{"b.txt", "", 7, 7, 3, false, true}});
  r = w.poll(shared, 1.0f);
  EXPECT_EQ(r.lines, std::vector<std::string>{"FILE OK: b.txt (7 Bytes)"});
  EXPECT_EQ(r.exit_status, 0);
}

TEST(ViewerPoll, AskOutcomes) {
  SharedState shared;
  AskWatch w;
  w.frame_target = 1;
  shared.viewer_status.set("Warte auf Bestaetigung ... (Code 0042)");
  EXPECT_FALSE(w.poll(shared, 45.0f).exit_status);
  auto r = w.poll(shared, 45.01f);
  EXPECT_EQ(r.lines.back(), "FAIL: Zeitueberschreitung - Warte auf Bestaetigung ... (Code 0042)");
  shared.viewer_status.set("Fehler: Anfrage abgelehnt oder nicht beantwortet");
  r = w.poll(shared, 1.0f);
  EXPECT_EQ(r.lines.back(), "FAIL: Fehler: Anfrage abgelehnt oder nicht beantwortet");
  EXPECT_EQ(r.exit_status, 1);
  shared.session_code.set("0042");
  shared.remote_frame.set(std::make_shared<const RemoteFrame>(RemoteFrame{{}, 3, 1, 1}));
  r = w.poll(shared, 2.0f);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"frame 3", "OK: 3 Frames in 2.0s, Code 0042"}));
  EXPECT_EQ(r.exit_status, 0);
}

// The viewer of "--connect" as its polls see the session: a picture number at a moment.
struct Seen {
  float at;
  std::uint64_t picture;
};

PollResult watch_until(ConnectWatch& watch, SharedState& shared, const std::vector<Seen>& pictures) {
  PollResult last;
  for (const Seen& s : pictures) {
    auto frame = std::make_shared<RemoteFrame>();
    frame->seq = s.picture;
    frame->width = 1920;
    frame->height = 1080;
    shared.remote_frame.set(frame);
    last = watch.poll(shared, s.at);
    if (last.exit_status) break;
  }
  return last;
}

// The rates of the success line agree with the pictures it counts; a run too short for a
// rate says so.
TEST(ViewerPoll, ClosingFiguresAgreeWithThePicturesCounted) {
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    SessionStats stats;
    std::uint64_t target;
    const char* line;
  };
  const Case cases[] = {
      {"twenty pictures within 0.6 s: too short for a rate",
       {{0.2f, 1}, {0.4f, 12}, {0.6f, 20}},
       SessionStats{},
       20,
       "OK: 20 Frames in 0.6s, fps und kbit/s: zu kurz zum Messen, rtt: noch keine Antwort, Cursor (0, 0, false)"},
      {"sixty pictures over two seconds",
       {{0.4f, 1}, {1.4f, 31}, {2.4f, 61}},
       SessionStats{12.0f, 1200.0f, 2.0f, 3},
       60,
       "OK: 61 Frames in 2.4s, 30 fps, 1200 kbit/s, 2 ms rtt, Cursor (0, 0, false)"},
      {"one picture only: no rate",
       {{0.2f, 1}},
       SessionStats{0.0f, 800.0f, 5.0f, 1},
       1,
       "OK: 1 Frames in 0.2s, fps und kbit/s: zu kurz zum Messen, 5 ms rtt, Cursor (0, 0, false)"},
  };
  for (const Case& c : cases) {
    SharedState shared;
    shared.viewer_connected = true;
    shared.viewer_status.set("Verbunden");
    shared.session_stats.set(c.stats);
    ConnectWatch watch;
    watch.frame_target = c.target;
    const PollResult r = watch_until(watch, shared, c.seen);
    ASSERT_EQ(r.exit_status, 0) << c.name;
    ASSERT_GE(r.lines.size(), 2u) << c.name;
    EXPECT_EQ(r.lines[r.lines.size() - 2], c.line) << c.name;
  }
}

}  // namespace
}  // namespace qx
