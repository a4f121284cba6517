// Test and measurement hooks: the statistics file, the headless pass and its clipping check.
#include "ui/window/toolkit_internal.h"

#include "ui/window/fonts.h"

namespace qx {

namespace tk {

// Renders UI code into a private ImGui context without a display, and measures both that pass and
// the running window. headless_frames calls the given draw function for a number of passes; only
// the last one is captured, checked and counted. During that pass CLIP is active: the clip
// functions called from drawing code append to its sink, and note_window_overflow adds its
// findings after rendering. DIAG separately gathers times, note_picture contributes one picture at
// a time, and write_stats turns the lot into text. Both are shared globals, and the clip functions
// do nothing unless CLIP is running.
ClipCheck CLIP;
Diagnostics DIAG;

namespace {

// "main/list_1A2B" becomes "list_1A2B"; a name without a slash is kept whole, and a null window
// gives "?".
std::string window_label(const ImGuiWindow* w) {
  if (!w) return "?";
  std::string name = w->Name;
  // Child windows are named "parent/child_ID"; the last part says enough.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}

// Keeps the first 48 bytes and turns line breaks into spaces, so that a report entry stays on one
// line. The ellipsis depends on the original length: a text of exactly 48 bytes comes back without
// one.
std::string shorten(std::string_view text) {
  std::string out(text.substr(0, 48));
  for (char& c : out)
    if (c == '\n') c = ' ';
  return text.size() > 48 ? out + "…" : out;
}

// Windows whose content is larger than they are and that cannot scroll to it.
void note_window_overflow() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImVec2 display = g.IO.DisplaySize;
  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden) continue;
    char line[256];
    // A text field's own viewport follows its cursor sideways: not a cut.
    constexpr ImGuiWindowFlags TEXT_FIELD = ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
    // The flags must match exactly once the padding flag is masked out, so a child window with any
    // further flag is still checked.
    const bool text_field = (w->Flags & ~ImGuiWindowFlags_AlwaysUseWindowPadding) == TEXT_FIELD;
    // ScrollMax is how far the content extends beyond the visible area. More than a point of it
    // without a scrollbar means that the user gets no sign of the rest.
    if (w->ScrollMax.x > 1.0f && !w->ScrollbarX && !text_field) {
      std::snprintf(line, sizeof(line), "%s: Inhalt %.1f pt breiter als der Platz", window_label(w).c_str(), w->ScrollMax.x);
      CLIP.sink->emplace_back(line);
    }
    if (w->ScrollMax.y > 1.0f && !w->ScrollbarY) {
      std::snprintf(line, sizeof(line), "%s: Inhalt %.1f pt höher als der Platz", window_label(w).c_str(), w->ScrollMax.y);
      CLIP.sink->emplace_back(line);
    }
    // Ordinary child windows are left out, since their parent clips them. Popups and tooltips
    // count even when they carry the child flag, as submenus do.
    const bool floating = (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0 || !(w->Flags & ImGuiWindowFlags_ChildWindow);
    if (floating && (w->Pos.x < -0.5f || w->Pos.y < -0.5f || w->Pos.x + w->Size.x > display.x + 0.5f || w->Pos.y + w->Size.y > display.y + 0.5f)) {
      std::snprintf(line, sizeof(line), "%s: Fenster ragt aus dem Bild (%.0f,%.0f %.0f×%.0f)", window_label(w).c_str(), w->Pos.x, w->Pos.y,
                    w->Size.x, w->Size.y);
      CLIP.sink->emplace_back(line);
    }
  }
}

}  // namespace

// Gives the age of the process in seconds, or -1 if the stat file can't be opened or has no
// closing parenthesis.
double seconds_since_process_start() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[2048];
  const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last ")".
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long start = 0;
  // The text up to the parenthesis covers two fields. The next space leads to field 3, and the
  // twentieth to field 22, the start time in clock ticks since boot.
  int field = 2;
  for (const char* q = p + 1; *q && field < 22; ++q)
    if (*q == ' ') {
      ++field;
      if (field == 22) start = std::strtoull(q + 1, nullptr, 10);
    }
  timespec now{};
  // The start time is counted from boot with suspended time included, so the clock must include it
  // too; CLOCK_MONOTONIC would not.
  clock_gettime(CLOCK_BOOTTIME, &now);
  // With 100 ticks a second, a start of 12345 is 123.45 s after boot; at 125.00 s the result is
  // 1.55.
  return now.tv_sec + now.tv_nsec / 1e9 - static_cast<double>(start) / sysconf(_SC_CLK_TCK);
}

// Writes beside the target and then renames over it, so a reader opening the path during the write
// still gets the previous file. If the temporary file can't be opened, the old one stays.
void write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void write_stats() {
  if (DIAG.stats_path.empty()) return;
  // Sorted as a copy, which leaves the recorded frame times in the order they were drawn.
  std::vector<double> v = DIAG.frame_ms;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank from sorted values, or 0 when there are none. With ten values, p 0.5
  // gives 4.5 + 0.5 = index 5, and p 0.99 gives 9.41, so index 9. It holds v by reference:
  // whatever v contains at the call is what it measures.
  auto pct = [&v](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
  char line[256];
  std::snprintf(line, sizeof(line),
                "toolkit_start_s %.3f\nwindow_open_s %.3f\napp_created_s %.3f\nfirst_frame_s %.3f\nframes_drawn %zu\n"
                "frame_ms_p50 %.2f\nframe_ms_p99 %.2f\n",
                DIAG.toolkit_s, DIAG.window_s, DIAG.app_s, DIAG.first_frame_s, v.size(), pct(0.5), pct(0.99));
  std::string text = line;
  for (auto& [key, times] : DIAG.window_frame_ms) {
    std::sort(times.begin(), times.end());
    // Refilling v points pct at this window's times; the overall figures were already formatted
    // above.
    v = times;
    std::snprintf(line, sizeof(line), "frames_drawn_%s %zu\nframe_ms_p50_%s %.2f\nframe_ms_p99_%s %.2f\npartial_frames_%s %zu\n",
                  key.c_str(), v.size(), key.c_str(), pct(0.5), key.c_str(), pct(0.99), key.c_str(),
                  DIAG.window_partial_frames[key]);
    text += line;
  }
  std::snprintf(line, sizeof(line), "polls %zu\npolls_with_frame %zu\n", DIAG.polls, DIAG.polls_framed);
  text += line;
  // Per remote picture: where its time went between its message and the screen.
  auto span = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  // Each step starts where the one before it ended, so for a single picture the five spans add up
  // to "total". The percentiles are taken per step and need not add up.
  const std::pair<const char*, std::pair<Clock::time_point PictureTimes::*, Clock::time_point PictureTimes::*>> steps[] = {
      {"decode", {&PictureTimes::arrived, &PictureTimes::decoded}},
      {"handover", {&PictureTimes::decoded, &PictureTimes::taken}},
      {"upload", {&PictureTimes::taken, &PictureTimes::uploaded}},
      {"draw", {&PictureTimes::uploaded, &PictureTimes::drawn}},
      {"present", {&PictureTimes::drawn, &PictureTimes::presented}},
      {"total", {&PictureTimes::arrived, &PictureTimes::presented}},
  };
  std::snprintf(line, sizeof(line),
                "pictures_shown %zu\npictures_skipped %llu\nsession_whole_frames %zu\nsession_partial_frames %zu\n"
                "session_partial_gl_pixels %llu\nsession_partial_x_pixels %llu\n",
                DIAG.pictures.size(), static_cast<unsigned long long>(DIAG.pictures_skipped), DIAG.whole_frames, DIAG.partial_frames,
                static_cast<unsigned long long>(DIAG.gl_pixels), static_cast<unsigned long long>(DIAG.x_pixels));
  text += line;
  for (const auto& [name, fields] : steps) {
    std::vector<double> ms;
    // Pictures without an arrival time are left out, as their spans would start at the clock's
    // epoch.
    for (const PictureTimes& p : DIAG.pictures)
      if (p.arrived != Clock::time_point{}) ms.push_back(span(p.*(fields.first), p.*(fields.second)));
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    std::snprintf(line, sizeof(line), "picture_%s_ms_p50 %.2f\npicture_%s_ms_p99 %.2f\n", name, at(0.5), name, at(0.99));
    text += line;
  }
  write_whole(DIAG.stats_path, text);
}

}  // namespace tk

using namespace tk;

// Does nothing unless statistics are wanted. The record is left pending with its drawn and
// presented times still unset, and a further call replaces whatever is pending.
void note_picture(std::chrono::steady_clock::time_point arrived, std::chrono::steady_clock::time_point decoded,
                  std::chrono::steady_clock::time_point taken, std::uint64_t skipped) {
  if (DIAG.stats_path.empty()) return;
  DIAG.pictures_skipped += skipped;
  PictureTimes p;
  p.arrived = arrived;
  p.decoded = decoded;
  p.taken = taken;
  // The moment of this call counts as the end of the upload, so call it right after uploading; any
  // delay would be booked under "upload".
  p.uploaded = Clock::now();
  DIAG.pending_picture = p;
}

// ---- Headless ----

namespace {

// Answers the drawing code with fixed values: focused, headless, never asked to close, no dropped
// files. Redraw requests go nowhere because the caller sets the number of passes. One object
// serves all passes, so the queue and closed_by_press carry over between them.
class HeadlessFrame final : public FrameContext {
 public:
  void request_redraw_after(std::chrono::milliseconds) override {}
  bool close_requested() const override { return false; }
  const std::vector<InputEvent>& events() const override { return fed; }
  std::vector<std::string> take_dropped_files() override { return {}; }
  bool focused() const override { return true; }
  bool headless() const override { return true; }

  std::vector<InputEvent> queue;  // not yet handed to the toolkit
  std::vector<InputEvent> fed;    // handed over in the current pass
  std::vector<ImGuiID> closed_by_press;
};

// Every primitive of a draw list uses a range of vertices of its own (layers merged from
// channels come in another order than they were written): a triangle outside the current
// figure's range starts a new figure. Letters
// are quads textured from the glyphs (fills use the atlas's white pixel); letters of one colour
// that follow each other on one line form one run of text.
std::size_t count_figures(const ImDrawList& list) {
  const ImVec2 white = shared_atlas().TexUvWhitePixel;
  const ImTextureID font = shared_atlas().TexID;
  std::size_t count = 0;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback || cmd.ElemCount == 0) continue;
    // Indices count from the command's own vertex offset, so both bases have to be shifted.
    const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
    const ImVec4 clip = cmd.ClipRect;
    struct Box {
      ImVec2 lo, hi;
      ImU32 colour = 0;
      bool letter = false;
    };
    // Both start afresh with each draw command; a run of text split over two commands counts
    // twice.
    std::optional<Box> open, run;  // the figure being read; the last counted run of letters
    unsigned first = 0, last = 0;  // the open figure's vertex range
    auto close = [&] {
      if (!open) return;
      const Box f = *open;
      open.reset();
      // A figure wholly outside the clip rectangle is not counted, and it leaves the current run
      // of letters unbroken.
      const bool visible = f.hi.x > clip.x && f.lo.x < clip.z && f.hi.y > clip.y && f.lo.y < clip.w;
      if (!visible) return;
      if (f.letter && run && run->colour == f.colour) {
        const float line = std::max(run->hi.y - run->lo.y, 1.0f);
        const bool same_line = f.lo.y < run->hi.y && f.hi.y > run->lo.y;
        const float gap = f.lo.x - run->hi.x;
        // The permitted gap is the height of the run. For a run 14 high ending at x 140, a letter
        // starting at 142 joins it, while one starting at 160 counts as a new figure.
        if (same_line && gap > -line && gap < line) {
          run->lo = ImVec2(std::min(run->lo.x, f.lo.x), std::min(run->lo.y, f.lo.y));
          run->hi = ImVec2(std::max(run->hi.x, f.hi.x), std::max(run->hi.y, f.hi.y));
          return;
        }
      }
      ++count;
      if (f.letter) run = f;
      else run.reset();
    };
    for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
      const unsigned a = idx[t], b = idx[t + 1], c = idx[t + 2];
      const unsigned lowest = std::min({a, b, c}), highest = std::max({a, b, c});
      // A quad with the triangles 0,1,2 and 0,2,3 stays one figure; a following 4,5,6 lies wholly
      // above 3 and opens the next.
      if (!open || lowest > last || highest < first) {
        close();
        const ImDrawVert& v = vtx[a];
        // The first vertex settles the colour and whether this is a letter; the box starts as a
        // point and grows below.
        open = Box{v.pos, v.pos, v.col, cmd.TextureId == font && (v.uv.x != white.x || v.uv.y != white.y)};
        first = lowest;
        last = highest;
      }
      first = std::min(first, lowest);
      last = std::max(last, highest);
      for (unsigned k : {a, b, c}) {
        open->lo = ImVec2(std::min(open->lo.x, vtx[k].pos.x), std::min(open->lo.y, vtx[k].pos.y));
        open->hi = ImVec2(std::max(open->hi.x, vtx[k].pos.x), std::max(open->hi.y, vtx[k].pos.y));
      }
    }
    // No further triangle comes to close the last figure.
    close();
  }
  return count;
}

}  // namespace

HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw, int passes) {
  return headless_frames(width, height, draw, {}, passes);
}

// Runs draw in a context of its own and then restores the previous context, headless flag and
// toolkit. Earlier passes let ImGui settle sizes that it only knows after a first frame. With
// passes at 0 or less, draw is not called and the capture stays empty.
HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw,
                                const std::vector<std::vector<InputEvent>>& input, int passes) {
  HeadlessCapture out;
  const bool own_toolkit = TK == nullptr;
  if (own_toolkit) TK = new Toolkit();
  const bool was_headless = TK->headless;
  TK->headless = true;
  if (fonts_need_rebuild() || !shared_atlas().IsBuilt()) build_fonts();
  // Nothing is uploaded here, so any non-null value serves as the texture's identity;
  // count_figures compares against it to recognise letters.
  if (!shared_atlas().TexID) shared_atlas().SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext(&shared_atlas());
  ImGui::SetCurrentContext(ctx);
  // Without a previous context, ImGui's default style stays in use.
  if (previous) ImGui::GetStyle() = style_of(previous);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps the pass from reading or writing saved window positions.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Lets a draw list exceed the reach of 16-bit indices by giving commands a vertex offset, which
  // count_figures adds back.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.DisplaySize = ImVec2(width, height);
  // A fixed step makes ImGui's timing independent of how fast the passes run.
  io.DeltaTime = 1.0f / 60.0f;
  set_key_map(io);
  HeadlessFrame frame;
  for (int pass = 0; pass < passes; ++pass) {
    const bool last = pass + 1 == passes;
    if (static_cast<std::size_t>(pass) < input.size())
      frame.queue.insert(frame.queue.end(), input[static_cast<std::size_t>(pass)].begin(), input[static_cast<std::size_t>(pass)].end());
    // Input has to reach io before NewFrame, which evaluates it for the pass. Events still queued
    // stay ahead of those added for the next pass.
    feed_queue(frame.queue, frame.fed, io);
    ImGui::NewFrame();
    // Sets aside the popup state of a surrounding frame, which is put back after draw.
    const PopupFrame outer_popups = std::exchange(POPUPS, PopupFrame{});
    settle_popups(frame.closed_by_press);
    if (last) {
      begin_capture(out.text);
      CLIP.running = true;
      // The sink points into the local result, so it must be cleared before returning.
      CLIP.sink = &out.clipped;
      CLIP.spaces.clear();
    }
    draw(frame);
    keep_pressed_popups_closed();
    POPUPS = outer_popups;
    if (last) end_capture();
    ImGui::Render();
    if (last) {
      // Must come while the sink is still set and the context still exists.
      note_window_overflow();
      CLIP.running = false;
      CLIP.sink = nullptr;
      CLIP.spaces.clear();
      ImDrawData* data = ImGui::GetDrawData();
      for (int i = 0; data && i < data->CmdListsCount; ++i) {
        out.shapes += static_cast<std::size_t>(data->CmdLists[i]->CmdBuffer.Size);
        out.figures += count_figures(*data->CmdLists[i]);
        out.triangles += static_cast<std::size_t>(data->CmdLists[i]->IdxBuffer.Size) / 3;
      }
    }
  }
  // Destroying the current context leaves none selected, so the previous one is selected
  // afterwards.
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
  TK->headless = was_headless;
  if (own_toolkit) {
    delete TK;
    TK = nullptr;
  }
  return out;
}

bool clip_check_running() { return CLIP.running; }

// The space belongs to the window current at this call; clip_check_box ignores it for text drawn
// in another window, including a child.
void clip_space_push(float x0, float y0, float x1, float y1) {
  if (!CLIP.running) return;
  CLIP.spaces.push_back(ClipSpace{ImGui::GetCurrentWindow(), ImRect(x0, y0, x1, y1)});
}

void clip_space_pop() {
  // A push made while no check runs stores nothing, so the pop is skipped on the same condition.
  if (CLIP.running && !CLIP.spaces.empty()) CLIP.spaces.pop_back();
}

void clip_note(std::string entry) {
  if (CLIP.running && CLIP.sink) CLIP.sink->push_back(std::move(entry));
}

// Checks that a main button is visible without scrolling: unlike clip_check_box, it makes no
// allowance for scrollbars.
void clip_check_primary(std::string_view what, float x0, float y0, float x1, float y1) {
  if (!CLIP.running || !ImGui::GetCurrentContext()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w || w->SkipItems) return;
  constexpr float TOLERANCE = 1.0f;
  ImRect visible = w->InnerClipRect;
  // Narrows the visible area by each enclosing window, up to and including the first that is not a
  // child.
  for (const ImGuiWindow* a = w; a; a = (a->Flags & ImGuiWindowFlags_ChildWindow) ? a->ParentWindow : nullptr)
    visible.ClipWithFull(a->InnerClipRect);
  const float below = y1 - visible.Max.y, above = visible.Min.y - y0;
  const float right = x1 - visible.Max.x, left = visible.Min.x - x0;
  // Positive values lie outside. If the visible part ends at y 400 and the button at 412, below is
  // 12 and the entry says 12.0 pt.
  const float worst = std::max({below, above, right, left});
  if (worst <= TOLERANCE) return;
  char line[320];
  std::snprintf(line, sizeof(line), "%s: Hauptknopf \"%s\" %.1f pt außerhalb des sichtbaren Teils", window_label(w).c_str(),
                shorten(what).c_str(), worst);
  CLIP.sink->emplace_back(line);
}

void clip_check_box(std::string_view what, float x0, float y0, float x1, float y1) {
  if (!CLIP.running || !ImGui::GetCurrentContext()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w || w->SkipItems) return;
  // Anti-aliased edges and rounding of glyph boxes: a point is not a clipped text.
  constexpr float TOLERANCE = 1.0f;
  // This is the clip rectangle in force right now, so one pushed by the drawing code counts as
  // well as the window's edge.
  const ImRect clip(w->DrawList->GetClipRectMin(), w->DrawList->GetClipRectMax());
  // A window that scrolls (or lies in one that scrolls) shows what lies beyond its edge by
  // scrolling; the space a card gives does not scroll.
  bool scroll_x = false, scroll_y = false;
  for (const ImGuiWindow* a = w; a; a = (a->Flags & ImGuiWindowFlags_ChildWindow) ? a->ParentWindow : nullptr) {
    // A scrollbar on any window in the chain excuses that direction only; the other is still
    // checked.
    scroll_x = scroll_x || a->ScrollbarX;
    scroll_y = scroll_y || a->ScrollbarY;
  }
  const std::string label = window_label(w);
  const std::string item = shorten(what);
  // Adds at most one entry, with sideways overflow taking precedence. A text ending at x 210
  // against a limit of 200 is reported as 10.0 pt to the right.
  auto report = [&](const ImRect& limit, bool free_x, bool free_y) {
    const float right = x1 - limit.Max.x, left = limit.Min.x - x0;
    const float below = y1 - limit.Max.y, above = limit.Min.y - y0;
    char line[320];
    if (!free_x && (right > TOLERANCE || left > TOLERANCE)) {
      std::snprintf(line, sizeof(line), "%s: \"%s\" %.1f pt %s hinaus", label.c_str(), item.c_str(), std::max(right, left),
                    right > left ? "rechts" : "links");
      CLIP.sink->emplace_back(line);
      return;
    }
    if (!free_y && (below > TOLERANCE || above > TOLERANCE)) {
      std::snprintf(line, sizeof(line), "%s: \"%s\" %.1f pt %s hinaus", label.c_str(), item.c_str(), std::max(below, above),
                    below > above ? "unten" : "oben");
      CLIP.sink->emplace_back(line);
    }
  };
  // Searched from the newest, so only the innermost space of this window is used.
  for (auto it = CLIP.spaces.rbegin(); it != CLIP.spaces.rend(); ++it)
    if (it->window == w) {
      // A grown sink shows that the space was exceeded; returning then avoids a second entry for
      // the same text against the clip rectangle.
      const std::size_t before = CLIP.sink->size();
      report(it->rect, false, false);
      if (CLIP.sink->size() != before) return;
      break;
    }
  report(clip, scroll_x, scroll_y);
}

void request_window_picture() {
  // Ignored in headless passes, so drawing code run there can't leave a request behind for the
  // real window.
  if (TK && TK->running && !TK->headless) TK->picture_wanted = true;
}

}  // namespace qx
