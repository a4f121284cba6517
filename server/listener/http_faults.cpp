/*
 * Parses --fault switches into RouteFault values and applies them to the replies of plain HTTP
 * routes. A route's own reply goes into FaultBoard::answer, which first logs the request and then
 * overlays the route's fault, if it has one. Faults and log have a mutex each, never held
 * together, so reading the log does not wait for fault changes. Targets pass through redact_target
 * before they are stored or written to the log file.
 */
#include "http_faults.h"

#include <fmt/format.h>
#include <zlib.h>

#include <charconv>

namespace qx::server {

namespace {

// Takes the whole text or nothing: "12x" fails because parsing stops before the end, "-1" because
// the type is unsigned, and a value beyond 64 bits through ec.
Result<std::uint64_t> number(std::string_view text, std::string_view what) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("--fault {}: keine Zahl: {}", what, text));
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits have to be there: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the end
      // makes the whole value undecodable.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Status parse_fault(std::string_view text, std::map<std::string, RouteFault>& faults) {
  // The first colon and then the first '=' split the switch, so the value may hold more of both:
  // "online:body=a=b:c" sets the body to "a=b:c".
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return fail(fmt::format("--fault: erwartet ROUTE:ART[=WERT]: {}", text));
  std::string route(text.substr(0, colon));
  auto spec = text.substr(colon + 1);
  auto eq = spec.find('=');
  auto kind = spec.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view{} : spec.substr(eq + 1);
  RouteFault& f = faults[route];
  if (kind == "status") {
    auto n = number(value, kind);
    if (!n) return tl::unexpected(n.error());
    if (*n < 100 || *n > 999) return fail(fmt::format("--fault status: {} ist kein Status", value));
    f.status = static_cast<unsigned>(*n);
  } else if (kind == "body") {
    f.body = std::string(value);
  } else if (kind == "gzip") {
    f.gzip = true;
  } else if (kind == "redirect") {
    if (value.empty()) return fail("--fault redirect: Ziel fehlt");
    f.redirect = std::string(value);
  } else if (kind == "oversize") {
    auto n = number(value, kind);
    if (!n) return tl::unexpected(n.error());
    // At least 2, because answer spends two bytes on the quotes around the filling.
    if (*n < 2 || *n > (std::uint64_t{1} << 30)) return fail("--fault oversize: 2 bis 1073741824 Bytes");
    f.oversize = *n;
  } else if (kind == "bad-utf8") {
    f.bad_utf8 = true;
  } else if (kind == "delay") {
    auto n = number(value, kind);
    if (!n) return tl::unexpected(n.error());
    if (*n > 600000) return fail("--fault delay: hoechstens 600000 ms");
    f.delay = std::chrono::milliseconds(*n);
  } else {
    return fail(fmt::format("--fault: unbekannte Art {}", kind));
  }
  return {};
}

// Rebuilds the query part by part and keeps its order: "/m?room=1&pass=x&a" becomes
// "/m?room=1&pass=***&a". Splitting goes on until no '&' is left, so an empty query ends after one
// round.
std::string redact_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  auto query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = part.find('=');
    auto name = part.substr(0, eq);
    if (eq != std::string_view::npos && (name == "pass" || name == "token")) {
      out.append(name);
      out.append("=***");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string gzip_pack(std::string_view bytes) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete;
  // anything but Z_STREAM_END yields an empty string.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string{};
}

FaultBoard::~FaultBoard() {
  if (log_file_) std::fclose(log_file_);
}

// Replaces the route's whole fault, unlike parse_fault, which adds to it.
void FaultBoard::set(const std::string& route, RouteFault fault) {
  std::lock_guard lock(faults_mutex_);
  faults_[route] = std::move(fault);
}

void FaultBoard::clear() {
  std::lock_guard lock(faults_mutex_);
  faults_.clear();
}

Status FaultBoard::log_to(const std::filesystem::path& file) {
  // Opened before the old file is closed, so a failure leaves the current log in place.
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return fail(fmt::format("Anfrageprotokoll {} nicht beschreibbar", file.string()));
  std::setvbuf(f, nullptr, _IOLBF, 0);
  std::lock_guard lock(log_mutex_);
  if (log_file_) std::fclose(log_file_);
  log_file_ = f;
  return {};
}

HttpReply FaultBoard::answer(const std::string& route, const HttpRequest& request, HttpReply own) {
  {
    std::string target = redact_target(std::string_view(request.target).substr(0, kMaxTarget));
    // One line per request, whatever the target holds.
    for (char& c : target)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    LoggedRequest entry{route, request.method.substr(0, 16), std::move(target), request.body.size()};
    std::lock_guard lock(log_mutex_);
    if (log_file_)
      std::fprintf(log_file_, "%s %s %s %llu\n", route.c_str(), entry.method.c_str(), entry.target.c_str(),
                   static_cast<unsigned long long>(entry.size));
    log_.push_back(std::move(entry));
    while (log_.size() > kMaxLogged) log_.pop_front();
  }
  std::optional<RouteFault> fault;
  {
    // Copied out under the lock, so building and packing the body does not hold up other threads.
    std::lock_guard lock(faults_mutex_);
    auto it = faults_.find(route);
    if (it != faults_.end()) fault = it->second;
  }
  if (!fault) return own;
  HttpReply reply = std::move(own);
  // The order decides what wins: a redirect replaces the whole reply, status and body then
  // overwrite parts of it, oversize beats body, bad_utf8 beats both, and gzip packs whatever body
  // is left at the end.
  if (!fault->redirect.empty()) {
    reply = HttpReply{302, "text/plain; charset=utf-8", "weitergeleitet\n"};
    reply.headers.emplace_back("Location", fault->redirect);
  }
  if (fault->status) reply.status = *fault->status;
  if (fault->body) reply.body = *fault->body;
  // The two quotes count: oversize 5 gives three 'x' between quotes, 5 bytes.
  if (fault->oversize) reply.body = "\"" + std::string(fault->oversize - 2, 'x') + "\"";
  if (fault->bad_utf8) reply.body = "[\"\xff\xfe\"]";
  if (fault->gzip) {
    reply.body = gzip_pack(reply.body);
    reply.headers.emplace_back("Content-Encoding", "gzip");
  }
  reply.delay = fault->delay;
  return reply;
}

std::vector<LoggedRequest> FaultBoard::requests() const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

HttpReply bad_request(std::string_view why) {
  return HttpReply{400, "text/plain; charset=utf-8", fmt::format("ungueltige Anfrage: {}\n", why)};
}

HttpReply not_found() {
  return HttpReply{404, "text/plain; charset=utf-8", "nicht gefunden\n"};
}

HttpReply json_reply(unsigned status, std::string body) {
  return HttpReply{status, "application/json", std::move(body)};
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    // The first parameter of that name decides, even if it fails to decode. The name is compared
    // undecoded, and one without '=' counts as present with an empty value.
    if (part.substr(0, eq) == name)
      return percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

}  // namespace qx::server
