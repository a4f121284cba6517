// Helpers of the direct-path tests: a private configuration folder (capture.log), QX_STUN
// pointed at in-process responders, and a small UDP middlebox on loopback.
#ifndef QX_TESTS_CORE_P2P_FIXTURE_H
#define QX_TESTS_CORE_P2P_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stun.h"

namespace qx::p2ptest {

// Sets an environment variable for the life of the guard, restoring the old value.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh QX_CONFIG folder; capture_log() reads its "capture.log" as lines.
class TempConfig {
 public:
  TempConfig() {
    char tmpl[] = "/tmp/qx-p2p-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    guard_.emplace("QX_CONFIG", dir_.string());
  }
  ~TempConfig() {
    guard_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> capture_log() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "capture.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<EnvGuard> guard_;
};

inline bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Waits up to `limit` for `cond`, polling every 5 ms.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A UDP relay between two loopback ports A and B on one socket of its own: datagrams from A
// go to B and the other way round, both sides seeing the middlebox as their peer. A rule may
// rewrite the A-to-B stream (drop, duplicate, hold back); `blackhole` drops everything.
class Middlebox {
 public:
  // Given the n-th datagram from A (0-based), returns what to send to B now.
  using Rule = std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&, std::uint64_t)>;

  Middlebox() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Middlebox() {
    stop();
    ::close(fd_);
  }
  // Starts forwarding between the loopback ports a and b.
  void start(std::uint16_t a, std::uint16_t b, Rule a_to_b = {}) {
    a_ = a;
    b_ = b;
    rule_ = std::move(a_to_b);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<bool> blackhole{false};
  std::atomic<std::uint64_t> from_a{0};
  std::atomic<std::uint64_t> from_b{0};

 private:
  void send_to(std::uint16_t port, const std::vector<std::uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::uint64_t n_a = 0;
    while (running_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
      const std::uint16_t src = ntohs(from.sin_port);
      if (src == a_) {
        from_a.fetch_add(1);
        if (blackhole) continue;
        if (rule_) {
          for (const auto& out : rule_(d, n_a++)) send_to(b_, out);
        } else {
          send_to(b_, d);
        }
      } else if (src == b_) {
        from_b.fetch_add(1);
        if (!blackhole) send_to(a_, d);
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t a_ = 0, b_ = 0;
  Rule rule_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace qx::p2ptest

#endif
