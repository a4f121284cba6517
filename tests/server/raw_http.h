// A raw HTTP exchange over a loopback socket, for requests no proper client would send.
#ifndef QX_TESTS_SERVER_RAW_HTTP_H
#define QX_TESTS_SERVER_RAW_HTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qx::testing {

struct RawReply {
  int status = 0;    // 0: no status line (the connection ended first)
  std::string text;  // everything received
};

// Sends `request` as is and reads until the server closes (at most 10 s of silence).
inline RawReply raw_http(std::uint16_t port, const std::string& request) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early and close
    sent += static_cast<std::size_t>(n);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.text.starts_with("HTTP/1.1 ") && reply.text.size() >= 12)
    reply.status = std::stoi(reply.text.substr(9, 3));
  return reply;
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

inline std::string post_request(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body after the header block.
inline std::string body_of(const RawReply& r) {
  auto at = r.text.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : r.text.substr(at + 4);
}

}  // namespace qx::testing

#endif
