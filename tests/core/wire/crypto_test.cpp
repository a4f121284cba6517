// Key agreement, password key and proofs, confirmation code.
// Known answers marked "independent" were computed once with a different implementation
// (Python's hashlib/hmac and the cryptography package) from the same labels.
#include <argon2.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "wire_test_util.h"

namespace qx {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;

// RFC 7748, section 6.1.
const Key32 ALICE_SECRET = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key32 ALICE_PUBLIC = unhex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 BOB_SECRET = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Key32 BOB_PUBLIC = unhex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const char* RFC7748_SHARED = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

Salt counting_salt() {
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  // Section 5.2: scalars as given (unclamped) and u-coordinates; the second has the top bit
  // of its last byte set, which must be ignored.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto out = x25519(unhex_array<32>(c.scalar), unhex_array<32>(c.u));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(hex(*out), c.out);
    Key32 top_bit_cleared = unhex_array<32>(c.u);
    top_bit_cleared[31] &= 0x7F;
    EXPECT_EQ(hex(x25519(unhex_array<32>(c.scalar), top_bit_cleared).value()), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellmanVectors) {
  EXPECT_EQ(x25519_public_key(ALICE_SECRET).value(), ALICE_PUBLIC);
  EXPECT_EQ(x25519_public_key(BOB_SECRET).value(), BOB_PUBLIC);
  EXPECT_EQ(hex(x25519(ALICE_SECRET, BOB_PUBLIC).value()), RFC7748_SHARED);
  EXPECT_EQ(hex(x25519(BOB_SECRET, ALICE_PUBLIC).value()), RFC7748_SHARED);
}

TEST(SessionKey, BothEndsDeriveTheSameKeyAndTheSaltMatters) {
  auto a = ephemeral_keypair();
  auto b = ephemeral_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(x25519_public_key(a->secret).value(), a->public_key);

  Salt salt = handshake_salt().value();
  auto k_ab = derive_session_key(a->secret, b->public_key, salt);
  auto k_ba = derive_session_key(b->secret, a->public_key, salt);
  ASSERT_TRUE(k_ab && k_ba);
  EXPECT_EQ(*k_ab, *k_ba);

  for (std::size_t bit : {0u, 77u, 127u}) {
    Salt other = salt;
    other[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(derive_session_key(a->secret, b->public_key, other).value(), *k_ab) << "bit " << bit;
  }
}

TEST(SessionKey, KnownAnswerFixesLabelAndLayout) {
  // independent: HKDF-SHA256(salt 00..0f, RFC 7748 shared secret, session-key label)
  auto key = derive_session_key(ALICE_SECRET, BOB_PUBLIC, counting_salt());
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "32310288edae605dd7ecfef03e4a9c164387a2a265c9b08bff92564eb2053138");
  EXPECT_EQ(derive_session_key(BOB_SECRET, ALICE_PUBLIC, counting_salt()).value(), *key);
  EXPECT_EQ(confirmation_code(*key), "4461");
}

TEST(SessionKey, PeerKeysGivingAnAllZeroSecretAreRefused) {
  // Points of small order: each makes the shared secret zero whatever our secret is.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto own = ephemeral_keypair().value();
  for (const char* peer : small_order) {
    auto key = derive_session_key(own.secret, unhex_array<32>(peer), counting_salt());
    EXPECT_FALSE(key) << peer;
    EXPECT_FALSE(x25519(own.secret, unhex_array<32>(peer))) << peer;
  }
}

TEST(Hkdf, Rfc5869FirstCase) {
  auto okm = hkdf_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                         unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, EmptySaltEqualsZeroSaltAndLengthIsBounded) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // RFC 5869 test case 3 (no salt, no info).
  auto okm = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 0));
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1));
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 255 * 32));
}

TEST(EqualCt, ComparesContentAndLength) {
  auto a = unhex("00112233");
  EXPECT_TRUE(equal_ct(a, unhex("00112233")));
  EXPECT_FALSE(equal_ct(a, unhex("00112234")));
  EXPECT_FALSE(equal_ct(a, unhex("80112233")));
  EXPECT_FALSE(equal_ct(a, unhex("001122")));
  EXPECT_TRUE(equal_ct({}, {}));
}

TEST(PasswordKey, Rfc9106Argon2idVectorThroughTheLibrary) {
  std::vector<std::uint8_t> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(PasswordKey, KnownAnswersAndSaltDependence) {
  // independent: Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, salt 00..0f.
  struct Case {
    std::string password;
    const char* key;
  };
  const Case cases[] = {
      {"Passwort123", "de3f519e55dfe99900d93a143c07523d10940a30d219ff46ef3381a543ca76e4"},
      {"", "31548c3f7ac123313b17ce8558728d7a646713a864818d8ed9bb99771b7b1a4c"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "415c38383f44c0d5f859dd4760a9e37485124277facfa03b04b1480fcce4ea45"},
  };
  for (const Case& c : cases) {
    auto key = password_key(c.password, counting_salt());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex(*key), c.key) << "password '" << c.password << "'";
  }
  Salt other = counting_salt();
  other[15] ^= 1;
  EXPECT_NE(hex(password_key("Passwort123", other).value()), cases[0].key);
}

TEST(AuthProof, KnownAnswerAndEveryInputMatters) {
  Key32 pw{};
  for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = static_cast<std::uint8_t>(100 + i);
  const Salt salt = counting_salt();
  // independent: HMAC-SHA256(pw, proof label || viewer key || host key || salt)
  Proof proof = auth_proof(pw, ALICE_PUBLIC, BOB_PUBLIC, salt);
  EXPECT_EQ(hex(proof), "3c383b3c0919114bc0cba127c8a649ed5d3f031acea15bc34b43e476ab737df6");

  Key32 other_pw = pw;
  other_pw[0] ^= 1;
  Salt other_salt = salt;
  other_salt[0] ^= 1;
  EXPECT_FALSE(equal_ct(auth_proof(pw, BOB_PUBLIC, ALICE_PUBLIC, salt), proof)) << "keys swapped";
  EXPECT_FALSE(equal_ct(auth_proof(other_pw, ALICE_PUBLIC, BOB_PUBLIC, salt), proof));
  EXPECT_FALSE(equal_ct(auth_proof(pw, ALICE_PUBLIC, BOB_PUBLIC, other_salt), proof));

  // The host's proof uses a label of its own: a viewer proof never passes for it.
  Proof host = host_password_proof(pw, ALICE_PUBLIC, BOB_PUBLIC, salt);
  EXPECT_EQ(hex(host), "878c66447d24972b6d1e63b86f9ad019013b07efc95178022775275e61836645");
  EXPECT_FALSE(equal_ct(host, proof));
}

TEST(HelloCommitment, KnownAnswer) {
  // independent: SHA-256(commit label || viewer key)
  EXPECT_EQ(hex(hello_commitment(ALICE_PUBLIC)), "b20b907b54dfd0832db7155825687e120115033d17404789d1a7cba43f5f6e92");
  EXPECT_NE(hello_commitment(ALICE_PUBLIC), hello_commitment(BOB_PUBLIC));
}

TEST(ConfirmationCode, FromDigestPrefix) {
  struct Case {
    std::array<std::uint8_t, 4> first;
    const char* code;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x07}, "0007"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "7295"},  // 4294967295 mod 10000
      {{0x00, 0x00, 0x00, 0x00}, "0000"},
      {{0x00, 0x00, 0x27, 0x10}, "0000"},  // 10000
      {{0x00, 0x00, 0x27, 0x0F}, "9999"},
      {{0x00, 0x00, 0x03, 0xE8}, "1000"},
      {{0x00, 0x00, 0x00, 0x5A}, "0090"},
      {{0x80, 0x00, 0x00, 0x00}, "3648"},  // 2147483648: big-endian, not little
  };
  for (const Case& c : cases) EXPECT_EQ(confirmation_code_from_digest(c.first), c.code);
}

TEST(ConfirmationCode, KnownKeysAndLeadingZeros) {
  // independent: SHA-256(code label || key), first four bytes big-endian, mod 10000.
  Key32 zero{};
  Key32 counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(confirmation_code(zero), "8567");
  EXPECT_EQ(confirmation_code(counting), "3760");

  // Search keys until one has a code below 100: it must still be four digits.
  Key32 key{};
  std::string code;
  for (std::uint32_t n = 0; n < 100000; ++n) {
    key[0] = static_cast<std::uint8_t>(n);
    key[1] = static_cast<std::uint8_t>(n >> 8);
    key[2] = static_cast<std::uint8_t>(n >> 16);
    code = confirmation_code(key);
    if (code.starts_with("00")) break;
  }
  ASSERT_TRUE(code.starts_with("00")) << "no key with a small code found";
  EXPECT_EQ(code.size(), 4u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace qx
