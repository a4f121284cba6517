// Joining, leaving and the switches of the meeting client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "meetclient/fake_engine.h"
#include "server/meetings/meet_server.h"
#include "support/env_guard.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(MeetClient, BuiltWithoutSoundStillJoinsAndLogsOnlyTheJoinLine) {
  FakeEngine f("123456789", false);
  EXPECT_FALSE(f.client.audio.has_value());
  EXPECT_EQ(f.client.status, "Kein Ton-Geraet: kein Geraet");
  EXPECT_EQ(f.client.status_log, std::vector<std::string>{"Raum r1 - Beitritt laeuft"});
  EXPECT_FALSE(f.client.remote_allowed);  // not offered at the join
  EXPECT_EQ(f.client.qxid, "123456789");
  EXPECT_EQ(f.client.crop, (CaptureRegion{0, 0, 1, 1}));
}

TEST(MeetClient, RemoteControlNeedsADeviceNumberWithDigits) {
  struct Case {
    const char* qxid;
    bool allowed;
    std::vector<json> sent;
  };
  const Case cases[] = {
      {"123 456 789", true, {{{"t", "remote"}, {"on", true}, {"qxid", "123456789"}}}},
      {"", false, {}},
      {"keine", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qxid);
    FakeEngine f(c.qxid, true);
    EXPECT_EQ(f.client.remote_allowed, c.allowed);  // offered at the join when it has digits
    f.client.remote_allowed = false;
    set_remote_control(f.client, true);
    EXPECT_EQ(f.client.remote_allowed, c.allowed);
    EXPECT_EQ(f.sent(), c.sent);
    if (c.allowed) {
      EXPECT_EQ(f.client.chat_log.back(), std::make_pair(std::uint64_t{0}, std::string("Du erlaubst jetzt Fernsteuerung")));
    } else {
      EXPECT_EQ(f.client.status, "Keine Quorvantel-Nummer - Steuerung nicht freigebbar");
      EXPECT_TRUE(f.client.chat_log.empty());
    }
    set_remote_control(f.client, false);
    EXPECT_FALSE(f.client.remote_allowed);
    EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "remote"}, {"on", false}, {"qxid", ""}}}));
  }
}

TEST(MeetClient, SwitchingOffWhatIsNotOnStillTellsTheOthers) {
  FakeEngine f;
  f.client.answered = true;
  f.client.screen_status = "alt";
  set_camera(f.client, false);
  set_screen_share(f.client, false, 0);
  EXPECT_EQ(f.client.own_camera_version, 1u);
  EXPECT_EQ(f.client.own_screen_version, 1u);
  EXPECT_EQ(f.client.screen_status, "");
  EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "mute"}, {"kind", "video"}, {"on", true}},
                                        {{"t", "screen"}, {"on", false}}}));
  EXPECT_EQ(try_share_screen(f.client, false, 0), std::nullopt);
}

TEST(MeetClient, LeaveStopsTheMediaThreadAndSaysGoodbye) {
  FakeEngine f;
  auto stop = f.client.rtc->stop;
  leave_meeting(f.client);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "leave"}}}));
  drop_meet_client(f.client);
  // Releasing the signalling handle queues one more "leave", then the queue closes.
  EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "leave"}}}));
  EXPECT_TRUE(f.commands.finished());
}

bool poll_until(MeetClient& c, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = MeetClock::now() + limit;
  while (MeetClock::now() < end) {
    poll_meeting(c);
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(MeetClient, CameraStartsInTheBackgroundAndIsSent) {
  qx::testing::EnvGuard env;
  env.set("QX_SYNTHETIC_CAMERA", "1");
  FakeEngine f;
  f.client.answered = true;
  const auto before = MeetClock::now();
  set_camera(f.client, true);
  EXPECT_LT(MeetClock::now() - before, 500ms);  // the caller is not held up by the camera start
  EXPECT_TRUE(camera_starting(f.client));
  set_camera(f.client, true);  // a second switch-on while starting starts nothing more
  ASSERT_TRUE(poll_until(f.client, [&] { return !camera_starting(f.client); }, 20s));
  ASSERT_TRUE(f.client.camera_on) << f.client.camera_status;
  EXPECT_TRUE(f.client.camera_status.starts_with("Kamera: ")) << f.client.camera_status;
  auto sent = f.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (json{{"t", "mute"}, {"kind", "video"}, {"on", true}}));  // while starting
  EXPECT_EQ(sent.back(), (json{{"t", "mute"}, {"kind", "video"}, {"on", false}}));  // once it runs
  ASSERT_TRUE(poll_until(f.client, [&] { return f.client.camera_frames_sent >= 3; }, 20s));
  EXPECT_GE(FakeEngine::count(f.camera), 3u);
  EXPECT_EQ(f.client.own_camera_width, 640u);
  set_camera(f.client, false);
  EXPECT_FALSE(f.client.camera_on);
  EXPECT_FALSE(f.client.own_camera);
}

TEST(MeetClient, ScreenShareStartsInTheBackgroundAndPublishesItself) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  FakeEngine f;
  EXPECT_EQ(try_share_screen(f.client, true, 0), std::nullopt);  // still starting
  ASSERT_TRUE(poll_until(f.client, [&] { return !screen_starting(f.client); }, 20s));
  ASSERT_TRUE(f.client.screen_on) << f.client.screen_status;
  EXPECT_TRUE(f.client.screen_status.starts_with("Teile ")) << f.client.screen_status;
  EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "publish"}, {"mid", "2"}, {"screen", true}},
                                        {{"t", "screen"}, {"on", true}}}));
  ASSERT_TRUE(poll_until(f.client, [&] { return f.client.screen_frames_sent >= 2; }, 20s));
  auto first = f.screen.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(meet::is_key_frame(*first));
  set_screen_share(f.client, false, 0);
  EXPECT_FALSE(f.client.screen_on);
}

TEST(MeetClient, AScreenThatCannotBeCapturedGivesItsReason) {
  FakeEngine f;
  f.client.starts.screen = [](unsigned monitor) {
    ScreenCaptureDeps deps;
    deps.open = [](unsigned) { return std::unique_ptr<CaptureBackend>(); };  // nothing to capture
    deps.displays = [] { return std::vector<DisplayInfo>{}; };
    return begin_screen_capture(monitor, deps);
  };
  set_screen_share(f.client, true, 99);
  ASSERT_TRUE(poll_until(f.client, [&] { return !screen_starting(f.client); }, 20s));
  EXPECT_FALSE(f.client.screen_on);
  EXPECT_TRUE(f.client.screen_status.starts_with("Kein Bildschirm: ")) << f.client.screen_status;
  // The answer came after the share was asked for: it waits for the window to show it.
  EXPECT_EQ(f.client.screen_failure, f.client.screen_status);
  EXPECT_EQ(try_share_screen(f.client, true, 99), std::nullopt);  // a new start is under way
}

// The share above, each time in a fresh process of this binary: a capture thread still running
// while the process ends crashes it in some of the runs.
TEST(MeetClient, AScreenShareEndsWithItsProcessRunAfterRun) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::string filter = "--gtest_filter=MeetClient.ScreenShareStartsInTheBackgroundAndPublishesItself";
  std::string self = "/proc/self/exe";
  char* const argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int crashed = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++crashed;
    else if (WEXITSTATUS(status) != 0) ++failed;
  }
  posix_spawn_file_actions_destroy(&quiet);
  EXPECT_EQ(crashed, 0);
  EXPECT_EQ(failed, 0);
}

// The local meeting server on loopback with room "100" (password "geheim"); the media go
// to loopback too.
struct LocalMeetServer {
  qx::testing::EnvGuard env;
  Result<std::unique_ptr<server::MeetServer>> started = fail("nicht gestartet");
  LocalMeetServer() {
    env.set("QX_RTC_HOST", "127.0.0.1");
    auto hub = std::make_shared<server::SignalHub>();
    hub->add_room({"100", "Runde", "geheim"});
    started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  }
};

// Nobody hears the microphone while nobody else is in the room: it is not sent. The first
// frame after someone joins goes out, and once they have left it stops again.
TEST(MeetClient, MicrophoneIsSentOnlyWhileSomeoneElseIsInTheRoom) {
  LocalMeetServer server;
  ASSERT_TRUE(server.started) << server.started.error();
  const std::string url = (*server.started)->url();
  auto joined = join_meeting(url, "100", "geheim", "Anna", "", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  MeetClient& c = *joined;
  // Without a sound device (outside the test environment) the test speaks for the microphone.
  const std::vector<std::int16_t> tone(960, 3000);
  auto stats = [&] { return rtc_stats_snapshot(c.rtc->stats); };
  auto run_until = [&](const std::function<bool()>& done) {
    const auto end = MeetClock::now() + 20s;
    while (MeetClock::now() < end) {
      if (!c.audio) send_rtc_audio(c.rtc->audio_tx, tone);
      poll_meeting(c);
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  // Alone: a second of microphone frames is taken at its pace, and none is sent.
  ASSERT_TRUE(run_until([&] { return stats().audio_frames_held >= 50; })) << c.status;
  EXPECT_TRUE(stats().connected);
  EXPECT_EQ(stats().audio_frames_out, 0u);

  // Someone joins: from the poll that learns it on, every frame goes out.
  auto ben = meet::start_signalling(url, "100", "geheim", "Ben", "");
  ASSERT_TRUE(ben) << ben.error();
  ASSERT_TRUE(run_until([&] { return meet::zustand_others(c.signal.zustand) == 1; }));
  const std::uint64_t held_at_join = stats().audio_frames_held;
  ASSERT_TRUE(run_until([&] { return stats().audio_frames_out >= 25; })) << c.status;
  // One frame may have been taken while the news was on its way.
  EXPECT_LE(stats().audio_frames_held, held_at_join + 1);

  // Alone again: sending stops.
  (void)ben->commands.send(meet::Leave{});
  ben = fail("gegangen");
  ASSERT_TRUE(run_until([&] { return meet::zustand_others(c.signal.zustand) == 0; }));
  const std::uint64_t out_at_leave = stats().audio_frames_out;
  const std::uint64_t held_at_leave = stats().audio_frames_held;
  ASSERT_TRUE(run_until([&] { return stats().audio_frames_held >= held_at_leave + 25; }));
  EXPECT_LE(stats().audio_frames_out, out_at_leave + 1);
  EXPECT_EQ(c.media_end, std::nullopt);
  leave_meeting(c);
  drop_meet_client(c);
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Threads of this process called `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
      std::string line;
      std::getline(comm, line);
      n += line == name;
    }
    closedir(d);
  }
  return n;
}

TEST(MeetClient, ClientReleasedWhileItsServerNeverAnswersLeavesNoSignallingThread) {
  // The kernel accepts the connection, nobody answers the WebSocket handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto joined = join_meeting(fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)), "100", "geheim", "Probe", "",
                             false, std::nullopt, std::nullopt);
  ASSERT_TRUE(joined) << joined.error();
  for (int i = 0; i < 1000 && threads_named("meetsig") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(threads_named("meetsig"), 0u);
  leave_meeting(*joined);
  drop_meet_client(*joined);
  EXPECT_EQ(threads_named("meetsig"), 0u);
  ::close(listener);
}

TEST(MeetClient, FiftyJoinsAndLeavesLeaveNoThreadAndNoMemoryBehind) {
  LocalMeetServer server;
  ASSERT_TRUE(server.started) << server.started.error();
  const std::string url = (*server.started)->url();

  auto one_meeting = [&] {
    auto joined = join_meeting(url, "100", "geheim", "Probe", "", false, std::nullopt, std::nullopt);
    ASSERT_TRUE(joined) << joined.error();
    MeetClient& c = *joined;
    ASSERT_TRUE(poll_until(c, [&] { return c.answered; }, 20s)) << c.status;
    leave_meeting(c);
    drop_meet_client(c);
  };
  auto stable_threads = [&] {
    std::size_t last = thread_count(), same = 0;
    for (int i = 0; i < 600 && same < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      const std::size_t n = thread_count();
      same = n == last ? same + 1 : 0;
      last = n;
    }
    return last;
  };
  for (int i = 0; i < 5; ++i) one_meeting();  // warm-up: allocator pools, codec tables
  const std::size_t threads = stable_threads();
  const long memory = resident_kb();
  for (int i = 0; i < 50; ++i) {
    one_meeting();
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(thread_count(), threads);  // every thread of a meeting is joined when it goes
  const long grown = resident_kb() - memory;
  RecordProperty("resident_growth_kb", std::to_string(grown));
  std::printf("Speicher nach 50 Meetings: %ld kB mehr (%ld kB)\n", grown, resident_kb());
  EXPECT_LT(grown, 16 * 1024);
}

// A grey 320x240 display that is slow to open and to close, as a busy X server can be.
class SlowDisplay final : public CaptureBackend {
 public:
  explicit SlowDisplay(std::chrono::milliseconds close_delay) : close_delay_(close_delay), px_(320 * 240 * 4, 90) {}
  ~SlowDisplay() override { std::this_thread::sleep_for(close_delay_); }
  CaptureStatus capture(std::uint32_t) override { return CaptureStatus::NewFrame; }
  FrameView frame() const override { return {px_, 320, 240, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {320, 240}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {0, 0}; }
  std::string_view name() const override { return "langsam"; }
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t, std::uint32_t, bool) override {
    return std::nullopt;
  }

 private:
  std::chrono::milliseconds close_delay_;
  std::vector<std::uint8_t> px_;
};

std::function<ScreenCaptureStart(unsigned)> slow_screens(std::chrono::milliseconds open_delay,
                                                         std::chrono::milliseconds close_delay,
                                                         std::chrono::milliseconds timeout = 10s) {
  return [=](unsigned monitor) {
    ScreenCaptureDeps deps;
    deps.open = [=](unsigned) -> std::unique_ptr<CaptureBackend> {
      std::this_thread::sleep_for(open_delay);
      return std::make_unique<SlowDisplay>(close_delay);
    };
    return begin_screen_capture(monitor, deps, timeout);
  };
}

// A camera whose open takes a while and then fails.
class SlowCamera final : public platform::CameraSystem {
 public:
  Result<std::vector<platform::CameraDevice>> list_devices() override { return fail("keine Liste"); }
  Result<std::unique_ptr<platform::CameraStream>> open(std::uint32_t, const platform::CameraRequest&) override {
    std::this_thread::sleep_for(300ms);
    return fail("zu spaet");
  }
};

// Every capture thread the client started has ended once the client is gone, whatever state
// its capture was in; switching a capture off does not wait for its thread.
TEST(MeetClient, NoCaptureThreadOutlivesTheClient) {
  struct Case {
    const char* what;
    std::function<void(FakeEngine&)> play;
  };
  const Case cases[] = {
      {"a share switched off",
       [](FakeEngine& f) {
         f.client.starts.screen = slow_screens(0ms, 300ms);
         set_screen_share(f.client, true, 0);
         ASSERT_TRUE(poll_until(f.client, [&] { return !screen_starting(f.client); }, 20s));
         ASSERT_TRUE(f.client.screen_on) << f.client.screen_status;
         set_screen_share(f.client, false, 0);
         EXPECT_EQ(f.client.reaper.pending(), 1u);  // still closing: the switch did not wait
       }},
      {"a display still opening",
       [](FakeEngine& f) {
         f.client.starts.screen = slow_screens(300ms, 0ms);
         set_screen_share(f.client, true, 0);
       }},
      {"a display start that timed out",
       [](FakeEngine& f) {
         f.client.starts.screen = slow_screens(300ms, 0ms, 1ms);
         set_screen_share(f.client, true, 0);
         ASSERT_TRUE(poll_until(f.client, [&] { return !screen_starting(f.client); }, 20s));
         EXPECT_EQ(f.client.screen_status, "Kein Bildschirm: Bildschirmaufnahme antwortet nicht");
         EXPECT_EQ(f.client.reaper.pending(), 1u);  // still opening: the poll did not wait
       }},
      {"a camera still opening",
       [](FakeEngine& f) {
         f.client.starts.camera = [](std::optional<std::string> name) {
           return begin_camera(std::move(name), std::make_shared<SlowCamera>());
         };
         set_camera(f.client, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = thread_count();
    {
      std::optional<FakeEngine> f;
      f.emplace();
      c.play(*f);
      if (HasFatalFailure()) return;
    }
    EXPECT_LE(thread_count(), before);
  }
}

}  // namespace
}  // namespace qx::test
