// The frame update: hand-overs from other threads, the modal windows, the main window's
// panels and the further native windows, in a fixed order every frame.
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "core/config.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/session/session_window_model.h"
#include "ui/window/fonts.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

ImVec4 vec(Rgba colour) {
  const Rgba c = straight(colour);
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
}

// Step 8: the newest remote picture into the "remote" texture, only when its number changed.
// The texture keeps the picture itself (no copy) and takes only what changed since the picture
// it showed, when that is known.
void take_remote_picture(App& app, const std::shared_ptr<const RemoteFrame>& frame) {
  if (!frame || frame->seq == app.shown_frame_seq) return;
  if (frame->width == 0 || frame->height == 0 || frame->rgba.size() < std::size_t{frame->width} * frame->height * 4) return;
  const auto taken = std::chrono::steady_clock::now();
  const int w = static_cast<int>(frame->width), h = static_cast<int>(frame->height);
  std::optional<std::vector<TextureRect>> rects;
  if (app.remote_texture && app.remote_width == w && app.remote_height == h) {
    if (auto changed = changes_since(*frame, app.shown_frame_seq)) {
      rects.emplace();
      rects->reserve(changed->size());
      for (const PixelRect& r : *changed)
        rects->push_back(TextureRect{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height)});
    }
  }
  const std::uint64_t skipped = app.shown_frame_seq != 0 && frame->seq > app.shown_frame_seq ? frame->seq - app.shown_frame_seq - 1 : 0;
  app.shown_frame_seq = frame->seq;
  app.last_picture_at = AppClock::now();
  if (!app.remote_texture) {
    app.remote_texture = texture_create(w, h, frame->rgba.data());
    texture_mark_opaque(app.remote_texture);  // decoded pictures have alpha 255
  }
  texture_show_picture(app.remote_texture, frame, w, h, frame->rgba.data(), rects);
  app.remote_width = w;
  app.remote_height = h;
  note_picture(frame->arrived, frame->decoded, taken, skipped);
}

void take_remote_picture(App& app) {
  if (app.shared) take_remote_picture(app, app.shared->remote_frame.get());
}

// Step 11: a link handed over by a second instance.
void check_inbox(App& app) {
  const auto now = AppClock::now();
  if (now < app.inbox_checked_at || now - app.inbox_checked_at < 900ms) return;
  app.inbox_checked_at = now;
  const auto path = config_dir() / "inbox.txt";
  auto text = read_text_file(path);
  if (!text) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto link = seam::parse_link(trim(*text));
  if (!link) return;
  root_set_visible(true);
  root_focus();
  switch (link->kind) {
    case seam::AppLink::Kind::Control:
      app.page = Page::Start;
      app.status_line = ui_text_fmt("link.control", seam::format_partner_id(link->id));
      seam::connect_from_list(app, link->id);
      break;
    case seam::AppLink::Kind::Setup: seam::open_setup_dialog(app, link->id, false); break;
    case seam::AppLink::Kind::Meeting:
      app.page = Page::Meet;
      app.meet_room_input = link->id;
      app.meet_password_input = link->password;
      seam::open_meeting_window(app, link->id, link->password);
      break;
  }
}

// Step 15: two glows and a fading grid behind the panels of a decorated theme; the page
// background itself in every theme.
void paint_background(const Theme& t) {
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const float x0 = 0, y0 = 0, x1 = size.x, y1 = size.y, w = size.x, h = size.y;
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), packed(t.bg));
  if (!t.decorated) return;
  auto glow = [&](float cx, float cy, float r, Rgba c) {
    const ImU32 colour = packed(scaled(c, 0.012f));
    for (int k = 14; k >= 1; --k) dl->AddCircleFilled(ImVec2(cx, cy), r * k / 14.0f, colour, 64);
  };
  glow(x0 + 0.18f * w, y0 + 0.05f * h, 0.55f * std::max(w, h), t.accent);
  glow(x0 + 0.92f * w, y0 + 0.75f * h, 0.5f * std::max(w, h), t.accent2);
  for (float y = y0; y < y1; y += 64) {
    float v = std::trunc(10.0f * (1.0f - (y - y0) / h));
    const auto g = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 10.0f));
    dl->AddLine(ImVec2(x0, y), ImVec2(x1, y), packed(Rgba{g, g, g, g}), 1.0f);
  }
  for (float x = x0; x < x1; x += 64) dl->AddLine(ImVec2(x, y0), ImVec2(x, y1), packed(Rgba{5, 5, 5, 5}), 1.0f);
}

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

// A fixed panel: a window without decoration at a rectangle, its fill and inner margins.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, std::optional<Rgba> fill, ImVec2 padding) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill ? vec(*fill) : ImVec4(0, 0, 0, 0));
  const bool open = ImGui::Begin(id, nullptr, PANEL_FLAGS);
  capture_scope_begin();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return open;
}

void separator_line(ImVec2 a, ImVec2 b) {
  ImGui::GetForegroundDrawList()->AddLine(a, b, packed(current_theme().border), 1.0f);
}

void draw_panels(App& app) {
  const Theme t = current_theme();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  float bottom = display.y;

  // Step 13: the transfer list, a bottom panel under the page (the sidebar keeps its height).
  // It is as tall as its rows, at most four of them; more scroll inside it.
  constexpr float SIDEBAR = 56.0f, HEADER = 48.0f;
  const auto transfers = app.shared ? app.shared->transfer_list.get() : std::vector<TransferEntry>{};
  if (!transfers.empty()) {
    const float rows_h = std::min(96.0f, ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(transfers.size()) + 4.0f);
    const float height = ImGui::GetFrameHeightWithSpacing() + rows_h + 4.0f + 2.0f;
    bottom = display.y - height;
    if (begin_panel("##transfers", ImVec2(SIDEBAR, bottom), ImVec2(display.x - SIDEBAR, height), t.bg, ImVec2(8, 2)))
      seam::transfer_panel(app, transfers);
    ImGui::End();
    separator_line(ImVec2(SIDEBAR, bottom), ImVec2(display.x, bottom));
  }

  // Step 16: the sidebar, the header and the central panel.
  if (begin_panel("##sidebar", ImVec2(0, 0), ImVec2(SIDEBAR, display.y), t.card, ImVec2(0, 10))) nav_sidebar(app);
  ImGui::End();
  separator_line(ImVec2(SIDEBAR - 0.5f, 0), ImVec2(SIDEBAR - 0.5f, display.y));

  const std::string own_id = app.shared ? app.shared->own_id.get() : std::string();
  if (begin_panel("##header", ImVec2(SIDEBAR, 0), ImVec2(display.x - SIDEBAR, HEADER), t.card, ImVec2(14, 6)))
    header_bar(app, !own_id.empty(), own_id);
  ImGui::End();
  separator_line(ImVec2(SIDEBAR, HEADER - 0.5f), ImVec2(display.x, HEADER - 0.5f));

  if (begin_panel("##central", ImVec2(SIDEBAR, HEADER), ImVec2(display.x - SIDEBAR, bottom - HEADER), std::nullopt, ImVec2(16, 10)))
    page_frame(app);
  ImGui::End();
}

}  // namespace

WindowSpec main_window_spec(bool visible) {
  WindowSpec spec;
  spec.title = "Quorvantel";
  spec.width = 1100;
  spec.height = 720;
  spec.min_width = 700;
  spec.min_height = 470;
  spec.visible = visible;
  return spec;
}

WindowSpec session_window_spec(const App& app) {
  WindowSpec spec;
  const std::string line = app.shared ? app.shared->session_line.get() : std::string();
  spec.title = !line.empty() && !app.target_id_input.empty()
                   ? std::string(ui_text("sess.window")) + " - " + seam::format_partner_id(app.target_id_input)
                   : std::string(ui_text("sess.window"));
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 480;
  spec.min_height = 320;
  return spec;
}

WindowSpec meet_window_spec() {
  WindowSpec spec;
  spec.title = std::string(ui_text("meet.window"));
  spec.width = 920;
  spec.height = 600;
  spec.min_width = 560;
  spec.min_height = 430;
  spec.picture_tiles = true;
  return spec;
}

bool app_take_pictures(App& app) {
  if (!app.shared || !app.remote_texture || !app.shared->viewer_connected.load()) return false;
  const std::shared_ptr<const RemoteFrame> frame = app.shared->remote_frame.get();
  if (!frame) return false;  // dropped: the window shows its waiting text
  if (frame->seq == app.shown_frame_seq) return true;
  // A picture of another size moves the picture on the window; one after a stall takes the
  // stall notice away: both change more than the picture's pixels.
  if (static_cast<int>(frame->width) != app.remote_width || static_cast<int>(frame->height) != app.remote_height) return false;
  if (app.last_picture_at && stall_notice_due(*app.last_picture_at, app.session_ui.window.heard_at, AppClock::now()))
    return false;
  take_remote_picture(app, frame);
  return true;
}

namespace {

// Step 4: the uninstall confirmation (uninstalling works only under Windows).
void uninstall_dialog(App& app) {
  const Theme t = current_theme();
  push_modal_look();
  bool open = true;
  const std::string title = std::string(ui_text("set.uninstall_title")) + "###uninstall";
  bool confirm = false, cancel = false;
  const bool shown = ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  capture_scope_begin();
  if (shown) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(420.0f, ImGui::GetIO().DisplaySize.x - 80.0f));
    ui_label(ui_text("set.uninstall_sure"), 14.0f, t.text);
    ImGui::PopTextWrapPos();
    confirm = action_button(ui_text("set.uninstall_yes"), true);
    // The long keep button stands beside the primary one only where the screen has room.
    const std::string_view keep = ui_text("set.uninstall_keep");
    const float keep_w = font_for(FontFamily::Ui, 12.5f)->CalcTextSizeA(12.5f, FLT_MAX, 0.0f, keep.data(), keep.data() + keep.size()).x +
                         2 * ImGui::GetStyle().FramePadding.x;
    if (ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x + keep_w <= ImGui::GetIO().DisplaySize.x - 80.0f) ImGui::SameLine();
    cancel = secondary_button(keep);
  }
  ImGui::End();
  pop_modal_look();
  if (cancel || !open || escape_for_dialog()) app.uninstall_open = false;
  if (confirm) {
    app.uninstall_open = false;
    app.status_line = "nur unter Windows";
  }
}

// Step 14: what the end of a viewer session leaves to do: the connection attempt settled, the
// session time recorded, the last picture and the grab released.
void settle_session_end(App& app, bool connected) {
  {
    const bool task_over = !app.session_ui.session_task || app.session_ui.session_task.done();
    settle_connection(app.book, app.session_ui.attempt,
                      connected ? AttemptOutcome::Connected : task_over ? AttemptOutcome::Ended : AttemptOutcome::Running);
  }
  if (!connected) {
    const bool running = app.shared && app.shared->viewer_running.load();
    if (app.session_partner && !running) seam::record_session_time(app);
    // The last picture of a finished session is not kept: its texture goes with the session.
    if (app.remote_texture && !running) {
      texture_destroy(app.remote_texture);
      app.remote_texture = nullptr;
      app.remote_width = 0;
      app.remote_height = 0;
    }
    if (input_grabbed.exchange(false))
      if (auto g = global_shared()) post_session_msg(*g, SessionMsg{msg::SpecialAction{6}});
    app.session_fullscreen = false;
  }
}

// Step 19: the remote-session window, a native window of its own or, where none opens, one
// inside the main window; closing it disconnects.
void session_window_step(App& app, FrameContext& frame) {
  bool close = false;
  auto content = [&](FrameContext& f) {
    if (auto files = f.take_dropped_files(); !files.empty()) seam::handle_dropped_files(app, std::move(files));
    seam::show_session_window(app, f);
    if (f.close_requested()) close = true;
    f.request_redraw_after(250ms);
  };
  if (!show_window("session", session_window_spec(app), content)) {
    ImGui::SetNextWindowSize(ImVec2(640, 400), ImGuiCond_FirstUseEver);
    const std::string title = session_window_spec(app).title + "###session_embedded";
    bool open = true;
    const bool shown = ImGui::Begin(title.c_str(), &open);
    capture_scope_begin();
    if (shown) seam::show_session_window(app, frame);
    ImGui::End();
    if (!open) close = true;
  }
  if (close) seam::disconnect_session(app);
}

}  // namespace

void app_update(App& app, FrameContext& frame) {
  const auto now = AppClock::now();

  // 1. First frame.
  if (app.first_frame) {
    app.first_frame = false;
    if (app.start_hidden) root_set_visible(false);
  }

  // 2. Switch flags.
  if (more_than_passed(app.flags_reset_at, now, 2s)) {
    app.flags_reset_at = now;
    app.autostart_state = false;
    app.service_state = false;
  }

  // 3. A pending setup link waits for this device's number.
  if (app.pending_setup_link && app.shared && !app.shared->own_id.get().empty()) {
    auto link = std::move(*app.pending_setup_link);
    app.pending_setup_link.reset();
    seam::open_setup_dialog(app, link.first, true, link.second);
  }

  // 4. Uninstall confirmation: only under Windows.
  if (app.uninstall_open) uninstall_dialog(app);

  // 5.-7. Access request, password prompt, setup dialog.
  seam::incoming_request_dialog(app);
  if (app.password_prompt_id) seam::password_prompt_dialog(app);
  seam::setup_dialog_step(app);

  // 8. Remote picture.
  take_remote_picture(app);

  // 9. Theme drift: the style no longer carries the palette.
  if (!style_carries_theme()) apply_theme_preset(app.appearance);

  // 10. Dropped files.
  if (auto files = frame.take_dropped_files(); !files.empty()) seam::handle_dropped_files(app, std::move(files));

  // 11. Handed-over link.
  check_inbox(app);

  // 12. Account.
  seam::account_status_poll(app);
  if (seam::account_signed_in(app) && now >= app.sync_deadline) seam::start_account_sync(app, false);

  // 14. Session ended.
  const bool connected = app.shared && app.shared->viewer_connected.load();
  settle_session_end(app, connected);

  // 15. Background, 13 and 16. Panels.
  paint_background(current_theme());
  draw_panels(app);

  // 17. Add-device dialog.
  if (app.add_device) seam::add_device_dialog(app);

  // 18. Redraw at least four times a second.
  frame.request_redraw_after(250ms);

  // 19. Remote-session window.
  if (connected) session_window_step(app, frame);

  // 20. Meeting window.
  if (app.meet_window_open) {
    bool close = false;
    const WindowSpec spec = meet_window_spec();
    auto content = [&](FrameContext& f) {
      seam::show_meet_window(app, f);
      if (f.close_requested()) close = true;
    };
    if (!show_window("meet", spec, content)) {
      bool open = true;
      const bool shown = ImGui::Begin((spec.title + "###meet_embedded").c_str(), &open);
      capture_scope_begin();
      if (shown) seam::show_meet_window(app, frame);
      ImGui::End();
      if (!open) close = true;
    }
    if (close) seam::end_meeting(app);
  }
  // 21. Screenshot step: nothing outside the screenshot mode.
  if (app.shot && app.shot->step) app.shot->step(app, frame);
}

}  // namespace qx
