// Text and fonts: the shared font texture, drawing text, and the capture of the drawn text.
#include "ui/window/toolkit_internal.h"

#include "ui/window/fonts.h"

namespace qx {

namespace tk {

// Text capture: ImGui logs rendered text and hands it to the clipboard hook when the log
// finishes, which every top-level End() does. While a capture runs, the hook is swapped for
// one that appends, and every window of ours restarts the log after its Begin().
std::string* capture_sink = nullptr;
ImGuiContext* capture_context = nullptr;  // the window being captured; others never log
void (*saved_clipboard_fn)(void*, const char*) = nullptr;
void capture_text(void*, const char* text) {
  if (capture_sink && text) capture_sink->append(text);
}
void begin_capture(std::string& sink) {
  ImGuiIO& io = ImGui::GetIO();
  saved_clipboard_fn = io.SetClipboardTextFn;
  io.SetClipboardTextFn = capture_text;
  capture_sink = &sink;
  capture_context = ImGui::GetCurrentContext();
  ImGui::LogToClipboard();
}
void end_capture() {
  ImGui::LogFinish();
  ImGui::GetIO().SetClipboardTextFn = saved_clipboard_fn;
  capture_sink = nullptr;
  capture_context = nullptr;
}

void upload_font_texture() {
  ImFontAtlas& atlas = shared_atlas();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  if (!TK->font_texture) glGenTextures(1, &TK->font_texture);
  glBindTexture(GL_TEXTURE_2D, TK->font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(TK->font_texture)));
  atlas.ClearTexData();
  glFlush();
}

}  // namespace tk

using namespace tk;

void capture_scope_begin() {
  // Another window drawn during the capture logs nothing: its log would end in the system
  // clipboard.
  if (capture_sink && ImGui::GetCurrentContext() == capture_context) ImGui::LogToClipboard();
}

void draw_text(ImDrawList* list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text) {
  draw_text(list, font, size, x, y, colour, text, 0.0f);
}

void draw_text(ImDrawList* list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text,
               float wrap_width) {
  if (!list || text.empty()) return;
  if (wrap_width < 0) wrap_width = 0;
  list->AddText(font, size, ImVec2(x, y), colour, text.data(), text.data() + text.size(), wrap_width);
  if (CLIP.running && font && list == ImGui::GetWindowDrawList()) {
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
    clip_check_box(text, x, y, x + ts.x, y + ts.y);
  }
  // Does nothing unless a capture runs.
  ImVec2 pos(x, y);
  ImGui::LogRenderedText(&pos, text.data(), text.data() + text.size());
}

}  // namespace qx
