// Release check: the release document on the service host, read into a ReleaseInfo, and the
// version comparison against the program's own version.
//
//   PROGRAM_VERSION            the program's own version
//   version_newer              is a version text newer than ours
//   valid_release_version      may a version text become part of a file name
//   parse_release_document     the document's bytes -> ReleaseInfo or a failure text
//   release_document_url       QX_UPDATE_URL or the built-in address, with its scheme checked
//   http_get_bytes             one GET, body of at most 256 MiB
//   http_stream                one GET whose body goes to a sink (the package download)
//   release_check              fetch and parse the release document
#ifndef QX_DIRECTORY_RELEASE_H
#define QX_DIRECTORY_RELEASE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/shared.h"

namespace qx {

inline constexpr const char* PROGRAM_VERSION = "0.26.10";

// The release document when QX_UPDATE_URL is not set (a name under ".example": a forgotten
// override fails to resolve).
inline constexpr const char* BUILTIN_RELEASE_URL = "https://service.quorvantel.example/qx/version";

// True when `version` is newer than `reference`: runs of ASCII digits compared as numbers,
// position by position, a missing position counting as 0; runs beyond 64 bits are dropped.
bool version_newer(std::string_view version, std::string_view reference = PROGRAM_VERSION);

// [0-9A-Za-z._+-]{1,32} without "..": safe inside a file name.
bool valid_release_version(std::string_view version);

// Reads the five keys of the document. Without a package address the version becomes
// PROGRAM_VERSION (nothing newer); with one, a missing or unsafe version or a digest that is
// not 64 characters long is "unvollstaendige Release-Info".
Result<ReleaseInfo> parse_release_document(std::string_view bytes);

// QX_UPDATE_URL when set, else BUILTIN_RELEASE_URL. Only https, or http to a loopback host.
Result<std::string> release_document_url();

// The scheme of a URL in lower case and its host (IPv6 without brackets); none when unparsable.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> split_url(const std::string& url);
bool is_loopback_host(std::string_view host);

// A raised `cancel` ends a running transfer within about a second (its owner is stopping).
using CancelFlag = const std::atomic<bool>*;

// GET of `url`; "{url}: {text}" for transport failures and error statuses, "Download: {text}"
// for a body broken off or longer than 256 MiB.
Result<std::string> http_get_bytes(const std::string& url, CancelFlag cancel = nullptr);

// GET of `url` with the body handed to `sink` in pieces (at most 256 MiB in all); `sink`
// returning false aborts. Only http and https URLs are fetched.
Status http_stream(const std::string& url, const std::function<bool(std::string_view)>& sink, CancelFlag cancel = nullptr);

// Fetches release_document_url() and parses it.
Result<ReleaseInfo> release_check(CancelFlag cancel = nullptr);

}  // namespace qx

#endif
