/*
 * Turns setup links and inbox replies into text for the rollout tab, without drawing. Only
 * newly_claimed changes state: the id set and the flag, which the caller must keep from one reply
 * to the next.
 */
#include "ui/pages/rollout_tab_model.h"

#include <fmt/format.h>

#include "ui/common/texts.h"

namespace qx {

namespace {
constexpr const char* SETUP_WEB_BASE = "https://web.quorvantel.net";
}

std::string pending_row_label(const SetupPending& e) {
  const std::string first = e.name_hint.empty() ? e.code : fmt::format("{} ({})", e.name_hint, e.code);
  const std::string_view waiting = ui_text("dep.waiting");
  if (e.max_uses == 1) return fmt::format("{} - {}", first, waiting);
  if (e.max_uses == 0)
    return fmt::format("{} - {} ({})", first, waiting, ui_text_fmt("dep.used_unlimited", std::to_string(e.uses)));
  // Both counts are unsigned, so 7 uses of 5 must give 0 instead of wrapping round. With 2 of 5
  // used the text gets "3 (2 von 5)".
  const std::uint32_t left = e.uses > e.max_uses ? 0 : e.max_uses - e.uses;
  return fmt::format("{} - {} ({})", first, waiting,
                     ui_text_fmt("dep.left", fmt::format("{} ({} von {})", left, e.uses, e.max_uses)));
}

std::vector<std::string> newly_claimed(const std::vector<SetupClaimed>& claimed, std::set<std::string>& known_ids,
                                       bool& inbox_seen) {
  std::vector<std::string> names;
  // The insert stands first in the condition, so ids are recorded even while inbox_seen is still
  // false. An id listed twice gives one name.
  for (const auto& c : claimed)
    if (known_ids.insert(c.id).second && inbox_seen) names.push_back(c.name);
  inbox_seen = true;
  return names;
}

std::string setup_web_link(const std::string& code) { return std::string(SETUP_WEB_BASE) + "/setup/" + code; }

}  // namespace qx
