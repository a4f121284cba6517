// Old-style Binding requests (no magic cookie, as older STUN clients send them) get the
// plain MAPPED-ADDRESS with the whole 16-byte transaction id echoed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/stun.h"
#include "server/relay/stun_responder.h"

namespace qx {
namespace {

// Builds 20-byte requests (type 1, length 0, then 16 id bytes counting up from fill) and checks
// how they are answered. The first two tests call stun_classic_binding_reply directly, once for
// the exact reply bytes and once for which datagrams get a reply at all. The last one sends a
// request over a real UDP socket to a running StunResponder and compares the address it reports
// with the socket's own.
Bytes classic_request(std::uint8_t fill) {
  Bytes r{0x00, 0x01, 0x00, 0x00};
  for (int i = 0; i < 16; ++i) r.push_back(static_cast<std::uint8_t>(fill + i));
  return r;
}

TEST(StunClassic, ReplyEchoesTheWholeIdWithThePlainMappedAddress) {
  const Ipv4Endpoint mapped{{192, 0, 2, 7}, 40000};
  Bytes request = classic_request(0x30);
  auto reply = stun_classic_binding_reply(request, mapped);
  ASSERT_TRUE(reply);
  // A 20-byte header plus one 12-byte attribute; the length field checked below counts only the
  // 12.
  ASSERT_EQ(reply->size(), 32u);
  EXPECT_EQ((*reply)[0], 0x01);
  EXPECT_EQ((*reply)[1], 0x01);
  EXPECT_EQ((*reply)[2], 0x00);
  EXPECT_EQ((*reply)[3], 12);
  EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), reply->begin() + 4));
  // Type 1, length 8, a zero byte, family 1, then port and address in network order: 0x9C40 is
  // 40000.
  const Bytes attribute{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9C, 0x40, 192, 0, 2, 7};
  EXPECT_TRUE(std::equal(attribute.begin(), attribute.end(), reply->begin() + 20));
  auto read_back = stun_mapped_address(*reply);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, mapped);
}

TEST(StunClassic, OnlyOldStyleBindingRequestsAreAnswered) {
  Bytes with_cookie = classic_request(0);
  // The cookie sits where the old format has the first four id bytes, so these bytes alone tell
  // the two styles apart.
  with_cookie[4] = 0x21, with_cookie[5] = 0x12, with_cookie[6] = 0xA4, with_cookie[7] = 0x42;
  Bytes other_type = classic_request(0);
  other_type[1] = 0x11;
  Bytes attributes_missing = classic_request(0);
  attributes_missing[3] = 8;  // claims 8 bytes that do not follow
  Bytes odd_length = classic_request(0);
  // The two bytes are really appended, so the length matches the datagram and only the
  // multiple-of-four rule can refuse it.
  odd_length[3] = 2;
  odd_length.insert(odd_length.end(), {0, 0});
  Bytes with_attribute = classic_request(0);
  // 4 bytes of attribute header and 4 of value, matching the 8 bytes appended.
  with_attribute[3] = 8;
  with_attribute.insert(with_attribute.end(), {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0});  // CHANGE-REQUEST
  struct Case {
    const char* what;
    Bytes datagram;
    bool answered;
  } cases[] = {
      {"plain request", classic_request(0), true},
      {"with an attribute", with_attribute, true},
      {"magic cookie: the new style", with_cookie, false},
      {"not a Binding request", other_type, false},
      {"shorter than a header", Bytes(19, 0), false},
      {"length beyond the datagram", attributes_missing, false},
      {"length not a multiple of four", odd_length, false},
  };
  // The mapped address plays no part here, only whether a reply is made, so an empty endpoint will
  // do.
  for (const auto& c : cases)
    EXPECT_EQ(stun_classic_binding_reply(c.datagram, Ipv4Endpoint{}).has_value(), c.answered) << c.what;
}

TEST(StunClassic, ResponderAnswersAnOldStyleRequestWithTheSendersAddress) {
  auto responder = server::StunResponder::start({});
  ASSERT_TRUE(responder) << responder.error();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then fills in the port that the reply is compared
  // with.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((*responder)->port());
  Bytes request = classic_request(0x50);
  ASSERT_EQ(sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no answer";
  std::uint8_t buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  // The id comparison reads the reply up to byte 20, so a shorter one must stop the test here.
  ASSERT_GE(n, 20);
  Bytes reply(buf, buf + n);
  EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), reply.begin() + 4));
  auto mapped = stun_mapped_address(reply);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->port, ntohs(local.sin_port));
  EXPECT_EQ(mapped->ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ((*responder)->requests(), 1u);
}

}  // namespace
}  // namespace qx
