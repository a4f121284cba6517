// The side panel: tab row, people list, chat list with its input row, info list.
#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "meetui/meeting_view.h"
#include "meetui/paint.h"
#include "meetui/tiles.h"

namespace qx::meetui {

namespace {

// Dummy is an ordinary item, so the current vertical item spacing is added after h. people_list
// and info_list push a spacing of 0 to make h the whole gap.
void space(float h) { ImGui::Dummy(v2(0, h)); }

// A full-width 1 px line at the cursor, then 1 px of space.
void rule(const MeetPalette& pal) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Taken from the window, not from the content region, so the line also crosses the window
  // padding on both sides.
  const float x0 = ImGui::GetWindowPos().x, x1 = x0 + ImGui::GetWindowWidth();
  ImGui::GetWindowDrawList()->AddLine(v2(x0, p.y), v2(x1, p.y), col(pal.theme[5]), 1);
  space(1);
}

// person_card needs this width before the button is drawn, to place its left edge. If it differed
// from what small_button really takes, buttons would overlap or drift apart.
float small_button_width(std::string_view text) { return text_width(11.5f, text) + 16; }

// The longest start of the text that fits in `width` px at `size`, ending in "…" when cut.
std::string cut_to_width(std::string_view text, float size, float width, bool& cut) {
  cut = false;
  if (text_width(size, text) <= width) return std::string(text);
  cut = true;
  std::size_t lo = 0, hi = char_count(text);
  // Binary search: lo characters are known to fit (or lo is 0), more than hi are known not to.
  // Rounding mid up is what ends the loop: with lo 6 and hi 7, rounding down would test 6 for
  // ever. With 12 characters of which 7 fit, it tests 6, 9, 7 and 8, and stops at 7.
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (text_width(size, truncate_chars(text, mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  // One character is kept even when none fits, so the result can be wider than `width`, for
  // example when person_card passes 0.
  return truncate_chars(text, std::max<std::size_t>(lo, 1));
}

// Draws one tab of w by 44 px at the cursor and returns whether it was clicked. It changes no
// state itself; tab_row sets the new tab.
bool tab(const MeetPalette& pal, std::string_view id, std::string_view icon_name, std::string_view label, float w,
         bool current) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // All tabs use the label "##tab", so the pushed id is what tells them apart for ImGui.
  ImGui::PushID(id.data(), id.data() + id.size());
  const bool clicked = ImGui::InvisibleButton("##tab", v2(w, 44));
  // IsItemHovered refers to the last item, so it has to be asked right after the button.
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const Box b{pos.x, pos.y, pos.x + w, pos.y + 44};
  note_hit(id, b);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Rgba fg = hovered ? pal.theme[11] : pal.theme[10];
  // The current tab wins over hover: it keeps its accent colour and tint while the mouse is on it.
  if (current) {
    const Rgba accent = pal.theme[6];
    dl->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(scale(accent, 0.1f)), 10);
    dl->AddLine(v2(b.x0 + 8, b.y1 - 1), v2(b.x1 - 8, b.y1 - 1), col(accent), 2);
    fg = accent;
  } else if (hovered) {
    dl->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(scale(pal.theme[2], 0.6f)), 10);
  }
  paint_icon_in(icon_name, fg, Box{b.cx() - 9, b.y0 + 5, b.cx() + 9, b.y0 + 23});
  paint_text(dl, 11, b.cx() - text_width(11, label) / 2, b.y1 - 7 - 11, fg, label);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// Writes the chosen tab and the closing of the panel straight into ui, without a MeetAction. With
// 324 px available each tab gets (324 - 6 - 16 - 32) / 3 = 90 px. Below 174 px the tabs stay at 40
// px and the row runs past the edge.
void tab_row(MeetUiState& ui, const MeetPalette& pal) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(4, 4));
  // The left margin; as the first item it also lets the loop begin each tab with SameLine.
  ImGui::Dummy(v2(6, 44));
  // Three tabs and the 32 px close button with the spaces between them fill the row exactly.
  const float w = std::max((ImGui::GetContentRegionAvail().x - 6 - 4 * 4 - 32) / 3, 40.0f);
  struct Tab {
    SideTab value;
    const char* id;
    const char* icon;
    const char* label;
  };
  for (const Tab& t : {Tab{SideTab::Chat, "tab_chat", "chat", "Chat"}, Tab{SideTab::People, "tab_people", "people", "Leute"},
                       Tab{SideTab::Info, "tab_info", "info", "Info"}}) {
    ImGui::SameLine();
    // The comparison is made before the click takes effect, so a clicked tab is painted as current
    // from the next frame on. The list below switches at once, because side_panel reads side_tab
    // after this row.
    if (tab(pal, t.id, t.icon, t.label, w, ui.side_tab == t.value)) ui.side_tab = t.value;
  }
  ImGui::SameLine();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##side_close", v2(32, 32));
  const bool hovered = ImGui::IsItemHovered();
  const Box b{pos.x, pos.y, pos.x + 32, pos.y + 32};
  note_hit("side_close", b);
  if (hovered) {
    ImGui::GetWindowDrawList()->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(pal.theme[2]), 9);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    hover_text("Seitenleiste schlie\u00dfen");
  }
  paint_icon_in("x", hovered ? pal.theme[11] : pal.theme[10], Box{b.cx() - 8, b.cy() - 8, b.cx() + 8, b.cy() + 8});
  // Takes effect for the caller later: side_panel does not look at side_open and still draws the
  // rest of this frame.
  if (clicked) ui.side_open = false;
  ImGui::PopStyleVar();
}

// ---- people ----

struct CardButton {
  // Ids such as "mute" repeat from card to card, so the caller must push an id per person around
  // person_card.
  std::string id;
  std::string text;
  bool primary = false;
  // Tooltip text; empty means no tooltip.
  std::string hover;
};
// The name is a borrowed pointer and must outlive the person_card call; people_list passes string
// literals.
struct CardIcon {
  const char* name;
  Rgba colour;
};

// One person: avatar, name (cut to the room left), crown, icons and buttons from the right.
// Returns the index of the clicked button, if any.
std::optional<std::size_t> person_card(const MeetPalette& pal, std::string_view name, std::string_view avatar_name, bool crown,
                                       const std::vector<CardIcon>& icons, const std::vector<CardButton>& buttons) {
  // Kept because placing the buttons moves the cursor; the end of the method returns here to
  // reserve the card's space.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  // 9 px margin on both sides, never narrower than 40 px, and 38 px high: the 26 px avatar plus
  // 12. With 300 px available the card runs from 9 to 291.
  const Box card{start.x + 9, start.y, start.x + std::max(avail - 9, 49.0f), start.y + 26 + 12};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(v2(card.x0, card.y0), v2(card.x1, card.y1), col(pal.bar), 11);
  dl->AddRect(v2(card.x0, card.y0), v2(card.x1, card.y1), col(pal.theme[5]), 11, 0, 1);
  const float cy = card.cy();
  // avatar
  const ImVec2 ac(card.x0 + 8 + 13, cy);
  dl->AddCircleFilled(ac, 13, col(pal.theme[6]));
  const std::string letters = initials(avatar_name);
  paint_text(dl, 11, ac.x - text_width(11, letters) / 2, ac.y - 5.5f, pal.theme[7], letters);
  // right to left: buttons, then icons
  std::optional<std::size_t> clicked;
  // The free right edge, which moves left with each button and icon. From a card edge at 291 it
  // starts at 283; a 60 px button begins at 223 and leaves 219, then an icon begins at 204 and
  // leaves 200. So the first button in the list ends up furthest right.
  float right = card.x1 - 8;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const float w = small_button_width(buttons[i].text);
    right -= w;
    ImGui::SetCursorScreenPos(v2(right, cy - (11.5f + 8) / 2));
    if (small_button(pal, buttons[i].id, buttons[i].text, buttons[i].primary)) clicked = i;
    // Must follow small_button directly, since the hover test applies to the last item.
    if (!buttons[i].hover.empty() && ImGui::IsItemHovered()) hover_text(buttons[i].hover);
    right -= 4;
  }
  for (const CardIcon& ic : icons) {
    right -= 15;
    paint_icon_in(ic.name, ic.colour, Box{right, cy - 7.5f, right + 15, cy + 7.5f});
    right -= 4;
  }
  float x = ac.x + 13 + 3;
  if (crown) {
    paint_icon_in("crown", pal.warning, Box{x, cy - 7.5f, x + 15, cy + 7.5f});
    x += 19;
  }
  bool cut = false;
  // The name gets what lies between the avatar or crown and the leftmost icon or button. On a
  // narrow card that can be negative, hence the 0.
  const std::string shown = cut_to_width(name, 13, std::max(right - x, 0.0f), cut);
  paint_text(dl, 13, x, cy - 6.5f, pal.theme[11], shown);
  if (cut) {
    // The name is only painted and is no ImGui item, so its hover area is tested by hand.
    // IsWindowHovered keeps the tooltip away when another window lies on top.
    const ImVec2 m = ImGui::GetIO().MousePos;
    if (ImGui::IsWindowHovered() && m.x >= x && m.x <= right && m.y >= card.y0 && m.y <= card.y1) hover_text(name);
  }
  // One Dummy from the saved start makes the card count as a single row for the layout, however
  // many buttons were placed inside.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v2(avail, card.h()));
  return clicked;
}

// Painting on the draw list does not move the cursor, so the Dummy reserves the space of the text.
void label_row(std::string_view text, float size, Rgba colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  paint_text(ImGui::GetWindowDrawList(), size, p.x + 10, p.y, colour, text);
  ImGui::Dummy(v2(10 + text_width(size, text), size));
}

// Clicks only append to `actions`; the view is const, so a card stays in place until the caller
// passes a changed view.
void people_list(const MeetView& view, const MeetPalette& pal, std::vector<MeetAction>& actions) {
  // No vertical spacing, so that the space() calls alone set the gaps between rows.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(4, 0));
  space(9);
  if (view.is_host) {
    ImGui::Dummy(v2(10, 1));
    ImGui::SameLine();
    if (small_button(pal, "lobby", view.lobby_on ? "Warteraum: an" : "Warteraum: aus", view.lobby_on))
      actions.push_back(WaitingRoomOn{!view.lobby_on});
    space(8);
  }
  if (!view.waiting.empty()) {
    label_row("Wartet vor der T\u00fcr", 11, pal.warning);
    space(3);
    for (const WaitingEntry& w : view.waiting) {
      // The prefixes "w" here and "p" below keep a waiting entry and a participant with the same
      // number apart.
      ImGui::PushID(("w" + std::to_string(w.id)).c_str());
      const auto hit =
          person_card(pal, w.name, w.name, false, {}, {CardButton{"admit", "Einlassen", true, {}}, CardButton{"deny", "Ablehnen", false, {}}});
      // The indices follow the button order in the call above. An empty result equals neither, so
      // nothing is queued without a click.
      if (hit == 0u) actions.push_back(AdmitPeer{w.id});
      if (hit == 1u) actions.push_back(DenyPeer{w.id});
      ImGui::PopID();
      space(4);
    }
    space(6);
    ImGui::Dummy(v2(10, 1));
    ImGui::SameLine();
    if (small_button(pal, "admit_all", "Alle einlassen", true)) actions.push_back(AdmitAll{});
    space(10);
  }
  label_row("Im Raum (" + std::to_string(view.tiles.size()) + ")", 11, pal.theme[10]);
  space(3);
  for (const MeetTile& t : view.tiles) {
    ImGui::PushID(("p" + std::to_string(t.id)).c_str());
    std::vector<CardButton> buttons;
    enum What { Control, Mute, Remove };
    // Runs parallel to `buttons` and translates the clicked index, because the set of buttons
    // varies. For a host, index 1 is Mute when the person has a qxid and Remove when not. Both
    // lists must be extended together.
    std::vector<What> what;
    // The own card has no buttons, so person_card returns no index and `what` is not read while
    // empty.
    if (!t.is_self) {
      if (!t.qxid.empty()) {
        buttons.push_back({"control", "Steuern", false, t.name + " mit Quorvantel fernsteuern"});
        what.push_back(Control);
      }
      if (view.is_host) {
        buttons.push_back({"mute", "Stumm", false, {}});
        what.push_back(Mute);
        buttons.push_back({"remove", "Raus", false, {}});
        what.push_back(Remove);
      }
    }
    // The first icon sits next to the buttons, later ones further left.
    std::vector<CardIcon> icons;
    if (t.camera_off) icons.push_back({"cam-off", pal.theme[10]});
    if (t.mic_off) icons.push_back({"mic-off", pal.alert});
    if (t.hand_up) icons.push_back({"hand", pal.warning});
    // The suffix is for display only; the initials come from the plain name.
    const std::string shown = t.is_self ? t.name + " (du)" : t.name;
    if (const auto hit = person_card(pal, shown, t.name, t.is_host, icons, buttons)) {
      switch (what[*hit]) {
        case Control: actions.push_back(ControlPeer{t.qxid, t.name}); break;
        case Mute: actions.push_back(MutePeer{t.id}); break;
        case Remove: actions.push_back(RemovePeer{t.id}); break;
      }
    }
    ImGui::PopID();
    space(4);
  }
  space(10);
  ImGui::PopStyleVar();
}

void info_list(const MeetView& view, const MeetPalette& pal) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(4, 0));
  space(9);
  for (const std::string& line : view.info_lines) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float wrap = std::max(ImGui::GetContentRegionAvail().x - 20, 40.0f);
    // The returned height feeds the Dummy, which makes a wrapped line take up as many rows as it
    // was painted with.
    const float h = paint_text_wrapped(ImGui::GetWindowDrawList(), 11.5f, p.x + 10, p.y, wrap, pal.theme[10], line);
    ImGui::Dummy(v2(10, h));
    space(2);
  }
  space(10);
  ImGui::PopStyleVar();
}

// ---- chat ----

constexpr float LINE_GAP = 8;
// Used by the guess, the measurement and the painting alike, so a bubble has the size that was
// reserved for it.
constexpr float BUBBLE_PAD_X = 10, BUBBLE_PAD_Y = 7;

// The avatar side takes 10 + 28 + 6 = 44 px, which leaves 26 px free on the other side. A width of
// 300 gives a column of 230.
float column_width(float W) { return std::max(W - 70, 80.0f); }
float line_height_of(float size) { return size * 1.17f; }  // DejaVu's line height over its size

// Height guesses in constant time per line (bytes stand in for characters); only the lines
// laid out are measured exactly, so a long log costs little per frame.
struct HeightGuess {
  float notice_per_byte, notice_line;
  float bubble_per_byte, bubble_line, message_base;
  // Takes an average character as 0.56 of the font size, so each per_byte value is the share of a
  // line that one byte fills. At W = 300 a notice byte fills 6.44 / 280 = 0.023 lines, so 100
  // bytes count as 3 lines. The lower bound of 1 keeps the divisor positive when the panel is very
  // narrow.
  explicit HeightGuess(float W)
      : notice_per_byte(11.5f * 0.56f / std::max(W - 20, 1.0f)),
        notice_line(line_height_of(11.5f)),
        bubble_per_byte(13 * 0.56f / std::max(column_width(W) - 2 * BUBBLE_PAD_X, 1.0f)),
        bubble_line(line_height_of(13)),
        message_base(line_height_of(10.5f) + 2 + 2 * BUBBLE_PAD_Y) {}
  float operator()(const MeetChatLine& line) const {
    const float bytes = static_cast<float>(line.text.size());
    // A `from` of 0 marks a notice without avatar and bubble. Empty text still counts as one line.
    if (line.from == 0) return std::max(1.0f, std::ceil(bytes * notice_per_byte)) * notice_line;
    return std::max(28.0f, message_base + std::max(1.0f, std::ceil(bytes * bubble_per_byte)) * bubble_line);
  }
};

// Must add up the same parts and wrap widths as paint_chat_line: name line, 2 px, bubble, and at
// least the 28 px avatar. Otherwise neighbouring lines overlap or gape.
float exact_height(const MeetChatLine& line, float W) {
  if (line.from == 0) return wrapped_text_height(11.5f, W - 20, line.text);
  const float bubble = wrapped_text_height(13, column_width(W) - 2 * BUBBLE_PAD_X, line.text) + 2 * BUBBLE_PAD_Y;
  return std::max(28.0f, line_height_of(10.5f) + 2 + bubble);
}

// Paints at absolute screen coordinates and reserves no layout space; chat_list keeps track of the
// positions.
void paint_chat_line(ImDrawList* dl, const MeetChatLine& line, float x0, float y, float W, const MeetPalette& pal) {
  if (line.from == 0) {
    const float wrap = W - 20;
    // A short notice is centred; one that fills the wrap width starts 10 px from the left.
    const ImVec2 ts = ImVec2(std::min(text_width(11.5f, line.text), wrap), 0);
    paint_text_wrapped(dl, 11.5f, x0 + (W - ts.x) / 2, y, wrap, pal.theme[10], line.text);
    return;
  }
  const float colw = column_width(W);
  const float wrap = colw - 2 * BUBBLE_PAD_X;
  // The bubble shrinks to a short text: at W = 300 the wrap is 210, so a 50 px text gets a 70 px
  // bubble and a 500 px text the full 230.
  const float tw = std::min(text_width(13, line.text), wrap);
  const float th = wrapped_text_height(13, wrap, line.text);
  const Rgba accent = pal.theme[6];
  // avatar
  const float ax = line.mine ? x0 + W - 10 - 14 : x0 + 10 + 14;
  dl->AddCircleFilled(v2(ax, y + 14), 14, col(accent));
  const std::string letters = initials(line.name);
  paint_text(dl, 12, ax - text_width(12, letters) / 2, y + 14 - 6, pal.theme[7], letters);
  // name and bubble, aligned to the row's end for own lines
  const float bw = tw + 2 * BUBBLE_PAD_X, bh = th + 2 * BUBBLE_PAD_Y;
  const float nw = std::min(text_width(10.5f, line.name), colw);
  // With x0 = 0 and W = 300 an own line has its avatar centre at 276 and its column ending at 256,
  // so a 70 px bubble starts at 186. Lines of others start at 44.
  const float col_right = ax - 14 - 6, col_left = ax + 14 + 6;
  const float name_x = line.mine ? col_right - nw : col_left;
  // A name wider than the column is clipped, not shortened. `true` intersects with the current
  // clip, so nothing leaves the scroll area.
  dl->PushClipRect(v2(name_x, y), v2(name_x + nw, y + line_height_of(10.5f)), true);
  paint_text(dl, 10.5f, name_x, y, pal.theme[10], line.name);
  dl->PopClipRect();
  const float by = y + line_height_of(10.5f) + 2;
  const float bx = line.mine ? col_right - bw : col_left;
  const Rgba fill = line.mine ? scale(accent, 0.14f) : pal.theme[2];
  const Rgba stroke = line.mine ? scale(accent, 0.35f) : pal.theme[5];
  dl->AddRectFilled(v2(bx, by), v2(bx + bw, by + bh), col(fill), 12);
  dl->AddRect(v2(bx, by), v2(bx + bw, by + bh), col(stroke), 12, 0, 1);
  paint_text_wrapped(dl, 13, bx + BUBBLE_PAD_X, by + BUBBLE_PAD_Y, wrap, pal.theme[11], line.text);
}

void input_row(MeetUiState& ui, const MeetPalette& pal, std::vector<MeetAction>& actions) {
  ImGui::Dummy(v2(9, 1));
  ImGui::SameLine();
  // Of the 58 px kept back, 34 go to the send button and the rest to the spacing before it and the
  // right margin.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 58, 60.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v2(11, 7));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(col(pal.theme[4])));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col(pal.theme[11])));
  const bool enter = ImGui::InputTextWithHint("##chat_input", "Nachricht \u2026", &ui.chat_input,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  note_hit("chat_input", Box{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                             ImGui::GetItemRectMax().y});
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  // Text made of blanks alone counts as empty: it is neither sent nor reported as typing.
  const std::string trimmed = trim(ui.chat_input);
  const bool has_text = !trimmed.empty();
  // Enter ends the edit; after a send by Enter the input takes the focus again at once.
  if (enter && has_text) ImGui::SetKeyboardFocusHere(-1);
  // Reports changes only: the first letter queues TypingOn{true}, further letters nothing, and
  // emptying the field TypingOn{false}.
  if (has_text != ui.typing_sent) {
    ui.typing_sent = has_text;
    actions.push_back(TypingOn{has_text});
  }
  ImGui::SameLine();
  const Response send = round_button(pal, "chat_send", "send", false, true, 34);
  if (send.hovered) hover_text("Senden");
  // Resetting typing_sent along with the text means that the next frame sees no change, so a send
  // queues no TypingOn{false} of its own.
  if ((send.clicked || enter) && has_text) {
    actions.push_back(SendMessage{trimmed});
    ui.chat_input.clear();
    ui.typing_sent = false;
  }
}

}  // namespace

// Positions all lines by guessed heights, but measures and paints just those around the view, and
// returns how many it painted. It has to run inside the scrolling child window, because it reads
// and sets the scroll position of the current window.
std::size_t chat_list(const MeetView& view, const MeetPalette& pal) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float W = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorScreenPos().x;
  const float origin = ImGui::GetCursorPosY();  // in the scroll area's content coordinates
  // Read before anything is added, so it tells whether the user was at the end of the previous
  // content. A log too short to scroll counts as at the end.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  std::size_t laid_out = 0;
  float y = origin + 8;
  if (view.chat.empty()) {
    const char* none = "Noch keine Nachrichten.";
    ImGui::SetCursorPosY(y + 20);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    paint_text(dl, 12.5f, x0 + (W - text_width(12.5f, none)) / 2, p.y, pal.theme[10], none);
    y += 20 + 12.5f + LINE_GAP;
  } else {
    const std::size_t n = view.chat.size();
    std::vector<float> tops(n);
    const HeightGuess guess(W);
    // With origin 0 the first line is at 8; a one-line notice, guessed at about 13.5 px, puts the
    // second at about 29.5.
    for (std::size_t i = 0; i < n; ++i) {
      tops[i] = y;
      y += guess(view.chat[i]) + LINE_GAP;
    }
    const float visible = ImGui::GetWindowHeight();
    const float scroll = at_end ? std::max(y - visible, 0.0f) : ImGui::GetScrollY();
    const LineWindow win = chat_window(tops, scroll, visible);
    // Screen y of content position 0.
    const float base = ImGui::GetWindowPos().y - ImGui::GetScrollY();
    if (at_end) {
      // Stuck to the end: measure lines from the newest back until they fill the view, then
      // lay them out top-down from the first of them; the content ends with the newest line.
      std::size_t k = n;
      float filled = 0;
      // With 300 px visible and 50 px per line including the gap, this goes back six lines. The
      // oldest of them may start above the view.
      while (k > 0 && filled < visible) {
        --k;
        filled += exact_height(view.chat[k], W) + LINE_GAP;
      }
      float top = tops[k];
      for (std::size_t i = k; i < n; ++i) {
        paint_chat_line(dl, view.chat[i], x0, base + top, W, pal);
        top += exact_height(view.chat[i], W) + LINE_GAP;
        ++laid_out;
      }
      // Replaces the guessed end with the measured one, so guessing errors leave no gap below the
      // newest line.
      y = top;
    } else {
      // Here y keeps the guessed total, so the scroll range does not change with the lines that
      // happen to be measured.
      float top = tops[win.first];
      for (std::size_t i = win.first; i < win.last && i < n; ++i) {
        paint_chat_line(dl, view.chat[i], x0, base + top, W, pal);
        top += exact_height(view.chat[i], W) + LINE_GAP;
        ++laid_out;
        // Real heights can exceed the guesses, so the view may be full before win.last is reached.
        if (top > scroll + visible) break;
      }
    }
  }
  if (!view.typing.empty()) {
    std::string names;
    for (const std::string& t : view.typing) names += (names.empty() ? "" : ", ") + t;
    // y is a content coordinate; adding the window's top and taking off the scroll gives the
    // screen position.
    paint_text(dl, 11.5f, x0 + 10, ImGui::GetWindowPos().y - ImGui::GetScrollY() + y, pal.theme[10],
               names + " schreibt \u2026");
    y += 11.5f + 2;
  }
  y += 6;
  ImGui::SetCursorPosY(y);
  // An item at the final y makes ImGui count the content up to there, although the lines
  // themselves were only painted.
  ImGui::Dummy(v2(1, 0));
  // Aligns the bottom of the last item, the Dummy above, with the bottom of the window, so the
  // view follows new lines.
  if (at_end) ImGui::SetScrollHereY(1.0f);
  return laid_out;
}

// The tab row comes first because it can change side_tab, which selects the list below. Each list
// has its own child window and so its own scroll position.
void side_panel(const MeetView& view, MeetUiState& ui, const MeetPalette& pal, std::vector<MeetAction>& actions) {
  tab_row(ui, pal);
  rule(pal);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoBackground;
  if (ui.side_tab == SideTab::People) {
    ImGui::BeginChild("##people_list", v2(avail.x, avail.y), false, flags);
    people_list(view, pal, actions);
    ImGui::EndChild();
  } else if (ui.side_tab == SideTab::Info) {
    ImGui::BeginChild("##info_list", v2(avail.x, avail.y), false, flags);
    // Must be read between BeginChild and the first item, since it concerns the child's scroll.
    // The info list then follows its end as the chat does; the people list stays where it was
    // scrolled.
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    info_list(view, pal);
    if (at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
  } else {
    // Below the list: the rule, 7 px, the input row (as high as its 34 px send button), 7 px,
    // each followed by the item spacing.
    const float below = 1 + 7 + 34 + 7 + 5 * ImGui::GetStyle().ItemSpacing.y;
    // With an item spacing of 4 the part below takes 49 + 20 = 69 px, so 500 px leave 431 for the
    // list. At least 20 px remain in a very low window.
    ImGui::BeginChild("##chat_list", v2(avail.x, std::max(avail.y - below, 20.0f)), false, flags);
    chat_list(view, pal);
    ImGui::EndChild();
    rule(pal);
    space(7);
    input_row(ui, pal, actions);
    space(7);
  }
}

}  // namespace qx::meetui
