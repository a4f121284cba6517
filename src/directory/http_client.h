// The blocking HTTP client of the directory services: one libcurl easy handle per request,
// no connection kept between requests. Every service call, presence query, release check,
// download, feedback post and meeting API call goes through `http_request`; the service
// wrappers sit on top of it.
//
//   HttpRequest          what to send, the body limit, an optional streaming sink
//   HttpReply            status and body (empty for a status of 400 or above)
//   http_request         one exchange; transport failures are German texts
//   http_global_init     curl_global_init, once, from main before any thread starts
//   http_exchange        http_request with the phase of a failure (before or after the reply)
#ifndef QX_DIRECTORY_HTTP_CLIENT_H
#define QX_DIRECTORY_HTTP_CLIENT_H

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

inline constexpr std::size_t HTTP_API_REPLY_LIMIT = 10u * 1024 * 1024;   // API replies
inline constexpr std::size_t HTTP_DOWNLOAD_LIMIT = 256u * 1024 * 1024;   // release downloads

struct HttpRequest {
  std::string method = "GET";           // "GET" or "POST"
  std::string url;
  std::string body;                     // sent as is with POST
  std::vector<std::string> headers;     // "name: value" lines of the program's own
  std::size_t max_body = HTTP_API_REPLY_LIMIT;  // also caps the unpacked size
  // When set, reply body bytes go here instead of into HttpReply::body (downloads);
  // returning false aborts the transfer. Only called for a status below 400.
  std::function<bool(std::string_view chunk)> sink;
  // When set and raised, the transfer ends within about a second (the owner is stopping).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // empty when the status is 400 or above, or when a sink took it
};

// One exchange. A failure before a reply (name, connection, TLS, proxy, redirect, protocol,
// body over the limit, sink abort) is a one-line text without the URL's query.
Result<HttpReply> http_request(const HttpRequest& request);

// Where an exchange failed: before any reply status came (no reply at all), or while the
// body of a reply below 400 was read (over the limit, broken off, bad encoding, sink abort).
enum class HttpFailurePhase { NoReply, Body };

struct HttpFailure {
  HttpFailurePhase phase = HttpFailurePhase::NoReply;
  std::string text;  // one line, no URL query
};

// The same exchange as http_request, telling the two failure phases apart.
tl::expected<HttpReply, HttpFailure> http_exchange(const HttpRequest& request);

// libcurl's process-wide initialisation; call once from main before threads start.
void http_global_init();

}  // namespace qx

#endif
