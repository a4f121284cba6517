/*
 * Builds a feedback report as JSON and posts it from a background thread. The caller prepares
 * address and body, start_feedback claims the shared state and launches the thread, and the thread
 * leaves its outcome in that state and in a status text. Only one report is under way at a time: a
 * start is refused while the state says sending. join_feedback waits for the latest thread.
 */
#include "directory/feedback.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "directory/http_client.h"
#include "directory/release.h"

namespace qx {

namespace {

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  // Covers ASCII as well as continuation bytes without a lead. The length is taken from the lead
  // byte alone, so callers limit it to the bytes that are left.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Joins the payload bits without checking the sequence; at + len must lie within the text. E2 80
// 89 gives 2 << 12 | 0 << 6 | 9, which is U+2009, a blank for is_white.
std::uint32_t decode_at(std::string_view text, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (len) {
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    default: return b(0);
  }
}

// These are the code points with the Unicode White_Space property; the zero-width space U+200B is
// not among them.
bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The mutex covers joining and replacing the thread, so two callers cannot join the same one.
struct Worker {
  std::mutex mutex;
  std::thread thread;  // guarded by mutex
};

Worker& worker() {
  static Worker* w = new Worker;  // never destroyed: the process ends with _Exit
  return *w;
}

}  // namespace

std::string escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      // Dropped, so a Windows line end becomes a single \n escape.
      case '\r': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // JSON forbids raw control characters in strings, so the remaining ones become blanks. The
        // cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
        // blanked as well.
        if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
  }
  return out;
}

// Counts characters, not bytes, so the cut does not split a valid UTF-8 sequence: two characters
// of "äbc" are three bytes. A sequence broken off at the end is limited to what is there.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n)
    at += std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
  return text.substr(0, at);
}

std::string_view trim_feedback_text(std::string_view text) {
  // From the front.
  while (!text.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
    if (!is_white(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  // From the back: find the start of the last character.
  while (!text.empty()) {
    // Steps back over continuation bytes, at most three of them. For E3 80 80 at the end, start
    // lands on E3, the length is 3, and the wide blank U+3000 is removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    const std::size_t len = text.size() - start;
    if (!is_white(decode_at(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string feedback_body(bool bug_report, std::string_view text, std::string_view contact, std::string_view own_id,
                          std::string_view device_name) {
  // Text and contact are cut to their limits first and trimmed afterwards, so leading blanks count
  // towards the limit and a blank left at the cut is removed.
  const std::pair<const char*, std::string> fields[] = {
      {"kind", bug_report ? "fehler" : "idee"},
      {"text", std::string(trim_feedback_text(first_chars(text, FEEDBACK_TEXT_CHARS)))},
      {"contact", std::string(trim_feedback_text(first_chars(contact, FEEDBACK_CONTACT_CHARS)))},
      {"version", PROGRAM_VERSION},
      {"id", std::string(own_id)},
      {"device", std::string(device_name)},
      {"os", "andere"},
  };
  std::string body = "{";
  for (const auto& [key, value] : fields) {
    // Longer than the opening brace means that a field has been written, so a comma is due.
    if (body.size() > 1) body += ',';
    body += '"';
    body += key;
    body += "\":\"";
    body += escape_json_text(value);
    body += '"';
  }
  body += '}';
  return body;
}

std::string feedback_url(std::string_view relay_url, const std::optional<std::string>& feedback_override) {
  if (feedback_override) return *feedback_override;
  std::string_view rest = relay_url;
  // Must be noted before the prefix is removed, since the scheme of the result depends on it: ws
  // leads to http, anything else to https. The host keeps its port, as the cut is at the first
  // slash.
  const bool plain = rest.substr(0, 5) == "ws://";
  if (rest.substr(0, 6) == "wss://") rest.remove_prefix(6);
  else if (plain) rest.remove_prefix(5);
  const std::string_view host = rest.substr(0, rest.find('/'));
  return fmt::format("{}://{}/qx-feedback", plain ? "http" : "https", host);
}

std::string feedback_url_from_env(std::string_view relay_url) { return feedback_url(relay_url, env_text("QX_FEEDBACK_URL")); }

std::atomic<std::uint8_t>& feedback_state() {
  static std::atomic<std::uint8_t> state{FEEDBACK_IDLE};
  return state;
}

Locked<std::string>& feedback_status() {
  // Never freed, so a worker still running while the process shuts down can write its text.
  static Locked<std::string>* status = new Locked<std::string>;
  return *status;
}

void feedback_thread(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {"Content-Type: application/json"};
  // The reply body is never read.
  request.sink = [](std::string_view) { return true; };
  // Three ways lead to failure: no reply, a status from 400 up, and other codes than 200, such as
  // 204. Each has its own text.
  auto reply = http_request(request);
  if (!reply) {
    feedback_state().store(FEEDBACK_FAILED);
    feedback_status().set(fmt::format("Nicht erreichbar: {}", reply.error()));
  } else if (reply->status >= 400) {
    feedback_state().store(FEEDBACK_FAILED);
    feedback_status().set(fmt::format("Nicht erreichbar: http status: {}", reply->status));
  } else if (reply->status == 200) {
    feedback_state().store(FEEDBACK_SENT);
    feedback_status().set("Danke - ist angekommen.");
  } else {
    feedback_state().store(FEEDBACK_FAILED);
    feedback_status().set(fmt::format("Server sagt {}", reply->status));
  }
}

bool start_feedback(std::string url, std::string body) {
  auto& w = worker();
  std::lock_guard lock(w.mutex);
  // The exchange needs a concrete old value, and idle, sent and failed are all acceptable ones. If
  // the state changes between load and exchange, the start is refused.
  std::uint8_t expected = feedback_state().load();
  if (expected == FEEDBACK_SENDING || !feedback_state().compare_exchange_strong(expected, FEEDBACK_SENDING)) return false;
  feedback_status().set(std::string());
  // The previous worker has written its outcome, so joining it does not wait for a network.
  if (w.thread.joinable()) w.thread.join();
  // Assigning to a std::thread that is still joinable would terminate the program, hence the join
  // before it. The strings are moved in, so the thread does not depend on the caller's data.
  w.thread = std::thread(feedback_thread, std::move(url), std::move(body));
  return true;
}

void join_feedback() {
  auto& w = worker();
  // Held during the whole wait, so a start_feedback call on another thread waits too.
  // feedback_thread does not take this mutex and can finish meanwhile; without a worker the call
  // returns at once.
  std::lock_guard lock(w.mutex);
  if (w.thread.joinable()) w.thread.join();
}

}  // namespace qx
