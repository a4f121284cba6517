// Textures shared by all windows: created, updated whole or in rectangles, pictures that change
// often, built-in icons.
#include "ui/window/toolkit_internal.h"

#include "ui/window/svg_raster.h"

namespace qx {

using namespace tk;

void* texture_create(int width, int height, const std::uint8_t* rgba) {
  if (!TK || TK->headless || TK->display_lost) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tex));
}

namespace {

// Binds the texture; whether it already has the given size.
bool bind_texture_of_size(GLuint tex, int width, int height) {
  glBindTexture(GL_TEXTURE_2D, tex);
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  return w == width && h == height;
}

// A rectangle cut to a width x height texture; nothing when none of it lies inside.
std::optional<TextureRect> cut_to_texture(const TextureRect& r, int width, int height) {
  const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  const int x1 = std::clamp(r.x + std::max(r.width, 0), x0, width), y1 = std::clamp(r.y + std::max(r.height, 0), y0, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return TextureRect{x0, y0, x1 - x0, y1 - y0};
}

// Changed texture pixels that the further windows draw again where they show, as long as
// nothing else in them changed. The main window shows no changing texture (see texture_update).
void note_texture_damage(unsigned tex, int width, int height, const std::vector<TextureRect>& rects) {
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    auto& d = TK->windows[i]->damage[tex];
    d.width = width;
    d.height = height;
    d.rects.insert(d.rects.end(), rects.begin(), rects.end());
    if (d.rects.size() > 64) d.rects = {TextureRect{0, 0, width, height}};
  }
}

}  // namespace

void texture_update(void* texture, int width, int height, const std::uint8_t* rgba) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  const bool same_size = bind_texture_of_size(tex, width, height);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (same_size) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  else glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  // New pixels under unchanged draw data: the further windows (session and meeting pictures)
  // must draw again although their hash is the same; a remote picture would otherwise show
  // only when some text changes. The main window shows no changing texture.
  for (std::size_t i = 1; i < TK->windows.size(); ++i) TK->windows[i]->must_render = true;
}

void texture_update_rects(void* texture, int width, int height, const std::uint8_t* rgba,
                          const std::vector<TextureRect>& rects) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  if (!bind_texture_of_size(tex, width, height)) {
    texture_update(texture, width, height, rgba);
    return;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
  std::vector<TextureRect> used;
  for (const TextureRect& r : rects) {
    // Rectangles are cut to the texture; what lies outside it changes nothing.
    const auto cut = cut_to_texture(r, width, height);
    if (!cut) continue;
    glTexSubImage2D(GL_TEXTURE_2D, 0, cut->x, cut->y, cut->width, cut->height, GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba + (static_cast<std::size_t>(cut->y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(cut->x)) * 4);
    used.push_back(*cut);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (!used.empty()) note_texture_damage(tex, width, height, used);
}

void texture_show_picture(void* texture, std::shared_ptr<const void> owner, int width, int height,
                          const std::uint8_t* rgba, const std::optional<std::vector<TextureRect>>& changed) {
  if (!TK || TK->headless || TK->display_lost || !texture || width <= 0 || height <= 0) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  Toolkit::PictureSource& src = TK->pictures[tex];
  const bool same_size = src.width == width && src.height == height;
  src.owner = std::move(owner);
  src.rgba = rgba;
  if (!same_size) {
    src.width = width;
    src.height = height;
    src.pending.clear();
    // A texture that has this size already (made by texture_create) only gets new pixels.
    if (!bind_texture_of_size(tex, width, height)) {
      texture_update(texture, width, height, rgba);
      return;
    }
  }
  std::vector<TextureRect> used;
  if (!changed) used.push_back(TextureRect{0, 0, width, height});
  else
    for (const TextureRect& r : *changed)
      if (const auto cut = cut_to_texture(r, width, height)) used.push_back(*cut);
  if (used.empty()) return;
  src.pending.insert(src.pending.end(), used.begin(), used.end());
  if (src.pending.size() > 64) src.pending = {TextureRect{0, 0, width, height}};
  note_texture_damage(tex, width, height, used);
}

void texture_mark_opaque(void* texture) {
  if (!TK || TK->headless || !texture) return;
  TK->opaque_textures.insert(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(texture)));
}

void texture_destroy(void* texture) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  TK->opaque_textures.erase(static_cast<unsigned>(tex));
  TK->pictures.erase(static_cast<unsigned>(tex));
  for (auto& w : TK->windows) {
    w->damage.erase(static_cast<unsigned>(tex));
    if (w->placement && w->placement->texture == tex) w->placement.reset();
    std::erase_if(w->tiles, [tex](const TilePlacement& t) { return t.texture == tex; });
  }
  glDeleteTextures(1, &tex);
}

void* icon_texture(std::string_view id, std::string_view svg, int pixels) {
  if (!TK || TK->headless) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
  auto key = std::make_pair(std::string(id), pixels);
  if (auto it = TK->icons.find(key); it != TK->icons.end()) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(it->second));
  GLuint tex = 0;
  if (auto raster = rasterise_svg(svg, pixels)) tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture_create(raster->width, raster->height, raster->rgba.data())));
  TK->icons.emplace(key, tex);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tex));
}

}  // namespace qx
