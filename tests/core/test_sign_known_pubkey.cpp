// Keys made from a secret and its already known public key (the signing
// path's way of not computing each public key again): the same signatures
// and key as a key made from the secret alone, and a secret that does not
// belong to the public key signs nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bitcoin.h"
#include "core/constants.h"
#include "core/crypto.h"
#include "core/ecc.h"
#include "core/logging.h"
#include "core/psbt.h"
#include "core/tx_sign.h"
#include "core/util.h"

using namespace vantorel;

namespace {

Bytes secret_n(int n) { return sha256(std::string_view("known pubkey " + std::to_string(n))); }

}  // namespace

TEST(KnownPublicKey, SignsExactlyAsAKeyFromTheSecret) {
  for (int n = 0; n < 8; ++n) {
    const ECPrivkey full(secret_n(n));
    for (const bool compressed : {true, false}) {
      SCOPED_TRACE("key " + std::to_string(n) + (compressed ? " compressed" : " uncompressed"));
      const ECPrivkey known =
          ECPrivkey::from_secret_and_public_key(secret_n(n), full.get_public_key_bytes(compressed));
      EXPECT_EQ(known.get_public_key_bytes(true), full.get_public_key_bytes(true));
      EXPECT_EQ(known.get_public_key_bytes(false), full.get_public_key_bytes(false));
      EXPECT_EQ(known.get_secret_bytes(), full.get_secret_bytes());
      EXPECT_EQ(known.secret_scalar(), full.secret_scalar());
      for (int m = 0; m < 4; ++m) {
        const Bytes hash = sha256d(std::string_view("message " + std::to_string(m)));
        EXPECT_EQ(known.sign_transaction(hash), full.sign_transaction(hash));
        EXPECT_EQ(known.sign(hash), full.sign(hash));
      }
    }
  }
}

TEST(KnownPublicKey, Refusals) {
  const ECPrivkey a(secret_n(1));
  const ECPrivkey b(secret_n(2));
  const Bytes hash = sha256d(std::string_view("refused"));

  // Another key's public key: nothing is signed.
  const ECPrivkey mismatched = ECPrivkey::from_secret_and_public_key(secret_n(1), b.get_public_key_bytes());
  try {
    mismatched.sign_transaction(hash);
    ADD_FAILURE() << "a secret signed for a public key that is not its own";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Bad signature");
  }
  EXPECT_THROW(mismatched.sign(hash), ValueError);

  struct Case {
    const char* what;
    Bytes secret;
    Bytes pubkey;
  };
  const Bytes pub_a = a.get_public_key_bytes();
  Bytes off_curve = pub_a;
  off_curve[0] = 0x05;
  const std::vector<Case> cases = {
      {"short secret", Bytes(31, 1), a.get_public_key_bytes()},
      {"zero secret", Bytes(32, 0), a.get_public_key_bytes()},
      {"secret at the order", bfh("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"), a.get_public_key_bytes()},
      {"bad prefix", secret_n(1), off_curve},
      {"truncated public key", secret_n(1), Bytes(pub_a.begin(), pub_a.end() - 1)},
      {"empty public key", secret_n(1), Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(ECPrivkey::from_secret_and_public_key(c.secret, c.pubkey));
  }
  EXPECT_THROW(ECPrivkey::from_secret_and_public_key(Bytes(31, 1), a.get_public_key_bytes()), ValueError);
  EXPECT_THROW(ECPrivkey::from_secret_and_public_key(Bytes(32, 0), a.get_public_key_bytes()), InvalidECPointException);
  EXPECT_THROW(ECPrivkey::from_secret_and_public_key(secret_n(1), off_curve), InvalidECPointException);
}

// A transaction signed through the key map: every signature verifies
// against its input's key, and a map entry whose secret is not that key's
// attaches no signature.
TEST(KnownPublicKey, TransactionSigningChecksEachSignatureAgainstTheInputKey) {
  get_logger("transaction").set_level(LogLevel::WARNING);
  std::vector<std::shared_ptr<PartialTxInput>> ins;
  KeyPairs keypairs;
  for (int i = 0; i < 3; ++i) {
    const ECPrivkey k(secret_n(10 + i));
    const Bytes pk = k.get_public_key_bytes();
    auto txin = std::make_shared<PartialTxInput>(TxOutpoint(Bytes(32, static_cast<std::uint8_t>(i + 1)), 0));
    txin->script_type = "p2wpkh";
    txin->num_sig = 1;
    txin->pubkeys = {pk};
    txin->set_witness_utxo(TxOutput(address_to_script_bytes(public_key_to_p2wpkh(pk)), 100000 + i));
    txin->trusted_value_sats = 100000 + i;  // the signer's own record of the amount
    keypairs[bh2u(pk)] = {k.get_secret_bytes(), true};
    ins.push_back(std::move(txin));
  }
  auto out = PartialTxOutput::from_address_and_value(
      public_key_to_p2wpkh(ECPrivkey(secret_n(99)).get_public_key_bytes()), 1000);
  const PartialTransaction unsigned_tx = PartialTransaction::from_io(ins, {out}, std::nullopt, std::nullopt, false);

  PartialTransaction tx = unsigned_tx;
  tx.sign(keypairs);
  ASSERT_TRUE(tx.is_complete());
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    const PartialTxInput& txin = tx.inputs()[i];
    const Bytes& pk = txin.pubkeys[0];
    ASSERT_EQ(txin.part_sigs.count(pk), 1u);
    const Bytes& sig = txin.part_sigs.at(pk);
    const Bytes der(sig.begin(), sig.end() - 1);
    EXPECT_TRUE(verify_signature(pk, sig_string_from_der_sig(der), sha256d(tx.serialize_preimage_bytes(i))));
    // The same signature as the one-input signer that makes the key from
    // the secret.
    EXPECT_EQ(bh2u(sig), unsigned_tx.sign_txin(i, keypairs.at(bh2u(pk)).first));
  }

  // The last input's entry holds the first input's secret.
  KeyPairs wrong = keypairs;
  const std::string last = bh2u(unsigned_tx.inputs()[2].pubkeys[0]);
  wrong[last].first = secret_n(10);
  PartialTransaction refused = unsigned_tx;
  EXPECT_THROW(refused.sign(wrong), ValueError);
  EXPECT_TRUE(refused.inputs()[2].part_sigs.empty());
  EXPECT_FALSE(refused.is_complete());
}
