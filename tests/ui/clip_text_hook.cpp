// The toolkit's own controls (buttons, selectables, combo previews) draw their labels through
// one clipped-text routine. The UI test binary is linked with that routine wrapped, so that a
// label wider or taller than its control joins the clipping check. Popup menus and drop-down
// lists are wrapped too, so that the menu probe can open them.
#include "clip_text_hook.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "ui/window/toolkit.h"

namespace qx::testing {
namespace {
// The wrappers at the end of the file are called by the toolkit with fixed parameters, so what the
// tests ask for and what was seen has to pass through these globals.
std::vector<int> probe_indices;
int probe_count = 0;
std::vector<std::string> watched;
std::vector<LabelSeen> seen;

// True when this menu is one the probe opens.
bool probe_next() {
  // Counts every call, also for menus that stay closed, because the number is the menu's place in
  // the frame. Callers must therefore test this first in a condition; behind a failed && the count
  // would slip.
  const int index = probe_count++;
  return std::find(probe_indices.begin(), probe_indices.end(), index) != probe_indices.end();
}
}  // namespace

// Popups and drop-down lists share one numbering, in the order they are begun: {0, 2} opens the
// first and the third. A menu begun inside an opened one takes a number too and shifts those after
// it.
void menu_probe_open(std::vector<int> indices) {
  probe_indices = std::move(indices);
  probe_count = 0;
}
// To be called before each frame is built. Otherwise the numbers run on from the previous frame
// and the wanted indices match nothing.
void menu_probe_frame() { probe_count = 0; }
int menu_probe_count() { return probe_count; }

// Also drops the earlier records, so labels_seen holds only what was drawn since this call. Until
// the next one, a label gets a new entry each time it is drawn.
void label_watch(std::vector<std::string> texts) {
  watched = std::move(texts);
  seen.clear();
}
const std::vector<LabelSeen>& labels_seen() { return seen; }

namespace {
// A text drawn at `pos`: recorded when it is watched.
void note_label(std::string_view text, const ImFont* font, float size, ImVec2 pos, float wrap_width) {
  // The whole text must match: watching "Save" does not record "Save as". Without a font the text
  // cannot be measured, so it is skipped.
  if (!qx::clip_check_running() || !font || std::find(watched.begin(), watched.end(), text) == watched.end()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w) return;
  ImRect visible = w->InnerClipRect;
  // A child window can reach beyond the visible part of its parent, so the clip areas are
  // intersected up to the first window that is not a child. Going further would be wrong, since
  // such a window is not cut by its parent.
  for (const ImGuiWindow* a = w; a; a = (a->Flags & ImGuiWindowFlags_ChildWindow) ? a->ParentWindow : nullptr)
    visible.ClipWithFull(a->InnerClipRect);
  // Measured with the size and wrap width it is drawn with, so wrapped text gives the box of all
  // its lines.
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
  seen.push_back(LabelSeen{std::string(text), pos.x, pos.y, pos.x + extent.x, pos.y + extent.y, visible.Min.x, visible.Min.y,
                           visible.Max.x, visible.Max.y});
}
}  // namespace

}  // namespace qx::testing

extern "C" {
// The linker's wrap option sends calls of the named routine to __wrap_ and makes the original
// reachable as __real_. The rest of the name is the mangled C++ name, which encodes the parameter
// types, so a changed toolkit signature needs new names here and in the link options. extern "C"
// keeps them from being mangled again.
void __real__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(const ImVec2& pos_min, const ImVec2& pos_max,
                                                                                const char* text, const char* text_end,
                                                                                const ImVec2* text_size_if_known,
                                                                                const ImVec2& align, const ImRect* clip_rect);

void __wrap__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(const ImVec2& pos_min, const ImVec2& pos_max,
                                                                                const char* text, const char* text_end,
                                                                                const ImVec2* text_size_if_known,
                                                                                const ImVec2& align, const ImRect* clip_rect) {
  if (qx::clip_check_running() && text) {
    // The part from "##" on is an identifier and not drawn, so "Save##1" is measured as "Save". A
    // label with no visible part is not checked.
    const char* shown_end = ImGui::FindRenderedTextEnd(text, text_end);
    if (shown_end != text) {
      const ImVec2 size = text_size_if_known ? *text_size_if_known : ImGui::CalcTextSize(text, shown_end, false, 0.0f);
      // When a clip rectangle is given, the text is cut there and not at the control's own edge.
      // With text starting at 10, 95 wide, and an edge at 100, it is 5 too wide.
      const ImVec2 max = clip_rect ? clip_rect->Max : pos_max;
      const float over_x = pos_min.x + size.x - max.x;
      const float over_y = pos_min.y + size.y - max.y;
      // Up to one point is tolerated, so that rounding of text sizes is not reported.
      if (over_x > 1.0f || over_y > 1.0f) {
        char line[256];
        // The larger overflow decides both the number and the word. The label is limited to 48
        // bytes, and snprintf cuts the line if a long window name fills the buffer.
        std::snprintf(line, sizeof(line), "%s: \"%.*s\" %.1f pt zu %s für sein Feld", ImGui::GetCurrentWindow()->Name,
                      static_cast<int>(std::min<std::ptrdiff_t>(shown_end - text, 48)), text, over_x > over_y ? over_x : over_y,
                      over_x > over_y ? "breit" : "hoch");
        qx::clip_note(line);
      }
    }
  }
  // The call is passed on unchanged in every case, so the check does not alter what is drawn.
  __real__ZN5ImGui17RenderTextClippedERK6ImVec2S2_PKcS4_PS1_S2_PK6ImRect(pos_min, pos_max, text, text_end, text_size_if_known,
                                                                          align, clip_rect);
}

bool __real__ZN5ImGui10BeginPopupEPKci(const char* id, int flags);
bool __wrap__ZN5ImGui10BeginPopupEPKci(const char* id, int flags) {
  // Opened just before the real call, which can then show it in the same frame. A popup that is
  // already open is left alone, because opening it again each frame could reset it.
  if (qx::testing::probe_next() && !ImGui::GetCurrentWindow()->SkipItems && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  return __real__ZN5ImGui10BeginPopupEPKci(id, flags);
}

// A drop-down list's popup is named after the list's own id, as the toolkit names it.
bool __real__ZN5ImGui10BeginComboEPKcS1_i(const char* label, const char* preview, int flags);
bool __wrap__ZN5ImGui10BeginComboEPKcS1_i(const char* label, const char* preview, int flags) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (qx::testing::probe_next() && !window->SkipItems) {
    // GetID also takes in the surrounding ID stack, so equal labels in different scopes get
    // different lists. The result must equal the id BeginCombo computes itself, or the list stays
    // closed.
    const ImGuiID popup = ImHashStr("##ComboPopup", 0, window->GetID(label));
    // OpenPopupEx takes the finished id; OpenPopup with a string would hash it once more with the
    // current ID stack.
    if (!ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) ImGui::OpenPopupEx(popup, ImGuiPopupFlags_None);
  }
  return __real__ZN5ImGui10BeginComboEPKcS1_i(label, preview, flags);
}

// Every text of a draw list (the toolkit's own controls and ours) passes here.
void __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font, float size,
                                                                        const ImVec2& pos, ImU32 colour, const char* begin,
                                                                        const char* end, float wrap_width,
                                                                        const ImVec4* fine_clip);
void __wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(ImDrawList* self, const ImFont* font, float size,
                                                                        const ImVec2& pos, ImU32 colour, const char* begin,
                                                                        const char* end, float wrap_width,
                                                                        const ImVec4* fine_clip) {
  // A null end means that the text runs to its terminating zero. Recording happens here and not in
  // the clipped-text wrapper, so text drawn directly into a draw list is found too.
  if (begin) qx::testing::note_label(end ? std::string_view(begin, static_cast<std::size_t>(end - begin)) : std::string_view(begin),
                                     font, size, pos, wrap_width);
  __real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4(self, font, size, pos, colour, begin, end, wrap_width,
                                                                      fine_clip);
}
}
