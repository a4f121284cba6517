// A self-hosted relay over wss://: the server's certificate is issued by a test CA that the
// client trusts through the test hook.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <fstream>

#include "relay_fixture.h"

namespace qx::testing {
namespace {

// The data pointer refers to memory owned by the BIO, so the text is copied into a string before
// the BIO is freed. PEM data carries no reliable end mark here; the returned length gives the
// size.
std::string pem_of(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so the relay can load it without a
  // passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Builds and signs one certificate. A null issuer means self-signed: the certificate's own subject
// becomes its issuer, and the caller passes the same key twice. The caller owns the result and
// frees it with X509_free.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 stands for X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago to an hour from now, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Must come after the subject is set, since a self-signed certificate copies that very name.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // Last, because the signature covers everything set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// The CA stays in memory because the trust hook takes PEM text; the relay's pair is given as paths
// because the server options name files.
struct TestPki {
  std::string ca_pem;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// A CA and a server certificate for "localhost" issued by it, written into `dir`.
TestPki make_pki(const std::filesystem::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Test-CA", nullptr, ca_key, 1,
                       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Signed with the CA's key but carrying its own. The client checks the host name against the
  // alternative name, so only "localhost" will match.
  X509* leaf = make_cert(key, "localhost", ca, ca_key, 2,
                         {{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_ext_key_usage, "serverAuth"}});
  TestPki pki;
  pki.ca_pem = pem_of(ca);
  pki.cert_file = dir / "relay.crt";
  pki.key_file = dir / "relay.key";
  // The temporary stream closes at the end of the statement, so both files are complete before a
  // server reads them.
  std::ofstream(pki.cert_file) << pem_of(leaf);
  std::ofstream(pki.key_file) << pem_of(key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

TEST(RelayTlsServer, SelfHostedRelayServesWssWithACertificateOfATestCa) {
  start_runtime();
  TempDir dir;
  TestPki pki = make_pki(dir.path());
  server::ServerOptions options;
  options.relay = {"127.0.0.1", 0};
  options.state_file = dir / "devices.json";
  options.tls = {pki.cert_file, pki.key_file};
  auto s = server::RelayServer::start(options);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE((*s)->url().starts_with("wss://127.0.0.1:"));
  // The relay reports its address, but the certificate names only "localhost", so the clients must
  // connect by that name. The port was given as 0 and is known only after the start.
  const std::string url = fmt::format("wss://localhost:{}/qx/ws", (*s)->port());

  // Before the CA is trusted the certificate is refused; plain ws:// gets no relay either.
  auto refused = RelayClient::open(url);
  // Has to run before the trust call below; afterwards the same URL is accepted.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("TLS"), std::string::npos) << refused.error();
  EXPECT_FALSE(RelayClient::open(fmt::format("ws://localhost:{}/qx/ws", (*s)->port())));

  ASSERT_TRUE(relay_trust_test_ca(pki.ca_pem));
  auto host = RelayClient::open(url);
  ASSERT_TRUE(host) << host.error();
  std::string id = host->register_host(secret_of('a'));
  auto viewer = RelayClient::open(url);
  ASSERT_TRUE(viewer) << viewer.error();
  viewer->json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(viewer->next_type(), "paired");
  EXPECT_EQ(host->next_type(), "incoming");
  viewer->binary({0x10, 1, 2, 3});
  EXPECT_EQ(host->next_binary(), (std::vector<std::uint8_t>{0x10, 1, 2, 3}));
}

TEST(RelayTlsServer, UnusableCertificateOrKeyStopsTheStart) {
  TempDir dir;
  TestPki pki = make_pki(dir.path());
  std::ofstream(dir / "other.key") << pem_of(EVP_EC_gen("P-256"));
  struct Case {
    std::filesystem::path cert, key;
    // A missing certificate, a missing key, and a readable key that belongs to another
    // certificate. The last two use a valid certificate, so the message must put the blame on the
    // key.
    const char* says;
  } cases[] = {
      {dir / "fehlt.crt", pki.key_file, "TLS-Zertifikat"},
      {pki.cert_file, dir / "fehlt.key", "TLS-Schluessel"},
      {pki.cert_file, dir / "other.key", "TLS-Schluessel"},
  };
  for (const auto& c : cases) {
    server::ServerOptions options;
    options.relay = {"127.0.0.1", 0};
    options.state_file = dir / "devices.json";
    options.tls = {c.cert, c.key};
    auto s = server::RelayServer::start(options);
    ASSERT_FALSE(s) << c.says;
    EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace qx::testing
