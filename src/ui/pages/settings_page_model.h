// What the settings page computes without drawing: the tabs, the permanent passwords and
// their file, the language choice, the clipboard marker and saving the appearance.
//
//   SettingsTab                      the eight tabs in their column order
//   submit_permanent_password        the add row's rules (6 characters, 10 entries, no repeats)
//   password_list_json / save_password_list   "passwords.json" (0600, written at once)
//   password_bullets                 one bullet per character, 1 to 16
//   language_choice_text             "Deutsch" or "English"
//   set_clipboard_marker             "noclip" follows the clipboard switch
#ifndef QX_UI_PAGES_SETTINGS_PAGE_MODEL_H
#define QX_UI_PAGES_SETTINGS_PAGE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "session/protocol.h"
#include "ui/common/theme.h"

namespace qx {

enum class SettingsTab : std::uint8_t { General = 0, Access, Account, Deploy, Sound, Look, Feedback, About };

struct SettingsTabRow {
  SettingsTab tab;
  const char* key;
  const char* icon;
};
inline constexpr SettingsTabRow SETTINGS_TABS[] = {
    {SettingsTab::General, "set.general", "settings"}, {SettingsTab::Access, "set.access", "shield"},
    {SettingsTab::Account, "set.account", "user"},     {SettingsTab::Deploy, "set.deploy", "laptop"},
    {SettingsTab::Sound, "set.audio", "mic"},          {SettingsTab::Look, "set.look", "palette"},
    {SettingsTab::Feedback, "set.feedback", "chat"},   {SettingsTab::About, "set.about", "eye"},
};

// Adds (label, password) when the rules allow it and empties both fields; otherwise returns
// the text key of the refusal and keeps the fields.
std::optional<std::string> submit_permanent_password(std::vector<PermanentPassword>& list, std::string& label,
                                                     std::string& password);

// The file's text: of the first 10 entries those with at least 6 characters, each password once.
std::string password_list_json(const std::vector<PermanentPassword>& list);
// Writes the file atomically with mode 0600; on failure nothing is written.
Status save_password_list(const std::vector<PermanentPassword>& list);

std::string password_bullets(std::string_view password);

std::string_view language_choice_text(std::string_view lang);

void set_clipboard_marker(bool sharing_on);

}  // namespace qx

#endif
