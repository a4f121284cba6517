/*
 * Folds text into search keys, filters and groups address book entries for display, and applies
 * user changes to the book. A key drops separators and case, so query and label compare as plain
 * substrings; the grouping passes its entries through that filter and returns copies. The editing
 * functions work on the caller's book and store it with save_partners. The only state kept here is
 * a locale handle, created on first use.
 */
#include "ui/pages/devices_page_model.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "core/text.h"
#include "directory/partner_ops.h"
#include "ui/common/texts.h"
#include "ui/session/session_end.h"

namespace qx {

namespace {

// One UTF-8 character at `at`: its code point and length; an invalid byte stands for itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length; 0 marks a continuation byte or an impossible lead.
  // For the bytes C3 A4 the length is 2, and 0x03 << 6 | 0x24 gives U+00E4.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // The marker 0xFFFFFFFF lies above anything four bytes can encode. Length 1 makes the caller
  // step one byte and resume, so a truncated sequence at the end is never read past.
  if (len == 0 || at + len > s.size()) return {0xFFFFFFFF, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C library's Unicode case table, independent of the process locale.
locale_t utf8_locale() {
  // Created once and kept for the life of the process. newlocale returns null when the locale is
  // not installed; append_lower then leaves non-ASCII letters as they are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void append_lower(std::string& out, char32_t cp) {
  if (cp == 0x130) {  // capital I with dot: "i" and the combining dot above
    out.push_back('i');
    encode(out, 0x307);
    return;
  }
  const locale_t loc = utf8_locale();
  if (loc != static_cast<locale_t>(nullptr)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  encode(out, cp);
}

// The search sees the stored name or the formatted number, not a name the device announced, unlike
// partner_display_name.
std::string shown_label(const Partner& entry) {
  if (!trim_unicode(entry.name).empty()) return entry.name;
  return format_partner_id(entry.id);
}

}  // namespace

// "PC-Büro 1" becomes "pcbüro1", and a number typed in groups matches its plain digits.
std::string search_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      ++at;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++at;
      continue;
    }
    const auto [cp, len] = decode(text, at);
    // Non-ASCII characters below U+00C0 have no capitals to fold, so they and invalid bytes are
    // copied unchanged.
    if (cp != 0xFFFFFFFF && cp >= 0xC0) append_lower(out, cp);
    else out.append(text.substr(at, len));
    at += len;
  }
  return out;
}

// The query must already be a search_key result, since only the entry's side is folded here. An
// empty query or folder does not filter; a folder must match exactly.
bool partner_matches(std::string_view query, std::string_view folder, const Partner& entry) {
  if (!query.empty()) {
    const bool hit = search_key(shown_label(entry)).find(query) != std::string::npos ||
                     search_key(entry.id).find(query) != std::string::npos;
    if (!hit) return false;
  }
  if (!folder.empty() && entry.group != folder) return false;
  return true;
}

std::vector<DeviceGroup> device_groups(const std::vector<Partner>& visible, std::string_view query,
                                       std::string_view folder, const OnlineLookup& online) {
  std::vector<DeviceGroup> groups;
  // The recent section needs at least four visible entries and no filter. It takes the first three
  // in the order connected_partners returns.
  if (visible.size() >= 4 && query.empty() && folder.empty()) {
    // Only devices a connection was made to; one merely added is no recent connection.
    std::vector<Partner> recent = connected_partners(visible);
    if (recent.size() > 3) recent.resize(3);
    if (!recent.empty()) groups.push_back({"dev.group_recent", std::move(recent)});
  }
  DeviceGroup fav{"dev.group_fav", {}}, on{"dev.group_online", {}}, off{"dev.group_offline", {}};
  for (const auto& p : visible) {
    if (!partner_matches(query, folder, p)) continue;
    // Sections overlap: a favourite is listed here and again under online or offline.
    if (p.favorite) fav.members.push_back(p);
    // Calling an empty std::function would throw, so without a lookup every entry counts as
    // offline.
    if (online && online(p.id)) on.members.push_back(p);
    else off.members.push_back(p);
  }
  // The list holds pointers so that the move empties the local groups instead of copying them.
  for (auto* g : {&fav, &on, &off})
    if (!g->members.empty()) groups.push_back(std::move(*g));
  return groups;
}

std::string partner_display_name(const Partner& entry, const std::optional<std::string>& announced_name) {
  if (!trim_unicode(entry.name).empty()) return entry.name;
  if (announced_name) {
    std::string announced = trim_unicode(*announced_name);
    if (!announced.empty()) return announced;
  }
  return format_partner_id(entry.id);
}

std::string last_connection_text(std::uint64_t last, std::uint64_t now) {
  if (last == 0) return "noch nie";
  // A last time ahead of now would wrap the unsigned subtraction; it counts as zero and reads
  // "gerade eben".
  const std::uint64_t d = now > last ? now - last : 0;
  if (d < 60) return "gerade eben";
  if (d < 3600) return "vor " + std::to_string(d / 60) + " Min.";
  if (d < 86400) return "vor " + std::to_string(d / 3600) + " Std.";
  // Means 24 to 48 hours elapsed, not the calendar day. Divisions round down: 7199 seconds is
  // still 1 hour.
  if (d < 172800) return "gestern";
  return "vor " + std::to_string(d / 86400) + " Tagen";
}

std::string trimmed(std::string_view text) { return trim_unicode(text); }

// The password stays empty even if one is stored; save_device_edit reads that as no change.
DeviceEditForm edit_form_for(const Book& book, const std::string& id) {
  DeviceEditForm form;
  form.id = id;
  if (const Partner* p = find_partner(book.entries, id)) {
    form.name = p->name;
    form.note = p->note;
    form.folder = p->group;
  }
  return form;
}

AddDeviceDialog add_dialog_from_search(std::string_view search_text) {
  AddDeviceDialog d;
  d.id = digits_only_of(search_text);
  return d;
}

// All checks come before the first write, so a refused input leaves the book untouched and only
// sets the error.
std::optional<std::string> add_device_confirm(Book& book, AddDeviceDialog& dialog, std::string_view own_id) {
  const std::string digits = digits_only_of(dialog.id);
  if (digits.size() < 9 || digits.size() > 10) {
    dialog.error = std::string(ui_text("dev.add_bad_id"));
    return std::nullopt;
  }
  if (is_own_id(own_id, digits)) {
    dialog.error = std::string(ui_text("dev.add_self"));
    return std::nullopt;
  }
  if (find_partner(book.entries, digits)) {
    dialog.error = std::string(ui_text("dev.add_known"));
    return std::nullopt;
  }
  // Added, not connected: no use is counted and no last connection time is set.
  upsert_partner(book, digits);
  prune_partners(book);
  if (!trim_unicode(dialog.name).empty()) rename_partner(book, digits, dialog.name);
  if (!trim_unicode(dialog.folder).empty()) set_partner_group(book, digits, dialog.folder);
  // Unlike name and folder, the password is not trimmed: blanks alone count as one.
  if (!dialog.password.empty()) set_partner_password(book, digits, dialog.password);
  save_partners(book);
  return digits;
}

void toggle_favourite(Book& book, const std::string& id) {
  Partner& p = upsert_partner(book, id);
  p.favorite = !p.favorite;
  save_partners(book);
}

// The entry stays in the list, marked deleted and stamped with now, while its secret and favourite
// mark go. An unknown number changes nothing and saves nothing.
void remove_device(Book& book, const std::string& id, std::uint64_t now) {
  for (auto& p : book.entries) {
    if (p.id != id) continue;
    p.deleted = true;
    p.at = now;
    p.secret.reset();
    p.favorite = false;
    save_partners(book);
    return;
  }
}

void save_device_edit(Book& book, const DeviceEditForm& form) {
  // Name and folder are passed on even when blank, whereas add_device_confirm skips blank ones.
  rename_partner(book, form.id, form.name);
  set_partner_group(book, form.id, form.folder);
  upsert_partner(book, form.id).note = trim_unicode(form.note);
  save_partners(book);
  if (!form.password.empty()) set_partner_password(book, form.id, form.password);
}

// The edit form cannot remove a password by emptying its field, so removal has its own call.
void clear_device_password(Book& book, const std::string& id) {
  upsert_partner(book, id).secret.reset();
  save_partners(book);
}

}  // namespace qx
