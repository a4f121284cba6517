/*
 * Checks, serialises and stores the permanent passwords, and keeps a marker file in step with the
 * clipboard switch. A new entry has to pass submit_permanent_password to join the caller's list;
 * save_password_list later turns that list into text through password_list_json, which applies the
 * rules again. No state is held here: the list belongs to the caller and the files lie under
 * config_dir().
 */
#include "ui/pages/settings_page_model.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/text.h"

namespace qx {

constexpr std::size_t PERMANENT_PASSWORD_MIN_CHARS = 6;

std::optional<std::string> submit_permanent_password(std::vector<PermanentPassword>& list, std::string& label,
                                                     std::string& password) {
  // Trimmed before counting, so "  abc12  " counts as five characters and is refused.
  const std::string pw = trim_unicode(password);
  if (utf8_chars(pw) < PERMANENT_PASSWORD_MIN_CHARS) return std::string("set.pw_min");
  if (list.size() >= PASSWORD_LIST_MAX) return std::string("set.pw_max");
  for (const auto& e : list)
    if (e.password == pw) return std::string("set.pw_dup");
  std::string name = trim_unicode(label);
  if (name.empty()) name = fmt::format("#{}", list.size() + 1);
  list.push_back({std::move(name), pw});
  label.clear();
  password.clear();
  return std::nullopt;
}

std::string password_list_json(const std::vector<PermanentPassword>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size() && i < PASSWORD_LIST_MAX; ++i) {
    const auto& e = list[i];
    // Short passwords (also one edited down in the list) and repeats never reach the file.
    if (utf8_chars(e.password) < PERMANENT_PASSWORD_MIN_CHARS) continue;
    // The first of several equal passwords wins and keeps its label.
    if (!seen.insert(e.password).second) continue;
    nlohmann::ordered_json o;
    o["label"] = e.label;
    o["pw"] = e.password;
    arr.push_back(std::move(o));
  }
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so one damaged label does
    // not cost the whole list.
    return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "[]";
  }
}

Status save_password_list(const std::vector<PermanentPassword>& list) {
  if (auto made = ensure_config_dir(); !made) return made;
  return write_file_atomic(config_dir() / "passwords.json", password_list_json(list), 0600);
}

std::string password_bullets(std::string_view password) {
  // An empty password still gives one bullet, and 40 characters give 16.
  const std::size_t n = std::clamp<std::size_t>(utf8_chars(password), 1, 16);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xE2\x80\xA2";
  return out;
}

std::string_view language_choice_text(std::string_view lang) { return lang == "en" ? "English" : "Deutsch"; }

void set_clipboard_marker(bool sharing_on) {
  std::error_code ec;
  const auto path = config_dir() / "noclip";
  // The marker is inverted: the file exists while sharing is off.
  if (sharing_on) {
    std::filesystem::remove(path, ec);
    return;
  }
  if (!ensure_config_dir()) return;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "1";
}

}  // namespace qx
