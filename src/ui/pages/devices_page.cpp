// The Devices page: the folder column, the grouped list, the details column with its edit
// form, the row menu, the add-device dialog and connecting to a device from a list.
#include "ui/pages/devices_page.h"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "directory/partner_ops.h"
#include "directory/presence.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/start_page_model.h"
#include "ui/seams.h"
#include "ui/session/session_end.h"
#include "ui/session/session_screens.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

constexpr float FOLDER_COLUMN = 148.0f;  // the folder column's width
constexpr float LIST_MIN = 320.0f;       // the list column's smallest width

// Gives no value when the app has no presence object; callers have to cope with an unknown state.
std::optional<Presence> presence_for(App& app, const std::string& id) {
  if (!app.presence) return std::nullopt;
  return presence_of(*app.presence, id);
}

// An unknown state counts as offline.
bool is_online(App& app, const std::string& id) {
  const auto p = presence_for(app, id);
  return p && p->online;
}

// Passes on the name reported by presence, if there is one, so partner_display_name can weigh it
// against the entry's own.
std::string shown_name(App& app, const Partner& entry) {
  const auto p = presence_for(app, entry.id);
  return partner_display_name(entry, p ? std::optional<std::string>(p->name) : std::nullopt);
}

std::string own_id_of(const App& app) { return app.shared ? app.shared->own_id.get() : std::string(); }

// Edits the given string in place, so a caller's form holds the new text right after the call.
void field(const char* id, std::string& value, float width, std::string_view hint, bool masked) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  ImGui::SetNextItemWidth(width);
  // A string_view need not end in a zero byte, which ImGui expects of a hint; the copy adds it.
  const std::string h(hint);
  ImGui::InputTextWithHint(id, h.c_str(), &value, masked ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleVar();
}

// Advances by h including the style's item spacing, and never by less than that spacing.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

// A framed block: content in a group, the frame painted behind it afterwards.
struct Frame {
  ImDrawList* dl = nullptr;
  // The outer top left corner in screen coordinates, before the margins are added.
  ImVec2 start;
  float width = 0;
  float radius = 10;
  float margin_y = 5;
};

// Opens a frame whose height isn't known yet. The content goes to draw channel 1, and frame_end
// paints the background into channel 0 once the height is measured. The channel split belongs to
// the window's draw list and can't be nested, so each frame needs its frame_end before the next
// one begins in the same window.
Frame frame_begin(float radius, float margin_x, float margin_y) {
  Frame f;
  f.dl = ImGui::GetWindowDrawList();
  f.start = ImGui::GetCursorScreenPos();
  f.width = ImGui::GetContentRegionAvail().x;
  f.radius = radius;
  f.margin_y = margin_y;
  f.dl->ChannelsSplit(2);
  f.dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(f.start.x + margin_x, f.start.y + margin_y));
  // The space for the clipping check has no lower limit, because the frame grows with its content.
  clip_space_push(f.start.x + margin_x, f.start.y + margin_y, f.start.x + f.width - margin_x, FLT_MAX);
  ImGui::BeginGroup();
  // Both margins come off the default item width: a frame of 276 with margins of 10 leaves 256.
  ImGui::PushItemWidth(f.width - 2 * margin_x);
  return f;
}

void frame_end(const Frame& f) {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // EndGroup makes the whole group the last item, so its rectangle has to be read before another
  // item is submitted.
  const ImVec2 max = ImGui::GetItemRectMax();
  if (clip_check_running()) {
    const ImVec2 min = ImGui::GetItemRectMin();
    clip_check_box("Rahmeninhalt", min.x, min.y, max.x, max.y);
  }
  clip_space_pop();
  const Theme t = current_theme();
  // Channel 0 lies under channel 1 after the merge, which puts the fill and border behind content
  // drawn earlier. A group ending at y = 200 with a margin of 10 gives a frame down to 210.
  f.dl->ChannelsSetCurrent(0);
  const ImVec2 end(f.start.x + f.width, max.y + f.margin_y);
  f.dl->AddRectFilled(f.start, end, packed(t.card), f.radius);
  f.dl->AddRect(f.start, end, packed(t.border), f.radius, 0, 1.0f);
  f.dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(f.start.x, end.y));
  // Setting the cursor alone doesn't extend the window's content; this empty item registers the
  // frame's width and lower edge for layout and scrolling.
  ImGui::Dummy(ImVec2(f.width, 0));
}

void hline() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = inner_avail_width();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), packed(current_theme().border), 1.0f);
  // Lines on the draw list take no room in the layout, so the dummy reserves it.
  ImGui::Dummy(ImVec2(w, 1));
}

float text_width(std::string_view text, float size) {
  ImFont* f = font_for(FontFamily::Ui, size);
  // Without a font the width is estimated per byte: 10 bytes at size 12 give 66. A UTF-8 letter of
  // two bytes counts twice here.
  if (!f) return size * 0.55f * static_cast<float>(text.size());
  return f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// The clipping check: the button just drawn is a main action of the page.
void primary_in_view(std::string_view label) {
  // Has to follow the button directly, because it reads the rectangle of the last item.
  if (!clip_check_running()) return;
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  clip_check_primary(label, min.x, min.y, max.x, max.y);
}

// The menu just notes what was chosen. apply_device_actions carries it out after the page is
// drawn, so the book doesn't change while the list is being walked.
void device_menu(const Partner& entry, DeviceActions& actions) {
  if (ImGui::Selectable(std::string(ui_text("dev.connect")).c_str())) actions.connect = entry.id;
  if (ImGui::Selectable(std::string(ui_text("dev.ask_connect")).c_str())) actions.ask = entry.id;
  if (ImGui::Selectable(std::string(ui_text("dev.edit")).c_str())) actions.edit = entry.id;
  if (ImGui::Selectable(std::string(ui_text(entry.favorite ? "dev.fav_del" : "dev.fav_add")).c_str()))
    actions.favourite = entry.id;
  if (ImGui::Selectable(std::string(ui_text("dev.remove")).c_str())) actions.remove = entry.id;
}

// Draws one row of fixed height: first a selectable over the full width, then icon, name and
// right-hand parts placed over it by absolute positions. A click changes the selection at once,
// while connecting and the menu's choices go into the actions.
void device_row(App& app, const Partner& entry, const std::string& own_id, DeviceActions& actions) {
  const Theme t = current_theme();
  const bool online = is_online(app, entry.id);
  const bool selected = app.selected_device && *app.selected_device == entry.id;
  const std::string name = shown_name(app, entry);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float row_h = 26.0f;
  if (selected) dl->AddRectFilled(p0, ImVec2(p0.x + width, p0.y + row_h), packed(t.highlight), 6.0f);

  // The whole row reacts to clicks (the menu button drawn over it keeps its own); a double
  // click also connects.
  ImGui::SetCursorScreenPos(p0);
  // The row paints its own highlight, so the selectable's colours are made transparent.
  ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0, 0, 0, 0));
  // ImGui widens a selectable by the item spacing to close gaps between neighbours; with zero
  // spacing the clickable area matches the row.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (ImGui::Selectable("##row", false, ImGuiSelectableFlags_AllowDoubleClick | ImGuiSelectableFlags_AllowItemOverlap,
                        ImVec2(width, row_h))) {
    app.selected_device = entry.id;
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) actions.connect = entry.id;
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);

  ImGui::SetCursorScreenPos(ImVec2(p0.x + 10, p0.y + 3));
  draw_icon(icon(device_icon_name(name), online ? t.ok : scaled(t.muted, 0.55f), 15));
  ImGui::SameLine(0, 8);
  ui_label(name, 12.5f, online ? t.text : scaled(t.muted, 0.75f));
  if (entry.favorite) {
    ImGui::SameLine(0, 6);
    draw_icon(icon("star", t.accent, 11));
  }
  if (is_own_id(own_id, entry.id)) {
    ImGui::SameLine(0, 6);
    ui_label(ui_text("dev.me"), 10.5f, t.accent);
  }
  // Right end, right to left: menu, pill, number.
  const std::string_view pill = ui_text(online ? "st.online" : "st.offline");
  const std::string grouped = format_partner_id(entry.id);
  const float right = p0.x + width - 10;
  const float pill_w = text_width(pill, 11.5f) + 20;
  const float id_w = text_width(grouped, 12.0f);
  // Each part is placed from the one to its right. In a row 400 wide starting at 0, the menu
  // stands at 390 - 22 = 368, a pill 60 wide at 304 and a number 80 wide at 214.
  float x = right - 22;
  ImGui::SetCursorScreenPos(ImVec2(x, p0.y + 2));
  // The popup's name is the same in each row; the id pushed by device_list around the row keeps
  // the menus apart.
  if (toolbar_icon_button("dots", 13, t.muted, false)) ImGui::OpenPopup("##menu");
  if (begin_menu_popup("##menu")) {
    device_menu(entry, actions);
    end_menu_popup();
  }
  x -= 4 + pill_w;
  ImGui::SetCursorScreenPos(ImVec2(x, p0.y + 4));
  status_pill(online, pill);
  x -= 10 + id_w;
  ImGui::SetCursorScreenPos(ImVec2(x, p0.y + 5));
  ui_label(grouped, 12.0f, online ? t.muted : scaled(t.muted, 0.7f));
  // The parts end at different heights, so the cursor is set to the row's lower edge to keep the
  // rows at an even distance.
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + row_h));
  ImGui::Dummy(ImVec2(width, 0));
}

// Draws the column titles, then the groups that device_groups forms from query, folder and online
// state. Each group has a header that folds it, and device_row draws its members.
void device_list(App& app, const std::vector<Partner>& visible, const std::string& query, const std::string& folder,
                 DeviceActions& actions) {
  const Theme t = current_theme();
  const std::string own_id = own_id_of(app);
  // Column titles.
  const float left = ImGui::GetCursorPosX();
  const float width = ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosX(left + 10);
  ui_label(ui_text("dev.name"), 10.0f, t.muted);
  const std::string_view status = ui_text("dev.status");
  const std::string_view id = ui_text("dev.id");
  // The titles are placed from the right edge like the row's parts: at width 600, a status title
  // 40 wide starts at 532 and a number title 20 wide at 484.
  float x = left + width - 28 - text_width(status, 10.0f);
  ImGui::SetCursorPos(ImVec2(x, top));
  ui_label(status, 10.0f, t.muted);
  x -= 28 + text_width(id, 10.0f);
  ImGui::SetCursorPos(ImVec2(x, top));
  ui_label(id, 10.0f, t.muted);
  space(3);
  hline();
  space(4);

  const auto groups = device_groups(visible, query, folder, [&](const std::string& n) { return is_online(app, n); });
  ImGuiStorage* memory = ImGui::GetStateStorage();
  for (const auto& g : groups) {
    const std::string title(ui_text(g.title_key));
    const ImGuiID key = ImGui::GetID(("##group-" + title).c_str());
    // Open or closed is kept in the window's ImGui storage and starts as open. The key contains
    // the translated title, so another language begins with its groups open.
    bool open = memory->GetBool(key, true);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddRectFilled(p0, ImVec2(p0.x + w, p0.y + 24), packed(t.raised), 6.0f);
    ImGui::PushID(title.c_str());
    if (ImGui::InvisibleButton("##hdr", ImVec2(w, 24))) {
      open = !open;
      memory->SetBool(key, open);
    }
    ImGui::PopID();
    // The header's icon and text are drawn over the button, so the cursor goes back into its
    // rectangle and afterwards to its lower edge.
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 8, p0.y + 6));
    draw_icon(icon(open ? "chevron-down" : "chevron-right", t.muted, 12));
    ImGui::SameLine(0, 6);
    ui_label(title + "  " + std::to_string(g.members.size()), 12.0f, t.text);
    ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + 24));
    space(2);
    if (!open) continue;
    for (const auto& m : g.members) {
      // The id joins group and device, which keeps rows distinct even if one device stands in two
      // groups.
      ImGui::PushID((g.title_key + m.id).c_str());
      device_row(app, m, own_id, actions);
      ImGui::PopID();
    }
  }
  if (groups.empty()) {
    space(8);
    // An empty list has two causes with different texts: no devices at all, or none that match the
    // search and folder.
    const std::string_view text = ui_text(visible.empty() ? "dev.empty" : "dev.nohit");
    ImGui::SetCursorPosX(left + (width - 24) * 0.5f);
    draw_icon(icon("devices", t.muted, 24));
    ImGui::SetCursorPosX(left + std::max(0.0f, (width - text_width(text, 12.0f)) * 0.5f));
    ui_label(text, 12.0f, t.muted);
  }
}

// Edits the form in place and reports the two buttons through save and cancel; edit_frame decides
// what to do with them.
void edit_form(App& app, DeviceEditForm& form, bool& save, bool& cancel) {
  field_label(ui_text("dev.newname"));
  field("##ename", form.name, 230, "", false);
  space(5);
  field_label(ui_text("dev.pw_set"));
  field("##epw", form.password, 230, ui_text("start.pw_hint"), true);
  space(5);
  field_label(ui_text("dev.folder"));
  field("##efolder", form.folder, 140, ui_text("dev.folder_new"), false);
  const auto folders = partner_groups(app.book.entries);
  if (!folders.empty()) {
    ImGui::SameLine(0, 4);
    ImGui::SetNextItemWidth(60);
    // Choosing an existing folder overwrites the text field beside it, so typed and chosen names
    // end up in the same value.
    if (ImGui::BeginCombo("##efolders", "…")) {
      for (const auto& f : folders)
        if (ImGui::Selectable(f.c_str())) form.folder = f;
      ImGui::EndCombo();
    }
  }
  space(5);
  field_label(ui_text("dev.note"));
  ImGui::InputTextMultiline("##enote", &form.note, ImVec2(230, ImGui::GetTextLineHeight() * 3 + 8));
  space(6);
  save = action_button(ui_text("dev.save"), true);
  primary_in_view(ui_text("dev.save"));
  // Cancel beside Save while the frame has room for it, else on the next line.
  const std::string_view cancel_text = ui_text("dev.cancel");
  // The button's expected width: its label plus the padding on both sides. It has to be known
  // before the button is drawn, to decide on the line.
  const float cancel_w = text_width(cancel_text, 12.5f) + 2 * ImGui::GetStyle().FramePadding.x;
  same_line_if_fits(cancel_w);
  cancel = secondary_button(cancel_text);
  same_line_at_right(28);
  // Acts on the book at once, unlike the fields above, which wait for Save; Cancel doesn't bring
  // the password back.
  if (icon_tip_button("mic-off", ui_text("dev.pw_clear"))) clear_device_password(app.book, form.id);
}

// The edit form of the selected device below its card, in a frame like the card's, under its
// title when `titled`. The heights of title and form go to the window's memory (under
// `keys`: title, form), each when it is drawn.
void edit_frame(App& app, const std::string& id, const ImGuiID (&keys)[2], bool titled) {
  // Draws nothing unless the open form belongs to this device, which also makes the later access
  // to app.device_edit valid.
  if (!app.device_edit || app.device_edit->id != id) return;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const float top = ImGui::GetCursorPosY();
  space(8);
  if (titled) {
    field_label(ui_text("dev.edit"));
    // Stored only when the title is drawn. The compact layout leaves the old height in place,
    // since the choice of layout needs the heights of the full one.
    memory->SetFloat(keys[0], ImGui::GetCursorPosY() - top);
  }
  const float form_top = ImGui::GetCursorPosY();
  const Frame ef = frame_begin(13, 10, 10);
  bool save = false, cancel = false;
  edit_form(app, *app.device_edit, save, cancel);
  // While the add-device dialog is open, Escape is meant for that dialog and leaves this form
  // alone.
  if (escape_for_dialog() && !app.add_device) cancel = true;
  frame_end(ef);
  memory->SetFloat(keys[1], ImGui::GetCursorPosY() - form_top);
  // The form is dropped only after drawing has finished with it. Save wins if both requests arrive
  // in one frame, since Escape can set cancel as well.
  if (save) {
    save_device_edit(app.book, *app.device_edit);
    app.device_edit.reset();
  } else if (cancel) {
    app.device_edit.reset();
  }
}

// Needs a selected device, which the page controller checks before the call. Draws the card and,
// if the form is open for this device, the form below it; the buttons fill the actions instead of
// acting here.
void device_details_column(App& app, DeviceActions& actions) {
  const Theme t = current_theme();
  const std::string id = *app.selected_device;
  // A copy, so the card doesn't depend on the book's storage. An id that isn't found leaves a
  // default entry.
  Partner entry;
  if (const Partner* p = find_partner(app.book.entries, id)) entry = *p;
  const bool online = is_online(app, id);
  const std::string name = shown_name(app, entry);

  // A column too low for the whole card and the edit form below it keeps only the card's
  // title row (name and edit button) while the form is open, and the form follows without a
  // title of its own, so that the form's buttons show without scrolling. The heights are the
  // ones of the whole layout, each from the last frame that drew its part.
  const bool editing = app.device_edit && app.device_edit->id == id;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID card_key = ImGui::GetID("##card_height");
  const ImGuiID form_keys[2] = {ImGui::GetID("##form_title_height"), ImGui::GetID("##form_height")};
  // Heights not measured yet read as 0, so a newly opened form can be drawn once in the full
  // layout before the compact one applies. Example: card 300, title 30 and form 320 make 650,
  // which is too much for a column of 600.
  const float whole = memory->GetFloat(card_key) + memory->GetFloat(form_keys[0]) + memory->GetFloat(form_keys[1]);
  const bool compact = editing && whole > ImGui::GetContentRegionAvail().y;

  const float card_top = ImGui::GetCursorPosY();
  const Frame card = frame_begin(13, 10, 10);
  draw_icon(icon(device_icon_name(name), online ? t.ok : scaled(t.muted, 0.55f), 18));
  ImGui::SameLine(0, 8);
  ui_label(name, 15.0f, t.text);
  same_line_at_right(28);
  if (icon_tip_button("dots", ui_text("dev.edit"))) actions.edit = id;
  // Returns before the card's height is stored. Storing the short card would make the sum fit
  // again and the layout would jump back and forth between frames.
  if (compact) {
    frame_end(card);
    edit_frame(app, id, form_keys, false);
    return;
  }
  space(2);
  status_pill(online, ui_text(online ? "st.online" : "st.offline"));
  ImGui::SameLine(0, 8);
  ui_label(format_partner_id(entry.id), 12.0f, t.muted);
  space(8);
  if (action_button(ui_text("dev.connect"), true)) actions.connect = id;
  primary_in_view(ui_text("dev.connect"));
  space(4);
  if (outline_button(ui_text("dev.ask_connect"), 220, 28)) actions.ask = id;
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("start.ask_tip"));
  space(8);
  hline();
  space(6);
  // The row tells whether a password is stored, not what it is.
  label_value_row(ui_text("start.password"), ui_text(entry.secret ? "dev.pw_stored" : "dev.pw_none"));
  label_value_row(ui_text("dev.folder"), entry.group.empty() ? std::string("-") : entry.group);
  label_value_row(ui_text("dev.stats"), std::to_string(entry.count));
  label_value_row(ui_text("dev.last"), last_connection_text(entry.last, unix_now()));
  if (!entry.note.empty()) {
    space(3);
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 10);  // the frame's inner edge
    ui_label(entry.note, 11.5f, t.muted);
    ImGui::PopTextWrapPos();
  }
  frame_end(card);
  memory->SetFloat(card_key, ImGui::GetCursorPosY() - card_top);
  if (editing) edit_frame(app, id, form_keys, true);
}

// Lists "all" under the empty key, then each folder under its own name. The counts cover the
// visible devices and ignore the search text.
void folder_column(App& app, const std::vector<Partner>& visible) {
  const Theme t = current_theme();
  field_label(ui_text("dev.folder"));
  auto entry = [&](const std::string& key, std::string_view label, const char* icon_name, std::size_t count) {
    const bool selected = app.selected_folder == key;
    ImGui::PushID(("folder-" + key).c_str());
    const std::string text = std::string(label) + "  " + std::to_string(count);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    if (selected)
      ImGui::GetWindowDrawList()->AddRectFilled(p0, ImVec2(p0.x + 140, p0.y + 28), packed(scaled(t.accent, 0.14f)), 6);
    // The click changes app.selected_folder, but the controller has already copied it for this
    // frame, so the list follows in the next one.
    if (ImGui::InvisibleButton("##f", ImVec2(140, 28))) app.selected_folder = key;
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 8, p0.y + 7));
    draw_icon(icon(icon_name, selected ? t.accent : t.muted, 14));
    ImGui::SameLine(0, 6);
    ui_label(text, 12.0f, selected ? t.text : t.muted);
    ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + 28));
    space(2);
    ImGui::PopID();
  };
  entry("", ui_text("dev.folder_all"), "devices", visible.size());
  for (const auto& g : partner_groups(app.book.entries)) {
    const auto n = static_cast<std::size_t>(
        std::count_if(visible.begin(), visible.end(), [&](const Partner& p) { return p.group == g; }));
    entry(g, g, "files", n);
  }
}

std::vector<std::string> ids_of(const std::vector<Partner>& visible) {
  std::vector<std::string> ids;
  ids.reserve(visible.size());
  for (const auto& p : visible) ids.push_back(p.id);
  return ids;
}

// A session counts as busy while the viewer runs, while its ending is still active and while its
// task isn't done, so there is no gap for a second start between these stages.
bool session_busy(const App& app) {
  return app.shared && (app.shared->viewer_running.load() || app.session_ui.ending.active ||
                        (app.session_ui.session_task && !app.session_ui.session_task.done()));
}

}  // namespace

// Carries out what the frame's buttons and menus asked for. The requests are independent and can
// occur together; removal comes last, so the others still find the device in the book.
void apply_device_actions(App& app, const DeviceActions& a) {
  if (a.edit) {
    app.selected_device = *a.edit;
    app.device_edit = edit_form_for(app.book, *a.edit);
  }
  if (a.connect) seam::connect_from_list(app, *a.connect);
  if (a.ask) {
    app.target_id_input = *a.ask;
    // An ask request goes out without a password, so one left from an earlier attempt is cleared
    // before ask_by_id.
    app.password_input.clear();
    app.selected_device = *a.ask;
    ask_by_id(app);
  }
  if (a.favourite) toggle_favourite(app.book, *a.favourite);
  if (a.remove) {
    remove_device(app.book, *a.remove, unix_now());
    // Removing the selected device also closes its details and form, which would otherwise refer
    // to an entry that is gone. Another device's selection stays.
    if (app.selected_device && *app.selected_device == *a.remove) {
      app.selected_device.reset();
      app.device_edit.reset();
    }
  }
}

// Draws up to three columns side by side: folders, list and details. They share one DeviceActions
// that collects requests while drawing, and these are applied at the end, when nothing reads the
// old state any more.
void devices_page_controller(App& app) {
  const Theme t = current_theme();
  // 1. Preparation.
  const std::vector<Partner> visible = visible_partners(app.book.entries);
  // Handed over in each frame, so presence follows devices that were added or removed.
  if (app.presence) set_presence_ids(*app.presence, ids_of(visible));
  const std::string query = search_key(app.search_text);
  const std::string folder = app.selected_folder;
  // 288 is the details column of 276 plus the gap of 12 before it.
  const float details_w = app.selected_device ? 288.0f : 0.0f;
  DeviceActions actions;

  const float height = ImGui::GetContentRegionAvail().y;
  // Where the page is too narrow for all three columns, the folder column gives way to the
  // selected device's details (the chosen folder still filters the list).
  const bool folders_shown =
      !app.selected_device || ImGui::GetContentRegionAvail().x >= FOLDER_COLUMN + 10 + LIST_MIN + details_w;
  // With a device selected the folders need 148 + 10 + 320 + 288 = 766. A page 612 wide therefore
  // shows list and details only.
  if (folders_shown) {
    if (ImGui::BeginChild("##folders", ImVec2(FOLDER_COLUMN, height), false, ImGuiWindowFlags_NoBackground))
      folder_column(app, visible);
    ImGui::EndChild();
    ImGui::SameLine(0, 10);
  }
  // List column; the list scrolls inside its frame.
  const float list_w = std::max(ImGui::GetContentRegionAvail().x - details_w - 12, LIST_MIN);
  if (ImGui::BeginChild("##listcol", ImVec2(list_w, height), false, ImGuiWindowFlags_NoBackground)) {
    const float top = ImGui::GetCursorPosY();
    // The count on the middle line of the 24-point buttons beside it (the buttons start at the
    // column's top edge, not above it).
    ImGui::SetCursorPosY(top + 4);
    ui_label(ui_count_text("dev.count", visible.size()), 12.0f, t.muted);
    const float right = ImGui::GetContentRegionMax().x;
    ImGui::SetCursorPos(ImVec2(right - 28, top));
    if (icon_tip_button("refresh", ui_text("dev.refresh_tip")) && app.presence)
      set_presence_ids(*app.presence, ids_of(visible));
    ImGui::SetCursorPos(ImVec2(right - 60, top));
    if (icon_tip_button("plus", ui_text("dev.add_tip"))) app.add_device = add_dialog_from_search(app.search_text);
    ImGui::SetCursorPosY(top + 24);
    const float status_h = app.status_line.empty() ? 0.0f : 20.0f;
    // Keeps 30 free for the line below the list and 20 more for a status text: 500 available with
    // a status gives 450. A very low page still gets a list of 80.
    const float list_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - 30 - status_h);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, [&] {
      const Rgba c = t.card;
      return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    }());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 5));
    if (ImGui::BeginChild("##list", ImVec2(0, list_h), true)) device_list(app, visible, query, folder, actions);
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    space(6);
    status_dot(true);
    ImGui::SameLine(0, 6);
    ui_label(ui_text("dev.secure"), 11.0f, t.muted);
    if (!app.status_line.empty()) ui_label(app.status_line, 12.0f, t.accent);
  }
  ImGui::EndChild();
  if (app.selected_device) {
    ImGui::SameLine(0, 12);
    if (ImGui::BeginChild("##details", ImVec2(276, height), false, ImGuiWindowFlags_NoBackground))
      device_details_column(app, actions);
    ImGui::EndChild();
  }
  // 7. The requests of this frame.
  apply_device_actions(app, actions);
}

}  // namespace qx

namespace qx::seam {

// Draws the dialog and handles its end after the window is closed. Cancelling goes before
// confirming, and a confirmed device becomes the selected one.
void add_device_dialog(App& app) {
  if (!app.add_device) return;
  // Refers into app.add_device, so it must not be used after the resets below.
  AddDeviceDialog& d = *app.add_device;
  const Theme t = current_theme();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f - 40),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The fields grow with the text, so that their hints fit at every text size.
  const float field_w = 320.0f * std::max(1.0f, current_text_scale());
  ImGui::SetNextWindowContentSize(ImVec2(field_w, 0));
  bool open = true;
  bool ok = false, cancel = false;
  const std::string title = std::string(ui_text("dev.add_title")) + "##add_device";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
    capture_scope_begin();
    space(2);
    field_label(ui_text("dev.add_id"));
    // Applies to the next widget, so it stands before the number field. It waits until no item is
    // active, or it would take the focus from another field while the number is empty.
    if (d.id.empty() && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    field("##add_id", d.id, field_w, ui_text("dev.add_id_hint"), false);
    space(8);
    field_label(ui_text("dev.add_name"));
    field("##add_name", d.name, field_w, ui_text("dev.add_name_hint"), false);
    space(8);
    field_label(ui_text("dev.folder"));
    field("##add_folder", d.folder, field_w, ui_text("dev.folder_new"), false);
    space(8);
    field_label(ui_text("dev.add_pw"));
    field("##add_pw", d.password, field_w, ui_text("dev.add_pw_hint"), true);
    if (!d.error.empty()) {
      space(6);
      ui_label(d.error, 11.5f, t.accent2);
    }
    space(12);
    ok = action_button(ui_text("dev.add_ok"), true);
    ImGui::SameLine();
    cancel = secondary_button(ui_text("dev.cancel"));
  }
  ImGui::End();
  const bool escape = escape_for_dialog();
  // The helper field() doesn't report Enter, so the key is read here for all fields together.
  // Without key repeat, holding it down confirms once.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (cancel || escape || !open) {
    app.add_device.reset();
    return;
  }
  if (ok || enter) {
    // Without a result the dialog stays open and keeps its input, so the entry can be corrected.
    if (auto digits = add_device_confirm(app.book, d, own_id_of(app))) {
      // Puts just the new device into presence for now; the page controller hands over the full
      // list when it next draws.
      if (app.presence) set_presence_ids(*app.presence, {*digits});
      // A search left in place could hide the device that was just added and selected.
      app.search_text.clear();
      app.selected_device = *digits;
      app.add_device.reset();
    }
  }
}

// Both refusals come before the target fields are written, because the window title of a running
// session is built from target_id_input. After that a stored password connects at once, and a
// missing one opens the password prompt for this id.
void connect_from_list(App& app, const std::string& device_id) {
  if (is_own_id(own_id_of(app), device_id)) {
    app.status_line = std::string(ui_text("start.self"));
    return;
  }
  // A second session is never started from a list or a link while one runs.
  if (session_busy(app)) {
    app.status_line = SESSION_BUSY_TEXT;
    return;
  }
  app.target_id_input = device_id;
  app.password_input = partner_password(app.book.entries, device_id).value_or("");
  app.selected_device = device_id;
  if (!app.password_input.empty()) connect_by_id(app);
  else app.password_prompt_id = device_id;
}

}  // namespace qx::seam
