// The Start page and the connect operations without drawing: what a typed partner number
// means, which session a connect or ask starts, and what the share and recent cards show.
//
//   ConnectRefusal, ConnectPlan, plan_connect   own number, wrong digit count, a session busy
//   shown_own_id, show_session_line             the share card's number and session line
//   RECENT_CARD_MAX, RECENT_MENU_MAX            how many recent entries card and menu list
//   recent_card_ids                             the numbers the recent card shows (watched for presence)
//   SESSION_BUSY_TEXT                           the refusal of a second session
#ifndef QX_UI_PAGES_START_PAGE_MODEL_H
#define QX_UI_PAGES_START_PAGE_MODEL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "directory/address_book.h"

namespace qx {

enum class ConnectRefusal {
  OwnId,     // "start.self" in the status line
  BadId,     // "start.bad_id" in the viewer status
  Busy,      // SESSION_BUSY_TEXT in the status line
};

struct ConnectPlan {
  std::string number;                   // digits only
  std::optional<std::string> password;  // nothing: ask the host's user
  std::string recorded_password;        // what the address book records
  bool remember = false;                // whether the address book keeps the password
};

struct ConnectInput {
  std::string_view own_id;
  std::string_view target;
  std::string_view password;
  bool ask = false;                             // the request variant: no password read
  bool remember = false;                        // the "start.remember" switch
  std::optional<std::string> stored_password;   // the partner's stored password, if any
  bool session_busy = false;                    // a viewer session runs or is still ending
};

// The checks of the connect operations in their order (own number, session busy, digit
// count 9..10) and the session to start. A connect with the partner's stored password
// counts as "remember", so that connecting from the list keeps the password stored.
std::variant<ConnectPlan, ConnectRefusal> plan_connect(const ConnectInput& input);

inline constexpr const char* SESSION_BUSY_TEXT =
    "Es läuft bereits eine Sitzung – erst trennen, dann neu verbinden.";

// The own number grouped, or "– – –" while it is shorter than nine characters.
std::string shown_own_id(std::string_view own_id);

// The session line shows unless it is empty or the idle text in either language.
bool show_session_line(std::string_view line);

// The status line belongs to the page (and settings tab) it was set on. Called once a frame
// before the page is drawn, with `here` naming the page and tab about to be drawn: a line that
// changed since the last call is placed where the last frame was; a line placed elsewhere than
// `here` is cleared.
struct StatusLinePlace {
  std::string seen;    // the line as the last call left it
  int place = -1;      // where `seen` was set
  int last_drawn = -1; // `here` of the last call
};
void settle_status_line(std::string& line, StatusLinePlace& state, int here);

inline constexpr std::size_t RECENT_CARD_MAX = 4;
inline constexpr std::size_t RECENT_MENU_MAX = 8;

// The device numbers the recent card shows, in its order: the ones whose presence the Start
// page needs from the window's start on.
std::vector<std::string> recent_card_ids(const std::vector<Partner>& book_entries);

// "123 456 789" for nine characters, "1 234 567 890" for ten, any other text unchanged.
std::string grouped_partner_id(std::string_view id);

}  // namespace qx

#endif
