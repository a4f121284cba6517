#include "update_routes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qx::server {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDownloadLimit = 256ull * 1024 * 1024;

Result<UpdateFault> parse_fault(std::string_view name) {
  static const std::pair<std::string_view, UpdateFault> names[] = {
      {"no-url", UpdateFault::NoUrl},       {"wrong-size", UpdateFault::WrongSize}, {"wrong-digest", UpdateFault::WrongDigest},
      {"mz", UpdateFault::Mz},              {"short-digest", UpdateFault::ShortDigest},
      {"oversized", UpdateFault::Oversized}, {"404", UpdateFault::NotFound},       {"stall", UpdateFault::Stall},
  };
  for (const auto& [n, f] : names)
    if (n == name) return f;
  return fail(fmt::format("--update-fault: unbekannt: {}", name));
}

Result<unsigned> parse_unsigned(std::string_view flag, std::string_view value) {
  unsigned out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return fail(fmt::format("{}: Zahl erwartet: {}", flag, value));
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_file_range(int sock, int file, off_t offset, std::uint64_t count) {
  while (count > 0) {
    ssize_t n = ::sendfile(sock, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Result<UpdateSwitches> take_update_switches(const std::vector<std::string_view>& args) {
  UpdateSwitches out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    const bool ours = flag == "--update-package" || flag == "--update-version" || flag == "--update-fault" ||
                      flag == "--update-stall-ms" || flag == "--feedback-log" || flag == "--feedback-status";
    if (!ours) {
      out.rest.push_back(flag);
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("{}: Wert fehlt", flag));
    const std::string_view value = args[++i];
    if (flag == "--update-package") out.options.package = fs::path(std::string(value));
    else if (flag == "--update-version") out.options.version = std::string(value);
    else if (flag == "--feedback-log") out.options.feedback_log = fs::path(std::string(value));
    else if (flag == "--update-fault") {
      auto fault = parse_fault(value);
      if (!fault) return fail(fault.error());
      out.options.fault = *fault;
    } else {
      auto number = parse_unsigned(flag, value);
      if (!number) return fail(number.error());
      if (flag == "--update-stall-ms") out.options.stall_ms = *number;
      else out.options.feedback_status = *number;
    }
  }
  if (!out.options.package.empty() && out.options.version.empty()) return fail("--update-package braucht --update-version");
  return out;
}

std::string release_document_address(const std::string& relay_url) {
  std::string_view rest = relay_url;
  std::string scheme = "http";
  if (rest.substr(0, 5) == "ws://") rest.remove_prefix(5);
  else if (rest.substr(0, 6) == "wss://") {
    rest.remove_prefix(6);
    scheme = "https";
  }
  return fmt::format("{}://{}/qx/version", scheme, rest.substr(0, rest.find('/')));
}

struct UpdateServer::State {
  UpdateServeOptions options;
  std::uint64_t size = 0;       // of the package as served
  std::string sha256;           // of the package as served
  std::string url;              // of the package
  std::mutex log_mutex;         // guards writes to the feedback log

  int listen_fd = -1;
  std::atomic<bool> stop{false};
  std::mutex stop_mutex;        // with stop_cv: wakes stalled bodies on stop
  std::condition_variable stop_cv;
  std::mutex conn_mutex;        // guards conns
  std::vector<std::pair<std::thread, int>> conns;
  std::thread acceptor;

  std::string release_document() const;
  void serve(int sock);
  void accept_loop();
};

std::string UpdateServer::State::release_document() const {
  nlohmann::ordered_json doc;
  doc["version"] = options.version;
  if (options.fault != UpdateFault::NoUrl) doc["mac_url"] = url;
  std::string digest = sha256;
  if (options.fault == UpdateFault::WrongDigest) digest.back() = digest.back() == '0' ? '1' : '0';
  if (options.fault == UpdateFault::ShortDigest) digest.pop_back();
  doc["mac_sha256"] = digest;
  doc["mac_size"] = options.fault == UpdateFault::WrongSize ? size + 1 : size;
  doc["notes"] = "lokaler Server";
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void UpdateServer::State::serve(int sock) {
  // The request head; one request per connection.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const bool get = line.substr(0, 4) == "GET ";
  const std::string_view target = get ? line.substr(4, line.find(' ', 4) - 4) : std::string_view();
  if (!get || target.substr(0, 5) != "/pkg/" || options.fault == UpdateFault::NotFound) {
    send_all(sock, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    return;
  }
  int file = ::open(options.package.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    send_all(sock, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  struct stat st {};
  ::fstat(file, &st);
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t length = options.fault == UpdateFault::Oversized ? kDownloadLimit + 1 : size;
  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length);
  bool ok = send_all(sock, reply);
  if (ok && options.fault == UpdateFault::Stall) {
    ok = send_file_range(sock, file, 0, size / 2);
    std::unique_lock lock(stop_mutex);
    stop_cv.wait_for(lock, std::chrono::milliseconds(options.stall_ms), [this] { return stop.load(); });
  } else if (ok && options.fault == UpdateFault::Mz && file_size >= 2) {
    ok = send_all(sock, "MZ") && send_file_range(sock, file, 2, file_size - 2);
  } else if (ok) {
    ok = send_file_range(sock, file, 0, file_size);
    if (ok && options.fault == UpdateFault::Oversized) {
      const std::string zeros(1 << 20, '\0');
      for (std::uint64_t left = length - file_size; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        ok = send_all(sock, std::string_view(zeros.data(), n));
        left -= n;
      }
    }
  }
  ::close(file);
}

void UpdateServer::State::accept_loop() {
  for (;;) {
    int sock = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop.load()) {
      if (sock >= 0) ::close(sock);
      return;
    }
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(conn_mutex);
    conns.emplace_back(std::thread([this, sock] {
      serve(sock);
      ::shutdown(sock, SHUT_WR);
    }), sock);
  }
}

Result<std::unique_ptr<UpdateServer>> UpdateServer::start(const std::string& host, UpdateServeOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  if (!state->options.package.empty()) {
    // Size and digest of the package as it will be served.
    std::ifstream in(state->options.package, std::ios::binary);
    if (!in) return fail(fmt::format("--update-package: nicht lesbar: {}", state->options.package.string()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    bool first = true;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (first && state->options.fault == UpdateFault::Mz && n >= 2) buffer[0] = 'M', buffer[1] = 'Z';
      first = false;
      EVP_DigestUpdate(sha.get(), buffer.data(), n);
      state->size += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
    for (unsigned i = 0; i < digest_size; ++i) state->sha256 += fmt::format("{:02x}", digest[i]);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0 || !found)
      return fail(fmt::format("Paket-Adresse ungueltig: {}", host));
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    const bool v6 = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    if (!bound) {
      if (fd >= 0) ::close(fd);
      return fail(fmt::format("Paket-Listener: {}", std::strerror(errno)));
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const unsigned port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    state->listen_fd = fd;
    state->url = fmt::format("http://{}:{}/pkg/quorvantel-{}", v6 ? "[" + host + "]" : host, port, state->options.version);
    State* raw = state.get();
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
  }
  return std::unique_ptr<UpdateServer>(new UpdateServer(std::move(state)));
}

UpdateServer::UpdateServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(state_->stop_mutex);
    state_->stop.store(true);
  }
  state_->stop_cv.notify_all();
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  std::vector<std::pair<std::thread, int>> conns;
  {
    std::lock_guard lock(state_->conn_mutex);
    conns.swap(state_->conns);
  }
  for (auto& [thread, sock] : conns) ::shutdown(sock, SHUT_RDWR);
  for (auto& [thread, sock] : conns) {
    thread.join();
    ::close(sock);
  }
}

std::string UpdateServer::package_url() const { return state_->url; }

std::vector<HttpRoute> UpdateServer::routes() const {
  std::vector<HttpRoute> routes;
  auto state = state_;
  if (!state->options.package.empty()) {
    routes.push_back({"/qx/version", [state](const HttpRequest&) {
                        HttpReply reply;
                        reply.body = state->release_document();
                        return reply;
                      }});
  }
  routes.push_back({"/qx-feedback", [state](const HttpRequest& request) {
                      HttpReply reply;
                      reply.content_type = "text/plain";
                      if (request.method != "POST") {
                        reply.status = 405;
                        return reply;
                      }
                      if (!state->options.feedback_log.empty()) {
                        std::lock_guard lock(state->log_mutex);
                        std::ofstream log(state->options.feedback_log, std::ios::app | std::ios::binary);
                        log << request.body << '\n';
                      }
                      reply.status = state->options.feedback_status;
                      return reply;
                    }});
  return routes;
}

}  // namespace qx::server
