// Requests, replies and routes of the local server's plain HTTP ports, as routes see them.
#ifndef QX_SERVER_HTTP_TYPES_H
#define QX_SERVER_HTTP_TYPES_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx::server {

// A plain HTTP request (not a WebSocket upgrade) as a route sees it.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
  std::string peer;    // the sender's address ("127.0.0.1"); empty when called directly
};

// A reply body streamed from a file in pieces instead of held in memory.
struct StreamedFile {
  std::filesystem::path path;
  std::uint64_t length = 0;                  // Content-Length; past the file's end zeros follow
  std::string head;                          // these bytes replace the file's first ones
  std::optional<std::uint64_t> stop_after;   // send only this many bytes, then hold and close
  std::chrono::milliseconds hold{0};
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
  std::chrono::milliseconds delay{0};                         // answer this much later (without holding a thread)
  std::shared_ptr<const StreamedFile> file;                   // the body comes from here instead
};

// Requests for exactly `path` (the query aside) go to `handler`; no route: 404. Handlers run
// on any of the server's I/O threads, possibly several at once: they guard their own state
// and must not block for long.
struct HttpRoute {
  std::string path;
  std::function<HttpReply(const HttpRequest&)> handler;
};

}  // namespace qx::server

#endif
