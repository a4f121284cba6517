#include "directory/service_http.h"

#include <fmt/format.h>

#include "core/config.h"
#include "directory/json_reader.h"

namespace qx {

namespace {

ServiceFailure from_http(const HttpFailure& f) {
  return ServiceFailure{
      f.phase == HttpFailurePhase::Body ? ServiceFailure::Kind::Body : ServiceFailure::Kind::Transport, 0,
      f.text};
}

constexpr const char* kNotUtf8 = "kein gueltiges UTF-8";

// Decodes one code point at `i`; false on invalid UTF-8 (the callers' texts are valid).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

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
  if (reply->status >= 400) return PostReply{reply->status, {}};
  if (!is_valid_utf8(reply->body))
    return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Body, 0, kNotUtf8});
  return PostReply{reply->status, std::move(reply->body)};
}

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
  if (!is_valid_utf8(reply->body))
    return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Body, 0, kNotUtf8});
  auto value = parse_json_strict(reply->body);
  if (!value) return tl::unexpected(ServiceFailure{ServiceFailure::Kind::Json, 0, value.error()});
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
  if (failure.kind == ServiceFailure::Kind::Status) return fmt::format("http status: {}", failure.status);
  return failure.text;
}

std::string reply_unreadable_text(std::string_view cause) {
  return fmt::format("Antwort unlesbar: {}", cause);
}

std::string reply_unparsable_text(std::string_view json_failure) {
  return fmt::format("Antwort unverstaendlich: {}", json_failure);
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // From the front: stop at the first code point that is not white space.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t cp = 0;
    if (!next_code_point(text, i, cp) || !is_white_space(cp)) {
      begin = at;
      break;
    }
    begin = i;
  }
  // From the back: remember where the last non-white code point ends.
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) {
      last_end = text.size();
      break;
    }
    if (!is_white_space(cp)) last_end = i;
  }
  end = last_end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qx
