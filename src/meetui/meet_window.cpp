// The Meet page, the meeting window's start and end, and its pre-join frames.
#include "meetui/meet_window.h"
#include "meetui/paint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/config.h"
#include "directory/service_http.h"
#include "media/audio.h"
#include "media/capture.h"
#include "media/pixel_convert.h"
#include "meetui/meet_widgets.h"
#include "meetui/prejoin_screens.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/window/fonts.h"

namespace qx::meetui {

namespace {

// Allows at most 12.5 preview pictures a second.
constexpr auto PREVIEW_PERIOD = std::chrono::milliseconds(80);
// Wait between a successful join and the camera start; prejoin_frame turns it into
// camera_start_at.
constexpr auto CAMERA_DELAY = std::chrono::milliseconds(600);

// Destroys the window's texture at once, even if other references to the MeetTexture remain, so a
// reference kept beyond this call must not be drawn. An empty slot or a missing destroy function
// is fine.
void release_texture(std::optional<CachedTexture>& slot, const TextureOps& ops) {
  if (slot && slot->texture && ops.destroy) ops.destroy(slot->texture->handle);
  slot.reset();
}

// Empties the pre-join preview: camera stopped, engine released, picture gone.
void empty_preview(MeetWindowState& s) {
  // Also resets the wanted flags and the microphone name. prejoin_update acts on changes to these,
  // so a later pre-join frame, for example after a failed join, sees a difference and starts the
  // preview again. The status text stays; end_meeting clears it.
  MeetPreview& p = s.preview;
  give_up_start(p.camera_start, p.reaper);
  let_go(p.camera, p.reaper);
  // Only lets go of this side's slot. A worker still starting an engine holds its own reference,
  // finishes into it, and the unread result goes with the last reference.
  p.engine_start.reset();
  p.engine.reset();
  p.camera_wanted = false;
  p.mic_wanted = false;
  p.mic_name.reset();
  p.picture.reset();
  p.level = 0;
  ++p.version;
}

void start_engine(MeetWindowState& s, std::optional<std::string> mic) {
  // Each start gets a new slot. If the microphone changes while an earlier start is still running,
  // that worker fills a slot nobody reads any more, so a late engine for the old device cannot
  // replace the new one.
  auto slot = std::make_shared<EngineSlot>();
  s.preview.engine_start = slot;
  // The worker captures the slot and the name but not the state, so it touches nothing that
  // belongs to the UI thread.
  s.workers.emplace_back([slot, mic = std::move(mic)] {
    auto engine = start_audio_engine(mic, std::nullopt);
    // The result has to be in the slot before the event loop is woken, or the woken poll could
    // find it empty.
    slot->set(std::move(engine));
    wake_event_loop();
  });
}

void start_scan(MeetWindowState& s) {
  // The scan fills the shared slot; take_device_lists picks the result up on the UI thread.
  s.workers.emplace_back([slot = s.device_lists_slot] {
    scan_devices_job(slot);
    wake_event_loop();
  });
}

void draw_toast(MeetWindowState& s, FrameContext& ctx) {
  if (!s.toast) return;
  float age = std::chrono::duration<float>(Clock::now() - s.toast->second).count();
  // Covers a negative age and NaN alike, so the toast starts at full strength.
  if (!(age > 0)) age = 0;
  if (age > 2.4f) {
    s.toast.reset();
    return;
  }
  // Full for 1.8 s, then a linear fade over 0.6 s: at an age of 2.1 s alpha is 0.5. Past 2.4 s the
  // toast was dropped above.
  const float alpha = age <= 1.8f ? 1.0f : std::clamp((2.4f - age) / 0.6f, 0.0f, 1.0f);
  const MeetPalette pal = make_palette(current_theme());
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot (0.5, 1) puts the window's bottom centre on this point, so the toast stays centred
  // whatever its width, 90 px above the lower edge.
  ImGui::SetNextWindowPos(v2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y - 90),
                          ImGuiCond_Always, v2(0.5f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, f4(scale(pal.theme[6], alpha)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v2(16, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  if (ImGui::Begin("##meet_toast", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing)) {
    capture_scope_begin();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Background and text are scaled by the same alpha; as the colours are premultiplied, both
    // fade together.
    draw_text(ImGui::GetWindowDrawList(), font_for(FontFamily::Ui, 13), 13, p.x, p.y, col(scale(pal.theme[7], alpha)),
              s.toast->first);
    ImGui::Dummy(v2(text_width(13, s.toast->first), 16));
  }
  // ImGui wants End even when Begin returned false, so it stands outside the block, as do the
  // pops.
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  // Keeps frames coming while nobody moves the mouse; without it the fade would stall and the
  // toast would stay on the screen.
  ctx.request_redraw_after(std::chrono::milliseconds(50));
}

}  // namespace

// Steps 1 to 5 of a pre-join frame, also run by the polls between frames: the preview
// camera and microphone, the level and the own picture's texture.
void prejoin_update(MeetWindowState& s) {
  // Works on changes: it compares what is wanted now with what was wanted at the last call and
  // only then starts or stops a device. A device that failed is therefore not retried on each
  // call, but after the user switches it off and on or, for the microphone, picks another one.
  MeetPreview& p = s.preview;
  const auto now = Clock::now();
  // 1. Camera preview; opened in the background, taken over once it answers.
  const bool cam_wanted = !s.camera_off_at_join && !s.camera_held;
  if (cam_wanted != p.camera_wanted) {
    p.camera_wanted = cam_wanted;
    if (!cam_wanted) {
      // Both are needed, as the camera may still be opening or already be running.
      give_up_start(p.camera_start, p.reaper);
      let_go(p.camera, p.reaper);
      // Without a picture, step 5 below releases the texture in this same call.
      p.picture.reset();
      ++p.version;
    } else if (!p.camera && !p.camera_start) {
      p.camera_start = begin_camera(std::nullopt);
    }
  }
  if (p.camera_start) {
    // The answer is a local value by now, so it stays usable after the start is given up on the
    // next line.
    if (auto answer = p.camera_start->poll()) {
      give_up_start(p.camera_start, p.reaper);  // a start that timed out may still be opening
      if (*answer) {
        p.status = fmt::format("Kamera: {}", (*answer)->description);
        p.camera = std::move(**answer);
      } else {
        p.status = fmt::format("Keine Kamera: {}", answer->error());
      }
    } else {
      // Still opening: look again in 50 ms, as no input may come to cause a frame.
      request_poll_after(std::chrono::milliseconds(50));
    }
  }
  // 2. Microphone preview; the engine starts on a worker.
  const std::optional<std::string> mic = device_name_for(s.lists.microphones, s.microphone_index);
  const bool mic_wanted = !s.join_muted;
  if (mic_wanted != p.mic_wanted || mic != p.mic_name) {
    // Has to be worked out before mic_name is overwritten below.
    const bool same_name = mic == p.mic_name;
    p.mic_wanted = mic_wanted;
    p.mic_name = mic;
    if (!mic_wanted) {
      p.engine_start.reset();
      p.engine.reset();
      p.level = 0;
    } else if (!(same_name && (p.engine || p.engine_start))) {
      // The old engine goes before the worker starts the next one, so the preview does not hold
      // two microphones from here on.
      p.engine.reset();
      start_engine(s, mic);
    }
  }
  if (p.engine_start) {
    // take yields nothing until the worker has set its result. The slot is dropped afterwards, for
    // success and failure alike.
    if (auto result = p.engine_start->take()) {
      p.engine_start.reset();
      if (*result) p.engine = std::move(**result);
      else p.status = fmt::format("Kein Mikrofon: {}", result->error());
    }
  }
  // 3. Level: one peak per frame (or poll).
  if (p.engine) {
    float peak = 0;
    // Drains all waiting frames, so the queue does not grow and the peak covers the whole time
    // since the last call. The cast to float comes before fabs, as -32768 has no positive
    // counterpart in 16 bits; it gives exactly 1.0.
    while (auto frame = p.engine->frames.try_recv())
      for (std::int16_t v : *frame) peak = std::max(peak, std::fabs(static_cast<float>(v)) / 32768.0f);
    // Smooths the meter: with a steady peak of 1.0 the level goes 0.3, 0.51, 0.657. With no new
    // sound it falls to 70 % per call, so its speed depends on how often this runs.
    p.level = p.level * 0.7f + peak * 0.3f;
    request_poll_after(std::chrono::milliseconds(40));
  }
  // 4. Camera picture, at most every 80 ms.
  if (now >= p.next_frame && p.camera) {
    if (auto frame = take_slot(*p.camera->frame)) {
      // Moved on only when a frame was there; an empty slot is looked at again on the next call,
      // not 80 ms later.
      p.next_frame = now + PREVIEW_PERIOD;
      std::vector<std::uint8_t> rgba;
      if (nv12_to_rgba(frame->nv12.data(), frame->nv12.size(), frame->width, frame->height, frame->width,
                       frame->height, rgba)) {
        // A new buffer for each picture, never written again: the texture update below shares
        // ownership of it and may read it later. If the conversion fails, the previous picture
        // stays.
        p.picture = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
        p.picture_width = frame->width;
        p.picture_height = frame->height;
        ++p.version;
      }
      const std::string err = peek_slot(*p.camera->error);
      if (!err.empty()) p.status = err;
    }
  }
  // Asked for apart from the level's poll, so the picture also moves while the microphone is off.
  if (p.camera || p.camera_start) request_poll_after(std::chrono::milliseconds(40));
  // 5. Own texture.
  if (!p.picture) {
    release_texture(s.textures.own_camera, s.texture_ops);
  } else if (!s.textures.own_camera || s.textures.own_camera->counter != p.version) {
    const auto& slot = s.textures.own_camera;
    const int w = static_cast<int>(p.picture_width), h = static_cast<int>(p.picture_height);
    // A picture of the same size reuses the texture. A new size, such as 640 x 480 after 1280 x
    // 720, needs a new one, and the old handle is released first.
    if (slot && slot->texture && slot->texture->width == p.picture_width && slot->texture->height == p.picture_height) {
      // p.picture goes along as the owner, so the pixels outlive this call even when the preview
      // moves on to the next picture.
      s.texture_ops.update(slot->texture->handle, w, h, p.picture->data(), p.picture);
      s.textures.own_camera->counter = p.version;
    } else {
      release_texture(s.textures.own_camera, s.texture_ops);
      auto tex = std::make_shared<MeetTexture>(MeetTexture{s.texture_ops.create(w, h, p.picture->data()),
                                                           p.picture_width, p.picture_height});
      s.textures.own_camera = CachedTexture{p.version, std::move(tex)};
    }
  }
}

PrejoinView prejoin_view(const MeetWindowState& s, const MeetingInfo& meeting) {
  // A copy for one frame: the screen edits the name and the device indices in it, and
  // prejoin_frame writes these back.
  PrejoinView view;
  view.room = meeting.id;
  view.title = meeting.titel;
  view.name = s.meet_display_name;
  view.microphone_names = s.lists.microphones;
  view.camera_names = s.lists.cameras;
  view.status = s.preview.status;
  view.notice = s.join_notice;
  view.microphone_index = s.microphone_index;
  view.camera_index = s.camera_index;
  view.level = s.preview.level;
  view.microphone_on = !s.join_muted;
  view.camera_on = !s.camera_off_at_join;
  // A held camera only counts as waiting if the user wants it on.
  view.camera_waits = s.camera_held && !s.camera_off_at_join;
  view.devices_ready = s.device_lists_taken;
  view.joining = s.join_requested;
  return view;
}

namespace {

void prejoin_frame(App& app, MeetWindowState& s, FrameContext& ctx, const MeetingInfo& meeting) {
  // Runs first, so the screen shows this frame's level, status and texture.
  prejoin_update(s);
  // 6. The screen.
  PrejoinView view = prejoin_view(s, meeting);
  MeetTextureRef own = s.textures.own_camera ? s.textures.own_camera->texture : nullptr;
  s.drawn = drawn_prejoin(view, own);
  const PrejoinChoice choice = prejoin_screen(ctx, view, own);
  // Taken over before the choice is handled, so a join uses the name and devices as they stand on
  // the screen.
  s.meet_display_name = view.name;
  s.microphone_index = view.microphone_index;
  s.camera_index = view.camera_index;
  // 7. Choice.
  switch (choice) {
    case PrejoinChoice::Join:
      s.join_requested = true;
      s.join_notice.clear();
      break;
    // Returns at once: the meeting has been ended, and the join steps below must not run on that
    // state.
    case PrejoinChoice::Back: seam::end_meeting(app); return;
    case PrejoinChoice::ToggleMic: s.join_muted = !s.join_muted; break;
    case PrejoinChoice::ToggleCamera:
      s.camera_off_at_join = !s.camera_off_at_join;
      s.camera_held = false;
      break;
    case PrejoinChoice::Nothing: break;
  }
  // 8. Join (the request of this frame shows "Trete bei …" for one frame first).
  if (choice == PrejoinChoice::Join) {
    ctx.request_redraw_after(std::chrono::milliseconds(1));
    return;
  }
  // Reached with the flag set on the frame after the press, or on a later one if Join is pressed
  // again. A frame without a request ends here.
  if (!s.join_requested) return;
  // Cleared before the attempt: if join_meeting fails, the next frame shows the pre-join screen
  // again instead of trying once more by itself.
  s.join_requested = false;
  // The user joins: the camera starts again as chosen (in the meeting, not in the preview).
  s.camera_held = false;
  // The preview lets go of camera and microphone before the meeting needs them.
  empty_preview(s);
  release_texture(s.textures.own_camera, s.texture_ops);
  const std::string own_id = app.shared ? app.shared->own_id.get() : std::string();
  std::string name = trim_blank(s.meet_display_name);
  // A name of blanks only counts as none; the device's name takes its place.
  if (name.empty()) name = load_device_name();
  auto joined = join_meeting(meet_base_url(), meeting.id, meeting.passwort, name, own_id, s.offer_remote_control,
                             device_name_for(s.lists.microphones, s.microphone_index), std::nullopt);
  if (!joined) {
    // s.client stays empty, so show_meet_window goes on with the pre-join frames and draws this
    // toast over them.
    s.toast = {joined.error(), Clock::now()};
    return;
  }
  // From here on show_meet_window takes the meeting branch, as s.client has a value.
  MeetClient& c = s.client.emplace(std::move(*joined));
  // Muting has to reach each place that holds it: the client's own flag, the two senders if they
  // exist, and the signalling, which tells the other side.
  if (s.join_muted) {
    c.mic_muted = true;
    if (c.rtc) c.rtc->muted->store(true);
    if (c.audio) c.audio->muted->store(true);
    c.signal.commands.send(meet::SetMute{"audio", true});
  }
  // Left empty when the camera was switched off before joining, so no start is due.
  s.camera_start_at = s.camera_off_at_join ? std::nullopt : std::optional(Clock::now() + CAMERA_DELAY);
  s.meet_joined = true;
  s.seen_chat = 0;
  s.ui = reset_ui_state();
  s.typing = TypingSender{};
}

void hook_open(App& app, const std::string& room, const std::string& password) {
  // The title is not known here and stays empty.
  open_meeting_window(app, MeetingInfo{room, {}, password, {}});
}

}  // namespace

std::string trim_blank(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the + 1: for " ab " a is 1 and b is 2, which gives 2
  // characters. The all-blank case has returned above, so b is valid.
  return std::string(s.substr(a, b - a + 1));
}

// Turns a picker index into a device name. 0 and indices past the list give nullopt, the default
// device: with one entry, 1 gives list[0] and 2 gives nullopt.
std::optional<std::string> device_name_for(const std::vector<std::string>& list, std::uint64_t index) {
  if (index >= 1 && index <= list.size()) return list[index - 1];
  return std::nullopt;
}

TextureOps window_texture_ops() {
  TextureOps ops;
  ops.create = [](int w, int h, const std::uint8_t* rgba) {
    void* t = texture_create(w, h, rgba);
    texture_mark_opaque(t);
    return t;
  };
  // New pixels of the same size: the window puts them on the screen where the picture shows,
  // without drawing anything else.
  ops.update = [](void* t, int w, int h, const std::uint8_t* rgba, std::shared_ptr<const void> owner) {
    // The owner is passed on with the raw pixel pointer, so the window can keep the buffer alive
    // for as long as it reads it.
    texture_show_picture(t, std::move(owner), w, h, rgba, std::nullopt);
  };
  ops.destroy = [](void* t) { texture_destroy(t); };
  return ops;
}

MeetWindowState::~MeetWindowState() {
  // leave_and_drop covers the client and the other participants' textures; the own two are
  // released separately below. All of this needs texture_ops, so it happens here, before the
  // members go.
  leave_and_drop(*this);
  empty_preview(*this);
  release_texture(textures.own_camera, texture_ops);
  release_texture(textures.own_screen, texture_ops);
  // The workers (declared last) join as the members go.
}

// Creates the state on first use. The reference is good only as long as app.meet holds the same
// object.
MeetWindowState& meet_state(App& app) {
  if (!app.meet) app.meet = std::make_shared<MeetWindowState>();
  return *app.meet;
}

// Can be called at any time: without a client it just clears the textures and returns false. The
// result tells whether there was a meeting to leave. The own camera and screen textures are left
// to the caller.
bool leave_and_drop(MeetWindowState& s) {
  const bool had = s.client.has_value();
  if (had) {
    // Leaving needs the live client, so it comes before the drop.
    leave_meeting(*s.client);
    drop_meet_client(*s.client);
    s.client.reset();
  }
  // The map entries do not destroy their handles by themselves; clearing the maps first would lose
  // the handles.
  for (auto& [id, t] : s.textures.cameras)
    if (t.texture && s.texture_ops.destroy) s.texture_ops.destroy(t.texture->handle);
  for (auto& [id, t] : s.textures.screens)
    if (t.texture && s.texture_ops.destroy) s.texture_ops.destroy(t.texture->handle);
  s.textures.cameras.clear();
  s.textures.screens.clear();
  return had;
}

// Does not join: it stores the meeting as pending, and show_meet_window then shows the pre-join
// screen, where the user decides.
void open_meeting_window(App& app, const MeetingInfo& meeting) {
  MeetWindowState& s = meet_state(app);
  app.meet_window_open = true;
  // Filled in only when blank, so a name typed earlier is kept for the next meeting.
  if (trim_blank(s.meet_display_name).empty()) s.meet_display_name = load_device_name();
  s.meet_joined = false;
  s.toast.reset();
  s.join_notice.clear();
  s.camera_held = false;
  s.meet_pending = meeting;
  s.meet_monitors.clear();
  for (const auto& m : list_monitors()) s.meet_monitors.push_back(MonitorChoice{m.name, m.width, m.height});
  // One scan per state: opening a second meeting reuses the lists from the first.
  if (!s.device_scan_started) {
    s.device_scan_started = true;
    start_scan(s);
  }
}

void end_meeting(App& app) {
  // Without a state there is nothing to stop, and meet_state would only create one.
  if (!app.meet) {
    app.meet_window_open = false;
    return;
  }
  MeetWindowState& s = *app.meet;
  // Stops the preview before leaving, so this works from the pre-join screen as well as from a
  // running meeting. The typed name, the device lists and the pending meeting are kept.
  empty_preview(s);
  s.preview.status.clear();
  ++s.preview.generation;
  leave_and_drop(s);
  release_texture(s.textures.own_camera, s.texture_ops);
  release_texture(s.textures.own_screen, s.texture_ops);
  s.meet_joined = false;
  // Otherwise a join asked for just before would still be carried out by the next pre-join frame.
  s.join_requested = false;
  s.camera_start_at.reset();
  s.ui = reset_ui_state();
  app.meet_window_open = false;
}

// Returns true just once, on the call that takes the lists over; before and after that it returns
// false.
bool take_device_lists(MeetWindowState& s) {
  if (s.device_lists_taken) return false;
  {
    // The inner block holds the lock for the copy only; the poll request below runs without it.
    auto guard = s.device_lists_slot->lock();
    if (*guard) {
      s.lists = **guard;
      s.device_lists_taken = true;
    }
  }
  if (!s.device_lists_taken) request_poll_after(std::chrono::milliseconds(100));
  return s.device_lists_taken;
}

void show_meet_window(App& app, FrameContext& ctx) {
  MeetWindowState& s = meet_state(app);
  take_device_lists(s);
  if (!s.meet_pending || s.meet_pending->id.empty()) return;
  // A copy, because a button in this frame may end the meeting or open another and so change
  // meet_pending while the screen still uses it.
  const MeetingInfo meeting = *s.meet_pending;
  if (s.client) meet_window_ui(app, ctx, meeting);
  else prejoin_frame(app, s, ctx, meeting);
  // Reads app.meet again instead of using s, as the screen just drawn may have dropped the state.
  if (app.meet) draw_toast(*app.meet, ctx);
}

void meet_page(App& app) {
  MeetWindowState& s = meet_state(app);
  const Theme t = current_theme();
  // meetings_requested is the page's wish for a fresh list: setting it to false, as done below,
  // causes another fetch as soon as none is running.
  if (!s.meetings_requested && !s.meetings->meetings_busy.load()) {
    s.meetings_requested = true;
    // Set here and not in the worker, so the next frame cannot start a second fetch before the
    // thread gets going.
    s.meetings->meetings_busy.store(true);
    // Assigning over a std::jthread that still runs waits for it on the UI thread; the busy check
    // above stands in the way of that. The slots are captured as shared, so they live as long as
    // the job.
    s.meetings_worker = std::jthread([slots = s.meetings] {
      fetch_meetings_job(*slots);
      wake_event_loop();
    });
  }
  // ImGui wants EndTable only after BeginTable returned true.
  if (!ImGui::BeginTable("##meet_cols", 2, ImGuiTableFlags_SizingStretchSame)) return;
  ImGui::TableNextColumn();
  ui_heading(ui_text("meet.new"), 16, t.text);
  {
    Card card = card_begin();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v2(8, 5));
    ImGui::SetNextItemWidth(240);
    // ImGui reads the hint up to a zero byte, so it is copied into a string first.
    const std::string hint(ui_text("meet.title_hint"));
    ImGui::InputTextWithHint("##meet_title", hint.c_str(), &s.meet_title_input);
    ImGui::PopStyleVar();
    ImGui::Dummy(v2(1, 8));
    if (secondary_button(ui_text("meet.start"))) {
      // Called right in the frame, so the page waits for the answer.
      auto created = create_meeting(s.meet_title_input);
      if (!created) {
        // The card says it in the person's words; the library's own text goes to the log.
        std::fprintf(stderr, "Meeting nicht angelegt: %s\n", created.error().c_str());
        s.create_failure = ui_text_fmt("meet.not_created", meet_failure_sentence(created.error()));
      } else {
        s.create_failure.clear();
        // Also fills the join fields on the right, so the new meeting can be joined from there
        // later.
        app.meet_room_input = created->id;
        app.meet_password_input = created->passwort;
        s.created_meeting = *created;
        remember_created_room(s.list, *created);
        open_meeting_window(app, *created);
        app.status_line = std::string(ui_text("meet.created"));
        // Fetches the running meetings again, now with the new one.
        s.meetings_requested = false;
      }
    }
    if (!s.create_failure.empty()) {
      ImGui::Dummy(v2(1, 6));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());
      ui_label(s.create_failure, 12, t.accent2);
      ImGui::PopTextWrapPos();
    }
    if (s.created_meeting && has_ended(s.list, s.created_meeting->id)) {
      // Ended: its ID stays for reference, nothing offers it as standing.
      ImGui::Dummy(v2(1, 10));
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(p, v2(p.x + ImGui::GetContentRegionAvail().x, p.y), packed(t.border), 1);
      ImGui::Dummy(v2(1, 9));
      field_label(ui_text("meet.id"));
      ui_label(s.created_meeting->id, 14, t.muted);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());
      ui_label(ui_text("meet.ended"), 12, t.muted);
      ImGui::PopTextWrapPos();
    } else if (s.created_meeting) {
      // A copy, so the buttons below work on steady values even if created_meeting changes.
      const MeetingInfo m = *s.created_meeting;
      ImGui::Dummy(v2(1, 10));
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(p, v2(p.x + ImGui::GetContentRegionAvail().x, p.y), packed(t.border), 1);
      ImGui::Dummy(v2(1, 9));
      field_label(ui_text("meet.id"));
      ImVec2 q = ImGui::GetCursorScreenPos();
      draw_text(ImGui::GetWindowDrawList(), font_for(FontFamily::Mono, 24), 24, q.x, q.y, packed(t.text), m.id);
      ImGui::Dummy(v2(text_width(24, m.id), 28));
      ImGui::Dummy(v2(1, 4));
      field_label(ui_text("meet.pw"));
      q = ImGui::GetCursorScreenPos();
      draw_text(ImGui::GetWindowDrawList(), font_for(FontFamily::Mono, 18), 18, q.x, q.y, packed(t.text), m.passwort);
      ImGui::Dummy(v2(text_width(18, m.passwort), 22));
      ImGui::Dummy(v2(1, 10));
      // This card and the join card both have a button with the text "meet.join"; their own id
      // scopes keep ImGui from taking them for one.
      ImGui::PushID("created");
      if (secondary_button(ui_text("meet.join"))) open_meeting_window(app, m);
      ImGui::SameLine(0, 6);
      if (secondary_button(ui_text("meet.copy_invite"))) {
        set_clipboard_text(meeting_invitation_text(m));
        app.status_line = std::string(ui_text("meet.copied"));
      }
      ImGui::PopID();
    }
    card_end(card);
  }
  ImGui::TableNextColumn();
  ui_heading(ui_text("meet.join_head"), 16, t.text);
  {
    Card card = card_begin();
    field_label(ui_text("meet.id"));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v2(8, 5));
    ImGui::SetNextItemWidth(180);
    // Return in either field joins, as the button below does.
    bool enter = ImGui::InputTextWithHint("##meet_room", "123-456-789", &app.meet_room_input,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleVar();
    ImGui::Dummy(v2(1, 6));
    field_label(ui_text("meet.pw"));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v2(8, 5));
    ImGui::SetNextItemWidth(180);
    // One shot: exchange clears the request, so the focus is set once and the user can leave the
    // field. It applies to the next widget, so it has to stand right before the password input.
    if (std::exchange(s.list.focus_password, false)) ImGui::SetKeyboardFocusHere();
    // |= evaluates the call in any case; with || the password field would vanish in the frame in
    // which Return was pressed in the ID field.
    enter |= ImGui::InputText("##meet_pw", &app.meet_password_input,
                              ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleVar();
    ask_password_note(app, s.list);
    ImGui::Dummy(v2(1, 10));
    toggle_row(s.offer_remote_control, ui_text("meet.offer"));
    if (ImGui::IsItemHovered()) tooltip_text(ui_text("meet.offer_tip"));
    ImGui::Dummy(v2(1, 8));
    ImGui::PushID("join");
    // The button stands on the left for the same reason: it is drawn even when enter is already
    // true.
    if (secondary_button(ui_text("meet.join")) || enter) {
      const std::string id = normalize_meeting_id(app.meet_room_input);
      // Nothing usable is left after normalizing: the status line asks for an ID and no window
      // opens.
      if (id.empty()) app.status_line = std::string(ui_text("meet.need_id"));
      else open_meeting_window(app, MeetingInfo{id, {}, app.meet_password_input, {}});
    }
    ImGui::PopID();
    ImGui::Dummy(v2(1, 8));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());  // the card's inner edge
    ui_label(ui_text("meet.note"), 11.5f, t.muted);
    ImGui::PopTextWrapPos();
    card_end(card);
  }
  ImGui::Dummy(v2(1, 12));
  ui_heading(ui_text("meet.running"), 16, t.text);
  bool refresh = false;
  // Still in the right-hand column, below the join card. The card reports through refresh that the
  // list should be fetched again.
  running_meetings_card(app, s.list, *s.meetings, refresh, [&](const MeetingInfo& m) { open_meeting_window(app, m); });
  if (refresh) s.meetings_requested = false;
  ImGui::EndTable();
}

void scan_devices_job(const std::shared_ptr<DeviceListsSlot>& slot) {
  // Collected locally and set in one go, so the reader gets all three lists or none. Runs on a
  // worker, started by start_scan.
  DeviceLists lists;
  lists.microphones = list_microphones();
  for (const auto& c : list_cameras()) lists.cameras.push_back(c.name);
  lists.speakers = list_audio_devices().outputs;
  slot->set(std::move(lists));
}

// Picks device names out of a text report: a name is a line that ends in a colon, such as "HD
// Webcam:", which gives "HD Webcam". Lines that begin with "Camera" or "Kamera" are skipped, so
// "Camera 2:" gives nothing. Duplicates are kept.
std::vector<std::string> camera_name_filter(std::string_view report) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= report.size()) {
    std::size_t end = report.find('\n', start);
    // The last line may lack a newline; it then ends with the report, and the break below stops
    // the loop.
    if (end == std::string_view::npos) end = report.size();
    // Trimming comes before the colon test, so indentation and a trailing carriage return do not
    // hide a name.
    std::string line = trim_blank(report.substr(start, end - start));
    start = end + 1;
    if (line.size() > 2 && line.back() == ':') {
      while (!line.empty() && line.back() == ':') line.pop_back();
      if (!(line.size() >= 6 && (line.starts_with("Camera") || line.starts_with("Kamera")))) names.push_back(line);
    }
    if (end == report.size()) break;
  }
  return names;
}

// Hands the page, open, show, end and poll functions to the seam, through which other code, such
// as the Back choice in prejoin_frame, reaches them. It has to run before the first such call.
void install_meet_window() {
  seam::MeetWindowHooks hooks;
  hooks.page = &meet_page;
  hooks.open = &hook_open;
  hooks.show = &show_meet_window;
  hooks.end = &end_meeting;
  hooks.poll = &poll_meet_window;
  seam::install_meet_window_hooks(hooks);
}

}  // namespace qx::meetui
