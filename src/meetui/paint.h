// Small conversions the meeting screens' drawing code shares (toolkit vectors and colours).
#ifndef QX_MEETUI_PAINT_H
#define QX_MEETUI_PAINT_H

#include <imgui.h>

#include "ui/common/theme.h"

namespace qx::meetui {

inline ImVec2 v2(float x, float y) { return ImVec2(x, y); }
// A premultiplied palette colour as the toolkit's draw lists take it (straight alpha).
inline ImU32 col(Rgba c) { return packed(c); }
inline ImVec4 f4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(packed(c)); }

}  // namespace qx::meetui

#endif
