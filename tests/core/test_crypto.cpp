/*
 * Checks the crypto functions against published test vectors, round trips and the error each kind
 * of bad input must raise. The cases run in layers, from digests, HMAC and key derivation through
 * padding, AES and base64 to password encryption, which is built on these, and end with the
 * ChaCha20 ciphers. A failure in an early group will often explain failures in the password group.
 * Expected bytes are mostly written as hex and compared through bh2u, while error cases check the
 * exception type and, where several checks could refuse the input, its message. The tests share no
 * mutable state and can run in any order.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;

namespace {

// Copies the text byte for byte. A plain C string ends at its first NUL on the way into the
// string_view, so input with zero bytes has to be built as Bytes directly.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Plaintext for both RFC 8439 ciphers below. At 114 bytes it spans two 64-byte ChaCha20 blocks (64
// + 50), so the block counter has to advance correctly. Changing one character invalidates both
// expected ciphertexts.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";


}  // namespace

// ---------------------------------------------------------------------------
// Digests

TEST(CryptoDigest, KnownAnswers) {
  EXPECT_EQ(bh2u(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bh2u(sha256(B("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(bh2u(sha256(Bytes{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Ties the double hash to its definition, two chained single hashes, so it holds without a
  // second literal.
  EXPECT_EQ(bh2u(sha256d(std::string_view("abc"))), bh2u(sha256(sha256(B("abc")))));
  EXPECT_EQ(bh2u(sha256d(Bytes{})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  // UTF-8 text.
  EXPECT_EQ(sha256(std::string_view("\xc3\xa9")), sha256(Bytes{0xc3, 0xa9}));
}

TEST(CryptoDigest, Ripemd160Vectors) {
  struct Case {
    const char* msg;
    const char* hex;
  };
  const Case cases[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
  };
  for (const auto& c : cases) {
    // The dispatching function and the built-in implementation must both give the published
    // digest, since either may have to stand in for the other.
    EXPECT_EQ(bh2u(ripemd(B(c.msg))), c.hex) << c.msg;
    EXPECT_EQ(bh2u(detail::ripemd160_builtin(B(c.msg))), c.hex) << c.msg;
  }
  // Lengths around the padding boundary and multi-block input agree with
  // the library implementation.
  for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    Bytes data(n);
    // The cast wraps modulo 256. Neighbouring bytes differ, so a block read at a wrong offset
    // changes the digest.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(detail::ripemd160_builtin(data), ripemd(data)) << n;
  }
  // Exactly 15625 blocks of 64 bytes, so the padding fills a block of its own. The length of
  // 8,000,000 bits needs three bytes of the length field, which the short vectors never reach.
  Bytes million(1000000, 'a');
  EXPECT_EQ(bh2u(detail::ripemd160_builtin(million)), "52783243c1697bdbe16d37f97f68f08325dc1528");
}

TEST(CryptoDigest, Hash160) {
  // hash160 of the compressed public key of private key 1.
  Bytes pub = bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // The hash is RIPEMD-160 over SHA-256, taken over the 33 serialized bytes of the key and not
  // over its hex text.
  EXPECT_EQ(bh2u(hash_160(pub)), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

TEST(CryptoDigest, HmacRfc4231) {
  // Pairs one key and message with the expected result for both hash functions.
  struct Case {
    Bytes key;
    Bytes msg;
    const char* sha256_hex;
    const char* sha512_hex;
  };
  // The 20-byte and 4-byte keys are shorter than a block and get zero-padded. The 131-byte key
  // exceeds the block of SHA-256 (64 bytes) and of SHA-512 (128 bytes), so one entry covers the
  // key-hashing branch for both.
  const Case cases[] = {
      {Bytes(20, 0x0b), B("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {B("Jefe"), B("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b636e070a38bce737"},
      // Key longer than the block: hashed first.
      {Bytes(131, 0xaa), B("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
       "c8b915a985d786598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bh2u(hmac_oneshot(c.key, c.msg, "sha256")), c.sha256_hex);
    EXPECT_EQ(bh2u(hmac_oneshot(c.key, c.msg, "sha512")), c.sha512_hex);
  }
  // Empty key and message.
  EXPECT_EQ(bh2u(hmac_oneshot(Bytes{}, Bytes{}, "sha256")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // An unknown hash name has to be reported as ValueError, not answered with a digest.
  EXPECT_THROW(hmac_oneshot(B("k"), B("m"), "no-such-hash"), ValueError);
}

TEST(CryptoKdf, Pbkdf2HmacSha512) {
  // One iteration and 64 output bytes need just one SHA-512 block, so this isolates the salt and
  // block index handling from the iteration loop.
  EXPECT_EQ(bh2u(pbkdf2_hmac("sha512", B("password"), B("salt"), 1, 64)),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1d"
            "a55e63f73b60a57fce");
  // BIP39: "abandon ... about" with passphrase "TREZOR" (salt "mnemonicTREZOR").
  std::string mnemonic;
  // Each of the eleven words brings its trailing space and the last word has none. An extra space
  // at the end would derive a different seed.
  for (int i = 0; i < 11; ++i) mnemonic += "abandon ";
  mnemonic += "about";
  // 2048 iterations and 64 bytes are the BIP39 parameters; here the iteration loop really matters.
  EXPECT_EQ(bh2u(pbkdf2_hmac("sha512", B(mnemonic), B("mnemonicTREZOR"), 2048, 64)),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c8"
            "1b2f001698e7463b04");
}

TEST(CryptoKdf, ScryptRfc7914) {
  // The numbers are N, r, p and the output length. Empty password and salt must be accepted as
  // valid input.
  EXPECT_EQ(bh2u(scrypt(Bytes{}, Bytes{}, 16, 1, 1, 64)),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d36"
            "28cf35e20c38d18906");
  // With N = 1024 and r = 8 the working table takes 128 * 8 * 1024 bytes, which is 1 MiB, so this
  // case is noticeably heavier than the first.
  EXPECT_EQ(bh2u(scrypt(B("password"), B("NaCl"), 1024, 8, 16, 64)),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee"
            "6d8360cbdfa2cc0640");
  // N must be a power of two; 15 is refused before a key is produced.
  EXPECT_THROW(scrypt(B("p"), B("s"), 15, 1, 1, 32), ValueError);
}

// ---------------------------------------------------------------------------
// AES and padding

TEST(CryptoAes, Pkcs7Padding) {
  Bytes sixteen(16, 0x41);
  // Input that already fills a block gains a whole block of padding. Without it the last data byte
  // could not be told apart from a padding count.
  Bytes padded = append_PKCS7_padding(sixteen);
  // An assertion that stops the test, because the loop below reads up to index 31.
  ASSERT_EQ(padded.size(), 32u);
  for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(padded[i], 16);
  EXPECT_EQ(strip_PKCS7_padding(padded), sixteen);

  EXPECT_EQ(append_PKCS7_padding(Bytes{}), Bytes(16, 16));
  // Data and padding are both the byte 1 here. Only the last byte is padding, since its value says
  // how many to remove.
  EXPECT_EQ(append_PKCS7_padding(Bytes(15, 1)).back(), 1);
  EXPECT_EQ(strip_PKCS7_padding(append_PKCS7_padding(Bytes(5, 9))), Bytes(5, 9));

  struct Bad {
    Bytes data;
    const char* text;
  };
  // The last byte claims four padding bytes, at indexes 12 to 15. Index 13 holds 3, so the count
  // is in range but the run does not match.
  Bytes inconsistent(16, 4);
  inconsistent[13] = 3;
  Bytes out_of_range_zero(16, 0);
  // Two whole blocks in which the last 17 bytes really are 17. Length and consistency would both
  // pass, so only the upper limit of 16 can refuse it.
  Bytes out_of_range_17(32, 17);
  const Bad bad[] = {
      {Bytes{}, "invalid length"},
      {Bytes(15, 1), "invalid length"},
      {out_of_range_zero, "invalid padding byte (out of range)"},
      {out_of_range_17, "invalid padding byte (out of range)"},
      {inconsistent, "invalid padding byte (inconsistent)"},
  };
  for (const auto& b : bad) {
    // The text is compared as well as the type, because it shows which of the checks refused the
    // data.
    EXPECT_EQ(error_text<InvalidPadding>([&] { strip_PKCS7_padding(b.data); }), b.text);
  }
}

TEST(CryptoAes, CbcKnownAnswerAndRoundTrip) {
  // NIST SP 800-38A F.2.1 (CBC-AES128), first block; with padding the
  // first ciphertext block is unchanged.
  Bytes key = bfh("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = bfh("000102030405060708090a0b0c0d0e0f");
  Bytes pt = bfh("6bc1bee22e409f96e93d7e117393172a");
  Bytes ct = aes_encrypt_with_iv(key, iv, pt);
  // The 16 plaintext bytes fill a block and padding adds another. The check stops the test because
  // the next line slices the first 16 bytes.
  ASSERT_EQ(ct.size(), 32u);
  EXPECT_EQ(bh2u(Bytes(ct.begin(), ct.begin() + 16)), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(aes_decrypt_with_iv(key, iv, ct), pt);

  Bytes key256(32, 0x11);
  // Lengths on both sides of the block edge, plus the empty message and one of several blocks.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes msg(n, 0x5a);
    Bytes env = EncodeAES_bytes(key256, msg);
    // The envelope carries 16 bytes for the IV before the padded ciphertext. For n = 15 that gives
    // 16 + 16 = 32, for n = 16 it gives 16 + 32 = 48.
    EXPECT_EQ(env.size(), 16 + (n / 16 + 1) * 16);
    EXPECT_EQ(DecodeAES_bytes(key256, env), msg);
    EXPECT_EQ(DecodeAES_base64(key256, EncodeAES_base64(key256, msg)), msg);
  }
}

TEST(CryptoAes, DecryptFailuresAreInvalidPassword) {
  Bytes key(32, 0x22), other(32, 0x23), iv(16, 0);
  Bytes ct = aes_encrypt_with_iv(key, iv, B("secret message"));
  // The 14-byte message encrypts to a single block, so dropping one byte leaves 15, which is not a
  // whole number of blocks.
  EXPECT_THROW(aes_decrypt_with_iv(key, iv, Bytes(ct.begin(), ct.end() - 1)), InvalidPassword);
  EXPECT_THROW(aes_decrypt_with_iv(key, iv, Bytes{}), InvalidPassword);
  // A wrong key almost always breaks the padding; scan a few keys to be sure
  // at least one does and none leaks another exception type.
  int failures = 0;
  for (int i = 0; i < 8; ++i) {
    // Changing the first byte gives eight different keys, from 100 to 107, none equal to the real
    // one, which starts with 0x22.
    other[0] = static_cast<std::uint8_t>(i + 100);
    // Returning without an exception is allowed, since garbage can end in valid padding by chance,
    // roughly once in 256 keys. An exception of another type escapes the handler and fails the
    // test.
    try {
      aes_decrypt_with_iv(other, iv, ct);
    } catch (const InvalidPassword&) {
      ++failures;
    }
  }
  // Keys, IV and text are fixed, so the count is the same in each run and this check cannot fail
  // at random.
  EXPECT_GT(failures, 0);
  // Ten bytes cannot even hold the IV, so the length has to be checked before the envelope is
  // split.
  EXPECT_THROW(DecodeAES_bytes(key, Bytes(10, 0)), InvalidPassword);
}

TEST(CryptoBase64, RoundTripAndErrors) {
  EXPECT_EQ(base64_encode(B("")), "");
  // One, two and three bytes leave two, one and no padding characters, which covers the three
  // possible remainders.
  EXPECT_EQ(base64_encode(B("f")), "Zg==");
  EXPECT_EQ(base64_encode(B("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(B("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(B("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm9vYg=="), B("foob"));
  // Line breaks inside the text are skipped, so wrapped base64 still decodes.
  EXPECT_EQ(base64_decode("Zm9v\nYmE="), B("fooba"));
  EXPECT_EQ(error_text<ValueError>([] { base64_decode("abc"); }), "Incorrect padding");
  EXPECT_THROW(base64_decode("ab!c"), ValueError);
  // The length is a multiple of four here; what is wrong is data following a padding character.
  EXPECT_THROW(base64_decode("a=bc"), ValueError);

  // Which error wins when several apply.
  struct Case {
    const char* text;
    const char* error;
  };
  // The order of checks is part of the contract: bad characters first, then the character count,
  // then the placement of padding. "A=B" breaks the last two rules and must report the count.
  for (const Case& c : std::initializer_list<Case>{
           {"AB==CD==", "Invalid base64-encoded string"},  // padding in the middle
           {"A=B", "Incorrect padding"},                   // count before placement
           {"AB===", "Incorrect padding"},
           {"A===", "Incorrect padding"},
           {"AB=!", "Invalid base64-encoded string"},      // a bad character first
           {"Zg=\n=", nullptr},                             // blanks inside padding
           {" Zm 9v\t", nullptr},
       }) {
    SCOPED_TRACE(c.text);
    if (c.error) {
      EXPECT_EQ(error_text<ValueError>([&] { base64_decode(c.text); }), c.error);
    } else {
      EXPECT_NO_THROW(base64_decode(c.text));
    }
  }
  EXPECT_EQ(base64_decode("Zg=\n="), B("f"));

  // Every length and every byte value round-trips.
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    // The comparison runs before the append, so iteration i tests a length of i, starting with
    // empty data.
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << i;
    // 37 is odd, so 256 consecutive values of i give 256 different bytes, and the full byte range
    // is present well before the loop ends.
    data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
}

// ---------------------------------------------------------------------------
// Password encryption

TEST(CryptoPassword, PlainFormRoundTripsAndPassThrough) {
  // On encoding, an empty password means the same as none, and the text passes through
  // unencrypted.
  EXPECT_EQ(pw_encode("abc", std::string("")), "abc");
  EXPECT_EQ(pw_encode("abc", std::nullopt), "abc");
  EXPECT_EQ(pw_decode("abc", std::nullopt), "abc");
  // Decoding is stricter: an empty password still asks for decryption, and "abc" is not valid
  // base64. Only nullopt reads back text that was stored in the clear.
  EXPECT_THROW(pw_decode("abc", std::string("")), std::exception);
  EXPECT_THROW(pw_decode("abc", std::string("pw")), std::exception);

  // 21 bytes including a two-byte UTF-8 character, which pads to 32; the size check below depends
  // on this.
  std::string text = "x\xc3\xa9 secret seed words";
  std::string a = pw_encode(text, std::string("hunter2"));
  std::string b = pw_encode(text, std::string("hunter2"));
  EXPECT_NE(a, b);  // fresh IV each time
  EXPECT_EQ(pw_decode(a, std::string("hunter2")), text);
  EXPECT_EQ(pw_decode(b, std::string("hunter2")), text);
  EXPECT_EQ(base64_decode(a).size(), 16u + 32u);

  // The empty text decrypts with the empty password when it was encrypted
  // with the bytes interface.
  std::string empty_enc = pw_encode_bytes(Bytes{}, "");
  EXPECT_EQ(pw_decode(empty_enc, std::string("")), "");

  // Holds a zero byte and a byte that is not valid UTF-8, so it can only travel through the bytes
  // interface.
  Bytes raw = {0x00, 0xff, 0x10};
  EXPECT_EQ(pw_decode_bytes(pw_encode_bytes(raw, "pw"), "pw"), raw);
  // Version 3 is unknown, while version 2 in the next check is recognised but not supported. The
  // two have separate exception types.
  EXPECT_THROW(pw_decode_bytes(pw_encode_bytes(raw, "pw"), "pw", 3), UnexpectedPasswordHashVersion);
  EXPECT_THROW(pw_encode_bytes(raw, "pw", 2), UnsupportedPasswordHashVersion);
  EXPECT_THROW(pw_decode_bytes("not base64!", "pw"), ValueError);
}

TEST(CryptoPassword, WrongPasswordAndBadPlaintext) {
  std::string enc = pw_encode("some secret", std::string("right"));
  int invalid = 0;
  // Near misses in letter case and trailing space come first, so a password that gets trimmed or
  // case-folded would show up here.
  for (const char* pw : {"wrong", "Right", "right ", "", "x", "y", "z", "w"}) {
    try {
      // The IV is random, so which passwords fail differs between runs. One that happens to yield
      // valid padding and valid UTF-8 returns text, and that text must not be the secret.
      std::string out = pw_decode(enc, std::string(pw));
      EXPECT_NE(out, "some secret");
    } catch (const InvalidPassword&) {
      ++invalid;
    }
  }
  EXPECT_GT(invalid, 0);
  // Plaintext that is not UTF-8.
  std::string bad = pw_encode_bytes(Bytes{0xff, 0xfe}, "pw");
  EXPECT_THROW(pw_decode(bad, std::string("pw")), InvalidPassword);
  // Version 1 key is double SHA-256 of the password.
  EXPECT_EQ(_hash_password("pw", 1), sha256d(std::string_view("pw")));
  // Opens the stored text without the password layer, which pins the format: base64 around a plain
  // AES envelope, with no header.
  EXPECT_EQ(DecodeAES_bytes(sha256d(std::string_view("pw")), base64_decode(bad)), (Bytes{0xff, 0xfe}));
}

TEST(CryptoPassword, VersionErrors) {
  EXPECT_EQ(std::string(UnexpectedPasswordHashVersion(3).what()),
            "Unexpected password hash version: 3\n"
            "You are most likely using an outdated version of Vantorel. Please update.");
  EXPECT_EQ(std::string(UnsupportedPasswordHashVersion(2).what()),
            "Unsupported password hash version: 2\n"
            "To open this wallet, try 'git checkout password_v2'.\n"
            "Alternatively, restore from seed.");
  EXPECT_EQ(UnsupportedPasswordHashVersion(2).version(), 2);
  // Both are InvalidPassword, WalletFileException, VantorelError and plain
  // std::exceptions, and keep their text whichever way they are caught.
  try {
    throw UnexpectedPasswordHashVersion(9);
  } catch (const InvalidPassword& e) {
    // Caught through a base reference, the object still names its concrete class.
    EXPECT_STREQ(e.kind(), "UnexpectedPasswordHashVersion");
  }
  try {
    throw UnsupportedPasswordHashVersion(2);
  } catch (const WalletFileException& e) {
    EXPECT_NE(std::string(e.what()).find("password_v2"), std::string::npos);
  }
  try {
    throw UnexpectedPasswordHashVersion(4);
  } catch (const VantorelError& e) {
    EXPECT_NE(std::string(e.what()).find("version: 4"), std::string::npos);
  }
  EXPECT_THROW(throw UnsupportedPasswordHashVersion(2), std::exception);
  // Version 2 is the only one shown to be unsupported; 0 and 7 fall under unexpected.
  EXPECT_THROW(_hash_password("pw", 2), UnsupportedPasswordHashVersion);
  EXPECT_THROW(_hash_password("pw", 0), UnexpectedPasswordHashVersion);
  EXPECT_THROW(pw_encode("t", std::string("pw"), 7), UnexpectedPasswordHashVersion);
}

TEST(CryptoPassword, VersionedFormWithCheckValue) {
  Bytes data = B("channel backup payload");
  std::string enc = pw_encode_with_version_and_mac(data, "fingerprint");
  Bytes blob = base64_decode(enc);
  EXPECT_EQ(blob[0], PW_HASH_VERSION_LATEST);
  // One version byte, 16 bytes of IV, 32 of ciphertext for the 22-byte payload after padding, and
  // a 4-byte check value, 53 in total.
  EXPECT_EQ(blob.size(), 1u + 16u + 32u + 4u);
  EXPECT_EQ(pw_decode_with_version_and_mac(enc, "fingerprint"), data);
  // A fresh IV makes the second encoding of the same data differ.
  EXPECT_NE(pw_encode_with_version_and_mac(data, "fingerprint"), enc);

  // Empty payload: the minimum length of 37 bytes.
  std::string empty = pw_encode_with_version_and_mac(Bytes{}, "k");
  // An empty payload still takes a full padding block: 1 + 16 + 16 + 4 = 37.
  EXPECT_EQ(base64_decode(empty).size(), 37u);
  EXPECT_EQ(pw_decode_with_version_and_mac(empty, "k"), Bytes{});

  // Unknown and unsupported versions.
  Bytes v3 = blob;
  v3[0] = 3;
  // The derived type matters here: a plain InvalidPassword from a failed check value would not
  // satisfy EXPECT_THROW.
  EXPECT_THROW(pw_decode_with_version_and_mac(base64_encode(v3), "fingerprint"), UnexpectedPasswordHashVersion);
  Bytes v2 = blob;
  v2[0] = 2;
  EXPECT_THROW(pw_decode_with_version_and_mac(base64_encode(v2), "fingerprint"), UnsupportedPasswordHashVersion);

  // A flipped check value fails although the padding is intact.
  Bytes bad_mac = blob;
  // The check value sits at the end of the blob, so the ciphertext and its padding stay untouched.
  bad_mac.back() ^= 0x01;
  EXPECT_THROW(pw_decode_with_version_and_mac(base64_encode(bad_mac), "fingerprint"), InvalidPassword);
  // Truncated blob.
  EXPECT_THROW(pw_decode_with_version_and_mac(base64_encode(Bytes(blob.begin(), blob.begin() + 36)), "fingerprint"),
               InvalidPassword);
  // Wrong password: the check value (or the padding) catches it.
  EXPECT_THROW(pw_decode_with_version_and_mac(enc, "other"), InvalidPassword);
}

// ---------------------------------------------------------------------------
// ChaCha20

TEST(CryptoChaCha, Poly1305AeadRfc8439) {
  Bytes key = bfh("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = bfh("070000004041424344454647");
  Bytes aad = bfh("50515253c0c1c2c3c4c5c6c7");
  Bytes pt = B(kSunscreen);
  // The last literal is the 16-byte tag, which follows directly after the 114 ciphertext bytes.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes ct = chacha20_poly1305_encrypt(key, nonce, aad, pt);
  EXPECT_EQ(bh2u(ct), expected);
  EXPECT_EQ(chacha20_poly1305_decrypt(key, nonce, aad, ct), pt);

  // One flipped tag bit, a flipped ciphertext bit, or other associated data.
  Bytes bad_tag = ct;
  bad_tag.back() ^= 0x80;
  EXPECT_EQ(error_text<ValueError>([&] { chacha20_poly1305_decrypt(key, nonce, aad, bad_tag); }), "invalid tag");
  Bytes bad_ct = ct;
  bad_ct[0] ^= 0x01;
  EXPECT_THROW(chacha20_poly1305_decrypt(key, nonce, aad, bad_ct), ValueError);
  EXPECT_THROW(chacha20_poly1305_decrypt(key, nonce, Bytes{}, ct), ValueError);
  // Five bytes are shorter than a tag. The length has to be checked before the tag is split off,
  // or the subtraction would wrap.
  EXPECT_THROW(chacha20_poly1305_decrypt(key, nonce, aad, Bytes(5, 0)), ValueError);

  // Empty plaintext and no associated data (the Lightning transport's
  // handshake messages).
  Bytes tag_only = chacha20_poly1305_encrypt(key, nonce, Bytes{}, Bytes{});
  // A stream cipher adds no padding, so nothing but the tag remains.
  EXPECT_EQ(tag_only.size(), 16u);
  EXPECT_EQ(chacha20_poly1305_decrypt(key, nonce, Bytes{}, tag_only), Bytes{});
}

TEST(CryptoChaCha, StreamCipherVectors) {
  // RFC 8439 A.1 test vector #1: zero key, zero nonce, counter 0.
  Bytes zero_key(32, 0), zero_nonce(8, 0);
  // Encrypting zeros exposes the raw keystream, because the cipher only XORs it with the input.
  EXPECT_EQ(bh2u(chacha20_encrypt(zero_key, zero_nonce, Bytes(64, 0))),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a1"
            "1cc387b669b2ee6586");

  // RFC 8439 2.4.2: 96-bit nonce 000000000000004a00000000 with counter 1 is
  // the 64-bit counter 1 with the 64-bit nonce 0000004a00000000 here; skip
  // block 0 by encrypting 64 leading bytes.
  Bytes key = bfh("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes nonce = bfh("0000004a00000000");
  Bytes input(64, 0);
  Bytes pt = B(kSunscreen);
  input.insert(input.end(), pt.begin(), pt.end());
  Bytes out = chacha20_encrypt(key, nonce, input);
  // The first 64 bytes are the keystream of block 0 and are skipped; the RFC ciphertext starts
  // with block 1.
  EXPECT_EQ(bh2u(Bytes(out.begin() + 64, out.end())),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152"
            "ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e"
            "42874d");
  // Encryption is its own inverse.
  EXPECT_EQ(chacha20_encrypt(key, nonce, out), input);

  // The 12-byte nonce that suits the AEAD functions is refused here, where the other four bytes
  // belong to the counter.
  EXPECT_EQ(error_text<std::invalid_argument>([&] { chacha20_encrypt(key, Bytes(12, 0), pt); }),
            "unexpected nonce size: 12 (expected: 8)");
}

TEST(CryptoLibrary, CiphersAvailable) { EXPECT_NO_THROW(check_cipher_library()); }
