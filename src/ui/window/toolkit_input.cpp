// Input and focus: SDL events routed to their windows, the queued events handed to ImGui, the
// key map and cursor, the pointer a window holds (relative mode), the clipboard, and the popups
// a press or Escape closes.
#include "ui/window/toolkit_internal.h"

namespace qx {

namespace tk {

PopupFrame POPUPS;

void settle_popups(std::vector<ImGuiID>& closed_by_press) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  POPUPS.closed_by_press = &closed_by_press;
  bool& escape_free = POPUPS.escape_free;
  escape_free = false;
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (g.OpenPopupStack.Size == 0) {
    escape_free = escape;
    return;
  }
  if (escape) {
    ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
    return;
  }
  for (int b = 0; b < 3; ++b)
    if (g.IO.MouseClicked[b]) {
      const int before = g.OpenPopupStack.Size;
      std::vector<ImGuiID> ids;
      for (const ImGuiPopupData& p : g.OpenPopupStack) ids.push_back(p.PopupId);
      ImGui::ClosePopupsOverWindow(g.HoveredWindow, true);
      closed_by_press.clear();
      for (int i = g.OpenPopupStack.Size; i < before; ++i) closed_by_press.push_back(ids[static_cast<std::size_t>(i)]);
      break;
    }
}

// The press that closed a popup landed on the control that opens it: the popup stays closed
// (a second click on a menu button closes its menu). A button acts when it is released, which
// comes in a later frame than the press: the press is remembered until the buttons are up.
void keep_pressed_popups_closed() {
  if (!POPUPS.closed_by_press) return;
  std::vector<ImGuiID>& closed = *POPUPS.closed_by_press;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.OpenPopupStack.Size && !closed.empty(); ++i) {
    const ImGuiPopupData& p = g.OpenPopupStack[i];
    if (p.OpenFrameCount == g.FrameCount && std::find(closed.begin(), closed.end(), p.PopupId) != closed.end()) {
      ImGui::ClosePopupToLevel(i, true);
      break;
    }
  }
  if (!ImGui::IsAnyMouseDown()) closed.clear();
}

namespace {

const char* get_clipboard(void*) {
  if (!TK || !TK->clipboard) return "";
  TK->clipboard_scratch = TK->clipboard->text();
  return TK->clipboard_scratch.c_str();
}
void set_clipboard(void*, const char* text) {
  if (TK && TK->clipboard) TK->clipboard->write(text ? text : "");
}

}  // namespace

void setup_io(ImGuiIO& io) {
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_HasMouseCursors;
  io.BackendPlatformName = "qx_sdl2";
  io.BackendRendererName = "qx_gl3";
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  io.ConfigInputTextCursorBlink = false;  // no redraws while idle
  set_key_map(io);
}

// ImGui's keys at the physical positions the input events carry.
void set_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
  io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
  io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
  io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
  io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
  io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
  io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
  io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
  io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
  io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

namespace {

int mouse_button(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return b <= 5 ? b - 1 : -1;
  }
}

// The window that holds the pointer in relative mode (SDL id, 0: none) and whether its current
// frame asked for it. SDL's relative mode belongs to the process, not to a window: it is given
// back before any other window could take it over.
struct HeldPointer {
  Uint32 window = 0;
  bool asked = false;
};
HeldPointer HELD;

void give_pointer_back() {
  if (!HELD.window) return;
  HELD = {};
  SDL_SetRelativeMouseMode(SDL_FALSE);
}

bool holds_pointer(Uint32 window_id) { return HELD.window != 0 && HELD.window == window_id; }

}  // namespace

// Without a window manager nobody hands a clicked window the keyboard: take it ourselves.
void take_focus(SDL_Window* window) {
  if (SDL_GetKeyboardFocus() == window) return;
  SDL_RaiseWindow(window);
  SDL_SetWindowInputFocus(window);
}

// Routes one SDL event to its window's input list or window state.
void route_event(const SDL_Event& e) {
  auto push = [](NativeWindow* w, InputEvent ev) {
    if (!w) return;
    w->queue.push_back(std::move(ev));
  };
  switch (e.type) {
    case SDL_MOUSEMOTION: {
      InputEvent ev;
      if (holds_pointer(e.motion.windowID)) {
        // The position of a held pointer means nothing (the pointer is hidden and kept in the
        // window, or put back into its middle): only the motion counts.
        if (e.motion.xrel == 0 && e.motion.yrel == 0) break;
        ev.kind = InputEvent::Kind::RelativeMove;
        ev.dx = static_cast<float>(e.motion.xrel);
        ev.dy = static_cast<float>(e.motion.yrel);
      } else {
        ev.kind = InputEvent::Kind::Move;
        ev.x = static_cast<float>(e.motion.x);
        ev.y = static_cast<float>(e.motion.y);
      }
      push(window_by_id(e.motion.windowID), ev);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      NativeWindow* w = window_by_id(e.button.windowID);
      const int b = mouse_button(e.button.button);
      if (!w || b < 0) break;
      if (e.type == SDL_MOUSEBUTTONDOWN) take_focus(w->window);
      InputEvent ev;
      ev.kind = InputEvent::Kind::Button;
      ev.button = b;
      ev.down = e.type == SDL_MOUSEBUTTONDOWN;
      ev.x = static_cast<float>(e.button.x);
      ev.y = static_cast<float>(e.button.y);
      if (holds_pointer(e.button.windowID)) ev.x = ev.y = -FLT_MAX;  // no position while held
      push(w, ev);
      break;
    }
    case SDL_MOUSEWHEEL: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Wheel;
      ev.wheel_x = static_cast<float>(e.wheel.x);
      ev.wheel_y = static_cast<float>(e.wheel.y);
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) ev.wheel_x = -ev.wheel_x, ev.wheel_y = -ev.wheel_y;
      push(window_by_id(e.wheel.windowID), ev);
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Key;
      ev.down = e.type == SDL_KEYDOWN;
      ev.repeat = e.key.repeat != 0;
      ev.scancode = e.key.keysym.scancode;
      ev.keycode = e.key.keysym.sym;
      ev.key_name = SDL_GetKeyName(e.key.keysym.sym);
      ev.modifiers = e.key.keysym.mod;
      if (ev.down && (e.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) && TK->clipboard) TK->clipboard->refresh();
      push(window_by_id(e.key.windowID), ev);
      break;
    }
    case SDL_TEXTINPUT: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Text;
      ev.text = e.text.text;
      push(window_by_id(e.text.windowID), ev);
      break;
    }
    case SDL_DROPFILE: {
      if (NativeWindow* w = window_by_id(e.drop.windowID); w && e.drop.file) w->dropped.emplace_back(e.drop.file);
      if (e.drop.file) SDL_free(e.drop.file);
      break;
    }
    case SDL_WINDOWEVENT: {
      // The held pointer goes back when its window loses the focus, hides or goes away (a
      // window being destroyed reports its loss of focus after it is gone), and before another
      // window takes the focus, which would take relative mode over.
      const Uint8 we = e.window.event;
      if (HELD.window && (holds_pointer(e.window.windowID) ? we == SDL_WINDOWEVENT_FOCUS_LOST || we == SDL_WINDOWEVENT_HIDDEN
                                                                : we == SDL_WINDOWEVENT_FOCUS_GAINED))
        give_pointer_back();
      NativeWindow* w = window_by_id(e.window.windowID);
      if (!w) break;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: w->close_pressed = true; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          w->focused = true;
          if (TK->clipboard) TK->clipboard->refresh();
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST: w->focused = false; break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESTORED: w->must_render = true; break;
        case SDL_WINDOWEVENT_LEAVE: {
          InputEvent ev;
          ev.kind = InputEvent::Kind::Leave;
          push(w, ev);
          break;
        }
        default: break;
      }
      w->input_frames = FRAMES_AFTER_INPUT;
      break;
    }
    default: break;
  }
  // Any input wakes its window for a few frames.
  Uint32 id = 0;
  switch (e.type) {
    case SDL_MOUSEMOTION: id = e.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
    case SDL_MOUSEWHEEL: id = e.wheel.windowID; break;
    case SDL_KEYDOWN: case SDL_KEYUP: id = e.key.windowID; break;
    case SDL_TEXTINPUT: id = e.text.windowID; break;
    case SDL_DROPFILE: id = e.drop.windowID; break;
    default: break;
  }
  if (id)
    if (NativeWindow* w = window_by_id(id)) w->input_frames = FRAMES_AFTER_INPUT;
}

namespace {

void set_modifiers(ImGuiIO& io, std::uint16_t mod) {
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

}  // namespace

// Hands the window's queued events to ImGui up to the first second transition of the same
// button or key: 1.86 keeps only the state at the end of a frame, so a press and its release
// go to two frames. What is left waits for the next frame.
// Hands the queued events to ImGui up to the second change of one button or key in a frame
// (ImGui 1.86 would lose a press and release within one frame); what was handed over moves
// from `queue` to `fed`.
void feed_queue(std::vector<InputEvent>& queue, std::vector<InputEvent>& fed, ImGuiIO& io) {
  fed.clear();
  io.MouseWheel = 0;
  io.MouseWheelH = 0;
  bool button_changed[5] = {};
  std::vector<int> keys_changed;
  std::size_t used = 0;
  for (; used < queue.size(); ++used) {
    const InputEvent& ev = queue[used];
    bool stop = false;
    switch (ev.kind) {
      case InputEvent::Kind::Move: io.MousePos = ImVec2(ev.x, ev.y); break;
      case InputEvent::Kind::Leave: io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX); break;
      case InputEvent::Kind::Button:
        if (ev.button < 0 || ev.button >= 5) break;
        if (button_changed[ev.button]) {
          stop = true;
          break;
        }
        button_changed[ev.button] = true;
        io.MousePos = ImVec2(ev.x, ev.y);
        io.MouseDown[ev.button] = ev.down;
        break;
      case InputEvent::Kind::Wheel:
        io.MouseWheel += ev.wheel_y;
        io.MouseWheelH += ev.wheel_x;
        break;
      case InputEvent::Kind::Key:
        if (ev.repeat) {
          // ImGui repeats held keys itself; a repeat only refreshes the modifiers.
          set_modifiers(io, ev.modifiers);
          break;
        }
        if (ev.scancode < 0 || ev.scancode >= 512) break;
        if (std::find(keys_changed.begin(), keys_changed.end(), ev.scancode) != keys_changed.end()) {
          stop = true;
          break;
        }
        keys_changed.push_back(ev.scancode);
        io.KeysDown[ev.scancode] = ev.down;
        set_modifiers(io, ev.modifiers);
        break;
      case InputEvent::Kind::Text: io.AddInputCharactersUTF8(ev.text.c_str()); break;
      case InputEvent::Kind::Picture:
      case InputEvent::Kind::RelativeMove: break;
    }
    if (stop) break;
    fed.push_back(ev);
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(used));
}

void feed_events(NativeWindow& w, ImGuiIO& io) {
  // A held pointer lasts while every frame of its window asks for it; a closed window asks no
  // more.
  if (HELD.window && !window_by_id(HELD.window)) give_pointer_back();
  if (holds_pointer(SDL_GetWindowID(w.window))) {
    if (HELD.asked) HELD.asked = false;
    else give_pointer_back();
  }
  feed_queue(w.queue, w.frame_events, io);
  if (!w.queue.empty()) w.input_frames = std::max(w.input_frames, 1);
}

void apply_cursor(NativeWindow& w) {
  if (SDL_GetMouseFocus() != w.window) return;
  SDL_Cursor* want = TK->arrow;
  switch (ImGui::GetMouseCursor()) {
    case ImGuiMouseCursor_Hand: want = TK->hand; break;
    case ImGuiMouseCursor_TextInput: want = TK->ibeam; break;
    case ImGuiMouseCursor_ResizeAll: want = TK->move; break;
    default: break;
  }
  if (want && SDL_GetCursor() != want) SDL_SetCursor(want);
}

}  // namespace tk

using namespace tk;

void current_window_hold_pointer(bool on) {
  if (!TK || TK->headless || !TK->current) return;
  NativeWindow& w = *TK->current;
  const Uint32 id = SDL_GetWindowID(w.window);
  if (!on) {
    if (holds_pointer(id)) give_pointer_back();
    return;
  }
  if (holds_pointer(id)) {
    HELD.asked = true;
    return;
  }
  // SDL holds the pointer for the window with the keyboard focus: until this one has it, the
  // next frame asks again.
  if (SDL_GetKeyboardFocus() != w.window) return;
  give_pointer_back();
  if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0) return;
  HELD = {id, true};
  // The window's controls no longer see a pointer until it is given back.
  InputEvent leave;
  leave.kind = InputEvent::Kind::Leave;
  w.queue.push_back(std::move(leave));
}

std::string clipboard_text() { return TK && TK->clipboard ? TK->clipboard->text() : std::string(); }
void set_clipboard_text(std::string text) {
  if (TK && TK->clipboard) TK->clipboard->write(std::move(text));
}

bool escape_for_dialog() { return POPUPS.escape_free; }

}  // namespace qx
