/*
 * Uploads each ImGui draw list to one pair of streamed buffers and draws its commands clipped by
 * the scissor, using one of two programs that share a vertex shader. init builds the programs and
 * the vertex layout and must succeed before render; release frees them, and all three need the
 * same GL context current. Commands are drawn in list order, because later ones paint over earlier
 * ones. render tracks blending and the bound program in local variables, so GL is told only of
 * changes, and leaves with blending on and the tinted program bound.
 */
#include "ui/window/gl_renderer.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <imgui.h>

namespace qx {

namespace {

const char* VERTEX = R"(#version 330 core
layout (location = 0) in vec2 Position;
layout (location = 1) in vec2 UV;
layout (location = 2) in vec4 Color;
uniform mat4 ProjMtx;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
})";

const char* FRAGMENT = R"(#version 330 core
in vec2 Frag_UV;
in vec4 Frag_Color;
uniform sampler2D Texture;
layout (location = 0) out vec4 Out_Color;
void main() {
  Out_Color = Frag_Color * texture(Texture, Frag_UV.st);
})";

// Opaque pictures drawn untinted: the texture alone, a form a software renderer can draw on
// its fast path for scaled copies.
const char* FRAGMENT_PLAIN = R"(#version 330 core
in vec2 Frag_UV;
in vec4 Frag_Color;
uniform sampler2D Texture;
layout (location = 0) out vec4 Out_Color;
void main() {
  Out_Color = texture(Texture, Frag_UV.st);
})";

GLuint compile(GLenum kind, const char* source) {
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

}  // namespace

namespace {

GLuint link(const char* fragment) {
  GLuint vs = compile(GL_VERTEX_SHADER, VERTEX);
  GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // The program keeps attached shaders alive; deleting them here only marks them, so they go when
  // the program is deleted.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// Every vertex of the command is opaque white.
bool untinted(const ImDrawList* list, const ImDrawCmd& cmd) {
  // IdxOffset counts indices into the list, and VtxOffset shifts each index to the command's own
  // vertices. The first tinted or out-of-range vertex ends the scan; a command without elements
  // counts as untinted.
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const unsigned index = static_cast<unsigned>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
    if (index >= static_cast<unsigned>(list->VtxBuffer.Size) || list->VtxBuffer[static_cast<int>(index)].col != 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

bool GlRenderer::init() {
  program_ = link(FRAGMENT);
  if (!program_) return false;
  plain_ = link(FRAGMENT_PLAIN);
  if (!plain_) return false;
  loc_tex_ = glGetUniformLocation(program_, "Texture");
  loc_proj_ = glGetUniformLocation(program_, "ProjMtx");
  plain_tex_ = glGetUniformLocation(plain_, "Texture");
  plain_proj_ = glGetUniformLocation(plain_, "ProjMtx");
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glGenBuffers(1, &ebo_);
  // The vertex array records the element buffer binding and, at each glVertexAttribPointer call,
  // the buffer then bound to GL_ARRAY_BUFFER. Both buffers must therefore be bound after it and
  // before the pointers are set.
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  glBindVertexArray(0);
  return true;
}

void GlRenderer::render(ImDrawData* data, int fb_width, int fb_height, const std::unordered_set<unsigned>* opaque,
                        const std::vector<FbRect>* only) {
  if (fb_width <= 0 || fb_height <= 0 || !data) return;
  glViewport(0, 0, fb_width, fb_height);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha uses GL_ONE for the source so that an opaque target stays opaque: drawing alpha 0.5 over
  // 1 gives 0.5 + 1 * 0.5 = 1.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);
  const float L = data->DisplayPos.x, R = data->DisplayPos.x + data->DisplaySize.x;
  const float T = data->DisplayPos.y, B = data->DisplayPos.y + data->DisplaySize.y;
  // Written column by column, as GL reads it without transposing. For a display at 0,0 of 800 x
  // 600, x maps to x / 400 - 1 and y to 1 - y / 300, so the top row y = 0 lands at +1.
  const float proj[4][4] = {
      {2.0f / (R - L), 0.0f, 0.0f, 0.0f},
      {0.0f, 2.0f / (T - B), 0.0f, 0.0f},
      {0.0f, 0.0f, -1.0f, 0.0f},
      {(R + L) / (L - R), (T + B) / (B - T), 0.0f, 1.0f},
  };
  // Uniforms stay with their program, so both get the matrix and texture unit 0 here, and the loop
  // can switch programs without setting them again. program_ comes last because plain_bound starts
  // out false.
  glUseProgram(plain_);
  glUniform1i(plain_tex_, 0);
  glUniformMatrix4fv(plain_proj_, 1, GL_FALSE, &proj[0][0]);
  glUseProgram(program_);
  glUniform1i(loc_tex_, 0);
  glUniformMatrix4fv(loc_proj_, 1, GL_FALSE, &proj[0][0]);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  glActiveTexture(GL_TEXTURE0);
  bool blending = true;
  bool plain_bound = false;
  std::vector<FbRect> parts;
  const ImVec2 clip_off = data->DisplayPos;
  const ImVec2 clip_scale = data->FramebufferScale;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert), list->VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx), list->IdxBuffer.Data, GL_STREAM_DRAW);
    for (int i = 0; i < list->CmdBuffer.Size; ++i) {
      const ImDrawCmd& cmd = list->CmdBuffer[i];
      if (cmd.UserCallback) {
        // ImDrawCallback_ResetRenderState is a marker value and not a function, so it must not be
        // called.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // Clip rectangles come in display coordinates; scaled, they become frame-buffer pixels. Both
      // edges are truncated before the width is taken, so neighbours sharing an edge meet exactly:
      // 10.6 to 20.4 becomes 10 to 20, width 10, where truncating 9.8 would give 9.
      const float x0 = (cmd.ClipRect.x - clip_off.x) * clip_scale.x, y0 = (cmd.ClipRect.y - clip_off.y) * clip_scale.y;
      const float x1 = (cmd.ClipRect.z - clip_off.x) * clip_scale.x, y1 = (cmd.ClipRect.w - clip_off.y) * clip_scale.y;
      if (x1 <= x0 || y1 <= y0) continue;
      // The command's clip rectangle in whole pixels, each part of `only` inside it.
      const FbRect clip{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1) - static_cast<int>(x0),
                        static_cast<int>(y1) - static_cast<int>(y0)};
      parts.clear();
      if (!only) {
        parts.push_back(clip);
      } else {
        // What the command draws, in pixels: a command beside the rectangles costs a software
        // renderer its vertices all the same, so it is left out.
        float vx0 = FLT_MAX, vy0 = FLT_MAX, vx1 = -FLT_MAX, vy1 = -FLT_MAX;
        for (unsigned k = 0; k < cmd.ElemCount; ++k) {
          const int index = static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + k)] + cmd.VtxOffset);
          if (index >= list->VtxBuffer.Size) continue;
          const ImVec2 v = list->VtxBuffer[index].pos;
          vx0 = std::min(vx0, v.x), vy0 = std::min(vy0, v.y), vx1 = std::max(vx1, v.x), vy1 = std::max(vy1, v.y);
        }
        // The clamp brings far-off vertices close to the visible range before the conversion to
        // int, which might not hold them. The extra pixel on each side keeps rounding from
        // dropping a command that touches a rectangle's edge.
        const int bx0 = static_cast<int>(std::floor(std::clamp((vx0 - clip_off.x) * clip_scale.x, -1.0f, x1))) - 1;
        const int by0 = static_cast<int>(std::floor(std::clamp((vy0 - clip_off.y) * clip_scale.y, -1.0f, y1))) - 1;
        const int bx1 = static_cast<int>(std::ceil(std::clamp((vx1 - clip_off.x) * clip_scale.x, -1.0f, x1 + 1))) + 1;
        const int by1 = static_cast<int>(std::ceil(std::clamp((vy1 - clip_off.y) * clip_scale.y, -1.0f, y1 + 1))) + 1;
        bool near = false;
        for (const FbRect& r : *only)
          near = near || (bx0 < r.x + r.width && r.x < bx1 && by0 < r.y + r.height && r.y < by1);
        if (!near) continue;
        // One scissor part for each rectangle the clip overlaps. The command is drawn once per
        // part, so where two rectangles overlapped, translucent pixels would be blended twice.
        for (const FbRect& r : *only) {
          const int a = std::max(clip.x, r.x), b = std::max(clip.y, r.y);
          const int c = std::min(clip.x + clip.width, r.x + r.width), d = std::min(clip.y + clip.height, r.y + r.height);
          if (c > a && d > b) parts.push_back(FbRect{a, b, c - a, d - b});
        }
      }
      if (parts.empty()) continue;
      const GLuint texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID()));
      glBindTexture(GL_TEXTURE_2D, texture);
      // Blending an opaque picture gives the same pixels; a software renderer pays for it on
      // every pixel of a full-screen picture.
      const bool blend = !opaque || opaque->count(texture) == 0;
      if (blend != blending) {
        if (blend) glEnable(GL_BLEND);
        else glDisable(GL_BLEND);
        blending = blend;
      }
      // An opaque picture with its colour untinted (white vertices) needs the texture alone.
      const bool plain = !blend && untinted(list, cmd);
      if (plain != plain_bound) {
        glUseProgram(plain ? plain_ : program_);
        plain_bound = plain;
      }
      for (const FbRect& part : parts) {
        // Rectangles count y from the top, glScissor from the bottom: with a frame height of 600,
        // a part at y 10 and 20 high starts at 570.
        glScissor(part.x, fb_height - part.y - part.height, part.width, part.height);
        // IdxOffset counts indices while GL wants a byte offset: 300 two-byte indices are 600
        // bytes. The indices are relative to VtxOffset, which GL adds as the base vertex.
        glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                                 sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                                 reinterpret_cast<void*>(static_cast<std::uintptr_t>(cmd.IdxOffset * sizeof(ImDrawIdx))),
                                 static_cast<GLint>(cmd.VtxOffset));
      }
    }
  }
  glBindVertexArray(0);
  glDisable(GL_SCISSOR_TEST);
  if (!blending) glEnable(GL_BLEND);
  if (plain_bound) glUseProgram(program_);
}

// The names are set to 0 afterwards, so a second call deletes nothing.
void GlRenderer::release() {
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (vbo_) glDeleteBuffers(1, &vbo_);
  if (ebo_) glDeleteBuffers(1, &ebo_);
  if (program_) glDeleteProgram(program_);
  if (plain_) glDeleteProgram(plain_);
  vao_ = vbo_ = ebo_ = program_ = plain_ = 0;
}

}  // namespace qx
