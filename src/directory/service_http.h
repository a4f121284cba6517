// The service calls on top of the HTTP client: JSON over POST and GET, the service's HTTP
// base derived from the relay URL, the meeting server's base, and the failure texts.
//
//   http_base_from_relay   "wss://host/qx/ws" -> "https://host/qx"
//   percent_encode         a value made safe for a URL query
//   http_post_json         POST a JSON text; (status, body) or "nicht erreichbar: ..."
//   http_get_json          GET and parse one JSON value; "http status: N" for a status >= 400
//   meet_base_url          QX_MEET as given, else the built-in meeting server
//   http_error_text, reply_unreadable_text, reply_unparsable_text
//                          the one-line failure texts
#ifndef QX_DIRECTORY_SERVICE_HTTP_H
#define QX_DIRECTORY_SERVICE_HTTP_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "directory/http_client.h"

namespace qx {

// The meeting server when QX_MEET is not set; the reserved ".example" domain never resolves
// to a stranger.
inline constexpr const char* kBuiltinMeetUrl = "https://meet.qvt.example";

std::string http_base_from_relay(std::string_view relay_url);

std::string percent_encode(std::string_view value);

// A reply to a POST: any status, the body only below 400.
struct PostReply {
  std::uint16_t status = 0;
  std::string body;
};

Result<PostReply> http_post_json(const std::string& url, const std::string& body);

Result<nlohmann::json> http_get_json(const std::string& url);

// A GET under the rules of http_post_json: (status, body), the body empty for a status of
// 400 or above; "nicht erreichbar: {}" or "Antwort unlesbar: {}" otherwise.
Result<PostReply> http_get_reply(const std::string& url);

std::string meet_base_url();

// A failure of the client or of the JSON reader: what went wrong, without a prefix.
struct ServiceFailure {
  enum class Kind { Transport, Status, Body, Json } kind = Kind::Transport;
  std::uint16_t status = 0;  // with Kind::Status
  std::string text;          // the client's, the body reader's or the JSON reader's text
};

// "{}" of the failure's text; "http status: {}" with the code for a status.
std::string http_error_text(const ServiceFailure& failure);

// "Antwort unlesbar: {}".
std::string reply_unreadable_text(std::string_view cause);

// "Antwort unverstaendlich: {}".
std::string reply_unparsable_text(std::string_view json_failure);

// The lower layers of the wrappers, for callers with requests of their own (presence,
// meetings): one GET, the body checked as UTF-8 of at most 10 MiB, then read strictly.
// `cancel`, when raised, ends the exchange early (an owner that stops).
tl::expected<nlohmann::json, ServiceFailure> service_get_json(const std::string& url,
                                                              const std::atomic<bool>* cancel = nullptr);
// One POST of a JSON text with "content-type: application/json"; the body of a status
// below 400 checked as UTF-8 of at most 10 MiB.
tl::expected<PostReply, ServiceFailure> service_post_json(const std::string& url, const std::string& body);

}  // namespace qx

#endif
