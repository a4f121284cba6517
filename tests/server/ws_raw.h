// A bare WebSocket client over a blocking loopback socket, for clients no proper library
// would be: one that joins and then never reads, one that reads with a small buffer.
#ifndef QX_TESTS_SERVER_WS_RAW_H
#define QX_TESTS_SERVER_WS_RAW_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qx::testing {

// Upgrades a TCP connection in its constructor, then writes and parses WebSocket frames by hand. A
// failed connect or upgrade does not throw; it leaves open() false, so check that first. Nothing
// is read between calls: incoming data stays in the kernel's buffer until next_text() is called,
// which is how a test can act as a stalled client. send_all and read_exact turn partial socket
// transfers into all or nothing, and both give up when the socket stays blocked for 10 s.
class RawWs {
 public:
  // Connects and upgrades; `receive_buffer` > 0 shrinks the socket's receive buffer first.
  RawWs(std::uint16_t port, const std::string& path, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Has to come before connect, because TCP agrees on window scaling while connecting.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send_all(req)) return;
    // Read byte by byte, so that frames sent right behind the blank line are left for next_text().
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    open_ = head.starts_with("HTTP/1.1 101");
  }
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  bool open() const { return open_; }

  // One masked text frame.
  bool send_text(const std::string& text) {
    std::string frame;
    // Final fragment (0x80) with opcode 1, text.
    frame.push_back(static_cast<char>(0x81));
    const std::uint64_t n = text.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      // 126 announces a 16-bit length, high byte first: 300 is sent as 126, 0x01, 0x2C. The 0x80
      // marks the frame as masked, which the protocol demands of clients.
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return send_all(frame);
  }

  // The next text message (its fragments joined); none when the connection ended (or
  // stayed silent 10 s).
  std::optional<std::string> next_text() {
    std::string message;
    bool in_text = false;
    for (;;) {
      unsigned char h[2];
      if (!read_exact(h, 2)) return std::nullopt;
      // Drops the mask bit and reads no key, as servers send their frames unmasked.
      std::uint64_t n = h[1] & 0x7f;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        const int k = n == 126 ? 2 : 8;
        if (!read_exact(ext, k)) return std::nullopt;
        n = 0;
        for (int i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      // The payload is read whatever the opcode, or the next header would be taken from the middle
      // of this frame.
      std::string payload(n, '\0');
      if (n && !read_exact(reinterpret_cast<unsigned char*>(payload.data()), n)) return std::nullopt;
      const int opcode = h[0] & 0x0f;
      const bool fin = (h[0] & 0x80) != 0;
      if (opcode == 0x8) return std::nullopt;
      // Binary and control frames are skipped, and pings get no pong. One arriving between two
      // text fragments leaves message and in_text as they were.
      if (opcode == 0x1 || (opcode == 0x0 && in_text)) {
        message += payload;
        in_text = !fin;
        if (fin) return message;
      }
    }
  }

 private:
  bool send_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that would end
      // the test program.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_exact(unsigned char* out, std::uint64_t n) {
    std::uint64_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      // 0 means the peer closed, a negative value an error or the timeout. Bytes already read are
      // lost to the caller.
      if (r <= 0) return false;
      got += static_cast<std::uint64_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
};

}  // namespace qx::testing

#endif
