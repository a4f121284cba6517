// The password prompt without drawing: its title, when connecting is allowed and which of
// its answers wins.
#ifndef QX_UI_SESSION_PASSWORD_PROMPT_MODEL_H
#define QX_UI_SESSION_PASSWORD_PROMPT_MODEL_H

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The name shown in the title: the entry's trimmed name when it is not empty, else the
// grouped device number.
std::string prompt_name(const std::optional<std::string>& entry_name, std::string_view device_id);

// Connect is offered while the password, without surrounding white space, is not empty.
bool prompt_connect_enabled(std::string_view password);

struct PromptClicks {
  bool connect = false;
  bool enter = false;      // Return or the keypad's Enter in the field
  bool ask = false;
  bool cancel = false;
  bool closed = false;     // the window's close button
};

enum class PromptResult { Open, Connect, Ask, Cancel };

// Connect (button or Enter, only with a password) before ask before cancel or close.
PromptResult prompt_result(const PromptClicks& clicks, std::string_view password);

}  // namespace qx

#endif
