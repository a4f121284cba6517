/*
 * Decides what the password prompt shows and which answer a frame's clicks give; white space
 * around names and passwords is ignored in these decisions.
 */
#include "ui/session/password_prompt_model.h"

#include "ui/pages/start_page_model.h"

namespace qx {

namespace {
// The result is a view into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string prompt_name(const std::optional<std::string>& entry_name, std::string_view device_id) {
  if (entry_name) {
    const auto name = trimmed(*entry_name);
    if (!name.empty()) return std::string(name);
  }
  return grouped_partner_id(device_id);
}

bool prompt_connect_enabled(std::string_view password) { return !trimmed(password).empty(); }

PromptResult prompt_result(const PromptClicks& clicks, std::string_view password) {
  // Enter with a blank password does not count: the later answers are still tested, and without
  // one of them the prompt stays open.
  if ((clicks.connect || clicks.enter) && prompt_connect_enabled(password)) return PromptResult::Connect;
  if (clicks.ask) return PromptResult::Ask;
  if (clicks.cancel || clicks.closed) return PromptResult::Cancel;
  return PromptResult::Open;
}

}  // namespace qx
