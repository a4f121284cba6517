// The meeting window's screens drawn from a snapshot; each returns what the user asked for.
//
//   MeetScreen        the rectangle of the meeting window the view fills
//   meeting_view      one frame: top bar, controls bar, side panel, notices, windows, tile area
//   side_panel        the tabs with people, chat and info (inside the current window)
//   settings_window, screen_picker, confirm_window   the floating windows
//   chat_list         the chat messages, laying out only the lines in view
#ifndef QX_MEETUI_MEETING_VIEW_H
#define QX_MEETUI_MEETING_VIEW_H

#include <vector>

#include "meetui/meet_view.h"
#include "meetui/meet_widgets.h"

namespace qx::meetui {

struct MeetScreen {
  float x = 0, y = 0, width = 0, height = 0;
};

inline constexpr float TOP_BAR_HEIGHT = 42;

std::vector<MeetAction> meeting_view(const MeetScreen& screen, const MeetView& view, MeetUiState& ui,
                                     const MeetTextures& textures);

void side_panel(const MeetView& view, MeetUiState& ui, const MeetPalette& pal, std::vector<MeetAction>& actions);
void settings_window(const MeetScreen& screen, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                     std::vector<MeetAction>& actions);
void screen_picker(const MeetScreen& screen, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                   std::vector<MeetAction>& actions);
// Ending the meeting for all and taking a person out wait for a yes here: the actions of this
// frame's buttons become a question, and the question's yes gives the action.
void hold_for_confirmation(const MeetView& view, MeetUiState& ui, std::vector<MeetAction>& actions);
void confirm_window(const MeetScreen& screen, MeetUiState& ui, const MeetPalette& pal, std::vector<MeetAction>& actions);

// Inside a scroll area: the chat lines that reach into view, and the rest as empty space.
// Returns the number of lines it laid out (for tests and measurements).
std::size_t chat_list(const MeetView& view, const MeetPalette& pal);

}  // namespace qx::meetui

#endif
