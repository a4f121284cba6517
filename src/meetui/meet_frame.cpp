// One frame of a joined meeting: client work, textures, the view, the screens, the actions.
#include "meetui/meet_window.h"
#include "meetui/paint.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "core/config.h"
#include "directory/app_links.h"
#include "directory/partner_ops.h"
#include "meetui/meeting_view.h"
#include "meetui/prejoin_screens.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/seams.h"

namespace qx::meetui {

namespace {

// Uploads `picture` into the cached texture: in place when the size is unchanged.
void upload(CachedTexture& entry, const SharedPicture& shared, std::uint64_t counter, const TextureOps& ops) {
  const DecodedPicture& picture = *shared;
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  if (entry.texture && entry.texture->width == picture.width && entry.texture->height == picture.height) {
    ops.update(entry.texture->handle, w, h, picture.rgba.data(), shared);
  } else {
    // A new MeetTexture is made instead of changing the old one, so a reference kept from an
    // earlier frame still describes the old size and handle.
    if (entry.texture) ops.destroy(entry.texture->handle);
    entry.texture = std::make_shared<MeetTexture>(MeetTexture{ops.create(w, h, picture.rgba.data()), picture.width,
                                                              picture.height});
  }
  entry.counter = counter;
}

// True when the buffer holds at least four bytes per pixel, so an upload cannot read past its end:
// 640 by 360 needs 921600 bytes. The cast comes before the multiplication so that the product is
// formed in size_t rather than in 32 bits.
bool usable(const SharedPicture& p) {
  return p && p->width > 0 && p->height > 0 &&
         p->rgba.size() >= static_cast<std::size_t>(p->width) * p->height * 4;
}

void send(MeetClient& c, meet::MeetCommand command) { (void)c.signal.commands.send(std::move(command)); }

}  // namespace

// Works in two passes: the first uploads pictures that are new or whose version moved, the second
// destroys textures whose id has left video.pictures. The result counts uploads only, not
// removals.
std::size_t refresh_picture_textures(std::map<std::uint64_t, CachedTexture>& cache, const IncomingVideo& video,
                                     const TextureOps& ops) {
  std::size_t uploads = 0;
  for (const auto& [id, picture] : video.pictures) {
    // An unusable picture is skipped, not removed: its id is still in the map, so the second pass
    // keeps the texture shown before.
    if (!usable(picture)) continue;
    const auto v = video.versions.find(id);
    const std::uint64_t counter = v == video.versions.end() ? 0 : v->second;
    auto it = cache.find(id);
    // Equality is tested, not order, so a counter that starts again at a lower value also leads to
    // an upload.
    if (it != cache.end() && it->second.texture && it->second.counter == counter) continue;
    upload(cache[id], picture, counter, ops);
    ++uploads;
  }
  for (auto it = cache.begin(); it != cache.end();) {
    if (video.pictures.count(it->first)) {
      ++it;
      continue;
    }
    // The handle is released before the entry is erased, as the entry is where the cache keeps it.
    if (it->second.texture) ops.destroy(it->second.texture->handle);
    it = cache.erase(it);
  }
  return uploads;
}

// Unlike the cache for participants, an unusable or null picture here destroys the texture at
// once. Callers rely on that to switch the own picture off. True is returned only when something
// was uploaded.
bool refresh_own_texture(std::optional<CachedTexture>& slot, const SharedPicture& picture, std::uint64_t version,
                         const TextureOps& ops) {
  if (!usable(picture)) {
    if (slot && slot->texture) ops.destroy(slot->texture->handle);
    slot.reset();
    return false;
  }
  if (slot && slot->texture && slot->counter == version) return false;
  if (!slot) slot.emplace();
  upload(*slot, picture, version, ops);
  return true;
}

// Somebody else's screen wins over the own one. With own id 7, the list 7, 9 gives 9, the list 7
// alone gives 7, and an empty list gives nothing.
std::optional<std::uint64_t> shown_sharer(const std::vector<SharerEntry>& sharers, std::uint64_t own_id) {
  for (const auto& e : sharers)
    if (e.id != own_id) return e.id;
  if (!sharers.empty()) return sharers.front().id;
  return std::nullopt;
}

std::string waiting_title(const std::string& server_title, const std::optional<MeetingInfo>& opened) {
  // Trimming only decides whether the server's title counts as blank; a title that does not is
  // returned with its outer spaces intact.
  if (!trim_blank(server_title).empty()) return server_title;
  return opened ? trim_blank(opened->titel) : std::string();
}

std::optional<RegionRequestOut> region_request_due(const MeetUiState& ui, std::uint64_t shown,
                                                   const std::optional<RegionRequestOut>& last,
                                                   Clock::time_point repeat_at, Clock::time_point now) {
  // Without a wanted zoom the whole screen is requested, so zooming out also produces a request
  // that replaces the earlier cut-out.
  const bool zoomed = ui.sharp_wanted && ui.zoom > 1.001f;
  const FracRect r = zoomed ? ui.zoom_view : FracRect{0, 0, 1, 1};
  // Small movements are held back: if the last request had x at 0.20, a view at 0.23 is not due,
  // while one at 0.25 is. A different sharer or the passing of repeat_at makes a request due even
  // when the region stands still.
  const bool due = !last || last->peer != shown || std::max(std::fabs(r.x - last->x), std::fabs(r.y - last->y)) > 0.04f ||
                   std::fabs(r.w - last->w) > 0.06f || now >= repeat_at;
  if (!due) return std::nullopt;
  return RegionRequestOut{shown, r.x, r.y, r.w, r.h};
}

// Builds everything the view shows from one snapshot of the meeting state plus the client's own
// fields, so names, host marks and ids agree within a frame. The own tile comes first, then the
// others in snapshot order. It is not free of side effects: seen_chat is moved forward while the
// chat tab is open.
MeetView build_meet_view(const MeetWindowState& s, const MeetClient& c, const meet::Zustand& z,
                         const meet::RtcStats& stats, std::uint64_t& seen_chat) {
  MeetView v;
  v.room_id = z.raum.empty() ? c.room : z.raum;
  v.title = z.titel;
  if (v.title.empty() && s.meet_pending) v.title = s.meet_pending->titel;
  v.path_text = meet_standing(meet_facts_of(c, z.verbunden, stats.connected, MeetClock::now())).text;
  // The sum is formed in 64 bits so that two large rates cannot wrap.
  const std::uint64_t kbit = std::uint64_t{c.kbit_out} + c.kbit_in;
  if (kbit > 0) v.bitrate_text = fmt::format("{} kbit/s", kbit);
  MeetTile self;
  self.name = trim_blank(s.meet_display_name);
  if (self.name.empty()) self.name = load_device_name();
  self.id = z.ich;
  self.mic_off = c.mic_muted;
  self.camera_off = !c.camera_on;
  self.hand_up = c.hand_up;
  // Zero stands for no host here. Without the first test, an own id that is still 0 would match it
  // and show the user as host.
  self.is_host = z.gastgeber != 0 && z.gastgeber == z.ich;
  self.is_self = true;
  self.speaking = !c.mic_muted && c.mic_level > 0.06f;
  v.tiles.push_back(std::move(self));
  for (const auto& p : z.leute) {
    MeetTile t;
    t.name = p.name;
    t.qxid = p.qxid;
    t.id = p.id;
    t.mic_off = p.ton_aus;
    t.camera_off = p.bild_aus;
    t.hand_up = p.hand;
    t.is_host = z.gastgeber != 0 && z.gastgeber == p.id;
    // A known active speaker decides for every participant, so at most that one is marked; the
    // measured levels count only while none is known.
    if (c.active_speaker) t.speaking = *c.active_speaker == p.id;
    else if (auto l = c.levels.find(p.id); l != c.levels.end()) t.speaking = l->second > 0.06f;
    v.tiles.push_back(std::move(t));
  }
  for (const auto& w : z.wartende) v.waiting.push_back(WaitingEntry{w.first, w.second});
  // Names from the snapshot (no further lock per line).
  auto name_of = [&](std::uint64_t id) -> std::string {
    if (id == z.ich) return "Du";
    for (const auto& p : z.leute)
      if (p.id == id) return p.name;
    if (auto seen = chat_sender_name(c, id)) return *seen;
    return fmt::format("#{}", id);
  };
  for (const auto& [from, text] : c.chat_log)
    v.chat.push_back(MeetChatLine{from != 0 ? name_of(from) : std::string(), text, from, from == z.ich});
  // Counted from every line received, not from the log, which stops growing at its bound.
  const std::uint64_t n = c.chat_received;
  if (s.ui.side_open && s.ui.side_tab == SideTab::Chat) {
    seen_chat = n;
    v.unread_chat = 0;
  } else {
    // With 12 lines received and 9 seen, 3 are unread. The comparison comes first because the
    // unsigned difference would wrap if seen_chat were ahead; the upper bound makes the narrowing
    // to 32 bits lossless.
    v.unread_chat = static_cast<std::uint32_t>(n > seen_chat ? std::min<std::uint64_t>(n - seen_chat, 0xffffffffu) : 0);
  }
  v.info_lines = c.status_log;
  for (const std::string* line : {&c.status, &c.camera_status, &c.screen_status})
    if (!line->empty()) v.info_lines.push_back(*line);
  v.info_lines.push_back(fmt::format("Ton: {} raus / {} rein · Bild: {} raus / {} rein", stats.audio_frames_out,
                                     stats.audio_frames_in, stats.camera_frames_out, stats.video_frames_in));
  if (c.screen_on) v.info_lines.push_back(fmt::format("Bildschirm geteilt: {} Bilder gesendet", c.screen_frames_sent));
  v.info_lines.push_back(fmt::format("Meine Nummer: {}", c.qxid));
  // Sharers are listed by their cached textures, so one appears only once a picture of that screen
  // has been uploaded. The textures therefore have to be refreshed before the view is built.
  for (const auto& [id, t] : s.textures.screens) v.sharers.push_back(SharerEntry{id, name_of(id)});
  if (c.screen_on && s.textures.own_screen) v.sharers.push_back(SharerEntry{z.ich, "Du"});
  const std::optional<std::uint64_t> shown = shown_sharer(v.sharers, z.ich);
  // For the own screen the sharp region is the client's current crop and no answer is needed. For
  // another's screen, the region and the ability to send it come from what that sharer announced.
  if (shown && *shown == z.ich) {
    v.sharp_region = FracRect{c.crop.x, c.crop.y, c.crop.w, c.crop.h};
    v.sharp_capable = true;
  } else if (shown) {
    if (auto p = c.pointers.find(*shown); p != c.pointers.end()) v.pointer = Point2{p->second.first, p->second.second};
    if (auto r = c.announced_regions.find(*shown); r != c.announced_regions.end())
      v.sharp_region = FracRect{r->second.x, r->second.y, r->second.w, r->second.h};
    // A sharer that has not answered yet counts as able until its answer is overdue.
    const bool asked = c.last_region_request && c.last_region_request->peer == *shown &&
                       MeetClock::now() - c.region_first_at < kSharpAnswerWait;
    v.sharp_capable = c.sharp_sharers.count(*shown) > 0 || asked;
  }
  for (std::uint64_t id : c.typing) v.typing.push_back(name_of(id));
  if (z.im_warteraum && !c.status.empty()) v.waiting_text = c.status;
  v.cameras = s.lists.cameras;
  v.microphones = s.lists.microphones;
  v.speakers = s.lists.speakers;
  v.camera_index = s.camera_index;
  v.microphone_index = s.microphone_index;
  v.speaker_index = s.speaker_index;
  v.monitors = s.meet_monitors;
  if (c.camera) v.camera_info = c.camera->description;
  if (c.audio) {
    v.running_microphone = c.audio->mic_name;
    v.running_speaker = c.audio->speaker_name;
  }
  v.path_kind = stats.connected ? 1 : 2;
  v.e2e = false;
  v.is_host = z.gastgeber != 0 && z.gastgeber == z.ich;
  v.lobby_on = z.warteraum_an;
  v.mic_muted = c.mic_muted;
  v.camera_on = c.camera_on;
  v.screen_on = c.screen_on;
  v.hand_up = c.hand_up;
  v.remote_allowed = c.remote_allowed;
  v.in_waiting_room = z.im_warteraum;
  return v;
}

namespace {

struct MeetFrameData {
  meet::Zustand z;
  MeetView view;
  MeetTextures textures;
};

// Steps 1 to 7 of a frame, also run by the polls between frames: the client's work, the
// delayed camera start, the snapshots, the textures and the view. Nothing once the meeting
// is over and the pre-join screen is back.
std::optional<MeetFrameData> meeting_update(MeetWindowState& s, MeetClient& c, Clock::time_point now) {
  // The client's sound and events keep their pace whether or not the window draws.
  request_poll_after(std::chrono::milliseconds(16));
  // 1-2. Client work and the delayed camera start.
  poll_meeting(c);
  keep_recent_chat(c.chat_log);
  // A meeting that refused us, ended, or lost its server is over: everything is released
  // and the pre-join screen says why, with what the user chose kept.
  if (const MeetStanding standing = meet_standing(meet_facts(c, now)); standing.phase == MeetPhase::Over) {
    // Leaving tears down the meeting's state, so the function returns at once without touching the
    // client again, and its callers stop on the empty result.
    leave_after_meeting(s, standing.text);
    return std::nullopt;
  }
  // The exchange empties the failure text, so each failure raises its toast once instead of on
  // every poll.
  if (!c.screen_failure.empty()) s.toast = {std::exchange(c.screen_failure, {}), now};
  if (s.camera_start_at && now >= *s.camera_start_at) {
    // The start time is cleared before the camera is switched on, so the delayed start happens
    // once only.
    s.camera_start_at.reset();
    set_camera(c, true);
  }
  // 3-5. Snapshots.
  MeetFrameData d;
  d.z = meet::zustand_snapshot(c.signal.zustand);
  const meet::Zustand& z = d.z;
  const meet::RtcStats stats = c.rtc ? rtc_stats_snapshot(c.rtc->stats) : meet::RtcStats{};
  // 6. Textures: only pictures whose counter moved are uploaded; leavers lose theirs.
  refresh_own_texture(s.textures.own_camera, c.own_camera, c.own_camera_version, s.texture_ops);
  // The two refreshes below are added rather than joined with a logical or, which would skip the
  // screens whenever a camera picture had been uploaded.
  const auto taken = Clock::now();
  // Statistics (QX_UI_STATS): the time from here to the screen of a participant's picture.
  if (refresh_picture_textures(s.textures.cameras, c.camera_video, s.texture_ops) +
          refresh_picture_textures(s.textures.screens, c.screen_video, s.texture_ops) >
      0)
    note_picture(taken, taken, taken);
  // While nothing is being shared an empty picture is passed, which makes refresh_own_texture
  // destroy the texture of the last share.
  refresh_own_texture(s.textures.own_screen, c.screen_on ? c.own_screen : SharedPicture(), c.own_screen_version,
                      s.texture_ops);
  // 7. The view and this frame's textures.
  d.view = build_meet_view(s, c, z, stats, s.seen_chat);
  MeetTextures& textures = d.textures;
  if (s.textures.own_camera) textures.own_camera = s.textures.own_camera->texture;
  // The own camera is also filed under the own id, where its tile looks like any other
  // participant's. This waits until the id is known, as 0 would create an entry for nobody.
  if (s.textures.own_camera && z.ich != 0) textures.cameras[z.ich] = s.textures.own_camera->texture;
  for (const auto& [id, t] : s.textures.cameras) textures.cameras[id] = t.texture;
  if (s.textures.own_screen) textures.screens[z.ich] = s.textures.own_screen->texture;
  for (const auto& [id, t] : s.textures.screens) textures.screens[id] = t.texture;
  return d;
}

// Step 11: the viewer's request for the shown screen's sharp part, when one is due.
void region_request_step(MeetWindowState& s, MeetClient& c, const MeetView& view, std::uint64_t own_id,
                         Clock::time_point now) {
  const std::optional<std::uint64_t> shown = shown_sharer(view.sharers, own_id);
  if (!shown) return;
  auto request = region_request_due(s.ui, *shown, c.last_region_request, c.region_repeat_at, now);
  if (!request) return;
  // Even an unchanged region is requested again after three seconds, as long as the screen stays
  // shown.
  c.region_repeat_at = now + std::chrono::seconds(3);
  // The waiting time for an answer starts with the first request to a sharer. Repeats to the same
  // sharer leave it alone, otherwise each would extend the wait and build_meet_view would count a
  // silent sharer as able for good.
  if (!c.last_region_request || c.last_region_request->peer != request->peer) c.region_first_at = now;
  c.last_region_request = request;
  auto num = [](float f) -> nlohmann::json {
    // JSON has no number for infinity or NaN, so such a value is sent as null.
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
  };
  send(c, meet::Raw{nlohmann::json{{"t", "region-req"}, {"to", *shown}, {"x", num(request->x)},
                                   {"y", num(request->y)}, {"w", num(request->w)}, {"h", num(request->h)}}});
}

// The drawn form of a view: the level meter moves in steps of half a percent.
float meter_step(float level) {
  // NaN has to be caught before the clamp, which would let it through. As an example, 0.503
  // becomes 100.6 steps, is rounded to 101 and returned as 0.505, so tiny changes in sound do not
  // make the drawn form differ.
  if (!std::isfinite(level)) return 0;
  return std::round(std::clamp(level, 0.0f, 1.0f) * 200.0f) / 200.0f;
}

void add_texture(std::vector<TextureKey>& keys, std::uint8_t kind, std::uint64_t id, const MeetTextureRef& t) {
  // The kind keeps apart textures that share an id: 0 is the own camera, 1 a camera, 2 a screen.
  // Handle and size are part of the key, so a replaced texture counts as a change, while new
  // pixels uploaded into the same one do not.
  if (t) keys.push_back(TextureKey{id, kind, t->handle, t->width, t->height});
}

}  // namespace

// Reduces a frame to what can be compared. The frame stores the result in s.drawn and
// poll_meet_window builds another to see whether the window would look different, so anything left
// in here that changes constantly would cause constant redrawing.
MeetDrawn drawn_meeting(MeetView view, const MeetUiState& ui, const MeetTextures& textures) {
  MeetDrawn d;
  // The statistics line changes with every sound frame; only the open Info tab shows it.
  if (!(ui.side_open && ui.side_tab == SideTab::Info)) view.info_lines.clear();
  d.view = std::move(view);
  add_texture(d.textures, 0, 0, textures.own_camera);
  for (const auto& [id, t] : textures.cameras) add_texture(d.textures, 1, id, t);
  for (const auto& [id, t] : textures.screens) add_texture(d.textures, 2, id, t);
  return d;
}

MeetDrawn drawn_prejoin(PrejoinView view, const MeetTextureRef& own_camera) {
  MeetDrawn d;
  view.level = meter_step(view.level);
  d.prejoin = std::move(view);
  add_texture(d.textures, 0, 0, own_camera);
  return d;
}

// Does the work due between frames and returns true when the window needs drawing again. It leaves
// s.drawn alone, so a difference is reported on every poll until a frame has really been drawn.
bool poll_meet_window(App& app) {
  if (!app.meet) return false;
  MeetWindowState& s = *app.meet;
  bool changed = take_device_lists(s);
  if (!s.meet_pending || s.meet_pending->id.empty()) return changed;
  // A toast fades out frame by frame: its frames are asked for as it is drawn.
  if (s.client) {
    MeetClient& c = *s.client;
    const auto now = Clock::now();
    std::optional<MeetFrameData> d = meeting_update(s, c, now);
    // The meeting ended during the update and the screen changes as a whole, so there is nothing
    // to compare.
    if (!d) return true;
    region_request_step(s, c, d->view, d->z.ich, now);
    // The view is moved away here, which is why the region request, which reads it, comes first.
    return changed || s.drawn != drawn_meeting(std::move(d->view), s.ui, d->textures);
  }
  prejoin_update(s);
  // A join that has been asked for calls for a frame even if the pre-join screen looks the same.
  if (s.join_requested) return true;
  const MeetTextureRef own = s.textures.own_camera ? s.textures.own_camera->texture : nullptr;
  return changed || s.drawn != drawn_prejoin(prejoin_view(s, *s.meet_pending), own);
}

namespace {

// Step 8: the waiting room while the host has not let us in; true while it shows.
bool waiting_room_step(MeetWindowState& s, FrameContext& ctx, const MeetView& view) {
  if (!view.in_waiting_room) return false;
  // Leaving may happen inside this call, and true is still returned: the caller then ends the
  // frame without using its client reference again.
  if (waiting_screen(ctx, waiting_title(view.title, s.meet_pending), view.waiting_text)) {
    leave_and_drop(s);
    s.meet_joined = false;
    s.camera_start_at.reset();
  }
  return true;
}

// Step 10: the picture-in-picture window, a native window of its own or, where none opens,
// one inside the meeting window; its actions join the frame's.
void pip_window_step(MeetWindowState& s, FrameContext& ctx, const MeetView& view, const MeetTextures& textures,
                     std::vector<MeetAction>& actions) {
  if (!s.ui.pip_open) return;
  // The view works on a local copy of the setting, and both window variants write to it; it is
  // stored once after either has run.
  bool show_self = s.ui.pip_show_self;
  bool closed = false;
  WindowSpec spec;
  spec.title = "Meeting";
  spec.width = 260;
  spec.height = 330;
  spec.picture_tiles = true;
  std::vector<MeetAction> pip_actions;
  // The lambda refers to locals of this function and its actions are read right afterwards, so it
  // has to run before show_window returns.
  auto content = [&](FrameContext& f) {
    pip_actions = pip_view(f, view, textures, show_self);
    if (f.close_requested()) closed = true;
  };
  if (!show_window("meet_pip", spec, content)) {
    ImGui::SetNextWindowSize(v2(260, 330), ImGuiCond_FirstUseEver);
    bool open = true;
    if (ImGui::Begin("Meeting###meet_pip_embedded", &open)) {
      capture_scope_begin();
      pip_actions = pip_view(ctx, view, textures, show_self);
    }
    // ImGui wants End after every Begin, also when Begin returned false for a collapsed window.
    ImGui::End();
    if (!open) closed = true;
  }
  s.ui.pip_show_self = show_self;
  actions.insert(actions.end(), pip_actions.begin(), pip_actions.end());
  if (closed) s.ui.pip_open = false;
}

// What the frame's actions leave to be done once all of them ran.
struct ActionEffects {
  std::optional<std::string> share_text;
  std::optional<ControlPeer> control;
  bool leave = false;
  bool ended_for_all = false;
};

// Step 12: one action of the frame carried out on the client.
void apply_meet_action(MeetWindowState& s, MeetClient& c, const MeetingInfo& meeting, MeetAction& action,
                       ActionEffects& fx) {
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, MuteMic>) {
          c.mic_muted = a.muted;
          // The mute state lives in several places: the client's field for the view, a flag each
          // for the connection and the sound device if they exist, and the message that tells the
          // others.
          if (c.rtc) c.rtc->muted->store(a.muted);
          if (c.audio) c.audio->muted->store(a.muted);
          send(c, meet::SetMute{"audio", a.muted});
        } else if constexpr (std::is_same_v<A, CameraOn>) {
          set_camera(c, a.on);
        } else if constexpr (std::is_same_v<A, ShareScreen>) {
          if (auto t = try_share_screen(c, a.on, 0)) fx.share_text = *t;
        } else if constexpr (std::is_same_v<A, RaiseHand>) {
          c.hand_up = a.up;
          send(c, meet::SetHand{a.up});
        } else if constexpr (std::is_same_v<A, AllowControl>) {
          set_remote_control(c, a.allowed);
        } else if constexpr (std::is_same_v<A, LeaveMeeting>) {
          // Only noted here, because later actions of the same frame still need the client.
          fx.leave = true;
        } else if constexpr (std::is_same_v<A, EndForAll>) {
          send(c, meet::HostAction{"end", std::nullopt});
          fx.leave = true;
          fx.ended_for_all = true;
        } else if constexpr (std::is_same_v<A, MuteAll>) {
          send(c, meet::HostAction{"mute-all", std::nullopt});
        } else if constexpr (std::is_same_v<A, SendMessage>) {
          // The text is parked in chat_out and cleared only after a non-blank message has been
          // handed on. What is sent and logged is the trimmed form.
          c.chat_out = a.text;
          const std::string t = trim_blank(a.text);
          if (!t.empty()) {
            send(c, meet::SendChat{t});
            add_chat_line(c, meet::zustand_snapshot(c.signal.zustand).ich, t);
            c.chat_out.clear();
          }
        } else if constexpr (std::is_same_v<A, TypingOn>) {
          // The frame's typing state below decides what the others are told.
        } else if constexpr (std::is_same_v<A, AdmitPeer>) {
          send(c, meet::LobbyAction{"admit", a.id});
        } else if constexpr (std::is_same_v<A, DenyPeer>) {
          send(c, meet::LobbyAction{"deny", a.id});
        } else if constexpr (std::is_same_v<A, AdmitAll>) {
          send(c, meet::LobbyAction{"admit-all", std::nullopt});
        } else if constexpr (std::is_same_v<A, WaitingRoomOn>) {
          send(c, meet::LobbyAction{a.on ? "on" : "off", std::nullopt});
        } else if constexpr (std::is_same_v<A, MutePeer>) {
          send(c, meet::HostAction{"mute", a.id});
        } else if constexpr (std::is_same_v<A, RemovePeer>) {
          send(c, meet::HostAction{"kick", a.id});
        } else if constexpr (std::is_same_v<A, ControlPeer>) {
          fx.control = a;
        } else if constexpr (std::is_same_v<A, CopyInvitation>) {
          set_clipboard_text(meeting_invitation_text(meeting));
          s.toast = {std::string(ui_text("meet.toast_copied")), Clock::now()};
        } else if constexpr (std::is_same_v<A, PickCamera>) {
          s.camera_index = a.index;
          const auto wanted = device_name_for(s.lists.cameras, a.index);
          // Picking the camera already chosen does not interrupt it. A real change switches a
          // running camera off and on so that it opens with the new choice; with the camera off,
          // the choice is just stored.
          if (wanted != c.camera_choice) {
            c.camera_choice = wanted;
            if (c.camera_on) {
              set_camera(c, false);
              set_camera(c, true);
            }
          }
        } else if constexpr (std::is_same_v<A, PickMicrophone>) {
          s.microphone_index = a.index;
          // The restart takes both devices, so the one not being changed is looked up again from
          // its stored index.
          restart_meet_audio(c, device_name_for(s.lists.microphones, a.index), device_name_for(s.lists.speakers, s.speaker_index));
        } else if constexpr (std::is_same_v<A, PickSpeaker>) {
          s.speaker_index = a.index;
          restart_meet_audio(c, device_name_for(s.lists.microphones, s.microphone_index), device_name_for(s.lists.speakers, a.index));
        } else if constexpr (std::is_same_v<A, RescanDevices>) {
          s.device_lists_taken = false;
          // The slot is emptied before the thread starts, as doing it later could wipe out a
          // finished scan. The thread captures the slot itself and not the window state, and wakes
          // the event loop when its result is there.
          s.device_lists_slot->set(std::nullopt);
          s.workers.emplace_back([slot = s.device_lists_slot] {
            scan_devices_job(slot);
            wake_event_loop();
          });
        } else if constexpr (std::is_same_v<A, ShareMonitor>) {
          if (auto t = try_share_screen(c, true, a.index)) fx.share_text = *t;
        }
      },
      action);
}

}  // namespace

void meet_window_ui(App& app, FrameContext& ctx, const MeetingInfo& meeting) {
  MeetWindowState& s = meet_state(app);
  if (!s.client) return;
  MeetClient& c = *s.client;
  const auto now = Clock::now();
  const std::optional<MeetFrameData> d = meeting_update(s, c, now);
  if (!d) {
    // The pre-join screen is back, but this frame has drawn nothing of it, so another one is
    // requested almost at once.
    ctx.request_redraw_after(std::chrono::milliseconds(1));
    return;
  }
  const meet::Zustand& z = d->z;
  const MeetView& view = d->view;
  const MeetTextures& textures = d->textures;
  // Recorded before the waiting room can end the frame, so that both screens have a state to
  // compare with. The view is copied, as it is still needed below.
  s.drawn = drawn_meeting(view, s.ui, textures);
  // 8. Waiting room.
  if (waiting_room_step(s, ctx, view)) return;
  // 9-10. The meeting view and the picture-in-picture window.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  std::vector<MeetAction> actions =
      meeting_view(MeetScreen{vp->WorkPos.x, vp->WorkPos.y, vp->WorkSize.x, vp->WorkSize.y}, view, s.ui, textures);
  pip_window_step(s, ctx, view, textures, actions);
  // 11. Region request for the shown screen.
  region_request_step(s, c, view, z.ich, now);
  // 12. Actions, then the deferred effects.
  ActionEffects fx;
  for (auto& action : actions) {
    // The reference c points into s.client, so the client's presence is tested before each action.
    if (!s.client) break;
    apply_meet_action(s, c, meeting, action, fx);
  }
  if (s.client) {
    if (auto typing = typing_due(s.typing, s.ui.chat_input, now)) send(c, meet::SetTyping{*typing});
  }
  if (fx.share_text) s.toast = {*fx.share_text, Clock::now()};
  if (fx.control) {
    s.toast = {fmt::format("Steuere {}", fx.control->name), Clock::now()};
    seam::control_from_meeting(app, fx.control->qxid);
  }
  // Leaving closes the window: camera, microphone and capture go at once, and nothing runs
  // on while the window would sit idle.
  if (fx.ended_for_all) {
    // The Meet page offers the meeting no more and fetches the list again without it.
    meeting_ended(s.list, meeting.id, app.meet_room_input, app.meet_password_input);
    // Only the message about the created meeting is removed; any other status text stays.
    if (app.status_line == ui_text("meet.created")) app.status_line.clear();
    s.meetings_requested = false;
  }
  // This comes last because it closes the window; s and c are not used after it.
  if (fx.leave) seam::end_meeting(app);
}

void leave_after_meeting(MeetWindowState& s, std::string notice) {
  leave_and_drop(s);
  // The handle is destroyed explicitly, since the reset below drops the record that names it.
  if (s.textures.own_camera && s.textures.own_camera->texture) s.texture_ops.destroy(s.textures.own_camera->texture->handle);
  s.textures.own_camera.reset();
  s.meet_joined = false;
  s.ui = reset_ui_state();
  s.typing = TypingSender{};
  s.camera_start_at.reset();
  s.join_notice = std::move(notice);
  // Not the user's choice: the camera comes back only when the user joins again.
  s.camera_held = true;
}

// Returns true when the others should be told that the user is typing, false when that has ended,
// and nothing when there is no news. The first letter gives true, more letters within TYPING_RENEW
// give nothing, and emptying the field gives false at once.
std::optional<bool> typing_due(TypingSender& t, std::string_view input, Clock::time_point now) {
  const std::string trimmed = trim_blank(input);
  // Trimmed texts are compared, so adding blanks at the end neither counts as typing nor extends
  // the idle time.
  if (trimmed != t.input) {
    t.input = trimmed;
    t.changed = now;
    if (!trimmed.empty() && (!t.told || now - t.told_at >= TYPING_RENEW)) {
      t.told = true;
      t.told_at = now;
      return true;
    }
  }
  // The end is reported only if a start was, and clearing told keeps it from being repeated. Text
  // left untouched for TYPING_IDLE ends it as well; the next change then reports a new start
  // without waiting for TYPING_RENEW.
  if (t.told && (trimmed.empty() || now - t.changed >= TYPING_IDLE)) {
    t.told = false;
    return false;
  }
  return std::nullopt;
}

}  // namespace qx::meetui
