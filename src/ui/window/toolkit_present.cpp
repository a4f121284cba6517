// Frame and present: one frame of a window, and putting what it drew on the screen whole or
// in parts (changed texture pixels, pictures beside OpenGL).
#include "ui/window/toolkit_internal.h"

#include "ui/window/picture_scale.h"

namespace qx {

namespace tk {

void WindowFrame::request_redraw_after(std::chrono::milliseconds period) {
  if (period.count() <= 0) period = std::chrono::milliseconds(1);
  const auto now = Clock::now();
  auto next = w_.anchor + period;
  while (next <= now) next += period;
  if (!w_.deadline || next < *w_.deadline) w_.deadline = next;
}
bool WindowFrame::close_requested() const { return w_.close_pressed; }
const std::vector<InputEvent>& WindowFrame::events() const { return w_.frame_events; }
std::vector<std::string> WindowFrame::take_dropped_files() { return std::exchange(w_.dropped, {}); }
bool WindowFrame::focused() const { return w_.focused; }

namespace {

// A fingerprint of what a frame draws: an unchanged frame is not drawn again, which keeps the
// periodic frames of an idle window cheap under a software renderer.
std::size_t draw_hash(const ImDrawData* data, int fb_w, int fb_h) {
  std::size_t h = std::hash<long long>()((static_cast<long long>(fb_w) << 32) ^ fb_h);
  auto mix = [&h](std::string_view bytes) { h ^= std::hash<std::string_view>()(bytes) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (int i = 0; data && i < data->CmdListsCount; ++i) {
    const ImDrawList* l = data->CmdLists[i];
    mix({reinterpret_cast<const char*>(l->VtxBuffer.Data), static_cast<std::size_t>(l->VtxBuffer.Size) * sizeof(ImDrawVert)});
    mix({reinterpret_cast<const char*>(l->IdxBuffer.Data), static_cast<std::size_t>(l->IdxBuffer.Size) * sizeof(ImDrawIdx)});
    for (const ImDrawCmd& c : l->CmdBuffer) {
      const std::uintptr_t fields[] = {reinterpret_cast<std::uintptr_t>(c.TextureId), c.VtxOffset, c.IdxOffset, c.ElemCount};
      mix({reinterpret_cast<const char*>(fields), sizeof(fields)});
      mix({reinterpret_cast<const char*>(&c.ClipRect), sizeof(c.ClipRect)});
    }
  }
  return h;
}

// A draw command's extent on the screen and in its texture (frame-buffer pixels). Nothing for
// a command without vertices.
std::optional<TexturedQuad> command_quad(const ImDrawList& list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale) {
  TexturedQuad q;
  bool first = true;
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const std::size_t index = static_cast<std::size_t>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
    if (index >= static_cast<std::size_t>(list.VtxBuffer.Size)) continue;
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(index)];
    const float x = (v.pos.x - off.x) * scale.x, y = (v.pos.y - off.y) * scale.y;
    if (first || x < q.x0 || (x == q.x0 && v.uv.x < q.u0)) q.x0 = x, q.u0 = v.uv.x;
    if (first || x > q.x1 || (x == q.x1 && v.uv.x > q.u1)) q.x1 = x, q.u1 = v.uv.x;
    if (first || y < q.y0 || (y == q.y0 && v.uv.y < q.v0)) q.y0 = y, q.v0 = v.uv.y;
    if (first || y > q.y1 || (y == q.y1 && v.uv.y > q.v1)) q.y1 = y, q.v1 = v.uv.y;
    first = false;
  }
  if (first) return std::nullopt;
  q.clip_x0 = (cmd.ClipRect.x - off.x) * scale.x;
  q.clip_y0 = (cmd.ClipRect.y - off.y) * scale.y;
  q.clip_x1 = (cmd.ClipRect.z - off.x) * scale.x;
  q.clip_y1 = (cmd.ClipRect.w - off.y) * scale.y;
  return q;
}

// The frame-buffer rectangles in which the window's damaged textures show.
std::vector<FbRect> damaged_region(const NativeWindow& w, const ImDrawData* data, int fb_w, int fb_h) {
  std::vector<FbRect> out;
  if (!data) return out;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      const auto it = w.damage.find(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
      if (it == w.damage.end()) continue;
      const auto q = command_quad(*list, cmd, data->DisplayPos, data->FramebufferScale);
      if (!q) continue;
      for (const TextureRect& r : it->second.rects)
        if (auto on_screen = texels_on_screen(*q, it->second.width, it->second.height, r, fb_w, fb_h))
          out.push_back(*on_screen);
    }
  }
  return merge_damage(std::move(out), 16);
}

// The frame's drawing commands in order (callbacks and empty ones left out), each with its list
// and texture.
struct DrawnCommand {
  const ImDrawList* list;
  const ImDrawCmd* cmd;
  unsigned texture;
};
std::vector<DrawnCommand> drawn_commands(const ImDrawData* data) {
  std::vector<DrawnCommand> out;
  for (int n = 0; data && n < data->CmdListsCount; ++n)
    for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer)
      if (!cmd.UserCallback && cmd.ElemCount > 0)
        out.push_back({data->CmdLists[n], &cmd,
                       static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId))});
  return out;
}

// Where a whole frame draws a picture of texture_show_picture: one untinted, opaque draw of the
// whole texture into an upright rectangle, and the extents of everything drawn after it over
// it. Nothing when the frame draws no such picture, or draws it some other way.
std::optional<PicturePlacement> find_placement(const ImDrawData* data, int fb_w, int fb_h) {
  if (!data || TK->pictures.empty()) return std::nullopt;
  std::optional<PicturePlacement> found;
  bool after = false;
  const ImVec2 off = data->DisplayPos, scale = data->FramebufferScale;
  for (const auto& [list, command, tex] : drawn_commands(data)) {
    const ImDrawCmd& cmd = *command;
    if (TK->pictures.count(tex)) {
      if (found || !TK->opaque_textures.count(tex) || cmd.ElemCount != 6) return std::nullopt;
      const auto q = command_quad(*list, cmd, off, scale);
      if (!q || q->u0 != 0 || q->v0 != 0 || q->u1 != 1 || q->v1 != 1) return std::nullopt;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const int index =
            static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset);
        if (index >= list->VtxBuffer.Size || list->VtxBuffer[index].col != 0xFFFFFFFFu) return std::nullopt;
      }
      PicturePlacement p;
      p.texture = tex;
      p.quad = *q;
      const int x0 = static_cast<int>(std::lround(q->x0)), y0 = static_cast<int>(std::lround(q->y0));
      p.place = FbRect{x0, y0, static_cast<int>(std::lround(q->x1)) - x0,
                       static_cast<int>(std::lround(q->y1)) - y0};
      if (p.place.width <= 0 || p.place.height <= 0) return std::nullopt;
      found = std::move(p);
      after = true;
      continue;
    }
    if (!after) continue;
    // Drawn over the picture: its vertices' extent inside its clip rectangle, one pixel more
    // for anti-aliased edges.
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
      const int index =
          static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset);
      if (index >= list->VtxBuffer.Size) continue;
      const ImVec2 p = list->VtxBuffer[index].pos;
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    x0 = (std::max(x0, cmd.ClipRect.x) - off.x) * scale.x - 1;
    y0 = (std::max(y0, cmd.ClipRect.y) - off.y) * scale.y - 1;
    x1 = (std::min(x1, cmd.ClipRect.z) - off.x) * scale.x + 1;
    y1 = (std::min(y1, cmd.ClipRect.w) - off.y) * scale.y + 1;
    const FbRect box{static_cast<int>(std::floor(std::clamp(x0, -1.0f, static_cast<float>(fb_w)))),
                     static_cast<int>(std::floor(std::clamp(y0, -1.0f, static_cast<float>(fb_h)))), 0, 0};
    const int bx1 = static_cast<int>(std::ceil(std::clamp(x1, -1.0f, static_cast<float>(fb_w) + 1)));
    const int by1 = static_cast<int>(std::ceil(std::clamp(y1, -1.0f, static_cast<float>(fb_h) + 1)));
    if (bx1 <= box.x || by1 <= box.y) continue;
    const FbRect over{box.x, box.y, bx1 - box.x, by1 - box.y};
    if (!intersect_rects(found->place, {over}).empty()) found->over.push_back(over);
  }
  if (found && found->over.size() > 32) found->over = merge_damage(std::move(found->over), 32);
  return found;
}

// A picture command drawn as a tile: the whole texture, upright and not mirrored, untinted
// (an anti-aliased rim may fade to transparent), rounded at its corners or not, inside its clip
// rectangle and the frame buffer. Its texture coordinates are linear in the position (as
// rounded images are shaded), which gives the rectangle the whole texture fills.
std::optional<TilePlacement> tile_of(const ImDrawList& list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale,
                                     int fb_w, int fb_h) {
  struct Vertex {
    float x, y, u, v;
    bool solid;
  };
  std::vector<Vertex> vs;
  vs.reserve(cmd.ElemCount);
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const int index = static_cast<int>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset);
    if (index >= list.VtxBuffer.Size) return std::nullopt;
    const ImDrawVert& v = list.VtxBuffer[index];
    if ((v.col & 0x00FFFFFFu) != 0x00FFFFFFu || ((v.col >> 24) != 0xFFu && (v.col >> 24) != 0u))
      return std::nullopt;
    vs.push_back(Vertex{(v.pos.x - off.x) * scale.x, (v.pos.y - off.y) * scale.y, v.uv.x, v.uv.y,
                        (v.col >> 24) == 0xFFu});
  }
  if (vs.size() < 6) return std::nullopt;
  // The mapping from the solid vertices; the rim's are shaded the same way but clamped to the
  // texture.
  const Vertex *left = nullptr, *right = nullptr, *top = nullptr, *bottom = nullptr;
  for (const Vertex& v : vs) {
    if (!v.solid) continue;
    if (!left || v.x < left->x) left = &v;
    if (!right || v.x > right->x) right = &v;
    if (!top || v.y < top->y) top = &v;
    if (!bottom || v.y > bottom->y) bottom = &v;
  }
  if (!left || right->x - left->x < 2 || bottom->y - top->y < 2) return std::nullopt;
  const float su = (right->u - left->u) / (right->x - left->x),
              sv = (bottom->v - top->v) / (bottom->y - top->y);
  if (!(std::fabs(su) > 0) || !(sv > 0)) return std::nullopt;  // one texel stretched, or upside down
  // Where the texture's left and right edges lie: the other way round for a mirrored picture.
  const float ux0 = left->x - left->u / su, ux1 = ux0 + 1 / su;
  const float px0 = std::min(ux0, ux1), px1 = std::max(ux0, ux1);
  const float py0 = top->y - top->v / sv, py1 = py0 + 1 / sv;
  float sx0 = FLT_MAX, sy0 = FLT_MAX, sx1 = -FLT_MAX, sy1 = -FLT_MAX;
  for (const Vertex& v : vs) {
    const float u = std::clamp((v.x - ux0) * su, 0.0f, 1.0f), t = std::clamp((v.y - py0) * sv, 0.0f, 1.0f);
    if (std::fabs(v.u - u) > 1e-3f || std::fabs(v.v - t) > 1e-3f) return std::nullopt;
    if (!v.solid) continue;
    sx0 = std::min(sx0, v.x), sy0 = std::min(sy0, v.y), sx1 = std::max(sx1, v.x), sy1 = std::max(sy1, v.y);
  }
  // The whole texture shows: not cut by the shape, nor by the clip rectangle or the window.
  if (sx0 > px0 + 1 || sy0 > py0 + 1 || sx1 < px1 - 1 || sy1 < py1 - 1) return std::nullopt;
  const float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
  const float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
  if (px0 < cx0 - 0.5f || py0 < cy0 - 0.5f || px1 > cx1 + 0.5f || py1 > cy1 + 0.5f) return std::nullopt;
  TilePlacement t;
  t.texture = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
  t.mirrored = su < 0;
  t.quad = TexturedQuad{px0, py0, px1, py1, t.mirrored ? 1.0f : 0.0f, 0, t.mirrored ? 0.0f : 1.0f, 1, cx0, cy0, cx1, cy1};
  const int x0 = static_cast<int>(std::lround(px0)), y0 = static_cast<int>(std::lround(py0));
  t.place = FbRect{x0, y0, static_cast<int>(std::lround(px1)) - x0, static_cast<int>(std::lround(py1)) - y0};
  if (t.place.width <= 0 || t.place.height <= 0 || t.place.x < 0 || t.place.y < 0 ||
      t.place.x + t.place.width > fb_w || t.place.y + t.place.height > fb_h)
    return std::nullopt;
  return t;
}

// How far in from the corners of a tile's rectangle its rounding reaches: along the top and
// bottom rows, the first and last solid vertex. 0 for square corners.
int tile_corner(const ImDrawList& list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale,
                const TexturedQuad& q) {
  float cut = 0;
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const ImDrawVert& v =
        list.VtxBuffer[static_cast<int>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset)];
    if ((v.col >> 24) != 0xFFu) continue;
    const float x = (v.pos.x - off.x) * scale.x, y = (v.pos.y - off.y) * scale.y;
    if (y > q.y0 + 1 && y < q.y1 - 1) continue;
    cut = std::max({cut, std::min(x - q.x0, q.x1 - x)});
  }
  return cut > 0.75f ? static_cast<int>(std::ceil(cut)) + 1 : 0;
}

// Every tile a whole frame of a picture_tiles window draws, split into what the X painter puts
// on the screen and what OpenGL draws (see TilePlacement): the triangles drawn after a tile
// where it lies are its overlays.
std::vector<TilePlacement> find_tiles(const ImDrawData* data, int fb_w, int fb_h) {
  std::vector<TilePlacement> tiles;
  if (!data || TK->pictures.empty()) return tiles;
  std::vector<std::vector<FbRect>> over;
  std::vector<std::pair<int, int>> shape;  // corner, edge
  const ImVec2 off = data->DisplayPos, scale = data->FramebufferScale;
  for (const auto& [list, command, tex] : drawn_commands(data)) {
    const ImDrawCmd& cmd = *command;
    if (TK->pictures.count(tex) && TK->opaque_textures.count(tex) &&
        std::none_of(tiles.begin(), tiles.end(),
                     [tex](const TilePlacement& t) { return t.texture == tex; })) {
      if (auto t = tile_of(*list, cmd, off, scale, fb_w, fb_h)) {
        const int corner = tile_corner(*list, cmd, off, scale, t->quad);
        // A rounded tile's outline and the rim of its picture lie along its sides.
        shape.emplace_back(corner, corner > 0 ? 3 : 0);
        tiles.push_back(std::move(*t));
        over.emplace_back();
        continue;
      }
    }
    if (tiles.empty()) continue;
    const float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
    const float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
    for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
      float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
      for (unsigned k = 0; k < 3; ++k) {
        const int index =
            static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)] + cmd.VtxOffset);
        if (index >= list->VtxBuffer.Size) continue;
        const ImVec2 p = list->VtxBuffer[index].pos;
        const float x = (p.x - off.x) * scale.x, y = (p.y - off.y) * scale.y;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
      // One pixel more for anti-aliased edges, cut to the clip rectangle.
      x0 = std::max(x0 - 1, cx0), y0 = std::max(y0 - 1, cy0), x1 = std::min(x1 + 1, cx1),
      y1 = std::min(y1 + 1, cy1);
      if (x1 <= x0 || y1 <= y0) continue;
      const int bx0 = static_cast<int>(std::floor(x0)), by0 = static_cast<int>(std::floor(y0));
      const FbRect box{bx0, by0, static_cast<int>(std::ceil(x1)) - bx0,
                       static_cast<int>(std::ceil(y1)) - by0};
      for (std::size_t t = 0; t < tiles.size(); ++t)
        for (const FbRect& part : intersect_rects(tiles[t].place, {box})) over[t].push_back(part);
    }
  }
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    TileSplit split = split_tile(tiles[t].place, shape[t].first, shape[t].second, over[t]);
    tiles[t].direct = std::move(split.direct);
    tiles[t].drawn = std::move(split.drawn);
  }
  return tiles;
}

// The pixels of texture_show_picture textures that have not gone up yet, before OpenGL draws
// with them; with `only`, just that part of the one texture (the rest stays pending).
void upload_pictures(unsigned only_texture = 0, const TextureRect* only = nullptr) {
  for (auto& [tex, src] : TK->pictures) {
    if (src.pending.empty() || (only_texture && tex != only_texture)) continue;
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, src.width);
    for (const TextureRect& r : src.pending) {
      int x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
      if (only) {
        x0 = std::max(x0, only->x), y0 = std::max(y0, only->y);
        x1 = std::min(x1, only->x + only->width), y1 = std::min(y1, only->y + only->height);
      }
      if (x1 <= x0 || y1 <= y0) continue;
      glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, x1 - x0, y1 - y0, GL_RGBA, GL_UNSIGNED_BYTE,
                      src.rgba + (static_cast<std::size_t>(y0) * static_cast<std::size_t>(src.width) +
                                  static_cast<std::size_t>(x0)) *
                                     4);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (!only) src.pending.clear();
  }
}

// Draws `region` of the window with OpenGL (the pictures' texels there first go up) and puts it
// on the screen; the rest of the kept frame stays.
// `uploaded`: the caller took the texels up already.
void draw_region_with_gl(NativeWindow& w, ImDrawData* data, int fw, int fh, const std::vector<FbRect>& region,
                         bool uploaded = false) {
  if (region.empty()) return;
  const auto src = w.placement ? TK->pictures.find(w.placement->texture) : TK->pictures.end();
  if (uploaded) {
  } else if (src != TK->pictures.end()) {
    FbRect box = region.front();
    for (const FbRect& r : region) {
      const int x1 = std::max(box.x + box.width, r.x + r.width), y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x), box.y = std::min(box.y, r.y);
      box.width = x1 - box.x, box.height = y1 - box.y;
    }
    if (const auto texels = texels_under(w.placement->quad, src->second.width, src->second.height, box))
      upload_pictures(w.placement->texture, &*texels);
  } else {
    upload_pictures();
  }
  glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
  glEnable(GL_SCISSOR_TEST);
  for (const FbRect& r : region) {
    glScissor(r.x, fh - r.y - r.height, r.width, r.height);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  w.renderer.render(data, fw, fh, &TK->opaque_textures, &region);
  w.presenter.present_rects(region, fh);
  for (const FbRect& r : region) DIAG.gl_pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
}

constexpr auto RIM_PERIOD = std::chrono::milliseconds(100);

// The tiles' rims waiting for OpenGL into `gl`, their texels uploaded.
void take_rims(NativeWindow& w, std::vector<FbRect>& gl, Clock::time_point now) {
  for (const auto& [tex, rects] : w.rims) {
    const auto tile = std::find_if(w.tiles.begin(), w.tiles.end(), [tex](const TilePlacement& t) { return t.texture == tex; });
    const auto src = TK->pictures.find(tex);
    if (tile == w.tiles.end() || src == TK->pictures.end()) continue;
    // The picture goes up in one piece: a software renderer copies the whole texture for
    // each piece it is given while the texture is still drawn from.
    upload_pictures(tex);
    gl.insert(gl.end(), rects.begin(), rects.end());
  }
  w.rims.clear();
  w.rims_due.reset();
  w.rims_drawn = now;
}

// Pixels changed in a picture_tiles window: each tile's direct part goes through the X
// painter, the rest of its rectangle (and where other changed textures show) is drawn with
// OpenGL. Returns the instant the drawing was done, or nothing when nothing changed on the
// screen.
std::optional<Clock::time_point> present_tiles(NativeWindow& w, ImDrawData* data, int fw, int fh) {
  // A texture that became a picture after the last whole frame: its tile is looked for in that
  // frame's drawing once.
  if (w.painter.ready()) {
    bool look = false;
    for (const auto& [tex, d] : w.damage) {
      if (!TK->pictures.count(tex) || w.tile_misses.count(tex)) continue;
      if (std::none_of(w.tiles.begin(), w.tiles.end(), [tex = tex](const TilePlacement& t) { return t.texture == tex; })) look = true;
    }
    if (look) {
      w.tiles = find_tiles(data, fw, fh);
      for (const auto& [tex, d] : w.damage)
        if (std::none_of(w.tiles.begin(), w.tiles.end(), [tex = tex](const TilePlacement& t) { return t.texture == tex; }))
          w.tile_misses.insert(tex);
    }
  }
  std::vector<FbRect> gl;
  bool painted = false;
  for (auto it = w.damage.begin(); it != w.damage.end();) {
    const auto tile = std::find_if(w.tiles.begin(), w.tiles.end(), [&](const TilePlacement& t) { return t.texture == it->first; });
    const auto src = TK->pictures.find(it->first);
    if (tile == w.tiles.end() || !w.painter.ready() || src == TK->pictures.end() || !src->second.rgba ||
        src->second.width != it->second.width || src->second.height != it->second.height) {
      ++it;
      continue;
    }
    std::vector<FbRect> on, direct, drawn;
    // A mirrored picture (an own preview) changes whole.
    if (tile->mirrored) on.push_back(tile->place);
    else
      for (const TextureRect& r : it->second.rects)
        if (const auto shown = texels_on_screen(tile->quad, it->second.width, it->second.height, r, fw, fh))
          for (const FbRect& part : intersect_rects(*shown, {tile->place})) on.push_back(part);
    for (const FbRect& o : on) {
      for (const FbRect& part : intersect_rects(o, tile->direct)) direct.push_back(part);
      for (const FbRect& part : intersect_rects(o, tile->drawn)) drawn.push_back(part);
    }
    it = w.damage.erase(it);
    if (!direct.empty()) {
      if (w.painter.paint_in_window(src->second.rgba, src->second.width, src->second.height, tile->place, direct, fw, fh,
                                    tile->mirrored)) {
        painted = true;
        for (const FbRect& r : direct) DIAG.x_pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
      } else {
        // The server took no picture from us: OpenGL draws the pictures from now on.
        w.painter.release();
        drawn.insert(drawn.end(), direct.begin(), direct.end());
      }
    }
    std::vector<FbRect>& rim = w.rims[tile->texture];
    rim.insert(rim.end(), drawn.begin(), drawn.end());
    rim = merge_damage(std::move(rim), 64);
  }
  // The rims follow at most every RIM_PERIOD: each OpenGL pass costs a software renderer far
  // more than its pixels, and a picture's rim lags its inner part by that at most.
  const auto now = Clock::now();
  if (!w.rims.empty()) {
    if (!gl.empty() || now - w.rims_drawn >= RIM_PERIOD) take_rims(w, gl, now);
    else if (!w.rims_due) w.rims_due = w.rims_drawn + RIM_PERIOD;
  }
  // Other changed textures are drawn with OpenGL where they show.
  for (const auto& [tex, d] : w.damage) upload_pictures(tex);
  for (const FbRect& r : damaged_region(w, data, fw, fh)) gl.push_back(r);
  w.damage.clear();
  if (gl.empty() && !painted) return std::nullopt;
  if (!gl.empty()) draw_region_with_gl(w, data, fw, fh, merge_damage(std::move(gl), 48), true);
  return Clock::now();
}

// A frame in which only texture pixels changed: where they show goes to the screen, the rest
// of the kept frame stays. A picture of texture_show_picture goes to the window through the X
// painter, and what is drawn over it is put back from the kept frame (each OpenGL flush costs a
// software renderer far more than its pixels); under the translucent parts of those the older
// picture shows until draw_overlays. Other textures are drawn with OpenGL where they show.
// Returns the instant the drawing was done, or nothing when nothing changed on the screen.
std::optional<Clock::time_point> present_damage(NativeWindow& w, ImDrawData* data, int fw, int fh) {
  if (w.picture_tiles) return present_tiles(w, data, fw, fh);
  const Toolkit::PictureSource* source = nullptr;
  if (w.placement && w.painter.ready() && w.damage.size() == 1 && w.damage.begin()->first == w.placement->texture) {
    const auto it = TK->pictures.find(w.placement->texture);
    const auto& d = w.damage.begin()->second;
    if (it != TK->pictures.end() && it->second.width == d.width && it->second.height == d.height) source = &it->second;
  }
  if (!source) {
    const std::vector<FbRect> region = damaged_region(w, data, fw, fh);
    w.damage.clear();
    if (region.empty()) return std::nullopt;
    draw_region_with_gl(w, data, fw, fh, region);
    return Clock::now();
  }
  const PicturePlacement& p = *w.placement;
  std::vector<FbRect> x_region, restore;
  for (const TextureRect& r : w.damage.begin()->second.rects) {
    const auto on = texels_on_screen(p.quad, source->width, source->height, r, fw, fh);
    if (!on) continue;
    const auto cut = intersect_rects(*on, {p.place});
    if (cut.empty()) continue;
    x_region.push_back(cut.front());
    for (const FbRect& part : intersect_rects(cut.front(), p.over)) restore.push_back(part);
  }
  w.damage.clear();
  if (x_region.empty()) return std::nullopt;
  if (!w.painter.paint(source->rgba, source->width, source->height, p.place, x_region)) {
    // The server took no picture from us: OpenGL draws the window from now on, whole next.
    w.painter.release();
    w.placement.reset();
    w.must_render = true;
    w.input_frames = std::max(w.input_frames, 1);
    return std::nullopt;
  }
  for (const FbRect& r : x_region) DIAG.x_pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
  const auto drawn = Clock::now();
  if (!restore.empty()) {
    w.presenter.present_rects(merge_damage(std::move(restore), 16), fh);
    w.overlays_stale = true;
  }
  return drawn;
}

// What is drawn over the picture, drawn again over its newest pixels (see present_damage).
void draw_overlays(NativeWindow& w, ImDrawData* data, int fw, int fh) {
  w.overlays_stale = false;
  if (!w.placement) return;
  draw_region_with_gl(w, data, fw, fh, merge_damage(intersect_rects(w.placement->place, w.placement->over), 16));
}

// The statistics of a further window's frame, and of the picture it put on the screen.
void note_window_frame(NativeWindow& w, bool whole, Clock::time_point started, Clock::time_point drawn) {
  if (DIAG.stats_path.empty()) return;
  DIAG.window_frame_ms[w.key].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  ++(whole ? DIAG.whole_frames : DIAG.partial_frames);
  if (!whole) ++DIAG.window_partial_frames[w.key];
  if (DIAG.pending_picture) {
    DIAG.pending_picture->drawn = drawn;
    DIAG.pending_picture->presented = Clock::now();
    DIAG.pictures.push_back(*DIAG.pending_picture);
    DIAG.pending_picture.reset();
  }
}

// The drawn back buffer, rows turned top-down, as a Picture event.
InputEvent read_window_picture(int width, int height) {
  auto picture = std::make_shared<WindowPicture>();
  picture->width = width;
  picture->height = height;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  picture->rgba.resize(bottom_up.size());
  for (int y = 0; y < height; ++y)
    std::memcpy(picture->rgba.data() + static_cast<std::size_t>(y) * row,
                bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  InputEvent ev;
  ev.kind = InputEvent::Kind::Picture;
  ev.picture = std::move(picture);
  return ev;
}

}  // namespace

// One frame of one window: its events, the content, drawing and the swap.
void run_frame(NativeWindow& w, const std::function<void(FrameContext&)>& content) {
  NativeWindow* outer = TK->current;
  ImGuiContext* outer_imgui = ImGui::GetCurrentContext();
  TK->current = &w;
  SDL_GL_MakeCurrent(w.window, w.gl);
  ImGui::SetCurrentContext(w.imgui);
  ImGuiIO& io = ImGui::GetIO();
  int ww = 0, wh = 0, fw = 0, fh = 0;
  SDL_GetWindowSize(w.window, &ww, &wh);
  SDL_GL_GetDrawableSize(w.window, &fw, &fh);
  io.DisplaySize = ImVec2(static_cast<float>(ww), static_cast<float>(wh));
  if (ww > 0 && wh > 0) io.DisplayFramebufferScale = ImVec2(static_cast<float>(fw) / ww, static_cast<float>(fh) / wh);
  const auto now = Clock::now();
  io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - w.last_frame).count());
  w.last_frame = now;
  w.anchor = w.deadline && *w.deadline <= now ? *w.deadline : now;
  w.deadline.reset();
  if (w.input_frames > 0) --w.input_frames;
  feed_events(w, io);
  const auto started = Clock::now();
  const bool is_main = !TK->windows.empty() && TK->windows.front().get() == &w;
  ImGui::NewFrame();
  const PopupFrame outer_popups = std::exchange(POPUPS, PopupFrame{});
  settle_popups(w.closed_by_press);
  // Further windows (drawn inside the main window's frame) write "<capture file>.<key>".
  const bool capture = !DIAG.capture_path.empty();
  std::string* const outer_sink = capture_sink;
  ImGuiContext* const outer_context = capture_context;
  void (*const outer_fn)(void*, const char*) = saved_clipboard_fn;
  std::string captured;
  if (capture) begin_capture(captured);
  WindowFrame frame(w);
  const bool close_was_pressed = w.close_pressed;
  content(frame);
  keep_pressed_popups_closed();
  POPUPS = outer_popups;
  // A close asked for during the frame (root_close) stays for the event loop to see.
  if (close_was_pressed) w.close_pressed = false;
  if (capture) {
    end_capture();
    capture_sink = outer_sink;
    capture_context = outer_context;
    saved_clipboard_fn = outer_fn;
    std::string text = std::move(captured);
    std::string& last = is_main ? DIAG.last_capture : w.last_capture;
    if (text != last) {
      write_whole(is_main ? DIAG.capture_path : DIAG.capture_path + "." + w.key, text);
      last = std::move(text);
    }
  }
  ImGui::Render();
  apply_cursor(w);
  // ImGui asks for more frames while something animates (tooltips, scrolling, text cursor).
  SDL_GL_MakeCurrent(w.window, w.gl);
  ImDrawData* data = ImGui::GetDrawData();
  const std::size_t hash = draw_hash(data, fw, fh);
  const bool read_back = is_main && TK->picture_wanted && fw > 0 && fh > 0;
  const bool changed = w.must_render || hash != w.drawn_hash || read_back;
  // Only texture pixels changed: where they show is drawn and put on the screen, the rest of
  // the kept frame stays. Anything else (bars, dialogs, size, exposure) draws the whole frame.
  const bool whole = changed || (!w.damage.empty() && !w.presenter.partial());
  if (whole) {
    w.damage.clear();
    upload_pictures();
    glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    w.renderer.render(data, fw, fh, &TK->opaque_textures);
    if (read_back) {
      TK->picture_wanted = false;
      w.queue.push_back(read_window_picture(fw, fh));
      w.input_frames = std::max(w.input_frames, 1);
    }
    const auto drawn = Clock::now();
    const bool kept = w.presenter.present_whole(fw, fh);
    w.drawn_hash = hash;
    w.must_render = !kept && w.presenter.partial();
    w.fb_width = fw;
    w.fb_height = fh;
    w.placement = w.painter.ready() && !w.picture_tiles ? find_placement(data, fw, fh) : std::nullopt;
    w.tiles = w.painter.ready() && w.picture_tiles ? find_tiles(data, fw, fh) : std::vector<TilePlacement>{};
    w.tile_misses.clear();
    w.rims.clear();
    w.rims_due.reset();
    w.overlays_stale = false;
    if (is_main) {
      if (DIAG.first_frame_s < 0 && !DIAG.stats_path.empty()) DIAG.first_frame_s = seconds_since_process_start();
      DIAG.frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    } else {
      note_window_frame(w, true, started, drawn);
    }
  } else {
    if (!w.damage.empty())
      if (const auto drawn = present_damage(w, data, fw, fh); drawn && !is_main) note_window_frame(w, false, started, *drawn);
    // Frames come a few times a second at least: what lies over the picture follows it there.
    if (w.overlays_stale) draw_overlays(w, data, fw, fh);
  }
  TK->current = outer;
  ImGui::SetCurrentContext(outer_imgui);
  if (outer) SDL_GL_MakeCurrent(outer->window, outer->gl);
}

// After AppObject::take_pictures: every further window whose pictures changed puts them on the
// screen from its last frame's drawing. False when one needs a frame for that (its last frame
// is not on the screen, its size changed, or it cannot present in parts).
bool present_pictures_alone() {
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    NativeWindow& w = *TK->windows[i];
    if (w.must_render) return false;  // a texture of a new size, for one: the window draws whole
    if (w.damage.empty()) continue;
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(w.window, &fw, &fh);
    if (!w.presenter.partial() || fw != w.fb_width || fh != w.fb_height) return false;
  }
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    NativeWindow& w = *TK->windows[i];
    if (w.damage.empty()) continue;
    const auto started = Clock::now();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.imgui);
    SDL_GL_MakeCurrent(w.window, w.gl);
    ImDrawData* data = ImGui::GetDrawData();
    if (!data) {
      ImGui::SetCurrentContext(previous);
      return false;
    }
    if (const auto drawn = present_damage(w, data, w.fb_width, w.fb_height)) note_window_frame(w, false, started, *drawn);
    ImGui::SetCurrentContext(previous);
  }
  return true;
}

void present_tile_rims(Clock::time_point now) {
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    NativeWindow& w = *TK->windows[i];
    if (!w.rims_due || *w.rims_due > now) continue;
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(w.window, &fw, &fh);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.imgui);
    ImDrawData* data = ImGui::GetDrawData();
    if (w.must_render || fw != w.fb_width || fh != w.fb_height || !data) {
      // The next whole frame draws them; until it comes, they are looked at again later.
      w.rims_due = now + RIM_PERIOD;
      ImGui::SetCurrentContext(previous);
      continue;
    }
    SDL_GL_MakeCurrent(w.window, w.gl);
    std::vector<FbRect> gl;
    take_rims(w, gl, now);
    if (!gl.empty()) draw_region_with_gl(w, data, fw, fh, merge_damage(std::move(gl), 48), true);
    ImGui::SetCurrentContext(previous);
  }
}

}  // namespace tk

}  // namespace qx
