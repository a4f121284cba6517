#include "directory/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/config.h"

#ifndef QX_VERSION
#define QX_VERSION "0"
#endif

namespace qx {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
// Below one byte per second for a minute: the peer is gone, the transfer ends.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  std::string body;
  std::size_t received = 0;
  bool over_limit = false;
  bool sink_refused = false;
  bool cancelled = false;
  bool downgrade = false;  // a redirect from https to plain http
  bool seen_https = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Subtraction-safe: received never exceeds max_body here.
  if (n > t->request->max_body - t->received) {
    t->over_limit = true;
    return 0;
  }
  t->received += n;
  if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Called before every request of the transfer, redirects included: once a hop went over
// https, no later hop may fall back to plain http.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    std::string_view u(url);
    bool https = u.size() >= 8 && curl_strnequal(url, "https://", 8);
    if (https) {
      t->seen_https = true;
    } else if (t->seen_https) {
      t->downgrade = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// The proxy our own code picks from the environment (libcurl alone ignores HTTP_PROXY in
// upper case): the first of these that is set and not empty.
std::string proxy_from_env() {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::string no_proxy_from_env() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v) return v;
  }
  return {};
}

// Every query part of a URL in `urls` is cut out of `text`: tokens and meeting passwords
// travel in queries and never reach an error text.
std::string without_queries(std::string text, std::initializer_list<std::string_view> urls) {
  for (auto url : urls) {
    auto q = url.find('?');
    if (q == std::string_view::npos) continue;
    auto query = url.substr(q);
    auto hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    if (query.size() <= 1) continue;
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at))
      text.replace(at, query.size(), "?...");
  }
  // One line only.
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string user_agent() {
  return "quorvantel/" QX_VERSION;
}

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

tl::expected<HttpReply, HttpFailure> http_exchange(const HttpRequest& request) {
  // Safe when main already did it; curl_easy_init would do it unguarded otherwise.
  http_global_init();
  auto no_reply = [](std::string text) {
    return tl::unexpected(HttpFailure{HttpFailurePhase::NoReply, std::move(text)});
  };
  if (request.method != "GET" && request.method != "POST")
    return no_reply(fmt::format("Methode {} nicht unterstuetzt", request.method));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return no_reply("HTTP-Client nicht verfuegbar");
  CURL* c = easy.get();

  Transfer t;
  t.easy = c;
  t.request = &request;
  char error[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // Without this, libcurl waits a second for "100 Continue" on every POST above 1 KiB.
  add_header("Expect:");
  for (const auto& h : request.headers) {
    if (h.find_first_of("\r\n") != std::string::npos) return no_reply("ungueltige Kopfzeile");
    add_header(h);
  }

  std::string proxy = proxy_from_env();
  std::string no_proxy = no_proxy_from_env();
  std::string agent = user_agent();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy
  if (!no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (request.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  char* redirect = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  std::string_view effective_url = effective ? effective : "";
  std::string_view redirect_url = redirect ? redirect : "";
  auto clean = [&](std::string text) {
    return without_queries(std::move(text), {request.url, effective_url, redirect_url});
  };

  if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400) {
    return HttpReply{static_cast<std::uint16_t>(status > 65535 ? 65535 : status), {}};
  }
  if (rc != CURLE_OK) {
    std::string text;
    if (t.over_limit)
      text = fmt::format("Antwort groesser als {} Bytes", request.max_body);
    else if (t.sink_refused)
      text = "Empfang abgebrochen";
    else if (t.cancelled)
      text = "abgebrochen";
    else if (t.downgrade)
      text = "Weiterleitung von https auf http abgelehnt";
    else
      text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    // A status below 400 arrived: the failure is the body's.
    bool body_phase = status > 0 && status < 400 && !t.downgrade && rc != CURLE_TOO_MANY_REDIRECTS &&
                      rc != CURLE_UNSUPPORTED_PROTOCOL;
    return tl::unexpected(
        HttpFailure{body_phase ? HttpFailurePhase::Body : HttpFailurePhase::NoReply, clean(text)});
  }
  if (status <= 0 || status > 65535) return no_reply(clean("keine gueltige HTTP-Antwort"));
  return HttpReply{static_cast<std::uint16_t>(status), std::move(t.body)};
}

Result<HttpReply> http_request(const HttpRequest& request) {
  auto r = http_exchange(request);
  if (!r) return fail(std::move(r.error().text));
  return std::move(*r);
}

}  // namespace qx
