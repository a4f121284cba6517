// The access request dialog without drawing: the countdown and the answer.
#ifndef QX_UI_SESSION_ACCESS_DIALOG_MODEL_H
#define QX_UI_SESSION_ACCESS_DIALOG_MODEL_H

#include <chrono>
#include <cstdint>
#include <string>

#include "core/shared.h"

namespace qx {

inline constexpr const char* ACCESS_DIALOG_TITLE = "Verbindungsanfrage";
inline constexpr const char* ACCESS_CODE_LABEL = "Sitzungscode";
inline constexpr const char* ACCESS_CODE_NOTE =
    "Lass dir den Code nennen – stimmt er überein, redet ihr wirklich miteinander.";
inline constexpr const char* ACCESS_ALLOW = "Zulassen";
inline constexpr const char* ACCESS_DECLINE = "Ablehnen";

// 60 minus the whole seconds since the request arrived, at least 0; 60 when the clock reads
// earlier than the arrival.
std::int64_t request_seconds_left(std::chrono::steady_clock::time_point arrived, std::chrono::steady_clock::time_point now);

// "„{name}“ möchte sich verbinden" and "noch {n} s".
std::string request_headline(const std::string& name);
std::string request_countdown(std::int64_t seconds);

// Records the user's answer; a later click before the host took it replaces the earlier one.
void answer_request(SharedState& shared, RequestAnswer answer);

}  // namespace qx

#endif
