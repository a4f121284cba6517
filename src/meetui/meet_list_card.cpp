// The Meet page's list of running meetings and the join card's password request.
#include <fmt/format.h>
#include <imgui.h>

#include "meetui/meet_rooms.h"
#include "meetui/meet_widgets.h"
#include "meetui/paint.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/common/widgets.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {

void remember_created_room(MeetListState& list, const MeetingInfo& meeting) {
  if (!list.kept) {
    auto loaded = load_kept_rooms();
    list.file_readable = loaded.has_value();
    list.kept = loaded ? std::move(*loaded) : KeptRooms{};
  }
  // A file that cannot be read is never replaced: the room is then kept for this run only.
  if (!list.file_readable) {
    list.kept->passwords[meeting.id] = meeting.passwort;
    return;
  }
  (void)keep_room(*list.kept, meeting);
}

void running_meetings_card(App& app, MeetListState& list, const MeetingListSlots& slots, bool& refresh,
                           const std::function<void(const MeetingInfo&)>& join) {
  const Theme t = current_theme();
  if (!list.kept) {
    auto loaded = load_kept_rooms();
    list.file_readable = loaded.has_value();
    list.kept = loaded ? std::move(*loaded) : KeptRooms{};
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= list.refresh_at) {
    refresh = true;
    list.refresh_at = now + kMeetingListRefresh;
  }
  Card card = card_begin();
  const std::string error = slots.meetings_error.get();
  const std::vector<MeetingInfo> meetings = slots.meetings_slot.get();
  if (!error.empty()) ui_label(fmt::format("{}: {}", ui_text("meet.err"), error), 12, t.accent2);
  else if (meetings.empty()) ui_label(ui_text("meet.none"), 12, t.muted);
  std::optional<MeetingInfo> clicked;
  int row = 0;
  for (const auto& m : meetings) {
    ImGui::PushID(row++);
    // The whole row is one click target; the join button drawn over it does the same.
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const float width = inner_avail_width();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(0, 0));
    if (ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowItemOverlap, v2(width, 24))) clicked = m;
    ImGui::PopStyleVar();
    ImGui::SetCursorScreenPos(v2(p0.x, p0.y + 4));
    status_dot(true);
    ImGui::SameLine();
    const ImVec2 q = ImGui::GetCursorScreenPos();
    draw_text(ImGui::GetWindowDrawList(), font_for(FontFamily::Mono, 13), 13, q.x, q.y, packed(t.text), m.id);
    ImGui::Dummy(v2(text_width(13, m.id), 16));
    if (!m.titel.empty()) {
      ImGui::SameLine();
      ui_label(m.titel, 12, t.muted);
    }
    ImGui::SetCursorScreenPos(v2(p0.x + width - 28, p0.y));
    if (icon_tip_button("connect", ui_text("meet.join"))) clicked = m;
    ImGui::SetCursorScreenPos(v2(p0.x, p0.y + 24));
    ImGui::PopID();
    ImGui::Dummy(v2(1, 3));
  }
  ImGui::Dummy(v2(1, 6));
  if (secondary_button(ui_text("meet.refresh"))) refresh = true;
  card_end(card);
  if (!clicked) return;
  const RowJoin j = row_join(*clicked, *list.kept);
  app.meet_room_input = j.meeting.id;
  app.meet_password_input = j.meeting.passwort;
  if (j.ask_password) {
    list.ask_password_for = j.meeting.id;
    list.focus_password = true;
    return;
  }
  list.ask_password_for.clear();
  join(j.meeting);
}

void ask_password_note(const App& app, MeetListState& list) {
  if (list.ask_password_for.empty()) return;
  if (list.ask_password_for != app.meet_room_input) {
    list.ask_password_for.clear();
    return;
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());
  ui_label(ui_text("meet.ask_pw"), 11.5f, current_theme().accent);
  ImGui::PopTextWrapPos();
}

}  // namespace qx::meetui
