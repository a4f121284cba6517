// Feedback: the request body, the target address, and the worker that posts one report.
//
//   escape_json_text     the escaping of every value of the body
//   feedback_body        the one-line JSON object the endpoint receives
//   feedback_url         QX_FEEDBACK_URL, else "/qx-feedback" on the relay's host
//   feedback_state       0 idle, 1 sending, 2 sent, 3 failed (process-wide)
//   feedback_status      the last outcome text (process-wide, locked)
//   feedback_thread      the worker's body: one POST, then the outcome
//   start_feedback       sending state, then the worker on a thread of its own
#ifndef QX_DIRECTORY_FEEDBACK_H
#define QX_DIRECTORY_FEEDBACK_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/locked.h"

namespace qx {

enum FeedbackState : std::uint8_t { FEEDBACK_IDLE = 0, FEEDBACK_SENDING = 1, FEEDBACK_SENT = 2, FEEDBACK_FAILED = 3 };

inline constexpr std::size_t FEEDBACK_TEXT_CHARS = 4000;
inline constexpr std::size_t FEEDBACK_CONTACT_CHARS = 200;

std::string escape_json_text(std::string_view text);

// The first `chars` Unicode characters of UTF-8 text (a character is never split).
std::string_view first_chars(std::string_view text, std::size_t chars);
// Surrounding Unicode white space removed.
std::string_view trim_feedback_text(std::string_view text);

// {"kind":..,"text":..,"contact":..,"version":..,"id":..,"device":..,"os":"andere"}
std::string feedback_body(bool bug_report, std::string_view text, std::string_view contact, std::string_view own_id,
                          std::string_view device_name);

// `feedback_override` (QX_FEEDBACK_URL) as given, else "{http|https}://{relay host}/qx-feedback".
std::string feedback_url(std::string_view relay_url, const std::optional<std::string>& feedback_override);
// The same from the environment: QX_FEEDBACK_URL and `relay_url` (QX_RELAY or the built-in one).
std::string feedback_url_from_env(std::string_view relay_url);

std::atomic<std::uint8_t>& feedback_state();
Locked<std::string>& feedback_status();

// One POST of `body` to `url`; writes the state, then the status text.
void feedback_thread(std::string url, std::string body);

// False (nothing started) while a report is on its way. Otherwise the state becomes sending,
// the status is emptied and the worker runs on its own thread (an earlier one is joined).
bool start_feedback(std::string url, std::string body);

// Waits for the last worker (tests).
void join_feedback();

}  // namespace qx

#endif
