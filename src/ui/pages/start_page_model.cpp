/*
 * Decides without drawing whether a typed number may start a session, and which recent entries and
 * lines the Start page shows. plan_connect works only on its input, while settle_status_line keeps
 * its memory in the caller's StatusLinePlace between frames.
 */
#include "ui/pages/start_page_model.h"

#include "core/text.h"
#include "directory/partner_ops.h"
#include "ui/session/session_end.h"

namespace qx {

std::variant<ConnectPlan, ConnectRefusal> plan_connect(const ConnectInput& input) {
  // Checked before the busy state, so the own number is named as the reason even during a session.
  if (is_own_id(input.own_id, input.target)) return ConnectRefusal::OwnId;
  if (input.session_busy) return ConnectRefusal::Busy;
  std::string digits = digits_only_of(input.target);
  if (digits.size() < 9 || digits.size() > 10) return ConnectRefusal::BadId;
  ConnectPlan plan;
  plan.number = std::move(digits);
  if (input.ask) {
    plan.remember = false;
    return plan;
  }
  // An empty field still gives a present, empty password; only asking leaves it absent.
  plan.password = std::string(input.password);
  plan.recorded_password = std::string(input.password);
  const bool stored_used = input.stored_password && !input.password.empty() && *input.stored_password == input.password;
  plan.remember = input.remember || stored_used;
  return plan;
}

std::string grouped_partner_id(std::string_view id) { return format_partner_id(id); }

std::vector<std::string> recent_card_ids(const std::vector<Partner>& book_entries) {
  std::vector<std::string> ids;
  for (const Partner& p : connected_partners(visible_partners(book_entries))) {
    if (ids.size() == RECENT_CARD_MAX) break;
    ids.push_back(p.id);
  }
  return ids;
}

std::string shown_own_id(std::string_view own_id) {
  if (own_id.size() < 9) return "\u2013 \u2013 \u2013";
  return grouped_partner_id(own_id);
}

bool show_session_line(std::string_view line) {
  return !line.empty() && line != "Keine aktive Sitzung" && line != "No active session";
}

void settle_status_line(std::string& line, StatusLinePlace& state, int here) {
  if (line != state.seen) {
    state.seen = line;
    // Before the first frame last_drawn is -1, so the line is placed on the current page.
    state.place = state.last_drawn < 0 ? here : state.last_drawn;
  }
  if (!line.empty() && state.place != here) {
    line.clear();
    // Cleared together with the line, so the next call sees no change.
    state.seen.clear();
  }
  state.last_drawn = here;
}

}  // namespace qx
