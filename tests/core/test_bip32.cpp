/*
 * Checks BIP32 extended keys from text to node and back: parsing, serialising, private and public
 * child derivation, path conversion, key origin matching and comparison of nodes. One table of
 * seeds and chains feeds most tests, which derive nodes and compare them with fixed texts, or
 * parse those texts and derive onwards. Refusals run through case tables where the exact message
 * is compared, so rewording an error breaks tests here. The active network is shared state: the
 * tests take mainnet as given, and the one that switches to testnet does so in a scope that must
 * end before mainnet texts parse again.
 */
#include "core/bip32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/util.h"
#include "tests/support/test_util.h"

using namespace vantorel;

using vantorel::test_support::error_text;
using vantorel::test_support::NetScope;

namespace {



// Flag ORed into a child index to make it hardened: 0 | H is the step written 0', and 2147483647 |
// H is 0xFFFFFFFF, the top of the 32-bit range.
constexpr std::uint32_t H = BIP32_PRIME;

// Writes the most significant byte first, so 6 becomes 00 00 00 06. The skip rule tests use it to
// put the index that succeeded into a made-up step result and read it back from there.
Bytes be32_bytes_for_test(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v)};
}

// ---------------------------------------------------------------------------
// Published test vectors 1 to 4 (Litecoin mainnet uses the same "standard"
// version bytes, so the texts compare as they stand).

struct Chain {
  // Must be spelled as convert_bip32_intpath_to_strpath writes it, with ' for hardened steps and
  // not h, because the seed test compares that function's output with this text.
  const char* path;
  // The same path as child indices from the master, hardened flag included. The size doubles as
  // the expected depth and the last entry as the expected child index; the list is empty for the
  // master itself.
  std::vector<std::uint32_t> indices;
  const char* xpub;
  const char* xprv;
};

// One seed with its chains, ordered from the master downwards, each longer than the one before by
// a single index. EachStepFromTheParentText depends on that order, since it takes chains[i - 1] as
// the parent of chains[i].
struct Vector {
  const char* seed;
  std::vector<Chain> chains;
};

// The table is built on the first call and then kept, so references into it stay valid for all
// tests. Other tests pick entries by position, such as chains[1] of the first seed for a hardened
// key at depth 1 and chains[3] for one at depth 3. Inserting or reordering entries there would
// change what those tests check.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"000102030405060708090a0b0c0d0e0f",
       {
           {"m", {},
            "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
            "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"},
           {"m/0'", {0 | H},
            "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw",
            "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7"},
           {"m/0'/1", {0 | H, 1},
            "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ",
            "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs"},
           {"m/0'/1/2'", {0 | H, 1, 2 | H},
            "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5",
            "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7UiM"},
           {"m/0'/1/2'/2", {0 | H, 1, 2 | H, 2},
            "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7fe5JnJ7dh8zL4fiyLHV",
            "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3wDvUAKRHSC34sJ7in334"},
           {"m/0'/1/2'/2/1000000000", {0 | H, 1, 2 | H, 2, 1000000000},
            "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXEYBVPamhGW6cFJodrTHy",
            "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"},
       }},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a"
       "5754514e4b484542",
       {
           {"m", {},
            "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB",
            "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U"},
           {"m/0", {0},
            "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH",
            "xprv9vHkqa6EV4sPZHYqZznhT2NPtPCjKuDKGY38FBWLvgaDx45zo9WQRUT3dKYnjwih2yJD9mkrocEZXo1ex8G81dwSM1fwqWpWkeS3v86pgKt"},
           {"m/0/2147483647'", {0, 2147483647 | H},
            "xpub6ASAVgeehLbnwdqV6UKMHVzgqAG8Gr6riv3Fxxpj8ksbH9ebxaEyBLZ85ySDhKiLDBrQSARLq1uNRts8RuJiHjaDMBU4Zn9h8LZNnBC5y4a",
            "xprv9wSp6B7kry3Vj9m1zSnLvN3xH8RdsPP1Mh7fAaR7aRLcQMKTR2vidYEeEg2mUCTAwCd6vnxVrcjfy2kRgVsFawNzmjuHc2YmYRmagcEPdU9"},
           {"m/0/2147483647'/1", {0, 2147483647 | H, 1},
            "xpub6DF8uhdarytz3FWdA8TvFSvvAh8dP3283MY7p2V4SeE2wyWmG5mg5EwVvmdMVCQcoNJxGoWaU9DCWh89LojfZ537wTfunKau47EL2dhHKon",
            "xprv9zFnWC6h2cLgpmSA46vutJzBcfJ8yaJGg8cX1e5StJh45BBciYTRXSd25UEPVuesF9yog62tGAQtHjXajPPdbRCHuWS6T8XA2ECKADdw4Ef"},
           {"m/0/2147483647'/1/2147483646'", {0, 2147483647 | H, 1, 2147483646 | H},
            "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL",
            "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsTjSyQbLYnMpCqE2VbFWc"},
           {"m/0/2147483647'/1/2147483646'/2", {0, 2147483647 | H, 1, 2147483646 | H, 2},
            "xpub6FnCn6nSzZAw5Tw7cgR9bi15UV96gLZhjDstkXXxvCLsUXBGXPdSnLFbdpq8p9HmGsApME5hQTZ3emM2rnY5agb9rXpVGyy3bdW6EEgAtqt",
            "xprvA2nrNbFZABcdryreWet9Ea4LvTJcGsqrMzxHx98MMrotbir7yrKCEXw7nadnHM8Dq38EGfSh6dqA9QWTyefMLEcBYJUuekgW4BYPJcr9E7j"},
       }},
      {"4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0d0c64d2e8a1e7d1457df"
       "2e5a3c51c73235be",
       {
           {"m", {},
            "xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3ND1cZAceL7SfJ1Z3GC8vBgp2epUt13",
            "xprv9s21ZrQH143K25QhxbucbDDuQ4naNntJRi4KUfWT7xo4EKsHt2QJDu7KXp1A3u7Bi1j8ph3EGsZ9Xvz9dGuVrtHHs7pXeTzjuxBrCmmhgC6"},
           {"m/0'", {0 | H},
            "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo6oDaPPLPxSb7gwQN3ih19Zm4Y",
            "xprv9uPDJpEQgRQfDcW7BkF7eTya6RPxXeJCqCJGHuCJ4GiRVLzkTXBAJMu2qaMWPrS7AANYqdq6vcBcBUdJCVVFceUvJFjaPdGZ2y9WACViL4L"},
       }},
      {"3ddd5602285899a946114506157c7997e5444528f3003f6134712147db19b678",
       {
           {"m", {},
            "xpub661MyMwAqRbcGczjuMoRm6dXaLDEhW1u34gKenbeYqAix21mdUKJyuyu5F1rzYGVxyL6tmgBUAEPrEz92mBXjByMRiJdba9wpnN37RLLAXa",
            "xprv9s21ZrQH143K48vGoLGRPxgo2JNkJ3J3fqkirQC2zVdk5Dgd5w14S7fRDyHH4dWNHUgkvsvNDCkvAwcSHNAQwhwgNMgZhLtQC63zxwhQmRv"},
           {"m/0'", {0 | H},
            "xpub69AUMk3qDBi3uW1sXgjCmVjJ2G6WQoYSnNHyzkmdCHEhSZ4tBok37xfFEqHd2AddP56Tqp4o56AePAgCjYdvpW2PU2jbUPFKsav5ut6Ch1m",
            "xprv9vB7xEWwNp9kh1wQRfCCQMnZUEG21LpbR9NPCNN1dwhiZkjjeGRnaALmPXCX7SgjFTiCTT6bXes17boXtjq3xLpcDjzEuGLQBM5ohqkao9G"},
           {"m/0'/1'", {0 | H, 1 | H},
            "xpub6BJA1jSqiukeaesWfxe6sNK9CCGaujFFSJLomWHprUL9DePQ4JDkM5d88n49sMGJxrhpjazuXYWdMf17C9T5XnxkopaeS7jGk1GyyVziaMt",
            "xprv9xJocDuwtYCMNAo3Zw76WENQeAS6WGXQ55RCy7tDJ8oALr4FWkuVoHJeHVAcAqiZLE7Je3vZJHxspZdFHfnBEjHqU5hG1Jaj32dVoS6XLT1"},
       }},
  };
  return v;
}

// Gives a private master at depth 0. Its own fingerprint is 3442193e, the root fingerprint that
// the key origin tests look for.
BIP32Node vector1_master() { return BIP32Node::from_rootseed(bfh(vectors()[0].seed), "standard"); }

// The network is passed by hand, so the result does not depend on the active one. These four bytes
// open every serialised key; the version errors further down print them as a number without the
// leading zero, as in 0x488b21e.
TEST(Bip32Vectors, MainnetStandardVersionBytesAreTheBip32Ones) {
  EXPECT_EQ(bh2u(xprv_header("standard", &BitcoinMainnet())), "0488ade4");
  EXPECT_EQ(bh2u(xpub_header("standard", &BitcoinMainnet())), "0488b21e");
  EXPECT_EQ(bh2u(xprv_header("standard", &BitcoinTestnet())), "04358394");
  EXPECT_EQ(bh2u(xpub_header("standard", &BitcoinTestnet())), "043587cf");
}

// Derives each chain from the master in one call, once from the path text and once from the index
// list. A fault in path parsing shows up as a difference between the two, while a fault in the
// derivation hits both.
TEST(Bip32Vectors, EveryChainFromTheSeed) {
  for (const Vector& v : vectors()) {
    const BIP32Node master = BIP32Node::from_rootseed(bfh(v.seed), "standard");
    for (const Chain& c : v.chains) {
      // The first eight hex digits of the seed go into the trace because paths such as m/0' occur
      // under several seeds and would not tell a failing chain apart.
      SCOPED_TRACE(std::string(v.seed).substr(0, 8) + " " + c.path);
      // Both path forms give the same node.
      const BIP32Node by_text = master.subkey_at_private_derivation(c.path);
      const BIP32Node by_list = master.subkey_at_private_derivation(c.indices);
      EXPECT_EQ(by_text.to_xprv(), c.xprv);
      EXPECT_EQ(by_text.to_xpub(), c.xpub);
      EXPECT_EQ(by_list.to_xprv(), c.xprv);
      EXPECT_EQ(by_text.depth(), static_cast<int>(c.indices.size()));
      // The master reports child index 0. Its index list is empty, so reading back() there would
      // be undefined and the case has to be split off.
      EXPECT_EQ(by_text.child_index(), c.indices.empty() ? 0u : c.indices.back());
      EXPECT_EQ(by_text.xtype(), "standard");
      EXPECT_TRUE(by_text.is_private());
      EXPECT_EQ(convert_bip32_intpath_to_strpath(c.indices), c.path);
    }
  }
}

// Parses every parent from its own text instead of deriving it, so each step is checked alone and
// an error high in a chain does not spread to the steps below. The loop starts at 1 because the
// master has no parent to step from.
TEST(Bip32Vectors, EachStepFromTheParentText) {
  for (const Vector& v : vectors()) {
    for (std::size_t i = 1; i < v.chains.size(); ++i) {
      const Chain& parent = v.chains[i - 1];
      const Chain& child = v.chains[i];
      SCOPED_TRACE(child.path);
      const std::uint32_t index = child.indices.back();
      const BIP32Node parent_prv = BIP32Node::from_xkey(parent.xprv);
      const BIP32Node step = parent_prv.subkey_at_private_derivation(std::vector<std::uint32_t>{index});
      EXPECT_EQ(step.to_xprv(), child.xprv);
      // A node stores the fingerprint of its parent. The node's own fingerprint is calculated from
      // its key, which is why the two sides of this comparison use different calls.
      EXPECT_EQ(step.fingerprint(), parent_prv.calc_fingerprint_of_this_node());
      // One step by the raw function agrees.
      const auto [secret, chaincode] =
          CKD_priv(parent_prv.privkey().get_secret_bytes(), parent_prv.chaincode(), index);
      // The raw function yields the child secret and chain code alone. Depth, parent fingerprint
      // and child number are added by the node, so they are covered by the text comparison above
      // and not here.
      EXPECT_EQ(secret, step.privkey().get_secret_bytes());
      EXPECT_EQ(chaincode, step.chaincode());
      // With the hardened flag clear, the parent xpub is enough to reach the child, so the public
      // route is run as well and has to meet the private one. Index 1 under m/0' goes this way; 2
      // | H goes to the other branch, where the public route must refuse.
      if ((index & H) == 0) {
        const BIP32Node parent_pub = BIP32Node::from_xkey(parent.xpub);
        EXPECT_EQ(parent_pub.subkey_at_public_derivation(std::vector<std::uint32_t>{index}).to_xpub(), child.xpub);
        const auto [pub, cc] = CKD_pub(parent_pub.eckey().get_public_key_bytes(), parent_pub.chaincode(), index);
        // The left side came from the parent's public key and the right side from its secret.
        // Their agreement is what lets a holder of the xpub find the same keys as the holder of
        // the xprv.
        EXPECT_EQ(pub, step.eckey().get_public_key_bytes());
        EXPECT_EQ(cc, step.chaincode());
      } else {
        EXPECT_THROW(BIP32Node::from_xkey(parent.xpub).subkey_at_public_derivation(std::vector<std::uint32_t>{index}),
                     BitcoinException);
      }
    }
  }
}

// Sends each text through parsing and back, in base58 and in raw bytes. to_xkey and to_bytes
// follow the node, giving the private form if it holds a secret and the public form if not, so the
// kind of key must survive the trip.
TEST(Bip32Vectors, TextsAndRawFormsRoundTrip) {
  for (const Vector& v : vectors()) {
    for (const Chain& c : v.chains) {
      SCOPED_TRACE(c.xprv);
      const BIP32Node prv = BIP32Node::from_xkey(c.xprv);
      const BIP32Node pub = BIP32Node::from_xkey(c.xpub);
      EXPECT_TRUE(prv.is_private());
      EXPECT_FALSE(pub.is_private());
      EXPECT_EQ(prv.to_xkey(), c.xprv);
      EXPECT_EQ(prv.to_xpub(), c.xpub);
      EXPECT_EQ(pub.to_xkey(), c.xpub);
      EXPECT_EQ(xpub_from_xprv(c.xprv), c.xpub);
      EXPECT_EQ(xpub_type(c.xprv), "standard");
      EXPECT_TRUE(is_xprv(c.xprv));
      EXPECT_FALSE(is_xpub(c.xprv));
      EXPECT_TRUE(is_xpub(c.xpub));
      EXPECT_FALSE(is_xprv(c.xpub));
      EXPECT_EQ(BIP32Node::from_bytes(prv.to_bytes()).to_xprv(), c.xprv);
      EXPECT_EQ(BIP32Node::from_bytes(pub.to_bytes()).to_xpub(), c.xpub);
      // The layout is 4 version bytes, 1 for depth, 4 for the fingerprint, 4 for the child number,
      // 32 for the chain code and 33 for the key. The key therefore starts at offset 45, which the
      // crafted payloads below rely on.
      EXPECT_EQ(prv.to_bytes().size(), 78u);
      EXPECT_EQ(prv.convert_to_public().to_xkey(), c.xpub);
      EXPECT_EQ(prv.convert_to_public(), pub);
    }
  }
}

// ---------------------------------------------------------------------------
// Test vector 5: every key is refused, each with its own text.

struct InvalidKey {
  // Needs a valid checksum even though the key is bad: the test decodes it with DecodeBase58Check
  // outside the error check, and the expected message has to come from the field checks.
  const char* key;
  const char* text;  // exact what()
};

// Runs every key through both ways in, text and raw bytes, and expects the same message from each,
// so the field checks have to apply to both.
TEST(Bip32Vector5, EveryInvalidKeyIsRefused) {
  const InvalidKey cases[] = {
      // public key version, key data 0x00 (a private key)
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6LBpB85b3D2yc8sfvZU521AAwdZafEz7mnzBBsz4wKY5fTtTQBm",
       "Invalid extended key: public key version with private key data"},
      // private key version, key data 0x03 (a public key)
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFGTQQD3dC4H2D5GBj7vWvSQaaBv5cxi9gafk7NF3pnBju6dwKvH",
       "Invalid extended key: private key version with public key data"},
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6Txnt3siSujt9RCVYsx4qHZGc62TG4McvMGcAUjeuwZdduYEvFn",
       "Invalid extended key: invalid public key prefix 0x04"},
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFGpWnsj83BHtEy5Zt8CcDr1UiRXuWCmTQLxEK9vbz5gPstX92JQ",
       "Invalid extended key: private key data must begin with 0x00"},
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6N8ZMMXctdiCjxTNq964yKkwrkBJJwpzZS4HS2fxvyYUA4q2Xe4",
       "Invalid extended key: invalid public key prefix 0x01"},
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFAzHGBP2UuGCqWLTAPLcMtD9y5gkZ6Eq3Rjuahrv17fEQ3Qen6J",
       "Invalid extended key: private key data must begin with 0x00"},
      {"xprv9s2SPatNQ9Vc6GTbVMFPFo7jsaZySyzk7L8n2uqKXJen3KUmvQNTuLh3fhZMBoG3G4ZW1N2kZuHEPY53qmbZzCHshoQnNf4GvELZfqTUrcv",
       "Invalid extended key: depth 0 with non-zero parent fingerprint"},
      {"xpub661no6RGEX3uJkY4bNnPcw4URcQTrSibUZ4NqJEw5eBkv7ovTwgiT91XX27VbEXGENhYRCf7hyEbWrR3FewATdCEebj6znwMfQkhRYHRLpJ",
       "Invalid extended key: depth 0 with non-zero parent fingerprint"},
      {"xprv9s21ZrQH4r4TsiLvyLXqM9P7k1K3EYhA1kkD6xuquB5i39AU8KF42acDyL3qsDbU9NmZn6MsGSUYZEsuoePmjzsB3eFKSUEh3Gu1N3cqVUN",
       "Invalid extended key: depth 0 with non-zero child number"},
      {"xpub661MyMwAuDcm6CRQ5N4qiHKrJ39Xe1R1NyfouMKTTWcguwVcfrZJaNvhpebzGerh7gucBvzEQWRugZDuDXjNDRmXzSZe4c7mnTK97pTvGS8",
       "Invalid extended key: depth 0 with non-zero child number"},
      {"DMwo58pR1QLEFihHiXPVykYB6fJmsTeHvyTp7hRThAtCX8CvYzgPcn8XnmdfHGMQzT7ayAmfo4z3gY5KfbrZWZ6St24UVf2Qgo6oujFktLHdHY4",
       "Invalid extended key format: 0x1010101"},
      {"DMwo58pR1QLEFihHiXPVykYB6fJmsTeHvyTp7hRThAtCX8CvYzgPcn8XnmdfHPmHJiEDXkTiJTVV9rHEBUem2mwVbbNfvT2MTcAqj3nesx8uBf9",
       "Invalid extended key format: 0x1010101"},
      // private key 0, then n
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzF93Y5wvzdUayhgkkFoicQZcP3y52uPPxFnfoLZB21Teqt1VvEHx",
       "Invalid extended key: private key not in 1..n-1"},
      {"xprv9s21ZrQH143K24Mfq5zL5MhWK9hUhhGbd45hLXo2Pq2oqzMMo63oStZzFAzHGBP2UuGCqWLTAPLcMtD5SDKr24z3aiUvKr9bJpdrcLg1y3G",
       "Invalid extended key: private key not in 1..n-1"},
      // 02 00..07 has no point on the curve
      {"xpub661MyMwAqRbcEYS8w7XLSVeEsBXy79zSzH1J8vCdxAZningWLdN3zgtU6Q5JXayek4PRsn35jii4veMimro1xefsM58PgBMrvdYre8QyULY",
       "Invalid extended key: public key is not on the curve"},
  };
  for (const InvalidKey& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_xkey(c.key); }), c.text);
    // The raw form is refused the same way.
    const Bytes raw = DecodeBase58Check(c.key);
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_bytes(raw); }), c.text);
    // The predicates turn a parse failure into a plain false, while xpub_type lets the exception
    // through. Callers of the two have to handle bad keys differently.
    EXPECT_FALSE(is_xpub(c.key));
    EXPECT_FALSE(is_xprv(c.key));
    EXPECT_THROW(xpub_type(c.key), BitcoinException);
  }
}

// The table above expects the same key to fail as a BitcoinException, so this class has to remain
// a kind of that one. The separate class lets a caller tell an unknown or foreign version from a
// damaged key.
TEST(Bip32Vector5, UnknownVersionIsItsOwnErrorClass) {
  EXPECT_THROW(BIP32Node::from_xkey("DMwo58pR1QLEFihHiXPVykYB6fJmsTeHvyTp7hRThAtCX8CvYzgPcn8XnmdfHGMQzT7ayAmfo4z3gY5Kfbr"
                                    "ZWZ6St24UVf2Qgo6oujFktLHdHY4"),
               InvalidMasterKeyVersionBytes);
}

TEST(Bip32Vector5, BadChecksumIsRefused) {
  // The master xprv of the first seed with its last character changed, which spoils the checksum.
  const char* key =
      "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHL";
  const std::string text = error_text<InvalidChecksum>([&] { BIP32Node::from_xkey(key); });
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test. The rest
  // of the message is left open and is printed if the test fails.
  EXPECT_EQ(text.rfind("calculated ", 0), 0u) << text;
  EXPECT_FALSE(is_xprv(key));
}

// Keys built by hand from a valid payload, for the checks the published
// list does not reach and for the order of the checks.
TEST(Bip32Parse, CraftedPayloads) {
  // A key with a parent is needed here: its fingerprint and child number are non-zero, so setting
  // just the depth byte to 0 is enough to contradict them.
  const Bytes good = BIP32Node::from_xkey(vectors()[0].chains[1].xprv).to_bytes();  // depth 1
  const Bytes good_pub = BIP32Node::from_xkey(vectors()[0].chains[1].xpub).to_bytes();
  struct Case {
    const char* name;
    // Called when the case runs. Each lambda alters its own copy of the payload, so the two good
    // payloads stay as they are for the cases that follow.
    std::function<Bytes()> make;
    const char* text;
  };
  const Case cases[] = {
      {"xpub with prefix 05",
       [&] {
         Bytes b = good_pub;
         // Offset 45 is the first of the 33 key bytes. A public key must have 02 or 03 there and a
         // private key 00.
         b[45] = 0x05;
         return b;
       },
       "Invalid extended key: invalid public key prefix 0x05"},
      {"xprv with prefix 02",
       [&] {
         Bytes b = good;
         // 02 here and 03 in the published list are recognised as public key data and get their
         // own message. The ff of the next case gets the general one.
         b[45] = 0x02;
         return b;
       },
       "Invalid extended key: private key version with public key data"},
      {"xprv with prefix ff",
       [&] {
         Bytes b = good;
         b[45] = 0xff;
         return b;
       },
       "Invalid extended key: private key data must begin with 0x00"},
      {"xprv secret all ff",
       [&] {
         Bytes b = good;
         // Fills offsets 46 to 77, the 32 secret bytes, and leaves the 00 at offset 45 alone. The
         // prefix check then passes and the range check is reached, which refuses a value above n
         // - 1.
         std::fill(b.begin() + 46, b.end(), 0xff);
         return b;
       },
       "Invalid extended key: private key not in 1..n-1"},
      {"version zero",
       [&] {
         Bytes b = good;
         std::fill(b.begin(), b.begin() + 4, 0);
         return b;
       },
       "Invalid extended key format: 0x0"},
      {"depth checks come before key checks",
       [&] {
         Bytes b = good;
         // Two faults in one payload: depth 0 with a parent fingerprint, and a key prefix of 04.
         // The message names the first, which fixes the order of the checks. The child number is
         // non-zero too, so the fingerprint is also shown to be looked at before it.
         b[4] = 0;
         b[45] = 0x04;
         return b;
       },
       "Invalid extended key: depth 0 with non-zero parent fingerprint"},
      {"version check comes first",
       [&] {
         Bytes b = good;
         // Turns 04 88 ad e4 into 07 88 ad e4, printed without its leading zero. The depth set to
         // 0 adds a second fault, which must not be the one reported.
         b[0] = 0x07;
         b[4] = 0;
         return b;
       },
       "Invalid extended key format: 0x788ade4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = c.make();
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_bytes(raw); }), c.text);
    // Encoding anew gives the altered payload a matching checksum. Without that the text would
    // already be refused by the checksum and the field checks would not be reached.
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_xkey(EncodeBase58Check(raw)); }), c.text);
  }
}

// Shortens or pads a good payload. From 4 bytes up the version is still valid, so it is the length
// that has to stop the key. The text and raw ways in word this error differently, unlike the field
// errors, so each has its own expectation.
TEST(Bip32Parse, LengthErrors) {
  const Bytes good = BIP32Node::from_xkey(vectors()[0].chains[0].xpub).to_bytes();
  for (std::size_t len : {std::size_t{0}, std::size_t{4}, std::size_t{77}, std::size_t{79}, std::size_t{82}}) {
    SCOPED_TRACE(len);
    Bytes b = good;
    b.resize(len, 0);
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_xkey(EncodeBase58Check(b)); }),
              "Invalid length for extended key: " + std::to_string(len));
    EXPECT_EQ(error_text<BitcoinException>([&] { BIP32Node::from_bytes(b); }),
              "unexpected xkey raw bytes len " + std::to_string(len) + " != 78");
  }
  // Text that is no base58 at all.
  EXPECT_THROW(BIP32Node::from_xkey("xpub0OIl"), BaseDecodeError);
  EXPECT_THROW(BIP32Node::from_xkey(""), BitcoinException);
  // The same input that makes from_xkey throw has to give false here, with no exception getting
  // out.
  EXPECT_FALSE(is_xpub(""));
}

TEST(Bip32Parse, MainnetKeyWhileTestnetIsActive) {
  const char* xpub = vectors()[0].chains[0].xpub;
  const char* xprv = vectors()[0].chains[0].xprv;
  {
    // Testnet is active until the inner block closes. The check after the block accepts the
    // mainnet text again, so the former network has to be back by then; later tests depend on that
    // as well.
    NetScope scope(set_testnet);
    EXPECT_EQ(error_text<InvalidMasterKeyVersionBytes>([&] { BIP32Node::from_xkey(xpub); }),
              "Invalid extended key format: 0x488b21e");
    EXPECT_EQ(error_text<InvalidMasterKeyVersionBytes>([&] { BIP32Node::from_xkey(xprv); }),
              "Invalid extended key format: 0x488ade4");
    EXPECT_FALSE(is_xpub(xpub));
    // An explicit network overrides the active one.
    EXPECT_TRUE(is_xpub(xpub, &BitcoinMainnet()));
    const BIP32Node node = BIP32Node::from_xkey(xprv, &BitcoinMainnet());
    // A node does not remember the network it was parsed with. Without the argument the next line
    // yields a tprv, although this key was read as a mainnet one.
    EXPECT_EQ(node.to_xprv(&BitcoinMainnet()), xprv);
    // Serialised on the active network: the testnet "tprv"/"tpub" texts.
    EXPECT_EQ(node.to_xprv().substr(0, 4), "tprv");
    EXPECT_EQ(node.to_xpub().substr(0, 4), "tpub");
    // The testnet text parses on the active network and is written out as the original mainnet
    // xpub, which shows that the key data passes unchanged between networks.
    EXPECT_EQ(BIP32Node::from_xkey(node.to_xpub()).to_xpub(&BitcoinMainnet()), xpub);
  }
  EXPECT_TRUE(is_xpub(xpub));
}

TEST(Bip32Parse, ScriptTypesRoundTrip) {
  struct Case {
    const char* xtype;
    const char* xprv_start;
    const char* xpub_start;
  };
  // Upper and lower case carry meaning in these prefixes: ypub and Ypub, or zpub and Zpub, stand
  // for different script types. A comparison that ignored case would mix them up.
  const Case cases[] = {
      {"standard", "xprv", "xpub"},
      {"p2wpkh-p2sh", "yprv", "ypub"},
      {"p2wsh-p2sh", "Yprv", "Ypub"},
      {"p2wpkh", "zprv", "zpub"},
      {"p2wsh", "Zprv", "Zpub"},
  };
  const Bytes seed = bfh(vectors()[0].seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xtype);
    const BIP32Node node = BIP32Node::from_rootseed(seed, c.xtype).subkey_at_private_derivation("m/84'/2'/0'");
    const std::string xprv = node.to_xprv();
    const std::string xpub = node.to_xpub();
    EXPECT_EQ(xprv.substr(0, 4), c.xprv_start);
    EXPECT_EQ(xpub.substr(0, 4), c.xpub_start);
    EXPECT_EQ(xpub_type(xprv), c.xtype);
    EXPECT_EQ(xpub_type(xpub), c.xtype);
    EXPECT_EQ(BIP32Node::from_xkey(xprv), node);
    // Children take over the script type of their parent on the private and on the public route.
    // If it were lost, the derived key would be written with the wrong version bytes.
    EXPECT_EQ(BIP32Node::from_xkey(xprv).subkey_at_private_derivation("m/0/5").xtype(), c.xtype);
    EXPECT_EQ(BIP32Node::from_xkey(xpub).subkey_at_public_derivation("m/0/5").xtype(), c.xtype);
    // The payload after the version is the same for every script type.
    const Bytes raw = node.to_xprv_bytes();
    const Bytes standard = BIP32Node::from_rootseed(seed, "standard").subkey_at_private_derivation("m/84'/2'/0'").to_xprv_bytes();
    // Skips the 4 version bytes on both sides. The form of std::equal with both ends also fails if
    // the lengths differ, where the shorter form could read past the end.
    EXPECT_TRUE(std::equal(raw.begin() + 4, raw.end(), standard.begin() + 4, standard.end()));
  }
  // The type name is checked when a node is created and also when a header is looked up. A plain
  // key goes by "standard", so "p2pkh" is as unknown as "p2tr".
  EXPECT_EQ(error_text<ValueError>([&] { BIP32Node::from_rootseed(seed, "p2tr"); }), "unknown xtype: p2tr");
  EXPECT_EQ(error_text<ValueError>([&] { xpub_header("p2pkh"); }), "unknown xtype: p2pkh");
}

// ---------------------------------------------------------------------------
// Derivation

TEST(Bip32Derivation, PublicAndPrivateAgreeOnNormalPaths) {
  const BIP32Node master = vector1_master();
  // The account lies behind hardened steps, which can be taken with the private key only. Below it
  // the listed paths are all normal, so both routes are open from there and from the master.
  const BIP32Node account = master.subkey_at_private_derivation("m/44'/2'/0'");
  // Covers one to four steps, with 2147483647 as the highest normal index. A hardened entry would
  // make the public route throw.
  const std::vector<std::vector<std::uint32_t>> paths = {
      {0}, {1}, {0, 0}, {1, 19}, {0, 2147483647}, {7, 8, 9, 10}, {1000000000},
  };
  for (const BIP32Node& parent : {master, account}) {
    for (const auto& p : paths) {
      SCOPED_TRACE(convert_bip32_intpath_to_strpath(p));
      const BIP32Node priv_then_public = parent.subkey_at_private_derivation(p).convert_to_public();
      // The same work in the other order: the line above derives and then drops the secret, this
      // one drops the secret and then derives. Both have to end at the same xpub.
      const BIP32Node public_only = parent.convert_to_public().subkey_at_public_derivation(p);
      EXPECT_EQ(priv_then_public.to_xpub(), public_only.to_xpub());
      // Public derivation from a private node drops the private key.
      const BIP32Node from_private = parent.subkey_at_public_derivation(p);
      EXPECT_FALSE(from_private.is_private());
      EXPECT_EQ(from_private.to_xpub(), public_only.to_xpub());
      // Step by step reaches the same node.
      BIP32Node step = parent;
      for (std::uint32_t i : p) step = step.subkey_at_private_derivation(std::vector<std::uint32_t>{i});
      // Comparing the full texts includes depth, parent fingerprint and child number, so a
      // multi-step call must fill these in as if each step had been taken singly.
      EXPECT_EQ(step.to_xprv(), parent.subkey_at_private_derivation(p).to_xprv());
    }
  }
}

TEST(Bip32Derivation, EmptyPaths) {
  const BIP32Node master = vector1_master();
  EXPECT_EQ(master.subkey_at_private_derivation("m"), master);
  // is_private has to be asked for separately, because nodes compare equal whether or not they
  // hold the secret. The equality above would not notice a lost private key.
  EXPECT_TRUE(master.subkey_at_private_derivation("").is_private());
  EXPECT_TRUE(master.subkey_at_private_derivation(std::vector<std::uint32_t>{}).is_private());
  // An empty path takes no step, yet the public call still drops the secret. A caller can rely on
  // its result being public whatever the path.
  const BIP32Node pub = master.subkey_at_public_derivation("m");
  EXPECT_FALSE(pub.is_private());
  EXPECT_EQ(pub.to_xpub(), master.to_xpub());
  EXPECT_FALSE(master.subkey_at_public_derivation(std::vector<std::uint32_t>{}).is_private());
}

TEST(Bip32Derivation, Refusals) {
  const BIP32Node master = vector1_master();
  const BIP32Node pub = master.convert_to_public();
  EXPECT_EQ(error_text<BitcoinException>([&] { pub.subkey_at_private_derivation("m/0"); }),
            "cannot do bip32 private derivation; private key missing");
  // Even with no step to take, a public node is refused here, so the missing key is noticed
  // without regard to the length of the path.
  EXPECT_EQ(error_text<BitcoinException>([&] { pub.subkey_at_private_derivation("m"); }),
            "cannot do bip32 private derivation; private key missing");
  // The first step is normal and could be taken; the hardened second one makes the whole call
  // fail, with no partial result.
  EXPECT_EQ(error_text<BitcoinException>([&] { pub.subkey_at_public_derivation("m/0/1'"); }),
            "not possible to derive hardened child from parent pubkey");
  // The master holds the secret and could derive this child privately. The public call refuses all
  // the same, so it behaves alike for private and public nodes.
  EXPECT_EQ(error_text<BitcoinException>([&] { master.subkey_at_public_derivation("m/0'"); }),
            "not possible to derive hardened child from parent pubkey");
  EXPECT_EQ(error_text<BitcoinException>([&] { pub.to_xprv(); }), "cannot serialize as xprv; private key missing");
  EXPECT_EQ(error_text<BitcoinException>([&] { pub.to_xprv_bytes(); }),
            "cannot serialize as xprv; private key missing");
  EXPECT_EQ(error_text<ValueError>([&] { pub.privkey(); }), "BIP32Node has no private key");

  // Negative and oversized indices in the dynamic list form.
  const std::vector<std::int64_t> negative = {0, -1};
  const std::vector<std::int64_t> too_big = {4294967296LL};
  EXPECT_EQ(error_text<ValueError>([&] { master.subkey_at_private_derivation(negative); }),
            "the bip32 index needs to be non-negative");
  EXPECT_EQ(error_text<ValueError>([&] { master.subkey_at_public_derivation(negative); }),
            "the bip32 index needs to be non-negative");
  EXPECT_EQ(error_text<ValueError>([&] { master.subkey_at_private_derivation(too_big); }),
            "bip32 path child index out of range: 4294967296");
  // In this form 0x80000000 is the hardened index 0, so the list means m/0'/1, the third chain of
  // the first seed.
  const std::vector<std::int64_t> ok = {0x80000000LL, 1};
  EXPECT_EQ(master.subkey_at_private_derivation(ok).to_xprv(), vectors()[0].chains[2].xprv);
}

TEST(Bip32Derivation, RawStepRefusals) {
  const BIP32Node master = vector1_master();
  const Bytes secret = master.privkey().get_secret_bytes();
  const Bytes cc = master.chaincode();
  const Bytes pub = master.eckey().get_public_key_bytes();
  EXPECT_EQ(error_text<ValueError>([&] { CKD_priv(secret, cc, -1); }), "the bip32 index needs to be non-negative");
  EXPECT_EQ(error_text<ValueError>([&] { CKD_pub(pub, cc, -5); }), "the bip32 index needs to be non-negative");
  EXPECT_EQ(error_text<ValueError>([&] { CKD_priv(secret, cc, 0x100000000LL); }),
            "bip32 path child index out of range: 4294967296");
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_pub(pub, cc, 0x80000000LL); }),
            "not possible to derive hardened child from parent pubkey");
  // Zero and n are the values just outside the range 1 to n - 1, and 31 bytes is a wrong length.
  // All three are given the same message, so it does not tell a caller which rule was broken.
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_priv(Bytes(32, 0), cc, 0); }),
            "Impossible xprv (not within curve order)");
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_priv(number_to_bytes32(CURVE_ORDER()), cc, 0); }),
            "Impossible xprv (not within curve order)");
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_priv(Bytes(31, 1), cc, 0); }),
            "Impossible xprv (not within curve order)");
  // 02 00..07: x = 7 has no point on the curve.
  const Bytes off_curve = bfh("020000000000000000000000000000000000000000000000000000000000000007");
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_pub(off_curve, cc, 0); }), "Invalid parent public key");
  // 32 bytes is one short of a compressed key. The wrong length gets the same message as a point
  // off the curve.
  EXPECT_EQ(error_text<BitcoinException>([&] { CKD_pub(Bytes(32, 0x02), cc, 0); }), "Invalid parent public key");
  EXPECT_THROW(CKD_priv(secret, Bytes(31, 0), 0), ValueError);
  // The uncompressed parent encoding derives the same child.
  EXPECT_EQ(CKD_pub(master.eckey().get_public_key_bytes(false), cc, 3), CKD_pub(pub, cc, 3));
  // The largest index of each half is usable.
  EXPECT_NO_THROW(CKD_priv(secret, cc, 0xFFFFFFFFLL));
  EXPECT_NO_THROW(CKD_pub(pub, cc, 0x7FFFFFFFLL));
}

TEST(Bip32Derivation, DepthLimit) {
  const BIP32Node master = vector1_master();
  // The depth is stored in a single byte, so 255 is the deepest level. Building the node directly
  // at 254 spares the derivations down to it; the fingerprint and child number are arbitrary, as
  // only their lengths matter here.
  const BIP32Node deep("standard", master.privkey(), master.chaincode(), 254, Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 9});
  const BIP32Node last = deep.subkey_at_private_derivation("m/1");
  EXPECT_EQ(last.depth(), 255);
  EXPECT_EQ(BIP32Node::from_xkey(last.to_xprv()).depth(), 255);
  EXPECT_THROW(last.subkey_at_private_derivation("m/1"), OverflowError);
  EXPECT_THROW(last.subkey_at_public_derivation("m/1"), OverflowError);
  // From 254 the first step lands on 255 and the second would need 256, so the call throws even
  // though it began within the limit.
  EXPECT_THROW(deep.subkey_at_private_derivation("m/1/2"), OverflowError);
  // At the deepest level an empty path still works, because the limit applies to taking a step and
  // not to the node itself.
  EXPECT_EQ(last.subkey_at_private_derivation("m"), last);
}

// The skip rule.  Invalid children occur with probability below 2^-127, so
// the rule is checked through a step function that fails on purpose, and
// the invalid results themselves through the arithmetic building blocks.
TEST(Bip32SkipRule, SkipsToTheNextIndexAndWarns) {
  struct Case {
    std::uint32_t requested;
    // Indices for which the step below throws. With 5 requested and 5, 6 and 7 in the set, the
    // calls run 5, 6, 7, 8 and the result is that of 8.
    std::set<std::uint32_t> invalid;
    std::uint32_t used;  // 0 with overflow = true
    bool overflow;
  };
  const Case cases[] = {
      {5, {}, 5, false},
      {5, {5}, 6, false},
      {5, {5, 6, 7}, 8, false},
      {0x7FFFFFFE, {0x7FFFFFFE}, 0x7FFFFFFF, false},
      {0x7FFFFFFF, {0x7FFFFFFF}, 0, true},              // would enter the hardened range
      {0x7FFFFFFE, {0x7FFFFFFE, 0x7FFFFFFF}, 0, true},  // the same after two skips
      {0x80000000, {0x80000000}, 0x80000001, false},
      {0xFFFFFFFE, {0xFFFFFFFE}, 0xFFFFFFFF, false},
      {0xFFFFFFFF, {0xFFFFFFFF}, 0, true},  // beyond 0xFFFFFFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // A new capture for each case, in place before the call. A warning left over from an earlier
    // case could otherwise pass for one from this case.
    test_support::LogCapture log;
    std::vector<std::uint32_t> tried;
    // Stands in for a real derivation step: it records the index, fails if the case says so, and
    // returns the index itself where a child secret would be, so the test can see which index won.
    const CKDStep step = [&](std::uint32_t i) {
      tried.push_back(i);
      if (c.invalid.count(i) != 0) throw InvalidECPointException("invalid");
      return std::pair<Bytes, Bytes>(be32_bytes_for_test(i), Bytes{});
    };
    if (c.overflow) {
      // Skipping must not move from a normal index to a hardened one, since 0x7FFFFFFF + 1 would
      // change the kind of child, nor wrap from 0xFFFFFFFF to 0. Both ends therefore throw.
      EXPECT_THROW(protect_against_invalid_ecpoint(step, c.requested), OverflowError);
    } else {
      const auto result = protect_against_invalid_ecpoint(step, c.requested);
      EXPECT_EQ(result.first, be32_bytes_for_test(c.used));
      EXPECT_EQ(tried.back(), c.used);
    }
    EXPECT_EQ(tried.front(), c.requested);
    // The warning must appear exactly when an index was skipped. That includes the cases which end
    // in an overflow, so it has to be logged before the limit stops the search.
    EXPECT_EQ(log.contains("bip32 protect_against_invalid_ecpoint: skipping index"), !c.invalid.empty());
  }
}

TEST(Bip32SkipRule, OtherErrorsAreNotSkipped) {
  int calls = 0;
  // The return type has to be spelled out. The body only throws, so it would otherwise be deduced
  // as void and not fit a step that returns a pair.
  const CKDStep step = [&](std::uint32_t) -> std::pair<Bytes, Bytes> {
    ++calls;
    throw ValueError("boom");
  };
  // Only an invalid point may lead to the next index. If a ValueError did so too, a bad argument
  // would be retried index after index, so the single call counted below matters as much as the
  // exception.
  EXPECT_THROW(protect_against_invalid_ecpoint(step, 1), ValueError);
  EXPECT_EQ(calls, 1);
}

TEST(Bip32SkipRule, InvalidStepResultsAreDetected) {
  const BigInt n = CURVE_ORDER();
  // A small secret makes the sums easy to follow. The child is (il + k) modulo n, and it is
  // invalid if il is n or more or if the sum comes to 0.
  const BigInt k = BigInt(123456789);
  const Bytes secret = number_to_bytes32(k);
  const ECPrivkey key(secret);
  struct Case {
    const char* name;
    BigInt il;
    bool valid;
    BigInt child;  // when valid
  };
  // Worked through with k = 123456789: il = n - 1 gives k + n - 1, which is 123456788 modulo n and
  // valid. il = n - k gives n, which is 0 and so no key. il = 0 is allowed and leaves the key
  // unchanged.
  const Case cases[] = {
      {"il = 0 leaves the key", 0, true, k},
      {"il = 1", 1, true, k + 1},
      {"il wraps modulo n", n - 1, true, k - 1},
      {"il = n - k gives zero / infinity", n - k, false, 0},
      {"il = n is not below n", n, false, 0},
      {"il = 2^256 - 1", (BigInt(1) << 256) - 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes il = number_to_bytes32(c.il);
    if (c.valid) {
      EXPECT_EQ(bip32_child_secret(secret, il), number_to_bytes32(c.child));
      // The two functions have to accept and refuse the same il. If they differed, public
      // derivation would skip an index that private derivation uses, and the two would no longer
      // lead to the same keys.
      EXPECT_EQ(bip32_child_pubkey(key, il), ECPrivkey(number_to_bytes32(c.child)));
    } else {
      EXPECT_THROW(bip32_child_secret(secret, il), InvalidECPointException);
      EXPECT_THROW(bip32_child_pubkey(key, il), InvalidECPointException);
    }
  }
  // A wrong length is an error of the caller and no invalid child. It has its own exception class
  // so that the skip rule does not take it for a reason to try the next index.
  EXPECT_THROW(bip32_child_secret(secret, Bytes(31, 0)), ValueError);
}

// ---------------------------------------------------------------------------
// Paths

TEST(Bip32Paths, TextToIndices) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> indices;
  };
  // A trailing ' or h and a leading - all mark a hardened step. The mark is ORed in, not added, so
  // 2147483648' stays 0x80000000. Empty parts between slashes are dropped and a leading m is
  // optional, which makes m//1///2 the same as 1, 2.
  const Case cases[] = {
      {"m/0'/1h/-2", {0 | H, 1 | H, 2 | H}},
      {"0'/1'/2'/", {0 | H, 1 | H, 2 | H}},
      {"m/0'/1'/2'", {0 | H, 1 | H, 2 | H}},
      {"m/2147483648", {0 | H}},
      {"m/4294967295", {0xFFFFFFFF}},
      {"m/2147483647'", {0xFFFFFFFF}},
      {"m/2147483648'", {0 | H}},  // the flag is already set
      {"", {}},
      {"m", {}},
      {"m/", {}},
      {"m//1///2", {1, 2}},
      {"/1", {1}},
      {"m/-0", {0 | H}},
      {"m/007", {7}},
      {"m/+5", {5}},
      {"m/44'/2'/0'/0/12", {44 | H, 2 | H, 0 | H, 0, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convert_bip32_path_to_list_of_uint32(c.text), c.indices);
  }
}

TEST(Bip32Paths, BadTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The flag is set before the range is checked, so 4294967296' is reported as 4294967296 +
  // 2147483648 = 6442450944. The 23-digit number must appear in full, which means the parser may
  // not cut or wrap it at 64 bits. An m is accepted as the first part alone, and - together with '
  // is refused instead of being read as one mark.
  const Case cases[] = {
      {"m/-1'", "bip32 path child index is signalling hardened level in multiple ways"},
      {"m/-1h", "bip32 path child index is signalling hardened level in multiple ways"},
      {"m/4294967296", "bip32 path child index too large: 4294967296 > 4294967295"},
      {"m/4294967296'", "bip32 path child index too large: 6442450944 > 4294967295"},
      {"m/99999999999999999999999", "bip32 path child index too large: 99999999999999999999999 > 4294967295"},
      {"m/x", "invalid bip32 path child index: 'x'"},
      {"m/1''", "invalid bip32 path child index: '1'''"},
      {"m/h", "invalid bip32 path child index: 'h'"},
      {"m/-", "invalid bip32 path child index: '-'"},
      {"m/--1", "invalid bip32 path child index: '--1'"},
      {"m/-+1", "invalid bip32 path child index: '-+1'"},
      {"m/m/1", "invalid bip32 path child index: 'm'"},
      {"m/1H", "invalid bip32 path child index: '1H'"},
      {"m/ 1", "invalid bip32 path child index: ' 1'"},
      {"M/1", "invalid bip32 path child index: 'M'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text<ValueError>([&] { convert_bip32_path_to_list_of_uint32(c.text); }), c.error);
    EXPECT_FALSE(is_bip32_derivation(c.text));
  }
}

TEST(Bip32Paths, IndicesToText) {
  EXPECT_EQ(convert_bip32_intpath_to_strpath(std::vector<std::uint32_t>{}), "m");
  // The reverse of parsing: the flag is removed from the number and written as ', so 0xFFFFFFFF
  // prints as 2147483647'.
  EXPECT_EQ(convert_bip32_intpath_to_strpath({44 | H, 2 | H, 0 | H, 1, 0xFFFFFFFF}), "m/44'/2'/0'/1/2147483647'");
  const std::vector<std::int64_t> signed_path = {0, 0x80000000LL};
  EXPECT_EQ(convert_bip32_intpath_to_strpath(signed_path), "m/0/0'");
  // The derivation calls say "needs to be non-negative" for the same value. Here a negative index
  // falls under the general range message, so the two texts are not interchangeable.
  const std::vector<std::int64_t> negative = {1, -1};
  EXPECT_EQ(error_text<ValueError>([&] { convert_bip32_intpath_to_strpath(negative); }),
            "bip32 path child index out of range: -1");
  const std::vector<std::int64_t> too_big = {0x100000000LL};
  EXPECT_EQ(error_text<ValueError>([&] { convert_bip32_intpath_to_strpath(too_big); }),
            "bip32 path child index out of range: 4294967296");
}

TEST(Bip32Paths, JsonIndicesToText) {
  using oj = nlohmann::ordered_json;
  struct Case {
    const char* json;
    // Also decides the branch below: when it is set, error is null and not looked at.
    const char* result;  // nullptr: error
    const char* error;
  };
  // The booleans count as 1 and 0, while a fraction, a string and null are refused. 2147483692 is
  // 2147483648 + 44 and so prints as 44'. In the message a null appears as None and a string
  // without its quotes.
  const Case cases[] = {
      {"[]", "m", nullptr},
      {"[2147483692, 1, 0]", "m/44'/1/0", nullptr},
      {"[4294967295]", "m/2147483647'", nullptr},
      {"[true, false]", "m/1/0", nullptr},
      {"[-1]", nullptr, "bip32 path child index out of range: -1"},
      {"[4294967296]", nullptr, "bip32 path child index out of range: 4294967296"},
      {"[1.5]", nullptr, "bip32 path child index must be int: 1.5"},
      {"[\"1\"]", nullptr, "bip32 path child index must be int: 1"},
      {"[null]", nullptr, "bip32 path child index must be int: None"},
      {"\"m/1\"", nullptr, "bip32 path must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const oj value = oj::parse(c.json);
    if (c.result != nullptr) {
      EXPECT_EQ(convert_bip32_intpath_to_strpath(value), c.result);
    } else {
      // Caught through the common base class, because the table mixes two kinds of error.
      EXPECT_EQ(error_text<VantorelError>([&] { convert_bip32_intpath_to_strpath(value); }), c.error);
    }
  }
  // The class depends on what is wrong: an element that is no integer gives a TypeError, an
  // integer outside the range a ValueError.
  EXPECT_THROW(convert_bip32_intpath_to_strpath(oj::parse("[1.5]")), TypeError);
  EXPECT_THROW(convert_bip32_intpath_to_strpath(oj::parse("[-1]")), ValueError);
}

TEST(Bip32Paths, IsDerivationAndNormalize) {
  struct Case {
    const char* text;
    bool is_derivation;
    const char* normalized;
  };
  // Stricter than the plain conversion: the first part must be exactly m. So 44'/2' and the empty
  // text are refused here, although convert_bip32_path_to_list_of_uint32 takes a path without m
  // and gives an empty list for the empty text.
  const Case cases[] = {
      {"m", true, "m"},
      {"m/", true, "m"},
      {"m/44h/2h/0h", true, "m/44'/2'/0'"},
      {"m/0'/1h/-2", true, "m/0'/1'/2'"},
      {"m/2147483648", true, "m/0'"},
      {"44'/2'", false, nullptr},
      {"", false, nullptr},
      {"m/x", false, nullptr},
      {"mm/1", false, nullptr},
      {"m/4294967296", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_bip32_derivation(c.text), c.is_derivation);
    // A null expectation means that normalising must throw, with the original text in the message.
    if (c.normalized != nullptr) {
      EXPECT_EQ(normalize_bip32_derivation(std::string_view(c.text)), std::optional<std::string>(c.normalized));
    } else {
      EXPECT_EQ(error_text<ValueError>([&] { normalize_bip32_derivation(std::string_view(c.text)); }),
                std::string("invalid bip32 derivation: ") + c.text);
    }
  }
  // No path at all is passed through as no path, whereas an empty text is an error.
  EXPECT_EQ(normalize_bip32_derivation(std::nullopt), std::nullopt);
  const std::string owned = "m/1h";
  EXPECT_EQ(normalize_bip32_derivation(owned), std::optional<std::string>("m/1'"));
}

// Tells whether a path could be followed from an xpub, which holds if no index has the hardened
// flag. The path m has no steps and so counts as public, and -3 is hardened by its sign.
TEST(Bip32Paths, AllPublicDerivation) {
  EXPECT_TRUE(is_all_public_derivation("m/0/1/2"));
  EXPECT_TRUE(is_all_public_derivation("m"));
  EXPECT_TRUE(is_all_public_derivation(std::string("m/2147483647")));
  EXPECT_FALSE(is_all_public_derivation("m/0/1'"));
  EXPECT_FALSE(is_all_public_derivation("m/-3"));
  EXPECT_TRUE(is_all_public_derivation({0u, 5u}));
  EXPECT_FALSE(is_all_public_derivation({0u, H}));
  const std::vector<std::int64_t> negative = {1, -1};
  // In the text form a minus sign means hardened, but a negative number in a list is an error and
  // does not simply give false.
  EXPECT_EQ(error_text<ValueError>([&] { is_all_public_derivation(negative); }),
            "the bip32 index needs to be non-negative");
  const std::vector<std::int64_t> mixed = {1, 0x80000001LL};
  EXPECT_FALSE(is_all_public_derivation(mixed));
  // A text that cannot be parsed throws, unlike in is_bip32_derivation, which answers false.
  EXPECT_THROW(is_all_public_derivation("m/x"), ValueError);
}

// ---------------------------------------------------------------------------
// Key origin

TEST(Bip32KeyOrigin, RootFingerprintAndPrefixFromTheKey) {
  // A key carries its depth, its parent's fingerprint and its own child index. At depth 0 the key
  // is the root, and at depth 1 the parent is, so the origin can be read from the key alone in
  // these two cases.
  const auto& chains = vectors()[0].chains;
  // depth 0: its own fingerprint
  EXPECT_EQ(root_fp_and_der_prefix_from_xkey(chains[0].xpub),
            std::make_pair(std::optional<std::string>("3442193e"), std::optional<std::string>("m")));
  EXPECT_EQ(root_fp_and_der_prefix_from_xkey(chains[0].xprv).first, std::optional<std::string>("3442193e"));
  // depth 1: the parent's fingerprint and the child index
  EXPECT_EQ(root_fp_and_der_prefix_from_xkey(chains[1].xpub),
            std::make_pair(std::optional<std::string>("3442193e"), std::optional<std::string>("m/0'")));
  // Made from the xpub alone, which is enough for a normal child. It gives a depth 1 key without
  // the hardened flag, so the prefix must come out as m/7 with no mark.
  const std::string normal_child = BIP32Node::from_xkey(chains[0].xpub).subkey_at_public_derivation("m/7").to_xpub();
  EXPECT_EQ(root_fp_and_der_prefix_from_xkey(normal_child).second, std::optional<std::string>("m/7"));
  // deeper: nothing known
  EXPECT_EQ(root_fp_and_der_prefix_from_xkey(chains[3].xpub),
            std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_THROW(root_fp_and_der_prefix_from_xkey("xpub"), BitcoinException);
}

TEST(Bip32KeyOrigin, Consistency) {
  const auto& chains = vectors()[0].chains;
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    const char* xkey;
    // An absent prefix or fingerprint is not checked, except that the fingerprint is required at
    // depth 0 and 1, as the checks after the loop show.
    O prefix;
    O root_fp;
    bool consistent;
  };
  // What can be compared depends on the depth. At depth 3 the key reveals the path length and its
  // last index but nothing about the root, so m/9'/9/2' with any fingerprint passes for m/0'/1/2'.
  // At depth 0 and 1 the fingerprint must match as well; upper case is accepted and a text that is
  // not hex gives false.
  const Case cases[] = {
      {"master, right fingerprint", chains[0].xpub, O("m"), O("3442193e"), true},
      {"master, upper-case fingerprint", chains[0].xpub, O("m"), O("3442193E"), true},
      {"master, no prefix", chains[0].xprv, std::nullopt, O("3442193e"), true},
      {"master, wrong fingerprint", chains[0].xpub, O("m"), O("00000000"), false},
      {"master, prefix too long", chains[0].xpub, O("m/0"), O("3442193e"), false},
      {"depth 1, right origin", chains[1].xpub, O("m/0'"), O("3442193e"), true},
      {"depth 1, h mark", chains[1].xpub, O("m/0h"), O("3442193e"), true},
      {"depth 1, no prefix", chains[1].xpub, std::nullopt, O("3442193e"), true},
      {"depth 1, other index", chains[1].xpub, O("m/1'"), O("3442193e"), false},
      {"depth 1, normal index", chains[1].xpub, O("m/0"), O("3442193e"), false},
      {"depth 1, wrong root", chains[1].xpub, O("m/0'"), O("deadbeef"), false},
      {"depth 1, fingerprint not hex", chains[1].xpub, O("m/0'"), O("zz"), false},
      {"depth 3, right length", chains[3].xpub, O("m/0'/1/2'"), std::nullopt, true},
      {"depth 3, any root is accepted", chains[3].xpub, O("m/9'/9/2'"), O("deadbeef"), true},
      {"depth 3, last index differs", chains[3].xpub, O("m/0'/1/3'"), std::nullopt, false},
      {"depth 3, too short", chains[3].xpub, O("m/0'/1"), std::nullopt, false},
      {"depth 3, nothing given", chains[3].xpub, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_xkey_consistent_with_key_origin_info(c.xkey, c.prefix, c.root_fp), c.consistent);
  }
  // With the root fingerprint missing at depth 0 or 1 the question is refused instead of answered
  // with true, since a caller could take that for a confirmed origin.
  const std::string needs_root = "root fingerprint required for an extended key at depth 0 or 1";
  EXPECT_EQ(error_text<ValueError>([&] { is_xkey_consistent_with_key_origin_info(chains[0].xpub, "m"); }),
            needs_root);
  EXPECT_EQ(error_text<ValueError>([&] { is_xkey_consistent_with_key_origin_info(chains[1].xpub, "m/0'"); }),
            needs_root);
  // A prefix of the wrong length answers before the fingerprint is needed.
  EXPECT_FALSE(is_xkey_consistent_with_key_origin_info(chains[1].xpub, "m/0'/1"));
  // A malformed prefix throws, while one that is well formed but does not fit gives false.
  EXPECT_THROW(is_xkey_consistent_with_key_origin_info(chains[3].xpub, "m/x"), ValueError);
}

// ---------------------------------------------------------------------------
// The record

TEST(Bip32Node, FieldsAndConstructorChecks) {
  const BIP32Node master = vector1_master();
  EXPECT_EQ(bh2u(master.chaincode()), "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
  EXPECT_EQ(bh2u(master.privkey().get_secret_bytes()),
            "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  EXPECT_EQ(master.depth(), 0);
  // The stored fingerprint is the parent's, and a master has none, so it is zero. Its own
  // fingerprint, two lines down, is calculated from the key.
  EXPECT_EQ(master.fingerprint(), Bytes(4, 0));
  EXPECT_EQ(master.child_number(), Bytes(4, 0));
  EXPECT_EQ(bh2u(master.calc_fingerprint_of_this_node()), "3442193e");

  const ECPubkey& key = master.eckey();
  const Bytes cc = master.chaincode();
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  // Each case breaks one argument and leaves the others valid, so the message can come from one
  // check only. A default-made ECPubkey is the point at infinity and is refused as a node's key.
  const Case cases[] = {
      {"xtype", [&] { BIP32Node("p2pkh", key, cc); }, "unknown xtype: p2pkh"},
      {"chain code", [&] { BIP32Node("standard", key, Bytes(31, 0)); }, "bip32 chain code must be 32 bytes, not 31"},
      {"depth low", [&] { BIP32Node("standard", key, cc, -1); }, "bip32 depth out of range: -1"},
      {"depth high", [&] { BIP32Node("standard", key, cc, 256); }, "bip32 depth out of range: 256"},
      {"fingerprint", [&] { BIP32Node("standard", key, cc, 1, Bytes(3, 0)); }, "bip32 fingerprint must be 4 bytes, not 3"},
      {"child number",
       [&] {
         BIP32Node("standard", key, cc, 1, Bytes(4, 0), Bytes(5, 0));
       },
       "bip32 child number must be 4 bytes, not 5"},
      {"infinity", [&] { BIP32Node("standard", ECPubkey(), cc); }, "point is at infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text<ValueError>(c.make), c.error);
  }
  // A key given as its public base stays public.
  EXPECT_FALSE(BIP32Node("standard", static_cast<const ECPubkey&>(master.privkey()), cc).is_private());
  EXPECT_TRUE(BIP32Node("standard", master.privkey(), cc).is_private());
}

TEST(Bip32Node, EqualityAndOrdering) {
  const BIP32Node master = vector1_master();
  const BIP32Node pub = master.convert_to_public();
  // Keys compare by point: a private node equals its public form.
  EXPECT_EQ(master, pub);
  // Equal nodes must have equal hashes. If the secret entered the hash, the unordered set at the
  // end could hold the private and the public form side by side.
  EXPECT_EQ(std::hash<BIP32Node>{}(master), std::hash<BIP32Node>{}(pub));
  const BIP32Node child = master.subkey_at_private_derivation("m/0");
  EXPECT_NE(master, child);

  Bytes other_cc = master.chaincode();
  // Flips the lowest bit of the last byte, which changes the chain code and nothing else.
  other_cc[31] ^= 1;
  const BIP32Node other_chain("standard", master.eckey(), other_cc);
  const BIP32Node other_type("p2wpkh", master.eckey(), master.chaincode());
  // From pub through deeper and other_fp to other_cn, each node differs from the one before in a
  // single field: depth, then fingerprint, then child number. The chain of less-than checks below
  // thereby tests one field at a time.
  const BIP32Node deeper("standard", master.eckey(), master.chaincode(), 1);
  const BIP32Node other_fp("standard", master.eckey(), master.chaincode(), 1, Bytes{0, 0, 0, 1});
  const BIP32Node other_cn("standard", master.eckey(), master.chaincode(), 1, Bytes{0, 0, 0, 1}, Bytes{0, 0, 0, 1});
  for (const BIP32Node* n : {&other_chain, &other_type, &deeper, &other_fp, &other_cn}) EXPECT_NE(*n, pub);

  // The first differing field decides.
  EXPECT_LT(other_type, pub);  // "p2wpkh" < "standard"
  EXPECT_FALSE(pub < other_type);
  EXPECT_LT(pub, deeper);
  EXPECT_LT(deeper, other_fp);
  EXPECT_LT(other_fp, other_cn);
  // The flipped bit may have made the chain code larger or smaller, so the expected order is taken
  // from the bytes themselves.
  EXPECT_EQ(pub < other_chain, pub.chaincode() < other_chain.chaincode());
  // Keys order by x coordinate, before the chain code.
  const BIP32Node lower = master.eckey() < child.eckey() ? master : child;
  const BIP32Node higher = master.eckey() < child.eckey() ? child : master;
  // These two nodes also differ in chain code, depth and child number. The key order alone picked
  // lower and higher, so the result shows that the key outweighs those fields.
  EXPECT_LT(lower, higher);
  EXPECT_LE(lower, higher);
  EXPECT_GT(higher, lower);
  EXPECT_GE(higher, higher);
  EXPECT_FALSE(lower < lower);

  std::set<BIP32Node> set = {child, master, pub, deeper};
  // Four nodes go in and three remain, because master and pub are equal and count as one. The
  // order must treat them as equivalent, just as equality does.
  EXPECT_EQ(set.size(), 3u);
  std::unordered_set<BIP32Node> hashed = {child, master, pub, deeper};
  EXPECT_EQ(hashed.size(), 3u);
}

}  // namespace
