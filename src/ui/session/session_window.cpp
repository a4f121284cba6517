// The remote-session window: the picture scaled to fit, the toolbar as a top bar or a floating
// bar in full screen, the notice bar, the stall notice, input to the host, the frame's
// actions; and the window's ends of a session: files dropped, the transfer panel, disconnect.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <malloc.h>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "session/viewer.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/session/session_screens.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"
#include "ui/window/window_commands.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// The window layer reports keys by their layout symbol (letters and punctuation as their
// character, other keys as 1 << 30 plus their position code).
constexpr int KEY_POSITION = 1 << 30;

SessionKey session_key_of(int keycode, int scancode) {
  if (scancode == 228) return SessionKey::RightControl;  // the window's hot key, on every layout
  switch (keycode) {
    case 8: return SessionKey::Backspace;
    case 13: return SessionKey::Enter;
    case 9: return SessionKey::Tab;
    case 27: return SessionKey::Escape;
    case 32: return SessionKey::Space;
    case 127: return SessionKey::Delete;
    default: break;
  }
  if (keycode & KEY_POSITION) {
    const int code = keycode & ~KEY_POSITION;
    if (code >= 58 && code <= 69) return static_cast<SessionKey>(static_cast<int>(SessionKey::F1) + (code - 58));
    switch (code) {
      case 73: return SessionKey::Insert;
      case 74: return SessionKey::Home;
      case 75: return SessionKey::PageUp;
      case 77: return SessionKey::End;
      case 78: return SessionKey::PageDown;
      case 79: return SessionKey::Right;
      case 80: return SessionKey::Left;
      case 81: return SessionKey::Down;
      case 82: return SessionKey::Up;
      case 88: return SessionKey::Enter;  // the keypad's
      default: break;
    }
    // Keypad digits and other keys that type text are characters; the rest sends nothing
    // unless it types text.
    return SessionKey::Character;
  }
  return keycode > 0 ? SessionKey::Character : SessionKey::Other;
}

std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) break;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    if (c >= 0x20 && c != 0x7F && c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF)) out.push_back(c);
  }
  return out;
}

ModifierState modifiers_of(std::uint16_t mod) {
  ModifierState m;
  m.shift = (mod & 0x0003) != 0;
  m.ctrl = (mod & 0x0040) != 0;  // the right one is the window's hot key
  m.alt = (mod & 0x0300) != 0;
  m.command = (mod & 0x0C00) != 0;
  return m;
}

// The frame's events for the host, and the modifier state of the frame's last key event.
std::vector<SessionInputEvent> session_events(const std::vector<InputEvent>& events, ModifierState& last_modifiers) {
  std::vector<SessionInputEvent> out;
  for (const auto& e : events) {
    SessionInputEvent s;
    switch (e.kind) {
      case InputEvent::Kind::Move:
        s.kind = SessionInputEvent::Kind::PointerMove;
        s.x = e.x;
        s.y = e.y;
        break;
      case InputEvent::Kind::RelativeMove:
        s.kind = SessionInputEvent::Kind::PointerMotion;
        s.dx = static_cast<std::int32_t>(std::lround(e.dx));
        s.dy = static_cast<std::int32_t>(std::lround(e.dy));
        break;
      case InputEvent::Kind::Button:
        if (e.button < 0 || e.button > 4) continue;
        s.kind = SessionInputEvent::Kind::PointerButton;
        s.x = e.x;
        s.y = e.y;
        s.button = static_cast<std::uint8_t>(e.button);
        s.pressed = e.down;
        break;
      case InputEvent::Kind::Wheel:
        s.kind = SessionInputEvent::Kind::Wheel;
        s.wheel_dy = e.wheel_y;
        s.wheel_unit = WheelUnit::Lines;
        break;
      case InputEvent::Kind::Key:
        s.kind = SessionInputEvent::Kind::Key;
        s.key = session_key_of(e.keycode, e.scancode);
        s.scancode = e.scancode;
        s.plain = (e.keycode & KEY_POSITION) ? 0 : static_cast<char32_t>(e.keycode);
        s.pressed = e.down;
        s.repeat = e.repeat;
        s.modifiers = modifiers_of(e.modifiers);
        last_modifiers = s.modifiers;
        break;
      case InputEvent::Kind::Text:
        s.kind = SessionInputEvent::Kind::Text;
        s.text = decode_utf8(e.text);
        break;
      default: continue;
    }
    out.push_back(s);
  }
  return out;
}

void post_to_session(App& app, SessionMsg message) {
  if (app.shared) post_session_msg(*app.shared, std::move(message));
}

PostMessage grab_release_post() {
  return [](SessionMsg m) {
    if (auto g = global_shared()) post_session_msg(*g, std::move(m));
  };
}

// The picture leaves the window until the next one arrives (the texture is kept for reuse).
void drop_remote_picture(App& app) {
  app.shown_frame_seq = 0;
  app.remote_width = 0;
  app.remote_height = 0;
  if (app.shared) app.shared->remote_frame.set(nullptr);
}

class WindowActions : public SessionActionTarget {
 public:
  explicit WindowActions(App& app) : app_(app) {}
  void set_fullscreen(bool on) override { current_window_set_fullscreen(on); }
  void set_mode(std::uint8_t mode) override { session_set_mode(app_, mode); }
  void select_monitor(std::uint8_t index) override {
    app_.shared->monitor_index = index;
    post_to_session(app_, msg::SelectMonitor{index});
    drop_remote_picture(app_);
  }
  void post(SessionMsg message) override { post_to_session(app_, std::move(message)); }
  void send_files() override {
    auto& panel = app_.session_ui.file_panel;
    if (!panel) panel = std::make_unique<FilePanel>();
    panel->start(FilePanel::zenity_command(SEND_FILES_TITLE));
  }
  void open_download_folder() override { qx::open_download_folder(*app_.shared); }
  void disconnect() override { seam::disconnect_session(app_); }

 private:
  App& app_;
};

// Files chosen in the open panel, once it has closed.
void take_panel_choice(App& app) {
  auto& panel = app.session_ui.file_panel;
  if (!panel) return;
  auto chosen = panel->take();
  if (!chosen || chosen->empty()) return;
  std::size_t sent = 0;
  if (send_dropped_files(*app.shared, *chosen, sent) == FilesOutcome::NoSession) app.status_line = NO_SESSION_TEXT;
}

// Test seam: paths listed in the file named by QX_DROP_SEAM arrive as if dropped on the window.
void poll_drop_seam(App& app) {
  static const char* seam_path = std::getenv("QX_DROP_SEAM");
  if (!seam_path || !*seam_path) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - app.session_ui.drop_seam_checked_at < 250ms) return;
  app.session_ui.drop_seam_checked_at = now;
  std::error_code ec;
  if (!std::filesystem::exists(seam_path, ec)) return;
  std::vector<std::string> paths;
  {
    std::ifstream in(seam_path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) paths.push_back(line);
  }
  std::filesystem::remove(seam_path, ec);
  if (!paths.empty()) seam::handle_dropped_files(app, std::move(paths));
}

constexpr ImGuiWindowFlags FIXED = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoFocusOnAppearing;

void draw_drop_overlay(App& app) {
  const auto now = std::chrono::steady_clock::now();
  if (!app.session_ui.drop_overlay_until || now >= *app.session_ui.drop_overlay_until) return;
  const Theme t = current_theme();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, packed(scaled(t.accent, 0.16f)));
  dl->AddRect(ImVec2(10, 10), ImVec2(size.x - 10, size.y - 10), packed(t.accent), 10.0f, 0, 2.0f);
  const bool session = app.shared && app.shared->transfer_state.get() != nullptr;
  const std::string_view text = ui_text(session ? "sess.drop" : "sess.drop_none");
  ImFont* font = font_for(FontFamily::Ui, 19.0f);
  const ImVec2 extent = font->CalcTextSizeA(19.0f, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  draw_text(dl, font, 19.0f, (size.x - extent.x) / 2, (size.y - extent.y) / 2, packed(t.text), text);
}

// The top bar of the normal form with the toolbar; its height (0 in full screen).
float draw_top_bar(App& app, ToolbarActions& actions, const Theme& t, ImVec2 display) {
  if (app.session_fullscreen) return 0;
  constexpr float BAR = 40.0f;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(display.x, BAR));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec(t.card));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  if (ImGui::Begin("##session_top", nullptr, FIXED)) {
    capture_scope_begin();
    session_toolbar(app, actions, false);
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  ImGui::GetForegroundDrawList()->AddLine(ImVec2(0, BAR - 0.5f), ImVec2(display.x, BAR - 0.5f), packed(t.border));
  return BAR;
}

// The notice bar under the top bar until its time is over; `top` moved below it.
float draw_notice_bar(App& app, const Theme& t, ImVec2 display, float top, std::chrono::steady_clock::time_point now) {
  if (app.notice_until) {
    if (notice_expired(app.notice_until, now)) {
      app.notice_until.reset();
      app.status_line.clear();
    } else if (!app.session_fullscreen) {
      constexpr float NOTICE = 26.0f;
      ImGui::SetNextWindowPos(ImVec2(0, top));
      ImGui::SetNextWindowSize(ImVec2(display.x, NOTICE));
      ImGui::PushStyleColor(ImGuiCol_WindowBg, vec(t.card));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 4));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
      if (ImGui::Begin("##session_notice", nullptr, FIXED)) {
        capture_scope_begin();
        const std::string text = app.status_line.empty() ? std::string(ui_text("sess.escape_long")) : app.status_line;
        ui_label(text, 13.0f, Rgba{240, 220, 120, 255});
      }
      ImGui::End();
      ImGui::PopStyleVar(2);
      ImGui::PopStyleColor();
      top += NOTICE;
    }
  }
  return top;
}

// The remote picture scaled to fit below `top`, or the waiting text; where the picture lies.
PictureRect draw_session_picture(App& app, const Theme& t, ImVec2 display, float top, bool has_picture) {
  PictureRect picture;
  ImGui::SetNextWindowPos(ImVec2(0, top));
  ImGui::SetNextWindowSize(ImVec2(display.x, std::max(1.0f, display.y - top)));
  const ImVec4 margin_colour(18 / 255.0f, 18 / 255.0f, 18 / 255.0f, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, margin_colour);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Under a picture only the margins are filled: a software renderer would otherwise paint
  // the whole window twice each picture.
  const ImGuiWindowFlags no_background = has_picture ? ImGuiWindowFlags_NoBackground : 0;
  if (ImGui::Begin("##session_picture", nullptr, FIXED | ImGuiWindowFlags_NoScrollWithMouse | no_background)) {
    capture_scope_begin();
    const PictureRect area{0, top, display.x, std::max(1.0f, display.y - top)};
    if (!has_picture) {
      const std::string_view text = ui_text("sess.waiting");
      const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
      ImGui::SetCursorScreenPos(ImVec2((area.width - extent.x) / 2, area.top + (area.height - extent.y) / 2));
      ui_label(text, 14.0f, t.muted);
    } else {
      picture = fit_picture(area, static_cast<std::uint32_t>(app.remote_width), static_cast<std::uint32_t>(app.remote_height));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const ImU32 fill = ImGui::GetColorU32(margin_colour);
      const float x0 = area.left, y0 = area.top, x1 = area.left + area.width, y1 = area.top + area.height;
      const float px0 = picture.left, py0 = picture.top, px1 = picture.left + picture.width, py1 = picture.top + picture.height;
      if (py0 > y0) dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, py0), fill);
      if (py1 < y1) dl->AddRectFilled(ImVec2(x0, py1), ImVec2(x1, y1), fill);
      if (px0 > x0) dl->AddRectFilled(ImVec2(x0, py0), ImVec2(px0, py1), fill);
      if (px1 < x1) dl->AddRectFilled(ImVec2(px1, py0), ImVec2(x1, py1), fill);
      ImGui::SetCursorScreenPos(ImVec2(picture.left, picture.top));
      ImGui::Image(app.remote_texture, ImVec2(picture.width, picture.height));
    }
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return picture;
}

// The floating toolbar of the full-screen form, shown while the pointer is near the top edge
// or the bar is pinned; it can be dragged sideways.
void draw_floating_bar(App& app, SessionWindowState& st, ToolbarActions& actions, const Theme& t, ImVec2 display,
                       std::chrono::steady_clock::time_point now) {
  if (!app.session_fullscreen) return;
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  if (mouse.x >= 0 && mouse.y >= 0 && mouse.y <= 3.0f) st.bar_activity_at = now;
  if (bar_visible(st.bar_pinned, st.bar_activity_at, now)) {
    const float x = floating_bar_x(0, display.x, st.bar_width, st.bar_position);
    ImGui::SetNextWindowPos(ImVec2(x, 2));
    const Rgba fill = scaled(t.card, 0.97f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec(Rgba{fill.r, fill.g, fill.b, fill.a}));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(t.border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 9.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImVec2 bar_pos, bar_size;
    bool hovered = false;
    if (ImGui::Begin("##session_float", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing)) {
      capture_scope_begin();
      ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
      session_toolbar(app, actions, true);
      bar_pos = ImGui::GetWindowPos();
      bar_size = ImGui::GetWindowSize();
      hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    // A soft shadow under the bar.
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    for (int k = 4; k >= 1; --k) {
      const float grow = 3.0f * static_cast<float>(k);
      bg->AddRectFilled(ImVec2(bar_pos.x - grow, bar_pos.y + 3 - grow), ImVec2(bar_pos.x + bar_size.x + grow, bar_pos.y + 3 + bar_size.y + grow),
                        IM_COL32(0, 0, 0, 90 / 4), 9.0f + grow);
    }
    if (bar_size.x > 20.0f) st.bar_width = bar_size.x;
    if (hovered) st.bar_activity_at = now;
    if (actions.bar_drag != 0.0f) {
      st.bar_position = apply_bar_drag(st.bar_position, actions.bar_drag, display.x, st.bar_width);
      st.bar_activity_at = now;
    }
  }
}

// The stall notice: no new picture and no keep-alive answer either.
void draw_stall_notice(App& app, SharedState& shared, SessionWindowState& st, const Theme& t, ImVec2 display,
                       std::chrono::steady_clock::time_point now) {
  if (const std::uint64_t answers = shared.session_stats.lock()->answers; answers != st.answers_seen) {
    st.answers_seen = answers;
    st.heard_at = now;
  }
  if (app.last_picture_at && stall_notice_due(*app.last_picture_at, st.heard_at, now)) {
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2 + 40), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(460 + 32, FLT_MAX));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec(scaled(t.card, 0.95f)));
    ImGui::PushStyleColor(ImGuiCol_Border, vec(t.border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    if (ImGui::Begin("##session_stall", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs)) {
      capture_scope_begin();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
      ImGui::PushFont(font_for(FontFamily::Head, 14.0f));
      ImGui::TextUnformatted(ui_text("sess.stall_head").data(), ui_text("sess.stall_head").data() + ui_text("sess.stall_head").size());
      ImGui::PopFont();
      ImGui::Dummy(ImVec2(0, 4));
      ImGui::PushFont(font_for(FontFamily::Ui, 12.0f));
      ImGui::PushStyleColor(ImGuiCol_Text, vec(t.muted));
      const std::string_view body = ui_text("sess.stall_body");
      ImGui::TextUnformatted(body.data(), body.data() + body.size());
      ImGui::PopStyleColor();
      ImGui::PopFont();
      ImGui::PopTextWrapPos();
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
  }
}

// Input to the host while a picture is shown: the remote pointer in game mode, the grab, the
// hot key, and the frame's events translated into session messages.
void send_session_input(App& app, SharedState& shared, FrameContext& frame, SessionWindowState& st,
                        const std::vector<SessionInputEvent>& events, const PictureRect& picture,
                        const ModifierState& frame_modifiers, ToolbarActions& actions,
                        std::chrono::steady_clock::time_point now) {
  const bool game = shared.game_mode.load();
  if (game && input_grabbed.load()) {
    const CursorState cursor = shared.remote_cursor.get();
    if (cursor.shown) {
      const auto arrow = remote_pointer_arrow(picture, cursor);
      ImVec2 pts[4];
      for (int i = 0; i < 4; ++i) pts[i] = ImVec2(arrow[static_cast<std::size_t>(i)].first, arrow[static_cast<std::size_t>(i)].second);
      ImDrawList* fg = ImGui::GetForegroundDrawList();
      fg->AddConvexPolyFilled(pts, 4, IM_COL32(0, 0, 0, 255));
      fg->AddPolyline(pts, 4, IM_COL32(255, 255, 255, 255), ImDrawFlags_Closed, 1.2f);
    }
  }
  bool clicked = false;
  for (const auto& e : events)
    if (e.kind == SessionInputEvent::Kind::PointerButton && e.button == 0 && e.pressed && picture.contains(e.x, e.y))
      clicked = true;
  // A click on the toolbar is not a click on the picture.
  if (ImGui::GetIO().WantCaptureMouse && ImGui::IsAnyItemHovered()) clicked = false;
  // Right Ctrl hands mouse and keyboard back here; three quick presses end the session.
  for (const auto& e : events) {
    if (e.kind != SessionInputEvent::Kind::Key || e.key != SessionKey::RightControl || !e.pressed || e.repeat) continue;
    release_grab(input_grabbed, grab_release_post());
    if (st.hot_key.press(now)) actions.disconnect_clicked = true;
  }
  // The grab goes when the window loses the focus. A click into a window without the focus
  // grabs all the same: the window asks for the focus on a press, and it comes a while later.
  const bool focused = frame.focused();
  const bool focus_lost = st.was_focused && !focused;
  st.was_focused = focused;
  const bool relative = update_grab(input_grabbed, GrabFrame{!focus_lost, clicked, game}, grab_release_post());
  // Clicks on the floating bar or an open list over the picture are the window's.
  const ImGuiWindow* hovered = ImGui::GetCurrentContext()->HoveredWindow;
  const bool on_controls = hovered && std::string_view(hovered->Name) != "##session_picture";
  SessionInputFrame input{picture, relative, frame_modifiers, on_controls};
  for (auto& m : translate_session_input(input, events, st.keys)) post_session_msg(shared, std::move(m));
}

}  // namespace

void session_set_mode(App& app, std::uint8_t mode) {
  if (!app.shared) return;
  auto post = [&app](SessionMsg m) { post_to_session(app, std::move(m)); };
  set_session_mode(app.shared->game_mode, input_grabbed, mode, post, app.status_line);
}

void poll_window_session_end(App& app) {
  if (!app.shared) return;
  const bool was_ending = app.session_ui.ending.active;
  poll_session_end(*app.shared, app.session_ui.ending, std::chrono::steady_clock::now());
  // The session's threads are gone and freed their pictures and buffers into heap arenas of
  // their own, which keep the pages: give them back, or every session adds to the window.
  if (was_ending && !app.session_ui.ending.active) {
    malloc_trim(0);
    // One line per session that is wholly gone: what a memory measurement waits for.
    std::fputs("Sitzung abgeschlossen\n", stderr);
  }
}

}  // namespace qx

namespace qx::seam {

void show_session_window(App& app, FrameContext& frame) {
  if (!app.shared) return;
  SharedState& shared = *app.shared;
  const auto now = std::chrono::steady_clock::now();
  auto& st = app.session_ui.window;
  const Theme t = current_theme();
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  poll_drop_seam(app);
  take_panel_choice(app);

  ModifierState frame_modifiers = st.keys.sent;
  frame_modifiers.alt = st.keys.alt_down;
  std::vector<SessionInputEvent> events = session_events(frame.events(), frame_modifiers);
  ToolbarActions actions;
  if (take_fullscreen_key(events)) actions.fullscreen_toggled = true;

  // Top bar (normal form), notice bar, picture, floating bar (full screen), stall notice.
  float top = draw_top_bar(app, actions, t, display);
  top = draw_notice_bar(app, t, display, top, now);
  const bool has_picture = app.remote_texture && app.remote_width > 0 && app.remote_height > 0;
  const PictureRect picture = draw_session_picture(app, t, display, top, has_picture);
  draw_floating_bar(app, st, actions, t, display, now);
  draw_stall_notice(app, shared, st, t, display, now);
  draw_drop_overlay(app);

  // Input, only while a picture is shown.
  if (has_picture) send_session_input(app, shared, frame, st, events, picture, frame_modifiers, actions, now);

  WindowActions target(app);
  apply_toolbar_actions(actions, st, app.session_fullscreen, now, target);
  poll_window_session_end(app);
  // Game mode with the grab on: the window holds the pointer (hidden, kept inside the window)
  // and its motion goes to the host as relative motion. Right Ctrl, focus loss, leaving game
  // mode and the session's end let go of the grab, and with it of the pointer, in this frame;
  // a closed window lets go of it by itself.
  current_window_hold_pointer(shared.game_mode.load() && input_grabbed.load());
}

void handle_dropped_files(App& app, std::vector<std::string> files) {
  if (!app.shared) return;
  app.session_ui.drop_overlay_until = std::chrono::steady_clock::now() + 1200ms;
  std::size_t sent = 0;
  switch (send_dropped_files(*app.shared, files, sent)) {
    case FilesOutcome::Sent: app.status_line = ui_count_text("sess.drop_sent", sent); break;
    case FilesOutcome::NoSession: app.status_line = std::string(ui_text("sess.drop_none")); break;
    case FilesOutcome::NothingToSend: break;
  }
}

void transfer_panel(App& app, const std::vector<TransferEntry>& rows) {
  if (!app.shared) return;
  ImGui::PushFont(font_for(FontFamily::Head, 13.0f));
  ImGui::TextUnformatted(TRANSFER_PANEL_TITLE);
  ImGui::PopFont();
  ImGui::SameLine();
  if (ImGui::SmallButton(TRANSFER_OPEN_FOLDER)) open_download_folder(*app.shared);
  ImGui::SameLine();
  const bool clear = ImGui::SmallButton(TRANSFER_CLEAR);
  const float height = std::min(96.0f, ImGui::GetTextLineHeightWithSpacing() * static_cast<float>(rows.size()) + 4.0f);
  if (ImGui::BeginChild("##transfer_rows", ImVec2(0, height))) {
    int index = 0;
    for (const auto& row : rows) {
      ImGui::PushID(index++);
      const TransferRowView view = transfer_row_view(row);
      ImGui::TextUnformatted(view.arrow.c_str());
      ImGui::SameLine();
      ImGui::TextUnformatted(view.name.c_str());
      ImGui::SameLine();
      switch (view.kind) {
        case TransferRowView::Kind::Status: colored_label(Rgba{230, 120, 120, 255}, view.status); break;
        case TransferRowView::Kind::Done: colored_label(Rgba{120, 220, 120, 255}, TRANSFER_DONE); break;
        case TransferRowView::Kind::Progress:
          ImGui::ProgressBar(view.fraction, ImVec2(160, 0), view.percent.c_str());
          ImGui::SameLine();
          ImGui::TextUnformatted(view.megabytes.c_str());
          break;
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  if (clear) {
    auto list = app.shared->transfer_list.lock();
    prune_transfer_list(*list);
  }
}

void record_session_time(App& app) {
  app.session_fullscreen = false;
  auto partner = std::move(app.session_partner);
  app.session_partner.reset();
  if (partner) record_partner_seconds(app, partner->first, session_seconds(partner->second, std::chrono::steady_clock::now()));
  app.notice_until.reset();
}

void disconnect_session(App& app) {
  record_session_time(app);
  if (!app.shared) return;
  begin_session_end(*app.shared, input_grabbed, std::move(app.session_ui.session_task), app.session_ui.ending,
                    std::chrono::steady_clock::now(), request_viewer_end);
  drop_remote_picture(app);
  app.session_ui.window.keys = SessionKeys{};
}

}  // namespace qx::seam
