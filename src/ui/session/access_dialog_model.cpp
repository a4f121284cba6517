/*
 * Supplies the texts and the remaining time of the access request dialog and stores the user's
 * answer in the shared state.
 */
#include "ui/session/access_dialog_model.h"

#include <fmt/format.h>

namespace qx {

std::int64_t request_seconds_left(std::chrono::steady_clock::time_point arrived,
                                  std::chrono::steady_clock::time_point now) {
  if (now < arrived) return 60;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - arrived).count();
  // The cast drops fractions: after 59.9 s elapsed is 59 and 1 is left, and from 60 on it stays 0.
  return elapsed >= 60 ? 0 : 60 - elapsed;
}

std::string request_headline(const std::string& name) { return fmt::format("\u201e{}\u201c möchte sich verbinden", name); }

std::string request_countdown(std::int64_t seconds) { return fmt::format("noch {} s", seconds); }

void answer_request(SharedState& shared, RequestAnswer answer) { shared.request_answer.store(answer); }

}  // namespace qx
