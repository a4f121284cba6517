/*
 * Covers the steps of an update check that decide what may be offered and from where.
 * version_newer compares version texts, valid_release_version limits them to names fit for a file,
 * and parse_release_document turns a server reply into a ReleaseInfo or an error.
 * release_document_url picks the address from QX_UPDATE_URL or the built-in one, and http_stream
 * refuses addresses that are not HTTP. The tests need no server.
 */
#include <gtest/gtest.h>

#include "directory/release.h"
#include "support/env_guard.h"

namespace qx {
namespace {

TEST(VersionNewer, ComparesDigitRunsAgainstTheProgramVersion) {
  struct Case {
    const char* version;
    bool newer;
  };
  // Versions are split into runs of digits and compared as numbers from the left, so 010 equals 10
  // and letters merely separate: "0.26.10b1" reads as 0, 26, 10, 1. An extra run makes a version
  // newer unless it is zero. The rows sit close around 0.26.10, so they have to move along when
  // the program version does.
  const Case cases[] = {
      {"0.26.11", true},  {"0.27", true},     {"1.0", true},         {"0.26.10.1", true}, {"0.26.10b1", true},
      {"v0.26.11", true}, {"0.26.10", false}, {"0.26.010", false},   {"0.26.9", false},   {"0.26", false},
      {"0.26.10.0", false}, {"beta", false},  {"", false},
      // A run too large for 64 bits is dropped: 0.26.<huge> counts as 0.26.
      {"0.26.99999999999999999999999", false},
      {"0.26.99999999999999999999999.11", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.version), c.newer) << c.version;
  // The second argument replaces the program version. Two texts without digits are equal, so
  // neither is newer.
  EXPECT_FALSE(version_newer("", ""));
  // Leading words are skipped, and the 4 of "beta4" counts as a further run: 1, 2, 3, 4 against 1,
  // 2, 3.
  EXPECT_TRUE(version_newer("build 1.2.3-beta4", "1.2.3"));
}

TEST(ValidReleaseVersion, OnlyFileNameSafeTexts) {
  // The last text has 32 characters, the longest accepted; its counterpart in the bad list has 33.
  const std::vector<std::string> ok = {"0.27.0", "1.0-rc_1+x", "A", std::string(32, '9')};
  // Two dots in a row are refused even inside a version, as in "0..1", as are slashes, blanks,
  // line ends and letters beyond ASCII.
  const std::vector<std::string> bad = {"", "../x", "0..1", "a/b", "a b", "x\n", "\xc3\xa4", std::string(33, '1')};
  for (const auto& v : ok) EXPECT_TRUE(valid_release_version(v)) << v;
  for (const auto& v : bad) EXPECT_FALSE(valid_release_version(v)) << v;
}

TEST(ReleaseDocument, ReadsTheFiveKeys) {
  const std::string digest(64, 'a');
  // The first row sends this form and expects the lower-case one back, so that digests can be
  // compared as text.
  const std::string upper(64, 'A');
  struct Case {
    std::string body;
    std::optional<ReleaseInfo> info;  // none: failure
    std::string error;                // part of the failure text
  };
  // The package address decides how strictly a document is read. Without it the announced 9.9.9 is
  // ignored and even the digest "abc" passes; with it, a fit version and 64 digest characters are
  // required. A size of 1234.0 counts as a fraction and reads as 0.
  const std::vector<Case> cases = {
      {R"({"version":"0.27.0","mac_url":"https://x/p","mac_sha256":")" + upper + R"(","mac_size":1234,"notes":"n","x":1})",
       ReleaseInfo{"0.27.0", "https://x/p", digest, 1234, "n"}, ""},
      // Without a package address: our own version, nothing newer.
      {R"({"version":"9.9.9","mac_sha256":"abc"})", ReleaseInfo{PROGRAM_VERSION, "", "abc", 0, ""}, ""},
      {R"({"version":"9.9.9","mac_url":""})", ReleaseInfo{PROGRAM_VERSION, "", "", 0, ""}, ""},
      {"[]", ReleaseInfo{PROGRAM_VERSION, "", "", 0, ""}, ""},
      {"\"text\"\r\n\t ", ReleaseInfo{PROGRAM_VERSION, "", "", 0, ""}, ""},
      // Fractions and negative sizes read as 0; wrong types as missing.
      {R"({"version":"1.0","mac_url":"u","mac_sha256":")" + digest + R"(","mac_size":1234.0})",
       ReleaseInfo{"1.0", "u", digest, 0, ""}, ""},
      {R"({"version":"1.0","mac_url":"u","mac_sha256":")" + digest + R"(","mac_size":-5,"notes":7})",
       ReleaseInfo{"1.0", "u", digest, 0, ""}, ""},
      {R"({"version":"1.0","mac_url":"u","mac_sha256":")" + digest + "\"}\n", ReleaseInfo{"1.0", "u", digest, 0, ""}, ""},
      // Incomplete: no version, 63 or 65 digest characters, a version unfit for a file name.
      {R"({"mac_url":"u","mac_sha256":")" + digest + "\"}", std::nullopt, "unvollstaendige Release-Info"},
      {R"({"version":"1.0","mac_url":"u","mac_sha256":")" + digest.substr(1) + "\"}", std::nullopt,
       "unvollstaendige Release-Info"},
      {R"({"version":"1.0","mac_url":"u","mac_sha256":")" + digest + "a\"}", std::nullopt, "unvollstaendige Release-Info"},
      {R"({"version":"../../x","mac_url":"u","mac_sha256":")" + digest + "\"}", std::nullopt,
       "unvollstaendige Release-Info"},
      {R"({"version":" 1.0","mac_url":"u","mac_sha256":")" + digest + "\"}", std::nullopt,
       "unvollstaendige Release-Info"},
      // Not one JSON value.
      {"{} {}", std::nullopt, "parse"},
      {"", std::nullopt, "parse"},
      {"{\"version\":", std::nullopt, "parse"},
  };
  for (const auto& c : cases) {
    auto got = parse_release_document(c.body);
    if (c.info) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.info) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      // Compares just a part of the text, because the JSON parser words the rest.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.body << ": " << got.error();
    }
  }
}

TEST(ReleaseDocumentUrl, HttpsOrLoopback) {
  testing::EnvGuard env;
  struct Case {
    std::optional<std::string> setting;
    bool accepted;
  };
  // Plain http is accepted for loopback alone: the whole 127 block, ::1 and localhost, but not
  // 128.0.0.1. Other schemes fail even on loopback. An empty setting is refused and does not fall
  // back to the built-in address as an unset one does.
  const Case cases[] = {
      {std::nullopt, true},
      {"https://releases.example/qx/version", true},
      {"http://127.0.0.1:8080/qx/version", true},
      {"http://127.5.6.7/qx/version", true},
      {"http://[::1]:9/qx/version", true},
      {"http://localhost/qx/version", true},
      {"http://releases.example/qx/version", false},
      {"http://128.0.0.1/qx/version", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.setting) env.set("QX_UPDATE_URL", *c.setting);
    else env.unset("QX_UPDATE_URL");
    auto url = release_document_url();
    EXPECT_EQ(static_cast<bool>(url), c.accepted) << c.setting.value_or("(unset)");
    if (url) {
      // An accepted setting comes back unchanged, without any normalizing.
      EXPECT_EQ(*url, c.setting.value_or(BUILTIN_RELEASE_URL));
    }
  }
}

TEST(HttpStream, RefusesSchemesOtherThanHttp) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "no url"}) {
    bool called = false;
    // The assignment notes the call and also gives the callback its return value. It must not run:
    // the refusal has to come before any data is passed on.
    auto got = http_stream(url, [&](std::string_view) { return called = true; });
    EXPECT_FALSE(got) << url;
    EXPECT_FALSE(called) << url;
  }
}

}  // namespace
}  // namespace qx
