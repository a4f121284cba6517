// The Meet page's list of running meetings and the join card's password request.
#include <cstdio>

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

namespace {

// The kept rooms, read once per run. A file that cannot be read is reported once: the card
// says so for the rest of the run, the log gets the reason.
void load_once(MeetListState& list) {
  if (list.kept) return;
  auto loaded = load_kept_rooms();
  list.file_readable = loaded.has_value();
  if (!loaded) {
    list.file_problem = std::string(ui_text("meet.rooms_unreadable"));
    std::fprintf(stderr, "Gemerkte Meetings nicht gelesen: %s\n", loaded.error().c_str());
  }
  list.kept = loaded ? std::move(*loaded) : KeptRooms{};
}

// A text in the card's width, wrapped at its inner edge.
void wrapped_label(std::string_view text, float size, Rgba colour) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());
  ui_label(text, size, colour);
  ImGui::PopTextWrapPos();
}

}  // namespace

void remember_created_room(MeetListState& list, const MeetingInfo& meeting) {
  load_once(list);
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
  load_once(list);
  const auto now = std::chrono::steady_clock::now();
  if (now >= list.refresh_at) {
    refresh = true;
    list.refresh_at = now + kMeetingListRefresh;
  }
  Card card = card_begin();
  const std::string error = slots.meetings_error.get();
  std::vector<MeetingInfo> meetings = slots.meetings_slot.get();
  std::erase_if(meetings, [&](const MeetingInfo& m) { return has_ended(list, m.id); });
  if (error != list.logged_error) {
    // The library's own words go to the log, once per new failure; the card says what it means.
    if (!error.empty()) std::fprintf(stderr, "Meeting-Liste nicht geladen: %s\n", error.c_str());
    list.logged_error = error;
  }
  if (!error.empty()) wrapped_label(meet_failure_sentence(error), 12, t.accent2);
  else if (meetings.empty()) ui_label(ui_text("meet.none"), 12, t.muted);
  if (!list.file_problem.empty()) wrapped_label(list.file_problem, 11.5f, t.muted);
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
  wrapped_label(ui_text("meet.ask_pw"), 11.5f, current_theme().accent);
}

}  // namespace qx::meetui
