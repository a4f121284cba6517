// wss:// relays: the certificate chain and host name are checked against the built-in
// roots; a test CA added through the trust hook makes a test relay acceptable.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <istream>
#include <thread>

#include "relay_fixture.h"

namespace qx::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for the DNS name "localhost" only.
SelfSigned make_self_signed() {
  // The certificate signs itself and is marked as a CA, so the same PEM text can serve the stub as
  // its identity and the client as a trust root.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The common name is deliberately not a host name: "localhost" appears only in the alternative
  // name below.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test-Relay"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  SelfSigned out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Copied before BIO_free, which releases the memory that data points to.
  out.cert_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string websocket_accept(const std::string& key) {
  // The handshake answer of the WebSocket protocol: the client's key plus this fixed text, hashed
  // with SHA-1 and encoded in Base64. The 20-byte digest gives 28 characters, well within the
  // buffer.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// A minimal wss endpoint on a thread: accepts connections one after the other; after a
// successful upgrade it sends the text "hallo" and waits for the client to go.
class TlsRelayStub {
 public:
  // The listening socket exists and the port is noted before the thread starts, so a test can
  // connect as soon as the constructor returns.
  explicit TlsRelayStub(const SelfSigned& id) : ssl_(asio::ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain(asio::buffer(id.cert_pem));
    ssl_.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsRelayStub() {
    // Set before the wake-up connection, so that serve() sees it when accept returns and leaves
    // without trying a handshake.
    stopping_ = true;
    // A blocking accept does not notice a close: wake it with one last connection.
    boost::system::error_code ignored;
    asio::io_context ioc;
    tcp::socket wake(ioc);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      // Checked again after the accept, because the connection may be the destructor's wake-up
      // call.
      if (ec || stopping_) return;
      asio::ssl::stream<tcp::socket> tls(std::move(socket), ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused our certificate
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream req(&buf);
      std::string line, key;
      // getline removes the "\n" but leaves the "\r", so the blank line that ends the headers
      // reads as "\r".
      while (std::getline(req, line) && line != "\r") {
        // The prefix is 19 characters long and the line ends in "\r", so 20 are taken off: a
        // 24-character key makes a line of 44, and 44 - 20 gives 24 again.
        if (line.rfind("Sec-WebSocket-Key: ", 0) == 0 || line.rfind("sec-websocket-key: ", 0) == 0)
          key = line.substr(19, line.size() - 20);
      }
      std::string reply = fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\n\r\n",
          websocket_accept(key));
      // An unmasked WebSocket text frame: final-text marker, length 5, then the five letters. It
      // goes out in one write with the upgrade answer, so the client may get both at once and must
      // not lose what follows the headers.
      reply += std::string("\x81\x05hallo", 7);
      asio::write(tls, asio::buffer(reply), ec);
      char c;
      tls.read_some(asio::buffer(&c, 1), ec);  // until the client goes
    }
  }

  // Used only for blocking calls, so nothing ever runs it. It is declared before acceptor_, which
  // is constructed from it.
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on one thread while serve() reads it on another.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(RelayTls, UntrustedCertificateIsRefusedAndTheTestCaMakesItTrusted) {
  start_runtime();
  SelfSigned id = make_self_signed();
  TlsRelayStub stub(id);
  std::string by_name = fmt::format("wss://localhost:{}/qx/ws", stub.port());
  std::string by_address = fmt::format("wss://127.0.0.1:{}/qx/ws", stub.port());

  auto refused = run_on_runtime(relay_connect(by_name));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("TLS error: ", 0), 0u) << refused.error();

  // Text that is not a certificate must be reported as a failure.
  EXPECT_FALSE(relay_trust_test_ca("kein Zertifikat"));
  ASSERT_TRUE(relay_trust_test_ca(id.cert_pem));

  auto accepted = run_on_runtime(relay_connect(by_name));
  ASSERT_TRUE(accepted) << accepted.error();
  auto first = run_on_runtime(accepted->read());
  ASSERT_TRUE(std::holds_alternative<RelayText>(first));
  EXPECT_EQ(std::get<RelayText>(first).text, "hallo");
  // The stub serves one client at a time and waits in its last read until this one leaves. Without
  // the abort the next connect would get no TLS handshake.
  accepted->abort();

  // The certificate names "localhost", not the address: the host name check refuses it.
  auto wrong_name = run_on_runtime(relay_connect(by_address));
  // The same certificate was just accepted by name, so the address is the only thing left that can
  // cause this refusal.
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().rfind("TLS error: ", 0), 0u) << wrong_name.error();
}

}  // namespace
}  // namespace qx::testing
