/*
 * Runs the camera on its own thread and hands its start result to the caller. The thread picks an
 * index, opens and starts the camera, sends one message through the channel, then converts frames
 * into the shared slot until the stop signal. The caller polls or waits on a CameraStart, whose
 * `finish` turns that message, or its absence at the deadline, into a MeetCamera or an error. Both
 * sides share the slots, counter and signals through shared pointers, so the thread can outlast a
 * start that was given up.
 */
#include "meet/camera.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <system_error>
#include <thread>
#include <utility>

#include "meet/camera_convert.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using Channel = StartChannel<Result<std::string>>;

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The bound is checked after each digit, so the 64-bit value cannot overflow however long the
// text: "4294967295" passes, "4294967296" does not. A lone "+" and any minus sign are refused too;
// such text is then treated as a name.
std::optional<std::uint32_t> parse_index(const std::string& s) {
  std::size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(s[i] - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

struct ThreadArgs {
  std::optional<std::string> name;
  std::shared_ptr<platform::CameraSystem> system;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<FrameSlot> frame;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_delivered;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<TextSlot> error;
};

void camera_thread(ThreadArgs a) {
  name_this_thread("kamera");
  std::optional<std::vector<platform::CameraDevice>> devices;
  const std::string wanted = a.name ? trim(*a.name) : std::string();
  // The list is fetched only for a real name, as a blank or numeric wish does not need it. If it
  // cannot be read, `devices` stays empty and the choice falls to index 0.
  if (!wanted.empty() && !parse_index(wanted)) {
    if (auto list = a.system->list_devices()) devices = std::move(*list);
  }
  const std::uint32_t index = choose_camera_index(a.name, devices);
  auto opened = a.system->open(index, platform::CameraRequest{CAMERA_WIDTH, CAMERA_HEIGHT, double(CAMERA_FPS)});
  if (!opened) {
    a.channel->send(fail("Kamera nicht zu oeffnen", opened.error()));
    a.channel->close();
    return;
  }
  std::unique_ptr<platform::CameraStream> cam = std::move(*opened);
  if (auto started = cam->start(); !started) {
    a.channel->send(fail("Kamera startet nicht", started.error()));
    a.channel->close();
    return;
  }
  // `send` tells whether the starter still listens. If it gave up while the camera was opening,
  // the running camera has to be stopped here, since no handle will ever reach a caller.
  const bool listening = a.channel->send(
      fmt::format("{} ({}x{} -> {}x{})", cam->name(), cam->width(), cam->height(), CAMERA_WIDTH, CAMERA_HEIGHT));
  a.channel->close();
  if (!listening || a.stop->raised()) {
    cam->stop();
    return;
  }
  CameraConverter converter;
  std::vector<std::uint8_t> nv12;
  while (!a.stop->raised()) {
    auto frame = cam->read_frame(a.stop->flag());
    if (a.stop->raised()) break;  // a read cut short by the stop is no camera fault
    if (!frame) {
      set_slot_text(*a.error, fmt::format("Kamera liefert nichts: {}", frame.error()));
      // Keeps a camera that fails at once from spinning the loop. The wait is on the stop signal
      // rather than a plain sleep.
      a.stop->wait_for(CAMERA_READ_PAUSE);
      continue;
    }
    auto outcome = converter.convert(*frame, CAMERA_WIDTH, CAMERA_HEIGHT, nv12);
    if (!outcome) {
      set_slot_text(*a.error, fmt::format("Bild nicht lesbar: {}", outcome.error()));
      continue;
    }
    if (*outcome == CameraConverter::Outcome::Dropped) continue;
    // Relaxed is enough for a plain count; the picture itself is passed on through the slot.
    // `nv12` is copied into the slot's frame, so the loop can reuse its buffer.
    a.frames_delivered->fetch_add(1, std::memory_order_relaxed);
    put_slot(*a.frame, CaptureFrame{nv12, CAMERA_WIDTH, CAMERA_HEIGHT});
  }
  cam->stop();
}

}  // namespace

std::uint32_t choose_camera_index(const std::optional<std::string>& name,
                                  const std::optional<std::vector<platform::CameraDevice>>& devices) {
  const std::string wanted = name ? trim(*name) : std::string();
  if (wanted.empty()) return 0;
  // A number is returned without a look at the list, so an index that does not exist shows up as
  // an open error.
  if (const auto n = parse_index(wanted)) return *n;
  if (!devices) return 0;
  const std::string want = lower(wanted);
  for (const platform::CameraDevice& d : *devices) {
    const std::string have = lower(d.name);
    // Containment counts in both directions: "cam" finds "USB Cam", and "USB Cam (front)" finds it
    // as well. The first match in list order wins.
    if (have == want || have.find(want) != std::string::npos || want.find(have) != std::string::npos) return d.index;
  }
  return 0;
}

CameraStart begin_camera(std::optional<std::string> name, std::shared_ptr<platform::CameraSystem> system,
                         std::chrono::milliseconds timeout) {
  CameraStart start;
  MeetCamera& c = start.pending_;
  c.frame = std::make_shared<FrameSlot>();
  c.frames_delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.stop = std::make_shared<StopSignal>();
  c.error = std::make_shared<TextSlot>();
  start.channel_ = std::make_shared<Channel>();
  ThreadArgs args{std::move(name), std::move(system), start.channel_, c.frame, c.frames_delivered, c.stop, c.error};
  try {
    c.thread = CaptureThread(c.stop, std::thread(camera_thread, std::move(args)));
  } catch (const std::system_error& e) {
    // No thread exists to send anything, so the error is kept for `poll` or `wait`, which look at
    // it before the channel.
    start.early_ = Result<MeetCamera>(fail("Kamerafaden", e.what()));
  }
  start.deadline_ = Clock::now() + timeout;
  return start;
}

CameraStart::~CameraStart() {
  // A thread still opening the camera: it learns that nobody listens, and ends.
  if (channel_) channel_->abandon();
}

void CameraStart::give_up(ThreadReaper& reaper) {
  if (channel_) channel_->abandon();
  pending_.thread.hand_to(reaper);
}

Result<MeetCamera> CameraStart::finish(Channel::State state, std::optional<Result<std::string>>& message) {
  answered_ = true;
  if (state == Channel::State::Message && message->has_value()) {
    pending_.description = std::move(**message);
    return std::move(pending_);
  }
  if (state == Channel::State::Message) {
    pending_.thread.release();  // it ends right after its message
    return fail(message->error());
  }
  channel_->abandon();  // a thread still opening ends once it has the camera; its handle stays here
  // Catches a thread whose message got through just before the abandon: it believes someone
  // listens, and only the stop signal ends it.
  pending_.stop->raise();
  return fail("Kamera antwortet nicht");
}

std::optional<Result<MeetCamera>> CameraStart::poll() {
  if (answered_) return std::nullopt;
  if (early_) {
    answered_ = true;
    return std::move(early_);
  }
  std::optional<Result<std::string>> message;
  const Channel::State state = channel_->poll(message);
  // The channel is asked before the clock, so a message that is already there counts even after
  // the deadline.
  if (state == Channel::State::Waiting && Clock::now() < deadline_) return std::nullopt;
  return finish(state, message);
}

Result<MeetCamera> CameraStart::wait() {
  // The answer is given once; as this return type has no empty state, a further call gets the
  // timeout text.
  if (answered_) return fail("Kamera antwortet nicht");
  if (early_) {
    answered_ = true;
    return std::move(*early_);
  }
  std::optional<Result<std::string>> message;
  const Channel::State state = channel_->wait_until(deadline_, message);
  return finish(state, message);
}

Result<MeetCamera> start_camera(std::optional<std::string> name) {
  // The temporary start ends with this statement; on success its thread has already moved into the
  // returned handle.
  return begin_camera(std::move(name)).wait();
}

std::vector<CameraEntry> list_cameras_of(platform::CameraSystem& system) {
  std::vector<CameraEntry> out;
  auto devices = system.list_devices();
  if (!devices) return out;
  // The decimal id can be passed back as a wanted name, where it is read as an index.
  for (const platform::CameraDevice& d : *devices) out.push_back({d.name, std::to_string(d.index)});
  return out;
}

std::vector<CameraEntry> list_cameras() { return list_cameras_of(*platform::default_camera_system()); }

std::string camera_diagnostics(const std::optional<std::string>&) { return "Kamera-Diagnose gibt es nur unter Windows"; }

}  // namespace qx
