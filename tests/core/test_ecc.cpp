/*
 * Checks elliptic-curve keys, signatures and ECIES envelopes against fixed vectors, against bare
 * libsecp256k1 calls and against each other. Small helpers turn text, scalars and indices into
 * byte strings. These then travel one route: scalar to private key, key to signature, signature
 * through compact, DER or 65-byte form, and back to numbers or a recovered key. Refusals are
 * mostly compared by exact message through error_text, so exception wording is part of what is
 * pinned here. Signing must be deterministic, because one call's output often serves as the
 * expected value of another. The tests keep no mutable data of their own in common, so their order
 * does not matter.
 */
#include "core/ecc.h"

#include <gtest/gtest.h>

#include <secp256k1.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/crypto.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;

namespace {

// Copies the characters without a terminator, so UTF-8 text keeps its raw bytes and "" gives an
// empty vector.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }


// The group order n: valid secrets lie in 1 to n - 1, and scalars that differ by a multiple of n
// give the same point.
BigInt N() { return CURVE_ORDER(); }

// Fixed-width big-endian form: be32(1) is 31 zero bytes followed by 0x01. The value must lie in 0
// to 2^256 - 1, otherwise number_to_bytes32 throws. n itself fits, which lets tests build secrets
// that are well-sized but out of range.
Bytes be32(const BigInt& v) { return number_to_bytes32(v); }

// A reproducible 32-byte digest per index: hash_of(7) is the SHA-256 of the text "hash 7". Tests
// that need particular properties, such as a high r, depend on these inputs staying the same.
Bytes hash_of(int i) { return sha256(std::string_view("hash " + std::to_string(i))); }

// Bare hex coordinates of the generator, with no encoding prefix; tests add 02, 03 or 04
// themselves. The y value ends in b8 and is even, so compressed G starts with 02 and its negation
// with 03.
const char* kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Signatures over BIP143 sighashes: private key, public key, sighash and
// the DER signature (sighash byte removed).
struct SigVector {
  const char* priv;
  const char* pub;
  const char* sighash;
  // Either 70 bytes (starts 3044) or 71 bytes (starts 3045). The length tells whether r needed a
  // leading zero byte, and PublishedSignatures picks its expectation from it.
  const char* der;
};
// Both lengths of DER signature occur, so both branches in PublishedSignatures run. A 70-byte
// entry added here must come from the library's default deterministic nonce with a low s, or the
// byte-for-byte comparison fails even though the signature is valid.
const SigVector kBip143Sigs[] = {
    {"619c335025c7f4012e556c2a58b2506e30b8511b53ade95ea316fd8c3286feb9",
     "025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee6357",
     "c37af31116d1b27caf68aae9e3ac82f1477929014d5b917657d0eb49478cb670",
     "304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d5447a12fb1366d7f01cc44a0220573a954c4518331561406f90300e8f3358f5"
     "1928d43c212a8caed02de67eebee"},
    {"eb696a065ef48a2192da5b28b694f87544b30fae8327c4510137a922f32c6dcf",
     "03ad1d8e89212f0b92c74d23bb710c00662ad1470198ac48c43f7d6f93a2a26873",
     "64f3b0f4dd2bb3aa1ce8566d220cc74dda9df97d8490cc81d89d735c92e59fb6",
     "3044022047ac8e878352d3ebbde1c94ce3a10d057c24175747116f8288e5d794d12d482f0220217f36a485cae903c713331d877c1f6467"
     "7e3622ad4010726870540656fe9dcb"},
    {"8e02b539b1500aa7c81cf3fed177448a546f19d2be416c0c61ff28e577d8d0cd",
     "026dccc749adc2a9d0d89497ac511f760f45c47dc5ed9cf352a58ac706453880ae",
     "82dde6e4f1e94d02c2b7ad03d2115d691f48d064e9d52f58194a6637e4194391",
     "3044022027dc95ad6b740fe5129e7e62a75dd00f291a2aeb1200b84b09d9e3789406b6c002201a9ecd315dd6a0e632ab20bbb98948bc0c"
     "6fb204f2c286963bb48517a7058e27"},
    {"86bf2ed75935a0cbef03b89d72034bb4c189d381037a5ac121a70016db8896ec",
     "0255a9626aebf5e29c0e6538428ba0d1dcf6ca98ffdf086aa8ced5e0d0215ea465",
     "fef7bd749cce710c5c052bd796df1af0d935e59cea63736268bcbe2d2134fc47",
     "304402200de66acf4527789bfda55fc5459e214fa6083f936b430a762c629656216805ac0220396f550692cd347171cbc1ef1f51e15282"
     "e837bb2b30860dc77c8f78bc8501e5"},
    {"f52b3484edd96598e02a9c89c4492e9c1e2031f471c49fd721fe68b3ce37780d",
     "0392972e2eb617b2388771abe27235fd5ac44af8e61693261550447a4c3e39da98",
     "e9071e75e25b8a1e298a72f0d2e9f4f95a0f5cdf86a533cda597eb402ed13b3a",
     "3045022100f6a10b8604e6dc910194b79ccfc93e1bc0ec7c03453caaa8987f7d6c3413566002206216229ede9b4d6ec2d325be245c5b"
     "508ff0339bf1794078e20bfe0babc7ffe6"},
    {"f52b3484edd96598e02a9c89c4492e9c1e2031f471c49fd721fe68b3ce37780d",
     "0392972e2eb617b2388771abe27235fd5ac44af8e61693261550447a4c3e39da98",
     "cd72f1f1a433ee9df816857fad88d8ebd97e09a75cd481583eb841c330275e54",
     "30440220032521802a76ad7bf74d0e2c218b72cf0cbc867066e2e53db905ba37f130397e02207709e2188ed7f08f4c952d9d13986da5"
     "04502b8c3be59617e043552f506c46ff"},
    {"730fff80e1413068a05b57d6a58261f07551163369787f349438ea38ca80fac6",
     "0307b8ae49ac90a048e9b53357a2354b3334e9c8bee813ecb98e99a7e07e8c3ba3",
     "185c0be5263dce5b4bb50a047973c1b6272bfbd0103a89444597dc40b248ee7c",
     "304402206ac44d672dac41f9b00e28f4df20c52eeb087207e8d758d76d92c6fab3b73e2b0220367750dbbe19290069cba53d096f4453"
     "0e4f98acaa594810388cf7409a1870ce"},
    {"11fa3d25a17cbc22b29c44a484ba552b5a53149d106d3d853e22fdd05a2d8bb3",
     "03b28f0c28bfab54554ae8c658ac5c3e0ce6e79ad336331f78c428dd43eea8449b",
     "e9733bc60ea13c95c6527066bb975a2ff29a925e80aa14c213f686cbae5d2f36",
     "3044022068c7946a43232757cbdf9176f009a928e1cd9a1a8c212f15c1e11ac9f2925d9002205b75f937ff2f9f3c1246e547e54f62e0"
     "27f64eefa2695578cc6432cdabce2715"},
    {"77bf4141a87d55bdd7f3cd0bdccf6e9e642935fec45f2f30047be7b799120661",
     "034b8113d703413d57761b8b9781957b8c0ac1dfe69f492580ca4195f50376ba4a",
     "1e1f1c303dc025bd664acb72e583e933fae4cff9148bf78c157d1e8f78530aea",
     "3044022059ebf56d98010a932cf8ecfec54c48e6139ed6adb0728c09cbe1e4fa0915302e022007cd986c8fa870ff5d2b3a89139c9fe7"
     "e499259875357e20fcbb15571c767954"},
    {"14af36970f5025ea3e8b5542c0f8ebe7763e674838d08808896b63c3351ffe49",
     "033400f6afecb833092a9a21cfdf1ed1376e58c5d1f47de74683123987e967a8f4",
     "2a67f03e63a6a422125878b40b82da593be8d4efaafe88ee528af6e5a9955c6e",
     "3045022100fbefd94bd0a488d50b79102b5dad4ab6ced30c4069f1eaa69a4b5a763414067e02203156c6a5c9cf88f91265f5a942e962"
     "13afae16d83321c8b31bb342142a14d163"},
    {"fe9a95c19eef81dde2b95c1284ef39be497d128e2aa46916fb02d552485e0323",
     "03a6d48b1131e94ba04d9737d61acdaa1322008af9602b3b14862c07a1789aac16",
     "781ba15f3779d5542ce8ecb5c18716733a5ee42a6f51488ec96154934e2c890a",
     "3045022100a5263ea0553ba89221984bd7f0b13613db16e7a70c549a86de0cc0444141a407022005c360ef0ae5a5d4f9f2f87a56c154"
     "6cc8268cab08c73501d6b3be2e1e1a8a08"},
    {"428a7aee9f0c2af0cd19af3cf1c78149951ea528726989b2e83e4778d2c3f890",
     "02d8b661b0b3302ee2f162b09e07a55ad5dfbe673a9f01d9f0c19617681024306b",
     "511e8e52ed574121fc1b654970395502128263f62662e076dc6baf05c2e6a99b",
     "30440220525406a1482936d5a21888260dc165497a90a15669636d8edca6b9fe490d309c022032af0c646a34a44d1f4576bf6a4a74b6"
     "7940f8faa84c7df9abe12a01a11e2b47"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Points

TEST(EccPoint, GeneratorAndKnownMultiples) {
  struct Case {
    int k;
    const char* compressed;
    const char* x;
    const char* y;
  };
  // All three y values are even, hence the 02 prefix throughout; the odd case is covered by -G in
  // ArithmeticRelations.
  const Case cases[] = {
      {1, "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", kGx, kGy},
      {2, "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",
       "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",
       "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a"},
      {3, "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
       "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9",
       "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672"},
  };
  for (const auto& c : cases) {
    const ECPrivkey priv = ECPrivkey::from_secret_scalar(c.k);
    EXPECT_EQ(priv.get_public_key_hex(true), c.compressed) << c.k;
    EXPECT_EQ(priv.get_public_key_hex(false), std::string("04") + c.x + c.y) << c.k;
    EXPECT_EQ(priv.x(), string_to_number(bfh(c.x))) << c.k;
    EXPECT_EQ(priv.y(), string_to_number(bfh(c.y))) << c.k;
    // A private key compares equal to the public point it stands for, so the product can be
    // checked against it directly. Both operand orders of the multiplication are covered.
    EXPECT_EQ(GENERATOR() * c.k, priv) << c.k;
    EXPECT_EQ(BigInt(c.k) * GENERATOR(), priv) << c.k;
  }
  EXPECT_EQ(ECPrivkey(be32(1)), GENERATOR());
  EXPECT_EQ(GENERATOR().get_public_key_hex(), std::string("02") + kGx);
  // Asserted, not merely expected, because the next lines dereference the optional.
  ASSERT_TRUE(GENERATOR().point().has_value());
  EXPECT_EQ(GENERATOR().point()->first, string_to_number(bfh(kGx)));
  EXPECT_EQ(GENERATOR().point()->second, string_to_number(bfh(kGy)));
  EXPECT_EQ(ECPubkey::order(), BigInt("0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
}

TEST(EccPoint, ArithmeticRelations) {
  const ECPubkey& G = GENERATOR();
  const ECPubkey& inf = POINT_AT_INFINITY();
  EXPECT_EQ(G + G, G * 2);
  EXPECT_EQ(G + G + G, G * 3);
  // Distributivity: 5G + 7G must equal (5 + 7)G, which ties point addition to scalar
  // multiplication.
  EXPECT_EQ(G * 5 + G * 7, G * 12);
  // (n-1)G = -G: same x, other y; adding G gives infinity.
  const ECPubkey minus_g = G * (N() - 1);
  EXPECT_EQ(minus_g, -G);
  EXPECT_EQ(minus_g.x(), G.x());
  EXPECT_NE(minus_g, G);
  // Negation replaces y by p - y. Since p is odd, the parity flips, so the even y of G becomes odd
  // and the prefix changes from 02 to 03 while x stays.
  EXPECT_EQ(minus_g.get_public_key_hex(), std::string("03") + kGx);
  EXPECT_TRUE((minus_g + G).is_at_infinity());
  // 7 + (n - 7) = n, which is 0 modulo n. This reaches infinity through the addition of two
  // opposite points, not through a zero scalar.
  EXPECT_TRUE((G * 7 + G * (N() - 7)).is_at_infinity());
  // Scalars are reduced modulo n, negative ones included.
  EXPECT_TRUE((G * N()).is_at_infinity());
  EXPECT_TRUE((G * 0).is_at_infinity());
  EXPECT_TRUE((G * (N() * 3)).is_at_infinity());
  EXPECT_EQ(G * (N() + 1), G);
  EXPECT_EQ(G * -1, minus_g);
  // -n - 2 leaves a remainder of -2 when division truncates toward zero, so a plain remainder is
  // not enough. It has to be lifted to n - 2 before it can be used as a scalar.
  EXPECT_EQ(G * (-N() - 2), G * (N() - 2));
  // Infinity rules.
  EXPECT_TRUE((inf * 5).is_at_infinity());
  EXPECT_EQ(inf + G, G);
  EXPECT_EQ(G + inf, G);
  EXPECT_TRUE((inf + inf).is_at_infinity());
  EXPECT_TRUE((-inf).is_at_infinity());
  // A product of a key by a large scalar matches the key of the product secret.
  const BigInt k("0x1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988");
  const ECPrivkey a = ECPrivkey::from_secret_scalar(12345);
  // The product k * 12345 is wider than 256 bits and is reduced here first, because
  // from_secret_scalar refuses n and above, whereas point multiplication reduces by itself.
  EXPECT_EQ(a * k, ECPrivkey::from_secret_scalar((k * 12345) % N()));
}

TEST(EccPoint, InfinityHasNoEncoding) {
  const ECPubkey inf;
  EXPECT_TRUE(inf.is_at_infinity());
  EXPECT_FALSE(inf.point().has_value());
  // Coordinates of infinity read as 0 without an exception, so code that uses them must ask
  // is_at_infinity first. Encoding, by contrast, throws.
  EXPECT_EQ(inf.x(), 0);
  EXPECT_EQ(inf.y(), 0);
  EXPECT_EQ(inf, POINT_AT_INFINITY());
  EXPECT_EQ(error_text<ValueError>([&] { inf.get_public_key_bytes(true); }), "point is at infinity");
  EXPECT_EQ(error_text<ValueError>([&] { inf.get_public_key_hex(false); }), "point is at infinity");
  EXPECT_FALSE(GENERATOR().is_at_infinity());
}

TEST(EccPoint, OrderingEqualityAndHash) {
  const ECPubkey& G = GENERATOR();
  const ECPubkey inf;
  const ECPubkey g2 = G * 2, g3 = G * 3, mg = -G;
  // x(G) = 79be.. < x(2G) = c604.. < x(3G) = f930..
  std::vector<ECPubkey> keys = {g3, G, inf, g2};
  // Sorting goes by x alone, with infinity placed first. The input has no two keys with the same
  // x, so the resulting order is fully determined.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<ECPubkey>{inf, G, g2, g3}));
  EXPECT_TRUE(inf < G);
  EXPECT_FALSE(G < inf);
  EXPECT_TRUE(G < g2 && G <= g2 && g2 > G && g2 >= G);
  EXPECT_FALSE(g2 < G || g2 <= G || G > g2 || G >= g2);
  // G and -G share x: neither orders before the other, yet they differ.
  EXPECT_FALSE(G < mg);
  EXPECT_FALSE(mg < G);
  EXPECT_TRUE(G != mg);
  // Less-or-equal needs either a smaller x or full equality, and G and -G have neither. Ordered
  // containers keyed on less-than would treat the two as one key, while the unordered set below
  // tells them apart.
  EXPECT_FALSE(G <= mg);
  // Greater-than is "neither less nor equal".
  EXPECT_TRUE(G > mg);
  EXPECT_TRUE(mg > G);
  EXPECT_TRUE(G >= mg);
  EXPECT_TRUE(G <= ECPubkey(G.get_public_key_bytes(false)));
  // Equality by value, whatever encoding a key was parsed from.
  EXPECT_EQ(ECPubkey(G.get_public_key_bytes(true)), ECPubkey(G.get_public_key_bytes(false)));
  // Five entries collapse to three: the two G values merge although one was parsed from 65 bytes,
  // the two infinities merge, and -G stays separate. This needs a hash that agrees with equality
  // and does not depend on the source encoding.
  std::unordered_set<ECPubkey> set = {G, ECPubkey(G.get_public_key_bytes(false)), mg, inf, ECPubkey()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(ECPubkey(bfh(std::string("02") + kGx))), 1u);
}

TEST(EccPoint, ParsingRefusals) {
  const Bytes g_c = GENERATOR().get_public_key_bytes(true);
  const Bytes g_u = GENERATOR().get_public_key_bytes(false);
  // libsecp256k1 itself parses hybrid keys whose prefix matches the parity of y, as this one does,
  // so the refusal has to come from the layer above it.
  Bytes hybrid = g_u;
  hybrid[0] = 0x06;  // hybrid form, y even
  Bytes off_curve = g_u;
  // Byte 64 is the last byte of y. For a given x only y and p - y lie on the curve, so changing
  // the lowest bit of y leaves it.
  off_curve[64] ^= 1;
  Bytes wrong_prefix_c = g_c;
  // The prefix and the length have to agree: 04 announces 65 bytes, while 02 and 03 announce 33.
  // The two wrong_prefix values break this in opposite directions.
  wrong_prefix_c[0] = 0x04;
  Bytes wrong_prefix_u = g_u;
  wrong_prefix_u[0] = 0x02;
  // This x is 2^256 - 1, above the field prime, so it is not a valid coordinate even though the
  // length and prefix are right.
  const Bytes x_too_big = bfh("02ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  Bytes truncated(g_c.begin(), g_c.end() - 1);
  Bytes extended = g_c;
  extended.push_back(0);
  const std::vector<Bytes> bad = {Bytes{},         Bytes{0x02},    truncated, extended,  hybrid,
                                  off_curve,       wrong_prefix_c, wrong_prefix_u, x_too_big,
                                  Bytes(33, 0x00), Bytes(65, 0x00)};
  for (const auto& b : bad) {
    // is_pubkey_bytes answers without throwing and must agree with the constructor, so each bad
    // input goes through both.
    EXPECT_FALSE(ECPubkey::is_pubkey_bytes(b)) << bh2u(b);
    EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPubkey p(b); }),
              "public key could not be parsed or is invalid")
        << bh2u(b);
  }
  EXPECT_TRUE(ECPubkey::is_pubkey_bytes(g_c));
  EXPECT_TRUE(ECPubkey::is_pubkey_bytes(g_u));
  // The point error is its own kind, not a general value error.
  try {
    ECPubkey p(truncated);
    // Reached only if the constructor accepted the truncated key; without it a missing exception
    // would pass unnoticed.
    FAIL();
  } catch (const InvalidECPointException& e) {
    EXPECT_STREQ(e.kind(), "InvalidECPointException");
  }
}

TEST(EccPoint, FromXAndY) {
  const BigInt gx = string_to_number(bfh(kGx)), gy = string_to_number(bfh(kGy));
  EXPECT_EQ(ECPubkey::from_x_and_y(gx, gy), GENERATOR());
  // gy + 1 and 0 fit in 32 bytes but are off the curve for this x. 2^256 and -1 cannot be encoded
  // at all, yet they must surface as the same point error, not as the ValueError that
  // number_to_bytes32 raises for such numbers.
  const BigInt bad_y[] = {gy + 1, BigInt(0), BigInt(1) << 256, BigInt(-1)};
  for (const auto& y : bad_y) {
    EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPubkey::from_x_and_y(gx, y); }),
              "public key could not be parsed or is invalid");
  }
}

TEST(EccPoint, LibraryPubkeyRoundTrip) {
  const ECPubkey k = GENERATOR() * 99;
  // The library's 64-byte form is opaque and not a portable encoding, so the test only feeds back
  // what library_pubkey returned and does not look at its bytes.
  EXPECT_EQ(ECPubkey::from_library_pubkey(k.library_pubkey()), k);
  // A zero-filled block holds no point. It has to end in an exception that the caller can catch.
  EXPECT_THROW(ECPubkey::from_library_pubkey(std::array<std::uint8_t, 64>{}), InvalidECPointException);
}

// ---------------------------------------------------------------------------
// Private keys

TEST(EccPrivkey, SecretRange) {
  struct Case {
    BigInt v;
    bool ok;
  };
  // The boundaries of the valid range 1 to n - 1, each with its neighbour outside, plus a negative
  // value and one that needs 257 bits.
  const Case cases[] = {
      {BigInt(0), false}, {BigInt(1), true},       {N() - 1, true},
      {N(), false},       {N() + 1, false},        {BigInt(-1), false},
      {BigInt(1) << 256, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_secret_within_curve_range(c.v), c.ok) << c.v;
    if (c.ok) {
      EXPECT_EQ(ECPrivkey::from_secret_scalar(c.v).secret_scalar(), c.v);
      // The byte forms are tried only for valid values, because be32 would throw for -1 and 2^256
      // before the range check was reached. The zero and n cases in bytes follow after the loop.
      EXPECT_TRUE(is_secret_within_curve_range(be32(c.v)));
      EXPECT_EQ(ECPrivkey(be32(c.v)).secret_scalar(), c.v);
    } else {
      EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPrivkey::from_secret_scalar(c.v); }),
                "Invalid secret scalar (not within curve order)")
          << c.v;
    }
  }
  EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPrivkey k(Bytes(32, 0)); }),
            "Invalid secret scalar (not within curve order)");
  EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPrivkey k(be32(N())); }),
            "Invalid secret scalar (not within curve order)");
  // Empty input reads as the number 0 and is therefore out of range, with no exception.
  EXPECT_FALSE(is_secret_within_curve_range(Bytes{}));
  EXPECT_FALSE(is_secret_within_curve_range(be32(N())));
  // The range check reads bytes of whatever length as a number, so one byte is enough here. The
  // ECPrivkey constructor is stricter and demands exactly 32.
  EXPECT_TRUE(is_secret_within_curve_range(Bytes{0x05}));
  EXPECT_EQ(ECPrivkey::from_secret_scalar(N() - 1), -GENERATOR());
}

TEST(EccPrivkey, WrongSecretSizes) {
  // The actual length is part of the message. The fill byte is non-zero, so the non-empty inputs
  // cannot be refused for being a zero scalar.
  for (std::size_t n : {0u, 1u, 31u, 33u, 64u}) {
    EXPECT_EQ(error_text<ValueError>([&] { ECPrivkey k(Bytes(n, 0x01)); }),
              "unexpected size for secret. should be 32 bytes, not " + std::to_string(n));
  }
}

TEST(EccPrivkey, ArbitrarySizeSecrets) {
  struct Case {
    Bytes secret;
    // Doubles as the marker for refusal, which works because a valid secret cannot be 0.
    BigInt expected;  // 0: refused
  };
  // n lies just below 2^256, so 2n takes 257 bits and fills exactly 33 bytes. The export writes
  // the most significant byte first, and the buffer size must match because there is no slack to
  // shift the number.
  Bytes two_n(33);
  boost::multiprecision::export_bits(N() * 2, two_n.begin(), 8, true);
  // Secrets are reduced modulo n instead of refused: n + 1 becomes 1, and the 40-byte value wraps
  // many times. Refusal is left for results of zero, which n, 2n, empty input and plain zero bytes
  // all give.
  const Case cases[] = {
      {Bytes{0x05}, BigInt(5)},
      {be32(N() + 1), BigInt(1)},
      {Bytes(40, 0xff), string_to_number(Bytes(40, 0xff)) % N()},
      {be32(N()), BigInt(0)},
      {two_n, BigInt(0)},
      {Bytes{}, BigInt(0)},
      {Bytes(5, 0), BigInt(0)},
  };
  for (const auto& c : cases) {
    if (c.expected == 0) {
      EXPECT_EQ(error_text<ValueError>([&] { ECPrivkey::from_arbitrary_size_secret(c.secret); }),
                "invalid EC private key scalar: zero")
          << bh2u(c.secret);
      EXPECT_EQ(error_text<ValueError>([&] { ECPrivkey::normalize_secret_bytes(c.secret); }),
                "invalid EC private key scalar: zero");
    } else {
      // Normalising also restores the fixed width, so the single byte 05 comes back as 31 zero
      // bytes and 05.
      EXPECT_EQ(ECPrivkey::normalize_secret_bytes(c.secret), be32(c.expected)) << bh2u(c.secret);
      EXPECT_EQ(ECPrivkey::from_arbitrary_size_secret(c.secret).secret_scalar(), c.expected);
    }
  }
}

TEST(EccPrivkey, RandomKeysAndSecretBytes) {
  const ECPrivkey a = ECPrivkey::generate_random_key();
  const ECPrivkey b = ECPrivkey::generate_random_key();
  // The keys are drawn from nearly 2^256 scalars, so two equal results point to a broken random
  // source and not to chance.
  EXPECT_NE(a.get_secret_bytes(), b.get_secret_bytes());
  EXPECT_TRUE(is_secret_within_curve_range(a.secret_scalar()));
  EXPECT_EQ(a.get_secret_bytes().size(), 32u);
  EXPECT_EQ(ECPrivkey(a.get_secret_bytes()), a);
  EXPECT_EQ(string_to_number(a.get_secret_bytes()), a.secret_scalar());
  EXPECT_EQ(GENERATOR() * a.secret_scalar(), a);
}

TEST(EccPrivkey, StringToNumber) {
  EXPECT_EQ(string_to_number(Bytes{}), 0);
  EXPECT_EQ(string_to_number(Bytes{0x01, 0x00}), 256);
  // Leading zeros do not change the value: 00 00 ff is 255. That is why shorter and padded forms
  // of a secret can mean the same number.
  EXPECT_EQ(string_to_number(Bytes{0x00, 0x00, 0xff}), 255);
  EXPECT_EQ(string_to_number(Bytes(32, 0xff)), (BigInt(1) << 256) - 1);
  EXPECT_EQ(number_to_bytes32(256), bfh("0000000000000000000000000000000000000000000000000000000000000100"));
  // 2^256 is one more than the largest value that fits, which the 32 bytes of 0xff above
  // represent. It must throw and not wrap to zero.
  EXPECT_THROW(number_to_bytes32(BigInt(1) << 256), ValueError);
  EXPECT_THROW(number_to_bytes32(-1), ValueError);
}

// ---------------------------------------------------------------------------
// ECDSA

TEST(EccSign, PublishedSignatures) {
  for (const auto& v : kBip143Sigs) {
    const ECPrivkey priv(bfh(v.priv));
    // Ties the two key columns of the table together first, so a later mismatch can be put down to
    // signing and not to a wrong key.
    EXPECT_EQ(priv.get_public_key_hex(), v.pub) << v.priv;
    const Bytes hash = bfh(v.sighash);
    const Bytes der = bfh(v.der);
    const Bytes sig64 = sig_string_from_der_sig(der);
    // The published signature verifies, through every entry point.
    EXPECT_NO_THROW(priv.verify_message_hash(sig64, hash)) << v.priv;
    EXPECT_TRUE(verify_signature(bfh(v.pub), sig64, hash)) << v.priv;
    const Bytes ours = priv.sign_transaction(hash);
    // 70 bytes is 2 for the sequence header plus twice 2 + 32 for r and s. A DER integer whose top
    // bit is set gains a zero byte in front, so this bound holds once both r and s stay below
    // 2^255.
    EXPECT_LE(ours.size(), 70u);
    EXPECT_NO_THROW(priv.verify_message_hash(sig_string_from_der_sig(ours), hash));
    if (der.size() <= 70) {
      // r below 2^255 at the first attempt: the deterministic nonce alone
      // gives the same signature.
      EXPECT_EQ(bh2u(ours), v.der) << v.priv;
    } else {
      // A 33-byte r was ground away.
      EXPECT_NE(bh2u(ours), v.der) << v.priv;
    }
  }
}

// The nonce follows from the secret and the hash, so the same pair repeats the same bytes, and
// changing either one changes the signature. The last check shows that the DER form carries the
// same r and s as the compact one.
TEST(EccSign, DeterministicAndDistinct) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0x454eee82f41700e7"));
  const Bytes h1 = hash_of(1), h2 = hash_of(2);
  const Bytes s1 = priv.sign(h1);
  EXPECT_EQ(s1.size(), 64u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(priv.sign(h1), s1);
  EXPECT_NE(priv.sign(h2), s1);
  EXPECT_NE(ECPrivkey::from_secret_scalar(BigInt("0xb4c3d65112765cd8")).sign(h1), s1);
  EXPECT_EQ(sig_string_from_der_sig(priv.sign_transaction(h1)), s1);
}

TEST(EccSign, LowRAndLowSOverManyHashes) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0x123456789abcdef"));
  // n is odd, so integer division gives (n - 1) / 2, the largest s that counts as low. For each s
  // above it, n - s lies at or below it.
  const BigInt half_n = N() / 2;
  const BigInt two_255 = BigInt(1) << 255;
  for (int i = 0; i < 200; ++i) {
    const Bytes h = hash_of(i);
    const Bytes der = priv.sign_transaction(h);
    EXPECT_LE(der.size(), 70u) << i;
    // Reading DER back also turns a high s into a low one, so the bound on s checked here says
    // little about what was written. The raw halves of the compact signature further down are
    // needed for that.
    const auto [r, s] = get_r_and_s_from_der_sig(der);
    EXPECT_LT(r, two_255) << i;
    EXPECT_LE(s, half_n) << i;
    const Bytes sig = priv.sign(h);
    // The compact form is r in the first 32 bytes and s in the last 32, each big-endian, read here
    // without any conversion function in between.
    EXPECT_LT(string_to_number(ByteSpan(sig).subspan(0, 32)), two_255);
    EXPECT_LE(string_to_number(ByteSpan(sig).subspan(32)), half_n);
  }
}

TEST(EccSign, GrindUsesLittleEndianCounter) {
  // Re-make the grind with bare library calls for hashes whose first
  // signature has r >= 2^255: the extra entropy is a 32-byte little-endian
  // counter starting at 1.
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(777);
  const Bytes secret = priv.get_secret_bytes();
  const secp256k1_context* ctx = ecc_context();
  int ground = 0;
  for (int i = 0; i < 40; ++i) {
    const Bytes h = hash_of(1000 + i);
    secp256k1_ecdsa_signature sig;
    std::uint8_t compact[64];
    // A null nonce function selects the library's default RFC 6979 derivation, and the null after
    // it means no extra entropy. The first attempt must be made this way, or signatures that need
    // no grinding would differ from those of other deterministic signers.
    ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, h.data(), secret.data(), nullptr, nullptr), 1);
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
    std::uint8_t counter[32] = {};
    unsigned n = 0;
    // Counts hashes, not retries, so it stands outside the loop. The tested bit is the top bit of
    // r, which is set exactly when r is 2^255 or more.
    if (compact[0] & 0x80) ++ground;
    while (compact[0] & 0x80) {
      ++n;
      // Little-endian in a zero-filled 32-byte block: n = 1 gives 01 00 and then zeros, n = 256
      // would give 00 01. Two bytes are ample, since about half of the attempts succeed.
      counter[0] = static_cast<std::uint8_t>(n);
      counter[1] = static_cast<std::uint8_t>(n >> 8);
      ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, h.data(), secret.data(), nullptr, counter), 1);
      secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
    }
    EXPECT_EQ(priv.sign(h), Bytes(compact, compact + 64)) << i;
  }
  // Guards against an empty test: if no hash had a high r at first, the loop would not run and the
  // counter layout would go unchecked.
  EXPECT_GT(ground, 0);  // about half of the hashes need grinding
}

TEST(EccSign, CustomSigencodeReceivesRAndS) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(4242);
  const Bytes h = hash_of(7);
  BigInt got_r, got_s;
  // The callback gets r and s as numbers after grinding, and sign hands back whatever the callback
  // returns. Encoding them as DER here must therefore reproduce sign_transaction exactly.
  const Bytes out = priv.sign(h, [&](const BigInt& r, const BigInt& s) {
    got_r = r;
    got_s = s;
    return der_sig_from_r_and_s(r, s);
  });
  EXPECT_EQ(out, priv.sign_transaction(h));
  EXPECT_EQ(get_r_and_s_from_sig_string(priv.sign(h)), std::make_pair(got_r, got_s));
}

TEST(EccSign, HashSizeErrors) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(3);
  for (std::size_t n : {0u, 31u, 33u}) {
    const Bytes h(n, 0x11);
    // The text says "to be signed", unlike the message for a wrong hash size during verification,
    // so the two are not interchangeable.
    EXPECT_EQ(error_text<ValueError>([&] { priv.sign(h); }),
              "msg_hash to be signed must be bytes, and 32 bytes exactly");
    EXPECT_EQ(error_text<ValueError>([&] { priv.sign_transaction(h); }),
              "msg_hash to be signed must be bytes, and 32 bytes exactly");
  }
}

TEST(EccVerify, HighSAcceptedAndErrors) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0xdeadbeef"));
  const Bytes h = hash_of(3);
  const Bytes sig = priv.sign(h);
  const auto [r, s] = get_r_and_s_from_sig_string(sig);
  // Keeps r and replaces s by n - s. This pair satisfies the same signature equation, but
  // libsecp256k1 verifies only low s, so the signature has to be normalised before it reaches the
  // library.
  Bytes high(sig.begin(), sig.begin() + 32);
  const Bytes high_s_bytes = be32(N() - s);
  high.insert(high.end(), high_s_bytes.begin(), high_s_bytes.end());
  ASSERT_EQ(Bytes(high.begin(), high.begin() + 32), Bytes(sig.begin(), sig.begin() + 32));
  EXPECT_NO_THROW(priv.verify_message_hash(high, h));
  EXPECT_TRUE(verify_signature(priv.get_public_key_bytes(false), high, h));
  // Conversions bring it back to low s.
  EXPECT_EQ(sig_string_from_r_and_s(r, N() - s), sig);
  EXPECT_EQ(get_r_and_s_from_sig_string(high).second, s);
  EXPECT_EQ(der_sig_from_sig_string(high), der_sig_from_sig_string(sig));

  Bytes flipped = sig;
  // Byte 10 lies in the r half. The result still has the right size, so it gets past the length
  // check and fails only in verification.
  flipped[10] ^= 0x01;
  const Bytes other_hash = hash_of(4);
  struct Case {
    Bytes sig;
    Bytes hash;
    std::string text;
  };
  // The size checks name what is wrong, while anything of the right size that does not parse or
  // match ends in the same "Bad signature".
  const Case cases[] = {
      {Bytes(sig.begin(), sig.end() - 1), h, "wrong encoding used for signature? len=63 (should be 64)"},
      {Bytes{}, h, "wrong encoding used for signature? len=0 (should be 64)"},
      {sig, Bytes(31, 0), "msg_hash must be bytes, and 32 bytes exactly"},
      {sig, other_hash, "Bad signature"},
      {flipped, h, "Bad signature"},
      {Bytes(64, 0xff), h, "Bad signature"},  // r, s >= n do not parse
      {Bytes(64, 0x00), h, "Bad signature"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<ValueError>([&] { priv.verify_message_hash(c.sig, c.hash); }), c.text) << bh2u(c.sig);
    // verify_signature reports each of these failures as false where verify_message_hash throws,
    // so its callers need no exception handling for malformed signatures or hashes.
    EXPECT_FALSE(verify_signature(priv.get_public_key_bytes(), c.sig, c.hash));
  }
  // Whether or not these 33 bytes happen to name a curve point, the answer has to be false,
  // without an exception.
  EXPECT_FALSE(verify_signature(Bytes(33, 0x02), sig, h));
  EXPECT_FALSE(verify_signature((GENERATOR() * 5).get_public_key_bytes(), sig, h));
  EXPECT_EQ(error_text<ValueError>([&] { ECPubkey().verify_message_hash(sig, h); }), "point is at infinity");
}

// ---------------------------------------------------------------------------
// Signature conversions

TEST(EccConversions, RoundTrips) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0xabcdef0123"));
  for (int i = 0; i < 20; ++i) {
    const Bytes h = hash_of(50 + i);
    const Bytes sig = priv.sign(h);
    const Bytes der = der_sig_from_sig_string(sig);
    // Closes the circle from both ends: converting the compact form must give the bytes that
    // signing straight to DER gives, and each conversion is then undone by its inverse.
    EXPECT_EQ(der, priv.sign_transaction(h));
    EXPECT_EQ(sig_string_from_der_sig(der), sig);
    const auto rs = get_r_and_s_from_der_sig(der);
    EXPECT_EQ(rs, get_r_and_s_from_sig_string(sig));
    EXPECT_EQ(der_sig_from_r_and_s(rs.first, rs.second), der);
    EXPECT_EQ(sig_string_from_r_and_s(rs.first, rs.second), sig);
  }
  // Small values: minimal DER integers.
  EXPECT_EQ(bh2u(der_sig_from_r_and_s(1, 2)), "3006020101020102");
  // 0x80 has its top bit set and would read as negative, so DER puts 00 in front. r becomes 02 02
  // 00 80 and the body grows from 6 to 7 bytes.
  EXPECT_EQ(bh2u(der_sig_from_r_and_s(0x80, 1)), "300702020080020101");
  EXPECT_EQ(get_r_and_s_from_der_sig(bfh("3006020101020102")), std::make_pair(BigInt(1), BigInt(2)));
  // A high s is normalised by every conversion.
  EXPECT_EQ(get_r_and_s_from_der_sig(der_sig_from_r_and_s(1, N() - 2)), std::make_pair(BigInt(1), BigInt(2)));
  EXPECT_EQ(der_sig_from_r_and_s(1, N() - 2), bfh("3006020101020102"));
}

TEST(EccConversions, Refusals) {
  const char* bad_der[] = {
      "",
      "30",
      "3006020101020102ff",  // trailing byte
      "3106020101020102",    // not a sequence
      "300702020001020102",  // r with a needless leading zero
      "3007020101020102",    // length beyond the data
      "30060201010201",      // truncated
      "3006020101030102",    // wrong tag
  };
  for (const char* hex : bad_der) {
    const Bytes der = bfh(hex);
    // Both DER readers run on each input so that they cannot drift apart in what they accept.
    EXPECT_EQ(error_text<ValueError>([&] { sig_string_from_der_sig(der); }), "Bad signature") << hex;
    EXPECT_EQ(error_text<ValueError>([&] { get_r_and_s_from_der_sig(der); }), "Bad signature") << hex;
  }
  // Well-formed DER with an integer out of range (negative, or n and above)
  // parses with that integer set to zero, so it never verifies.
  struct RangeCase {
    std::string der_hex;
    // The other integer, which has to come through unchanged while the out-of-range one becomes 0.
    BigInt s;
  };
  // In the first case r is the single byte 81, whose top bit makes it negative in DER. In the
  // second, r is n behind a zero byte: 2 + 33 bytes for r and 3 for s give the body length 38,
  // which is 0x26.
  const RangeCase range_cases[] = {
      {"3006020181020102", 2},
      {"3026022100" + bh2u(be32(N())) + "020101", 1},
  };
  for (const auto& c : range_cases) {
    EXPECT_EQ(get_r_and_s_from_der_sig(bfh(c.der_hex)), std::make_pair(BigInt(0), c.s)) << c.der_hex;
    // Goes through the compact form on purpose: the zero must survive that conversion and then
    // fail in verification.
    EXPECT_FALSE(verify_signature(GENERATOR().get_public_key_bytes(), sig_string_from_der_sig(bfh(c.der_hex)),
                                  hash_of(1)));
  }
  for (std::size_t n : {0u, 63u, 65u}) {
    const Bytes s(n, 0x01);
    EXPECT_EQ(error_text<ValueError>([&] { der_sig_from_sig_string(s); }),
              "sig_string must be bytes, and 64 bytes exactly");
    EXPECT_EQ(error_text<ValueError>([&] { get_r_and_s_from_sig_string(s); }),
              "sig_string must be bytes, and 64 bytes exactly");
  }
  // r or s at or above n does not parse as a compact signature.
  Bytes r_is_n = be32(N());
  const Bytes one = be32(1);
  r_is_n.insert(r_is_n.end(), one.begin(), one.end());
  // The compact readers refuse a value that the DER readers above turn into zero, so the two
  // families treat an r of n differently.
  EXPECT_EQ(error_text<ValueError>([&] { der_sig_from_sig_string(r_is_n); }), "Bad signature");
  EXPECT_EQ(error_text<ValueError>([&] { get_r_and_s_from_sig_string(r_is_n); }), "Bad signature");
  EXPECT_EQ(error_text<ValueError>([&] { der_sig_from_r_and_s(N(), 1); }), "Bad signature");
  EXPECT_EQ(error_text<ValueError>([&] { sig_string_from_r_and_s(1, N()); }), "Bad signature");
  // 2^256 and -1 do not fit in 32 bytes, yet the caller must see "Bad signature", not the error of
  // the number conversion.
  EXPECT_EQ(error_text<ValueError>([&] { sig_string_from_r_and_s(BigInt(1) << 256, 1); }), "Bad signature");
  EXPECT_EQ(error_text<ValueError>([&] { der_sig_from_r_and_s(-1, 1); }), "Bad signature");
}

// ---------------------------------------------------------------------------
// Recoverable message signatures

TEST(EccMessage, MagicPreimage) {
  // The leading byte 0x19 is 25, the length of the text after it including the newline, which
  // makes 26 bytes in all. The escape ends before the L because L is not a hex digit.
  const std::string prefix = "\x19Litecoin Signed Message:\n";
  ASSERT_EQ(prefix.size(), 26u);
  struct Case {
    std::size_t len;
    Bytes size_field;
  };
  // Lengths up to 252 take one byte. From 253 to 0xffff the marker fd and two little-endian bytes
  // follow, and beyond that fe and four bytes: 0x10000 becomes fe 00 00 01 00. The cases sit on
  // both sides of each switch.
  const Case cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {252, {0xfc}},
      {253, {0xfd, 0xfd, 0x00}},
      {254, {0xfd, 0xfe, 0x00}},
      {0xffff, {0xfd, 0xff, 0xff}},
      {0x10000, {0xfe, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes message(c.len, 'a');
    Bytes expected = B(prefix);
    expected.insert(expected.end(), c.size_field.begin(), c.size_field.end());
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(msg_magic(message), expected) << c.len;
  }
  // Spells out the whole preimage in hex once, independent of the prefix built above. It ends in
  // 0a for the newline, 02 for the length and then the two letters.
  EXPECT_EQ(bh2u(msg_magic(std::string_view("Hi"))),
            "194c697465636f696e205369676e6564204d6573736167653a0a02" + bh2u(B("Hi")));
}

TEST(EccMessage, SignAndVerifyRoundTrip) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0x5eed5eed5eed"));
  // An empty message, plain ASCII, multi-byte UTF-8 and one of 300 bytes, which is long enough to
  // need the three-byte length field.
  const std::string messages[] = {"", "Hello, world", "\xc3\xa9t\xc3\xa9", std::string(300, 'x')};
  for (const std::string& m : messages) {
    for (bool compressed : {true, false}) {
      const Bytes sig65 = priv.sign_message(m, compressed);
      ASSERT_EQ(sig65.size(), 65u);
      // The header is 27 plus the recovery id, plus 4 for a compressed key. With ids 0 to 3 this
      // gives two adjacent ranges that do not overlap.
      const int h = sig65[0];
      if (compressed) {
        EXPECT_TRUE(h >= 31 && h <= 34) << h;
      } else {
        EXPECT_TRUE(h >= 27 && h <= 30) << h;
      }
      // A view into m, not a copy; it stays valid because m outlives each use in the loop body.
      const ByteSpan msg(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
      EXPECT_NO_THROW(priv.verify_message_for_address(sig65, msg));
      const Bytes digest = sha256d(msg_magic(msg));
      const auto [key, comp] = ECPubkey::from_signature65(sig65, digest);
      EXPECT_EQ(key, priv);
      EXPECT_EQ(comp, compressed);
      // The signature part is the ordinary low-R signature over the digest.
      EXPECT_EQ(Bytes(sig65.begin() + 1, sig65.end()), priv.sign(digest));
      // Another message recovers another key.
      EXPECT_EQ(error_text<ValueError>([&] { priv.verify_message_for_address(sig65, B("other")); }),
                "Bad signature");
      // Another key does not accept it.
      EXPECT_EQ(error_text<ValueError>([&] { (GENERATOR() * 2).verify_message_for_address(sig65, msg); }),
                "Bad signature");
    }
  }
  // Byte and text forms agree.
  EXPECT_EQ(priv.sign_message(B("abc"), true), priv.sign_message(std::string_view("abc"), true));
}

TEST(EccMessage, CustomHashFunction) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(99);
  // The function replaces the entire digest step, the message prefix included, so the signed
  // digest is the plain SHA-256 of the data.
  const MessageHashFn plain_sha256 = [](ByteSpan m) { return sha256(m); };
  const Bytes data = B("lnbc data");
  const Bytes sig65 = priv.sign_message(data, true, plain_sha256);
  EXPECT_NO_THROW(priv.verify_message_for_address(sig65, data, plain_sha256));
  EXPECT_EQ(Bytes(sig65.begin() + 1, sig65.end()), priv.sign(sha256(data)));
  EXPECT_EQ(ECPubkey::from_signature65(sig65, sha256(data)).first, priv);
  // Without the custom function the check computes the prefixed double hash, a different digest,
  // so the recovered key is not the signer's. Both sides have to pass the same function.
  EXPECT_THROW(priv.verify_message_for_address(sig65, data), ValueError);
}

TEST(EccMessage, HeaderByteTable) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0x777777"));
  const Bytes digest = sha256d(msg_magic(std::string_view("header test")));
  const Bytes sig65 = priv.sign_message(std::string_view("header test"), true);
  // The low two bits hold the recovery id whichever range the header is in: 27 gives 0 & 3 = 0 and
  // 31 gives 4 & 3 = 0.
  const int recid = (sig65[0] - 27) & 3;
  const Bytes sig64(sig65.begin() + 1, sig65.end());
  // Runs from below the first valid header, 27, to above the last, 34, so both edges are crossed.
  for (int h = 20; h < 40; ++h) {
    Bytes s = sig65;
    s[0] = static_cast<std::uint8_t>(h);
    if (h < 27 || h >= 35) {
      EXPECT_EQ(error_text<ValueError>([&] { ECPubkey::from_signature65(s, digest); }), "Bad encoding") << h;
      continue;
    }
    const bool compressed = h >= 31;
    // Undoes the header arithmetic: 33 is compressed, so its id is 33 - 27 - 4 = 2.
    const int rid = h - 27 - (compressed ? 4 : 0);
    if (rid == recid) {
      const auto [key, comp] = ECPubkey::from_signature65(s, digest);
      // The compressed flag does not take part in recovery. Headers that differ only by 4 give the
      // same key and just report another flag.
      EXPECT_EQ(key, priv) << h;
      EXPECT_EQ(comp, compressed) << h;
    } else if (rid == (recid ^ 1)) {
      // The other parity of R recovers some other key.
      const auto [key, comp] = ECPubkey::from_signature65(s, digest);
      EXPECT_NE(key, priv) << h;
      EXPECT_NE(key, -priv) << h;
      EXPECT_EQ(comp, compressed) << h;
      EXPECT_THROW(priv.verify_message_for_address(s, B("header test")), ValueError);
    } else {
      // recid 2 and 3 need r + n < p: never for an ordinary signature.
      EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPubkey::from_signature65(s, digest); }),
                "failed to recover public key")
          << h;
    }
  }
  for (int r = 0; r < 4; ++r) {
    // The inverse of the decoding above, with the 64 signature bytes carried over untouched behind
    // the header.
    EXPECT_EQ(construct_sig65(sig64, r, false)[0], 27 + r);
    EXPECT_EQ(construct_sig65(sig64, r, true)[0], 31 + r);
    const Bytes built = construct_sig65(sig64, r, true);
    EXPECT_EQ(Bytes(built.begin() + 1, built.end()), sig64);
  }
}

TEST(EccMessage, RecoveryErrors) {
  const Bytes digest = hash_of(11);
  const Bytes sig64 = ECPrivkey::from_secret_scalar(5).sign(digest);
  EXPECT_EQ(error_text<ValueError>([&] { ECPubkey::from_signature65(sig64, digest); }),
            "wrong encoding used for signature? len=64 (should be 65)");
  // 31 is a valid header byte, so only the length can be the reason for this refusal.
  EXPECT_EQ(error_text<ValueError>([&] { ECPubkey::from_signature65(Bytes(66, 31), digest); }),
            "wrong encoding used for signature? len=66 (should be 65)");
  for (int recid : {-1, 4, 7}) {
    EXPECT_EQ(error_text<ValueError>([&] { ECPubkey::from_sig_string(sig64, recid, digest); }),
              "recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  }
  // All 0xff puts r and s above n, so parsing itself fails with a ValueError. All zeros, tried
  // next, does parse but yields no key, so it fails one stage later with the point error.
  EXPECT_EQ(error_text<ValueError>([&] { ECPubkey::from_sig_string(Bytes(64, 0xff), 0, digest); }),
            "failed to parse signature");
  EXPECT_EQ(error_text<InvalidECPointException>([&] { ECPubkey::from_sig_string(Bytes(64, 0x00), 0, digest); }),
            "failed to recover public key");
  EXPECT_EQ(error_text<ValueError>([&] { construct_sig65(Bytes(63, 0), 0, true); }),
            "sig_string must be bytes, and 64 bytes exactly");
  // A truncated message signature makes the signed-message check throw, not crash.
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(5);
  EXPECT_THROW(priv.verify_message_for_address(Bytes(10, 31), B("x")), ValueError);
}

// ---------------------------------------------------------------------------
// ECIES

TEST(EccEcies, RoundTripBothMagics) {
  const ECPrivkey recipient = ECPrivkey::from_secret_scalar(BigInt("0x0cc14fd1b4fafe62"));
  // Lengths of 15, 16 and 17 surround the AES block size, where padding changes; the empty message
  // gives the shortest envelope.
  const std::vector<Bytes> messages = {Bytes{}, B("a"), Bytes(15, 'b'), Bytes(16, 'c'), Bytes(17, 'd'),
                                       Bytes(1000, 'e')};
  for (const char* magic : {"BIE1", "BIE2"}) {
    for (const auto& m : messages) {
      const std::string enc = recipient.encrypt_message(m, magic);
      const Bytes raw = base64_decode(enc);
      // 4 bytes of magic, 33 of ephemeral public key, the padded ciphertext and a 32-byte MAC.
      // Padding adds 1 to 16 bytes, so a 16-byte message takes 32 and the total is 101.
      EXPECT_EQ(raw.size(), 4 + 33 + (m.size() / 16 + 1) * 16 + 32) << m.size();
      EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 4), B(magic));
      EXPECT_EQ(recipient.decrypt_message(enc, magic), m) << magic << " " << m.size();
      // The span points into a temporary vector, which lives until the end of the full expression
      // and so covers the call. Storing such a span for later would leave it dangling.
      EXPECT_EQ(recipient.decrypt_message(ByteSpan(B(enc)), magic), m);
    }
  }
  // Fresh ephemeral keys: two encryptions differ.
  EXPECT_NE(recipient.encrypt_message(B("same")), recipient.encrypt_message(B("same")));
  // Default magic.
  EXPECT_EQ(recipient.decrypt_message(recipient.encrypt_message(B("x"))), B("x"));
}

TEST(EccEcies, EnvelopeLayoutWithFixedEphemeralKey) {
  const ECPrivkey recipient = ECPrivkey::from_secret_scalar(1000003);
  const ECPrivkey ephemeral = ECPrivkey::from_secret_scalar(2000003);
  const Bytes message = B("attack at dawn");
  const std::string enc = recipient.encrypt_message(message, "BIE1", ephemeral);
  // A fixed ephemeral key removes the only random input, so the envelope becomes reproducible and
  // can be taken apart field by field.
  EXPECT_EQ(enc, recipient.encrypt_message(message, "BIE1", ephemeral));
  const Bytes raw = base64_decode(enc);
  ASSERT_EQ(raw.size(), 4u + 33 + 16 + 32);
  EXPECT_EQ(Bytes(raw.begin() + 4, raw.begin() + 37), ephemeral.get_public_key_bytes(true));
  // Shared point from the recipient's side.
  const ECPubkey shared = ephemeral * recipient.secret_scalar();
  // Both sides reach the same point because the order of the two scalars does not matter. The
  // sender uses the ephemeral secret with the recipient's point, and the recipient does the
  // reverse.
  EXPECT_EQ(shared, recipient * ephemeral.secret_scalar());
  const Bytes k = sha512(shared.get_public_key_bytes(true));
  // The 64-byte hash is cut into a 16-byte IV, a 16-byte AES key and a 32-byte MAC key. Changing
  // the split or the compressed encoding of the shared point would make existing envelopes
  // unreadable.
  const Bytes iv(k.begin(), k.begin() + 16), key_e(k.begin() + 16, k.begin() + 32), key_m(k.begin() + 32, k.end());
  EXPECT_EQ(Bytes(raw.begin() + 37, raw.end() - 32), aes_encrypt_with_iv(key_e, iv, message));
  // The MAC covers everything before it, magic and ephemeral key included, not just the
  // ciphertext.
  EXPECT_EQ(Bytes(raw.end() - 32, raw.end()), hmac_oneshot(key_m, ByteSpan(raw).subspan(0, raw.size() - 32), "sha256"));
}

TEST(EccEcies, DecryptionFailures) {
  const ECPrivkey recipient = ECPrivkey::from_secret_scalar(31337);
  const ECPrivkey ephemeral = ECPrivkey::from_secret_scalar(4711);
  const Bytes raw = base64_decode(recipient.encrypt_message(B(""), "BIE1", ephemeral));
  // 4 + 33 + 16 + 32: the empty message still takes one padding block, so this is the shortest
  // valid envelope, and removing one byte trips the length check.
  ASSERT_EQ(raw.size(), 85u);
  auto enc = [](const Bytes& b) { return base64_encode(b); };

  // One byte short.
  EXPECT_EQ(error_text<ValueError>([&] { recipient.decrypt_message(enc(Bytes(raw.begin(), raw.end() - 1))); }),
            "invalid ciphertext: length");
  EXPECT_EQ(error_text<ValueError>([&] { recipient.decrypt_message(std::string_view("")); }),
            "invalid ciphertext: length");
  // Other magic.
  EXPECT_EQ(error_text<ValueError>([&] { recipient.decrypt_message(enc(raw), "BIE2"); }),
            "invalid ciphertext: invalid magic bytes");
  // Invalid ephemeral key.
  Bytes bad_eph = raw;
  // Overwrites the 32 bytes of x and leaves the prefix at offset 4, so the key looks well-formed
  // but its coordinate is above the field prime.
  std::fill(bad_eph.begin() + 5, bad_eph.begin() + 37, 0xff);
  EXPECT_EQ(error_text<ValueError>([&] { recipient.decrypt_message(enc(bad_eph)); }),
            "invalid ciphertext: invalid ephemeral pubkey");
  // Wrong recipient, tampered MAC, tampered ciphertext, other valid ephemeral key.
  const ECPrivkey other = ECPrivkey::from_secret_scalar(31338);
  // Another recipient derives another shared point and thus another MAC key. From outside this
  // looks the same as tampering, and both end in InvalidPassword.
  EXPECT_THROW(other.decrypt_message(enc(raw)), InvalidPassword);
  Bytes bad_mac = raw;
  bad_mac.back() ^= 0x01;
  EXPECT_THROW(recipient.decrypt_message(enc(bad_mac)), InvalidPassword);
  Bytes bad_ct = raw;
  // Offset 40 falls within the ciphertext, which starts at 37 and ends before the MAC at 53.
  bad_ct[40] ^= 0x80;
  EXPECT_THROW(recipient.decrypt_message(enc(bad_ct)), InvalidPassword);
  Bytes swapped_eph = raw;
  const Bytes g = GENERATOR().get_public_key_bytes(true);
  // G is a valid point, so the key parses and the failure comes later, when the MAC is checked
  // with keys from a different shared point.
  std::copy(g.begin(), g.end(), swapped_eph.begin() + 4);
  EXPECT_THROW(recipient.decrypt_message(enc(swapped_eph)), InvalidPassword);
  // Correct MAC over a ciphertext whose padding is bad.
  {
    // The known ephemeral secret lets the test derive the same keys as the recipient. It can then
    // write a matching MAC and get past that check to the decryption step.
    const ECPubkey shared = ephemeral * recipient.secret_scalar();
    const Bytes k = sha512(shared.get_public_key_bytes(true));
    const Bytes iv(k.begin(), k.begin() + 16), key_e(k.begin() + 16, k.begin() + 32), key_m(k.begin() + 32, k.end());
    Bytes block = aes_encrypt_with_iv(key_e, iv, Bytes(15, 'z'));  // 16 bytes, pad 0x01
    ASSERT_EQ(block.size(), 16u);
    // Flip a bit of the IV-derived plaintext by re-encrypting a block with pad byte 0x11 (out of range).
    Bytes bad_plain(16, 0x11);
    Bytes with_full_pad = aes_encrypt_with_iv(key_e, iv, bad_plain);  // 32 bytes: block + full pad block
    Bytes first_block(with_full_pad.begin(), with_full_pad.begin() + 16);  // decrypts to 16 x 0x11
    // Keeps the magic and the ephemeral key, 37 bytes, because the recipient must derive the same
    // keys from this envelope.
    Bytes env(raw.begin(), raw.begin() + 37);
    env.insert(env.end(), first_block.begin(), first_block.end());
    // Computed over the altered envelope; with the old MAC the test would stop at the MAC check
    // and say nothing about padding. The padding byte 0x11 is 17, more than a 16-byte block can
    // hold.
    const Bytes mac = hmac_oneshot(key_m, env, "sha256");
    env.insert(env.end(), mac.begin(), mac.end());
    EXPECT_THROW(recipient.decrypt_message(enc(env)), InvalidPassword);
  }
  // Ciphertext not a whole number of blocks, with a correct MAC.
  {
    const ECPubkey shared = ephemeral * recipient.secret_scalar();
    const Bytes k = sha512(shared.get_public_key_bytes(true));
    const Bytes key_m(k.begin() + 32, k.end());
    // Cuts off the old MAC and then adds one byte, which leaves 17 bytes of ciphertext. Again a
    // new MAC is needed so that the block length is what causes the refusal.
    Bytes env(raw.begin(), raw.end() - 32);
    env.push_back(0x00);
    const Bytes mac = hmac_oneshot(key_m, env, "sha256");
    env.insert(env.end(), mac.begin(), mac.end());
    EXPECT_THROW(recipient.decrypt_message(enc(env)), InvalidPassword);
  }
  // Not base64 at all.
  EXPECT_THROW(recipient.decrypt_message(std::string_view("!!!not base64!!!")), ValueError);
}

TEST(EccEcies, EncryptToInfinityRefused) {
  // Infinity has no encoding and offers no usable shared point, so encryption must stop with an
  // error instead of deriving keys from it.
  EXPECT_EQ(error_text<ValueError>([] { ECPubkey().encrypt_message(B("x")); }), "point is at infinity");
}

// ---------------------------------------------------------------------------
// Context and threads

TEST(EccContext, StartupCheckPasses) {
  EXPECT_NO_THROW(ecc_startup_check());
  EXPECT_NE(ecc_context(), nullptr);
}

TEST(EccThreads, ConcurrentSignAndVerifyWithOneKey) {
  const ECPrivkey priv = ECPrivkey::from_secret_scalar(BigInt("0xfeedface"));
  // Parsed from bytes so that verification runs on an object separate from the signing key; both
  // are shared by the threads.
  const ECPubkey pub(priv.get_public_key_bytes());
  std::vector<Bytes> expected;
  // Filled before a thread starts and only read afterwards, so it needs no lock. It also gives the
  // single-threaded result to compare with.
  for (int i = 0; i < 16; ++i) expected.push_back(priv.sign(hash_of(i)));
  // The threads only count failures here, and the result is asserted once on the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and has to outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 16; ++i) {
          // Shifts each thread's starting point so that they work on different hashes at the same
          // time: thread 1 begins at 5, and thread 3 begins at 15 and wraps to 0.
          const int j = (i + t * 5) % 16;
          const Bytes h = hash_of(j);
          if (priv.sign(h) != expected[j]) ++failures;
          if (!verify_signature(pub.get_public_key_bytes(), expected[j], h)) ++failures;
          // An exception that leaves a thread function ends the whole process, so a failed
          // verification is caught here and counted.
          try {
            pub.verify_message_hash(expected[j], h);
          } catch (...) {
            ++failures;
          }
        }
      }
    });
  }
  // Joining comes before the counter is read, so the count is final, and before the captured
  // locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
