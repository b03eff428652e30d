/*
 * Checks the channel cryptography and transaction builders against fixed BOLT 3 vectors, from
 * per-commitment secrets up to fully signed transactions. The early tests pin the primitives
 * alone: secret derivation and storage, key derivation, fees and trimming. The later ones rebuild
 * one published channel at many fee rates, with vector_htlcs supplying the HTLCs and
 * vector_commitment the transaction, and compare scripts, signatures and serialized bytes.
 * FakeChannel then presents the same channel through LnChannelView, so the channel-level helpers
 * must reach the results already proven for the low-level builders. The tests share constants but
 * no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/ecc.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"
#include "lightning/lnutil.h"
#include "lightning/lnutil_tx.h"
#include "tests/lightning/bolt3_vectors.h"

namespace vantorel::ln {
namespace {

// ---------------------------------------------------------------------------
// Per-commitment secrets

struct GenerationCase {
  // Shown by SCOPED_TRACE when a case fails; it plays no part in the derivation.
  const char* name;
  const char* seed;
  // An index has 48 significant bits, so the largest value used here is 2^48 - 1 =
  // 281474976710655.
  std::uint64_t index;
  const char* secret;
};

// The cases vary how many index bits are set, because each set bit costs one bit flip and one
// SHA256. Index 2^48 - 1 runs all 48 rounds, 0x555555555555 runs 24, and index 1 runs a single
// one.
const GenerationCase kGenerationCases[] = {
    {"0 final node", "0000000000000000000000000000000000000000000000000000000000000000", 281474976710655ull,
     "02a40c85b6f28da08dfdbe0926c53fab2de6d28c10301f8f7c4073d5e42e3148"},
    {"FF final node", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 281474976710655ull,
     "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc"},
    {"FF alternate bits 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0xaaaaaaaaaaaull,
     "56f4008fb007ca9acf0e15b054d5c9fd12ee06cea347914ddbaed70d1c13a528"},
    {"FF alternate bits 2", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0x555555555555ull,
     "9015daaeb06dba4ccc05b91b2f73bd54405f2be9f217fbacd3c5ac2e62327d31"},
    {"01 last nontrivial node", "0101010101010101010101010101010101010101010101010101010101010101", 1ull,
     "915c75942a26bb3a433a8ce2cb0427c29ec6c1775cfc78328b57f6ba7bfeaa9c"},
};

// The comparison is made on hex text, so a failing case prints both secrets in the same form as
// the table.
TEST(LnShachain, SecretFromSeedMatchesPublishedVectors) {
  for (const auto& c : kGenerationCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bh2u(get_per_commitment_secret_from_seed(bfh(c.seed), c.index)), c.secret);
  }
}

// The count is the number of low bits that an element leaves free, and so the bucket its secret is
// stored in. Index 0 has no set bit and gives the full width of 48. 12 is binary 1100 and gives 2.
TEST(LnShachain, CountTrailingZeros) {
  const struct {
    std::uint64_t index;
    int zeros;
  } cases[] = {{0, 48}, {SHACHAIN_START_INDEX, 0}, {1, 0}, {2, 1}, {8, 3}, {12, 2}, {std::uint64_t{1} << 47, 47}};
  for (const auto& c : cases) EXPECT_EQ(count_trailing_zeros(c.index), c.zeros) << c.index;
}

TEST(LnShachain, DeriveRefusesAnIndexOutsideTheElementsSubtree) {
  const Bytes seed(32, 0x11);
  // Index 8 (three trailing zeros) covers 8..15 only.
  const ShachainElement e{seed, 8};
  // 13 is binary 1101 and shares the prefix of 8 above the three free bits. The low part 101 flips
  // bit 2, then bit 0, which takes two hashes. Passing 3 as the last argument limits the seed
  // function to the same three bits, so the two routes must agree.
  EXPECT_EQ(shachain_derive(e, 13).secret, get_per_commitment_secret_from_seed(seed, 13, 3));
  // Index 8 has no low bits set, so no hash runs and the element's own secret comes back
  // unchanged.
  EXPECT_EQ(shachain_derive(e, 8).secret, seed);
  try {
    // 16 differs from 8 above the three free bits, so no chain of hashes leads from one to the
    // other. A plain EXPECT_THROW could not look at the message, hence the try block. FAIL returns
    // from the test, so it also covers the case where nothing is thrown.
    shachain_derive(e, 16);
    FAIL() << "derived outside the subtree";
  } catch (const UnableToDeriveSecret& err) {
    EXPECT_STREQ(err.what(), "prefixes are different; index not derivable");
  }
}

// One secret handed to the store. The index is not passed in: it is what the store must already be
// expecting at that point.
struct StorageStep {
  std::uint64_t index;
  const char* secret;
  // False means the store must refuse this secret. In the table this is the last step of a failing
  // case.
  bool ok;
};
// A run of steps fed to one new store, in descending index order.
struct StorageCase {
  const char* name;
  std::vector<StorageStep> steps;
};

// A wrong secret is caught when a later one should derive it and does not. The index ending in 655
// is odd, so it covers just itself and whatever arrives first is accepted. The one ending in 654
// covers 654 and 655 and exposes a bad first secret. When several secrets come from the same wrong
// seed they agree with each other, as in #6 for 650 and 651, and the mismatch surfaces at 648,
// which covers 648 to 655.
const StorageCase kStorageCases[] = {
    {"insert_secret correct sequence",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", true},
      {281474976710651ull, "c65716add7aa98ba7acb236352d665cab17345fe45b55fb879ff80e6bd0c41dd", true},
      {281474976710650ull, "969660042a28f32d9be17344e09374b379962d03db1574df5a8a5a47e19ce3f2", true},
      {281474976710649ull, "a5a64476122ca0925fb344bdc1854c1c0a59fc614298e50a33e331980a220f32", true},
      {281474976710648ull, "05cde6323d949933f7f7b78776bcc1ea6d9b31447732e3802e1f7ac44b650e17", true},
     }},
    {"insert_secret #1 incorrect",
     {
      {281474976710655ull, "02a40c85b6f28da08dfdbe0926c53fab2de6d28c10301f8f7c4073d5e42e3148", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", false},
     }},
    {"insert_secret #2 incorrect (#1 derived from incorrect)",
     {
      {281474976710655ull, "02a40c85b6f28da08dfdbe0926c53fab2de6d28c10301f8f7c4073d5e42e3148", true},
      {281474976710654ull, "dddc3a8d14fddf2b68fa8c7fbad2748274937479dd0f8930d5ebb4ab6bd866a3", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", false},
     }},
    {"insert_secret #3 incorrect",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "c51a18b13e8527e579ec56365482c62f180b7d5760b46e9477dae59e87ed423a", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", false},
     }},
    {"insert_secret #4 incorrect (1,2,3 derived from incorrect)",
     {
      {281474976710655ull, "02a40c85b6f28da08dfdbe0926c53fab2de6d28c10301f8f7c4073d5e42e3148", true},
      {281474976710654ull, "dddc3a8d14fddf2b68fa8c7fbad2748274937479dd0f8930d5ebb4ab6bd866a3", true},
      {281474976710653ull, "c51a18b13e8527e579ec56365482c62f180b7d5760b46e9477dae59e87ed423a", true},
      {281474976710652ull, "ba65d7b0ef55a3ba300d4e87af29868f394f8f138d78a7011669c79b37b936f4", true},
      {281474976710651ull, "c65716add7aa98ba7acb236352d665cab17345fe45b55fb879ff80e6bd0c41dd", true},
      {281474976710650ull, "969660042a28f32d9be17344e09374b379962d03db1574df5a8a5a47e19ce3f2", true},
      {281474976710649ull, "a5a64476122ca0925fb344bdc1854c1c0a59fc614298e50a33e331980a220f32", true},
      {281474976710648ull, "05cde6323d949933f7f7b78776bcc1ea6d9b31447732e3802e1f7ac44b650e17", false},
     }},
    {"insert_secret #5 incorrect",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", true},
      {281474976710651ull, "631373ad5f9ef654bb3dade742d09504c567edd24320d2fcd68e3cc47e2ff6a6", true},
      {281474976710650ull, "969660042a28f32d9be17344e09374b379962d03db1574df5a8a5a47e19ce3f2", false},
     }},
    {"insert_secret #6 incorrect (5 derived from incorrect)",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", true},
      {281474976710651ull, "631373ad5f9ef654bb3dade742d09504c567edd24320d2fcd68e3cc47e2ff6a6", true},
      {281474976710650ull, "b7e76a83668bde38b373970155c868a653304308f9896692f904a23731224bb1", true},
      {281474976710649ull, "a5a64476122ca0925fb344bdc1854c1c0a59fc614298e50a33e331980a220f32", true},
      {281474976710648ull, "05cde6323d949933f7f7b78776bcc1ea6d9b31447732e3802e1f7ac44b650e17", false},
     }},
    {"insert_secret #7 incorrect",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", true},
      {281474976710651ull, "c65716add7aa98ba7acb236352d665cab17345fe45b55fb879ff80e6bd0c41dd", true},
      {281474976710650ull, "969660042a28f32d9be17344e09374b379962d03db1574df5a8a5a47e19ce3f2", true},
      {281474976710649ull, "e7971de736e01da8ed58b94c2fc216cb1dca9e326f3a96e7194fe8ea8af6c0a3", true},
      {281474976710648ull, "05cde6323d949933f7f7b78776bcc1ea6d9b31447732e3802e1f7ac44b650e17", false},
     }},
    {"insert_secret #8 incorrect",
     {
      {281474976710655ull, "7cc854b54e3e0dcdb010d7a3fee464a9687be6e8db3be6854c475621e007a5dc", true},
      {281474976710654ull, "c7518c8ae4660ed02894df8976fa1a3659c1a8b4b5bec0c4b872abeba4cb8964", true},
      {281474976710653ull, "2273e227a5b7449b6e70f1fb4652864038b1cbf9cd7c043a7d6456b7fc275ad8", true},
      {281474976710652ull, "27cddaa5624534cb6cb9d7da077cf2b22ab21e9b506fd4998a51d54502e99116", true},
      {281474976710651ull, "c65716add7aa98ba7acb236352d665cab17345fe45b55fb879ff80e6bd0c41dd", true},
      {281474976710650ull, "969660042a28f32d9be17344e09374b379962d03db1574df5a8a5a47e19ce3f2", true},
      {281474976710649ull, "a5a64476122ca0925fb344bdc1854c1c0a59fc614298e50a33e331980a220f32", true},
      {281474976710648ull, "a7efbc61aac46d34f77778bac22c8a20c6a46ca460addc49009bda875ec88fa4", false},
     }},
};

// Replays every case on its own store, checking the refusal and also that a refused secret leaves
// no trace.
TEST(LnShachain, StoreAcceptsTheChainAndRejectsForgedSecrets) {
  for (const auto& c : kStorageCases) {
    SCOPED_TRACE(c.name);
    RevocationStore store;
    for (const auto& step : c.steps) {
      // The store counts down by one for each accepted secret. A mismatch here would make the
      // remaining steps test the wrong index, so it stops the test.
      ASSERT_EQ(store.index(), step.index);
      if (step.ok) {
        ASSERT_NO_THROW(store.add_next_entry(bfh(step.secret)));
      } else {
        // Copied before the attempt, because a secret may pass the check against one bucket and
        // fail against the next. The store must not keep anything from such a partial success.
        const RevocationStore before = store;
        try {
          store.add_next_entry(bfh(step.secret));
          FAIL() << "accepted a secret that does not fit the chain";
        } catch (const LightningError& err) {
          // rfind with position 0 can match just at the start, so this is a prefix test. The rest
          // of the message is left open and printed on failure.
          EXPECT_EQ(std::string(err.what()).rfind("hash is not derivable: ", 0), 0u) << err.what();
        }
        // Equality covers the expected index too: after a refusal the store still waits for the
        // same secret.
        EXPECT_EQ(store, before);
      }
    }
  }
}

// Shows that a few buckets are enough to rebuild each secret received so far, and that the JSON
// form loses nothing needed for it.
TEST(LnShachain, StoreRetrievesEveryAcceptedSecretAndNothingElse) {
  const StorageCase& correct = kStorageCases[0];
  RevocationStore store;
  for (const auto& step : correct.steps) store.add_next_entry(bfh(step.secret));
  // Eight secrets fill buckets 0 to 3.
  EXPECT_EQ(store.buckets().size(), 4u);
  // The buckets are ordered by trailing zeros. The eight indexes end in 655 down to 648 and give
  // 0, 1, 0, 2, 0, 1, 0 and 3 zeros, so the highest bucket is 3 and later secrets take the place
  // of earlier ones in the low buckets.
  EXPECT_EQ(store.buckets().rbegin()->first, 3);
  // Secrets that were replaced in their bucket are still reachable: the last index has three free
  // bits and covers all eight, so the earlier ones can be hashed out of it.
  for (const auto& step : correct.steps) EXPECT_EQ(bh2u(store.retrieve_secret(step.index)), step.secret);
  // index() is the next secret expected, one below the lowest received, so no stored element
  // covers it.
  EXPECT_THROW(store.retrieve_secret(store.index()), UnableToDeriveSecret);
  // One past the first index is 2^48, whose prefix matches none of the stored elements.
  EXPECT_THROW(store.retrieve_secret(RevocationStore::START_INDEX + 1), UnableToDeriveSecret);

  // The stored form gives the same store back.
  const json stored = store.to_json();
  EXPECT_EQ(stored.at("index").get<std::uint64_t>(), store.index());
  // JSON object keys are strings, so bucket 3 is found under "3". Its value is an array with the
  // index in second place. This pins the stored layout, which data written earlier depends on.
  EXPECT_EQ(stored.at("buckets").at("3").at(1).get<std::uint64_t>(), correct.steps[7].index);
  const RevocationStore reloaded(stored);
  EXPECT_EQ(reloaded, store);
  // Equality alone could hide a field that neither side compares, so one secret is also derived
  // from the reloaded store.
  EXPECT_EQ(bh2u(reloaded.retrieve_secret(correct.steps[5].index)), correct.steps[5].secret);
}

TEST(LnShachain, FreshStoreStartsAtTheFirstIndex) {
  // An empty object is accepted and means that no secret has been received yet.
  const RevocationStore fresh(json::object());
  EXPECT_EQ(fresh.index(), RevocationStore::START_INDEX);
  EXPECT_TRUE(fresh.buckets().empty());
  EXPECT_THROW(fresh.retrieve_secret(RevocationStore::START_INDEX), UnableToDeriveSecret);
  RevocationStore store;
  // Any 32 bytes do for the first secret, since there is nothing stored to check them against.
  store.add_next_entry(Bytes(32, 0x42));
  ASSERT_EQ(store.buckets().size(), 1u);
  EXPECT_EQ(store.buckets().at(0).index, RevocationStore::START_INDEX);
}

// ---------------------------------------------------------------------------
// Keys

constexpr const char* kBaseSecret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
constexpr const char* kPerCommitmentSecret = "1f165574c90426eab7f9e0b08e478fbab5d31cd5695187a22647cb6846d9590f";
// The public points of the two secrets above. The first two checks of the next test confirm the
// pairing before anything is derived from it.
constexpr const char* kBasePoint = "036d6caac248af96f6afa7f904f550253a0f3ef3f5aa2fe6838a95b216691468e2";
constexpr const char* kPerCommitmentPoint = "025f7117a78150fe2ef97db7cfc83bd57b2e2c0d0dd25eaf467a4a1c2a45ce1486";

// Each kind of key is derived twice, once from public points and once from secrets, and both
// routes must end at the same public key. This is what lets one side build a script with a key
// that the other side can later sign for.
TEST(LnKeys, DerivationMatchesPublishedVectors) {
  EXPECT_EQ(bh2u(privkey_to_pubkey(bfh(kBaseSecret))), kBasePoint);
  EXPECT_EQ(bh2u(privkey_to_pubkey(bfh(kPerCommitmentSecret))), kPerCommitmentPoint);
  EXPECT_EQ(bh2u(derive_pubkey(bfh(kBasePoint), bfh(kPerCommitmentPoint))),
            "023aa3293cb3021a809ec3fa68b49e88ee975a643b13782aa81d548962b49fbe28");
  // The ordinary key needs the base secret and just the public per-commitment point, so its owner
  // can compute it without the other party's secret.
  const BigInt priv = derive_privkey(string_to_number(bfh(kBaseSecret)), bfh(kPerCommitmentPoint));
  EXPECT_EQ(bh2u(number_to_bytes32(priv)), "cbced912d3b21bf196a766651e436aff192362621ce317704ea2f75d87e7be0f");
  EXPECT_EQ(bh2u(secret_to_pubkey(priv)), "023aa3293cb3021a809ec3fa68b49e88ee975a643b13782aa81d548962b49fbe28");
  EXPECT_EQ(bh2u(derive_blinded_pubkey(bfh(kBasePoint), bfh(kPerCommitmentPoint))),
            "02916e326636d19c33f13e8c0c3a03dd157f332f3e99c317c141dd865eb01f8ff0");
  // The blinded key needs both secrets. The holder of the base secret can therefore not spend with
  // it until the per-commitment secret is revealed, which is how revoking an old commitment works.
  const Bytes revocation_priv = derive_blinded_privkey(bfh(kBaseSecret), bfh(kPerCommitmentSecret));
  EXPECT_EQ(bh2u(revocation_priv), "d09ffff62ddb2297ab000cc85bcb4283fdeb6aa052affbc9dddcf33b61078110");
  EXPECT_EQ(bh2u(privkey_to_pubkey(revocation_priv)),
            "02916e326636d19c33f13e8c0c3a03dd157f332f3e99c317c141dd865eb01f8ff0");
}

TEST(LnKeys, OnlyA32ByteSecretHasAPublicKey) {
  // A longer secret is not cut to its first 32 bytes: a WIF-style "01"
  // suffix or a 64-byte key pair is refused like a short one.
  const std::string secret = kPerCommitmentSecret;
  // The lengths are 0, 31, 33 and 64 bytes. The two longer cases begin with a valid secret, so a
  // check for too few bytes alone would let them through.
  const std::string cases[] = {"", secret.substr(0, 62), secret + "01", secret + secret};
  for (const auto& hex : cases) {
    SCOPED_TRACE(hex.size() / 2);
    EXPECT_THROW(privkey_to_pubkey(bfh(hex)), std::logic_error);
  }
}

// Both sides multiply their own secret with the other's public key and reach the same point, so
// the 32-byte result is equal whichever end computes it.
TEST(LnKeys, EcdhIsSymmetric) {
  const Bytes a = bfh(kBaseSecret);
  const Bytes b = bfh(kPerCommitmentSecret);
  const Bytes shared = get_ecdh(a, privkey_to_pubkey(b));
  EXPECT_EQ(shared, get_ecdh(b, privkey_to_pubkey(a)));
  EXPECT_EQ(shared.size(), 32u);
}

// ---------------------------------------------------------------------------
// Fees and trimming

TEST(LnFees, CommitmentFeeIsChargedToTheInitiator) {
  // The weight is 724 plus 172 for each HTLC, and weight times sat per 1000 weight gives msat
  // directly. Five HTLCs at 647 weigh 1584 and cost 1024848 msat. With rounding this is cut down
  // to a whole satoshi, 1024000, because a transaction cannot pay a fraction.
  const struct {
    std::int64_t htlcs, feerate;
    bool round;
    std::int64_t fee_msat;
  } cases[] = {{0, 15000, true, 10860000}, {0, 0, true, 0}, {5, 647, true, 1024000},
               {5, 647, false, 1024848}, {3, 2070, true, 2566000}, {0, 9651181, true, 6987455000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feerate);
    // The payer is the initiator. The other side has an entry of 0 instead of no entry, so callers
    // can use at() for both sides without a presence check.
    auto as_funder = calc_fees_for_commitment_tx(c.htlcs, c.feerate, true, c.round);
    EXPECT_EQ(as_funder.at(LOCAL), c.fee_msat);
    EXPECT_EQ(as_funder.at(REMOTE), 0);
    auto as_fundee = calc_fees_for_commitment_tx(c.htlcs, c.feerate, false, c.round);
    EXPECT_EQ(as_fundee.at(LOCAL), 0);
    EXPECT_EQ(as_fundee.at(REMOTE), c.fee_msat);
  }
}

// The threshold is the dust limit plus the fee of the second-stage transaction, rounded down:
// weight 663 for an offered HTLC and 703 for a received one. At 647 these fees are 428 and 454
// sat, giving 974 and 1000. At 648 the received threshold moves to 1001, which is enough to trim
// an HTLC of 1000 sat.
TEST(LnFees, TrimThresholds) {
  const struct {
    std::int64_t dust, feerate, offered, received;
  } cases[] = {{546, 0, 546, 546}, {546, 647, 974, 1000}, {546, 648, 975, 1001}, {546, 2069, 1917, 2000},
               {546, 4914, 3803, 4000}, {0, 1000, 663, 703}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feerate);
    EXPECT_EQ(offered_htlc_trim_threshold_sat(c.dust, c.feerate), c.offered);
    EXPECT_EQ(received_htlc_trim_threshold_sat(c.dust, c.feerate), c.received);
  }
  EXPECT_EQ(fee_for_htlc_output(0), 0);
  // One more HTLC output adds weight 172, so a rate of 1000 costs 172 sat, given here in msat.
  EXPECT_EQ(fee_for_htlc_output(1000), 172000);
}

// ---------------------------------------------------------------------------
// The published channel

using namespace bolt3;

// These keys are already tweaked with the per-commitment point. ChannelKeysDeriveThePublishedKeys
// derives them from the basepoints, so a change to one constant shows up there.
constexpr const char* kLocalPubkey = "030d417a46946384f88d5f3337267c5e579765875dc4daca813e21734b140639e7";
constexpr const char* kRemotePubkey = "0394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d6231c068d4a5b";
constexpr const char* kLocalDelayedPubkey = "03fd5960528dc152014952efdb702a88f71e3c1653b2314431701ec77e57fde83c";
constexpr const char* kLocalRevocationPubkey = "0212a140cd0c6539d07cd08dfe09984dec3251ea808b892efeac3ede9402bf2b19";
// Balances are in msat while the dust limit is in sat, so a balance has to be divided by 1000
// before the two are compared.
constexpr std::int64_t kToRemoteMsat = 3000000000;
constexpr std::int64_t kDustLimitSat = 546;
constexpr std::int64_t kLocalDelay = 144;

// One HTLC of the published channel, seen from the local side. It holds the preimage, from which
// the payment hash is computed where needed, because the success transaction has to reveal it.
struct VectorHtlc {
  bool received;  // by the local side
  std::int64_t amount_msat;
  std::int64_t expiry;
  Bytes preimage;
};

// Builds the five HTLCs in the order that the vectors number them, so the position in the result
// is the HTLC number used by kHtlcTxCases. Number 3 is offered, carries 3000 sat, expires at 503
// and has a preimage of 32 bytes of 0x03.
std::vector<VectorHtlc> vector_htlcs() {
  const struct {
    bool received;
    std::int64_t amount_msat;
  } kinds[] = {{true, 1000000}, {true, 2000000}, {false, 2000000}, {false, 3000000}, {true, 4000000}};
  std::vector<VectorHtlc> out;
  for (int i = 0; i < 5; ++i)
    out.push_back({kinds[i].received, kinds[i].amount_msat, 500 + i, Bytes(32, static_cast<std::uint8_t>(i))});
  return out;
}

// The script depends on the direction: a received HTLC can be claimed by us with the preimage, an
// offered one by the remote side.
Bytes vector_htlc_script(const VectorHtlc& h) {
  const Bytes hash = sha256(h.preimage);
  return make_htlc_output_witness_script(h.received, bfh(kLocalRevocationPubkey), bfh(kRemotePubkey),
                                         bfh(kLocalPubkey), hash, h.expiry);
}

// The local commitment of the published channel at a fee rate, with the
// HTLCs the rate does not trim.
PartialTransaction vector_commitment(std::int64_t to_local_msat, std::int64_t feerate) {
  CommitmentParams p;
  p.ctn = kCtn;
  p.local_funding_pubkey = bfh(kLocalFundingPub);
  p.remote_funding_pubkey = bfh(kRemoteFundingPub);
  p.remote_payment_pubkey = bfh(kRemotePubkey);
  p.funder_payment_basepoint = bfh(kLocalPaymentBasepoint);
  p.fundee_payment_basepoint = bfh(kRemotePaymentBasepoint);
  p.revocation_pubkey = bfh(kLocalRevocationPubkey);
  p.delayed_pubkey = bfh(kLocalDelayedPubkey);
  p.to_self_delay = kLocalDelay;
  p.funding_txid = kFundingTxid;
  p.funding_pos = 0;
  p.funding_sat = kFundingSat;
  // Balances before fees. With all five HTLCs, 6988000000 + 3000000000 + 12000000 msat add up to
  // 10000000000. A trimmed HTLC is not added back to either side, so its amount goes to the
  // miners.
  p.local_amount_msat = to_local_msat;
  p.remote_amount_msat = kToRemoteMsat;
  p.dust_limit_sat = kDustLimitSat;
  for (const VectorHtlc& h : vector_htlcs()) {
    // The direction matters here because the two second-stage transactions differ in weight. At
    // 2069 an offered HTLC needs 1917 sat and a received one 2000.
    const std::int64_t threshold = h.received ? received_htlc_trim_threshold_sat(kDustLimitSat, feerate)
                                              : offered_htlc_trim_threshold_sat(kDustLimitSat, feerate);
    // An amount equal to the threshold stays. The received HTLC of 1000 sat is kept at 647, where
    // the threshold is 1000, and dropped at 648.
    if (h.amount_msat / 1000 < threshold) continue;
    p.htlcs.push_back(ScriptHtlc{vector_htlc_script(h),
                                 UpdateAddHtlc(UpdateAddHtlc::Fields{h.amount_msat, sha256(h.preimage), h.expiry, 0, 0})});
  }
  // Has to come after the loop: the fee counts the HTLC outputs that are really in the
  // transaction, not the five that exist in the channel.
  p.fees_per_participant = calc_fees_for_commitment_tx(static_cast<std::int64_t>(p.htlcs.size()), feerate, true);
  return make_commitment(p);
}

// The digest that both parties sign for the first input. It does not depend on signatures already
// present, so it can be taken before or after they are added.
Bytes sighash_of_input0(const PartialTransaction& tx) { return sha256d(tx.serialize_preimage_bytes(0)); }

// The vectors give DER signatures without the trailing hash type byte, while verification takes
// the 64-byte form, hence the conversion. A failure does not stop the caller, and the message
// names the key because one transaction is checked against two of them.
void expect_signature(const char* pubkey, const char* der_hex, const Bytes& hash) {
  EXPECT_TRUE(verify_signature(bfh(pubkey), sig_string_from_der_sig(bfh(der_hex)), hash))
      << "signature " << der_hex << " by " << pubkey;
}

TEST(LnCommitment, FundingScriptAndObscuredNumber) {
  const std::string expected =
      "5221023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb21030e9f7b623d2ccc7c9bd44d66d5ce21ce504c0a"
      "cf6385a132cec6d3c39fa711c152ae";
  EXPECT_EQ(funding_output_script_from_keys(bfh(kLocalFundingPub), bfh(kRemoteFundingPub)), expected);
  // Swapping the arguments gives the same script, since the keys are sorted inside. Without this
  // the two parties would compute different funding addresses.
  EXPECT_EQ(funding_output_script_from_keys(bfh(kRemoteFundingPub), bfh(kLocalFundingPub)), expected);
  // The commitment number is hidden by XOR with 48 bits taken from a hash of both payment
  // basepoints. The funder's basepoint goes first, and swapping the two would give another mask.
  EXPECT_EQ(get_obscured_ctn(kCtn, bfh(kLocalPaymentBasepoint), bfh(kRemotePaymentBasepoint)),
            0x2bb038521914ull ^ kCtn);
  // The delay of 144 is 0x90, whose top bit is the sign bit in script numbers. It therefore needs
  // a second zero byte and appears as 029000.
  EXPECT_EQ(bh2u(make_commitment_output_to_local_witness_script(bfh(kLocalRevocationPubkey), kLocalDelay,
                                                               bfh(kLocalDelayedPubkey))),
            "63210212a140cd0c6539d07cd08dfe09984dec3251ea808b892efeac3ede9402bf2b1967029000b2752103fd5960528dc152014952"
            "efdb702a88f71e3c1653b2314431701ec77e57fde83c68ac");
}

TEST(LnCommitment, HtlcScriptsMatchPublishedVectors) {
  // The received scripts end with the expiry in little-endian form: f401 is 500, f501 is 501 and
  // f801 is 504. The two offered ones, third and fourth, contain no expiry, as their timeout is
  // enforced by the locktime of the transaction that spends them.
  const char* expected[] = {
      "76a91414011f7254d96b819c76986c277d115efce6f7b58763ac67210394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d623"
      "1c068d4a5b7c8201208763a914b8bcb07f6344b42ab04250c86a6e8b75d3fdbbc688527c21030d417a46946384f88d5f3337267c5e5797"
      "65875dc4daca813e21734b140639e752ae677502f401b175ac6868",
      "76a91414011f7254d96b819c76986c277d115efce6f7b58763ac67210394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d623"
      "1c068d4a5b7c8201208763a9144b6b2e5444c2639cc0fb7bcea5afba3f3cdce23988527c21030d417a46946384f88d5f3337267c5e5797"
      "65875dc4daca813e21734b140639e752ae677502f501b175ac6868",
      "76a91414011f7254d96b819c76986c277d115efce6f7b58763ac67210394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d623"
      "1c068d4a5b7c820120876475527c21030d417a46946384f88d5f3337267c5e579765875dc4daca813e21734b140639e752ae67a914b43e"
      "1b38138a41b37f7cd9a1d274bc63e3a9b5d188ac6868",
      "76a91414011f7254d96b819c76986c277d115efce6f7b58763ac67210394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d623"
      "1c068d4a5b7c820120876475527c21030d417a46946384f88d5f3337267c5e579765875dc4daca813e21734b140639e752ae67a9148a48"
      "6ff2e31d6158bf39e2608864d63fefd09d5b88ac6868",
      "76a91414011f7254d96b819c76986c277d115efce6f7b58763ac67210394854aa6eab5b2a8122cc726e9dded053a2184d88256816826d623"
      "1c068d4a5b7c8201208763a91418bc1a114ccf9c052d3d23e28d3b0a9d1227434288527c21030d417a46946384f88d5f3337267c5e5797"
      "65875dc4daca813e21734b140639e752ae677502f801b175ac6868",
  };
  const auto htlcs = vector_htlcs();
  for (std::size_t i = 0; i < htlcs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bh2u(vector_htlc_script(htlcs[i])), expected[i]);
  }
}

// Compares whole transactions byte for byte, which fixes output order, amounts, locktime and
// sequence all at once. The signatures are checked first, so a wrong digest is reported apart from
// a wrong serialization.
TEST(LnCommitment, CommitmentTransactionsMatchPublishedVectors) {
  for (const auto& c : kCommitmentCases) {
    SCOPED_TRACE(c.name);
    PartialTransaction tx = vector_commitment(c.to_local_msat, c.feerate);
    const Bytes hash = sighash_of_input0(tx);
    expect_signature(kLocalFundingPub, c.local_sig, hash);
    expect_signature(kRemoteFundingPub, c.remote_sig, hash);
    // The appended 01 is SIGHASH_ALL, which belongs to the signature in the witness but is not
    // part of the DER encoding in the vectors.
    tx.add_signature_to_txin(0, kLocalFundingPub, std::string(c.local_sig) + "01");
    tx.add_signature_to_txin(0, kRemoteFundingPub, std::string(c.remote_sig) + "01");
    ASSERT_TRUE(tx.is_complete());
    EXPECT_EQ(tx.serialize(), c.tx);
    // The number is split over the locktime and the sequence of the input. Reading it back from
    // the finished transaction proves that both halves were placed where the reader looks.
    EXPECT_EQ(extract_ctn_from_tx(tx, 0, bfh(kLocalPaymentBasepoint), bfh(kRemotePaymentBasepoint)), kCtn);
  }
}

TEST(LnCommitment, HtlcTransactionsMatchPublishedVectors) {
  const auto htlcs = vector_htlcs();
  for (const auto& c : kHtlcTxCases) {
    SCOPED_TRACE(std::to_string(c.feerate) + " HTLC " + std::to_string(c.htlc));
    // The txid does not cover witness data, so the unsigned commitment already has the id that the
    // HTLC transaction must refer to.
    const PartialTransaction commit = vector_commitment(6988000000, c.feerate);
    const VectorHtlc& h = htlcs.at(static_cast<std::size_t>(c.htlc));
    // A received HTLC is spent by the success transaction and an offered one by the timeout
    // transaction. A mix-up would spoil all the checks below, so it ends the test.
    ASSERT_EQ(h.received, c.success);
    const Bytes script = vector_htlc_script(h);
    // The HTLC output sits where the published signatures say.
    ASSERT_LT(c.output_index, commit.outputs().size());
    EXPECT_EQ(commit.outputs()[c.output_index].scriptpubkey, p2wsh_output_script(script));

    // The output pays the HTLC amount less the second-stage fee, into the same delayed and
    // revocable script as the main local balance. The script is returned with it because the
    // output itself holds just its hash.
    auto [out_script, output] = make_htlc_tx_output(h.amount_msat, c.feerate, bfh(kLocalRevocationPubkey),
                                                    bfh(kLocalDelayedPubkey), c.success, kLocalDelay);
    EXPECT_EQ(out_script, make_commitment_output_to_local_witness_script(bfh(kLocalRevocationPubkey), kLocalDelay,
                                                                         bfh(kLocalDelayedPubkey)));
    PartialTransaction tx = make_htlc_tx(
        h.expiry, make_htlc_tx_inputs(*commit.txid(), c.output_index, h.amount_msat, script), output, c.success);
    const Bytes hash = sighash_of_input0(tx);
    expect_signature(kRemotePubkey, c.remote_sig, hash);
    expect_signature(kLocalPubkey, c.local_sig, hash);
    // The remote signature comes first, in the order the multisig inside the script requires. A
    // timeout has no preimage and passes an empty element, which selects the other branch of the
    // script.
    tx.inputs()[0].witness = make_htlc_tx_witness(bfh(std::string(c.remote_sig) + "01"),
                                                  bfh(std::string(c.local_sig) + "01"),
                                                  c.success ? h.preimage : Bytes{}, script);
    // The witness was written straight into the input instead of through add_signature_to_txin, so
    // any serialization kept from before has to be dropped by hand before the result is read.
    tx.invalidate_ser_cache();
    ASSERT_TRUE(tx.is_complete());
    EXPECT_EQ(tx.serialize(), c.tx);
  }
}

TEST(LnCommitment, HtlcTxOutputMustStayPositive) {
  // 1 sat against a fee of 1406 sat (2000 x 703 / 1000).
  EXPECT_THROW(make_htlc_tx_output(1000, 2000, bfh(kLocalRevocationPubkey), bfh(kLocalDelayedPubkey), true, 144),
               std::logic_error);
  // Exactly the fee leaves nothing.
  EXPECT_THROW(make_htlc_tx_output(663000, 1000, bfh(kLocalRevocationPubkey), bfh(kLocalDelayedPubkey), false, 144),
               std::logic_error);
  // 664 sat less the fee of 663 leaves 1 sat. This is the smallest amount accepted at this rate,
  // and it shows that the limit checked here is zero and not the dust limit.
  EXPECT_EQ(make_htlc_tx_output(664000, 1000, bfh(kLocalRevocationPubkey), bfh(kLocalDelayedPubkey), false, 144)
                .second->value.sats(),
            1);
}

TEST(LnCommitment, OurSignatureStringSignsTheFundingInput) {
  LocalConfig::Fields lf;
  Keypair ours;
  ours.pubkey = bfh(kLocalFundingPub);
  ours.privkey = bfh(kLocalFundingPriv);
  lf.multisig_key = ours;
  RemoteConfig::Fields rf;
  // The remote side is known by its public key alone, so the signature below can come from nobody
  // but us.
  rf.multisig_key = OnlyPubkeyKeypair{bfh(kRemoteFundingPub)};
  const LocalConfig local(lf);
  const RemoteConfig remote(rf);
  EXPECT_EQ(funding_output_script(local, remote),
            funding_output_script_from_keys(bfh(kLocalFundingPub), bfh(kRemoteFundingPub)));

  const CommitmentCase& simple = kCommitmentCases[0];
  const PartialTransaction tx = vector_commitment(simple.to_local_msat, simple.feerate);
  // Returned as the raw 64 bytes that are exchanged between peers, with neither DER framing nor a
  // hash type byte.
  const Bytes sig = sign_and_get_sig_string(tx, local, remote);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_signature(bfh(kLocalFundingPub), sig, sighash_of_input0(tx)));
  // Equality with the published signature works because the nonce is deterministic. With a random
  // nonce the signature would verify but have different bytes on each run.
  EXPECT_EQ(sig, sig_string_from_der_sig(bfh(simple.local_sig)));
}

// The larger output is passed in first on purpose, so the order checked at the end has to come
// from sorting.
TEST(LnCommitment, ClosingTransactionSpendsTheFundingOutputFinally) {
  std::vector<std::shared_ptr<PartialTxOutput>> outputs{
      std::make_shared<PartialTxOutput>(p2wpkh_output_script(bfh(kRemotePubkey)), 3000000),
      std::make_shared<PartialTxOutput>(p2wpkh_output_script(bfh(kLocalPubkey)), 2000000)};
  const PartialTransaction tx =
      make_closing_tx(bfh(kLocalFundingPub), bfh(kRemoteFundingPub), kFundingTxid, 0, kFundingSat, outputs);
  ASSERT_EQ(tx.inputs().size(), 1u);
  // The highest sequence value together with locktime 0 makes the transaction final: it has no
  // relative delay and can be mined at once.
  EXPECT_EQ(tx.inputs()[0].nsequence, 0xFFFFFFFFu);
  EXPECT_EQ(tx.inputs()[0].prevout.txid_hex(), kFundingTxid);
  EXPECT_EQ(tx.inputs()[0].value_sats(), kFundingSat);
  EXPECT_EQ(tx.locktime(), 0u);
  EXPECT_EQ(tx.version(), 2);
  // BIP69: smaller value first.
  ASSERT_EQ(tx.outputs().size(), 2u);
  EXPECT_EQ(tx.outputs()[0].value.sats(), 2000000);
  EXPECT_EQ(tx.outputs()[1].value.sats(), 3000000);
}

// ---------------------------------------------------------------------------
// The published channel seen through the channel interface

constexpr const char* kPerCommitmentPointLocal = "025f7117a78150fe2ef97db7cfc83bd57b2e2c0d0dd25eaf467a4a1c2a45ce1486";
// The published keys are tweaked from these two and the payment basepoints. The revocation
// basepoint is the remote one because the remote side must be able to punish an old local
// commitment.
constexpr const char* kLocalDelayedBasepoint = "023c72addb4fdf09af94f0c94d7fe92a386a7e70cf8a1d85916386bb2535c7b1b1";
constexpr const char* kRemoteRevocationBasepoint = "02466d7fcae563e5cb09a0d1870bb580344804617879a14949cf22285f1bae3f27";

// Gives the helpers the few answers they need about a channel: both configs, who funded it, its
// HTLCs and its fee rate. The lists and the rate are fixed at construction and do not depend on
// the commitment number. Callers pass HTLC lists from which trimmed ones are already removed.
class FakeChannel : public LnChannelView {
 public:
  FakeChannel(std::int64_t feerate, std::vector<UpdateAddHtlc> sent, std::vector<UpdateAddHtlc> received)
      : local_(local_fields()), remote_(remote_fields()), feerate_(feerate), sent_(std::move(sent)),
        received_(std::move(received)) {}

  const Config& config(HTLCOwner side) const override {
    // The cast gives both branches the type const Config&, so the result refers to the member
    // itself and no temporary is made. A test compares these addresses, and the reference is valid
    // for as long as the channel lives.
    return side == LOCAL ? static_cast<const Config&>(local_) : remote_;
  }
  bool is_initiator() const override { return true; }
  std::vector<UpdateAddHtlc> included_htlcs(HTLCOwner subject, Direction direction,
                                            std::optional<std::int64_t>) const override {
    // The lists describe the local commitment, so a request for the remote one is recorded as a
    // test failure while the call still returns.
    EXPECT_EQ(subject, LOCAL);
    return direction == SENT ? sent_ : received_;
  }
  std::int64_t get_feerate(HTLCOwner, std::int64_t) const override { return feerate_; }

 private:
  // Static because it runs in the constructor's initializer list, before the members exist.
  static LocalConfig::Fields local_fields() {
    LocalConfig::Fields f;
    f.payment_basepoint = OnlyPubkeyKeypair{bfh(kLocalPaymentBasepoint)};
    // The vectors use one key for the payment and HTLC roles, so both basepoints are the same and
    // the HTLC key derives to kLocalPubkey.
    f.htlc_basepoint = OnlyPubkeyKeypair{bfh(kLocalPaymentBasepoint)};
    f.delayed_basepoint = OnlyPubkeyKeypair{bfh(kLocalDelayedBasepoint)};
    f.revocation_basepoint = OnlyPubkeyKeypair{bfh(kLocalPaymentBasepoint)};
    f.multisig_key = OnlyPubkeyKeypair{bfh(kLocalFundingPub)};
    f.to_self_delay = 6;  // the peer's delay; never the one our outputs use
    f.dust_limit_sat = kDustLimitSat;
    return f;
  }
  static RemoteConfig::Fields remote_fields() {
    RemoteConfig::Fields f;
    f.payment_basepoint = OnlyPubkeyKeypair{bfh(kRemotePaymentBasepoint)};
    f.htlc_basepoint = OnlyPubkeyKeypair{bfh(kRemotePaymentBasepoint)};
    f.delayed_basepoint = OnlyPubkeyKeypair{bfh(kRemotePaymentBasepoint)};
    f.revocation_basepoint = OnlyPubkeyKeypair{bfh(kRemoteRevocationBasepoint)};
    f.multisig_key = OnlyPubkeyKeypair{bfh(kRemoteFundingPub)};
    // A side's delayed outputs use the delay stored in the other side's config. The local config
    // holds 6 instead of 144, so reading the wrong one gives another script and fails the
    // comparison.
    f.to_self_delay = kLocalDelay;
    f.dust_limit_sat = kDustLimitSat;
    return f;
  }
  LocalConfig local_;
  RemoteConfig remote_;
  std::int64_t feerate_;
  std::vector<UpdateAddHtlc> sent_, received_;
};

// The helpers find an HTLC by comparing the whole update, so the channel and the lookups must
// build it in the same way. Going through this function keeps the id and all other fields equal on
// both sides.
UpdateAddHtlc as_update(const VectorHtlc& h, std::int64_t id) {
  return UpdateAddHtlc(UpdateAddHtlc::Fields{h.amount_msat, sha256(h.preimage), h.expiry, 0, id});
}

// Uses the same trimming rule as vector_commitment, and the two must stay in step. If the channel
// listed an HTLC that the commitment has dropped, the mapping would look for an output that is not
// there. The id is the HTLC number of the vectors.
FakeChannel vector_channel(std::int64_t feerate) {
  std::vector<UpdateAddHtlc> sent, received;
  const auto htlcs = vector_htlcs();
  for (std::size_t i = 0; i < htlcs.size(); ++i) {
    const VectorHtlc& h = htlcs[i];
    const std::int64_t threshold = h.received ? received_htlc_trim_threshold_sat(kDustLimitSat, feerate)
                                              : offered_htlc_trim_threshold_sat(kDustLimitSat, feerate);
    if (h.amount_msat / 1000 < threshold) continue;
    (h.received ? received : sent).push_back(as_update(h, static_cast<std::int64_t>(i)));
  }
  return FakeChannel(feerate, sent, received);
}

TEST(LnChannelHelpers, ChannelKeysDeriveThePublishedKeys) {
  const Bytes pcp = bfh(kPerCommitmentPointLocal);
  EXPECT_EQ(bh2u(derive_pubkey(bfh(kLocalPaymentBasepoint), pcp)), kLocalPubkey);
  EXPECT_EQ(bh2u(derive_pubkey(bfh(kRemotePaymentBasepoint), pcp)), kRemotePubkey);
  EXPECT_EQ(bh2u(derive_pubkey(bfh(kLocalDelayedBasepoint), pcp)), kLocalDelayedPubkey);
  EXPECT_EQ(bh2u(derive_blinded_pubkey(bfh(kRemoteRevocationBasepoint), pcp)), kLocalRevocationPubkey);

  const FakeChannel chan = vector_channel(0);
  const auto [ours, theirs] = get_ordered_channel_configs(chan, true);
  // Compares pointers, not contents, so a helper that returned copies of the configs would fail
  // here. The first of the pair is the side whose view is asked for.
  EXPECT_EQ(ours, &chan.config(LOCAL));
  EXPECT_EQ(theirs, &chan.config(REMOTE));
  const auto [subject, other] = get_ordered_channel_configs(chan, false);
  EXPECT_EQ(subject, &chan.config(REMOTE));
  EXPECT_EQ(other, &chan.config(LOCAL));
  // The channel version must find out for itself who is the funder and order the payment
  // basepoints accordingly. A wrong order gives another mask and so another number.
  EXPECT_EQ(extract_ctn_from_tx_and_chan(vector_commitment(6988000000, 0), chan), kCtn);
}

TEST(LnChannelHelpers, HtlcOutputsMapAsThePublishedSignaturesSay) {
  const Bytes pcp = bfh(kPerCommitmentPointLocal);
  const auto htlcs = vector_htlcs();
  // Fee rate -> the published HTLC transactions at that rate.
  std::map<std::int64_t, std::vector<const HtlcTxCase*>> by_rate;
  // Groups pointers into the static table, so nothing is copied, and cases of one rate keep their
  // table order. The inner loop relies on that order.
  for (const auto& c : kHtlcTxCases) by_rate[c.feerate].push_back(&c);
  ASSERT_FALSE(by_rate.empty());
  for (const auto& [feerate, cases] : by_rate) {
    SCOPED_TRACE(feerate);
    const FakeChannel chan = vector_channel(feerate);
    const PartialTransaction ctx = vector_commitment(6988000000, feerate);
    const auto mapping = map_htlcs_to_ctx_output_idxs(chan, ctx, pcp, LOCAL, static_cast<std::int64_t>(kCtn));
    // Equal sizes mean that no HTLC was lost and none was added; the loop then checks each
    // published one.
    ASSERT_EQ(mapping.size(), cases.size());
    for (std::size_t rel = 0; rel < cases.size(); ++rel) {
      const HtlcTxCase& c = *cases[rel];
      const VectorHtlc& h = htlcs.at(static_cast<std::size_t>(c.htlc));
      const Direction dir = h.received ? RECEIVED : SENT;
      const UpdateAddHtlc update = as_update(h, c.htlc);
      const auto it = mapping.find({dir, update});
      ASSERT_NE(it, mapping.end()) << "HTLC " << c.htlc;
      // The first number is the position among all outputs of the commitment. The second counts
      // HTLC outputs alone and is the position of the matching signature in the list that the peer
      // sends.
      EXPECT_EQ(it->second.first, c.output_index);
      // The published signatures come in output order.
      EXPECT_EQ(it->second.second, rel);

      // The channel-level builder gives the transaction the published one signs.
      auto [script, tx] =
          make_htlc_tx_with_open_channel(chan, pcp, LOCAL, static_cast<std::int64_t>(kCtn), dir, ctx,
                                         c.output_index, update);
      EXPECT_EQ(script, make_commitment_output_to_local_witness_script(bfh(kLocalRevocationPubkey), kLocalDelay,
                                                                       bfh(kLocalDelayedPubkey)));
      const Bytes hash = sighash_of_input0(tx);
      expect_signature(kRemotePubkey, c.remote_sig, hash);
      expect_signature(kLocalPubkey, c.local_sig, hash);
      // A timeout transaction must wait until the HTLC expires, so its locktime is the expiry. A
      // success transaction can be sent at once and has 0.
      EXPECT_EQ(tx.locktime(), c.success ? 0u : static_cast<std::uint32_t>(h.expiry));
      EXPECT_EQ(tx.inputs()[0].nsequence, 0u);
    }
  }
}

TEST(LnChannelHelpers, EqualHtlcOutputsKeepExpiryOrderAndGetDistinctIndexes) {
  // Two offered HTLCs with the same hash and amount: their scripts do not
  // depend on the expiry, so the two outputs are identical.
  const Bytes preimage(32, 0x07);
  // The two differ in expiry and id alone. The later one is listed first, both in the channel and
  // in the commitment, so keeping the order of arrival would give the wrong result.
  const UpdateAddHtlc early(UpdateAddHtlc::Fields{2000000, sha256(preimage), 510, 0, 1});
  const UpdateAddHtlc late(UpdateAddHtlc::Fields{2000000, sha256(preimage), 520, 0, 2});
  const FakeChannel chan(0, {late, early}, {});
  const Bytes pcp = bfh(kPerCommitmentPointLocal);

  const Bytes script = make_offered_htlc(bfh(kLocalRevocationPubkey), bfh(kRemotePubkey), bfh(kLocalPubkey),
                                         sha256(preimage));
  CommitmentParams p;
  p.ctn = kCtn;
  p.local_funding_pubkey = bfh(kLocalFundingPub);
  p.remote_funding_pubkey = bfh(kRemoteFundingPub);
  p.remote_payment_pubkey = bfh(kRemotePubkey);
  p.funder_payment_basepoint = bfh(kLocalPaymentBasepoint);
  p.fundee_payment_basepoint = bfh(kRemotePaymentBasepoint);
  p.revocation_pubkey = bfh(kLocalRevocationPubkey);
  p.delayed_pubkey = bfh(kLocalDelayedPubkey);
  p.to_self_delay = kLocalDelay;
  p.funding_txid = kFundingTxid;
  p.funding_sat = kFundingSat;
  // 6996000000 + 3000000000 + two times 2000000 msat again make 10000000000, and at a fee rate of
  // 0 nothing is taken off.
  p.local_amount_msat = 6996000000;
  p.remote_amount_msat = kToRemoteMsat;
  p.dust_limit_sat = kDustLimitSat;
  p.htlcs = {ScriptHtlc{script, late}, ScriptHtlc{script, early}};
  p.fees_per_participant = calc_fees_for_commitment_tx(2, 0, true);
  const PartialTransaction ctx = make_commitment(p);
  // Two HTLC outputs of 2000 sat and the two balances. Outputs are sorted by value, so the HTLCs
  // take positions 0 and 1.
  ASSERT_EQ(ctx.outputs().size(), 4u);
  EXPECT_EQ(ctx.outputs()[0].scriptpubkey, p2wsh_output_script(script));
  EXPECT_EQ(ctx.outputs()[1].scriptpubkey, p2wsh_output_script(script));

  const std::set<std::size_t> expected_idxs{0, 1};
  // Script and amount cannot tell the two outputs apart, so both positions are candidates for
  // either HTLC. The mapping has to choose between them.
  EXPECT_EQ(possible_output_idxs_of_htlc_in_ctx(chan, pcp, LOCAL, SENT, ctx, early), expected_idxs);
  // The same HTLC as received has another script: no candidate.
  EXPECT_TRUE(possible_output_idxs_of_htlc_in_ctx(chan, pcp, LOCAL, RECEIVED, ctx, early).empty());

  const auto mapping = map_htlcs_to_ctx_output_idxs(chan, ctx, pcp, LOCAL, static_cast<std::int64_t>(kCtn));
  ASSERT_EQ(mapping.size(), 2u);
  // The HTLC that expires at 510 gets output 0 and the one at 520 output 1. Both peers must settle
  // the tie in this way, otherwise the signatures would be matched to the wrong HTLC transactions.
  EXPECT_EQ(mapping.at({SENT, early}), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(mapping.at({SENT, late}), std::make_pair(std::size_t{1}, std::size_t{1}));
}

TEST(LnChannelHelpers, DustOutputsAreDroppedButListedAsHtlcOutputs) {
  const Bytes local_script = p2wpkh_output_script(bfh(kLocalPubkey));
  const Bytes remote_script = p2wpkh_output_script(bfh(kRemotePubkey));
  const Bytes hash = sha256(Bytes(32, 0));
  const std::vector<ScriptHtlc> htlcs{
      ScriptHtlc{Bytes{0x51}, UpdateAddHtlc(UpdateAddHtlc::Fields{545999, hash, 500, 0, 0})},
      ScriptHtlc{Bytes{0x52}, UpdateAddHtlc(UpdateAddHtlc::Fields{546000, hash, 500, 0, 1})}};
  // The fee leaves the funder below the dust limit.
  const auto fees = std::map<HTLCOwner, std::int64_t>{{LOCAL, 1000000}, {REMOTE, 0}};
  // The local side has 1500 - 1000 = 500 sat left, below 546, and is dropped. The remote side has
  // exactly 546 and stays. The first HTLC of 545999 msat is cut down to 545 sat and dropped, the
  // second has 546 and stays.
  const CommitmentOutputs outs = make_commitment_outputs(fees, 1500000, 546000, local_script, remote_script, htlcs, 546);
  // The dropped HTLC is still in this list, so its size alone does not tell how many HTLC outputs
  // the transaction has.
  ASSERT_EQ(outs.htlc_outputs.size(), 2u);
  EXPECT_EQ(outs.htlc_outputs[0]->value.sats(), 545);
  ASSERT_EQ(outs.outputs.size(), 2u);
  // Both remaining outputs are worth 546 sat, so the value does not decide their order. The P2WPKH
  // script starts with 0014 and the P2WSH script with 0020, which puts the remote output first
  // when scripts are compared.
  EXPECT_EQ(outs.outputs[0]->scriptpubkey, remote_script);
  EXPECT_EQ(outs.outputs[1]->scriptpubkey, p2wsh_output_script(Bytes{0x52}));
  // A fee above the balance leaves nothing rather than a negative output.
  const auto big_fees = std::map<HTLCOwner, std::int64_t>{{LOCAL, 0}, {REMOTE, 9000000}};
  // The remote side would have 546 - 9000 sat and is held at 0. With a dust limit of 0 an output
  // of 0 sat is not below the limit, so both outputs remain and their values can be checked.
  const CommitmentOutputs none = make_commitment_outputs(big_fees, 0, 546000, local_script, remote_script, {}, 0);
  ASSERT_EQ(none.outputs.size(), 2u);
  EXPECT_EQ(none.outputs[0]->value.sats(), 0);
  EXPECT_EQ(none.outputs[1]->value.sats(), 0);
}

}  // namespace
}  // namespace vantorel::ln
