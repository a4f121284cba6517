/*
 * Publishes a release document, serves the package it describes and collects feedback, with faults
 * that can be switched on for the first two. start() measures and hashes the package once and
 * opens a separate listener for it, while routes() returns handlers to be mounted on another
 * listener. All handlers work on one State: the mounted ones share its ownership, the package
 * handler only observes it. Package data is fixed before start() returns and then only read; the
 * feedback history and log have a mutex each.
 */
#include "update_routes.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/listener/http_listener.h"

namespace qx::server {

namespace fs = std::filesystem;

namespace {

// 256 MiB, or 268435456 bytes. The Oversized fault announces one byte more.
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

// The whole value must be digits that fit an unsigned: an empty value, "-1", "12a" and a number
// too large are all errors that name the flag.
Result<unsigned> parse_unsigned(std::string_view flag, std::string_view value) {
  unsigned out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return fail(fmt::format("{}: Zahl erwartet: {}", flag, value));
  return out;
}

}  // namespace

// Picks out the update and feedback switches and passes the others on in order. A repeated switch
// overrides the earlier one. The views in rest refer to the caller's text, so that must outlive
// them.
Result<UpdateSwitches> take_update_switches(const std::vector<std::string_view>& args) {
  UpdateSwitches out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    const bool ours = flag == "--update-package" || flag == "--update-version" || flag == "--update-fault" ||
                      flag == "--update-stall-ms" || flag == "--feedback-log" || flag == "--feedback-status" ||
                      flag == "--feedback-max-bytes" || flag == "--feedback-per-minute" ||
                      flag == "--feedback-log-max-kib";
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
      // The order of the branches matters: the first two flags come before the zero test and may
      // be 0, the three limits after it may not. The KiB value is widened before it is multiplied,
      // since 4194304 * 1024 would already wrap to 0 in 32 bits.
      if (flag == "--update-stall-ms") out.options.stall_ms = *number;
      else if (flag == "--feedback-status") out.options.feedback_status = *number;
      else if (*number == 0) return fail(fmt::format("{}: mindestens 1", flag));
      else if (flag == "--feedback-max-bytes") out.options.feedback_max_bytes = *number;
      else if (flag == "--feedback-per-minute") out.options.feedback_per_minute = *number;
      else out.options.feedback_log_max_bytes = std::uint64_t{*number} * 1024;
    }
  }
  // Checked after the loop so that the two switches can come in either order.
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

// Everything the handlers need, held by shared_ptr so that handlers on another listener can
// outlive the UpdateServer. Without a package the size stays 0, the strings stay empty and there
// is no listener.
struct UpdateServer::State {
  UpdateServeOptions options;
  std::uint64_t size = 0;       // of the package as served
  std::string sha256;           // of the package as served
  std::string url;              // of the package
  std::string package_path;     // the path part of url

  std::mutex log_mutex;         // guards writes to the feedback log
  std::mutex senders_mutex;     // guards senders
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> senders;  // feedback per address, last minute

  std::unique_ptr<HttpListener> listener;  // the package port

  std::string release_document() const;
  HttpReply package(const HttpRequest& request) const;
  HttpReply feedback(const HttpRequest& request);
  bool admit_feedback(const std::string& address);
  void append_feedback(std::string_view body);
};

// Builds the document anew for each request and applies the faults to copies, so the stored size
// and digest stay true. Needs a non-empty digest, which holds because routes() offers the document
// only with a package.
std::string UpdateServer::State::release_document() const {
  nlohmann::ordered_json doc;
  doc["version"] = options.version;
  if (options.fault != UpdateFault::NoUrl) doc["mac_url"] = url;
  std::string digest = sha256;
  // Changing the last digit to another hex digit keeps the digest well-formed at 64 characters, so
  // only a comparison with the package reveals it. ShortDigest leaves 63.
  if (options.fault == UpdateFault::WrongDigest) digest.back() = digest.back() == '0' ? '1' : '0';
  if (options.fault == UpdateFault::ShortDigest) digest.pop_back();
  doc["mac_sha256"] = digest;
  doc["mac_size"] = options.fault == UpdateFault::WrongSize ? size + 1 : size;
  doc["notes"] = "lokaler Server";
  // The version comes from the command line and may not be valid UTF-8; with the default handler
  // dump() would throw on it.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The package, streamed from its file; the faults change what is streamed.
HttpReply UpdateServer::State::package(const HttpRequest& request) const {
  if (request.method != "GET" || options.fault == UpdateFault::NotFound)
    return HttpReply{404, "text/plain", "not found"};
  auto file = std::make_shared<StreamedFile>();
  file->path = options.package;
  file->length = options.fault == UpdateFault::Oversized ? kDownloadLimit + 1 : size;
  // start() hashes the package with its first two bytes set to the same letters, so the published
  // digest covers the altered content.
  if (options.fault == UpdateFault::Mz) file->head = "MZ";
  if (options.fault == UpdateFault::Stall) {
    // Half is rounded down: a package of 1001 bytes gets a stop mark at 500.
    file->stop_after = size / 2;
    file->hold = std::chrono::milliseconds(options.stall_ms);
  }
  HttpReply reply;
  reply.content_type = "application/octet-stream";
  reply.file = std::move(file);
  return reply;
}

// A sliding window per address, not a fixed minute. Only admitted messages are recorded, so
// refused attempts don't prolong the wait. With a limit of 2 and messages at 0 s and 10 s, one at
// 30 s is refused and one at 61 s passes, because the first has expired.
bool UpdateServer::State::admit_feedback(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(senders_mutex);
  // Addresses that fall silent would otherwise stay in the map for good. The full scan is put off
  // until the map is large, and it drops those whose newest message is over a minute old.
  if (senders.size() > 10000)
    std::erase_if(senders, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() > std::chrono::minutes(1); });
  auto& times = senders[address];
  while (!times.empty() && now - times.front() > std::chrono::minutes(1)) times.pop_front();
  if (times.size() >= options.feedback_per_minute) return false;
  times.push_back(now);
  return true;
}

// One line per body: control characters (a line break above all) are written as \u00XX,
// so that no body can start a line of its own; when the file passes its size it moves to
// FILE.1 (the one before that goes).
void UpdateServer::State::append_feedback(std::string_view body) {
  std::string line;
  line.reserve(body.size() + 1);
  for (unsigned char c : body) {
    if (c < 0x20 || c == 0x7f) line += fmt::format("\\u{:04x}", c);
    else line.push_back(static_cast<char>(c));
  }
  line.push_back('\n');
  // The lock spans size check, rename and write. Otherwise two threads could both see a full file,
  // and the second rename would replace the file just set aside.
  std::lock_guard lock(log_mutex);
  const auto& path = options.feedback_log;
  std::error_code ec;
  const auto current = std::filesystem::file_size(path, ec);
  // With a limit of 1024 and 1000 bytes present, a line of 24 still fits and one of 25 moves the
  // file. A missing or empty file is not moved, so a single line longer than the limit is still
  // written whole.
  if (!ec && current > 0 && current + line.size() > options.feedback_log_max_bytes) {
    auto old = path;
    old += ".1";
    // The error code keeps a failed rename from throwing; the line is then appended to the file as
    // it stands.
    std::filesystem::rename(path, old, ec);
  }
  // Opened for each line, so that after a rename the next write creates a new file under the old
  // name.
  std::ofstream log(path, std::ios::app | std::ios::binary);
  log << line;
}

// Method and size are checked before the rate, so requests refused for those reasons don't count
// against the sender.
HttpReply UpdateServer::State::feedback(const HttpRequest& request) {
  HttpReply reply;
  reply.content_type = "text/plain";
  if (request.method != "POST") {
    reply.status = 405;
    return reply;
  }
  if (request.body.size() > options.feedback_max_bytes) {
    reply.status = 413;
    reply.body = "Rueckmeldung zu gross\n";
    return reply;
  }
  if (!admit_feedback(request.peer)) {
    reply.status = 429;
    reply.body = "Zu viele Rueckmeldungen, bitte spaeter erneut\n";
    return reply;
  }
  // Without a log path the body is dropped, but the sender still gets the configured status.
  if (!options.feedback_log.empty()) append_feedback(request.body);
  reply.status = options.feedback_status;
  return reply;
}

// Returns an error if the package cannot be opened or its port cannot be bound. Without a package
// no port is opened and only feedback is served.
Result<std::unique_ptr<UpdateServer>> UpdateServer::start(const std::string& host, UpdateServeOptions options,
                                                          const ListenerLimits& limits) {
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
      // The last read usually comes up short and puts the stream in a failed state, yet its bytes
      // count. A file of 2.5 MiB gives two full blocks and one of half a MiB; an exact multiple
      // ends with a read of 0.
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      // Changed before hashing, and only at the start of the file. The size stays the same because
      // bytes are overwritten, not added.
      if (first && state->options.fault == UpdateFault::Mz && n >= 2) buffer[0] = 'M', buffer[1] = 'Z';
      first = false;
      EVP_DigestUpdate(sha.get(), buffer.data(), n);
      state->size += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_size = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &digest_size);
    // The 32 bytes of SHA-256 become 64 lower-case hex digits; the padding to two keeps leading
    // zeros.
    for (unsigned i = 0; i < digest_size; ++i) state->sha256 += fmt::format("{:02x}", digest[i]);

    state->package_path = "/pkg/quorvantel-" + state->options.version;
    // State owns the listener and the listener's route refers back to State. A shared_ptr here
    // would close a cycle, and neither would be freed.
    std::weak_ptr<State> weak = state;
    std::vector<HttpRoute> routes{{state->package_path, [weak](const HttpRequest& r) {
                                     auto s = weak.lock();
                                     return s ? s->package(r) : HttpReply{404, "text/plain", "not found"};
                                   }}};
    auto listener = HttpListener::start(ListenAddress{host, 0}, limits, std::move(routes), 1, "Paket-Listener");
    if (!listener) return tl::unexpected(listener.error());
    state->listener = std::move(*listener);
    const bool v6 = host.find(':') != std::string::npos;
    state->url = fmt::format("http://{}:{}{}", v6 ? "[" + host + "]" : host, state->listener->port(), state->package_path);
  }
  return std::unique_ptr<UpdateServer>(new UpdateServer(std::move(state)));
}

UpdateServer::UpdateServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

UpdateServer::~UpdateServer() {
  // The package port stops here; the routes on the relay keep their share of the rest.
  state_->listener.reset();
}

// Empty when no package was given.
std::string UpdateServer::package_url() const { return state_->url; }

// Each handler holds its own reference to State, so it can still be called after this object is
// destroyed. The release document is left out without a package, as there would be no digest to
// publish.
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
  routes.push_back({"/qx-feedback", [state](const HttpRequest& request) { return state->feedback(request); }});
  return routes;
}

}  // namespace qx::server
