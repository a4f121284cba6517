/*
 * Turns raw HTTP exchanges into checked replies, in two layers. The lower layer returns a
 * ServiceFailure whose kind tells transport, status, body and JSON problems apart; the wrappers
 * flatten that into one line of text. The paths treat error statuses differently: the JSON GET
 * makes 400 and above a failure, while the PostReply calls return the status as a normal result
 * with an empty body.
 */
#include "directory/service_http.h"

#include <fmt/format.h>

#include "core/config.h"
#include "directory/json_reader.h"

namespace qx {

namespace {

// The status stays 0, as these failures come from the exchange itself. Body is kept apart from
// Transport because callers word the two differently.
ServiceFailure from_http(const HttpFailure& f) {
  return ServiceFailure{
      f.phase == HttpFailurePhase::Body ? ServiceFailure::Kind::Body : ServiceFailure::Kind::Transport, 0,
      f.text};
}

constexpr const char* kNotUtf8 = "kein gueltiges UTF-8";

}  // namespace

// The scheme match is case-sensitive, and an address with another scheme is used unchanged apart
// from its ending.
std::string http_base_from_relay(std::string_view relay_url) {
  std::string url;
  if (relay_url.starts_with("wss://"))
    url = "https://" + std::string(relay_url.substr(6));
  else if (relay_url.starts_with("ws://"))
    url = "http://" + std::string(relay_url.substr(5));
  else
    url = std::string(relay_url);
  auto at = url.rfind("/ws");
  if (at != std::string::npos && at + 3 == url.size()) return url.substr(0, at);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Must be unsigned: where char is signed, a byte from 0x80 up would be negative and c >> 4 would
  // index outside kHex. A space (0x20) becomes "%20", the byte 0xC3 "%C3".
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// One exchange under the POST rules: a status of 400 or above comes back without its body.
tl::expected<PostReply, ServiceFailure> service_reply(const HttpRequest& req) {
  auto reply = http_exchange(req);
  if (!reply) return tl::unexpected(from_http(reply.error()));
  // Comes before the UTF-8 check, so an error page in another encoding still yields its status.
  if (reply->status >= 400) return PostReply{reply->status, {}};
  if (!is_valid_utf8(reply->body))
    return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Body, 0, kNotUtf8});
  return PostReply{reply->status, std::move(reply->body)};
}

// service_reply produces only Body and Transport failures, so whatever is not Body means that the
// exchange did not succeed.
Result<PostReply> reply_or_text(tl::expected<PostReply, ServiceFailure> r) {
  if (r) return std::move(*r);
  if (r.error().kind == ServiceFailure::Kind::Body) return fail(reply_unreadable_text(r.error().text));
  return fail(fmt::format("nicht erreichbar: {}", r.error().text));
}

}  // namespace

tl::expected<PostReply, ServiceFailure> service_post_json(const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {"content-type: application/json"};
  return service_reply(req);
}

Result<PostReply> http_post_json(const std::string& url, const std::string& body) {
  return reply_or_text(service_post_json(url, body));
}

Result<PostReply> http_get_reply(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return reply_or_text(service_reply(req));
}

tl::expected<nlohmann::json, ServiceFailure> service_get_json(const std::string& url,
                                                              const std::atomic<bool>* cancel) {
  HttpRequest req;
  req.url = url;
  req.cancel = cancel;
  auto reply = http_exchange(req);
  if (!reply) return tl::unexpected(from_http(reply.error()));
  if (reply->status >= 400)
    return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Status, reply->status, {}});
  // Checked ahead of the parser so that a wrong encoding is reported as Body and not as Json;
  // presence_poll gives the two different texts.
  if (!is_valid_utf8(reply->body))
    return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Body, 0, kNotUtf8});
  auto value = parse_json_strict(reply->body);
  if (!value) return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Json, 0, value.error()});
  // The value sits inside the result object, so without the explicit move the whole JSON tree
  // would be copied.
  return std::move(*value);
}

Result<nlohmann::json> http_get_json(const std::string& url) {
  auto r = service_get_json(url);
  if (!r) return fail(http_error_text(r.error()));
  return std::move(*r);
}

std::string meet_base_url() {
  if (auto v = env_text("QX_MEET")) return *v;
  return kBuiltinMeetUrl;
}

std::string http_error_text(const ServiceFailure& failure) {
  // A Status failure is created with an empty text; its number is all there is to report.
  if (failure.kind == ServiceFailure::Kind::Status) return fmt::format("http status: {}", failure.status);
  return failure.text;
}

std::string reply_unreadable_text(std::string_view cause) {
  return fmt::format("Antwort unlesbar: {}", cause);
}

std::string reply_unparsable_text(std::string_view json_failure) {
  return fmt::format("Antwort unverstaendlich: {}", json_failure);
}

}  // namespace qx
