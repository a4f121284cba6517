/*
 * Finds out which release is on offer by fetching a JSON document and checking its fields, and
 * supplies the download routine for larger files. release_check runs address, fetch and parse in
 * that order and returns the first failure; comparing the version is a separate step for the
 * caller. http_get_bytes is http_stream with a sink that collects the pieces, so both share the
 * scheme check, the size limit and the failure texts. The functions keep no state between calls.
 */
#include "directory/release.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "directory/http_client.h"

namespace qx {

namespace {

// Whatever is not a digit merely separates numbers: "v1.2-rc3" gives 1, 2, 3.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. The loop still
      // consumes the rest of an overlong run, so its tail is not taken for a new number.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      else value = value * 10 + digit;
      ++i;
    }
    // A dropped run leaves no gap; the numbers after it move up one position.
    if (!overflow) out.push_back(value);
  }
  return out;
}

// Changes A to Z only, whatever the locale; bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A missing key and a value of another type both give the empty text, so callers need a single
// test for "not usable".
std::string string_key(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool version_newer(std::string_view version, std::string_view reference) {
  const auto given = version_numbers(version);
  const auto ours = version_numbers(reference);
  // Going by the longer list makes "1.2" and "1.2.0" equal, hence not newer. Against 0.26.9,
  // 0.26.10 wins at the third position (10 > 9), where a text comparison would put it first.
  const std::size_t n = std::max(given.size(), ours.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < given.size() ? given[i] : 0;
    const std::uint64_t b = i < ours.size() ? ours[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

bool valid_release_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  // Single dots pass the character test below, so a pair needs its own check: "1.2" is accepted,
  // "1..2" is not.
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<ReleaseInfo> parse_release_document(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  ReleaseInfo info;
  // Valid JSON that is not an object leaves all fields unset and so takes the path without a
  // package address below.
  if (doc.is_object()) {
    info.version = string_key(doc, "version");
    info.mac_url = string_key(doc, "mac_url");
    info.mac_sha256 = ascii_lower(string_key(doc, "mac_sha256"));
    info.notes = string_key(doc, "notes");
    auto size = doc.find("mac_size");
    // The size is optional: a negative, fractional or non-numeric value is ignored and does not
    // fail the document.
    if (size != doc.end() && size->is_number_unsigned()) info.mac_size = size->get<std::uint64_t>();
  }
  if (info.mac_url.empty()) {
    info.version = PROGRAM_VERSION;
    return info;
  }
  // The version becomes part of the package's file name.
  if (valid_release_version(info.version) && info.mac_sha256.size() == 64) return info;
  return fail("unvollstaendige Release-Info");
}

std::optional<UrlParts> split_url(const std::string& url) {
  // The handle is freed on every return. The texts curl_url_get hands out are separate
  // allocations, which is why each gets its own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  // With no flags set curl does not guess a scheme, so "host/path" fails here.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    parts.scheme = ascii_lower(scheme);
    curl_free(scheme);
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    parts.host = host;
    curl_free(host);
  }
  // curl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(std::string(host));
  if (h == "localhost") return true;
  in_addr v4{};
  // The whole 127 block counts, not just 127.0.0.1. ntohl puts the first octet on top: 0x7F000001
  // >> 24 is 127. Names other than "localhost" are not resolved and give false.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::string> release_document_url() {
  std::string url = env_text("QX_UPDATE_URL").value_or(BUILTIN_RELEASE_URL);
  auto parts = split_url(url);
  if (!parts) return fail("Release-Adresse unbrauchbar: " + url);
  if (parts->scheme == "https") return url;
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return url;
  return fail("Release-Adresse muss https sein: " + url);
}

Status http_stream(const std::string& url, const std::function<bool(std::string_view)>& sink, CancelFlag cancel) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return fail(url, "nur http und https werden geladen");
  HttpRequest request;
  request.url = url;
  request.max_body = HTTP_DOWNLOAD_LIMIT;
  request.sink = sink;
  request.cancel = cancel;
  auto reply = http_exchange(request);
  if (!reply) {
    // Broken off or too long while the body was read: the reader's text.
    if (reply.error().phase == HttpFailurePhase::Body) return fail("Download", reply.error().text);
    return fail(url, reply.error().text);
  }
  // An exchange that completed can still be a failure: the status decides, and anything below 400
  // counts as success.
  if (reply->status >= 400) return fail(url, "http status: " + std::to_string(reply->status));
  return {};
}

Result<std::string> http_get_bytes(const std::string& url, CancelFlag cancel) {
  std::string body;
  // This sink never aborts, so only the size limit, a raised cancel or a failed transfer can cut
  // the body short. In those cases the part collected so far is discarded.
  auto done = http_stream(url, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  }, cancel);
  if (!done) return fail(done.error());
  return body;
}

Result<ReleaseInfo> release_check(CancelFlag cancel) {
  auto url = release_document_url();
  if (!url) return fail(url.error());
  auto body = http_get_bytes(*url, cancel);
  if (!body) return fail(body.error());
  return parse_release_document(*body);
}

}  // namespace qx
