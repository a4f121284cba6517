// The per-frame step of the meeting client against stand-in engine handles.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "media/h264_coder.h"
#include "media/pixel_convert.h"
#include "meetclient/fake_engine.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ev = meet::ev;

// Builds an expected outgoing message. Tests compare whole JSON objects, so a missing or extra key
// fails as well as a wrong value, while the order of the keys plays no part.
json publish(const char* mid, bool screen) { return {{"t", "publish"}, {"mid", mid}, {"screen", screen}}; }
// `on` means muted, not "camera on". A running camera is therefore announced with
// `mute_video(false)`, which is why the answer test passes `!camera_on`.
json mute_video(bool on) { return {{"t", "mute"}, {"kind", "video"}, {"on", on}}; }

meet::Teilnehmer person(std::uint64_t id, std::string name, std::string qxid = "") {
  meet::Teilnehmer t;
  t.id = id;
  t.name = std::move(name);
  t.qxid = std::move(qxid);
  return t;
}

// One row of the event table. `check` takes a mutable engine because reading it can change it:
// `sent()` hands over the messages gathered since its last call.
struct EventCase {
  const char* name;
  std::vector<meet::MeetEvent> events;
  std::function<void(FakeEngine&)> check;
};

// Each row starts from a room where the own id is 1 and "Anna" is 5. Other ids such as 6, 8 or 9
// are strangers to the room, which is how the rows reach the handling of unknown participants.
TEST(PollMeeting, EveryEventHasItsEffect) {
  using Notices = std::vector<std::pair<std::uint64_t, std::string>>;
  const std::vector<EventCase> cases = {
      {"second welcome sends no second offer",
       {ev::Willkommen{}, ev::Willkommen{}},
       [](FakeEngine& f) {
         // The complete list is compared, so both a repeated offer and an unrelated extra message
         // would fail here.
         EXPECT_EQ(f.sent(), (std::vector<json>{{{"t", "offer"}, {"sdp", "v=0 angebot"}}}));
         EXPECT_TRUE(f.client.offer_sent);
       }},
      {"arrival notice", {ev::Dazu{person(5, "Anna")}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.chat_log, (Notices{{0, "Anna ist dazugekommen"}})); }},
      {"chat line keeps sender, not the private flag", {ev::Chat{9, "hallo", true}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.chat_log, (Notices{{9, "hallo"}})); }},
      {"typing on and off", {ev::Tippt{4, true}, ev::Tippt{6, true}, ev::Tippt{4, false}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.typing, (std::set<std::uint64_t>{6})); }},
      {"forced audio mute mutes everything and sends nothing", {ev::ZwangStumm{"audio"}},
       [](FakeEngine& f) {
         EXPECT_TRUE(f.client.mic_muted);
         // The mute state lives in two places, the client's own field and the flag read with
         // `load()`. A forced mute has to change both, or the display and the flag would disagree.
         EXPECT_TRUE(f.muted->load());
         EXPECT_EQ(f.client.chat_log, (Notices{{0, "Der Gastgeber hat dich stummgeschaltet"}}));
         EXPECT_TRUE(f.sent().empty());
       }},
      {"forced video mute changes nothing", {ev::ZwangStumm{"video"}},
       [](FakeEngine& f) {
         EXPECT_FALSE(f.client.mic_muted);
         EXPECT_FALSE(f.muted->load());
         EXPECT_TRUE(f.client.chat_log.empty());
       }},
      {"active speaker", {ev::Sprecher{7}, ev::Sprecher{std::nullopt}, ev::Sprecher{3}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.active_speaker, std::optional<std::uint64_t>(3)); }},
      {"remote-control offers: own id and empty number give no notice",
       {ev::Fernsteuerung{1, "111"}, ev::Fernsteuerung{5, ""}, ev::Fernsteuerung{5, "123 456 789"},
        ev::Fernsteuerung{8, "42"}},
       [](FakeEngine& f) {
         // Four offers leave two notices. Id 1 is the own id and the first offer of 5 has no
         // number, so both are dropped. Id 5 is found in the room and shown as Anna, while 8 is
         // not in the room and falls back to "#8".
         EXPECT_EQ(f.client.chat_log,
                   (Notices{{0, "Anna erlaubt Fernsteuerung (123 456 789)"}, {0, "#8 erlaubt Fernsteuerung (42)"}}));
       }},
      {"pointer, request and announced region", {ev::Zeiger{5, 0.25f, 0.5f}, ev::Bereichswunsch{5, 0.1f, 0.2f, 0.3f, 0.4f},
                                                   ev::Bereich{6, 0.5f, 0.5f, 0.25f, 0.25f}},
       [](FakeEngine& f) {
         EXPECT_EQ(f.client.pointers.at(5), std::make_pair(0.25f, 0.5f));
         EXPECT_EQ(f.client.region_requests.at(5).first, (CaptureRegion{0.1f, 0.2f, 0.3f, 0.4f}));
         // The event carries no time, so the request is stamped with the time given to the poll.
         // Requests expire by this stamp, as the sharp-region test at the end of the file relies
         // on.
         EXPECT_EQ(f.client.region_requests.at(5).second, f.t0);
         // Only announcing a region makes someone a sharp sharer. Participant 5 merely asked for
         // one and must not appear in this set.
         EXPECT_EQ(f.client.sharp_sharers, (std::set<std::uint64_t>{6}));
         EXPECT_EQ(f.client.announced_regions.at(6), (CaptureRegion{0.5f, 0.5f, 0.25f, 0.25f}));
       }},
      {"a region request with the own id is ignored", {ev::Bereichswunsch{1, 0.1f, 0.2f, 0.3f, 0.4f}},
       [](FakeEngine& f) { EXPECT_TRUE(f.client.region_requests.empty()); }},
      {"refusal, kick and end set the status", {ev::Abgewiesen{"Falsches Meeting-Passwort"}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.status, "Falsches Meeting-Passwort"); }},
      {"kicked", {ev::Rausgeworfen{"raus"}}, [](FakeEngine& f) { EXPECT_EQ(f.client.status, "raus"); }},
      {"ended", {ev::Beendet{"vorbei"}}, [](FakeEngine& f) { EXPECT_EQ(f.client.status, "vorbei"); }},
      {"track recorded by participant and screen flag", {ev::Spur{"4", 5, "video", true}, ev::Spur{"3", 6, "audio", false}},
       [](FakeEngine& f) {
         auto t = f.tracks->get();
         // This has to be an ASSERT: with a track missing, the `at()` calls below would throw
         // instead of reporting a plain failure.
         ASSERT_EQ(t.size(), 2u);
         EXPECT_EQ(t.at("4").participant, 5u);
         EXPECT_TRUE(t.at("4").screen);
         EXPECT_FALSE(t.at("3").screen);
       }},
      {"server error", {ev::Fehler{"voll", "zu viele"}}, [](FakeEngine& f) { EXPECT_EQ(f.client.status, "voll: zu viele"); }},
      {"normal disconnect", {ev::Getrennt{""}}, [](FakeEngine& f) { EXPECT_EQ(f.client.status, "Verbindung beendet"); }},
      {"lost connection", {ev::Getrennt{"kaputt"}},
       [](FakeEngine& f) { EXPECT_EQ(f.client.status, "Verbindung weg: kaputt"); }},
      {"events the window reads from the room state change nothing",
       {ev::Hand{5, true}, ev::Stumm{5, "audio", true}, ev::Gastgeber{5}, ev::Wartet{"t", "x"}, ev::WarteDazu{9, "B"},
        ev::WarteWeg{9}, ev::WarteZustand{true}},
       [](FakeEngine& f) {
         EXPECT_TRUE(f.client.chat_log.empty());
         EXPECT_TRUE(f.sent().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per row keeps chat lines, status and sent messages of one row from leaking
    // into the next.
    FakeEngine f;
    f.set_self(1, {person(1, "Ich"), person(5, "Anna")});
    // The whole sequence is queued before the single poll, so one call has to work through all of
    // it in order. In the speaker row 7, then nobody, then 3 must end at 3.
    for (const auto& e : c.events) f.events.send(e);
    poll_meeting_at(f.client, f.t0);
    c.check(f);
  }
}

// Typing, pointer, region request, announced region and a sound level of participant `id`.
void send_every_record(FakeEngine& f, std::uint64_t id) {
  f.events.send(ev::Tippt{id, true});
  f.events.send(ev::Zeiger{id, 0.5f, 0.5f});
  f.events.send(ev::Bereichswunsch{id, 0.1f, 0.1f, 0.2f, 0.2f});
  f.events.send(ev::Bereich{id, 0.1f, 0.1f, 0.2f, 0.2f});
  // Sound arrives on the media output channel, not among the server events. One sample is enough
  // to create a level entry for the participant.
  f.output.send(meet::PeerAudio{{1000}, id});
}

TEST(PollMeeting, ADepartedParticipantLeavesNothingBehind) {
  FakeEngine f;
  f.set_self(1, {person(1, "Ich")});  // the room state drops a participant before "Weg"
  // Participant 6 gets the same records as 5 and stays, which shows that a leave removes one
  // participant's entries and does not simply clear the containers.
  for (std::uint64_t id : {5, 6}) send_every_record(f, id);
  poll_meeting_at(f.client, f.t0);
  f.events.send(ev::Weg{5});
  poll_meeting_at(f.client, f.t0);
  for (auto* set : {&f.client.typing, &f.client.sharp_sharers}) EXPECT_EQ(*set, (std::set<std::uint64_t>{6}));
  EXPECT_FALSE(f.client.levels.contains(5));
  EXPECT_FALSE(f.client.pointers.contains(5));
  EXPECT_FALSE(f.client.region_requests.contains(5));
  EXPECT_FALSE(f.client.announced_regions.contains(5));
  EXPECT_TRUE(f.client.levels.contains(6) && f.client.pointers.contains(6) && f.client.region_requests.contains(6) &&
              f.client.announced_regions.contains(6));
  // Participant 5 was never in the room state here, so the leave notice has no name to use and
  // shows the id.
  EXPECT_EQ(f.client.chat_log.back(), std::make_pair(std::uint64_t{0}, std::string("#5 ist gegangen")));
}

// The chat log keeps the newest lines within its bounds of lines and text, whatever a server sends.
TEST(PollMeeting, ChatLogStaysWithinItsBounds) {
  struct Case {
    const char* name;
    std::size_t lines, line_bytes;
    std::size_t kept;
  };
  // With equally long lines the byte bound keeps as many whole lines as fit, hence the
  // rounded-down quotient in the table. 400 such lines are 200 MiB, and the row needs a byte bound
  // below that to make it bite before the line count does.
  const std::size_t big = 512 * 1024;
  const Case cases[] = {
      {"a long meeting's short lines", MEET_CHAT_LINES_MAX + 500, 20, MEET_CHAT_LINES_MAX},
      {"as many lines as kept", MEET_CHAT_LINES_MAX, 20, MEET_CHAT_LINES_MAX},
      {"400 lines of 512 KB", 400, big, MEET_CHAT_BYTES_MAX / big},
      {"one line larger than the whole bound", 1, MEET_CHAT_BYTES_MAX + 1, 1},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    for (std::size_t i = 0; i < c.lines; ++i) {
      std::string text = std::to_string(i);
      // Padding gives every line exactly the wanted size while its number stays at the front, so
      // the checks below can tell which lines survived.
      text.resize(c.line_bytes, '.');
      f.events.send(ev::Chat{9, std::move(text), false});
      if (i % 50 == 49) poll_meeting_at(f.client, f.t0);  // several frames' worth
    }
    // Picks up what the polls in the loop left over. The row with a single line depends on it,
    // because `i % 50` never reaches 49 there.
    poll_meeting_at(f.client, f.t0);
    const auto& log = f.client.chat_log;
    ASSERT_EQ(log.size(), c.kept) << c.name;
    std::size_t bytes = 0;
    for (const auto& line : log) bytes += line.second.size();
    // The newest line is kept even when it alone exceeds the byte bound, so the bound can be
    // checked only where more than one line remains.
    if (c.kept > 1) {
      EXPECT_LE(bytes, MEET_CHAT_BYTES_MAX) << c.name;
    }
    EXPECT_TRUE(log.back().second.starts_with(std::to_string(c.lines - 1))) << c.name << ": the newest line stays";
    // The oldest surviving line is the one right after those dropped. In the first row 500 lines
    // too many were sent, so numbers 0 to 499 are gone and the log begins with 500.
    EXPECT_TRUE(log.front().second.starts_with(std::to_string(c.lines - c.kept))) << c.name << ": in order";
  }
}

// Per-participant records follow at most a room's worth of people; a participant already
// followed keeps being updated.
TEST(PollMeeting, RecordsOfManyUnknownParticipantsStayWithinTheRoomsCap) {
  FakeEngine f;
  f.set_self(1, {person(1, "Ich")});
  const std::uint64_t n = 30000;
  // Ids 2 to 29999 give 29998 strangers, none of them in the room state, which holds only the own
  // id 1. Limiting the records therefore cannot rely on the room's list of people.
  for (std::uint64_t id = 2; id < n; ++id) {
    f.events.send(ev::Dazu{person(id, "x")});
    send_every_record(f, id);
  }
  poll_meeting_at(f.client, f.t0);
  const std::size_t cap = meet::MEET_ROOM_PEOPLE_MAX;
  EXPECT_EQ(f.client.typing.size(), cap);
  EXPECT_EQ(f.client.pointers.size(), cap);
  EXPECT_EQ(f.client.region_requests.size(), cap);
  EXPECT_EQ(f.client.announced_regions.size(), cap);
  EXPECT_EQ(f.client.sharp_sharers.size(), cap);
  EXPECT_EQ(f.client.levels.size(), cap);
  // Arrivals write notices too, so this flood also presses on the line bound of the chat log.
  EXPECT_LE(f.client.chat_log.size(), MEET_CHAT_LINES_MAX);

  // Id 2 was the first one sent, so it holds one of the places. A full map must refuse new ids but
  // still accept updates for those it has.
  f.events.send(ev::Zeiger{2, 0.75f, 0.25f});  // followed from the start
  poll_meeting_at(f.client, f.t0);
  EXPECT_EQ(f.client.pointers.at(2), std::make_pair(0.75f, 0.25f));
  // Leaves are sent for all the strangers, including the many that were refused a place. A leave
  // for an id without records has to be harmless.
  for (std::uint64_t id = 2; id < n; ++id) f.events.send(ev::Weg{id});
  poll_meeting_at(f.client, f.t0);
  EXPECT_TRUE(f.client.typing.empty());
  EXPECT_TRUE(f.client.pointers.empty());
  EXPECT_TRUE(f.client.region_requests.empty());
  // Room again for newcomers.
  f.events.send(ev::Zeiger{n + 1, 0.25f, 0.25f});
  // The newcomer's pointer is accepted only if the leaves really freed their places. A count of
  // used places that never went down would fail here.
  poll_meeting_at(f.client, f.t0);
  EXPECT_EQ(f.client.pointers.size(), 1u);
}

TEST(PollMeeting, AnswerAppliesThenPublishesThreeMediaThenSetsTheCameraMute) {
  // Both camera states are run because the mute message is sent either way: `on` is true with the
  // camera off and false with it on.
  for (bool camera_on : {false, true}) {
    FakeEngine f;
    f.client.camera_on = camera_on;
    f.events.send(ev::Sdp{"answer", "v=0 antwort"});
    poll_meeting_at(f.client, f.t0);
    auto rtc = f.rtc_sent();
    ASSERT_EQ(rtc.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<meet::ApplyAnswer>(rtc[0]));
    EXPECT_EQ(std::get<meet::ApplyAnswer>(rtc[0]).sdp, "v=0 antwort");
    // The order matters as well as the content: the three media are published first, "2" being the
    // screen, and the video mute follows them.
    EXPECT_EQ(f.sent(), (std::vector<json>{publish("0", false), publish("1", false), publish("2", true),
                                           mute_video(!camera_on)}));
    EXPECT_TRUE(f.client.answered);
  }
}

TEST(PollMeeting, ServerOfferIsHandedToTheMediaThreadAndItsAnswersGoOutOnePerCall) {
  FakeEngine f;
  f.events.send(ev::Sdp{"offer", "v=0 neu"});
  poll_meeting_at(f.client, f.t0);
  auto rtc = f.rtc_sent();
  ASSERT_EQ(rtc.size(), 1u);
  EXPECT_EQ(std::get<meet::AcceptOffer>(rtc[0]).sdp, "v=0 neu");
  // Accepting an offer produces no answer within the same poll. The answer comes later through
  // `answers`, which the test fills by hand in place of the media thread.
  EXPECT_TRUE(f.sent().empty());
  {
    // The surrounding braces release this guard before the next poll, which has to take from the
    // same list.
    auto g = f.answers->lock();
    g->push_back("a1");
    g->push_back("a2");
  }
  poll_meeting_at(f.client, f.t0);
  // Collected after every poll, because a single read at the end would show both answers without
  // revealing that each call sent just one.
  auto first = f.sent();
  poll_meeting_at(f.client, f.t0);
  auto second = f.sent();
  poll_meeting_at(f.client, f.t0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(f.sent().empty());
  // The media thread's order: answers leave in the order their offers came.
  EXPECT_EQ(first[0], (json{{"t", "answer"}, {"sdp", "a1"}}));
  EXPECT_EQ(second[0], (json{{"t", "answer"}, {"sdp", "a2"}}));
}

TEST(PollMeeting, MediaOutputsSetStatusLevelsAndCodec) {
  FakeEngine f;
  // Seeds an existing level so that the empty block for 7 has something to keep. A level is the
  // largest sample magnitude divided by 32768, and each poll then multiplies it by 0.9: 16384
  // gives 0.5 and ends at 0.45, as does the seeded 0.5.
  f.client.levels[7] = 0.5f;
  f.output.send(meet::PeerAudio{{}, 3});          // new source, empty block: level 0
  f.output.send(meet::PeerAudio{{}, 7});          // empty block keeps the level
  f.output.send(meet::PeerAudio{{-16384, 20}, 8});  // peak 0.5
  f.output.send(meet::RtcConnected{});
  poll_meeting_at(f.client, f.t0);
  EXPECT_EQ(f.client.status, "Ton verbunden");
  EXPECT_FLOAT_EQ(f.client.levels.at(3), 0.0f);
  EXPECT_FLOAT_EQ(f.client.levels.at(7), 0.5f * 0.9f);
  EXPECT_FLOAT_EQ(f.client.levels.at(8), 0.5f * 0.9f);
  f.output.send(meet::RtcStatus{"Bild senden: x"});
  // An end without a reason must not wipe the more useful status set just before it. Only an end
  // that carries text, as below, replaces it.
  f.output.send(meet::RtcEnded{""});
  poll_meeting_at(f.client, f.t0);
  EXPECT_EQ(f.client.status, "Bild senden: x");
  f.output.send(meet::RtcEnded{"Socket zu"});
  poll_meeting_at(f.client, f.t0);
  EXPECT_EQ(f.client.status, "Socket zu");
}

TEST(PollMeeting, DataRatesChangeOncePerSecond) {
  FakeEngine f;
  // Over one second 250,000 bytes are 2,000,000 bits, so 2000 kbit, and 12,500 bytes are 100 kbit.
  // At 999 ms the old rate must still stand.
  f.stats->set(meet::RtcStats{.bytes_out = 250'000, .bytes_in = 12'500});
  poll_meeting_at(f.client, f.t0 + 999ms);
  EXPECT_EQ(f.client.kbit_out, 0u);
  poll_meeting_at(f.client, f.t0 + 1s);
  EXPECT_EQ(f.client.kbit_out, 2000u);
  EXPECT_EQ(f.client.kbit_in, 100u);
  // Counters that went backwards give 0, not a huge rate.
  f.stats->set(meet::RtcStats{.bytes_out = 10, .bytes_in = 12'500});
  poll_meeting_at(f.client, f.t0 + 2s);
  EXPECT_EQ(f.client.kbit_out, 0u);
  // The incoming counter did not move during this second, so its 0 is an ordinary rate and not the
  // guard against counters running backwards.
  EXPECT_EQ(f.client.kbit_in, 0u);
}

// ---- pictures ----

CaptureFrame grey_frame(std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
  CaptureFrame f;
  f.width = w;
  f.height = h;
  // NV12 holds one luma byte per pixel followed by half as many bytes of shared colour, and 128
  // there means no colour. A 640x360 picture takes 230,400 + 115,200 = 345,600 bytes. Widening to
  // `size_t` first keeps the product out of 32-bit arithmetic.
  f.nv12.assign(std::size_t{w} * h * 3 / 2, 128);
  std::fill(f.nv12.begin(), f.nv12.begin() + std::size_t{w} * h, luma);
  return f;
}

// A camera without a device or thread behind it. Its slot starts empty, and tests play the
// capturing side by putting frames into it.
MeetCamera fake_camera() {
  MeetCamera cam;
  cam.description = "Testkamera (640x360 -> 640x360)";
  cam.frame = std::make_shared<FrameSlot>();
  cam.frames_delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
  cam.stop = std::make_shared<StopSignal>();
  cam.error = std::make_shared<TextSlot>();
  return cam;
}

// The screen counterpart of the fake camera. Its `region` slot is where the client leaves the crop
// for the capturing side, so a test can read back what was requested.
MeetScreenCapture fake_screen(std::uint32_t w, std::uint32_t h) {
  MeetScreenCapture s;
  s.description = "Testschirm";
  s.width = w;
  s.height = h;
  s.frames = std::make_shared<FrameSlot>();
  s.frame_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.status = std::make_shared<TextSlot>();
  s.region = std::make_shared<RegionSlot>();
  s.stop = std::make_shared<StopSignal>();
  return s;
}

H264Encoder encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  auto e = h264_encoder_new(w, h, fps, 1'000'000);
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_TRUE(e) << e.error();
  return std::move(*e);
}

TEST(PollMeeting, CameraPicturesAreSentAtMostEvery33MsAndShownAsOwnPicture) {
  FakeEngine f;
  f.client.camera.emplace(fake_camera());
  f.client.camera_encoder = encoder(640, 360, 30);
  f.client.camera_on = true;
  auto& slot = *f.client.camera->frame;
  // The due times run 0, 33, 66. The frame put at 10 ms waits in the slot and goes out at 33. At
  // 66 a picture is due but none is there, so the due time stays, and the frame at 70 goes at
  // once. Had the empty poll moved it on to 99, that frame would still be waiting.
  struct Step {
    std::chrono::milliseconds at;
    bool frame_waiting;
    std::uint64_t sent_after;
  };
  // A frame is taken when due; a poll without a frame leaves the due time where it is.
  const Step steps[] = {{0ms, true, 1},   {10ms, true, 1},  {33ms, false, 2},
                        {40ms, false, 2}, {66ms, false, 2}, {70ms, true, 3}};
  std::uint64_t version = f.client.own_camera_version;
  for (const auto& s : steps) {
    if (s.frame_waiting) put_slot(slot, grey_frame(640, 360, 200));
    poll_meeting_at(f.client, f.t0 + s.at);
    // Encoding does not finish within the poll, so the counters below are meaningful only after
    // the outstanding codec work has settled.
    ASSERT_TRUE(settle_codec_work(f.client, 10s));
    EXPECT_EQ(f.client.camera_frames_sent, s.sent_after) << s.at.count();
  }
  EXPECT_EQ(FakeEngine::count(f.camera), 3u);  // one access unit per picture
  EXPECT_EQ(f.client.own_camera_version, version + 3);
  ASSERT_TRUE(f.client.own_camera);
  EXPECT_EQ(f.client.own_camera_width, 640u);
  EXPECT_EQ(f.client.own_camera->rgba.size(), 640u * 360 * 4);
}

TEST(PollMeeting, ACameraPictureThatCannotBeEncodedStillUpdatesTheOwnPicture) {
  FakeEngine f;
  f.client.camera.emplace(fake_camera());
  f.client.camera_encoder = encoder(640, 360, 30);
  put_slot(*f.client.camera->frame, grey_frame(320, 180, 90));  // not the encoder's size
  poll_meeting_at(f.client, f.t0);
  ASSERT_TRUE(settle_codec_work(f.client, 10s));
  EXPECT_EQ(f.client.camera_frames_sent, 0u);
  EXPECT_TRUE(f.client.camera_status.starts_with("Kodierer: ")) << f.client.camera_status;
  EXPECT_EQ(f.client.own_camera_version, 1u);
  // The width is that of the captured frame, not the encoder's 640, so the own picture is made
  // from the frame itself and does not depend on encoding.
  EXPECT_EQ(f.client.own_camera_width, 320u);
  EXPECT_TRUE(f.client.camera_encoder.has_value());  // the encoder came back
}

TEST(PollMeeting, ScreenSendsKeyFramesFirstAndEvery4sAndPreviewsEverySecondPicture) {
  FakeEngine f;
  f.client.screen.emplace(fake_screen(640, 360));
  f.client.screen_encoder = encoder(640, 360, 20);
  f.client.screen_on = true;
  // Puts the last key frame further back than the 4 s interval, so the very first picture is
  // already due to be one.
  f.client.last_screen_key = f.t0 - 9s;
  std::vector<bool> keys;
  std::vector<std::uint64_t> previews;
  for (int i = 0; i < 90; ++i) {  // 50 ms apart: 4.5 s
    put_slot(*f.client.screen->frames, grey_frame(640, 360, static_cast<std::uint8_t>(i)));
    // Picture `i` is polled at `i` times 50 ms, so number 80 falls exactly 4 s after the first.
    // That is the index looked for below.
    poll_meeting_at(f.client, f.t0 + i * 50ms);
    ASSERT_TRUE(settle_codec_work(f.client, 10s));
    while (auto unit = f.screen.try_recv()) keys.push_back(meet::is_key_frame(*unit));
    previews.push_back(f.client.own_screen_version);
  }
  ASSERT_EQ(keys.size(), 90u);
  EXPECT_EQ(f.client.screen_frames_sent, 90u);
  std::vector<std::size_t> key_at;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i]) key_at.push_back(i);
  // The first picture, then the one 4 s later (the encoder's own 2 s key interval aside).
  ASSERT_FALSE(key_at.empty());
  EXPECT_EQ(key_at.front(), 0u);
  // Searches for index 80 instead of comparing the whole list, since the encoder may add key
  // frames of its own in between.
  EXPECT_NE(std::find(key_at.begin(), key_at.end(), 80u), key_at.end());
  EXPECT_EQ(previews[0], 0u);  // one picture sent: odd, no preview
  EXPECT_EQ(previews[1], 1u);
  // The preview follows every even count of sent pictures, so 90 pictures give 45 versions.
  EXPECT_EQ(previews.back(), 45u);
}

TEST(PollMeeting, ReceivedPicturesAreDecodedPerParticipantAndForgottenWhenTheyLeave) {
  FakeEngine f;
  auto enc = encoder(320, 180, 30);
  for (int i = 0; i < 3; ++i) {
    auto frame = grey_frame(320, 180, 235);
    auto units = h264_encode_nv12(enc, frame.nv12.data(), frame.nv12.size());
    ASSERT_TRUE(units);
    for (auto& u : *units) {
      // The same unit goes out twice, as the camera of 5 and as the screen of 6, so its data must
      // not be moved away in this first send. Three pictures thus count as six incoming frames,
      // three for each kind of video.
      f.output.send(meet::VideoFrame{u.data, "H264", 5, false, u.keyframe});
      f.output.send(meet::VideoFrame{u.data, "H264", 6, true, u.keyframe});
    }
  }
  poll_meeting_at(f.client, f.t0);
  ASSERT_TRUE(settle_codec_work(f.client, 10s));
  EXPECT_EQ(f.client.video_frames_in, 6u);
  EXPECT_EQ(f.client.last_codec, "H264");
  ASSERT_TRUE(f.client.camera_video.pictures.contains(5));
  ASSERT_TRUE(f.client.screen_video.pictures.contains(6));
  EXPECT_EQ(f.client.camera_video.pictures.at(5)->width, 320u);
  EXPECT_EQ(f.client.camera_video.total_decoded, 3u);
  // Luma 235 is white in the usual video range and becomes a value near 255 in RGB. The limit of
  // 200 leaves room for coding and rounding losses.
  EXPECT_GT(f.client.camera_video.pictures.at(5)->rgba[0], 200);  // the bright picture arrived
  f.events.send(ev::Weg{5});
  f.events.send(ev::Weg{6});
  poll_meeting_at(f.client, f.t0);
  ASSERT_TRUE(settle_codec_work(f.client, 10s));
  EXPECT_TRUE(f.client.camera_video.pictures.empty());
  EXPECT_TRUE(f.client.screen_video.pictures.empty());
}

// Pictures still being decoded when their participant leaves: whatever the decoder finishes
// after the leave never shows, while the one who stays keeps theirs.
TEST(PollMeeting, APictureDecodedWhileItsParticipantLeavesDoesNotComeBack) {
  FakeEngine f;
  auto enc = encoder(640, 360, 30);
  for (int i = 0; i < 12; ++i) {
    auto frame = grey_frame(640, 360, static_cast<std::uint8_t>(100 + i * 10));
    auto units = h264_encode_nv12(enc, frame.nv12.data(), frame.nv12.size());
    ASSERT_TRUE(units);
    for (auto& u : *units) {
      f.output.send(meet::VideoFrame{u.data, "H264", 5, false, u.keyframe});
      // Participant 5 sends both kinds of video, so the leave has to reach the camera and the
      // screen decoding alike.
      f.output.send(meet::VideoFrame{u.data, "H264", 5, true, u.keyframe});
      f.output.send(meet::VideoFrame{u.data, "H264", 6, false, u.keyframe});
    }
  }
  poll_meeting_at(f.client, f.t0);  // the units go to the decoders
  f.events.send(ev::Weg{5});        // and the leave right behind them, decoding still under way
  poll_meeting_at(f.client, f.t0);
  ASSERT_TRUE(settle_codec_work(f.client, 10s));
  // The decoders' answer to the leave comes after their last picture.
  auto gone = [&] {
    return !f.client.camera_video.pictures.contains(5) && !f.client.screen_video.pictures.contains(5);
  };
  // Each poll collects what the decoders have finished, so waiting alone would change nothing. The
  // deadline turns a picture that never goes away into a failed check instead of an endless loop.
  for (auto until = std::chrono::steady_clock::now() + 5s; !gone() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    poll_meeting_at(f.client, f.t0);
  }
  // Twelve camera units each for 5 and 6 make 24. The leave does not cancel decoding already
  // queued, so late pictures really do arise and have to be discarded.
  EXPECT_EQ(f.client.camera_video.total_decoded, 24u) << "every unit was decoded";
  EXPECT_FALSE(f.client.camera_video.pictures.contains(5));
  EXPECT_FALSE(f.client.screen_video.pictures.contains(5));
  EXPECT_FALSE(f.client.camera_video.versions.contains(5));
  EXPECT_FALSE(f.client.screen_video.versions.contains(5));
  ASSERT_TRUE(f.client.camera_video.pictures.contains(6));
  EXPECT_EQ(f.client.camera_video.versions.at(6), 12u);
}

// ---- the sharer side of the sharp-region exchange ----

std::map<std::uint64_t, std::pair<CaptureRegion, MeetTime>> requests(std::vector<CaptureRegion> regions) {
  std::map<std::uint64_t, std::pair<CaptureRegion, MeetTime>> out;
  std::uint64_t peer = 10;
  // Each region gets its own peer from 10 upwards, as a map keeps one request per participant. The
  // time can stay at its default because `sharp_region_target` is given no current time to compare
  // it with.
  for (auto r : regions) out[peer++] = {r, MeetTime{}};
  return out;
}

TEST(SharpRegion, TargetOfTheRequests) {
  struct Case {
    std::vector<CaptureRegion> in;
    CaptureRegion want;
  };
  // The requests' bounding box is clamped to the picture, its longer side times 1.24 becomes a
  // square around the centre, and that square is shifted inside. For 0.3, 0.3, 0.2, 0.1 the side
  // is 0.248 and the centre 0.4, 0.35, giving 0.276, 0.226. At 0.9 the centre 0.95 would give
  // 0.888, moved back to 0.876 so it ends at 1.
  const Case cases[] = {
      {{}, {0, 0, 1, 1}},
      {{{0.3f, 0.3f, 0.2f, 0.1f}}, {0.276f, 0.226f, 0.248f, 0.248f}},
      {{{0.9f, 0.9f, 0.1f, 0.1f}}, {0.876f, 0.876f, 0.124f, 0.124f}},
      {{{0.0f, 0.0f, 0.3f, 0.3f}, {0.6f, 0.6f, 0.3f, 0.3f}}, {0, 0, 1, 1}},  // the union needs s > 0.92
      {{{0.3f, 0.3f, 0.001f, 0.2f}}, {0, 0, 1, 1}},                          // too thin: ignored
      {{{-0.5f, -0.5f, 0.6f, 0.6f}}, {0.0f, 0.0f, 0.124f, 0.124f}},         // clamped into the picture
  };
  for (const auto& c : cases) {
    auto got = sharp_region_target(requests(c.in));
    EXPECT_NEAR(got.x, c.want.x, 0.0005f);
    EXPECT_NEAR(got.y, c.want.y, 0.0005f);
    EXPECT_NEAR(got.w, c.want.w, 0.0005f);
    EXPECT_NEAR(got.h, c.want.h, 0.0005f);
  }
}

TEST(SharpRegion, SmallMovesAreIgnoredAndOldRequestsExpire) {
  FakeEngine f;
  f.client.screen.emplace(fake_screen(640, 360));
  f.client.screen_on = true;
  // Reading drains the engine's sent messages, so each call reports only region changes since the
  // previous one. Other message types are filtered out and lost.
  auto region_messages = [&] {
    std::vector<json> out;
    for (auto& m : f.sent())
      if (m["t"] == "region-on") out.push_back(m);
    return out;
  };
  // Writes the request straight into the client's map, past the event path, so that its time stamp
  // can be chosen freely. `w` serves as the height too.
  auto request = [&](float x, float y, float w, MeetTime at) {
    f.client.region_requests[5] = {CaptureRegion{x, y, w, w}, at};
    poll_meeting_at(f.client, at);
  };
  request(0.3f, 0.3f, 0.2f, f.t0);
  auto first = region_messages();
  ASSERT_EQ(first.size(), 1u);
  const CaptureRegion applied = f.client.crop;
  EXPECT_EQ(read_capture_region(*f.client.screen->region), applied);
  EXPECT_NEAR(first[0]["x"].get<double>(), applied.x, 1e-6);

  // Dividing by 1.24 cancels the margin added to the target, so its side grows by exactly 0.05,
  // from 0.248 to 0.298.
  request(0.33f, 0.3f, 0.2f + 0.05f / 1.24f, f.t0 + 1s);  // moved 0.03, grown 0.05: kept
  EXPECT_EQ(f.client.crop, applied);
  EXPECT_TRUE(region_messages().empty());

  // The target's x becomes 0.45 - 0.124 = 0.326, against 0.276 in force. The comparison is with
  // the crop actually applied, not with the target ignored a second earlier.
  request(0.35f, 0.3f, 0.2f, f.t0 + 2s);  // moved 0.05: applied
  EXPECT_NEAR(f.client.crop.x, applied.x + 0.05f, 1e-5);
  EXPECT_EQ(region_messages().size(), 1u);

  poll_meeting_at(f.client, f.t0 + 10s);  // the request is 8 s old: whole picture again
  EXPECT_TRUE(f.client.region_requests.empty());
  EXPECT_EQ(f.client.crop, (CaptureRegion{0, 0, 1, 1}));
  auto back = region_messages();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], (json{{"t", "region-on"}, {"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}}));

  // Without sharing the crop returns to the whole picture silently.
  request(0.3f, 0.3f, 0.2f, f.t0 + 11s);
  // The poll uses the same time as the request, so expiry cannot explain the reset. Only the end
  // of sharing can, although the request itself is still fresh.
  f.client.screen_on = false;
  poll_meeting_at(f.client, f.t0 + 11s);
  EXPECT_EQ(f.client.crop, (CaptureRegion{0, 0, 1, 1}));
}

}  // namespace
}  // namespace qx::test
